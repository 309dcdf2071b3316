// Stand-in for the dispatch's writing step until it lands: packets of the
// output paths are rescaled to their stream and handed to the muxer.
#include "FFTexts.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/SwResampleStubs.h"

void TCustomFFmpeg::WriteEncodedPacket(TOutputStream& ost, AVPacket* packet)
{
  AVFormatContext* oc = Foutput_files[ost.file_index].ctx;
  AVStream* st = oc->streams[ost.index];
  av::av_packet_rescale_ts(packet, ost.shared->enc_ctx->time_base, st->time_base);
  StampWrite();
  const int r = av::av_interleaved_write_frame(oc, packet);
  if (r < 0)
    RaiseError(ErrorText("av_interleaved_write_frame()", r));
}
