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
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "encoder/Encoder.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

const char kClip[] =
    "-f lavfi -i testsrc=size=160x120:rate=10:duration=%d -f lavfi -i sine=frequency=440:duration=%d "
    "-c:v mpeg4 -c:a aac -shortest";
const char kJoin[] = "-c:v mpeg4 -c:a aac -b:a 64k -Join";

std::string ClipArgs(int seconds)
{
  char text[256];
  std::snprintf(text, sizeof text, kClip, seconds, seconds);
  return text;
}

FixtureSet& Fixtures()
{
  static FixtureSet set([](const std::string& name, const std::string& path) {
    if (name == "clip.mp4" || name == "clip.mkv")
      MakeMedia(ClipArgs(1), path);
    else if (name == "long.mp4")
      MakeMedia(ClipArgs(2), path);
    else if (name == "noisy.mp4")  // pictures that do not compress: a large output
      MakeMedia("-f lavfi -i testsrc=size=320x240:rate=10:duration=1,noise=alls=80:allf=t+u "
                "-f lavfi -i sine=frequency=440:duration=1 -c:v mpeg4 -q:v 2 -c:a aac -shortest",
                path);
    else if (name == "picture.png")
      MakeMedia("-f lavfi -i testsrc=size=160x120:rate=1:duration=1 -frames:v 1", path);
  });
  return set;
}

bool FileExists(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return in.good();
}

const char kEarlierFile[] = "the user's earlier file, not a movie";

// The names in a folder, sorted: a temporary file left behind shows here.
std::vector<std::string> FilesIn(const TempDir& dir)
{
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Where a join ended: a refused step (with its message) or a task notice.
struct JoinOutcome {
  int refused = 0;  // 0, or the negative result of the refused step
  std::string errMsg;
  bool noticed = false;
  TTerminateInfo notice;
};

// Adds one task joining inputs into output and runs it on this thread.
JoinOutcome RunJoin(const std::vector<std::string>& inputs, const std::string& output,
                    const std::string& options, const std::string& inputOptions = "")
{
  JoinOutcome outcome;
  TFFEncoder encoder;
  encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
    if (info.TaskIndex == 0) {
      outcome.noticed = true;
      outcome.notice = info;
    }
  });
  int result = encoder.AddTask(inputs[0], inputOptions, "");
  for (size_t i = 1; result >= 0 && i < inputs.size(); ++i)
    result = encoder.AddInput(0, inputs[i], inputOptions, "");
  if (result >= 0)
    result = encoder.SetOutput(0, output, options, "");
  if (result < 0) {
    outcome.refused = result;
    outcome.errMsg = encoder.LastErrMsg();
    return outcome;
  }
  encoder.Start(0);
  return outcome;
}

// A clear failure: a refused step with a message, or a notice that is not
// a success and carries the exception's text.
void ExpectClearFailure(const JoinOutcome& outcome, const std::string& what, const std::string& reason)
{
  if (outcome.refused < 0) {
    EXPECT_NE(outcome.errMsg.find(reason), std::string::npos) << what << ": " << outcome.errMsg;
    return;
  }
  ASSERT_TRUE(outcome.noticed) << what << ": neither refused nor noticed";
  EXPECT_FALSE(outcome.notice.Finished) << what << ": reported as a success";
  EXPECT_TRUE(outcome.notice.Exception) << what;
  EXPECT_NE(outcome.notice.ExceptionMsg.find(reason), std::string::npos)
      << what << ": " << outcome.notice.ExceptionMsg;
}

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
  std::vector<std::string> inputs{Fixtures().Get("clip.mp4")};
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
  const std::string clip = Fixtures().Get("clip.mp4");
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
  const std::string clip = Fixtures().Get("clip.mp4");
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
  const std::string clip = Fixtures().Get("long.mp4");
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
  const std::string clip = Fixtures().Get("clip.mp4");
  const std::string output = dir.File("out.mp4");
  const JoinOutcome outcome = RunJoin({clip, Fixtures().Get("picture.png")}, output, kJoin);
  ASSERT_EQ(outcome.refused, 0) << outcome.errMsg;
  ASSERT_TRUE(outcome.noticed);
  EXPECT_TRUE(outcome.notice.Finished) << outcome.notice.ExceptionMsg;
  EXPECT_EQ(PacketTimes(output, "v:0").size(), 11u);
  EXPECT_NEAR(ProbeDuration(output), 1.1, 0.1);
}

