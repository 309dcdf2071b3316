// The handlers of the option table's rows that do more than store a value,
// and the metadata types the openings read.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "binding/FFTexts.h"
#include "binding/MyUtils.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "platform/Platform.h"

namespace {

// A whole decimal integer that fits an int.
bool DecimalInt(const std::string& text, int& value)
{
  // Accepts an optional leading '+', which std::from_chars alone rejects; a '-' is left to
  // from_chars, so negatives pass. Empty text, a lone "+", spaces and trailing characters such as
  // "12a" all return false, and so do digits out of int range, through the errc check.
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p < end && *p == '+')
    ++p;
  const auto [stop, error] = std::from_chars(p, end, value, 10);
  return p < end && error == std::errc() && stop == end;
}

// The class library's integer conversion; raises on anything else.
int StrToInt(const std::string& text)
{
  // TryStrToInt does the conversion; on failure an EConvertError carries the shown text, and
  // OptPass turns that back into a refusal.
  int value = 0;
  if (!TryStrToInt(text, value))
    throw EConvertError(Format("'%s' is not a valid integer value", Shown(text).c_str()));
  return value;
}

// "yyyy-mm-dd hh:nn:ss" of a local date-time in days since 1899-12-30.
std::string DateTimeText(double days)
{
  using namespace std::chrono;
  // Rounds to the nearest whole second before splitting into a day and a time of day.
  const long long total = std::llround(days * 86400.0);
  long long day = total / 86400;
  long long second = total % 86400;
  // Integer division truncates toward zero, so a negative remainder is moved into the previous
  // day: days = -0.25 gives total -21600, day 0 and second -21600, then second 64800 and day -1,
  // printed as 18:00:00.
  if (second < 0) {
    second += 86400;
    --day;
  }
  // 25569 shifts the day count from the 1899-12-30 origin to the 1970-01-01 epoch of sys_days.
  const year_month_day ymd{sys_days{std::chrono::days{day - 25569}}};
  return Format("%04d-%02u-%02u %02lld:%02lld:%02lld", int(ymd.year()), unsigned(ymd.month()),
                unsigned(ymd.day()), second / 3600, second / 60 % 60, second % 60);
}

// Cuts text in place at runs of sep, as the C runtime's strtok does.
std::vector<char*> SplitWords(char* text, char sep)
{
  // Each run of separators is overwritten with NULs and each word start is kept, so "a||b|" yields
  // "a" and "b". Leading, doubled or trailing separators give no empty words, and the pointers
  // stay valid only while text does.
  std::vector<char*> words;
  char* p = text;
  while (*p) {
    while (*p == sep)
      *p++ = 0;
    if (!*p)
      break;
    words.push_back(p);
    while (*p && *p != sep)
      ++p;
  }
  return words;
}

}  // namespace

// ---- The metadata type of the openings -------------------------------------------

int TCustomFFmpeg::ParseMetaType(const std::string& text, char& type, int& index)
{
  // An empty type means global metadata. index keeps its old value unless a stream, chapter or
  // program type carries ":N", which strtol reads with base 0, so "0x10" is accepted. Characters
  // after 'g' are ignored.
  if (text.empty()) {
    type = 'g';
    return 0;
  }
  type = text[0];
  switch (type) {
    case 'g':
      return 0;
    case 's':
    case 'c':
    case 'p':
      if (text.size() > 1 && text[1] == ':')
        index = int(std::strtol(text.c_str() + 2, nullptr, 0));
      return 0;
    // Any other first letter is still stored in type. It is recorded as the last error, logged as
    // fatal and reported as -1, which OptMapMetadata relays.
    default: {
      const std::string msg = Format("Invalid metadata type %c.", type);
      SetLastErrMsg(msg);
      GlobalLogger()->Log(this, llFatal, msg);
      return -1;
    }
  }
}

// ---- Handlers -------------------------------------------------------------

