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

// The text with "{}" standing for the folder.
std::string InFolder(const std::string& folder, std::string text)
{
  for (size_t at; (at = text.find("{}")) != std::string::npos;)
    text.replace(at, 2, folder);
  return text;
}

// A folder of an owner and a mode ("shared" in dir), root's private file
// beside it ("secret", 0600), and at a name in the folder another user's
// link to that file, or that user's own file.
struct PlantedFile {
  std::string folder;
  std::string secret;
  std::string path;
};

PlantedFile Plant(const TempDir& dir, uid_t folderOwner, mode_t folderMode, const std::string& name, bool link)
{
  PlantedFile planted{dir.File("shared"), dir.File("secret"), dir.File("shared") + "/" + name};
  chmod(dir.Path().c_str(), 0755);
  fs::create_directory(planted.folder);
  EXPECT_EQ(chown(planted.folder.c_str(), folderOwner, gid_t(-1)), 0);
  EXPECT_EQ(chmod(planted.folder.c_str(), folderMode), 0);
  WriteFile(planted.secret, "private");
  EXPECT_EQ(chmod(planted.secret.c_str(), 0600), 0);
  if (link) {
    fs::create_symlink(planted.secret, planted.path);
    EXPECT_EQ(lchown(planted.path.c_str(), kOtherUser, kOtherGroup), 0);
  } else {
    WriteFile(planted.path, "another user's");
    EXPECT_EQ(chown(planted.path.c_str(), kOtherUser, kOtherGroup), 0);
  }
  return planted;
}

const char kAttachedFont[] = "not really a font";

