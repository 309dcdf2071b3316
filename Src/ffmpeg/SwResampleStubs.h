// Entry points of libswresample, bound by name in this order; all mandatory.
#pragma once

#include "ffmpeg/EntryPoints.h"
#include "ffmpeg/FFmpegApi.h"

#define SWRESAMPLE_ENTRY_POINTS(X) \
  X(swr_alloc) \
  X(swr_alloc_set_opts2) \
  X(swr_init) \
  X(swr_is_initialized) \
  X(swr_free) \
  X(swr_close) \
  X(swr_convert) \
  X(swr_convert_frame) \
  X(swr_set_compensation) \
  X(swr_set_channel_mapping) \
  X(swr_get_delay) \
  X(swr_get_out_samples) \
  X(swr_next_pts) \
  X(swr_get_class)

namespace av {
SWRESAMPLE_ENTRY_POINTS(FF_DECLARE_ENTRY)
}

void SwResampleFixup(const std::string& libName, platform::LibHandle handle);
void SwResampleUnfix();
