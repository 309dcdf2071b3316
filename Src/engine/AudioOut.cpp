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
  if (in.Method == 0 || std::fabs(in.Delta) <= 50)
    return d;
  if (in.IsStart || std::fabs(in.Delta) > double(in.DriftThreshold) * in.EncoderRate) {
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

}  // namespace

AVAudioFifo* TCustomFFmpeg::AudioQueue(TSharedEncoder& shared)
{
  if (!shared.audio_fifo) {
    const AVCodecContext* enc = shared.enc_ctx;
    shared.audio_fifo = av::av_audio_fifo_alloc(enc->sample_fmt, enc->ch_layout.nb_channels,
                                                std::max(enc->frame_size, 1024));
    if (!shared.audio_fifo)
      RaiseError("Out of memory in do_audio_out()");
  }
  return shared.audio_fifo;
}

void TCustomFFmpeg::SendQueuedAudio(TOutputStream& ost)
{
  TSharedEncoder& shared = *ost.shared;
  AVCodecContext* enc = shared.enc_ctx;
  AVAudioFifo* fifo = AudioQueue(shared);
  const int frameSize = EncoderFrameSize(enc);
  int n;
  while ((n = AudioFrameToSend(av::av_audio_fifo_size(fifo), frameSize)) > 0) {
    if (!FAudioEncodeFrame && !(FAudioEncodeFrame = av::av_frame_alloc()))
      RaiseError("Out of memory in do_audio_out()");
    AVFrame* frame = FAudioEncodeFrame;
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
        RaiseError("Out of memory in do_audio_out()");
    }
    if (av::av_audio_fifo_read(fifo, reinterpret_cast<void**>(frame->extended_data), n) != n)
      RaiseError("Audio encoding failed");
    // Timestamps come from the count of samples sent, never from the input.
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
  const AVCodecContext* enc = shared.enc_ctx;
  AVAudioFifo* fifo = AudioQueue(shared);
  const int channels = enc->ch_layout.nb_channels;
  // In slices, so a long gap never needs one large buffer.
  constexpr int Slice = 8192;
  std::vector<uint8_t*> data(size_t(std::max(channels, 1)), nullptr);
  if (av::av_samples_alloc(data.data(), nullptr, channels, Slice, enc->sample_fmt, 0) < 0)
    RaiseError("Out of memory in do_audio_out()");
  std::unique_ptr<uint8_t*, void (*)(uint8_t**)> owner(&data[0], [](uint8_t** p) { av::av_freep(p); });
  av::av_samples_set_silence(data.data(), 0, Slice, channels, enc->sample_fmt);
  while (samples > 0) {
    const int n = int(std::min<int64_t>(samples, Slice));
    if (av::av_audio_fifo_write(fifo, reinterpret_cast<void**>(data.data()), n) < n)
      RaiseError("av_fifo_realloc2() failed");
    samples -= n;
    SendQueuedAudio(ost);
  }
}

