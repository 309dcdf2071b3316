// Transcode initialisation: every output stream prepared from its source,
// decoders and encoders opened, the header written, the mapping logged.
#include "engine/TranscodeInit.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "binding/OptionParser.h"
#include "engine/OutputFileRecord.h"
#include "engine/Transcoder.h"
#include "engine/VideoGraph.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/MyUtilStubs.h"

namespace {

// Packets reach the decoders in microseconds, so frames come back in the
// engine's time base.
constexpr AVRational MicroSeconds = {1, AV_TIME_BASE};

// A copy of an av_malloc'd block, or null for none.
template <typename T>
T* DupBlock(const T* src, size_t bytes)
{
  // A null source gives null without calling av_memdup. Callers check the source first, so that
  // null result is not mistaken for a failed allocation.
  return src ? static_cast<T*>(av::av_memdup(src, bytes)) : nullptr;
}

bool IsMovLike(const char* name)
{
  // The short name must match exactly. CopiedTimeBase treats these muxers like those that accept a
  // variable frame rate.
  for (const char* n : {"mov", "mp4", "3gp", "3g2", "psp", "ipod"}) {
    if (std::strcmp(name, n) == 0)
      return true;
  }
  return false;
}

// src's subtitle header, when it has one, as dst's own copy; false when it
// cannot be allocated.
bool CopySubtitleHeader(AVCodecContext* dst, const AVCodecContext* src)
{
  // Nothing to copy counts as success and leaves dst untouched.
  if (!src->subtitle_header || src->subtitle_header_size <= 0)
    return true;
  // One extra zeroed byte beyond the size keeps the copy terminated when it is read as text.
  dst->subtitle_header = static_cast<uint8_t*>(av::av_mallocz(size_t(src->subtitle_header_size) + 1));
  if (!dst->subtitle_header)
    return false;
  std::memcpy(dst->subtitle_header, src->subtitle_header, size_t(src->subtitle_header_size));
  dst->subtitle_header_size = src->subtitle_header_size;
  return true;
}

// The settings the option table does not reach, copied from the never-opened
// settings context; the blocks are copied, each context owns its own.
int CopyEncoderSettings(AVCodecContext* dst, const AVCodecContext* src)
{
  // av_opt_copy runs first, and the plain assignments after it overwrite whatever it had set for
  // those same fields.
  int ret = av::av_opt_copy(dst, src);
  if (ret < 0)
    return ret;
  dst->codec_type = src->codec_type;
  dst->codec_id = src->codec_id;
  dst->codec_tag = src->codec_tag;
  dst->flags = src->flags;
  dst->flags2 = src->flags2;
  dst->time_base = src->time_base;
  dst->framerate = src->framerate;
  dst->width = src->width;
  dst->height = src->height;
  dst->pix_fmt = src->pix_fmt;
  dst->sample_aspect_ratio = src->sample_aspect_ratio;
  dst->bits_per_raw_sample = src->bits_per_raw_sample;
  dst->chroma_sample_location = src->chroma_sample_location;
  dst->sample_fmt = src->sample_fmt;
  dst->sample_rate = src->sample_rate;
  dst->global_quality = src->global_quality;
  dst->debug = src->debug;
  av::av_channel_layout_uninit(&dst->ch_layout);
  if ((ret = av::av_channel_layout_copy(&dst->ch_layout, &src->ch_layout)) < 0)
    return ret;
  // Both the count and the block are required. The count is stored only after the block is copied,
  // so a failure never leaves a count without a block.
  if (src->rc_override_count > 0 && src->rc_override) {
    dst->rc_override = DupBlock(src->rc_override, sizeof(RcOverride) * size_t(src->rc_override_count));
    if (!dst->rc_override)
      return AVERROR(ENOMEM);
    dst->rc_override_count = src->rc_override_count;
  }
  // Each matrix is 64 uint16_t entries, one 8x8 table. A missing source matrix leaves dst's matrix
  // as it is, while a failed copy returns ENOMEM.
  if (src->intra_matrix && !(dst->intra_matrix = DupBlock(src->intra_matrix, 64 * sizeof(uint16_t))))
    return AVERROR(ENOMEM);
  if (src->inter_matrix && !(dst->inter_matrix = DupBlock(src->inter_matrix, 64 * sizeof(uint16_t))))
    return AVERROR(ENOMEM);
  // stats_in is text and is duplicated up to its terminator. SetUpTwoPassLog places the pass-2 log
  // there, so every context opened from the settings gets its own copy.
  if (src->stats_in && !(dst->stats_in = av::av_strdup(src->stats_in)))
    return AVERROR(ENOMEM);
  if (!CopySubtitleHeader(dst, src))
    return AVERROR(ENOMEM);
  return 0;
}

// Sets the options as the opening does, the codec's own before the generic
// ones: libx264's "profile" and "level" are names, the generic ones numbers.
// An own option of a codec whose private context comes with the opening is
// left in opts for it.
int SetCodecOptions(AVCodecContext* ctx, const AVCodec* codec, TDictionaryPtr& opts)
{
  // A codec without a private class has only generic options, so the whole dictionary goes to the
  // context.
  if (!codec->priv_class)
    return av::av_opt_set_dict(ctx, InOut(opts));
  if (ctx->priv_data) {
    // av_opt_set_dict leaves in opts the entries it did not apply. The second call therefore sees
    // only what the codec's own options did not take.
    const int ret = av::av_opt_set_dict(ctx->priv_data, InOut(opts));
    return ret < 0 ? ret : av::av_opt_set_dict(ctx, InOut(opts));
  }
  // The private context does not exist yet, so each key is checked against the codec's class on a
  // fake object. For example, {profile=high, b=1M} for libx264 splits into own {profile=high} and
  // generic {b=1M}.
  TDictionaryPtr own, generic;
  const AVDictionaryEntry* t = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX walks every entry in order.
  while ((t = av::av_dict_get(opts.get(), "", t, AV_DICT_IGNORE_SUFFIX))) {
    const bool isOwn = av::av_opt_find(const_cast<const AVClass**>(&codec->priv_class), t->key, nullptr, 0,
                                       AV_OPT_SEARCH_FAKE_OBJ) != nullptr;
    if (av::av_dict_set(InOut(isOwn ? own : generic), t->key, t->value, 0) < 0)
      return AVERROR(ENOMEM);
  }
  // The generic entries are applied now, and any the context rejects stay in generic. The own
  // entries are then appended, so opts ends as leftovers plus own options, ready for the opening
  // to apply.
  int ret = av::av_opt_set_dict(ctx, InOut(generic));
  if (ret >= 0)
    ret = av::av_dict_copy(InOut(generic), own.get(), 0);
  // opts is replaced even when a step failed, and ret carries that failure.
  opts = std::move(generic);
  return ret;
}

// Refuses a stream that needs a decoder and has none: 0, or it throws with
// AVERROR(EINVAL).
int CheckDecoderFound(const TInputStream& ist)
{
  // Only a stream that needs decoding and has no decoder is refused. Every other stream passes
  // with 0.
  if (!ist.decoding_needed || ist.avdec)
    return 0;
  throw FFmpegException(Format("Decoder (codec %s) not found for input stream #%d:%d",
                               av::avcodec_get_name(ist.st->codecpar->codec_id), ist.file_index, ist.st->index),
                        AVERROR(EINVAL));
}

// Raises when codec is experimental and the context's strictness does not
// allow it.
void CheckExperimentalCodec(const AVCodec* codec, const AVCodecContext* ACodecCtx, bool AEncoder)
{
  // Returns quietly for a null codec, a codec without the experimental capability, or a context
  // whose strictness is already at or below FF_COMPLIANCE_EXPERIMENTAL.
  if (!codec || !(codec->capabilities & AV_CODEC_CAP_EXPERIMENTAL) ||
      ACodecCtx->strict_std_compliance <= FF_COMPLIANCE_EXPERIMENTAL)
    return;
  const char* kind = AEncoder ? "encoder" : "decoder";
  std::string text = Format("%s \"%s\" is experimental and might produce bad results.\r\n"
                            "Add \"-strict experimental\" if you want to use it.",
                            kind, codec->name);
  // The default codec for the same id is suggested only when it lacks the experimental flag. If it
  // is the same experimental codec, the text gets no suggestion.
  const AVCodec* other = AEncoder ? av::avcodec_find_encoder(codec->id) : av::avcodec_find_decoder(codec->id);
  if (other && !(other->capabilities & AV_CODEC_CAP_EXPERIMENTAL))
    text += Format("\r\nOr use the non experimental %s \"%s\"", kind, other->name);
  throw FFmpegException(text);
}

// avcodec_open2 after the experimental-codec check, which raises.
int OpenCodec(AVCodecContext* ctx, const AVCodec* codec, TDictionaryPtr& opts, bool AEncoder)
{
  // The opening refuses an experimental codec with a text of its own: the
  // check that tells the way out runs first, on the options the opening
  // would apply (such as "strict").
  const int ret = SetCodecOptions(ctx, codec, opts);
  if (ret < 0)
    return ret;
  // The check comes after the options are set, so a "strict" entry in opts has already changed
  // strict_std_compliance.
  CheckExperimentalCodec(codec, ctx, AEncoder);
  // opts is left holding the entries the opening did not consume, which the callers then report as
  // leftovers.
  return av::avcodec_open2(ctx, codec, InOut(opts));
}

// A copied stream keeps its input's time base, unless the muxer cannot take
// a variable rate and that time base is much finer than a frame (or
// "-copytb 0" asks for the decoder's).
AVRational CopiedTimeBase(const TInputStream& ist, const AVOutputFormat* format, int copyTb)
{
  AVRational tb = ist.st->time_base;
  const AVRational dtb = ist.dec_ctx->time_base;
  // A ticks_per_frame of 0 is raised to 1 so it cannot zero out the computed time base.
  const int ticks = std::max(ist.dec_ctx->ticks_per_frame, 1);
  // Example: a stream time base of 1/90000 with a decoder time base of 1/25 and 1 tick gives 0.04
  // > 2/90000, and 1/90000 < 1/500, so the time base is wide.
  const bool wide = dtb.num > 0 && av_q2d(dtb) * ticks > 2 * av_q2d(ist.st->time_base) &&
                    av_q2d(ist.st->time_base) < 1.0 / 500;
  if (std::strcmp(format->name, "avi") == 0) {
    // A negative copyTb switches only when the time base is wide, 0 always switches, and a
    // positive value keeps the stream's time base. For AVI the result is half a frame: 1/25 with 1
    // tick becomes 1/50.
    if ((copyTb < 0 && wide) || copyTb == 0)
      tb = AVRational{dtb.num * ticks, dtb.den * 2};
  } else if (!(format->flags & AVFMT_VARIABLE_FPS) && !IsMovLike(format->name)) {
    // Muxers without variable frame rate outside the MOV family get one frame per tick, so the
    // wide example above becomes 1/25.
    if ((copyTb < 0 && wide) || copyTb == 0)
      tb = AVRational{dtb.num * ticks, dtb.den};
  }
  // A decoder time base with a zero or negative part falls back to the input stream's time base.
  if (tb.num <= 0 || tb.den <= 0)
    tb = ist.st->time_base;
  // The fraction is reduced to lowest terms with both parts at most INT_MAX, so 2/100 becomes
  // 1/50.
  av::av_reduce(&tb.num, &tb.den, tb.num, tb.den, INT_MAX);
  return tb;
}

void CopyPictureAspectAndRates(AVStream* st, const AVStream* in)
{
  // The aspect ratio is taken from the stream, else from its codec parameters, else 0/1. Any zero
  // numerator therefore ends as 0/1 on both the stream and its parameters.
  AVRational sar = in->sample_aspect_ratio;
  if (sar.num == 0)
    sar = in->codecpar->sample_aspect_ratio;
  if (sar.num == 0)
    sar = AVRational{0, 1};
  st->sample_aspect_ratio = sar;
  st->codecpar->sample_aspect_ratio = sar;
  st->avg_frame_rate = in->avg_frame_rate;
  st->r_frame_rate = in->r_frame_rate;
}

// A copied stream keeps what its input says of it beyond the codec
// parameters: the display matrix of a turned clip above all.
int CopyStreamSideData(AVStream* st, const AVStream* in)
{
  for (int i = 0; i < in->nb_side_data; ++i) {
    const AVPacketSideData& sd = in->side_data[i];
    // Each entry gets a new block of the same type and size on st. On an allocation failure, the
    // entries already copied stay on st.
    uint8_t* data = av::av_stream_new_side_data(st, sd.type, sd.size);
    if (!data)
      return AVERROR(ENOMEM);
    std::memcpy(data, sd.data, sd.size);
  }
  return 0;
}

// Muxers that write the chapters they did not have at their header at their end.
bool WritesLateChapters(const AVOutputFormat* format)
{
  for (const char* name : {"matroska", "mov", "mp4", "ipod", "3gp"}) {
    // The muxer name must match exactly. WriteHeaders uses this to hold back a later input's
    // chapters from the header.
    if (std::strcmp(format->name, name) == 0)
      return true;
  }
  return false;
}

}  // namespace

