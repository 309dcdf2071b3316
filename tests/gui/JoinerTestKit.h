// What the window tests put behind the window: dialogs that answer as told,
// and an engine that keeps the encoder component's task rules (opening is
// judged by ffprobe on real files; a file the test holds opens only once it
// lets go, as one on a folder that holds its reads) and ends joins when the
// test says so.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>
#include <QWheelEvent>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "Dialogs.h"
#include "JoinerEngine.h"
#include "JoinerWindow.h"
#include "binding/Base.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

namespace joiner_test {

// One application object per test program, gone before the program's exit
// handlers run (Qt's own globals go with them).
class TQtEnvironment : public testing::Environment {
 public:
  QApplication& App()
  {
    if (!app_)
      app_ = new QApplication(argc_, argv_);
    return *app_;
  }
  void TearDown() override
  {
    delete app_;
    app_ = nullptr;
  }

 private:
  int argc_ = 1;
  char name_[12] = "joiner_test";
  char* argv_[2] = {name_, nullptr};
  QApplication* app_ = nullptr;
};

inline TQtEnvironment* const QtEnvironment =
    static_cast<TQtEnvironment*>(testing::AddGlobalTestEnvironment(new TQtEnvironment));

inline QApplication& TestApp()
{
  return QtEnvironment->App();
}

// Shows the window and makes it the active one, so focus moves as a user's would.
inline void ShowActive(QWidget* window)
{
  window->show();
  QApplication::setActiveWindow(window);
  window->activateWindow();
  QApplication::processEvents();  // the activation's own events, before the next gesture
}

// What a user does to a drop-down: clicks an entry of its open list, steps
// with an arrow key, turns the wheel one notch over it, or types an entry's
// text and leaves the box (focus to next) or presses Enter.
inline void PickFromList(QComboBox* box, int index)
{
  box->showPopup();
  QAbstractItemView* list = box->view();
  const QModelIndex entry = list->model()->index(index, 0);
  list->scrollTo(entry);
  const QPoint at = list->visualRect(entry).center();
  QTest::mouseMove(list->viewport(), at);
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, at);
}

inline void StepWithKey(QComboBox* box, Qt::Key key)
{
  box->setFocus();
  QTest::keyClick(box, key);
}

inline void WheelNotch(QComboBox* box, bool down = true)
{
  const QPointF at(box->width() / 2.0, box->height() / 2.0);
  QWheelEvent wheel(at, box->mapToGlobal(at), QPoint(), QPoint(0, down ? -120 : 120), Qt::NoButton,
                    Qt::NoModifier, Qt::NoScrollPhase, false);
  QApplication::sendEvent(box, &wheel);
}

inline void Type(QComboBox* box, const QString& text)
{
  box->setFocus();
  box->lineEdit()->selectAll();
  // Key by key, also for the characters that have no key of their own here.
  for (QChar c : text)
    QTest::sendKeyEvent(QTest::Click, box, Qt::Key_unknown, QString(c), Qt::NoModifier);
}

inline void TypeThenLeave(QComboBox* box, const QString& text, QWidget* next)
{
  Type(box, text);
  next->setFocus();
}

inline void TypeThenEnter(QComboBox* box, const QString& text)
{
  Type(box, text);
  QTest::keyClick(box, Qt::Key_Return);
}

// Serves the event loop until the window has read all it was given (its
// adds, a rebuild, a Start's rows) and shown what it found; false when it
// had not within timeoutMs.
inline bool Settle(TfrmJoiner& window, int timeoutMs = 60000)
{
  return QTest::qWaitFor([&window] { return !window.Reading(); }, timeoutMs);
}

struct TShownMessage {
  QString Text;
  QString Caption;
  TMessageIcon Icon;
};

class TTestDialogs : public TJoinerDialogs {
 public:
  QStringList OpenAnswer;
  QString SaveAnswer;
  int OpenCalls = 0;
  TOpenDialogSpec LastOpen;
  TSaveDialogSpec LastSave;
  std::vector<TShownMessage> Messages;
  QStringList Opened;

  QStringList OpenFiles(QWidget*, const TOpenDialogSpec& spec) override
  {
    ++OpenCalls;
    LastOpen = spec;
    return OpenAnswer;
  }
  QString SaveFile(QWidget*, const TSaveDialogSpec& spec) override
  {
    LastSave = spec;
    return SaveAnswer;
  }
  void Message(QWidget*, const QString& text, const QString& caption, TMessageIcon icon) override
  {
    Messages.push_back({text, caption, icon});
  }
  bool OpenLocation(const QString& pathOrAddress) override
  {
    Opened << pathOrAddress;
    return true;
  }
};

class TTestEngine : public TJoinEngine {
 public:
  struct TOutput {
    std::string File;
    std::string Options;
    bool Join = false;
    platform::TConsent Consent;
  };

