// ffmpeg-style option words ("-name value") parsed against a table of option
// definitions; the codec, format and scaler option dictionaries; stream
// specifiers; reading a whole file.
//
// A table is a static array of TOptionDef rows ended by an empty row. A row
// reaches its target through member pointers, never byte offsets: `u.off`
// names a field of the options context (rows with OPT_OFFSET or OPT_SPEC),
// `u.dst_ptr` a field of the owner object, and `u.func_arg` / `u.func2_arg`
// a handler method of the owner (func2 also receives the context).
//
//   struct TOptionsContext { int64_t start_time = 0; std::string format;
//                            TSpecifierOptList codec_names; };
//   class TEngine {
//     int Fcopy_ts = 0;
//     int OptDefault(const std::string& opt, const std::string& arg);
//     int OptMap(TOptionsContext& o, const std::string& opt, const std::string& arg);
//     using Def = TOptionDef<TEngine, TOptionsContext>;
//     static const Def Options[];
//   };
//   const TEngine::Def TEngine::Options[] = {
//       {"ss", HAS_ARG | OPT_TIME | OPT_OFFSET, Def::Field(&TOptionsContext::start_time),
//        "set the start time offset", "time_off"},
//       {"f", HAS_ARG | OPT_STRING | OPT_OFFSET, Def::Field(&TOptionsContext::format), "force format", "fmt"},
//       {"c", HAS_ARG | OPT_STRING | OPT_SPEC, Def::Field(&TOptionsContext::codec_names), "codec name", "codec"},
//       {"copyts", OPT_BOOL | OPT_EXPERT, Def::Dst(&TEngine::Fcopy_ts), "copy timestamps"},
//       {"map", HAS_ARG | OPT_FUNC2, Def::Func2(&TEngine::OptMap), "set input stream mapping", "file.stream"},
//       {"default", HAS_ARG, Def::Func(&TEngine::OptDefault), "generic codec or format option", "value"},
//       {},
//   };
//   ... ParseOptionList(engine, optctx, SplitCommandLine(text), true, TEngine::Options);
#pragma once

#include <climits>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "binding/Base.h"
#include "ffmpeg/FFmpegApi.h"
#include "ffmpeg/Owners.h"

// Flag bits of TOptionDef::flags.
enum : int {
  HAS_ARG = 0x1,        // takes the next word as its argument
  OPT_BOOL = 0x2,       // int target: 1, or 0 for the "no" form
  OPT_EXPERT = 0x4,     // marker
  OPT_STRING = 0x8,     // std::string target: a copy of the argument
  OPT_VIDEO = 0x10,     // marker
  OPT_AUDIO = 0x20,     // marker
  OPT_GRAB = 0x40,      // marker
  OPT_INT = 0x80,       // int target, ParseIntOption
  OPT_FLOAT = 0x100,    // float target, ParseFloatOption
  OPT_SUBTITLE = 0x200, // marker
  OPT_INT64 = 0x400,    // int64_t target, ParseInt64Option
  OPT_EXIT = 0x800,     // marker; causes nothing
  OPT_DATA = 0x1000,    // marker
  OPT_FUNC2 = 0x2000,   // the handler is func2_arg and receives the context
  OPT_OFFSET = 0x4000,  // the target is a field of the options context
  OPT_SPEC = 0x8000,    // the target is a per-stream list in the options context
  OPT_TIME = 0x10000,   // int64_t target in microseconds, ParseTimeOption (duration)
  OPT_DOUBLE = 0x20000, // double target, ParseDoubleOption
};

// The value of one per-stream entry; the row's flags say which field is used.
struct TSpecOptValue {
  std::string str;
  int i = 0;
  int64_t i64 = 0;
  float f = 0;
  double dbl = 0;
};

// One use of a per-stream option: the stream specifier typed after the first
// ':' of its name (empty when none) and the value.
struct TSpecifierOpt {
  std::string specifier;
  TSpecOptValue u;
};
using TSpecifierOptList = std::vector<TSpecifierOpt>;

