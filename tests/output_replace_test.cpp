// An output that replaces a file keeps all that the file was but its
// content (owner, group, permission bits), or is refused before any work;
// a run that fails or is killed leaves the earlier file and no file of its
// own. Joins run in a process of their own, as another user where the case
// needs one (numeric ids no account has; the machine's user list is not
// touched).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "encoder/Encoder.h"
#include "platform/MainThread.h"
#include "platform/NumberedNames.h"
#include "platform/ReplacementFile.h"
#include "support/JoinChild.h"
#include "support/JoinRun.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const char kJoin[] = "-c:v mpeg4 -c:a aac -b:a 64k -Join";

// ---- Owner, group, permission bits ---------------------------------------------

constexpr uid_t kMe = uid_t(-1);  // the test's own user or group

enum TExpected { exReplaced, exRefused, exFailed };

// The earlier file's folder: as any, sticky and open to all (like /tmp),
// root's or the file owner's, or root's, sticky and open to its group only.
enum TFolderKind { fkPlain, fkSticky, fkOwnersSticky, fkGroupSticky };

struct RightsCase {
  const char* name;
  TRunAs as;
  uid_t owner;  // of the earlier file
  gid_t group;
  mode_t mode;
  TFolderKind folder;
  bool otherLink;  // the earlier file has a second name
  bool faststart;  // mp4 +faststart: the muxer reads its file back at the end
  TExpected expected;
  const char* reason;  // a part of the message
};

const RightsCase kRightsCases[] = {
    {"group-shared file, by its owner", raUser, kUser, kSharedGroup, 0660, fkPlain, false, false, exReplaced, ""},
    {"another user's group-shared file, by root", raSelf, kUser, kSharedGroup, 0660, fkPlain, false, false,
     exReplaced, ""},
    {"another user's set-uid file, by root", raSelf, kUser, kSharedGroup, 06755, fkPlain, false, false, exReplaced,
     ""},
    {"another user's file, by a user", raUser, kOtherUser, kUserGroup, 0666, fkPlain, false, false, exRefused,
     "belongs to another user"},
    {"another user's set-uid file, by a user", raUser, kOtherUser, kOtherGroup, 06777, fkPlain, false, false,
     exRefused, "belongs to another user"},
    {"a file of a group its owner is not in", raUser, kUser, kOtherGroup, 0666, fkPlain, false, false, exRefused,
     "belongs to a group this user is not in"},
    {"a file with another link", raSelf, kMe, kMe, 0644, fkPlain, true, false, exRefused, "has other links"},
    {"another user's file in a sticky folder", raUser, kOtherUser, kOtherGroup, 0666, fkSticky, false, false,
     exRefused, "in a sticky folder"},
    // The kernel's file protection would not let root open it: it is not
    // replaced either, so its owner cannot read or rewrite root's join.
    {"another user's file in a sticky folder open to all, by root", raSelf, kOtherUser, kOtherGroup, 0666, fkSticky,
     false, false, exRefused, "in a sticky folder"},
    // The kernel's file protection keeps to folders open to all.
    {"another user's file in a sticky folder open to its group only, by root", raSelf, kOtherUser, kOtherGroup,
     0644, fkGroupSticky, false, false, exReplaced, ""},
    {"the folder owner's file in their sticky folder, by root", raSelf, kOtherUser, kOtherGroup, 0644,
     fkOwnersSticky, false, false, exReplaced, ""},
    {"a write-protected file, by its owner", raUser, kUser, kUserGroup, 0444, fkPlain, false, false, exRefused,
     "is write-protected"},
    {"a write-protected file, by root", raSelf, kMe, kMe, 0444, fkPlain, false, false, exRefused,
     "is write-protected"},
    {"a private file, by its owner", raUser, kUser, kUserGroup, 0600, fkPlain, false, false, exReplaced, ""},
    {"a private file, by root", raSelf, kMe, kMe, 0600, fkPlain, false, false, exReplaced, ""},
    // The muxer reads the new file back through the descriptor it was made with.
    {"a file its owner cannot read, mp4 faststart", raUser, kUser, kUserGroup, 0200, fkPlain, false, true, exReplaced,
     ""},
};