int TCustomFFmpeg::OptStreamId(TOptionsContext& o, const std::string& opt, const std::string& arg)
{
  // Without a colon the value text is empty and fails, so "3" alone is a syntax error, while
  // "3:256" sets entry 3 to 256.
  const size_t colon = arg.find(':');
  const std::string indexText = arg.substr(0, colon);
  const std::string valueText = colon == std::string::npos ? std::string() : arg.substr(colon + 1);
  // INT_MIN marks a failed parse, so a literal INT_MIN is also refused as bad syntax.
  int index = INT_MIN;
  int value = INT_MIN;
  if (!DecimalInt(indexText, index))
    index = INT_MIN;
  if (!DecimalInt(valueText, value))
    value = INT_MIN;

  std::string msg;
  if (index == INT_MIN || value == INT_MIN)
    msg = Format("Invalid value \"%s\" for option \"%s\", required syntax is \"index:value\"",
                 Shown(arg).c_str(), Shown(opt).c_str());
  else if (index < 0 || index > 1023)
    msg = Format("The value for \"%s\" was \"%s\" which is not within %d - %d", "streamid",
                 std::to_string(index).c_str(), 0, 1023);
  else if (value < 0)
    msg = Format("The value for \"%s\" was \"%s\" which is not within %d - %d", "streamid",
                 std::to_string(value).c_str(), 0, INT_MAX);
  // Only the first failing check is reported: syntax first, then the 0–1023 index range, then a
  // negative value.
  if (!msg.empty())
    return RefuseOption(msg);
  // The map is grown to index + 1 entries before the slot is written, so "1023:5" alone asks for
  // 1024 entries.
  GrowArray(o.streamid_map, int64_t(index) + 1);
  o.streamid_map[size_t(index)] = value;
  return 0;
}

// ---- Ignored, refused and removed rows ---------------------------------------

int TCustomFFmpeg::OptIgnored(const std::string& opt, const std::string& /*arg*/)
{
  // The message is kept as the last option error and logged as a warning, yet the row reports
  // success and parsing goes on.
  LastOptionErrMsg() = Format("options \"%s\" not supported, ignore", Shown(opt).c_str());
  GlobalLogger()->Log(this, llWarning, LastOptionErrMsg());
  return 0;
}

// Unlike OptIgnored, the refusal makes the parse fail.
int TCustomFFmpeg::OptNotSupported(const std::string& opt, const std::string& /*arg*/)
{
  // Input files come from the caller of the encoder component, never "-i".
  return RefuseOption(Format("options \"%s\" not supported", Shown(opt).c_str()));
}

// Accepts the option and its argument with no effect.
int TCustomFFmpeg::OptNoop(const std::string& /*opt*/, const std::string& /*arg*/)
{
  return 0;
}

// Refused outright, with a pointer to the crop filter.
int TCustomFFmpeg::OptCropRemoved(const std::string& opt, const std::string& /*arg*/)
{
  return RefuseOption(Format("Option \"%s\" has been removed, use the crop filter instead", Shown(opt).c_str()));
}

// Refused outright, with a pointer to the pad filter.
int TCustomFFmpeg::OptPadRemoved(const std::string& opt, const std::string& /*arg*/)
{
  return RefuseOption(Format("Option \"%s\" has been removed, use the pad filter instead", Shown(opt).c_str()));
}

// Logs a deprecation warning and stores the argument in the option dictionary under "channel".
int TCustomFFmpeg::OptVideoChannel(const std::string& /*opt*/, const std::string& arg)
{
  GlobalLogger()->Log(this, llWarning, "This option is deprecated, use -channel.");
  return OptDefault("channel", arg);
}

// Works like OptVideoChannel, under "standard".
int TCustomFFmpeg::OptVideoStandard(const std::string& /*opt*/, const std::string& arg)
{
  GlobalLogger()->Log(this, llWarning, "This option is deprecated, use -standard.");
  return OptDefault("standard", arg);
}

// ---- Aliases ---------------------------------------------------------------------

int TCustomFFmpeg::ParseAs(TOptionsContext& o, const std::string& AOption, const std::string& arg)
{
  // The option it stands for takes the argument; taking it is success.
  const int r = ParseOneOption(*this, o, AOption, arg.c_str(), OptionTable());
  // Negative results pass through unchanged; every non-negative result is folded to 0.
  return r < 0 ? r : 0;
}

int TCustomFFmpeg::OptAudioCodec(TOptionsContext& o, const std::string& /*opt*/, const std::string& arg)
{
  // Set before forwarding, so the name stays set even if the codec:a row refuses it.
  Faudio_codec_name = arg;
  return ParseAs(o, "codec:a", arg);
}