// A row's target once reached on the owner or the context.
using TOptionTarget =
    std::variant<std::monostate, int*, int64_t*, float*, double*, std::string*, TSpecifierOptList*>;

template <class Owner, class Context>
struct TOptionDef {
  using TContextField = std::variant<std::monostate, int Context::*, int64_t Context::*, float Context::*,
                                     double Context::*, std::string Context::*, TSpecifierOptList Context::*>;
  using TOwnerField = std::variant<std::monostate, int Owner::*, int64_t Owner::*, float Owner::*,
                                   double Owner::*, std::string Owner::*>;
  using Tfunc_arg = int (Owner::*)(const std::string& opt, const std::string& arg);
  using Tfunc2_arg = int (Owner::*)(Context& o, const std::string& opt, const std::string& arg);

  struct TOptDefUnion {
    TContextField off;        // OPT_OFFSET and OPT_SPEC rows
    TOwnerField dst_ptr;      // other value rows
    Tfunc_arg func_arg = nullptr;
    Tfunc2_arg func2_arg = nullptr;
  };

  const char* name = nullptr;  // without the dash; null in the closing row
  int flags = 0;
  TOptDefUnion u{};
  const char* help = "";       // not read by the parser
  const char* argname = "";    // not read by the parser

  template <class T>
  static constexpr TOptDefUnion Field(T Context::*field)
  {
    TOptDefUnion r{};
    r.off = field;
    return r;
  }
  template <class T>
  static constexpr TOptDefUnion Dst(T Owner::*field)
  {
    TOptDefUnion r{};
    r.dst_ptr = field;
    return r;
  }
  static constexpr TOptDefUnion Func(Tfunc_arg handler)
  {
    TOptDefUnion r{};
    r.func_arg = handler;
    return r;
  }
  static constexpr TOptDefUnion Func2(Tfunc2_arg handler)
  {
    TOptDefUnion r{};
    r.func2_arg = handler;
    return r;
  }
};

// The message of the last option error of the calling thread; several
// messages are separated by CR LF. Several tasks may parse at once.
std::string& LastOptionErrMsg();

// A text of the caller's (an option, its value, a preset line) as a message
// quotes it: cut to a readable length between UTF-8 characters, "..."
// marking the cut, so that a huge option string is refused in a message one
// can read.
std::string Shown(const std::string& text);

// Conversions of option values; each raises Exception with its message
// ("Expected integer for %s but found %s", ...) when the text does not convert.
// Integers: leading blanks, a sign, decimal digits or hexadecimal ones after
// "$", "x" or "0x"; the whole text is used. Decimal point is always '.'.
int ParseIntOption(const std::string& opt, const std::string& value);
int64_t ParseInt64Option(const std::string& opt, const std::string& value);
float ParseFloatOption(const std::string& opt, const std::string& value);
double ParseDoubleOption(const std::string& opt, const std::string& value);
// Microseconds; "Invalid %s specification for %s: %s" (duration/date, context, text).
int64_t ParseTimeOption(const std::string& context, const std::string& text, bool is_duration);

// Grows array to newSize value-initialised elements; never shrinks it.
// Raises "Array too big." or "Could not alloc buffer.".
template <class T>
void GrowArray(std::vector<T>& array, int64_t newSize)
{
  if (newSize >= int64_t(INT_MAX / sizeof(T)))
    throw Exception("Array too big.");
  if (int64_t(array.size()) >= newSize)
    return;
  try {
    array.resize(size_t(newSize));
  } catch (const std::bad_alloc&) {
    throw Exception("Could not alloc buffer.");
  }
}

