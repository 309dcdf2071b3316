// Stand-ins for the audio and video output paths until they are built: an
// encoded stream fails with a clear text. Weak, so the paths' own
// definitions take their place without a clash.
#include "engine/Transcoder.h"

__attribute__((weak)) void TCustomFFmpeg::DoAudioOut(TOutputStream&, TInputStream&, AVFrame*)
{
  RaiseError("Encoding audio is not built yet: use stream copy (-acodec copy).");
}

__attribute__((weak)) void TCustomFFmpeg::DoVideoOut(TOutputStream&, TInputStream&, AVFrame*)
{
  RaiseError("Encoding video is not built yet: use stream copy (-vcodec copy).");
}

__attribute__((weak)) int64_t TCustomFFmpeg::AudioEndTime(TSharedEncoder&)
{
  RaiseError("Encoding audio is not built yet: use stream copy (-acodec copy).");
}

__attribute__((weak)) void TCustomFFmpeg::FlushSegmentResampler(TOutputStream&) {}

__attribute__((weak)) void TCustomFFmpeg::PadAudioToEnd(TOutputStream&, int64_t) {}
