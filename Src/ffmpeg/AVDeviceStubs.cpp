/*
 * Defines, binds and clears libavdevice's single pointer; binding then registers the library's
 * devices straight away.
 */
#include "ffmpeg/AVDeviceStubs.h"

namespace av {
AVDEVICE_ENTRY_POINTS(FF_DEFINE_ENTRY)
}

void AVDeviceFixup(const std::string& libName, platform::LibHandle handle)
{
  AVDEVICE_ENTRY_POINTS(FF_BIND_ENTRY)
  av::avdevice_register_all();
}

void AVDeviceUnfix()
{
  AVDEVICE_ENTRY_POINTS(FF_UNBIND_ENTRY)
}
