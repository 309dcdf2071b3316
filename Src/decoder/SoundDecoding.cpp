// TFFDecoder's sound side: decoding packets of one audio stream into blocks
// converted to the desired channels, rate and sample format.
#include <algorithm>
#include <cinttypes>
#include <climits>
#include <cstring>
#include <new>

#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "decoder/Decoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/SwResampleStubs.h"

namespace {

constexpr AVRational MicrosecondBase{1, 1000000};

// The forms sound can be delivered in: the resampler's channel limit, and
// rates up to four times 192 kHz, so that no count of bytes overflows.
constexpr int MaxDesiredChannels = 64;
constexpr int MaxDesiredSampleRate = 768000;

// The frame's own layout when it names its channels, else the default one of
// its channel count.
AVChannelLayout InputLayout(const AVFrame* frame)
{
  AVChannelLayout layout{};
  if (frame->ch_layout.order != AV_CHANNEL_ORDER_UNSPEC &&
      av::av_channel_layout_check(&frame->ch_layout) &&
      av::av_channel_layout_copy(&layout, &frame->ch_layout) == 0)
    return layout;
  av::av_channel_layout_default(&layout, frame->ch_layout.nb_channels);
  return layout;
}

std::string DecodeErrorText(int index, int error)
{
  return ErrorText(Format("Error while decoding audio stream #%d", index), error);
}

}  // namespace

void TFFDecoder::ResetWaveInfo()
{
  FWaveInfo = TWaveInfo{};
}

void TFFDecoder::FreeResampler()
{
  FAudioSwrCtx.reset();
}

void TFFDecoder::SetDesireAudioChannels(int value)
{
  if (value == FDesireAudioChannels)
    return;
  FDesireAudioChannels = value;
  FreeResampler();
}

void TFFDecoder::SetDesireAudioSampleRate(int value)
{
  if (value == FDesireAudioSampleRate)
    return;
  FDesireAudioSampleRate = value;
  FreeResampler();
}

int TFFDecoder::SelectAudioStream(int streamIndex)
{
  if (!CheckOwnHandle())
    return -1;
  const int index = CheckStreamIndex(
      streamIndex, FDesireAudioIndex >= 0 ? FDesireAudioIndex : FirstAudioStreamIndex(), AVMEDIA_TYPE_AUDIO);
  if (index < 0)
    return -1;
  if (index != FDesireAudioIndex) {
    ResetWaveInfo();
    FreeResampler();
    FRemainsAudioSize = 0;
    // Another stream's first form is no change of form.
    FResampleChannels = -1;
    FResampleSampleRate = -1;
    FResampleSampleFormat = AV_SAMPLE_FMT_NONE;
  }
  FDesireAudioIndex = index;
  FSeekIndex = index;
  return index;
}

AVCodecContext* TFFDecoder::OpenAudioCodec(int index)
{
  return OpenStreamCodec(FAudioCodec, index);
}

bool TFFDecoder::GrowBuffer(std::unique_ptr<uint8_t[]>& buffer, int& allocated, int64_t needed, int keep)
{
  if (needed <= allocated)
    return true;
  if (needed > INT_MAX)
    return false;
  // Room for a few more frames, so a block does not reallocate per frame.
  const int64_t size = std::min<int64_t>(INT_MAX, std::max<int64_t>(needed, int64_t(allocated) * 3 / 2));
  std::unique_ptr<uint8_t[]> grown(new (std::nothrow) uint8_t[size_t(size)]);
  if (!grown)
    return false;
  if (keep > 0)
    std::memcpy(grown.get(), buffer.get(), size_t(keep));
  buffer = std::move(grown);
  allocated = int(size);
  return true;
}

// Room for needed bytes of the block in the buffer that holds it.
bool TFFDecoder::GrowBlock(bool resampled, int64_t needed)
{
  if (needed > INT_MAX) {
    ReportError(16, "Buffer sizes too large in DecodeAudio");
    return false;
  }
  const bool grown = resampled ? GrowBuffer(FResampledAudioBuffer, FResampledAudioSize, needed, FBlockSize)
                               : GrowBuffer(FDecodedAudioBuffer, FDecodedAudioSize, needed, FBlockSize);
  if (!grown) {
    ReportError(16, "Out of memory in DecodeAudio");
    return false;
  }
  return true;
}

