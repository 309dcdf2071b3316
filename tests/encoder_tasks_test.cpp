// The encoder component's task list, scheduling and events, on scripted
// tasks: their set-up steps append bare records instead of opening media and
// their conversion body is a test script.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "binding/FFLoader.h"
#include "binding/FFLog.h"
#include "encoder/Encoder.h"
#include "ffmpeg/AVFormatStubs.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

namespace {

using testing_support::TempDir;
using testing_support::Watchdog;

// A task whose set-up is scripted and whose conversion body is a test script.
class ScriptedTask : public TFFmpeg {
 public:
  // Run by Transcode as the whole conversion body. NewTask copies it from the encoder when the
  // task is made.
  std::function<void(ScriptedTask&)> script;
  // ParseFileOptions appends only after its check, so a parse that raises records nothing.
  std::vector<std::string> parsed;  // "options|presets" of each parse
  std::vector<std::string> opened;  // names given to OpenInput
  std::string outputName;
  // The join flag OpenTaskOutput was given, kept so tests can see what SetOutput derived from
  // "-Join".
  bool outputJoin = false;
  // SetupTaskJoin returns this value. A negative value also makes it raise its message first.
  int joinResult = 0;
  bool realInputs = false;  // open the inputs with the libraries
  // Atomic because the worker writes it in Transcode and the test thread reads it after the run.
  std::atomic<int64_t> reportInterval{0};

  // The worker runs our Transcode: it must end before this part goes.
  ~ScriptedTask() override { StopAndJoin(); }

  // The stop state that LoopUntilStopped polls. Transcode also uses it to decide FFinished.
  bool Broken() const { return FBroken; }
  // True while a thread is blocked in the pause gate. Pause tests wait on this so they know the
  // task has really stopped moving.
  bool WaitingAtPauseGate() const { return FPauseGate.HasWaiter(); }

  // Raises every event the way the engine does.
  void Progress(int fileIndex)
  {
    // The gate comes before the report, so a paused task blocks here and its progress count
    // freezes.
    PassPauseGate();
    // Fixed values after the file index. The records test expects them back as FrameNumber 10, FPS
    // 25, Quality 2.5, BitRate 128.5, CurrentSize 4096, CurrentDuration 1000000 and TotalDuration
    // 2000000.
    if (FOnProgress)
      FOnProgress(this, fileIndex, 10, 25, 2.5f, 128.5f, 4096, 1000000, 2000000);
  }

  void ParseFileOptions(const std::string& options, const std::string& presets) override
  {
    // "-bad" anywhere in the text fails the parse. RaiseError leaves this method, so the record
    // below is not pushed.
    if (options.find("-bad") != std::string::npos)
      RaiseError("Unrecognized option 'bad'");
    parsed.push_back(options + "|" + presets);
  }

  int OpenTaskInput(const std::string& fileName) override
  {
    // The name is recorded before any check, so failed opens also show up in opened.
    opened.push_back(fileName);
    // rfind(prefix, 0) == 0 tests for a prefix: any name starting with "missing" fails.
    if (fileName.rfind("missing", 0) == 0) {
      // The raise is caught here, so the caller gets an error code instead of an exception. The
      // failure test still expects the raised text as the encoder's last error.
      try {
        RaiseError(fileName + ": No such file or directory");
      } catch (const FFmpegException&) {
      }
      return AVERROR(ENOENT);
    }
    // The context stays null unless realInputs is set. Scripted tasks then get input records with
    // no opened file.
    AVFormatContext* ic = nullptr;
    if (realInputs && av::avformat_open_input(&ic, fileName.c_str(), nullptr, nullptr) < 0)
      return -1;
    // Called before stream info is read, even with a null context. The main-thread test checks
    // which thread runs it.
    if (FOnBeforeFindStreamInfo)
      FOnBeforeFindStreamInfo(this, ic);
    if (ic)
      av::avformat_find_stream_info(ic, nullptr);
    // The new input record's ctx takes the context, null or not, so every successful open adds
    // exactly one input.
    AddInputFile().ctx.reset(ic);
    // The index of the input just added. The first open of a task returns 0.
    return InputCount() - 1;
  }

  int OpenTaskOutput(const std::string& fileName, bool join) override
  {
    // Names starting with "unwritable" fail with -1, and no output record is added.
    if (fileName.rfind("unwritable", 0) == 0) {
      try {
        RaiseError(fileName + ": Permission denied");
      } catch (const FFmpegException&) {
      }
      return -1;
    }
    outputName = fileName;
    outputJoin = join;
    // A bare output record with no file behind it, so the encoder's OutputFiles reads null for it.
    Foutput_files.Add();
    return OutputCount() - 1;
  }

  // Reached when the output asks for a join. Returning joinResult lets a test make the join set-up
  // fail.
  int SetupTaskJoin() override
  {
    if (joinResult < 0) {
      try {
        RaiseError("Cannot bind input 1: no stream of that type");
      } catch (const FFmpegException&) {
      }
    }
    return joinResult;
  }

 protected:
  void Transcode() override
  {
    // Copied so a test can read the interval the encoder handed this task. It is in microseconds:
    // 100 ms reads as 100000.
    reportInterval = ReportInterval;
    if (script)
      script(*this);
    // A task stopped through FBroken reports Finished false. One whose script just returns reports
    // true.
    FFinished = !FBroken;
  }
};

// The encoder with scripted tasks.
class ScriptedEncoder : public TFFEncoder {
 public:
  // Copied into each task only when NewTask makes it, so it must be set before AddTask or
  // AddTasks.
  std::function<void(ScriptedTask&)> script;
  bool realInputs = false;

  ~ScriptedEncoder() override { Close(); }

  // The cast holds because NewTask below only ever makes ScriptedTask objects.
  ScriptedTask& Task(int index) { return static_cast<ScriptedTask&>(*FFmpegs(index)); }

  // Adds count tasks, each with one input and one output.
  void AddTasks(int count)
  {
    for (int i = 0; i < count; ++i) {
      // Files are named in0.mp4, in1.mp4 and so on. An ASSERT here returns only from this helper,
      // not from the test.
      const int t = AddTask(Format("in%d.mp4", i));
      ASSERT_GE(t, 0) << LastErrMsg();
      // Each task's first output is expected at index 0.
      ASSERT_EQ(SetOutput(t, Format("out%d.mp4", i)), 0) << LastErrMsg();
    }
  }

 protected:
  // Every task the encoder adds comes through here. Later changes to script or realInputs on the
  // encoder do not reach tasks already made.
  std::unique_ptr<TFFmpeg> NewTask() override
  {
    auto task = std::make_unique<ScriptedTask>();
    task->script = script;
    task->realInputs = realInputs;
    return task;
  }
};

// One terminate notice, with the id of the thread that ran the handler.
struct Notice {
  uint64_t thread;
  TTerminateInfo info;
};

class EncoderTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Logger output goes to this fixture so Logged can look for exact lines.
    ASSERT_TRUE(testing_support::LoadMediaLibraries());
    // Log lines must not wait for a main thread that a test leaves idle.
    GlobalLogger()->SetTriggerEventInMainThread(false);
    GlobalLogger()->SetLogLevel(llInfo);
    // Called from any thread, so each line is pushed under the fixture lock.
    GlobalLogger()->SetOnLog([this](void*, uint64_t, TLogLevel level, const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      logs.push_back({level, text});
    });
  }

  void TearDown() override
  {
    // The handler captures this fixture, so it is removed before the fixture goes. Main-thread
    // delivery is put back for later tests.
    GlobalLogger()->SetOnLog(nullptr);
    GlobalLogger()->SetTriggerEventInMainThread(true);
    // Only a test that called RegisterMain unregisters, so tests that never register leave the
    // platform untouched.
    if (mainRegistered)
      platform::UnregisterMainThread();
  }

  void RegisterMain()
  {
    platform::RegisterMainThread();
    mainRegistered = true;
  }

  void Watch(TCustomEncoder& encoder)
  {
    // Each notice is stored with its delivering thread. Tests compare that thread with the main
    // thread or the worker.
    encoder.SetOnTerminate([this](void*, const TTerminateInfo& info) {
      std::lock_guard<std::mutex> guard(lock);
      notices.push_back({platform::CurrentThreadId(), info});
    });
  }

  std::vector<Notice> Notices()
  {
    std::lock_guard<std::mutex> guard(lock);
    return notices;
  }

  size_t NoticeCount()
  {
    std::lock_guard<std::mutex> guard(lock);
    return notices.size();
  }

  bool FinalNoticeArrived()
  {
    std::lock_guard<std::mutex> guard(lock);
    // The final notice, TaskIndex -1, is expected to be the last one, so checking the back is
    // enough.
    return !notices.empty() && notices.back().info.TaskIndex == -1;
  }

  bool Logged(TLogLevel level, const std::string& text)
  {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& l : logs) {
      if (l.first == level && l.second == text)
        return true;
    }
    return false;
  }

  // Serves hand-offs while it waits when this thread is the main thread.
  static void WaitUntil(const std::function<bool()>& done)
  {
    // Fails the test if done does not hold within the limit. While waiting, the main thread serves
    // hand-offs, so handlers bound for it can run.
    ASSERT_TRUE(platform::WaitDraining(done, 20000));
  }

  // Task notices in any order, each index once, then the final one.
  void ExpectAllNoticesThenFinal(int tasks)
  {
    const std::vector<Notice> got = Notices();
    // One notice per task plus the final one.
    ASSERT_EQ(got.size(), size_t(tasks) + 1);
    std::vector<int> indexes;
    for (int i = 0; i < tasks; ++i)
      indexes.push_back(got[size_t(i)].info.TaskIndex);
    // With several threads the task notices come in any order. Sorting turns, say, 2,0,1 into
    // 0,1,2, which must be exactly 0..tasks-1.
    std::sort(indexes.begin(), indexes.end());
    for (int i = 0; i < tasks; ++i)
      EXPECT_EQ(indexes[size_t(i)], i);
    const TTerminateInfo& last = got.back().info;
    EXPECT_EQ(last.TaskIndex, -1);
    // The final notice reports success even when tasks failed or were stopped, as the stop and
    // failing-handler tests show.
    EXPECT_TRUE(last.Finished);
    EXPECT_FALSE(last.Exception);
    EXPECT_EQ(last.ExceptionMsg, "");
  }

  std::mutex lock;
  std::vector<Notice> notices;
  std::vector<std::pair<TLogLevel, std::string>> logs;
  bool mainRegistered = false;
};

