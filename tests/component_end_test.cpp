// The components against the ways programs end them, with the real engine:
// the encoder destroyed inside its own handlers, the libraries unloaded
// while a run goes on, the process leaving while a join is written, a child
// forked during a run leaving, and a task stopped before it ever ran.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binding/FFLoader.h"
#include "binding/FFLog.h"
#include "decoder/Decoder.h"
#include "encoder/Encoder.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"
#include "support/JoinChild.h"
#include "support/JoinRun.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

const char kJoin[] = "-c:v mpeg4 -c:a aac -b:a 64k -Join";
// Two of JoinClips' "long.mp4", joined.
constexpr double kJoinedSeconds = 4.0;

// Tasks alive in the process: a task left to its worker is freed there.
std::atomic<int> liveTasks{0};

// Each ends its threads first, as a subclass does: they call its virtual
// members until then.
class CountedTask : public TFFmpeg {
 public:
  CountedTask() { ++liveTasks; }
  ~CountedTask() override
  {
    StopAndJoin();
    --liveTasks;
  }
};

class CountingEncoder : public TFFEncoder {
 public:
  ~CountingEncoder() override { Close(); }

 protected:
  std::unique_ptr<TFFmpeg> NewTask() override { return std::make_unique<CountedTask>(); }
};

// The test's thread as the main thread, for a scope.
class MainThreadScope {
 public:
  explicit MainThreadScope(bool on) : on_(on)
  {
    if (on_)
      platform::RegisterMainThread();
  }
  ~MainThreadScope()
  {
    if (on_)
      platform::UnregisterMainThread();
  }

 private:
  bool on_;
};

enum TDeleteAt { daProgress, daFrameHook, daTaskNotice, daFinalNotice };

struct DeleteCase {
  const char* name;
  TDeleteAt at;
  bool mainThread;  // events handed to the main thread (the default)
  int threads;      // Start's thread count; 0 runs the task inside Start
};

class DeleteInsideAHandler : public ::testing::TestWithParam<DeleteCase> {};

// The delete returns without waiting on the thread that runs the handler,
// nothing touches the freed component (the sanitizer builds say so), the
// task goes with its worker, and the output is what a stop, or the finished
// run, leaves.
TEST_P(DeleteInsideAHandler, ReturnsAndTheRunEndsAsAStop)
{
  const DeleteCase& c = GetParam();
  Watchdog dog(120, c.name);
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("long.mp4");
  const std::string output = dir.File("out.mp4");
  const MainThreadScope mainThread(c.mainThread);

  auto* encoder = new CountingEncoder;
  encoder->SetTriggerEventInMainThread(c.mainThread);
  encoder->SetProgressInterval(100);
  std::atomic<bool> deleted{false};
  std::atomic<int> callsAfter{0};
  std::atomic<int> frames{0};
  auto destroy = [&] {
    if (deleted) {
      ++callsAfter;
      return;
    }
    delete encoder;
    deleted = true;
  };
  const bool whileWriting = c.at == daProgress || c.at == daFrameHook;
  if (whileWriting) {
    encoder->SetOnProgress([&](void*, TProgressInfo* info) {
      if ((c.at == daProgress && info->FileIndex >= 0) || deleted)
        destroy();
    });
    // Slow enough for reports while it writes.
    encoder->SetOnFrameInputHook([&](void*, TFrameHookInfo*) {
      if ((c.at == daFrameHook && ++frames == 5) || deleted)
        destroy();
      else
        platform::SleepMilliseconds(10);
    });
  } else {
    const int index = c.at == daTaskNotice ? 0 : -1;
    encoder->SetOnTerminate([&, index](void*, const TTerminateInfo& info) {
      if (info.TaskIndex == index || deleted)
        destroy();
    });
  }
  ASSERT_EQ(encoder->AddTask(clip), 0) << encoder->LastErrMsg();
  ASSERT_EQ(encoder->AddInput(0, clip), 1) << encoder->LastErrMsg();
  ASSERT_GE(encoder->SetOutput(0, output, std::string(kJoin) + " -FrameInputHook", ""), 0) << encoder->LastErrMsg();
  ASSERT_EQ(liveTasks, 1);

  encoder->Start(c.threads);
  ASSERT_TRUE(platform::WaitDraining([&] { return deleted && liveTasks == 0; }, 60000))
      << "deleted " << deleted << ", tasks alive " << liveTasks;
  platform::WaitDraining([] { return false; }, 100);  // a late notice would come now
  EXPECT_EQ(callsAfter, 0);

  ASSERT_TRUE(FileExists(output));
  if (whileWriting) {
    ExpectReadableOrNone(output, kJoinedSeconds - 0.5);  // stopped while it wrote
  } else {
    EXPECT_NEAR(ProbeDuration(output), kJoinedSeconds, 0.2);
  }
}

