// Packet dispatch: decoding into the output paths, stream copy, the encoder
// drains and the one write step to the muxer.
#include "engine/Dispatch.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "engine/Progress.h"
#include "engine/TranscodeInit.h"
#include "engine/Transcoder.h"
#include "engine/VideoGraph.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFilterStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/MyUtilStubs.h"

namespace {

// Clock of the input streams: ist->pts, next_pts, content_end and the seek point are kept in this
// time base, which is microseconds because AV_TIME_BASE is one million, and packets are rescaled
// into it before decoding.
constexpr AVRational MicroSeconds = {1, AV_TIME_BASE};
// Capacity handed to avcodec_encode_subtitle for one encoded cue; the buffer is allocated lazily
// at this size in DoSubtitleOut and reused.
constexpr int SubtitleBufferSize = 1048576;
// Errors a draining decoder may report before it is given up.
constexpr int MaxDrainErrors = 16;

// Allocation failure throws, so callers never check the result for null.
TPacketPtr NewPacket()
{
  TPacketPtr p(av::av_packet_alloc());
  if (!p)
    throw FFmpegException("Could not allocate a packet.");
  return p;
}

// The hook, the volume and the queue see packed samples: a planar frame
// becomes its packed twin in out.
int PackAudio(const AVFrame* in, AVFrame* out)
{
  // The unref lets out be reused from an earlier call; a frame that is already packed is only
  // referenced, so out may share the decoder's buffers.
  av::av_frame_unref(out);
  const AVSampleFormat fmt = AVSampleFormat(in->format);
  if (!av::av_sample_fmt_is_planar(fmt))
    return av::av_frame_ref(out, in);
  // Interleaves the planes: for stereo S16P (bps 2) channel 0's sample s lands at byte 4*s and
  // channel 1's at 4*s+2, the destination stepping bps*channels per sample.
  out->format = av::av_get_packed_sample_fmt(fmt);
  out->nb_samples = in->nb_samples;
  out->sample_rate = in->sample_rate;
  int ret = av::av_channel_layout_copy(&out->ch_layout, &in->ch_layout);
  // All interleaved samples live in data[0]; a failed layout copy or allocation returns its error
  // with out only partly set up.
  if (ret < 0 || (ret = av::av_frame_get_buffer(out, 0)) < 0)
    return ret;
  av::av_frame_copy_props(out, in);
  const int bps = av::av_get_bytes_per_sample(fmt);
  const int channels = in->ch_layout.nb_channels;
  for (int c = 0; c < channels; ++c) {
    const uint8_t* src = in->extended_data[c];
    uint8_t* dst = out->data[0] + c * bps;
    for (int s = 0; s < in->nb_samples; ++s, src += bps, dst += bps * channels)
      std::memcpy(dst, src, size_t(bps));
  }
  return 0;
}

// Drops the first count samples of a packed frame.
int DropLeadingSamples(AVFrame* packed, int count)
{
  // The frame may share its buffer with the decoder through PackAudio's reference, so it is made
  // writable before the memmove; count must stay below nb_samples, which TranscodeAudio keeps by
  // capping at nb_samples - 1. Example: stereo S16 has 4 bytes per sample, so count 3 moves the
  // data from byte 12 to the front.
  const int ret = av::av_frame_make_writable(packed);
  if (ret < 0)
    return ret;
  const int bytes = av::av_get_bytes_per_sample(AVSampleFormat(packed->format)) * packed->ch_layout.nb_channels;
  std::memmove(packed->data[0], packed->data[0] + size_t(count) * size_t(bytes),
               size_t(packed->nb_samples - count) * size_t(bytes));
  packed->nb_samples -= count;
  return 0;
}

// Clamps in 64 bits before the narrowing cast, so the cast never wraps; T must be able to hold
// every value in [lo, hi].
template <typename T>
T Clip(int64_t v, int64_t lo, int64_t hi)
{
  return T(std::clamp(v, lo, hi));
}

// ist's content_end follows its next_pts.
void NoteContentEnd(TInputStream* ist)
{
  // content_end only moves forward: an unset next_pts leaves it alone, and the first set one
  // becomes it.
  if (ist->next_pts != AV_NOPTS_VALUE && (ist->content_end == AV_NOPTS_VALUE || ist->next_pts > ist->content_end))
    ist->content_end = ist->next_pts;
}

// Falls back to "bsf" when the filter has no name and to "copy" when the stream has no encoder, as
// in stream copy.
std::string BitstreamFilterError(const TOutputStream* ost, int AError)
{
  const TSharedEncoder& shared = *ost->shared;
  return ErrorText(Format("%s failed for stream %d, codec %s", shared.bsf->filter ? shared.bsf->filter->name : "bsf",
                          ost->index,
                          shared.enc_ctx && shared.enc_ctx->codec ? shared.enc_ctx->codec->name : "copy"),
                   AError);
}

// A join's failure to encode or write names the input whose part was being
// written.
std::string PartFailure(const TCustomFFmpeg& ATask, bool AJoin, const TOutputStream& ost, const std::string& AText)
{
  // Outside a join the text stays as given; in a join the file index of the output stream is used
  // to name the input file.
  if (!AJoin)
    return AText;
  return Format("%s while joining input #%d (%s)", AText.c_str(), ost.file_index,
                ATask.InputFileName(ost.file_index).c_str());
}

}  // namespace

