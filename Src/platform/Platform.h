// The operating-system seam: dynamic libraries, process and file facts,
// thread ids and the floating-point environment. Nothing else in Src/
// calls POSIX or dl* directly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace platform {

using LibHandle = void*;

// dlopen with RTLD_NOW; RTLD_LOCAL unless global. Null on failure, with
// dlerror's text in error.
LibHandle OpenLibrary(const std::string& fileName, std::string& error, bool global = false);
// Null when the symbol is missing, with the loader's text in error.
void* FindSymbol(LibHandle handle, const char* name, std::string& error);
void CloseLibrary(LibHandle handle);

// Full path of the running executable (/proc/self/exe).
std::string ExecutableFileName();
bool FileExists(const std::string& fileName);      // regular file or other non-directory
bool DirectoryExists(const std::string& path);
bool CreateDirectories(const std::string& path);
// Size of a file; -1 when missing or a directory.
int64_t FileSize(const std::string& fileName);
// True for a regular file itself: not a link to one, a device or a pipe.
bool IsRegularFile(const std::string& fileName);
// Removes a file (not a directory); false when it could not.
bool DeleteFile(const std::string& fileName);

// 0 when this process may write to path (a file or a folder), else -errno.
int CheckWriteAccess(const std::string& path);
// The name made absolute, with its links, "." and ".." resolved as far as
// the path exists.
std::string ResolvedPath(const std::string& path);
// The folder part of a name ("." for a bare name).
std::string FolderOf(const std::string& path);
// The path of name in folder.
std::string InFolder(const std::string& folder, const std::string& name);
// text cut to at most maxBytes, between UTF-8 characters (a name's room).
std::string CutUtf8(const std::string& text, size_t maxBytes);
// True when both names reach one file: the same device and inode, or, when
// either does not exist, the same resolved path.
bool SameFile(const std::string& a, const std::string& b);
// True for a named pipe (FIFO), links followed.
bool IsPipe(const std::string& path);
// Writing to a pipe whose reader has gone, or past the file-size limit, then
// fails with EPIPE or EFBIG instead of ending the process. Once per process;
// a handler the program set stays.
void IgnoreWriteSignals();

// True when a tracer (debugger) is attached to this process.
bool DebuggerAttached();

// Kernel id of the calling thread.
uint64_t CurrentThreadId();
// Id of this process: a forked child has one of its own.
int64_t CurrentProcessId();
// Scheduling niceness of the calling thread alone (-20..19). Best effort:
// raising the priority needs privileges and is then left as it was.
void SetCurrentThreadNice(int nice);

// Floating-point environment: save the caller's, set the default (all
// exceptions masked, round to nearest), restore the saved one.
void SaveAndSetDefaultFloatEnvironment();
void RestoreFloatEnvironment();

// Seconds west of UTC of the standard (non-daylight) time, after tzset.
long StandardTimeBias();

// The wall-clock time of the local time zone, daylight saving included.
struct LocalTime {
  int year, month, day;  // month 1..12
  int hour, minute, second;
};
LocalTime LocalTimeNow();

// Files by descriptor, for the I/O contexts of our own. Every call returns
// -errno on failure and retries when a signal interrupts it, but for a
// BreakableThread's break signal (Threads.h): then -EINTR.
enum TFileAccess { faRead = 1, faWrite = 2, faReadWrite = 3, faNonBlocking = 4 };
// faRead opens an existing file; faWrite and faReadWrite create the file or
// empty an existing one. A directory is refused with -EISDIR. With
// faNonBlocking reads and writes that would wait fail with -EAGAIN instead
// (and a pipe opens without waiting for its other end).
int FileOpen(const std::string& fileName, int access);
// Bytes read, 0 at the end of the file.
int64_t FileRead(int fd, void* buffer, size_t size);
// Bytes written; may be fewer than size.
int64_t FileWrite(int fd, const void* buffer, size_t size);
// The same at a position of their own, leaving the descriptor's position.
int64_t FileReadAt(int fd, void* buffer, size_t size, int64_t position);
int64_t FileWriteAt(int fd, const void* buffer, size_t size, int64_t position);
// Cuts or extends the file to size bytes: 0 or -errno.
int FileTruncate(int fd, int64_t size);
// A second descriptor of the same open file (closed on exec), or -errno.
int FileDuplicate(int fd);
// whence is SEEK_SET, SEEK_CUR or SEEK_END; the result is the new position.
int64_t FileSeek(int fd, int64_t offset, int whence);
int64_t FileHandleSize(int fd);
// Waits up to ms for something to read, or for the writer of a pipe to
// leave: 1 when so, 0 at the time-out, or -errno.
int WaitReadable(int fd, int ms);
// Waits up to ms for room to write, or for the reader of a pipe to leave:
// 1 when so, 0 at the time-out, or -errno.
int WaitWritable(int fd, int ms);
int FileClose(int fd);

// Monotonic clock in microseconds.
int64_t MonotonicMicroseconds();
void SleepMilliseconds(int ms);

}  // namespace platform