void TCustomFFmpeg::DoAudioOut(TOutputStream& ost, TInputStream& ist, AVFrame* frame)
{
  if (!frame) {
    FlushSegmentResampler(ost);
    FlushAudioQueue(ost);
    return;
  }
  TSharedEncoder& shared = *ost.shared;
  AVCodecContext* enc = shared.enc_ctx;
  AVAudioFifo* fifo = AudioQueue(shared);
  const AVSampleFormat inFmt = AVSampleFormat(frame->format);
  const int inChannels = frame->ch_layout.nb_channels;
  const int inRate = frame->sample_rate > 0 ? frame->sample_rate : ist.dec_ctx->sample_rate;
  const int encChannels = enc->ch_layout.nb_channels;
  if (frame->nb_samples <= 0 || inChannels <= 0 || inRate <= 0)
    return;

  // The resampler is rebuilt only when its input changes: a rebuilt one
  // loses its delay and history, which clicks.
  if (inChannels != encChannels || inFmt != enc->sample_fmt || inRate != enc->sample_rate)
    ost.audio_resample = 1;
  const bool known = ost.resample_sample_rate != 0;
  // Planar or packed alone is no change of the sound (the dispatch may hand
  // over the packed twin of the decoder's format), but the resampler's input is.
  const bool changed = known && (av::av_get_packed_sample_fmt(AVSampleFormat(ost.resample_sample_fmt)) !=
                                     av::av_get_packed_sample_fmt(inFmt) ||
                                 ost.resample_channels != inChannels || ost.resample_sample_rate != inRate);
  if (known && !changed && ost.resample_sample_fmt != inFmt)
    av::swr_free(&ost.swr);
  if ((ost.audio_resample && !ost.swr) || changed || !known || ost.resample_sample_fmt != inFmt ||
      (ost.audio_channels_mapped && !ost.swr)) {
    if (changed) {
      const char* oldName = av::av_get_sample_fmt_name(AVSampleFormat(ost.resample_sample_fmt));
      const char* newName = av::av_get_sample_fmt_name(inFmt);
      GlobalLogger()->LogFmt(this, llInfo,
                             "Input stream #%d:%d frame changed from rate:%d fmt:%s ch:%d to rate:%d fmt:%s ch:%d",
                             ist.file_index, ist.st ? ist.st->index : 0, ost.resample_sample_rate,
                             oldName ? oldName : "?", ost.resample_channels, inRate, newName ? newName : "?",
                             inChannels);
      av::swr_free(&ost.swr);
    }
    ost.resample_sample_fmt = inFmt;
    ost.resample_channels = inChannels;
    ost.resample_sample_rate = inRate;
    if (Faudio_sync_method <= 1 && !ost.audio_channels_mapped && inChannels == encChannels &&
        inFmt == enc->sample_fmt && inRate == enc->sample_rate) {
      ost.audio_resample = 0;
      av::swr_free(&ost.swr);
    } else if (!ost.swr) {
      AVChannelLayout inLayout = FrameLayout(frame);
      int r = av::swr_alloc_set_opts2(&ost.swr, &enc->ch_layout, enc->sample_fmt, enc->sample_rate, &inLayout,
                                      inFmt, inRate, 0, nullptr);
      av::av_channel_layout_uninit(&inLayout);
      if (r >= 0 && ost.swr) {
        if (ost.audio_channels_mapped) {
          av::swr_set_channel_mapping(ost.swr, ost.audio_channels_map);
          av::av_opt_set_int(ost.swr, "uch", ost.audio_channels_mapped, 0);
        }
        av::av_opt_set_double(ost.swr, "rmvol", ost.rematrix_volume, 0);
        if (Faudio_sync_method > 1)
          av::av_opt_set_int(ost.swr, "flags", SWR_FLAG_RESAMPLE, 0);
        if (av::swr_init(ost.swr) < 0) {
          GlobalLogger()->Log(this, llFatal, "swr_init() failed");
          av::swr_free(&ost.swr);
        }
      } else {
        av::swr_free(&ost.swr);
      }
      if (!ost.swr)
        RaiseErrorFmt("Can not resample %d channels @ %d Hz to %d channels @ %d Hz", inChannels, inRate,
                      encChannels, enc->sample_rate);
      ost.audio_resample = 1;
    }
  }
  if (!ost.audio_resample && (inFmt != enc->sample_fmt || inChannels != encChannels))
    throw EAssertionFailed("Assertion failure");

  // Where the frame should go on the output's time line. Without a sync
  // method only the stream's first sound is placed there (the offset between
  // an input's sound and picture is kept); the rest follows on sample by sample.
  const uint8_t* const* in = frame->extended_data;
  const uint8_t* shifted[AV_NUM_DATA_POINTERS] = {};
  int inSamples = frame->nb_samples;
  const bool placeStart = Faudio_sync_method == 0 && !ost.sound_started;
  ost.sound_started = true;
  if (Faudio_sync_method != 0 || placeStart) {
    const TOutputFile& of = Foutput_files[ost.file_index];
    const int64_t pts = frame->pts != AV_NOPTS_VALUE ? frame->pts : (ost.sync_ist ? ost.sync_ist->pts : ist.pts);
    const double ipts = double(pts - of.start_time) / 1000000.0;
    TAudioSyncInput s;
    s.Method = placeStart ? 1 : Faudio_sync_method;
    s.DriftThreshold = Faudio_drift_threshold;
    s.IsStart = placeStart || ist.is_start != 0;
    s.Delta = ipts * enc->sample_rate - double(shared.audio_samples_sent) - av::av_audio_fifo_size(fifo);
    s.EncoderRate = enc->sample_rate;
    s.DecoderRate = inRate;
    s.FrameSamples = inSamples;
    const TAudioSyncDecision d = DecideAudioSync(s);
    if (d.ClearStart)
      ist.is_start = 0;
    switch (d.Action) {
      case asDrop: {
        GlobalLogger()->LogFmt(this, llVerbose, "discarding %d audio samples", d.Samples);
        if (d.Samples >= inSamples) {
          ost.sound_started = !placeStart;  // the next frame is placed instead
          return;
        }
        const int bps = av::av_get_bytes_per_sample(inFmt);
        const bool planar = av::av_sample_fmt_is_planar(inFmt);
        const int planes = planar ? inChannels : 1;
        for (int p = 0; p < planes && p < AV_NUM_DATA_POINTERS; ++p)
          shifted[p] = in[p] + int64_t(d.Samples) * bps * (planar ? 1 : inChannels);
        in = shifted;
        inSamples -= d.Samples;
        break;
      }
      case asSilence:
        GlobalLogger()->LogFmt(this, llVerbose, "adding %d audio samples of silence", d.Samples);
        // Straight into the queue at the encoder's rate, ahead of the frame.
        QueueSilence(ost, av::av_rescale(d.Samples, enc->sample_rate, inRate));
        break;
      case asCompensate:
        if (!ost.audio_resample || !ost.swr)
          throw EAssertionFailed("Assertion failure");
        GlobalLogger()->LogFmt(this, llVerbose, "compensating audio timestamp drift:%f compensation:%d in:%d",
                               s.Delta, d.Samples, enc->sample_rate);
        av::swr_set_compensation(ost.swr, d.Samples, enc->sample_rate);
        break;
      case asNone:
        break;
    }
  }

  if (ost.audio_resample) {
    // Room as the converter reckoned it: twice the converted count and more.
    const int64_t room = (int64_t(inSamples) * enc->sample_rate + inRate) / inRate * 2 + 10000;
    const int size = av::av_samples_get_buffer_size(nullptr, encChannels, int(std::min<int64_t>(room, INT32_MAX / 64)),
                                                    enc->sample_fmt, 0);
    if (size < 0)
      RaiseError("Buffer sizes too large in do_audio_out()");
    av::av_fast_malloc(&Faudio_buf, &Fallocated_audio_buf_size, size_t(size));
    if (!Faudio_buf)
      RaiseError("Out of memory in do_audio_out()");
    uint8_t* out[AV_NUM_DATA_POINTERS] = {};
    const int capacity = int(std::min<int64_t>(room, INT32_MAX / 64));
    av::av_samples_fill_arrays(out, nullptr, Faudio_buf, encChannels, capacity, enc->sample_fmt, 0);
    const int got = av::swr_convert(ost.swr, out, capacity, const_cast<const uint8_t**>(in), inSamples);
    if (got < 0)
      RaiseError(ErrorText("swr_convert()", got));
    if (got > 0 && av::av_audio_fifo_write(fifo, reinterpret_cast<void**>(out), got) < got)
      RaiseError("av_fifo_realloc2() failed");
  } else {
    if (av::av_audio_fifo_write(fifo, const_cast<void**>(reinterpret_cast<const void* const*>(in)), inSamples) <
        inSamples)
      RaiseError("av_fifo_realloc2() failed");
  }
  SendQueuedAudio(ost);
}

