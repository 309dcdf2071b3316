// The transcoder's life cycle with a scripted conversion body: start and its
// refusals, the worker, stop, pause, destruction, the interrupt callbacks,
// the open-codec registry and the clean-up of outputs.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "binding/FFLoader.h"
#include "binding/FFLog.h"
#include "binding/OutputGate.h"
#include "binding/ProtocolNames.h"
#include "binding/UnicodeProtocol.h"
#include "engine/Previewer.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

namespace {

using testing_support::TempDir;
using testing_support::Watchdog;

// A task whose conversion body is a test script; bare records stand in for
// opened files so the start checks pass.
class ScriptedTask : public TCustomFFmpeg {
 public:
  // The conversion body that Transcode runs. When it is empty the run does nothing and counts as
  // finished unless a stop came first.
  std::function<void(ScriptedTask&)> script;
  // The worker runs our Transcode: it must end before this part goes.
  ~ScriptedTask() override { StopAndJoin(); }

  // Adds an input record through the base's AddInputFile without opening any file. The record only
  // has to exist so the start checks pass.
  void AddBareInput() { AddInputFile(); }
  // Appends an empty output record straight to the list. The base's add path is not used, so no
  // join check applies.
  void AddBareOutput() { Foutput_files.Add(); }
  // One input and one output are the least that StartConvert accepts before it runs the body.
  void AddBareFiles()
  {
    AddBareInput();
    AddBareOutput();
  }
  // Shows FBroken. Stop sets it even before a start, and every scripted loop polls it to know when
  // to end.
  bool Broken() const { return FBroken; }
  // True once the worker is blocked inside the pause gate. Tests wait on this, not on Paused,
  // before they take readings that must stay frozen.
  bool WaitingAtPauseGate() const { return FPauseGate.HasWaiter(); }

  using TCustomFFmpeg::AddInputFile;
  using TCustomFFmpeg::FBroken;
  using TCustomFFmpeg::FDecoderList;
  using TCustomFFmpeg::FInputVideoHook;
  using TCustomFFmpeg::FEncoderList;
  using TCustomFFmpeg::FJoinMode;
  using TCustomFFmpeg::FLastRead;
  using TCustomFFmpeg::FLastWrite;
  using TCustomFFmpeg::FOutputVideoHook;
  using TCustomFFmpeg::FPostHooksChanged;
  using TCustomFFmpeg::FStopTime;
  using TCustomFFmpeg::Finput_files;
  using TCustomFFmpeg::Finput_streams;
  using TCustomFFmpeg::Foutput_files;
  using TCustomFFmpeg::Foutput_streams;
  using TCustomFFmpeg::Fshared_encoders;

  // The defaults table reads these.
  using TCustomFFmpeg::FInputDuration;
  using TCustomFFmpeg::Faudio_drift_threshold;
  using TCustomFFmpeg::Faudio_sync_method;
  using TCustomFFmpeg::Faudio_volume;
  using TCustomFFmpeg::Fcopy_tb;
  using TCustomFFmpeg::Fdts_delta_threshold;
  using TCustomFFmpeg::Fintra_dc_precision;
  using TCustomFFmpeg::Floop_output;
  using TCustomFFmpeg::Fprint_stats;
  using TCustomFFmpeg::Fqp_histogram;
  using TCustomFFmpeg::Fvideo_sync_method;

 protected:
  // Runs on whichever thread StartConvert chose. If the script throws, the FFinished line is
  // skipped, so Finished stays false; the failure test relies on this.
  void Transcode() override
  {
    if (script)
      script(*this);
    // A stop during the script leaves Broken set. The run then ends unfinished and its notice
    // carries finished = false.
    FFinished = !FBroken;
  }
};

// A snapshot taken inside FOnTerminate: which thread delivered the notice, and the task's
// Finished, FatalException and FatalMessage at that moment.
struct Notice {
  // Compared with the caller's id or the worker's id to show where the notice was delivered.
  uint64_t thread;
  bool finished;
  bool fatal;
  std::string message;
};

// One line taken from the global logger. The sender is kept so checks can be narrowed to a single
// task.
struct LogLine {
  void* sender;
  TLogLevel level;
  std::string text;
};

// Loads the libraries and gathers every log line and terminate notice. The worker threads also
// append to both lists, so lock guards each access.
class TranscoderTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(testing_support::LoadMediaLibraries());
    // At debug level every line reaches the callback, including the llInfo lines the interrupt
    // tests count.
    GlobalLogger()->SetLogLevel(llDebug);
    // This callback can run on a worker thread, so it takes the lock before appending.
    GlobalLogger()->SetOnLog([this](void* sender, uint64_t, TLogLevel level, const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      logs.push_back({sender, level, text});
    });
  }

  void TearDown() override
  {
    // Cleared before the fixture goes, because the callback captures this.
    GlobalLogger()->SetOnLog(nullptr);
    // Tests that unregister by themselves reset mainRegistered, so the thread is never
    // unregistered twice.
    if (mainRegistered)
      platform::UnregisterMainThread();
  }

  // Makes the test thread the main thread, so CallInMainThread hand-offs are queued for it.
  // WaitUntil and the waiting stops must then serve that queue.
  void RegisterMain()
  {
    platform::RegisterMainThread();
    mainRegistered = true;
  }

  // Records every terminate notice of the task.
  void Watch(ScriptedTask& task)
  {
    // The notice may come on the caller's thread, on the worker or on a thread of its own. The
    // task's state is read at that moment, not later.
    task.FOnTerminate = [this, &task](void* sender) {
      EXPECT_EQ(sender, &task);
      std::lock_guard<std::mutex> guard(lock);
      notices.push_back({platform::CurrentThreadId(), task.Finished(), task.FatalException(),
                         task.FatalMessage()});
    };
  }

  size_t NoticeCount()
  {
    std::lock_guard<std::mutex> guard(lock);
    return notices.size();
  }

  // Returns a default Notice when the list is empty, so a caller never reads past the end.
  Notice LastNotice()
  {
    std::lock_guard<std::mutex> guard(lock);
    return notices.empty() ? Notice{} : notices.back();
  }

  // Serves hand-offs while it waits when this thread is the main thread.
  static void WaitUntil(const std::function<bool()>& done)
  {
    // Fails the test when done has not become true within the limit given. While it waits, queued
    // hand-offs are served, so a worker waiting on the main thread can go on.
    ASSERT_TRUE(platform::WaitDraining(done, 20000));
  }

  // Text must match exactly and level must match. A null sender accepts a line from any sender.
  bool Logged(TLogLevel level, const std::string& text, void* sender = nullptr)
  {
    std::lock_guard<std::mutex> guard(lock);
    for (const LogLine& l : logs) {
      if (l.level == level && l.text == text && (!sender || l.sender == sender))
        return true;
    }
    return false;
  }

  // Counts exact matches at any level and from any sender. The interrupt test uses it to show each
  // call logs again.
  int CountLogged(const std::string& text)
  {
    std::lock_guard<std::mutex> guard(lock);
    int n = 0;
    for (const LogLine& l : logs)
      n += l.text == text;
    return n;
  }

  void ClearLog()
  {
    std::lock_guard<std::mutex> guard(lock);
    logs.clear();
  }

  // Guards notices and logs. Some tests read notices directly, but only after the worker has
  // ended.
  std::mutex lock;
  std::vector<Notice> notices;
  std::vector<LogLine> logs;
  // Tells TearDown whether this test left the main thread registered.
  bool mainRegistered = false;
};