// ---- Faults ------------------------------------------------------------

// A readable output, or none; what a stopped join may leave. A file with no
// stream plays nothing: it is no output.
void ExpectReadableOrNone(const std::string& output, double maxSeconds)
{
  if (!FileExists(output))
    return;
  EXPECT_FALSE(Probe("-show_entries stream=codec_type -of csv=p=0", output).empty()) << output;
  EXPECT_LE(ProbeDuration(output), maxSeconds) << output;
}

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
  const std::string clip = Fixtures().Get("clip.mp4");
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
  const std::string clip = Fixtures().Get("long.mp4");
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
  const std::string clip = Fixtures().Get("clip.mp4");
  const std::string longClip = Fixtures().Get("long.mp4");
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
  const std::string clip = Fixtures().Get("clip.mp4");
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
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"out.mp4"});
}

// Stops at moments spread from the start to past the end of an undisturbed
// join land in every phase, the opening and the trailer among them.
TEST(Robustness, AStopAtAnyMomentLeavesAReadableOutputOrNone)
{
  Watchdog dog(120, "stops spread over a join");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = Fixtures().Get("clip.mp4");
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
  const std::string clip = Fixtures().Get("long.mp4");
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

// ---- Output safety --------------------------------------------------------

struct ContainerCase {
  const char* name;
  const char* extension;
  const char* format;  // the muxer's name, for an output without extension
};

const ContainerCase kContainers[] = {
    {"Mp4", "mp4", "mp4"},
    {"Matroska", "mkv", "matroska"},
    {"Avi", "avi", "avi"},
};

std::string ContainerName(const ::testing::TestParamInfo<ContainerCase>& info)
{
  return info.param.name;
}

// How a join run by the join_child program under a file-size limit ended.
struct LimitedOutcome {
  bool ran = false;
  bool finished = false;
  bool exception = false;
  std::string message;
};

LimitedOutcome RunLimitedJoin(int64_t limit, const std::vector<std::string>& inputs, const std::string& output,
                              const std::string& options)
{
  std::string command = Quote(JOIN_CHILD_PROGRAM) + " -limit " + std::to_string(limit) + " " + Quote(output) + " " +
                        Quote(options);
  for (const std::string& input : inputs)
    command += " " + Quote(input);
  const CommandResult result = Run(command);
  LimitedOutcome outcome;
  outcome.ran = result.exitCode == 0;
  const size_t feed = result.output.find('\n');
  const std::string first = result.output.substr(0, feed);
  outcome.finished = first.find("finished=1") != std::string::npos;
  outcome.exception = first.find("exception=1") != std::string::npos;
  if (feed != std::string::npos)
    outcome.message = result.output.substr(feed + 1);
  return outcome;
}

class EndOfRunWriteFailure : public ::testing::TestWithParam<ContainerCase> {};

// The file cannot grow to its full size by one byte: the part written last
// (the index, the trailer, the last flush) fails. The process, which has the
// signal's default action, is not ended by it: the run is a failure, and
// the user's earlier file at that name is kept as it was, with nothing else
// left.
TEST_P(EndOfRunWriteFailure, IsNeverReportedAsFinished)
{
  Watchdog dog(60, GetParam().name);
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = Fixtures().Get("clip.mp4");
  const std::string ext = GetParam().extension;
  const std::string full = dir.File("full." + ext);
  const JoinOutcome calm = RunJoin({clip, clip}, full, kJoin);
  ASSERT_TRUE(calm.noticed && calm.notice.Finished) << calm.errMsg << calm.notice.ExceptionMsg;
  const int64_t size = platform::FileSize(full);
  ASSERT_GT(size, 1000);

  const std::string output = dir.File("out." + ext);
  WriteFile(output, kEarlierFile);
  const LimitedOutcome limited = RunLimitedJoin(size - 1, {clip, clip}, output, kJoin);
  ASSERT_TRUE(limited.ran) << limited.message;
  EXPECT_FALSE(limited.finished);
  EXPECT_TRUE(limited.exception);
  EXPECT_NE(limited.message.find("File too large"), std::string::npos) << limited.message;
  EXPECT_EQ(ReadFile(output), kEarlierFile);
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"full." + ext, "out." + ext}));
}

INSTANTIATE_TEST_SUITE_P(Robustness, EndOfRunWriteFailure, ::testing::ValuesIn(kContainers), ContainerName);