int TCustomFFmpeg::OptVideoCodec(TOptionsContext& o, const std::string& /*opt*/, const std::string& arg)
{
  Fvideo_codec_name = arg;
  return ParseAs(o, "codec:v", arg);
}

int TCustomFFmpeg::OptSubtitleCodec(TOptionsContext& o, const std::string& /*opt*/, const std::string& arg)
{
  Fsubtitle_codec_name = arg;
  return ParseAs(o, "codec:s", arg);
}

// Data codecs keep no name of their own, unlike the audio, video and subtitle forms.
int TCustomFFmpeg::OptDataCodec(TOptionsContext& o, const std::string& /*opt*/, const std::string& arg)
{
  return ParseAs(o, "codec:d", arg);
}

// Per-type frame counts become the specifier form "frames:<type>".
int TCustomFFmpeg::OptVideoFrames(TOptionsContext& o, const std::string& /*opt*/, const std::string& arg)
{
  return ParseAs(o, "frames:v", arg);
}

int TCustomFFmpeg::OptAudioFrames(TOptionsContext& o, const std::string& /*opt*/, const std::string& arg)
{
  return ParseAs(o, "frames:a", arg);
}

int TCustomFFmpeg::OptDataFrames(TOptionsContext& o, const std::string& /*opt*/, const std::string& arg)
{
  return ParseAs(o, "frames:d", arg);
}

int TCustomFFmpeg::OptAudioQuality(TOptionsContext& o, const std::string& /*opt*/, const std::string& arg)
{
  return ParseAs(o, "q:a", arg);
}

int TCustomFFmpeg::OptAudioSampleRate(TOptionsContext& o, const std::string& opt, const std::string& arg)
{
  // The text is checked as an integer first, so a bad rate is refused with the Hz wording before
  // anything is stored.
  if (ParseIntOption(opt, arg) < 0)
    return RefuseOption(Format("Invalid sample rate \"%s\" for option \"%s\": give a rate in Hz, or 0 to keep the "
                               "input's rate",
                               Shown(arg).c_str(), Shown(opt).c_str()));
  // Stored as a per-stream-specifier integer in o.audio_sample_rate, under the name "ar".
  option_parser_detail::StoreOptionValue("ar", OPT_INT | OPT_SPEC, &o.audio_sample_rate, opt, arg.c_str(), 1);
  return 0;
}

int TCustomFFmpeg::OptVideoFilters(TOptionsContext& o, const std::string& /*opt*/, const std::string& arg)
{
  return ParseAs(o, "filter:v", arg);
}

int TCustomFFmpeg::OptOldToNew(TOptionsContext& o, const std::string& opt, const std::string& arg)
{
  // "vtag" becomes "tag:v", "absf" "bsf:a".
  return ParseAs(o, opt.substr(1) + ":" + opt[0], arg);
}

int TCustomFFmpeg::OptBitrate(TOptionsContext& o, const std::string& opt, const std::string& arg)
{
  // Only the bare "b" is remapped, to the video bitrate, with a warning. "b:a", "b:v" and other
  // names reach the option dictionary unchanged.
  if (opt == "b") {
    GlobalLogger()->Log(this, llWarning, "Please use -b:a or -b:v, -b is ambiguous");
    return ParseAs(o, "b:v", arg);
  }
  return OptDefault(opt, arg);
}

int TCustomFFmpeg::OptDebug(const std::string& opt, const std::string& arg)
{
  // Raises the library log level to debug; the option itself is then also stored in the
  // dictionary.
  av::av_log_set_level(AV_LOG_DEBUG);
  return OptDefault(opt, arg);
}

int TCustomFFmpeg::OptPassLogFile(const std::string& /*opt*/, const std::string& arg)
{
  // The prefix is kept in the class and also stored as "passlogfile". The dictionary's result is
  // not used, so this row always succeeds.
  Fpass_logfilename_prefix = arg;
  OptDefault("passlogfile", arg);
  return 0;
}

