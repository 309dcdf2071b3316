// Bad inputs and faults through the encoder component: each ends in a clear
// error, never in a crash, a hang or a success notice.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binding/FFLog.h"
#include "encoder/Encoder.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"
#include "support/FuseFolder.h"
#include "support/JoinChild.h"
#include "support/JoinRun.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

const char kJoin[] = "-c:v mpeg4 -c:a aac -b:a 64k -Join";

struct BadInputCase {
  const char* name;
  const char* reason;  // a part of the message
  // Makes the case's files in dir; fills the inputs, the output and options.
  std::function<void(TempDir& dir, std::vector<std::string>& inputs, std::string& output,
                     std::string& options)>
      make;
};

class BadInput : public ::testing::TestWithParam<BadInputCase> {};

TEST_P(BadInput, GivesAClearErrorAndNoSuccess)
{
  Watchdog dog(60, GetParam().name);
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  std::vector<std::string> inputs{JoinClips().Get("clip.mp4")};
  std::string output = dir.File("out.mp4");
  std::string options = kJoin;
  GetParam().make(dir, inputs, output, options);
  const JoinOutcome outcome = RunJoin(inputs, output, options);
  ExpectClearFailure(outcome, GetParam().name, GetParam().reason);
  EXPECT_FALSE(FileExists(output)) << GetParam().name;
}

const BadInputCase kBadInputs[] = {
    {"MissingFile", "No such file or directory",
     [](TempDir& dir, std::vector<std::string>& in, std::string&, std::string&) {
       in.push_back(dir.File("nothing-here.mp4"));
     }},
    {"EmptyFile", "Invalid data found",
     [](TempDir& dir, std::vector<std::string>& in, std::string&, std::string&) {
       WriteFile(dir.File("empty.mp4"), "");
       in.push_back(dir.File("empty.mp4"));
     }},
    {"TextRenamedMp4", "Invalid data found",
     [](TempDir& dir, std::vector<std::string>& in, std::string&, std::string&) {
       std::string text;
       for (int i = 0; i < 200; ++i)
         text += "This is a plain text file, not a movie.\n";
       WriteFile(dir.File("notes.mp4"), text);
       in.push_back(dir.File("notes.mp4"));
     }},
    {"MissingFirstFile", "No such file or directory",
     [](TempDir& dir, std::vector<std::string>& in, std::string&, std::string&) {
       in.insert(in.begin(), dir.File("nothing-here.mp4"));
     }},
    {"OutputFolderMissing", "No such file or directory",
     [](TempDir& dir, std::vector<std::string>& in, std::string& out, std::string&) {
       in.push_back(in[0]);
       out = dir.File("no-such-folder/out.mp4");
     }},
    {"OutputBelowARegularFile", "Not a directory",
     [](TempDir& dir, std::vector<std::string>& in, std::string& out, std::string&) {
       in.push_back(in[0]);
       WriteFile(dir.File("plain"), "x");
       out = dir.File("plain/out.mp4");
     }},
    {"OutputNameTooLong", "File name too long",
     [](TempDir& dir, std::vector<std::string>& in, std::string& out, std::string&) {
       in.push_back(in[0]);
       out = dir.File(std::string(300, 'n') + ".mp4");
     }},
    {"UnknownOption", "Unrecognized option \"no_such_option\"",
     [](TempDir&, std::vector<std::string>& in, std::string&, std::string& options) {
       in.push_back(in[0]);
       options = std::string("-no_such_option 1 ") + kJoin;
     }},
    {"EmptyCodecValue", "Unknown encoder",
     [](TempDir&, std::vector<std::string>& in, std::string&, std::string& options) {
       in.push_back(in[0]);
       options = "-c:a aac -Join -c:v \"\"";
     }},
    {"OptionWithoutValue", "Missing argument for option \"b:v\"",
     [](TempDir&, std::vector<std::string>& in, std::string&, std::string& options) {
       in.push_back(in[0]);
       options = std::string(kJoin) + " -b:v";
     }},
};

INSTANTIATE_TEST_SUITE_P(Robustness, BadInput, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInputCase>& info) {
                           return std::string(info.param.name);
                         });

TEST(Robustness, BadInputOptionsGiveAClearError)
{
  Watchdog dog(60, "bad input options");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("clip.mp4");
  const std::pair<const char*, const char*> cases[] = {
      {"-no_such_input_option 3", "Unrecognized option \"no_such_input_option\""},
      {"-ss", "Missing argument for option \"ss\""},
      {"-f no_such_format", "Unknown input format: \"no_such_format\""},
  };
  for (const auto& [options, reason] : cases) {
    const JoinOutcome outcome = RunJoin({clip, clip}, dir.File("out.mp4"), kJoin, options);
    ExpectClearFailure(outcome, options, reason);
    EXPECT_FALSE(FileExists(dir.File("out.mp4"))) << options;
  }
}

// The words follow the command-line rules: a quote left open runs to the
// end of the text, so the option keeps its value and the join goes on.
TEST(Robustness, AnUnclosedQuoteRunsToTheEndOfTheOptions)
{
  Watchdog dog(60, "unclosed quote");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("clip.mp4");
  const std::string output = dir.File("out.mp4");
  const JoinOutcome outcome =
      RunJoin({clip, clip}, output, std::string(kJoin) + " -metadata \"title=half open");
  ASSERT_EQ(outcome.refused, 0) << outcome.errMsg;
  ASSERT_TRUE(outcome.noticed);
  EXPECT_TRUE(outcome.notice.Finished) << outcome.notice.ExceptionMsg;
  EXPECT_EQ(Probe("-show_entries format_tags=title -of default=nw=1:nk=1", output), "half open");
}

// A file cut in the middle: the join goes on with what could be read.
TEST(Robustness, ATruncatedInputJoinsWhatWasRead)
{
  Watchdog dog(60, "truncated input");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("long.mp4");
  // A fragmented file keeps its index at the front, so the cut part still opens.
  const std::string whole = dir.File("whole.mkv");
  ASSERT_TRUE(MakeMedia(ClipArgs(2), whole));
  const std::string bytes = ReadFile(whole);
  const std::string cut = dir.File("cut.mkv");
  WriteFile(cut, bytes.substr(0, bytes.size() / 2));
  const std::string output = dir.File("out.mp4");
  const JoinOutcome outcome = RunJoin({clip, cut}, output, kJoin);
  ASSERT_EQ(outcome.refused, 0) << outcome.errMsg;
  ASSERT_TRUE(outcome.noticed);
  EXPECT_TRUE(outcome.notice.Finished) << outcome.notice.ExceptionMsg;
  const double duration = ProbeDuration(output);
  EXPECT_GT(duration, 2.2);
  EXPECT_LT(duration, 3.9);
  const size_t frames = PacketTimes(output, "v:0").size();
  EXPECT_GT(frames, 20u);
  EXPECT_LT(frames, 40u);
}

// A still picture is a video of one frame: it joins as a short segment.
TEST(Robustness, APictureFileJoinsAsOneFrame)
{
  Watchdog dog(60, "picture input");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("clip.mp4");
  const std::string output = dir.File("out.mp4");
  const JoinOutcome outcome = RunJoin({clip, JoinClips().Get("picture.png")}, output, kJoin);
  ASSERT_EQ(outcome.refused, 0) << outcome.errMsg;
  ASSERT_TRUE(outcome.noticed);
  EXPECT_TRUE(outcome.notice.Finished) << outcome.notice.ExceptionMsg;
  EXPECT_EQ(PacketTimes(output, "v:0").size(), 11u);
  EXPECT_NEAR(ProbeDuration(output), 1.1, 0.1);
}

// ---- Faults ------------------------------------------------------------

struct StopCase {
  const char* name;
  int atFrame;  // the decoded frame (counted from 1 over the whole join) that stops it
};

class StopDuringJoin : public ::testing::TestWithParam<StopCase> {};