const DeleteCase kDeletes[] = {
    {"ProgressOnTheMainThread", daProgress, true, 1},
    {"ProgressOnTheWorker", daProgress, false, 1},
    {"FrameHookOnTheWorker", daFrameHook, true, 1},
    {"TaskNoticeOnTheMainThread", daTaskNotice, true, 1},
    {"TaskNoticeOnTheNoticeThread", daTaskNotice, false, 1},
    {"FinalNoticeOnTheMainThread", daFinalNotice, true, 1},
    {"FinalNoticeOnTheNoticeThread", daFinalNotice, false, 1},
    {"ProgressOfARunInsideStart", daProgress, true, 0},
    {"FinalNoticeOfARunInsideStart", daFinalNotice, true, 0},
    {"TaskNoticeOfARunInsideStart", daTaskNotice, true, 0},
};

INSTANTIATE_TEST_SUITE_P(ComponentEnd, DeleteInsideAHandler, ::testing::ValuesIn(kDeletes),
                         [](const ::testing::TestParamInfo<DeleteCase>& info) {
                           return std::string(info.param.name);
                         });

// The before-probe handler runs inside AddTask and AddInput: a delete there
// returns, and so does the call, refused, touching nothing of the component.
TEST(ComponentEnd, DeleteInsideABeforeProbeHandler)
{
  Watchdog dog(120, "delete before a probe");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = JoinClips().Get("long.mp4");
  const MainThreadScope mainThread(true);
  for (bool firstInput : {true, false}) {
    SCOPED_TRACE(firstInput ? "AddTask" : "AddInput");
    auto* encoder = new CountingEncoder;
    if (!firstInput) {
      ASSERT_EQ(encoder->AddTask(clip), 0) << encoder->LastErrMsg();
    }
    std::atomic<bool> deleted{false};
    encoder->SetOnBeforeFindStreamInfo([&](void*, AVFormatContext*) {
      delete encoder;
      deleted = true;
    });
    EXPECT_EQ(firstInput ? encoder->AddTask(clip) : encoder->AddInput(0, clip), -1);
    EXPECT_TRUE(deleted);
    EXPECT_EQ(liveTasks, 0);
  }
}

// The decoder component's before-probe handler runs inside LoadFile: a
// delete there returns, and so does the call, refused, touching nothing of
// the decoder nor of the handler it ran.
TEST(ComponentEnd, TheDecoderDeletedInsideItsBeforeProbeHandler)
{
  Watchdog dog(60, "decoder deleted before a probe");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = JoinClips().Get("long.mp4");
  for (bool onMain : {false, true}) {
    SCOPED_TRACE(onMain ? "on the main thread" : "on the caller's thread");
    const MainThreadScope mainThread(onMain);
    auto* decoder = new TFFDecoder;
    decoder->SetTriggerEventInMainThread(onMain);
    bool deleted = false;
    decoder->SetOnBeforeFindStreamInfo([&](void*, AVFormatContext*) {
      delete decoder;
      deleted = true;
    });
    EXPECT_FALSE(decoder->LoadFile(clip));
    EXPECT_TRUE(deleted);
  }
}