int TCustomFFmpeg::OptDefault(const std::string& opt, const std::string& arg)
{
  // Every dictionary-bound row ends here. The value goes into FOptions under the given name, and
  // SetAVOption's result becomes the row's result.
  return SetAVOption(FOptions, opt, arg);
}

// ---- Log level, passes, statistics, hooks ------------------------------------------

int TCustomFFmpeg::OptAVLogLevel(const std::string& /*opt*/, const std::string& arg)
{
  // Names are tried before numbers, by exact, case-sensitive match.
  static const struct {
    const char* name;
    int level;
  } levels[] = {{"quiet", AV_LOG_QUIET},     {"panic", AV_LOG_PANIC}, {"fatal", AV_LOG_FATAL},
                {"error", AV_LOG_ERROR},     {"warning", AV_LOG_WARNING}, {"info", AV_LOG_INFO},
                {"verbose", AV_LOG_VERBOSE}, {"debug", AV_LOG_DEBUG}};
  for (const auto& l : levels) {
    if (arg == l.name) {
      av::av_log_set_level(l.level);
      return 0;
    }
  }
  // Base-10 strtol must consume the whole text. strtol skips leading whitespace, and an empty
  // argument is accepted as level 0.
  char* end = nullptr;
  const long number = std::strtol(arg.c_str(), &end, 10);
  if (*end == 0) {
    // long can be wider than int, so the number is clamped to int range before it is set.
    av::av_log_set_level(int(std::clamp<long>(number, INT_MIN, INT_MAX)));
    return 0;
  }
  // The refusal lists every accepted name, one per line.
  std::string msg = Format("Invalid loglevel \"%s\". Possible levels are numbers or:", Shown(arg).c_str()) + "\r\n";
  for (const auto& l : levels)
    msg += Format("\"%s\"", l.name) + "\r\n";
  return RefuseOption(msg);
}

int TCustomFFmpeg::OptPass(const std::string& opt, const std::string& arg)
{
  int pass = 0;
  // A conversion failure becomes a refusal instead of escaping the handler.
  try {
    pass = StrToInt(arg);
  } catch (const EConvertError& e) {
    return RefuseOption(e.what());
  }
  // Only passes 1 to 3 are accepted; "0" or "4" is refused with the 1 - 3 range.
  if (pass < 1 || pass > 3)
    return RefuseOption(
        Format("The value for \"%s\" was \"%s\" which is not within %d - %d", Shown(opt).c_str(), Shown(arg).c_str(), 1, 3));
  Fdo_pass = pass;
  return 0;
}

int TCustomFFmpeg::OptVStatsFile(const std::string& /*opt*/, const std::string& arg)
{
  Fvstats_filename = arg;
  return 0;
}

int TCustomFFmpeg::OptVStats(const std::string& opt, const std::string& /*arg*/)
{
  // The name comes from the local clock: at 14:05:09 it is "vstats_140509.log", so two uses within
  // the same second share a name.
  const platform::LocalTime now = platform::LocalTimeNow();
  return OptVStatsFile(opt, Format("vstats_%02d%02d%02d.log", now.hour, now.minute, now.second));
}

int TCustomFFmpeg::OptVideoHookBitsPixel(const std::string& /*opt*/, const std::string& arg)
{
  // Both conversion errors and any std::exception from SetVideoHookBitsPixel become refusals.
  try {
    SetVideoHookBitsPixel(StrToInt(arg));
  } catch (const std::exception& e) {
    return RefuseOption(e.what());
  }
  return 0;
}

int TCustomFFmpeg::OptVHook(const std::string& /*opt*/, const std::string& arg)
{
  // The modules keep pointers into the words: one copy per use, kept while
  // the chain may hold them.
  if (!FFirstHook)
    FVHookTexts.clear();
  // The store is emptied only while no hook chain exists. Each argument is copied with a NUL
  // terminator into storage that outlives the call, since SplitWords cuts this copy and the hook
  // keeps the word pointers.
  std::vector<char>& text = FVHookTexts.emplace_back(arg.begin(), arg.end());
  text.push_back(0);
  // A '|' anywhere makes it the only separator, so arguments may hold spaces: "logo.so|-f|my
  // file.png" gives three words.
  const char separator = arg.find('|') != std::string::npos ? '|' : ' ';
  std::vector<char*> words = SplitWords(text.data(), separator);
  // Room for the module name and 62 arguments: more is refused, not cut.
  constexpr size_t maxWords = 63;
  if (words.size() > maxWords)
    RaiseError("Failed to add video hook function: " + arg);
  const int count = int(words.size());
  // FrameHookAdd receives the word count and an argv-style array ending in a null pointer.
  words.push_back(nullptr);
  if (FrameHookAdd(FFirstHook, count, words.data()) != 0)
    RaiseError("Failed to add video hook function: " + arg);
  // Set only after the hook was added without error.
  Fusing_vhook = true;
  return 0;
}