// Stop at a point of the join: the output is one ffprobe opens, or none.
TEST_P(StopDuringJoin, LeavesAReadableOutputOrNone)
{
  Watchdog dog(60, GetParam().name);
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("clip.mp4");
  const std::string output = dir.File("out.mp4");
  TFFEncoder encoder;
  int frames = 0;
  bool noticed = false;
  TTerminateInfo notice;
  encoder.SetOnFrameInputHook([&](void*, TFrameHookInfo*) {
    if (++frames == GetParam().atFrame)
      encoder.Stop(false);
  });
  encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
    if (info.TaskIndex == 0) {
      noticed = true;
      notice = info;
    }
  });
  ASSERT_EQ(encoder.AddTask(clip), 0) << encoder.LastErrMsg();
  ASSERT_EQ(encoder.AddInput(0, clip), 1) << encoder.LastErrMsg();
  ASSERT_GE(encoder.SetOutput(0, output, std::string(kJoin) + " -FrameInputHook", ""), 0)
      << encoder.LastErrMsg();
  encoder.Start(0);
  EXPECT_GE(frames, GetParam().atFrame);
  ASSERT_TRUE(noticed);
  EXPECT_FALSE(notice.Exception) << notice.ExceptionMsg;
  ExpectReadableOrNone(output, 2.1);
}

const StopCase kStops[] = {
    {"FirstFrame", 1},
    {"FirstSegment", 5},
    {"AtTheSwitch", 10},
    {"FirstFrameOfTheSecond", 11},
    {"LastSegment", 16},
    {"LastFrame", 20},
};

INSTANTIATE_TEST_SUITE_P(Robustness, StopDuringJoin, ::testing::ValuesIn(kStops),
                         [](const ::testing::TestParamInfo<StopCase>& info) {
                           return std::string(info.param.name);
                         });

// A Stop from another thread while the caller's thread starts and runs the
// task, landing anywhere from before the task's start to after its end: the
// task is taken once, by its run or by its end without one, and a stop that
// lands between its start and its run still stops that run.
TEST(Robustness, AStopFromAnotherThreadLandsOnceWhereverItComes)
{
  Watchdog dog(120, "stops from another thread");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = JoinClips().Get("clip.mp4");
  // Finely over the start, coarsely to the end.
  for (int delayUs = 0; delayUs <= 80000; delayUs += delayUs < 4000 ? 100 : 4000) {
    SCOPED_TRACE(delayUs);
    TempDir dir;
    const std::string output = dir.File("out.mkv");
    TFFEncoder encoder;
    std::atomic<int> notices{0};
    TTerminateInfo notice;
    encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
      if (info.TaskIndex == 0) {
        ++notices;
        notice = info;
      }
    });
    ASSERT_EQ(encoder.AddTask(clip), 0) << encoder.LastErrMsg();
    ASSERT_GE(encoder.SetOutput(0, output, "-c:v mpeg4 -c:a aac", ""), 0) << encoder.LastErrMsg();
    std::atomic<bool> starting{false};
    std::thread stopper([&] {
      while (!starting)
        std::this_thread::yield();
      std::this_thread::sleep_for(std::chrono::microseconds(delayUs));
      encoder.Stop(false);
    });
    starting = true;
    encoder.Start(0);
    stopper.join();
    encoder.Stop(true);
    EXPECT_LE(notices.load(), 1);
    EXPECT_FALSE(notice.Exception) << notice.ExceptionMsg;
    if (notice.Finished)
      EXPECT_NEAR(StreamEnd(output, "v:0"), 1.0, 0.15);
    else
      ExpectReadableOrNone(output, 1.1);
    encoder.ClearTasks();
  }
}

// Runs one join task on a worker; the caller's step runs until it has ended.
struct ThreadedJoin {
  TFFEncoder encoder;
  std::atomic<bool> ended{false};
  std::atomic<bool> finished{false};
  std::mutex lock;
  std::string exceptionMsg;

  bool Begin(const std::vector<std::string>& inputs, const std::string& output,
             const std::string& options)
  {
    encoder.SetTriggerEventInMainThread(false);
    encoder.SetOnTerminate([this](void*, const TTerminateInfo& info) {
      if (info.TaskIndex == 0) {
        finished = info.Finished;
        std::lock_guard<std::mutex> guard(lock);
        exceptionMsg = info.ExceptionMsg;
      } else if (info.TaskIndex == -1) {
        ended = true;
      }
    });
    EXPECT_EQ(encoder.AddTask(inputs[0]), 0) << encoder.LastErrMsg();
    for (size_t i = 1; i < inputs.size(); ++i)
      EXPECT_EQ(encoder.AddInput(0, inputs[i]), static_cast<int>(i)) << encoder.LastErrMsg();
    EXPECT_GE(encoder.SetOutput(0, output, options, ""), 0) << encoder.LastErrMsg();
    if (::testing::Test::HasFailure())
      return false;
    encoder.Start(1);
    return true;
  }
  void Wait()
  {
    while (!ended)
      platform::SleepMilliseconds(5);
  }
  std::string ExceptionMsg()
  {
    std::lock_guard<std::mutex> guard(lock);
    return exceptionMsg;
  }
};

struct Shape {
  double duration;
  size_t videoPackets;
  size_t audioPackets;
};

Shape ShapeOf(const std::string& file)
{
  return {ProbeDuration(file), PacketTimes(file, "v:0").size(), PacketTimes(file, "a:0").size()};
}

TEST(Robustness, PausingAndResumingManyTimesChangesNothing)
{
  Watchdog dog(120, "pause and resume");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("long.mp4");
  const std::vector<std::string> inputs{clip, clip};
  {
    ThreadedJoin calm;
    ASSERT_TRUE(calm.Begin(inputs, dir.File("calm.mp4"), kJoin));
    calm.Wait();
    ASSERT_TRUE(calm.finished) << calm.ExceptionMsg();
  }
  ThreadedJoin shaken;
  ASSERT_TRUE(shaken.Begin(inputs, dir.File("shaken.mp4"), kJoin));
  for (int i = 0; i < 50 && !shaken.ended; ++i) {
    shaken.encoder.Pause();
    platform::SleepMilliseconds(2);
    shaken.encoder.Resume();
    platform::SleepMilliseconds(1);
  }
  shaken.Wait();
  ASSERT_TRUE(shaken.finished) << shaken.ExceptionMsg();
  EXPECT_FALSE(shaken.encoder.Paused());

  const Shape calm = ShapeOf(dir.File("calm.mp4"));
  const Shape shakenShape = ShapeOf(dir.File("shaken.mp4"));
  EXPECT_NEAR(calm.duration, 4.0, 0.2);
  EXPECT_DOUBLE_EQ(shakenShape.duration, calm.duration);
  EXPECT_EQ(shakenShape.videoPackets, calm.videoPackets);
  EXPECT_EQ(shakenShape.audioPackets, calm.audioPackets);
}

TEST(Robustness, TwoEncodersJoiningAtOnceDoNotInterfere)
{
  Watchdog dog(120, "two encoders");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("clip.mp4");
  const std::string longClip = JoinClips().Get("long.mp4");
  ThreadedJoin first;
  ThreadedJoin second;
  ASSERT_TRUE(first.Begin({clip, clip}, dir.File("first.mp4"), kJoin));
  ASSERT_TRUE(second.Begin({longClip, clip, longClip}, dir.File("second.mkv"),
                           "-c:v mpeg4 -s 80x60 -c:a mp2 -Join"));
  first.Wait();
  second.Wait();
  ASSERT_TRUE(first.finished) << first.ExceptionMsg();
  ASSERT_TRUE(second.finished) << second.ExceptionMsg();

  const std::string a = dir.File("first.mp4");
  const std::string b = dir.File("second.mkv");
  EXPECT_NEAR(ProbeDuration(a), 2.0, 0.2);
  EXPECT_NEAR(ProbeDuration(b), 5.0, 0.2);
  // A segment lasts as long as its sound, which the aac clips decode a
  // little longer than their picture.
  EXPECT_NEAR(double(PacketTimes(a, "v:0").size()), 20, 1);
  EXPECT_NEAR(double(PacketTimes(b, "v:0").size()), 50, 1);
  EXPECT_EQ(ProbeStream(a, "v:0", "width"), "160");
  EXPECT_EQ(ProbeStream(b, "v:0", "width"), "80");
  EXPECT_EQ(ProbeStream(a, "a:0", "codec_name"), "aac");
  EXPECT_EQ(ProbeStream(b, "a:0", "codec_name"), "mp2");
}