// A script that reports progress until its task is stopped.
void LoopUntilStopped(ScriptedTask& task, std::atomic<int>& progress)
{
  // Runs until the task is stopped. The 1 ms pausable sleep keeps the loop from spinning and gives
  // pause one more place to take hold.
  while (!task.Broken()) {
    task.Progress(0);
    ++progress;
    task.PausableSleep(1);
  }
}

// Returns the message of an Exception, or "" when the call throws nothing. Other exception types
// are not caught here.
std::string Caught(const std::function<void()>& call)
{
  try {
    call();
  } catch (const Exception& e) {
    return e.what();
  }
  return "";
}

// ---------------------------------------------------------------------------
// Records, defaults and properties

TEST(EncoderRecords, ResetsGiveTheDefaults)
{
  int tag = 0;
  // Fields in order: FileName, Options, Presets, Tag, Data.
  TInputOptions in{"a.mp4", "-ss 1", "b=1", 7, &tag};
  ResetInputOptions(in);
  EXPECT_EQ(in.FileName, "");
  EXPECT_EQ(in.Options, "");
  EXPECT_EQ(in.Presets, "");
  EXPECT_EQ(in.Tag, 0);
  EXPECT_EQ(in.Data, nullptr);

  // Everything set away from its default, so the reset below can show each field coming back.
  TOutputOptions out{"o.mp4", "-Join", "x=1", true, true, true, 8, true, true, true, 3, &tag, platform::TConsent()};
  ResetOutputOptions(out);
  EXPECT_EQ(out.FileName, "");
  EXPECT_EQ(out.Options, "");
  EXPECT_EQ(out.Presets, "");
  EXPECT_FALSE(out.AudioHook || out.VideoInputHook || out.VideoOutputHook || out.FrameInputHook ||
               out.FrameOutputHook || out.Join);
  // The reset value of bits per pixel is 24, not 0.
  EXPECT_EQ(out.VideoHookBitsPixel, 24);
  EXPECT_FALSE(out.Consent);
  EXPECT_EQ(out.Tag, 0);
  EXPECT_EQ(out.Data, nullptr);
}

TEST_F(EncoderTest, Defaults)
{
  TFFEncoder encoder;
  EXPECT_EQ(encoder.ClassName(), "TFFEncoder");
  EXPECT_EQ(encoder.TasksCount(), 0);
  EXPECT_EQ(encoder.LastErrMsg(), "");
  EXPECT_TRUE(encoder.HaltOnInvalidOption());
  EXPECT_FALSE(encoder.Preview());
  EXPECT_FALSE(encoder.PreviewBitmap());
  // The default interval is 500, above the floor of 100 seen in the next test.
  EXPECT_EQ(encoder.ProgressInterval(), 500);
  EXPECT_FALSE(encoder.Terminated());
  EXPECT_EQ(encoder.ThreadPriority(), tpNormal);
  EXPECT_TRUE(encoder.TriggerEventInMainThread());
  EXPECT_EQ(encoder.UserData(), nullptr);
  EXPECT_FALSE(encoder.Working());
  EXPECT_FALSE(encoder.Paused());
  ASSERT_NE(encoder.Decoder(), nullptr);
  EXPECT_EQ(encoder.Decoder()->FileHandle(), nullptr);
  EXPECT_FALSE(encoder.OnProgress());
  EXPECT_FALSE(encoder.OnTerminate());
  // An empty list refuses index 0 with the index in the message.
  EXPECT_EQ(Caught([&] { encoder.FFmpegs(0); }), "List index out of bounds (0)");
}

TEST_F(EncoderTest, ProgressIntervalBoundsAndTheTasksReportInterval)
{
  // Values below 100, including 0 and negatives, read back as 100. 101 and 3000000 are kept.
  const struct {
    int set;
    int read;
  } cases[] = {{50, 100}, {100, 100}, {101, 101}, {0, 100}, {-5, 100}, {3000000, 3000000}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.set);
    ScriptedEncoder encoder;
    encoder.SetProgressInterval(c.set);
    EXPECT_EQ(encoder.ProgressInterval(), c.read);
    encoder.AddTasks(1);
    // With 0 threads the task runs inside Start, so reportInterval is set when it returns.
    encoder.Start(0);
    // Milliseconds become microseconds without a 32-bit overflow.
    EXPECT_EQ(encoder.Task(0).reportInterval, int64_t(c.read) * 1000);
  }
}

TEST_F(EncoderTest, LibrariesThroughTheLoader)
{
  TFFEncoder encoder;
  EXPECT_TRUE(encoder.AVLibLoaded());
  encoder.UnloadAVLib();
  EXPECT_FALSE(encoder.AVLibLoaded());
  // A folder without the libraries: the system's copies are found.
  EXPECT_TRUE(encoder.LoadAVLib("/nonexistent/folder/"));
  EXPECT_TRUE(encoder.AVLibLoaded());
  // Puts the shared loader's path back to empty so later tests do not start from the folder given
  // here.
  GlobalLoader().SetLibraryPath("");
}

// A read beyond a task's slots is refused, and makes none: an absurd index
// would make that many records. A clear beyond the next slot has no record
// to reset, and makes none either.
TEST_F(EncoderTest, ReadsBeyondTheSlotsAreRefusedAndMakeNone)
{
  ScriptedEncoder encoder;
  encoder.AddTasks(1);  // slot 0 of each kind
  const auto refusal = [](int index) { return Format("List index out of bounds (%d)", index); };
  for (int index : {1000000, INT_MAX}) {
    // Clears beyond the slots are silent: any exception here would fail the test, because Caught
    // is not used.
    encoder.FFmpegs(0)->ClearInputOptions(index);
    encoder.FFmpegs(0)->ClearOutputOptions(index);
  }
  // Index 1 is the next free slot, yet reading it is still refused.
  for (int index : {1000000, INT_MAX, 1}) {
    SCOPED_TRACE(index);
    EXPECT_EQ(Caught([&] { encoder.InputOptions(0, index); }), refusal(index));
    EXPECT_EQ(Caught([&] { encoder.OutputOptions(0, index); }), refusal(index));
    EXPECT_EQ(Caught([&] { encoder.FFmpegs(0)->GetDecoder(index); }), refusal(index));
  }
  // A write beyond the next slot makes none either.
  for (int index : {1000000, INT_MAX}) {
    SCOPED_TRACE(index);
    // Writes are also refused, with the same message, far past the next slot.
    EXPECT_EQ(Caught([&] { encoder.FFmpegs(0)->SetInputOptions(index, TInputOptions{}); }), refusal(index));
    EXPECT_EQ(Caught([&] { encoder.FFmpegs(0)->SetOutputOptions(index, TOutputOptions{}); }), refusal(index));
  }
  // Nothing was made below the refused index either.
  EXPECT_EQ(Caught([&] { encoder.InputOptions(0, 999999); }), refusal(999999));
  EXPECT_EQ(encoder.InputOptions(0, 0).Options, "");  // a slot without a record reads reset
  EXPECT_EQ(encoder.OutputOptions(0, 0).VideoHookBitsPixel, 24);
  // No decoder exists for input 1, and reading did not make one.
  EXPECT_EQ(encoder.Decoders(0, 1), nullptr);
}

