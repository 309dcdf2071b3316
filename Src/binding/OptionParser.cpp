/*
 * Converts option texts to typed values, raising Exception with a readable message when a text
 * does not convert, and stores them into the targets that option rows reach. It also sorts FFmpeg
 * options into codec, format and scaler holders, matches stream specifiers and picks the codec
 * options that apply to each stream, and reads a whole file into an av_malloc buffer. Error texts
 * are kept per thread in LastOptionErrMsg, which the detail helpers set or extend and which the
 * header's parse templates clear before each word. Every error line goes through LogError: to
 * av_log when it is bound, else to the program's logger.
 */
#include "binding/OptionParser.h"

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "binding/MyUtils.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/SwScaleStubs.h"

namespace {

// Texts go to the libraries' log as data, never as the format.
void LogError(void* context, const std::string& text)
{
  // av_log may be unbound when the libraries are not loaded; the fallback below drops one trailing
  // newline because callers end their texts with "\n" for av_log.
  if (av::av_log) {
    av::av_log(context, AV_LOG_ERROR, "%s", text.c_str());
    return;
  }
  std::string line = text;
  if (!line.empty() && line.back() == '\n')
    line.pop_back();
  GlobalLogger()->Log(nullptr, llError, line);
}

// Leading blanks, a sign, digits with '.' as the decimal point and an
// optional exponent; no "inf" or "nan".
bool TextToDouble(const std::string& text, double& result)
{
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = SkipBlanksAndSign(p, end);
  // The first character must be a digit or '.': this refuses "inf" and "nan", and a second sign
  // such as "--1", which from_chars would otherwise read as a negative number.
  if (p == end || !((*p >= '0' && *p <= '9') || *p == '.'))
    return false;
  double value = 0;
  const auto [stop, error] = std::from_chars(p, end, value, std::chars_format::general);
  if (error != std::errc() || stop != end || !std::isfinite(value))
    return false;
  result = negative ? -value : value;
  return true;
}

[[noreturn]] void Expected(const char* kind, const std::string& opt, const std::string& value)
{
  throw Exception(Format("Expected %s for %s but found %s", kind, Shown(opt).c_str(), Shown(value).c_str()));
}

template <class T>
T* TargetOf(const TOptionTarget& target, const char* rowName)
{
  // get_if yields null when the variant holds another kind, for example monostate for a row that
  // names no field.
  if (T* const* p = std::get_if<T*>(&target))
    return *p;
  throw EAssertionFailed(Format("Option \"%s\" has no target of the kind its flags name", rowName));
}

}  // namespace

std::string& LastOptionErrMsg()
{
  // Each thread has its own text, so parses running at once do not overwrite each other's
  // messages.
  thread_local std::string text;
  return text;
}

std::string Shown(const std::string& text)
{
  // A few lines of a message box: a filter graph or a path still reads whole.
  constexpr size_t ShownBytes = 512;
  // A 600-byte path is cut at or before byte 512 on a UTF-8 character boundary and gets "..."
  // appended.
  if (text.size() <= ShownBytes)
    return text;
  return platform::CutUtf8(text, ShownBytes) + "...";
}

int ParseIntOption(const std::string& opt, const std::string& value)
{
  int result = 0;
  // Examples: "0x10" and "$10" give 16 and " -5" gives -5; "12a" and "3000000000" fail, and
  // Expected raises.
  if (!TryStrToInt(value, result))
    Expected("integer", opt, value);
  return result;
}

int64_t ParseInt64Option(const std::string& opt, const std::string& value)
{
  int64_t result = 0;
  if (!TryStrToInt(value, result))
    Expected("int64", opt, value);
  return result;
}

float ParseFloatOption(const std::string& opt, const std::string& value)
{
  double result = 0;
  // A text such as "1e39" is a valid double but exceeds FLT_MAX, so it is refused here rather than
  // becoming infinity as a float.
  if (!TextToDouble(value, result) || std::fabs(result) > double(FLT_MAX))
    Expected("float", opt, value);
  return float(result);
}

double ParseDoubleOption(const std::string& opt, const std::string& value)
{
  double result = 0;
  if (!TextToDouble(value, result))
    Expected("double", opt, value);
  return result;
}

