// The decoder component: opening, attaching, counts and the information records.
#include "decoder/Decoder.h"

#include <cstdarg>
#include <cstring>
#include <memory>

#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "binding/MyUtils.h"
#include "binding/ProtocolNames.h"
#include "binding/UnicodeProtocol.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"

namespace {

// The time base all Scaled values are expressed in: one tick is one microsecond.
constexpr AVRational MicrosecondBase{1, 1000000};

// Gives def when the text is not an integer. FileStreamInfo passes 0, so a missing "year" or
// "track" reads as 0, not as the record's default -1.
int StrToIntDef(const std::string& text, int def)
{
  int value = 0;
  return TryStrToInt(text, value) ? value : def;
}

// An unknown time (AV_NOPTS_VALUE) becomes -1 instead of being rescaled. Example: ts 180000 in
// 1/90000 gives 2000000 µs.
int64_t ScaleToMicroseconds(int64_t ts, AVRational tb)
{
  return ts == AV_NOPTS_VALUE ? -1 : av::av_rescale_q(ts, tb, MicrosecondBase);
}

// A zero denominator is repaired on a copy: the context may be borrowed.
AVRational RepairedTimeBase(AVRational tb)
{
  // The numerator stands in for a zero denominator, so {25,0} becomes {25,25} (a base of 1). A
  // base of {0,0} becomes {0,1}, which scales every time to 0.
  if (tb.den == 0) {
    tb.den = tb.num;
    if (tb.den == 0)
      tb.den = 1;
  }
  return tb;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction and libraries

TCustomDecoder::TCustomDecoder(TComponent* owner) : TFFBaseComponent(owner)
{
  // The static callback reaches this decoder's read stamp and ReadTimeout through opaque. The same
  // struct is handed to the format context and to OpenInputIO.
  FInterruptCB.callback = &TCustomDecoder::DecoderInterruptCallback;
  FInterruptCB.opaque = this;
  // With no file attached, every count, first index and the size start at -1.
  RefreshFileInfo();
}

TCustomDecoder::~TCustomDecoder()
{
  // DropFile frees an owned context before the I/O it reads through, and only detaches a borrowed
  // one.
  DropFile();
}

bool TCustomDecoder::AVLibLoaded()
{
  return GlobalLoader().Loaded(DecoderLibraries);
}

void TCustomDecoder::CheckLibAV()
{
  GlobalLoader().CheckLibAV(DecoderLibraries);
}

bool TCustomDecoder::LoadAVLib(const std::string& path)
{
  // The path must be set before Load. A failure is stored in LastErrMsg but not logged; the caller
  // shows it.
  GlobalLoader().SetLibraryPath(path);
  if (!GlobalLoader().Load(DecoderLibraries)) {
    FLastErrMsg = GlobalLoader().LastErrMsg();
    return false;
  }
  // Builds the option context only now, because doing so needs the loaded libraries.
  RenewOptions();
  return true;
}

bool TCustomDecoder::UnloadAVLib()
{
  auto refuse = [this] {
    ReportError(AV_LOG_ERROR, GlobalLoader().UnloadRefusal());
    return false;
  };
  // Users() counts holders of the libraries. This decoder's own open file is one of them, so only
  // holders beyond it refuse. Example: Users 1 with our file held goes on; Users 2 refuses.
  const bool loaded = AVLibLoaded();
  // Another's run, or another's objects: this file stays.
  if (loaded && (GlobalLoader().InUse() || GlobalLoader().Users() > (FFileUse.Held() ? 1 : 0)))
    return refuse();
  // The file and options are released while the libraries are still there, because freeing them
  // calls into the libraries.
  if (loaded) {
    CloseFile();
    FreeOptions(FOptions);
  }
  // Unload can still fail if a run started after the check above.
  if (GlobalLoader().Unload(DecoderLibraries))
    return true;
  // A run began meanwhile: the libraries stay, and so do the options.
  RenewOptions();
  return refuse();
}

void TCustomDecoder::RenewOptions()
{
  InitOptions(FOptions, Fsws_flags);
}

// ---------------------------------------------------------------------------
// Error reporting and the read time-out

void TCustomDecoder::ReportError(int avLevel, const std::string& msg)
{
  FLastErrMsg = msg;
  GlobalLogger()->Log(this, AVToLogLevel(avLevel), FLastErrMsg);
}

void TCustomDecoder::ReportErrorFmt(int avLevel, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  std::string msg = FormatV(format, args);
  va_end(args);
  ReportError(avLevel, msg);
}

void TCustomDecoder::MarkRead()
{
  // Stamps the start of a blocking step on FFmpeg's monotonic microsecond clock.
  // DecoderInterruptCallback measures the time-out from this stamp.
  FLastRead = av::av_gettime_relative();
}

int TCustomDecoder::DecoderInterruptCallback(void* opaque)
{
  auto* self = static_cast<TCustomDecoder*>(opaque);
  // INT64_MAX (set by DropFile) or a time-out of 0 or less never interrupts.
  const int64_t last = self->FLastRead.load();
  if (last == INT64_MAX || self->ReadTimeout() <= 0)
    return 0;
  const int64_t elapsed = av::av_gettime_relative() - last;
  // ReadTimeout is in milliseconds, compared against microseconds. Example: 5000 gives a limit of
  // 5000000 µs, so an elapsed time of 5000001 µs interrupts and returns 1.
  const int64_t limit = int64_t(self->ReadTimeout()) * 1000;
  if (elapsed <= limit)
    return 0;
  GlobalLogger()->Log(self, llInfo, "connecting/reading timeout");
  return 1;
}

void TCustomDecoder::DoBeforeFindStreamInfo()
{
  // A copy: the handler may destroy the decoder, and the stored one with it.
  if (const TBeforeFindStreamInfoEvent handler = FOnBeforeFindStreamInfo)
    handler(this, FFileHandle);
}

// ---------------------------------------------------------------------------
// Opening, attaching and closing

bool TCustomDecoder::LoadFile(const std::string& fileName, const std::string& formatName)
{
  // Raises before anything is touched when the libraries are missing.
  CheckLibAV();
  // This close keeps the options given for this load and the forced format.
  FLoading = true;
  // FLoading is cleared even when CloseFile raises. Otherwise later closes would keep stale
  // options and the forced format.
  try {
    CloseFile();
  } catch (...) {
    FLoading = false;
    throw;
  }
  FLoading = false;
  // The libraries are held from before the opening, so they cannot be unloaded during it.
  FFileUse.Set(true);

  const AVInputFormat* format = nullptr;
  if (!formatName.empty()) {
    format = av::av_find_input_format(formatName.c_str());
    if (!format) {
      // An unknown format ends the load before anything opens. This CloseFile runs with FLoading
      // false, so the options given for this load are dropped.
      ReportErrorFmt(16, "Unknown input format: %s", Shown(formatName).c_str());
      CloseFile();
      return false;
    }
  }

  // Closing an input that was never opened only frees it.
  TInputContextPtr opened(av::avformat_alloc_context());
  if (!opened) {
    FLastErrMsg = ErrorText(fileName, AVERROR(ENOMEM));
    CloseFile();
    return false;
  }
  // Copied into the context, so FFmpeg's own I/O and probing are cut by the same time-out.
  opened->interrupt_callback = FInterruptCB;
  // FFmpeg 5.1 takes no protocol of ours: a "unicode:" file or a pipe comes
  // in as custom I/O, flagged as the opening would flag it, so that only we
  // close it.
  MarkRead();
  if (OpenInputIO(fileName, &FInterruptCB, ReadTimeout(), FUnicodeIO, FLastErrMsg) < 0) {
    CloseFile();
    return false;
  }
  // FUnicodeIO stays null when FFmpeg opens the name itself. The context then owns its own I/O.
  if (FUnicodeIO) {
    opened->pb = FUnicodeIO.get();
    opened->flags |= AVFMT_FLAG_CUSTOM_IO;
  }

  // Stamped again, so the time spent waiting for a pipe does not count against the opening.
  MarkRead();
  const std::string url = FileNameToUTF8(fileName);
  // FFmpeg frees the context when the opening fails; our own I/O is closed by CloseFile.
  int r = av::avformat_open_input(InOut(opened), url.c_str(), format, InOut(FOptions.format_opts));
  if (r < 0) {
    FLastErrMsg = ErrorText(fileName, r);
    CloseFile();
    return false;
  }
  // Ownership moves out of opened only on success. On failure FFmpeg has already freed the
  // context.
  FOwnHandle = std::move(opened);
  FFileHandle = FOwnHandle.get();
  AVFormatContext* ic = FFileHandle;

  const AVDictionaryEntry* left = nullptr;
  // Unknown options are logged one by one and ignored; they do not fail the load.
  while ((left = av::av_dict_get(FOptions.format_opts.get(), "", left, AV_DICT_IGNORE_SUFFIX)))
    GlobalLogger()->LogFmt(this, llError, "Option %s not found, ignored.", left->key);

  ic->flags |= AVFMT_FLAG_NONBLOCK;

  // A weak pointer to FAlive expires if the handler destroys the decoder. From then on no member
  // may be touched.
  const std::weak_ptr<int> alive = FAlive;
  try {
    if (FOnBeforeFindStreamInfo) {
      if (FTriggerEventInMainThread)
        CallInMainThread([this] { DoBeforeFindStreamInfo(); });
      else
        DoBeforeFindStreamInfo();
    }
  } catch (...) {
    // Closes only while the decoder still exists, then passes the handler's exception on.
    if (!alive.expired())
      CloseFile();  // no half-opened file stays attached
    throw;
  }
  // The handler destroyed the decoder, and the file with it.
  if (alive.expired())
    return false;

  {
    // The per-stream option dictionaries live only for the probe and are freed when the block
    // ends.
    TStreamOptions streamOptions = FindStreamInfoOptions(ic, FOptions.codec_opts.get());
    MarkRead();
    r = av::avformat_find_stream_info(ic, streamOptions.Data());
  }
  if (r < 0) {
    // Stored only, not logged. CloseFile then drops the half-opened context and its I/O.
    FLastErrMsg = Format("%s: could not find codec parameters", fileName.c_str());
    CloseFile();
    return false;
  }

  // Clears the end-of-file and error flags the probe may have left on the I/O, so the first read
  // after loading starts without them.
  if (ic->pb) {
    ic->pb->eof_reached = 0;
    ic->pb->error = 0;
  }
  RefreshFileInfo();
  RenewOptions();  // options apply to one successful load
  // The forced format is recorded only on success. CloseFile clears it on every close except
  // LoadFile's own.
  FForceFormat = formatName;
  return true;
}

void TCustomDecoder::DropFile()
{
  // An attached handle is not ours; ours goes before the I/O it reads through.
  FFileHandle = nullptr;
  FOwnHandle.reset();
  FUnicodeIO.reset();
  // INT64_MAX tells DecoderInterruptCallback never to interrupt while no file is read.
  FLastRead = INT64_MAX;
  // Releases this decoder's hold on the libraries, so UnloadAVLib no longer counts it.
  FFileUse.Set(false);
}

void TCustomDecoder::CloseFile()
{
  // During LoadFile's opening close, the options and forced format given for that load are kept.
  if (!FLoading) {
    if (AVLibLoaded())
      RenewOptions();
    FForceFormat.clear();
  }
  DropFile();
  RefreshFileInfo();
}

void TCustomDecoder::SetFileHandle(AVFormatContext* value)
{
  // Assigning the current handle again is a no-op, so it neither closes nor refreshes.
  if (value == FFileHandle)
    return;
  CheckLibAV();
  // An owned file is freed here; a borrowed one is only detached.
  CloseFile();
  FFileHandle = value;
  // A borrowed file holds the libraries too, as long as it stays attached.
  FFileUse.Set(value != nullptr);
  RefreshFileInfo();
}

int64_t ContextFileSize(AVFormatContext* ic)
{
  // avio_size is 0 or negative for I/O of unknown length, such as a pipe. The size on disk of the
  // named file is tried next. If that is also unknown, the I/O's own value (possibly 0) is
  // returned.
  const int64_t size = ic->pb ? av::avio_size(ic->pb) : -1;
  if (size > 0)
    return size;
  const std::string name = StripUnicodePrefix(UTF8ToFileName(ic->url));
  if (!name.empty()) {
    const int64_t onDisk = GetFileSizeByName(name);
    if (onDisk >= 0)
      return onDisk;
  }
  return size;
}

void TCustomDecoder::RefreshFileInfo()
{
  FFileSize = -1;
  FStreamCount = FProgramCount = FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = -1;
  FFirstAudioStreamIndex = FFirstVideoStreamIndex = FFirstSubtitleStreamIndex = -1;
  AVFormatContext* ic = FFileHandle;
  if (!ic)
    return;
  FFileSize = ContextFileSize(ic);
  FStreamCount = int(ic->nb_streams);
  FProgramCount = int(ic->nb_programs);
  // Counts start at 0 once a file is attached. A first index stays -1 when no stream of that kind
  // exists.
  FAudioStreamCount = FVideoStreamCount = FSubtitleStreamCount = 0;
  for (int i = 0; i < FStreamCount; ++i) {
    switch (ic->streams[i]->codecpar->codec_type) {
      case AVMEDIA_TYPE_VIDEO:
        // The post-increment is 0 only for the first stream of the kind. Example: video, audio,
        // audio gives FirstAudioStreamIndex 1 and AudioStreamCount 2.
        if (FVideoStreamCount++ == 0)
          FFirstVideoStreamIndex = i;
        break;
      case AVMEDIA_TYPE_AUDIO:
        if (FAudioStreamCount++ == 0)
          FFirstAudioStreamIndex = i;
        break;
      case AVMEDIA_TYPE_SUBTITLE:
        if (FSubtitleStreamCount++ == 0)
          FFirstSubtitleStreamIndex = i;
        break;
      // Data and attachment streams count only in FStreamCount.
      default:
        break;
    }
  }
}

bool TCustomDecoder::opt_default(const std::string& opt, const std::string& arg)
{
  if (!AVLibLoaded()) {
    ReportError(16, "libav not loaded.");
    return false;
  }
  // Libraries loaded by somebody else: make the option context on first use,
  // so a scaler option has our scaler flags to go with.
  if (!FOptions.sws_opts && !FOptions.format_opts && !FOptions.codec_opts)
    RenewOptions();
  // SetAVOption returns 0 when the option was taken. Stored options apply to the next LoadFile.
  if (SetAVOption(FOptions, opt, arg) == 0)
    return true;
  FLastErrMsg = LastOptionErrMsg();  // logged already
  return false;
}

// ---------------------------------------------------------------------------
// Information

bool TCustomDecoder::CheckFile()
{
  if (FFileHandle)
    return true;
  // A missing file is reported at level 24, above the 16 most refusals here use.
  ReportError(24, "file not loaded.");
  return false;
}

std::string TCustomDecoder::FileName()
{
  if (!CheckFile())
    return "";
  return UTF8ToFileName(FFileHandle->url);
}

std::string TCustomDecoder::FormatName()
{
  if (!CheckFile())
    return "";
  const AVInputFormat* f = FFileHandle->iformat;
  // A format without a name gives an empty text rather than null.
  return f && f->name ? f->name : "";
}

std::string TCustomDecoder::FormatLongName()
{
  if (!CheckFile())
    return "";
  const AVInputFormat* f = FFileHandle->iformat;
  return f && f->long_name ? f->long_name : "";
}

TFileStreamInfo TCustomDecoder::FileStreamInfo()
{
  TFileStreamInfo info;
  if (!CheckFile())
    return info;
  AVFormatContext* ic = FFileHandle;
  const AVDictionary* m = ic->metadata;
  // StartTime is copied as it stands, so AV_NOPTS_VALUE passes through. Only an unknown duration
  // is mapped to -1.
  info.StartTime = ic->start_time;
  info.Duration = ic->duration == AV_NOPTS_VALUE ? -1 : ic->duration;
  info.BitRate = ic->bit_rate;
  // 5.1 keeps the recording time only as metadata.
  info.TimeStamp = 0;
  const std::string created = MetadataValue(m, "creation_time", "");
  int64_t when = 0;
  // av_parse_time with 0 reads a date into microseconds since 1970. An unparsable or missing value
  // leaves TimeStamp at 0.
  if (!created.empty() && av::av_parse_time(&when, created.c_str(), 0) >= 0)
    info.TimeStamp = when / 1000000;
  info.Year = StrToIntDef(MetadataValue(m, "year", ""), 0);
  info.Track = StrToIntDef(MetadataValue(m, "track", ""), 0);
  info.Title = MetadataValue(m, "title", "");
  info.Author = MetadataValue(m, "author", "");
  info.Copyright = MetadataValue(m, "copyright", "");
  info.Comment = MetadataValue(m, "comment", "");
  info.Album = MetadataValue(m, "album", "");
  info.Genre = MetadataValue(m, "genre", "");
  return info;
}

int TCustomDecoder::CheckStreamIndex(int index, int fallback, AVMediaType kind)
{
  // Any kind that is neither audio nor video is named "subtitle" in the messages.
  const char* kindName = kind == AVMEDIA_TYPE_AUDIO ? "audio" : kind == AVMEDIA_TYPE_VIDEO ? "video" : "subtitle";
  if (index < 0) {
    // Example: index -1 with a fallback of 2 checks stream 2. A fallback of -1 means the file has
    // no stream of the kind.
    index = fallback;
    if (index < 0) {
      ReportErrorFmt(16, "no %s stream.", kindName);
      return -1;
    }
  }
  // Bounded by both the cached count and the context's own. A count cached before the context
  // changed cannot let an index pass.
  if (index >= FStreamCount || index >= int(FFileHandle->nb_streams)) {
    ReportErrorFmt(16, "stream index #%d is invalid.", index);
    return -1;
  }
  if (FFileHandle->streams[index]->codecpar->codec_type != kind) {
    ReportErrorFmt(16, "stream #%d is not %s stream.", index, kindName);
    return -1;
  }
  return index;
}

AVStream* TCustomDecoder::StreamOfKind(int index, AVMediaType kind)
{
  if (!CheckFile())
    return nullptr;
  // Any kind other than audio or video takes the first subtitle stream.
  const int first = kind == AVMEDIA_TYPE_AUDIO   ? FFirstAudioStreamIndex
                    : kind == AVMEDIA_TYPE_VIDEO ? FFirstVideoStreamIndex
                                                 : FFirstSubtitleStreamIndex;
  index = CheckStreamIndex(index, first, kind);
  return index < 0 ? nullptr : FFileHandle->streams[index];
}

namespace {

// What sound and picture streams tell alike.
template <class Info>
void FillTimedStreamInfo(Info& info, const AVStream* st)
{
  const AVCodecParameters* par = st->codecpar;
  info.Language = MetadataValue(st->metadata, "language", "");
  info.CodecName = CodecNameText(par, false);
  // Raw times stay in the stream's base. Example: start_time 3600 in 1/90000 gives StartTimeScaled
  // 40000.
  info.StartTime = st->start_time;
  info.Duration = st->duration;
  const AVRational tb = RepairedTimeBase(st->time_base);
  info.StartTimeScaled = ScaleToMicroseconds(info.StartTime, tb);
  info.DurationScaled = ScaleToMicroseconds(info.Duration, tb);
  info.BitRate = par->bit_rate;
}

}  // namespace

TAudioStreamInfo TCustomDecoder::AudioStreamInfos(int index)
{
  TAudioStreamInfo info;
  AVStream* st = StreamOfKind(index, AVMEDIA_TYPE_AUDIO);
  if (!st)
    return info;
  const AVCodecParameters* par = st->codecpar;
  FillTimedStreamInfo(info, st);
  info.Channels = par->ch_layout.nb_channels;
  info.SampleRate = par->sample_rate;
  info.SampleFormat = AVSampleFormat(par->format);
  return info;
}

TVideoStreamInfo TCustomDecoder::VideoStreamInfos(int index)
{
  TVideoStreamInfo info;
  AVStream* st = StreamOfKind(index, AVMEDIA_TYPE_VIDEO);
  if (!st)
    return info;
  const AVCodecParameters* par = st->codecpar;
  FillTimedStreamInfo(info, st);
  info.Height = par->height;
  info.Width = par->width;
  const AVRational sar = par->sample_aspect_ratio;
  // Display aspect is width times the sample aspect over height. Example: 720x576 with SAR 16/15
  // gives about 1.333. A zero height or SAR denominator gives 0, and an unknown SAR of 0/1 gives 0
  // too.
  info.AspectRatio = par->height != 0 && sar.den != 0
                         ? float(par->width * (double(sar.num) / sar.den) / par->height)
                         : 0.0f;
  info.PixFmt = AVPixelFormat(par->format);
  // The average frame rate is preferred. A zero numerator or denominator falls back to
  // r_frame_rate.
  info.FrameRate = st->avg_frame_rate.num != 0 && st->avg_frame_rate.den != 0 ? st->avg_frame_rate
                                                                             : st->r_frame_rate;
  return info;
}

TSubtitleStreamInfo TCustomDecoder::SubtitleStreamInfos(int index)
{
  TSubtitleStreamInfo info;
  AVStream* st = StreamOfKind(index, AVMEDIA_TYPE_SUBTITLE);
  if (!st)
    return info;
  info.Language = MetadataValue(st->metadata, "language", "");
  info.CodecName = CodecNameText(st->codecpar, false);
  return info;
}

TAVProgram TCustomDecoder::GetProgrames(int index)
{
  TAVProgram program;
  if (!CheckFile())
    return program;
  AVFormatContext* ic = FFileHandle;
  // An empty program list is reported apart from a bad index.
  if (ic->nb_programs == 0) {
    ReportError(16, "no program found.");
    return program;
  }
  if (index < 0 || unsigned(index) >= ic->nb_programs) {
    ReportErrorFmt(16, "program index #%d is invalid.", index);
    return program;
  }
  const AVProgram* p = ic->programs[index];
  program.id = p->id;
  program.flags = p->flags;
  program.discard = p->discard;
  // The stream indices are copied into the record. metadata stays a pointer into the attached
  // file.
  program.stream_index.assign(p->stream_index, p->stream_index + p->nb_stream_indexes);
  program.nb_stream_indexes = p->nb_stream_indexes;
  program.metadata = p->metadata;
  program.program_num = p->program_num;
  program.pmt_pid = p->pmt_pid;
  program.pcr_pid = p->pcr_pid;
  program.pmt_version = p->pmt_version;
  return program;
}

bool TCustomDecoder::StreamTypeIs(int streamIndex, AVMediaType kind)
{
  if (!CheckFile())
    return false;
  // Unlike CheckStreamIndex, a negative index has no fallback here and is invalid.
  if (streamIndex < 0 || streamIndex >= FStreamCount || streamIndex >= int(FFileHandle->nb_streams)) {
    ReportErrorFmt(16, "stream index #%d is invalid.", streamIndex);
    return false;
  }
  return FFileHandle->streams[streamIndex]->codecpar->codec_type == kind;
}

bool TCustomDecoder::IsAudioStream(int streamIndex)
{
  return StreamTypeIs(streamIndex, AVMEDIA_TYPE_AUDIO);
}

bool TCustomDecoder::IsVideoStream(int streamIndex)
{
  return StreamTypeIs(streamIndex, AVMEDIA_TYPE_VIDEO);
}

bool TCustomDecoder::IsSubtitleStream(int streamIndex)
{
  return StreamTypeIs(streamIndex, AVMEDIA_TYPE_SUBTITLE);
}