// A scripted body that reports progress until it is stopped.
void LoopUntilStopped(ScriptedTask& task, std::atomic<int>& progress, bool handOff = false)
{
  // Each pass checks Broken, so any stop ends the loop. It then passes the pause gate, so a pause
  // holds it at a known point.
  while (!task.Broken()) {
    task.PassPauseGate();
    // In the hand-off variant the count rises only when the main thread serves the call. This ties
    // the loop's progress to the main thread.
    if (handOff)
      platform::CallInMainThread([&progress] { ++progress; });
    else
      ++progress;
    // A short sleep that is aware of the pause keeps the loop from spinning between reports.
    task.PausableSleep(1);
  }
}

// A plain TEST, so no fixture SetUp loads the libraries. Creating a task is expected to throw
// EAssertionFailed with exactly this text.
TEST(TranscoderWithoutLibraries, CreateAsserts)
{
  try {
    ScriptedTask task;
    FAIL() << "created without libraries";
  } catch (const EAssertionFailed& e) {
    EXPECT_STREQ(e.what(), "Assertion failure");
  }
}

// While the task holds allocations, Unload is refused and the libraries stay loaded. Only after
// Cleanup and destruction does Unload succeed.
TEST_F(TranscoderTest, ATaskKeepsTheLibrariesWhileItLives)
{
  // What the task allocated is freed with the libraries it was made with.
  auto task = std::make_unique<ScriptedTask>();
  task->AddBareFiles();
  EXPECT_FALSE(GlobalLoader().Unload(AllLibraries));
  EXPECT_TRUE(GlobalLoader().Loaded(AllLibraries));
  task->Cleanup();
  task.reset();
  EXPECT_TRUE(GlobalLoader().Unload(AllLibraries));
  // The libraries are loaded again so TearDown and later tests find them.
  ASSERT_TRUE(testing_support::LoadMediaLibraries());
}

TEST_F(TranscoderTest, DefaultsAfterCreate)
{
  ScriptedTask task;
  EXPECT_TRUE(task.HaltOnInvalidOption);
  // These are the interval defaults. The progress test sets ReportInterval to 0 to get a report
  // for every packet.
  EXPECT_EQ(task.ReportInterval, 500000);
  EXPECT_EQ(task.PreviewInterval, 100000);
  // Time-outs are in milliseconds, the same unit as the interrupt test's timeoutMs column.
  EXPECT_EQ(task.FReadTimeout, 30000);
  EXPECT_EQ(task.FWriteTimeout, 30000);
  // Each row carries its own name, so a failing field names itself. Storing values as double lets
  // int and float fields share one column. The drift threshold is compared with double(0.1f)
  // because the field holds float precision.
  const struct {
    const char* name;
    double value;
    double expected;
  } fields[] = {
      {"intra_dc_precision", double(task.Fintra_dc_precision), 8},
      {"loop_output", double(task.Floop_output), -1},
      {"video_sync_method", double(task.Fvideo_sync_method), -1},
      {"audio_sync_method", double(task.Faudio_sync_method), 0},
      {"audio_drift_threshold", double(task.Faudio_drift_threshold), double(0.1f)},
      {"copy_tb", double(task.Fcopy_tb), -1},
      {"audio_volume", double(task.Faudio_volume), 256},
      {"dts_delta_threshold", double(task.Fdts_delta_threshold), 10},
      {"print_stats", double(task.Fprint_stats), 1},
      {"qp_histogram[51]", double(task.Fqp_histogram[51]), 0},
      {"input duration", double(task.FInputDuration), -1},
  };
  for (const auto& f : fields)
    EXPECT_EQ(f.value, f.expected) << f.name;
  // INT64_MAX in a stamp means no I/O has begun. The read callback never times out in that state,
  // as the "read before any I/O" case shows.
  EXPECT_EQ(task.FLastRead, INT64_MAX);
  EXPECT_EQ(task.FLastWrite, INT64_MAX);
  EXPECT_EQ(task.OutputDuration(), -1);
  EXPECT_FALSE(task.Converting());
  EXPECT_FALSE(task.Finished());
  EXPECT_FALSE(task.Terminated());
  EXPECT_FALSE(task.FatalException());
  EXPECT_EQ(task.FatalMessage(), "");
  EXPECT_EQ(task.LastErrMsg(), "");
  EXPECT_EQ(task.PostHooks().Bits(), 0);
  EXPECT_EQ(task.GetOutputContext(0), nullptr);
}

// Each refusal must come as one fatal notice on the caller's thread. The refusal must not change
// LastErrMsg and must clean up the records.
TEST_F(TranscoderTest, StartIsRefusedWithoutOutputsOrInputs)
{
  const struct {
    int inputs;
    int outputs;
    const char* text;
  } cases[] = {
      {1, 0, "At least one output file must be specified"},
      {0, 1, "At least one input file must be specified"},
      {0, 0, "At least one output file must be specified"},  // outputs are checked first
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // No worker exists in this test, so the lists are reset without the lock.
    notices.clear();
    ClearLog();
    ScriptedTask task;
    Watch(task);
    bool ran = false;
    // ran proves that Transcode was never entered.
    task.script = [&ran](ScriptedTask&) { ran = true; };
    for (int i = 0; i < c.inputs; ++i)
      task.AddBareInput();
    for (int i = 0; i < c.outputs; ++i)
      task.AddBareOutput();
    // RaiseError throws FFmpegException and stores LastErrMsg. Planting an earlier error here
    // shows the refusal path leaves it alone.
    try {
      task.RaiseError("an earlier error");
    } catch (const FFmpegException&) {
    }

    // A refused start returns nullptr even when a worker thread was asked for.
    EXPECT_EQ(task.StartConvert(true), nullptr);
    EXPECT_FALSE(ran);
    ASSERT_EQ(NoticeCount(), 1u);
    const Notice n = LastNotice();
    EXPECT_EQ(n.thread, platform::CurrentThreadId());  // on the caller's thread
    EXPECT_TRUE(n.fatal);
    EXPECT_FALSE(n.finished);
    EXPECT_EQ(n.message, c.text);
    // The refusal is logged at llQuiet with the task as sender, not at llFatal.
    EXPECT_TRUE(Logged(llQuiet, c.text, &task));
    EXPECT_EQ(task.LastErrMsg(), "an earlier error");  // untouched on this path
    EXPECT_TRUE(task.Terminated());
    EXPECT_FALSE(task.Converting());
    // The refusal ran the clean-up, so the bare records are gone.
    EXPECT_EQ(task.Finput_files.Count(), 0);  // cleaned up
    EXPECT_EQ(task.Foutput_files.Count(), 0);

    // A task runs once: no second start, no second notice.
    task.AddBareFiles();
    // Once terminated, the task refuses any new start even with files present. No run and no
    // second notice follow.
    EXPECT_EQ(task.StartConvert(false), nullptr);
    EXPECT_FALSE(ran);
    EXPECT_EQ(NoticeCount(), 1u);
  }
}

