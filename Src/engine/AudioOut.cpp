// The audio output path: decoded samples into the encoder's channels, sample
// format and rate, kept in step with the stream's time, queued and encoded in
// whole encoder frames.
#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

#include "binding/FFTexts.h"
#include "engine/OutputPaths.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/SwResampleStubs.h"

TAudioSyncDecision DecideAudioSync(const TAudioSyncInput& in)
{
  TAudioSyncDecision d;
  const bool beyondDrift = std::fabs(in.Delta) > double(in.DriftThreshold) * in.EncoderRate;
  // Without a sync method only a gap beyond the drift threshold is filled; nothing is dropped.
  if (std::fabs(in.Delta) <= 50 || (in.Method == 0 && (in.Delta < 0 || !beyondDrift)))
    return d;
  if (in.IsStart || beyondDrift) {
    const int64_t idelta =
        in.EncoderRate > 0 ? int64_t(in.Delta * in.DecoderRate / in.EncoderRate) : 0;
    if (idelta < 0) {
      d.Action = asDrop;
      d.Samples = int(std::min<int64_t>(-idelta, in.FrameSamples));
      // A frame dropped whole leaves the start open for the next one.
      d.ClearStart = d.Samples < in.FrameSamples;
    } else {
      d.Action = asSilence;
      d.Samples = int(std::min<int64_t>(idelta, INT32_MAX));
      d.ClearStart = true;
    }
    return d;
  }
  if (in.Method > 1) {
    d.Action = asCompensate;
    const int64_t comp = int64_t(in.Delta);
    d.Samples = int(std::clamp<int64_t>(comp, -in.Method, in.Method));
  }
  return d;
}

int AudioFrameToSend(int queued, int frameSize)
{
  if (frameSize <= 1)
    return queued;
  return queued >= frameSize ? frameSize : 0;
}

namespace {

constexpr AVRational MicroSeconds = {1, 1000000};
// Silence is made in slices of this many samples, so a long gap never needs
// one large buffer.
constexpr int SilenceSlice = 8192;

// The frame's layout, or the default one of its channel count when it names
// no order.
AVChannelLayout FrameLayout(const AVFrame* frame)
{
  AVChannelLayout layout{};
  if (frame->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC || frame->ch_layout.nb_channels == 0)
    av::av_channel_layout_default(&layout, frame->ch_layout.nb_channels);
  else
    av::av_channel_layout_copy(&layout, &frame->ch_layout);
  return layout;
}

int EncoderFrameSize(const AVCodecContext* enc)
{
  if (enc->codec && (enc->codec->capabilities & AV_CODEC_CAP_VARIABLE_FRAME_SIZE))
    return 0;
  return enc->frame_size;
}

// The shared encoder's sample queue, made on first use.
AVAudioFifo* AudioQueue(TSharedEncoder& shared)
{
  if (!shared.audio_fifo) {
    const AVCodecContext* enc = shared.enc_ctx.get();
    shared.audio_fifo.reset(
        av::av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels, std::max(enc->frame_size, 1024)));
    if (!shared.audio_fifo)
      throw FFmpegException("Out of memory for the audio output");
  }
  return shared.audio_fifo.get();
}

}  // namespace

int64_t AudioEndTime(const TSharedEncoder& shared)
{
  if (!shared.enc_ctx || shared.enc_ctx->sample_rate <= 0)
    return 0;
  const int64_t queued = shared.audio_fifo ? av::av_audio_fifo_size(shared.audio_fifo.get()) : 0;
  return av::av_rescale_q(shared.audio_samples_sent + queued, AVRational{1, shared.enc_ctx->sample_rate},
                          MicroSeconds);
}