int64_t TCustomFFmpeg::AudioEndTime(TSharedEncoder& shared)
{
  if (!shared.enc_ctx || shared.enc_ctx->sample_rate <= 0)
    return 0;
  const int64_t queued = shared.audio_fifo ? av::av_audio_fifo_size(shared.audio_fifo) : 0;
  return av::av_rescale_q(shared.audio_samples_sent + queued, AVRational{1, shared.enc_ctx->sample_rate},
                          MicroSeconds);
}

void TCustomFFmpeg::FlushSegmentResampler(TOutputStream& ost)
{
  if (!ost.swr || !ost.shared || !ost.shared->enc_ctx)
    return;
  const AVCodecContext* enc = ost.shared->enc_ctx;
  AVAudioFifo* fifo = AudioQueue(*ost.shared);
  const int channels = enc->ch_layout.nb_channels;
  constexpr int Slice = 4096;
  const int size = av::av_samples_get_buffer_size(nullptr, channels, Slice, enc->sample_fmt, 0);
  av::av_fast_malloc(&Faudio_buf, &Fallocated_audio_buf_size, size_t(std::max(size, 0)));
  if (size < 0 || !Faudio_buf)
    RaiseError("Out of memory in do_audio_out()");
  uint8_t* out[AV_NUM_DATA_POINTERS] = {};
  av::av_samples_fill_arrays(out, nullptr, Faudio_buf, channels, Slice, enc->sample_fmt, 0);
  for (;;) {
    const int got = av::swr_convert(ost.swr, out, Slice, nullptr, 0);
    if (got < 0)
      RaiseError(ErrorText("swr_convert()", got));
    if (got == 0)
      break;
    if (av::av_audio_fifo_write(fifo, reinterpret_cast<void**>(out), got) < got)
      RaiseError("av_fifo_realloc2() failed");
  }
  // Its input is over: a later frame of this segment would start afresh.
  av::swr_free(&ost.swr);
  ost.resample_sample_rate = 0;
  SendQueuedAudio(ost);
}

