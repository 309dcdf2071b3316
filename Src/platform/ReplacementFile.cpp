#include "platform/ReplacementFile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "platform/NumberedNames.h"
#include "platform/Platform.h"

namespace platform {

namespace {

constexpr char kHiddenSuffix[] = ".part";
constexpr char kStagingSuffix[] = ".stage";
constexpr size_t kRandomLength = 6;
const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Links followed at the name before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

bool IsLetterOrDigit(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ".NAME.PID-" : the hidden names of one output start so, and say whose they are.
std::string HiddenPrefix(const std::string& base)
{
  return "." + base.substr(0, 100) + "." + std::to_string(::getpid()) + "-";
}

// The process id in a hidden name, or 0 when the name is not of that form:
// ".NAME.PID-XXXXXX" and the suffix (".part" for a file, ".stage" for a
// staging folder).
pid_t HiddenNameProcess(const std::string& name, const char* kind)
{
  const size_t suffix = std::strlen(kind);
  if (name.size() < 1 + 1 + 1 + 1 + 1 + kRandomLength + suffix || name[0] != '.' ||
      name.compare(name.size() - suffix, suffix, kind) != 0)
    return 0;
  const size_t randomStart = name.size() - suffix - kRandomLength;
  for (size_t i = randomStart; i < randomStart + kRandomLength; ++i) {
    if (!IsLetterOrDigit(name[i]))
      return 0;
  }
  if (name[randomStart - 1] != '-')
    return 0;
  size_t digits = randomStart - 1;
  while (digits > 0 && name[digits - 1] >= '0' && name[digits - 1] <= '9')
    --digits;
  // At least one digit, after a dot that follows a name of at least one character.
  if (digits == randomStart - 1 || digits < 3 || name[digits - 1] != '.' || randomStart - 1 - digits > 9)
    return 0;
  return static_cast<pid_t>(std::atol(name.substr(digits, randomStart - 1 - digits).c_str()));
}

// Set by tests: a folder whose file system has no unnamed files, no rename
// flags and no hard links.
std::atomic<bool> withoutLinks{false};

// The calls that such a folder refuses, refused as it refuses them.
int OpenUnnamed(int dir, mode_t mode)
{
  if (withoutLinks) {
    errno = EOPNOTSUPP;
    return -1;
  }
  return ::openat(dir, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
}

int RenameWithFlags(int fromDir, const std::string& from, int toDir, const std::string& to, unsigned flags)
{
  if (withoutLinks) {
    errno = EINVAL;
    return -1;
  }
  return ::renameat2(fromDir, from.c_str(), toDir, to.c_str(), flags);
}

int RenameWithFlags(int dir, const std::string& from, const std::string& to, unsigned flags)
{
  return RenameWithFlags(dir, from, dir, to, flags);
}

int LinkAt(int fromDir, const std::string& from, int toDir, const std::string& to, int flags)
{
  if (withoutLinks) {
    errno = EPERM;
    return -1;
  }
  return ::linkat(fromDir, from.c_str(), toDir, to.c_str(), flags);
}

// The mode the run's file has until it is placed: its owner's alone.
constexpr mode_t kRunMode = 0600;

// The mode a new file gets here: 0666 less the umask, read without changing it.
mode_t NewFileMode()
{
  mode_t mask = 022;
  bool read = false;
  if (const int fd = ::open("/proc/self/status", O_RDONLY | O_CLOEXEC); fd >= 0) {
    char text[4096];
    const ssize_t n = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (n > 0) {
      text[n] = 0;
      if (const char* line = std::strstr(text, "\nUmask:")) {
        mask = mode_t(std::strtoul(line + 7, nullptr, 8));
        read = true;
      }
    }
  }
  if (!read) {
    // An older kernel: set and given back at once, the narrower way round.
    mask = ::umask(077);
    ::umask(mask);
  }
  return 0666 & ~mask;
}

// Tries make(name) with new hidden names for base until one is free. 0 with
// name set, or the first error that is not a taken name.
template <typename Make>
int WithHiddenName(const std::string& base, std::string& name, Make make, const char* kind = kHiddenSuffix)
{
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  const std::string prefix = HiddenPrefix(base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = prefix;
    for (size_t i = 0; i < kRandomLength; ++i)
      candidate += kLetters[pick(random)];
    candidate += kind;
    const int r = make(candidate);
    if (r == 0) {
      name = candidate;
      return 0;
    }
    if (r != -EEXIST)
      return r;
  }
  return -EEXIST;
}

// openat made again where a signal broke it off (a folder the system holds):
// the descriptor, or -1 with errno set.
int OpenAt(int dir, const std::string& name, int flags, mode_t mode = 0)
{
  int fd;
  do
    fd = ::openat(dir, name.c_str(), flags, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// The name by which an open file can be linked into a folder.
std::string DescriptorPath(int fd)
{
  return "/proc/self/fd/" + std::to_string(fd);
}

// True when st is the regular file with that device and inode.
bool IsFileOf(const struct stat& st, dev_t dev, ino_t ino)
{
  return S_ISREG(st.st_mode) && st.st_dev == dev && st.st_ino == ino;
}

// True when st is the agreed file as it was agreed to: a rewrite changes its
// size or change time, a swap its device or inode.
bool IsAgreedFile(const TConsent& consent, const struct stat& st)
{
  return consent.kind == ckFile && IsFileOf(st, consent.dev, consent.ino) && st.st_size == consent.size &&
         st.st_ctim.tv_sec == consent.ctime.tv_sec && st.st_ctim.tv_nsec == consent.ctime.tv_nsec;
}

// What name stands for in dir, links not followed: 0 or -errno.
int StatAt(int dir, const std::string& name, struct stat& st)
{
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
}

// True when name in dir is still what st was taken of (a file or a folder).
bool StillAt(int dir, const std::string& name, const struct stat& st)
{
  struct stat there;
  return StatAt(dir, name, there) == 0 && there.st_dev == st.st_dev && there.st_ino == st.st_ino;
}

// True when name in dir is the regular file open as fd.
bool HoldsFile(int dir, const std::string& name, int fd)
{
  struct stat there, file;
  return StatAt(dir, name, there) == 0 && ::fstat(fd, &file) == 0 && IsFileOf(there, file.st_dev, file.st_ino);
}

bool InGroup(gid_t gid)
{
  if (gid == ::getegid())
    return true;
  const int count = ::getgroups(0, nullptr);
  std::vector<gid_t> groups(count > 0 ? size_t(count) : 0);
  const int got = count > 0 ? ::getgroups(count, groups.data()) : 0;
  for (int i = 0; i < got; ++i) {
    if (groups[size_t(i)] == gid)
      return true;
  }
  return false;
}

// The kernel's link protection: in a sticky folder that everyone may write,
// a link is followed only by its owner, or when the folder's owner made it.
// Root goes further: it follows no other user's link in a folder it does
// not own, where that user may point the link anywhere.
TReplaceBlock LinkBlock(const struct stat& link, const struct stat& folder)
{
  const uid_t me = ::geteuid();
  if (link.st_uid == me)
    return rbNone;
  if ((folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH) && link.st_uid != folder.st_uid)
    return rbForeignLink;
  return me == 0 && folder.st_uid != me ? rbOthersLink : rbNone;
}

// The kernel's file protection: in a sticky folder that everyone may write,
// another user's file is not opened to be written, by anyone, unless the
// folder is that user's.
bool ProtectedInStickyFolder(const struct stat& file, const struct stat& folder)
{
  return (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH) && file.st_uid != ::geteuid() &&
         file.st_uid != folder.st_uid;
}

// Whether this process may make files in dir: 0 with block set, or -errno
// (-EROFS for a read-only file system).
int FolderBlock(int dir, TReplaceBlock& block)
{
  block = rbNone;
  if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) == 0)
    return 0;
  if (errno != EACCES)
    return -errno;
  block = rbFolderReadOnly;
  return 0;
}

// Whether the regular file base in dir (file) may be replaced by a new file
// with its owner, group and permission bits: 0 with block set, or -errno.
int FileBlock(int dir, const std::string& base, const struct stat& file, TReplaceBlock& block)
{
  block = rbNone;
  struct stat folder;
  if (::fstat(dir, &folder) != 0)
    return -errno;
  const uid_t me = ::geteuid();
  const bool privileged = me == 0;
  // In a sticky folder only the owner replaces a file; in one open to all
  // the kernel's file protection keeps even a privileged process out of
  // another user's file there.
  const bool foreignInSticky = privileged ? ProtectedInStickyFolder(file, folder)
                                          : (folder.st_mode & S_ISVTX) && file.st_uid != me && folder.st_uid != me;
  if (foreignInSticky)
    block = rbStickyFolder;
  else if (!privileged && file.st_uid != me)
    block = rbOtherUser;
  else if (!privileged && !InGroup(file.st_gid))
    block = rbOtherGroup;
  else if (file.st_nlink > 1)
    block = rbOtherLinks;
  if (block != rbNone)
    return 0;
  // A privileged process passes every access check: the owner's bit tells
  // whether the file was protected.
  if (privileged) {
    if (!(file.st_mode & S_IWUSR))
      block = rbWriteProtected;
  } else if (::faccessat(dir, base.c_str(), W_OK, AT_EACCESS | AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != EACCES)
      return -errno;
    block = rbWriteProtected;
  }
  return block == rbNone ? FolderBlock(dir, block) : 0;
}

// Renames from in fromDir to to in toDir, never over anything: -EEXIST when
// to is taken.
int RenameNoReplace(int fromDir, const std::string& from, int toDir, const std::string& to)
{
  if (RenameWithFlags(fromDir, from, toDir, to, RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return -errno;
  // A file system without it (FAT through FUSE): a link never replaces either.
  if (LinkAt(fromDir, from, toDir, to, 0) == 0) {
    ::unlinkat(fromDir, from.c_str(), 0);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
    return -errno;
  // Neither: a look, then the rename.
  struct stat st;
  const int r = StatAt(toDir, to, st);
  if (r == 0)
    return -EEXIST;
  if (r != -ENOENT)
    return r;
  return ::renameat(fromDir, from.c_str(), toDir, to.c_str()) == 0 ? 0 : -errno;
}

int RenameNoReplace(int dir, const std::string& from, const std::string& to)
{
  return RenameNoReplace(dir, from, dir, to);
}

using TFileIds = std::vector<std::pair<dev_t, ino_t>>;

// The regular files this process has open, the inputs of its runs among
// them: false where that cannot be told (no /proc). Each is looked at
// through its entry in /proc/self/fd, never through the descriptor, which
// another thread may close and reuse meanwhile: the entry leads to what the
// number holds when it is looked at, so a file open throughout is seen.
bool OpenFiles(TFileIds& files)
{
  files.clear();
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir)
    return false;
  const int own = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    struct stat st;
    if (entry->d_name[0] >= '0' && entry->d_name[0] <= '9' && std::atoi(entry->d_name) != own &&
        ::fstatat(own, entry->d_name, &st, 0) == 0 && S_ISREG(st.st_mode))
      files.emplace_back(st.st_dev, st.st_ino);
  }
  ::closedir(dir);
  return true;
}

// Removes name in dir when it is a regular file of this user's with no other
// link that no process holds locked and this process does not have open. A
// file system that cannot lock keeps it.
void RemoveIfUnused(int dir, const char* name, const TFileIds& spared)
{
  struct stat seen;
  if (StatAt(dir, name, seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid() || seen.st_nlink != 1)
    return;
  for (const auto& [dev, ino] : spared) {
    if (IsFileOf(seen, dev, ino))
      return;
  }
  const int flags = O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  int fd = ::openat(dir, name, O_RDONLY | flags);
  if (fd < 0)
    fd = ::openat(dir, name, O_WRONLY | flags);
  if (fd < 0)
    return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && IsFileOf(st, seen.st_dev, seen.st_ino) && st.st_nlink == 1 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      HoldsFile(dir, name, fd))
    ::unlinkat(dir, name, 0);
  ::close(fd);
}

// The names in the folder dir but "." and "..", none where it cannot be read.
std::vector<std::string> NamesIn(int dir)
{
  std::vector<std::string> names;
  const int listed = dir < 0 ? -1 : ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR* list = listed >= 0 ? ::fdopendir(listed) : nullptr;
  if (!list) {
    if (listed >= 0)
      ::close(listed);
    return names;
  }
  while (const dirent* entry = ::readdir(list)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
      names.emplace_back(entry->d_name);
  }
  ::closedir(list);
  return names;
}

// Removes what the folder dir holds, folders in it too, down to a depth.
void RemoveContents(int dir, int depth = 0)
{
  for (const std::string& name : NamesIn(dir)) {
    if (::unlinkat(dir, name.c_str(), 0) == 0 || (errno != EISDIR && errno != EPERM) || depth >= 8)
      continue;
    const int inner = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (inner < 0)
      continue;
    RemoveContents(inner, depth + 1);
    ::close(inner);
    ::unlinkat(dir, name.c_str(), AT_REMOVEDIR);
  }
}

// Removes staging folder name in dir when it is this user's and no process
// holds it locked.
void RemoveStagingIfUnused(int dir, const char* name)
{
  const int fd = ::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return;
  struct stat st;
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid() && ::flock(fd, LOCK_EX | LOCK_NB) == 0) {
    RemoveContents(fd);
    if (StillAt(dir, name, st))
      ::unlinkat(dir, name, AT_REMOVEDIR);
  }
  ::close(fd);
}

// The hidden files and staging folders that runs now gone left in folder. A
// run holds its file locked from before the file has a name, or from right
// after it made it (and then checks that the name still holds it); its
// staging folder likewise: the sweep takes the lock without waiting, or
// leaves them. The lock alone tells one in use: the process id in the name
// is another process's, or none, seen from another process-id space.
// Nothing here waits for anyone.
void RemoveLeftovers(int folder)
{
  bool looked = false, known = false;
  TFileIds spared;
  for (const std::string& name : NamesIn(folder)) {
    if (HiddenNameProcess(name, kStagingSuffix) > 0) {
      RemoveStagingIfUnused(folder, name.c_str());
      continue;
    }
    if (HiddenNameProcess(name, kHiddenSuffix) <= 0)
      continue;
    if (!looked) {
      known = OpenFiles(spared);
      looked = true;
    }
    // A file of this process's is never taken for a leftover: where they
    // cannot be told, none is removed.
    if (known)
      RemoveIfUnused(folder, name.c_str(), spared);
  }
}

// Locks a file this run made, without waiting: false only when another
// process holds it (a sweep that took it for a leftover). Where the file
// system cannot lock, no sweep can take it either.
bool LockOwnFile(int fd)
{
  return ::flock(fd, LOCK_EX | LOCK_NB) == 0 || errno != EWOULDBLOCK;
}

// The path of the folder open as dir, where it is now; fallback where that
// cannot be told.
std::string PathOfFolder(int dir, const std::string& fallback)
{
  std::vector<char> text(PATH_MAX + 1);
  const ssize_t length = ::readlink(DescriptorPath(dir).c_str(), text.data(), text.size());
  if (length <= 0 || size_t(length) >= text.size() || text[0] != '/')
    return fallback;
  const std::string path(text.data(), size_t(length));
  const std::string gone = " (deleted)";
  if (path.size() > gone.size() && path.compare(path.size() - gone.size(), gone.size(), gone) == 0)
    return fallback;
  return path;
}

// The names of a path, the next one last; a name that ends in "/" ends in ".".
void PushNames(const std::string& path, std::vector<std::string>& names)
{
  std::vector<std::string> found;
  for (size_t start = 0; start <= path.size();) {
    const size_t end = std::min(path.find('/', start), path.size());
    if (end > start)
      found.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  if (!path.empty() && path.back() == '/')
    found.push_back(".");
  names.insert(names.end(), found.rbegin(), found.rend());
}

// Walks path one name at a time from the root or the working folder,
// following links as the kernel does, but not one its link protection would
// not follow, nor one root does not (LinkBlock), in any folder of the path
// (block set, and 0). A link at the last name is followed only with
// followLast. 0 with dir (an
// O_PATH descriptor, the caller's) holding the last name base and dirPath
// its path, or -errno (-EISDIR when the path names a folder by "/", "." or
// "..").
int WalkToLastName(const std::string& path, bool followLast, int& dir, std::string& dirPath, std::string& base,
                   TReplaceBlock& block)
{
  dir = -1;
  block = rbNone;
  if (path.empty())
    return -ENOENT;
  const bool absolute = path[0] == '/';
  int fd = ::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return -errno;
  std::string fdPath = absolute ? "/" : ResolvedPath(".");
  const auto fail = [&fd](int r) {
    ::close(fd);
    return r;
  };
  std::vector<std::string> names;
  PushNames(path, names);
  if (names.empty())
    return fail(-EISDIR);
  for (int links = 0; !names.empty();) {
    const std::string name = names.back();
    names.pop_back();
    const bool last = names.empty();
    if (name == "." || name == "..") {
      if (last)
        return fail(-EISDIR);
      if (name == "..") {
        const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (up < 0)
          return fail(-errno);
        ::close(fd);
        fd = up;
        fdPath = FolderOf(fdPath);
      }
      continue;
    }
    struct stat st;
    const int r = StatAt(fd, name, st);
    if (r == 0 && S_ISLNK(st.st_mode) && (!last || followLast)) {
      struct stat folder;
      if (::fstat(fd, &folder) != 0)
        return fail(-errno);
      if ((block = LinkBlock(st, folder)) != rbNone)
        return fail(0);
      if (++links > kMaxLinks)
        return fail(-ELOOP);
      std::vector<char> text(PATH_MAX + 1);
      const ssize_t length = ::readlinkat(fd, name.c_str(), text.data(), text.size());
      if (length < 0)
        return fail(-errno);
      if (length == 0)
        return fail(-ENOENT);
      if (size_t(length) >= text.size())
        return fail(-ENAMETOOLONG);
      const std::string to(text.data(), size_t(length));
      if (to[0] == '/') {
        const int root = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
        if (root < 0)
          return fail(-errno);
        ::close(fd);
        fd = root;
        fdPath = "/";
      }
      PushNames(to, names);
      continue;
    }
    if (last) {
      dir = fd;
      dirPath = fdPath;
      base = name;
      return 0;
    }
    if (r < 0)
      return fail(r);
    if (!S_ISDIR(st.st_mode))
      return fail(-ENOTDIR);
    // Not through a link that took the folder's place meanwhile.
    const int next = ::openat(fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0)
      return fail(-errno);
    ::close(fd);
    fd = next;
    fdPath = InFolder(fdPath, name);
  }
  return fail(-EISDIR);
}

}  // namespace

TConsent ConsentTo(const std::string& name)
{
  TConsent consent;
  struct stat st;
  if (::lstat(name.c_str(), &st) != 0)
    return consent;
  consent.kind = ckAsItIs;
  if (::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
    consent.kind = ckFile;
    consent.dev = st.st_dev;
    consent.ino = st.st_ino;
    consent.size = st.st_size;
    consent.ctime = st.st_ctim;
  }
  return consent;
}

bool FileIdOf(const std::string& name, TFileId& id)
{
  struct stat st;
  if (::stat(name.c_str(), &st) != 0)
    return false;
  id = {st.st_dev, st.st_ino};
  return true;
}

int OpenInPlace(const std::string& path, bool readToo, TFileInPlace& file, TReplaceBlock& block)
{
  file = TFileInPlace();
  int dir;
  std::string dirPath, base;
  int r = WalkToLastName(path, true, dir, dirPath, base, block);
  if (r < 0 || block != rbNone)
    return r;
  // Not emptied, not a terminal of ours; a link that came to the name since
  // the walk is refused.
  const int flags = (readToo ? O_RDWR : O_WRONLY) | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  const int fd = OpenAt(dir, base, flags, 0666);
  struct stat st, folder;
  r = fd < 0 ? -errno : ::fstat(fd, &st) != 0 || ::fstat(dir, &folder) != 0 ? -errno : 0;
  ::close(dir);
  if (r == 0 && S_ISREG(st.st_mode) && ProtectedInStickyFolder(st, folder))
    block = rbStickyFolder;
  else if (r == 0 && !S_ISFIFO(st.st_mode) && ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0)
    r = -errno;
  if (r < 0 || block != rbNone) {
    if (fd >= 0)
      ::close(fd);
    return r;
  }
  file.fd = fd;
  file.id = {st.st_dev, st.st_ino};
  file.regular = S_ISREG(st.st_mode);
  file.pipe = S_ISFIFO(st.st_mode);
  return 0;
}

int LookInPlace(const std::string& path, bool followLast, bool& taken, TFileId& id, TReplaceBlock& block)
{
  taken = false;
  int dir;
  std::string dirPath, base;
  int r = WalkToLastName(path, followLast, dir, dirPath, base, block);
  if (r < 0 || block != rbNone)
    return r;
  struct stat st, folder;
  r = StatAt(dir, base, st);
  if (r == 0 && !S_ISDIR(st.st_mode)) {
    taken = true;
    id = {st.st_dev, st.st_ino};
    if (::fstat(dir, &folder) != 0)
      r = -errno;
    else if (S_ISREG(st.st_mode) && ProtectedInStickyFolder(st, folder))
      block = rbStickyFolder;
  }
  ::close(dir);
  return r == -ENOENT ? 0 : r;
}

int JudgeInPlace(const std::string& path, bool followLast, const TPlaceJudge& judge, std::string& refusal)
{
  refusal.clear();
  bool taken = false;
  TFileId id;
  TReplaceBlock block;
  if (const int r = LookInPlace(path, followLast, taken, id, block); r < 0)
    return r;
  refusal = judge(taken ? &id : nullptr, block);
  return refusal.empty() ? 0 : -EPERM;
}

void ActAsFolderWithoutLinks(bool on)
{
  withoutLinks = on;
}

int TReplacementFile::Plan(const std::string& name, const TConsent& consent, TTargetKind& kind,
                           TReplaceBlock& block)
{
  Reset();
  kind = tkFree;
  int dir;
  std::string dirPath, base;
  int r = WalkToLastName(name, consent.kind != ckFreeName, dir, dirPath, base, block);
  if (r < 0 || block != rbNone)
    return r;
  struct stat st;
  r = StatAt(dir, base, st);
  if (r < 0 && r != -ENOENT) {
    ::close(dir);
    return r;
  }
  const bool there = r == 0;
  if (there && consent.kind == ckAsItIs && !S_ISREG(st.st_mode)) {
    ::close(dir);
    if (S_ISDIR(st.st_mode))
      return -EISDIR;
    kind = tkOther;
    target_ = InFolder(dirPath, base);
    return 0;
  }
  folder_ = dir;
  base_ = base;
  folderPath_ = PathOfFolder(folder_, dirPath);
  target_ = InFolder(folderPath_, base_);
  if (!there) {
    r = FolderBlock(folder_, block);
  } else if (IsAgreedFile(consent, st)) {
    kind = tkRegular;
    agreedFile_ = consent;
    r = FileBlock(folder_, base_, st, block);
  } else {
    // Whatever it is, it stays: the new file goes beside it.
    kind = tkTaken;
    notAgreed_ = true;
    r = FolderBlock(folder_, block);
  }
  if (r < 0)
    Reset();
  return r;
}

int TReplacementFile::Recheck(TReplaceBlock& block)
{
  block = rbNone;
  if (!Planned())
    return -EBADF;
  struct stat st;
  if (AgreedAtName(st))
    return FileBlock(folder_, base_, st, block);
  return FolderBlock(folder_, block);
}

int TReplacementFile::Create()
{
  Discard();
  if (!Planned())
    return -EBADF;
  RemoveLeftovers(folder_);
  // Unnamed, made as any new file is, to learn that file's mode (a folder's
  // default access list counts), then narrowed: nobody can open it by name.
  int fd = OpenUnnamed(folder_, 0666);
  // Without /proc the unnamed file could not be named at the end.
  if (fd >= 0 && ::access(DescriptorPath(fd).c_str(), F_OK) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0) {
    // Locked before it has a name: the hidden name it gets at the end is
    // never taken for a leftover while this run lives.
    LockOwnFile(fd);
  } else {
    // Made under a name at once with its owner's mode alone: whoever opens
    // it then keeps it open for good.
    const int r = WithHiddenName(base_, hidden_, [&](const std::string& name) {
      const int made = OpenAt(folder_, name, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kRunMode);
      if (made < 0)
        return -errno;
      // A sweep that took it for a leftover before the lock removes it, or
      // has: another name then.
      if (!LockOwnFile(made) || !HoldsFile(folder_, name, made)) {
        if (HoldsFile(folder_, name, made))
          ::unlinkat(folder_, name.c_str(), 0);
        ::close(made);
        return -EEXIST;
      }
      fd = made;
      return 0;
    });
    if (r < 0)
      return r;
  }
  fd_ = fd;
  struct stat made;
  if (::fstat(fd_, &made) != 0) {
    const int r = -errno;
    Discard();
    return r;
  }
  newUid_ = made.st_uid;
  newGid_ = made.st_gid;
  newMode_ = made.st_mode & 07777;
  if (!hidden_.empty() && !(newMode_ & ~kRunMode))
    newMode_ = NewFileMode();  // else the file system gives its files a mode of its own
  // Where modes cannot be changed the file stays as it was made.
  if ((made.st_mode & 07777) != (newMode_ & kRunMode))
    ::fchmod(fd_, newMode_ & kRunMode);
  struct stat old;
  if (AgreedAtName(old)) {
    if (const int r = MatchOwner(old.st_uid, old.st_gid); r < 0) {
      Discard();
      return r;
    }
  }
  return 0;
}

// Only what differs is changed: a file system that cannot change owners or
// modes still takes a file that is already right.
int TReplacementFile::MatchOwner(uid_t uid, gid_t gid)
{
  struct stat now;
  if (::fstat(fd_, &now) != 0)
    return -errno;
  if ((now.st_uid != uid || now.st_gid != gid) && ::fchown(fd_, uid, gid) != 0)
    return -errno;
  return 0;
}

// The owner first: a change of owner clears the set-id bits, which are set
// once the owner is right. A new file (mayStay) keeps the mode its file
// system gave it where that cannot be changed.
int TReplacementFile::MatchOwnerAndMode(uid_t uid, gid_t gid, mode_t mode, bool mayStay)
{
  if (const int r = MatchOwner(uid, gid); r < 0)
    return r;
  struct stat now;
  if (::fstat(fd_, &now) != 0)
    return -errno;
  if ((now.st_mode & 07777) == mode || ::fchmod(fd_, mode) == 0)
    return 0;
  if (mayStay && (errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM))
    return 0;
  return -errno;
}

int TReplacementFile::Place()
{
  placed_.clear();
  beside_ = brNone;
  besideBlock_ = rbNone;
  if (!Active())
    return -EBADF;
  if (::fsync(fd_) != 0)
    return -errno;
  if (hidden_.empty()) {
    // An unnamed file is named beside the target first.
    const std::string self = DescriptorPath(fd_);
    const int r = WithHiddenName(base_, hidden_, [&](const std::string& name) {
      return LinkAt(AT_FDCWD, self, folder_, name, AT_SYMLINK_FOLLOW) == 0 ? 0 : -errno;
    });
    if (r < 0)
      return r;
  }
  // Only the file held open is ever put anywhere.
  if (!HoldsFile(folder_, hidden_, fd_))
    return -ESTALE;

  int r;
  struct stat there;
  if (AgreedAtName(there)) {
    TReplaceBlock block;
    if ((r = FileBlock(folder_, base_, there, block)) < 0)
      return r;
    if (block == rbNone) {
      // Its owner and mode as they are now: the new file's may have been
      // changed during the run.
      if ((r = MatchOwnerAndMode(there.st_uid, there.st_gid, there.st_mode & 07777, false)) < 0)
        return r;
      r = ExchangeWithAgreed();
      // -EEXIST: another file came to the name; -ENOENT: the agreed file
      // went, and the name may be free.
      if (r != -EEXIST && r != -ENOENT)
        return r;
    } else {
      beside_ = brBlocked;
      besideBlock_ = block;
    }
  }

  // A file of its own at a free name: made as any new file is. Whatever
  // else holds the name, the rename finds it.
  if (!HoldsFile(folder_, hidden_, fd_))
    return -ESTALE;
  if ((r = MatchOwnerAndMode(newUid_, newGid_, newMode_, true)) < 0)
    return r;
  r = RenameNoReplace(folder_, hidden_, base_);
  if (r != -EEXIST)
    return r == 0 ? Placed(base_) : r;
  if (beside_ == brNone)
    beside_ = notAgreed_ ? brNotAgreed : brTaken;
  const std::string name = TakeNumberedName(base_, [&](const std::string& numbered) {
    r = RenameNoReplace(folder_, hidden_, numbered);
    return r != -EEXIST;
  });
  if (name.empty())
    return -EEXIST;
  return r == 0 ? Placed(name) : r;
}

bool TReplacementFile::AgreedAtName(struct stat& st) const
{
  return agreedFile_.kind == ckFile && StatAt(folder_, base_, st) == 0 && IsAgreedFile(agreedFile_, st);
}

int TReplacementFile::Placed(const std::string& name)
{
  // The hidden name, seen to hold the file, was renamed: the new name must
  // hold it too, or something took the hidden name in between.
  const bool ours = HoldsFile(folder_, name, fd_);
  hidden_.clear();
  if (!ours)
    return -ESTALE;
  // Where the folder is now, should it have been renamed during the run.
  placed_ = InFolder(PathOfFolder(folder_, folderPath_), name);
  ::close(fd_);
  fd_ = -1;
  return 0;
}

int TReplacementFile::ExchangeWithAgreed()
{
  if (RenameWithFlags(folder_, hidden_, base_, RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS)
      return -errno;  // -ENOENT: the agreed file went since the look
    // A file system without exchange: the name was just seen to hold the
    // agreed file.
    if (::renameat(folder_, hidden_.c_str(), folder_, base_.c_str()) != 0)
      return -errno;
    return Placed(base_);
  }
  // The old file now has the hidden name: it must be the agreed one (the
  // exchange gave it a new change time).
  struct stat old;
  if (StatAt(folder_, hidden_, old) == 0 && IsFileOf(old, agreedFile_.dev, agreedFile_.ino) &&
      old.st_size == agreedFile_.size && HoldsFile(folder_, base_, fd_)) {
    // The agreed file's last name. Should it stay, nothing is lost.
    ::unlinkat(folder_, hidden_.c_str(), 0);
    return Placed(base_);
  }
  // Another file came to the name between the look and the exchange: it
  // goes back.
  if (RenameWithFlags(folder_, hidden_, base_, RENAME_EXCHANGE) != 0) {
    const int r = -errno;
    hidden_.clear();
    return r;
  }
  return -EEXIST;
}

void TReplacementFile::Discard()
{
  if (fd_ >= 0 && !hidden_.empty() && HoldsFile(folder_, hidden_, fd_))
    ::unlinkat(folder_, hidden_.c_str(), 0);
  hidden_.clear();
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
}

void TReplacementFile::Reset()
{
  Discard();
  if (folder_ >= 0)
    ::close(folder_);
  folder_ = -1;
  folderPath_.clear();
  base_.clear();
  target_.clear();
  agreedFile_ = TConsent();
  notAgreed_ = false;
  placed_.clear();
  beside_ = brNone;
  besideBlock_ = rbNone;
}

int TReplacementFile::Adopt(TStagingFolder& staging, const std::string& name)
{
  Discard();
  if (!Planned() || !staging.Made())
    return -EBADF;
  const int fd = OpenAt(staging.self_, name, O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0)
    return -errno;
  struct stat made;
  const int looked = ::fstat(fd, &made) != 0 ? -errno : S_ISREG(made.st_mode) ? 0 : -EINVAL;
  if (looked < 0) {
    ::close(fd);
    return looked;
  }
  // Its owner's alone until placed, as a file made by Create; locked before
  // it has a name in the planned folder, where a sweep looks.
  newUid_ = made.st_uid;
  newGid_ = made.st_gid;
  newMode_ = made.st_mode & 07777;
  if ((newMode_ & ~kRunMode) != 0)
    ::fchmod(fd, newMode_ & kRunMode);
  LockOwnFile(fd);
  const int r = WithHiddenName(base_, hidden_, [&](const std::string& hidden) {
    return RenameNoReplace(staging.self_, name, folder_, hidden);
  });
  if (r < 0) {
    ::close(fd);
    return r;
  }
  fd_ = fd;
  if (!HoldsFile(folder_, hidden_, fd_)) {
    hidden_.clear();
    Discard();
    return -ESTALE;
  }
  return 0;
}

int TStagingFolder::Make(const std::string& path, TReplaceBlock& block)
{
  Remove();
  int dir;
  std::string dirPath, base;
  int r = WalkToLastName(path, false, dir, dirPath, base, block);
  if (r < 0 || block != rbNone)
    return r;
  r = MakeIn(dir, dirPath, base);
  ::close(dir);
  return r;
}

int TStagingFolder::Make(const TReplacementFile& planned)
{
  Remove();
  if (!planned.Planned())
    return -EBADF;
  return MakeIn(planned.folder_, PathOfFolder(planned.folder_, planned.folderPath_), planned.base_);
}

int TStagingFolder::MakeIn(int dir, const std::string& dirPath, const std::string& base)
{
  beside_ = ::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (beside_ < 0)
    return -errno;
  RemoveLeftovers(beside_);
  // Its name holds none of the marks a library fills in its names (a
  // picture number's "%", a DASH template's "$").
  std::string plain = base;
  std::replace_if(plain.begin(), plain.end(), [](char c) { return c == '%' || c == '$'; }, '_');
  // Locked once made, and then seen to be still at its name: a sweep that
  // took it for a leftover in between removed it, or has.
  const int r = WithHiddenName(
      plain, name_,
      [&](const std::string& name) {
        if (::mkdirat(beside_, name.c_str(), 0700) != 0)
          return -errno;
        const int fd = ::openat(beside_, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat made;
        const bool ours = fd >= 0 && ::fstat(fd, &made) == 0 && LockOwnFile(fd) && StillAt(beside_, name, made);
        if (!ours) {
          if (fd >= 0)
            ::close(fd);
          return -EEXIST;
        }
        self_ = fd;
        return 0;
      },
      kStagingSuffix);
  if (r < 0) {
    Remove();
    return r;
  }
  besidePath_ = dirPath;
  path_ = InFolder(dirPath, name_);
  return 0;
}

int TStagingFolder::CopyIn(const std::string& from, const std::string& name)
{
  const int in = ::open(from.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (in < 0)
    return -errno;
  struct stat st;
  int r = ::fstat(in, &st) != 0 ? -errno : S_ISREG(st.st_mode) ? 0 : -EINVAL;
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  const int out = r < 0 ? -1 : ::openat(self_, name.c_str(), flags, 0600);
  if (r == 0 && out < 0)
    r = -errno;
  char buffer[65536];
  while (r == 0) {
    const int64_t n = FileRead(in, buffer, sizeof buffer);
    if (n <= 0) {
      r = int(n);
      break;
    }
    for (int64_t done = 0; r == 0 && done < n;) {
      const int64_t w = FileWrite(out, buffer + done, size_t(n - done));
      r = w < 0 ? int(w) : 0;
      done += w > 0 ? w : 0;
    }
  }
  ::close(in);
  struct stat made;
  if (out >= 0 && r == 0 && ::fstat(out, &made) == 0)
    copies_.push_back(made);
  if (out >= 0 && ::close(out) != 0 && r == 0)
    r = -errno;
  return r;
}

std::vector<std::string> TStagingFolder::Files() const
{
  std::vector<std::string> names;
  const auto leftAsCopied = [this](const struct stat& st) {
    return std::any_of(copies_.begin(), copies_.end(), [&](const struct stat& copy) {
      return IsFileOf(st, copy.st_dev, copy.st_ino) && st.st_size == copy.st_size &&
             st.st_mtim.tv_sec == copy.st_mtim.tv_sec && st.st_mtim.tv_nsec == copy.st_mtim.tv_nsec;
    });
  };
  for (const std::string& name : NamesIn(self_)) {
    struct stat st;
    if (StatAt(self_, name, st) == 0 && S_ISREG(st.st_mode) && !leftAsCopied(st))
      names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  return names;
}

int TStagingFolder::Place(const std::string& name, const TPlaceJudge& judge, std::string& refusal)
{
  refusal.clear();
  if (!Made())
    return -EBADF;
  if (const int r = JudgeInPlace(InFolder(PathOfFolder(beside_, besidePath_), name), true, judge, refusal); r < 0)
    return r;
  // On the disk before it takes a name that may hold an earlier file.
  const int fd = ::openat(self_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return -errno;
  const int r = ::fsync(fd) == 0 ? 0 : -errno;
  ::close(fd);
  if (r < 0)
    return r;
  return ::renameat(self_, name.c_str(), beside_, name.c_str()) == 0 ? 0 : -errno;
}

void TStagingFolder::Remove()
{
  if (self_ >= 0) {
    RemoveContents(self_);
    struct stat st;
    if (::fstat(self_, &st) == 0 && StillAt(beside_, name_, st))
      ::unlinkat(beside_, name_.c_str(), AT_REMOVEDIR);
    ::close(self_);
  }
  if (beside_ >= 0)
    ::close(beside_);
  self_ = beside_ = -1;
  copies_.clear();
  name_.clear();
  path_.clear();
  besidePath_.clear();
}

}  // namespace platform