void TCustomFFmpeg::SendQueuedAudio(TOutputStream& ost)
{
  TSharedEncoder& shared = *ost.shared;
  AVCodecContext* enc = shared.enc_ctx.get();
  AVAudioFifo* fifo = AudioQueue(shared);
  const int frameSize = EncoderFrameSize(enc);
  int n;
  // "-frames:a" ends the sound: what is queued past it stays unsent.
  while (ost.frame_number < ost.max_frames && (n = AudioFrameToSend(av::av_audio_fifo_size(fifo), frameSize)) > 0) {
    AVFrame* frame = EnsureFrame(FAudioEncodeFrame);
    if (!frame)
      RaiseError("Out of memory for the audio output");
    // The frame of the last call is used again once the encoder let go of it.
    // Several audio streams share it: it must be of this encoder's kind.
    if (!frame->buf[0] || frame->nb_samples != n || frame->format != enc->sample_fmt ||
        frame->sample_rate != enc->sample_rate ||
        av::av_channel_layout_compare(&frame->ch_layout, &enc->ch_layout) != 0 ||
        av::av_frame_make_writable(frame) < 0) {
      av::av_frame_unref(frame);
      frame->nb_samples = n;
      frame->format = enc->sample_fmt;
      frame->sample_rate = enc->sample_rate;
      if (av::av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout) < 0 ||
          av::av_frame_get_buffer(frame, 0) < 0)
        RaiseError("Out of memory for the audio output");
    }
    if (av::av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->extended_data), n) != n)
      RaiseError("Audio encoding failed");
    // Timestamps come from the count of samples sent, which the placing keeps
    // on the input's time.
    frame->pts = av::av_rescale_q(shared.audio_samples_sent, AVRational{1, enc->sample_rate},
                                  enc->time_base);
    shared.audio_samples_sent += n;
    ost.sync_opts = shared.audio_samples_sent;
    EncodeAndWrite(&ost, frame);
  }
}

void TCustomFFmpeg::QueueSilence(TOutputStream& ost, int64_t samples)
{
  TSharedEncoder& shared = *ost.shared;
  const AVCodecContext* enc = shared.enc_ctx.get();
  AVAudioFifo* fifo = AudioQueue(shared);
  const int channels = enc->ch_layout.nb_channels;
  std::vector<uint8_t*> data(size_t(std::max(channels, 1)), nullptr);
  if (av::av_samples_alloc(data.data(), nullptr, channels, SilenceSlice, enc->sample_fmt, 0) < 0)
    RaiseError("Out of memory for the audio output");
  const TAVMemoryPtr<uint8_t> silence(data[0]);  // one block for every plane
  av::av_samples_set_silence(data.data(), 0, SilenceSlice, channels, enc->sample_fmt);
  while (samples > 0) {
    const int n = int(std::min<int64_t>(samples, SilenceSlice));
    if (av::av_audio_fifo_write(fifo, reinterpret_cast<void**>(data.data()), n) < n)
      RaiseError("Out of memory for the audio queue");
    samples -= n;
    SendQueuedAudio(ost);
  }
}

// The samples of one decoded frame on their way into the queue.
struct TCustomFFmpeg::TAudioInput {
  TAudioInput(const AVFrame* frame, int rate)
      : format(AVSampleFormat(frame->format)), channels(frame->ch_layout.nb_channels), rate(rate),
        samples(frame->nb_samples), data(frame->extended_data)
  {
  }
  // data may point into the object itself.
  TAudioInput(const TAudioInput&) = delete;
  TAudioInput& operator=(const TAudioInput&) = delete;

  // Leaves out the first count samples.
  void DropLeading(int count)
  {
    const int bps = av::av_get_bytes_per_sample(format);
    const bool planar = av::av_sample_fmt_is_planar(format);
    const int planes = planar ? channels : 1;
    for (int p = 0; p < planes && p < AV_NUM_DATA_POINTERS; ++p)
      shifted_[p] = data[p] + int64_t(count) * bps * (planar ? 1 : channels);
    data = shifted_;
    samples -= count;
  }

  const AVSampleFormat format;
  const int channels;
  const int rate;
  int samples;                 // still to queue
  const uint8_t* const* data;  // the frame's planes, past a dropped start

 private:
  const uint8_t* shifted_[AV_NUM_DATA_POINTERS] = {};
};

void TCustomFFmpeg::DoAudioOut(TOutputStream& ost, TInputStream& ist, AVFrame* frame)
{
  if (!frame) {
    FlushSegmentResampler(ost);
    FlushAudioQueue(ost);
    return;
  }
  AVAudioFifo* fifo = AudioQueue(*ost.shared);
  TAudioInput in(frame, frame->sample_rate > 0 ? frame->sample_rate : ist.dec_ctx->sample_rate);
  if (in.samples <= 0 || in.channels <= 0 || in.rate <= 0)
    return;
  SetUpResampler(ost, ist, frame, in);
  if (!PlaceAudioFrame(ost, ist, frame, fifo, in))
    return;
  QueueAudioInput(ost, fifo, in);
  SendQueuedAudio(ost);
}

