// Option strings, preset lines and preset files, the engine's option table
// and the per-file option context.
#include <fstream>
#include <iterator>
#include <sstream>

#include "binding/FFTexts.h"
#include "binding/MyUtils.h"
#include "engine/Transcoder.h"

namespace {

// Blanks and control characters, as a trim of the class library sees them.
std::string Trim(const std::string& text)
{
  // Trimming compares bytes as unsigned, so every byte from 0 to 32 (space, tab, CR, LF and other
  // control codes) is stripped while bytes of 128 and above, as in UTF-8 text, are kept; for
  // example " \tab\n" becomes "ab".
  size_t first = 0;
  size_t last = text.size();
  while (first < last && static_cast<unsigned char>(text[first]) <= ' ')
    ++first;
  // The check last > first stops the two scans from crossing, so text made only of blanks becomes
  // an empty string rather than a negative length.
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ')
    --last;
  return text.substr(first, last - first);
}

// Replaces every occurrence of what, scanning left to right.
void ReplaceAll(std::string& text, const std::string& what, const std::string& with)
{
  size_t pos = 0;
  while ((pos = text.find(what, pos)) != std::string::npos) {
    text.replace(pos, what.size(), with);
    // Skipping past the inserted text keeps the scan from finding matches inside the replacement
    // itself, so a replacement that contains what cannot loop.
    pos += with.size();
  }
}

// CR LF and lone CR become LF.
std::string UnifyLineBreaks(const std::string& text)
{
  // A CR followed by LF becomes one LF and a lone CR also becomes LF; for example "a\r\nb\rc"
  // becomes "a\nb\nc", so std::getline later splits Windows, old Mac and Unix line ends alike.
  std::string result;
  result.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      result += '\n';
      // The LF of a CR LF pair is skipped here, so the pair yields one line break and not two.
      if (i + 1 < text.size() && text[i + 1] == '\n')
        ++i;
    } else {
      result += text[i];
    }
  }
  return result;
}

// Encodes one code point as UTF-8 in one to four bytes chosen by its size; for example U+00E9
// takes the two-byte branch: 0xE9 >> 6 is 3, giving 0xC3, and 0xE9 & 0x3F is 0x29, giving 0xA9.
void AppendUtf8(std::string& out, uint32_t cp)
{
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    // Utf16ToUtf8 never builds a value above 0x10FFFF, so four bytes always suffice here.
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

// Converts UTF-16 bytes from start onward into UTF-8, reading each unit in the given byte order.
std::string Utf16ToUtf8(const std::string& bytes, size_t start, bool bigEndian)
{
  std::string out;
  // The caller must make sure i + 1 is inside bytes; the loop and the surrogate check both do.
  const auto unitAt = [&](size_t i) -> uint32_t {
    const auto b0 = static_cast<unsigned char>(bytes[i]);
    const auto b1 = static_cast<unsigned char>(bytes[i + 1]);
    return bigEndian ? (uint32_t(b0) << 8 | b1) : (uint32_t(b1) << 8 | b0);
  };
  // Stepping two bytes at a time while i + 1 < size means a trailing odd byte is dropped.
  for (size_t i = start; i + 1 < bytes.size(); i += 2) {
    uint32_t unit = unitAt(i);
    // A high surrogate is combined only when a whole second unit follows; i + 3 < size proves the
    // four bytes exist.
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 3 < bytes.size()) {
      const uint32_t low = unitAt(i + 2);
      if (low >= 0xDC00 && low <= 0xDFFF) {
        // Worked example: D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x10000 +
        // 0xF400 + 0x200 = 0x1F600.
        AppendUtf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        // Together with the loop's own step this moves past both units of the pair.
        i += 2;
        continue;
      }
    }
    // A high surrogate with no low one after it, or a low one standing alone, becomes U+FFFD; the
    // unit that followed an unpaired high surrogate is still read on the next pass.
    if (unit >= 0xD800 && unit <= 0xDFFF)
      unit = 0xFFFD;  // a lone surrogate
    AppendUtf8(out, unit);
  }
  return out;
}

// A preset file's text as UTF-8: a byte-order mark selects UTF-8 or UTF-16
// and is dropped; without one the text is taken as UTF-8.
std::string DecodeTextFile(const std::string& bytes)
{
  // The UTF-8 mark is tested before the UTF-16 ones. Each compare with a limited length gives
  // nonzero for text shorter than the mark, so short or empty files fall through to the plain
  // case.
  if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0)
    return bytes.substr(3);
  if (bytes.compare(0, 2, "\xFF\xFE") == 0)
    return Utf16ToUtf8(bytes, 2, false);
  if (bytes.compare(0, 2, "\xFE\xFF") == 0)
    return Utf16ToUtf8(bytes, 2, true);
  return bytes;
}

