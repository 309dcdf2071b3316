#include "platform/Platform.h"

#include <cfenv>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <csignal>
#include <fstream>
#include <mutex>
#include <random>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <filesystem>
#include <sys/syscall.h>

namespace platform {

LibHandle OpenLibrary(const std::string& fileName, std::string& error, bool global)
{
  dlerror();
  void* handle = dlopen(fileName.c_str(), RTLD_NOW | (global ? RTLD_GLOBAL : RTLD_LOCAL));
  if (!handle) {
    const char* text = dlerror();
    error = text ? text : "unknown error";
  }
  return handle;
}

void* FindSymbol(LibHandle handle, const char* name, std::string& error)
{
  dlerror();
  void* address = dlsym(handle, name);
  if (!address) {
    const char* text = dlerror();
    error = text ? text : "symbol is null";
  }
  return address;
}

// gcc says it is an address-sanitizer build one way, clang another.
#if defined(__SANITIZE_ADDRESS__)
#define KEEP_LIBRARIES_MAPPED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KEEP_LIBRARIES_MAPPED 1
#endif
#endif

void CloseLibrary(LibHandle handle)
{
#if defined(KEEP_LIBRARIES_MAPPED)
  // Keep libraries mapped under the sanitizer so its reports can name them.
  (void)handle;
#else
  if (handle)
    dlclose(handle);
#endif
}

std::string ExecutableFileName()
{
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

bool FileExists(const std::string& fileName)
{
  struct stat st;
  return ::stat(fileName.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool DirectoryExists(const std::string& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool CreateDirectories(const std::string& path)
{
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  return DirectoryExists(path);
}

int64_t FileSize(const std::string& fileName)
{
  struct stat st;
  if (::stat(fileName.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
    return -1;
  return st.st_size;
}

bool IsRegularFile(const std::string& fileName)
{
  struct stat st;
  return ::lstat(fileName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DeleteFile(const std::string& fileName)
{
  return ::unlink(fileName.c_str()) == 0;
}

int PathKind(const std::string& path, TPathKind& kind)
{
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    if (errno != ENOENT)
      return -errno;
    kind = pkMissing;
    return 0;
  }
  kind = S_ISREG(st.st_mode) ? pkRegularFile : S_ISDIR(st.st_mode) ? pkDirectory : pkOtherFile;
  return 0;
}

int CheckWriteAccess(const std::string& path)
{
  return ::access(path.c_str(), W_OK) == 0 ? 0 : -errno;
}

std::string ResolvedPath(const std::string& path)
{
  std::error_code ec;
  const std::filesystem::path resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
  return ec ? path : resolved.string();
}

std::string FolderOf(const std::string& path)
{
  const std::string folder = std::filesystem::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

bool SameFile(const std::string& a, const std::string& b)
{
  struct stat sa, sb;
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  return ResolvedPath(a) == ResolvedPath(b);
}

int CreateUniqueFile(const std::string& folder, const std::string& prefix, const std::string& suffix,
                     std::string& name)
{
  static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  std::uniform_int_distribution<size_t> pick(0, sizeof letters - 2);
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string candidate = folder + "/" + prefix;
    for (int i = 0; i < 6; ++i)
      candidate += letters[pick(random)];
    candidate += suffix;
    int fd;
    do
      fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    while (fd < 0 && errno == EINTR);
    if (fd >= 0) {
      ::close(fd);
      name = candidate;
      return 0;
    }
    if (errno != EEXIST)
      return -errno;
  }
  return -EEXIST;
}

int CopyPermissions(const std::string& from, const std::string& to)
{
  struct stat st;
  if (::stat(from.c_str(), &st) != 0)
    return -errno;
  return ::chmod(to.c_str(), st.st_mode & 07777) == 0 ? 0 : -errno;
}

int RenameFile(const std::string& from, const std::string& to)
{
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : -errno;
}

void IgnoreBrokenPipeSignal()
{
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool DebuggerAttached()
{
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("TracerPid:", 0) == 0)
      return std::stol(line.substr(10)) != 0;
  }
  return false;
}

uint64_t CurrentThreadId()
{
  return static_cast<uint64_t>(::syscall(SYS_gettid));
}

void SetCurrentThreadNice(int nice)
{
  // On Linux the "process" of PRIO_PROCESS with a thread id is that thread.
  ::setpriority(PRIO_PROCESS, static_cast<id_t>(CurrentThreadId()), nice);
}

namespace {
fenv_t savedFloatEnvironment;
bool floatEnvironmentSaved = false;
}

void SaveAndSetDefaultFloatEnvironment()
{
  if (fegetenv(&savedFloatEnvironment) == 0)
    floatEnvironmentSaved = true;
  fesetenv(FE_DFL_ENV);
}

void RestoreFloatEnvironment()
{
  if (floatEnvironmentSaved)
    fesetenv(&savedFloatEnvironment);
  floatEnvironmentSaved = false;
}

long StandardTimeBias()
{
  tzset();
  return timezone;
}

LocalTime LocalTimeNow()
{
  tzset();
  const time_t now = time(nullptr);
  struct tm parts {};
  localtime_r(&now, &parts);
  return {parts.tm_year + 1900, parts.tm_mon + 1, parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec};
}

int FileOpen(const std::string& fileName, int access)
{
  int flags = O_CLOEXEC;
  if ((access & faReadWrite) == faReadWrite)
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  else if (access & faWrite)
    flags |= O_WRONLY | O_CREAT | O_TRUNC;
  else
    flags |= O_RDONLY;
  int fd;
  do
    fd = ::open(fileName.c_str(), flags, 0666);
  while (fd < 0 && errno == EINTR);
  if (fd < 0)
    return -errno;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    return -EISDIR;
  }
  return fd;
}

int64_t FileRead(int fd, void* buffer, size_t size)
{
  ssize_t n;
  do
    n = ::read(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : n;
}

int64_t FileWrite(int fd, const void* buffer, size_t size)
{
  ssize_t n;
  do
    n = ::write(fd, buffer, size);
  while (n < 0 && errno == EINTR);
  return n < 0 ? -errno : n;
}

int64_t FileSeek(int fd, int64_t offset, int whence)
{
  const off_t position = ::lseek(fd, offset, whence);
  return position < 0 ? -errno : position;
}

int64_t FileHandleSize(int fd)
{
  struct stat st;
  return ::fstat(fd, &st) == 0 ? st.st_size : -errno;
}

int FileClose(int fd)
{
  // The descriptor is gone even when close reports EINTR: never retry.
  return ::close(fd) == 0 ? 0 : -errno;
}

int64_t MonotonicMicroseconds()
{
  using namespace std::chrono;
  return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

void SleepMilliseconds(int ms)
{
  std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace platform