// A clip in dir, "attached.mkv", with dir's "font.ttf" (kAttachedFont)
// attached; "" when it could not be made.
std::string MakeAttachedInput(const TempDir& dir)
{
  const std::string font = dir.File("font.ttf");
  WriteFile(font, kAttachedFont);
  const std::string input = dir.File("attached.mkv");
  const bool made = MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4 -attach " +
                                  Quote(font) + " -metadata:s:t mimetype=application/x-truetype-font",
                              input);
  return made ? input : std::string();
}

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
      // Written as ".tmp" and renamed over it at the end of the segment; what
      // the failed run wrote is not placed.
      {"DASH's first segment",
       {"chunk-stream0-00001.m4s", "b.mkv"},
       "out.mpd",
       kJoin,
       0,
       "chunk-stream0-00001.m4s",
       "file",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto inFolder = [&dir](const std::string& text) { return InFolder(dir.Path(), text); };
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

// A muxer or an encoder library that writes, renames and removes files
// itself touches no file but those it wrote in this run: HLS and DASH write
// in a folder of the run's own whose files are placed through the gate at
// the end, so a playlist appended to, its ".tmp" and DASH's one file per
// stream reach no input; libx264's pass files are written there too. What
// is not followed so, or a name only the library would write, is refused at
// SetOutput, with the option and why.
TEST(OutputGate, AFileALibraryWorksOnItselfIsNeverAnInput)
{
  Watchdog dog(180, "library files over inputs");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = JoinClips().Get("clip.mkv");
  TempDir fixtures;
  const std::string subtitled = fixtures.File("subtitled.mkv");
  WriteFile(fixtures.File("words.srt"), "1\n00:00:00,000 --> 00:00:00,900\nhello\n");
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -f lavfi -i sine=duration=1 -i " +
                            Quote(fixtures.File("words.srt")) + " -map 0 -map 1 -map 2 -c:v mpeg4 -c:a aac -c:s srt",
                        subtitled));
  const std::string playlist =
      "#EXTM3U\n#EXT-X-VERSION:3\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:0\n#EXTINF:1.0,\nclip.mkv\n"
      "#EXTINF:1.0,\nother.ts\n";
  const std::string pass1 = "-c:v libx264 -an -pass 1 -passlogfile {}/p";
  const std::string hls = std::string(kJoin) + " -g 5 -hls_time 0.5";
  const struct {
    const char* name;
    std::vector<std::string> inputs;                        // copies of one clip, by these names
    std::vector<std::pair<std::string, std::string>> made;  // other files there before, and their bytes
    std::string output;
    std::string options;
    std::string refusal;  // at SetOutput, "{}" for the folder; "" when the join finishes
    std::vector<std::string> written = {};  // what the folder holds then besides the files above
    bool atRun = false;   // the refusal comes as the muxer opens the file
    bool subtitles = false;  // the clip has subtitles too
  } cases[] = {
      {"HLS appending to a playlist that lists an input and another file, removing old segments",
       {"clip.mkv"},
       {{"o.m3u8", playlist}, {"other.ts", "another file"}},
       "o.m3u8",
       hls + " -hls_list_size 2 -hls_flags append_list+delete_segments",
       "",
       {"o2.ts", "o3.ts"}},
      {"HLS's playlist, written as .tmp first", {"o.m3u8.tmp"}, {}, "o.m3u8", hls, "", {"o.m3u8", "o0.ts", "o1.ts"}},
      {"HLS's playlist of subtitles, written as .tmp first",
       {"o_vtt.m3u8.tmp"},
       {},
       "o.m3u8",
       "-map 0:v -map 0:a -map 0:s -c:v mpeg4 -c:a aac -c:s webvtt",
       "",
       {"o.m3u8", "o0.ts", "o0.vtt", "o_vtt.m3u8"},
       false,
       true},
      // Each playlist of a variant stream is a file beside the output's pattern.
      {"HLS's playlists of variant streams",
       {"clip.mkv"},
       {},
       "o_%v.m3u8",
       "-map 0:v -map 0:a -c:v mpeg4 -c:a aac -var_stream_map v:0,a:0 -master_pl_name m.m3u8",
       "",
       {"m.m3u8", "o_0.m3u8", "o_00.ts"}},
      {"DASH's one file per stream",
       {"o-stream0.mp4"},
       {},
       "o.mpd",
       std::string(kJoin) + " -single_file 1",
       "The file {}/o-stream0.mp4, which the output {}/o.mpd writes, is input #0 ({}/o-stream0.mp4)"},
      {"DASH's one file, named",
       {"a.mkv", "in2.mp4"},
       {},
       "o.mpd",
       std::string(kJoin) + " -single_file_name in2.mp4",
       "The file {}/in2.mp4, which the output {}/o.mpd writes, is input #1 ({}/in2.mp4)"},
      {"DASH's one file as an output of the tee muxer",
       {"o-stream0.mp4"},
       {},
       "[f=dash:single_file=1]{}/o.mpd|{}/o2.mkv",
       "-f tee -map 0:v -map 0:a -c:v mpeg4 -c:a aac",
       "The tee muxer's output {}/o.mpd: the dash muxer renames and removes files itself"},
      {"HLS as an output of the tee muxer",
       {"list0.ts"},
       {},
       "[f=hls]{}/list.m3u8|{}/o2.mkv",
       "-f tee -map 0:v -map 0:a -c:v mpeg4 -c:a aac",
       "The tee muxer's output {}/list.m3u8: the hls muxer renames and removes files itself"},
      {"the fifo muxer over HLS",
       {"clip.mkv"},
       {},
       "o.m3u8",
       "-f fifo " + std::string(kJoin),
       "The output {}/o.m3u8: the fifo muxer over the hls muxer, which writes files of its own"},
      {"smoothstreaming", {"clip.mkv"}, {}, "o.ism", "-f smoothstreaming " + std::string(kJoin),
       "The output {}/o.ism: the smoothstreaming muxer makes folders and writes, renames and removes its files"},
      {"hds", {"clip.mkv"}, {}, "o", "-f hds " + std::string(kJoin),
       "The output {}/o: the hds muxer makes folders and writes, renames and removes its files"},
      {"HLS's segments in another folder",
       {"clip.mkv"},
       {},
       "o.m3u8",
       hls + " -hls_segment_filename /tmp/seg%d.ts",
       "-hls_segment_filename /tmp/seg%d.ts names files in another folder than the playlist's"},
      // The library names it as it runs.
      {"HLS's master playlist in another folder",
       {"clip.mkv"},
       {},
       "o.m3u8",
       hls + " -master_pl_name ../master.m3u8",
       "The file ../master.m3u8, which the output {}/o.m3u8 writes, is not in the output's folder {}",
       {},
       true},
      {"libx264's temporary pass files", {"p.temp", "p.mbtree.temp"}, {}, "o.mkv", pass1, "", {"o.mkv", "p",
                                                                                                 "p.mbtree"}},
      {"libx264's pass log", {"p"}, {}, "o.mkv", pass1, "The pass log {}/p is input #0 ({}/p)"},
      {"libx264's tree of a pass", {"p.mbtree"}, {}, "o.mkv", pass1, "The pass log {}/p.mbtree is input #0"},
      {"libx264 told to write its pass log by its own parameters",
       {"clip.mkv"},
       {},
       "o.mkv",
       "-c:v libx264 -an -x264-params pass=1:stats={}/clip.mkv",
       "The option -x264-params sets \"pass\", with which libx264 writes a file itself"},
      {"libx264 told to write its pictures by its own parameters",
       {"clip.mkv"},
       {},
       "o.mkv",
       "-c:v libx264 -an -x264opts dump_yuv={}/clip.mkv",
       "The option -x264opts sets \"dump_yuv\", with which libx264 writes a file itself"},
      {"libx265 told to write its log by its own parameters",
       {"clip.mkv"},
       {},
       "o.mkv",
       "-c:v libx265 -an -x265-params csv={}/clip.mkv",
       "The option -x265-params sets \"csv\", with which libx265 writes a file itself"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::vector<std::string> inputs, bytes, names;
    for (const std::string& name : c.inputs) {
      fs::copy_file(c.subtitles ? subtitled : clip, dir.File(name));
      inputs.push_back(dir.File(name));
      bytes.push_back(ReadFile(dir.File(name)));
    }
    for (const auto& [name, content] : c.made)
      WriteFile(dir.File(name), content);
    const std::string output =
        c.output.find("{}") == std::string::npos ? dir.File(c.output) : InFolder(dir.Path(), c.output);
    const JoinOutcome outcome = RunJoin(inputs, output, InFolder(dir.Path(), c.options));
    if (c.atRun) {
      EXPECT_EQ(outcome.refused, 0) << outcome.errMsg;
      ExpectClearFailure(outcome, c.name, InFolder(dir.Path(), c.refusal));
    } else if (!c.refusal.empty()) {
      EXPECT_LT(outcome.refused, 0);
      EXPECT_NE(outcome.errMsg.find(InFolder(dir.Path(), c.refusal)), std::string::npos) << outcome.errMsg;
    } else {
      ASSERT_TRUE(outcome.noticed) << outcome.errMsg;
      EXPECT_TRUE(outcome.notice.Finished) << outcome.notice.ExceptionMsg;
    }
    for (const auto& [name, content] : c.made) {
      if (name != c.output) {
        EXPECT_EQ(ReadFile(dir.File(name)), content) << name;
      }
      names.push_back(name);
    }
    names.insert(names.end(), c.written.begin(), c.written.end());
    ExpectFolder(dir, c.inputs, names, bytes);
  }
}