// Scales count interleaved samples in place with 256 as unity gain; integer formats add 128 before
// the shift to round and clip to their range. Example S16: 1000 at volume 512 gives
// (512000+128)>>8 = 2000; U8 is scaled around 128, so 200 at 512 gives 144+128 = 272, clipped to
// 255. Float formats are not clipped; any other format, planar ones included, returns false and
// changes nothing.
bool ApplyVolume(uint8_t* data, int count, AVSampleFormat fmt, int volume)
{
  const int64_t vol = volume;
  switch (fmt) {
    case AV_SAMPLE_FMT_U8:
      for (int i = 0; i < count; ++i)
        data[i] = Clip<uint8_t>((((int64_t(data[i]) - 128) * vol + 128) >> 8) + 128, 0, 255);
      return true;
    case AV_SAMPLE_FMT_S16: {
      auto* s = reinterpret_cast<int16_t*>(data);
      for (int i = 0; i < count; ++i)
        s[i] = Clip<int16_t>((int64_t(s[i]) * vol + 128) >> 8, -32768, 32767);
      return true;
    }
    case AV_SAMPLE_FMT_S32: {
      auto* s = reinterpret_cast<int32_t*>(data);
      for (int i = 0; i < count; ++i)
        s[i] = Clip<int32_t>((int64_t(s[i]) * vol + 128) >> 8, INT32_MIN, INT32_MAX);
      return true;
    }
    case AV_SAMPLE_FMT_FLT: {
      auto* s = reinterpret_cast<float*>(data);
      for (int i = 0; i < count; ++i)
        s[i] = float(s[i] * (double(vol) / 256.0));
      return true;
    }
    case AV_SAMPLE_FMT_DBL: {
      auto* s = reinterpret_cast<double*>(data);
      for (int i = 0; i < count; ++i)
        s[i] = s[i] * (double(vol) / 256.0);
      return true;
    }
    default:
      return false;
  }
}

// Returns false only when dts goes back and lift is off, in which case nothing is changed. Example
// with lift and strict: lastDts 100, dts 90, pts 95 gives dts 101, pts 101 and lastDts 101. When
// lastDts is unset the packet's times are taken as they are.
bool ApplyCopyTimestampRule(int64_t& lastDts, int64_t& pts, int64_t& dts, bool strict, bool lift)
{
  if (lastDts != AV_NOPTS_VALUE) {
    if (dts < lastDts && !lift)
      return false;
    dts = std::max(dts, lastDts);
    // A tie: two times rounded to one tick of a coarser time base.
    if (dts == lastDts && strict)
      dts = lastDts + 1;
  }
  if (pts < dts)
    pts = dts;
  lastDts = dts;
  return true;
}

// A null APacket means the input has ended: the decoder is drained and nothing is copied. The
// return value is negative on a decoding failure, otherwise the last error swallowed while
// draining, or 0.
int TCustomFFmpeg::OutputPacket(TInputStream* ist, int ACount, const AVPacket* APacket)
{
  const AVMediaType type = ist->st->codecpar->codec_type;
  // The first packet seeds next_pts from ist->pts.
  if (ist->next_pts == AV_NOPTS_VALUE) {
    ist->next_pts = ist->pts;
    // A copied stream's clock starts at its first packet: one without a
    // decoding time (matroska after a seek) is decoded its decoder's delay
    // before it is shown.
    if (APacket && !ist->decoding_needed && APacket->dts == AV_NOPTS_VALUE && APacket->pts != AV_NOPTS_VALUE)
      ist->next_pts = ist->pts =
          av::av_rescale_q(APacket->pts, ist->st->time_base, MicroSeconds) - DecoderDelay(*ist);
  }
  // Decoded video is left out here because TranscodeVideo takes its clock from each frame's
  // best_effort_timestamp; every other stream follows the packet's dts.
  if (APacket && APacket->dts != AV_NOPTS_VALUE &&
      (type != AVMEDIA_TYPE_VIDEO || !ist->decoding_needed)) {
    ist->next_pts = ist->pts = av::av_rescale_q(APacket->dts, ist->st->time_base, MicroSeconds);
  }

  int drainError = 0;
  if (ist->decoding_needed) {
    const int ret = DecodePacket(ist, ACount, APacket, drainError);
    if (ret < 0)
      return ret;
  } else if (APacket) {
    AdvanceCopiedStream(ist, APacket);
  }

  // Stream copy runs after decoding or AdvanceCopiedStream, so ist->pts is this packet's time when
  // DoStreamCopy needs it for a packet without dts.
  if (APacket) {
    for (int k = 0; k < ACount; ++k) {
      TOutputStream* ost = &Foutput_streams[k];
      // Outputs encoded from this input (encoding_needed == 1) are skipped; the others in their
      // time window get the packet copied.
      if (CheckOutputWindow(ist, ost) && ost->encoding_needed != 1)
        DoStreamCopy(ist, ost, APacket);
    }
  }
  return drainError;
}

// Subtitles are only decoded from a real packet and have nothing to drain; data and other stream
// types are ignored. After the video decoder is drained its filter graphs are flushed too.
int TCustomFFmpeg::DecodePacket(TInputStream* ist, int ACount, const AVPacket* APacket, int& ADrainError)
{
  const AVMediaType type = ist->st->codecpar->codec_type;
  if (type == AVMEDIA_TYPE_SUBTITLE)
    return APacket ? TranscodeSubtitles(ist, APacket, ACount) : 0;
  if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO)
    return 0;
  const int ret = DecodeFrames(ist, ACount, APacket, ADrainError);
  if (ret < 0)
    return ret;
  if (!APacket && type == AVMEDIA_TYPE_VIDEO)
    DrainVideoGraphs(ist, ACount);
  return 0;
}

