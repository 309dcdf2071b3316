// Loading the media libraries and the C library at run time, and binding
// their entry points by name.
#pragma once

#include <atomic>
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
  // Unloads the library, then stores the override (it may hold a folder).
  void SetLibraryNames(TLibrary index, const std::string& value);

  bool Load(TLibrary library);
  bool Load(TLibraries libraries);
  bool Loaded(TLibrary library) const;
  bool Loaded(TLibraries libraries) const;
  void Unload(TLibrary library);
  void Unload(TLibraries libraries);
  // Raises Exception("Library %s not loaded.") for the first missing library.
  void CheckLibAV(TLibraries libraries) const;

 private:
  bool FInstallLogger = true;
};

TFFLoader& GlobalLoader();

// Steps that other units hang on a library's binding: onBind runs after every
// successful Load of it, onUnbind when it is unbound.
void AddPostBindHook(TLibrary library, std::function<void()> onBind, std::function<void()> onUnbind);

// Steps of the process exit around unloading the libraries.
void AddLoaderExitSteps(std::function<void()> beforeUnload, std::function<void()> afterUnload);