void TCustomFFmpeg::SetUpResampler(TOutputStream& ost, const TInputStream& ist, const AVFrame* frame,
                                   const TAudioInput& in)
{
  const AVCodecContext* enc = ost.shared->enc_ctx.get();
  const int encChannels = enc->ch_layout.nb_channels;
  // The resampler is rebuilt only when its input changes: a rebuilt one
  // loses its delay and history, which clicks.
  if (in.channels != encChannels || in.format != enc->sample_fmt || in.rate != enc->sample_rate)
    ost.audio_resample = 1;
  const bool known = ost.resample_sample_rate != 0;
  // Planar or packed alone is no change of the sound (the dispatch may hand
  // over the packed twin of the decoder's format), but the resampler's input is.
  const bool changed = known && (av::av_get_packed_sample_fmt(AVSampleFormat(ost.resample_sample_fmt)) !=
                                     av::av_get_packed_sample_fmt(in.format) ||
                                 ost.resample_channels != in.channels || ost.resample_sample_rate != in.rate);
  if (known && !changed && ost.resample_sample_fmt != in.format)
    ost.swr.reset();
  if ((ost.audio_resample && !ost.swr) || changed || !known || ost.resample_sample_fmt != in.format ||
      (ost.audio_channels_mapped && !ost.swr)) {
    if (changed) {
      LogAudioInputChange(ost, ist, in);
      ost.swr.reset();
    }
    ost.resample_sample_fmt = in.format;
    ost.resample_channels = in.channels;
    ost.resample_sample_rate = in.rate;
    if (Faudio_sync_method <= 1 && !ost.audio_channels_mapped && in.channels == encChannels &&
        in.format == enc->sample_fmt && in.rate == enc->sample_rate) {
      ost.audio_resample = 0;
      ost.swr.reset();
    } else if (!ost.swr) {
      OpenResampler(ost, frame, in);
    }
  }
  if (!ost.audio_resample && (in.format != enc->sample_fmt || in.channels != encChannels))
    throw EAssertionFailed("Assertion failure");
}

void TCustomFFmpeg::LogAudioInputChange(const TOutputStream& ost, const TInputStream& ist, const TAudioInput& in)
{
  const char* oldName = av::av_get_sample_fmt_name(AVSampleFormat(ost.resample_sample_fmt));
  const char* newName = av::av_get_sample_fmt_name(in.format);
  GlobalLogger()->LogFmt(this, llInfo,
                         "Input stream #%d:%d frame changed from rate:%d fmt:%s ch:%d to rate:%d fmt:%s ch:%d",
                         ist.file_index, ist.st ? ist.st->index : 0, ost.resample_sample_rate,
                         oldName ? oldName : "?", ost.resample_channels, in.rate, newName ? newName : "?",
                         in.channels);
}

void TCustomFFmpeg::OpenResampler(TOutputStream& ost, const AVFrame* frame, const TAudioInput& in)
{
  AVCodecContext* enc = ost.shared->enc_ctx.get();
  AVChannelLayout inLayout = FrameLayout(frame);
  int r = av::swr_alloc_set_opts2(InOut(ost.swr), &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &inLayout,
                                  in.format, in.rate, 0, nullptr);
  av::av_channel_layout_uninit(&inLayout);
  if (r >= 0 && ost.swr) {
    if (ost.audio_channels_mapped) {
      av::swr_set_channel_mapping(ost.swr.get(), ost.audio_channels_map);
      av::av_opt_set_int(ost.swr.get(), "uch", ost.audio_channels_mapped, 0);
    }
    av::av_opt_set_double(ost.swr.get(), "rmvol", ost.rematrix_volume, 0);
    if (Faudio_sync_method > 1)
      av::av_opt_set_int(ost.swr.get(), "flags", SWR_FLAG_RESAMPLE, 0);
    if (av::swr_init(ost.swr.get()) < 0) {
      GlobalLogger()->Log(this, llFatal, "swr_init() failed");
      ost.swr.reset();
    }
  } else {
    ost.swr.reset();
  }
  if (!ost.swr)
    RaiseErrorFmt("Can not resample %d channels @ %d Hz to %d channels @ %d Hz", in.channels, in.rate,
                  enc->ch_layout.nb_channels, enc->sample_rate);
  ost.audio_resample = 1;
}