namespace option_parser_detail {
// name equals opt up to opt's first ':'.
bool NameMatches(const char* name, std::string_view opt);
int Unrecognized(const std::string& opt);
int MissingArgument(const std::string& opt);
int HandlerFailed(const std::string& opt, const char* arg, int result);
// Stores the value as the flags say; false when they name no value kind.
bool StoreOptionValue(const char* rowName, int flags, const TOptionTarget& target, const std::string& opt,
                      const char* arg, int boolValue);
int ListOptionFailed(int result);
int NonOptionWord(const std::string& word, bool stopOnError);

template <class Object, class Field>
TOptionTarget Reach(const Field& field, Object& object)
{
  return std::visit(
      [&object](auto member) -> TOptionTarget {
        if constexpr (std::is_same_v<decltype(member), std::monostate>)
          return std::monostate{};
        else
          return &(object.*member);
      },
      field);
}
}  // namespace option_parser_detail

// The row named by name up to its first ':', else the closing row.
template <class Def>
const Def* FindOptionDef(const Def* options, std::string_view name)
{
  const Def* po = options;
  while (po->name && !option_parser_detail::NameMatches(po->name, name))
    ++po;
  return po;
}

// opt is the word without its dash (any ":specifier" included); arg the next
// word, null when there is none. 1 when arg was taken, 0 when not, negative
// on error (LastOptionErrMsg says why). Conversion errors raise.
template <class Owner, class Context>
int ParseOneOption(Owner& owner, Context& optctx, const std::string& opt, const char* arg,
                   const TOptionDef<Owner, Context>* options)
{
  using namespace option_parser_detail;
  int boolValue = 1;
  const auto* po = FindOptionDef(options, opt);
  if (!po->name && opt.compare(0, 2, "no") == 0) {
    po = FindOptionDef(options, std::string_view(opt).substr(2));
    if (!po->name || !(po->flags & OPT_BOOL))
      return Unrecognized(opt);
    boolValue = 0;
  }
  if (!po->name)
    po = FindOptionDef(options, "default");
  if (!po->name)
    return Unrecognized(opt);
  if ((po->flags & HAS_ARG) && !arg)
    return MissingArgument(opt);

  const TOptionTarget target =
      (po->flags & (OPT_OFFSET | OPT_SPEC)) ? Reach(po->u.off, optctx) : Reach(po->u.dst_ptr, owner);
  if (!StoreOptionValue(po->name, po->flags, target, opt, arg, boolValue)) {
    const bool func2 = po->flags & OPT_FUNC2;
    if (func2 ? po->u.func2_arg != nullptr : po->u.func_arg != nullptr) {
      LastOptionErrMsg().clear();
      const std::string argText = arg ? arg : "";
      const int r = func2 ? (owner.*(po->u.func2_arg))(optctx, opt, argText)
                          : (owner.*(po->u.func_arg))(opt, argText);
      if (r < 0)
        return HandlerFailed(opt, arg, r);
    }
  }
  return (po->flags & HAS_ARG) ? 1 : 0;
}

// Parses every word of argv. With stopOnError the first failure ends the
// parse with its result; without it failing words are passed over. 0 when done.
template <class Owner, class Context>
int ParseOptionList(Owner& owner, Context& optctx, const std::vector<std::string>& argv, bool stopOnError,
                    const TOptionDef<Owner, Context>* options)
{
  size_t i = 0;
  while (i < argv.size()) {
    const std::string& word = argv[i++];
    if (word.size() > 1 && word[0] == '-') {
      LastOptionErrMsg().clear();
      const char* next = i < argv.size() ? argv[i].c_str() : nullptr;
      const int r = ParseOneOption(owner, optctx, word.substr(1), next, options);
      if (r < 0) {
        if (stopOnError)
          return option_parser_detail::ListOptionFailed(r);
      } else {
        i += size_t(r);
      }
    } else if (const int r = option_parser_detail::NonOptionWord(word, stopOnError); r < 0) {
      return r;
    }
  }
  return 0;
}

