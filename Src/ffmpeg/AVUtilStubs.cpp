/*
 * Defines libavutil's pointer table, binds it from a loaded library, or nulls every entry.
 */
#include "ffmpeg/AVUtilStubs.h"

namespace av {
AVUTIL_ENTRY_POINTS(FF_DEFINE_ENTRY)
}

void AVUtilFixup(const std::string& libName, platform::LibHandle handle)
{
  AVUTIL_ENTRY_POINTS(FF_BIND_ENTRY)
}

void AVUtilUnfix()
{
  AVUTIL_ENTRY_POINTS(FF_UNBIND_ENTRY)
}