// Each step runs only while the previous ones returned 0. The mapping is dumped even after a
// failure, before the error text is logged, so the log shows the streams as far as set-up got. The
// SDP is logged only when every output of the run is RTP.
int TCustomFFmpeg::transcode_init()
{
  // Each stream of a rate-emulated input records the current time as its start, before any other
  // set-up runs.
  StartRateEmulation();
  int ret = CheckOutputsHaveStreams();
  if (ret == 0)
    ret = CheckCopiedSoundPlaces();
  // The loop stops at the first stream whose set-up returns nonzero.
  for (int k = 0; k < Foutput_streams.Count() && ret == 0; ++k)
    ret = SetOutputStreamParameters(k);
  if (ret < 0)
    return ret;

  // A text subtitle decoder makes its header when it opens; the subtitle
  // encoder needs that header to open.
  ret = OpenDecoders();
  if (ret == 0)
    ret = OpenEncoders();
  if (ret == 0) {
    // Programs are marked before the bitstream filters and headers, once every stream's discard
    // flag is final.
    DiscardUnreadPrograms();
    ret = InitBitstreamFilters();
  }
  if (ret == 0)
    ret = WriteHeaders();

  DumpStreamMapping();
  if (ret != 0) {
    GlobalLogger()->Log(this, llError, LastErrMsg());
    return ret;
  }
  if (AllOutputsRtp())
    LogSDP();
  return 0;
}