// Opening: a task started while paused has taken no step when it is stopped.
TEST(Robustness, AStopWhileStartedPausedEndsWithoutAJoin)
{
  Watchdog dog(60, "stop while paused at the start");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("clip.mp4");
  const std::string output = dir.File("out.mp4");
  WriteFile(output, kEarlierFile);
  ThreadedJoin join;
  std::atomic<int> frames{0};
  join.encoder.SetOnFrameInputHook([&](void*, TFrameHookInfo*) { ++frames; });
  join.encoder.Pause();  // not working yet: no effect
  ASSERT_TRUE(join.Begin({clip, clip}, output, std::string(kJoin) + " -FrameInputHook"));
  join.encoder.Pause();
  platform::SleepMilliseconds(50);
  EXPECT_EQ(frames, 0);
  join.encoder.Stop(true);
  join.Wait();
  EXPECT_FALSE(join.finished);
  EXPECT_EQ(join.ExceptionMsg(), "");
  // No packet was written: the earlier file is as it was, and nothing else is left.
  EXPECT_EQ(ReadFile(output), kEarlierFile);
  EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"out.mp4"});
}

// Stops at moments spread from the start to past the end of an undisturbed
// join land in every phase, the opening and the trailer among them.
TEST(Robustness, AStopAtAnyMomentLeavesAReadableOutputOrNone)
{
  Watchdog dog(120, "stops spread over a join");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("clip.mp4");
  const std::vector<std::string> inputs{clip, clip};
  const int64_t begun = platform::MonotonicMicroseconds();
  {
    ThreadedJoin calm;
    ASSERT_TRUE(calm.Begin(inputs, dir.File("calm.mp4"), kJoin));
    calm.Wait();
    ASSERT_TRUE(calm.finished) << calm.ExceptionMsg();
  }
  const int64_t span = platform::MonotonicMicroseconds() - begun;
  constexpr int kMoments = 12;
  for (int i = 0; i < kMoments; ++i) {
    const int64_t delay = span * i / (kMoments - 2);  // the last two past the end
    const std::string output = dir.File("stopped" + std::to_string(i) + ".mp4");
    ThreadedJoin join;
    ASSERT_TRUE(join.Begin(inputs, output, kJoin));
    std::this_thread::sleep_for(std::chrono::microseconds(delay));
    join.encoder.Stop(true);
    join.Wait();
    EXPECT_EQ(join.ExceptionMsg(), "") << "stop after " << delay << " us";
    ExpectReadableOrNone(output, 2.1);
  }
}

// The usual way: a stop from the application's thread while a worker joins.
TEST(Robustness, AStopFromAnotherThreadLeavesAReadableOutputOrNone)
{
  Watchdog dog(60, "threaded stop");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("long.mp4");
  const std::string output = dir.File("out.mp4");
  ThreadedJoin join;
  std::atomic<int> frames{0};
  join.encoder.SetOnFrameInputHook([&](void*, TFrameHookInfo*) { ++frames; });
  ASSERT_TRUE(join.Begin({clip, clip}, output, std::string(kJoin) + " -FrameInputHook"));
  while (frames < 25 && !join.ended)
    platform::SleepMilliseconds(1);
  join.encoder.Stop(true);
  join.Wait();
  EXPECT_TRUE(join.encoder.Terminated());
  EXPECT_EQ(join.ExceptionMsg(), "");
  ExpectReadableOrNone(output, 4.1);
}

// A stop takes effect within a second; the room beyond is for a loaded
// machine, and more under the sanitizers, still well short of every stall.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr auto kStopTakesEffect = std::chrono::seconds(8);
#else
constexpr auto kStopTakesEffect = std::chrono::seconds(3);
#endif

std::chrono::milliseconds Since(std::chrono::steady_clock::time_point begun)
{
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begun);
}

// The stop ended the run as a stop, soon enough, leaving a readable output or none.
void ExpectStopped(ThreadedJoin& join, std::chrono::steady_clock::time_point stopped, const std::string& output)
{
  join.Wait();
  EXPECT_LT(Since(stopped), kStopTakesEffect);
  EXPECT_EQ(join.ExceptionMsg(), "");
  ExpectReadableOrNone(output, 2.1);
}

// The global logger in detail, its lines to handler, for one scope.
class DetailedLog {
 public:
  explicit DetailedLog(TLogEvent handler) : level_(GlobalLogger()->LogLevel())
  {
    GlobalLogger()->SetLogLevel(llDebug);
    GlobalLogger()->SetOnLog(std::move(handler));
  }
  ~DetailedLog()
  {
    GlobalLogger()->SetOnLog(nullptr);
    GlobalLogger()->SetLogLevel(level_);
  }

 private:
  TLogLevel level_;
};

// Stops through the opening: at delays after the start, and in each step the
// worker tells of before its first picture (the decoders, the video graph,
// the encoders, the header, the stream mapping). Each ends as a stop, never
// as a failure.
TEST(Robustness, AStopThroughTheOpeningIsAStop)
{
  Watchdog dog(120, "stops through the opening");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("clip.mp4");
  for (const int delay : {0, 20, 50, 100, 200, 400}) {
    SCOPED_TRACE("a stop " + std::to_string(delay) + " ms after the start");
    const std::string output = dir.File("after" + std::to_string(delay) + ".mp4");
    ThreadedJoin join;
    ASSERT_TRUE(join.Begin({clip, clip}, output, kJoin));
    platform::SleepMilliseconds(delay);
    const auto stopped = std::chrono::steady_clock::now();
    join.encoder.Stop(true);
    ExpectStopped(join, stopped, output);
  }

  const uint64_t tester = platform::CurrentThreadId();
  for (int step = 1;; ++step) {
    const std::string output = dir.File("step" + std::to_string(step) + ".mp4");
    ThreadedJoin join;
    std::atomic<bool> pictured{false};
    std::atomic<uint64_t> worker{0};
    int told = 0;  // the worker's lines so far; read once the run ended
    std::string at;
    std::chrono::steady_clock::time_point stopped;
    join.encoder.SetOnFrameInputHook([&](void*, TFrameHookInfo*) { pictured = true; });
    {
      const DetailedLog log([&](void*, uint64_t thread, TLogLevel, const std::string& line) {
        // The worker logs first; a dump's indented lines are one moment with its head.
        uint64_t none = 0;
        if (thread == tester || pictured || line.empty() || line[0] == ' ' ||
            (!worker.compare_exchange_strong(none, thread) && thread != worker))
          return;
        if (++told == step) {
          at = line;
          stopped = std::chrono::steady_clock::now();
          join.encoder.Stop(false);
        }
      });
      ASSERT_TRUE(join.Begin({clip, clip}, output, std::string(kJoin) + " -FrameInputHook"));
      join.Wait();
    }
    if (told < step)
      break;  // every step had its stop
    SCOPED_TRACE("a stop at \"" + at + "\"");
    ExpectStopped(join, stopped, output);
    EXPECT_FALSE(join.finished);
  }
}

// A step that waits on something outside the run ends at a stop, as a stop:
// the opening of a pipe output whose reader has not come, a write to one
// whose reader reads nothing, and a read from a pipe input whose writer
// has stopped writing without leaving.
TEST(Robustness, AStopEndsAStepThatWaitsOutsideTheRun)
{
  Watchdog dog(60, "stops of waiting steps");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string noisy = JoinClips().Get("noisy.mp4");
  const std::string clip = JoinClips().Get("clip.mkv");
  enum class TWait { ForAReader, ForRoom, ForMoreToRead };
  for (const TWait wait : {TWait::ForAReader, TWait::ForRoom, TWait::ForMoreToRead}) {
    SCOPED_TRACE(wait == TWait::ForAReader ? "no reader" : wait == TWait::ForRoom ? "a reader that reads nothing"
                                                                                   : "a writer that writes no more");
    TempDir dir;
    const std::string fifo = dir.File("pipe.mkv");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::vector<std::string> inputs{noisy, noisy};
    std::string output = fifo;
    int reader = -1;
    std::thread writer;
    std::atomic<bool> written{false};
    std::atomic<bool> release{false};
    if (wait == TWait::ForRoom) {
      reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      ASSERT_GE(reader, 0);
    } else if (wait == TWait::ForMoreToRead) {
      inputs = {fifo, clip};
      output = dir.File("out.mkv");
      // The whole clip, then the pipe held open.
      writer = std::thread([&] { WriteIntoPipe(fifo, ReadFile(clip), release, true, &written); });
    }
    ThreadedJoin join;
    const bool begun = join.Begin(inputs, output, "-c:v mpeg4 -q:v 1 -c:a aac -Join");
    if (begun && wait == TWait::ForRoom) {
      // Until the pipe is full and the join waits to write more (a slow
      // build may pause between writes long before the pipe is full).
      int held = 0;
      for (int before = -1, i = 0; i < 400 && !join.ended && (held <= 32768 || held != before); ++i) {
        before = held;
        platform::SleepMilliseconds(50);
        EXPECT_EQ(::ioctl(reader, FIONREAD, &held), 0);
      }
      EXPECT_GT(held, 32768);
    }
    for (int i = 0; begun && wait == TWait::ForMoreToRead && !written && i < 500; ++i)
      platform::SleepMilliseconds(10);
    if (begun) {
      platform::SleepMilliseconds(200);
      EXPECT_FALSE(join.ended);
      const auto stopped = std::chrono::steady_clock::now();
      join.encoder.Stop(true);
      join.Wait();
      EXPECT_LT(Since(stopped), kStopTakesEffect);
      EXPECT_FALSE(join.finished);
      EXPECT_EQ(join.ExceptionMsg(), "");
      if (wait == TWait::ForMoreToRead)
        ExpectReadableOrNone(output, 1.1);
    }
    release = true;
    if (writer.joinable())
      writer.join();
    if (reader >= 0)
      ::close(reader);
  }
}

