// Opening the output file: its context, the streams chosen automatically or
// by "-map", attachments, the output-file entry, the file itself, chapters
// and metadata; and the join set-up, which adds one segment of streams per
// further input, all on the first segment's shared encoders and context.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <vector>

#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "binding/ProtocolNames.h"
#include "binding/UnicodeProtocol.h"
#include "engine/TranscodeInit.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"

namespace {

// Muxers that refuse an attachment without a "mimetype" tag (matroska).
bool WantsMimeType(const AVOutputFormat* format)
{
  return std::strstr(format->name, "matroska") != nullptr;
}

std::string MimeTypeOf(const std::string& fileName)
{
  static const struct {
    const char* ext;
    const char* mime;
  } types[] = {
      {"jpg", "image/jpeg"},  {"jpeg", "image/jpeg"}, {"png", "image/png"},   {"gif", "image/gif"},
      {"bmp", "image/bmp"},   {"webp", "image/webp"}, {"ttf", "application/x-truetype-font"},
      {"otf", "application/vnd.ms-opentype"},         {"txt", "text/plain"},  {"xml", "text/xml"},
  };
  const size_t dot = fileName.find_last_of('.');
  if (dot != std::string::npos) {
    std::string ext = fileName.substr(dot + 1);
    for (char& ch : ext)
      ch = (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch;
    for (const auto& t : types) {
      if (ext == t.ext)
        return t.mime;
    }
  }
  return "application/octet-stream";
}

// The attached file's stored name: after the last "/", else after the last
// "\", else the whole name.
std::string AttachmentStoredName(const std::string& name)
{
  size_t cut = name.find_last_of('/');
  if (cut == std::string::npos)
    cut = name.find_last_of('\\');
  return cut == std::string::npos ? name : name.substr(cut + 1);
}

// The dictionary a metadata map side names in ctx; null with the kind of
// index that is out of range in what.
AVDictionary** MetadataOf(AVFormatContext* ctx, const TMetadataMap& side, const char*& what)
{
  switch (side.type_) {
    case 's':
      what = "stream";
      return side.index >= 0 && side.index < int(ctx->nb_streams) ? &ctx->streams[side.index]->metadata : nullptr;
    case 'c':
      what = "chapter";
      return side.index >= 0 && side.index < int(ctx->nb_chapters) ? &ctx->chapters[side.index]->metadata
                                                                    : nullptr;
    case 'p':
      what = "program";
      return side.index >= 0 && side.index < int(ctx->nb_programs) ? &ctx->programs[side.index]->metadata
                                                                   : nullptr;
    default:
      return &ctx->metadata;
  }
}

int StreamCount(const AVFormatContext* ctx)
{
  return int(ctx->nb_streams);
}

// A kind that "-vn", "-an", "-sn" or "-dn" leaves out.
bool TypeDisabled(const TOptionsContext& o, AVMediaType AType)
{
  return (AType == AVMEDIA_TYPE_SUBTITLE && o.subtitle_disable) ||
         (AType == AVMEDIA_TYPE_AUDIO && o.audio_disable) || (AType == AVMEDIA_TYPE_VIDEO && o.video_disable) ||
         (AType == AVMEDIA_TYPE_DATA && o.data_disable);
}

// Whether "-map" names input AInputIndex (a negative map names it too).
bool MapNamesInput(const TOptionsContext& o, int AInputIndex)
{
  return std::any_of(o.stream_maps.begin(), o.stream_maps.end(),
                     [&](const TStreamMap& map) { return map.file_index == AInputIndex; });
}

constexpr AVRational MicroSeconds = {1, AV_TIME_BASE};

// The chapters of the input that lie in the output's time window, moved to
// its time line, on which the input's time 0 falls at ASegmentStart
// (microseconds). 0, or AVERROR(ENOMEM).
int CopyChapters(const TInputFile* AInputFile, TOutputFile* AOutputFile, bool ACopyMetadata, int64_t ASegmentStart)
{
  AVFormatContext* is = AInputFile->ctx.get();
  AVFormatContext* os = AOutputFile->ctx;
  for (unsigned i = 0; i < is->nb_chapters; ++i) {
    const AVChapter* in = is->chapters[i];
    const int64_t ts_off = av::av_rescale_q(AOutputFile->start_time - AInputFile->ts_offset - ASegmentStart,
                                            MicroSeconds, in->time_base);
    const int64_t rt = AOutputFile->recording_time == INT64_MAX
                           ? INT64_MAX
                           : av::av_rescale_q(AOutputFile->recording_time, MicroSeconds, in->time_base);
    if (in->end < ts_off)
      continue;
    if (rt != INT64_MAX && in->start > rt + ts_off)
      break;

    TAVMemoryPtr<AVChapter> out(static_cast<AVChapter*>(av::av_mallocz(sizeof(AVChapter))));
    if (!out)
      return AVERROR(ENOMEM);
    out->id = in->id;
    out->time_base = in->time_base;
    out->start = std::max<int64_t>(0, in->start - ts_off);
    out->end = std::min(rt, in->end - ts_off);
    TDictionaryPtr metadata = ACopyMetadata ? CopyDictionary(in->metadata) : nullptr;

    void* grown = av::av_realloc_array(os->chapters, os->nb_chapters + 1, sizeof(AVChapter*));
    if (!grown)
      return AVERROR(ENOMEM);
    os->chapters = static_cast<AVChapter**>(grown);
    // The context frees its chapters with their metadata.
    out->metadata = metadata.release();
    os->chapters[os->nb_chapters++] = out.release();
  }
  return 0;
}

// How long an input lasts on the join's time line, from its time 0 to the
// end of its file; 0 when its length is unknown.
int64_t ExpectedSegmentLength(const TInputFile& AInput)
{
  const AVFormatContext* ic = AInput.ctx.get();
  if (ic->duration == AV_NOPTS_VALUE)
    return 0;
  const int64_t first = ic->start_time == AV_NOPTS_VALUE ? 0 : ic->start_time;
  return std::max<int64_t>(0, first + ic->duration + AInput.ts_offset);
}

std::string SizeText(const AVCodecParameters* par)
{
  return Format("%dx%d", par->width, par->height);
}

std::string PixelFormatText(const AVCodecParameters* par)
{
  const char* name = av::av_get_pix_fmt_name(AVPixelFormat(par->format));
  return name ? name : "none";
}

std::string SampleFormatText(const AVCodecParameters* par)
{
  const char* name = av::av_get_sample_fmt_name(AVSampleFormat(par->format));
  return name ? name : "none";
}

std::string LayoutText(const AVCodecParameters* par)
{
  char text[128] = {};
  if (av::av_channel_layout_describe(&par->ch_layout, text, sizeof text) < 0)
    return Format("%d channels", par->ch_layout.nb_channels);
  return text;
}

bool MovFamily(const AVOutputFormat* format)
{
  const std::string name = format->name;
  for (const char* mov : {"mov", "mp4", "ipod", "3gp", "3g2", "psp", "ismv", "f4v"}) {
    if (name == mov)
      return true;
  }
  return false;
}

// Why a gap in a copied stream's times is lost in files of this format, or
// empty when they keep it: a file without times; a sound file or avi, whose
// sound is its samples in a row; mov's family, whose sound of fixed-size
// samples (PCM) is counted, not timed.
std::string TimesNotKept(const AVOutputFormat* format, const AVCodecParameters* par)
{
  const std::string name = format->name;
  if (format->flags & AVFMT_NOTIMESTAMPS)
    return name + " files keep no times";
  if (par->codec_type != AVMEDIA_TYPE_AUDIO)
    return "";
  for (const char* sound : {"wav", "w64", "aiff", "caf"}) {
    if (name == sound)
      return name + " files keep no times";
  }
  if (name == "avi")
    return "avi files keep no times of sound";
  const bool counted = av::av_get_bits_per_sample(par->codec_id) > 0 && par->frame_size <= 1;
  if (MovFamily(format) && counted)
    return name + " files keep no times of " + av::avcodec_get_name(par->codec_id) + " sound";
  return "";
}

// One input stream over its whole input, in microseconds of the input's time
// line: where it is shown first, where its last packet ends, and how long its
// packets last together.
struct TStreamSpan {
  int64_t first = INT64_MAX;
  int64_t end = INT64_MIN;
  int64_t length = 0;

  bool Empty() const { return first == INT64_MAX; }
  void Note(const AVPacket& pkt, AVStream* st, int64_t offset)
  {
    const int64_t ts = pkt.pts != AV_NOPTS_VALUE ? pkt.pts : pkt.dts;
    // Sound by its samples where they can be counted: the file lays them
    // end to end, and a container's durations may be rounded.
    AVCodecParameters* par = st->codecpar;
    const int samples = par->codec_type == AVMEDIA_TYPE_AUDIO && par->sample_rate > 0
                            ? av::av_get_audio_frame_duration2(par, pkt.size)
                            : 0;
    const int64_t duration =
        samples > 0 ? int64_t(samples) * AV_TIME_BASE / par->sample_rate
                    : av::av_rescale_q(std::max<int64_t>(pkt.duration, 0), st->time_base, AVRational{1, AV_TIME_BASE});
    length += duration;
    if (ts == AV_NOPTS_VALUE)
      return;
    const int64_t at = av::av_rescale_q(ts, st->time_base, AVRational{1, AV_TIME_BASE}) + offset;
    first = std::min(first, at);
    end = std::max(end, at + duration);
  }
};

// Reads a join input through a second reader of its file, opened and cut as
// the run's was (seek), so that the run's own reads are not moved: each
// stream's span. 0, or the failing call's code.
int ReadStreamSpans(TCustomFFmpeg& task, int AInputIndex, const TInputFile& input, const AVIOInterruptCB& cb,
                    const std::atomic<bool>& broken, const std::function<void(AVFormatContext*)>& seek,
                    std::vector<TStreamSpan>& spans)
{
  const AVFormatContext* run = input.ctx.get();
  TIOContextPtr io;
  std::string error;
  if (const int r = OpenInputIO(UTF8ToFileName(run->url), &cb, task.FReadTimeout, io, error); r < 0)
    return r;
  TInputContextPtr ic(av::avformat_alloc_context());
  if (!ic)
    return AVERROR(ENOMEM);
  ic->interrupt_callback = cb;
  if (io) {
    ic->pb = io.get();
    ic->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  // The demuxer's own options as the run's reader has them (a raw input's rate).
  TDictionaryPtr options;
  char* text = nullptr;
  if (run->iformat->priv_class &&
      av::av_opt_serialize(run->priv_data, 0, AV_OPT_SERIALIZE_SKIP_DEFAULTS, &text, '=', ':') >= 0 && text)
    av::av_dict_parse_string(InOut(options), text, "=", ":", 0);
  av::av_free(text);
  int r;
  {
    const TCustomFFmpeg::TBlockingCall reading(task, false, AInputIndex);
    r = av::avformat_open_input(InOut(ic), run->url, run->iformat, InOut(options));
    if (r >= 0)
      r = av::avformat_find_stream_info(ic.get(), nullptr);
  }
  if (r < 0)
    return r;
  seek(ic.get());
  spans.assign(size_t(input.nb_streams), TStreamSpan());
  TPacketPtr pkt(av::av_packet_alloc());
  if (!pkt)
    return AVERROR(ENOMEM);
  for (;;) {
    task.PassPauseGate();
    if (broken)
      return AVERROR_EXIT;
    {
      const TCustomFFmpeg::TBlockingCall reading(task, false, AInputIndex);
      r = av::av_read_frame(ic.get(), pkt.get());
    }
    if (r == AVERROR_EOF)
      return 0;
    if (r < 0)
      return r;
    const int i = pkt->stream_index;
    if (i >= 0 && i < input.nb_streams && unsigned(i) < ic->nb_streams)
      spans[size_t(i)].Note(*pkt, ic->streams[i], input.ts_offset);
    av::av_packet_unref(pkt.get());
  }
}

// The first of streams from AFirstStream on of that kind with no source.
TOutputStream* FindUnboundStream(TRecordArray<TOutputStream>& streams, int AFirstStream, AVMediaType ACodecType)
{
  for (int i = AFirstStream; i < streams.Count(); ++i) {
    TOutputStream& ost = streams[i];
    if (ost.shared->st->codecpar->codec_type == ACodecType && ost.source_index < 0 &&
        ost.attachment_filename.empty())
      return &ost;
  }
  return nullptr;
}

// A line for each picture or sound stream of segment AInput that its input
// gives nothing (a sound mapped twice, a clip without sound): such a track
// stays silent or black there, which must not pass unnoticed.
std::vector<std::string> StreamsLeftUnfed(const TRecordArray<TOutputStream>& AStreams, int AInput, int N,
                                          const std::string& AName)
{
  std::vector<std::string> lines;
  for (int i = AInput * N; i < (AInput + 1) * N; ++i) {
    const TOutputStream& ost = AStreams[i];
    const AVMediaType type = ost.shared->st->codecpar->codec_type;
    if (ost.source_index >= 0 || (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO))
      continue;
    const bool sound = type == AVMEDIA_TYPE_AUDIO;
    bool givesKind = false;
    for (int k = AInput * N; k < (AInput + 1) * N; ++k)
      givesKind = givesKind || (AStreams[k].source_index >= 0 && AStreams[k].shared->st->codecpar->codec_type == type);
    const std::string gives = givesKind ? Format("fewer %s streams than the output has", sound ? "sound" : "picture")
                                        : std::string(sound ? "no sound" : "no picture");
    lines.push_back(Format("Output stream #0:%d (%s) gets nothing from input #%d (%s), which gives %s: its time there "
                           "is %s.",
                           ost.index, sound ? "sound" : "picture", AInput, AName.c_str(), gives.c_str(),
                           ost.stream_copy ? "left empty, as copied streams are not filled"
                           : sound         ? "silence"
                                           : "black"));
  }
  return lines;
}

// An input of a join (N streams a segment) that feeds no stream of its
// segment is filled for its length, with one log line; an input that feeds
// some has a warning for each picture or sound stream it leaves unfed. The
// refusal of the first input that feeds none and has no known length, with
// what the user can do, or empty.
std::string UnplacedJoinInput(TCustomFFmpeg& task, const TRecordArray<TInputFile>& inputs,
                              const TRecordArray<TOutputStream>& outputs, int N)
{
  // An input that feeds none of its segment's streams keeps its place in the
  // join's time: its segment is filled as any missing kind is (silence,
  // black). Only its length says how long; without one it cannot be placed.
  bool picture = false, sound = false;
  bool blackFill = false, silenceFill = false;  // copied streams are never filled
  for (int i = 0; i < N; ++i) {
    const TOutputStream& ost = outputs[i];
    const AVMediaType type = ost.shared->st->codecpar->codec_type;
    picture = picture || type == AVMEDIA_TYPE_VIDEO;
    sound = sound || type == AVMEDIA_TYPE_AUDIO;
    blackFill = blackFill || (type == AVMEDIA_TYPE_VIDEO && !ost.stream_copy);
    silenceFill = silenceFill || (type == AVMEDIA_TYPE_AUDIO && !ost.stream_copy);
  }
  const char* missing = picture && sound ? "neither picture nor sound"
                        : picture        ? "no picture"
                        : sound          ? "no sound"
                                         : "nothing";
  const std::string fills = blackFill && silenceFill ? "black and silence"
                            : blackFill              ? "black"
                            : silenceFill            ? "silence"
                                                     : "";
  for (int k = 0; k < inputs.Count(); ++k) {
    bool fed = false;
    for (int i = k * N; i < (k + 1) * N && !fed; ++i)
      fed = outputs[i].source_index >= 0;
    if (fed) {
      for (const std::string& line : StreamsLeftUnfed(outputs, k, N, task.InputFileName(k)))
        GlobalLogger()->Log(&task, llWarning, line);
      continue;
    }
    if (InputFileLength(inputs[k]) == AV_NOPTS_VALUE)
      return Format("Cannot join input #%d (%s): it gives the output %s, and it has no known length of its own to "
                    "fill%s%s. Remove it from the files to join.",
                    k, task.InputFileName(k).c_str(), missing, fills.empty() ? "" : " with ", fills.c_str());
    GlobalLogger()->LogFmt(&task, llInfo, "Input #%d (%s) gives the output %s: its time in the join is %s.", k,
                           task.InputFileName(k).c_str(), missing,
                           fills.empty() ? "left empty, as copied streams are not filled" : fills.c_str());
  }
  return "";
}

// The first way in which a copied stream's parameters differ from the
// model's, as "what (this, not that)"; empty when they match.
std::string CopyMismatch(const AVCodecParameters* par, const AVCodecParameters* model)
{
  auto differ = [](const char* what, const std::string& mine, const std::string& theirs) {
    return mine == theirs ? std::string() : Format("%s (%s, not %s)", what, mine.c_str(), theirs.c_str());
  };
  std::string text = differ("codec", av::avcodec_get_name(par->codec_id), av::avcodec_get_name(model->codec_id));
  if (text.empty() && par->codec_type == AVMEDIA_TYPE_VIDEO) {
    text = differ("size", SizeText(par), SizeText(model));
    if (text.empty())
      text = differ("pixel format", PixelFormatText(par), PixelFormatText(model));
  }
  if (text.empty() && par->codec_type == AVMEDIA_TYPE_AUDIO) {
    text = differ("sample rate", Format("%d Hz", par->sample_rate), Format("%d Hz", model->sample_rate));
    if (text.empty())
      text = differ("channel layout", LayoutText(par), LayoutText(model));
    if (text.empty())
      text = differ("sample format", SampleFormatText(par), SampleFormatText(model));
  }
  if (text.empty() && (par->extradata_size != model->extradata_size ||
                       (par->extradata_size > 0 &&
                        std::memcmp(par->extradata, model->extradata, size_t(par->extradata_size)) != 0)))
    text = Format("codec set-up data (%d bytes that differ from the %d bytes)", par->extradata_size,
                  model->extradata_size);
  return text;
}


}  // namespace

struct TCustomFFmpeg::TOutputOpening {
  int outputStreams = 0;
  int sharedEncoders = 0;
  std::vector<int> discard;  // the input streams' flags before the opening
  int64_t outputDuration = -1;
  bool entryAdded = false;
  TFormatContextPtr context;  // the new output's context until its entry takes it
};

int TCustomFFmpeg::OpenOutputFile(const std::string& AFileName, bool AJoin,
                                  const std::optional<platform::TConsent>& AConsent)
{
  TOptionsContext& o = optctx;
  if (FJoinMode || (AJoin && Finput_files.Count() > 1 && Foutput_files.Count() > 0)) {
    SetLastErrMsg("Cannot join more than one output file.");
    GlobalLogger()->Log(this, llError, LastErrMsg());
    return -1;
  }
  const bool joining = AJoin && Finput_files.Count() > 1;
  const auto refuse = [&](const std::string& AText) {
    SetLastErrMsg(AText);
    GlobalLogger()->Log(this, llError, AText);
    ResetOptionsContext(o, false);
    return -1;
  };
  if (AFileName.empty())
    return refuse("The output file name is empty: give the name of the file to write.");
  // The inputs' times were set as each opened: here it would change nothing.
  if (o.copy_ts >= 0)
    return refuse("Option \"copyts\" cannot be given with the output's options: it sets how the inputs' times are "
                  "read, which is settled when each input opens. Give it with the options of the inputs.");

  TFormatContextPtr context = NewOutputContext(o, AFileName);
  if (!context)
    return -1;
  AVFormatContext* oc = context.get();
  TOutputOpening opening = BeginOutputOpening(o);
  opening.context = std::move(context);
  try {
    Raising([&] { SetUpOutput(o, oc, AFileName, joining, AConsent, opening); });
  } catch (const FFmpegException& e) {
    CleanupFailedOutput(opening);
    if (e.Code() >= 0)
      throw;
    return e.Code();
  } catch (...) {
    CleanupFailedOutput(opening);
    throw;
  }

  if (joining)
    FJoinMode = true;  // the join set-up still reads the output's options
  else
    ResetOptionsContext(o, false);
  return Foutput_files.Count() - 1;
}

void TCustomFFmpeg::FailOutput(const std::string& AText)
{
  SetLastErrMsg(AText);
  GlobalLogger()->Log(this, llError, AText);
  throw FFmpegException::Told(AText, -1);
}

void TCustomFFmpeg::CleanupFailedOutput(TOutputOpening& opening)
{
  // The records made for this output point into its context: withdraw them
  // with it, so a later output cannot meet them. The set-up opens no file:
  // the context goes with its entry, or with the opening before it had one.
  Foutput_streams.Truncate(opening.outputStreams);
  Fshared_encoders.Truncate(opening.sharedEncoders);
  if (opening.entryAdded && Foutput_files.Count() > 0)
    Foutput_files.Truncate(Foutput_files.Count() - 1);
  opening.context.reset();
  for (size_t i = 0; i < opening.discard.size() && int(i) < Finput_streams.Count(); ++i)
    Finput_streams[int(i)].discard = opening.discard[i];
  FOutputDuration = opening.outputDuration;
  ResetOptionsContext(optctx, false);
}

TFormatContextPtr TCustomFFmpeg::NewOutputContext(TOptionsContext& o, const std::string& AFileName)
{
  const std::string url = FileNameToUTF8(AFileName);
  TFormatContextPtr oc;
  TLibraryErrorLines refusal;
  const int r = av::avformat_alloc_output_context2(InOut(oc), nullptr, o.format.empty() ? nullptr : o.format.c_str(),
                                                   url.c_str());
  if (!oc) {
    // The library names the format it could not take, which the code does not.
    SetLastErrMsg(refusal.Explain(AFileName, r < 0 ? r : AVERROR(ENOMEM)));
    GlobalLogger()->Log(this, llError, LastErrMsg());
    ResetOptionsContext(o, false);  // a stale "-f" must not fail the next try
    return nullptr;
  }
  oc->interrupt_callback = FWriteCallback;
  return oc;
}

TCustomFFmpeg::TOutputOpening TCustomFFmpeg::BeginOutputOpening(const TOptionsContext& o)
{
  TOutputOpening opening;
  opening.outputDuration = FOutputDuration;
  if (o.recording_time != INT64_MAX && FOutputDuration < o.recording_time)
    FOutputDuration = o.recording_time;

  opening.outputStreams = Foutput_streams.Count();
  opening.sharedEncoders = Fshared_encoders.Count();
  for (int i = 0; i < Finput_streams.Count(); ++i)
    opening.discard.push_back(Finput_streams[i].discard);
  return opening;
}

void TCustomFFmpeg::SetUpOutput(TOptionsContext& o, AVFormatContext* oc, const std::string& AFileName, bool AJoining,
                                const std::optional<platform::TConsent>& AConsent, TOutputOpening& opening)
{
  if (AJoining)
    CreateJoinStreams(o, oc);
  else
    CreateOutputStreams(o, oc);

  for (const std::string& name : o.attachments)
    AddAttachment(o, oc, name);

  TOutputFile& of = AddOutputFileEntry(o, oc, opening);
  if ((oc->oformat->flags & AVFMT_NEEDNUMBER) && !av::av_filename_number_test(oc->url))
    FailOutput(ErrorText(UTF8ToFileName(oc->url), AVERROR(EINVAL)));

  // The file itself is created or replaced only when the run starts.
  if (PlanOutputFile(AFileName, AConsent, of) < 0)
    FailOutput(LastErrMsg());

  SetMuxerOptions(o, oc, of);
  CopyOutputChaptersAndMetadata(o, oc, of, AJoining);
}

void TCustomFFmpeg::CreateOutputStreams(TOptionsContext& o, AVFormatContext* oc)
{
  if (o.stream_maps.empty()) {
    for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE}) {
      if (!AutoSelects(o, oc->oformat, type))
        continue;
      const int idx = BestSourceStream(0, Finput_streams.Count(), type);
      if (idx >= 0)
        BindOutputStream(NewStreamOfType(o, oc, type, idx), idx, idx);
    }
    return;
  }
  for (const TStreamMap& map : o.stream_maps) {
    if (map.disabled)
      continue;
    const int idx = MapInputStreamIndex(map.file_index, map.stream_index);
    const AVMediaType type = Finput_streams[idx].st->codecpar->codec_type;
    if (TypeDisabled(o, type))
      continue;
    TOutputStream* ost = NewStreamOfType(o, oc, type, idx);
    if (!ost)
      FailOutput(Format("Cannot map stream #%d:%d - unsupported type.", map.file_index, map.stream_index));
    BindOutputStream(ost, idx, MapInputStreamIndex(map.sync_file_index, map.sync_stream_index));
  }
}