  bool Loaded = true;
  bool FailOutput = false;
  bool Libfaac = false;
  std::string LoadedFrom;
  std::string ErrMsg;
  std::vector<std::vector<std::string>> Tasks;
  std::optional<TOutput> Output;
  bool IsWorking = false, IsTerminated = false, IsPaused = false, Preview = false;
  bool KeepsPart = false;               // a stopped run keeps what it wrote
  bool EndsAtStop = true;               // a stop ends the run inside it; else the test calls End
  std::optional<std::string> SavedAs;  // where the run saves, when not at the output's name
  std::string Saved;                    // where the last run saved, "" for nowhere
  int Starts = 0, Pauses = 0, Resumes = 0, Stops = 0, Clears = 0;
  TJoinProgressHandler OnProgress;
  TJoinTerminateHandler OnTerminate;

  bool LibLoaded() override { return Loaded; }
  bool LoadLib(const std::string& folder) override
  {
    LoadedFrom = folder;
    if (!Loaded)
      ErrMsg = "Load library " + folder + "/libavutil.so.57 error: not here";
    return Loaded;
  }
  std::string LastErrMsg() override { return ErrMsg; }
  bool HasEncoder(const std::string& name) override { return Libfaac && name == "libfaac"; }

  int TasksCount() override { return static_cast<int>(Tasks.size()); }
  int AddTask(const std::string& file) override
  {
    CheckWorking("AddTask");
    if (!Opens(file))
      return -1094995529;
    Tasks.push_back({file});
    return TasksCount() - 1;
  }
  int AddInput(int task, const std::string& file) override
  {
    CheckWorking("AddInput");
    auto& inputs = Tasks.at(static_cast<size_t>(task));
    if (!Opens(file))
      return -1094995529;
    inputs.push_back(file);
    return static_cast<int>(inputs.size()) - 1;
  }
  std::string FileInfoText(int task, int input) override
  {
    return "Input #" + std::to_string(input) + ", from '" +
           Tasks.at(static_cast<size_t>(task)).at(static_cast<size_t>(input)) + "'";
  }
  int SetOutput(int task, const std::string& file, const std::string& options, bool join,
                const platform::TConsent& consent) override
  {
    CheckWorking("SetOutput");
    const std::vector<std::string>& inputs = Tasks.at(static_cast<size_t>(task));
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::error_code ec;
      if (std::filesystem::equivalent(file, inputs[i], ec)) {
        ErrMsg = "The output " + file + " is the same file as input #" + std::to_string(i) + " (" + inputs[i] +
                 "): choose another name for the output.";
        return -1;
      }
    }
    if (FailOutput) {
      ErrMsg = "Could not open output " + file;
      return -1;
    }
    Output = TOutput{file, options, join, consent};
    return 0;
  }
  void ClearTasks() override
  {
    if (IsWorking && !IsTerminated)
      throw Exception("Cannot ClearTasks while working.");
    Tasks.clear();
    Output.reset();
    ErrMsg.clear();
    Saved.clear();
    IsWorking = IsTerminated = IsPaused = false;
    ++Clears;
  }
  void Start(int) override
  {
    CheckWorking("StartTask");
    IsWorking = true;
    IsTerminated = false;
    ++Starts;
  }
  void Pause() override
  {
    if (IsWorking && !IsPaused) {
      IsPaused = true;
      ++Pauses;
    }
  }
  void Resume() override
  {
    if (IsWorking && IsPaused) {
      IsPaused = false;
      ++Resumes;
    }
  }
  void Stop(bool) override
  {
    ++Stops;
    if (EndsAtStop && IsWorking && !IsTerminated)
      End(false, false, "");
  }
  bool Working() override { return IsWorking; }
  std::string SavedFileName(int) override { return Saved; }
  void SetPreview(bool preview) override { Preview = preview; }
  void SetOnProgress(TJoinProgressHandler handler) override { OnProgress = std::move(handler); }
  void SetOnTerminate(TJoinTerminateHandler handler) override { OnTerminate = std::move(handler); }

  // From now on an opening of file waits until Release.
  void Hold(const std::string& file)
  {
    std::lock_guard<std::mutex> guard(heldLock_);
    held_.insert(file);
  }
  void Release()
  {
    {
      std::lock_guard<std::mutex> guard(heldLock_);
      held_.clear();
    }
    heldChanged_.notify_all();
  }
  // Waits until an opening waits; false when none did within timeoutMs.
  bool WaitForHeldOpening(int timeoutMs = 20000)
  {
    std::unique_lock<std::mutex> guard(heldLock_);
    return heldChanged_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [this] { return waiting_ > 0; });
  }

  // The task's notice and then the final one, as the component sends them.
  // A finished run saves its output, a stopped one when KeepsPart says so.
  void End(bool finished, bool exception, const std::string& message)
  {
    IsTerminated = true;
    Saved = Output && !exception && (finished || KeepsPart) ? SavedAs.value_or(Output->File) : std::string();
    if (OnTerminate)
      OnTerminate(TJoinTerminate{0, finished, exception, message, Saved});
    if (OnTerminate)
      OnTerminate(TJoinTerminate{-1, true, false, "", ""});
  }
  void Report(int fileIndex, int64_t current, int64_t total)
  {
    TJoinProgress p;
    p.FileIndex = fileIndex;
    p.FrameNumber = 5;
    p.FPS = 10;
    p.CurrentSize = 1000;
    p.CurrentDuration = current;
    p.TotalDuration = total;
    if (OnProgress)
      OnProgress(p);
  }

 private:
  void CheckWorking(const char* operation)
  {
    if (IsWorking)
      throw Exception(Format("Cannot %s while working.", operation));
  }
  bool Opens(const std::string& file)
  {
    {
      std::unique_lock<std::mutex> guard(heldLock_);
      if (held_.count(file) != 0) {
        ++waiting_;
        heldChanged_.notify_all();
        heldChanged_.wait(guard, [&] { return held_.count(file) == 0; });
        --waiting_;
      }
    }
    const bool ok =
        testing_support::Run("ffprobe -v quiet " + testing_support::Quote(file) + " >/dev/null 2>&1")
            .exitCode == 0;
    if (!ok)
      ErrMsg = "Invalid data found when processing input: " + file;
    return ok;
  }

  std::mutex heldLock_;
  std::condition_variable heldChanged_;
  std::set<std::string> held_;
  int waiting_ = 0;  // openings that wait for Release
};