// Without a worker, StartConvert runs the body on the calling thread and delivers the notice
// before it returns.
TEST_F(TranscoderTest, InlineRunHappensInsideTheCall)
{
  ScriptedTask task;
  Watch(task);
  uint64_t scriptThread = 0;
  int runs = 0;
  task.script = [&](ScriptedTask& t) {
    scriptThread = platform::CurrentThreadId();
    ++runs;
    // Converting stays true for the whole time the body runs.
    EXPECT_TRUE(t.Converting());
  };
  task.AddBareFiles();
  // An inline run makes no thread, so nullptr here is success, not a refusal.
  EXPECT_EQ(task.StartConvert(false), nullptr);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(scriptThread, platform::CurrentThreadId());
  ASSERT_EQ(NoticeCount(), 1u);
  EXPECT_TRUE(LastNotice().finished);
  EXPECT_FALSE(LastNotice().fatal);
  EXPECT_TRUE(task.Finished());
  EXPECT_TRUE(task.Terminated());
  EXPECT_FALSE(task.Converting());

  // After a finished run, starts of either kind are refused. The run count and the notice count
  // stay at one.
  EXPECT_EQ(task.StartConvert(false), nullptr);
  EXPECT_EQ(task.StartConvert(true), nullptr);
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(NoticeCount(), 1u);
}

TEST_F(TranscoderTest, WorkerIsCreatedSuspendedAndStartedByResume)
{
  Watchdog dog(60);
  ScriptedTask task;
  Watch(task);
  std::atomic<uint64_t> scriptThread{0};
  task.script = [&](ScriptedTask&) { scriptThread = platform::CurrentThreadId(); };
  task.AddBareFiles();
  // The worker is returned created but suspended, with the priority asked for. Nothing runs until
  // it is started.
  platform::Thread* worker = task.StartConvert(true, tpLower);
  ASSERT_NE(worker, nullptr);
  EXPECT_FALSE(worker->Started());
  EXPECT_TRUE(task.Converting());
  EXPECT_EQ(scriptThread, 0u);
  // A second start while the first is pending is refused, even before the worker runs.
  EXPECT_EQ(task.StartConvert(true), nullptr);  // already converting

  // Resume starts a worker that has not started yet; the progress test relies on this too.
  task.Resume();
  WaitUntil([&] { return NoticeCount() == 1; });
  EXPECT_NE(scriptThread, 0u);
  EXPECT_NE(scriptThread, platform::CurrentThreadId());
  // The notice is delivered on the worker thread, the same thread that ran the script.
  EXPECT_EQ(LastNotice().thread, scriptThread.load());  // the notice comes from the worker
  EXPECT_TRUE(LastNotice().finished);
  EXPECT_TRUE(task.Terminated());
}