// The first pass's statistics cannot be written whole: the pass failed, as the
// second would read a cut log.
TEST(Robustness, APassLogThatCannotBeWrittenFailsThePass)
{
  Watchdog dog(60, "pass log");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string prefix = dir.File("stats");
  const LimitedOutcome limited = RunLimitedJoin(100, {Fixtures().Get("clip.mp4")}, dir.File("discarded"),
                                                "-f null -c:v mpeg4 -an -pass 1 -passlogfile " + prefix);
  ASSERT_TRUE(limited.ran) << limited.message;
  EXPECT_FALSE(limited.finished);
  EXPECT_TRUE(limited.exception);
  EXPECT_NE(limited.message.find("Could not write the statistics file " + prefix + "-0.log: File too large"),
            std::string::npos)
      << limited.message;
}

class FullDevice : public ::testing::TestWithParam<ContainerCase> {};

// A device that takes nothing: the header (mp4) or the packets (the others,
// whose output is larger than the write buffer) fail with its reason.
TEST_P(FullDevice, FailsTheRunWithItsReason)
{
  Watchdog dog(60, GetParam().name);
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string full = MakeDeviceNode(dir, "full");
  if (full.empty())
    GTEST_SKIP() << "no device of our own: not root";
  const std::string noisy = Fixtures().Get("noisy.mp4");
  const JoinOutcome outcome = RunJoin({noisy, noisy}, full,
                                      std::string("-f ") + GetParam().format + " -c:v mpeg4 -q:v 1 -c:a aac -Join");
  ExpectClearFailure(outcome, GetParam().name, "No space left on device");
  EXPECT_TRUE(std::filesystem::is_character_file(full));
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"full"});
}

INSTANTIATE_TEST_SUITE_P(Robustness, FullDevice, ::testing::ValuesIn(kContainers), ContainerName);

// One task run on this thread: its first input and its output, then a
// second input added after the output was set. The task's notice.
TTerminateInfo RunWithInputAddedLate(const std::string& first, const std::string& output, const std::string& options,
                                     const std::string& late)
{
  TFFEncoder encoder;
  TTerminateInfo notice;
  encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
    if (info.TaskIndex == 0)
      notice = info;
  });
  EXPECT_EQ(encoder.AddTask(first), 0) << encoder.LastErrMsg();
  EXPECT_EQ(encoder.SetOutput(0, output, options, ""), 0) << encoder.LastErrMsg();
  EXPECT_EQ(encoder.AddInput(0, late), 1) << encoder.LastErrMsg();
  encoder.Start(0);
  return notice;
}