// ---------------------------------------------------------------------------
// Adding tasks, inputs and outputs

TEST_F(EncoderTest, AddTaskFillsTheCallersRecordAndKeepsACopy)
{
  ScriptedEncoder encoder;
  int data = 0;
  // An empty FileName in the caller's record is filled with the opened name.
  TInputOptions record{"", "-ss 2", "key=value", 42, &data};
  ASSERT_EQ(encoder.AddTask("first.mp4", &record), 0);
  EXPECT_EQ(record.FileName, "first.mp4");
  const TInputOptions stored = encoder.InputOptions(0, 0);
  EXPECT_EQ(stored.FileName, "first.mp4");
  EXPECT_EQ(stored.Options, "-ss 2");
  EXPECT_EQ(stored.Presets, "key=value");
  EXPECT_EQ(stored.Tag, 42);
  EXPECT_EQ(stored.Data, &data);
  // A record's options and presets are parsed once, seen as "options|presets".
  EXPECT_EQ(encoder.Task(0).parsed, std::vector<std::string>{"-ss 2|key=value"});

  // A name already in the record stays there and is what gets stored, though second.mp4 is the
  // file opened.
  TInputOptions named{"shown name.mp4", "", "", 0, nullptr};
  ASSERT_EQ(encoder.AddInput(0, "second.mp4", &named), 1);
  EXPECT_EQ(named.FileName, "shown name.mp4");  // a given name stays
  EXPECT_EQ(encoder.InputOptions(0, 1).FileName, "shown name.mp4");

  // Without a record nothing is parsed and the slot reads back reset.
  ASSERT_EQ(encoder.AddInput(0, "third.mp4"), 2);
  // Still two parses: the input without a record added none.
  EXPECT_EQ(encoder.Task(0).parsed.size(), 2u);
  EXPECT_EQ(encoder.InputOptions(0, 2).FileName, "");
  // The options overload builds a record, so the slot holds a file name and its options are
  // parsed.
  ASSERT_EQ(encoder.AddInput(0, "fourth.mp4", "-an", "p=1"), 3);
  EXPECT_EQ(encoder.InputOptions(0, 3).FileName, "fourth.mp4");
  EXPECT_EQ(encoder.Task(0).parsed.back(), "-an|p=1");
  EXPECT_EQ(encoder.Task(0).opened,
            (std::vector<std::string>{"first.mp4", "second.mp4", "third.mp4", "fourth.mp4"}));
  // Each added input has a decoder at its index.
  for (int i = 0; i < 4; ++i)
    EXPECT_NE(encoder.Decoders(0, i), nullptr) << i;
  EXPECT_EQ(encoder.Decoders(0, 4), nullptr);  // none made by reading
  EXPECT_EQ(encoder.TasksCount(), 1);
}

TEST_F(EncoderTest, AddTaskAndAddInputFailures)
{
  ScriptedEncoder encoder;
  // Timeouts set on the encoder reach tasks made afterwards, as the checks on task 0 show.
  encoder.SetReadTimeout(1234);
  encoder.SetWriteTimeout(5678);
  const struct {
    const char* name;
    std::string file;
    std::string options;
    int result;
    const char* message;
  } cases[] = {
      {"file that cannot be opened", "missing.mp4", "", AVERROR(ENOENT),
       "missing.mp4: No such file or directory"},
      {"options that cannot be parsed", "fine.mp4", "-bad 1", -1, "Unrecognized option 'bad'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoder.AddTask(c.file, c.options, ""), c.result);
    EXPECT_EQ(encoder.LastErrMsg(), c.message);
    // A failed AddTask leaves no task behind.
    EXPECT_EQ(encoder.TasksCount(), 0);
  }

  ASSERT_EQ(encoder.AddTask("good.mp4"), 0);
  // LastErrMsg keeps the last failure until something sets a new one.
  EXPECT_EQ(encoder.LastErrMsg(), "Unrecognized option 'bad'");  // a success does not empty it
  EXPECT_EQ(encoder.Task(0).FReadTimeout, 1234);
  EXPECT_EQ(encoder.Task(0).FWriteTimeout, 5678);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TInputOptions record{"", c.options, "p=1", 9, nullptr};
    // The same failures on a later input: the task stays and the slot prepared from the record is
    // reset.
    EXPECT_EQ(encoder.AddInput(0, c.file, &record), c.result);
    EXPECT_EQ(encoder.LastErrMsg(), c.message);
    EXPECT_EQ(encoder.TasksCount(), 1);                  // the task stays
    EXPECT_EQ(encoder.InputOptions(0, 1).Options, "");  // its prepared slot is reset
    EXPECT_EQ(encoder.InputOptions(0, 1).Tag, 0);
  }
  // The failed adds took no index, so the next input is again 1.
  EXPECT_EQ(encoder.AddInput(0, "next.mp4"), 1);

  // Task indexes outside the list are refused, negative ones included.
  EXPECT_EQ(Caught([&] { encoder.AddInput(5, "x.mp4"); }), "List index out of bounds (5)");
  EXPECT_EQ(Caught([&] { encoder.SetOutput(-1, "x.mp4"); }), "List index out of bounds (-1)");
}

TEST_F(EncoderTest, SetOutputStoresTheRecordAndInstallsTheHooks)
{
  ScriptedEncoder encoder;
  ASSERT_EQ(encoder.AddTask("in.mp4"), 0);
  int data = 0;
  TOutputOptions record;
  record.Options = "-b:v 1M";
  record.AudioHook = true;
  record.FrameOutputHook = true;
  // 32 is accepted. The second task below shows 12 being refused.
  record.VideoHookBitsPixel = 32;
  record.Tag = 5;
  record.Data = &data;
  ASSERT_EQ(encoder.SetOutput(0, "out.mp4", &record), 0);
  EXPECT_EQ(record.FileName, "out.mp4");
  const TOutputOptions stored = encoder.OutputOptions(0, 0);
  EXPECT_EQ(stored.FileName, "out.mp4");
  EXPECT_EQ(stored.Options, "-b:v 1M");
  EXPECT_TRUE(stored.AudioHook);
  EXPECT_EQ(stored.VideoHookBitsPixel, 32);
  EXPECT_EQ(stored.Tag, 5);
  EXPECT_EQ(stored.Data, &data);
  ScriptedTask& task = encoder.Task(0);
  // Each hook handler is installed only where its flag is set: here audio and frame output.
  EXPECT_TRUE(task.FOnAudioHook);
  EXPECT_FALSE(task.FOnInputVideoHook);
  EXPECT_FALSE(task.FOnOutputVideoHook);
  EXPECT_FALSE(task.FOnInputFrameHook);
  EXPECT_TRUE(task.FOnOutputFrameHook);
  EXPECT_EQ(task.outputName, "out.mp4");
  EXPECT_FALSE(task.outputJoin);
  // The output record is bare, so no file handle is visible.
  EXPECT_EQ(encoder.OutputFiles(0, 0), nullptr);  // a bare record

  // An invalid bits-per-pixel value is an error of this output.
  ASSERT_EQ(encoder.AddTask("in2.mp4"), 1);
  TOutputOptions wrong;
  wrong.VideoHookBitsPixel = 12;
  // A bad bits-per-pixel value fails SetOutput with -1. The slot reads back reset and no output is
  // opened.
  EXPECT_EQ(encoder.SetOutput(1, "out2.mp4", &wrong), -1);
  EXPECT_EQ(encoder.LastErrMsg(), "Invalid BitsPixel 12");
  EXPECT_EQ(encoder.OutputOptions(1, 0).VideoHookBitsPixel, 24);  // the slot is reset
  EXPECT_EQ(encoder.Task(1).OutputCount(), 0);

  // An open failure surfaces as -1 with the open's message.
  EXPECT_EQ(encoder.SetOutput(1, "unwritable/out.mp4"), -1);
  EXPECT_EQ(encoder.LastErrMsg(), "unwritable/out.mp4: Permission denied");
}