void PrintTo(const RightsCase& c, std::ostream* out)
{
  *out << c.name;
}

class Rights : public ::testing::TestWithParam<RightsCase> {};

TEST_P(Rights, TheReplacedFileKeepsWhatItWasOrIsLeftAsItWas)
{
  const RightsCase& c = GetParam();
  const bool needsRoot = c.as == raUser || c.owner != kMe || c.group != kMe;
  if (needsRoot && !IsRoot()) {
    GTEST_SKIP() << "files of other users need root";
  }
  Watchdog dog(60, c.name);
  SharedDir shared;
  const uid_t folderOwner = c.as == raUser ? kUser : kMe;
  const std::string folder = c.folder == fkPlain    ? shared.Folder("out", 0755, folderOwner)
                             : c.folder == fkSticky      ? shared.Folder("out", 01777)
                             : c.folder == fkGroupSticky ? shared.Folder("out", 01770)
                                                         : shared.Folder("out", 01777, c.owner);
  const std::string output = folder + (c.faststart ? "/out.mp4" : "/out.mkv");
  WriteFile(output, kEarlierFile);
  ASSERT_EQ(chown(output.c_str(), c.owner, c.group), 0);
  ASSERT_EQ(chmod(output.c_str(), c.mode), 0);  // after chown, which drops set-id bits
  if (c.otherLink)
    fs::create_hard_link(output, folder + "/other.mkv");
  const FileFacts before = FactsOf(output);
  const std::vector<std::string> names = FilesIn(folder);

  const std::string options = std::string(kJoin) + (c.faststart ? " -movflags +faststart" : "");
  const ChildOutcome outcome = RunChildJoin({output, options, shared.Clip(), shared.Clip()}, c.as);

  if (c.expected == exReplaced) {
    EXPECT_FALSE(outcome.refused) << outcome.message;
    EXPECT_TRUE(outcome.finished) << outcome.message;
    EXPECT_NEAR(ProbeDuration(output), 2.0, 0.3);
    EXPECT_EQ(FactsOf(output), before);
    const FileFacts after = FactsOf(output);
    EXPECT_FALSE(after.uid == 0 && (after.mode & 06000) && before.uid != 0) << "made set-id root's";
  } else {
    EXPECT_EQ(outcome.refused, c.expected == exRefused) << outcome.message;
    EXPECT_FALSE(outcome.finished);
    EXPECT_NE(outcome.message.find(c.reason), std::string::npos) << outcome.message;
    EXPECT_EQ(ReadFile(output), kEarlierFile);
    EXPECT_EQ(FactsOf(output), before);
    if (c.otherLink) {
      EXPECT_EQ(ReadFile(folder + "/other.mkv"), kEarlierFile);
    }
  }
  EXPECT_EQ(FilesIn(folder), names);
}

INSTANTIATE_TEST_SUITE_P(OutputReplace, Rights, ::testing::ValuesIn(kRightsCases),
                         [](const ::testing::TestParamInfo<RightsCase>& info) {
                           std::string name;
                           for (const char* p = info.param.name; *p; ++p)
                             name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
                           return name;
                         });

// ---- Runs that die --------------------------------------------------------

