// Creating output streams: the encoder choice, the options common to every
// stream and those of each media type, written into the stream's shared
// encoder record, and the stream ids of "-streamid".
#include <algorithm>
#include <cstring>

#include "binding/FFLog.h"
#include "binding/MyUtils.h"
#include "engine/OptionValues.h"
#include "engine/StreamOptions.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"

namespace {

bool IsBlank(char c)
{
  // Matches the isspace blanks of the C locale: space, plus '\t' through '\r' (tab, newline,
  // vertical tab, form feed and carriage return).
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// A decimal int at text[pos] as "%d" reads it (blanks first, a sign, at
// least one digit); pos moves past it. False when there is none.
bool ScanInt(const std::string& text, size_t& pos, int& value)
{
  size_t i = pos;
  while (i < text.size() && IsBlank(text[i]))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  // A sign with no digit after it fails, and pos is left unchanged.
  if (i >= text.size() || text[i] < '0' || text[i] > '9')
    return false;
  int64_t v = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    // The magnitude is capped at INT_MAX + 1, so a long digit run cannot overflow int64_t, and
    // "-2147483648" still reaches INT_MIN exactly; "99999999999" stops at 2147483648 and is then
    // clamped to INT_MAX.
    v = std::min<int64_t>(v * 10 + (text[i] - '0'), int64_t(INT_MAX) + 1);
    ++i;
  }
  v = negative ? -v : v;
  value = int(std::clamp<int64_t>(v, INT_MIN, INT_MAX));
  // pos moves only on success, so a caller can test for the next character right after the number.
  pos = i;
  return true;
}

// atoi: the number at text[pos], 0 when there is none.
int LeadingInt(const std::string& text, size_t pos)
{
  int value = 0;
  return ScanInt(text, pos, value) ? value : 0;
}

// Always returns at least one part. An empty text gives one empty string, and adjacent separators
// give empty parts: "a,,b" split at ',' gives "a", "", "b".
std::vector<std::string> SplitAt(const std::string& text, char separator)
{
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    const size_t next = text.find(separator, start);
    parts.push_back(text.substr(start, next == std::string::npos ? std::string::npos : next - start));
    if (next == std::string::npos)
      return parts;
    start = next + 1;
  }
}

// "-force_key_frames": the times in microseconds into the shared record,
// their count into ost. A time that does not parse raises the parser's
// exception.
void ParseForcedKeyFrames(const std::string& AText, TOutputStream* ost)
{
  // Each entry is the text between two commas.
  const std::vector<std::string> times = SplitAt(AText, ',');
  std::vector<int64_t> pts;
  pts.reserve(times.size());
  for (const std::string& t : times)
    pts.push_back(ParseTimeOption("force_key_frames", t, true));
  // The new list replaces any earlier one, and forced_kf_count always equals its size.
  ost->shared->forced_kf_pts = std::move(pts);
  ost->forced_kf_count = int(ost->shared->forced_kf_pts.size());
}

// "-bsf": the comma-separated names as one chain in shared.bsf.
void SetUpBitstreamFilters(TSharedEncoder& shared, const char* ANames)
{
  // Each name is checked on its own, so the message names the bad one.
  TBsfListPtr list(av::av_bsf_list_alloc());
  if (!list)
    throw FFmpegException("Could not allocate the bitstream filter list.");
  for (const std::string& name : SplitAt(ANames, ',')) {
    // Looking each name up before appending it lets an unknown name get its own message instead of
    // the append's more general failure.
    if (!av::av_bsf_get_by_name(name.c_str()))
      throw FFmpegException(Format("Unknown bitstream filter \"%s\"", Shown(name).c_str()));
    if (av::av_bsf_list_append2(list.get(), name.c_str(), nullptr) < 0)
      throw FFmpegException(Format("Could not allocate the bitstream filter \"%s\".", name.c_str()));
  }
  // av_bsf_list_finalize consumes the list and writes the resulting single filter, or chain, into
  // shared.bsf.
  if (av::av_bsf_list_finalize(InOut(list), InOut(shared.bsf)) < 0)
    throw FFmpegException(Format("Could not set up the bitstream filters \"%s\".", ANames));
}