// Send/receive loop: EAGAIN from receive with a successful send means the decoder wants more
// input, while EAGAIN after a refused send retries sending the same packet. At the end of input a
// null packet puts the decoder into draining, and up to MaxDrainErrors failed frames are skipped
// there, the last one reported through ADrainError.
int TCustomFFmpeg::DecodeFrames(TInputStream* ist, int ACount, const AVPacket* APacket, int& ADrainError)
{
  // The decoder takes microseconds and gives frames in them.
  TPacketPtr pkt;
  if (APacket) {
    pkt = NewPacket();
    const int ret = av::av_packet_ref(pkt.get(), APacket);
    if (ret < 0)
      return ret;
    av::av_packet_rescale_ts(pkt.get(), ist->st->time_base, MicroSeconds);
  }
  // The frame is reused across calls; the unref after each frame keeps it empty.
  AVFrame* decoded = EnsureFrame(ist->decoded_frame);
  if (!decoded)
    return AVERROR(ENOMEM);
  AVCodecContext* dec = ist->dec_ctx.get();
  const bool audio = ist->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
  int sent = av::avcodec_send_packet(dec, pkt.get());
  int drainErrors = 0;
  for (;;) {
    int ret = av::avcodec_receive_frame(dec, decoded);
    if (ret == AVERROR(EAGAIN)) {
      if (sent != AVERROR(EAGAIN))
        break;
      // The decoder was full: it takes the packet now.
      sent = av::avcodec_send_packet(dec, pkt.get());
      continue;
    }
    if (ret == AVERROR_EOF)
      break;
    if (ret < 0) {
      // At the end a bad picture does not take the ones after it along:
      // a decoder with frame threads still holds them.
      if (APacket || ++drainErrors > MaxDrainErrors)
        return ret;
      ADrainError = ret;
      continue;
    }
    // ist->pts takes the frame's start before the transcode step, which may replace it from
    // best_effort_timestamp.
    ist->pts = ist->next_pts;
    ret = audio ? TranscodeAudio(ist, decoded, ACount) : TranscodeVideo(ist, decoded, ACount);
    av::av_frame_unref(decoded);
    if (ret < 0)
      return ret;
  }
  // An EOF from sending the drain packet means the decoder was already draining and is not an
  // error.
  if (sent < 0 && sent != AVERROR(EAGAIN) && sent != AVERROR_EOF)
    return sent;
  return 0;
}

// Each encoded output fed by ist through a video graph gets a null frame, which ends the graph's
// input, and then the frames it still holds are pulled and written.
void TCustomFFmpeg::DrainVideoGraphs(TInputStream* ist, int ACount)
{
  for (int k = 0; k < ACount; ++k) {
    TOutputStream* ost = &Foutput_streams[k];
    if (ost->encoding_needed && ost->input_video_filter && ost->source_index >= 0 &&
        &Finput_streams[ost->source_index] == ist) {
      if (PushVideoFrame(ost, nullptr) < 0)
        RaiseError("Failed to inject frame into filter network");
      PullVideoFrames(ist, ost);
    }
  }
}

// Advances the clock of a stream that is not decoded: ist->pts becomes the packet's time and
// next_pts moves on by the packet's duration, else by one frame of the decoder's or the stream's
// average rate, e.g. 40000 µs at 25 fps. Audio without a duration moves by frame_size samples,
// 1024 at 48000 Hz giving 21333 µs; video without any known rate and audio without a sample rate
// leave next_pts where it is.
void TCustomFFmpeg::AdvanceCopiedStream(TInputStream* ist, const AVPacket* APacket)
{
  RateEmulationSleep(ist);
  ist->pts = ist->next_pts;
  const AVRational tb = ist->st->time_base;
  const AVMediaType type = ist->st->codecpar->codec_type;
  const AVCodecContext* dec = ist->dec_ctx.get();
  if (type == AVMEDIA_TYPE_VIDEO) {
    if (APacket->duration != 0) {
      ist->next_pts += av::av_rescale_q(APacket->duration, tb, MicroSeconds);
    } else if (dec->framerate.num > 0) {
      ist->next_pts += av::av_rescale_q(1, AVRational{dec->framerate.den, dec->framerate.num}, MicroSeconds);
    } else if (ist->st->avg_frame_rate.num > 0) {
      const AVRational r = ist->st->avg_frame_rate;
      ist->next_pts += av::av_rescale_q(1, AVRational{r.den, r.num}, MicroSeconds);
    }
  } else if (type == AVMEDIA_TYPE_AUDIO && dec->sample_rate > 0) {
    if (APacket->duration != 0)
      ist->next_pts += av::av_rescale_q(APacket->duration, tb, MicroSeconds);
    else
      ist->next_pts += int64_t(1000000) * dec->frame_size / dec->sample_rate;
  }
  if (type == AVMEDIA_TYPE_AUDIO || type == AVMEDIA_TYPE_VIDEO)
    NoteContentEnd(ist);
}

// AV_NOPTS_VALUE when the input file was not seeked; otherwise the seek point shifted by the
// file's ts_offset into the stream clock.
int64_t TCustomFFmpeg::SeekPoint(const TInputStream* ist)
{
  const TInputFile& f = Finput_files[ist->file_index];
  return f.seek_point == AV_NOPTS_VALUE ? AV_NOPTS_VALUE : f.seek_point + f.ts_offset;
}