// The block so far was handed through unconverted; what follows needs the
// resampler, so the block moves to the resampled buffer.
bool TFFDecoder::MoveBlockToResampled()
{
  if (FBlockResampled)
    return true;
  if (FBlockSize > 0) {
    if (!GrowBuffer(FResampledAudioBuffer, FResampledAudioSize, FBlockSize, 0)) {
      ReportError(16, "Out of memory in DecodeAudio");
      return false;
    }
    std::memcpy(FResampledAudioBuffer.get(), FDecodedAudioBuffer.get(), size_t(FBlockSize));
  }
  FBlockResampled = true;
  return true;
}

// Appends the samples the resampler still holds to the block.
bool TFFDecoder::FlushResampler()
{
  if (!FAudioSwrCtx)
    return true;
  const int osize = av::av_get_bytes_per_sample(FDesireAudioSampleFormat);
  const int frameBytes = osize * FDesireAudioChannels;
  const int64_t pending = av::swr_get_out_samples(FAudioSwrCtx.get(), 0);
  if (pending <= 0 || frameBytes <= 0)
    return true;
  if (!MoveBlockToResampled())
    return false;
  const int64_t room = pending + 256;
  if (!GrowBlock(true, FBlockSize + room * frameBytes))
    return false;
  uint8_t* out = FResampledAudioBuffer.get() + FBlockSize;
  const int got = av::swr_convert(FAudioSwrCtx.get(), &out, int(room), nullptr, 0);
  if (got > 0)
    FBlockSize += got * frameBytes;
  return true;
}

bool TFFDecoder::ResampleAudio(const AVFrame* frame, int index)
{
  const int channels = frame->ch_layout.nb_channels;
  const int rate = frame->sample_rate;
  const AVSampleFormat format = AVSampleFormat(frame->format);
  const int isize = av::av_get_bytes_per_sample(format);
  const int osize = av::av_get_bytes_per_sample(FDesireAudioSampleFormat);
  // The desired form was checked before reading began.
  if (channels <= 0 || rate <= 0 || isize <= 0) {
    ReportErrorFmt(16, "Can not resample %d channels @ %d Hz to %d channels @ %d Hz", channels, rate,
                   FDesireAudioChannels, FDesireAudioSampleRate);
    return false;
  }

  // Output room: twice the converted count and then some, at least the input size.
  const int64_t size = int64_t(frame->nb_samples) * isize * channels;
  int64_t m = frame->nb_samples;
  m = (m * FDesireAudioSampleRate + rate) / rate;
  m = 2 * m + 10000;
  m = std::max(m, size);
  m = m * osize * FDesireAudioChannels;
  if (m <= 0 || m > INT_MAX) {
    ReportError(16, "Buffer sizes too large in DecodeAudio");
    return false;
  }
  if (!MoveBlockToResampled() || !GrowBlock(true, FBlockSize + m))
    return false;

  if (!FAudioSwrCtx) {
    // The output keeps the input's layout when the counts agree.
    AVChannelLayout in = InputLayout(frame);
    av::av_channel_layout_uninit(&FAudioChannelLayout);
    if (in.nb_channels != FDesireAudioChannels || av::av_channel_layout_copy(&FAudioChannelLayout, &in) < 0)
      av::av_channel_layout_default(&FAudioChannelLayout, FDesireAudioChannels);
    TResamplerPtr context;
    const int made = av::swr_alloc_set_opts2(InOut(context), &FAudioChannelLayout, FDesireAudioSampleFormat,
                                             FDesireAudioSampleRate, &in, format, rate, 0, nullptr);
    if (made >= 0 && av::swr_init(context.get()) < 0) {
      GlobalLogger()->Log(this, llFatal, "swr_init() failed");
      context.reset();
    }
    av::av_channel_layout_uninit(&in);
    if (!context) {
      ReportErrorFmt(16, "Can not resample %d channels @ %d Hz to %d channels @ %d Hz", channels, rate,
                     FDesireAudioChannels, FDesireAudioSampleRate);
      return false;
    }
    FAudioSwrCtx = std::move(context);
    GlobalLogger()->LogFmt(this, llInfo, "need resample %d channels @ %d Hz to %d channels @ %d Hz",
                           channels, rate, FDesireAudioChannels, FDesireAudioSampleRate);
  }

  // Planar input goes in plane by plane through extended_data.
  uint8_t* out = FResampledAudioBuffer.get() + FBlockSize;
  const int got = av::swr_convert(FAudioSwrCtx.get(), &out, int(m / (int64_t(FDesireAudioChannels) * osize)),
                                  const_cast<const uint8_t**>(frame->extended_data), frame->nb_samples);
  if (got < 0) {
    ReportError(16, ErrorText(Format("Error while resampling audio stream #%d", index), got));
    return false;
  }
  FBlockSize += got * FDesireAudioChannels * osize;
  return true;
}