TEST_F(EncoderTest, SetOutputFindsTheFlagWordsInTheOptionText)
{
  // Flags are whole words and case-sensitive: "-join", "x-Join" and "-JoinX" set nothing. Word
  // order does not matter.
  const struct {
    const char* options;
    bool audio, videoIn, videoOut, frameIn, frameOut, join;
  } cases[] = {
      {"-Join", false, false, false, false, false, true},
      {"-vcodec mpeg4 -Join -b 1M", false, false, false, false, false, true},
      {"-join", false, false, false, false, false, false},
      {"x-Join -JoinX", false, false, false, false, false, false},
      {"-AudioHook -VideoInputHook", true, true, false, false, false, false},
      {"-VideoOutputHook -FrameInputHook", false, false, true, true, false, false},
      {"-FrameInputHook -FrameOutputHook -Join", false, false, false, true, true, true},
      {"", false, false, false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    ScriptedEncoder encoder;
    ASSERT_EQ(encoder.AddTask("a.mp4"), 0);
    ASSERT_EQ(encoder.AddInput(0, "b.mp4"), 1);
    ASSERT_EQ(encoder.SetOutput(0, "joined.mp4", c.options, "k=v"), 0);
    const TOutputOptions o = encoder.OutputOptions(0, 0);
    EXPECT_EQ(o.AudioHook, c.audio);
    EXPECT_EQ(o.VideoInputHook, c.videoIn);
    EXPECT_EQ(o.VideoOutputHook, c.videoOut);
    EXPECT_EQ(o.FrameInputHook, c.frameIn);
    EXPECT_EQ(o.FrameOutputHook, c.frameOut);
    EXPECT_EQ(o.Join, c.join);
    EXPECT_EQ(o.VideoHookBitsPixel, 24);
    EXPECT_EQ(o.Options, c.options);  // the words stay in the text
    EXPECT_EQ(o.FileName, "joined.mp4");
    ScriptedTask& task = encoder.Task(0);
    EXPECT_EQ(task.outputJoin, c.join);
    // The full text, flag words included, is parsed as the output's options.
    EXPECT_EQ(task.parsed.back(), std::string(c.options) + "|k=v");
    EXPECT_EQ(bool(task.FOnAudioHook), c.audio);
    EXPECT_EQ(bool(task.FOnInputVideoHook), c.videoIn);
    EXPECT_EQ(bool(task.FOnOutputVideoHook), c.videoOut);
    EXPECT_EQ(bool(task.FOnInputFrameHook), c.frameIn);
    EXPECT_EQ(bool(task.FOnOutputFrameHook), c.frameOut);
  }
}

TEST_F(EncoderTest, AFailedJoinSetUpIsReported)
{
  ScriptedEncoder encoder;
  ASSERT_EQ(encoder.AddTask("a.mp4"), 0);
  ASSERT_EQ(encoder.AddInput(0, "b.mp4"), 1);
  // Makes SetupTaskJoin fail, so SetOutput with "-Join" returns -1 with the join's message.
  encoder.Task(0).joinResult = -1;
  EXPECT_EQ(encoder.SetOutput(0, "joined.mp4", "-Join", ""), -1);
  EXPECT_EQ(encoder.LastErrMsg(), "Cannot bind input 1: no stream of that type");
}

TEST_F(EncoderTest, StreamOverloadsOpenANamedStream)
{
  ScriptedEncoder encoder;
  std::stringstream stream;
  // A stream is opened by a name made of "stream:", the stream's address in decimal, ":" and the
  // given text.
  const std::string name = Format("stream:%lld:%s", static_cast<long long>(reinterpret_cast<intptr_t>(&stream)),
                                  "priv");
  ASSERT_EQ(encoder.AddTask(&stream, "priv", nullptr), 0);
  ASSERT_EQ(encoder.AddInput(0, &stream, "priv", "-an", ""), 1);
  ASSERT_EQ(encoder.SetOutput(0, &stream, "priv", "-Join", ""), 0);
  // Both inputs opened the same stream name. The output uses it too, with join set from "-Join".
  EXPECT_EQ(encoder.Task(0).opened, (std::vector<std::string>{name, name}));
  EXPECT_EQ(encoder.Task(0).outputName, name);
  EXPECT_TRUE(encoder.Task(0).outputJoin);
}

TEST_F(EncoderTest, ExchangeRemoveAndTaskIndex)
{
  ScriptedEncoder encoder;
  encoder.AddTasks(3);
  TFFmpeg* first = encoder.FFmpegs(0);
  TFFmpeg* last = encoder.FFmpegs(2);
  // Exchange swaps positions, and GetTaskIndex follows each task to its new place.
  encoder.Exchange(0, 2);
  EXPECT_EQ(encoder.GetTaskIndex(first), 2);
  EXPECT_EQ(encoder.GetTaskIndex(last), 0);
  encoder.RemoveTask(1);
  EXPECT_EQ(encoder.TasksCount(), 2);
  // After removing index 1, the task at 2 moves down to 1.
  EXPECT_EQ(encoder.GetTaskIndex(first), 1);  // later tasks move down
  EXPECT_EQ(encoder.GetTaskIndex(nullptr), -1);
  // Only two tasks remain, so index 2 is now out of bounds.
  EXPECT_EQ(Caught([&] { encoder.Exchange(0, 2); }), "List index out of bounds (2)");
  EXPECT_EQ(Caught([&] { encoder.RemoveTask(7); }), "List index out of bounds (7)");
}

// ---------------------------------------------------------------------------
// States and refusals

TEST_F(EncoderTest, RefusalsByState)
{
  Watchdog dog(60);
  ScriptedEncoder encoder;
  Watch(encoder);
  std::atomic<int> progress{0};
  encoder.script = [&progress](ScriptedTask& t) { LoopUntilStopped(t, progress); };
  encoder.AddTasks(2);

  // Each operation is refused with its own name. Start's message says "StartTask".
  const struct {
    const char* name;
    std::function<void()> call;
  } operations[] = {
      {"AddTask", [&] { encoder.AddTask("x.mp4"); }},
      {"AddInput", [&] { encoder.AddInput(0, "x.mp4"); }},
      {"SetOutput", [&] { encoder.SetOutput(0, "x.mp4"); }},
      {"Exchange", [&] { encoder.Exchange(0, 1); }},
      {"RemoveTask", [&] { encoder.RemoveTask(0); }},
      {"StartTask", [&] { encoder.Start(1); }},
  };
  auto expectRefused = [&](const char* state) {
    SCOPED_TRACE(state);
    for (const auto& op : operations)
      EXPECT_EQ(Caught(op.call), Format("Cannot %s while working.", op.name)) << op.name;
    // No refused call added or removed a task.
    EXPECT_EQ(encoder.TasksCount(), 2);
  };

  encoder.Start(1);
  EXPECT_TRUE(encoder.Working());
  EXPECT_FALSE(encoder.Terminated());
  WaitUntil([&] { return progress > 0; });
  expectRefused("running");
  // ClearTasks is refused during the run but, as below, allowed once it has ended.
  EXPECT_EQ(Caught([&] { encoder.ClearTasks(); }), "Cannot ClearTasks while working.");

  encoder.Stop(true);
  WaitUntil([&] { return FinalNoticeArrived(); });
  // After the final notice the encoder is still Working and Terminated until ClearTasks, so the
  // same refusals hold.
  EXPECT_TRUE(encoder.Working());
  EXPECT_TRUE(encoder.Terminated());
  expectRefused("ended");

  encoder.ClearTasks();
  EXPECT_FALSE(encoder.Working());
  EXPECT_FALSE(encoder.Terminated());
  EXPECT_EQ(encoder.TasksCount(), 0);
  // ClearTasks also empties the last error message.
  EXPECT_EQ(encoder.LastErrMsg(), "");
  EXPECT_GE(encoder.AddTask("again.mp4"), 0);  // idle again
}

// ---------------------------------------------------------------------------
// Running

TEST_F(EncoderTest, TwoThreadsRunAtMostTwoTasksAtOnceEachOnce)
{
  // Every round runs first without a main thread, then with one, so notices are also handed to
  // this thread.
  for (bool withMain : {false, true}) {
    SCOPED_TRACE(withMain ? "notices to the main thread" : "no main thread");
    if (withMain && !mainRegistered)
      RegisterMain();
    for (int round = 0; round < 10; ++round) {
      Watchdog dog(60);
      notices.clear();
      std::mutex runLock;
      std::map<ScriptedTask*, int> runs;
      std::atomic<int> running{0};
      std::atomic<int> started{0};
      std::atomic<int> most{0};
      ScriptedEncoder encoder;
      Watch(encoder);
      // Counts the scripts running at once and raises most with a compare-exchange loop whenever
      // the count is a new high.
      encoder.script = [&](ScriptedTask& t) {
        const int now = ++running;
        int seen = most;
        while (now > seen && !most.compare_exchange_weak(seen, now)) {
        }
        {
          std::lock_guard<std::mutex> guard(runLock);
          ++runs[&t];
        }
        // The first two overlap for certain: both start before either ends.
        ++started;
        // Holds each script until two have started. The first two must overlap, so most reaches 2,
        // while a third overlap would show 3.
        while (started < 2)
          platform::SleepMilliseconds(1);
        --running;
      };
      encoder.AddTasks(6);
      encoder.Start(2);
      WaitUntil([&] { return FinalNoticeArrived(); });
      EXPECT_EQ(most, 2);
      EXPECT_EQ(runs.size(), 6u);
      for (const auto& r : runs)
        EXPECT_EQ(r.second, 1);
      ExpectAllNoticesThenFinal(6);
      for (const Notice& n : Notices()) {
        EXPECT_TRUE(n.info.Finished);
        EXPECT_FALSE(n.info.Exception);
        if (withMain) {
          // With a main thread registered, every notice is delivered on this thread while
          // WaitUntil serves hand-offs.
          EXPECT_EQ(n.thread, platform::CurrentThreadId());
        }
      }
      EXPECT_TRUE(encoder.Terminated());
      // The run is over, but Working stays true until ClearTasks.
      EXPECT_TRUE(encoder.Working());
    }
  }
}

TEST_F(EncoderTest, SequentialRunDeliversEveryNoticeBeforeStartReturns)
{
  for (bool withMain : {false, true}) {
    SCOPED_TRACE(withMain ? "main thread registered" : "no main thread");
    if (withMain && !mainRegistered)
      RegisterMain();
    notices.clear();
    ScriptedEncoder encoder;
    Watch(encoder);
    std::vector<uint64_t> scriptThreads;
    encoder.script = [&](ScriptedTask& t) {
      scriptThreads.push_back(platform::CurrentThreadId());
      // Each task's notice comes after the task before it has ended.
      EXPECT_EQ(NoticeCount(), size_t(encoder.GetTaskIndex(&t)));
    };
    encoder.AddTasks(3);
    // With 0 threads Start returns only after every notice, the final one included, all on this
    // thread.
    encoder.Start(0);
    const std::vector<Notice> got = Notices();
    ASSERT_EQ(got.size(), 4u);
    const int expected[] = {0, 1, 2, -1};
    for (size_t i = 0; i < 4; ++i) {
      EXPECT_EQ(got[i].info.TaskIndex, expected[i]);
      EXPECT_EQ(got[i].thread, platform::CurrentThreadId());
    }
    // All three scripts ran on this thread.
    EXPECT_EQ(scriptThreads, std::vector<uint64_t>(3, platform::CurrentThreadId()));
    EXPECT_TRUE(encoder.Terminated());
    // The final notice's handler may clear the list: the run is over.
    encoder.ClearTasks();
  }
}

TEST_F(EncoderTest, TheFinalNoticeMayClearTheTasks)
{
  for (int threads : {0, 1}) {
    SCOPED_TRACE(threads);
    Watchdog dog(60);
    ScriptedEncoder encoder;
    std::atomic<bool> cleared{false};
    // The handler clears the list while handling the final notice. That must work with and without
    // a worker thread.
    encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
      if (info.TaskIndex == -1) {
        encoder.ClearTasks();
        cleared = true;
      }
    });
    encoder.AddTasks(2);
    encoder.Start(threads);
    WaitUntil([&] { return cleared.load(); });
    EXPECT_EQ(encoder.TasksCount(), 0);
    EXPECT_FALSE(encoder.Working());
  }
}