// A call that the system holds, on a descriptor of FFmpeg's own pipe
// protocol, which no time-out slices: a stop breaks it off all the same, and
// so does its time-out. A write to a pipe whose reader reads nothing, and a
// read from one whose writer gave a clip and then stays quiet, both for as
// long as the test runs.
TEST(Robustness, AStopOrATimeOutBreaksOffACallTheSystemHolds)
{
  Watchdog dog(90, "held calls broken off");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string noisy = JoinClips().Get("noisy.mp4");
  const std::string clip = JoinClips().Get("clip.mkv");
  const struct {
    const char* name;
    bool writing;
    bool timeOut;  // broken off by its time-out (a second), else by a stop
  } cases[] = {
      {"a stop of a write to a pipe nobody reads", true, false},
      {"a stop of a read from a pipe whose writer is quiet", false, false},
      {"the time-out of a write to a pipe nobody reads", true, true},
      {"the time-out of a read from a pipe whose writer is quiet", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const std::string url = "pipe:" + std::to_string(ends[c.writing ? 1 : 0]);
    std::atomic<bool> release{false};
    std::atomic<bool> written{false};
    std::thread writer;
    std::vector<std::string> inputs{noisy, noisy};
    std::string output = url;
    std::string options = "-f matroska -c:v mpeg4 -q:v 1 -c:a aac -Join";
    if (c.writing) {
      ::fcntl(ends[0], F_SETPIPE_SZ, 4096);  // full soon
    } else {
      inputs = {url, clip};
      output = dir.File("out.mkv");
      options = "-c:v mpeg4 -c:a aac -Join";
      writer = std::thread([&] {
        WriteIntoPipe("/proc/self/fd/" + std::to_string(ends[1]), ReadFile(clip), release, true, &written);
      });
    }
    ThreadedJoin join;
    if (c.timeOut) {
      join.encoder.SetWriteTimeout(c.writing ? 1000 : 0);
      join.encoder.SetReadTimeout(c.writing ? 0 : 1000);
    }
    const auto begun = std::chrono::steady_clock::now();
    ASSERT_TRUE(join.Begin(inputs, output, options));
    if (c.writing) {
      // Until the pipe takes no more.
      int held = 0;
      for (int same = 0, i = 0; i < 200 && same < 3 && !join.ended; ++i) {
        const int before = held;
        platform::SleepMilliseconds(100);
        EXPECT_EQ(::ioctl(ends[0], FIONREAD, &held), 0);
        same = held > 0 && held == before ? same + 1 : 0;
      }
      EXPECT_GT(held, 0);
    }
    for (int i = 0; !c.writing && !written && i < 500; ++i)
      platform::SleepMilliseconds(10);
    if (c.timeOut) {
      // A second to wait, and the room for a loaded machine.
      for (int i = 0; i < 1000 && !join.ended; ++i)
        platform::SleepMilliseconds(10);
      EXPECT_TRUE(join.ended) << "the time-out did not break the call off";
      EXPECT_LT(Since(begun), std::chrono::seconds(10));
      join.Wait();
      EXPECT_FALSE(join.finished);
      EXPECT_NE(join.ExceptionMsg().find(c.writing ? "Writing the output " + url + " timed out"
                                                   : "Reading input file #0 (" + url + ") timed out"),
                std::string::npos)
          << join.ExceptionMsg();
    } else {
      platform::SleepMilliseconds(300);  // the worker waits in the system by now
      EXPECT_FALSE(join.ended);
      const auto stopped = std::chrono::steady_clock::now();
      join.encoder.Stop(true);
      EXPECT_LT(Since(stopped), kStopTakesEffect);
      join.Wait();
      EXPECT_FALSE(join.finished);
      EXPECT_EQ(join.ExceptionMsg(), "");
      if (!c.writing)
        ExpectReadableOrNone(output, 1.1);
    }
    release = true;
    if (writer.joinable())
      writer.join();
    join.Wait();
    ::close(ends[0]);
    ::close(ends[1]);
  }
}

// H.264 clips, whose decoder holds pictures back (a frame per codec thread
// and its reordering): what a stop leaves in it must still be written.
std::string H264Clip()
{
  static FixtureSet set([](const std::string&, const std::string& path) {
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -f lavfi -i sine=frequency=440:duration=3 "
              "-c:v libx264 -preset ultrafast -c:a aac -shortest",
              path);
  });
  return set.Get("h264.mp4");
}

// A stop in the first clip, at the switch and in the second: the part's
// picture ends within a frame of its sound.
TEST(Robustness, AStoppedPartOfH264ClipsEndsPictureAndSoundTogether)
{
  Watchdog dog(120, "stopped h264 join");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = H264Clip();
  for (const int atFrame : {20, 75, 110}) {
    SCOPED_TRACE("a stop at decoded picture " + std::to_string(atFrame));
    const std::string output = dir.File("stopped" + std::to_string(atFrame) + ".mp4");
    TFFEncoder encoder;
    int frames = 0;
    encoder.SetOnFrameInputHook([&](void*, TFrameHookInfo*) {
      if (++frames == atFrame)
        encoder.Stop(false);
    });
    ASSERT_EQ(encoder.AddTask(clip), 0) << encoder.LastErrMsg();
    ASSERT_EQ(encoder.AddInput(0, clip), 1) << encoder.LastErrMsg();
    ASSERT_GE(encoder.SetOutput(0, output, std::string(kJoin) + " -FrameInputHook", ""), 0) << encoder.LastErrMsg();
    encoder.Start(0);
    ASSERT_TRUE(FileExists(output));
    const double picture = StreamEnd(output, "v:0");
    const double sound = StreamEnd(output, "a:0");
    EXPECT_GT(picture, 0.5);
    EXPECT_LT(picture, 5.5);
    EXPECT_NEAR(picture, sound, 0.04) << "picture ends at " << picture << " s, sound at " << sound << " s";
  }
}

// A clip of 1 s with pictures at 25 a second and sound, and inputs of one
// kind alone: "sound.m4a" and "pictures.mp4" (2 s each).
std::string OneKindJoinClip(const std::string& name)
{
  static FixtureSet set([](const std::string& file, const std::string& path) {
    if (file == "sound.m4a")
      MakeMedia("-f lavfi -i sine=frequency=660:duration=2 -c:a aac", path);
    else if (file == "pictures.mp4")
      MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v mpeg4", path);
    else
      MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i sine=frequency=440:duration=1 "
                "-c:v mpeg4 -c:a aac -shortest",
                path);
  });
  return set.Get(name);
}

