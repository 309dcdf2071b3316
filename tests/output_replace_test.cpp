// An output that replaces a file keeps all that the file was but its
// content (owner, group, permission bits), or is refused before any work;
// a run that fails or is killed leaves the earlier file and no file of its
// own. Joins run in a process of their own, as another user where the case
// needs one (numeric ids no account has; the machine's user list is not
// touched).
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/ReplacementFile.h"
#include "support/JoinRun.h"
#include "support/TestSupport.h"

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

const char kJoin[] = "-c:v mpeg4 -c:a aac -b:a 64k -Join";

// Ids of no account: the runs of "the user" take kUser with its own group
// and kSharedGroup; kOtherUser and kOtherGroup are someone else's.
constexpr uid_t kUser = 4242;
constexpr gid_t kUserGroup = 4242;
constexpr gid_t kSharedGroup = 4300;
constexpr uid_t kOtherUser = 4343;
constexpr gid_t kOtherGroup = 4344;

bool IsRoot()
{
  return geteuid() == 0;
}

std::vector<std::string> HiddenFilesIn(const std::string& folder)
{
  std::vector<std::string> names = FilesIn(folder);
  names.erase(std::remove_if(names.begin(), names.end(), [](const std::string& n) { return n[0] != '.'; }),
              names.end());
  return names;
}

// What a file is apart from its content.
struct FileFacts {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission and set-id bits
  nlink_t links = 0;
  bool operator==(const FileFacts&) const = default;
};

std::ostream& operator<<(std::ostream& out, const FileFacts& f)
{
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(f.mode));
  return out << "owner " << f.uid << ", group " << f.gid << ", mode " << mode << ", links " << f.links;
}

FileFacts FactsOf(const std::string& path)
{
  struct stat st {};
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return {st.st_uid, st.st_gid, mode_t(st.st_mode & 07777), st.st_nlink};
}

// Who a child runs as: the test's own user, or kUser in its groups.
enum TRunAs { raSelf, raUser };

// join_child in a process of its own, its output read through a pipe.
class JoinChild {
 public:
  explicit JoinChild(const std::vector<std::string>& args, TRunAs as = raSelf)
  {
    std::vector<std::string> words{"join_child"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& word : words)
      argv.push_back(word.data());
    argv.push_back(nullptr);
    // Opened before the ids are dropped: the build folder need not be
    // open to the other user.
    const int program = open(JOIN_CHILD_PROGRAM, O_RDONLY | O_CLOEXEC);
    int out[2];
    if (program < 0 || pipe2(out, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "cannot start " << JOIN_CHILD_PROGRAM;
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], STDOUT_FILENO);
      const gid_t groups[] = {kUserGroup, kSharedGroup};
      if (as == raUser && (setgroups(2, groups) != 0 || setgid(kUserGroup) != 0 || setuid(kUser) != 0))
        _exit(120);
      fexecve(program, argv.data(), environ);
      _exit(127);
    }
    close(out[1]);
    close(program);
    out_ = fdopen(out[0], "r");
  }
  ~JoinChild()
  {
    if (pid_ > 0) {
      Kill();
      Wait();
    }
    if (out_)
      fclose(out_);
  }

  // The next line of its output without the line feed; "" at the end.
  std::string ReadLine()
  {
    std::string line;
    for (int c; out_ && (c = fgetc(out_)) != EOF && c != '\n';)
      line += char(c);
    return line;
  }
  void Kill()
  {
    if (pid_ > 0)
      kill(pid_, SIGKILL);
  }
  // Its exit code (128 + the signal that ended it) and the rest of its output.
  int Wait(std::string* rest = nullptr)
  {
    std::string text;
    for (int c; out_ && (c = fgetc(out_)) != EOF;)
      text += char(c);
    if (rest)
      *rest = text;
    int status = 0;
    if (pid_ <= 0 || waitpid(pid_, &status, 0) != pid_)
      return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// How a join in a child ended.
struct ChildOutcome {
  bool refused = false;
  bool finished = false;
  bool exception = false;
  std::string message;
};

ChildOutcome RunChildJoin(const std::vector<std::string>& args, TRunAs as = raSelf)
{
  JoinChild child(args, as);
  const std::string first = child.ReadLine();
  std::string message;
  const int code = child.Wait(&message);
  while (!message.empty() && message.back() == '\n')
    message.pop_back();
  EXPECT_TRUE(code == 0 || code == 2) << "the child ended with " << code << ": " << first << "\n" << message;
  ChildOutcome outcome;
  outcome.refused = first == "refused";
  outcome.finished = first.find("finished=1") != std::string::npos;
  outcome.exception = first.find("exception=1") != std::string::npos;
  outcome.message = message;
  return outcome;
}

// A folder whose files another user may read: the join's inputs.
class SharedDir {
 public:
  SharedDir()
  {
    chmod(dir_.Path().c_str(), 0755);
    clip_ = dir_.File("clip.mkv");
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -f lavfi -i sine=frequency=440:duration=1 "
              "-c:v mpeg4 -c:a aac -shortest",
              clip_);
    chmod(clip_.c_str(), 0644);
  }
  const std::string& Clip() const { return clip_; }
  // A new folder for one case, owned by owner (the test's own user when
  // none is given), with mode.
  std::string Folder(const std::string& name, mode_t mode, uid_t owner = uid_t(-1))
  {
    const std::string folder = dir_.File(name);
    fs::create_directory(folder);
    EXPECT_EQ(chown(folder.c_str(), owner, gid_t(-1)), 0);
    EXPECT_EQ(chmod(folder.c_str(), mode), 0);
    return folder;
  }

 private:
  TempDir dir_;
  std::string clip_;
};