// "-rc_override": "start,end,q" groups separated by "/".
void ParseRcOverride(AVCodecContext* c, const std::string& AText)
{
  const std::vector<std::string> groups = SplitAt(AText, '/');
  for (size_t i = 0; i < groups.size(); ++i) {
    const std::string& g = groups[i];
    size_t pos = 0;
    int start = 0, end = 0, q = 0;
    // Each group must start with exactly int ',' int ',' int. ScanInt accepts blanks before each
    // number, and any text after q is ignored. For example, "0,100,2/101,200,-50" gives two
    // entries.
    if (!ScanInt(g, pos, start) || pos >= g.size() || g[pos++] != ',' || !ScanInt(g, pos, end) ||
        pos >= g.size() || g[pos++] != ',' || !ScanInt(g, pos, q))
      throw FFmpegException("error parsing rc_override");
    // The array grows by one entry for each group. rc_override_count is updated after each entry
    // is filled, so the count matches the filled entries even if a later group throws.
    void* grown = av::av_realloc_array(c->rc_override, i + 1, sizeof(RcOverride));
    if (!grown)
      throw FFmpegException("Could not allocate memory for rc_override.");
    c->rc_override = static_cast<RcOverride*>(grown);
    RcOverride& entry = c->rc_override[i];
    entry.start_frame = start;
    entry.end_frame = end;
    // A positive q is a fixed quantizer. Zero or a negative value is a quality factor in percent:
    // q = -50 gives qscale 0 and quality_factor 0.5.
    if (q > 0) {
      entry.qscale = q;
      entry.quality_factor = 1.0f;
    } else {
      entry.qscale = 0;
      entry.quality_factor = -q / 100.0f;
    }
    c->rc_override_count = int(i + 1);
  }
}

// "-intra_matrix", "-inter_matrix": 64 coefficients separated by commas.
void ParseMatrixCoeffs(uint16_t* ADest, const std::string& AText)
{
  // ADest must hold 64 entries. Each coefficient is read by atoi rules, so an empty field gives 0,
  // and text after the 64th coefficient is ignored. Fewer than 63 commas throws, naming the last
  // index read: for "8,16", coefficient 1 is read and then no comma follows.
  size_t pos = 0;
  for (int i = 0;; ++i) {
    ADest[i] = static_cast<uint16_t>(LeadingInt(AText, pos));
    if (i == 63)
      return;
    const size_t comma = AText.find(',', pos);
    if (comma == std::string::npos)
      throw FFmpegException(Format("Syntax error in matrix \"%s\" at coeff %d", AText.c_str(), i));
    pos = comma + 1;
  }
}

}  // namespace

// Steps run in this order: records, codec type on the stream, encoder choice, codec options, and
// then the unopened settings context. The per-type setters called afterwards write into that
// context.
TOutputStream* TCustomFFmpeg::NewOutputStream(TOptionsContext& o, AVFormatContext* oc, AVMediaType AType)
{
  TOutputStream& ost = AddOutputStreamRecords(o, oc);
  TSharedEncoder& shared = *ost.shared;
  AVStream* st = shared.st;

  // The muxer and the join's stream choice read kind and codec from the stream.
  st->codecpar->codec_type = AType;
  ChooseEncoder(o, oc, &ost);

  // When no encoder was chosen, no codec options are filtered, and avcodec_alloc_context3 gets a
  // null codec, which gives a context with generic defaults.
  if (shared.enc)
    shared.opts = FilterCodecOptions(FOptions.codec_opts.get(), shared.enc, oc, st);

  // Never opened: every setting goes here until the encoder is opened from it.
  shared.settings.reset(av::avcodec_alloc_context3(shared.enc));
  if (!shared.settings)
    RaiseError("Could not allocate the encoder settings.");
  shared.settings->codec_type = AType;
  // The settings take the codec id held in the stream's codecpar after ChooseEncoder.
  shared.settings->codec_id = st->codecpar->codec_id;

  // INT64_MAX means no frame limit unless a per-stream max_frames value matches.
  ost.max_frames = INT64_MAX;
  MatchPerStreamOption(o.max_frames, oc, st, ost.max_frames);
  if (const char* bsfs = MatchedText(o.bitstream_filters, oc, st))
    SetUpBitstreamFilters(shared, bsfs);
  SetCommonEncoderOptions(o, oc, shared);

  // sws_flags stays 0 when no scaler options are set.
  ost.sws_flags = 0;
  if (FOptions.sws_opts)
    av::av_opt_get_int(FOptions.sws_opts.get(), "sws_flags", 0, &ost.sws_flags);
  return &ost;
}