// A frame's start comes from best_effort_timestamp, and its length moves next_pts on: 1024 samples
// at 44100 Hz add 23219 µs after integer division.
int TCustomFFmpeg::TranscodeAudio(TInputStream* ist, AVFrame* frame, int ACount)
{
  const AVCodecContext* dec = ist->dec_ctx.get();
  if (frame->nb_samples < 1)
    RaiseErrorFmt("the decoder \"%s\" return bad result.", dec->codec ? dec->codec->name : "?");
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
    ist->next_pts = ist->pts = frame->best_effort_timestamp;
  if (frame->sample_rate > 0)
    ist->next_pts += int64_t(1000000) * frame->nb_samples / frame->sample_rate;
  NoteContentEnd(ist);

  // A seek lands on the key frame before the seek point: the sound decoded
  // before that point goes, as the pictures do, so both start together.
  const int64_t seekPoint = SeekPoint(ist);
  int trim = 0;
  // Example: seek point 10,000,000, pts 9,990,000, 48000 Hz: next_pts is 10,011,333, past the seek
  // point, so trim is 480 samples, and pts moves by 10000 µs onto the seek point exactly. The cap
  // keeps at least one sample.
  if (seekPoint != AV_NOPTS_VALUE && ist->pts < seekPoint && frame->sample_rate > 0) {
    // A frame that ends at or before the seek point is dropped whole.
    if (ist->next_pts <= seekPoint)
      return 0;
    trim = int(std::min<int64_t>(av::av_rescale(seekPoint - ist->pts, frame->sample_rate, 1000000),
                                 frame->nb_samples - 1));
  }

  // Reuses the stream's filtered frame; it is unreferenced again before the method returns
  // normally.
  AVFrame* packed = EnsureFrame(ist->filtered_frame);
  if (!packed)
    return AVERROR(ENOMEM);
  int ret = PackAudio(frame, packed);
  if (ret < 0)
    return ret;
  if (trim > 0) {
    if ((ret = DropLeadingSamples(packed, trim)) < 0)
      return ret;
    ist->pts += av::av_rescale(trim, 1000000, frame->sample_rate);
  }
  packed->pts = ist->pts;
  // The hook and the volume change the samples in place: never the decoder's.
  if ((FOnAudioHook || Faudio_volume != 256) && (ret = av::av_frame_make_writable(packed)) < 0)
    return ret;
  const AVSampleFormat fmt = AVSampleFormat(packed->format);
  const int channels = packed->ch_layout.nb_channels;
  const int bps = av::av_get_bytes_per_sample(fmt);
  // Byte size of the interleaved data handed to the hook, e.g. 1024 stereo S16 samples give 4096.
  const int size = packed->nb_samples * channels * bps;

  if (FOnAudioHook)
    FOnAudioHook(this, ist->pts, packed->data[0], size, packed->sample_rate, channels, fmt);

  // The count covers all channels, since the samples are interleaved in data[0]; a format
  // ApplyVolume cannot handle raises.
  if (Faudio_volume != 256 && !ApplyVolume(packed->data[0], packed->nb_samples * channels, fmt, Faudio_volume))
    RaiseErrorFmt("Audio volume adjustment on sample format %s is not supported.", av::av_get_sample_fmt_name(fmt));

  RateEmulationSleep(ist);
  for (int k = 0; k < ACount; ++k) {
    TOutputStream* ost = &Foutput_streams[k];
    // A frame across the output's start goes on: the audio path cuts it there.
    if (ost->encoding_needed && CheckOutputWindow(ist, ost, ist->next_pts))
      DoAudioOut(*ost, *ist, packed);
  }
  av::av_frame_unref(packed);
  return 0;
}

// A frame without pkt_duration lasts one frame of the decoder's rate, else of the stream's average
// rate, e.g. 40000 µs at 25 fps, or 0 when neither is known.
int TCustomFFmpeg::TranscodeVideo(TInputStream* ist, AVFrame* frame, int ACount)
{
  if (frame->best_effort_timestamp != AV_NOPTS_VALUE)
    ist->next_pts = ist->pts = frame->best_effort_timestamp;
  int64_t duration = frame->pkt_duration;
  if (duration <= 0) {
    const AVRational r = ist->dec_ctx->framerate.num > 0 ? ist->dec_ctx->framerate : ist->st->avg_frame_rate;
    duration = r.num > 0 ? av::av_rescale_q(1, AVRational{r.den, r.num}, MicroSeconds) : 0;
  }
  ist->next_pts += duration;
  NoteContentEnd(ist);
  const int64_t seekPoint = SeekPoint(ist);
  // pre_process_video_frame is not reached for these frames, so they never touch the hooks or the
  // graphs.
  if (seekPoint != AV_NOPTS_VALUE && ist->pts < seekPoint)
    return 0;  // decoded from the key frame before the seek point
  // Deinterlacing and the input hooks, on a picture of their own.
  pre_process_video_frame(*ist, frame);

  for (int k = 0; k < ACount; ++k) {
    TOutputStream* ost = &Foutput_streams[k];
    if (!ost->input_video_filter || !CheckOutputWindow(ist, ost))
      continue;
    // A frame whose decoder left no aspect ratio takes the stream's, before it enters the graph.
    if (frame->sample_aspect_ratio.num == 0)
      frame->sample_aspect_ratio = ist->st->sample_aspect_ratio;
    frame->pts = ist->pts;
    if (PushVideoFrame(ost, frame) < 0)
      RaiseError("Failed to inject frame into filter network");
  }

  // All graphs get the frame before any output is pulled.
  RateEmulationSleep(ist);
  for (int k = 0; k < ACount; ++k) {
    TOutputStream* ost = &Foutput_streams[k];
    if (ost->encoding_needed && CheckOutputWindow(ist, ost))
      PullVideoFrames(ist, ost);
  }
  return 0;
}

