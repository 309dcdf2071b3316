// Every file a run writes passes one gate, not only its output: the files a
// muxer opens beside it (HLS and DASH segments and playlists, the tee
// muxer's outputs), the statistics files and the attachments dumped from an
// input, which the engine writes itself. None of them is ever a file the run
// reads, and none is written against the kernel's protections in a sticky
// folder open to all. A refusal names the file and why, at SetOutput where
// the name is known then, else when the file is opened; the inputs stay
// byte for byte.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "binding/FFLog.h"
#include "encoder/Encoder.h"
#include "support/JoinChild.h"
#include "support/JoinRun.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const char kJoin[] = "-c:v mpeg4 -c:a aac -b:a 64k -Join";

// What a case's folder holds after it: the inputs, and the files it names.
void ExpectFolder(const TempDir& dir, const std::vector<std::string>& inputs, std::vector<std::string> more,
                  const std::vector<std::string>& bytes)
{
  for (size_t i = 0; i < inputs.size(); ++i)
    EXPECT_EQ(ReadFile(dir.File(inputs[i])), bytes[i]) << inputs[i];
  more.insert(more.end(), inputs.begin(), inputs.end());
  std::sort(more.begin(), more.end());
  EXPECT_EQ(FilesIn(dir.Path()), more);
}

