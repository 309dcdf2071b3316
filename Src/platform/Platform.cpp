/*
 * Wraps the loader, std::filesystem, /proc and POSIX calls behind plain functions that report
 * failure by value, never by exception. Filesystem calls pass an error_code and fold it into
 * false, -1 or the given path; descriptor calls return -errno. Open, read and write retry on EINTR
 * until TakeBreakSignal reports a break, so a thread can be interrupted out of a blocking call.
 * The floating-point pair shares file-level state, so saves do not nest: each save overwrites the
 * last.
 */
#include "platform/Platform.h"
#include "platform/Threads.h"

#include <cfenv>
#include <chrono>
#include <ctime>
#include <cerrno>
#include <dlfcn.h>
#include <fcntl.h>
#include <csignal>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <filesystem>
#include <sys/syscall.h>

namespace platform {

namespace fs = std::filesystem;

LibHandle OpenLibrary(const std::string& fileName, std::string& error, bool global)
{
  // Cleared first so that the text read after a failure belongs to this call, not an earlier one.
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
  // A symbol whose value is null also gives null; dlerror then has no text, hence the fallback.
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
  auto path = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : path.string();
}

bool FileExists(const std::string& fileName)
{
  std::error_code ec;
  const fs::file_status status = fs::status(fileName, ec);
  // Links are followed here, unlike IsRegularFile and DeleteFile; a missing or unreadable path
  // gives false.
  return fs::exists(status) && !fs::is_directory(status);
}

bool DirectoryExists(const std::string& path)
{
  std::error_code ec;
  return fs::is_directory(path, ec);
}

bool CreateDirectories(const std::string& path)
{
  std::error_code ec;
  fs::create_directories(path, ec);
  // Checked again because create_directories returns false when the folder already existed.
  return DirectoryExists(path);
}

int64_t FileSize(const std::string& fileName)
{
  std::error_code ec;
  // Checked first so that a directory gives -1 instead of an unspecified size.
  if (!FileExists(fileName))
    return -1;
  const uintmax_t size = fs::file_size(fileName, ec);
  return ec ? -1 : int64_t(size);
}

bool IsRegularFile(const std::string& fileName)
{
  std::error_code ec;
  return fs::is_regular_file(fs::symlink_status(fileName, ec));
}

bool DeleteFile(const std::string& fileName)
{
  // A file, never a folder, even an empty one.
  std::error_code ec;
  const fs::file_status status = fs::symlink_status(fileName, ec);
  // symlink_status does not follow links, so a link is removed itself, never its target.
  return fs::exists(status) && !fs::is_directory(status) && fs::remove(fileName, ec);
}

int CheckWriteAccess(const std::string& path)
{
  return ::access(path.c_str(), W_OK) == 0 ? 0 : -errno;
}

std::string ResolvedPath(const std::string& path)
{
  std::error_code ec;
  // The existing prefix is resolved and the rest kept as written; on any error the path comes back
  // unchanged.
  const fs::path resolved = fs::weakly_canonical(fs::absolute(path, ec), ec);
  return ec ? path : resolved.string();
}

std::string FolderOf(const std::string& path)
{
  const std::string folder = fs::path(path).parent_path().string();
  return folder.empty() ? "." : folder;
}

std::string InFolder(const std::string& folder, const std::string& name)
{
  // "/" with "a" gives "/a", not "//a"; "/x" with "a" gives "/x/a".
  return folder == "/" ? folder + name : folder + "/" + name;
}

std::string CutUtf8(const std::string& text, size_t maxBytes)
{
  if (text.size() <= maxBytes)
    return text;
  size_t n = maxBytes;
  // Bytes 10xxxxxx continue a UTF-8 character, so the cut backs up to a character start. For "é"
  // (C3 A9) with maxBytes 1, text[1] is A9, n becomes 0 and the result is empty.
  while (n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80)
    --n;
  return text.substr(0, n);
}

bool SameFile(const std::string& a, const std::string& b)
{
  std::error_code ec;
  const bool same = fs::equivalent(a, b, ec);
  // equivalent fails when either name does not exist; resolved paths are compared instead.
  return ec ? ResolvedPath(a) == ResolvedPath(b) : same;
}

bool IsPipe(const std::string& path)
{
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

void IgnoreWriteSignals()
{
  static std::once_flag once;
  std::call_once(once, [] {
    for (int signal : {SIGPIPE, SIGXFSZ}) {
      struct sigaction now {};
      // Only a default disposition is replaced, so a handler installed earlier stays.
      if (::sigaction(signal, nullptr, &now) == 0 && now.sa_handler == SIG_DFL)
        ::signal(signal, SIG_IGN);
    }
  });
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

int64_t CurrentProcessId()
{
  return ::getpid();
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
  // The flag is set only after a successful save; the restore clears it, so a second restore does
  // nothing.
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
  // timezone is filled by tzset in seconds west of UTC: a zone one hour east gives -3600.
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
  // faReadWrite holds both bits, so it is tested before faWrite alone.
  if ((access & faReadWrite) == faReadWrite)
    flags |= O_RDWR | O_CREAT | O_TRUNC;
  else if (access & faWrite)
    flags |= O_WRONLY | O_CREAT | O_TRUNC;
  else
    flags |= O_RDONLY;
  if (access & faNonBlocking)
    flags |= O_NONBLOCK;
  int fd;
  do
    fd = ::open(fileName.c_str(), flags, 0666);
  while (fd < 0 && errno == EINTR && !TakeBreakSignal());
  if (fd < 0)
    return -errno;
  struct stat st;
  // A directory can be opened read-only, so it is refused after the open.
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
  while (n < 0 && errno == EINTR && !TakeBreakSignal());
  return n < 0 ? -errno : n;
}

int64_t FileWrite(int fd, const void* buffer, size_t size)
{
  ssize_t n;
  do
    n = ::write(fd, buffer, size);
  while (n < 0 && errno == EINTR && !TakeBreakSignal());
  return n < 0 ? -errno : n;
}

int64_t FileReadAt(int fd, void* buffer, size_t size, int64_t position)
{
  ssize_t n;
  do
    n = ::pread(fd, buffer, size, position);
  while (n < 0 && errno == EINTR && !TakeBreakSignal());
  return n < 0 ? -errno : n;
}

int64_t FileWriteAt(int fd, const void* buffer, size_t size, int64_t position)
{
  ssize_t n;
  do
    n = ::pwrite(fd, buffer, size, position);
  while (n < 0 && errno == EINTR && !TakeBreakSignal());
  return n < 0 ? -errno : n;
}

int FileTruncate(int fd, int64_t size)
{
  int r;
  do
    r = ::ftruncate(fd, size);
  while (r != 0 && errno == EINTR);
  return r == 0 ? 0 : -errno;
}

int FileDuplicate(int fd)
{
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  return copy < 0 ? -errno : copy;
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

namespace {

int WaitForEvent(int fd, short event, int ms)
{
  struct pollfd wait {fd, event, 0};
  const int r = ::poll(&wait, 1, ms);
  // An interrupted poll counts as a time-out (0), so callers simply wait again.
  if (r < 0)
    return errno == EINTR ? 0 : -errno;
  // A hang-up or error event also counts as 1, which is how a departed pipe peer shows.
  return r > 0 ? 1 : 0;
}

}  // namespace

int WaitReadable(int fd, int ms)
{
  return WaitForEvent(fd, POLLIN, ms);
}

int WaitWritable(int fd, int ms)
{
  return WaitForEvent(fd, POLLOUT, ms);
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