bool ReadFileBytes(const std::string& fileName, std::string& bytes)
{
  // Binary mode keeps CR bytes and UTF-16 data intact; line breaks are unified later by
  // UnifyLineBreaks.
  std::ifstream in(fileName, std::ios::binary);
  if (!in)
    return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  // Reading to the end always sets eof and fail, so only bad, a real read error, counts as
  // failure.
  return !in.bad();
}

// ASCII case-insensitive equality of a and the zero-terminated b: "VCodec" matches "vcodec", while
// "vcodecs" and "vcode" do not, because both must end at the same index.
bool SameText(const std::string& a, const char* b)
{
  size_t i = 0;
  for (; i < a.size() && b[i]; ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i]))
      return false;
  }
  return i == a.size() && !b[i];
}

// Adds msg as a new line to the option error text: an empty text becomes msg alone, otherwise a CR
// LF and msg are appended, so a handler's own message and the caller's summary both survive.
void AppendOptionError(const std::string& msg)
{
  std::string& text = LastOptionErrMsg();
  text = text.empty() ? msg : text + "\r\n" + msg;
}

}  // namespace

void TCustomFFmpeg::SetLastErrMsg(const std::string& msg)
{
  // FLastErrMsg is only written while FTextLock is held.
  std::lock_guard<std::mutex> guard(FTextLock);
  FLastErrMsg = msg;
}

// Replaces, rather than appends to, the option error text, logs it as an error and returns
// AVERROR(EINVAL), a negative code that callers treat as a refused option through their r < 0
// checks.
int TCustomFFmpeg::RefuseOption(const std::string& msg)
{
  LastOptionErrMsg() = msg;
  GlobalLogger()->Log(this, llError, msg);
  return AVERROR(EINVAL);
}

// ---- The option table -----------------------------------------------------