// A line the worker logs reaches the log handler on the worker itself or,
// handed off, on the main thread while the worker waits for it: a delete of
// the encoder there waits for neither, and the task goes with its worker.
TEST(ComponentEnd, DeleteInsideALogHandlerOfTheWorkersLine)
{
  Watchdog dog(120, "delete inside a log handler");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = JoinClips().Get("long.mp4");
  TFFLogger* logger = GlobalLogger();
  const TLogLevel level = logger->LogLevel();
  const bool loggerOnMain = logger->TriggerEventInMainThread();
  logger->SetLogLevel(llDebug);  // lines while it writes
  for (bool onMain : {true, false}) {
    SCOPED_TRACE(onMain ? "handed to the main thread" : "on the worker");
    TempDir dir;
    const std::string output = dir.File("out.mp4");
    const MainThreadScope mainThread(onMain);
    logger->SetTriggerEventInMainThread(onMain);
    auto* encoder = new CountingEncoder;
    encoder->SetTriggerEventInMainThread(false);
    std::atomic<uint64_t> worker{0};
    std::atomic<bool> deleted{false};
    encoder->SetOnFrameInputHook([&](void*, TFrameHookInfo*) { worker = platform::CurrentThreadId(); });
    logger->SetOnLog([&](void*, uint64_t thread, TLogLevel, const std::string&) {
      if (worker != 0 && thread == worker && !deleted.exchange(true))
        delete encoder;
    });
    ASSERT_EQ(encoder->AddTask(clip), 0) << encoder->LastErrMsg();
    ASSERT_EQ(encoder->AddInput(0, clip), 1) << encoder->LastErrMsg();
    ASSERT_GE(encoder->SetOutput(0, output, std::string(kJoin) + " -FrameInputHook", ""), 0)
        << encoder->LastErrMsg();
    encoder->Start(1);
    const bool ended = platform::WaitDraining([&] { return deleted && liveTasks == 0; }, 60000);
    logger->SetOnLog(nullptr);
    ASSERT_TRUE(ended) << "deleted " << deleted << ", tasks alive " << liveTasks;
    ExpectReadableOrNone(output, kJoinedSeconds + 0.2);
  }
  logger->SetLogLevel(level);
  logger->SetTriggerEventInMainThread(loggerOnMain);
}

// Holds a run's worker at its first picture, its output open, until released.
struct FirstPictureHold {
  explicit FirstPictureHold(TFFEncoder& encoder)
  {
    encoder.SetOnFrameInputHook([this](void*, TFrameHookInfo*) {
      if (!reached.exchange(true)) {
        while (!released)
          platform::SleepMilliseconds(1);
      }
    });
  }
  std::atomic<bool> reached{false};
  std::atomic<bool> released{false};
};

// Whether a one-task encoder's run ended, and its task finished.
struct TaskEnd {
  explicit TaskEnd(TFFEncoder& encoder)
  {
    encoder.SetOnTerminate([this](void*, const TTerminateInfo& info) {
      if (info.TaskIndex == 0)
        finished = info.Finished;
      else
        ended = true;
    });
  }
  std::atomic<bool> ended{false};
  std::atomic<bool> finished{false};
};

