#include "platform/ReplacementFile.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <random>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/Platform.h"

namespace platform {

namespace {

constexpr char kHiddenSuffix[] = ".part";
constexpr size_t kRandomLength = 6;
const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
// Links followed at the name before giving up, as the kernel does.
constexpr int kMaxLinks = 40;
// Numbered names tried beside a taken one.
constexpr int kMaxNumbered = 9999;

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
// ".NAME.PID-XXXXXX.part".
pid_t HiddenNameProcess(const std::string& name)
{
  const size_t suffix = sizeof kHiddenSuffix - 1;
  if (name.size() < 1 + 1 + 1 + 1 + 1 + kRandomLength + suffix || name[0] != '.' ||
      name.compare(name.size() - suffix, suffix, kHiddenSuffix) != 0)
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

bool ProcessGone(pid_t pid)
{
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

// Tries make(name) with new hidden names for base until one is free. 0 with
// name set, or the first error that is not a taken name.
template <typename Make>
int WithHiddenName(const std::string& base, std::string& name, Make make)
{
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  const std::string prefix = HiddenPrefix(base);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = prefix;
    for (size_t i = 0; i < kRandomLength; ++i)
      candidate += kLetters[pick(random)];
    candidate += kHiddenSuffix;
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

// What name stands for in dir, links not followed: 0 or -errno.
int StatAt(int dir, const std::string& name, struct stat& st)
{
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : -errno;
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
bool ForeignLink(const struct stat& link, const struct stat& folder)
{
  return (folder.st_mode & S_ISVTX) && (folder.st_mode & S_IWOTH) && link.st_uid != ::geteuid() &&
         link.st_uid != folder.st_uid;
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
  if (!privileged && (folder.st_mode & S_ISVTX) && file.st_uid != me && folder.st_uid != me)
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

// Renames from to to in dir, never over anything: -EEXIST when to is taken.
int RenameNoReplace(int dir, const std::string& from, const std::string& to)
{
  if (::renameat2(dir, from.c_str(), dir, to.c_str(), RENAME_NOREPLACE) == 0)
    return 0;
  if (errno != EINVAL && errno != ENOSYS)
    return -errno;
  // A file system without it (FAT through FUSE): a link never replaces either.
  if (::linkat(dir, from.c_str(), dir, to.c_str(), 0) == 0) {
    ::unlinkat(dir, from.c_str(), 0);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
    return -errno;
  // Neither: a look, then the rename.
  struct stat st;
  const int r = StatAt(dir, to, st);
  if (r == 0)
    return -EEXIST;
  if (r != -ENOENT)
    return r;
  return ::renameat(dir, from.c_str(), dir, to.c_str()) == 0 ? 0 : -errno;
}

// Removes name in dir when it is a regular file of this user's with no other
// link that no process holds locked. A file system that cannot lock keeps it.
void RemoveIfUnused(int dir, const char* name)
{
  struct stat seen;
  if (StatAt(dir, name, seen) != 0 || !S_ISREG(seen.st_mode) || seen.st_uid != ::geteuid() || seen.st_nlink != 1)
    return;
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

// The hidden files that runs now gone left in folder. Each run holds its
// file locked, and the folder locked (shared) from making the file until it
// holds that lock; the sweep takes both without waiting, or leaves the file.
void RemoveLeftovers(int folder)
{
  const int dirFd = ::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd < 0)
    return;
  if (::flock(dirFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(dirFd);
    return;
  }
  DIR* dir = ::fdopendir(dirFd);
  if (!dir) {
    ::close(dirFd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t pid = HiddenNameProcess(entry->d_name);
    if (pid > 0 && pid != ::getpid() && ProcessGone(pid))
      RemoveIfUnused(dirFd, entry->d_name);
  }
  ::closedir(dir);
}

std::string InFolder(const std::string& folder, const std::string& name)
{
  return folder == "/" ? folder + name : folder + "/" + name;
}

}  // namespace

std::string NumberedName(const std::string& name, int n)
{
  const size_t slash = name.find_last_of('/');
  const size_t start = slash == std::string::npos ? 0 : slash + 1;
  const size_t dot = name.find_last_of('.');
  // A leading dot is part of the name, not an extension.
  const size_t cut = dot == std::string::npos || dot <= start ? name.size() : dot;
  return name.substr(0, cut) + " (" + std::to_string(n) + ")" + name.substr(cut);
}

int TReplacementFile::Plan(const std::string& name, TTargetKind& kind, TReplaceBlock& block)
{
  namespace fs = std::filesystem;
  Reset();
  kind = tkFree;
  block = rbNone;
  std::string path = name;
  for (int links = 0;; ++links) {
    const std::string base = fs::path(path).filename().string();
    if (base.empty() || base == "." || base == "..")
      return -EISDIR;
    const std::string folderName = FolderOf(path);
    const int dir = ::open(folderName.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
      return -errno;
    struct stat st;
    int r = StatAt(dir, base, st);
    if (r == 0 && S_ISLNK(st.st_mode)) {
      struct stat folder;
      std::vector<char> text(PATH_MAX + 1);
      ssize_t length = -1;
      if (::fstat(dir, &folder) != 0)
        r = -errno;
      else if (ForeignLink(st, folder))
        block = rbForeignLink;
      else if (links >= kMaxLinks)
        r = -ELOOP;
      else if ((length = ::readlinkat(dir, base.c_str(), text.data(), text.size())) < 0)
        r = -errno;
      else if (size_t(length) >= text.size())
        r = -ENAMETOOLONG;
      ::close(dir);
      if (r < 0 || block != rbNone)
        return r;
      const std::string to(text.data(), size_t(length));
      path = !to.empty() && to[0] == '/' ? to : folderName + "/" + to;
      continue;
    }
    if (r == 0 && S_ISDIR(st.st_mode))
      r = -EISDIR;
    if (r < 0 && r != -ENOENT) {
      ::close(dir);
      return r;
    }
    if (r == 0 && !S_ISREG(st.st_mode)) {
      ::close(dir);
      kind = tkOther;
      target_ = path;
      return 0;
    }
    folder_ = dir;
    base_ = base;
    folderPath_ = ResolvedPath(folderName);
    target_ = InFolder(folderPath_, base_);
    if (r == 0) {
      kind = tkRegular;
      agreed_ = true;
      agreedDev_ = st.st_dev;
      agreedIno_ = st.st_ino;
      r = FileBlock(folder_, base_, st, block);
    } else {
      r = FolderBlock(folder_, block);
    }
    if (r < 0)
      Reset();
    return r;
  }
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
  int fd = ::openat(folder_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  // Without /proc the unnamed file could not be named at the end.
  if (fd >= 0 && ::access(DescriptorPath(fd).c_str(), F_OK) != 0) {
    ::close(fd);
    fd = -1;
  }
  if (fd < 0) {
    RemoveLeftovers(folder_);
    // Shared while the file is made and not yet locked: no sweep runs then.
    int folderLock = ::openat(folder_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folderLock >= 0 && ::flock(folderLock, LOCK_SH) != 0) {
      ::close(folderLock);
      folderLock = -1;
    }
    const int r = WithHiddenName(base_, hidden_, [&](const std::string& name) {
      do
        fd = ::openat(folder_, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      while (fd < 0 && errno == EINTR);
      return fd < 0 ? -errno : 0;
    });
    // Where the file system cannot lock, the sweep leaves the file alone.
    if (r == 0)
      ::flock(fd, LOCK_EX | LOCK_NB);
    if (folderLock >= 0)
      ::close(folderLock);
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
  struct stat old;
  if (AgreedAtName(old)) {
    if (const int r = MatchOwnerAndMode(old.st_uid, old.st_gid, old.st_mode & 07777); r < 0) {
      Discard();
      return r;
    }
  }
  return 0;
}

// Only what differs is changed: a file system that cannot change modes
// still takes a file whose mode is already right. The owner first: a change
// of owner clears the set-id bits, which are set once the owner is right.
int TReplacementFile::MatchOwnerAndMode(uid_t uid, gid_t gid, mode_t mode)
{
  struct stat now;
  if (::fstat(fd_, &now) != 0)
    return -errno;
  if (now.st_uid != uid || now.st_gid != gid) {
    if (::fchown(fd_, uid, gid) != 0 || ::fstat(fd_, &now) != 0)
      return -errno;
  }
  if ((now.st_mode & 07777) != mode && ::fchmod(fd_, mode) != 0)
    return -errno;
  return 0;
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
      return ::linkat(AT_FDCWD, self.c_str(), folder_, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : -errno;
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
      // It may have changed its owner or mode during the run.
      if ((r = MatchOwnerAndMode(there.st_uid, there.st_gid, there.st_mode & 07777)) < 0)
        return r;
      r = ExchangeWithAgreed();
      if (r == 0)
        placed_ = target_;
      if (r != -EEXIST)
        return r;
      beside_ = brTaken;
    } else {
      beside_ = brBlocked;
      besideBlock_ = block;
    }
  }

  // A file of its own at a free name: made as any new file is. Whatever
  // else holds the name, the rename finds it.
  if (!HoldsFile(folder_, hidden_, fd_))
    return -ESTALE;
  if ((r = MatchOwnerAndMode(newUid_, newGid_, newMode_)) < 0)
    return r;
  for (int n = beside_ == brNone ? 1 : 2; n <= kMaxNumbered; ++n) {
    const std::string name = n == 1 ? base_ : NumberedName(base_, n);
    r = RenameNoReplace(folder_, hidden_, name);
    if (r == 0) {
      placed_ = InFolder(folderPath_, name);
      return Placed(name);
    }
    if (r != -EEXIST)
      return r;
    if (n == 1)
      beside_ = brTaken;
  }
  return -EEXIST;
}

bool TReplacementFile::AgreedAtName(struct stat& st) const
{
  return agreed_ && StatAt(folder_, base_, st) == 0 && IsFileOf(st, agreedDev_, agreedIno_);
}

int TReplacementFile::Placed(const std::string& name)
{
  // The hidden name, seen to hold the file, was renamed: the new name must
  // hold it too, or something took the hidden name in between.
  const bool ours = HoldsFile(folder_, name, fd_);
  hidden_.clear();
  if (!ours) {
    placed_.clear();
    return -ESTALE;
  }
  ::close(fd_);
  fd_ = -1;
  return 0;
}

int TReplacementFile::ExchangeWithAgreed()
{
  if (::renameat2(folder_, hidden_.c_str(), folder_, base_.c_str(), RENAME_EXCHANGE) != 0) {
    if (errno != EINVAL && errno != ENOSYS)
      return -errno;
    // A file system without exchange: the name was just seen to hold the
    // agreed file.
    if (::renameat(folder_, hidden_.c_str(), folder_, base_.c_str()) != 0)
      return -errno;
    return Placed(base_);
  }
  // The old file now has the hidden name: it must be the agreed one.
  struct stat old;
  if (StatAt(folder_, hidden_, old) == 0 && IsFileOf(old, agreedDev_, agreedIno_) &&
      HoldsFile(folder_, base_, fd_)) {
    // The agreed file's last name. Should it stay, nothing is lost.
    ::unlinkat(folder_, hidden_.c_str(), 0);
    return Placed(base_);
  }
  // Another file came to the name between the look and the exchange: it
  // goes back.
  if (::renameat2(folder_, hidden_.c_str(), folder_, base_.c_str(), RENAME_EXCHANGE) != 0) {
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
  agreed_ = false;
  agreedDev_ = 0;
  agreedIno_ = 0;
  placed_.clear();
  beside_ = brNone;
  besideBlock_ = rbNone;
}

}  // namespace platform