bool TCustomFFmpeg::AutoSelects(const TOptionsContext& o, const AVOutputFormat* format, AVMediaType AType)
{
  switch (AType) {
    case AVMEDIA_TYPE_VIDEO: return !o.video_disable && format->video_codec != AV_CODEC_ID_NONE;
    case AVMEDIA_TYPE_AUDIO: return !o.audio_disable && format->audio_codec != AV_CODEC_ID_NONE;
    case AVMEDIA_TYPE_SUBTITLE:
      return !o.subtitle_disable && (format->subtitle_codec != AV_CODEC_ID_NONE || !Fsubtitle_codec_name.empty());
    default: return false;
  }
}

int TCustomFFmpeg::BestSourceStream(int AFirst, int AEnd, AVMediaType AType)
{
  int best = -1;
  int64_t bestSize = 0;
  for (int i = AFirst; i < AEnd; ++i) {
    const AVCodecParameters* par = Finput_streams[i].st->codecpar;
    if (par->codec_type != AType)
      continue;
    if (AType == AVMEDIA_TYPE_SUBTITLE)
      return i;
    // Strictly larger replaces: among equals the first wins, and size 0 never.
    const int64_t size = AType == AVMEDIA_TYPE_VIDEO ? int64_t(par->width) * par->height
                                                     : int64_t(par->ch_layout.nb_channels);
    if (size > bestSize) {
      best = i;
      bestSize = size;
    }
  }
  return best;
}

