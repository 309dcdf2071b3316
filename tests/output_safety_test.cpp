// The output's safety through the encoder component: a failure at the end
// of a run is never a success and keeps the earlier file, an output never
// writes over an input, pipes and devices fail with their reasons.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "encoder/Encoder.h"
#include "platform/Platform.h"
#include "support/JoinRun.h"
#include "support/TestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

const char kJoin[] = "-c:v mpeg4 -c:a aac -b:a 64k -Join";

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
  const std::string clip = JoinClips().Get("clip.mp4");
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
  EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"full." + ext, "out." + ext}));
}

INSTANTIATE_TEST_SUITE_P(OutputSafety, EndOfRunWriteFailure, ::testing::ValuesIn(kContainers), ContainerName);

// The first pass's statistics cannot be written whole: the pass failed, as the
// second would read a cut log.
TEST(OutputSafety, APassLogThatCannotBeWrittenFailsThePass)
{
  Watchdog dog(60, "pass log");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string prefix = dir.File("stats");
  const LimitedOutcome limited = RunLimitedJoin(100, {JoinClips().Get("clip.mp4")}, dir.File("discarded"),
                                                "-f null -c:v mpeg4 -an -pass 1 -passlogfile " + prefix);
  ASSERT_TRUE(limited.ran) << limited.message;
  EXPECT_FALSE(limited.finished);
  EXPECT_TRUE(limited.exception);
  EXPECT_NE(limited.message.find("Could not write the statistics file " + prefix + "-0.log: File too large"),
            std::string::npos)
      << limited.message;
}

// The segments of an HLS output cannot be written whole: the run failed,
// whatever the muxer makes of a segment it could not close, and says which.
TEST(OutputSafety, ASegmentThatCannotBeWrittenWholeFailsTheRun)
{
  Watchdog dog(60, "segment cut short");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string noisy = JoinClips().Get("noisy.mp4");
  const LimitedOutcome limited = RunLimitedJoin(20000, {noisy, noisy}, dir.File("list.m3u8"),
                                                "-c:v mpeg4 -q:v 1 -c:a aac -hls_time 1 -Join");
  ASSERT_TRUE(limited.ran) << limited.message;
  EXPECT_FALSE(limited.finished);
  EXPECT_TRUE(limited.exception);
  EXPECT_EQ(limited.message, "Could not write " + dir.File("list0.ts") + ": File too large\n");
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
  const std::string noisy = JoinClips().Get("noisy.mp4");
  const JoinOutcome outcome = RunJoin({noisy, noisy}, full,
                                      std::string("-f ") + GetParam().format + " -c:v mpeg4 -q:v 1 -c:a aac -Join");
  ExpectClearFailure(outcome, GetParam().name, "No space left on device");
  EXPECT_TRUE(std::filesystem::is_character_file(full));
  EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"full"});
}

INSTANTIATE_TEST_SUITE_P(OutputSafety, FullDevice, ::testing::ValuesIn(kContainers), ContainerName);

// Another name of an input, by any way of reaching it, is refused before
// anything is written; the input stays as it was. A name through the
// protocols that open other names counts as each file it names, on either
// side.
TEST(OutputSafety, AnOutputThatIsAnInputIsRefused)
{
  Watchdog dog(60, "output is an input");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string a = dir.File("a.mkv");
  const std::string b = dir.File("b.mkv");
  std::filesystem::copy_file(JoinClips().Get("clip.mp4"), a);
  std::filesystem::copy_file(JoinClips().Get("long.mp4"), b);
  std::filesystem::create_directory(dir.File("sub"));
  std::filesystem::create_symlink(b, dir.File("link.mkv"));
  std::filesystem::create_hard_link(a, dir.File("hard.mkv"));
  const std::string list = dir.File("list.txt");
  WriteFile(list, "\n  " + b + "  \n");
  const std::string bytesA = ReadFile(a);
  const std::string bytesB = ReadFile(b);
  const struct {
    const char* name;
    std::string output;
    int input;
    std::string second = std::string();  // the second input's name; b when empty
    std::string options = kJoin;
  } cases[] = {
      {"the same name", a, 0},
      {"the same name, the last input", b, 1},
      {"a detour through a folder", dir.File("sub/../a.mkv"), 0},
      {"a symbolic link", dir.File("link.mkv"), 1},
      {"a hard link", dir.File("hard.mkv"), 0},
      {"file:", b, 1, "file:" + b},
      {"unicode:", b, 1, "unicode:" + b},
      {"async:", b, 1, "async:" + b},
      {"cache:", b, 1, "cache:" + b},
      {"subfile:", b, 1, "subfile:" + b},
      {"subfile with its options", b, 1, "subfile,,start,0,end,0,,:" + b},
      {"concat: the second part", b, 1, "concat:" + a + "|" + b},
      {"concat: the first part", b, 1, "concat:" + b + "|" + a},
      {"concatf: a listed name", b, 1, "concatf:" + list},
      {"concatf: its list", list, 1, "concatf:" + list, std::string(kJoin) + " -f matroska"},
      {"nested", b, 1, "async:cache:subfile:file:" + b},
      {"output md5:", "md5:" + b, 1},
      {"output tee:", "tee:" + dir.File("c.mkv") + "|" + b, 1},
      {"output and input nested", "tee:[onfail=ignore]file:" + a, 0, "cache:" + b},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const JoinOutcome outcome = RunJoin({a, c.second.empty() ? b : c.second}, c.output, c.options);
    EXPECT_LT(outcome.refused, 0);
    EXPECT_FALSE(outcome.noticed);
    EXPECT_NE(outcome.errMsg.find("is the same file as input #" + std::to_string(c.input)), std::string::npos)
        << outcome.errMsg;
    EXPECT_EQ(ReadFile(a), bytesA);
    EXPECT_EQ(ReadFile(b), bytesB);
  }
  EXPECT_EQ(FilesIn(dir.Path()),
            (std::vector<std::string>{"a.mkv", "b.mkv", "hard.mkv", "link.mkv", "list.txt", "sub"}));

  // Another file by such a name joins.
  const std::string c = dir.File("c.mkv");
  std::filesystem::copy_file(b, c);
  const JoinOutcome other = RunJoin({a, "cache:subfile,,start,0,end,0,,:" + c}, dir.File("out.mkv"), kJoin);
  EXPECT_EQ(other.refused, 0) << other.errMsg;
  EXPECT_TRUE(other.notice.Finished) << other.notice.ExceptionMsg;
  EXPECT_NEAR(ProbeDuration(dir.File("out.mkv")), 3.0, 0.2);

  // An input added after a plain output was set is caught when the run starts.
  for (const std::string& late : {b, "concat:" + a + "|" + b}) {
    SCOPED_TRACE(late);
    const TTerminateInfo notice = RunWithInputAddedLate(a, dir.File("link.mkv"), "-c:v mpeg4 -c:a aac", late);
    EXPECT_FALSE(notice.Finished);
    EXPECT_NE(notice.ExceptionMsg.find("is the same file as input #1"), std::string::npos) << notice.ExceptionMsg;
    EXPECT_EQ(ReadFile(b), bytesB);
  }
}