// Neither the working encoder nor an idle decoder unloads the libraries from
// under the run; once no run holds them, they may go.
TEST(ComponentEnd, UnloadingTheLibrariesDuringARunIsRefused)
{
  Watchdog dog(120, "unload during a run");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("long.mp4");
  const std::string output = dir.File("out.mp4");
  TFFEncoder encoder;
  encoder.SetTriggerEventInMainThread(false);
  // The worker waits at its first picture until the unloads were tried:
  // however fast the run, it is working then.
  FirstPictureHold hold(encoder);
  const TaskEnd end(encoder);
  ASSERT_EQ(encoder.AddTask(clip), 0) << encoder.LastErrMsg();
  ASSERT_EQ(encoder.AddInput(0, clip), 1) << encoder.LastErrMsg();
  ASSERT_GE(encoder.SetOutput(0, output, std::string(kJoin) + " -FrameInputHook", ""), 0) << encoder.LastErrMsg();
  encoder.Start(1);
  ASSERT_TRUE(platform::WaitDraining([&] { return hold.reached || end.ended; }, 60000));
  ASSERT_TRUE(hold.reached) << "the run ended before its first picture";

  try {
    encoder.UnloadAVLib();
    ADD_FAILURE() << "the encoder unloaded while working";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot UnloadAVLib while working.");
  }
  TFFDecoder idle;
  EXPECT_FALSE(idle.UnloadAVLib());
  EXPECT_EQ(idle.LastErrMsg(), "Cannot UnloadAVLib while working.");
  EXPECT_FALSE(GlobalLoader().Unload(DecoderLibraries));
  EXPECT_TRUE(encoder.AVLibLoaded());
  hold.released = true;

  ASSERT_TRUE(platform::WaitDraining([&] { return end.ended.load(); }, 60000));
  EXPECT_TRUE(end.finished);
  EXPECT_NEAR(ProbeDuration(output), kJoinedSeconds, 0.2);
  // The worker holds them to its last step, a moment after its notice.
  ASSERT_TRUE(platform::WaitDraining([] { return !GlobalLoader().InUse(); }, 10000));
  // Its task, ended, still holds what it made with them.
  EXPECT_FALSE(idle.UnloadAVLib());
  EXPECT_EQ(idle.LastErrMsg(), "Cannot UnloadAVLib while files are open.");
  encoder.ClearTasks();
  EXPECT_TRUE(idle.UnloadAVLib()) << idle.LastErrMsg();
  EXPECT_FALSE(TCustomDecoder::AVLibLoaded());
  ASSERT_TRUE(LoadMediaLibraries());
}

// A task set up, or a file a decoder holds, keeps the libraries: no unload
// (another component's, or the encoder's own) leaves them without, and the
// run then started is whole.
TEST(ComponentEnd, UnloadingTheLibrariesUnderOpenFilesIsRefused)
{
  Watchdog dog(120, "unload under open files");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("long.mp4");
  const std::string output = dir.File("out.mp4");
  {
    TFFDecoder loaded;
    ASSERT_TRUE(loaded.LoadFile(clip)) << loaded.LastErrMsg();
    TFFDecoder idle;
    EXPECT_FALSE(idle.UnloadAVLib());
    EXPECT_EQ(idle.LastErrMsg(), "Cannot UnloadAVLib while files are open.");
    EXPECT_TRUE(loaded.Decode()) << loaded.LastErrMsg();
    // Its own file is closed first: then nothing holds them.
    EXPECT_TRUE(loaded.UnloadAVLib()) << loaded.LastErrMsg();
    ASSERT_TRUE(LoadMediaLibraries());
  }

  TFFEncoder encoder;
  encoder.SetTriggerEventInMainThread(false);
  const TaskEnd end(encoder);
  ASSERT_EQ(encoder.AddTask(clip), 0) << encoder.LastErrMsg();
  ASSERT_EQ(encoder.AddInput(0, clip), 1) << encoder.LastErrMsg();
  ASSERT_GE(encoder.SetOutput(0, output, kJoin, ""), 0) << encoder.LastErrMsg();
  TFFDecoder idle;
  EXPECT_FALSE(idle.UnloadAVLib());
  EXPECT_EQ(idle.LastErrMsg(), "Cannot UnloadAVLib while files are open.");
  try {
    encoder.UnloadAVLib();
    ADD_FAILURE() << "the encoder unloaded under its own tasks";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot UnloadAVLib while files are open.");
  }
  EXPECT_TRUE(encoder.AVLibLoaded());

  encoder.Start(1);
  ASSERT_TRUE(platform::WaitDraining([&] { return end.ended.load(); }, 60000));
  EXPECT_TRUE(end.finished);
  EXPECT_NEAR(ProbeDuration(output), kJoinedSeconds, 0.2);
  ASSERT_TRUE(platform::WaitDraining([] { return !GlobalLoader().InUse(); }, 10000));
  encoder.ClearTasks();
  EXPECT_NO_THROW(encoder.UnloadAVLib());
  EXPECT_FALSE(encoder.AVLibLoaded());
  ASSERT_TRUE(LoadMediaLibraries());
}