// A stop inside an input of one kind alone (first, in the middle, last):
// its span keeps its missing kind filled as a finished join fills it
// (black, silence), so the part's pictures end with its sound. A part that
// has no picture yet is not kept.
TEST(Robustness, AStopInsideAnInputOfOneKindEndsPictureAndSoundTogether)
{
  Watchdog dog(180, "stops inside an input of one kind");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = OneKindJoinClip("clip.mp4");
  constexpr double kFrame = 1.0 / 25;
  for (const char* ext : {"mkv", "mp4", "3gp"}) {
    for (const char* lone : {"sound.m4a", "pictures.mp4"}) {
      for (const char* place : {"first", "middle", "last"}) {
        SCOPED_TRACE(std::string(lone) + " " + place + " into ." + ext);
        const std::string other = OneKindJoinClip(lone);
        const std::vector<std::string> inputs = place[0] == 'f'   ? std::vector<std::string>{other, clip}
                                                : place[0] == 'm' ? std::vector<std::string>{clip, other, clip}
                                                                  : std::vector<std::string>{clip, other};
        // A second into the input of one kind.
        const double stopAt = (place[0] == 'f' ? 0 : 1) + 1.0;
        const bool kept = !(place[0] == 'f' && lone[0] == 's');
        const std::string output = dir.File(std::string("out.") + ext);
        WriteFile(output, kEarlierFile);
        TFFEncoder encoder;
        std::atomic<bool> stopped{false};
        const auto stopAtTime = [&](int64_t pts) {
          if (double(pts) / 1e6 >= stopAt && !stopped.exchange(true))
            encoder.Stop(false);
        };
        encoder.SetOnAudioHook(
            [&](void*, int, int64_t pts, uint8_t*, int, int, int, AVSampleFormat) { stopAtTime(pts); });
        encoder.SetOnFrameInputHook([&](void*, TFrameHookInfo* info) { stopAtTime(info->PTS); });
        bool noticed = false;
        TTerminateInfo notice;
        encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
          if (info.TaskIndex == 0) {
            noticed = true;
            notice = info;
          }
        });
        ASSERT_EQ(encoder.AddTask(inputs[0]), 0) << encoder.LastErrMsg();
        for (size_t i = 1; i < inputs.size(); ++i)
          ASSERT_EQ(encoder.AddInput(0, inputs[i]), int(i)) << encoder.LastErrMsg();
        ASSERT_GE(encoder.SetOutput(0, output, std::string(kJoin) + " -AudioHook -FrameInputHook", ""), 0)
            << encoder.LastErrMsg();
        encoder.Start(0);
        ASSERT_TRUE(noticed);
        EXPECT_TRUE(stopped);
        EXPECT_FALSE(notice.Finished);
        EXPECT_FALSE(notice.Exception) << notice.ExceptionMsg;
        if (!kept) {
          EXPECT_EQ(notice.SavedFileName, "");
          EXPECT_EQ(ReadFile(output), kEarlierFile);
          continue;
        }
        EXPECT_EQ(notice.SavedFileName, output);
        const double picture = StreamEnd(output, "v:0");
        const double sound = StreamEnd(output, "a:0");
        // The part reaches into the input, and stops short of its end.
        EXPECT_GT(std::max(picture, sound), stopAt - 0.2);
        EXPECT_LT(std::max(picture, sound), stopAt + 0.9);
        EXPECT_NEAR(picture, sound, kFrame + 0.001)
            << "picture ends at " << picture << " s, sound at " << sound << " s";
        EXPECT_EQ(DecodeErrors(output), "");
      }
    }
  }
}

// A stop in the first tenth of a second over a file the caller agreed to
// replace: the earlier file stays as it was, or a part with pictures takes
// its place; never sound alone.
TEST(Robustness, AStopRightAfterTheStartKeepsTheEarlierFileOrAPartWithPictures)
{
  Watchdog dog(120, "early stops over an agreed file");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = H264Clip();
  for (int delay = 0; delay <= 100; delay += 10) {
    SCOPED_TRACE("a stop " + std::to_string(delay) + " ms after the start");
    TempDir dir;
    const std::string output = dir.File("out.mp4");
    WriteFile(output, kEarlierFile);
    ThreadedJoin join;
    std::atomic<bool> noticed{false};
    std::string saved;
    join.encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
      if (info.TaskIndex == 0)
        saved = info.SavedFileName;
      else if (info.TaskIndex == -1)
        noticed = true;
    });
    join.encoder.SetTriggerEventInMainThread(false);
    ASSERT_EQ(join.encoder.AddTask(clip), 0) << join.encoder.LastErrMsg();
    ASSERT_EQ(join.encoder.AddInput(0, clip), 1) << join.encoder.LastErrMsg();
    ASSERT_GE(join.encoder.SetOutput(0, output, kJoin, ""), 0) << join.encoder.LastErrMsg();
    join.encoder.Start(1);
    platform::SleepMilliseconds(delay);
    join.encoder.Stop(true);
    while (!noticed)
      platform::SleepMilliseconds(5);
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"out.mp4"});
    if (ReadFile(output) == kEarlierFile) {
      EXPECT_EQ(saved, "");
      continue;
    }
    EXPECT_EQ(saved, output);
    EXPECT_GE(PacketTimes(output, "v:0").size(), 1u) << "a part without pictures";
    EXPECT_NEAR(StreamEnd(output, "v:0"), StreamEnd(output, "a:0"), 0.04);
  }
}

// A stop that comes with the first sound of a clip whose picture starts a
// second later: where the output has pictures the part would hold sound
// alone, so it is not kept, the earlier file stays as it was and nothing is
// said to be saved. A sound-only output keeps its part of sound.
TEST(Robustness, AStoppedPartWithoutPicturesIsNotKept)
{
  Watchdog dog(60, "a stopped part without pictures");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string late = dir.File("late.mkv");
  ASSERT_TRUE(MakeMedia("-f lavfi -i sine=frequency=440:duration=3 -itsoffset 1 -f lavfi -i "
                        "testsrc=size=160x120:rate=25:duration=2 -map 0:a -map 1:v -c:v mpeg4 -c:a aac",
                        late));
  const struct {
    const char* name;
    std::string options;
    bool kept;
  } cases[] = {
      {"an output with pictures", kJoin, false},
      {"a sound-only output", "-vn -c:a aac -b:a 64k -Join", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir.File("out.mp4");
    WriteFile(output, kEarlierFile);
    TFFEncoder encoder;
    std::atomic<int> sounds{0};
    bool noticed = false;
    TTerminateInfo notice;
    encoder.SetOnAudioHook([&](void*, int, int64_t, uint8_t*, int, int, int, AVSampleFormat) {
      if (++sounds == 1)
        encoder.Stop(false);
    });
    encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
      if (info.TaskIndex == 0) {
        noticed = true;
        notice = info;
      }
    });
    ASSERT_EQ(encoder.AddTask(late), 0) << encoder.LastErrMsg();
    ASSERT_EQ(encoder.AddInput(0, late), 1) << encoder.LastErrMsg();
    ASSERT_GE(encoder.SetOutput(0, output, c.options + " -AudioHook", ""), 0) << encoder.LastErrMsg();
    encoder.Start(0);
    ASSERT_TRUE(noticed);
    EXPECT_GE(sounds, 1);
    EXPECT_FALSE(notice.Finished);
    EXPECT_FALSE(notice.Exception) << notice.ExceptionMsg;
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"late.mkv", "out.mp4"}));
    if (c.kept) {
      EXPECT_EQ(notice.SavedFileName, output);
      EXPECT_GE(PacketTimes(output, "a:0").size(), 1u) << "a part without sound";
      EXPECT_TRUE(PacketTimes(output, "v").empty());
    } else {
      EXPECT_EQ(notice.SavedFileName, "");
      EXPECT_EQ(ReadFile(output), kEarlierFile);
    }
  }
}

// ---- A FUSE folder that stalls ----------------------------------------

// A FUSE folder makes no unnamed files and takes no rename flags nor hard
// links: the join is still put at a free name, or over the agreed file.
TEST(Robustness, AJoinIntoAFuseFolderIsPutInPlace)
{
  Watchdog dog(60, "a join into a FUSE folder");
  ASSERT_TRUE(LoadMediaLibraries());
  FuseFolder fuse;
  if (!fuse.Unavailable().empty())
    GTEST_SKIP() << "no FUSE folder on this machine: " << fuse.Unavailable();
  const std::string clip = JoinClips().Get("clip.mp4");
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an agreed file" : "at a free name");
    const std::string output = fuse.File(earlier ? "over.mkv" : "free.mkv");
    if (earlier)
      WriteFile(output, kEarlierFile);
    const JoinOutcome outcome = RunJoin({clip, clip}, output, kJoin);
    ASSERT_EQ(outcome.refused, 0) << outcome.errMsg;
    ASSERT_TRUE(outcome.noticed);
    EXPECT_TRUE(outcome.notice.Finished) << outcome.notice.ExceptionMsg;
    EXPECT_EQ(outcome.notice.SavedFileName, output);
    EXPECT_NEAR(ProbeDuration(output), 2.0, 0.2);
  }
  EXPECT_EQ(FilesIn(fuse.Path()), (std::vector<std::string>{"free.mkv", "over.mkv"}));
}

