// Where a finished output goes: only where the caller agreed (over the file
// that was at its name, or at a free name), else beside whatever took the
// name during the run, under the first free "name (n).ext"; the finish
// names the file it saved. Nothing at the end is trusted by name: a hidden
// file swapped for a link, a link planted in a shared folder, a file that
// changed since the start are never replaced or followed.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "binding/FFLog.h"
#include "encoder/Encoder.h"
#include "platform/NumberedNames.h"
#include "platform/Platform.h"
#include "platform/ReplacementFile.h"
#include "support/JoinChild.h"
#include "support/JoinRun.h"
#include "support/TestSupport.h"

using namespace testing_support;
using platform::FolderOf;
using platform::NumberedName;
namespace fs = std::filesystem;

namespace {

const char kJoin[] = "-c:v mpeg4 -c:a aac -b:a 64k -Join";

// The arguments of a child that joins three clips at the pace of playing
// (about 3 s), says "writing" once its output is open, and writes its
// temporary file the given way.
std::vector<std::string> SlowJoin(const std::string& output, const std::string& clip, TWay way,
                                  const std::string& options = kJoin)
{
  std::vector<std::string> args = WayArgs(way);
  for (const std::string& arg : {std::string("-report"), std::string("-input_options"), std::string("-re"), output,
                                 options, clip, clip, clip})
    args.push_back(arg);
  return args;
}

// The arguments of a child that joins three clips and, its trailer written
// and its file not yet in place, says "ending" and waits for the file go.
std::vector<std::string> HeldJoin(const std::string& output, const std::string& clip, TWay way,
                                  const std::string& go)
{
  std::vector<std::string> args = WayArgs(way);
  for (const std::string& arg : {std::string("-hold_end"), go, output, std::string(kJoin), clip, clip, clip})
    args.push_back(arg);
  return args;
}

// A finished join of three 1 s clips, decoding clean.
void ExpectJoin(const std::string& file)
{
  EXPECT_NEAR(ProbeDuration(file), 3.0, 0.3) << file;
  EXPECT_EQ(DecodeErrors(file), "") << file;
}

std::string HiddenFileOfRun(const std::string& folder)
{
  const std::vector<std::string> hidden = HiddenFilesIn(folder);
  return hidden.size() == 1 ? folder + "/" + hidden[0] : std::string();
}

// ---- What happens at the name during the run and at its end -------------

struct MomentCase {
  const char* name;
  std::string base;  // the output's name in its folder
  bool earlier;      // the caller agreed to replace a file there
  bool atEnd;        // done once the trailer is written, else once the run writes
  // What happens then; what the output's name then holds must stay.
  std::function<void(const std::string& folder, const std::string& output)> act;
  std::string saved;         // where the join goes, in the folder
  bool folderMoved = false;  // the folder is then "<folder>-moved"
};

void Nothing(const std::string&, const std::string&) {}

void WriteOver(const std::string&, const std::string& output)
{
  WriteFile(output, "another program's text");
}

// Another program's bytes in the file itself, as many as it had: only its
// change time tells.
void Rewrite(const std::string&, const std::string& output)
{
  WriteFile(output, std::string(ReadFile(output).size(), '*'));
}

void Remove(const std::string&, const std::string& output)
{
  fs::remove(output);
}

void Swap(const std::string& folder, const std::string& output)
{
  WriteOver(folder, folder + "/new");
  fs::rename(folder + "/new", output);
}

const MomentCase kMomentCases[] = {
    {"nothing_at_a_free_name", "out.mkv", false, false, Nothing, "out.mkv"},
    {"the_agreed_file_left_alone", "out.mkv", true, false, Nothing, "out.mkv"},
    {"the_agreed_file_removed", "out.mkv", true, false, Remove, "out.mkv"},
    {"a_file_written_at_a_free_name", "out.mkv", false, false, WriteOver, "out (2).mkv"},
    {"the_agreed_file_swapped_for_another", "out.mkv", true, false, Swap, "out (2).mkv"},
    {"the_agreed_file_given_a_second_link", "out.mkv", true, false,
     [](const std::string& folder, const std::string& output) { fs::create_hard_link(output, folder + "/second"); },
     "out (2).mkv"},
    {"the_agreed_file_rewritten_in_place_at_the_end", "out.mkv", true, true, Rewrite, "out (2).mkv"},
    {"the_agreed_file_removed_at_the_end", "out.mkv", true, true, Remove, "out.mkv"},
    {"the_agreed_file_swapped_at_the_end", "out.mkv", true, true, Swap, "out (2).mkv"},
    // The name beside is cut to the file system's limit.
    {"a_255_byte_name_taken_at_the_end", std::string(251, 'n') + ".mkv", false, true, WriteOver,
     std::string(247, 'n') + " (2).mkv"},
    // The number counts on from the name's own, with the lower ones free.
    {"a_numbered_name_taken_at_the_end", "out (7).mkv", false, true, WriteOver, "out (8).mkv"},
    // The finish names where the file is.
    {"the_folder_renamed_during_the_run", "out.mkv", false, false,
     [](const std::string& folder, const std::string&) { fs::rename(folder, folder + "-moved"); }, "out.mkv", true},
};

void PrintTo(const MomentCase& c, std::ostream* out)
{
  *out << c.name;
}

class AtTheName : public ::testing::TestWithParam<std::tuple<MomentCase, TWay>> {};

TEST_P(AtTheName, TheJoinGoesWhereAgreedOrBesideAndIsNamed)
{
  const auto& [c, way] = GetParam();
  Watchdog dog(60, c.name);
  SharedDir shared;
  const std::string original = shared.Folder("out", 0755);
  const std::string go = shared.Path() + "/go";
  if (c.earlier)
    WriteFile(original + "/" + c.base, kEarlierFile);

  const std::string output = original + "/" + c.base;
  JoinChild child(c.atEnd ? HeldJoin(output, shared.Clip(), way, go) : SlowJoin(output, shared.Clip(), way));
  ASSERT_EQ(child.ReadLine(), c.atEnd ? "ending" : "writing");
  c.act(original, output);
  const std::string folder = c.folderMoved ? original + "-moved" : original;
  const std::string name = folder + "/" + c.base;
  std::error_code ec;
  const std::string holds = fs::exists(name, ec) ? ReadFile(name) : std::string();
  WriteFile(go, "");
  const ChildOutcome outcome = ChildEnd(child);

  ASSERT_TRUE(outcome.finished) << outcome.message;
  EXPECT_EQ(outcome.saved, folder + "/" + c.saved);
  ExpectJoin(outcome.saved);
  if (c.saved != c.base) {
    EXPECT_EQ(ReadFile(name), holds);
  }
  if (fs::exists(folder + "/second", ec)) {
    EXPECT_EQ(ReadFile(folder + "/second"), kEarlierFile);
  }
  EXPECT_EQ(fs::exists(original, ec), !c.folderMoved);
  EXPECT_EQ(HiddenFilesIn(folder), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(OutputPlace, AtTheName,
                         ::testing::Combine(::testing::ValuesIn(kMomentCases),
                                            ::testing::Values(wUnnamed, wHidden, wWithoutLinks)),
                         [](const ::testing::TestParamInfo<std::tuple<MomentCase, TWay>>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" + WayName(std::get<1>(info.param));
                         });

// The new file's owner and mode are set again at the end, whatever befell
// them during the run: over the agreed file, that file's; beside a file
// that took the name, a new file's (0666 less the umask, this user's).
TEST(OutputPlace, TheOwnerAndModeAreSetAtTheEnd)
{
  Watchdog dog(60, "owner and mode at the end");
  const mode_t mask = umask(022);
  for (const bool swapped : {false, true}) {
    SCOPED_TRACE(swapped ? "beside the agreed file, swapped" : "over the agreed file");
    SharedDir shared;
    const std::string folder = shared.Folder("out", 0755);
    const std::string output = folder + "/out.mkv";
    const std::string go = shared.Path() + "/go";
    WriteFile(output, kEarlierFile);
    ASSERT_EQ(chmod(output.c_str(), 0640), 0);
    if (IsRoot()) {
      ASSERT_EQ(chown(output.c_str(), kOtherUser, kOtherGroup), 0);
    }
    const FileFacts agreed = FactsOf(output);
    WriteFile(folder + "/new", "a new file");
    const FileFacts newFile = FactsOf(folder + "/new");

    JoinChild child(HeldJoin(output, shared.Clip(), wHidden, go));
    ASSERT_EQ(child.ReadLine(), "ending");
    // Its owner may change its mode (root, its owner too).
    const std::string hidden = HiddenFileOfRun(folder);
    ASSERT_FALSE(hidden.empty());
    ASSERT_EQ(chmod(hidden.c_str(), 0666), 0);
    if (swapped) {
      WriteFile(folder + "/other", "another program's text");
      fs::rename(folder + "/other", output);
    }
    WriteFile(go, "");
    const ChildOutcome outcome = ChildEnd(child);

    ASSERT_TRUE(outcome.finished) << outcome.message;
    EXPECT_EQ(outcome.saved, swapped ? folder + "/out (2).mkv" : output);
    ExpectJoin(outcome.saved);
    EXPECT_EQ(FactsOf(outcome.saved), swapped ? newFile : agreed);
    if (swapped) {
      EXPECT_EQ(ReadFile(output), "another program's text");
    }
  }
  umask(mask);
}

// Another process holds the output's folder locked (as "flock -x folder
// sleep 20" does) where the file gets a hidden name: no step waits for it.
// The join finishes, and a Stop at once ends a run at any step.
TEST(OutputPlace, ALockOnTheFolderHoldsNoRun)
{
  Watchdog dog(60, "a locked folder");
  SharedDir shared;
  const std::string folder = shared.Folder("out", 0755);
  const int lock = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);  // this process's; the joins run in others

  const ChildOutcome joined = RunChildJoin({"-refuse", "unnamed", folder + "/joined.mkv", kJoin, shared.Clip()});
  ASSERT_TRUE(joined.finished) << joined.message;
  EXPECT_EQ(joined.saved, folder + "/joined.mkv");
  EXPECT_NEAR(ProbeDuration(joined.saved), 1.0, 0.3);

  // Twelve seconds at the pace of playing, stopped as it begins.
  std::vector<std::string> args{"-refuse", "unnamed", "-stop_on_term", "-input_options", "-re",
                                folder + "/stopped.mkv", kJoin};
  for (int i = 0; i < 12; ++i)
    args.push_back(shared.Clip());
  JoinChild child(args);
  const int64_t asked = platform::MonotonicMicroseconds();
  child.Signal(SIGTERM);
  const ChildOutcome stopped = ChildEnd(child);
  const int64_t took = platform::MonotonicMicroseconds() - asked;
  EXPECT_FALSE(stopped.finished) << stopped.message;
  // Within a second but for the start of the program itself, on a loaded machine.
  EXPECT_LT(took, 5000000) << "stopped after " << took << " us";
  if (!stopped.saved.empty()) {
    EXPECT_LT(ProbeDuration(stopped.saved), 6.0);
  }
  EXPECT_EQ(HiddenFilesIn(folder), std::vector<std::string>{});
  close(lock);
}

// Two joins into one free name, as two windows started one after the other
// pick the same name: both are kept, the one that ends first at the name,
// the other beside it. Both write at once and are held at their ends, the
// trailer written, then let go in turn: which ends first is the test's
// choice, not the machine's load.
TEST(OutputPlace, TwoRunsIntoOneFreeNameKeepBothJoins)
{
  Watchdog dog(60, "two runs");
  for (const TWay way : {wUnnamed, wHidden, wWithoutLinks}) {
    SCOPED_TRACE(WayName(way));
    SharedDir shared;
    const std::string folder = shared.Folder("out", 0755);
    const std::string output = folder + "/long+long2.3GP";
    const std::string goFirst = shared.Path() + "/go-first";
    const std::string goSecond = shared.Path() + "/go-second";
    JoinChild first(HeldJoin(output, shared.Clip(), way, goFirst));
    JoinChild second(HeldJoin(output, shared.Clip(), way, goSecond));
    ASSERT_EQ(first.ReadLine(), "ending");
    ASSERT_EQ(second.ReadLine(), "ending");
    WriteFile(goFirst, "");
    const ChildOutcome one = ChildEnd(first);
    WriteFile(goSecond, "");
    const ChildOutcome two = ChildEnd(second);
    ASSERT_TRUE(one.finished) << one.message;
    ASSERT_TRUE(two.finished) << two.message;
    EXPECT_EQ(one.saved, output);
    EXPECT_EQ(two.saved, folder + "/long+long2 (2).3GP");
    ExpectJoin(one.saved);
    ExpectJoin(two.saved);
    EXPECT_EQ(FilesIn(folder), (std::vector<std::string>{"long+long2 (2).3GP", "long+long2.3GP"}));
  }
}

// mp4's faststart reads the file back at the end to move its index to the
// front: it reads the new file, under any name it ends up with.
TEST(OutputPlace, FaststartReadsBackTheNewFileWhereverItGoes)
{
  Watchdog dog(60, "faststart");
  const std::string options = std::string(kJoin) + " -movflags +faststart";
  SharedDir shared;
  const std::string folder = shared.Folder("out", 0755);
  const auto moovFirst = [](const std::string& file) {
    const std::string bytes = ReadFile(file);
    return bytes.find("moov") < bytes.find("mdat");
  };
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier file" : "into a new name");
    const std::string output = folder + (earlier ? "/earlier.mp4" : "/new.mp4");
    if (earlier)
      WriteFile(output, kEarlierFile);
    const ChildOutcome outcome = RunChildJoin({output, options, shared.Clip(), shared.Clip()});
    ASSERT_TRUE(outcome.finished) << outcome.message;
    EXPECT_EQ(outcome.saved, output);
    EXPECT_NEAR(ProbeDuration(output), 2.0, 0.3);
    EXPECT_EQ(DecodeErrors(output), "");
    EXPECT_TRUE(moovFirst(output));
  }
  // Beside a file that took the name during the run, from a hidden file.
  const std::string output = folder + "/taken.mp4";
  JoinChild child(SlowJoin(output, shared.Clip(), wHidden, options));
  ASSERT_EQ(child.ReadLine(), "writing");
  WriteFile(output, "another program's text");
  const ChildOutcome outcome = ChildEnd(child);
  ASSERT_TRUE(outcome.finished) << outcome.message;
  EXPECT_EQ(outcome.saved, folder + "/taken (2).mp4");
  ExpectJoin(outcome.saved);
  EXPECT_TRUE(moovFirst(outcome.saved));
  EXPECT_EQ(ReadFile(output), "another program's text");
}

// The finish says where the join went and the log says why: here a file
// took the free name between the set-up and the start.
TEST(OutputPlace, TheLogSaysWhyTheJoinWentBeside)
{
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("clip.mkv");
  const std::string output = dir.File("out.mkv");
  CapturedLog log(llWarning);
  const JoinOutcome outcome = RunJoin({clip, clip}, output, kJoin, "", [&] { WriteFile(output, "taken"); });
  ASSERT_TRUE(outcome.noticed) << outcome.errMsg;
  ASSERT_TRUE(outcome.notice.Finished) << outcome.notice.ExceptionMsg;
  EXPECT_EQ(outcome.notice.SavedFileName, dir.File("out (2).mkv"));
  EXPECT_EQ(ReadFile(output), "taken");
  int told = 0;
  for (const CapturedLog::Line& line : log.Lines())
    told += line.level == llWarning &&
            line.msg.find("Output file #0 was saved as " + dir.File("out (2).mkv") + ": another file took the name " +
                          output + " during the run.") != std::string::npos;
  EXPECT_EQ(told, 1);
}

// ---- Muxers that write files of their own --------------------------------

// A muxer that writes, renames and removes its files itself (HLS, DASH, the
// fifo muxer, a picture written again and again) writes the output's own
// file through the run's own file too: placed at the end by the same rules.
struct OwnFilesCase {
  const char* name;
  std::string output;    // in the folder
  std::string options;
  std::string holds;     // a text the finished output holds, "" for a movie or a picture
  std::string sideFile;  // a file it places beside, "" for none
  bool sound;            // the output has sound
  const char* limit;     // a file size that a join of two calm clips and a noisy one passes midway
};

const OwnFilesCase kOwnFilesCases[] = {
    {"hls", "list.m3u8", std::string(kJoin) + " -g 5 -hls_time 0.5 -hls_list_size 0", "list0.ts", "list0.ts", true,
     "20000"},
    {"dash", "list.mpd", std::string(kJoin) + " -g 5 -seg_duration 0.5", "init-stream", "init-stream0.m4s", true,
     "15000"},
    {"fifo", "out.mkv", "-f fifo -fifo_format matroska -map 0:v -map 0:a " + std::string(kJoin), "", "", true,
     "60000"},
    {"image2_update", "still.png", "-an -c:v png -update 1 -f image2 -Join", "", "", false, "20000"},
};

void PrintTo(const OwnFilesCase& c, std::ostream* out)
{
  *out << c.name;
}

class OwnFiles : public ::testing::TestWithParam<OwnFilesCase> {};

// What another program writes at the name during the run stays; the join
// goes beside it, and the files beside are its own.
TEST_P(OwnFiles, AFileThatTakesTheNameDuringTheRunIsKept)
{
  const OwnFilesCase& c = GetParam();
  Watchdog dog(60, c.name);
  SharedDir shared;
  const std::string folder = shared.Folder("out", 0755);
  const std::string output = folder + "/" + c.output;
  JoinChild child(SlowJoin(output, shared.Clip(), wUnnamed, c.options));
  ASSERT_EQ(child.ReadLine(), "writing");
  WriteFile(output, "another program's text");
  const ChildOutcome outcome = ChildEnd(child);
  ASSERT_TRUE(outcome.finished) << outcome.message;
  EXPECT_EQ(outcome.saved, NumberedName(output, 2));
  EXPECT_EQ(ReadFile(output), "another program's text");
  if (!c.holds.empty()) {
    EXPECT_NE(ReadFile(outcome.saved).find(c.holds), std::string::npos);
  } else {
    EXPECT_NE(ProbeStream(outcome.saved, "v:0", "codec_name"), "");
  }
  if (!c.sideFile.empty()) {
    EXPECT_TRUE(FileExists(folder + "/" + c.sideFile));
  }
  EXPECT_EQ(HiddenFilesIn(folder), std::vector<std::string>{});
}

// A run that fails midway (a file grows past the size limit) keeps the
// earlier file at the name, and places none of its files.
TEST_P(OwnFiles, AFailedRunKeepsTheEarlierFile)
{
  const OwnFilesCase& c = GetParam();
  Watchdog dog(60, c.name);
  ASSERT_TRUE(LoadMediaLibraries());
  SharedDir shared;
  const std::string folder = shared.Folder("out", 0755);
  const std::string output = folder + "/" + c.output;
  WriteFile(output, kEarlierFile);
  const std::string calm = JoinClips().Get("clip.mp4");
  const ChildOutcome outcome =
      RunChildJoin({"-limit", c.limit, output, c.options, calm, calm, JoinClips().Get("noisy.mp4")});
  EXPECT_FALSE(outcome.finished);
  EXPECT_TRUE(outcome.exception);
  EXPECT_NE(outcome.message.find("File too large"), std::string::npos) << outcome.message;
  EXPECT_TRUE(ReadFile(output) == kEarlierFile);
  EXPECT_EQ(FilesIn(folder), std::vector<std::string>{c.output});
}

// A run stopped before its first picture joined nothing: the earlier file
// stays, and none of its files are placed. With sound, the stop comes once
// the run writes; without, the join's first input is a pipe that gives some
// sound and then holds, so the stop lands before any picture whenever it comes.
TEST_P(OwnFiles, ARunStoppedBeforeAnyPictureKeepsTheEarlierFile)
{
  const OwnFilesCase& c = GetParam();
  Watchdog dog(60, c.name);
  SharedDir shared;
  // Sound at once, the picture three seconds later.
  const std::string late = shared.Path() + "/late.mkv";
  ASSERT_TRUE(MakeMedia("-f lavfi -i sine=frequency=440:duration=4 -itsoffset 3 -f lavfi -i "
                        "testsrc=size=160x120:rate=10:duration=1 -map 0:a -map 1:v -c:v mpeg4 -c:a aac",
                        late));
  std::vector<std::string> inputs{late};
  std::atomic<bool> giveUp{false};
  std::thread writer;
  const struct TWriterEnd {
    std::atomic<bool>& giveUp;
    std::thread& writer;
    ~TWriterEnd()
    {
      giveUp = true;
      if (writer.joinable())
        writer.join();
    }
  } writerEnd{giveUp, writer};
  if (!c.sound) {
    // Its length is in its header, so it keeps its place.
    const std::string sound = shared.Path() + "/sound.mkv";
    ASSERT_TRUE(MakeMedia("-f lavfi -i sine=frequency=440:duration=10 -c:a pcm_s16le", sound));
    const std::string pipe = shared.Path() + "/held.mkv";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    platform::IgnoreWriteSignals();  // the pipe's reader goes first
    writer = std::thread([&giveUp, pipe, bytes = ReadFile(sound).substr(0, 600 * 1024)] {
      WriteIntoPipe(pipe, bytes, giveUp, true);
    });
    inputs.insert(inputs.begin(), pipe);
  }
  const std::string folder = shared.Folder("out", 0755);
  const std::string output = folder + "/" + c.output;
  WriteFile(output, kEarlierFile);
  std::vector<std::string> args{"-stop_on_term", "-input_options", "-re", output, c.options};
  args.insert(args.end(), inputs.begin(), inputs.end());
  if (c.sound)
    args.insert(args.begin(), "-report");
  JoinChild child(args);
  if (c.sound) {
    ASSERT_EQ(child.ReadLine(), "writing");
  }
  child.Signal(SIGTERM);
  const ChildOutcome outcome = ChildEnd(child);
  EXPECT_FALSE(outcome.finished);
  EXPECT_FALSE(outcome.exception) << outcome.message;
  EXPECT_EQ(outcome.saved, "") << outcome.message;
  EXPECT_TRUE(ReadFile(output) == kEarlierFile);
  EXPECT_EQ(FilesIn(folder), std::vector<std::string>{c.output});
}

INSTANTIATE_TEST_SUITE_P(OutputPlace, OwnFiles, ::testing::ValuesIn(kOwnFilesCases),
                         [](const ::testing::TestParamInfo<OwnFilesCase>& info) { return info.param.name; });

// ---- What the end finds by name ------------------------------------------

// Another user swaps the run's hidden file for a link to a private file of
// the run's user, while the run writes or once its trailer is written: the
// run writes nothing through it, places nothing, and says why; the link
// and its target stay as they are, and so does the agreed file, also where
// the folder has no rename flags to exchange it.
class SwappedHiddenFile : public ::testing::TestWithParam<TWay> {};

TEST_P(SwappedHiddenFile, IsNeverPlacedNorWritten)
{
  const TWay way = GetParam();
  Watchdog dog(120, "swapped hidden file");
  for (const bool atEnd : {false, true}) {
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(std::string(atEnd ? "at the end, " : "during the run, ") +
                   (earlier ? "over an earlier file" : "into a new name"));
      SharedDir shared;
      const std::string folder = shared.Folder("out", 0777);
      const std::string privateFolder = shared.Folder("private", 0700);
      const std::string secret = privateFolder + "/secret";
      const std::string go = shared.Path() + "/go";
      WriteFile(secret, "private");
      ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
      const std::string output = folder + "/out.mkv";
      if (earlier)
        WriteFile(output, kEarlierFile);

      JoinChild child(atEnd ? HeldJoin(output, shared.Clip(), way, go) : SlowJoin(output, shared.Clip(), way));
      ASSERT_EQ(child.ReadLine(), atEnd ? "ending" : "writing");
      const std::string hidden = HiddenFileOfRun(folder);
      ASSERT_FALSE(hidden.empty()) << "no hidden file";
      fs::create_symlink(secret, folder + "/planted");
      fs::rename(folder + "/planted", hidden);
      WriteFile(go, "");
      const ChildOutcome outcome = ChildEnd(child);

      EXPECT_FALSE(outcome.finished);
      EXPECT_TRUE(outcome.exception);
      EXPECT_EQ(outcome.saved, "");
      EXPECT_NE(outcome.message.find("its temporary file was replaced by another file"), std::string::npos)
          << outcome.message;
      EXPECT_EQ(ReadFile(secret), "private");
      EXPECT_EQ(FactsOf(secret).mode, 0600u);
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(hidden)));
      if (earlier) {
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(output)));
        EXPECT_EQ(ReadFile(output), kEarlierFile);
      } else {
        EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(OutputPlace, SwappedHiddenFile, ::testing::Values(wHidden, wWithoutLinks),
                         [](const ::testing::TestParamInfo<TWay>& info) { return WayName(info.param); });

// A link at the output's name or as a folder of its path is followed as the
// kernel's link protection would: in a sticky folder open to all, only when
// this user or the folder's owner made it. Root goes further and follows no
// other user's link in a folder it does not own, where that user may point
// it anywhere. Elsewhere a link is followed.
TEST(OutputPlace, AnotherUsersLinkIsFollowedOnlyWhereThatUserCannotRepointIt)
{
  if (!IsRoot())
    GTEST_SKIP() << "links of other users need root";
  Watchdog dog(60, "planted link");
  SharedDir shared;
  const char* const sticky = "a link that another user made in a sticky folder open to all";
  const char* const others = "a link of another user in a folder that is not root's";
  const struct {
    const char* name;
    mode_t folderMode;
    uid_t folderOwner;
    uid_t linkOwner;
    const char* refusal;  // "" when followed
  } cases[] = {
      {"another user's link in root's sticky folder", 01777, 0, kOtherUser, sticky},
      {"root's own link in root's sticky folder", 01777, 0, 0, ""},
      {"the folder owner's link in their sticky folder", 01777, kOtherUser, kOtherUser, others},
      {"another user's link in root's folder that is not sticky", 0777, 0, kOtherUser, ""},
      {"another user's link in a sticky folder open to its group only", 01775, 0, kOtherUser, ""},
      {"another user's link in that user's own folder", 0755, kOtherUser, kOtherUser, others},
      {"root's own link in another user's folder", 0755, kOtherUser, 0, ""},
  };
  int n = 0;
  for (const bool inPath : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(inPath ? "a folder link in the path: " : "a link at the name: ") + c.name);
      // Root's private file in root's private folder.
      const std::string privateFolder = shared.Folder("private" + std::to_string(++n), 0700);
      const std::string secret = privateFolder + "/secret.mkv";
      WriteFile(secret, "private");
      ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
      const std::string folder = shared.Folder("tmp" + std::to_string(n), c.folderMode, c.folderOwner);
      const std::string link = folder + (inPath ? "/dirlink" : "/out.mkv");
      fs::create_symlink(inPath ? privateFolder : secret, link);
      ASSERT_EQ(lchown(link.c_str(), c.linkOwner, gid_t(-1)), 0);
      const std::string output = inPath ? link + "/secret.mkv" : link;

      const ChildOutcome outcome = RunChildJoin({output, kJoin, shared.Clip()});
      if (!*c.refusal) {
        ASSERT_TRUE(outcome.finished) << outcome.message;
        EXPECT_EQ(outcome.saved, secret);
        EXPECT_NEAR(ProbeDuration(secret), 1.0, 0.3);
        EXPECT_EQ(FactsOf(secret).mode, 0600u);
      } else {
        EXPECT_TRUE(outcome.refused);
        EXPECT_NE(outcome.message.find(c.refusal), std::string::npos) << outcome.message;
        EXPECT_EQ(ReadFile(secret), "private");
        EXPECT_EQ(FilesIn(privateFolder), std::vector<std::string>{"secret.mkv"});
      }
      EXPECT_TRUE(fs::is_symlink(fs::symlink_status(link)));
    }
  }
}