bool TCustomFFmpeg::PlaceAudioFrame(TOutputStream& ost, TInputStream& ist, const AVFrame* frame, AVAudioFifo* fifo,
                                    TAudioInput& in)
{
  // Without a sync method the stream's first sound is placed as "-async 1"
  // places it (the offset between an input's sound and picture is kept);
  // after it a gap in the input's times stays a gap, filled with silence.
  const bool placeStart = Faudio_sync_method == 0 && !ost.sound_started;
  ost.sound_started = true;
  const TSharedEncoder& shared = *ost.shared;
  const AVCodecContext* enc = shared.enc_ctx.get();
  const TOutputFile& of = Foutput_files[ost.file_index];
  const int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : (ost.sync_ist ? ost.sync_ist->pts : ist.pts);
  const double ipts = double(pts - of.start_time) / 1000000.0;
  TAudioSyncInput s;
  s.Method = placeStart ? 1 : Faudio_sync_method;
  s.DriftThreshold = Faudio_drift_threshold;
  s.IsStart = placeStart || ist.is_start != 0;
  s.Delta = ipts * enc->sample_rate - double(shared.audio_samples_sent) - av::av_audio_fifo_size(fifo);
  s.EncoderRate = enc->sample_rate;
  s.DecoderRate = in.rate;
  s.FrameSamples = in.samples;
  const TAudioSyncDecision d = DecideAudioSync(s);
  if (d.ClearStart)
    ist.is_start = 0;
  return ApplyAudioSync(ost, d, s.Delta, placeStart, in);
}

bool TCustomFFmpeg::ApplyAudioSync(TOutputStream& ost, const TAudioSyncDecision& d, double delta, bool placeStart,
                                   TAudioInput& in)
{
  const AVCodecContext* enc = ost.shared->enc_ctx.get();
  switch (d.Action) {
    case asDrop:
      GlobalLogger()->LogFmt(this, llVerbose, "discarding %d audio samples", d.Samples);
      if (d.Samples >= in.samples) {
        ost.sound_started = !placeStart;  // the next frame is placed instead
        return false;
      }
      in.DropLeading(d.Samples);
      break;
    case asSilence:
      GlobalLogger()->LogFmt(this, llVerbose, "adding %d audio samples of silence", d.Samples);
      // Straight into the queue at the encoder's rate, ahead of the frame.
      QueueSilence(ost, av::av_rescale(d.Samples, enc->sample_rate, in.rate));
      break;
    case asCompensate:
      if (!ost.audio_resample || !ost.swr)
        throw EAssertionFailed("Assertion failure");
      GlobalLogger()->LogFmt(this, llVerbose, "compensating audio timestamp drift:%f compensation:%d in:%d", delta,
                             d.Samples, enc->sample_rate);
      av::swr_set_compensation(ost.swr.get(), d.Samples, enc->sample_rate);
      break;
    case asNone:
      break;
  }
  return true;
}

void TCustomFFmpeg::QueueAudioInput(TOutputStream& ost, AVAudioFifo* fifo, const TAudioInput& in)
{
  if (!ost.audio_resample) {
    if (av::av_audio_fifo_write(fifo, const_cast<void**>(reinterpret_cast<const void* const*>(in.data)), in.samples) <
        in.samples)
      RaiseError("Out of memory for the audio queue");
    return;
  }
  const AVCodecContext* enc = ost.shared->enc_ctx.get();
  const int encChannels = enc->ch_layout.nb_channels;
  // Room as the converter reckoned it: twice the converted count and more.
  const int64_t room = (int64_t(in.samples) * enc->sample_rate + in.rate) / in.rate * 2 + 10000;
  const int size = av::av_samples_get_buffer_size(nullptr, encChannels, int(std::min<int64_t>(room, INT32_MAX / 64)),
                                                  enc->sample_fmt, 0);
  if (size < 0)
    RaiseError("Buffer sizes too large for the audio output");
  av::av_fast_malloc(InOut(Faudio_buf), &Fallocated_audio_buf_size, size_t(size));
  if (!Faudio_buf)
    RaiseError("Out of memory for the audio output");
  uint8_t* out[AV_NUM_DATA_POINTERS] = {};
  const int capacity = int(std::min<int64_t>(room, INT32_MAX / 64));
  av::av_samples_fill_arrays(out, nullptr, Faudio_buf.get(), encChannels, capacity, enc->sample_fmt, 0);
  const int got = av::swr_convert(ost.swr.get(), out, capacity, const_cast<const uint8_t**>(in.data), in.samples);
  if (got < 0)
    RaiseError(ErrorText("Audio resampling failed", got));
  if (got > 0 && av::av_audio_fifo_write(fifo, reinterpret_cast<void**>(out), got) < got)
    RaiseError("Out of memory for the audio queue");
}