// A stall of the FUSE folder under a join: a write of its output, or a
// read of an input that lies there.
struct FuseStall {
  const char* name;
  FuseFolder::TStallKind kind;
  FuseFolder::TInterrupts interrupts;
  int seconds;
};

std::string StallName(const ::testing::TestParamInfo<FuseStall>& info)
{
  return info.param.name;
}

void PrintTo(const FuseStall& stall, std::ostream* out)
{
  *out << stall.name;
}

// Begins a join whose write of out.mkv (over an earlier file) or read of
// its second input stalls in the FUSE folder; true once the worker waits
// in the stalled call.
bool BeginStalledJoin(ThreadedJoin& join, FuseFolder& fuse, const TempDir& dir, const FuseStall& stall,
                      std::vector<std::string>& inputs, std::string& output)
{
  const std::string noisy = JoinClips().Get("noisy.mp4");
  inputs = {noisy, noisy};
  if (stall.kind == FuseFolder::skWrite) {
    output = fuse.File("out.mkv");
    // Past the header and the first pictures.
    fuse.Stall(FuseFolder::skWrite, stall.seconds, 64 * 1024, stall.interrupts);
  } else {
    output = dir.File("out.mkv");
    inputs[1] = fuse.File("in.mp4");
    WriteFile(inputs[1], ReadFile(noisy));
  }
  WriteFile(output, kEarlierFile);
  if (!join.Begin(inputs, output, "-c:v mpeg4 -q:v 1 -c:a aac -Join"))
    return false;
  // The set-up has opened the input on this thread: what the run reads of
  // it beyond that stalls.
  if (stall.kind == FuseFolder::skRead)
    fuse.Stall(FuseFolder::skRead, stall.seconds, 0, stall.interrupts);
  return fuse.WaitForStall(20000);
}

// Where a stalled write was given up, the earlier file is as it was and no
// hidden file is left; a stopped read leaves a readable part or none.
void ExpectNoHarm(const FuseStall& stall, const std::string& output)
{
  if (stall.kind == FuseFolder::skWrite) {
    EXPECT_TRUE(ReadFile(output) == kEarlierFile) << "the earlier file was changed";
    EXPECT_EQ(FilesIn(std::filesystem::path(output).parent_path().string()), std::vector<std::string>{"out.mkv"});
  } else {
    ExpectReadableOrNone(output, 2.1);
  }
}

// The log's lines that start with start and hold each of the other texts.
int LinesSaying(CapturedLog& log, const std::string& start, const std::string& also = "",
                const std::string& andAlso = "")
{
  int n = 0;
  for (const auto& line : log.Lines()) {
    if (line.msg.compare(0, start.size(), start) == 0 && line.msg.find(also) != std::string::npos &&
        line.msg.find(andAlso) != std::string::npos)
      ++n;
  }
  return n;
}

// A FUSE folder for one stall of a table; the test is skipped where the
// machine has none.
class FuseStallTest : public ::testing::TestWithParam<FuseStall> {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(LoadMediaLibraries());
    if (!fuse.Unavailable().empty())
      GTEST_SKIP() << "no FUSE folder on this machine: " << fuse.Unavailable();
  }

  const FuseStall& stall = GetParam();
  Watchdog dog{90, stall.name};
  TempDir dir;
  FuseFolder fuse;
  CapturedLog log;
};

class StalledFuseCall : public FuseStallTest {};

// A stop while the worker waits in a stalled request: where the request
// takes the kernel's interrupt, Stop returns at once; where the kernel holds
// it, Stop returns when the stall ends, and the log says what it waited for.
// Either way the run ends as a stop.
TEST_P(StalledFuseCall, AStopEndsTheRunAsAStop)
{
  ThreadedJoin join;
  std::vector<std::string> inputs;
  std::string output;
  ASSERT_TRUE(BeginStalledJoin(join, fuse, dir, stall, inputs, output)) << "no call stalled";
  const auto stalled = std::chrono::steady_clock::now();
  platform::SleepMilliseconds(300);
  EXPECT_FALSE(join.ended);
  const auto stopped = std::chrono::steady_clock::now();
  join.encoder.Stop(true);
  // The run has ended: its output is as it stays.
  ExpectNoHarm(stall, output);
  EXPECT_GE(fuse.Interrupts(), 1);
  const bool held = stall.interrupts == FuseFolder::iIgnore;
  if (held) {
    EXPECT_GT(Since(stalled), std::chrono::seconds(stall.seconds) - std::chrono::milliseconds(500));
    EXPECT_LT(Since(stalled), std::chrono::seconds(stall.seconds) + kStopTakesEffect);
  } else {
    EXPECT_LT(Since(stopped), kStopTakesEffect);
  }
  join.Wait();
  EXPECT_FALSE(join.finished);
  EXPECT_EQ(join.ExceptionMsg(), "");

  const bool writing = stall.kind == FuseFolder::skWrite;
  EXPECT_EQ(LinesSaying(log, std::string("The system held a ") + (writing ? "write to output" : "read of input"),
                        (writing ? output : inputs[1]) + ") ", "after the stop had it broken off"),
            held ? 1 : 0)
      << "the log of what the run waited for";
}

const FuseStall kFuseStalls[] = {
    {"AWriteThatTakesInterrupts", FuseFolder::skWrite, FuseFolder::iAnswer, 20},
    {"AWriteTheKernelHolds", FuseFolder::skWrite, FuseFolder::iIgnore, 8},
    {"AReadThatTakesInterrupts", FuseFolder::skRead, FuseFolder::iAnswer, 20},
    {"AReadTheKernelHolds", FuseFolder::skRead, FuseFolder::iIgnore, 8},
};

INSTANTIATE_TEST_SUITE_P(Robustness, StalledFuseCall, ::testing::ValuesIn(kFuseStalls), StallName);

// A time-out of a second breaks off a stalled write or read long before the
// stall ends, and ends the run as a failure that names it.
class StalledFuseCallTimedOut : public FuseStallTest {};

TEST_P(StalledFuseCallTimedOut, EndsLongBeforeTheStall)
{
  ThreadedJoin join;
  const bool writing = stall.kind == FuseFolder::skWrite;
  join.encoder.SetWriteTimeout(writing ? 1000 : 0);
  join.encoder.SetReadTimeout(writing ? 0 : 1000);
  std::vector<std::string> inputs;
  std::string output;
  ASSERT_TRUE(BeginStalledJoin(join, fuse, dir, stall, inputs, output)) << "no call stalled";
  const auto stalled = std::chrono::steady_clock::now();
  while (!join.ended && Since(stalled) < std::chrono::seconds(stall.seconds))
    platform::SleepMilliseconds(10);
  // A second to wait, and the room for a loaded machine.
  EXPECT_LT(Since(stalled), std::chrono::seconds(10)) << "the time-out did not end the run";
  join.Wait();
  EXPECT_GE(fuse.Interrupts(), 1);
  EXPECT_GE(LinesSaying(log, writing ? "connecting/writing timeout" : "connecting/reading timeout"), 1);
  // Either way the run fails and says why: a join without the rest of its
  // input is no finished join.
  EXPECT_FALSE(join.finished);
  EXPECT_NE(join.ExceptionMsg().find(writing ? "Writing the output " + output + " timed out"
                                             : "Reading input file #1 (" + inputs[1] + ") timed out"),
            std::string::npos)
      << join.ExceptionMsg();
  EXPECT_TRUE(ReadFile(output) == kEarlierFile) << "the earlier file was changed";
}

const FuseStall kTimedOutFuseStalls[] = {
    {"AWrite", FuseFolder::skWrite, FuseFolder::iAnswer, 20},
    {"ARead", FuseFolder::skRead, FuseFolder::iAnswer, 20},
};

INSTANTIATE_TEST_SUITE_P(Robustness, StalledFuseCallTimedOut, ::testing::ValuesIn(kTimedOutFuseStalls),
                         StallName);

// A FUSE folder whose unlinks and renames stall under a join written there
// over an earlier file: a stop at the first sound, before any picture, so
// that the unfinished file is removed, or a join that ends and is put in
// place, with a write time-out of a second. Where the request takes the kernel's
// interrupt, the removal or the placing is broken off as a write is; where
// the kernel holds it, the run waits and the log says for what. Either way
// the earlier file stays unless a whole join took its place.
struct FolderStall {
  const char* name;
  FuseFolder::TInterrupts interrupts;
  int seconds;
  bool stop;  // at the first sound; else the join ends
};