// Index of the word that names optname (arguments of HAS_ARG options are
// skipped), or -1.
template <class Def>
int LocateOption(const std::vector<std::string>& argv, const Def* options, const std::string& optname)
{
  size_t i = 0;
  while (i < argv.size()) {
    const std::string& word = argv[i];
    if (word.empty() || word[0] != '-') {
      ++i;
      continue;
    }
    const std::string_view name = std::string_view(word).substr(1);
    const Def* po = FindOptionDef(options, name);
    if (!po->name && name.substr(0, 2) == "no")
      po = FindOptionDef(options, name.substr(2));
    if ((!po->name && name == optname) || (po->name && optname == po->name))
      return int(i);
    i += (po->flags & HAS_ARG) ? 2 : 1;
  }
  return -1;
}

// The argument of the first "loglevel" word, else of the first "v" word.
template <class Def>
std::optional<std::string> FindLogLevelOption(const std::vector<std::string>& argv, const Def* options)
{
  int k = LocateOption(argv, options, "loglevel");
  if (k < 0)
    k = LocateOption(argv, options, "v");
  if (k >= 0 && size_t(k) + 1 < argv.size())
    return argv[size_t(k) + 1];
  return std::nullopt;
}

// FFmpeg's own codec, format and scaler options of one engine or decoder.
// Dictionary keys keep the word as typed (without the dash).
struct TFFOptions {
  TScalerPtr sws_opts;  // carries the scaler options only
  TDictionaryPtr format_opts;
  TDictionaryPtr codec_opts;
};

// Frees what options holds, then makes the scaler holder with swsFlags.
void InitOptions(TFFOptions& options, int swsFlags);
void FreeOptions(TFFOptions& options);
// Stores an FFmpeg option by the classes that know it; 0, the scaler's
// error, or AVERROR_OPTION_NOT_FOUND with "Unrecognized option \"%s\"".
int SetAVOption(TFFOptions& options, const std::string& opt, const std::string& arg);
// AV_DICT_APPEND for flags-type options, so "+a" and "+b" accumulate.
int OptionDictFlags(int type);

// 1 when st of s matches the stream specifier, 0 when not, AVERROR(EINVAL)
// when the specifier is malformed.
int check_stream_specifier(const AVFormatContext* s, const AVStream* st, const std::string& spec);
// The entries of opts that apply to st opened with codec, as a new
// dictionary; null when none apply, codec is null or a specifier is
// malformed.
TDictionaryPtr FilterCodecOptions(const AVDictionary* opts, const AVCodec* codec, const AVFormatContext* s,
                                  const AVStream* st);

// One codec-option dictionary per stream, freed with the object.
class TStreamOptions {
 public:
  TStreamOptions() = default;
  explicit TStreamOptions(size_t count) : dicts_(count, nullptr) {}
  ~TStreamOptions();
  TStreamOptions(TStreamOptions&& other) noexcept : dicts_(std::move(other.dicts_)) { other.dicts_.clear(); }
  TStreamOptions& operator=(TStreamOptions&& other) noexcept;
  TStreamOptions(const TStreamOptions&) = delete;
  TStreamOptions& operator=(const TStreamOptions&) = delete;

  // For avformat_find_stream_info; null when there are none.
  AVDictionary** Data() { return dicts_.empty() ? nullptr : dicts_.data(); }
  size_t Size() const { return dicts_.size(); }
  AVDictionary*& operator[](size_t i) { return dicts_[i]; }
  explicit operator bool() const { return !dicts_.empty(); }

 private:
  void Free();
  std::vector<AVDictionary*> dicts_;
};
// The options of avcodec_find_decoder's codec for every stream of s.
TStreamOptions FindStreamInfoOptions(const AVFormatContext* s, const AVDictionary* codecOpts);

// Reads the whole file into buf (av_malloc'd, freed by the caller with
// av_free) with a closing zero counted in size. 0, or -1 (cannot open),
// AVERROR(ENOMEM), AVERROR(EIO), AVERROR_EOF (short read); on failure buf
// is null and size 0.
int ReadWholeFile(const std::string& fileName, char*& buf, int& size);