const TCustomFFmpeg::TEngineOptionDef* TCustomFFmpeg::OptionTable()
{
  using Def = TEngineOptionDef;
  using C = TOptionsContext;
  using E = TCustomFFmpeg;
  // Function-local static, so the table is built once and the returned pointer stays valid for the
  // life of the program. Callers get no count, so the empty row at the end closes the table.
  // Several names share one destination (c and codec, q and qscale, sameq and same_quant, t and
  // t_microsecond), so either spelling sets the same value; the _microsecond rows read the number
  // as a plain int64 instead of a time string.
  static const Def table[] = {
      // Information the command-line tools print: accepted, ignored.
      {"L", OPT_EXIT, Def::Func(&E::OptIgnored), "show license"},
      {"h", OPT_EXIT, Def::Func(&E::OptIgnored), "show help"},
      {"?", OPT_EXIT, Def::Func(&E::OptIgnored), "show help"},
      {"help", OPT_EXIT, Def::Func(&E::OptIgnored), "show help"},
      {"-help", OPT_EXIT, Def::Func(&E::OptIgnored), "show help"},
      {"version", OPT_EXIT, Def::Func(&E::OptIgnored), "show version"},
      {"formats", OPT_EXIT, Def::Func(&E::OptIgnored), "show available formats"},
      {"codecs", OPT_EXIT, Def::Func(&E::OptIgnored), "show available codecs"},
      {"bsfs", OPT_EXIT, Def::Func(&E::OptIgnored), "show available bit stream filters"},
      {"protocols", OPT_EXIT, Def::Func(&E::OptIgnored), "show available protocols"},
      {"filters", OPT_EXIT, Def::Func(&E::OptIgnored), "show available filters"},
      {"pix_fmts", OPT_EXIT, Def::Func(&E::OptIgnored), "show available pixel formats"},
      {"sample_fmts", OPT_EXIT, Def::Func(&E::OptIgnored), "show available audio sample formats"},
      {"loglevel", HAS_ARG, Def::Func(&E::OptAVLogLevel), "set libraries' logging level", "loglevel"},
      {"v", HAS_ARG, Def::Func(&E::OptAVLogLevel), "set libraries' logging level", "loglevel"},
      {"debug", HAS_ARG, Def::Func(&E::OptDebug), "set debug flags", "flags"},
      {"report", 0, Def::Func(&E::OptNotSupported), "generate a report"},
      {"f", HAS_ARG | OPT_STRING | OPT_OFFSET, Def::Field(&C::format), "force format", "fmt"},
      {"i", HAS_ARG | OPT_EXIT, Def::Func(&E::OptNotSupported), "input file name", "filename"},
      {"y", OPT_BOOL, Def::Dst(&E::Ffile_overwrite), "overwrite output files"},
      {"n", OPT_BOOL, Def::Dst(&E::Fno_file_overwrite), "do not overwrite output files"},
      {"c", HAS_ARG | OPT_STRING | OPT_SPEC, Def::Field(&C::codec_names), "codec name", "codec"},
      {"codec", HAS_ARG | OPT_STRING | OPT_SPEC, Def::Field(&C::codec_names), "codec name", "codec"},
      {"pre", HAS_ARG | OPT_EXIT, Def::Func(&E::OptNotSupported), "preset name", "preset"},
      {"map", HAS_ARG | OPT_EXPERT | OPT_FUNC2, Def::Func2(&E::OptMap),
       "set input stream mapping", "file.stream[:syncfile.syncstream]"},
      {"map_channel", HAS_ARG | OPT_EXPERT | OPT_FUNC2, Def::Func2(&E::OptMapChannel),
       "map an audio channel from one stream to another", "file.stream.channel[:syncfile.syncstream]"},
      {"map_meta_data", HAS_ARG | OPT_EXPERT | OPT_FUNC2, Def::Func2(&E::OptMapMetaDataDeprecated),
       "set meta data information of outfile from infile", "outfile[,metadata]:infile[,metadata]"},
      {"map_metadata", HAS_ARG | OPT_EXPERT | OPT_FUNC2, Def::Func2(&E::OptMapMetadata),
       "set metadata information of outfile from infile", "outfile[,metadata]:infile[,metadata]"},
      {"map_chapters", HAS_ARG | OPT_EXPERT | OPT_INT | OPT_OFFSET, Def::Field(&C::chapters_input_file),
       "set chapters mapping", "input_file_index"},
      {"t", HAS_ARG | OPT_TIME | OPT_OFFSET, Def::Field(&C::recording_time),
       "record or transcode \"duration\" seconds of audio/video", "duration"},
      {"t_microsecond", HAS_ARG | OPT_INT64 | OPT_OFFSET, Def::Field(&C::recording_time),
       "record or transcode \"duration\" seconds of audio/video", "duration"},
      {"fs", HAS_ARG | OPT_INT64 | OPT_OFFSET, Def::Field(&C::limit_filesize), "set the limit file size in bytes",
       "limit_size"},
      {"ss", HAS_ARG | OPT_TIME | OPT_OFFSET, Def::Field(&C::start_time), "set the start time offset",
       "time_off"},
      {"ss_microsecond", HAS_ARG | OPT_INT64 | OPT_OFFSET, Def::Field(&C::start_time),
       "set the start time offset", "time_off"},
      {"itsoffset", HAS_ARG | OPT_TIME | OPT_OFFSET, Def::Field(&C::input_ts_offset), "set the input ts offset",
       "time_off"},
      {"itsoffset_microsecond", HAS_ARG | OPT_INT64 | OPT_OFFSET, Def::Field(&C::input_ts_offset),
       "set the input ts offset", "time_off"},
      {"itsscale", HAS_ARG | OPT_DOUBLE | OPT_SPEC, Def::Field(&C::ts_scale), "set the input ts scale",
       "scale"},
      {"timestamp", HAS_ARG | OPT_FUNC2, Def::Func2(&E::OptRecordingTimestamp),
       "set the recording timestamp ('now' to set the current time)", "time"},
      {"metadata", HAS_ARG | OPT_STRING | OPT_SPEC, Def::Field(&C::metadata), "add metadata", "string=string"},
      {"dframes", HAS_ARG | OPT_FUNC2, Def::Func2(&E::OptDataFrames), "set the number of data frames to record",
       "number"},
      {"benchmark", OPT_EXIT, Def::Func(&E::OptNotSupported), "add timings for benchmarking"},
      {"timelimit", HAS_ARG, Def::Func(&E::OptNotSupported), "set max runtime in seconds", "limit"},
      {"dump", OPT_BOOL | OPT_EXPERT, Def::Dst(&E::Fdo_pkt_dump), "dump each input packet"},
      {"hex", OPT_BOOL | OPT_EXPERT, Def::Dst(&E::Fdo_hex_dump), "when dumping packets, also dump the payload"},
      {"re", OPT_BOOL | OPT_EXPERT | OPT_OFFSET, Def::Field(&C::rate_emu), "read input at native frame rate"},
      {"loop_input", OPT_BOOL | OPT_EXPERT, Def::Dst(&E::Floop_input), "loop (current only works with images)"},
      {"loop_output", HAS_ARG | OPT_INT | OPT_EXPERT, Def::Dst(&E::Floop_output),
       "number of times to loop output in formats that support looping (0 loops forever)", ""},
      {"target", HAS_ARG | OPT_FUNC2, Def::Func2(&E::OptTarget),
       "specify target file type (\"vcd\", \"svcd\", \"dvd\", \"dv\", \"dv50\", \"pal-vcd\", \"ntsc-svcd\", ...)",
       "type"},
      {"vsync", HAS_ARG | OPT_INT | OPT_EXPERT, Def::Dst(&E::Fvideo_sync_method), "video sync method", ""},
      {"async", HAS_ARG | OPT_INT | OPT_EXPERT, Def::Dst(&E::Faudio_sync_method), "audio sync method", ""},
      {"adrift_threshold", HAS_ARG | OPT_FLOAT | OPT_EXPERT, Def::Dst(&E::Faudio_drift_threshold),
       "audio drift threshold", "threshold"},
      {"copyts", OPT_BOOL | OPT_EXPERT | OPT_OFFSET, Def::Field(&C::copy_ts), "copy timestamps"},
      {"copytb", HAS_ARG | OPT_INT | OPT_EXPERT, Def::Dst(&E::Fcopy_tb), "copy input stream time base when stream copying", ""},
      {"shortest", OPT_BOOL | OPT_EXPERT, Def::Dst(&E::Fopt_shortest), "finish encoding within shortest input"},
      {"dts_delta_threshold", HAS_ARG | OPT_FLOAT | OPT_EXPERT, Def::Dst(&E::Fdts_delta_threshold),
       "timestamp discontinuity delta threshold", "threshold"},
      {"xerror", OPT_BOOL, Def::Dst(&E::Fexit_on_error), "exit on error"},
      {"copyinkf", OPT_BOOL | OPT_EXPERT | OPT_SPEC, Def::Field(&C::copy_initial_nonkeyframes),
       "copy initial non-keyframes"},
      {"frames", OPT_INT64 | HAS_ARG | OPT_SPEC, Def::Field(&C::max_frames),
       "set the number of frames to record", "number"},
      {"tag", OPT_STRING | HAS_ARG | OPT_SPEC, Def::Field(&C::codec_tags), "force codec tag/fourcc",
       "fourcc/tag"},
      {"q", HAS_ARG | OPT_EXPERT | OPT_DOUBLE | OPT_SPEC, Def::Field(&C::qscale), "use fixed quality scale (VBR)",
       "q"},
      {"qscale", HAS_ARG | OPT_EXPERT | OPT_DOUBLE | OPT_SPEC, Def::Field(&C::qscale),
       "use fixed quality scale (VBR)", "q"},
      {"filter", HAS_ARG | OPT_STRING | OPT_SPEC, Def::Field(&C::filters), "set stream filterchain",
       "filter_list"},
      {"stats", OPT_BOOL, Def::Dst(&E::Fprint_stats), "print progress report during encoding"},
      {"attach", HAS_ARG | OPT_FUNC2, Def::Func2(&E::OptAttach),
       "add an attachment to the output file", "filename"},
      {"dump_attachment", HAS_ARG | OPT_STRING | OPT_SPEC, Def::Field(&C::dump_attachment),
       "extract an attachment into a file", "filename"},
      // Video options.
      {"vframes", HAS_ARG | OPT_VIDEO | OPT_FUNC2, Def::Func2(&E::OptVideoFrames),
       "set the number of video frames to record", "number"},
      {"r", HAS_ARG | OPT_VIDEO | OPT_STRING | OPT_SPEC, Def::Field(&C::frame_rates),
       "set frame rate (Hz value, fraction or abbreviation)", "rate"},
      {"s", HAS_ARG | OPT_VIDEO | OPT_STRING | OPT_SPEC, Def::Field(&C::frame_sizes),
       "set frame size (WxH or abbreviation)", "size"},
      {"aspect", HAS_ARG | OPT_VIDEO | OPT_STRING | OPT_SPEC, Def::Field(&C::frame_aspect_ratios),
       "set aspect ratio (4:3, 16:9 or 1.3333, 1.7777)", "aspect"},
      {"pix_fmt", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_STRING | OPT_SPEC, Def::Field(&C::frame_pix_fmts),
       "set pixel format", "format"},
      {"bits_per_raw_sample", OPT_INT | HAS_ARG | OPT_VIDEO, Def::Dst(&E::Fframe_bits_per_raw_sample),
       "set the number of bits per raw sample", "number"},
      {"croptop", HAS_ARG | OPT_VIDEO, Def::Func(&E::OptCropRemoved), "Removed, use the crop filter instead",
       "size"},
      {"cropbottom", HAS_ARG | OPT_VIDEO, Def::Func(&E::OptCropRemoved), "Removed, use the crop filter instead",
       "size"},
      {"cropleft", HAS_ARG | OPT_VIDEO, Def::Func(&E::OptCropRemoved), "Removed, use the crop filter instead",
       "size"},
      {"cropright", HAS_ARG | OPT_VIDEO, Def::Func(&E::OptCropRemoved), "Removed, use the crop filter instead",
       "size"},
      {"padtop", HAS_ARG | OPT_VIDEO, Def::Func(&E::OptPadRemoved), "Removed, use the pad filter instead",
       "size"},
      {"padbottom", HAS_ARG | OPT_VIDEO, Def::Func(&E::OptPadRemoved), "Removed, use the pad filter instead",
       "size"},
      {"padleft", HAS_ARG | OPT_VIDEO, Def::Func(&E::OptPadRemoved), "Removed, use the pad filter instead",
       "size"},
      {"padright", HAS_ARG | OPT_VIDEO, Def::Func(&E::OptPadRemoved), "Removed, use the pad filter instead",
       "size"},
      {"padcolor", HAS_ARG | OPT_VIDEO, Def::Func(&E::OptPadRemoved), "Removed, use the pad filter instead",
       "color"},
      {"intra", OPT_BOOL | OPT_EXPERT | OPT_VIDEO, Def::Dst(&E::Fintra_only), "use only intra frames"},
      {"vn", OPT_BOOL | OPT_VIDEO | OPT_OFFSET, Def::Field(&C::video_disable), "disable video"},
      {"vdt", OPT_INT | HAS_ARG | OPT_EXPERT | OPT_VIDEO, Def::Dst(&E::Fvideo_discard),
       "discard threshold", "n"},
      {"rc_override", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_STRING | OPT_SPEC, Def::Field(&C::rc_overrides),
       "rate control override for specific intervals", "override"},
      {"vcodec", HAS_ARG | OPT_VIDEO | OPT_FUNC2, Def::Func2(&E::OptVideoCodec),
       "force video codec ('copy' to copy stream)", "codec"},
      {"sameq", OPT_BOOL | OPT_VIDEO, Def::Dst(&E::Fsame_quant), "use same quantizer as source (implies VBR)"},
      {"same_quant", OPT_BOOL | OPT_VIDEO, Def::Dst(&E::Fsame_quant),
       "use same quantizer as source (implies VBR)"},
      {"pass", HAS_ARG | OPT_VIDEO, Def::Func(&E::OptPass), "select the pass number (1 or 2)", "n"},
      {"passlogfile", HAS_ARG | OPT_VIDEO, Def::Func(&E::OptPassLogFile),
       "select two pass log file name prefix", "prefix"},
      {"deinterlace", OPT_BOOL | OPT_EXPERT | OPT_VIDEO, Def::Dst(&E::Fdo_deinterlace),
       "deinterlace pictures"},
      {"psnr", OPT_BOOL | OPT_EXPERT | OPT_VIDEO, Def::Dst(&E::Fdo_psnr), "calculate PSNR of compressed frames"},
      {"vstats", OPT_EXPERT | OPT_VIDEO, Def::Func(&E::OptVStats), "dump video coding statistics to file"},
      {"vstats_file", HAS_ARG | OPT_EXPERT | OPT_VIDEO, Def::Func(&E::OptVStatsFile),
       "dump video coding statistics to file", "file"},
      {"vf", HAS_ARG | OPT_VIDEO | OPT_FUNC2, Def::Func2(&E::OptVideoFilters), "video filters", "filter list"},
      {"intra_matrix", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_STRING | OPT_SPEC, Def::Field(&C::intra_matrices),
       "specify intra matrix coeffs", "matrix"},
      {"inter_matrix", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_STRING | OPT_SPEC, Def::Field(&C::inter_matrices),
       "specify inter matrix coeffs", "matrix"},
      {"top", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_INT | OPT_SPEC, Def::Field(&C::top_field_first),
       "top=1/bottom=0/auto=-1 field first", ""},
      {"dc", OPT_INT | HAS_ARG | OPT_EXPERT | OPT_VIDEO, Def::Dst(&E::Fintra_dc_precision),
       "intra_dc_precision", "precision"},
      {"vtag", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_FUNC2, Def::Func2(&E::OptOldToNew),
       "force video tag/fourcc", "fourcc/tag"},
      {"qphist", OPT_BOOL | OPT_EXPERT | OPT_VIDEO, Def::Dst(&E::Fqp_hist), "show QP histogram"},
      {"force_fps", OPT_BOOL | OPT_EXPERT | OPT_VIDEO | OPT_SPEC, Def::Field(&C::force_fps),
       "force the selected framerate, disable the best supported framerate selection"},
      {"streamid", HAS_ARG | OPT_EXPERT | OPT_FUNC2, Def::Func2(&E::OptStreamId),
       "set the value of an outfile streamid", "streamIndex:value"},
      {"force_key_frames", OPT_STRING | HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_SPEC,
       Def::Field(&C::forced_key_frames), "force key frames at specified timestamps", "timestamps"},
      {"b", HAS_ARG | OPT_VIDEO | OPT_FUNC2, Def::Func2(&E::OptBitrate), "video bitrate (please use -b:v)",
       "bitrate"},
      // Audio options.
      {"aframes", HAS_ARG | OPT_AUDIO | OPT_FUNC2, Def::Func2(&E::OptAudioFrames),
       "set the number of audio frames to record", "number"},
      {"aq", HAS_ARG | OPT_AUDIO | OPT_FUNC2, Def::Func2(&E::OptAudioQuality), "set audio quality (codec-specific)",
       "quality"},
      {"ar", HAS_ARG | OPT_AUDIO | OPT_FUNC2, Def::Func2(&E::OptAudioSampleRate), "set audio sampling rate (in Hz)",
       "rate"},
      {"ac", HAS_ARG | OPT_AUDIO | OPT_INT | OPT_SPEC, Def::Field(&C::audio_channels),
       "set number of audio channels", "channels"},
      {"an", OPT_BOOL | OPT_AUDIO | OPT_OFFSET, Def::Field(&C::audio_disable), "disable audio"},
      {"acodec", HAS_ARG | OPT_AUDIO | OPT_FUNC2, Def::Func2(&E::OptAudioCodec),
       "force audio codec ('copy' to copy stream)", "codec"},
      {"atag", HAS_ARG | OPT_EXPERT | OPT_AUDIO | OPT_FUNC2, Def::Func2(&E::OptOldToNew),
       "force audio tag/fourcc", "fourcc/tag"},
      {"vol", OPT_INT | HAS_ARG | OPT_AUDIO, Def::Dst(&E::Faudio_volume),
       "change audio volume (256=normal)", "volume"},
      {"sample_fmt", HAS_ARG | OPT_EXPERT | OPT_AUDIO | OPT_STRING | OPT_SPEC, Def::Field(&C::sample_fmts),
       "set sample format", "format"},
      {"rmvol", HAS_ARG | OPT_AUDIO | OPT_FLOAT | OPT_SPEC, Def::Field(&C::rematrix_volume),
       "rematrix volume (as factor)", "volume"},
      // Subtitle options.
      {"sn", OPT_BOOL | OPT_SUBTITLE | OPT_OFFSET, Def::Field(&C::subtitle_disable), "disable subtitle"},
      {"scodec", HAS_ARG | OPT_SUBTITLE | OPT_FUNC2, Def::Func2(&E::OptSubtitleCodec),
       "force subtitle codec ('copy' to copy stream)", "codec"},
      {"stag", HAS_ARG | OPT_EXPERT | OPT_SUBTITLE | OPT_FUNC2, Def::Func2(&E::OptOldToNew),
       "force subtitle tag/fourcc", "fourcc/tag"},
      // Grab options.
      {"vc", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_GRAB, Def::Func(&E::OptVideoChannel),
       "deprecated, use -channel", "channel"},
      {"tvstd", HAS_ARG | OPT_EXPERT | OPT_VIDEO | OPT_GRAB, Def::Func(&E::OptVideoStandard),
       "deprecated, use -standard", "standard"},
      {"isync", OPT_BOOL | OPT_EXPERT | OPT_GRAB, Def::Dst(&E::Finput_sync), "sync read on input"},
      // Muxer options.
      {"muxdelay", OPT_FLOAT | HAS_ARG | OPT_EXPERT | OPT_OFFSET, Def::Field(&C::mux_max_delay),
       "set the maximum demux-decode delay", "seconds"},
      {"muxpreload", OPT_FLOAT | HAS_ARG | OPT_EXPERT | OPT_OFFSET, Def::Field(&C::mux_preload),
       "set the initial demux-decode delay", "seconds"},
      {"bsf", HAS_ARG | OPT_STRING | OPT_SPEC, Def::Field(&C::bitstream_filters),
       "A comma-separated list of bitstream filters", "bitstream_filters"},
      {"absf", HAS_ARG | OPT_AUDIO | OPT_EXPERT | OPT_FUNC2, Def::Func2(&E::OptOldToNew), "deprecated",
       "audio bitstream_filters"},
      {"vbsf", HAS_ARG | OPT_VIDEO | OPT_EXPERT | OPT_FUNC2, Def::Func2(&E::OptOldToNew), "deprecated",
       "video bitstream_filters"},
      {"apre", HAS_ARG | OPT_AUDIO | OPT_EXPERT | OPT_FUNC2, Def::Func2(&E::OptPreset),
       "set the audio options to the indicated preset", "preset"},
      {"vpre", HAS_ARG | OPT_VIDEO | OPT_EXPERT | OPT_FUNC2, Def::Func2(&E::OptPreset),
       "set the video options to the indicated preset", "preset"},
      {"spre", HAS_ARG | OPT_SUBTITLE | OPT_EXPERT | OPT_FUNC2, Def::Func2(&E::OptPreset),
       "set the subtitle options to the indicated preset", "preset"},
      {"fpre", HAS_ARG | OPT_EXPERT | OPT_FUNC2, Def::Func2(&E::OptPreset),
       "set options from indicated preset file", "filename"},
      // Data options.
      {"dcodec", HAS_ARG | OPT_DATA | OPT_FUNC2, Def::Func2(&E::OptDataCodec),
       "force data codec ('copy' to copy stream)", "codec"},
      {"dn", OPT_BOOL | OPT_VIDEO | OPT_OFFSET, Def::Field(&C::data_disable), "disable data"},
      // The engine's own rows.
      {"vhook", HAS_ARG | OPT_EXPERT | OPT_VIDEO, Def::Func(&E::OptVHook), "insert video processing module",
       "module"},
      {"VideoHookBitsPixel", HAS_ARG | OPT_EXPERT | OPT_VIDEO, Def::Func(&E::OptVideoHookBitsPixel),
       "VideoHookBitsPixel", "bpp"},
      // Words the encoder component looks for in an output option string.
      {"AudioHook", OPT_EXIT, Def::Func(&E::OptNoop), "AudioHook"},
      {"VideoInputHook", OPT_EXIT, Def::Func(&E::OptNoop), "VideoInputHook"},
      {"VideoOutputHook", OPT_EXIT, Def::Func(&E::OptNoop), "VideoOutputHook"},
      {"FrameInputHook", OPT_EXIT, Def::Func(&E::OptNoop), "FrameInputHook"},
      {"FrameOutputHook", OPT_EXIT, Def::Func(&E::OptNoop), "FrameOutputHook"},
      {"Join", OPT_EXIT, Def::Func(&E::OptNoop), "Join"},
      // Any other name: an FFmpeg codec, format or scaler option.
      {"default", HAS_ARG | OPT_AUDIO | OPT_VIDEO | OPT_EXPERT, Def::Func(&E::OptDefault),
       "generic catch all option", ""},
      {},
  };
  return table;
}