TEST_F(EncoderTest, AnEmptyListEndsAtOnce)
{
  for (int threads : {0, 1, 3}) {
    SCOPED_TRACE(threads);
    Watchdog dog(60);
    notices.clear();
    ScriptedEncoder encoder;
    Watch(encoder);
    // With no tasks, each thread count gives only the final notice.
    encoder.Start(threads);
    WaitUntil([&] { return FinalNoticeArrived(); });
    EXPECT_EQ(NoticeCount(), 1u);
    EXPECT_TRUE(encoder.Terminated());
    EXPECT_TRUE(encoder.Working());
    encoder.ClearTasks();
    EXPECT_FALSE(encoder.Working());
  }
}

TEST_F(EncoderTest, ATaskRefusedAtStartIsCountedAndTheNextOneStarts)
{
  for (int threads : {0, 1}) {
    SCOPED_TRACE(threads);
    Watchdog dog(60);
    notices.clear();
    ScriptedEncoder encoder;
    Watch(encoder);
    std::atomic<int> ran{0};
    encoder.script = [&ran](ScriptedTask&) { ++ran; };
    // Tasks 0 and 2 have no output and are refused at start. Task 1, from AddTasks, has one.
    ASSERT_EQ(encoder.AddTask("no output.mp4"), 0);
    encoder.AddTasks(1);
    ASSERT_EQ(encoder.AddTask("no output either.mp4"), 2);
    encoder.Start(threads);
    WaitUntil([&] { return FinalNoticeArrived(); });
    // Only task 1's script ran. The refused tasks still get notices, with the refusal as their
    // exception.
    EXPECT_EQ(ran, 1);
    ExpectAllNoticesThenFinal(3);
    for (const Notice& n : Notices()) {
      if (n.info.TaskIndex == 0 || n.info.TaskIndex == 2) {
        EXPECT_TRUE(n.info.Exception);
        EXPECT_EQ(n.info.ExceptionMsg, "At least one output file must be specified");
        EXPECT_FALSE(n.info.Finished);
      } else if (n.info.TaskIndex == 1) {
        EXPECT_TRUE(n.info.Finished);
      }
    }
  }
}

TEST_F(EncoderTest, StopDuringARun)
{
  for (bool withMain : {false, true}) {
    SCOPED_TRACE(withMain ? "main thread registered" : "no main thread");
    Watchdog dog(60);
    if (withMain && !mainRegistered)
      RegisterMain();
    notices.clear();
    ScriptedEncoder encoder;
    Watch(encoder);
    std::atomic<int> progress{0};
    std::atomic<int> ran{0};
    encoder.script = [&](ScriptedTask& t) {
      ++ran;
      LoopUntilStopped(t, progress);
    };
    encoder.AddTasks(3);
    encoder.Start(1);
    // Waits for a few reports so task 0 is surely inside its loop.
    WaitUntil([&] { return progress > 2; });
    encoder.Stop(true);
    // Stop(true) has returned by now, and task 0 is no longer converting.
    EXPECT_FALSE(encoder.Task(0).Converting());
    WaitUntil([&] { return FinalNoticeArrived(); });
    // One thread and three tasks: the other two never started, yet each gets a notice with
    // Finished false and no exception.
    EXPECT_EQ(ran, 1);  // the others never started
    ExpectAllNoticesThenFinal(3);
    for (const Notice& n : Notices()) {
      if (n.info.TaskIndex >= 0) {
        EXPECT_FALSE(n.info.Finished);
        EXPECT_FALSE(n.info.Exception);
      }
    }
    EXPECT_TRUE(encoder.Terminated());
    encoder.Stop(true);  // again: nothing more
    // A second Stop sends nothing: still 3 task notices plus the final one.
    EXPECT_EQ(NoticeCount(), 4u);
  }
}

TEST_F(EncoderTest, AStopRacingTheStartOfTheNextTaskStopsItToo)
{
  for (int round = 0; round < 40; ++round) {
    Watchdog dog(60);
    notices.clear();
    ScriptedEncoder encoder;
    Watch(encoder);
    std::atomic<bool> stopReturned{false};
    std::atomic<int> lateStarts{0};
    encoder.script = [&](ScriptedTask& t) {
      // Counts a script that runs after Stop has returned without seeing its task stopped.
      if (stopReturned && !t.Broken())
        ++lateStarts;
    };
    encoder.AddTasks(8);
    encoder.Start(1);
    // Odd rounds give the worker a moment to start, so the stop lands at different points of the
    // run.
    if (round % 2)
      platform::SleepMilliseconds(1);
    encoder.Stop(true);
    stopReturned = true;
    WaitUntil([&] { return FinalNoticeArrived(); });
    EXPECT_EQ(lateStarts, 0);
    ExpectAllNoticesThenFinal(8);
    // No task is still converting, whether it ran or not.
    for (int i = 0; i < 8; ++i)
      EXPECT_FALSE(encoder.Task(i).Converting());
  }
}

