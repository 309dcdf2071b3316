/*
 * Defines the libswscale av:: pointers, binds them by name and nulls them on unload.
 */
#include "ffmpeg/SwScaleStubs.h"

namespace av {
SWSCALE_ENTRY_POINTS(FF_DEFINE_ENTRY)
}

void SwScaleFixup(const std::string& libName, platform::LibHandle handle)
{
  SWSCALE_ENTRY_POINTS(FF_BIND_ENTRY)
}

void SwScaleUnfix()
{
  SWSCALE_ENTRY_POINTS(FF_UNBIND_ENTRY)
}