// ---- Maps --------------------------------------------------------------------------

int TCustomFFmpeg::OptMap(TOptionsContext& o, const std::string& /*opt*/, const std::string& arg)
{
  // A leading '-' turns the map into a removal of earlier maps; the rest of the text is read the
  // same way, so "-0:a" disables existing maps of file 0's audio streams.
  const bool negative = !arg.empty() && arg[0] == '-';
  const std::string text = negative ? arg.substr(1) : arg;
  std::string map = text;
  // The usable stream count is the smaller of the file's recorded count and its context's, or 0
  // without a context, so ic->streams is indexed within both.
  const auto streamsOf = [this](int fileIndex) {
    const TInputFile& f = Finput_files[fileIndex];
    return f.ctx ? std::min<int>(f.nb_streams, int(f.ctx->nb_streams)) : 0;
  };

  int syncFile = -1;
  int syncStream = -1;
  const size_t comma = map.find(',');
  // The part after the comma is "file[:spec]" and names the stream to sync with. strtol with base
  // 0 reads the file number, and the character after it is skipped as the separator.
  if (comma != std::string::npos) {
    const std::string sync = map.substr(comma + 1);
    map.resize(comma);
    char* p = nullptr;
    const long index = std::strtol(sync.c_str(), &p, 0);
    if (index < 0 || index >= Finput_files.Count())
      RaiseErrorFmt("Invalid sync file index: %d.", int(index));
    syncFile = int(index);
    if (*p)
      ++p;
    const AVFormatContext* ic = Finput_files[syncFile].ctx.get();
    // The first stream whose specifier check returns exactly 1 becomes the sync stream.
    for (int i = 0; i < streamsOf(syncFile); ++i) {
      if (check_stream_specifier(ic, ic->streams[i], p) == 1) {
        syncStream = i;
        break;
      }
    }
    if (syncStream < 0)
      RaiseErrorFmt("Sync stream specification in map %s does not match any streams.", Shown(text).c_str());
  }

  char* p = nullptr;
  // The main part is a file number plus an optional ":spec": "0:a" maps every audio stream of file
  // 0, and "1" maps every stream of file 1.
  const long index = std::strtol(map.c_str(), &p, 0);
  if (index < 0 || index >= Finput_files.Count())
    RaiseErrorFmt("Invalid input file index: %d.", int(index));
  const int fileIndex = int(index);
  const std::string spec = *p == ':' ? p + 1 : p;
  const AVFormatContext* ic = Finput_files[fileIndex].ctx.get();

  bool worked = false;
  if (negative) {
    // A removal counts as working whenever any map exists, even if none matches. Matching maps are
    // marked disabled, not erased, so the positions of the other maps stay put.
    worked = !o.stream_maps.empty();
    for (TStreamMap& m : o.stream_maps) {
      if (m.file_index == fileIndex && m.stream_index < streamsOf(fileIndex) &&
          check_stream_specifier(ic, ic->streams[m.stream_index], spec) > 0)
        m.disabled = 1;
    }
  } else {
    for (int i = 0; i < streamsOf(fileIndex); ++i) {
      if (check_stream_specifier(ic, ic->streams[i], spec) <= 0)
        continue;
      // One map is appended per matching stream, in stream order.
      GrowArray(o.stream_maps, int64_t(o.stream_maps.size()) + 1);
      TStreamMap& m = o.stream_maps.back();
      m.file_index = fileIndex;
      m.stream_index = i;
      // Without a sync part, each stream syncs to itself.
      m.sync_file_index = syncFile >= 0 ? syncFile : fileIndex;
      m.sync_stream_index = syncFile >= 0 ? syncStream : i;
      worked = true;
    }
  }
  // An addition that matches nothing, or a removal with no maps yet, raises an error.
  if (!worked)
    RaiseErrorFmt("Stream map \"%s\" matches no streams.", Shown(text).c_str());
  return 0;
}