TOutputStream* TCustomFFmpeg::NewStreamOfType(TOptionsContext& o, AVFormatContext* oc, AVMediaType AType,
                                              int ASourceIndex)
{
  switch (AType) {
    case AVMEDIA_TYPE_VIDEO: return NewVideoStream(o, oc);
    case AVMEDIA_TYPE_AUDIO: return NewAudioStream(o, oc, ASourceIndex);
    case AVMEDIA_TYPE_SUBTITLE: return NewSubtitleStream(o, oc);
    case AVMEDIA_TYPE_DATA: return NewDataStream(o, oc);
    case AVMEDIA_TYPE_ATTACHMENT: return NewAttachmentStream(o, oc);
    default: return nullptr;
  }
}

void TCustomFFmpeg::BindOutputStream(TOutputStream* ost, int ASourceIndex, int ASyncIndex)
{
  ost->source_index = ASourceIndex;
  ost->sync_ist = &Finput_streams[ASyncIndex];
  Finput_streams[ASourceIndex].discard = 0;
}

int TCustomFFmpeg::MapInputStreamIndex(int AFileIndex, int AStreamIndex)
{
  return Finput_files[AFileIndex].ist_index + AStreamIndex;
}

void TCustomFFmpeg::CreateJoinStreams(TOptionsContext& o, AVFormatContext* oc)
{
  // Every input counts, so that a first input without sound or picture does
  // not decide the output's streams: of each kind the output gets as many
  // streams as the input with the most of them offers. With "-map" only the
  // inputs it names count: it chose the output's streams. Only input 0 is
  // bound here; the join set-up binds the other inputs, and a segment whose
  // input lacks a kind is filled (silence, black).
  struct TPlanned {
    AVMediaType type;
    int source;  // the input stream whose kind and options make the stream
    int input;
  };
  std::vector<TPlanned> plan;
  for (int k = 0; k < Finput_files.Count(); ++k) {
    if (!o.stream_maps.empty() && !MapNamesInput(o, k))
      continue;
    std::map<AVMediaType, int> seen;
    for (const TJoinSource& src : JoinSources(o, oc->oformat, k)) {
      const AVMediaType type = Finput_streams[src.source].st->codecpar->codec_type;
      const int nth = seen[type]++;
      int have = 0;
      for (const TPlanned& p : plan)
        have += p.type == type;
      if (nth >= have)
        plan.push_back({type, src.source, k});
    }
  }
  // The automatic choice keeps its order of kinds whichever input brings one.
  if (o.stream_maps.empty())
    std::stable_sort(plan.begin(), plan.end(), [](const TPlanned& a, const TPlanned& b) { return a.type < b.type; });
  const int first = Foutput_streams.Count();
  for (const TPlanned& p : plan) {
    TOutputStream* ost = NewStreamOfType(o, oc, p.type, p.source);
    if (!ost)
      FailOutput(Format("Cannot map stream #%d:%d - unsupported type.", p.input,
                        Finput_streams[p.source].st->index));
    ost->source_index = -1;
    ost->sync_ist = nullptr;
  }
  // Input 0's streams made the first streams of each kind they have, in
  // their order: binding by kind and order gives each its own.
  BindJoinSegment(o, oc->oformat, 0, first);
}