int64_t ParseTimeOption(const std::string& context, const std::string& text, bool is_duration)
{
  int64_t us = 0;
  // av_parse_time returns a negative value on bad text; is_duration only picks between "duration"
  // and "date" in the message.
  if (av::av_parse_time(&us, text.c_str(), is_duration) < 0)
    throw Exception(Format("Invalid %s specification for %s: %s", is_duration ? "duration" : "date",
                           Shown(context).c_str(), Shown(text).c_str()));
  return us;
}

namespace option_parser_detail {

bool NameMatches(const char* name, std::string_view opt)
{
  // With no ':' the colon is npos and substr keeps the whole of opt, so "c" and "c:v:0" both match
  // the row "c".
  const size_t colon = opt.find(':');
  return std::string_view(name) == opt.substr(0, colon);
}

int Unrecognized(const std::string& opt)
{
  LastOptionErrMsg() = Format("Unrecognized option \"%s\"", Shown(opt).c_str());
  LogError(nullptr, LastOptionErrMsg() + "\n");
  return AVERROR(EINVAL);
}

int MissingArgument(const std::string& opt)
{
  LastOptionErrMsg() = Format("Missing argument for option \"%s\"", Shown(opt).c_str());
  LogError(nullptr, LastOptionErrMsg() + "\n");
  return AVERROR(EINVAL);
}

int HandlerFailed(const std::string& opt, const char* arg, int result)
{
  const std::string message =
      Format("Failed to set value \"%s\" for option \"%s\"", Shown(arg ? arg : "").c_str(), Shown(opt).c_str());
  std::string& text = LastOptionErrMsg();
  // A handler may have written its own reason into the text, which ParseOneOption cleared just
  // before the call; the failure line is added after CR LF so both are kept.
  text = text.empty() ? message : text + "\r\n" + message;
  LogError(nullptr, message + "\n");
  return result;
}

bool StoreOptionValue(const char* rowName, int flags, const TOptionTarget& target, const std::string& opt,
                      const char* arg, int boolValue)
{
  const std::string value = arg ? arg : "";
  if (flags & OPT_SPEC) {
    TSpecifierOptList* list = TargetOf<TSpecifierOptList>(target, rowName);
    // The value is converted before the entry is added: a conversion that
    // raises leaves the list as it was.
    TSpecifierOpt entry;
    // For "c:v:0" the specifier stored is "v:0"; for "c" it stays empty.
    const size_t colon = opt.find(':');
    if (colon != std::string::npos)
      entry.specifier = opt.substr(colon + 1);
    bool stored = true;
    if (flags & OPT_STRING)
      entry.u.str = value;
    else if (flags & OPT_BOOL)
      entry.u.i = boolValue;
    else if (flags & OPT_INT)
      entry.u.i = ParseIntOption(opt, value);
    else if (flags & OPT_INT64)
      entry.u.i64 = ParseInt64Option(opt, value);
    else if (flags & OPT_TIME)
      entry.u.i64 = ParseTimeOption(opt, value, true);
    else if (flags & OPT_FLOAT)
      entry.u.f = ParseFloatOption(opt, value);
    else if (flags & OPT_DOUBLE)
      entry.u.dbl = ParseDoubleOption(opt, value);
    else
      stored = false;
    // GrowArray adds one value-initialised entry, raising Exception when the list would be too
    // large. The converted entry is then moved into the new last slot, so a failed conversion
    // above never leaves a half-filled entry.
    GrowArray(*list, int64_t(list->size()) + 1);
    list->back() = std::move(entry);
    return stored;
  }
  // TargetOf raises EAssertionFailed when the row's field kind does not match its flags, for
  // example OPT_INT on an int64_t field.
  if (flags & OPT_STRING)
    *TargetOf<std::string>(target, rowName) = value;
  else if (flags & OPT_BOOL)
    *TargetOf<int>(target, rowName) = boolValue;
  else if (flags & OPT_INT)
    *TargetOf<int>(target, rowName) = ParseIntOption(opt, value);
  else if (flags & OPT_INT64)
    *TargetOf<int64_t>(target, rowName) = ParseInt64Option(opt, value);
  else if (flags & OPT_TIME)
    *TargetOf<int64_t>(target, rowName) = ParseTimeOption(opt, value, true);
  else if (flags & OPT_FLOAT)
    *TargetOf<float>(target, rowName) = ParseFloatOption(opt, value);
  else if (flags & OPT_DOUBLE)
    *TargetOf<double>(target, rowName) = ParseDoubleOption(opt, value);
  else
    return false;
  // A false return above tells ParseOneOption to call the row's handler instead.
  return true;
}

int ListOptionFailed(int result)
{
  // A message already set by a handler or by HandlerFailed is kept; only an empty text is replaced
  // with a generic one built from the error code.
  if (LastOptionErrMsg().empty())
    LastOptionErrMsg() = ErrorText("Failed to parse options", result);
  return result;
}

int NonOptionWord(const std::string& word, bool stopOnError)
{
  // Without stopOnError the word is logged and passed over; 0 lets ParseOptionList go on to the
  // next word.
  if (!stopOnError) {
    LogError(nullptr, "Invalid option found while parsing options, ignore\n");
    return 0;
  }
  LastOptionErrMsg() = word.empty() ? std::string("Failed to parse options") : "Failed to parse options on " + Shown(word);
  LogError(nullptr, LastOptionErrMsg() + "\n");
  return -1;
}

}  // namespace option_parser_detail