void TCustomFFmpeg::StartRateEmulation()
{
  for (int i = 0; i < Finput_files.Count(); ++i) {
    const TInputFile& f = Finput_files[i];
    if (f.rate_emu) {
      for (int k = 0; k < f.nb_streams; ++k)
        Finput_streams[f.ist_index + k].start = av::av_gettime_relative();
    }
  }
}

int TCustomFFmpeg::CheckOutputsHaveStreams()
{
  for (int i = 0; i < Foutput_files.Count(); ++i) {
    AVFormatContext* oc = Foutput_files[i].ctx;
    // Only formats flagged AVFMT_NOSTREAMS may have no streams. For any other, the format is
    // dumped for the user before the error returns.
    if (oc->nb_streams == 0 && !(oc->oformat->flags & AVFMT_NOSTREAMS)) {
      av::av_dump_format(oc, i, oc->url, 1);
      SetLastErrMsg(Format("Output file #%d does not contain any stream", i));
      GlobalLogger()->Log(this, llError, LastErrMsg());
      return AVERROR(EINVAL);
    }
  }
  return 0;
}

int TCustomFFmpeg::SetOutputStreamParameters(int AIndex)
{
  TOutputStream* ost = &Foutput_streams[AIndex];
  if (!ost->attachment_filename.empty())
    return 0;
  const int N = Fnb_output_streams_join;
  // In join mode, stream AIndex belongs to slot AIndex % N, and the model is that slot's first
  // stream with a source. For example, with N = 2, stream 5 is in slot 1, whose streams are 1, 3,
  // 5 and so on.
  const TOutputStream* model = FJoinMode ? JoinModelStream(Foutput_streams, N, AIndex % N) : ost;
  if (ost->source_index < 0) {
    // A segment without a source of its own is filled by the shared encoder.
    if (FJoinMode && model && !ost->stream_copy)
      ost->encoding_needed = 1;
    return 0;
  }
  // Only the model stream sets up the shared output stream. The same slot in later segments reuses
  // what it set.
  const bool first = model == ost;
  TInputStream* ist = &Finput_streams[ost->source_index];
  if (first) {
    AVStream* st = ost->shared->st;
    st->disposition = ist->st->disposition;
    // A cover picture is only one segment's picture of a joined video.
    if (FJoinMode)
      st->disposition &= ~AV_DISPOSITION_ATTACHED_PIC;
    // The decoder's raw sample depth and chroma siting go into the shared settings.
    // SetEncodedPictureFormat may later replace the depth.
    ost->shared->settings->bits_per_raw_sample = ist->dec_ctx->bits_per_raw_sample;
    ost->shared->settings->chroma_sample_location = ist->dec_ctx->chroma_sample_location;
  }
  // Copied packets go unchanged into the first segment's stream (the join
  // set-up refused inputs whose parameters differ).
  if (ost->stream_copy)
    return first ? SetCopiedStreamParameters(*ost, *ist) : 0;
  const int ret = SetEncodedStreamParameters(ost, ist, model, first);
  // The two-pass set-up runs only after the parameters were set without error.
  return ret < 0 ? ret : SetUpTwoPassLog(*ost, AIndex);
}