std::vector<TCustomFFmpeg::TJoinSource> TCustomFFmpeg::JoinSources(const TOptionsContext& o, const AVOutputFormat* format,
                                                                   int AInputIndex)
{
  std::vector<TJoinSource> sources;
  const TInputFile& input = Finput_files[AInputIndex];
  if (o.stream_maps.empty()) {
    for (AVMediaType type : {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_SUBTITLE}) {
      if (!AutoSelects(o, format, type))
        continue;
      const int idx = BestSourceStream(input.ist_index, input.ist_index + input.nb_streams, type);
      if (idx >= 0)
        sources.push_back({idx, idx});
    }
    return sources;
  }
  if (!MapNamesInput(o, AInputIndex)) {
    // An input the map leaves out fills the streams it chose by kind and order.
    for (int idx = input.ist_index; idx < input.ist_index + input.nb_streams; ++idx) {
      const AVMediaType type = Finput_streams[idx].st->codecpar->codec_type;
      if (type >= AVMEDIA_TYPE_VIDEO && type <= AVMEDIA_TYPE_SUBTITLE && !TypeDisabled(o, type))
        sources.push_back({idx, idx});
    }
    return sources;
  }
  for (const TStreamMap& map : o.stream_maps) {
    if (map.disabled || map.file_index != AInputIndex)
      continue;
    const int idx = MapInputStreamIndex(map.file_index, map.stream_index);
    const AVMediaType type = Finput_streams[idx].st->codecpar->codec_type;
    if (TypeDisabled(o, type))
      continue;
    if (type < AVMEDIA_TYPE_VIDEO || type > AVMEDIA_TYPE_ATTACHMENT)
      FailOutput(Format("Cannot map stream #%d:%d - unsupported type.", map.file_index, map.stream_index));
    sources.push_back({idx, MapInputStreamIndex(map.sync_file_index, map.sync_stream_index)});
  }
  return sources;
}

