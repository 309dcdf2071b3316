// Opening an input file: its format context, one input stream record per
// stream with a decoder context made from the stream's parameters, the
// expected duration, and attachments dumped on request.
#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "binding/ProtocolNames.h"
#include "binding/UnicodeProtocol.h"
#include "engine/OptionValues.h"
#include "engine/StreamOptions.h"
#include "engine/TranscodeInit.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "platform/Platform.h"

namespace {

// The file name a stream's "filename" tag names, kept to its last path part
// and opened as a plain local file: a tag inside the media must not choose a
// folder or a protocol to write to.
std::string AttachmentNameFromTag(const std::string& tag)
{
  const size_t cut = tag.find_last_of("/\\");
  const std::string base = cut == std::string::npos ? tag : tag.substr(cut + 1);
  if (base.empty() || base == "." || base == "..")
    return std::string();
  return "file:" + base;
}

// A demuxer that seeks by decoding times may land on a key picture decoded
// before the cut but shown after it, when pictures are reordered: the seek
// aims earlier by the ffmpeg tool's margin, so a copy starts where the
// tool's starts.
constexpr int64_t ReorderSeekMargin = 3 * AV_TIME_BASE / 23;

bool SeeksByDecodingTime(const AVFormatContext* ic)
{
  if (ic->iformat->flags & AVFMT_SEEK_TO_PTS)
    return false;
  for (unsigned i = 0; i < ic->nb_streams; ++i) {
    if (ic->streams[i]->codecpar->video_delay > 0)
      return true;
  }
  return false;
}

double RateValue(AVRational r)
{
  return r.den ? double(r.num) / r.den : 0.0;
}

// Sets the task's LastErrMsg, logs it at llFatal and gives ACode back.
int FailInput(TCustomFFmpeg& task, const std::string& AText, int ACode)
{
  task.SetLastErrMsg(AText);
  GlobalLogger()->Log(&task, llFatal, AText);
  return ACode;
}

// The demuxer options of raw inputs (rate, channels, size, pixel format):
// the last value given, whatever its stream.
void SetRawInputOptions(const TOptionsContext& o, AVDictionary** options)
{
  if (!o.audio_sample_rate.empty())
    av::av_dict_set(options, "sample_rate", Format("%d", o.audio_sample_rate.back().u.i).c_str(), 0);
  if (!o.audio_channels.empty())
    av::av_dict_set(options, "channels", Format("%d", o.audio_channels.back().u.i).c_str(), 0);
  if (!o.frame_rates.empty())
    av::av_dict_set(options, "framerate", o.frame_rates.back().u.str.c_str(), 0);
  if (!o.frame_sizes.empty())
    av::av_dict_set(options, "video_size", o.frame_sizes.back().u.str.c_str(), 0);
  if (!o.frame_pix_fmts.empty())
    av::av_dict_set(options, "pixel_format", o.frame_pix_fmts.back().u.str.c_str(), 0);
}

// By the stream's kind: the default decoder, and the discard of a kind the
// options disable (pictures: videoDiscard without them). sender: the task.
void SetUpInputStreamOfKind(const TOptionsContext& o, TInputStream& ist, int AIndex, int videoDiscard, void* sender)
{
  AVStream* st = ist.st;
  const AVCodecParameters* par = st->codecpar;
  switch (par->codec_type) {
    case AVMEDIA_TYPE_VIDEO:
      if (!ist.avdec)
        ist.avdec = av::avcodec_find_decoder(par->codec_id);
      if (st->avg_frame_rate.num != st->r_frame_rate.num || st->avg_frame_rate.den != st->r_frame_rate.den)
        GlobalLogger()->LogFmt(
            sender, llInfo,
            "Seems stream %d codec frame rate differs from container frame rate: %2.2f (%d/%d) . %2.2f (%d/%d)",
            AIndex, RateValue(st->avg_frame_rate), st->avg_frame_rate.num, st->avg_frame_rate.den,
            RateValue(st->r_frame_rate), st->r_frame_rate.num, st->r_frame_rate.den);
      if (o.video_disable)
        st->discard = AVDISCARD_ALL;
      else if (videoDiscard)
        st->discard = static_cast<AVDiscard>(videoDiscard);
      break;
    case AVMEDIA_TYPE_AUDIO:
      if (!ist.avdec)
        ist.avdec = av::avcodec_find_decoder(par->codec_id);
      if (o.audio_disable)
        st->discard = AVDISCARD_ALL;
      break;
    case AVMEDIA_TYPE_DATA:
      if (o.data_disable)
        st->discard = AVDISCARD_ALL;
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      if (!ist.avdec)
        ist.avdec = av::avcodec_find_decoder(par->codec_id);
      if (o.subtitle_disable)
        st->discard = AVDISCARD_ALL;
      break;
    case AVMEDIA_TYPE_ATTACHMENT:
    case AVMEDIA_TYPE_UNKNOWN:
      break;
    default:
      throw FFmpegException("Never occur");
  }
}

// True when the file may be written (overwrite: "-y" without "-n"); false,
// logged, when it exists.
bool CheckFileOverwrite(TCustomFFmpeg& task, bool overwrite, const std::string& AFileName)
{
  if (overwrite)
    return true;
  if (IsUnicodeURL(AFileName)) {
    // Our own files: a local name behind the prefix.
    if (!platform::FileExists(StripUnicodePrefix(AFileName)))
      return true;
  } else {
    // A URL of another protocol is not checked.
    if (AFileName.find(':') != std::string::npos && (AFileName.size() < 2 || AFileName[1] != ':') &&
        AFileName.rfind("file:", 0) != 0)
      return true;
    if (av::avio_check(FileNameToUTF8(AFileName).c_str(), 0) != 0)
      return true;
  }
  task.SetLastErrMsg(Format("File \"%s\" already exists. Ignore.", AFileName.c_str()));
  GlobalLogger()->Log(&task, llWarning, task.LastErrMsg());
  return false;
}

}  // namespace