TOutputStream& TCustomFFmpeg::AddOutputStreamRecords(const TOptionsContext& o, AVFormatContext* oc)
{
  AVStream* st = av::avformat_new_stream(oc, nullptr);
  if (!st)
    RaiseError("Could not alloc stream.");

  // avformat_new_stream appends, so the new stream's index is nb_streams - 1. "-streamid" values
  // are indexed by that position, and streams past the end of the map keep the default id.
  const int idx = int(oc->nb_streams) - 1;
  if (idx < int(o.streamid_map.size()))
    st->id = o.streamid_map[size_t(idx)];

  TSharedEncoder& shared = Fshared_encoders.Add();
  shared.st = st;
  TOutputStream& ost = Foutput_streams.Add();
  // file_index is the number of output files so far, which equals the index of the file being
  // built if it is added after its streams.
  ost.file_index = Foutput_files.Count();
  ost.index = idx;
  ost.shared = &shared;
  // AV_NOPTS_VALUE marks that no packet has been written yet.
  ost.last_dts = AV_NOPTS_VALUE;
  return ost;
}

void TCustomFFmpeg::SetCommonEncoderOptions(const TOptionsContext& o, AVFormatContext* oc, TSharedEncoder& shared)
{
  AVCodecContext* c = shared.settings.get();
  if (const char* codecTag = MatchedText(o.codec_tags, oc, shared.st))
    c->codec_tag = ParseCodecTag(codecTag);

  // -1 marks that no qscale matched; a matched 0 still sets the flag. For qscale 2.5,
  // global_quality is int(118 * 2.5) = 295.
  double qscale = -1.0;
  MatchPerStreamOption(o.qscale, oc, shared.st, qscale);
  if (qscale >= 0) {
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = int(FF_QP2LAMBDA * qscale);
  } else if (Fsame_quant) {
    // Decoders report no picture quality any more: with a fixed quantizer
    // and quality 0 the encoder would take its smallest quantizer and write
    // huge files, so the bit rate rules instead.
    LogSameQuantOnce();
  }

  // A muxer that wants codec headers once, in the container, makes the encoder emit a global
  // header.
  if (oc->oformat->flags & AVFMT_GLOBALHEADER)
    c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
}

TOutputStream* TCustomFFmpeg::NewVideoStream(TOptionsContext& o, AVFormatContext* oc)
{
  TOutputStream* ost = NewOutputStream(o, oc, AVMEDIA_TYPE_VIDEO);
  AVStream* st = ost->shared->st;
  MatchPerStreamOption(o.copy_initial_nonkeyframes, oc, st, ost->copy_initial_nonkeyframes);
  // A stream copy takes only copy_initial_nonkeyframes; the picture, coding, key-frame, rate,
  // field-order and filter settings are skipped.
  if (ost->stream_copy)
    return ost;

  SetVideoPictureOptions(o, oc, ost);
  SetVideoCodingOptions(o, oc, ost);

  if (const char* text = MatchedText(o.forced_key_frames, oc, st))
    ParseForcedKeyFrames(text, ost);

  MatchPerStreamOption(o.force_fps, oc, st, ost->force_fps);
  // -1 means unset unless a value matches.
  ost->top_field_first = -1;
  MatchPerStreamOption(o.top_field_first, oc, st, ost->top_field_first);

  if (const char* text = MatchedText(o.filters, oc, st))
    ost->avfilter = text;
  return ost;
}