void TCustomFFmpeg::BindJoinSegment(const TOptionsContext& o, const AVOutputFormat* format, int AInputIndex,
                                    int AFirstStream)
{
  // Each chosen stream takes a free segment stream of its kind. The output
  // was made with room for every input's streams; an input that lacks a kind
  // leaves its segment stream to be filled.
  for (const TJoinSource& src : JoinSources(o, format, AInputIndex)) {
    const AVMediaType type = Finput_streams[src.source].st->codecpar->codec_type;
    TOutputStream* ost = FindUnboundStream(Foutput_streams, AFirstStream, type);
    if (ost)
      BindOutputStream(ost, src.source, src.sync);
  }
}

void TCustomFFmpeg::AddAttachment(TOptionsContext& o, AVFormatContext* oc, const std::string& AName)
{
  TIOContextPtr pb;
  StampRead();
  const int r = IsUnicodeURL(AName)
                    ? OpenUnicodeIO(AName, AVIO_FLAG_READ, &FReadCallback, InOut(pb))
                    : av::avio_open2(InOut(pb), FileNameToUTF8(AName).c_str(), AVIO_FLAG_READ, &FReadCallback, nullptr);
  if (r < 0)
    FailOutput(Format("Could not open attachment file %s.", AName.c_str()));

  const int64_t len = av::avio_size(pb.get());
  if (len <= 0)
    FailOutput(Format("Could not get size of the attachment %s.", AName.c_str()));
  // The data must fit the stream's extradata with its padding.
  if (len > INT_MAX - AV_INPUT_BUFFER_PADDING_SIZE)
    FailOutput(Format("Attachment %s too large to fit into memory.", AName.c_str()));
  TAVMemoryPtr<uint8_t> data(static_cast<uint8_t*>(av::av_malloc(size_t(len) + AV_INPUT_BUFFER_PADDING_SIZE)));
  if (!data)
    FailOutput(Format("Attachment %s too large to fit into memory.", AName.c_str()));
  std::memset(data.get() + len, 0, AV_INPUT_BUFFER_PADDING_SIZE);

  StampRead();
  const int got = av::avio_read(pb.get(), data.get(), int(len));
  if (got != int(len))
    FailOutput(Format("Could not read the attachment %s.", AName.c_str()));

  TOutputStream* ost = NewAttachmentStream(o, oc);
  ost->stream_copy = 0;
  ost->source_index = -1;
  ost->attachment_filename = AName;
  AVStream* st = ost->shared->st;
  // The stream's parameters free their extradata.
  st->codecpar->extradata = data.release();
  st->codecpar->extradata_size = int(len);

  const std::string stored = AttachmentStoredName(AName);
  av::av_dict_set(&st->metadata, "filename", stored.c_str(), AV_DICT_DONT_OVERWRITE);
  if (WantsMimeType(oc->oformat))
    av::av_dict_set(&st->metadata, "mimetype", MimeTypeOf(stored).c_str(), AV_DICT_DONT_OVERWRITE);
}