// ---- Owner, group, permission bits ---------------------------------------------

constexpr uid_t kMe = uid_t(-1);  // the test's own user or group

enum TExpected { exReplaced, exRefused, exFailed };

struct RightsCase {
  const char* name;
  TRunAs as;
  uid_t owner;  // of the earlier file
  gid_t group;
  mode_t mode;
  bool stickyFolder;  // root's, open to all, sticky (like /tmp)
  bool otherLink;     // the earlier file has a second name
  bool faststart;     // mp4 +faststart: the muxer reads its file back at the end
  TExpected expected;
  const char* reason;  // a part of the message
};

const RightsCase kRightsCases[] = {
    {"group-shared file, by its owner", raUser, kUser, kSharedGroup, 0660, false, false, false, exReplaced, ""},
    {"another user's group-shared file, by root", raSelf, kUser, kSharedGroup, 0660, false, false, false,
     exReplaced, ""},
    {"another user's set-uid file, by root", raSelf, kUser, kSharedGroup, 06755, false, false, false, exReplaced,
     ""},
    {"another user's file, by a user", raUser, kOtherUser, kUserGroup, 0666, false, false, false, exRefused,
     "belongs to another user"},
    {"another user's set-uid file, by a user", raUser, kOtherUser, kOtherGroup, 06777, false, false, false,
     exRefused, "belongs to another user"},
    {"a file of a group its owner is not in", raUser, kUser, kOtherGroup, 0666, false, false, false, exRefused,
     "belongs to a group this user is not in"},
    {"a file with another link", raSelf, kMe, kMe, 0644, false, true, false, exRefused, "has other links"},
    {"another user's file in a sticky folder", raUser, kOtherUser, kOtherGroup, 0666, true, false, false,
     exRefused, "in a sticky folder"},
    {"a write-protected file, by its owner", raUser, kUser, kUserGroup, 0444, false, false, false, exRefused,
     "Permission denied"},
    {"a write-protected file, by root", raSelf, kMe, kMe, 0444, false, false, false, exRefused,
     "Permission denied"},
    {"a private file, by its owner", raUser, kUser, kUserGroup, 0600, false, false, false, exReplaced, ""},
    {"a private file, by root", raSelf, kMe, kMe, 0600, false, false, false, exReplaced, ""},
    // The trailer fails without an I/O error: the file cannot be read back.
    {"a file its owner cannot read, mp4 faststart", raUser, kUser, kUserGroup, 0200, false, false, true, exFailed,
     "Could not write the trailer of output file #0"},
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
  const std::string folder =
      c.stickyFolder ? shared.Folder("out", 01777) : shared.Folder("out", 0755, folderOwner);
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
// own once the next run into the folder has started.
TEST(OutputReplace, AKilledRunLeavesNothingBehind)
{
  Watchdog dog(60, "killed run");
  SharedDir shared;
  const std::string folder = shared.Folder("out", 0755);
  const std::string output = folder + "/out.mkv";
  WriteFile(output, kEarlierFile);
  {
    // Read at the pace of playing, so the run is still writing when killed.
    JoinChild child({"-report", "-input_options", "-re", output, kJoin, shared.Clip(), shared.Clip(), shared.Clip()});
    ASSERT_EQ(child.ReadLine(), "writing");
    child.Kill();
    EXPECT_EQ(child.Wait(), 128 + SIGKILL);
  }
  EXPECT_EQ(ReadFile(output), kEarlierFile);
  // Where the file system allows unnamed files there is nothing to see.
  const std::vector<std::string> left = HiddenFilesIn(folder);

  const ChildOutcome next = RunChildJoin({output, kJoin, shared.Clip()});
  EXPECT_TRUE(next.finished) << next.message;
  EXPECT_EQ(HiddenFilesIn(folder), std::vector<std::string>{}) << "left by the killed run: " << left.size();
}

// The hidden files of processes that are gone are removed when a run into
// their folder starts; anything else is left alone.
TEST(OutputReplace, ALaterRunRemovesTheFilesOfProcessesThatAreGone)
{
  Watchdog dog(60, "leftovers");
  SharedDir shared;
  const std::string folder = shared.Folder("out", 0755);
  const pid_t gone = fork();
  if (gone == 0)
    _exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(waitpid(gone, nullptr, 0), gone);
  const std::string dead = std::to_string(gone);
  const struct {
    std::string name;
    bool removed;
  } cases[] = {
      {".out.mkv." + dead + "-a1B2c3.part", true},
      {".another name.mp4." + dead + "-Zz9Zz9.part", true},
      {".out.mkv." + std::to_string(getpid()) + "-a1B2c3.part", false},  // a live process: this one
      {".out.mkv.1-a1B2c3.part", false},                                  // a live process: the first
      {".out.mkv." + dead + "-a1B2c.part", false},                        // not one of ours
      {"out.mkv." + dead + "-a1B2c3.part", false},
      {".out.mkv.part", false},
      {"." + dead + "-a1B2c3.part", false},
      {".out.mkv." + dead + "-a1B2c3.part.keep", false},
  };
  for (const auto& c : cases)
    WriteFile(folder + "/" + c.name, "left");
  fs::create_directory(folder + "/.folder.mkv." + dead + "-a1B2c3.part");

  const ChildOutcome run = RunChildJoin({folder + "/out.mkv", kJoin, shared.Clip()});
  EXPECT_TRUE(run.finished) << run.message;
  for (const auto& c : cases)
    EXPECT_EQ(fs::exists(folder + "/" + c.name), !c.removed) << c.name;
  EXPECT_TRUE(fs::is_directory(folder + "/.folder.mkv." + dead + "-a1B2c3.part"));
}

// ---- The end of the run ---------------------------------------------------

// What took the output's name while the file was written is never replaced
// unless it is a regular file.
TEST(OutputReplace, ANewFileIsPutOnlyInThePlaceOfARegularFile)
{
  TempDir dir;
  const std::string target = dir.File("out.mkv");
  const std::string regular = dir.File("regular");
  WriteFile(regular, "x");
  struct Case {
    const char* name;
    std::function<bool()> make;  // puts something at target; false: not here
  };
  const Case cases[] = {
      {"a pipe", [&] { return mkfifo(target.c_str(), 0600) == 0; }},
      {"a folder", [&] { return fs::create_directory(target); }},
      {"a link to a regular file", [&] { return symlink(regular.c_str(), target.c_str()) == 0; }},
      {"a device", [&] { return !MakeDeviceNode(dir, "null").empty() && rename(dir.File("null").c_str(), target.c_str()) == 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile(target, kEarlierFile);
    platform::TReplacementFile file;
    ASSERT_EQ(file.Create(target), 0);
    WriteFile(file.WriteName(), "new content");
    fs::remove(target);
    if (!c.make())
      continue;
    const fs::file_status there = fs::symlink_status(target);
    EXPECT_EQ(file.Place(), -EEXIST);
    file.Discard();
    EXPECT_EQ(fs::symlink_status(target).type(), there.type());
    EXPECT_EQ(ReadFile(regular), "x");
    EXPECT_EQ(HiddenFilesIn(dir.Path()), std::vector<std::string>{});
    fs::remove(target);
  }
  // A regular file, or none, takes the new one.
  for (bool earlier : {true, false}) {
    SCOPED_TRACE(earlier ? "a regular file" : "nothing");
    if (earlier)
      WriteFile(target, kEarlierFile);
    platform::TReplacementFile file;
    ASSERT_EQ(file.Create(target), 0);
    WriteFile(file.WriteName(), "new content");
    EXPECT_EQ(file.Place(), 0);
    EXPECT_EQ(ReadFile(target), "new content");
    EXPECT_EQ(HiddenFilesIn(dir.Path()), std::vector<std::string>{});
    fs::remove(target);
  }
}

}  // namespace
