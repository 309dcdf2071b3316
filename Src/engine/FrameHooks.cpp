/*
 * Keeps a chain of frame-hook modules run on pictures. FrameHookAdd loads a shared object once per
 * file name into a process-wide cache, looks up its entry points, configures it and appends an
 * entry at the chain's tail. FrameHookProcess calls each entry's Process in chain order.
 * FrameHookRelease calls each Release and frees the entries, leaving the libraries loaded. The
 * mutex guards only the cache.
 */
#include "engine/FrameHooks.h"

#include <map>
#include <mutex>
#include <string>

#include "binding/FFLoader.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/Owners.h"
#include "platform/Platform.h"

namespace {

// Modules stay loaded for the life of the process. File names are keyed as
// given: on this system "Hook.so" and "hook.so" are different files.
struct ModuleCache {
  std::mutex lock;
  std::map<std::string, platform::LibHandle> modules;
};

ModuleCache& Cache()
{
  // Built on first use; C++ runs its construction once even when several threads call at the same
  // time.
  static ModuleCache cache;
  return cache;
}

void LogError(const char* format, const char* text)
{
  av::av_log(nullptr, AV_LOG_ERROR, format, text);
}

}  // namespace

int FrameHookAdd(PFrameHookEntry& AFirst, int argc, char* argv[])
{
  if (argc < 1)
    return AVERROR(ENOENT);
  GlobalLoader().CheckLibAV({avUtil});
  const std::string fileName = argv[0];

  platform::LibHandle module = nullptr;
  {
    // The lock is held across the loading, so two threads adding the same file load it only once.
    std::lock_guard<std::mutex> guard(Cache().lock);
    auto found = Cache().modules.find(fileName);
    if (found != Cache().modules.end()) {
      module = found->second;
    } else {
      std::string error;
      module = platform::OpenLibrary(fileName, error);
      if (!module) {
        LogError("%s\n", error.c_str());
        // Nothing is cached for a failed load, so a later call with that name tries to load it
        // again.
        return -1;
      }
      Cache().modules.emplace(fileName, module);
    }
  }

  // Zeroed, so ctx and next start null; the owner frees the entry on any early return below.
  TAVMemoryPtr<TFrameHookEntry> entry(static_cast<PFrameHookEntry>(av::av_mallocz(sizeof(TFrameHookEntry))));
  if (!entry)
    return AVERROR(ENOMEM);

  std::string unused;
  entry->Configure =
      reinterpret_cast<TFrameHookConfigureFn>(platform::FindSymbol(module, "Configure", unused));
  entry->Process =
      reinterpret_cast<TFrameHookProcessFn>(platform::FindSymbol(module, "Process", unused));
  entry->Release =
      reinterpret_cast<TFrameHookReleaseFn>(platform::FindSymbol(module, "Release", unused));

  int result = 0;
  if (!entry->Process) {
    LogError("Failed to find Process entrypoint in %s\n", argv[0]);
    result = AVERROR(ENOENT);
  } else if (!entry->Configure && argc > 1) {
    LogError("Failed to find Configure entrypoint in %s\n", argv[0]);
    result = AVERROR(ENOENT);
  } else if (entry->Configure && entry->Configure(&entry->ctx, argc, argv, argc - 1) != 0) {
    LogError("Failed to Configure %s\n", argv[0]);
    result = AVERROR(EINVAL);
  }
  if (result != 0)
    return result;

  // Walks to the last next pointer, so entries run in the order they were added; on an empty chain
  // link is AFirst itself.
  PFrameHookEntry* link = &AFirst;
  while (*link)
    link = &(*link)->next;
  *link = entry.release();  // the chain's now
  return 0;
}

void FrameHookProcess(PFrameHookEntry AFirst, TAVPicture* APicture, AVPixelFormat APixFmt,
                      int AWidth, int AHeight, int64_t APTS)
{
  for (PFrameHookEntry entry = AFirst; entry; entry = entry->next)
    entry->Process(entry->ctx, APicture, APixFmt, AWidth, AHeight, APTS);
}

void FrameHookRelease(PFrameHookEntry& AFirst)
{
  for (PFrameHookEntry entry = AFirst; entry;) {
    // The entry is freed at the end of this pass, after its next pointer is read and its Release
    // has run.
    const TAVMemoryPtr<TFrameHookEntry> owned(entry);
    entry = entry->next;
    if (owned->Release)
      owned->Release(owned->ctx);
  }
  AFirst = nullptr;
}
