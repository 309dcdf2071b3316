#include "platform/ReplacementFile.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <random>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "platform/Platform.h"

namespace platform {

namespace {

constexpr char kHiddenSuffix[] = ".part";
constexpr size_t kRandomLength = 6;
const char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

bool IsLetterOrDigit(char c)
{
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// ".NAME.PID-" : the hidden names of one target start so, and say whose they are.
std::string HiddenPrefix(const std::string& target)
{
  const size_t slash = target.find_last_of('/');
  const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
  return "." + base.substr(0, 100) + "." + std::to_string(::getpid()) + "-";
}

// The process id in a hidden name, or 0 when the name is not one of ours:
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

// Tries make(name) with new hidden names until one is free. 0 with name
// set, or the first error that is not a taken name.
template <typename Make>
int WithHiddenName(const std::string& target, std::string& name, Make make)
{
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<size_t> pick(0, sizeof kLetters - 2);
  const std::string prefix = FolderOf(target) + "/" + HiddenPrefix(target);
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

// The owner first: a change of owner clears the set-id bits, and they are
// set only once the owner and group are the old file's.
int TakeOwnerAndMode(int fd, const struct stat& old)
{
  struct stat now;
  if (::fstat(fd, &now) != 0)
    return -errno;
  if ((now.st_uid != old.st_uid || now.st_gid != old.st_gid) && ::fchown(fd, old.st_uid, old.st_gid) != 0)
    return -errno;
  return ::fchmod(fd, old.st_mode & 07777) == 0 ? 0 : -errno;
}

}  // namespace

int CheckReplaceable(const std::string& path, TReplaceBlock& block)
{
  block = rbNone;
  struct stat file, folder;
  if (::stat(path.c_str(), &file) != 0)
    return -errno;
  const std::string dir = FolderOf(path);
  if (::stat(dir.c_str(), &folder) != 0)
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
  if (privileged ? !(file.st_mode & S_IWUSR) : ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
    return -EACCES;
  return ::faccessat(AT_FDCWD, dir.c_str(), W_OK | X_OK, AT_EACCESS) == 0 ? 0 : -errno;
}

void RemoveLeftoverReplacements(const std::string& folder)
{
  DIR* dir = ::opendir(folder.c_str());
  if (!dir)
    return;
  const int dirFd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    const pid_t pid = HiddenNameProcess(entry->d_name);
    struct stat st;
    if (pid > 0 && pid != ::getpid() && ProcessGone(pid) &&
        ::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
      ::unlinkat(dirFd, entry->d_name, 0);
  }
  ::closedir(dir);
}

int TReplacementFile::Create(const std::string& target)
{
  Discard();
  const std::string folder = FolderOf(target);
  RemoveLeftoverReplacements(folder);
  struct stat old;
  const bool replacing = ::stat(target.c_str(), &old) == 0;

  int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0666);
  std::string writeName;
  if (fd >= 0) {
    // Without /proc the unnamed file could be neither reopened nor named.
    writeName = "/proc/self/fd/" + std::to_string(fd);
    if (::access(writeName.c_str(), F_OK) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) {
    const int r = WithHiddenName(target, named_, [&](const std::string& name) {
      do
        fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
      while (fd < 0 && errno == EINTR);
      return fd < 0 ? -errno : 0;
    });
    if (r < 0)
      return r;
    writeName = named_;
  }
  fd_ = fd;
  target_ = target;
  writeName_ = writeName;
  if (replacing) {
    if (const int r = TakeOwnerAndMode(fd_, old); r < 0) {
      Discard();
      return r;
    }
  }
  return 0;
}

int TReplacementFile::Place()
{
  if (!Active())
    return -EBADF;
  if (::fsync(fd_) != 0)
    return -errno;
  if (named_.empty()) {
    // An unnamed file is named beside the target, then renamed over it.
    const int r = WithHiddenName(target_, named_, [&](const std::string& name) {
      return ::linkat(AT_FDCWD, writeName_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0 ? 0 : -errno;
    });
    if (r < 0)
      return r;
  }
  struct stat there;
  if (::lstat(target_.c_str(), &there) == 0) {
    if (!S_ISREG(there.st_mode))
      return -EEXIST;
  } else if (errno != ENOENT) {
    return -errno;
  }
  if (::rename(named_.c_str(), target_.c_str()) != 0)
    return -errno;
  named_.clear();
  Discard();
  return 0;
}

void TReplacementFile::Discard()
{
  if (!named_.empty())
    ::unlink(named_.c_str());
  named_.clear();
  if (fd_ >= 0)
    ::close(fd_);
  fd_ = -1;
  writeName_.clear();
  target_.clear();
}

}  // namespace platform