TEST_F(EncoderTest, PauseAndResume)
{
  Watchdog dog(60);
  ScriptedEncoder encoder;
  Watch(encoder);
  std::atomic<int> progress{0};
  encoder.script = [&progress](ScriptedTask& t) { LoopUntilStopped(t, progress); };
  encoder.AddTasks(1);

  // Pause before Start is ignored, and so is Resume without a pause.
  encoder.Pause();  // not working: nothing
  EXPECT_FALSE(encoder.Paused());
  encoder.Start(1);
  encoder.Resume();  // without a pause: nothing
  EXPECT_FALSE(encoder.Paused());
  WaitUntil([&] { return progress > 0; });

  encoder.Pause();
  // A second Pause changes nothing: one Resume below is enough.
  encoder.Pause();
  EXPECT_TRUE(encoder.Paused());
  EXPECT_TRUE(encoder.Task(0).Paused());
  WaitUntil([&] { return encoder.Task(0).WaitingAtPauseGate(); });
  const int frozen = progress;
  // 30 ms without a single report shows the gate holds.
  platform::SleepMilliseconds(30);
  EXPECT_EQ(progress, frozen);

  encoder.Resume();  // once is enough
  EXPECT_FALSE(encoder.Paused());
  WaitUntil([&] { return progress > frozen; });

  encoder.Pause();
  WaitUntil([&] { return encoder.Task(0).WaitingAtPauseGate(); });
  // Stopping a task blocked at the gate lets it leave, and the run ends.
  encoder.Stop(true);  // a paused task is resumed by its stop
  WaitUntil([&] { return FinalNoticeArrived(); });
  // The stop does not clear the encoder's pause flag.
  EXPECT_TRUE(encoder.Paused());  // the flag stays as it was
}

TEST_F(EncoderTest, ATaskStartedWhilePausedWaitsToo)
{
  Watchdog dog(60);
  ScriptedEncoder encoder;
  Watch(encoder);
  std::atomic<bool> firstMayEnd{false};
  std::atomic<int> secondProgress{0};
  encoder.script = [&](ScriptedTask& t) {
    // Task 0 never passes the gate. It waits for the flag and ends while the encoder is paused.
    if (encoder.GetTaskIndex(&t) == 0) {
      while (!firstMayEnd)
        platform::SleepMilliseconds(1);
      return;
    }
    LoopUntilStopped(t, secondProgress);
  };
  encoder.AddTasks(2);
  encoder.Start(1);
  encoder.Pause();
  firstMayEnd = true;  // the first ends while paused; the second starts
  // Task 1 starts during the pause and blocks at its first report, so its count is still 0.
  WaitUntil([&] { return encoder.Task(1).WaitingAtPauseGate(); });
  EXPECT_EQ(secondProgress, 0);
  encoder.Resume();
  WaitUntil([&] { return secondProgress > 0; });
  encoder.Stop(true);
  WaitUntil([&] { return FinalNoticeArrived(); });
}

// ---------------------------------------------------------------------------
// Events

enum EventKind { evProgress, evPreview, evAudio, evVideoIn, evVideoOut, evFrameIn, evFrameOut, evTerminate };

TEST_F(EncoderTest, WhichThreadRunsEachHandler)
{
  RegisterMain();
  const uint64_t mainThread = platform::CurrentThreadId();
  for (bool inMain : {true, false}) {
    SCOPED_TRACE(inMain ? "TriggerEventInMainThread" : "events on the raising thread");
    Watchdog dog(60);
    std::mutex threadsLock;
    std::map<EventKind, uint64_t> threads;
    // Keeps the last thread seen for each kind of event.
    auto note = [&](EventKind kind) {
      std::lock_guard<std::mutex> guard(threadsLock);
      threads[kind] = platform::CurrentThreadId();
    };
    std::atomic<uint64_t> worker{0};
    std::atomic<bool> terminated{false};
    ScriptedEncoder encoder;
    encoder.SetTriggerEventInMainThread(inMain);
    encoder.SetOnProgress([&](void*, TProgressInfo*) { note(evProgress); });
    encoder.SetOnPreviewBitmap([&](void*, const TPreviewInfo&) { note(evPreview); });
    encoder.SetOnAudioHook([&](void*, int, int64_t, uint8_t*, int, int, int, AVSampleFormat) { note(evAudio); });
    encoder.SetOnVideoInputHook([&](void*, THookInfo*) { note(evVideoIn); });
    encoder.SetOnVideoOutputHook([&](void*, THookInfo*) { note(evVideoOut); });
    encoder.SetOnFrameInputHook([&](void*, TFrameHookInfo*) { note(evFrameIn); });
    encoder.SetOnFrameOutputHook([&](void*, TFrameHookInfo*) { note(evFrameOut); });
    encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
      if (info.TaskIndex == 0)
        note(evTerminate);
      if (info.TaskIndex == -1)
        terminated = true;
    });
    // Raises every event from the worker. Hooks are expected on the worker in both modes. Progress
    // and preview move to the main thread only when inMain is set.
    encoder.script = [&](ScriptedTask& t) {
      worker = platform::CurrentThreadId();
      Bitmap bitmap;
      bool update = true, stop = false;
      t.Progress(0);
      t.FOnPreviewBitmap(&t, bitmap, 1, 0);
      t.FOnAudioHook(&t, 0, nullptr, 0, 44100, 2, AV_SAMPLE_FMT_S16);
      t.FOnInputVideoHook(&t, bitmap, 1, 0, update, stop);
      t.FOnOutputVideoHook(&t, bitmap, 1, 0, update, stop);
      t.FOnInputFrameHook(&t, nullptr, AV_PIX_FMT_YUV420P, 1, 16, 16, 0);
      t.FOnOutputFrameHook(&t, nullptr, AV_PIX_FMT_YUV420P, 1, 16, 16, 0);
    };
    ASSERT_EQ(encoder.AddTask("in.mp4"), 0);
    // The flag words install all five hook handlers, so the script can call each one.
    ASSERT_EQ(encoder.SetOutput(0, "out.mp4",
                                "-AudioHook -VideoInputHook -VideoOutputHook -FrameInputHook -FrameOutputHook",
                                ""),
              0);
    encoder.Start(1);
    WaitUntil([&] { return terminated.load(); });
    std::lock_guard<std::mutex> guard(threadsLock);
    // All eight kinds were seen.
    ASSERT_EQ(threads.size(), 8u);
    const uint64_t mainOrWorker = inMain ? mainThread : worker.load();
    EXPECT_EQ(threads[evProgress], mainOrWorker);
    EXPECT_EQ(threads[evPreview], mainOrWorker);
    for (EventKind hook : {evAudio, evVideoIn, evVideoOut, evFrameIn, evFrameOut})
      EXPECT_EQ(threads[hook], worker.load()) << hook;
    if (inMain) {
      EXPECT_EQ(threads[evTerminate], mainThread);
    } else {
      // The delivery thread: neither the worker nor the main thread.
      EXPECT_NE(threads[evTerminate], mainThread);
      EXPECT_NE(threads[evTerminate], worker.load());
    }
  }
}

TEST_F(EncoderTest, BeforeFindStreamInfoRunsOnTheMainThreadWhenAsked)
{
  RegisterMain();
  const uint64_t mainThread = platform::CurrentThreadId();
  for (bool inMain : {true, false}) {
    SCOPED_TRACE(inMain);
    Watchdog dog(60);
    ScriptedEncoder encoder;
    encoder.SetTriggerEventInMainThread(inMain);
    std::atomic<uint64_t> handlerThread{0};
    std::atomic<void*> handlerSender{nullptr};
    encoder.SetOnBeforeFindStreamInfo([&](void* sender, AVFormatContext*) {
      handlerThread = platform::CurrentThreadId();
      handlerSender = sender;
    });
    // Added from another thread, while this (main) thread serves hand-offs.
    std::atomic<uint64_t> adder{0};
    std::atomic<bool> added{false};
    // Adds the task from another thread while this, the main thread, serves hand-offs in
    // WaitUntil.
    std::thread other([&] {
      adder = platform::CurrentThreadId();
      EXPECT_EQ(encoder.AddTask("in.mp4"), 0);
      added = true;
    });
    WaitUntil([&] { return added.load(); });
    other.join();
    // With inMain the handler runs on the main thread. Otherwise it runs on the adding thread.
    EXPECT_EQ(handlerThread, inMain ? mainThread : adder.load());
    // The sender is the task, not the encoder.
    EXPECT_EQ(handlerSender, static_cast<TCustomFFmpeg*>(encoder.FFmpegs(0)));  // the task
  }
}