// ---- Option context ---------------------------------------------------------

void TCustomFFmpeg::ResetOptionsContext(TOptionsContext& o, bool input)
{
  // A "-t" among an input's options limits the output opened later.
  const int64_t recordingTime = o.recording_time;
  // The whole context goes back to its defaults, dropping every per-file value set since the last
  // reset.
  o = TOptionsContext();
  // Only an input reset keeps recording_time, so a "-t" given with an input still applies to the
  // output opened after it; an output reset clears it.
  if (input)
    o.recording_time = recordingTime;
  // FOptions is reinitialised on every reset too, with the bicubic scaler flag.
  InitOptions(FOptions, SWS_BICUBIC);
}

// ---- Option strings and presets --------------------------------------------

void TCustomFFmpeg::ParseOptions(const std::string& options)
{
  // Empty text returns at once, without a log line or any change to optctx.
  if (options.empty())
    return;
  GlobalLogger()->Log(this, llInfo, "ParseOptions: " + options);
  const std::vector<std::string> words = SplitCommandLine(options);
  // The level applies before any other option logs.
  if (const auto level = FindLogLevelOption(words, OptionTable()))
    OptAVLogLevel("loglevel", *level);
  int r = 0;
  try {
    // Options are applied to optctx in the order they appear; the result r is negative when the
    // list parser refused something.
    r = Raising([&] { return ParseOptionList(*this, optctx, words, HaltOnInvalidOption, OptionTable()); });
  } catch (const FFmpegException&) {
    // Listed first, so an FFmpegException leaves unchanged and never reaches the generic handler
    // below.
    throw;
  } catch (const Exception& e) {
    // A value that does not convert ("-fs abc"), told as any refused word.
    RaiseError(e.what());
  }
  // A negative r raises only when HaltOnInvalidOption is set; otherwise the refused options have
  // been logged and parsing counts as done.
  if (HaltOnInvalidOption && r < 0) {
    // The parser and the handlers logged each line of the text as they found it.
    const std::string text = LastOptionErrMsg();
    // With no stored text the error is built from the numeric code r instead.
    if (text.empty())
      RaiseError(ErrorText("Failed to parse options", r));
    RaiseLoggedError(text);
  }
}