// Pulls until the graph reports EAGAIN or EOF; any other error is logged and ends the pull. Each
// frame's pts is turned from the graph's time base into microseconds and also becomes ist->pts
// before DoVideoOut writes it.
void TCustomFFmpeg::PullVideoFrames(TInputStream* ist, TOutputStream* ost)
{
  if (!ost->output_video_filter && ost->graph_pending.empty())
    return;
  AVFrame* filtered = EnsureFrame(ist->filtered_frame);
  if (!filtered)
    RaiseError("Could not allocate a frame.");
  for (;;) {
    av::av_frame_unref(filtered);
    const int ret = PullVideoFrame(ost, filtered);
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
      break;
    if (ret < 0) {
      GlobalLogger()->Log(this, llWarning, "AV Filter told us it has a frame available but failed to output one");
      break;
    }
    if (filtered->pts != AV_NOPTS_VALUE) {
      filtered->pts = av::av_rescale_q(filtered->pts, VideoGraphTimeBase(ost), MicroSeconds);
      ist->pts = filtered->pts;
    }
    DoVideoOut(*ost, *ist, filtered);
  }
  av::av_frame_unref(filtered);
}

// Decodes one subtitle packet, already rescaled to microseconds, and hands it to every encoded
// output in its window. A packet that gives no subtitle returns the decoder's non-negative result
// and writes nothing.
int TCustomFFmpeg::TranscodeSubtitles(TInputStream* ist, const AVPacket* APacket, int ACount)
{
  TPacketPtr pkt = NewPacket();
  int ret = av::av_packet_ref(pkt.get(), APacket);
  if (ret < 0)
    return ret;
  av::av_packet_rescale_ts(pkt.get(), ist->st->time_base, MicroSeconds);
  AVSubtitle sub{};
  int got = 0;
  ret = av::avcodec_decode_subtitle2(ist->dec_ctx.get(), &sub, &got, pkt.get());
  if (ret < 0 || !got)
    return ret;
  const TSubtitleContentsPtr contents(&sub);
  RateEmulationSleep(ist);
  for (int k = 0; k < ACount; ++k) {
    TOutputStream* ost = &Foutput_streams[k];
    if (ost->encoding_needed && CheckOutputWindow(ist, ost))
      DoSubtitleOut(Foutput_files[ost->file_index].ctx, ost, ist, &sub, pkt->pts);
  }
  return ret;
}

// The subtitle's times are made relative to the output's start. Example: APts 5,000,000, output
// start 1,000,000, display 500 to 3500 ms give pts 4,500,000 and a 3000 ms display time. DVB
// subtitles are encoded twice, the second packet placed at the display end; with a 1/1000 time
// base the packets land at 4500 and 7500.
void TCustomFFmpeg::DoSubtitleOut(AVFormatContext* oc, TOutputStream* ost, TInputStream*, AVSubtitle* ASub,
                                  int64_t APts)
{
  // Without a pts the cue is dropped and logged, or raises when exit_on_error is set.
  if (APts == AV_NOPTS_VALUE) {
    if (Fexit_on_error)
      RaiseError("Subtitle packets must have a pts");
    GlobalLogger()->Log(this, llError, "Subtitle packets must have a pts");
    return;
  }
  if (!Fsubtitle_out)
    Fsubtitle_out.reset(static_cast<uint8_t*>(av::av_malloc(SubtitleBufferSize)));
  if (!Fsubtitle_out)
    RaiseError("Out of memory for the subtitle output");
  AVCodecContext* enc = ost->shared->enc_ctx.get();
  AVStream* st = ost->shared->st;
  const int n = enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE ? 2 : 1;
  // The output's start moves the cues with the pictures and the sound; the
  // subtitle's times are shifted to its own start once.
  ASub->pts = APts - Foutput_files[ost->file_index].start_time +
              av::av_rescale_q(ASub->start_display_time, AVRational{1, 1000}, MicroSeconds);
  ASub->end_display_time -= ASub->start_display_time;
  ASub->start_display_time = 0;
  for (int i = 0; i < n; ++i) {
    const int size = av::avcodec_encode_subtitle(enc, Fsubtitle_out.get(), SubtitleBufferSize, ASub);
    if (size < 0)
      RaiseError("Subtitle encoding failed");
    TPacketPtr pkt = NewPacket();
    if (av::av_new_packet(pkt.get(), size) < 0)
      RaiseError("Could not allocate a packet.");
    std::memcpy(pkt->data, Fsubtitle_out.get(), size_t(size));
    int64_t pts = av::av_rescale_q(ASub->pts, MicroSeconds, st->time_base);
    if (enc->codec_id == AV_CODEC_ID_DVB_SUBTITLE)
      pts += av::av_rescale_q(i == 0 ? ASub->start_display_time : ASub->end_display_time, AVRational{1, 1000},
                              st->time_base);
    pkt->pts = pkt->dts = pts;
    pkt->duration = av::av_rescale_q(ASub->end_display_time, AVRational{1, 1000}, st->time_base);
    // The packet is already in the stream's time base, so WriteFrame's rescale changes it only
    // when a bitstream filter takes another time base.
    WriteFrame(oc, pkt.get(), ost, st->time_base);
  }
}

