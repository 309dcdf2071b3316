// Loading the media libraries and the C library at run time, and binding
// their entry points by name.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <string>

#include "platform/Platform.h"

enum TLibrary { avCodec, avDevice, avFilter, avFormat, avUtil, swResample, swScale, myUtil };
constexpr int LibraryCount = 8;

class TLibraries {
 public:
  constexpr TLibraries() = default;
  constexpr TLibraries(std::initializer_list<TLibrary> libs)
  {
    for (TLibrary l : libs)
      bits_ |= 1u << l;
  }
  constexpr bool Has(TLibrary l) const { return bits_ & (1u << l); }
  constexpr bool Empty() const { return bits_ == 0; }

 private:
  unsigned bits_ = 0;
};

inline constexpr TLibraries AllLibraries{avCodec, avDevice, avFilter, avFormat,
                                         avUtil,  swResample, swScale, myUtil};
inline constexpr TLibraries DecoderLibraries{avCodec, avFormat, avUtil, swResample, swScale, myUtil};

using TFixupProc = void (*)(const std::string& libName, platform::LibHandle handle);
using TUnfixProc = void (*)();

struct TLibraryItem {
  TLibrary Lib;
  const char* Name;
  bool SysLib;  // never looked for in LibraryPath
  int Version;  // major version in the file name; -1 = none
  TFixupProc Fixup;
  TUnfixProc Unfix;
};
extern const TLibraryItem LibraryTable[LibraryCount];

struct TLibraryStatus {
  TLibrary Lib;
  std::string Name;  // the caller's override of the file name
  std::atomic<platform::LibHandle> Handle{nullptr};
  std::atomic<bool> Fixuped{false};
};

// The loader; all state is process-wide, reached through GlobalLoader().
class TFFLoader {
 public:
  TFFLoader() = default;

  bool InstallLogger() const { return FInstallLogger; }
  void SetInstallLogger(bool value) { FInstallLogger = value; }
  std::string LastErrMsg() const;
  std::string LibraryPath() const;
  void SetLibraryPath(const std::string& path);
  // The override, else "lib" + Name + ".so." + Version.
  std::string LibraryNames(TLibrary index) const;
  // Unloads the library, then stores the override (it may hold a folder);
  // false, and nothing changed, when the unload is refused.
  bool SetLibraryNames(TLibrary index, const std::string& value);

  bool Load(TLibrary library);
  bool Load(TLibraries libraries);
  bool Loaded(TLibrary library) const;
  bool Loaded(TLibraries libraries) const;
  // False, and nothing unloaded, while a run of any component of the
  // process holds the libraries (TLibraryHold), or any component holds
  // objects made with them (TLibraryUse), and one of them is bound.
  bool Unload(TLibrary library);
  bool Unload(TLibraries libraries);
  // True while a run holds the libraries.
  bool InUse() const;
  // How many objects made with the libraries are held (TLibraryUse).
  int Users() const;
  // The text of a refused UnloadAVLib: while working, or while files are open.
  std::string UnloadRefusal() const;
  // Raises Exception("Library %s not loaded.") for the first missing library.
  void CheckLibAV(TLibraries libraries) const;

 private:
  bool FInstallLogger = true;
};

TFFLoader& GlobalLoader();

// A run's hold on the libraries, for as long as it may call them: the loader
// unloads nothing while any is held, and the process's exit first asks every
// run to stop and waits a while for it, so that nothing it unloads or frees
// at exit goes from under a worker. The runs are their process's: a child
// forked during them has not their threads, and its exit neither stops nor
// waits for them, nor unloads the libraries under them.
class TLibraryHold {
 public:
  // stop asks the run to end, without waiting; it is called under the
  // loader's lock. thread is the run's (0: a worker not started yet).
  TLibraryHold(std::function<void()> stop, uint64_t thread);
  ~TLibraryHold();
  TLibraryHold(const TLibraryHold&) = delete;
  TLibraryHold& operator=(const TLibraryHold&) = delete;

  // The worker, as it starts.
  void SetThread(uint64_t thread) { FThread = thread; }
  // The run's owner is going: its stop is not called any more.
  void Disarm();

 private:
  static void StopRunsAtExit();
  std::function<void()> FStop;
  std::atomic<uint64_t> FThread;
  const int64_t FProcess;  // a forked child's exit leaves its parent's runs alone
};

// A component's objects made with the libraries (a task's files, a loaded
// file): the loader unloads nothing while any is held, as the objects could
// not be used or freed without them.
class TLibraryUse {
 public:
  explicit TLibraryUse(bool held = true) { Set(held); }
  ~TLibraryUse() { Set(false); }
  TLibraryUse(const TLibraryUse&) = delete;
  TLibraryUse& operator=(const TLibraryUse&) = delete;
  void Set(bool held);
  bool Held() const { return FHeld; }

 private:
  bool FHeld = false;
};

// Steps that other units hang on a library's binding: onBind runs after every
// successful Load of it, onUnbind when it is unbound.
void AddPostBindHook(TLibrary library, std::function<void()> onBind, std::function<void()> onUnbind);

// Steps of the process exit around unloading the libraries.
void AddLoaderExitSteps(std::function<void()> beforeUnload, std::function<void()> afterUnload);