// A run killed while it writes leaves the earlier file, and no file of its
// own once the next run into the folder has started: unnamed files leave
// nothing, hidden ones are removed by that run, and so is the hidden folder
// a muxer of files of its own (HLS) was writing in, with what it holds.
TEST(OutputReplace, AKilledRunLeavesNothingBehind)
{
  Watchdog dog(120, "killed run");
  const struct {
    const char* name;
    std::vector<std::string> refuse;
    std::string output;  // in the folder
    std::string options;
    size_t left;  // hidden names the killed run leaves
  } cases[] = {
      {"unnamed file", {}, "out.mkv", kJoin, 0},
      {"hidden file", {"-refuse", "unnamed"}, "out.mkv", kJoin, 1},
      {"a muxer's folder", {}, "list.m3u8", std::string(kJoin) + " -hls_time 0.5", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SharedDir shared;
    const std::string folder = shared.Folder("out", 0755);
    const std::string output = folder + "/" + c.output;
    WriteFile(output, kEarlierFile);
    {
      // Read at the pace of playing, so the run is still writing when killed.
      std::vector<std::string> args = c.refuse;
      for (const char* arg : {"-report", "-input_options", "-re"})
        args.push_back(arg);
      for (const std::string& arg : {output, c.options, shared.Clip(), shared.Clip(), shared.Clip()})
        args.push_back(arg);
      JoinChild child(args);
      ASSERT_EQ(child.ReadLine(), "writing");
      child.Kill();
      EXPECT_EQ(child.Wait(), 128 + SIGKILL);
    }
    EXPECT_EQ(ReadFile(output), kEarlierFile);
    EXPECT_EQ(FilesIn(folder).size(), 1 + c.left);
    const std::vector<std::string> left = HiddenFilesIn(folder);
    EXPECT_EQ(left.size(), c.left);

    std::vector<std::string> args = c.refuse;
    for (const std::string& arg : {output, c.options, shared.Clip()})
      args.push_back(arg);
    const ChildOutcome next = RunChildJoin(args);
    EXPECT_TRUE(next.finished) << next.message;
    EXPECT_EQ(HiddenFilesIn(folder), std::vector<std::string>{}) << "left by the killed run: " << left.size();
  }
}

// A run removes, first, the hidden files of its form that this user's runs
// now gone left (one killed while its hidden file was written, or between
// the naming of its unnamed file and the swap): each must be a regular file
// of its own, with no other link, that no process holds locked and that is
// not one of the run's inputs. The lock alone tells a run that lives: the
// process id in the name may be another process-id space's. Anything else
// stays; where files cannot be locked nothing is removed.
TEST(OutputReplace, ARunRemovesOnlyItsUsersLeftoversThatNoProcessUses)
{
  Watchdog dog(60, "leftovers");
  SharedDir shared;
  const pid_t gone = fork();
  if (gone == 0)
    _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone);
  const std::string leftover = ".out.mkv." + dead + "-a1B2c3.part";

  const struct {
    const char* name;
    std::vector<std::string> refuse;
    bool removed;  // the plain dead leftover
  } runs[] = {
      {"hidden files", {"-refuse", "unnamed"}, true},
      {"unnamed files", {}, true},
      {"hidden files without locks", {"-refuse", "unnamed", "-refuse", "locks"}, false},
  };
  int n = 0;
  for (const auto& run : runs) {
    SCOPED_TRACE(run.name);
    const std::string folder = shared.Folder("out" + std::to_string(++n), 0777);
    struct Case {
      std::string name;
      bool removed;
    };
    std::vector<Case> cases = {
        {leftover, run.removed},
        {".another name.mp4." + dead + "-Zz9Zz9.part", run.removed},
        // A live process's id, but no lock: a leftover whose id came back.
        {".out.mkv." + std::to_string(getpid()) + "-a1B2c3.part", run.removed},
        {".out.mkv.1-a1B2c3.part", run.removed},
        {".out.mkv." + dead + "-a1B2c.part", false},                        // not of the form
        {"out.mkv." + dead + "-a1B2c3.part", false},
        {".out.mkv.part", false},
        {"." + dead + "-a1B2c3.part", false},
        {".out.mkv." + dead + "-a1B2c3.part.keep", false},
    };
    for (const Case& c : cases)
      WriteFile(folder + "/" + c.name, "left");
    // A live run in another process-id space: its id looks dead here, or
    // is another live process's, but it holds its file locked.
    std::vector<int> locks;
    for (const std::string& locked :
         {".locked.mkv." + dead + "-Lk0Lk0.part", std::string(".locked.mkv.1-Lk1Lk1.part")}) {
      WriteFile(folder + "/" + locked, "in use");
      const int lock = open((folder + "/" + locked).c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(lock, 0);
      ASSERT_EQ(flock(lock, LOCK_EX), 0);
      locks.push_back(lock);
      cases.push_back({locked, false});
    }
    // With a second link, or a link to a file of ours.
    const std::string linked = ".linked.mkv." + dead + "-Ln0Ln0.part";
    WriteFile(folder + "/" + linked, "linked");
    fs::create_hard_link(folder + "/" + linked, folder + "/second");
    cases.push_back({linked, false});
    const std::string symlinked = ".symlink.mkv." + dead + "-Sy0Sy0.part";
    fs::create_symlink(folder + "/second", folder + "/" + symlinked);
    cases.push_back({symlinked, false});
    fs::create_directory(folder + "/.folder.mkv." + dead + "-a1B2c3.part");
    // Another user's, even where this run may remove it.
    const std::string others = ".others.mkv." + dead + "-Ot0Ot0.part";
    if (IsRoot()) {
      WriteFile(folder + "/" + others, "another user's");
      ASSERT_EQ(chown((folder + "/" + others).c_str(), kOtherUser, kOtherGroup), 0);
      cases.push_back({others, false});
    }

    // An input of the run named like a leftover.
    const std::string input = ".clip.mkv." + dead + "-Ee5Ee5.part";
    fs::copy_file(shared.Clip(), folder + "/" + input);
    cases.push_back({input, false});

    std::vector<std::string> args = run.refuse;
    for (const std::string& arg : {folder + "/out.mkv", std::string(kJoin), shared.Clip(), folder + "/" + input})
      args.push_back(arg);
    const ChildOutcome outcome = RunChildJoin(args);
    EXPECT_TRUE(outcome.finished) << outcome.message;
    for (const Case& c : cases)
      EXPECT_EQ(fs::exists(fs::symlink_status(folder + "/" + c.name)), !c.removed) << c.name;
    EXPECT_EQ(ReadFile(folder + "/second"), "linked");
    EXPECT_TRUE(fs::is_directory(folder + "/.folder.mkv." + dead + "-a1B2c3.part"));
    for (const int lock : locks)
      close(lock);
  }
}

// Where the files the process has open cannot be told (no /proc), a run
// removes no hidden file: any might be one of them. Its input named like a
// leftover and a leftover of a run now gone both stay; the join is placed.
TEST(OutputReplace, WithoutProcARunRemovesNoLeftover)
{
  Watchdog dog(60, "leftovers without /proc");
  if (!IsRoot())
    GTEST_SKIP() << "a mount space of its own needs root";
  SharedDir shared;
  const std::string folder = shared.Folder("out", 0755);
  const std::string leftover = folder + "/.out.mkv.1-a1B2c3.part";
  WriteFile(leftover, "left");
  const std::string input = folder + "/.clip.mkv.1-Ee5Ee5.part";
  fs::copy_file(shared.Clip(), input);
  // An empty folder over /proc, in a mount space of the run's own.
  std::string command = "unshare --mount --fork sh -c 'mount -t tmpfs none /proc && exec \"$@\"' sh";
  for (const std::string& arg : {std::string(JOIN_CHILD_PROGRAM), folder + "/out.mkv", std::string(kJoin), shared.Clip(), input})
    command += " " + Quote(arg);
  const CommandResult run = testing_support::Run(command);
  if (run.output.empty())
    GTEST_SKIP() << "no mount space of its own here";
  EXPECT_EQ(run.output.substr(0, run.output.find('\n')), "finished=1 exception=0 saved=" + folder + "/out.mkv");
  EXPECT_EQ(ReadFile(leftover), "left");
  EXPECT_TRUE(fs::exists(input));
  EXPECT_NEAR(ProbeDuration(folder + "/out.mkv"), 2.0, 0.3);
  EXPECT_EQ(HiddenFilesIn(folder), (std::vector<std::string>{".clip.mkv.1-Ee5Ee5.part", ".out.mkv.1-a1B2c3.part"}));
}

// Many runs at once in one process, into one folder, each component's runs
// ending while others start: every run's sweep looks at the files the
// process has open while other runs open and close theirs. It looks at
// them through /proc, never through descriptors another run may close and
// reuse meanwhile (the thread sanitizer build tells), and takes no file of
// the process: the input named like a leftover stays, every join is
// placed, and the locked file of that form stays too.
TEST(OutputReplace, TheSweepsOfManyRunsAtOnceTakeNoFileOfTheProcess)
{
  Watchdog dog(240, "many runs at once");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  // Found by every sweep, which then looks at the process's open files.
  const std::string locked = dir.File(".held.mkv.1-Hd0Hd0.part");
  WriteFile(locked, "in use");
  const int lock = open(locked.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lock, 0);
  ASSERT_EQ(flock(lock, LOCK_EX), 0);
  const std::string input = dir.File(".clip.mkv.1-In0In0.part");
  fs::copy_file(JoinClips().Get("clip.mp4"), input);

  constexpr int kComponents = 8, kRuns = 4;
  std::atomic<int> ended{0};
  std::vector<std::unique_ptr<TFFEncoder>> encoders;
  std::vector<std::string> outputs;
  for (int c = 0; c < kComponents; ++c) {
    auto encoder = std::make_unique<TFFEncoder>();
    encoder->SetTriggerEventInMainThread(false);
    encoder->SetOnTerminate([&ended](void*, const TTerminateInfo& info) {
      if (info.TaskIndex == -1)
        ++ended;
    });
    for (int r = 0; r < kRuns; ++r) {
      const int task = encoder->AddTask(input);
      ASSERT_GE(task, 0) << encoder->LastErrMsg();
      // Copies and encodings: runs of different lengths.
      outputs.push_back(dir.File("out" + std::to_string(c) + "-" + std::to_string(r) + ".mkv"));
      ASSERT_GE(encoder->SetOutput(task, outputs.back(), r % 2 ? "-c copy" : "-c:v mpeg4 -c:a aac", ""), 0)
          << encoder->LastErrMsg();
    }
    encoders.push_back(std::move(encoder));
  }
  // One run at a time in each component.
  for (auto& encoder : encoders)
    encoder->Start(1);
  ASSERT_TRUE(platform::WaitDraining([&] { return ended == kComponents; }, 220000));
  for (const std::string& output : outputs)
    EXPECT_NEAR(ProbeDuration(output), 1.0, 0.3) << output;
  EXPECT_EQ(HiddenFilesIn(dir.Path()), (std::vector<std::string>{".clip.mkv.1-In0In0.part", ".held.mkv.1-Hd0Hd0.part"}));
  EXPECT_EQ(FilesIn(dir.Path()).size(), outputs.size() + 2);
  close(lock);
}

// ---- The end of the run ---------------------------------------------------

void WriteThrough(const platform::TReplacementFile& file, const std::string& text)
{
  ASSERT_EQ(pwrite(file.Descriptor(), text.data(), text.size(), 0), ssize_t(text.size()));
}

// Plans target with consent to what it holds now, as a caller that agrees
// at this moment does.
int PlanNow(platform::TReplacementFile& file, const std::string& target, platform::TTargetKind& kind)
{
  platform::TReplaceBlock block;
  const int r = file.Plan(target, platform::ConsentTo(target), kind, block);
  EXPECT_EQ(block, platform::rbNone);
  return r;
}

// The placing tables run twice: as the folder's file system allows, and as
// in a folder without unnamed files, rename flags and hard links (many FUSE
// folders), where the name beside is found by a look before the rename.
class Placing : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { platform::ActAsFolderWithoutLinks(GetParam()); }
  void TearDown() override { platform::ActAsFolderWithoutLinks(false); }
};