// Until an input is registered (and while its attachments are dumped), a
// failure withdraws everything the opening made, so no record points into a
// closed context and the caller's view (the input failed) holds.
class TCustomFFmpeg::TInputOpening {
 public:
  TInputOpening(TCustomFFmpeg& owner)
      : owner_(owner), streams_(owner.Finput_streams.Count()), files_(owner.Finput_files.Count())
  {
  }
  // The records go with what they own; an input not yet registered goes
  // before the I/O of ours it reads through.
  ~TInputOpening()
  {
    if (!armed_)
      return;
    owner_.Finput_streams.Truncate(streams_);
    owner_.Finput_files.Truncate(files_);
    ic.reset();
    customIO.reset();
  }
  TInputOpening(const TInputOpening&) = delete;
  TInputOpening& operator=(const TInputOpening&) = delete;

  void Release() { armed_ = false; }

  // Until the input-file record takes them over. Closing an input that was
  // never opened only frees it.
  TInputContextPtr ic;
  TIOContextPtr customIO;  // ours for a "unicode:" name

 private:
  TCustomFFmpeg& owner_;
  int streams_;
  int files_;
  bool armed_ = true;
};

int TCustomFFmpeg::OpenInputFile(TOptionsContext* AOptions, const std::string& AFileName)
{
  TOptionsContext& o = AOptions ? *AOptions : optctx;
  int result;
  try {
    result = Raising([&] { return OpenInput(o, AFileName); });
  } catch (...) {
    // A failed input must not hand its options on to the next one.
    ResetOptionsContext(o, true);
    throw;
  }
  ResetOptionsContext(o, true);
  return result;
}