int TCustomFFmpeg::OptAttach(TOptionsContext& o, const std::string& /*opt*/, const std::string& arg)
{
  // Each attachment name is appended in order; nothing is checked here.
  GrowArray(o.attachments, int64_t(o.attachments.size()) + 1);
  o.attachments.back() = arg;
  return 0;
}

int TCustomFFmpeg::OptMapChannel(TOptionsContext& o, const std::string& /*opt*/, const std::string& arg)
{
  // The entry is appended before the text is parsed or checked.
  GrowArray(o.audio_channel_maps, int64_t(o.audio_channel_maps.size()) + 1);
  TAudioChannelMap& m = o.audio_channel_maps.back();

  // A muted channel: -1[:ofile.ostream].
  int n = std::sscanf(arg.c_str(), "%d:%d.%d", &m.channel_idx, &m.ofile_idx, &m.ostream_idx);
  // "-1" reads only the channel (n 1), and the output side becomes -1 too. "-1:0.1" gives n 3 and
  // keeps output file 0, stream 1. Text like "0.1.2" reads channel 0 with n 1 here, so it falls
  // through to the full form.
  if ((n == 1 || n == 3) && m.channel_idx == -1) {
    m.file_idx = -1;
    m.stream_idx = -1;
    if (n == 1) {
      m.ofile_idx = -1;
      m.ostream_idx = -1;
    }
    return 0;
  }

  // The full form is "file.stream.channel" with an optional ":ofile.ostream": "0.1.2" gives n 3
  // and no output target, and "0.1.2:0.0" gives n 5.
  n = std::sscanf(arg.c_str(), "%d.%d.%d:%d.%d", &m.file_idx, &m.stream_idx, &m.channel_idx, &m.ofile_idx,
                  &m.ostream_idx);
  if (n != 3 && n != 5)
    RaiseError("Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]");
  if (n == 3) {
    m.ofile_idx = -1;
    m.ostream_idx = -1;
  }

  const int file = m.file_idx;
  const int stream = m.stream_idx;
  const int channel = m.channel_idx;
  if (file < 0 || file >= Finput_files.Count())
    RaiseErrorFmt("mapchan: invalid input file index: %d", file);
  const TInputFile& f = Finput_files[file];
  // The stream must lie within the file's count and also, offset by ist_index, within the global
  // input stream list it is read from.
  if (stream < 0 || stream >= f.nb_streams || f.ist_index + stream >= Finput_streams.Count())
    RaiseErrorFmt("mapchan: invalid input file stream index #%d.%d", file, stream);
  const AVStream* st = Finput_streams[f.ist_index + stream].st;
  if (!st || st->codecpar->codec_type != AVMEDIA_TYPE_AUDIO)
    RaiseErrorFmt("mapchan: stream #%d.%d is not an audio stream.", file, stream);
  // The channel must lie below the stream's channel count; the output indices are not checked
  // here.
  if (channel < 0 || channel >= st->codecpar->ch_layout.nb_channels)
    RaiseErrorFmt("mapchan: invalid audio channel #%d.%d.%d", file, stream, channel);
  return 0;
}