// Adds one decoded frame to the block: unconverted when it already has the
// desired form, else through the resampler.
bool TFFDecoder::AddDecodedSound(const AVFrame* frame)
{
  const int index = FAudioCodec.StreamIndex;
  const int channels = frame->ch_layout.nb_channels;
  const AVSampleFormat format = AVSampleFormat(frame->format);
  if (channels != FResampleChannels || frame->sample_rate != FResampleSampleRate ||
      format != FResampleSampleFormat) {
    if (FResampleChannels != -1) {
      const char* oldName = av::av_get_sample_fmt_name(FResampleSampleFormat);
      const char* newName = av::av_get_sample_fmt_name(format);
      GlobalLogger()->LogFmt(this, llInfo,
                             "Audio stream #%d frame changed from rate:%d fmt:%s ch:%d to rate:%d fmt:%s ch:%d",
                             index, FResampleSampleRate, oldName ? oldName : "?", FResampleChannels,
                             frame->sample_rate, newName ? newName : "?", channels);
      // What the old resampler holds is still part of this block.
      if (!FlushResampler())
        return false;
      FreeResampler();
    }
    FResampleChannels = channels;
    FResampleSampleRate = frame->sample_rate;
    FResampleSampleFormat = format;
  }

  const bool same = channels == FDesireAudioChannels && frame->sample_rate == FDesireAudioSampleRate &&
                    format == FDesireAudioSampleFormat;
  if (!same)
    return ResampleAudio(frame, index);

  // Packed samples of the desired form: one plane holds them all.
  const int64_t bytes = int64_t(av::av_get_bytes_per_sample(format)) * channels * frame->nb_samples;
  if (bytes <= 0)
    return true;
  if (!GrowBlock(FBlockResampled, FBlockSize + bytes))
    return false;
  uint8_t* to = (FBlockResampled ? FResampledAudioBuffer : FDecodedAudioBuffer).get() + FBlockSize;
  std::memcpy(to, frame->data[0], size_t(bytes));
  FBlockSize += int(bytes);
  return true;
}

void TFFDecoder::FinishWaveInfo(const TPacketStamp& stamp, int64_t framePts, int index)
{
  FWaveInfo.Channels = FDesireAudioChannels;
  FWaveInfo.SampleRate = FDesireAudioSampleRate;
  FWaveInfo.SampleFormat = FDesireAudioSampleFormat;
  FWaveInfo.BytesPerSample = av::av_get_bytes_per_sample(FDesireAudioSampleFormat);
  FWaveInfo.BytesPerSecond = FWaveInfo.BytesPerSample * FWaveInfo.SampleRate * FWaveInfo.Channels;

  const AVStream* st = FFileHandle->streams[index];
  int64_t t = stamp.DTS != AV_NOPTS_VALUE ? stamp.DTS : stamp.PTS;
  if (t == AV_NOPTS_VALUE)
    t = framePts;  // the end packet carries no time; its first frame does
  if (t == AV_NOPTS_VALUE) {
    FWaveInfo.PTS = AV_NOPTS_VALUE;
  } else {
    if (st->start_time != AV_NOPTS_VALUE)
      t -= st->start_time;
    FWaveInfo.PTS = av::av_rescale_q(t, st->time_base, MicrosecondBase);
    GlobalLogger()->LogFmt(this, llDebug, "decode PTS: %0.3f", double(FWaveInfo.PTS) / 1000000);
  }
  FWaveInfo.OriginalDTS = stamp.DTS;
  FWaveInfo.OriginalPTS = stamp.PTS;
  FWaveInfo.StreamIndex = index;
  FWaveInfo.Ready = true;
  FWaveInfo.Buffer = (FBlockResampled ? FResampledAudioBuffer : FDecodedAudioBuffer).get();
  FWaveInfo.Size = FBlockSize;
  FWaveInfo.Duration = (int64_t(1000000 / FWaveInfo.BytesPerSample) * FWaveInfo.Size) /
                       (int64_t(FWaveInfo.SampleRate) * FWaveInfo.Channels);
  // A new block replaces the old one, also under a reader.
  FRemainsAudioSize = FWaveInfo.Size;
}