TOutputFile& TCustomFFmpeg::AddOutputFileEntry(const TOptionsContext& o, AVFormatContext* oc, TOutputOpening& opening)
{
  TOutputFile& of = Foutput_files.Add();
  opening.entryAdded = true;
  of.OwnContext(opening.context.release());
  of.ost_index = Foutput_streams.Count() - StreamCount(oc);
  of.recording_time = o.recording_time;
  of.start_time = o.start_time;
  of.limit_filesize = o.limit_filesize;
  of.opts = CopyDictionary(FOptions.format_opts.get());
  return of;
}

void TCustomFFmpeg::SetMuxerOptions(const TOptionsContext& o, AVFormatContext* oc, TOutputFile& of)
{
  if (o.mux_preload != 0)
    av::av_dict_set(InOut(of.opts), "preload", Format("%d", int(o.mux_preload * AV_TIME_BASE)).c_str(), 0);
  oc->max_delay = int(o.mux_max_delay * AV_TIME_BASE);

  if (Floop_output >= 0) {
    GlobalLogger()->Log(this, llWarning, "-loop_output is deprecated, use -loop");
    // Muxers that loop (gif) take it as their own option.
    const AVClass* muxerClass = oc->oformat->priv_class;
    if (muxerClass && av::av_opt_find(&muxerClass, "loop", nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ))
      av::av_dict_set(InOut(of.opts), "loop", Format("%d", Floop_output).c_str(), 0);
  }
}

void TCustomFFmpeg::CopyOutputChaptersAndMetadata(TOptionsContext& o, AVFormatContext* oc, TOutputFile& of,
                                                  bool AJoining)
{
  CopyOutputChapters(o, of, AJoining);
  ApplyMetadataMaps(o, oc);
  CopyInputMetadata(o, oc, of);
  SetMetadataOptions(o, oc);
}

void TCustomFFmpeg::CopyOutputChapters(TOptionsContext& o, TOutputFile& of, bool AJoining)
{
  const int inputs = Finput_files.Count();
  if (o.chapters_input_file >= inputs) {
    if (o.chapters_input_file != INT_MAX)
      FailOutput(Format("Invalid input file index %d in chapter mapping.", o.chapters_input_file));
    o.chapters_input_file = -1;
    for (int i = 0; i < inputs; ++i) {
      if (Finput_files[i].ctx->nb_chapters) {
        o.chapters_input_file = i;
        break;
      }
    }
  }
  const int k = o.chapters_input_file;
  if (k < 0)
    return;
  // A later input's chapters move with its segment, which starts where the
  // inputs before it end; the run's end puts them where it did start.
  int64_t segmentStart = 0;
  for (int j = 0; AJoining && j < k; ++j)
    segmentStart += ExpectedSegmentLength(Finput_files[j]);
  of.chapters_input = AJoining && k > 0 ? k : -1;
  of.chapters_offset = Finput_files[k].ts_offset + segmentStart;
  if (const int r = CopyChapters(&Finput_files[k], &of, !o.metadata_chapters_manual, segmentStart); r < 0)
    FailOutput(ErrorText(Format("Could not copy the chapters of input #%d", k), r));
}

void TCustomFFmpeg::MoveJoinChapters(int ALastSegment)
{
  if (!FJoinMode || Foutput_files.Count() == 0)
    return;
  TOutputFile& of = Foutput_files[0];
  const int k = of.chapters_input;
  // A segment that never began keeps the place it was expected at.
  if (k <= 0 || k > ALastSegment)
    return;
  const int64_t shift = Finput_files[k].ts_offset - of.chapters_offset;
  AVFormatContext* oc = of.ctx;
  for (unsigned i = 0; shift != 0 && i < oc->nb_chapters; ++i) {
    AVChapter* chapter = oc->chapters[i];
    const int64_t by = av::av_rescale_q(shift, MicroSeconds, chapter->time_base);
    chapter->start = std::max<int64_t>(0, chapter->start + by);
    chapter->end = std::max(chapter->start, chapter->end + by);
    if (of.recording_time != INT64_MAX)
      chapter->end = std::max(chapter->start, std::min(chapter->end, av::av_rescale_q(of.recording_time, MicroSeconds,
                                                                                      chapter->time_base)));
  }
  of.chapters_offset += shift;
}

