// Entry points of libavdevice, bound by name in this order; all mandatory.
#pragma once

#include "ffmpeg/EntryPoints.h"
#include "ffmpeg/FFmpegApi.h"

#define AVDEVICE_ENTRY_POINTS(X) \
  X(avdevice_register_all)

namespace av {
AVDEVICE_ENTRY_POINTS(FF_DECLARE_ENTRY)
}

void AVDeviceFixup(const std::string& libName, platform::LibHandle handle);
void AVDeviceUnfix();