// Copies one input packet to ost with its times rescaled to the output time base and shifted by
// the output file's start. Packets that would make dts fall are dropped for video, which then
// waits for the next key frame, and raised to the last dts for audio; each run of such packets is
// logged once.
void TCustomFFmpeg::DoStreamCopy(TInputStream* ist, TOutputStream* ost, const AVPacket* APacket)
{
  const TOutputFile& of = Foutput_files[ost->file_index];
  AVStream* st = ost->shared->st;
  const AVRational itb = ist->st->time_base;
  const AVRational otb = st->time_base;
  const int64_t start = av::av_rescale_q(of.start_time, MicroSeconds, otb);
  const bool key = APacket->flags & AV_PKT_FLAG_KEY;

  // Until the first packet is written, non-key packets are skipped unless
  // copy_initial_nonkeyframes allows them.
  if (ost->frame_number == 0 && !key && !ost->copy_initial_nonkeyframes)
    return;
  // A picture that depends on one left out cannot be decoded.
  if (ost->copy_waits_for_key && !key)
    return;
  // A packet without dts takes the stream clock ist->pts, which OutputPacket and
  // AdvanceCopiedStream set to this packet's time.
  int64_t pts = APacket->pts != AV_NOPTS_VALUE ? av::av_rescale_q(APacket->pts, itb, otb) - start : AV_NOPTS_VALUE;
  int64_t dts = (APacket->dts != AV_NOPTS_VALUE ? av::av_rescale_q(APacket->dts, itb, otb)
                                                 : av::av_rescale_q(ist->pts, MicroSeconds, otb)) -
                start;
  const int64_t lastDts = ost->last_dts;
  const AVMediaType type = st->codecpar->codec_type;
  const bool falling = lastDts != AV_NOPTS_VALUE && dts < lastDts;
  // Ties count as falling unless the muxer sets AVFMT_TS_NONSTRICT; only audio is lifted rather
  // than dropped.
  if (!ApplyCopyTimestampRule(ost->last_dts, pts, dts, !(of.ctx->oformat->flags & AVFMT_TS_NONSTRICT),
                              type == AVMEDIA_TYPE_AUDIO)) {
    // copy_dropping suppresses the warning for the rest of a run of dropped packets.
    if (!ost->copy_dropping)
      GlobalLogger()->LogFmt(
          this, llWarning,
          "Output stream #%d:%d: stream copy leaves out the packets of input #%d that fall before %.3f s, "
          "where the stream already is%s.",
          ost->file_index, ost->index, ist->file_index, double(lastDts) * av_q2d(otb),
          type == AVMEDIA_TYPE_VIDEO ? ", with the pictures that depend on them up to the next key frame" : "");
    ost->copy_dropping = true;
    ost->copy_waits_for_key = type == AVMEDIA_TYPE_VIDEO;
    return;
  }
  // A packet taken after a run of drops is not warned about again.
  if (falling && !ost->copy_dropping)
    GlobalLogger()->LogFmt(this, llWarning,
                           "Output stream #%d:%d: the copied sound of input #%d goes back in time, first before "
                           "%.3f s, where the stream already is: such sound is written on from there, none of it "
                           "left out.",
                           ost->file_index, ost->index, ist->file_index, double(lastDts) * av_q2d(otb));
  // Sound is told of once: jitter may take it back at every other packet.
  ost->copy_dropping = falling || (ost->copy_dropping && type == AVMEDIA_TYPE_AUDIO);
  // A packet taken ends any wait for a key frame; for video sync_opts counts the pictures copied.
  ost->copy_waits_for_key = false;
  if (type == AVMEDIA_TYPE_AUDIO) {
    Faudio_size += APacket->size;
  } else if (type == AVMEDIA_TYPE_VIDEO) {
    Fvideo_size += APacket->size;
    ost->sync_opts += 1;
  }

  TPacketPtr opkt = NewPacket();
  // The copy refers to the input packet's data; only its times, duration and flags are set anew.
  if (av::av_packet_ref(opkt.get(), APacket) < 0)
    RaiseError("Could not copy a packet.");
  opkt->pts = pts;
  opkt->dts = dts;
  opkt->duration = av::av_rescale_q(APacket->duration, itb, otb);
  opkt->flags = APacket->flags;
  WriteFrame(of.ctx, opkt.get(), ost, otb);
  ost->frame_number += 1;
}

// True only when ost is fed by ist and the stream clock is inside the output file's window. With
// AEnd given, the start test asks whether the frame ends after the start; otherwise whether
// ist->pts has reached it. Example: start 2 s, recording time 10 s: a pts of 12,000,000 µs is past
// the end and marks the output stream past its recording time.
bool TCustomFFmpeg::CheckOutputWindow(TInputStream* ist, TOutputStream* ost, int64_t AEnd)
{
  if (ost->source_index < 0 || ost->source_index >= Finput_streams.Count() ||
      &Finput_streams[ost->source_index] != ist)
    return false;
  const TOutputFile& of = Foutput_files[ost->file_index];
  if (of.start_time != 0 && (AEnd != AV_NOPTS_VALUE ? AEnd <= of.start_time : ist->pts < of.start_time))
    return false;
  if (of.recording_time == INT64_MAX)
    return true;
  if (ist->pts >= of.recording_time + of.start_time) {
    ost->is_past_recording_time = 1;
    return false;
  }
  return true;
}

