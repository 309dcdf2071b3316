/*
 * Gives each library component a version, read and write time-outs of 30000 ms (none when a
 * debugger was attached at the first construction), and an about box shown through a hook the GUI
 * installs.
 */
#include "binding/FFBaseComponent.h"

#include <atomic>
#include <mutex>

#include "platform/Platform.h"

namespace {
std::atomic<int> cachedDebugger{-1};
std::mutex aboutLock;
TAboutHook aboutHook;
}  // namespace

int SeekFlagsToAV(TSeekFlags flags)
{
  // Keeps the four TSeekFlag bits; e.g. {sfBackward, sfAny} gives 1 | 4 = 5.
  return int(flags.Bits() & 0xF);
}

void SetAboutHook(TAboutHook hook)
{
  std::lock_guard<std::mutex> guard(aboutLock);
  aboutHook = std::move(hook);
}

int DebuggerPresent()
{
  try {
    return platform::DebuggerAttached() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

TFFBaseComponent::TFFBaseComponent(TComponent* owner) : TComponent(owner), FVersion("4.5a")
{
  if (cachedDebugger < 0)
    cachedDebugger = DebuggerPresent();
  FReadTimeout = cachedDebugger <= 0 ? 30000 : 0;
  FWriteTimeout = FReadTimeout;
}

TFFBaseComponent::~TFFBaseComponent() = default;

void TFFBaseComponent::ShowAbout()
{
  TAboutHook hook;
  {
    std::lock_guard<std::mutex> guard(aboutLock);
    hook = aboutHook;
  }
  if (hook)
    hook(ClassName().substr(1), FVersion);
}