void PrintTo(const FolderStall& stall, std::ostream* out)
{
  *out << stall.name;
}

class StalledFolder : public ::testing::TestWithParam<FolderStall> {};

TEST_P(StalledFolder, EndsTheRunOrSaysWhatItWaitedFor)
{
  const FolderStall& c = GetParam();
  Watchdog dog(90, c.name);
  ASSERT_TRUE(LoadMediaLibraries());
  FuseFolder fuse;
  if (!fuse.Unavailable().empty())
    GTEST_SKIP() << "no FUSE folder on this machine: " << fuse.Unavailable();
  TempDir dir;
  CapturedLog log;
  const std::string clip = JoinClips().Get("clip.mp4");
  // Its sound starts a second before its picture.
  const std::string late = dir.File("late.mkv");
  ASSERT_TRUE(MakeMedia("-f lavfi -i sine=frequency=440:duration=2 -itsoffset 1 -f lavfi -i "
                        "testsrc=size=160x120:rate=25:duration=1 -map 0:a -map 1:v -c:v mpeg4 -c:a aac",
                        late));
  const std::string output = fuse.File("out.mkv");
  WriteFile(output, kEarlierFile);
  fuse.Stall(FuseFolder::skNames, c.seconds, 0, c.interrupts);
  ThreadedJoin join;
  join.encoder.SetWriteTimeout(1000);
  std::atomic<int> sounds{0};
  std::chrono::steady_clock::time_point stopped{};
  join.encoder.SetOnAudioHook([&](void*, int, int64_t, uint8_t*, int, int, int, AVSampleFormat) {
    if (c.stop && ++sounds == 1) {
      stopped = std::chrono::steady_clock::now();
      join.encoder.Stop(false);
    }
  });
  const auto begun = std::chrono::steady_clock::now();
  ASSERT_TRUE(join.Begin({late, clip}, output, std::string(kJoin) + " -AudioHook"));
  join.Wait();
  const auto ended = std::chrono::steady_clock::now();

  const bool held = c.interrupts == FuseFolder::iIgnore;
  const auto since = ended - (c.stop ? stopped : begun);
  if (held) {
    EXPECT_GT(ended - begun, std::chrono::seconds(c.seconds) - std::chrono::milliseconds(500));
    EXPECT_LT(since, std::chrono::seconds(c.seconds) + kStopTakesEffect);
  } else {
    EXPECT_LT(since, c.stop ? kStopTakesEffect : std::chrono::seconds(10)) << "the stalled call was not broken off";
  }
  EXPECT_GE(fuse.Interrupts(), 1);
  const std::string what = c.stop ? "the removal of unfinished" : "the placing of finished";
  EXPECT_EQ(LinesSaying(log, "The system held " + what + " output file #0 (" + output + ") ",
                        c.stop ? "after the stop had it broken off" : "after the time-out had it broken off"),
            held ? 1 : 0)
      << "the log of what the run waited for";
  if (c.stop || !held) {
    EXPECT_FALSE(join.finished);
    EXPECT_EQ(join.ExceptionMsg(), c.stop ? "" : "Could not put the finished output file #0 in place as " + output +
                                                     ": its folder gave no answer within the write time-out (1000 ms).");
    EXPECT_TRUE(ReadFile(output) == kEarlierFile) << "the earlier file was changed";
  } else {
    EXPECT_TRUE(join.finished) << join.ExceptionMsg();
    EXPECT_NEAR(ProbeDuration(output), 3.0, 0.2);
  }
  // A removal broken off leaves the unfinished file under its hidden name,
  // which a later run in the folder clears; nothing else is left.
  fuse.Calm(FuseFolder::skNames);
  const auto hiddenFiles = [&] {
    const std::vector<std::string> names = FilesIn(fuse.Path());
    return std::count_if(names.begin(), names.end(), [](const std::string& name) { return name[0] == '.'; });
  };
  EXPECT_EQ(hiddenFiles(), held ? 0 : 1);
  const JoinOutcome later = RunJoin({clip}, fuse.File("later.mkv"), kJoin);
  EXPECT_TRUE(later.notice.Finished) << later.notice.ExceptionMsg;
  EXPECT_EQ(hiddenFiles(), 0);
  EXPECT_EQ(FilesIn(fuse.Path()), (std::vector<std::string>{"later.mkv", "out.mkv"}));
}

const FolderStall kFolderStalls[] = {
    {"AStopsRemovalThatTakesInterrupts", FuseFolder::iAnswer, 20, true},
    {"AStopsRemovalTheKernelHolds", FuseFolder::iIgnore, 3, true},
    {"APlacingThatTakesInterrupts", FuseFolder::iAnswer, 20, false},
    {"APlacingTheKernelHolds", FuseFolder::iIgnore, 3, false},
};

INSTANTIATE_TEST_SUITE_P(Robustness, StalledFolder, ::testing::ValuesIn(kFolderStalls),
                         [](const ::testing::TestParamInfo<FolderStall>& info) {
                           return std::string(info.param.name);
                         });

// Writes bytes into a pipe's write end fd and closes it; with hold, only
// once release comes (or 15 s passed).
void FeedPipe(int fd, const std::string& bytes, bool hold, const std::atomic<bool>& release)
{
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      break;  // the reader is gone
    done += size_t(n);
  }
  for (int i = 0; hold && i < 1500 && !release; ++i)
    platform::SleepMilliseconds(10);
  ::close(fd);
}

// A program that runs the engine and has its own use of SIGRTMIN+4, the
// signal the engine would break held calls off with: a handler installed
// before the run, one installed during it, or the default action set back
// during it. A read the system holds (FFmpeg's own pipe protocol, whose
// writer gives a clip and goes quiet) is still broken off at its time-out
// and fails the run, the engine never calls the program's handler, and
// the program lives on.
TEST(Robustness, AProgramsOwnUseOfTheBreakSignalKeepsTheBreak)
{
  Watchdog dog(90, "the program's own use of the break signal");
  const std::string clip = JoinClips().Get("clip.mkv");
  for (const char* handler : {"before", "later", "default"}) {
    SCOPED_TRACE(std::string("the program's handler: ") + handler);
    TempDir dir;
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    ::fcntl(ends[0], F_SETFD, 0);  // for the child
    const std::string url = "pipe:" + std::to_string(ends[0]);
    const std::string output = dir.File("out.mkv");
    const auto begun = std::chrono::steady_clock::now();
    JoinChild child({"-read_timeout", "1000", "-break_handler", handler, output, "-c:v mpeg4 -c:a aac", url});
    ::close(ends[0]);
    // The clip, then nothing until the run is long past its time-out.
    std::atomic<bool> release{false};
    std::thread writer([&, fd = ends[1]] { FeedPipe(fd, ReadFile(clip), true, release); });
    const std::string calls = child.ReadLine();
    const ChildOutcome outcome = ChildEnd(child);
    release = true;
    writer.join();
    EXPECT_LT(Since(begun), std::chrono::seconds(10)) << "the held read was not broken off";
    EXPECT_EQ(calls, "handler 0");
    EXPECT_TRUE(outcome.exception);
    EXPECT_NE(outcome.message.find("Reading input file #0 (" + url + ") timed out"), std::string::npos)
        << outcome.message;
    EXPECT_FALSE(FileExists(output));
  }
}

// ---- An input that stops giving data -----------------------------------

// 12 s whose pictures compress badly, as MPEG-TS, NUT, or MP4 with its index
// in front: opening any of them reads well short of two thirds of its bytes
// (the MP4, read as a file, reads nothing near its end either).
std::string LongStream(const std::string& name)
{
  static FixtureSet set([](const std::string& name, const std::string& path) {
    MakeMedia(std::string("-f lavfi -i testsrc=size=160x120:rate=25:duration=12,noise=alls=60:allf=t+u -f lavfi -i "
                          "sine=frequency=440:duration=12 -c:v mpeg4 -q:v 5 -c:a aac -shortest") +
                  (name == "long.mp4" ? " -movflags +faststart" : ""),
              path);
  });
  return set.Get(name);
}