void TCustomFFmpeg::SetVideoPictureOptions(const TOptionsContext& o, AVFormatContext* oc, TOutputStream* ost)
{
  AVStream* st = ost->shared->st;
  AVCodecContext* c = ost->shared->settings.get();
  // The rate goes to ost->frame_rate, not into the settings.
  if (const char* text = MatchedText(o.frame_rates, oc, st);
      text && av::av_parse_video_rate(&ost->frame_rate, text) < 0)
    RaiseErrorFmt("Invalid framerate value: %s", Shown(text).c_str());

  if (const char* text = MatchedText(o.frame_sizes, oc, st);
      text && av::av_parse_video_size(&c->width, &c->height, text) < 0)
    RaiseErrorFmt("Invalid frame size: %s.", Shown(text).c_str());

  if (const char* text = MatchedText(o.frame_aspect_ratios, oc, st))
    ost->frame_aspect_ratio = float(ParseFrameAspectRatio(text));

  c->bits_per_raw_sample = Fframe_bits_per_raw_sample;

  if (const char* text = MatchedText(o.frame_pix_fmts, oc, st)) {
    c->pix_fmt = av::av_get_pix_fmt(text);
    if (c->pix_fmt == AV_PIX_FMT_NONE)
      RaiseErrorFmt("Unknown pixel format requested: %s.", Shown(text).c_str());
  }
  // The stream takes the settings' sample aspect ratio as it stands now, since the aspect option
  // is stored only in ost->frame_aspect_ratio.
  st->sample_aspect_ratio = c->sample_aspect_ratio;
}

void TCustomFFmpeg::SetVideoCodingOptions(const TOptionsContext& o, AVFormatContext* oc, TOutputStream* ost)
{
  const AVStream* st = ost->shared->st;
  AVCodecContext* c = ost->shared->settings.get();
  // A GOP size of 0 makes every picture an intra picture.
  if (Fintra_only)
    c->gop_size = 0;

  // The context frees its own matrices and overrides.
  if (const char* text = MatchedText(o.intra_matrices, oc, st)) {
    // The buffer is zeroed, so any coefficient that is not parsed stays 0.
    c->intra_matrix = static_cast<uint16_t*>(av::av_mallocz(sizeof(uint16_t) * 64));
    if (!c->intra_matrix)
      RaiseError("Could not allocate memory for intra matrix.");
    ParseMatrixCoeffs(c->intra_matrix, text);
  }
  if (const char* text = MatchedText(o.inter_matrices, oc, st)) {
    c->inter_matrix = static_cast<uint16_t*>(av::av_mallocz(sizeof(uint16_t) * 64));
    if (!c->inter_matrix)
      RaiseError("Could not allocate memory for inter matrix.");
    ParseMatrixCoeffs(c->inter_matrix, text);
  }

  if (const char* text = MatchedText(o.rc_overrides, oc, st))
    ParseRcOverride(c, text);

  // With no occupancy set, it becomes three quarters of the buffer: rc_buffer_size 1000000 gives
  // 750000, and no buffer size leaves both at 0.
  if (c->rc_initial_buffer_occupancy == 0)
    c->rc_initial_buffer_occupancy = c->rc_buffer_size * 3 / 4;
  // The context stores the DC precision minus 8, so 8 bits gives 0 and 10 bits gives 2.
  c->intra_dc_precision = Fintra_dc_precision - 8;

  if (Fdo_psnr)
    c->flags |= AV_CODEC_FLAG_PSNR;
  // Fdo_pass is a bit set: 1 is the first pass, 2 the second, and 3 sets both flags.
  if (Fdo_pass & 1)
    c->flags |= AV_CODEC_FLAG_PASS1;
  if (Fdo_pass & 2)
    c->flags |= AV_CODEC_FLAG_PASS2;
}