// ---- FFmpeg's own options ------------------------------------------------

void FreeOptions(TFFOptions& options)
{
  options.sws_opts.reset();
  options.format_opts.reset();
  options.codec_opts.reset();
}

void InitOptions(TFFOptions& options, int swsFlags)
{
  FreeOptions(options);
  // A context that is never initialised: it only carries option values.
  options.sws_opts.reset(av::sws_alloc_context());
  // The allocation may fail; then the holder stays empty and SetAVOption tries to make it again
  // when a scaler option comes.
  if (options.sws_opts)
    av::av_opt_set_int(options.sws_opts.get(), "sws_flags", swsFlags, 0);
}

int OptionDictFlags(int type)
{
  return type == AV_OPT_TYPE_FLAGS ? AV_DICT_APPEND : 0;
}

int SetAVOption(TFFOptions& options, const std::string& opt, const std::string& arg)
{
  constexpr int searchAll = AV_OPT_SEARCH_CHILDREN | AV_OPT_SEARCH_FAKE_OBJ;
  const AVClass* cc = av::avcodec_get_class();
  const AVClass* fc = av::avformat_get_class();
  const AVClass* sc = av::sws_get_class();

  // The codec lookup uses the name without its ":specifier", cut to 127 bytes, while the
  // dictionary keys and the format and scaler lookups use the word as typed.
  std::string stripped = opt.substr(0, opt.find(':'));
  if (stripped.size() > 127)
    stripped.resize(127);

  const AVOption* oc = av::av_opt_find(&cc, stripped.c_str(), nullptr, 0, searchAll);
  // Retry without the media prefix: "vb" is not a codec option but "b" is, so the word is stored
  // as "vb" and FilterCodecOptions strips the 'v' for video streams.
  if (!oc && !opt.empty() && (opt[0] == 'v' || opt[0] == 'a' || opt[0] == 's'))
    oc = av::av_opt_find(&cc, opt.c_str() + 1, nullptr, 0, AV_OPT_SEARCH_FAKE_OBJ);
  if (oc)
    av::av_dict_set(InOut(options.codec_opts), opt.c_str(), arg.c_str(), OptionDictFlags(oc->type));

  const AVOption* of = av::av_opt_find(&fc, opt.c_str(), nullptr, 0, searchAll);
  if (of)
    av::av_dict_set(InOut(options.format_opts), opt.c_str(), arg.c_str(), OptionDictFlags(of->type));

  const AVOption* os = av::av_opt_find(&sc, opt.c_str(), nullptr, 0, searchAll);
  if (os) {
    // The holder is made again here when InitOptions was never called or its allocation failed.
    if (!options.sws_opts)
      options.sws_opts.reset(av::sws_alloc_context());
    const int r = options.sws_opts ? av::av_opt_set(options.sws_opts.get(), opt.c_str(), arg.c_str(), 0)
                                   : AVERROR(ENOMEM);
    if (r < 0) {
      LastOptionErrMsg() = Format("Error setting option \"%s\"", Shown(opt).c_str());
      LogError(nullptr, LastOptionErrMsg() + "\n");
      return r;
    }
  }
  // One word may be stored in several holders; it succeeds when any of the three classes knows it.
  if (oc || of || os)
    return 0;

  LastOptionErrMsg() = Format("Unrecognized option \"%s\"", Shown(opt).c_str());
  LogError(nullptr, LastOptionErrMsg() + "\n");
  return AVERROR_OPTION_NOT_FOUND;
}