// The centre pixel of the picture shown at time t, as "r,g,b" with each
// level "lo", "mid" or "hi"; "none" without a picture there.
inline std::string CentreColour(const std::string& file, double t)
{
  using testing_support::Quote;
  const testing_support::CommandResult r =
      testing_support::Run("ffmpeg -nostdin -v error -ss " + std::to_string(t) + " -i " + Quote(file) +
                           " -frames:v 1 -vf scale=3:3 -f rawvideo -pix_fmt rgb24 -");
  if (r.output.size() < 27)
    return "none";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(r.output.data()) + 12;
  auto level = [](unsigned char v) { return v > 160 ? "hi" : v < 90 ? "lo" : "mid"; };
  return std::string(level(p[0])) + "," + level(p[1]) + "," + level(p[2]);
}

// A window over the program's own encoder with the system's media libraries,
// its output folder in dir.
struct TRealEngineWindow {
  explicit TRealEngineWindow(const testing_support::TempDir& dir) : engine(CreateEncoderEngine())
  {
    TestApp();
    places.LibraryFolder = dir.Path() + "/zaroz";  // missing: the system's copies
    places.OutputFolder = dir.Path() + "/out";
    window = std::make_unique<TfrmJoiner>(*engine, dialogs, places);
  }
  template <class T>
  T* Find(const char* name) { return window->findChild<T*>(name); }
  // Adds the files through the open dialog, without waiting for them to be read.
  void BeginAdd(const std::vector<std::string>& files)
  {
    dialogs.OpenAnswer.clear();
    for (const std::string& file : files)
      dialogs.OpenAnswer << QString::fromStdString(file);
    window->btnOpenClick();
  }
  // The same, once they were read.
  void Add(const std::vector<std::string>& files)
  {
    BeginAdd(files);
    EXPECT_TRUE(Settle(*window)) << "the files were not read";
  }
  // Clicks Start and waits until the join began or did not.
  void Start()
  {
    window->btnStartClick();
    EXPECT_TRUE(Settle(*window)) << "the rows were not read";
  }
  std::string Output() { return Find<QLabel>("txtOutput")->text().toStdString(); }
  // Starts the join and waits for its final notice; true when it finished.
  bool Join(int timeoutMs = 100000)
  {
    Start();
    auto* stop = Find<QPushButton>("btnStop");
    platform::WaitDraining([stop] { return !stop->isEnabled(); }, timeoutMs);
    return Find<QLabel>("lbjdt")->text() == "进度 100 %";
  }
  QString Log() { return Find<QPlainTextEdit>("mmoLog")->toPlainText(); }
  // Clicks Stop, which never waits for the run, then serves the event loop
  // until the run's end came (the stop cleared the list) and the window's
  // clear of the task is done; true when both came in time. clickMs: how
  // long the click took.
  bool StopAndWait(int timeoutMs = 60000, int64_t* clickMs = nullptr)
  {
    const int64_t begun = platform::MonotonicMicroseconds();
    window->btnStopClick();
    if (clickMs)
      *clickMs = (platform::MonotonicMicroseconds() - begun) / 1000;
    auto* rows = Find<QTreeWidget>("ListView1");
    return platform::WaitDraining([rows] { return rows->topLevelItemCount() == 0; }, timeoutMs) &&
           Settle(*window, timeoutMs);
  }

  std::unique_ptr<TJoinEngine> engine;
  TTestDialogs dialogs;
  TJoinerPlaces places;
  std::unique_ptr<TfrmJoiner> window;
};

}  // namespace joiner_test