// ---- Modes ----------------------------------------------------------------

// A new output is made as any new file: 0666 less the umask.
TEST(OutputPlace, ANewOutputHasTheModeOfANewFile)
{
  Watchdog dog(60, "new file's mode");
  SharedDir shared;
  const std::string folder = shared.Folder("out", 0755);
  const mode_t saved = umask(027);
  int n = 0;
  for (const TWay way : {wUnnamed, wHidden, wWithoutLinks}) {
    SCOPED_TRACE(WayName(way));
    const std::string output = folder + "/new" + std::to_string(++n) + ".mkv";
    std::vector<std::string> args = WayArgs(way);
    for (const std::string& arg : {output, std::string(kJoin), shared.Clip()})
      args.push_back(arg);
    const ChildOutcome outcome = RunChildJoin(args);
    ASSERT_TRUE(outcome.finished) << outcome.message;
    EXPECT_EQ(FactsOf(output).mode, 0640u);
  }
  umask(saved);
}

// The file a run of this process has open in folder, whether it has a name
// or not (an unnamed one shows as "#N (deleted)"): its path through /proc.
std::string RunFileOf(pid_t pid, const std::string& folder)
{
  const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(fds, ec)) {
    const std::string target = fs::read_symlink(entry.path(), ec).string();
    const std::string name = target.substr(0, target.find(" (deleted)"));
    if (FolderOf(name) == folder && (fs::path(name).filename().string()[0] == '#' ||
                                     fs::path(name).filename().string()[0] == '.'))
      return entry.path().string();
  }
  return std::string();
}

