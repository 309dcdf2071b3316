// Joins in a process of their own (the join_child program), as the test's
// user or as another one, and the files they leave: for the tests of where
// an output goes and what it keeps. The other users are numeric ids that no
// account has; the machine's user list is not touched.
#pragma once

#include <sys/types.h>

#include <cstdio>
#include <ostream>
#include <string>
#include <vector>

#include "support/TestSupport.h"

namespace testing_support {

// The runs of "the user" take kUser with its own group and kSharedGroup;
// kOtherUser and kOtherGroup are someone else's.
constexpr uid_t kUser = 4242;
constexpr gid_t kUserGroup = 4242;
constexpr gid_t kSharedGroup = 4300;
constexpr uid_t kOtherUser = 4343;
constexpr gid_t kOtherGroup = 4344;

bool IsRoot();

// The names in a folder that start with a dot: a run's hidden files.
std::vector<std::string> HiddenFilesIn(const std::string& folder);

// What a file is apart from its content.
struct FileFacts {
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // permission and set-id bits
  nlink_t links = 0;
  bool operator==(const FileFacts&) const = default;
};
std::ostream& operator<<(std::ostream& out, const FileFacts& f);
FileFacts FactsOf(const std::string& path);

// Who a child runs as: the test's own user, or kUser in its groups.
enum TRunAs { raSelf, raUser };

// join_child in a process of its own, its output read through a pipe.
class JoinChild {
 public:
  explicit JoinChild(const std::vector<std::string>& args, TRunAs as = raSelf);
  ~JoinChild();
  JoinChild(const JoinChild&) = delete;
  JoinChild& operator=(const JoinChild&) = delete;

  pid_t Pid() const { return pid_; }
  // The next line of its output without the line feed; "" at the end.
  std::string ReadLine();
  void Kill();
  void Signal(int signal);
  // Its exit code (128 + the signal that ended it) and the rest of its output.
  int Wait(std::string* rest = nullptr);

 private:
  pid_t pid_ = -1;
  FILE* out_ = nullptr;
};

// How a run makes its temporary file: unnamed; under a hidden name, as the
// kernel refuses unnamed files (as FAT through FUSE does); or so, and placed
// without rename flags and hard links, as in many FUSE folders.
enum TWay { wUnnamed, wHidden, wWithoutLinks };
const char* WayName(TWay way);
// The child's arguments that make it write the given way.
std::vector<std::string> WayArgs(TWay way);

// How a join in a child ended.
struct ChildOutcome {
  bool refused = false;
  bool finished = false;
  bool exception = false;
  std::string saved;  // where the task says it saved its output
  std::string message;
};

// The outcome of a child whose first line was read already (or "" to read it).
ChildOutcome ChildEnd(JoinChild& child, std::string first = std::string());
ChildOutcome RunChildJoin(const std::vector<std::string>& args, TRunAs as = raSelf);

// A folder whose files another user may read, with a clip for joins.
class SharedDir {
 public:
  SharedDir();
  const std::string& Clip() const { return clip_; }
  const std::string& Path() const { return dir_.Path(); }
  // A new folder for one case, owned by owner (the test's own user when
  // none is given), with mode.
  std::string Folder(const std::string& name, mode_t mode, uid_t owner = uid_t(-1));

 private:
  TempDir dir_;
  std::string clip_;
};

}  // namespace testing_support