int TCustomFFmpeg::SetCopiedStreamParameters(TOutputStream& ost, const TInputStream& ist)
{
  const AVCodecParameters* ipar = ist.st->codecpar;
  // The sum is taken in uint64_t so it cannot overflow before the comparison with INT_MAX.
  if (uint64_t(ipar->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE > INT_MAX) {
    SetLastErrMsg("The codec set-up data of an input stream is too large");
    return AVERROR(EINVAL);
  }
  int ret = CheckCopyAllowed(ipar->codec_type);
  if (ret == 0)
    ret = CopyStreamCodecParameters(ost, ist);
  if (ret < 0)
    return ret;
  TSharedEncoder& shared = *ost.shared;
  if (CopyStreamSideData(shared.st, ist.st) < 0) {
    SetLastErrMsg("Out of memory for the codec set-up data");
    return AVERROR(ENOMEM);
  }
  // The same time base goes to both the stream and the settings, so they agree on it.
  const AVRational tb = CopiedTimeBase(ist, Foutput_files[ost.file_index].ctx->oformat, Fcopy_tb);
  shared.st->time_base = tb;
  shared.settings->time_base = tb;
  if (ipar->codec_type == AVMEDIA_TYPE_VIDEO)
    CopyPictureAspectAndRates(shared.st, ist.st);
  return 0;
}

int TCustomFFmpeg::CheckCopyAllowed(AVMediaType AType)
{
  const auto refuse = [this](const char* text) {
    SetLastErrMsg(text);
    return AVERROR(EINVAL);
  };
  switch (AType) {
    case AVMEDIA_TYPE_AUDIO:
      // Audio copy is refused when Faudio_volume is not 256 or an audio hook is set.
      if (Faudio_volume != 256)
        return refuse("-acodec copy and -vol are incompatible (frames are not decoded)");
      if (FOnAudioHook)
        return refuse("-acodec copy and AudioHook are incompatible (frames are not decoded)");
      return 0;
    case AVMEDIA_TYPE_VIDEO:
      if (FOnInputVideoHook || FOnOutputVideoHook)
        return refuse("-vcodec copy and VideoHook are incompatible (frames are not decoded)");
      if (FOnInputFrameHook || FOnOutputFrameHook)
        return refuse("-vcodec copy and FrameHook are incompatible (frames are not decoded)");
      if (Fusing_vhook)
        return refuse("-vcodec copy and -vhook are incompatible (frames are not decoded)");
      if (FPostHooks.Bits() != 0)
        return refuse("-vcodec copy and PostHooks are incompatible (frames are not decoded)");
      return 0;
    case AVMEDIA_TYPE_SUBTITLE:
    case AVMEDIA_TYPE_DATA:
    case AVMEDIA_TYPE_ATTACHMENT:
      return 0;
    default:
      SetLastErrMsg("invalid codec_type of output stream");
      // An unknown type returns -1 rather than an AVERROR code.
      return -1;
  }
}

int TCustomFFmpeg::CopyStreamCodecParameters(TOutputStream& ost, const TInputStream& ist)
{
  AVStream* st = ost.shared->st;
  AVCodecContext* c = ost.shared->settings.get();
  const AVCodecParameters* ipar = ist.st->codecpar;
  // The stream takes the input's parameters whole; the tag only when the
  // muxer can carry it.
  const uint32_t tag = st->codecpar->codec_tag ? st->codecpar->codec_tag : c->codec_tag;
  if (av::avcodec_parameters_copy(st->codecpar, ipar) < 0) {
    SetLastErrMsg("Out of memory for the codec set-up data");
    return AVERROR(ENOMEM);
  }
  uint32_t outTag = tag;
  // With no explicit tag, the input's tag is kept when the muxer has no tag table, when the table
  // maps that tag back to the same codec id, or when the table has no tag for that codec.
  // Otherwise the tag stays 0.
  if (!outTag) {
    const AVCodecTag* const* tags = Foutput_files[ost.file_index].ctx->oformat->codec_tag;
    if (!tags || av::av_codec_get_id(tags, ipar->codec_tag) == ipar->codec_id ||
        av::av_codec_get_tag(tags, ipar->codec_id) == 0)
      outTag = ipar->codec_tag;
  }
  st->codecpar->codec_tag = outTag;
  // The settings mirror the copied id, type and tag, so later code reading the settings sees the
  // copied stream.
  c->codec_id = ipar->codec_id;
  c->codec_type = ipar->codec_type;
  c->codec_tag = outTag;
  return 0;
}

int TCustomFFmpeg::SetEncodedStreamParameters(TOutputStream* ost, TInputStream* ist, const TOutputStream* model,
                                              bool first)
{
  TSharedEncoder& shared = *ost->shared;
  AVCodecContext* c = shared.settings.get();
  if (!shared.enc)
    shared.enc = av::avcodec_find_encoder(c->codec_id);
  // Both flags are set before the type dispatch, so they stay set even when a later step fails.
  ist->decoding_needed = 1;
  ost->encoding_needed = 1;
  switch (c->codec_type) {
    case AVMEDIA_TYPE_AUDIO:
      // The audio path converts every segment to segment 0's format.
      return first ? SetEncodedAudioParameters(*ost, *ist) : 0;
    case AVMEDIA_TYPE_VIDEO:
      return SetEncodedVideoParameters(ost, ist, model, first);
    case AVMEDIA_TYPE_SUBTITLE:
      // Encoders refuse to open without a time base; cues come in microseconds.
      if (first) {
        c->time_base = MicroSeconds;
        if (c->width == 0 && c->height == 0) {
          c->width = ist->dec_ctx->width;
          c->height = ist->dec_ctx->height;
        }
      }
      return 0;
    default:
      SetLastErrMsg("invalid codec_type of output stream");
      return -1;
  }
}

int TCustomFFmpeg::SetEncodedAudioParameters(TOutputStream& ost, const TInputStream& ist)
{
  TSharedEncoder& shared = *ost.shared;
  AVCodecContext* c = shared.settings.get();
  const AVCodecContext* dec = ist.dec_ctx.get();
  // A zero rate means unset and takes the decoder's rate. ChooseSampleRate may then adjust it, and
  // the time base follows the final rate: 44100 gives 1/44100.
  if (c->sample_rate == 0)
    c->sample_rate = dec->sample_rate;
  ChooseSampleRate(c, shared.enc, this);
  c->time_base = AVRational{1, c->sample_rate};
  if (c->sample_fmt == AV_SAMPLE_FMT_NONE)
    c->sample_fmt = dec->sample_fmt;
  ChooseSampleFormat(c, shared.enc, this);
  if (ost.audio_channels_mapped > 0) {
    if (c->ch_layout.nb_channels == 0)
      av::av_channel_layout_default(&c->ch_layout, ost.audio_channels_mapped);
    if (c->ch_layout.nb_channels == 0) {
      SetLastErrMsg("Unable to find an appropriate channel layout for requested number of channel");
      return -1;
    }
    // Map entries from the mapped count up to index 15 are set to -1, which DumpStreamMapping
    // shows as "M".
    for (int m = ost.audio_channels_mapped; m < 16; ++m)
      ost.audio_channels_map[m] = -1;
  } else if (c->ch_layout.nb_channels == 0) {
    av::av_channel_layout_copy(&c->ch_layout, &dec->ch_layout);
  }
  // An unordered layout with a channel count is replaced by the default layout for that count, so
  // two unspecified channels become the default stereo layout.
  if (c->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC && c->ch_layout.nb_channels > 0) {
    const int channels = c->ch_layout.nb_channels;
    av::av_channel_layout_uninit(&c->ch_layout);
    av::av_channel_layout_default(&c->ch_layout, channels);
  }
  // Resampling is needed when rate, format or layout differ from the decoder's, or when
  // Faudio_sync_method is above 1.
  ost.audio_resample = c->sample_rate != dec->sample_rate || c->sample_fmt != dec->sample_fmt ||
                       av::av_channel_layout_compare(&c->ch_layout, &dec->ch_layout) != 0 ||
                       Faudio_sync_method > 1;
  // The resample_* fields keep the decoder's format as it was at set-up.
  ost.resample_sample_fmt = dec->sample_fmt;
  ost.resample_sample_rate = dec->sample_rate;
  ost.resample_channels = dec->ch_layout.nb_channels;
  return 0;
}

int TCustomFFmpeg::SetEncodedVideoParameters(TOutputStream* ost, TInputStream* ist, const TOutputStream* model,
                                             bool first)
{
  if (first) {
    const int ret = SetEncodedPictureFormat(*ost, *ist);
    if (ret < 0)
      return ret;
    SetEncodedFrameRate(*ost, *ist);
  } else {
    // Later join segments take the model's frame rate without choosing one again.
    ost->frame_rate = model->frame_rate;
  }
  // A later join segment's graph is built when the segment starts.
  if (!FJoinMode || first) {
    const int ret = OpenVideoFilters(ist, ost);
    if (ret < 0)
      return ret;
  }
  return 0;
}

int TCustomFFmpeg::SetEncodedPictureFormat(TOutputStream& ost, const TInputStream& ist)
{
  AVCodecContext* c = ost.shared->settings.get();
  const AVCodecContext* dec = ist.dec_ctx.get();
  // An unset pixel format takes the decoder's format before the encoder's choice narrows it.
  if (c->pix_fmt == AV_PIX_FMT_NONE)
    c->pix_fmt = dec->pix_fmt;
  // The choice depends on the compliance that the opening will apply; a bad
  // value is the opening's to refuse.
  if (const AVDictionaryEntry* strict = av::av_dict_get(ost.shared->opts.get(), "strict", nullptr, 0))
    av::av_opt_set(c, "strict", strict->value, 0);
  ChoosePixelFormat(c, ost.shared->enc);
  if (c->pix_fmt == AV_PIX_FMT_NONE) {
    SetLastErrMsg("Video pixel format is unknown, stream cannot be encoded");
    return -1;
  }
  // A change of size or pixel format marks the stream for rescaling. Its raw sample depth then
  // comes from Fframe_bits_per_raw_sample instead of the decoder's.
  ost.video_resample = c->width != dec->width || c->height != dec->height || c->pix_fmt != dec->pix_fmt;
  if (ost.video_resample)
    c->bits_per_raw_sample = Fframe_bits_per_raw_sample;
  ost.resample_height = dec->height;
  ost.resample_width = dec->width;
  ost.resample_pix_fmt = dec->pix_fmt;
  return 0;
}

void TCustomFFmpeg::SetEncodedFrameRate(TOutputStream& ost, const TInputStream& ist)
{
  TSharedEncoder& shared = *ost.shared;
  AVCodecContext* c = shared.settings.get();
  // A zero rate takes the input's r_frame_rate. If that is also unknown, 25/1 is used.
  if (ost.frame_rate.num == 0) {
    ost.frame_rate = ist.st->r_frame_rate;
    if (ost.frame_rate.num == 0 || ost.frame_rate.den == 0)
      ost.frame_rate = AVRational{25, 1};
  }
  // Unless force_fps is set, the rate snaps to the encoder's nearest supported rate, so 30000/1001
  // with a list of 24, 25 and 30 becomes 30.
  if (shared.enc && shared.enc->supported_framerates && !ost.force_fps) {
    const int idx = av::av_find_nearest_q_idx(ost.frame_rate, shared.enc->supported_framerates);
    ost.frame_rate = shared.enc->supported_framerates[idx];
  }
  // The time base is the inverse of the rate, so 25/1 gives 1/25.
  c->time_base = AVRational{ost.frame_rate.den, ost.frame_rate.num};
  c->framerate = ost.frame_rate;
  AVFormatContext* oc = Foutput_files[ost.file_index].ctx;
  // The warning fires for time bases finer than 1 ms, that is above 1000 fps. It applies when the
  // sync method is 1, or negative with a muxer lacking AVFMT_VARIABLE_FPS.
  if (av_q2d(c->time_base) < 0.001 && Fvideo_sync_method != 0 &&
      (Fvideo_sync_method == 1 || (Fvideo_sync_method < 0 && !(oc->oformat->flags & AVFMT_VARIABLE_FPS))))
    av::av_log(oc, AV_LOG_WARNING,
               "Frame rate very high for a muxer not effciciently supporting it.\n"
               "Please consider specifiying a lower framerate, a different muxer or -vsync 2\n");
  // Forced keyframe times move from microseconds into the encoder's time base: 2000000 at 1/25
  // becomes 50.
  for (int64_t& t : shared.forced_kf_pts)
    t = av::av_rescale_q(t, AV_TIME_BASE_Q, c->time_base);
}

int TCustomFFmpeg::OpenVideoFilters(TInputStream* ist, TOutputStream* ost)
{
  // The text is cleared first, so any text found afterwards came from this configuration.
  SetLastErrMsg("");
  // The graph's text names its chain and carries libavfilter's words.
  const int ret = ConfigureVideoFilters(ist, ost);
  if (ret < 0) {
    const std::string text = LastErrMsg();
    // Without text from the configuration, the generic message with the error code is used.
    SetLastErrMsg(text.empty() ? ErrorText("Error opening filters", ret) : "Error opening filters: " + text);
  }
  return ret;
}

bool WritesPassLog(const TOutputStream& ost)
{
  // Copied streams and streams without shared settings never write a pass log, and neither does
  // H.264.
  const AVCodecContext* c = ost.shared && !ost.stream_copy ? ost.shared->settings.get() : nullptr;
  return c && c->codec_id != AV_CODEC_ID_H264 && (c->flags & AV_CODEC_FLAG_PASS1);
}

std::string PassLogName(const std::string& prefix, int AIndex)
{
  // An empty prefix falls back to "ffencoder2pass", so stream 3 gets "ffencoder2pass-3.log". The
  // name is cut to 1023 characters.
  return ((prefix.empty() ? "ffencoder2pass" : prefix) + "-" + std::to_string(AIndex) + ".log").substr(0, 1023);
}

int TCustomFFmpeg::SetUpTwoPassLog(TOutputStream& ost, int AIndex)
{
  AVCodecContext* c = ost.shared->settings.get();
  // Streams with neither pass flag need no statistics.
  if (!(c->flags & (AV_CODEC_FLAG_PASS1 | AV_CODEC_FLAG_PASS2)))
    return 0;
  // A join's segments share one encoder, which runs through them all: its
  // statistics are one file, segment 0's stream's.
  if (FJoinMode && AIndex >= Fnb_output_streams_join)
    return 0;
  // For encoders that keep their own statistics, StageLibraryStatistics does the work, and its
  // error text becomes the last error.
  if (WritesOwnStatistics(*ost.shared)) {
    std::string error;
    const int r = StageLibraryStatistics(Foutput_files[ost.file_index], *ost.shared, error);
    if (r < 0)
      SetLastErrMsg(error);
    return r;
  }
  // H.264 without its own statistics gets no log file here.
  if (c->codec_id == AV_CODEC_ID_H264)
    return 0;
  const std::string name = PassLogName(Fpass_logfilename_prefix, AIndex);
  if (c->flags & AV_CODEC_FLAG_PASS2) {
    char* buf = nullptr;
    int size = 0;
    // Pass 2 reads the whole log. ENOMEM gets its own message and error code, and any other
    // failure returns -1.
    const int r = ReadWholeFile(name, buf, size);
    if (r == AVERROR(ENOMEM)) {
      SetLastErrMsg(Format("Could not allocate file buffer: Error reading log file \"%s\" for pass-2 encoding",
                           name.c_str()));
      return AVERROR(ENOMEM);
    }
    if (r < 0) {
      SetLastErrMsg(Format("Error reading log file \"%s\" for pass-2 encoding", name.c_str()));
      return -1;
    }
    // The old stats_in is freed before the buffer is stored in the settings. CopyEncoderSettings
    // later duplicates it into each opened encoder context.
    av::av_freep(&c->stats_in);
    c->stats_in = buf;
  }
  // Pass 1 records the name and opens the log for writing. With both flags set, the same file is
  // read first and then written.
  if (c->flags & AV_CODEC_FLAG_PASS1) {
    ost.logfile_name = name;
    return OpenStatisticsFile(name, PassLogSubject(name),
                              Format("Cannot write log file %s for pass-1 encoding", name.c_str()), ost.logfile);
  }
  return 0;
}

void CheckLeftoverOptions(TCustomFFmpeg& task, AVDictionary* AOptions)
{
  // Only the first leftover entry is reported.
  const AVDictionaryEntry* e = av::av_dict_get(AOptions, "", nullptr, AV_DICT_IGNORE_SUFFIX);
  if (!e)
    return;
  const std::string text = Format("Option %s not found.", e->key);
  // With HaltOnInvalidOption the leftover raises. Otherwise it only becomes the last error text
  // and set-up goes on.
  if (task.HaltOnInvalidOption)
    throw FFmpegException(text);
  task.SetLastErrMsg(text);
}

const TOutputStream* JoinModelStream(const TRecordArray<TOutputStream>& streams, int N, int AStream)
{
  // A non-positive N finds nothing. Otherwise the slot's streams are visited every N entries,
  // starting at AStream.
  for (int k = AStream; N > 0 && k < streams.Count(); k += N) {
    if (streams[k].source_index >= 0)
      return &streams[k];
  }
  return nullptr;
}

int64_t InputFileLength(const TInputFile& input)
{
  const AVFormatContext* ic = input.ctx.get();
  // An unknown or non-positive duration gives AV_NOPTS_VALUE.
  if (ic->duration == AV_NOPTS_VALUE || ic->duration <= 0)
    return AV_NOPTS_VALUE;
  const int64_t origin = ic->start_time == AV_NOPTS_VALUE ? 0 : ic->start_time;
  const int64_t from = input.seek_point == AV_NOPTS_VALUE ? origin : input.seek_point;
  // The length runs from the seek point, else the start, to the end. Start 1 s, duration 10 s and
  // seek 4 s give 7 s, and a seek past the end gives 0.
  return std::max<int64_t>(origin + ic->duration - from, 0);
}

int64_t DecoderDelay(const TInputStream& ist)
{
  const AVRational rate = ist.st->avg_frame_rate;
  const bool decodedPictures = ist.decoding_needed && ist.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO;
  if (rate.num == 0 || decodedPictures)
    return 0;
  // The delay is has_b_frames frame durations in microseconds, so 2 frames at 25 fps give 80000.
  return int64_t(std::nearbyint(ist.dec_ctx->has_b_frames * 1000000.0 / av_q2d(rate)));
}

int TCustomFFmpeg::OpenDecoders()
{
  // A join opens a later input's decoders when its segment starts; that they
  // can be found is known now.
  for (int i = 0; i < Finput_streams.Count(); ++i) {
    if (!FJoinMode || Finput_streams[i].file_index == 0) {
      const int ret = InitInputStream(i);
      if (ret != 0)
        return ret;
      continue;
    }
    const int ret = Reporting([&] { return CheckDecoderFound(Finput_streams[i]); });
    if (ret < 0)
      return ret;
  }
  return 0;
}

int TCustomFFmpeg::InitInputStream(int AIndex)
{
  TInputStream& ist = Finput_streams[AIndex];
  if (ist.decoding_needed) {
    if (const int ret = Reporting([&] { return CheckDecoderFound(ist); }); ret < 0)
      return ret;
    // Packets reach the decoder in microseconds, so its packet time base says so.
    ist.dec_ctx->pkt_timebase = MicroSeconds;
    // Decoding uses automatic threading unless the options name a thread count.
    if (!av::av_dict_get(ist.opts.get(), "threads", nullptr, 0))
      av::av_dict_set(InOut(ist.opts), "threads", "auto", 0);
    TLibraryErrorLines refusal;
    // A failed opening becomes AVERROR(EINVAL), with the stream's file and index in the text.
    if (OpenCodec(ist.dec_ctx.get(), ist.avdec, ist.opts, false) < 0) {
      SetLastErrMsg(refusal.Explain(
          Format("Error while opening decoder for input stream #%d:%d", ist.file_index, ist.st->index)));
      return AVERROR(EINVAL);
    }
    RegisterOpenCodec(FDecoderList, &ist);
    // Leftover options are checked only after a successful opening.
    CheckLeftoverOptions(*this, ist.opts.get());
  }
  // Times taken from packet decoding times start the decoder's delay early.
  // Decoded pictures carry their own; a stream without any counts its
  // pictures from 0, so none falls before the start.
  ist.pts = -DecoderDelay(ist);
  // next_pts stays unknown until the first packet.
  ist.next_pts = AV_NOPTS_VALUE;
  ist.is_start = 1;
  return 0;
}

int TCustomFFmpeg::OpenEncoders()
{
  // In join mode, only the first segment's streams own encoders, and later segments share them.
  for (int k = 0; k < StreamsOwningEncoders(); ++k) {
    TOutputStream* ost = &Foutput_streams[k];
    if (!ost->encoding_needed)
      continue;
    const int ret = OpenEncoder(ost, k);
    if (ret != 0)
      return ret;
  }
  return 0;
}

int TCustomFFmpeg::OpenEncoder(TOutputStream* ost, int AIndex)
{
  TSharedEncoder& shared = *ost->shared;
  const AVMediaType type = shared.settings->codec_type;
  if (!shared.enc) {
    SetLastErrMsg(Format("Encoder (codec %s) not found for output stream #%d:%d (%s)",
                         av::avcodec_get_name(shared.settings->codec_id), ost->file_index, ost->index,
                         MediaTypeName(type).c_str()));
    return AVERROR(EINVAL);
  }
  const TOutputStream* model = FJoinMode ? JoinModelStream(Foutput_streams, Fnb_output_streams_join, AIndex) : ost;
  // The subtitle header is copied from the model's decoder into the settings, unless it already
  // has one, so CopyEncoderSettings can pass it to the fresh context.
  const AVCodecContext* dec = Finput_streams[model->source_index].dec_ctx.get();
  if (!shared.settings->subtitle_header && !CopySubtitleHeader(shared.settings.get(), dec)) {
    SetLastErrMsg("Out of memory for the subtitle header");
    return AVERROR(ENOMEM);
  }
  if (!av::av_dict_get(shared.opts.get(), "threads", nullptr, 0))
    av::av_dict_set(InOut(shared.opts), "threads", "auto", 0);
  // The codec id recorded here in join mode is applied by OpenSharedEncoder to every fresh
  // context.
  if (FJoinMode)
    shared.codec_id_join = shared.settings->codec_id;
  TLibraryErrorLines refusal;
  if (OpenSharedEncoder(ost) < 0) {
    // The encoder's own words say more than any guess of ours.
    SetLastErrMsg(refusal.Text().empty()
                      ? EncoderOpenErrorText(ost, type)
                      : refusal.Explain(Format("Error while opening encoder %s for output stream #%d:%d (%s)",
                                               shared.enc->name, ost->file_index, ost->index,
                                               MediaTypeName(type).c_str())));
    return AVERROR(EINVAL);
  }
  RegisterOpenCodec(FEncoderList, ost);
  SetStreamFromEncoder(shared, type);
  return 0;
}

std::string EncoderOpenErrorText(const TOutputStream* ost, AVMediaType AType)
{
  return Format("Error while opening encoder for output stream #%d:%d (%s) - maybe incorrect parameters such as "
                "bit_rate, rate, width or height. Please check error log message(reported by FFLogger) to find "
                "out more detail information.",
                ost->file_index, ost->index, MediaTypeName(AType).c_str());
}

void TCustomFFmpeg::SetStreamFromEncoder(TSharedEncoder& shared, AVMediaType AType)
{
  // The muxer learns the encoder's parameters and time base.
  av::avcodec_parameters_from_context(shared.st->codecpar, shared.enc_ctx.get());
  shared.st->time_base = shared.enc_ctx->time_base;
  if (AType == AVMEDIA_TYPE_VIDEO)
    shared.st->avg_frame_rate = shared.enc_ctx->framerate;
  // A nonzero bit rate under 1000, such as 128, draws the warning.
  if (shared.enc_ctx->bit_rate != 0 && shared.enc_ctx->bit_rate < 1000)
    GlobalLogger()->Log(this, llWarning,
                        "The bitrate parameter is set too low. It takes bits/s as argument, not kbits/s");
  // Fextra_size adds up the extradata sizes of the opened encoders.
  Fextra_size += shared.enc_ctx->extradata_size;
}

int TCustomFFmpeg::OpenSharedEncoder(TOutputStream* ost)
{
  TSharedEncoder& shared = *ost->shared;
  // A drained encoder cannot be reopened: each opening gets a fresh context.
  shared.enc_ctx.reset(av::avcodec_alloc_context3(shared.enc));
  if (!shared.enc_ctx)
    return AVERROR(ENOMEM);
  int ret = CopyEncoderSettings(shared.enc_ctx.get(), shared.settings.get());
  if (ret < 0)
    return ret;
  // A join's recorded codec id overrides the id copied from the settings.
  if (shared.codec_id_join != AV_CODEC_ID_NONE)
    shared.enc_ctx->codec_id = shared.codec_id_join;
  // The opening consumes the entries it knows: it gets a copy, the full set stays.
  TDictionaryPtr opts = CopyDictionary(shared.opts.get());
  ret = OpenCodec(shared.enc_ctx.get(), shared.enc, opts, true);
  // Leftovers are checked only when the opening succeeded.
  if (ret >= 0)
    CheckLeftoverOptions(*this, opts.get());
  return ret;
}


void TCustomFFmpeg::DiscardUnreadPrograms()
{
  for (int i = 0; i < Finput_files.Count(); ++i) {
    AVFormatContext* ic = Finput_files[i].ctx.get();
    // Each program is discarded whole unless at least one of its streams is kept. Its stream
    // numbers are offsets from the file's first input-stream index.
    for (unsigned p = 0; p < ic->nb_programs; ++p) {
      AVProgram* program = ic->programs[p];
      program->discard = AVDISCARD_ALL;
      for (unsigned s = 0; s < program->nb_stream_indexes; ++s) {
        if (!Finput_streams[Finput_files[i].ist_index + int(program->stream_index[s])].discard) {
          program->discard = AVDISCARD_DEFAULT;
          break;
        }
      }
    }
  }
}

int TCustomFFmpeg::InitBitstreamFilters()
{
  for (int k = 0; k < Foutput_streams.Count(); ++k) {
    TSharedEncoder& shared = *Foutput_streams[k].shared;
    // Streams without a filter are skipped, as are filters whose input type is already set,
    // meaning they were initialised before.
    if (!shared.bsf || shared.bsf->par_in->codec_type != AVMEDIA_TYPE_UNKNOWN)
      continue;
    int ret = av::avcodec_parameters_copy(shared.bsf->par_in, shared.st->codecpar);
    if (ret >= 0) {
      shared.bsf->time_base_in = shared.st->time_base;
      ret = av::av_bsf_init(shared.bsf.get());
    }
    if (ret < 0) {
      SetLastErrMsg(ErrorText(Format("Error initializing the bitstream filters of output stream #%d:%d",
                                     Foutput_streams[k].file_index, Foutput_streams[k].index),
                              ret));
      return ret;
    }
    // The muxer gets the filter's output parameters and time base in place of the encoder's. The
    // result of this copy is not checked.
    av::avcodec_parameters_copy(shared.st->codecpar, shared.bsf->par_out);
    shared.st->time_base = shared.bsf->time_base_out;
  }
  return 0;
}

int TCustomFFmpeg::WriteHeaders()
{
  int ret = 0;
  // In join mode the run writes only the first output file.
  for (int i = 0; i < OutputFilesOfRun() && ret == 0; ++i) {
    TOutputFile& of = Foutput_files[i];
    // The interrupt callback is set before the file is opened, so the opening can be interrupted
    // too.
    of.ctx->interrupt_callback = FWriteCallback;
    // The file is made only now, when the run starts; it says its reason.
    if ((ret = OpenOutputIO(of)) < 0)
      break;
    TDictionaryPtr opts = CopyDictionary(of.opts.get());
    TLibraryErrorLines refusal;
    // A later input's chapters wait for the start of their segment where the
    // muxer writes chapters it did not have at its header at its end.
    const unsigned chapters = of.ctx->nb_chapters;
    // The chapter count is hidden during the header write and restored right after, so these
    // muxers add the chapters at the end.
    const bool chaptersAtEnd = of.chapters_input > 0 && WritesLateChapters(of.ctx->oformat);
    if (chaptersAtEnd)
      of.ctx->nb_chapters = 0;
    int r;
    {
      const TBlockingCall writing(*this, true, i);
      r = av::avformat_write_header(of.ctx, InOut(opts));
    }
    if (chaptersAtEnd)
      of.ctx->nb_chapters = chapters;
    // A trailer is due only for a file whose header was written.
    of.trailer_due = r >= 0;
    if (r < 0) {
      const std::string text = Format("Could not write header for output file #%d (incorrect codec parameters ?)", i);
      SetLastErrMsg(MuxerFailureText(of.ctx, refusal.Explain(text, r)));
      return r;
    }
  }
  return ret;
}

void TCustomFFmpeg::DumpStreamMapping()
{
  for (int i = 0; i < OutputFilesOfRun(); ++i)
    av::av_dump_format(Foutput_files[i].ctx, i, OutputFileName(Foutput_files[i]).c_str(), 1);

  GlobalLogger()->Log(this, llInfo, "Stream mapping:");
  for (int i = 0; i < Foutput_streams.Count(); ++i) {
    TOutputStream& ost = Foutput_streams[i];
    // In join mode every stream is shown as belonging to file 0.
    const int fileNo = FJoinMode ? 0 : ost.file_index;
    const AVMediaType type = ost.shared->st->codecpar->codec_type;
    if (!ost.attachment_filename.empty()) {
      GlobalLogger()->LogFmt(this, llInfo, "  File %s -> Stream #%d:%d", ost.attachment_filename.c_str(),
                             fileNo, ost.index);
      continue;
    }
    if (ost.source_index < 0) {
      GlobalLogger()->LogFmt(this, llInfo, "  (none) -> Stream #%d:%d (%s)", fileNo, ost.index,
                             MediaTypeName(type).c_str());
      continue;
    }
    const TInputStream& ist = Finput_streams[ost.source_index];
    std::string line = Format("  Stream #%d:%d -> #%d:%d", ist.file_index, ist.st->index, fileNo, ost.index);
    if (ost.audio_channels_mapped > 0) {
      line += " [ch:";
      for (int c = 0; c < ost.audio_channels_mapped; ++c)
        line += ost.audio_channels_map[c] == -1 ? std::string(" M") : Format(" %d", ost.audio_channels_map[c]);
      line += "]";
    }
    // The sync source is shown only when it differs from the stream's own input.
    if (ost.sync_ist && ost.sync_ist != &ist)
      line += Format(" [sync #%d:%d]", ost.sync_ist->file_index, ost.sync_ist->st->index);
    if (ost.stream_copy)
      line += " (copy)";
    else
      line += Format(" (%s -> %s)", ist.avdec ? ist.avdec->name : "?",
                     ost.shared->enc ? ost.shared->enc->name : "?");
    line += Format(" (%s)", MediaTypeName(type).c_str());
    GlobalLogger()->Log(this, llInfo, line);
  }
}

bool TCustomFFmpeg::AllOutputsRtp()
{
  for (int i = 0; i < OutputFilesOfRun(); ++i) {
    if (std::strcmp(Foutput_files[i].ctx->oformat->name, "rtp") != 0)
      return false;
  }
  return true;
}

int TCustomFFmpeg::OutputFilesOfRun() const
{
  // In join mode at most one output file takes part in the run.
  return FJoinMode ? std::min(1, Foutput_files.Count()) : Foutput_files.Count();
}

int TCustomFFmpeg::StreamsOwningEncoders() const
{
  // In join mode only the first segment's streams, at most the stream count, own encoders.
  return FJoinMode ? std::min(Fnb_output_streams_join, Foutput_streams.Count()) : Foutput_streams.Count();
}