// Another name of an input, by any way of reaching it, is refused before
// anything is written; the input stays as it was.
TEST(Robustness, AnOutputThatIsAnInputIsRefused)
{
  Watchdog dog(60, "output is an input");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string a = dir.File("a.mkv");
  const std::string b = dir.File("b.mkv");
  std::filesystem::copy_file(Fixtures().Get("clip.mp4"), a);
  std::filesystem::copy_file(Fixtures().Get("long.mp4"), b);
  std::filesystem::create_directory(dir.File("sub"));
  std::filesystem::create_symlink(b, dir.File("link.mkv"));
  std::filesystem::create_hard_link(a, dir.File("hard.mkv"));
  const std::string bytesA = ReadFile(a);
  const std::string bytesB = ReadFile(b);
  const struct {
    const char* name;
    std::string output;
    int input;
  } cases[] = {
      {"the same name", a, 0},
      {"the same name, the last input", b, 1},
      {"a detour through a folder", dir.File("sub/../a.mkv"), 0},
      {"a symbolic link", dir.File("link.mkv"), 1},
      {"a hard link", dir.File("hard.mkv"), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JoinOutcome outcome = RunJoin({a, b}, c.output, kJoin);
    EXPECT_LT(outcome.refused, 0);
    EXPECT_FALSE(outcome.noticed);
    EXPECT_NE(outcome.errMsg.find("is the same file as input #" + std::to_string(c.input)), std::string::npos)
        << outcome.errMsg;
    EXPECT_EQ(ReadFile(a), bytesA);
    EXPECT_EQ(ReadFile(b), bytesB);
  }

  // An input added after a plain output was set is caught when the run starts.
  const TTerminateInfo notice = RunWithInputAddedLate(a, dir.File("link.mkv"), "-c:v mpeg4 -c:a aac", b);
  EXPECT_FALSE(notice.Finished);
  EXPECT_NE(notice.ExceptionMsg.find("is the same file as input #1"), std::string::npos) << notice.ExceptionMsg;
  EXPECT_EQ(ReadFile(b), bytesB);
}

// A picture-sequence output names a file for every number: none of them may
// be an input ("%d" and "%0Nd" filled as the image muxer fills them, every
// field with the same number, "%%" a percent sign). Refused at SetOutput;
// the input stays as it was.
TEST(Robustness, APictureSequenceThatNamesAnInputIsRefused)
{
  Watchdog dog(60, "picture sequence names an input");
  ASSERT_TRUE(LoadMediaLibraries());
  const struct {
    const char* input;
    const char* output;
    bool refused;
  } cases[] = {
      {"img1.png", "img%d.png", true},
      {"img12.png", "img%d.png", true},
      {"img01.png", "img%d.png", false},
      {"001.jpg", "%03d.jpg", true},
      {"1.jpg", "%03d.jpg", false},
      {"1000.jpg", "%3d.jpg", true},
      {"a2_02.png", "a%d_%02d.png", true},
      {"a2_03.png", "a%d_%02d.png", false},
      {"y%5.png", "y%%%d.png", true},
      {"img7.png", "sub/../img%d.png", true},
      {"img7.png", "other/img%d.png", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.input) + " as " + c.output);
    TempDir dir;
    std::filesystem::create_directory(dir.File("sub"));
    std::filesystem::create_directory(dir.File("other"));
    const std::string input = dir.File(c.input);
    std::filesystem::copy_file(Fixtures().Get("picture.png"), input);
    const std::string bytes = ReadFile(input);
    TFFEncoder encoder;
    ASSERT_EQ(encoder.AddTask(input), 0) << encoder.LastErrMsg();
    const int r = encoder.SetOutput(0, dir.File(c.output), "-c:v mjpeg -pix_fmt yuvj420p", "");
    if (c.refused) {
      EXPECT_LT(r, 0);
      EXPECT_EQ(encoder.LastErrMsg(), "The output " + dir.File(c.output) + " would write over input #0 (" + input +
                                          "), one of the files it names: choose another name for the output.");
    } else {
      EXPECT_EQ(r, 0) << encoder.LastErrMsg();
    }
    EXPECT_EQ(ReadFile(input), bytes);
  }

  // Through a link, and for an input added after the output was set, caught
  // when the run starts.
  TempDir dir;
  const std::string input = dir.File("img3.png");
  std::filesystem::copy_file(Fixtures().Get("picture.png"), input);
  std::filesystem::create_symlink(input, dir.File("cover.png"));
  const std::string bytes = ReadFile(input);
  {
    TFFEncoder encoder;
    ASSERT_EQ(encoder.AddTask(dir.File("cover.png")), 0) << encoder.LastErrMsg();
    EXPECT_LT(encoder.SetOutput(0, dir.File("img%d.png"), "", ""), 0);
    EXPECT_NE(encoder.LastErrMsg().find("would write over input #0"), std::string::npos) << encoder.LastErrMsg();
  }
  const TTerminateInfo notice = RunWithInputAddedLate(Fixtures().Get("picture.png"), dir.File("img%d.png"), "", input);
  EXPECT_FALSE(notice.Finished);
  EXPECT_NE(notice.ExceptionMsg.find("would write over input #1"), std::string::npos) << notice.ExceptionMsg;
  EXPECT_EQ(ReadFile(input), bytes);
}

// An output without a name is refused at SetOutput, with or without join.
TEST(Robustness, AnOutputWithoutANameIsRefused)
{
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = Fixtures().Get("clip.mp4");
  for (const char* options : {"-c:v mpeg4 -c:a aac", "-f mp4 -c:v mpeg4 -c:a aac", kJoin}) {
    SCOPED_TRACE(options);
    const JoinOutcome outcome = RunJoin({clip, clip}, "", options);
    EXPECT_LT(outcome.refused, 0);
    EXPECT_EQ(outcome.errMsg, "The output file name is empty: give the name of the file to write.");
    EXPECT_FALSE(outcome.noticed);
  }
}