// While it is written, the run's file is readable by its owner alone, on
// every way, at a free name and over an agreed file that all may read;
// placed, it has its final mode. A hidden file is made so: whoever opens it
// at once keeps it open.
TEST(OutputPlace, TheRunsFileIsItsOwnersAloneUntilItIsPlaced)
{
  Watchdog dog(120, "the run's file's mode");
  const mode_t mask = umask(022);
  for (const TWay way : {wUnnamed, wHidden}) {
    for (const bool earlier : {false, true}) {
      SCOPED_TRACE(std::string(WayName(way)) + (earlier ? ", over an agreed file" : ", at a free name"));
      SharedDir shared;
      const std::string folder = shared.Folder("out", 0755);
      const std::string output = folder + "/out.mkv";
      if (earlier) {
        WriteFile(output, kEarlierFile);
        ASSERT_EQ(chmod(output.c_str(), 0644), 0);
      }
      std::vector<std::string> args = SlowJoin(output, shared.Clip(), way);
      args.insert(args.begin(), "-tell_made_mode");
      JoinChild child(args);
      if (way == wHidden) {
        EXPECT_EQ(child.ReadLine(), "made 0600");
      }
      ASSERT_EQ(child.ReadLine(), "writing");
      const std::string file = RunFileOf(child.Pid(), folder);
      ASSERT_FALSE(file.empty()) << "no file of the run in " << folder;
      struct stat st {};
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0077, 0u) << std::oct << (st.st_mode & 07777);
      const ChildOutcome outcome = ChildEnd(child);
      ASSERT_TRUE(outcome.finished) << outcome.message;
      EXPECT_EQ(FactsOf(output).mode, 0644u);
    }
  }
  umask(mask);
}