void TCustomFFmpeg::ApplyMetadataMaps(const TOptionsContext& o, AVFormatContext* oc)
{
  for (const auto& pair : o.meta_data_maps) {
    const TMetadataMap& out = pair[0];
    const TMetadataMap& in = pair[1];
    if (in.file_idx < 0)
      continue;
    if (in.file_idx >= Finput_files.Count())
      FailOutput(Format("Invalid %s index %d while processing metadata maps", "input file", in.file_idx));
    const char* what = "";
    AVDictionary** dst = MetadataOf(oc, out, what);
    if (!dst)
      FailOutput(Format("Invalid %s index %d while processing metadata maps", what, out.index));
    AVDictionary** src = MetadataOf(Finput_files[in.file_idx].ctx.get(), in, what);
    if (!src)
      FailOutput(Format("Invalid %s index %d while processing metadata maps", what, in.index));
    av::av_dict_copy(dst, *src, AV_DICT_DONT_OVERWRITE);
  }
}

void TCustomFFmpeg::CopyInputMetadata(const TOptionsContext& o, AVFormatContext* oc, const TOutputFile& of)
{
  if (!o.metadata_global_manual && Finput_files.Count() > 0) {
    av::av_dict_copy(&oc->metadata, Finput_files[0].ctx->metadata, AV_DICT_DONT_OVERWRITE);
    if (o.recording_time != INT64_MAX)
      av::av_dict_set(&oc->metadata, "duration", nullptr, 0);
  }

  if (!o.metadata_streams_manual) {
    for (int i = of.ost_index; i < Foutput_streams.Count(); ++i) {
      TOutputStream& ost = Foutput_streams[i];
      if (ost.source_index < 0)
        continue;
      av::av_dict_copy(&ost.shared->st->metadata, Finput_streams[ost.source_index].st->metadata,
                       AV_DICT_DONT_OVERWRITE);
    }
  }
}

void TCustomFFmpeg::SetMetadataOptions(const TOptionsContext& o, AVFormatContext* oc)
{
  for (const TSpecifierOpt& entry : o.metadata) {
    const std::string& text = entry.u.str;
    const size_t eq = text.find('=');
    if (eq == std::string::npos)
      FailOutput(Format("No \"=\" character in metadata string %s.", Shown(text).c_str()));
    const std::string key = text.substr(0, eq);
    const std::string value = text.substr(eq + 1);
    AVDictionary** dict = MetadataTarget(oc, entry.specifier);
    av::av_dict_set(dict, key.c_str(), value.empty() ? nullptr : value.c_str(), 0);
  }
}

AVDictionary** TCustomFFmpeg::MetadataTarget(AVFormatContext* oc, const std::string& ASpecifier)
{
  char type = 0;
  int index = 0;
  if (const int r = ParseMetaType(ASpecifier, type, index); r < 0)
    throw FFmpegException::Told(LastErrMsg(), r);  // ParseMetaType told it
  switch (type) {
    case 'g':
      return &oc->metadata;
    case 's':
      if (index < 0 || index >= int(oc->nb_streams))
        FailOutput(Format("Invalid stream index %d in metadata specifier.", index));
      return &oc->streams[index]->metadata;
    case 'c':
      if (index < 0 || index >= int(oc->nb_chapters))
        FailOutput(Format("Invalid chapter index %d in metadata specifier.", index));
      return &oc->chapters[index]->metadata;
    default:
      FailOutput(Format("Invalid metadata specifier %s.", ASpecifier.c_str()));
  }
}

int TCustomFFmpeg::SetupJoin()
{
  if (!FJoinMode)
    return 0;
  Fnb_output_streams_join = StreamCount(Foutput_files[0].ctx);
  try {
    Raising([this] {
      for (int k = 1; k < Finput_files.Count(); ++k) {
        AddJoinStreams(k);
        // A later input starts at the key picture at or before its cut.
        if (Finput_files[k].seek_point != AV_NOPTS_VALUE)
          SeekInputStart(Finput_files[k].ctx.get(), Finput_files[k].seek_point, true, InputFileName(k));
      }
      if (const std::string refusal = UnplacedJoinInput(*this, Finput_files, Foutput_streams, Fnb_output_streams_join);
          !refusal.empty())
        FailOutput(refusal);
      CheckCopiedJoinStreams();
    });
  } catch (const FFmpegException& e) {
    if (e.Code() >= 0)
      throw;
    ResetOptionsContext(optctx, false);
    return e.Code();
  }

  // The join's total is the sum of the inputs' known durations, at most its "-t".
  int64_t total = 0;
  for (int k = 0; k < Finput_files.Count(); ++k) {
    if (Finput_files[k].ctx->duration != AV_NOPTS_VALUE)
      total += Finput_files[k].ctx->duration;
  }
  const int64_t limit = Foutput_files[0].recording_time;
  if (limit != INT64_MAX)
    total = total > 0 ? std::min(total, limit) : limit;
  FOutputDuration = total <= 0 ? -1 : total;

  ResetOptionsContext(optctx, false);
  return 0;
}

void TCustomFFmpeg::AddJoinStreams(int AInputIndex)
{
  AVFormatContext* ctx = Foutput_files[0].ctx;
  const int N = StreamCount(ctx);

  // Segment k repeats segment 0's streams, unbound until a stream of input k
  // is found for them.
  const int first = Foutput_streams.Count();
  for (int i = 0; i < N; ++i) {
    const TOutputStream& model = Foutput_streams[i];
    TOutputStream& ost = Foutput_streams.Add();
    // The settings only: graphs and the like are the segment's own.
    static_cast<TOutputStreamValues&>(ost) = model;
    ost.file_index = Foutput_files.Count();
    ost.source_index = -1;
    ost.sync_ist = nullptr;
  }
  BindJoinSegment(optctx, ctx->oformat, AInputIndex, first);

  // The entry writes through entry 0's context, which stays entry 0's.
  TOutputFile& entry = Foutput_files.Add();
  static_cast<TOutputFileValues&>(entry) = Foutput_files[0];
  entry.ost_index = Foutput_streams.Count() - N;
}

