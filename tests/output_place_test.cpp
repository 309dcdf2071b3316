// Where a finished output goes: only where the caller agreed (over the file
// that was at its name, or at a free name), else beside whatever took the
// name during the run, under the first free "name (n).ext"; the finish
// names the file it saved. Nothing at the end is trusted by name: a hidden
// file swapped for a link, a link planted in a shared folder, a file that
// changed since the start are never replaced or followed.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "binding/FFLog.h"
#include "support/JoinChild.h"
#include "support/JoinRun.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const char kJoin[] = "-c:v mpeg4 -c:a aac -b:a 64k -Join";

// The arguments of a child that joins three clips at the pace of playing
// (about 3 s), says "writing" once its output is open, and writes its
// temporary file unnamed or, refused that, under a hidden name.
std::vector<std::string> SlowJoin(const std::string& output, const std::string& clip, bool unnamed,
                                  const std::string& options = kJoin)
{
  std::vector<std::string> args;
  if (!unnamed)
    args = {"-refuse", "unnamed"};
  for (const std::string& arg : {std::string("-report"), std::string("-input_options"), std::string("-re"), output,
                                 options, clip, clip, clip})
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

// ---- What happens at the name during the run ----------------------------

struct DuringCase {
  const char* name;
  bool earlier;  // the caller agreed to replace a file at the name
  // Done once the output is open; what the name then holds must stay.
  std::function<void(const std::string& output)> during;
  bool beside;   // the join is saved as "out (2).mkv"
};

const DuringCase kDuringCases[] = {
    {"nothing_at_a_free_name", false, [](const std::string&) {}, false},
    {"the_agreed_file_left_alone", true, [](const std::string&) {}, false},
    {"the_agreed_file_removed", true, [](const std::string& output) { fs::remove(output); }, false},
    {"a_file_written_at_a_free_name", false,
     [](const std::string& output) { WriteFile(output, "another program's text"); }, true},
    {"the_agreed_file_swapped_for_another", true,
     [](const std::string& output) {
       WriteFile(output + ".new", "another program's text");
       fs::rename(output + ".new", output);
     },
     true},
    {"the_agreed_file_given_a_second_link", true,
     [](const std::string& output) { fs::create_hard_link(output, SiblingFile(output, "second.mkv")); }, true},
};

void PrintTo(const DuringCase& c, std::ostream* out)
{
  *out << c.name;
}

class DuringTheRun : public ::testing::TestWithParam<std::tuple<DuringCase, bool>> {};

TEST_P(DuringTheRun, TheJoinGoesWhereAgreedOrBeside)
{
  const auto& [c, unnamed] = GetParam();
  Watchdog dog(60, c.name);
  SharedDir shared;
  const std::string folder = shared.Folder("out", 0755);
  const std::string output = folder + "/out.mkv";
  const std::string beside = folder + "/out (2).mkv";
  if (c.earlier)
    WriteFile(output, kEarlierFile);

  JoinChild child(SlowJoin(output, shared.Clip(), unnamed));
  ASSERT_EQ(child.ReadLine(), "writing");
  c.during(output);
  std::error_code ec;
  const bool held = fs::exists(fs::symlink_status(output, ec));
  const std::string holds = held ? ReadFile(output) : std::string();
  const ChildOutcome outcome = ChildEnd(child);

  ASSERT_TRUE(outcome.finished) << outcome.message;
  EXPECT_EQ(outcome.saved, c.beside ? beside : output);
  ExpectJoin(outcome.saved);
  if (c.beside) {
    // Whatever the name held at the end is as it was.
    EXPECT_EQ(ReadFile(output), holds);
  }
  if (fs::exists(SiblingFile(output, "second.mkv"), ec)) {
    EXPECT_EQ(ReadFile(SiblingFile(output, "second.mkv")), kEarlierFile);
  }
  EXPECT_EQ(HiddenFilesIn(folder), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(OutputPlace, DuringTheRun,
                         ::testing::Combine(::testing::ValuesIn(kDuringCases), ::testing::Bool()),
                         [](const ::testing::TestParamInfo<std::tuple<DuringCase, bool>>& info) {
                           return std::string(std::get<0>(info.param).name) +
                                  (std::get<1>(info.param) ? "_unnamed" : "_hidden");
                         });

// Two joins into one free name, as two windows started one after the other
// pick the same name: both are kept, the later beside the first.
TEST(OutputPlace, TwoRunsIntoOneFreeNameKeepBothJoins)
{
  Watchdog dog(60, "two runs");
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "hidden");
    SharedDir shared;
    const std::string folder = shared.Folder("out", 0755);
    const std::string output = folder + "/long+long2.3GP";
    JoinChild first(SlowJoin(output, shared.Clip(), unnamed));
    ASSERT_EQ(first.ReadLine(), "writing");
    JoinChild second(SlowJoin(output, shared.Clip(), unnamed));
    ASSERT_EQ(second.ReadLine(), "writing");
    const ChildOutcome one = ChildEnd(first);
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
  JoinChild child(SlowJoin(output, shared.Clip(), false, options));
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

// ---- What the end finds by name ------------------------------------------

// Another user swaps the run's hidden file for a link to a private file of
// the run's user: the run writes nothing through it, places nothing, and
// says why; the link and its target stay as they are.
TEST(OutputPlace, AHiddenFileSwappedForALinkIsNeverPlacedNorWritten)
{
  Watchdog dog(60, "swapped hidden file");
  for (const bool earlier : {false, true}) {
    SCOPED_TRACE(earlier ? "over an earlier file" : "into a new name");
    SharedDir shared;
    const std::string folder = shared.Folder("out", 0777);
    const std::string privateFolder = shared.Folder("private", 0700);
    const std::string secret = privateFolder + "/secret";
    WriteFile(secret, "private");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string output = folder + "/out.mkv";
    if (earlier)
      WriteFile(output, kEarlierFile);

    JoinChild child(SlowJoin(output, shared.Clip(), false));
    ASSERT_EQ(child.ReadLine(), "writing");
    const std::string hidden = HiddenFileOfRun(folder);
    ASSERT_FALSE(hidden.empty()) << "no hidden file";
    fs::create_symlink(secret, folder + "/planted");
    fs::rename(folder + "/planted", hidden);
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
      EXPECT_EQ(ReadFile(output), kEarlierFile);
    } else {
      EXPECT_FALSE(fs::exists(fs::symlink_status(output)));
    }
  }
}

// A link at the output's name in a sticky folder open to all is followed as
// the kernel's link protection would: only when this user or the folder's
// owner made it. Elsewhere a link is followed.
TEST(OutputPlace, ALinkInAStickyFolderOpenToAllIsFollowedOnlyAsTheKernelWould)
{
  if (!IsRoot())
    GTEST_SKIP() << "links of other users need root";
  Watchdog dog(60, "planted link");
  SharedDir shared;
  const struct {
    const char* name;
    mode_t folderMode;
    uid_t folderOwner;
    uid_t linkOwner;
    bool followed;
  } cases[] = {
      {"another user's link in root's sticky folder", 01777, 0, kOtherUser, false},
      {"root's own link in root's sticky folder", 01777, 0, 0, true},
      {"the folder owner's link in their sticky folder", 01777, kOtherUser, kOtherUser, true},
      {"another user's link in a folder that is not sticky", 0777, 0, kOtherUser, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string privateFolder = shared.Folder("private" + std::to_string(++n), 0700);
    const std::string secret = privateFolder + "/secret.mkv";
    WriteFile(secret, "private");
    ASSERT_EQ(chmod(secret.c_str(), 0600), 0);
    const std::string folder = shared.Folder("tmp" + std::to_string(n), c.folderMode, c.folderOwner);
    const std::string output = folder + "/out.mkv";
    fs::create_symlink(secret, output);
    ASSERT_EQ(lchown(output.c_str(), c.linkOwner, gid_t(-1)), 0);

    const ChildOutcome outcome = RunChildJoin({output, kJoin, shared.Clip()});
    if (c.followed) {
      ASSERT_TRUE(outcome.finished) << outcome.message;
      EXPECT_EQ(outcome.saved, secret);
      EXPECT_NEAR(ProbeDuration(secret), 1.0, 0.3);
      EXPECT_EQ(FactsOf(secret).mode, 0600u);
    } else {
      EXPECT_TRUE(outcome.refused);
      EXPECT_NE(outcome.message.find("is a link that another user made in a sticky folder open to all"),
                std::string::npos)
          << outcome.message;
      EXPECT_EQ(ReadFile(secret), "private");
    }
    EXPECT_TRUE(fs::is_symlink(fs::symlink_status(output)));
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
  for (const bool unnamed : {true, false}) {
    SCOPED_TRACE(unnamed ? "unnamed" : "hidden");
    const std::string output = folder + "/new" + std::to_string(++n) + ".mkv";
    std::vector<std::string> args;
    if (!unnamed)
      args = {"-refuse", "unnamed"};
    for (const std::string& arg : {output, std::string(kJoin), shared.Clip()})
      args.push_back(arg);
    const ChildOutcome outcome = RunChildJoin(args);
    ASSERT_TRUE(outcome.finished) << outcome.message;
    EXPECT_EQ(FactsOf(output).mode, 0640u);
  }
  umask(saved);
}

// Where the file system cannot change modes or owners (FAT through FUSE
// says "Function not implemented"), a file whose mode a new file already
// has is still replaced; one that needs a change fails, and is kept.
TEST(OutputPlace, AModeIsChangedOnlyWhereItDiffers)
{
  Watchdog dog(60, "modes refused");
  SharedDir shared;
  const std::string folder = shared.Folder("out", 0755);
  const mode_t mask = umask(022);
  const struct {
    const char* name;
    bool earlier;
    mode_t mode;
    bool finished;
  } cases[] = {
      {"a new name", false, 0, true},
      {"a file with a new file's mode", true, 0644, true},
      {"a private file", true, 0600, false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = folder + "/out" + std::to_string(++n) + ".mkv";
    if (c.earlier) {
      WriteFile(output, kEarlierFile);
      ASSERT_EQ(chmod(output.c_str(), c.mode), 0);
    }
    const ChildOutcome outcome = RunChildJoin({"-refuse", "modes", output, kJoin, shared.Clip()});
    EXPECT_EQ(outcome.finished, c.finished) << outcome.message;
    if (c.finished) {
      EXPECT_NEAR(ProbeDuration(output), 1.0, 0.3);
      EXPECT_EQ(FactsOf(output).mode, c.earlier ? c.mode : 0644u);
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

// The output is checked again when the run starts: a file made
// write-protected, or given a second link, after it was agreed to is
// refused then, with the reason in words, and kept.
TEST(OutputPlace, TheStartChecksTheAgreedFileAgain)
{
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string clip = JoinClips().Get("clip.mkv");
  const struct {
    const char* name;
    std::function<void(const std::string&)> change;
    const char* reason;
  } cases[] = {
      {"made write-protected", [](const std::string& f) { chmod(f.c_str(), 0444); }, "is write-protected"},
      {"given a second link", [](const std::string& f) { fs::create_hard_link(f, f + ".second"); },
       "has other links"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string output = dir.File("out" + std::to_string(++n) + ".mkv");
    WriteFile(output, kEarlierFile);
    const JoinOutcome outcome = RunJoin({clip, clip}, output, kJoin, "", [&] { c.change(output); });
    ASSERT_EQ(outcome.refused, 0) << outcome.errMsg;
    ASSERT_TRUE(outcome.noticed);
    EXPECT_FALSE(outcome.notice.Finished);
    EXPECT_TRUE(outcome.notice.Exception);
    EXPECT_NE(outcome.notice.ExceptionMsg.find(c.reason), std::string::npos) << outcome.notice.ExceptionMsg;
    EXPECT_EQ(outcome.notice.SavedFileName, "");
    EXPECT_EQ(ReadFile(output), kEarlierFile);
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