// The sanitizer's options of the children started while it lives, with more.
class ChildSanitizerOptions {
 public:
  ChildSanitizerOptions(const char* variable, const std::string& more) : variable_(variable)
  {
    if (const char* value = std::getenv(variable)) {
      had_ = true;
      saved_ = value;
    }
    setenv(variable, (saved_ + " " + more).c_str(), 1);
  }
  ~ChildSanitizerOptions()
  {
    if (had_)
      setenv(variable_, saved_.c_str(), 1);
    else
      unsetenv(variable_);
  }

 private:
  const char* variable_;
  bool had_ = false;
  std::string saved_;
};

// The process leaves (exit) while its encoder writes a join, read at the
// pace of playing: the run is stopped first and the exit waits for its end,
// the libraries staying under it. What a stop leaves is then in place, a
// readable part of the join, and no file of the run's making beside it,
// whichever way its file is made: an exit that did not wait would leave
// nothing of the join, or its hidden file. Its moment varies: a few times.
TEST(ComponentEnd, AnExitWhileAJoinIsWrittenKeepsWhatWasWritten)
{
  Watchdog dog(180, "exit during a join");
  const std::string clip = JoinClips().Get("long.mp4");
  // exit() frees no object of main's: the worker ends, and nobody joins it.
  const ChildSanitizerOptions threads("TSAN_OPTIONS", "report_thread_leaks=0");
  for (const TWay way : {wUnnamed, wHidden, wWithoutLinks}) {
    for (int run = 0; run < 2; ++run) {
      SCOPED_TRACE(std::string(WayName(way)) + ", run " + std::to_string(run));
      TempDir dir;
      const std::string output = dir.File("out.mp4");
      std::vector<std::string> args = WayArgs(way);
      for (const char* arg : {"-exit_while_writing", "-input_options", "-re", output.c_str(), kJoin})
        args.push_back(arg);
      args.insert(args.end(), 2, clip);
      JoinChild child(args);
      ASSERT_EQ(child.ReadLine(), "writing");
      std::string rest;
      EXPECT_EQ(child.Wait(&rest), 0) << rest;
      EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"out.mp4"});
      ExpectReadableOrNone(output, 2 * 2.0);
    }
  }
}

// A child forked during a run ends at once when it calls exit(): the run is
// its parent's, whose threads it has not, so its exit neither stops the run
// nor waits for it. The run reads at the pace of playing and still goes on
// when the child has ended; it goes on to its end, whole, and its file, by
// either way it is made, is placed and alone in its folder.
TEST(ComponentEnd, AChildForkedDuringARunExitsWithoutWaitingForIt)
{
  Watchdog dog(120, "the exit of a forked child");
  const std::string clip = JoinClips().Get("clip.mp4");
  // The child leaves the parent's threads and what they hold, unjoined.
  const ChildSanitizerOptions threads("TSAN_OPTIONS", "report_thread_leaks=0");
  const ChildSanitizerOptions leaks("ASAN_OPTIONS", "detect_leaks=0");
  for (const TWay way : {wUnnamed, wHidden}) {
    SCOPED_TRACE(WayName(way));
    TempDir dir;
    const std::string output = dir.File("out.mp4");
    std::vector<std::string> args = WayArgs(way);
    for (const char* arg :
         {"-fork_exit_while_writing", "-input_options", "-re", output.c_str(), kJoin, clip.c_str(), clip.c_str()})
      args.push_back(arg);
    JoinChild child(args);
    ASSERT_EQ(child.ReadLine(), "writing");
    EXPECT_EQ(child.ReadLine(), "child exit=0 running=1");
    const ChildOutcome outcome = ChildEnd(child);
    ASSERT_TRUE(outcome.finished) << outcome.message;
    EXPECT_EQ(outcome.saved, output);
    EXPECT_NEAR(ProbeDuration(output), 2.0, 0.3);
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"out.mp4"});
  }
}