// A side file or a statistics file named like an input, by the muxer's own
// way of naming or by an option: refused, and nothing of the inputs
// written. What the options name is refused at SetOutput; what only the
// muxer knows (DASH's names), as it opens it.
TEST(OutputGate, AFileTheRunWritesThatIsAnInputIsRefused)
{
  Watchdog dog(120, "side files over inputs");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = JoinClips().Get("clip.mkv");
  const struct {
    const char* name;
    std::vector<std::string> inputs;  // copies of one clip, by these names
    std::string output;               // in the folder; "{}" stands for the folder
    std::string options;
    int input;                 // the input that is named
    std::string file;          // the file that would be written over it, in the folder
    std::string subject;       // how the refusal begins, after "The "
    bool atSetOutput;
    std::vector<std::string> written = {};  // what the muxer wrote before the refusal
  } cases[] = {
      {"HLS with its default names", {"clip0.ts", "clip1.ts"}, "clip.m3u8", kJoin, 0, "clip0.ts", "file", true},
      {"HLS fMP4, whose init file is an input",
       {"init.mp4", "b.mkv"},
       "list.m3u8",
       std::string(kJoin) + " -hls_segment_type fmp4",
       0,
       "init.mp4",
       "file",
       true},
      {"-hls_segment_filename",
       {"a.mkv", "part3.ts"},
       "list.m3u8",
       std::string(kJoin) + " -hls_segment_filename {}/part%d.ts",
       1,
       "part3.ts",
       "file",
       true},
      {"HLS's one segment file", {"clip.ts", "b.mkv"}, "clip.m3u8", std::string(kJoin) + " -hls_flags single_file", 0,
       "clip.ts", "file", true},
      {"HLS's one segment file, named",
       {"a.mkv", "whole.ts"},
       "list.m3u8",
       std::string(kJoin) + " -hls_flags single_file -hls_segment_filename {}/whole.ts",
       1,
       "whole.ts",
       "file",
       true},
      {"-master_pl_name", {"a.mkv", "main.mkv"}, "list.m3u8", std::string(kJoin) + " -master_pl_name main.mkv", 1,
       "main.mkv", "file", true},
      {"the tee muxer's output",
       {"in.mp4"},
       "[f=matroska]{}/in.mp4|{}/o2.mkv",
       "-f tee -map 0:v -map 0:a -c:v mpeg4 -c:a aac",
       0,
       "in.mp4",
       "file",
       true},
      // The tee muxer's own muxers open their files through the same gate.
      {"tee's HLS",
       {"list0.ts"},
       "[f=hls]{}/list.m3u8|{}/o2.mkv",
       "-f tee -map 0:v -map 0:a -c:v mpeg4 -c:a aac",
       0,
       "list0.ts",
       "file",
       false,
       {"list.m3u8", "o2.mkv"}},
      {"tee's segment",
       {"seg0.mkv"},
       "[f=segment:segment_time=0.5]{}/seg%d.mkv|{}/o2.mkv",
       "-f tee -map 0:v -map 0:a -c:v mpeg4 -c:a aac",
       0,
       "seg0.mkv",
       "file",
       false,
       {"o2.mkv"}},
      {"-vstats_file", {"a.mkv", "b.mkv"}, "out.mkv", std::string(kJoin) + " -vstats_file {}/b.mkv", 1, "b.mkv",
       "statistics file", true},
      {"a first pass's log", {"stats-0.log"}, "out.mkv", "-c:v mpeg4 -an -pass 1 -passlogfile {}/stats", 0,
       "stats-0.log", "pass log", true},
      {"DASH's init file", {"init-stream0.m4s", "b.mkv"}, "out.mpd", kJoin, 0, "init-stream0.m4s", "file", false},
      // Written as ".tmp" and renamed over it at the end of the segment.
      {"DASH's first segment",
       {"chunk-stream0-00001.m4s", "b.mkv"},
       "out.mpd",
       kJoin,
       0,
       "chunk-stream0-00001.m4s",
       "file",
       false,
       {"chunk-stream1-00001.m4s.tmp", "init-stream0.m4s", "init-stream1.m4s"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto inFolder = [&dir](std::string text) {
      for (size_t at; (at = text.find("{}")) != std::string::npos;)
        text.replace(at, 2, dir.Path());
      return text;
    };
    std::vector<std::string> inputs, bytes;
    for (const std::string& name : c.inputs) {
      fs::copy_file(clip, dir.File(name));
      inputs.push_back(dir.File(name));
      bytes.push_back(ReadFile(dir.File(name)));
    }
    const std::string output = c.output.find("{}") == std::string::npos ? dir.File(c.output) : inFolder(c.output);
    const JoinOutcome outcome = RunJoin(inputs, output, inFolder(c.options));
    const std::string file = dir.File(c.file);
    const std::string subject = c.subject == "file" ? "The file " + file + ", which the output " + output + " writes,"
                                                     : "The " + c.subject + " " + file;
    const std::string reason = subject + " is input #" + std::to_string(c.input) + " (" + inputs[size_t(c.input)] +
                               "): choose another name.";
    if (c.atSetOutput) {
      EXPECT_LT(outcome.refused, 0);
      EXPECT_EQ(outcome.errMsg, reason);
    } else {
      EXPECT_EQ(outcome.refused, 0) << outcome.errMsg;
      ExpectClearFailure(outcome, c.name, reason);
    }
    ExpectFolder(dir, c.inputs, c.written, bytes);
  }

  // An input added after the output was set is refused when the run starts,
  // before any file is written.
  TempDir dir;
  const std::string late = dir.File("clip1.ts");
  fs::copy_file(clip, late);
  const std::string bytes = ReadFile(late);
  const TTerminateInfo notice = RunWithInputAddedLate(clip, dir.File("clip.m3u8"), "-c:v mpeg4 -c:a aac", late);
  EXPECT_FALSE(notice.Finished);
  EXPECT_EQ(notice.ExceptionMsg, "Could not start the conversion: The file " + late + ", which the output " +
                                     dir.File("clip.m3u8") + " writes, is input #1 (" + late +
                                     "): choose another name.");
  ExpectFolder(dir, {"clip1.ts"}, {}, {bytes});
}

// A name the muxer does not write is no refusal: HLS's fMP4 in one file
// holds its init section in that file, not in init.mp4.
TEST(OutputGate, AnInputNamedLikeAFileTheMuxerDoesNotWriteJoins)
{
  Watchdog dog(60, "a file the muxer does not write");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string input = dir.File("init.mp4");
  fs::copy_file(JoinClips().Get("clip.mkv"), input);
  const std::string bytes = ReadFile(input);
  const JoinOutcome outcome =
      RunJoin({input}, dir.File("list.m3u8"), std::string(kJoin) + " -hls_segment_type fmp4 -hls_flags single_file");
  EXPECT_EQ(outcome.refused, 0) << outcome.errMsg;
  EXPECT_TRUE(outcome.notice.Finished) << outcome.notice.ExceptionMsg;
  ExpectFolder(dir, {"init.mp4"}, {"list.m3u8", "list.m4s"}, {bytes});
}

// As root, a file a muxer opens, or a statistics file, in a sticky folder
// open to all keeps to the kernel's protections whatever they are set to
// here: another user's file there is not written, another user's link there
// is not followed; the folder owner's own file is written, and so is
// another user's in a sticky folder open to its group only.
TEST(OutputGate, AWrittenFileKeepsTheStickyFolderRules)
{
  if (!IsRoot())
    GTEST_SKIP() << "files of other users need root";
  Watchdog dog(120, "sticky side files");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = JoinClips().Get("clip.mkv");
  const struct {
    const char* name;
    uid_t folderOwner;
    mode_t folderMode;
    bool link;       // another user's link to root's private file, else that user's file
    bool statistics; // the name is -vstats_file's, else HLS's first segment
    const char* reason;  // "" when written
  } cases[] = {
      {"another user's segment", 0, 01777, false, false, "belongs to another user in a sticky folder open to all"},
      {"another user's link as a segment", 0, 01777, true, false,
       "goes through a link that another user made in a sticky folder open to all"},
      {"the folder owner's segment", kOtherUser, 01777, false, false, ""},
      {"another user's segment in a sticky folder open to its group only", 0, 01770, false, false, ""},
      {"another user's statistics file", 0, 01777, false, true,
       "belongs to another user in a sticky folder open to all"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    chmod(dir.Path().c_str(), 0755);
    const std::string sticky = dir.File("tmp");
    fs::create_directory(sticky);
    ASSERT_EQ(chown(sticky.c_str(), c.folderOwner, gid_t(-1)), 0);
    ASSERT_EQ(chmod(sticky.c_str(), c.folderMode), 0);
    const std::string secret = dir.File("secret");
    WriteFile(secret, "private");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    // A segment number that no number in the inputs' paths gives: it is
    // met when the muxer opens it.
    const std::string named = sticky + (c.statistics ? "/stats.log" : "/list1000000.ts");
    if (c.link) {
      fs::create_symlink(secret, named);
      ASSERT_EQ(lchown(named.c_str(), kOtherUser, kOtherGroup), 0);
    } else {
      WriteFile(named, "another user's");
      ASSERT_EQ(chown(named.c_str(), kOtherUser, kOtherGroup), 0);
    }
    const std::string options =
        std::string(kJoin) + (c.statistics ? " -vstats_file " + named : " -start_number 1000000");
    const std::string output = c.statistics ? sticky + "/out.mkv" : sticky + "/list.m3u8";
    const JoinOutcome outcome = RunJoin({clip, clip}, output, options);
    if (*c.reason) {
      ExpectClearFailure(outcome, c.name, c.reason);
      EXPECT_EQ(c.statistics, outcome.refused < 0) << "refused at SetOutput";
      EXPECT_EQ(ReadFile(named), c.link ? "private" : "another user's");
    } else {
      ASSERT_TRUE(outcome.noticed && outcome.notice.Finished) << outcome.errMsg << outcome.notice.ExceptionMsg;
      EXPECT_NE(ReadFile(named), "another user's");
    }
    EXPECT_EQ(ReadFile(secret), "private");
  }
}

// An attachment dumped from an input (-dump_attachment) is a file the task
// writes too: over one of the inputs, the one it comes from included, it is
// refused and the refusal logged; the input opens, as it was.
TEST(OutputGate, AnAttachmentDumpedOverAnInputIsRefused)
{
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string font = dir.File("font.ttf");
  WriteFile(font, "not really a font");
  const std::string input = dir.File("attached.mkv");
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4 -attach " + Quote(font) +
                            " -metadata:s:t mimetype=application/x-truetype-font",
                        input));
  const std::string bytes = ReadFile(input);
  CapturedLog log(llError);
  TFFEncoder encoder;
  EXPECT_EQ(encoder.AddTask(input, "-y -dump_attachment:t:0 " + input, ""), 0) << encoder.LastErrMsg();
  const std::string refusal =
      "The attachment file " + input + " is input #0 (" + input + "): choose another name.";
  int told = 0;
  for (const CapturedLog::Line& line : log.Lines())
    told += line.msg == refusal;
  EXPECT_EQ(told, 1);
  EXPECT_EQ(ReadFile(input), bytes);
  EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"attached.mkv", "font.ttf"}));
}

// An output through tee:, md5: or crypto: that names a file would write it
// in place, emptied at the start: refused, with the plain name to give, and
// the earlier file at that name kept.
TEST(OutputGate, AFileNamedThroughAProtocolIsRefusedForThePlainName)
{
  Watchdog dog(60, "protocols");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = JoinClips().Get("clip.mkv");
  TempDir dir;
  const std::string earlier = dir.File("out.mkv");
  WriteFile(earlier, kEarlierFile);
  for (const std::string protocol : {"tee", "md5", "crypto"}) {
    SCOPED_TRACE(protocol);
    const JoinOutcome outcome = RunJoin({clip, clip}, protocol + ":" + earlier, std::string(kJoin) + " -f matroska");
    EXPECT_LT(outcome.refused, 0);
    EXPECT_EQ(outcome.errMsg, "The output " + protocol + ":" + earlier + " writes " + earlier +
                                  " through the protocol \"" + protocol +
                                  "\", which writes it in place, where a run that fails would leave it cut short: "
                                  "give the plain name " +
                                  earlier + " instead.");
    EXPECT_EQ(ReadFile(earlier), kEarlierFile);
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"out.mkv"});
  }
}

}  // namespace