// ---- Stream specifiers ---------------------------------------------------

int check_stream_specifier(const AVFormatContext* s, const AVStream* st, const std::string& specText)
{
  const char* spec = specText.c_str();
  // strtol with base 0 also reads "0x1" as hex; text after the number is not looked at, so "1" and
  // "1abc" both match stream 1.
  if (*spec >= '0' && *spec <= '9')
    return std::strtol(spec, nullptr, 0) == st->index;

  AVMediaType type = AVMEDIA_TYPE_UNKNOWN;
  switch (*spec) {
    case 'v': type = AVMEDIA_TYPE_VIDEO; break;
    case 'a': type = AVMEDIA_TYPE_AUDIO; break;
    case 's': type = AVMEDIA_TYPE_SUBTITLE; break;
    case 'd': type = AVMEDIA_TYPE_DATA; break;
    case 't': type = AVMEDIA_TYPE_ATTACHMENT; break;
    default: break;
  }
  if (type != AVMEDIA_TYPE_UNKNOWN) {
    if (type != st->codecpar->codec_type)
      return 0;
    // "v" alone matches every video stream. "v:1" matches only the second video stream: n counts
    // down over streams of that type in index order.
    if (spec[1] != ':')
      return 1;
    long n = std::strtol(spec + 2, nullptr, 0);
    for (unsigned i = 0; i < s->nb_streams; ++i) {
      if (s->streams[i]->codecpar->codec_type == type && n-- == 0)
        return st->index == int(i);
    }
    return 0;
  }

  // "p:5" matches any stream listed in a program with id 5. "p:5:2" matches only the stream at
  // position 2 of the first such program's list.
  if (spec[0] == 'p' && spec[1] == ':') {
    char* end = nullptr;
    const long id = std::strtol(spec + 2, &end, 0);
    for (unsigned i = 0; i < s->nb_programs; ++i) {
      const AVProgram* program = s->programs[i];
      if (program->id != id)
        continue;
      if (*end == ':') {
        const long k = std::strtol(end + 1, nullptr, 0);
        return k >= 0 && k < long(program->nb_stream_indexes) &&
               program->stream_index[k] == unsigned(st->index);
      }
      for (unsigned j = 0; j < program->nb_stream_indexes; ++j) {
        if (program->stream_index[j] == unsigned(st->index))
          return 1;
      }
    }
    return 0;
  }

  // An empty specifier, as in a key ending with ':', matches every stream.
  if (!*spec)
    return 1;

  LogError(const_cast<AVFormatContext*>(s), Format("Invalid stream specifier: \"%s\"\n", spec));
  return AVERROR(EINVAL);
}

TDictionaryPtr FilterCodecOptions(const AVDictionary* opts, const AVCodec* codec, const AVFormatContext* s,
                                  const AVStream* st)
{
  // An output context (oformat set) selects encoding options; an input context selects decoding
  // options.
  int flags = s->oformat ? AV_OPT_FLAG_ENCODING_PARAM : AV_OPT_FLAG_DECODING_PARAM;
  if (!codec)
    return nullptr;
  char prefix = 0;
  switch (codec->type) {
    case AVMEDIA_TYPE_VIDEO:
      flags |= AV_OPT_FLAG_VIDEO_PARAM;
      prefix = 'v';
      break;
    case AVMEDIA_TYPE_AUDIO:
      flags |= AV_OPT_FLAG_AUDIO_PARAM;
      prefix = 'a';
      break;
    case AVMEDIA_TYPE_SUBTITLE:
      flags |= AV_OPT_FLAG_SUBTITLE_PARAM;
      prefix = 's';
      break;
    default:
      break;
  }

  const AVClass* cc = av::avcodec_get_class();
  const AVClass* const* privateClass = codec->priv_class ? &codec->priv_class : nullptr;
  TDictionaryPtr result;
  const AVDictionaryEntry* t = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX walks every entry in order.
  while ((t = av::av_dict_get(opts, "", t, AV_DICT_IGNORE_SUFFIX))) {
    std::string key = t->key;
    const size_t colon = key.find(':');
    if (colon != std::string::npos) {
      // A malformed specifier in any key yields null for the whole stream, not just that entry.
      const int r = check_stream_specifier(s, st, key.substr(colon + 1));
      if (r < 0)
        return nullptr;
      if (r == 0)
        continue;
      key.resize(colon);
    }
    // A key known to the generic codec class or to the codec's private class is copied as it is.
    // Otherwise a key starting with the stream type's prefix is copied without that prefix, e.g.
    // "vb" becomes "b" for a video codec.
    if (av::av_opt_find(&cc, key.c_str(), nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ) ||
        (privateClass &&
         av::av_opt_find(const_cast<const AVClass**>(privateClass), key.c_str(), nullptr, flags,
                         AV_OPT_SEARCH_FAKE_OBJ)))
      av::av_dict_set(InOut(result), key.c_str(), t->value, 0);
    else if (prefix && !key.empty() && key[0] == prefix &&
             av::av_opt_find(&cc, key.c_str() + 1, nullptr, flags, AV_OPT_SEARCH_FAKE_OBJ))
      av::av_dict_set(InOut(result), key.c_str() + 1, t->value, 0);
  }
  return result;
}