// libx264's passes: the first writes its log and tree through the run's own
// folder; a pass that reads and writes them reads copies there, and puts
// back only what it wrote anew (the log), leaving the tree it only read as
// it was.
TEST(OutputGate, LibX264sPassesReadAndWriteTheirLogsThroughTheRunsFolder)
{
  Watchdog dog(60, "libx264 passes");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = JoinClips().Get("clip.mkv");
  TempDir dir;
  const std::string log = dir.File("p");
  const std::string tree = dir.File("p.mbtree");
  const JoinOutcome first =
      RunJoin({clip}, dir.File("discarded"), "-f null -c:v libx264 -an -pass 1 -passlogfile " + log);
  ASSERT_TRUE(first.noticed && first.notice.Finished) << first.errMsg << first.notice.ExceptionMsg;
  EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"p", "p.mbtree"}));
  const std::string firstLog = ReadFile(log);
  struct stat treeBefore {};
  ASSERT_EQ(stat(tree.c_str(), &treeBefore), 0);

  const JoinOutcome both =
      RunJoin({clip}, dir.File("two.mkv"), "-c:v libx264 -an -b:v 50k -pass 3 -passlogfile " + log);
  ASSERT_TRUE(both.noticed && both.notice.Finished) << both.errMsg << both.notice.ExceptionMsg;
  EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"p", "p.mbtree", "two.mkv"}));
  EXPECT_NE(ReadFile(log), firstLog);
  EXPECT_NE(ReadFile(log).find("#options:"), std::string::npos);
  struct stat treeAfter {};
  ASSERT_EQ(stat(tree.c_str(), &treeAfter), 0);
  EXPECT_EQ(treeAfter.st_ino, treeBefore.st_ino);
  EXPECT_EQ(treeAfter.st_mode, treeBefore.st_mode);
  EXPECT_EQ(ProbeStream(dir.File("two.mkv"), "v:0", "codec_name"), "h264");
}