// With rate emulation on, waits while the stream clock is more than 1 ms ahead of the time passed
// since ist->start. Example: pts 5,000,000 µs with 4,200,000 µs passed sleeps 800 ms.
void TCustomFFmpeg::RateEmulationSleep(TInputStream* ist)
{
  if (!Finput_files[ist->file_index].rate_emu)
    return;
  const int64_t pts = ist->pts;
  const int64_t now = av::av_gettime_relative() - ist->start;
  if (now + 1000 < pts)
    PausableSleep(int((pts - now) / 1000));
}

// Every packet on its way to the muxer passes here: without a bitstream filter, and for a packet
// without data, it is rescaled from ATimeBase to the stream's time base and written at once.
// Otherwise it goes through the filter, and whatever the filter gives is written right away.
void TCustomFFmpeg::WriteFrame(AVFormatContext* oc, AVPacket* APacket, TOutputStream* ost, AVRational ATimeBase)
{
  TSharedEncoder& shared = *ost->shared;
  APacket->stream_index = ost->index;
  if (!shared.bsf || !APacket->data) {
    av::av_packet_rescale_ts(APacket, ATimeBase, shared.st->time_base);
    MuxPacket(oc, APacket, ost);
    return;
  }
  // The filters were set up before the header, the muxer may have changed
  // the stream's time base since: they take and give their own.
  av::av_packet_rescale_ts(APacket, ATimeBase, shared.bsf->time_base_in);
  const int ret = av::av_bsf_send_packet(shared.bsf.get(), APacket);
  if (ret < 0) {
    const std::string text = BitstreamFilterError(ost, ret);
    // With exit_on_error the packet is released before raising; otherwise the unfiltered packet is
    // still written.
    if (Fexit_on_error) {
      av::av_packet_unref(APacket);
      RaiseError(text);
    }
    GlobalLogger()->Log(this, llError, text);
    av::av_packet_rescale_ts(APacket, shared.bsf->time_base_in, shared.st->time_base);
    MuxPacket(oc, APacket, ost);
    return;
  }
  DrainBitstreamFilter(oc, ost, false);
}

// AEnd sends the filter its end of stream first, so it gives out what it still holds.
// av_interleaved_write_frame leaves the packet blank, so out can be reused on each pass.
void TCustomFFmpeg::DrainBitstreamFilter(AVFormatContext* oc, TOutputStream* ost, bool AEnd)
{
  TSharedEncoder& shared = *ost->shared;
  if (!shared.bsf)
    return;
  if (AEnd)
    av::av_bsf_send_packet(shared.bsf.get(), nullptr);
  TPacketPtr out = NewPacket();
  for (;;) {
    const int ret = av::av_bsf_receive_packet(shared.bsf.get(), out.get());
    if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF)
      return;
    if (ret < 0) {
      const std::string text = BitstreamFilterError(ost, ret);
      if (Fexit_on_error)
        RaiseError(text);
      GlobalLogger()->Log(this, llError, text);
      return;
    }
    av::av_packet_rescale_ts(out.get(), shared.bsf->time_base_out, shared.st->time_base);
    out->stream_index = ost->index;
    MuxPacket(oc, out.get(), ost);
  }
}

// Writes one packet to the muxer and keeps the shared encoder's bookkeeping. A dts that falls, or
// that ties where the muxer is strict, raises before writing; in a join the message names the
// input being joined. written_end follows the latest end written.
void TCustomFFmpeg::MuxPacket(AVFormatContext* oc, AVPacket* pkt, TOutputStream* ost)
{
  TSharedEncoder& shared = *ost->shared;
  AVStream* st = shared.st;
  if (pkt->dts != AV_NOPTS_VALUE && shared.last_written_dts != AV_NOPTS_VALUE) {
    const bool nonStrict = oc->oformat->flags & AVFMT_TS_NONSTRICT;
    if (pkt->dts < shared.last_written_dts || (!nonStrict && pkt->dts == shared.last_written_dts)) {
      const long long dts = pkt->dts;
      const long long last = shared.last_written_dts;
      av::av_packet_unref(pkt);
      // A join stops in the segment it writes: the user must know which
      // input that is, and what else to do.
      if (FJoinMode)
        RaiseErrorFmt("Cannot join input #%d (%s): on output stream #0:%d a packet dts %lld does not rise above the "
                      "previous dts %lld, so the join stopped there. %s",
                      ost->file_index, InputFileName(ost->file_index).c_str(), ost->index, dts, last,
                      ost->stream_copy ? "Convert the inputs instead of copying them."
                                       : "Convert that input on its own first, then join the converted file.");
      RaiseErrorFmt("Output stream #%d:%d: packet dts %lld does not rise above the previous dts %lld.",
                    ost->file_index, ost->index, dts, last);
    }
  }
  // The check and last_written_dts live in the shared encoder state, so every output stream using
  // that state is held to one rising dts.
  if (pkt->dts != AV_NOPTS_VALUE)
    shared.last_written_dts = pkt->dts;
  const int64_t begin = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  if (begin != AV_NOPTS_VALUE) {
    int64_t duration = pkt->duration;
    // Example: a 1/90000 time base at 25 fps gives a duration of 3600 for a picture that has none.
    if (duration <= 0 && st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      // A picture without duration lasts one frame.
      AVRational rate = st->avg_frame_rate.num > 0 ? st->avg_frame_rate : ost->frame_rate;
      if (rate.num > 0 && rate.den > 0)
        duration = av::av_rescale_q(1, AVRational{rate.den, rate.num}, st->time_base);
    }
    const int64_t end = begin + std::max<int64_t>(duration, 0);
    if (shared.written_end == AV_NOPTS_VALUE || end > shared.written_end)
      shared.written_end = end;
  }
  int ret;
  {
    // The write runs inside a TBlockingCall scope for this output file.
    const TBlockingCall writing(*this, true, ost->file_index);
    ret = av::av_interleaved_write_frame(oc, pkt);
  }
  if (ret < 0)
    RaiseError(
        MuxerFailureText(oc, ErrorText(PartFailure(*this, FJoinMode, *ost, "Could not write to the output file"), ret)));
  ++shared.packets_written;
}