TStreamOptions::~TStreamOptions()
{
  Free();
}

TStreamOptions& TStreamOptions::operator=(TStreamOptions&& other) noexcept
{
  if (this != &other) {
    // The dictionaries held so far are freed before the other object's array is taken over.
    Free();
    dicts_ = std::move(other.dicts_);
    // The moved-from object is cleared so that its destructor frees nothing a second time.
    other.dicts_.clear();
  }
  return *this;
}

void TStreamOptions::Free()
{
  // The array is what avformat_find_stream_info takes; each entry is ours.
  for (AVDictionary* d : dicts_)
    TDictionaryFree()(d);
  dicts_.clear();
}

TStreamOptions FindStreamInfoOptions(const AVFormatContext* s, const AVDictionary* codecOpts)
{
  // With no streams the result is empty and Data() returns null.
  if (!s->nb_streams)
    return {};
  TStreamOptions result;
  try {
    // A failed allocation of one slot per stream is logged and gives an empty result instead of
    // raising.
    result = TStreamOptions(s->nb_streams);
  } catch (const std::bad_alloc&) {
    LogError(nullptr, "Could not alloc memory for stream options.\n");
    return {};
  }
  for (unsigned i = 0; i < s->nb_streams; ++i) {
    const AVStream* st = s->streams[i];
    // release hands each dictionary to the array, which Free later frees. A stream with no known
    // decoder gets a null entry.
    result[i] = FilterCodecOptions(codecOpts, av::avcodec_find_decoder(st->codecpar->codec_id), s, st).release();
  }
  return result;
}

// ---- Files -----------------------------------------------------------------

int ReadWholeFile(const std::string& fileName, char*& buf, int& size)
{
  buf = nullptr;
  size = 0;
  FILE* f = std::fopen(fileName.c_str(), "rb");
  if (!f) {
    LogError(nullptr, Format("Cannot read file \"%s\"\n", fileName.c_str()));
    return -1;
  }
  long length = -1;
  // The length is found by seeking to the end; ftell returns -1 on failure, which the check below
  // catches.
  if (std::fseek(f, 0, SEEK_END) == 0)
    length = std::ftell(f);
  if (length < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
    std::fclose(f);
    LogError(nullptr, Format("Error while reading file \"%s\"\n", fileName.c_str()));
    return AVERROR(EIO);
  }
  // The buffer holds the file and its closing zero in one allocation.
  TAVMemoryPtr<char> data(length < INT_MAX ? static_cast<char*>(av::av_malloc(size_t(length) + 1)) : nullptr);
  if (!data) {
    std::fclose(f);
    LogError(nullptr, "Could not allocate file buffer\n");
    return AVERROR(ENOMEM);
  }
  const size_t n = std::fread(data.get(), 1, size_t(length), f);
  // ferror tells a read error apart from a file that shrank while being read, which is reported as
  // AVERROR_EOF. On either return data frees the buffer.
  if (n < size_t(length)) {
    const bool failed = std::ferror(f);
    std::fclose(f);
    if (failed) {
      LogError(nullptr, Format("Error while reading file \"%s\"\n", fileName.c_str()));
      return AVERROR(EIO);
    }
    return AVERROR_EOF;
  }
  std::fclose(f);
  // The closing zero lets the contents be read as one C string; a 10-byte file gives size 11.
  data.get()[length] = 0;
  buf = data.release();
  size = int(length) + 1;
  return 0;
}