// As root, a file a muxer opens, or a statistics file, in a sticky folder
// open to all keeps to the kernel's protections whatever they are set to
// here: another user's file there is not written, another user's link there
// is not followed; the folder owner's own file is written, and so is
// another user's in a sticky folder open to its group only. In a folder of
// another user's own, that user's link is not followed either.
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
      {"another user's link as a segment in that user's own folder", kOtherUser, 0755, true, false,
       "goes through a link of another user in a folder that is not root's"},
      {"another user's link as the statistics file in that user's own folder", kOtherUser, 0755, true, true,
       "goes through a link of another user in a folder that is not root's"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // A segment number that no number in the inputs' paths gives: it is
    // met when the muxer opens it.
    const PlantedFile planted =
        Plant(dir, c.folderOwner, c.folderMode, c.statistics ? "stats.log" : "list1000000.ts", c.link);
    const std::string& sticky = planted.folder;
    const std::string& secret = planted.secret;
    const std::string& named = planted.path;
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

// As root, the files a muxer or an encoder library works on itself are
// written in a folder of the run's own: a link or a file another user
// planted at such a name (libx264's ".temp" files, HLS's playlist ".tmp") in
// a sticky folder open to all, or in a folder of that user's own, is never
// followed nor written, and stays. A name the run places a file at is
// judged as any written file: another user's link there is refused at
// SetOutput.
TEST(OutputGate, ALibrarysOwnFileFollowsNoLinkOfAnotherUser)
{
  if (!IsRoot())
    GTEST_SKIP() << "files of other users need root";
  Watchdog dog(180, "library files planted");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = JoinClips().Get("clip.mkv");
  const std::string pass1 = "-c:v libx264 -an -pass 1 -passlogfile {}/p";
  const std::string sticky = "a link that another user made in a sticky folder open to all";
  const std::string others = "a link of another user in a folder that is not root's";
  const struct {
    const char* name;
    std::string planted;  // in the folder
    bool link;            // another user's link to root's private file, else that user's file
    std::string output;
    std::string options;
    bool refused;  // at SetOutput, for a link
  } cases[] = {
      {"libx264's temporary pass log", "p.temp", true, "o.mkv", pass1, false},
      {"libx264's temporary tree", "p.mbtree.temp", true, "o.mkv", pass1, false},
      {"libx264's temporary pass log, another user's file", "p.temp", false, "o.mkv", pass1, false},
      {"libx264's pass log", "p", true, "o.mkv", pass1, true},
      {"HLS's temporary playlist", "o.m3u8.tmp", true, "o.m3u8", std::string(kJoin), false},
      {"DASH's one file per stream", "o-stream0.mp4", true, "o.mpd", std::string(kJoin) + " -single_file 1", true},
  };
  for (const bool stickyFolder : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(stickyFolder ? "root's sticky folder: " : "another user's own folder: ") + c.name);
      TempDir dir;
      const PlantedFile file =
          Plant(dir, stickyFolder ? 0 : kOtherUser, stickyFolder ? 01777 : 0755, c.planted, c.link);
      const std::string& folder = file.folder;
      const std::string& secret = file.secret;
      const std::string& planted = file.path;
      const JoinOutcome outcome = RunJoin({clip}, folder + "/" + c.output, InFolder(folder, c.options));
      if (c.refused) {
        EXPECT_LT(outcome.refused, 0);
        EXPECT_NE(outcome.errMsg.find(stickyFolder ? sticky : others), std::string::npos) << outcome.errMsg;
      } else {
        ASSERT_TRUE(outcome.noticed && outcome.notice.Finished) << outcome.errMsg << outcome.notice.ExceptionMsg;
      }
      EXPECT_EQ(ReadFile(secret), "private");
      EXPECT_EQ(c.link, fs::is_symlink(fs::symlink_status(planted)));
      if (!c.link) {
        EXPECT_EQ(ReadFile(planted), "another user's");
      }
    }
  }
}