// Only the four codec keys, matched without case, go to the per-type codec handlers with the
// context o; for example "VCodec=libx264" reaches OptVideoCodec. Every other key goes to
// OptDefault, which gets no context.
int TCustomFFmpeg::ApplyPresetLine(TOptionsContext& o, const std::string& key, const std::string& value)
{
  if (SameText(key, "acodec"))
    return OptAudioCodec(o, key, value);
  if (SameText(key, "vcodec"))
    return OptVideoCodec(o, key, value);
  if (SameText(key, "scodec"))
    return OptSubtitleCodec(o, key, value);
  if (SameText(key, "dcodec"))
    return OptDataCodec(o, key, value);
  return OptDefault(key, value);
}

// Applies preset lines held in a string, not read from a file, to optctx, one "key=value" per
// line.
void TCustomFFmpeg::ParsePresets(const std::string& presets)
{
  if (presets.empty())
    return;
  GlobalLogger()->Log(this, llInfo, "ParsePresets: " + presets);
  // Trimming before unifying line breaks also removes leading and trailing CR and LF bytes, so the
  // text does not start or end with empty lines.
  std::string text = UnifyLineBreaks(Trim(presets));
  // Runs after the unification, so a literal "<CRLF>" in a one-line string separates lines just
  // like a real line break.
  ReplaceAll(text, "<CRLF>", "\n");

  std::istringstream lines(text);
  std::string raw;
  while (std::getline(lines, raw)) {
    const std::string line = Trim(raw);
    // Blank lines and lines whose first non-blank character is '#' are comments and are skipped.
    if (line.empty() || line[0] == '#')
      continue;
    // Splitting at the first '=' keeps later ones in the value: "b=1=2" gives key "b" and value
    // "1=2". A line with no '=' gets an empty value and fails below.
    const size_t eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    // Lines such as "=5", "bitrate" or "bitrate=" are refused here, before any handler runs.
    if (key.empty() || value.empty()) {
      LastOptionErrMsg() = Format("Invalid syntax: \"%s\"", Shown(line).c_str());
      // When halting, the first bad line raises and the lines after it are never applied; lines
      // before it stay applied.
      if (HaltOnInvalidOption)
        RaiseError(LastOptionErrMsg());
      GlobalLogger()->Log(this, llError, LastOptionErrMsg());
      continue;
    }
    // Cleared so that the text left by an earlier line is not joined to this line's message.
    LastOptionErrMsg().clear();
    // Any handler message set through RefuseOption is kept, and the summary below is appended
    // after it on its own line.
    if (Raising([&] { return ApplyPresetLine(optctx, key, value); }) < 0) {
      const std::string msg = Format("Invalid option or argument: \"%s\", parsed as \"%s\" = \"%s\"",
                                     Shown(line).c_str(), Shown(key).c_str(), Shown(value).c_str());
      GlobalLogger()->Log(this, llError, msg);
      AppendOptionError(msg);
      // Without halting, the failed line is only logged and recorded, and the next line is still
      // applied.
      if (HaltOnInvalidOption)
        RaiseLoggedError(LastOptionErrMsg());
    }
  }
}