bool TFFDecoder::DecodeAudio(int streamIndex)
{
  const int index = SelectAudioStream(streamIndex);
  if (index < 0)
    return false;
  if (FEOF && FEOFpkt) {
    ReportError(32, "stream eof reached.");
    return false;
  }
  // Refused before a packet is read, so nothing of the stream is lost.
  if (FDesireAudioChannels < 1 || FDesireAudioChannels > MaxDesiredChannels || FDesireAudioSampleRate < 1 ||
      FDesireAudioSampleRate > MaxDesiredSampleRate) {
    ReportErrorFmt(16, "desired sound of %d channels @ %d Hz is out of range (1 to %d channels, 1 to %d Hz)",
                   FDesireAudioChannels, FDesireAudioSampleRate, MaxDesiredChannels, MaxDesiredSampleRate);
    return false;
  }
  AVCodecContext* c = OpenAudioCodec(index);
  if (!c)
    return false;
  FLastPTS = AV_NOPTS_VALUE;
  AVFrame* frame = FAudioDecodedFrame.get();
  AVPacket* packet = FPacket.get();

  for (;;) {
    int r = ReadPacket();
    if (r == AVERROR(EAGAIN)) {
      ReportError(32, "no data, please try again.");
      return false;
    }
    bool end = false;
    if (r < 0) {
      if (FAudioCodec.EndSent)
        return EndOfInput(r);
      // The end packet: the decoder gives out what it still holds.
      FEOFpkt = true;
      FAudioCodec.EndSent = true;
      end = true;
    } else if (packet->stream_index != index) {
      av::av_packet_unref(packet);
      continue;
    } else if (FAudioCodec.EndSent) {
      // Packets again after a failed read: the drained decoder starts anew.
      FAudioCodec.Flush();
      FEOFpkt = false;
    }

    ResetWaveInfo();
    FRemainsAudioSize = 0;
    FBlockSize = 0;
    FBlockResampled = false;
    const TPacketStamp stamp = end ? TPacketStamp{} : TPacketStamp{packet->dts, packet->pts, packet->flags};
    r = av::avcodec_send_packet(c, end ? nullptr : packet);
    if (!end)
      av::av_packet_unref(packet);
    if (r < 0 && r != AVERROR_EOF)
      GlobalLogger()->Log(this, llError, DecodeErrorText(index, r));

    int64_t framePts = AV_NOPTS_VALUE;
    int64_t decodedBytes = 0;
    int frames = 0;
    for (;;) {
      r = av::avcodec_receive_frame(c, frame);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
        break;
      if (r < 0) {
        // What was decoded before still counts.
        GlobalLogger()->Log(this, llError, DecodeErrorText(index, r));
        break;
      }
      if (++frames == 2 && !end)
        GlobalLogger()->LogFmt(this, llWarning, "Multiple frames in a packet from stream %d", index);
      if (framePts == AV_NOPTS_VALUE)
        framePts = frame->pts;
      decodedBytes += int64_t(av::av_get_bytes_per_sample(AVSampleFormat(frame->format))) *
                      frame->ch_layout.nb_channels * frame->nb_samples;
      const bool added = AddDecodedSound(frame);
      av::av_frame_unref(frame);
      if (!added) {
        ResetWaveInfo();
        FBlockSize = 0;
        return false;
      }
    }
    if (end && !FlushResampler()) {
      ResetWaveInfo();
      FBlockSize = 0;
      return false;
    }
    if (FBlockSize <= 0)
      continue;

    GlobalLogger()->LogFmt(this, llDebug,
                           "pkt.st_idx=%d, dts=%" PRId64 ", pts=%" PRId64 ", flags=%d, samples data size=%" PRId64,
                           index, stamp.DTS, stamp.PTS, stamp.Flags, decodedBytes);
    FinishWaveInfo(stamp, framePts, index);
    return true;
  }
}

int TFFDecoder::ReadAudio(uint8_t* buffer, int count, int streamIndex)
{
  if (FRemainsAudioSize <= 0 || !FWaveInfo.Ready) {
    if (!DecodeAudio(streamIndex))
      return -1;
  }
  // Never outside the block, whatever replaced it meanwhile.
  FRemainsAudioSize = std::min(FRemainsAudioSize, FWaveInfo.Size);
  const int n = std::min(std::max(count, 0), FRemainsAudioSize);
  if (buffer && n > 0) {
    std::memcpy(buffer, FWaveInfo.Buffer + (FWaveInfo.Size - FRemainsAudioSize), size_t(n));
    FRemainsAudioSize -= n;
  }
  return n;
}
