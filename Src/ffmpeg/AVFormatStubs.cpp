/*
 * Binds libavformat's table and then starts its network layer; unbinding stops the network layer
 * first, while that pointer can still be set.
 */
#include "ffmpeg/AVFormatStubs.h"

namespace av {
AVFORMAT_ENTRY_POINTS(FF_DEFINE_ENTRY)
}

void AVFormatFixup(const std::string& libName, platform::LibHandle handle)
{
  AVFORMAT_ENTRY_POINTS(FF_BIND_ENTRY)
  av::avformat_network_init();
}

void AVFormatUnfix()
{
  // The pointer stays null if Fixup threw before reaching it or never ran, so Unfix can still
  // follow a failed Fixup.
  if (av::avformat_network_deinit)
    av::avformat_network_deinit();
  AVFORMAT_ENTRY_POINTS(FF_UNBIND_ENTRY)
}