INSTANTIATE_TEST_SUITE_P(OutputReplace, Placing, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return info.param ? "without_links" : "plain";
                         });

// The file is put where the caller agreed, or beside: whatever took the
// name during the run, and an agreed file that changed in any way (its
// content, its size, its change time), stay as they are.
TEST_P(Placing, TheNewFileGoesOnlyWhereTheCallerAgreed)
{
  TempDir dir;
  const std::string target = dir.File("out.mkv");
  const std::string beside = dir.File("out (2).mkv");
  const std::string regular = dir.File("regular");
  WriteFile(regular, "x");
  struct Case {
    const char* name;
    bool earlier;                 // the agreed file is at the name at the plan
    std::function<bool()> during; // what happens at the name during the run; false: not here
    platform::TBesideReason beside;
    platform::TReplaceBlock block = platform::rbNone;  // why, for brBlocked
    bool foreign = false;  // the agreed file is another user's (root only)
  };
  const Case cases[] = {
      {"a free name that stays free", false, [] { return true; }, platform::brNone},
      {"the agreed file, still there", true, [] { return true; }, platform::brNone},
      {"the agreed file, removed", true, [&] { return fs::remove(target); }, platform::brNone},
      {"a file written at a free name", false, [&] { return WriteFile(target, "another program's"), true; },
       platform::brTaken},
      {"the agreed file swapped for another", true,
       [&] {
         WriteFile(dir.File("other"), "another program's");
         return rename(dir.File("other").c_str(), target.c_str()) == 0;
       },
       platform::brTaken},
      {"the agreed file rewritten in place", true, [&] { return WriteFile(target, "another program's"), true; },
       platform::brTaken},
      {"the agreed file given a second link", true,
       [&] { return link(target.c_str(), dir.File("second").c_str()) == 0; }, platform::brTaken},
      {"the agreed file given another mode", true, [&] { return chmod(target.c_str(), 0640) == 0; },
       platform::brTaken},
      // The file as it was, but its folder now sticky and open to all: root
      // may not replace another user's file there.
      {"the agreed file of another user, its folder made sticky", true,
       [&] { return chmod(dir.Path().c_str(), 01777) == 0; }, platform::brBlocked, platform::rbStickyFolder, true},
      {"a pipe at a free name", false, [&] { return mkfifo(target.c_str(), 0600) == 0; }, platform::brTaken},
      {"a folder at a free name", false, [&] { return fs::create_directory(target); }, platform::brTaken},
      {"a link to a regular file at a free name", false,
       [&] { return symlink(regular.c_str(), target.c_str()) == 0; }, platform::brTaken},
      {"a device at a free name", false,
       [&] { return !MakeDeviceNode(dir, "null").empty() && rename(dir.File("null").c_str(), target.c_str()) == 0; },
       platform::brTaken},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.foreign && !IsRoot())
      continue;
    if (c.earlier)
      WriteFile(target, kEarlierFile);
    if (c.foreign) {
      ASSERT_EQ(chown(target.c_str(), kOtherUser, kOtherGroup), 0);
    }
    platform::TReplacementFile file;
    platform::TTargetKind kind;
    ASSERT_EQ(PlanNow(file, target, kind), 0);
    EXPECT_EQ(kind, c.earlier ? platform::tkRegular : platform::tkFree);
    ASSERT_EQ(file.Create(), 0);
    WriteThrough(file, "new content");
    if (!c.during()) {
      std::error_code ec;
      fs::remove(target, ec);
      continue;
    }
    std::error_code ec;
    const fs::file_type there = fs::symlink_status(target, ec).type();
    const std::string thereContent = there == fs::file_type::regular ? ReadFile(target) : std::string();

    ASSERT_EQ(file.Place(), 0);
    EXPECT_EQ(file.Beside(), c.beside);
    EXPECT_EQ(file.BesideBlock(), c.block);
    if (c.beside == platform::brNone) {
      EXPECT_EQ(file.PlacedName(), target);
      EXPECT_EQ(ReadFile(target), "new content");
    } else {
      EXPECT_EQ(file.PlacedName(), beside);
      EXPECT_EQ(ReadFile(beside), "new content");
      EXPECT_EQ(fs::symlink_status(target).type(), there);
      if (there == fs::file_type::regular) {
        EXPECT_EQ(ReadFile(target), thereContent);
      }
    }
    if (fs::exists(dir.File("second"), ec)) {
      EXPECT_EQ(ReadFile(dir.File("second")), kEarlierFile);
    }
    EXPECT_EQ(ReadFile(regular), "x");
    EXPECT_EQ(HiddenFilesIn(dir.Path()), std::vector<std::string>{});
    chmod(dir.Path().c_str(), 0700);
    for (const std::string& name : {target, beside, dir.File("second")})
      fs::remove(name, ec);
  }
}

