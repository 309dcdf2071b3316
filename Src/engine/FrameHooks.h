// The chain of frame-hook modules a conversion runs on its decoded pictures.
#pragma once

#include <cstdint>

#include "engine/FrameHookModule.h"
#include "ffmpeg/FFmpegApi.h"

struct TFrameHookEntry;
using PFrameHookEntry = TFrameHookEntry*;

// One use of a module in a chain.
struct TFrameHookEntry {
  PFrameHookEntry next;  // null at the end
  TFrameHookConfigureFn Configure;
  TFrameHookProcessFn Process;  // always set in a chained entry
  TFrameHookReleaseFn Release;
  void* ctx;  // the module's own context from Configure
};

// Loads (once per process and file name) the module argv[0], configures it
// with the arguments and appends an entry to the chain AFirst. Returns 0, or
// -1 (the module cannot be loaded), AVERROR(ENOENT) (no argument, a missing
// entry point), AVERROR(ENOMEM), AVERROR(EINVAL) (Configure failed). Failures
// are logged at the error level; a failed entry is not chained.
int FrameHookAdd(PFrameHookEntry& AFirst, int argc, char* argv[]);

// Runs every module of the chain on the picture, in chain order.
void FrameHookProcess(PFrameHookEntry AFirst, TAVPicture* APicture, AVPixelFormat APixFmt,
                      int AWidth, int AHeight, int64_t APTS);

// Releases and frees every entry; AFirst becomes null. Modules stay loaded.
void FrameHookRelease(PFrameHookEntry& AFirst);
