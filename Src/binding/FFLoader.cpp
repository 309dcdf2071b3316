#include "binding/FFLoader.h"

#include <algorithm>
#include <cstdlib>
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
#include "platform/MainThread.h"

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
  // The runs' holds; an unload checks them and unloads under this lock.
  std::mutex holdLock;
  std::vector<TLibraryHold*> holds;
  // The process that made the last hold, read without the lock: a forked
  // child's exit takes no lock another thread held at the fork.
  std::atomic<int64_t> runsProcess{0};
  int uses = 0;  // TLibraryUse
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

// In a child of a process that made runs (ended or not): they are not this
// process's.
bool RunsOfAnotherProcess()
{
  const int64_t runs = State().runsProcess;
  return runs != 0 && runs != platform::CurrentProcessId();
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
    // A run the exit could not wait for, or another process's, keeps the
    // libraries and what they use.
    if (!RunsOfAnotherProcess() && GlobalLoader().Unload(AllLibraries)) {
      for (auto& step : State().exitAfter)
        step();
    }
  }
} loaderModule;

// Unbinds and closes one library; under holdLock.
void UnloadLibrary(TLibrary library)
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

// A bound library of the set while a run holds them, or objects made with
// them are held: the unload is refused.
bool UnloadRefused(TLibraries libraries)
{
  if (State().holds.empty() && State().uses == 0)
    return false;
  for (int i = 0; i < LibraryCount; ++i)
    if (libraries.Has(TLibrary(i)) && State().status[i].Fixuped)
      return true;
  return false;
}

// How long the exit waits for the runs it stopped: a stop ends a run within
// a second, unless a write the system holds keeps it.
constexpr int ExitWaitMs = 5000;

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

bool TFFLoader::SetLibraryNames(TLibrary index, const std::string& value)
{
  if (!Unload(index))
    return false;
  std::lock_guard<std::mutex> guard(State().textLock);
  State().status[index].Name = value;
  return true;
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
    } catch (const std::exception& e) {  // a missing export or variable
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

bool TFFLoader::Unload(TLibrary library)
{
  return Unload(TLibraries{library});
}

bool TFFLoader::Unload(TLibraries libraries)
{
  Require(!libraries.Empty(), "Unload: empty library set");
  std::lock_guard<std::mutex> guard(State().holdLock);
  if (UnloadRefused(libraries))
    return false;
  for (int i = LibraryCount - 1; i >= 0; --i)
    if (libraries.Has(LoadOrder[i]))
      UnloadLibrary(LoadOrder[i]);
  return true;
}

bool TFFLoader::InUse() const
{
  std::lock_guard<std::mutex> guard(State().holdLock);
  return !State().holds.empty();
}

int TFFLoader::Users() const
{
  std::lock_guard<std::mutex> guard(State().holdLock);
  return State().uses;
}

std::string TFFLoader::UnloadRefusal() const
{
  return InUse() ? "Cannot UnloadAVLib while working." : "Cannot UnloadAVLib while files are open.";
}

void TFFLoader::CheckLibAV(TLibraries libraries) const
{
  for (int i = 0; i < LibraryCount; ++i)
    if (libraries.Has(TLibrary(i)) && !Loaded(TLibrary(i)))
      throw Exception(Format("Library %s not loaded.", LibraryTable[i].Name));
}

TLibraryHold::TLibraryHold(std::function<void()> stop, uint64_t thread)
    : FStop(std::move(stop)), FThread(thread), FProcess(platform::CurrentProcessId())
{
  // Registered at the first run, so the exit runs it before the static
  // destructors of every module (all made before any run).
  static std::once_flag atExit;
  std::call_once(atExit, [] { std::atexit(StopRunsAtExit); });
  std::lock_guard<std::mutex> guard(State().holdLock);
  State().holds.push_back(this);
  State().runsProcess = FProcess;
}

TLibraryHold::~TLibraryHold()
{
  std::lock_guard<std::mutex> guard(State().holdLock);
  auto& holds = State().holds;
  holds.erase(std::remove(holds.begin(), holds.end(), this), holds.end());
}

void TLibraryUse::Set(bool held)
{
  if (held == FHeld)
    return;
  std::lock_guard<std::mutex> guard(State().holdLock);
  State().uses += held ? 1 : -1;
  FHeld = held;
}

void TLibraryHold::Disarm()
{
  std::lock_guard<std::mutex> guard(State().holdLock);
  FStop = nullptr;
}

void TLibraryHold::StopRunsAtExit()
{
  if (RunsOfAnotherProcess())
    return;
  // A child that made runs of its own after the fork: only those.
  const int64_t process = platform::CurrentProcessId();
  {
    std::lock_guard<std::mutex> guard(State().holdLock);
    for (TLibraryHold* hold : State().holds)
      if (hold->FStop && hold->FProcess == process)
        hold->FStop();
  }
  // Not for a run on this thread, nor one that waits for this (main) thread
  // to finish what it serves: they cannot end while the exit waits.
  const uint64_t self = platform::CurrentThreadId();
  const bool onMain = platform::HasMainThread() && platform::IsMainThread();
  platform::WaitDraining(
      [self, onMain, process] {
        std::lock_guard<std::mutex> guard(State().holdLock);
        return std::all_of(State().holds.begin(), State().holds.end(), [self, onMain, process](TLibraryHold* hold) {
          const uint64_t thread = hold->FThread;
          return hold->FProcess != process || thread == self ||
                 (thread != 0 && onMain && platform::MainThreadServing(thread));
        });
      },
      ExitWaitMs);
}