// A run holds its hidden file locked while it lives, and only the lock
// tells another run's sweep that the file is in use: the process id in its
// name means nothing in another process-id space (a container), where it
// is unknown or another process's. A second run into the folder, in this
// space or another, leaves the first run's file, which is placed whole.
TEST(OutputPlace, ARunsFileIsNeverSweptByAnotherRun)
{
  Watchdog dog(120, "a sweep by another run");
  for (const bool otherSpace : {false, true}) {
    SCOPED_TRACE(otherSpace ? "a run in another process-id space" : "a run in this one");
    if (otherSpace && !IsRoot())
      GTEST_SKIP() << "a process-id space of its own needs root";
    SharedDir shared;
    const std::string folder = shared.Folder("out", 0755);
    JoinChild first(SlowJoin(folder + "/first.mkv", shared.Clip(), wHidden));
    ASSERT_EQ(first.ReadLine(), "writing");
    ASSERT_EQ(HiddenFilesIn(folder).size(), 1u);
    const std::string second = folder + "/second.mkv";
    std::string command = std::string(otherSpace ? "unshare --pid --fork " : "") + Quote(JOIN_CHILD_PROGRAM) +
                          " -refuse unnamed " + Quote(second) + " " + Quote(kJoin) + " " + Quote(shared.Clip());
    const CommandResult swept = testing_support::Run(command);
    if (otherSpace && swept.output.empty())
      GTEST_SKIP() << "no process-id space of its own here";
    EXPECT_EQ(swept.output.substr(0, swept.output.find('\n')), "finished=1 exception=0 saved=" + second);
    const ChildOutcome outcome = ChildEnd(first);
    ASSERT_TRUE(outcome.finished) << outcome.message;
    EXPECT_EQ(outcome.saved, folder + "/first.mkv");
    ExpectJoin(outcome.saved);
    EXPECT_EQ(HiddenFilesIn(folder), std::vector<std::string>{});
  }
}