// Handles apre, vpre, spre and fpre alike: arg is taken as a preset file path, and each of its
// "key=value" lines is applied to the context o.
int TCustomFFmpeg::OptPreset(TOptionsContext& o, const std::string& opt, const std::string& arg)
{
  // The first letter of opt must match one of the four preset rows in the table; any other name is
  // refused by Require.
  Require(!opt.empty() && (opt[0] == 'a' || opt[0] == 'f' || opt[0] == 's' || opt[0] == 'v'),
          "Assertion failure");
  const std::string& fileName = arg;
  std::string bytes;
  // A missing file and a failed read both give the same "not found" refusal.
  if (!platform::FileExists(fileName) || !ReadFileBytes(fileName, bytes))
    return RefuseOption(Format("Preset file \"%s\" not found", Shown(fileName).c_str()));

  // A byte-order mark picks the decoding and line breaks are unified. Unlike ParsePresets, the
  // text is neither trimmed as a whole nor searched for "<CRLF>".
  std::istringstream lines(UnifyLineBreaks(DecodeTextFile(bytes)));
  std::string raw;
  while (std::getline(lines, raw)) {
    const std::string line = Trim(raw);
    if (line.empty() || line[0] == '#')
      continue;
    const size_t eq = line.find('=');
    const std::string key = line.substr(0, eq);
    const std::string value = eq == std::string::npos ? std::string() : line.substr(eq + 1);
    // A syntax error ends the file at once, whatever HaltOnInvalidOption says; lines already
    // applied stay in effect. The message names the file before the line.
    if (key.empty() || value.empty())
      return RefuseOption(Format("%s: Invalid syntax: \"%s\"", Shown(fileName).c_str(), Shown(line).c_str()));
    LastOptionErrMsg().clear();
    // Unlike ParsePresets, the handler is called directly, so its return code can be handed back
    // unchanged below.
    const int r = ApplyPresetLine(o, key, value);
    if (r < 0) {
      const std::string msg = Format("%s: Invalid option or argument: \"%s\", parsed as \"%s\" = \"%s\"",
                                     Shown(fileName).c_str(), Shown(line).c_str(), Shown(key).c_str(),
                                     Shown(value).c_str());
      GlobalLogger()->Log(this, llError, msg);
      AppendOptionError(msg);
      // When halting, the handler's own negative code is returned and the rest of the file is
      // skipped.
      if (HaltOnInvalidOption)
        return r;
    }
  }
  // Returns 0 even when some lines were refused without halting; those refusals are left in the
  // log and the option error text.
  return 0;
}