void TCustomFFmpeg::FlushSegmentResampler(TOutputStream& ost)
{
  if (!ost.swr || !ost.shared || !ost.shared->enc_ctx)
    return;
  const AVCodecContext* enc = ost.shared->enc_ctx.get();
  AVAudioFifo* fifo = AudioQueue(*ost.shared);
  const int channels = enc->ch_layout.nb_channels;
  constexpr int Slice = 4096;
  const int size = av::av_samples_get_buffer_size(nullptr, channels, Slice, enc->sample_fmt, 0);
  av::av_fast_malloc(InOut(Faudio_buf), &Fallocated_audio_buf_size, size_t(std::max(size, 0)));
  if (size < 0 || !Faudio_buf)
    RaiseError("Out of memory for the audio output");
  uint8_t* out[AV_NUM_DATA_POINTERS] = {};
  av::av_samples_fill_arrays(out, nullptr, Faudio_buf.get(), channels, Slice, enc->sample_fmt, 0);
  for (;;) {
    const int got = av::swr_convert(ost.swr.get(), out, Slice, nullptr, 0);
    if (got < 0)
      RaiseError(ErrorText("Audio resampling failed", got));
    if (got == 0)
      break;
    if (av::av_audio_fifo_write(fifo, reinterpret_cast<void**>(out), got) < got)
      RaiseError("Out of memory for the audio queue");
  }
  // Its input is over: a later frame of this segment would start afresh.
  ost.swr.reset();
  ost.resample_sample_rate = 0;
  SendQueuedAudio(ost);
}

void TCustomFFmpeg::PadAudioToEnd(TOutputStream& ost, int64_t endUs)
{
  if (!ost.shared || !ost.shared->enc_ctx || ost.shared->enc_ctx->sample_rate <= 0)
    return;
  TSharedEncoder& shared = *ost.shared;
  const TOutputFile& of = Foutput_files[ost.file_index];
  const int rate = shared.enc_ctx->sample_rate;
  const int64_t target = av::av_rescale_rnd(endUs - of.start_time, rate, 1000000, AV_ROUND_NEAR_INF);
  const int64_t have = shared.audio_samples_sent + av::av_audio_fifo_size(AudioQueue(shared));
  // A slice at a time: the output's "-fs" ends the padding where it is reached.
  for (int64_t missing = target - have; missing > 0 && !OutputSizeReached(of); missing -= SilenceSlice)
    QueueSilence(ost, std::min<int64_t>(missing, SilenceSlice));
}

void TCustomFFmpeg::FlushAudioQueue(TOutputStream& ost)
{
  if (!ost.shared || !ost.shared->enc_ctx || !ost.shared->audio_fifo)
    return;
  TSharedEncoder& shared = *ost.shared;
  AVCodecContext* enc = shared.enc_ctx.get();
  SendQueuedAudio(ost);
  const int left = av::av_audio_fifo_size(shared.audio_fifo.get());
  if (left <= 0 || ost.frame_number >= ost.max_frames)
    return;
  const int frameSize = EncoderFrameSize(enc);
  const bool shortLast = enc->codec && (enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
  if (frameSize > 1 && !shortLast) {
    // Only whole frames: the rest is made up with silence.
    QueueSilence(ost, frameSize - left);
    return;
  }
  AVFrame* frame = EnsureFrame(FAudioEncodeFrame);
  if (!frame)
    RaiseError("Out of memory for the audio output");
  av::av_frame_unref(frame);
  frame->nb_samples = left;
  frame->format = enc->sample_fmt;
  frame->sample_rate = enc->sample_rate;
  if (av::av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout) < 0 || av::av_frame_get_buffer(frame, 0) < 0)
    RaiseError("Out of memory for the audio output");
  av::av_audio_fifo_read(shared.audio_fifo.get(), reinterpret_cast<void**>(frame->extended_data), left);
  frame->pts = av::av_rescale_q(shared.audio_samples_sent, AVRational{1, enc->sample_rate}, enc->time_base);
  shared.audio_samples_sent += left;
  ost.sync_opts = shared.audio_samples_sent;
  EncodeAndWrite(&ost, frame);
  av::av_frame_unref(frame);
}

void TCustomFFmpeg::ReleaseOutputPaths()
{
  Faudio_buf.reset();
  Fallocated_audio_buf_size = 0;
  FAudioEncodeFrame.reset();
  FInputHookFrame.reset();
  FOutputHookFrame.reset();
  FInputPicturePool.reset();
  FOutputPicturePool.reset();
  FInputPictureBufSize = 0;
  FOutputPictureBufSize = 0;
}