TOutputStream* TCustomFFmpeg::NewAudioStream(TOptionsContext& o, AVFormatContext* oc, int ASourceIndex)
{
  TOutputStream* ost = NewOutputStream(o, oc, AVMEDIA_TYPE_AUDIO);
  AVStream* st = ost->shared->st;
  AVCodecContext* c = ost->shared->settings.get();
  c->codec_type = AVMEDIA_TYPE_AUDIO;
  ost->source_index = ASourceIndex;

  if (!ost->stream_copy) {
    int channels = 0;
    MatchPerStreamOption(o.audio_channels, oc, st, channels);
    // A count of 0 or less leaves the layout already in the settings.
    if (channels > 0) {
      // A count only; the layout is settled when the encoder is set up.
      av::av_channel_layout_uninit(&c->ch_layout);
      c->ch_layout.order = AV_CHANNEL_ORDER_UNSPEC;
      c->ch_layout.nb_channels = channels;
    }
    const char* sampleFmt = nullptr;
    // sampleFmt stays null when no value matches, and the settings' format is then kept.
    MatchPerStreamOption(o.sample_fmts, oc, st, sampleFmt);
    if (sampleFmt) {
      c->sample_fmt = av::av_get_sample_fmt(sampleFmt);
      if (c->sample_fmt == AV_SAMPLE_FMT_NONE)
        RaiseErrorFmt("Invalid sample format \"%s\"", sampleFmt);
    }
    MatchPerStreamOption(o.audio_sample_rate, oc, st, c->sample_rate);
    ost->rematrix_volume = 1.0f;
    MatchPerStreamOption(o.rematrix_volume, oc, st, ost->rematrix_volume);
  }

  // ist is null when the source index is negative or out of range. In that case, only maps with
  // channel_idx -1 match on the input side.
  const TInputStream* ist =
      ASourceIndex >= 0 && ASourceIndex < Finput_streams.Count() ? &Finput_streams[ASourceIndex] : nullptr;
  // Each matching map entry is appended in option order. -1 in ofile_idx or ostream_idx matches
  // any output file or stream.
  for (const TAudioChannelMap& map : o.audio_channel_maps) {
    const bool inputMatches =
        map.channel_idx == -1 ||
        (ist && ist->file_index == map.file_idx && ist->st->index == map.stream_idx);
    const bool outputMatches = (map.ofile_idx == -1 || map.ofile_idx == ost->file_index) &&
                               (map.ostream_idx == -1 || map.ostream_idx == st->index);
    if (!inputMatches || !outputMatches)
      continue;
    // The map is a fixed array, so a match beyond its size raises an error instead of writing past
    // the end.
    if (ost->audio_channels_mapped == int(std::size(ost->audio_channels_map)))
      RaiseErrorFmt("Max channel mapping for output %d.%d reached", ost->file_index, st->index);
    ost->audio_channels_map[ost->audio_channels_mapped++] = map.channel_idx;
  }
  return ost;
}

TOutputStream* TCustomFFmpeg::NewDataStream(TOptionsContext& o, AVFormatContext* oc)
{
  TOutputStream* ost = NewOutputStream(o, oc, AVMEDIA_TYPE_DATA);
  // Data streams can only be copied, so encoding one is refused here, after the records were
  // created.
  if (!ost->stream_copy)
    RaiseError("Data stream encoding not supported yet (only streamcopy)");
  return ost;
}

TOutputStream* TCustomFFmpeg::NewAttachmentStream(TOptionsContext& o, AVFormatContext* oc)
{
  TOutputStream* ost = NewOutputStream(o, oc, AVMEDIA_TYPE_ATTACHMENT);
  // Attachments are always copied, whatever the options chose.
  ost->stream_copy = 1;
  return ost;
}

TOutputStream* TCustomFFmpeg::NewSubtitleStream(TOptionsContext& o, AVFormatContext* oc)
{
  TOutputStream* ost = NewOutputStream(o, oc, AVMEDIA_TYPE_SUBTITLE);
  ost->shared->settings->codec_type = AVMEDIA_TYPE_SUBTITLE;
  return ost;
}