// A sweep that takes the run's hidden file between its making and its lock
// leaves the run a file without a name: the run makes another and writes
// that one, so the join is placed.
TEST(OutputPlace, AFileSweptBeforeItsLockIsNotWritten)
{
  Watchdog dog(60, "swept before the lock");
  SharedDir shared;
  const std::string folder = shared.Folder("out", 0755);
  const ChildOutcome outcome =
      RunChildJoin({"-refuse", "unnamed", "-swept_before_lock", folder + "/out.mkv", kJoin, shared.Clip()});
  ASSERT_TRUE(outcome.finished) << outcome.message;
  EXPECT_EQ(outcome.saved, folder + "/out.mkv");
  EXPECT_NEAR(ProbeDuration(outcome.saved), 1.0, 0.3);
  EXPECT_EQ(HiddenFilesIn(folder), std::vector<std::string>{});
}

// The run's unnamed file is locked from its making: another run's sweep
// that comes once it has its hidden name, before it is put in place, leaves
// it, and the join is placed.
TEST(OutputPlace, AnUnnamedFileIsNeverSweptOnceNamed)
{
  Watchdog dog(60, "swept once named");
  SharedDir shared;
  const std::string folder = shared.Folder("out", 0755);
  const ChildOutcome outcome = RunChildJoin({"-swept_once_named", folder + "/out.mkv", kJoin, shared.Clip()});
  ASSERT_TRUE(outcome.finished) << outcome.message;
  EXPECT_EQ(outcome.saved, folder + "/out.mkv");
  EXPECT_NEAR(ProbeDuration(outcome.saved), 1.0, 0.3);
  EXPECT_EQ(HiddenFilesIn(folder), std::vector<std::string>{});
}