int TCustomFFmpeg::OpenInput(TOptionsContext& o, const std::string& AFileName)
{
  const AVInputFormat* format = nullptr;
  if (!o.format.empty() && !(format = av::av_find_input_format(o.format.c_str())))
    return FailInput(*this, Format("Unknown input format: \"%s\"", Shown(o.format).c_str()), AVERROR(EINVAL));

  TInputOpening opening(*this);
  opening.ic.reset(av::avformat_alloc_context());
  if (!opening.ic)
    return FailInput(*this, "Out of memory for the input file", AVERROR(ENOMEM));
  SetRawInputOptions(o, InOut(FOptions.format_opts));
  PrepareInputContext(opening.ic.get(), format);
  const std::string url = FileNameToUTF8(AFileName);
  int r = OpenInputContext(opening, AFileName, format);
  if (r < 0)
    return r;
  AVFormatContext* ic = opening.ic.get();
  CheckLeftoverOptions(*this, FOptions.format_opts.get());
  // Forced decoders set the streams' codec ids before probing.
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    ChooseDecoder(o, ic, ic->streams[i]);
  TStreamOptions probeOptions = FindStreamInfoOptions(ic, FOptions.codec_opts.get());
  if (FOnBeforeFindStreamInfo)
    FOnBeforeFindStreamInfo(this, ic);
  StampRead();
  r = av::avformat_find_stream_info(ic, probeOptions.Data());
  if (r < 0)
    return FailInput(*this, Format("%s: could not find codec parameters", AFileName.c_str()), r);

  // The input's time line starts at "-ss" plus the file's own start time.
  const int64_t timestamp = o.start_time + (ic->start_time != AV_NOPTS_VALUE ? ic->start_time : 0);
  if (o.start_time != 0)
    SeekInputStart(ic, timestamp, false, AFileName);
  for (unsigned i = 0; i < ic->nb_streams; ++i)
    AddInputStream(o, ic, int(i));
  av::av_dump_format(ic, Finput_files.Count(), url.c_str(), 0);
  // The input-file record takes the context and our own I/O over.
  TInputFile& ifile = AddInputFile();
  ifile.custom_io = std::move(opening.customIO);
  ifile.ctx = std::move(opening.ic);
  ifile.ist_index = Finput_streams.Count() - int(ic->nb_streams);
  ifile.nb_streams = int(ic->nb_streams);
  ifile.rate_emu = o.rate_emu;
  // As the tool's, the choice holds for this input and those after it.
  if (o.copy_ts >= 0)
    Fcopy_ts = o.copy_ts;
  ifile.ts_offset = Fcopy_ts ? o.input_ts_offset : o.input_ts_offset - timestamp;
  if (o.start_time != 0)
    ifile.seek_point = timestamp;
  // "-dump_attachment": every stream the specifiers match.
  for (const TSpecifierOpt& entry : o.dump_attachment) {
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      if (check_stream_specifier(ic, ic->streams[i], entry.specifier) == 1)
        DumpAttachment(ic->streams[i], entry.u.str);
    }
  }
  opening.Release();  // registered for good

  if (ic->duration != AV_NOPTS_VALUE && ic->duration - o.start_time > FInputDuration)
    FInputDuration = ic->duration - o.start_time;

  return Finput_files.Count() - 1;
}


void TCustomFFmpeg::PrepareInputContext(AVFormatContext* ic, const AVInputFormat* AFormat)
{
  ic->video_codec_id = Fvideo_codec_name.empty()
                           ? AV_CODEC_ID_NONE
                           : FindCodecByName(Fvideo_codec_name, AVMEDIA_TYPE_VIDEO, false)->id;
  ic->audio_codec_id = Faudio_codec_name.empty()
                           ? AV_CODEC_ID_NONE
                           : FindCodecByName(Faudio_codec_name, AVMEDIA_TYPE_AUDIO, false)->id;
  ic->subtitle_codec_id = Fsubtitle_codec_name.empty()
                              ? AV_CODEC_ID_NONE
                              : FindCodecByName(Fsubtitle_codec_name, AVMEDIA_TYPE_SUBTITLE, false)->id;

  ic->flags |= AVFMT_FLAG_NONBLOCK;
  ic->interrupt_callback = FReadCallback;

  if (Floop_input) {
    GlobalLogger()->Log(this, llWarning,
                        "-loop_input is deprecated, use -loop 1\r\n"
                        "Note, both loop options only work with -f image2");
    // Only the image sequence demuxers still know the option.
    if (AFormat && (std::string(AFormat->name) == "image2" || std::string(AFormat->name) == "image2pipe"))
      av::av_dict_set(InOut(FOptions.format_opts), "loop", Format("%d", Floop_input).c_str(), 0);
  }
}

int TCustomFFmpeg::OpenInputContext(TInputOpening& opening, const std::string& AFileName, const AVInputFormat* AFormat)
{
  // FFmpeg 5.1 takes no protocol of ours: a "unicode:" file or a pipe comes
  // in as custom I/O, flagged as the opening would flag it, so that only we
  // close it.
  StampRead();
  std::string error;
  if (const int r = OpenInputIO(AFileName, &FReadCallback, FReadTimeout, opening.customIO, error); r < 0)
    return FailInput(*this, error, r);
  if (opening.customIO) {
    opening.ic->pb = opening.customIO.get();
    opening.ic->flags |= AVFMT_FLAG_CUSTOM_IO;
  }
  StampRead();
  // The library frees the context when the opening fails.
  const int r = av::avformat_open_input(InOut(opening.ic), FileNameToUTF8(AFileName).c_str(), AFormat,
                                        InOut(FOptions.format_opts));
  if (r < 0)
    return FailInput(*this, ErrorText(AFileName, r), r);
  return 0;
}

void TCustomFFmpeg::SeekInputStart(AVFormatContext* ic, int64_t ATimestamp, bool AAgain, const std::string& AFileName)
{
  const bool margin = SeeksByDecodingTime(ic);
  if (AAgain && !margin)
    return;  // the first seek aimed at the cut itself
  // Never past the cut: a key picture there would be lost with its group.
  const int64_t target = margin && !AAgain ? ATimestamp - ReorderSeekMargin : ATimestamp;
  StampRead();
  const int r = av::avformat_seek_file(ic, -1, INT64_MIN, target, target, 0);
  if (r < 0)
    GlobalLogger()->LogFmt(this, llWarning, "%s: could not seek to position %0.3f", AFileName.c_str(),
                           double(ATimestamp) / AV_TIME_BASE);
}