// Sends frame to the encoder, a null frame starting the flush, and writes every packet it gives.
// EAGAIN from receive after a successful send means the encoder wants more input; after a refused
// send the same frame is sent again. EOF from sending the flush frame means the encoder was
// already flushed and is not an error.
void TCustomFFmpeg::EncodeAndWrite(TOutputStream* ost, const AVFrame* frame)
{
  TSharedEncoder& shared = *ost->shared;
  AVCodecContext* enc = shared.enc_ctx.get();
  const bool video = enc->codec_type == AVMEDIA_TYPE_VIDEO;
  const char* failed = video ? "Video encoding failed" : "Audio encoding failed";
  AVFormatContext* oc = Foutput_files[ost->file_index].ctx;
  TPacketPtr pkt = NewPacket();
  int sent = av::avcodec_send_frame(enc, frame);
  if (sent < 0 && sent != AVERROR(EAGAIN) && !(sent == AVERROR_EOF && !frame))
    RaiseError(ErrorText(PartFailure(*this, FJoinMode, *ost, failed), sent));
  for (;;) {
    int ret = av::avcodec_receive_packet(enc, pkt.get());
    if (ret == AVERROR(EAGAIN)) {
      if (sent != AVERROR(EAGAIN))
        return;
      sent = av::avcodec_send_frame(enc, frame);
      if (sent < 0 && sent != AVERROR(EAGAIN))
        RaiseError(ErrorText(PartFailure(*this, FJoinMode, *ost, failed), sent));
      continue;
    }
    if (ret == AVERROR_EOF)
      return;
    if (ret < 0)
      RaiseError(ErrorText(PartFailure(*this, FJoinMode, *ost, failed), ret));
    if (video) {
      Fvideo_size += pkt->size;
      TakeQualityStats(shared, pkt.get());
      // In a join the log is taken from the output stream at ost->index rather than from ost.
      const TCFilePtr& log = FJoinMode ? Foutput_streams[ost->index].logfile : ost->logfile;
      if (log && enc->stats_out)
        crt::fprintf(log.get(), "%s", enc->stats_out);
    } else {
      // The encoder's delay may still give packets past "-frames:a": they go.
      if (ost->frame_number >= ost->max_frames) {
        av::av_packet_unref(pkt.get());
        continue;
      }
      ++ost->frame_number;
      Faudio_size += pkt->size;
    }
    // Packets leave the encoder in its time base; WriteFrame rescales them.
    WriteFrame(oc, pkt.get(), ost, enc->time_base);
  }
}

// Flushes each output stream's encoder at most once, as encoder_flushed is set before anything
// else. Subtitle encoders and streams without an encoder are skipped. Audio first pushes out what
// the segment resampler and the audio queue still hold, then every encoder is sent a null frame to
// give its last packets.
void TCustomFFmpeg::FlushEncoders(int ACount)
{
  for (int k = 0; k < std::min(ACount, Foutput_streams.Count()); ++k) {
    TOutputStream* ost = &Foutput_streams[k];
    if (ost->encoder_flushed)
      continue;
    ost->encoder_flushed = 1;
    TSharedEncoder& shared = *ost->shared;
    if (!shared.enc_ctx || shared.enc_ctx->codec_type == AVMEDIA_TYPE_SUBTITLE)
      continue;
    // Segment streams share segment 0's encoder; a stream with no source of
    // its own still drains it.
    const int model = FJoinMode && Fnb_output_streams_join > 0 ? k % Fnb_output_streams_join : k;
    if (!Foutput_streams[model].encoding_needed)
      continue;
    if (shared.enc_ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
      // Also for a segment without sound of its own: the shared queue may
      // still hold the silence it was padded with.
      FlushSegmentResampler(*ost);
      FlushAudioQueue(*ost);
    }
    EncodeAndWrite(ost, nullptr);
  }
}

// Builds one SDP text for all output files and logs it with blank bytes and control characters
// trimmed from both ends. The zeroed buffer keeps the text terminated.
void TCustomFFmpeg::LogSDP()
{
  std::vector<AVFormatContext*> contexts;
  for (int i = 0; i < Foutput_files.Count(); ++i)
    contexts.push_back(Foutput_files[i].ctx);
  char buffer[2048] = {};
  av::av_sdp_create(contexts.data(), int(contexts.size()), buffer, sizeof(buffer));
  std::string text(buffer);
  const auto blank = [](char c) { return static_cast<unsigned char>(c) <= ' '; };
  while (!text.empty() && blank(text.back()))
    text.pop_back();
  size_t first = 0;
  while (first < text.size() && blank(text[first]))
    ++first;
  GlobalLogger()->Log(this, llInfo, "SDP:\r\n" + text.substr(first));
}