TEST_F(TranscoderTest, EveryFailureOfTheBodyIsRecordedAndTheNoticeStillComes)
{
  const struct {
    const char* name;
    std::function<void(ScriptedTask&)> fail;
    const char* message;
    // Only an FFmpegException thrown by the engine's raise path sets LastErrMsg and logs at
    // llFatal. Every failure, of any kind, gives a fatal notice and an llQuiet line.
    bool lastErr;
  } cases[] = {
      {"engine error", [](ScriptedTask& t) { t.RaiseErrorFmt("Cannot open %s (%d)", "x.mp4", -2); },
       "Cannot open x.mp4 (-2)", true},
      {"library error", [](ScriptedTask&) { throw Exception("plain failure"); }, "plain failure", false},
      {"standard error", [](ScriptedTask&) { throw std::runtime_error("runtime failure"); },
       "runtime failure", false},
      {"anything else", [](ScriptedTask&) { throw 42; }, "Unknown exception", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(60);
    notices.clear();
    ClearLog();
    ScriptedTask task;
    Watch(task);
    task.script = c.fail;
    task.AddBareFiles();
    platform::Thread* worker = task.StartConvert(true);
    ASSERT_NE(worker, nullptr);
    // Starting the thread directly works as well as Resume.
    worker->Start();
    WaitUntil([&] { return NoticeCount() == 1; });
    const Notice n = LastNotice();
    EXPECT_FALSE(n.finished);
    EXPECT_TRUE(n.fatal);
    EXPECT_EQ(n.message, c.message);
    EXPECT_TRUE(Logged(llQuiet, c.message, &task));
    if (c.lastErr) {
      EXPECT_EQ(task.LastErrMsg(), c.message);
      EXPECT_TRUE(Logged(llFatal, c.message, &task));
    } else {
      EXPECT_EQ(task.LastErrMsg(), "");
    }
  }
}

// An error is told (stored as LastErrMsg, logged at llFatal) once, however
// many boundaries it passes, with its subject once; a failure a step
// reports by result keeps its own code.
TEST_F(TranscoderTest, AnErrorIsToldOnceAndAStepKeepsItsOwnCode)
{
  // Records how a step ended: whether it threw, whether the exception was already told, the code,
  // and the text.
  struct Outcome {
    bool raised = false;
    bool told = false;
    int code = 0;  // the exception's, or the step's result
    std::string text;
  };
  const struct {
    const char* name;
    std::function<int(ScriptedTask&)> step;
    bool raised;
    int code;
    const char* text;
    // How many llFatal lines the case must leave: one per told error, none when the error is only
    // reported.
    int fatalLines;
  } cases[] = {
      {"told, then through two boundaries",
       [](ScriptedTask& t) {
         // WithSubject puts the subject in front of the message once. The outer Raising sees an
         // error that is already told and passes it on, so one llFatal line results.
         return t.Raising([&] {
           t.WithSubject("input #1 'b.mkv': ", [&] { t.RaiseError("cannot read"); });
           return 0;
         });
       },
       true, 0, "input #1 'b.mkv': cannot read", 1},
      {"a plain function's, told at the first boundary",
       [](ScriptedTask& t) {
         // The inner Raising tells the plain exception and keeps its code, AVERROR(ENOMEM). The
         // outer Raising adds no second line.
         return t.Raising([&] {
           return t.Raising([]() -> int { throw FFmpegException("out of memory", AVERROR(ENOMEM)); });
         });
       },
       true, AVERROR(ENOMEM), "out of memory", 1},
      {"a plain function's under a reporting step",
       [](ScriptedTask& t) {
         // Reporting turns an untold exception into its result code and leaves the text in
         // LastErrMsg. It neither rethrows nor logs at llFatal.
         return t.Reporting([]() -> int { throw FFmpegException("no such file", AVERROR(ENOENT)); });
       },
       false, AVERROR(ENOENT), "no such file", 0},
      {"told under a reporting step passes on",
       [](ScriptedTask& t) {
         // The subject step tells the error inside Reporting. A told error is rethrown, not turned
         // into a code, and it has one llFatal line with one subject.
         return t.Reporting([&]() -> int {
           t.WithSubject("output: ", [&] { throw FFmpegException("refused", -1); });
           return 0;
         });
       },
       true, -1, "output: refused", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    ScriptedTask task;
    Outcome outcome;
    try {
      // When the step returns normally, the code is its result and the text comes from LastErrMsg.
      outcome.code = c.step(task);
      outcome.text = task.LastErrMsg();
    } catch (const FFmpegException& e) {
      // Every exception that escapes must already be told, and its text must equal the stored
      // LastErrMsg.
      outcome = {true, e.Told(), e.Code(), e.what()};
      EXPECT_EQ(task.LastErrMsg(), outcome.text);
    }
    EXPECT_EQ(outcome.raised, c.raised);
    // Told must equal raised: no untold exception may reach the caller.
    EXPECT_EQ(outcome.told, c.raised);
    EXPECT_EQ(outcome.code, c.code);
    EXPECT_EQ(outcome.text, c.text);
    // The log is read directly here, so the lock is held for the count.
    std::lock_guard<std::mutex> guard(lock);
    int fatal = 0;
    for (const LogLine& l : logs)
      fatal += l.level == llFatal;
    EXPECT_EQ(fatal, c.fatalLines);
  }
}

// The body registers a decoder and an encoder and then fails. The run's ending must close both and
// free their records.
TEST_F(TranscoderTest, FailingBodyStillClosesRegisteredCodecs)
{
  ScriptedTask task;
  Watch(task);
  task.script = [](ScriptedTask& t) {
    // An opened decoder and encoder that the failing loop never closes.
    TInputStream& ist = t.Finput_streams.Add();
    ist.dec_ctx.reset(av::avcodec_alloc_context3(av::avcodec_find_decoder(AV_CODEC_ID_RAWVIDEO)));
    ist.decoding_needed = 1;
    // Registering puts the stream on the task's decoder list, which is closed when the run ends.
    RegisterOpenCodec(t.FDecoderList, &ist);
    TSharedEncoder& shared = t.Fshared_encoders.Add();
    shared.enc_ctx.reset(av::avcodec_alloc_context3(nullptr));
    // The encoder context gets a string allocated by the library, so releasing it is exercised
    // too.
    shared.enc_ctx->stats_in = av::av_strdup("pass log");
    TOutputStream& ost = t.Foutput_streams.Add();
    ost.shared = &shared;
    ost.encoding_needed = 1;
    RegisterOpenCodec(t.FEncoderList, &ost);
    t.RaiseError("failed in the middle");
  };
  task.AddBareFiles();
  // The inline run throws inside Transcode. The lists and records must still be empty afterwards.
  task.StartConvert(false);
  EXPECT_TRUE(task.FDecoderList.empty());
  EXPECT_TRUE(task.FEncoderList.empty());
  EXPECT_EQ(task.Finput_streams.Count(), 0);
  EXPECT_EQ(task.Fshared_encoders.Count(), 0);
  ASSERT_EQ(NoticeCount(), 1u);
  EXPECT_EQ(LastNotice().message, "failed in the middle");
}

// The notice handler itself throws. Its failure becomes FatalMessage while LastErrMsg keeps the
// loop's text, and the handler is not called again.
TEST_F(TranscoderTest, TheLastFailureIsTheOneKept)
{
  ScriptedTask task;
  int calls = 0;
  task.FOnTerminate = [&calls](void*) {
    ++calls;
    throw Exception("notice failed");
  };
  task.script = [](ScriptedTask& t) { t.RaiseError("loop failed"); };
  task.AddBareFiles();
  task.StartConvert(false);
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(task.FatalException());
  EXPECT_EQ(task.FatalMessage(), "notice failed");
  EXPECT_EQ(task.LastErrMsg(), "loop failed");
  EXPECT_TRUE(task.Terminated());
}

TEST_F(TranscoderTest, StopBeforeStartAndTerminateOfATaskThatNeverRan)
{
  Watchdog dog(60);
  ScriptedTask task;
  Watch(task);
  task.AddBareFiles();
  // No run exists, so Stop only sets Broken and returns, even when asked to wait. No notice comes
  // yet.
  task.Stop(true);  // nothing runs: returns at once
  EXPECT_TRUE(task.Broken());
  EXPECT_EQ(NoticeCount(), 0u);

  // For a task that never ran, the notice is delivered from a thread of its own. It is neither
  // finished nor fatal, and the task ends terminated.
  task.StopOrTerminate(true);
  ASSERT_EQ(NoticeCount(), 1u);
  const Notice n = LastNotice();
  EXPECT_NE(n.thread, platform::CurrentThreadId());  // from a thread of its own
  EXPECT_FALSE(n.finished);
  EXPECT_FALSE(n.fatal);
  EXPECT_TRUE(task.Terminated());
  EXPECT_EQ(task.StartConvert(true), nullptr);

  // Terminating again adds no second notice.
  task.StopOrTerminate(true);
  EXPECT_EQ(NoticeCount(), 1u);
}

// The handler hands work to the main thread, and the main thread is the one waiting. delivered is
// already 1 on return, so the wait served the hand-off.
TEST_F(TranscoderTest, TerminateWaitServesTheMainThread)
{
  Watchdog dog(60);
  RegisterMain();
  ScriptedTask task;
  std::atomic<int> delivered{0};
  // The notice is handed to the main thread, which is the one waiting.
  task.FOnTerminate = [&delivered](void*) { platform::CallInMainThread([&delivered] { ++delivered; }); };
  task.StopOrTerminate(true);
  EXPECT_EQ(delivered, 1);
}

// The worker reports through the main thread. A waiting Stop called from the main thread must
// serve those hand-offs, or the worker could never reach its Broken check.
TEST_F(TranscoderTest, StopWhileTheWorkerWaitsForTheMainThread)
{
  Watchdog dog(60);
  RegisterMain();
  ScriptedTask task;
  Watch(task);
  std::atomic<int> progress{0};
  task.script = [&progress](ScriptedTask& t) { LoopUntilStopped(t, progress, true); };
  task.AddBareFiles();
  task.StartConvert(true)->Start();
  // Three served hand-offs show the worker is inside its loop before the stop.
  WaitUntil([&] { return progress >= 3; });
  task.Stop(true);
  EXPECT_EQ(NoticeCount(), 1u);
  EXPECT_FALSE(LastNotice().finished);
  EXPECT_FALSE(task.Converting());
  EXPECT_TRUE(task.Terminated());
}

// A waiting Stop called on the worker must not wait for its own end. It returns, the script goes
// on, and the run ends unfinished.
TEST_F(TranscoderTest, StopWithWaitingFromTheWorkerItselfReturns)
{
  Watchdog dog(60);
  ScriptedTask task;
  Watch(task);
  std::atomic<bool> returned{false};
  task.script = [&returned](ScriptedTask& t) {
    t.Stop(true);
    returned = true;
  };
  task.AddBareFiles();
  task.StartConvert(true)->Start();
  WaitUntil([&] { return NoticeCount() == 1; });
  EXPECT_TRUE(returned);
  EXPECT_FALSE(LastNotice().finished);
}

// The stop comes from inside a hand-off the main thread serves for this worker. The wait must
// still return.
TEST_F(TranscoderTest, StopWithWaitingInsideTheWorkersHandOffReturns)
{
  Watchdog dog(60);
  RegisterMain();
  ScriptedTask task;
  Watch(task);
  std::atomic<bool> returned{false};
  task.script = [&returned](ScriptedTask& t) {
    // The progress handler on the main thread stops the task it serves.
    platform::CallInMainThread([&t, &returned] {
      t.Stop(true);
      returned = true;
    });
  };
  task.AddBareFiles();
  task.StartConvert(true)->Start();
  WaitUntil([&] { return NoticeCount() == 1; });
  EXPECT_TRUE(returned);
  EXPECT_FALSE(LastNotice().finished);
}

TEST_F(TranscoderTest, PauseFreezesProgressAndResumeContinues)
{
  Watchdog dog(60);
  ScriptedTask task;
  Watch(task);
  std::atomic<int> progress{0};
  task.script = [&progress](ScriptedTask& t) { LoopUntilStopped(t, progress); };
  task.AddBareFiles();
  task.StartConvert(true)->Start();
  WaitUntil([&] { return progress > 0; });

  // Paused is true at once, but the worker holds only when it reaches the gate on its next pass.
  task.Pause();
  EXPECT_TRUE(task.Paused());
  // Reading before the worker blocks could catch an increment already on its way.
  WaitUntil([&] { return task.WaitingAtPauseGate(); });
  const int frozen = progress;
  // Over 50 ms the loop would have counted several times if the gate did not hold it.
  platform::SleepMilliseconds(50);
  EXPECT_EQ(progress, frozen);

  task.Resume();
  EXPECT_FALSE(task.Paused());
  WaitUntil([&] { return progress > frozen; });
  // Stop ends the loop through Broken and, when asked to wait, returns after the worker is done.
  task.Stop(true);
  EXPECT_TRUE(task.Terminated());
}

// A stop must release a worker held in the pause gate, or the wait would never end. Paused reads
// false afterwards.
TEST_F(TranscoderTest, StopOfAPausedWorkerResumesIt)
{
  Watchdog dog(60);
  ScriptedTask task;
  Watch(task);
  std::atomic<int> progress{0};
  task.script = [&progress](ScriptedTask& t) { LoopUntilStopped(t, progress); };
  task.AddBareFiles();
  task.StartConvert(true)->Start();
  WaitUntil([&] { return progress > 0; });
  task.Pause();
  WaitUntil([&] { return task.WaitingAtPauseGate(); });
  task.Stop(true);
  EXPECT_FALSE(task.Paused());
  EXPECT_EQ(NoticeCount(), 1u);
  EXPECT_FALSE(LastNotice().finished);
}

// Pause has no effect before the start or after an inline run; only a run in progress can be
// paused.
TEST_F(TranscoderTest, PauseAndResumeOutsideARunDoNothing)
{
  ScriptedTask task;
  task.Pause();
  EXPECT_FALSE(task.Paused());
  task.Resume();
  task.AddBareFiles();
  task.StartConvert(false);
  task.Pause();
  EXPECT_FALSE(task.Paused());
}

TEST_F(TranscoderTest, DestructionWhileRunning)
{
  const struct {
    const char* name;
    // When true, the loop hands each count to the registered main thread, so the destructor must
    // serve hand-offs while it joins.
    bool mainThread;  // the worker hands its progress to the main thread
    bool paused;
  } cases[] = {
      {"running", false, false},
      {"paused", false, true},
      {"in hand-offs", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Watchdog dog(60);
    if (c.mainThread)
      RegisterMain();
    notices.clear();
    std::atomic<int> progress{0};
    // Allocated with new so the test chooses the moment of destruction, while the worker is
    // running.
    auto* task = new ScriptedTask;
    Watch(*task);
    task->script = [&progress, &c](ScriptedTask& t) { LoopUntilStopped(t, progress, c.mainThread); };
    task->AddBareFiles();
    task->StartConvert(true)->Start();
    WaitUntil([&] { return progress > 2; });
    if (c.paused) {
      task->Pause();
      WaitUntil([&] { return task->WaitingAtPauseGate(); });
    }
    // The destructor stops and joins the worker. It returns once the worker is done, and one
    // unfinished notice has come by then.
    delete task;
    EXPECT_EQ(NoticeCount(), 1u);
    EXPECT_FALSE(notices.back().finished);
    if (c.mainThread) {
      // Unregistered for each case so the next case registers afresh. Clearing the flag keeps
      // TearDown from unregistering twice.
      platform::UnregisterMainThread();
      mainRegistered = false;
    }
  }
}

TEST_F(TranscoderTest, DestructionBeforeTheWorkerRanWaitsForIt)
{
  Watchdog dog(60);
  std::atomic<bool> brokenOnEntry{false};
  auto* task = new ScriptedTask;
  Watch(*task);
  task->script = [&brokenOnEntry](ScriptedTask& t) { brokenOnEntry = t.Broken(); };
  task->AddBareFiles();
  platform::Thread* worker = task->StartConvert(true);
  ASSERT_NE(worker, nullptr);
  delete task;  // never resumed: the stop starts it and waits for its end
  // The stop set Broken before the suspended worker was first started, so the script saw it on
  // entry.
  EXPECT_TRUE(brokenOnEntry);
  ASSERT_EQ(NoticeCount(), 1u);
  EXPECT_FALSE(notices.back().finished);
}

// Each case fixes a stop time, an I/O stamp and a time-out, then calls the callback twice. One
// means abort, zero means carry on. The reason is logged at llInfo.
TEST_F(TranscoderTest, InterruptCallbacks)
{
  constexpr int64_t None = -1;
  const struct {
    const char* name;
    bool writing;
    // Microseconds before now, on the av_gettime_relative clock.
    int64_t stopAgoUs;   // None: not stopped
    int64_t stampAgoUs;  // None: no I/O begun
    // Zero or negative turns the time-out off, as the "time-out off" and "negative" cases show.
    int timeoutMs;
    int result;
    const char* line;  // logged at llInfo, empty for none
  } cases[] = {
      {"read before any I/O", false, None, None, 1000, 0, ""},
      {"read time-out off", false, None, 2000000, 0, 0, ""},
      {"read negative time-out", false, None, 2000000, -5, 0, ""},
      {"read within time-out", false, None, 0, 60000, 0, ""},
      {"read timed out", false, None, 2000000, 1000, 1, "connecting/reading timeout"},
      {"read, no 32-bit overflow", false, None, 2000000, 3000000, 0, ""},
      {"write within time-out", true, None, 0, 60000, 0, ""},
      {"write timed out", true, None, 2000000, 1000, 1, "connecting/writing timeout"},
      {"read after stop", false, 0, None, 1000, 1, "reading/writing broken"},
      {"read after stop, within time-out", false, 0, 0, 60000, 1, "reading/writing broken"},
      {"write in the stop grace", true, 0, 0, 60000, 0, ""},
      // The grace runs from the stop, or from the write's start when later:
      // a write that waits is given up, the writes of the drain go on.
      {"write waiting past the stop grace", true, StopWriteGrace + 1000000, StopWriteGrace + 1000000, 60000, 1,
       "reading/writing broken"},
      {"write begun before the stop, in its grace", true, 0, StopWriteGrace + 1000000, 60000, 0, ""},
      {"write begun after the stop, in its own grace", true, StopWriteGrace + 1000000, 0, 60000, 0, ""},
      {"no write begun, past the stop grace", true, StopWriteGrace + 1000000, None, 60000, 1,
       "reading/writing broken"},
      {"write timed out in the stop grace", true, 0, 2000000, 1000, 1, "connecting/writing timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ClearLog();
    ScriptedTask task;
    const int64_t now = av::av_gettime_relative();
    if (c.stopAgoUs != None) {
      // A stop is simulated by setting the fields directly, which places its time as far in the
      // past as the case needs.
      task.FBroken = true;
      task.FStopTime = now - c.stopAgoUs;
    }
    // INT64_MAX means no I/O has begun, matching the None column.
    const int64_t stamp = c.stampAgoUs == None ? INT64_MAX : now - c.stampAgoUs;
    (c.writing ? task.FLastWrite : task.FLastRead) = stamp;
    (c.writing ? task.FWriteTimeout : task.FReadTimeout) = c.timeoutMs;
    auto callback = c.writing ? TCustomFFmpeg::WriteInterruptCallback : TCustomFFmpeg::ReadInterruptCallback;
    // A second call gives the same result and logs again; the callback holds no one-shot state.
    for (int call = 0; call < 2; ++call)
      EXPECT_EQ(callback(&task), c.result);
    if (*c.line) {
      EXPECT_EQ(CountLogged(c.line), 2);  // every call says so
      EXPECT_TRUE(Logged(llInfo, c.line, &task));
    } else {
      // Cases that carry on must log nothing at all.
      std::lock_guard<std::mutex> guard(lock);
      EXPECT_TRUE(logs.empty());
    }
  }
}

TEST_F(TranscoderTest, PausedTimeDoesNotCountTowardsTheTimeOut)
{
  Watchdog dog(60);
  ScriptedTask task;
  // A 1000 ms limit, shorter than the 1500 ms the test spends paused.
  task.FReadTimeout = 1000;
  std::atomic<bool> ready{false};
  std::atomic<bool> go{false};
  std::atomic<int> afterPause{-1};
  std::atomic<int> control{-1};
  task.script = [&](ScriptedTask& t) {
    // Sets FLastRead to now, the start of the read whose time-out is checked.
    t.StampRead();
    ready = true;
    while (!go)
      platform::SleepMilliseconds(1);
    afterPause = TCustomFFmpeg::ReadInterruptCallback(&t);  // waits at the gate
    // Moves the stamp back by the same 1.5 s the pause lasted. The timeout that follows shows the
    // first 0 came from leaving the pause out, not from slack.
    t.FLastRead = t.FLastRead - 1500000;  // the same wait without a pause
    control = TCustomFFmpeg::ReadInterruptCallback(&t);
  };
  task.AddBareFiles();
  task.StartConvert(true)->Start();
  WaitUntil([&] { return ready.load(); });
  task.Pause();
  go = true;
  WaitUntil([&] { return task.WaitingAtPauseGate(); });
  platform::SleepMilliseconds(1500);
  task.Resume();
  // control starts at -1, so any value of 0 or more means the script has finished both calls.
  WaitUntil([&] { return control >= 0; });
  EXPECT_EQ(afterPause, 0);
  EXPECT_EQ(control, 1);
  // Stops and waits, so the task is done before it is destroyed.
  task.Stop(true);
}

TEST_F(TranscoderTest, StoppedTaskStillWritesButReadsAbort)
{
  TempDir dir;
  const std::string input = dir.File("in.wav");
  ASSERT_TRUE(testing_support::MakeMedia("-f lavfi -i sine=duration=0.2", input));
  ScriptedTask task;
  // A stop without a run only sets Broken and the stop time. The callbacks then behave as they
  // would after a real stop.
  task.Stop(false);

  AVFormatContext* ic = av::avformat_alloc_context();
  ic->interrupt_callback = {TCustomFFmpeg::ReadInterruptCallback, &task};
  // The read callback aborts the open, which the library returns as AVERROR_EXIT.
  EXPECT_EQ(av::avformat_open_input(&ic, input.c_str(), nullptr, nullptr), AVERROR_EXIT);
  EXPECT_TRUE(Logged(llInfo, "reading/writing broken", &task));

  const std::string output = dir.File("trailer.bin");
  const AVIOInterruptCB writeCallback = {TCustomFFmpeg::WriteInterruptCallback, &task};
  AVIOContext* pb = nullptr;
  // The write comes right after the stop, inside its grace. Every byte must reach the file.
  ASSERT_GE(av::avio_open2(&pb, output.c_str(), AVIO_FLAG_WRITE, &writeCallback, nullptr), 0);
  // sizeof counts the closing NUL, so 8 bytes are written and 8 are expected.
  const unsigned char trailer[] = "trailer";
  av::avio_write(pb, trailer, sizeof trailer);
  av::avio_closep(&pb);
  EXPECT_EQ(platform::FileSize(output), int64_t(sizeof trailer));
}

TEST_F(TranscoderTest, OpenCodecRegistry)
{
  ScriptedTask task;
  TInputStream& opened = task.Finput_streams.Add();
  TInputStream& idle = task.Finput_streams.Add();
  opened.decoding_needed = 1;
  // Both streams get a context, but only one is marked as needing decoding, so closing treats them
  // differently.
  for (TInputStream* ist : {&opened, &idle})
    ist->dec_ctx.reset(av::avcodec_alloc_context3(nullptr));

  RegisterOpenCodec(task.FDecoderList, &opened);
  RegisterOpenCodec(task.FDecoderList, &idle);
  // Each registration goes to the head of the list, so the later stream comes first.
  EXPECT_EQ(task.FDecoderList, (std::list<TInputStream*>{&idle, &opened}));  // new at the head
  UnregisterOpenCodec(task.FDecoderList, &opened);
  EXPECT_EQ(task.FDecoderList, (std::list<TInputStream*>{&idle}));
  // Unregistering a stream that is not on the list changes nothing.
  UnregisterOpenCodec(task.FDecoderList, &opened);  // not there: nothing
  EXPECT_EQ(task.FDecoderList.size(), 1u);

  RegisterOpenCodec(task.FDecoderList, &opened);
  // Closing empties the list and frees the context of a stream that needs decoding. A stream that
  // does not is left to the clean-up.
  CloseAllDecoders(task.FDecoderList);
  EXPECT_TRUE(task.FDecoderList.empty());
  EXPECT_EQ(opened.dec_ctx, nullptr);  // closed: its decoder was opened
  EXPECT_NE(idle.dec_ctx, nullptr);    // left to the clean-up

  // Two join segments on one shared encoder: only segment 0 is registered.
  TSharedEncoder& shared = task.Fshared_encoders.Add();
  // settings is a context of its own beside enc_ctx. Closing the encoder does not free it, as the
  // checks below show.
  shared.settings.reset(av::avcodec_alloc_context3(nullptr));
  shared.enc_ctx.reset(av::avcodec_alloc_context3(nullptr));
  shared.enc_ctx->stats_in = av::av_strdup("pass log");
  av::av_dict_set(InOut(shared.opts), "b", "128k", 0);
  TOutputStream& segment0 = task.Foutput_streams.Add();
  TOutputStream& segment1 = task.Foutput_streams.Add();
  for (TOutputStream* ost : {&segment0, &segment1}) {
    ost->shared = &shared;
    ost->encoding_needed = 1;
  }
  // Both segments point to one shared encoder, and only segment 0 is registered. The close
  // therefore frees the shared context once.
  RegisterOpenCodec(task.FEncoderList, &segment0);
  CloseAllEncoders(task.FEncoderList);
  EXPECT_TRUE(task.FEncoderList.empty());
  EXPECT_EQ(shared.enc_ctx, nullptr);
  EXPECT_NE(shared.settings, nullptr);  // never opened: the clean-up frees it

  // Cleanup frees every record left over, including the unopened settings and the dictionary.
  task.Cleanup();
  EXPECT_EQ(task.Finput_streams.Count(), 0);
  EXPECT_EQ(task.Foutput_streams.Count(), 0);
  EXPECT_EQ(task.Fshared_encoders.Count(), 0);
  // A second Cleanup on empty lists must do no harm.
  task.Cleanup();  // again: harmless
}

// A run that did not finish leaves nothing it made: its new file goes,
// whatever it holds; a file written directly (a pipe, a device, a file
// there before) is never removed.
TEST_F(TranscoderTest, CleanupRemovesOnlyTheNewFileOfAnUnfinishedRun)
{
  TempDir dir;
  namespace fs = std::filesystem;
  const std::string before = dir.File("before.mp4");
  const std::string link = dir.File("link.mp4");
  const std::string fifo = dir.File("fifo.mp4");
  // An empty path means no device node could be made, and that case is then skipped.
  const std::string device = testing_support::MakeDeviceNode(dir, "null");
  // An empty file that exists before any run. It must stay unchanged even after a run writes a new
  // file for its name.
  std::ofstream(before).close();
  std::ofstream(dir.File("target.mp4")).close();
  fs::create_symlink(dir.File("target.mp4"), link);
  // The pipe is made with the system's mkfifo. It is never opened, because opening it for writing
  // would block until a reader comes.
  ASSERT_EQ(testing_support::Run("mkfifo " + testing_support::Quote(fifo)).exitCode, 0);

  struct Case {
    const char* name;
    std::string file;
    // The run made a new file for this name through the replacement. Only such a file is removed
    // when the run is unfinished.
    bool replaced;  // written as the run's new file for this name
    bool openIO;    // opened for writing (a fifo would block)
    int bytes;
    bool kept;
  };
  // A file is kept exactly when the run did not create it, or when it existed before. What the run
  // wrote does not decide it.
  std::vector<Case> cases = {
      {"new file, empty", dir.File("a.mp4"), true, true, 0, false},
      {"new file, written", dir.File("b.mp4"), true, true, 100, false},
      {"new file for one there before", before, true, true, 100, true},
      {"empty, there before", before, false, true, 0, true},
      {"a link to an empty file", link, false, true, 0, true},
      {"a pipe", fifo, false, false, 0, true},
      {"new file through our unicode: I/O", "unicode:" + dir.File("c.mp4"), true, true, 10, false},
      {"written through our unicode: I/O", "unicode:" + dir.File("ours.mp4"), false, true, 10, true},
  };
  if (!device.empty())
    cases.push_back({"a device", device, false, true, 0, true});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedTask task;
    AVFormatContext* oc = nullptr;
    // One mp4 output context serves every case. Its pb is opened, or left unopened, in the way the
    // case calls for.
    ASSERT_GE(av::avformat_alloc_output_context2(&oc, nullptr, "mp4", c.file.c_str()), 0);
    // Join layout: three segments write through entry 0's context, which
    // entry 0 owns with the muxer options; the run's file is entry 0's.
    for (int k = 0; k < 3; ++k) {
      TOutputFile& of = task.Foutput_files.Add();
      if (k == 0) {
        // Entry 0 owns the context. The other entries hold the same pointer without owning it, so
        // the clean-up must free it once.
        of.OwnContext(oc);
        av::av_dict_set(InOut(of.opts), "preload", "0", 0);
      } else {
        of.ctx = oc;
      }
    }
    if (c.replaced) {
      platform::TReplacementFile& replacement = task.Foutput_files[0].replacement;
      platform::TTargetKind kind;
      platform::TReplaceBlock block;
      // The replacement works on the plain path, so the unicode: prefix is removed first.
      const std::string file = StripUnicodePrefix(c.file);
      ASSERT_EQ(replacement.Plan(file, platform::ConsentTo(file), kind, block), 0);
      ASSERT_EQ(replacement.Create(), 0);
      // The context writes to the descriptor of the new file the replacement created.
      ASSERT_EQ(OpenOutputOnDescriptor(oc, replacement.Descriptor()), 0);
    } else if (c.openIO && IsUnicodeURL(c.file)) {
      ASSERT_EQ(OpenUnicodeIO(c.file, AVIO_FLAG_WRITE, nullptr, &oc->pb), 0);
    } else if (c.openIO) {
      // Existing files, the link and the device are opened in the ordinary way, without a
      // replacement.
      ASSERT_GE(av::avio_open2(&oc->pb, c.file.c_str(), AVIO_FLAG_WRITE, nullptr, nullptr), 0);
    }
    if (c.openIO) {
      std::vector<unsigned char> data(size_t(c.bytes), 'x');
      av::avio_write(oc->pb, data.data(), c.bytes);
    }
    // The task never finished, so this is the clean-up of an unfinished run.
    task.Cleanup();
    EXPECT_EQ(task.Foutput_files.Count(), 0);
    std::error_code ec;
    // symlink_status checks the link itself, not its target. The error_code form keeps a missing
    // file from throwing.
    EXPECT_EQ(fs::exists(fs::symlink_status(StripUnicodePrefix(c.file), ec)), c.kept);
    // No file with the .part extension may remain after any case.
    for (const auto& entry : fs::directory_iterator(dir.Path()))
      EXPECT_NE(entry.path().extension(), ".part") << entry.path();
  }
  // Removing or keeping the link never touches the file it points to.
  EXPECT_TRUE(fs::exists(dir.File("target.mp4")));
  // The new file written for this name held 100 bytes, yet the file that existed before keeps its
  // size of 0.
  EXPECT_EQ(fs::file_size(before), 0u);
}

TEST_F(TranscoderTest, CleanupClosesInputsWithTheirOwnIO)
{
  TempDir dir;
  // The space in the name tests that both the plain path and the unicode path open it.
  const std::string file = dir.File("in put.wav");
  ASSERT_TRUE(testing_support::MakeMedia("-f lavfi -i sine=duration=0.2", file));
  ScriptedTask task;
  for (const std::string& url : {file, "unicode:" + file}) {
    SCOPED_TRACE(url);
    AVFormatContext* ic = av::avformat_alloc_context();
    ic->interrupt_callback = {TCustomFFmpeg::ReadInterruptCallback, &task};
    if (IsUnicodeURL(url)) {
      // Unicode I/O gets the input's interrupt callback. The custom I/O flag keeps the format
      // layer from closing a pb it did not open.
      ASSERT_EQ(OpenUnicodeIO(url, AVIO_FLAG_READ, &ic->interrupt_callback, &ic->pb), 0);
      ic->flags |= AVFMT_FLAG_CUSTOM_IO;
    }
    ASSERT_EQ(av::avformat_open_input(&ic, url.c_str(), nullptr, nullptr), 0);
    TInputFile& in = task.AddInputFile();
    if (IsUnicodeURL(url))
      in.custom_io.reset(ic->pb);
    in.ctx.reset(ic);
    in.nb_streams = int(ic->nb_streams);
    TInputStream& ist = task.Finput_streams.Add();
    ist.st = ic->streams[0];
    ist.dec_ctx.reset(av::avcodec_alloc_context3(nullptr));
    ist.decoded_frame.reset(av::av_frame_alloc());
    // The stream's option dictionary is one more allocation that the clean-up must free.
    av::av_dict_set(InOut(ist.opts), "threads", "auto", 0);
  }
  task.Cleanup();
  EXPECT_EQ(task.Finput_files.Count(), 0);
  EXPECT_EQ(task.Finput_streams.Count(), 0);
}

TEST_F(TranscoderTest, AnInputAfterAJoinOutputIsRefused)
{
  ScriptedTask task;
  task.AddInputFile();
  // Join mode is set by hand, as if an output had been opened for a join.
  task.FJoinMode = true;
  try {
    // The refused add throws, and its text, which names the join output, is also stored as
    // LastErrMsg.
    task.AddInputFile();
    FAIL() << "accepted";
  } catch (const FFmpegException& e) {
    EXPECT_EQ(task.LastErrMsg(), e.what());
    EXPECT_NE(std::string(e.what()).find("join output"), std::string::npos);
  }
  // The refused input was not added.
  EXPECT_EQ(task.Finput_files.Count(), 1);
}

TEST_F(TranscoderTest, PostHooks)
{
  ScriptedTask task;
  // Any set call raises the changed flag, even one that leaves the set as it was.
  task.SetPostHooks({phPreview});
  EXPECT_TRUE(task.FPostHooksChanged);
  task.FOutputVideoHook.Previewer = std::make_unique<TPreviewer>();

  task.FPostHooksChanged = false;
  task.SetPostHooks({phPreview, phBitmap});
  // Two hooks give a Bits value of 3.
  EXPECT_EQ(task.PostHooks().Bits(), 3);
  EXPECT_TRUE(task.FPostHooksChanged);
  // While the preview hook stays in the set, the existing previewer is kept.
  EXPECT_NE(task.FOutputVideoHook.Previewer, nullptr);  // preview still on: the window stays

  task.FPostHooksChanged = false;
  task.SetPostHooks({phPreview, phBitmap});  // the same set: nothing but the flag
  EXPECT_TRUE(task.FPostHooksChanged);
  EXPECT_NE(task.FOutputVideoHook.Previewer, nullptr);

  // Dropping the preview hook releases the previewer.
  task.SetPostHooks({phBitmap});
  EXPECT_EQ(task.FOutputVideoHook.Previewer, nullptr);  // preview off: the window goes
  EXPECT_EQ(task.PostHooks(), TPostHooks{phBitmap});

  task.FOutputVideoHook.Previewer = std::make_unique<TPreviewer>();
  task.FOutputVideoHook.preview_last_time = 7;
  // Resetting clears the previewer and the last preview time but keeps the converter.
  ResetPostHookContext(task.FOutputVideoHook);
  EXPECT_EQ(task.FOutputVideoHook.Previewer, nullptr);
  EXPECT_EQ(task.FOutputVideoHook.preview_last_time, 0);
  EXPECT_NE(task.FOutputVideoHook.Converter, nullptr);  // kept
}

TEST_F(TranscoderTest, VideoHookBitsPixelSetsBothConverters)
{
  // Each accepted depth must give both hook converters the same bitmap pixel format as a converter
  // set up alone.
  for (int bits : {8, 15, 16, 24, 32}) {
    ScriptedTask task;
    task.SetVideoHookBitsPixel(bits);
    TFormatConverter alone;
    alone.SetBitsPixel(bits);
    EXPECT_EQ(task.FInputVideoHook->BMPPixFmt(), alone.BMPPixFmt()) << bits;
    EXPECT_EQ(task.FOutputVideoHook.Converter->BMPPixFmt(), alone.BMPPixFmt()) << bits;
  }
  ScriptedTask task;
  try {
    // A depth of 12 is refused with an exception that names the value.
    task.SetVideoHookBitsPixel(12);
    ADD_FAILURE() << "accepted 12";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid BitsPixel 12");
  }
}

}  // namespace