void TCustomFFmpeg::AddInputStream(TOptionsContext& o, AVFormatContext* ic, int AIndex)
{
  AVStream* st = ic->streams[AIndex];
  AVCodecParameters* par = st->codecpar;
  TInputStream& ist = Finput_streams.Add();
  ist.st = st;
  ist.file_index = Finput_files.Count();
  ist.discard = 1;

  ist.opts = FilterCodecOptions(FOptions.codec_opts.get(), ChooseDecoder(o, ic, st), ic, st);

  ist.ts_scale = 1.0;
  MatchPerStreamOption(o.ts_scale, ic, st, ist.ts_scale);

  const char* codecTag = nullptr;
  MatchPerStreamOption(o.codec_tags, ic, st, codecTag);
  if (codecTag)
    par->codec_tag = ParseCodecTag(codecTag);

  ist.avdec = ChooseDecoder(o, ic, st);
  SetUpInputStreamOfKind(o, ist, AIndex, Fvideo_discard, this);

  // The decoder context, opened when the stream is used. Made without the
  // codec: its private state (hundreds of KB for some) comes with the
  // opening, not with every input of a join.
  ist.dec_ctx.reset(av::avcodec_alloc_context3(nullptr));
  if (!ist.dec_ctx || av::avcodec_parameters_to_context(ist.dec_ctx.get(), par) < 0)
    RaiseErrorFmt("Could not allocate the decoder context of input stream #%d:%d.", ist.file_index, AIndex);
  ist.dec_ctx->pkt_timebase = st->time_base;
}

void TCustomFFmpeg::DumpAttachment(AVStream* st, const std::string& AFileName)
{
  const int fileIndex = Finput_files.Count() - 1;
  if (st->codecpar->extradata_size <= 0) {
    GlobalLogger()->LogFmt(this, llWarning, "No extradata to dump in stream #%d:%d.", fileIndex, st->index);
    return;
  }
  std::string name = AFileName;
  if (name.empty()) {
    if (const AVDictionaryEntry* e = av::av_dict_get(st->metadata, "filename", nullptr, 0))
      name = AttachmentNameFromTag(e->value);
  }
  if (name.empty())
    RaiseErrorFmt("No filename specified and no \"filename\" tag in stream #%d:%d.", fileIndex, st->index);

  if (!CheckFileOverwrite(*this, Ffile_overwrite && !Fno_file_overwrite, name))
    return;

  AVIOContext* out = nullptr;
  StampWrite();
  // It passes the judge of every file a task writes: never one of its
  // inputs, this one included.
  platform::TFileInPlace file;
  std::string refusal;
  int opened = OpenWrittenFile(name, LocalFileOf(name), "The attachment file " + name, file, refusal);
  if (opened >= 0 && file.fd >= 0)
    opened = OpenFileIO(file.fd, file.pipe, AVIO_FLAG_WRITE, &FWriteCallback, &out);
  else if (opened >= 0)
    opened = av::avio_open2(&out, FileNameToUTF8(name).c_str(), AVIO_FLAG_WRITE, &FWriteCallback, nullptr);
  if (!refusal.empty()) {
    // The input opens all the same, as when the file is not overwritten.
    SetLastErrMsg(refusal);
    GlobalLogger()->Log(this, llError, refusal);
    return;
  }
  if (opened < 0) {
    GlobalLogger()->LogFmt(this, llWarning, "Could not open file %s for writing.", name.c_str());
    return;
  }
  StampWrite();
  av::avio_write(out, st->codecpar->extradata, st->codecpar->extradata_size);
  av::avio_flush(out);
  int ret = out->error;
  const int closed = CloseIO(&out);
  if (ret >= 0)
    ret = closed;
  if (ret < 0) {
    // The input opens all the same, as when the file is not overwritten.
    SetLastErrMsg(ErrorText(Format("Could not write the attachment of stream #%d:%d to %s", fileIndex, st->index,
                                   name.c_str()),
                            ret));
    GlobalLogger()->Log(this, llError, LastErrMsg());
  }
}

std::string TCustomFFmpeg::InputFileName(int AIndex) const
{
  const AVFormatContext* ic = Finput_files[AIndex].ctx.get();
  return ic && ic->url ? StripUnicodePrefix(UTF8ToFileName(ic->url)) : std::string();
}