// A task stopped before it ran lets go of its files before its notice, as
// the header of the encoder says: its contexts read null there.
TEST(ComponentEnd, ATaskStoppedBeforeItRanHasNoFilesAtItsNotice)
{
  Watchdog dog(120, "a task stopped before it ran");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("long.mp4");
  TFFEncoder encoder;
  encoder.SetTriggerEventInMainThread(false);
  // Task 0 waits at its first picture until the stop was asked.
  FirstPictureHold hold(encoder);
  std::atomic<int> seen{0};
  std::atomic<bool> ended{false};
  std::atomic<bool> noFiles{false};
  encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
    if (info.TaskIndex == 1) {
      noFiles = encoder.InputFiles(1, 0) == nullptr && encoder.OutputFiles(1, 0) == nullptr;
      ++seen;
    } else if (info.TaskIndex == -1) {
      ended = true;
    }
  });
  for (int t = 0; t < 2; ++t) {
    ASSERT_EQ(encoder.AddTask(clip), t) << encoder.LastErrMsg();
    ASSERT_GE(encoder.SetOutput(t, dir.File("out" + std::to_string(t) + ".mp4"), "-FrameInputHook", ""), 0)
        << encoder.LastErrMsg();
  }
  ASSERT_NE(encoder.InputFiles(1, 0), nullptr);
  ASSERT_NE(encoder.OutputFiles(1, 0), nullptr);
  encoder.Start(1);  // one at a time: task 1 waits
  ASSERT_TRUE(platform::WaitDraining([&] { return hold.reached.load(); }, 60000));
  encoder.Stop(false);
  hold.released = true;
  ASSERT_TRUE(platform::WaitDraining([&] { return ended.load(); }, 60000));
  EXPECT_EQ(seen, 1);
  EXPECT_TRUE(noFiles);
  EXPECT_FALSE(FileExists(dir.File("out1.mp4")));
}

// A run of a fraction of a second: small pictures and a tone, through aac.
std::string TinyClip()
{
  static FixtureSet set([](const std::string&, const std::string& path) {
    MakeMedia("-f lavfi -i testsrc=size=64x48:rate=10:duration=0.3 -f lavfi -i sine=duration=0.3 "
              "-c:v mpeg4 -c:a aac -shortest -map_metadata -1 -fflags +bitexact -flags +bitexact",
              path);
  });
  return set.Get("tiny.mkv");
}

// Waits on the main thread until done, running each hand-off as soon as it
// is queued rather than at the next time slice: a run whose worker waits
// for each of its lines stays short.
bool PumpUntil(const std::function<bool()>& done, int timeoutMs)
{
  struct Wake {
    std::mutex lock;
    std::condition_variable queued;
    bool woken = false;
  };
  auto wake = std::make_shared<Wake>();
  platform::SetWakeHook([wake] {
    std::lock_guard<std::mutex> guard(wake->lock);
    wake->woken = true;
    wake->queued.notify_all();
  });
  const int64_t deadline = platform::MonotonicMicroseconds() + int64_t(timeoutMs) * 1000;
  while (!done() && platform::MonotonicMicroseconds() < deadline) {
    platform::ProcessMessagesNow();
    std::unique_lock<std::mutex> guard(wake->lock);
    wake->queued.wait_for(guard, std::chrono::milliseconds(2), [&wake] { return wake->woken; });
    wake->woken = false;
  }
  platform::SetWakeHook(nullptr);
  return done();
}

enum TLogLayout { llOneEncoderTwoTasks, llTwoEncoders };
enum TLogAction { laNone, laStop, laDelete };

struct LogHandlerCase {
  const char* name;
  TLogLayout layout;
  bool eventsOnMain;
  TLogAction action;    // at the line
  bool raisingNotices;  // every terminate handler raises
};

// What one run's handlers saw, in the order the main thread and the notice
// threads saw it.
struct LogHandlerRun {
  std::mutex lock;
  std::vector<std::string> events;  // "line: ..." and "notice <encoder> <task>"
  std::atomic<int> workerLines{0};  // lines logged off the main thread
  std::atomic<int> offMain{0};      // lines that reached OnLog elsewhere
  std::atomic<bool> acted{false};
  void Add(const std::string& event)
  {
    std::lock_guard<std::mutex> guard(lock);
    events.push_back(event);
  }
};