int TCustomFFmpeg::OptMapMetadata(TOptionsContext& o, const std::string& opt, const std::string& arg)
{
  // Each entry is a pair. Element 0 is the output side, named by the option's suffix, and element
  // 1 is the input side, named by the argument.
  GrowArray(o.meta_data_maps, int64_t(o.meta_data_maps.size()) + 1);
  TMetadataMap& out = o.meta_data_maps.back()[0];
  TMetadataMap& in = o.meta_data_maps.back()[1];

  char* p = nullptr;
  // The argument is "file[:type]". strtol with base 0 reads the file and one separator is skipped,
  // so "0:s:1" gives file 0, type 's' and index 1, while "0" alone gives type 'g'.
  in.file_idx = int(std::strtol(arg.c_str(), &p, 0));
  if (*p)
    ++p;
  int r = ParseMetaType(p, in.type_, in.index);
  if (r >= 0) {
    const size_t colon = opt.find(':');
    // "map_metadata:c:0" sets the output side to chapter 0; with no suffix the output side is
    // global.
    if (colon != std::string::npos)
      r = ParseMetaType(opt.substr(colon + 1), out.type_, out.index);
    else
      out.type_ = 'g';
  }
  if (r < 0) {
    // ParseMetaType leaves its message as the last error. It is copied into the option error and
    // EINVAL is returned, with the entry still appended.
    LastOptionErrMsg() = LastErrMsg();
    return AVERROR(EINVAL);
  }
  // Both sides set the manual flag of their own type; 'p' sets none.
  for (const TMetadataMap* side : {&out, &in}) {
    if (side->type_ == 'g')
      o.metadata_global_manual = 1;
    else if (side->type_ == 's')
      o.metadata_streams_manual = 1;
    else if (side->type_ == 'c')
      o.metadata_chapters_manual = 1;
  }
  return 0;
}

int TCustomFFmpeg::OptMapMetaDataDeprecated(TOptionsContext& o, const std::string& opt, const std::string& arg)
{
  GlobalLogger()->Log(this, llWarning,
                      "-map_meta_data is deprecated and will be removed soon. Use -map_metadata instead.");
  return OptMapMetadata(o, opt, arg);
}

// ---- Timestamp and target ------------------------------------------------------------

int TCustomFFmpeg::OptRecordingTimestamp(TOptionsContext& o, const std::string& opt, const std::string& arg)
{
  int64_t t = 0;
  try {
    // Any Exception from the time parse is raised again through RaiseError with its message.
    t = ParseTimeOption(opt, arg, false);
  } catch (const Exception& e) {
    RaiseError(e.what());
  }
  // The parsed value is divided by 1e6 and rounded, so it is read as microseconds: 2600000 becomes
  // 3 seconds.
  const auto seconds = int64_t(std::nearbyint(double(t) / 1000000.0));
  // The text is "creation_time=" plus the local date-time and the time zone text, and it goes to
  // the "metadata" row.
  const std::string text =
      "creation_time=" + DateTimeText(UnixTimeToLocal(seconds)) + " " + TimeZoneText();
  GlobalLogger()->LogFmt(this, llWarning, "%s is deprecated, set the \"creation_time\" metadata tag instead.",
                         opt.c_str());
  return ParseAs(o, "metadata", text);
}