TEST_F(EncoderTest, RecordsCarryTheTaskIndexAndTheEnginesValues)
{
  Watchdog dog(60);
  ScriptedEncoder encoder;
  encoder.SetTriggerEventInMainThread(false);
  std::mutex recordLock;
  std::vector<TProgressInfo> progress;
  std::vector<std::string> hooks;
  encoder.SetOnProgress([&](void* sender, TProgressInfo* info) {
    // Progress handlers get the encoder as sender.
    EXPECT_EQ(sender, &encoder);
    std::lock_guard<std::mutex> guard(recordLock);
    progress.push_back(*info);
  });
  encoder.SetOnVideoOutputHook([&](void*, THookInfo* info) {
    std::lock_guard<std::mutex> guard(recordLock);
    hooks.push_back(Format("video %d %d %lld %d %d %dx%d", info->TaskIndex, info->FrameNumber,
                           static_cast<long long>(info->PTS), info->Update, info->StopHook,
                           info->Bitmap->Width(), info->Bitmap->Height()));
    // Changed by the handler. The script checks that the new values come back to the raising code.
    info->Update = false;
    info->StopHook = true;
  });
  encoder.SetOnFrameInputHook([&](void*, TFrameHookInfo* info) {
    std::lock_guard<std::mutex> guard(recordLock);
    hooks.push_back(Format("frame %d %d %d %dx%d %lld", info->TaskIndex, info->FrameNumber,
                           int(info->PixFmt), info->Width, info->Height, static_cast<long long>(info->PTS)));
    // Writes through the picture pointer so the script can see its own picture was passed.
    info->Picture->linesize[0] = 99;
  });
  encoder.SetOnAudioHook([&](void*, int task, int64_t pts, uint8_t* sample, int size, int rate, int channels,
                             AVSampleFormat format) {
    std::lock_guard<std::mutex> guard(recordLock);
    hooks.push_back(Format("audio %d %lld %d %d %d %d %d", task, static_cast<long long>(pts), sample[0], size,
                           rate, channels, int(format)));
  });
  std::atomic<int> hookResults{0};
  encoder.script = [&](ScriptedTask& t) {
    // The file index is the task index, so both fields can be checked: 0 and 1.
    t.Progress(encoder.GetTaskIndex(&t));
    if (encoder.GetTaskIndex(&t) != 1)
      return;
    Bitmap bitmap;
    bitmap.SetSize(4, 2);
    bool update = true, stop = false;
    t.FOnOutputVideoHook(&t, bitmap, 7, 70000, update, stop);
    if (!update && stop)
      ++hookResults;
    TAVPicture picture{};
    t.FOnInputFrameHook(&t, &picture, AV_PIX_FMT_YUV420P, 8, 16, 12, 80000);
    if (picture.linesize[0] == 99)
      ++hookResults;
    uint8_t sample[4] = {5, 6, 7, 8};
    t.FOnAudioHook(&t, 90000, sample, 4, 44100, 2, AV_SAMPLE_FMT_S16);
  };
  encoder.AddTasks(1);
  // Only task 1 gets hook handlers. Task 0 returns after its report.
  ASSERT_EQ(encoder.AddTask("hooked.mp4"), 1);
  ASSERT_EQ(encoder.SetOutput(1, "hooked out.mp4", "-VideoOutputHook -FrameInputHook -AudioHook", ""), 0);
  // The run is sequential, so every record is in when Start returns.
  encoder.Start(0);

  std::lock_guard<std::mutex> guard(recordLock);
  ASSERT_EQ(progress.size(), 2u);
  for (int i = 0; i < 2; ++i) {
    const TProgressInfo& p = progress[size_t(i)];
    EXPECT_EQ(p.TaskIndex, i);
    EXPECT_EQ(p.FileIndex, i);
    EXPECT_EQ(p.FrameNumber, 10);
    EXPECT_EQ(p.FPS, 25);
    EXPECT_FLOAT_EQ(p.Quality, 2.5f);
    EXPECT_FLOAT_EQ(p.BitRate, 128.5f);
    EXPECT_EQ(p.CurrentSize, 4096);
    EXPECT_EQ(p.CurrentDuration, 1000000);
    EXPECT_EQ(p.TotalDuration, 2000000);
  }
  // The handler saw the values as raised (update 1, stop 0). Pixel format 0 is AV_PIX_FMT_YUV420P
  // and sample format 1 is AV_SAMPLE_FMT_S16.
  EXPECT_EQ(hooks, (std::vector<std::string>{"video 1 7 70000 1 0 4x2", "frame 1 8 0 16x12 80000",
                                             "audio 1 90000 5 4 44100 2 1"}));
  EXPECT_EQ(hookResults, 2);  // Update and StopHook, and the picture, went back
}

TEST_F(EncoderTest, HandlersOfOneKindRunOneAtATime)
{
  Watchdog dog(60);
  ScriptedEncoder encoder;
  encoder.SetTriggerEventInMainThread(false);
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::atomic<int> calls{0};
  std::mutex seenLock;
  std::map<int, int> byTask;
  encoder.SetOnProgress([&](void*, TProgressInfo* info) {
    // Counts calls inside at once. The 1 ms sleep widens the window in which a second call could
    // overlap.
    if (++inside > 1)
      ++overlaps;
    {
      std::lock_guard<std::mutex> guard(seenLock);
      ++byTask[info->TaskIndex];
    }
    platform::SleepMilliseconds(1);
    --inside;
    ++calls;
  });
  std::atomic<bool> done{false};
  encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) { done = info.TaskIndex == -1; });
  encoder.script = [](ScriptedTask& t) {
    for (int i = 0; i < 20; ++i)
      t.Progress(0);
  };
  encoder.AddTasks(2);
  encoder.Start(2);
  WaitUntil([&] { return done.load(); });
  // 2 tasks × 20 reports = 40 calls, none overlapping, even with two threads raising them.
  EXPECT_EQ(calls, 40);
  EXPECT_EQ(overlaps, 0);
  std::lock_guard<std::mutex> guard(seenLock);
  EXPECT_EQ(byTask[0], 20);
  EXPECT_EQ(byTask[1], 20);
}

TEST_F(EncoderTest, AProgressHandlerMayStopTheRun)
{
  for (bool inMain : {true, false}) {
    SCOPED_TRACE(inMain ? "handler on the main thread" : "handler on the worker");
    Watchdog dog(60);
    if (!mainRegistered)
      RegisterMain();
    notices.clear();
    ScriptedEncoder encoder;
    Watch(encoder);
    encoder.SetTriggerEventInMainThread(inMain);
    std::atomic<int> progress{0};
    std::atomic<bool> stopped{false};
    encoder.SetOnProgress([&](void*, TProgressInfo*) {
      // The second task must be running too, reporting to the same lock.
      if (progress >= 10 && !stopped.exchange(true))
        encoder.Stop(true);
    });
    encoder.script = [&progress](ScriptedTask& t) { LoopUntilStopped(t, progress); };
    encoder.AddTasks(3);
    // Three tasks on two threads: the third may never start, yet it still gets a notice.
    encoder.Start(2);
    WaitUntil([&] { return FinalNoticeArrived(); });
    EXPECT_TRUE(stopped);
    ExpectAllNoticesThenFinal(3);
    EXPECT_TRUE(encoder.Terminated());
  }
}

TEST_F(EncoderTest, AProgressHandlerMayStopASequentialRun)
{
  Watchdog dog(60);
  ScriptedEncoder encoder;
  Watch(encoder);
  std::atomic<int> progress{0};
  std::atomic<int> ran{0};
  encoder.SetOnProgress([&](void*, TProgressInfo*) {
    // Stop is called from a handler on the same thread that is inside Start(0).
    if (progress == 3)
      encoder.Stop(true);
  });
  encoder.script = [&](ScriptedTask& t) {
    ++ran;
    LoopUntilStopped(t, progress);
  };
  encoder.AddTasks(3);
  encoder.Start(0);
  WaitUntil([&] { return FinalNoticeArrived(); });
  EXPECT_EQ(ran, 1);
  ExpectAllNoticesThenFinal(3);
  // Only the final notice reports Finished. The stopped task and those never started do not.
  for (const Notice& n : Notices())
    EXPECT_EQ(n.info.Finished, n.info.TaskIndex == -1);
}