void TCustomFFmpeg::CheckCopiedJoinStreams()
{
  // Copied packets go unchanged into one stream: a decoder set up for the
  // first input's stream must be able to read every later input's.
  const int N = Fnb_output_streams_join;
  // Copied streams are not filled: an input that gives one nothing leaves a
  // gap in its times, which a file without times cannot keep.
  const AVOutputFormat* format = Foutput_files[0].ctx->oformat;
  for (int k = 0; k < Foutput_streams.Count(); ++k) {
    const TOutputStream& ost = Foutput_streams[k];
    const TOutputStream* model = JoinModelStream(Foutput_streams, N, k % N);
    if (!ost.stream_copy || ost.source_index >= 0 || !model)
      continue;
    // The copied parameters are the first input's (the output's are not set yet).
    const AVCodecParameters* par = Finput_streams[model->source_index].st->codecpar;
    const AVMediaType type = par->codec_type;
    if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO)
      continue;
    const std::string lost = TimesNotKept(format, par);
    if (!lost.empty())
      FailOutput(Format("Cannot join input #%d (%s) by stream copy: it has no %s for the output, and %s, so its "
                        "place in the join would be lost. Convert the inputs instead of copying them.",
                        ost.file_index, InputFileName(ost.file_index).c_str(),
                        type == AVMEDIA_TYPE_AUDIO ? "sound" : "picture", lost.c_str()));
  }
  for (int k = N; k < Foutput_streams.Count(); ++k) {
    const TOutputStream& ost = Foutput_streams[k];
    const TOutputStream* model = JoinModelStream(Foutput_streams, N, k % N);
    if (!ost.stream_copy || ost.source_index < 0 || !model || model == &ost)
      continue;
    const TInputStream& ist = Finput_streams[ost.source_index];
    const TInputStream& first = Finput_streams[model->source_index];
    const std::string difference = CopyMismatch(ist.st->codecpar, first.st->codecpar);
    if (difference.empty())
      continue;
    FailOutput(Format("Cannot join input #%d (%s) by stream copy: its %s stream differs from input #%d's in %s. "
                      "Convert the inputs instead of copying them.",
                      ist.file_index, InputFileName(ist.file_index).c_str(),
                      av::av_get_media_type_string(ist.st->codecpar->codec_type), first.file_index,
                      difference.c_str()));
  }
}

int TCustomFFmpeg::CheckCopiedSoundPlaces()
{
  const int N = Fnb_output_streams_join;
  const AVOutputFormat* format = FJoinMode ? Foutput_files[0].ctx->oformat : nullptr;
  std::vector<int> sounds;  // copied sound streams whose times the file does not keep
  std::string lost;
  for (int s = 0; format && Finput_files.Count() > 1 && s < N; ++s) {
    const TOutputStream* model = JoinModelStream(Foutput_streams, N, s);
    const AVCodecParameters* par = model ? Finput_streams[model->source_index].st->codecpar : nullptr;
    const std::string notKept =
        model && model->stream_copy && par->codec_type == AVMEDIA_TYPE_AUDIO ? TimesNotKept(format, par) : "";
    if (!notKept.empty()) {
      sounds.push_back(s);
      lost = notKept;
    }
  }
  if (sounds.empty())
    return 0;

  // Such sound is laid end to end: where each input's starts is known only
  // from the lengths of all before it, read before anything is written.
  std::vector<std::vector<TStreamSpan>> spans(size_t(Finput_files.Count()));
  for (int k = 0; k < Finput_files.Count(); ++k) {
    const TInputFile& input = Finput_files[k];
    if (input.ctx->pb && !(input.ctx->pb->seekable & AVIO_SEEKABLE_NORMAL)) {
      SetLastErrMsg(Format("Cannot join input #%d (%s) by stream copy: %s, and where its sound starts cannot be "
                           "known before the join, as the input can be read only once. Encode the sound instead of "
                           "copying it.",
                           k, InputFileName(k).c_str(), lost.c_str()));
      return AVERROR(EINVAL);
    }
    const auto seek = [&](AVFormatContext* ic) {
      if (input.seek_point == AV_NOPTS_VALUE)
        return;
      SeekInputStart(ic, input.seek_point, false, InputFileName(k));
      if (k > 0)
        SeekInputStart(ic, input.seek_point, true, InputFileName(k));
    };
    const int r = ReadStreamSpans(*this, k, input, FReadCallback, FBroken, seek, spans[size_t(k)]);
    // A stopped run keeps nothing: there is nothing to refuse.
    if (FBroken)
      return 0;
    if (r == AVERROR_EXIT) {
      SetLastErrMsg(Format("Reading input file #%d (%s) timed out while its sound was measured: it gave no data for "
                           "%d ms.",
                           k, InputFileName(k).c_str(), FReadTimeout.load()));
      return r;
    }
    if (r < 0) {
      SetLastErrMsg(
          ErrorText(Format("Could not read input #%d (%s) to measure its sound", k, InputFileName(k).c_str()), r));
      return r;
    }
  }

  const int64_t threshold = int64_t(double(Faudio_drift_threshold) * AV_TIME_BASE);
  for (const int s : sounds) {
    int64_t placed = 0;  // where the next input's sound goes in the file
    int64_t start = 0;   // where the next segment starts on the join's time line
    for (int k = 0; k < Finput_files.Count() && start < JoinTimeLimit(); ++k) {
      const TInputFile& input = Finput_files[k];
      const std::vector<TStreamSpan>& span = spans[size_t(k)];
      int64_t first = INT64_MAX, end = INT64_MIN;
      bool pictures = false;
      for (int t = k * N; t < (k + 1) * N; ++t) {
        const int i = Foutput_streams[t].source_index - input.ist_index;
        if (i < 0 || i >= input.nb_streams || span[size_t(i)].Empty())
          continue;
        const AVMediaType type = Finput_streams[input.ist_index + i].st->codecpar->codec_type;
        if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO)
          continue;
        pictures = pictures || type == AVMEDIA_TYPE_VIDEO;
        first = std::min(first, span[size_t(i)].first);
        end = std::max(end, span[size_t(i)].end);
      }
      if (first == INT64_MAX)
        first = end = 0;  // it gives nothing
      const int i = Foutput_streams[k * N + s].source_index - input.ist_index;
      const bool fed = i >= 0 && i < input.nb_streams && !span[size_t(i)].Empty();
      const TStreamSpan* sound = fed ? &span[size_t(i)] : nullptr;
      // A later segment starts after the one before, its packets from before
      // its start too; the first's sound starts with the file unless the file
      // keeps where it starts.
      const int64_t at = start + (k > 0 ? std::max<int64_t>(-first, 0) : 0);
      const int64_t due = at + (sound ? sound->first : first);
      if (k == 0)
        placed = MovFamily(format) ? due : first;
      const int64_t drift = placed - due;
      if (sound && k > 0 && std::abs(drift) > threshold) {
        SetLastErrMsg(Format("Cannot join input #%d (%s) by stream copy: %s, so its sound would start %.3f s %s its "
                             "%s. Encode the sound instead of copying it.",
                             k, InputFileName(k).c_str(), lost.c_str(), double(std::abs(drift)) / AV_TIME_BASE,
                             drift < 0 ? "before" : "after", pictures ? "pictures" : "place in the join"));
        return AVERROR(EINVAL);
      }
      placed += sound ? sound->length : 0;
      start = at + end;
    }
  }
  return 0;
}

