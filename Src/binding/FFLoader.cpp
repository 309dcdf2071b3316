#include "binding/FFLoader.h"

#include <mutex>
#include <vector>

#include "binding/Base.h"
#include "binding/FFLog.h"
#include "binding/MyUtils.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVDeviceStubs.h"
#include "ffmpeg/AVFilterStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/MyUtilStubs.h"
#include "ffmpeg/SwResampleStubs.h"
#include "ffmpeg/SwScaleStubs.h"

const TLibraryItem LibraryTable[LibraryCount] = {
    {avCodec, "avcodec", false, 59, AVCodecFixup, AVCodecUnfix},
    {avDevice, "avdevice", false, 59, AVDeviceFixup, AVDeviceUnfix},
    {avFilter, "avfilter", false, 8, AVFilterFixup, AVFilterUnfix},
    {avFormat, "avformat", false, 59, AVFormatFixup, AVFormatUnfix},
    {avUtil, "avutil", false, 57, AVUtilFixup, AVUtilUnfix},
    {swResample, "swresample", false, 4, SwResampleFixup, SwResampleUnfix},
    {swScale, "swscale", false, 6, SwScaleFixup, SwScaleUnfix},
    {myUtil, "c", true, 6, MyUtilFixup, MyUtilUnfix},
};

namespace {

// Dependency order: a folder's copies then satisfy each other.
constexpr TLibrary LoadOrder[LibraryCount] = {avUtil,  swResample, swScale, avCodec,
                                              avFormat, avFilter,  avDevice, myUtil};

struct Hook {
  TLibrary library;
  std::function<void()> onBind;
  std::function<void()> onUnbind;
};

struct LoaderState {
  TLibraryStatus status[LibraryCount];
  mutable std::mutex textLock;  // LibraryPath, LastErrMsg and the overrides
  std::string libraryPath;
  std::string lastErrMsg;
  std::vector<Hook> hooks;
  std::vector<std::function<void()>> exitBefore, exitAfter;
  LoaderState()
  {
    for (int i = 0; i < LibraryCount; ++i)
      status[i].Lib = TLibrary(i);
  }
};

LoaderState& State()
{
  static LoaderState* state = new LoaderState;
  return *state;
}

void SetLastError(const std::string& text)
{
  std::lock_guard<std::mutex> guard(State().textLock);
  State().lastErrMsg = text;
}

void RunPostBind(TLibrary library, const TFFLoader& loader)
{
  if (library == avUtil && loader.InstallLogger())
    GlobalLogger()->InstallAVLogCallback();
  for (auto& hook : State().hooks)
    if (hook.library == library && hook.onBind)
      hook.onBind();
}

// The loader module's start and exit steps.
struct LoaderModule {
  LoaderModule()
  {
    platform::SaveAndSetDefaultFloatEnvironment();
    GlobalLoader();
  }
  ~LoaderModule()
  {
    platform::RestoreFloatEnvironment();
    for (auto& step : State().exitBefore)
      step();
    GlobalLoader().Unload(AllLibraries);
    for (auto& step : State().exitAfter)
      step();
  }
} loaderModule;

}  // namespace

TFFLoader& GlobalLoader()
{
  static TFFLoader* loader = new TFFLoader;
  return *loader;
}

void AddPostBindHook(TLibrary library, std::function<void()> onBind, std::function<void()> onUnbind)
{
  State().hooks.push_back({library, std::move(onBind), std::move(onUnbind)});
}

void AddLoaderExitSteps(std::function<void()> beforeUnload, std::function<void()> afterUnload)
{
  if (beforeUnload)
    State().exitBefore.push_back(std::move(beforeUnload));
  if (afterUnload)
    State().exitAfter.push_back(std::move(afterUnload));
}

std::string TFFLoader::LastErrMsg() const
{
  std::lock_guard<std::mutex> guard(State().textLock);
  return State().lastErrMsg;
}

std::string TFFLoader::LibraryPath() const
{
  std::lock_guard<std::mutex> guard(State().textLock);
  return State().libraryPath;
}