TEST_F(EncoderTest, ClearingOnTerminateSilencesTheNotices)
{
  Watchdog dog(60);
  RegisterMain();
  {
    ScriptedEncoder encoder;
    Watch(encoder);
    encoder.AddTasks(2);
    encoder.Start(2);
    // The notices wait for this (main) thread, which does not serve them yet.
    while (!encoder.Terminated())
      platform::SleepMilliseconds(1);
    encoder.SetOnTerminate(nullptr);
    // Serves hand-offs for the whole 50 limit. The queued notices find no handler.
    platform::WaitDraining([] { return false; }, 50);
    EXPECT_EQ(NoticeCount(), 0u);
  }
  {
    // A run stopped after the handler was cleared.
    ScriptedEncoder encoder;
    Watch(encoder);
    std::atomic<int> progress{0};
    encoder.script = [&progress](ScriptedTask& t) { LoopUntilStopped(t, progress); };
    encoder.AddTasks(2);
    encoder.Start(1);
    WaitUntil([&] { return progress > 0; });
    // The handler is cleared before the stop, so the stop's notices have no one to reach.
    encoder.SetOnTerminate(nullptr);
    encoder.Stop(true);
    WaitUntil([&] { return encoder.Terminated(); });
    platform::WaitDraining([] { return false; }, 50);
    EXPECT_EQ(NoticeCount(), 0u);
  }
}

TEST_F(EncoderTest, AFailingProgressHandlerFailsItsTask)
{
  for (int threads : {0, 1}) {
    SCOPED_TRACE(threads);
    Watchdog dog(60);
    notices.clear();
    ScriptedEncoder encoder;
    Watch(encoder);
    encoder.SetOnProgress([](void*, TProgressInfo* info) {
      if (info->TaskIndex == 0)
        throw Exception("progress handler failed");
    });
    encoder.script = [](ScriptedTask& t) { t.Progress(0); };
    encoder.AddTasks(2);
    encoder.Start(threads);
    WaitUntil([&] { return FinalNoticeArrived(); });
    ExpectAllNoticesThenFinal(2);
    for (const Notice& n : Notices()) {
      if (n.info.TaskIndex == 0) {
        EXPECT_FALSE(n.info.Finished);
        EXPECT_TRUE(n.info.Exception);
        EXPECT_EQ(n.info.ExceptionMsg, "progress handler failed");
      } else if (n.info.TaskIndex == 1) {
        EXPECT_TRUE(n.info.Finished);
        EXPECT_FALSE(n.info.Exception);
      }
    }
  }
}

TEST_F(EncoderTest, AFailingTerminateHandlerHoldsNothingBack)
{
  for (int threads : {0, 2}) {
    SCOPED_TRACE(threads);
    Watchdog dog(60);
    ScriptedEncoder encoder;
    std::atomic<int> calls{0};
    std::atomic<bool> final{false};
    encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
      ++calls;
      if (info.TaskIndex == -1)
        final = true;
      // Every notice throws, yet all of them are delivered.
      throw Exception("terminate handler failed");
    });
    encoder.AddTasks(3);
    encoder.Start(threads);
    WaitUntil([&] { return final.load(); });
    // 3 task notices plus the final one = 4. Each failure is logged as "OnTerminate: " followed by
    // the message.
    EXPECT_EQ(calls, 4);
    EXPECT_TRUE(Logged(llError, "OnTerminate: terminate handler failed"));
    for (int i = 0; i < 3; ++i)
      EXPECT_FALSE(encoder.Task(i).FatalException());  // not the task's failure
  }
}

TEST_F(EncoderTest, ClearTasksIsRefusedWhileAStopWaits)
{
  Watchdog dog(60);
  RegisterMain();
  ScriptedEncoder encoder;
  std::atomic<int> progress{0};
  encoder.script = [&progress](ScriptedTask& t) { LoopUntilStopped(t, progress); };
  encoder.AddTasks(1);
  // After its notice (the run has ended) the worker hands a call to the
  // main thread, which is inside the stop below, waiting for that worker.
  std::string refusal = "not called";
  ScriptedTask& task = encoder.Task(0);
  // Wraps the task's own terminate callback. The relay keeps the original running first.
  const TNotifyEvent relay = task.FOnTerminate;
  task.FOnTerminate = [&, relay](void* sender) {
    relay(sender);
    // The main thread is inside Stop(true) at that point. The result is already set when Stop
    // returns, so the call runs during the stop and finds ClearTasks refused.
    platform::CallInMainThread([&] {
      EXPECT_TRUE(encoder.Terminated());
      refusal = Caught([&] { encoder.ClearTasks(); });
    });
  };
  encoder.Start(1);
  WaitUntil([&] { return progress > 0; });
  encoder.Stop(true);
  EXPECT_EQ(refusal, "Cannot ClearTasks while working.");
  EXPECT_EQ(encoder.TasksCount(), 1);
  // Once Stop has returned, ClearTasks is accepted.
  encoder.ClearTasks();  // the stop has returned
  EXPECT_EQ(encoder.TasksCount(), 0);
}

TEST_F(EncoderTest, DestroyingTheEncoderWhileItRuns)
{
  for (bool withMain : {false, true}) {
    SCOPED_TRACE(withMain);
    Watchdog dog(60);
    if (withMain && !mainRegistered)
      RegisterMain();
    std::atomic<int> progress{0};
    std::atomic<int> delivered{0};
    // On the heap so it can be deleted while the run is under way.
    auto* encoder = new ScriptedEncoder;
    encoder->SetOnProgress([&](void*, TProgressInfo*) { ++progress; });
    encoder->SetOnTerminate([&](void*, const TTerminateInfo&) { ++delivered; });
    std::atomic<int> ended{0};
    encoder->script = [&](ScriptedTask& t) {
      // No sleep or pause: only the stop that comes with the destruction ends this loop.
      while (!t.Broken())
        t.Progress(0);
      ++ended;
    };
    encoder->AddTasks(3);
    encoder->Start(2);
    WaitUntil([&] { return progress > 5; });
    delete encoder;
    // Two threads ran two tasks. The destruction ended both, and the third never started.
    EXPECT_EQ(ended, 2);
    const int seen = delivered;
    // Processes any messages still pending. None may reach a handler of the deleted encoder.
    platform::ProcessMessagesNow();
    EXPECT_EQ(delivered, seen);  // nothing after the destruction
  }
}

TEST_F(EncoderTest, DecodersLetGoOfTheirInputsAtTheTasksCleanUp)
{
  Watchdog dog(60);
  TempDir dir;
  const std::string file = dir.File("clip.mkv");
  ASSERT_TRUE(testing_support::MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=0.3", file));
  ScriptedEncoder encoder;
  // The inputs are opened for real, so the decoder has a file to describe.
  encoder.realInputs = true;
  Watch(encoder);
  ASSERT_EQ(encoder.AddTask(file), 0);
  ASSERT_EQ(encoder.SetOutput(0, "out.mkv"), 0);
  TFFDecoder* decoder = encoder.Decoders(0, 0);
  ASSERT_NE(decoder, nullptr);
  // The decoder's file handle is the task's own input context.
  EXPECT_EQ(decoder->FileHandle(), encoder.InputFiles(0, 0));
  EXPECT_EQ(decoder->VideoStreamCount(), 1);
  EXPECT_NE(decoder->FileInfoText().find("160x120"), std::string::npos);

  encoder.Start(1);
  WaitUntil([&] { return FinalNoticeArrived(); });
  EXPECT_EQ(encoder.Decoders(0, 0), decoder);
  // The run's clean-up closes the input. The decoder object stays, with no handle and a stream
  // count of -1.
  EXPECT_EQ(decoder->FileHandle(), nullptr);  // the input is closed
  EXPECT_EQ(decoder->StreamCount(), -1);
  EXPECT_EQ(encoder.InputFiles(0, 0), nullptr);
}

TEST_F(EncoderTest, PreviewSettingsReachTheTasks)
{
  ScriptedEncoder encoder;
  // Set before the tasks exist: it reaches them when they are made.
  encoder.SetPreviewBitmap(true);
  encoder.AddTasks(2);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(encoder.Task(i).PostHooks(), TPostHooks{phBitmap});
  // Set after: it reaches tasks already in the list, and Preview is added to PostHooks.
  encoder.SetPreview(true);
  EXPECT_TRUE(encoder.Preview());
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(encoder.Task(i).PostHooks(), (TPostHooks{phPreview, phBitmap}));
  encoder.SetPreviewBitmap(false);
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(encoder.Task(i).PostHooks(), TPostHooks{phPreview});
}

}  // namespace