// A run that cannot start names the step and its own reason, and leaves the
// earlier file at the output's name as it was.
TEST(Robustness, AFailedStartNamesItsReasonAndKeepsTheEarlierFile)
{
  Watchdog dog(60, "failed start");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = Fixtures().Get("clip.mp4");
  // 3GP wants AMR sound, which has no encoder here, and H.263 pictures,
  // whose encoder takes only a few sizes.
  const struct {
    const char* name;
    const char* options;
    const char* reason;
  } cases[] = {
      {"no encoder for the sound", "-c:v mpeg4 -Join",
       "transcode_init() error: Encoder (codec amr_nb) not found for output stream #0:1"},
      {"the encoder refuses the size", "-c:a aac -Join",
       "transcode_init() error: Error while opening encoder h263 for output stream #0:0 (Video): The specified "
       "picture size of 160x120 is not valid for the H.263 codec."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir.File("out.3gp");
    WriteFile(output, kEarlierFile);
    const JoinOutcome outcome = RunJoin({clip, clip}, output, c.options);
    ExpectClearFailure(outcome, c.name, c.reason);
    EXPECT_EQ(ReadFile(output), kEarlierFile);
    EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"out.3gp"});
  }
}

// A pipe whose reader quits fails the task with its reason; the program
// goes on.
TEST(Robustness, APipeWhoseReaderQuitsFailsTheTask)
{
  Watchdog dog(60, "pipe reader quits");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string fifo = dir.File("pipe.mkv");
  ASSERT_EQ(testing_support::Run("mkfifo " + Quote(fifo)).exitCode, 0);
  std::atomic<bool> opened{false};
  std::thread reader([&] {
    std::ifstream in(fifo, std::ios::binary);
    opened = true;
    char some[1000];
    in.read(some, sizeof some);
  });
  const std::string noisy = Fixtures().Get("noisy.mp4");
  // Far more than the pipe holds, so the writer meets the closed end.
  const JoinOutcome outcome = RunJoin({noisy, noisy}, fifo, "-c:v mpeg4 -q:v 1 -c:a aac -Join");
  if (!opened) {
    // The writer never came: release the reader.
    const int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0)
      ::close(fd);
  }
  reader.join();
  ExpectClearFailure(outcome, "pipe", "Broken pipe");
}

// A pipe input is waited for no longer than the read time-out, and without
// one not at all, as AddTask runs on the caller's thread (the window's):
// FFmpeg's own opening would wait for a writer for ever. One whose writer
// comes is read to its end.
TEST(Robustness, APipeInputWaitsForItsWriterNoLongerThanTheReadTimeOut)
{
  Watchdog dog(60, "pipe input");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = Fixtures().Get("clip.mkv");
  const struct {
    const char* name;
    int readTimeout;
    bool writer;
    const char* reason;  // "" when the join is made
  } cases[] = {
      {"no writer, a read time-out", 2000, false, ": nothing was written to the pipe within the read time-out (2000 ms)"},
      {"no writer, no read time-out", 0, false,
       ": nothing has been written to the pipe; without a read time-out it is not waited for"},
      {"a writer", 10000, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string fifo = dir.File("pipe.mkv");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    std::thread writer;
    std::atomic<bool> giveUp{false};
    if (c.writer) {
      writer = std::thread([&] {
        // Opened once the reader is there, without waiting where giving up cannot reach.
        int fd = -1;
        while (fd < 0 && !giveUp) {
          fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
          if (fd < 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (fd < 0)
          return;
        ::fcntl(fd, F_SETFL, 0);
        const std::string bytes = ReadFile(clip);
        for (size_t done = 0; done < bytes.size();) {
          const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
          if (n <= 0)
            break;  // the reader is gone
          done += size_t(n);
        }
        ::close(fd);
      });
    }
    TFFEncoder encoder;
    encoder.SetReadTimeout(c.readTimeout);
    TTerminateInfo notice;
    encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
      if (info.TaskIndex == 0)
        notice = info;
    });
    const std::string output = dir.File("out.mkv");
    const int added = encoder.AddTask(fifo);
    if (*c.reason) {
      EXPECT_LT(added, 0);
      EXPECT_EQ(encoder.LastErrMsg(), fifo + c.reason);
    } else {
      ASSERT_EQ(added, 0) << encoder.LastErrMsg();
      ASSERT_EQ(encoder.SetOutput(0, output, "-c:v mpeg4 -c:a aac", ""), 0) << encoder.LastErrMsg();
      encoder.Start(0);
      EXPECT_TRUE(notice.Finished) << notice.ExceptionMsg;
      EXPECT_NEAR(ProbeDuration(output), 1.0, 0.2);
    }
    // Without its reader a writer still at work is let go.
    encoder.ClearTasks();
    giveUp = true;
    if (writer.joinable())
      writer.join();
  }
}

}  // namespace