class LogHandlerEnds : public ::testing::TestWithParam<LogHandlerCase> {
 protected:
  // The line a task's raising notice logs, which the notice thread hands
  // off without waiting, reaches the log handler before the final notice
  // that thread delivers after it.
  static void ExpectRaisedLinesBeforeTheFinalNotice(LogHandlerRun& run)
  {
    std::lock_guard<std::mutex> guard(run.lock);
    for (size_t i = 0; i < run.events.size(); ++i) {
      const std::string& event = run.events[i];
      if (event.rfind("notice ", 0) != 0 || event.substr(event.size() - 3) != " -1")
        continue;
      const std::string encoder = event.substr(7, 1);
      for (size_t j = i + 1; j < run.events.size(); ++j) {
        const std::string& later = run.events[j];
        EXPECT_TRUE(later.find("raised at notice " + encoder + " ") == std::string::npos ||
                    later.find("raised at notice " + encoder + " -1") != std::string::npos)
            << later << " came after " << event;
      }
    }
  }

  // Runs the layout; the log handler on the main thread stops or deletes
  // the first encoder at the worker's line `at` (never for laNone). Returns
  // once every task is gone.
  void RunOnce(TLogAction action, int at, LogHandlerRun& run)
  {
    const LogHandlerCase& c = GetParam();
    TempDir dir;
    const std::string clip = TinyClip();
    const uint64_t mainId = platform::CurrentThreadId();
    const int encoderCount = c.layout == llTwoEncoders ? 2 : 1;
    const int tasksEach = c.layout == llTwoEncoders ? 1 : 2;
    std::vector<CountingEncoder*> encoders;
    std::vector<std::atomic<bool>> ended(static_cast<size_t>(encoderCount));
    std::atomic<bool> deleted{false};
    for (int e = 0; e < encoderCount; ++e) {
      auto* encoder = new CountingEncoder;
      encoder->SetTriggerEventInMainThread(c.eventsOnMain);
      encoder->SetOnTerminate([&run, &ended, e, raising = c.raisingNotices](void*, const TTerminateInfo& info) {
        const std::string notice = "notice " + std::to_string(e) + " " + std::to_string(info.TaskIndex);
        run.Add(notice);
        if (info.TaskIndex < 0)
          ended[size_t(e)] = true;
        if (raising)
          throw Exception("raised at " + notice);
      });
      for (int t = 0; t < tasksEach; ++t) {
        ASSERT_EQ(encoder->AddTask(clip), t) << encoder->LastErrMsg();
        const std::string output = dir.File("out" + std::to_string(e) + std::to_string(t) + ".mkv");
        ASSERT_GE(encoder->SetOutput(t, output, "-c:v mpeg4 -c:a aac -b:a 64k -map_metadata -1 -fflags +bitexact -flags +bitexact", ""), 0) << encoder->LastErrMsg();
      }
      encoders.push_back(encoder);
    }
    auto act = [&] {
      if (run.acted.exchange(true))
        return;
      if (action == laStop) {
        encoders[0]->Stop(true);
      } else if (action == laDelete) {
        delete encoders[0];
        deleted = true;
      }
    };
    GlobalLogger()->SetOnLog([&](void*, uint64_t thread, TLogLevel, const std::string& msg) {
      if (!platform::IsMainThread())
        ++run.offMain;
      run.Add("line: " + msg);
      if (thread != mainId && run.workerLines++ == at && action != laNone)
        act();
    });
    for (CountingEncoder* encoder : encoders)
      encoder->Start(c.layout == llTwoEncoders ? 1 : 2);
    const bool done = PumpUntil([&] {
      for (int e = 0; e < encoderCount; ++e) {
        if (!ended[size_t(e)] && !(e == 0 && deleted))
          return false;
      }
      return true;
    }, 60000);
    // A line `at` that never came: the action still runs, after the run.
    if (action != laNone)
      act();
    for (size_t e = deleted ? 1 : 0; e < encoders.size(); ++e)
      delete encoders[e];
    const bool gone = PumpUntil([] { return liveTasks == 0; }, 60000);
    GlobalLogger()->SetOnLog(nullptr);
    ASSERT_TRUE(done) << "the run did not end";
    ASSERT_TRUE(gone) << "tasks alive " << liveTasks;
  }
};