// Consent comes only from the caller, noted where it agreed; what the name
// holds by the plan is replaced only when it is the agreed file, unchanged.
// Anything else stays, the new file goes beside it, and a link at a name
// agreed to as free is not followed.
TEST_P(Placing, ConsentIsTheCallersNeverWhatTheNameHolds)
{
  TempDir dir;
  const std::string target = dir.File("out.mkv");
  const std::string elsewhere = dir.File("elsewhere.mkv");
  struct Case {
    const char* name;
    bool earlier;  // a file is at the name when the caller agrees
    std::function<void()> then;  // before the plan
    platform::TTargetKind kind;
    const char* placed;  // in dir
  };
  const Case cases[] = {
      {"a free name, still free", false, [] {}, platform::tkFree, "out.mkv"},
      {"a free name, taken", false, [&] { WriteFile(target, "another program's"); }, platform::tkTaken,
       "out (2).mkv"},
      {"a free name, a link put there", false, [&] { fs::create_symlink(elsewhere, target); }, platform::tkTaken,
       "out (2).mkv"},
      {"the agreed file, as it was", true, [] {}, platform::tkRegular, "out.mkv"},
      {"the agreed file, rewritten in place", true, [&] { WriteFile(target, "another program's"); },
       platform::tkTaken, "out (2).mkv"},
      {"the agreed file, swapped", true,
       [&] {
         WriteFile(target + ".new", "another program's");
         fs::rename(target + ".new", target);
       },
       platform::tkTaken, "out (2).mkv"},
      {"the agreed file, removed", true, [&] { fs::remove(target); }, platform::tkFree, "out.mkv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.earlier)
      WriteFile(target, kEarlierFile);
    const platform::TConsent consent = platform::ConsentTo(target);
    EXPECT_EQ(consent.kind, c.earlier ? platform::ckFile : platform::ckFreeName);
    // The rewrite of a case must come after the agreement, on the clock.
    usleep(20000);
    c.then();
    std::error_code ec;
    const bool held = fs::exists(fs::symlink_status(target, ec));
    const std::string holds = fs::is_regular_file(fs::symlink_status(target, ec)) ? ReadFile(target) : "";

    platform::TReplacementFile file;
    platform::TTargetKind kind;
    platform::TReplaceBlock block;
    ASSERT_EQ(file.Plan(target, consent, kind, block), 0);
    EXPECT_EQ(block, platform::rbNone);
    EXPECT_EQ(kind, c.kind);
    ASSERT_EQ(file.Create(), 0);
    WriteThrough(file, "new content");
    ASSERT_EQ(file.Place(), 0);
    EXPECT_EQ(file.PlacedName(), dir.File(c.placed));
    EXPECT_EQ(file.Beside(), c.kind == platform::tkTaken ? platform::brNotAgreed : platform::brNone);
    EXPECT_EQ(ReadFile(dir.File(c.placed)), "new content");
    if (c.kind == platform::tkTaken) {
      EXPECT_TRUE(held);
      if (!holds.empty()) {
        EXPECT_EQ(ReadFile(target), holds);
      }
    }
    EXPECT_FALSE(fs::exists(elsewhere, ec)) << "followed the link";
    for (const std::string& name : FilesIn(dir.Path()))
      fs::remove(dir.File(name), ec);
  }
}

// Two runs planned at one free name both keep their file: the second goes
// beside the first.
TEST_P(Placing, TwoRunsIntoOneFreeNameBothKeepTheirFiles)
{
  TempDir dir;
  const std::string target = dir.File("long+long2.3GP");
  platform::TReplacementFile first, second;
  platform::TTargetKind kind;
  ASSERT_EQ(PlanNow(first, target, kind), 0);
  ASSERT_EQ(PlanNow(second, target, kind), 0);
  ASSERT_EQ(first.Create(), 0);
  ASSERT_EQ(second.Create(), 0);
  WriteThrough(first, "first join");
  WriteThrough(second, "second join");
  ASSERT_EQ(first.Place(), 0);
  ASSERT_EQ(second.Place(), 0);
  EXPECT_EQ(first.PlacedName(), target);
  EXPECT_EQ(second.PlacedName(), dir.File("long+long2 (2).3GP"));
  EXPECT_EQ(second.Beside(), platform::brTaken);
  EXPECT_EQ(ReadFile(target), "first join");
  EXPECT_EQ(ReadFile(dir.File("long+long2 (2).3GP")), "second join");
}

// A name taken during the run: the file goes at the next free number,
// counted on from a number the name has already, and within the file
// system's 255 bytes (the name cut between characters).
TEST_P(Placing, ATakenNameGivesTheNextFreeNumberWithinTheLimit)
{
  TempDir dir;
  std::string longStem;
  for (int i = 0; i < 83; ++i)
    longStem += "影";  // 249 bytes
  const struct {
    const char* name;
    std::string planned;
    std::vector<std::string> takenToo;  // besides the planned name
    std::string placed;
  } cases[] = {
      {"a plain name", "clip.mkv", {}, "clip (2).mkv"},
      {"a name with a number", "clip (2).mkv", {}, "clip (3).mkv"},
      {"a name with a number, the next taken too", "clip (2).mkv", {"clip (3).mkv"}, "clip (4).mkv"},
      {"a name with a high number, the lower ones free", "clip (7).mkv", {}, "clip (8).mkv"},
      {"a name of 255 bytes", std::string(251, 'n') + ".mkv", {}, std::string(247, 'n') + " (2).mkv"},
      {"a name of 253 bytes in three-byte characters", longStem + ".mkv", {},
       longStem.substr(0, 246) + " (2).mkv"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir folder;
    platform::TReplacementFile file;
    platform::TTargetKind kind;
    ASSERT_EQ(PlanNow(file, folder.File(c.planned), kind), 0);
    ASSERT_EQ(file.Create(), 0);
    WriteThrough(file, "new content");
    for (const std::string& name : c.takenToo)
      WriteFile(folder.File(name), "taken");
    WriteFile(folder.File(c.planned), "another program's");
    ASSERT_EQ(file.Place(), 0);
    EXPECT_EQ(file.PlacedName(), folder.File(c.placed));
    EXPECT_LE(c.placed.size(), 255u);
    EXPECT_EQ(ReadFile(folder.File(c.placed)), "new content");
    EXPECT_EQ(ReadFile(folder.File(c.planned)), "another program's");
  }
}

TEST(OutputReplace, ANumberedNameKeepsTheExtension)
{
  const struct {
    const char* name;
    int n;
    const char* numbered;
  } cases[] = {
      {"long+long2.3GP", 2, "long+long2 (2).3GP"},
      {"/v/a.b/clip.mkv", 3, "/v/a.b/clip (3).mkv"},
      {"/v/a.b/clip", 2, "/v/a.b/clip (2)"},
      {".hidden", 2, ".hidden (2)"},
      {"/v/.hidden.mp4", 9999, "/v/.hidden (9999).mp4"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(platform::NumberedName(c.name, c.n), c.numbered) << c.name;
}

}  // namespace
