// Entry points of libswscale, bound by name in this order; all mandatory.
#pragma once

#include "ffmpeg/EntryPoints.h"
#include "ffmpeg/FFmpegApi.h"

#define SWSCALE_ENTRY_POINTS(X) \
  X(sws_alloc_context) \
  X(sws_init_context) \
  X(sws_getContext) \
  X(sws_getCachedContext) \
  X(sws_freeContext) \
  X(sws_scale) \
  X(sws_scale_frame) \
  X(sws_get_class) \
  X(sws_isSupportedInput) \
  X(sws_isSupportedOutput)

namespace av {
SWSCALE_ENTRY_POINTS(FF_DECLARE_ENTRY)
}

void SwScaleFixup(const std::string& libName, platform::LibHandle handle);
void SwScaleUnfix();