// Where the file system cannot change modes or owners (FAT through FUSE
// says "Function not implemented"), a file whose mode the run's file
// already has is still replaced; one that needs a change fails, and is
// kept. A join at a new name is never lost for a mode: it keeps the one its
// file was made with (here the hidden file's, its owner's alone).
TEST(OutputPlace, AModeIsChangedOnlyWhereItDiffers)
{
  Watchdog dog(60, "modes refused");
  SharedDir shared;
  const std::string folder = shared.Folder("out", 0755);
  const mode_t mask = umask(022);
  const struct {
    const char* name;
    TWay way;
    bool earlier;
    mode_t mode;  // of the earlier file, else of the join
    bool finished;
  } cases[] = {
      {"a new name", wUnnamed, false, 0644, true},
      {"a file with a new file's mode", wUnnamed, true, 0644, true},
      {"a private file", wUnnamed, true, 0600, false},
      {"a new name, hidden", wHidden, false, 0600, true},
      {"a private file, hidden", wHidden, true, 0600, true},
      {"a file with a new file's mode, hidden", wHidden, true, 0644, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = folder + "/out" + std::to_string(++n) + ".mkv";
    if (c.earlier) {
      WriteFile(output, kEarlierFile);
      ASSERT_EQ(chmod(output.c_str(), c.mode), 0);
    }
    std::vector<std::string> args = WayArgs(c.way);
    for (const std::string& arg : {std::string("-refuse"), std::string("modes"), output, std::string(kJoin),
                                   shared.Clip()})
      args.push_back(arg);
    const ChildOutcome outcome = RunChildJoin(args);
    EXPECT_EQ(outcome.finished, c.finished) << outcome.message;
    if (c.finished) {
      EXPECT_NEAR(ProbeDuration(output), 1.0, 0.3);
      EXPECT_EQ(FactsOf(output).mode, c.mode);
    } else {
      EXPECT_TRUE(outcome.exception);
      EXPECT_NE(outcome.message.find("Function not implemented"), std::string::npos) << outcome.message;
      EXPECT_EQ(ReadFile(output), kEarlierFile);
      EXPECT_EQ(FactsOf(output).mode, c.mode);
    }
    EXPECT_EQ(HiddenFilesIn(folder), std::vector<std::string>{});
  }
  umask(mask);
}

// ---- Refusals ---------------------------------------------------------------

// A caller agrees either at SetOutput, to the file at the name then (a
// library caller that notes nothing), or earlier, where it noted its
// consent (the options record's Consent, as the window notes it at its save
// dialog). The name is replaced at the end only when it holds the agreed
// file unchanged: a file that took a free name, or an agreed file changed in
// any way (its mode, its links, its content) or swapped before the start, is
// kept, and the join goes beside it, which the finish names and the log
// explains. An agreed file removed leaves the name free.
TEST(OutputPlace, AnAgreedFileChangedBeforeTheStartIsKept)
{
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("clip.mkv");
  const auto writeProtect = [](const std::string& f) { chmod(f.c_str(), 0444); };
  const auto link = [](const std::string& f) { fs::create_hard_link(f, f + ".second"); };
  const auto rewrite = [](const std::string& f) { WriteFile(f, "another program's text"); };
  const auto swap = [](const std::string& f) {
    WriteFile(f + ".new", "another program's text");
    fs::rename(f + ".new", f);
  };
  const auto remove = [](const std::string& f) { fs::remove(f); };
  const auto nothing = [](const std::string&) {};
  const struct {
    const char* name;
    bool noted;    // consent noted before SetOutput, else given by it
    bool earlier;  // a file is at the name when the caller agrees
    std::function<void(const std::string&)> change;  // after the agreement, before the start
    bool beside;
  } cases[] = {
      {"at SetOutput: made write-protected", false, true, writeProtect, true},
      {"at SetOutput: given a second link", false, true, link, true},
      {"at SetOutput: rewritten in place", false, true, rewrite, true},
      {"at SetOutput: swapped", false, true, swap, true},
      {"at SetOutput: removed", false, true, remove, false},
      {"noted: a free name, still free", true, false, nothing, false},
      {"noted: a free name, taken", true, false, rewrite, true},
      {"noted: the agreed file, as it was", true, true, nothing, false},
      {"noted: the agreed file, swapped", true, true, swap, true},
      {"noted: the agreed file, rewritten in place", true, true, rewrite, true},
      {"noted: the agreed file, removed", true, true, remove, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir.File("out" + std::to_string(++n) + ".mkv");
    if (c.earlier)
      WriteFile(output, kEarlierFile);
    TOutputOptions record;
    record.Options = kJoin;
    record.Join = true;
    std::string holds;
    const auto change = [&] {
      usleep(20000);  // a change time of its own
      c.change(output);
      holds = c.beside ? ReadFile(output) : "";
    };
    if (c.noted) {
      record.Consent = platform::ConsentTo(output);
      change();
    }
    CapturedLog log(llWarning);
    TFFEncoder encoder;
    TTerminateInfo notice;
    encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
      if (info.TaskIndex == 0)
        notice = info;
    });
    ASSERT_EQ(encoder.AddTask(clip), 0) << encoder.LastErrMsg();
    ASSERT_EQ(encoder.AddInput(0, clip), 1) << encoder.LastErrMsg();
    ASSERT_EQ(encoder.SetOutput(0, output, &record), 0) << encoder.LastErrMsg();
    if (!c.noted)
      change();
    encoder.Start(0);

    ASSERT_TRUE(notice.Finished) << notice.ExceptionMsg;
    const std::string saved = c.beside ? NumberedName(output, 2) : output;
    EXPECT_EQ(notice.SavedFileName, saved);
    EXPECT_NEAR(ProbeDuration(saved), 2.0, 0.3);
    if (c.beside) {
      EXPECT_EQ(ReadFile(output), holds);
    }
    const std::string why = c.noted ? ": when the output was set, the name " + output +
                                          " held a file that was not agreed to be replaced."
                                    : ": another file took the name " + output + " during the run.";
    int told = 0;
    for (const CapturedLog::Line& line : log.Lines())
      told += line.msg.find("Output file #0 was saved as " + saved + why) != std::string::npos;
    EXPECT_EQ(told, c.beside ? 1 : 0);
  }
}

// A user's output in a folder this user may not write is refused at once,
// and says so.
TEST(OutputPlace, ARefusalSaysWhyInWords)
{
  if (!IsRoot())
    GTEST_SKIP() << "the folder's owner is another id";
  SharedDir shared;
  const std::string folder = shared.Folder("readonly", 0555, kUser);
  const ChildOutcome outcome = RunChildJoin({folder + "/out.mkv", kJoin, shared.Clip()}, raUser);
  EXPECT_TRUE(outcome.refused);
  EXPECT_NE(outcome.message.find("its folder is read-only for this user"), std::string::npos) << outcome.message;
  EXPECT_EQ(FilesIn(folder), std::vector<std::string>{});
}

}  // namespace
