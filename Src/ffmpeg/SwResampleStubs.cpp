/*
 * Defines the av:: pointers for the libswresample list, binds them by name and nulls them on
 * unload.
 */
#include "ffmpeg/SwResampleStubs.h"

namespace av {
SWRESAMPLE_ENTRY_POINTS(FF_DEFINE_ENTRY)
}

void SwResampleFixup(const std::string& libName, platform::LibHandle handle)
{
  SWRESAMPLE_ENTRY_POINTS(FF_BIND_ENTRY)
}

void SwResampleUnfix()
{
  SWRESAMPLE_ENTRY_POINTS(FF_UNBIND_ENTRY)
}
