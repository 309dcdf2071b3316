/*
 * Defines libavcodec's pointer table, binds every entry from a loaded library, or nulls all of
 * them.
 */
#include "ffmpeg/AVCodecStubs.h"

namespace av {
AVCODEC_ENTRY_POINTS(FF_DEFINE_ENTRY)
}

void AVCodecFixup(const std::string& libName, platform::LibHandle handle)
{
  AVCODEC_ENTRY_POINTS(FF_BIND_ENTRY)
}

void AVCodecUnfix()
{
  AVCODEC_ENTRY_POINTS(FF_UNBIND_ENTRY)
}