void TFFLoader::SetLibraryPath(const std::string& path)
{
  std::lock_guard<std::mutex> guard(State().textLock);
  State().libraryPath = path;
}

std::string TFFLoader::LibraryNames(TLibrary index) const
{
  {
    std::lock_guard<std::mutex> guard(State().textLock);
    if (!State().status[index].Name.empty())
      return State().status[index].Name;
  }
  const TLibraryItem& item = LibraryTable[index];
  std::string name = std::string("lib") + item.Name + ".so";
  if (item.Version >= 0)
    name += "." + std::to_string(item.Version);
  return name;
}

void TFFLoader::SetLibraryNames(TLibrary index, const std::string& value)
{
  Unload(index);
  std::lock_guard<std::mutex> guard(State().textLock);
  State().status[index].Name = value;
}

bool TFFLoader::Load(TLibrary library)
{
  // An output that is a pipe, or that meets the file-size limit, must fail
  // its task, not end the program.
  platform::IgnoreWriteSignals();
  TLibraryStatus& row = State().status[library];
  const TLibraryItem& item = LibraryTable[library];
  if (!row.Handle) {
    const std::string name = LibraryNames(library);
    std::string folder = ExtractFilePath(name);
    const std::string path = LibraryPath();
    if (folder.empty() && !path.empty() && !item.SysLib)
      folder = IncludeTrailingPathDelimiter(path);
    const std::string file = ExtractFileName(name);
    std::string error;
    platform::LibHandle handle = LoadLibraryFromFolder(folder, file, error);
    if (!handle) {
      SetLastError(Format("Load library %s error: %s", (folder + file).c_str(), error.c_str()));
      return false;
    }
    row.Handle = handle;
  }
  if (!row.Fixuped) {
    try {
      item.Fixup(LibraryNames(library), row.Handle);
      row.Fixuped = true;
    } catch (const Exception& e) {
      item.Unfix();  // nothing stays half-bound
      SetLastError(e.what());
    }
  }
  if (!row.Fixuped) {
    Unload(library);
    return false;
  }
  RunPostBind(library, *this);
  return true;
}

bool TFFLoader::Load(TLibraries libraries)
{
  Require(!libraries.Empty(), "Load: empty library set");
  for (TLibrary library : LoadOrder) {
    if (libraries.Has(library) && !Load(library)) {
      Unload(libraries);
      return false;
    }
  }
  return true;
}

bool TFFLoader::Loaded(TLibrary library) const
{
  const TLibraryStatus& row = State().status[library];
  return row.Handle != nullptr && row.Fixuped;
}

bool TFFLoader::Loaded(TLibraries libraries) const
{
  Require(!libraries.Empty(), "Loaded: empty library set");
  for (int i = 0; i < LibraryCount; ++i)
    if (libraries.Has(TLibrary(i)) && !Loaded(TLibrary(i)))
      return false;
  return true;
}

void TFFLoader::Unload(TLibrary library)
{
  TLibraryStatus& row = State().status[library];
  if (row.Fixuped) {
    for (auto& hook : State().hooks)
      if (hook.library == library && hook.onUnbind)
        hook.onUnbind();
    if (library == avUtil)
      TFFLogger::AVLibraryUnbound();
    LibraryTable[library].Unfix();
    row.Fixuped = false;
  }
  if (platform::LibHandle handle = row.Handle.exchange(nullptr))
    platform::CloseLibrary(handle);
}

void TFFLoader::Unload(TLibraries libraries)
{
  Require(!libraries.Empty(), "Unload: empty library set");
  for (int i = LibraryCount - 1; i >= 0; --i)
    if (libraries.Has(LoadOrder[i]))
      Unload(LoadOrder[i]);
}

void TFFLoader::CheckLibAV(TLibraries libraries) const
{
  for (int i = 0; i < LibraryCount; ++i)
    if (libraries.Has(TLibrary(i)) && !Loaded(TLibrary(i)))
      throw Exception(Format("Library %s not loaded.", LibraryTable[i].Name));
}