// An attachment dumped from an input (-dump_attachment) is a file the task
// writes too: over one of the inputs, the one it comes from included, it is
// refused and the refusal logged; the input opens, as it was.
TEST(OutputGate, AnAttachmentDumpedOverAnInputIsRefused)
{
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string input = MakeAttachedInput(dir);
  ASSERT_FALSE(input.empty());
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

// A file the run writes where it stands, by its own hand or a muxer's, is
// written from its start: nothing of a longer file its name held stays
// behind what the run wrote.
TEST(OutputGate, AFileWrittenWhereItStandsHoldsOnlyWhatTheRunWrote)
{
  Watchdog dog(60, "files written where they stand");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = JoinClips().Get("clip.mkv");
  TempDir fixtures;
  const std::string attached = MakeAttachedInput(fixtures);
  ASSERT_FALSE(attached.empty());
  const std::string earlier(100000, '~');
  const struct {
    const char* name;
    std::string input;
    std::string output;  // in the folder; "{}" stands for the folder
    std::string options;
    std::string inputOptions;
    std::string file;   // the file written where it stands, in the folder
    std::string holds;  // all it holds, "" where that is the run's own
  } cases[] = {
      {"-vstats_file", clip, "out.mkv", std::string(kJoin) + " -vstats_file {}/stats.txt", "", "stats.txt", ""},
      {"a first pass's log", clip, "out.mkv", "-c:v mpeg4 -an -pass 1 -passlogfile {}/log", "", "log-0.log", ""},
      {"the tee muxer's output", clip, "[f=matroska]{}/o1.mkv|[f=matroska]{}/o2.mkv",
       "-f tee -map 0:v -map 0:a -c:v mpeg4 -c:a aac", "", "o2.mkv", ""},
      {"-dump_attachment", attached, "out.mkv", kJoin, "-y -dump_attachment:t:0 {}/font.out", "font.out",
       kAttachedFont},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto inFolder = [&dir](const std::string& text) { return InFolder(dir.Path(), text); };
    const std::string file = dir.File(c.file);
    WriteFile(file, earlier);
    const std::string output = c.output.find("{}") == std::string::npos ? dir.File(c.output) : inFolder(c.output);
    const JoinOutcome outcome = RunJoin({c.input}, output, inFolder(c.options), inFolder(c.inputOptions));
    ASSERT_TRUE(outcome.noticed && outcome.notice.Finished) << outcome.errMsg << outcome.notice.ExceptionMsg;
    const std::string written = ReadFile(file);
    EXPECT_FALSE(written.empty());
    EXPECT_EQ(written.find(std::string(64, '~')), std::string::npos) << written.size() << " bytes";
    if (!c.holds.empty()) {
      EXPECT_TRUE(written == c.holds) << written.size() << " bytes";
    }
  }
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