int TCustomFFmpeg::OptTarget(TOptionsContext& o, const std::string& /*opt*/, const std::string& arg)
{
  // A "pal-", "ntsc-" or "film-" prefix sets the norm and is stripped; the remaining name picks
  // the preset.
  enum { normUnknown, normPAL, normNTSC, normFilm } norm = normUnknown;
  std::string target = arg;
  if (arg.compare(0, 4, "pal-") == 0) {
    norm = normPAL;
    target = arg.substr(4);
  } else if (arg.compare(0, 5, "ntsc-") == 0) {
    norm = normNTSC;
    target = arg.substr(5);
  } else if (arg.compare(0, 5, "film-") == 0) {
    norm = normFilm;
    target = arg.substr(5);
  } else {
    // The norm of the first video input whose rate names one.
    for (int i = 0; i < Finput_streams.Count() && norm == normUnknown; ++i) {
      AVStream* st = Finput_streams[i].st;
      const int file = Finput_streams[i].file_index;
      if (!st || st->codecpar->codec_type != AVMEDIA_TYPE_VIDEO || file < 0 || file >= Finput_files.Count() ||
          !Finput_files[file].ctx)
        continue;
      // Only video streams with a live file context count. The guessed rate is scaled by 1000 and
      // rounded: 25/1 gives 25000 (PAL), while 30000/1001 gives 29970 and 24000/1001 gives 23976,
      // both NTSC, so inference never picks film. The first stream that names a norm ends the
      // loop.
      const AVRational fr = av::av_guess_frame_rate(Finput_files[file].ctx.get(), st, nullptr);
      if (fr.num <= 0 || fr.den <= 0)
        continue;
      const long rate = std::lrint(double(fr.num) * 1000.0 / double(fr.den));
      if (rate == 25000)
        norm = normPAL;
      else if (rate == 29970 || rate == 23976)
        norm = normNTSC;
    }
    if (norm == normUnknown)
      RaiseError("Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\n"
                 "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\r\n"
                 "or set a framerate with \"-r xxx\".");
    // Any norm that is not PAL is reported as NTSC here.
    GlobalLogger()->LogFmt(this, llInfo, "Assuming %s for target.", norm == normPAL ? "PAL" : "NTSC");
  }

  const bool pal = norm == normPAL;
  // Frame rate per norm: "25" for PAL, "30000/1001" for NTSC and "24000/1001" for film.
  const char* const rate = pal ? "25" : norm == normNTSC ? "30000/1001" : "24000/1001";
  // table routes through the option table like a command-line option, with its result ignored;
  // dict writes straight to the option dictionary.
  const auto table = [&](const char* name, const char* value) {
    ParseOneOption(*this, o, name, value, OptionTable());
  };
  const auto dict = [&](const char* name, const char* value) { OptDefault(name, value); };

  // vcd uses MPEG-1 video and MP2 audio at a constant 1150000 video bitrate, 352 pixels wide, with
  // GOP 15 for PAL and 18 otherwise.
  if (target == "vcd") {
    OptVideoCodec(o, "c:v", "mpeg1video");
    OptAudioCodec(o, "c:a", "mp2");
    table("f", "vcd");
    table("s", pal ? "352x288" : "352x240");
    table("r", rate);
    dict("g", pal ? "15" : "18");
    dict("b:v", "1150000");
    dict("maxrate", "1150000");
    dict("minrate", "1150000");
    dict("bufsize", "327680");
    dict("b:a", "224000");
    table("ar", "44100");
    table("ac", "2");
    dict("packetsize", "2324");
    dict("muxrate", "1411200");
    // The mux preload is set on the context directly, and only for vcd.
    o.mux_preload = 0.44f;
  } else if (target == "svcd") {
    // svcd uses MPEG-2 video with MP2 audio, 480 pixels wide, with a variable video bitrate capped
    // at 2516000.
    OptVideoCodec(o, "c:v", "mpeg2video");
    OptAudioCodec(o, "c:a", "mp2");
    table("f", "svcd");
    table("s", pal ? "480x576" : "480x480");
    table("r", rate);
    table("pix_fmt", "yuv420p");
    dict("g", pal ? "15" : "18");
    dict("b:v", "2040000");
    dict("maxrate", "2516000");
    dict("minrate", "0");
    dict("bufsize", "1835008");
    // The encoder's scan offset, a flag once, is a private option now.
    dict("scan_offset", "1");
    dict("b:a", "224000");
    table("ar", "44100");
    dict("packetsize", "2324");
  } else if (target == "dvd") {
    // dvd uses MPEG-2 video with AC-3 audio at 48000 Hz and 720 pixels wide, with video capped at
    // 9000000.
    OptVideoCodec(o, "c:v", "mpeg2video");
    OptAudioCodec(o, "c:a", "ac3");
    table("f", "dvd");
    table("s", pal ? "720x576" : "720x480");
    table("r", rate);
    table("pix_fmt", "yuv420p");
    dict("g", pal ? "15" : "18");
    dict("b:v", "6000000");
    dict("maxrate", "9000000");
    dict("minrate", "0");
    dict("bufsize", "1835008");
    dict("packetsize", "2048");
    dict("muxrate", "10080000");
    dict("b:a", "448000");
    table("ar", "48000");
  } else if (target == "dv" || target == "dv50") {
    // dv and dv50 set no codec or bitrate. dv50 always uses yuv422p; plain dv uses yuv420p for PAL
    // and yuv411p otherwise.
    table("f", "dv");
    table("s", pal ? "720x576" : "720x480");
    table("pix_fmt", target == "dv50" ? "yuv422p" : pal ? "yuv420p" : "yuv411p");
    table("r", rate);
    table("ar", "48000");
    table("ac", "2");
  } else {
    // The refusal names the target without its norm prefix, so a valid prefix with an unknown name
    // is refused here too.
    return RefuseOption(Format("Unknown target: %s", Shown(target).c_str()));
  }
  return 0;
}