void TCustomFFmpeg::PadAudioToEnd(TOutputStream& ost, int64_t endUs)
{
  if (!ost.shared || !ost.shared->enc_ctx || ost.shared->enc_ctx->sample_rate <= 0)
    return;
  TSharedEncoder& shared = *ost.shared;
  const int rate = shared.enc_ctx->sample_rate;
  const int64_t target =
      av::av_rescale_rnd(endUs - Foutput_files[ost.file_index].start_time, rate, 1000000, AV_ROUND_NEAR_INF);
  const int64_t have = shared.audio_samples_sent + av::av_audio_fifo_size(AudioQueue(shared));
  if (target > have)
    QueueSilence(ost, target - have);
}

void TCustomFFmpeg::FlushAudioQueue(TOutputStream& ost)
{
  if (!ost.shared || !ost.shared->enc_ctx || !ost.shared->audio_fifo)
    return;
  TSharedEncoder& shared = *ost.shared;
  AVCodecContext* enc = shared.enc_ctx;
  SendQueuedAudio(ost);
  const int left = av::av_audio_fifo_size(shared.audio_fifo);
  if (left <= 0)
    return;
  const int frameSize = EncoderFrameSize(enc);
  const bool shortLast = enc->codec && (enc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME);
  if (frameSize > 1 && !shortLast) {
    // Only whole frames: the rest is made up with silence.
    QueueSilence(ost, frameSize - left);
    return;
  }
  if (!FAudioEncodeFrame && !(FAudioEncodeFrame = av::av_frame_alloc()))
    RaiseError("Out of memory in do_audio_out()");
  AVFrame* frame = FAudioEncodeFrame;
  av::av_frame_unref(frame);
  frame->nb_samples = left;
  frame->format = enc->sample_fmt;
  frame->sample_rate = enc->sample_rate;
  if (av::av_channel_layout_copy(&frame->ch_layout, &enc->ch_layout) < 0 || av::av_frame_get_buffer(frame, 0) < 0)
    RaiseError("Out of memory in do_audio_out()");
  av::av_audio_fifo_read(shared.audio_fifo, reinterpret_cast<void**>(frame->extended_data), left);
  frame->pts = av::av_rescale_q(shared.audio_samples_sent, AVRational{1, enc->sample_rate}, enc->time_base);
  shared.audio_samples_sent += left;
  ost.sync_opts = shared.audio_samples_sent;
  EncodeAndWrite(&ost, frame);
  av::av_frame_unref(frame);
}

void TCustomFFmpeg::ReleaseOutputPaths()
{
  av::av_freep(&Faudio_buf);
  Fallocated_audio_buf_size = 0;
  av::av_frame_free(&FAudioEncodeFrame);
  av::av_frame_free(&FInputHookFrame);
  av::av_frame_free(&FOutputHookFrame);
  av::av_buffer_pool_uninit(&FInputPicturePool);
  av::av_buffer_pool_uninit(&FOutputPicturePool);
  FInputPictureBufSize = 0;
  FOutputPictureBufSize = 0;
}