// Where an input's bytes come from, and how they end after two thirds of
// them (a file: how it is damaged).
enum class TSource { Fifo, Pipe, Fuse, File };
enum class TInputEnd {
  Stalls,        // the writer, or the FUSE folder, gives nothing more
  Fails,         // the FUSE folder answers EIO
  Ends,          // the writer leaves; a file cut there
  GarbageInside, // a whole file with 64 KiB of garbage in its middle
  GarbageAfter,  // a whole NUT file and 64 KiB of garbage after it, which
                 // its demuxer calls invalid data
};

// Where the input stands: alone in a single conversion, or in a join
// before a clip, between two, or after one.
enum TPlace { kAlone, kFirst, kMiddle, kLast };

struct InputEndCase {
  const char* name;
  TSource source;
  TInputEnd end;
  TPlace at;
  bool copy;
};

void PrintTo(const InputEndCase& c, std::ostream* out)
{
  *out << c.name;
}

class InputThatEnds : public ::testing::TestWithParam<InputEndCase> {};

// A read that times out or fails after the input gave data ends the run as
// a failure that names the input, nothing placed and the earlier file kept;
// an input whose data just ends, or is damaged, is joined as far as its
// demuxer reads it.
TEST_P(InputThatEnds, FailsTheRunWhereItsReadingFailed)
{
  const InputEndCase& c = GetParam();
  Watchdog dog(90, c.name);
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string ext = c.source == TSource::Fuse ? ".mp4" : c.end == TInputEnd::GarbageAfter ? ".nut" : ".ts";
  const std::string whole = ReadFile(LongStream("long" + ext));
  const std::string clip = JoinClips().Get("clip.mp4");
  const std::string clipBytes = ReadFile(clip);
  const size_t cut = whole.size() * 2 / 3;
  std::string given = whole.substr(0, cut);
  if (c.end == TInputEnd::GarbageInside || c.end == TInputEnd::GarbageAfter) {
    std::string garbage(65536, '\0');
    for (size_t i = 0; i < garbage.size(); ++i)
      garbage[i] = char(i * 7919 % 251);
    given = whole;
    if (c.end == TInputEnd::GarbageInside)
      given.replace(whole.size() / 2, garbage.size(), garbage);
    else
      given += garbage;
  }
  const bool fails = c.end == TInputEnd::Stalls || c.end == TInputEnd::Fails;

  TempDir dir;
  TempDir outDir;
  std::optional<FuseFolder> fuse;
  std::string input = dir.File("in" + ext);
  int ends[2] = {-1, -1};
  std::atomic<bool> release{false};
  std::thread writer;
  switch (c.source) {
    case TSource::Fifo:
      ASSERT_EQ(mkfifo(input.c_str(), 0600), 0);
      writer = std::thread([&] { WriteIntoPipe(input, given, release, fails); });
      break;
    case TSource::Pipe:
      ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
      input = "pipe:" + std::to_string(ends[0]);
      writer = std::thread([&, fd = ends[1]] { FeedPipe(fd, given, fails, release); });
      break;
    case TSource::Fuse:
      fuse.emplace();
      if (!fuse->Unavailable().empty()) {
        GTEST_SKIP() << "no FUSE folder on this machine: " << fuse->Unavailable();
      }
      input = fuse->File("in" + ext);
      WriteFile(input, whole);
      if (c.end == TInputEnd::Stalls)
        fuse->Stall(FuseFolder::skRead, 30, int64_t(cut), FuseFolder::iAnswer);
      else
        fuse->Fail(FuseFolder::skRead, int64_t(cut));
      break;
    case TSource::File:
      WriteFile(input, given);
      break;
  }
  const std::vector<std::string> inputs = c.at == kAlone    ? std::vector<std::string>{input}
                                          : c.at == kFirst  ? std::vector<std::string>{input, clip}
                                          : c.at == kMiddle ? std::vector<std::string>{clip, input, clip}
                                                            : std::vector<std::string>{clip, input};
  const std::string output = outDir.File("out.mkv");
  WriteFile(output, kEarlierFile);
  std::string options = c.copy ? "-c copy" : "-c:v mpeg4 -c:a aac";
  if (c.at != kAlone)
    options += " -Join";

  ThreadedJoin join;
  join.encoder.SetReadTimeout(1000);
  const bool begun = join.Begin(inputs, output, options);
  if (begun)
    join.Wait();
  release = true;
  if (ends[0] >= 0)
    ::close(ends[0]);  // a writer the run left is let go
  if (writer.joinable())
    writer.join();
  ASSERT_TRUE(begun);

  if (fails) {
    EXPECT_FALSE(join.finished);
    const std::string what = c.end == TInputEnd::Fails ? ") failed: I/O error" : ") timed out: ";
    const int index = c.at == kAlone || c.at == kFirst ? 0 : 1;
    EXPECT_NE(join.ExceptionMsg().find("Reading input file #" + std::to_string(index) + " (" + input + what),
              std::string::npos)
        << join.ExceptionMsg();
    EXPECT_TRUE(ReadFile(output) == kEarlierFile) << "the earlier file was changed";
  } else {
    EXPECT_TRUE(join.finished) << join.ExceptionMsg();
    // The ffmpeg tool's view of what the input gave, and the clips around
    // it. Garbage after a NUT file hides its length from the tool: the
    // whole file stands for it.
    const std::string witness = outDir.File("given" + ext);
    WriteFile(witness, c.end == TInputEnd::GarbageAfter ? whole : given);
    const double clips = (c.at == kAlone ? 0 : c.at == kMiddle ? 2 : 1) * ProbeDuration(clip);
    EXPECT_NEAR(ProbeDuration(output), ProbeDuration(witness) + clips, 0.3);
    std::filesystem::remove(witness);
  }
  EXPECT_EQ(FilesIn(outDir.Path()), std::vector<std::string>{"out.mkv"});
  // The inputs are as they were.
  EXPECT_TRUE(ReadFile(clip) == clipBytes) << "a clip was changed";
  if (fuse) {
    fuse->Calm(FuseFolder::skRead);
    EXPECT_TRUE(ReadFile(input) == whole) << "the input was changed";
  } else if (c.source == TSource::File) {
    EXPECT_TRUE(ReadFile(input) == given) << "the input was changed";
  }
  if (c.source == TSource::Fifo || c.source == TSource::File) {
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"in" + ext});
  }
}

const InputEndCase kInputEnds[] = {
    {"AStalledFifoBeforeAClip", TSource::Fifo, TInputEnd::Stalls, kFirst, false},
    {"AStalledFifoBetweenClips", TSource::Fifo, TInputEnd::Stalls, kMiddle, false},
    {"AStalledFifoAfterAClip", TSource::Fifo, TInputEnd::Stalls, kLast, false},
    {"AStalledFifoAlone", TSource::Fifo, TInputEnd::Stalls, kAlone, false},
    {"AStalledFifoCopiedAlone", TSource::Fifo, TInputEnd::Stalls, kAlone, true},
    {"AStalledPipeBetweenClips", TSource::Pipe, TInputEnd::Stalls, kMiddle, false},
    {"AStalledPipeAlone", TSource::Pipe, TInputEnd::Stalls, kAlone, false},
    {"AStalledFuseFileBeforeAClip", TSource::Fuse, TInputEnd::Stalls, kFirst, false},
    {"AStalledFuseFileBetweenClips", TSource::Fuse, TInputEnd::Stalls, kMiddle, false},
    {"AStalledFuseFileAlone", TSource::Fuse, TInputEnd::Stalls, kAlone, false},
    {"AFailingFuseFileBetweenClips", TSource::Fuse, TInputEnd::Fails, kMiddle, false},
    {"AFailingFuseFileAlone", TSource::Fuse, TInputEnd::Fails, kAlone, false},
    {"AFifoWhoseWriterLeavesBetweenClips", TSource::Fifo, TInputEnd::Ends, kMiddle, false},
    {"APipeWhoseWriterLeavesAlone", TSource::Pipe, TInputEnd::Ends, kAlone, false},
    {"AFileCutShortBeforeAClip", TSource::File, TInputEnd::Ends, kFirst, false},
    {"AFileWithGarbageInsideAlone", TSource::File, TInputEnd::GarbageInside, kAlone, false},
    {"AFileWithGarbageAfterItAfterAClip", TSource::File, TInputEnd::GarbageAfter, kLast, false},
};

INSTANTIATE_TEST_SUITE_P(Robustness, InputThatEnds, ::testing::ValuesIn(kInputEnds),
                         [](const ::testing::TestParamInfo<InputEndCase>& info) {
                           return std::string(info.param.name);
                         });

}  // namespace
