/*
 * Defines libavfilter's pointer table, then binds it from a loaded library or nulls every entry.
 */
#include "ffmpeg/AVFilterStubs.h"

namespace av {
AVFILTER_ENTRY_POINTS(FF_DEFINE_ENTRY)
}

void AVFilterFixup(const std::string& libName, platform::LibHandle handle)
{
  AVFILTER_ENTRY_POINTS(FF_BIND_ENTRY)
}

void AVFilterUnfix()
{
  AVFILTER_ENTRY_POINTS(FF_UNBIND_ENTRY)
}