// A log handler on the main thread may stop the encoder (Stop(true)) or
// delete it at any line a run logs, also when its terminate handler raises,
// with its events on the main thread or on their own: each returns, every
// line reaches the handler on the main thread, and a line that a worker or
// the notice thread handed off without waiting comes before the final
// notice that follows it.
TEST_P(LogHandlerEnds, AStopOrADeleteAtAnyLineReturns)
{
  const LogHandlerCase& c = GetParam();
  ASSERT_TRUE(LoadMediaLibraries());
  const MainThreadScope mainThread(true);
  TFFLogger* logger = GlobalLogger();
  ASSERT_TRUE(logger->TriggerEventInMainThread());
  ASSERT_EQ(logger->LogLevel(), llInfo);

  int lines = 0;
  {
    Watchdog dog(30, std::string(c.name) + ": a whole run");
    LogHandlerRun run;
    RunOnce(laNone, 0, run);
    lines = run.workerLines;
    EXPECT_EQ(run.offMain, 0);
    // One aac statistics line per task, none lost.
    int closing = 0;
    for (const std::string& event : run.events)
      closing += event.rfind("line: [aac", 0) == 0 && event.find("Qavg") != std::string::npos;
    EXPECT_EQ(closing, 2);
    ExpectRaisedLinesBeforeTheFinalNotice(run);
  }
  ASSERT_GT(lines, 0);
  for (int at = 0; at < lines; ++at) {
    const std::string what = std::string(c.name) + " at line " + std::to_string(at);
    SCOPED_TRACE(what);
    Watchdog dog(30, what);
    LogHandlerRun run;
    RunOnce(c.action, at, run);
    EXPECT_TRUE(run.acted);
    EXPECT_EQ(run.offMain, 0);
    ExpectRaisedLinesBeforeTheFinalNotice(run);
  }
}

const LogHandlerCase kLogHandlerCases[] = {
    {"TwoTasksStopEventsOnMain", llOneEncoderTwoTasks, true, laStop, false},
    {"TwoTasksStopEventsOnTheirOwn", llOneEncoderTwoTasks, false, laStop, false},
    {"TwoTasksDeleteEventsOnMain", llOneEncoderTwoTasks, true, laDelete, false},
    {"TwoTasksDeleteEventsOnTheirOwn", llOneEncoderTwoTasks, false, laDelete, false},
    {"TwoTasksRaisingNoticesDeleteOnMain", llOneEncoderTwoTasks, true, laDelete, true},
    {"TwoTasksRaisingNoticesDeleteOnTheirOwn", llOneEncoderTwoTasks, false, laDelete, true},
    {"TwoEncodersStopEventsOnMain", llTwoEncoders, true, laStop, false},
    {"TwoEncodersStopEventsOnTheirOwn", llTwoEncoders, false, laStop, false},
    {"TwoEncodersDeleteEventsOnMain", llTwoEncoders, true, laDelete, false},
    {"TwoEncodersDeleteEventsOnTheirOwn", llTwoEncoders, false, laDelete, false},
    {"TwoEncodersRaisingNoticesDeleteOnMain", llTwoEncoders, true, laDelete, true},
    {"TwoEncodersRaisingNoticesDeleteOnTheirOwn", llTwoEncoders, false, laDelete, true},
};

INSTANTIATE_TEST_SUITE_P(ComponentEnd, LogHandlerEnds, ::testing::ValuesIn(kLogHandlerCases),
                         [](const ::testing::TestParamInfo<LogHandlerCase>& info) {
                           return std::string(info.param.name);
                         });


}  // namespace