// A picture-sequence output names a file for every number: none of them may
// be an input ("%d" and "%0Nd" filled as the image muxer fills them, every
// field with the same number, "%%" a percent sign). Refused at SetOutput;
// the input stays as it was.
TEST(OutputSafety, APictureSequenceThatNamesAnInputIsRefused)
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
    std::filesystem::copy_file(JoinClips().Get("picture.png"), input);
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
  std::filesystem::copy_file(JoinClips().Get("picture.png"), input);
  std::filesystem::create_symlink(input, dir.File("cover.png"));
  const std::string bytes = ReadFile(input);
  {
    TFFEncoder encoder;
    ASSERT_EQ(encoder.AddTask(dir.File("cover.png")), 0) << encoder.LastErrMsg();
    EXPECT_LT(encoder.SetOutput(0, dir.File("img%d.png"), "", ""), 0);
    EXPECT_NE(encoder.LastErrMsg().find("would write over input #0"), std::string::npos) << encoder.LastErrMsg();
  }
  const TTerminateInfo notice = RunWithInputAddedLate(JoinClips().Get("picture.png"), dir.File("img%d.png"), "", input);
  EXPECT_FALSE(notice.Finished);
  EXPECT_NE(notice.ExceptionMsg.find("would write over input #1"), std::string::npos) << notice.ExceptionMsg;
  EXPECT_EQ(ReadFile(input), bytes);
}

// An output without a name is refused at SetOutput, with or without join.
TEST(OutputSafety, AnOutputWithoutANameIsRefused)
{
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = JoinClips().Get("clip.mp4");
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
TEST(OutputSafety, AFailedStartNamesItsReasonAndKeepsTheEarlierFile)
{
  Watchdog dog(60, "failed start");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("clip.mp4");
  // 3GP wants AMR sound, which has no encoder here, and H.263 pictures,
  // whose encoder takes only a few sizes.
  const struct {
    const char* name;
    const char* options;
    const char* reason;
  } cases[] = {
      {"no encoder for the sound", "-c:v mpeg4 -Join",
       "Could not start the conversion: Encoder (codec amr_nb) not found for output stream #0:1"},
      {"the encoder refuses the size", "-c:a aac -Join",
       "Could not start the conversion: Error while opening encoder h263 for output stream #0:0 (Video): The specified "
       "picture size of 160x120 is not valid for the H.263 codec."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir.File("out.3gp");
    WriteFile(output, kEarlierFile);
    const JoinOutcome outcome = RunJoin({clip, clip}, output, c.options);
    ExpectClearFailure(outcome, c.name, c.reason);
    EXPECT_EQ(ReadFile(output), kEarlierFile);
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"out.3gp"});
  }
}

// A pipe whose reader quits fails the task with its reason; the program
// goes on.
TEST(OutputSafety, APipeWhoseReaderQuitsFailsTheTask)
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
  const std::string noisy = JoinClips().Get("noisy.mp4");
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
TEST(OutputSafety, APipeInputWaitsForItsWriterNoLongerThanTheReadTimeOut)
{
  Watchdog dog(60, "pipe input");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = JoinClips().Get("clip.mkv");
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
      writer = std::thread([&] { WriteIntoPipe(fifo, ReadFile(clip), giveUp); });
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
