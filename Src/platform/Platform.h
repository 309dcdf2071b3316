// The operating-system seam: dynamic libraries, process and file facts,
// thread ids and the floating-point environment. Nothing else in Src/
// calls POSIX or dl* directly.
#pragma once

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
// True when a tracer (debugger) is attached to this process.
bool DebuggerAttached();

// Kernel id of the calling thread.
uint64_t CurrentThreadId();
// Scheduling niceness of the calling thread alone (-20..19). Best effort:
// raising the priority needs privileges and is then left as it was.
void SetCurrentThreadNice(int nice);

// Floating-point environment: save the caller's, set the default (all
// exceptions masked, round to nearest), restore the saved one.
void SaveAndSetDefaultFloatEnvironment();
void RestoreFloatEnvironment();

// Seconds west of UTC of the standard (non-daylight) time, after tzset.
long StandardTimeBias();

// Monotonic clock in microseconds.
int64_t MonotonicMicroseconds();
void SleepMilliseconds(int ms);

}  // namespace platform
