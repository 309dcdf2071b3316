/*
 * Tests the option parser. A fixture table holding every kind of row is parsed into an owner
 * object and a per-file context, and the tests check the stored values, the handler calls, the
 * thread-local error text and the lines that reach the global logger. Each fixture attaches a
 * LogCapture to the global logger, so checks on log lines read exactly what the parser logged
 * through the media libraries. Further groups cover the text-to-number and time conversions,
 * GrowArray, and passing options into the libraries' codec, format and scaler holders. They also
 * cover stream specifiers matched against an in-memory format context, and ReadWholeFile.
 */
#include <gtest/gtest.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include "binding/Base.h"
#include "binding/FFLog.h"
#include "binding/OptionParser.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/SwScaleStubs.h"
#include "support/TestSupport.h"

namespace {

using testing_support::TempDir;

// ---- A small option table of every kind ---------------------------------

struct TFixtureContext {
  // Filled by -ss through an OPT_TIME row; the value is in microseconds, so "1:02.5" is stored as
  // 62500000.
  int64_t start_time = 0;
  std::string format;
  int rate_emu = 0;
  float mux_max_delay = 0;
  int64_t limit_filesize = 0;
  // Per-stream lists: each use of an OPT_SPEC option appends one entry, holding the text after the
  // first colon as its specifier and the converted value in the union member of the row's kind.
  TSpecifierOptList codec_names;   // texts
  TSpecifierOptList audio_channels;  // ints
  TSpecifierOptList max_frames;    // int64
  TSpecifierOptList rematrix_volume;  // floats
  TSpecifierOptList ts_scale;      // doubles
  TSpecifierOptList copyinkf;      // bools
  TSpecifierOptList key_times;     // times
  // Counted by OptMap, so a test can see that the OPT_FUNC2 handler was given the same context the
  // parser was called with.
  int mapped = 0;
};

// Owner side of the table: plain Dst rows write its fields, Func rows call its methods, and every
// handler that records adds a line to calls, so tests can check which handler ran, with which
// option name and argument.
class TFixtureOwner {
 public:
  int overwrite = 0;
  int threads = 0;
  float drift = 0;
  double ratio = 0;
  int64_t size = 0;
  std::string name;
  std::vector<std::string> calls;

  // Handler of the row named "default"; the parser sends it names the table does not hold, so
  // "-b:v 800k" records "default b:v=800k".
  int OptDefault(const std::string& opt, const std::string& arg)
  {
    calls.push_back("default " + opt + "=" + arg);
    return 0;
  }
  // Handler of an OPT_FUNC2 row: besides the option and argument it gets the context, and bumps
  // its mapped count.
  int OptMap(TFixtureContext& o, const std::string& opt, const std::string& arg)
  {
    calls.push_back("map " + opt + "=" + arg);
    ++o.mapped;
    return 0;
  }
  // Fails with EINVAL after writing its own error text; the parser is expected to keep that text
  // and append its own line after a CR LF.
  int OptTarget(const std::string& opt, const std::string& arg)
  {
    calls.push_back("target " + opt + "=" + arg);
    LastOptionErrMsg() = "Unknown target: " + arg;
    return AVERROR(EINVAL);
  }
  // Fails with EIO without writing any error text, so only the parser's own line is left in
  // LastOptionErrMsg.
  int OptBroken(const std::string&, const std::string&) { return AVERROR(EIO); }
  // Handler for -h and for the "both" row; a call shows up as "ignored <name>".
  int OptIgnored(const std::string& opt, const std::string&)
  {
    calls.push_back("ignored " + opt);
    return 0;
  }
  // Shared by -loglevel and -v; it only records the call, so parsing these words leaves the global
  // log level unchanged.
  int OptLogLevel(const std::string& opt, const std::string& arg)
  {
    calls.push_back("level " + opt + "=" + arg);
    return 0;
  }

  using Def = TOptionDef<TFixtureOwner, TFixtureContext>;
  // Ends with an all-empty row, which FindOptionDef returns when no name matches.
  static const Def Options[];
  // A second table without a "default" row, used to check that unknown names are refused there.
  static const Def NoDefault[];
};

using Def = TFixtureOwner::Def;

// Each row gives the name, the flags, the target (Dst for an owner field, Field for a context
// member, Func or Func2 for a handler), the help text and the argument name. OPT_OFFSET and
// OPT_SPEC rows point into TFixtureContext, and the other rows into the owner. The "both" row sets
// a destination and a handler at once.
const Def TFixtureOwner::Options[] = {
    {"h", OPT_EXIT, Def::Func(&TFixtureOwner::OptIgnored), "show help"},
    {"loglevel", HAS_ARG, Def::Func(&TFixtureOwner::OptLogLevel), "set logging level", "loglevel"},
    {"v", HAS_ARG, Def::Func(&TFixtureOwner::OptLogLevel), "set logging level", "loglevel"},
    {"y", OPT_BOOL, Def::Dst(&TFixtureOwner::overwrite), "overwrite output files"},
    {"threads", HAS_ARG | OPT_INT, Def::Dst(&TFixtureOwner::threads), "thread count", "count"},
    {"drift", HAS_ARG | OPT_FLOAT | OPT_AUDIO, Def::Dst(&TFixtureOwner::drift), "drift threshold", "threshold"},
    {"ratio", HAS_ARG | OPT_DOUBLE, Def::Dst(&TFixtureOwner::ratio), "a ratio", "ratio"},
    {"size", HAS_ARG | OPT_INT64, Def::Dst(&TFixtureOwner::size), "a size", "bytes"},
    {"name", HAS_ARG | OPT_STRING, Def::Dst(&TFixtureOwner::name), "a name", "name"},
    {"f", HAS_ARG | OPT_STRING | OPT_OFFSET, Def::Field(&TFixtureContext::format), "force format", "fmt"},
    {"ss", HAS_ARG | OPT_TIME | OPT_OFFSET, Def::Field(&TFixtureContext::start_time), "start time", "time_off"},
    {"re", OPT_BOOL | OPT_EXPERT | OPT_OFFSET, Def::Field(&TFixtureContext::rate_emu), "read at native rate"},
    {"muxdelay", HAS_ARG | OPT_FLOAT | OPT_OFFSET, Def::Field(&TFixtureContext::mux_max_delay), "delay", "seconds"},
    {"fs", HAS_ARG | OPT_INT64 | OPT_OFFSET, Def::Field(&TFixtureContext::limit_filesize), "size limit", "limit"},
    {"c", HAS_ARG | OPT_STRING | OPT_SPEC, Def::Field(&TFixtureContext::codec_names), "codec name", "codec"},
    {"ac", HAS_ARG | OPT_INT | OPT_SPEC, Def::Field(&TFixtureContext::audio_channels), "channels", "channels"},
    {"frames", HAS_ARG | OPT_INT64 | OPT_SPEC, Def::Field(&TFixtureContext::max_frames), "frames", "number"},
    {"rmvol", HAS_ARG | OPT_FLOAT | OPT_SPEC, Def::Field(&TFixtureContext::rematrix_volume), "volume", "volume"},
    {"itsscale", HAS_ARG | OPT_DOUBLE | OPT_SPEC, Def::Field(&TFixtureContext::ts_scale), "scale", "scale"},
    {"copyinkf", OPT_BOOL | OPT_SPEC, Def::Field(&TFixtureContext::copyinkf), "copy initial non-keyframes"},
    {"kft", HAS_ARG | OPT_TIME | OPT_SPEC, Def::Field(&TFixtureContext::key_times), "key frame time", "time"},
    {"map", HAS_ARG | OPT_FUNC2, Def::Func2(&TFixtureOwner::OptMap), "set input stream mapping", "file.stream"},
    {"target", HAS_ARG, Def::Func(&TFixtureOwner::OptTarget), "specify target file type", "type"},
    {"broken", HAS_ARG, Def::Func(&TFixtureOwner::OptBroken), "always fails", "value"},
    {"both", HAS_ARG | OPT_STRING,
     {{}, &TFixtureOwner::name, &TFixtureOwner::OptIgnored, nullptr}, "a text and a handler", "text"},
    {"default", HAS_ARG, Def::Func(&TFixtureOwner::OptDefault), "generic option", "value"},
    {},
};

// Its rows are the same as the "y" and "threads" rows of Options, so only the missing "default"
// row makes a difference.
const Def TFixtureOwner::NoDefault[] = {
    {"y", OPT_BOOL, Def::Dst(&TFixtureOwner::overwrite), "overwrite output files"},
    {"threads", HAS_ARG | OPT_INT, Def::Dst(&TFixtureOwner::threads), "thread count", "count"},
    {},
};

// Collects the lines that reach the logger.
class LogCapture {
 public:
  // Turns off handing log lines to the main thread, so the handler runs while av_log is still in
  // progress and each line is in lines_ as soon as the call returns. It then flushes any pending
  // repeat note and drops whatever arrived while attaching.
  LogCapture()
  {
    TFFLogger* logger = GlobalLogger();
    logger->SetTriggerEventInMainThread(false);
    logger->SetOnLog([this](void*, uint64_t, TLogLevel, const std::string& msg) {
      std::lock_guard<std::mutex> guard(lock_);
      lines_.push_back(msg);
    });
    Flush();
    Clear();
  }
  // Detaches the handler before lines_ is destroyed, because the logger is global and outlives
  // this object.
  ~LogCapture() { GlobalLogger()->SetOnLog(nullptr); }
  // Ends pending repeat folding so equal lines of two tests stay apart.
  void Flush() { av::av_log(nullptr, AV_LOG_QUIET, "%s", ""); }
  void Clear()
  {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }
  // Flushes first so a pending repeat note is written out, then copies the lines while leaving out
  // repeat notes and empty lines. Tests therefore compare only what was logged, however the
  // folding of repeated lines turned out.
  std::vector<std::string> Lines()
  {
    Flush();
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> copy;
    for (const std::string& line : lines_)
      if (line.rfind("    Last message repeated", 0) != 0 && !line.empty())
        copy.push_back(line);
    return copy;
  }

 private:
  // Guards lines_ so the handler and a reading test do not touch it at the same time.
  std::mutex lock_;
  std::vector<std::string> lines_;
};

// Gives each test a fresh owner and context, a new LogCapture and an empty error text;
// LastOptionErrMsg is per-thread state and would otherwise carry over between tests run on the
// same thread.
class OptionParserTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(testing_support::LoadMediaLibraries());
    log = std::make_unique<LogCapture>();
    LastOptionErrMsg().clear();
  }
  void TearDown() override { log.reset(); }

  // Parses a word list against the full table; with stopOnError true, the first failing or stray
  // word ends the parse and its result is returned.
  int Parse(const std::vector<std::string>& words, bool stopOnError = true)
  {
    return ParseOptionList(owner, ctx, words, stopOnError, TFixtureOwner::Options);
  }

  TFixtureOwner owner;
  TFixtureContext ctx;
  std::unique_ptr<LogCapture> log;
};

// ---- Table lookup --------------------------------------------------------

TEST_F(OptionParserTest, FindOptionDefMatchesTheNameUpToItsColon)
{
  const Def* table = TFixtureOwner::Options;
  EXPECT_STREQ(FindOptionDef(table, "c")->name, "c");
  // Only the part before the first colon is compared, so "c:v" and "c:a:0" both find the row "c".
  EXPECT_STREQ(FindOptionDef(table, "c:v")->name, "c");
  EXPECT_STREQ(FindOptionDef(table, "c:a:0")->name, "c");
  EXPECT_STREQ(FindOptionDef(table, "threads")->name, "threads");
  // Exact length: neither a prefix nor a longer word.
  EXPECT_EQ(FindOptionDef(table, "thread")->name, nullptr);
  EXPECT_EQ(FindOptionDef(table, "threadsx")->name, nullptr);
  EXPECT_EQ(FindOptionDef(table, "Threads")->name, nullptr);
  // On no match the terminating row comes back, with a null name and zero flags, rather than a
  // null pointer.
  const Def* end = FindOptionDef(table, "nosuch");
  EXPECT_EQ(end->name, nullptr);
  EXPECT_EQ(end->flags, 0);
}

// ---- Every kind of row ---------------------------------------------------

TEST_F(OptionParserTest, EveryKindStoresIntoItsTarget)
{
  // Worked values: " $1F" is hex after a leading blank, giving 31, and "0x10" for -fs gives 16.
  // "1:02.5" is 62.5 seconds, so 62500000 microseconds. -size takes a value outside 32 bits, and
  // "50% off" shows that a percent sign is stored as plain text.
  ASSERT_EQ(Parse({"-y", "-threads", " $1F", "-drift", "0.25", "-ratio", "1e-3", "-size", "-9000000000",
                   "-name", "50% off", "-f", "mp4", "-ss", "1:02.5", "-re", "-muxdelay", "0.7", "-fs", "0x10",
                   "-map", "0:1"}),
            0)
      << LastOptionErrMsg();
  EXPECT_EQ(owner.overwrite, 1);
  EXPECT_EQ(owner.threads, 31);
  EXPECT_FLOAT_EQ(owner.drift, 0.25f);
  EXPECT_DOUBLE_EQ(owner.ratio, 0.001);
  EXPECT_EQ(owner.size, -9000000000LL);
  EXPECT_EQ(owner.name, "50% off");
  EXPECT_EQ(ctx.format, "mp4");
  EXPECT_EQ(ctx.start_time, 62500000);
  EXPECT_EQ(ctx.rate_emu, 1);
  EXPECT_FLOAT_EQ(ctx.mux_max_delay, 0.7f);
  EXPECT_EQ(ctx.limit_filesize, 16);
  EXPECT_EQ(ctx.mapped, 1);
  // Only the -map handler records a call; plain rows store their value without calling anything.
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"map map=0:1"}));
  // A successful parse logs nothing.
  EXPECT_TRUE(log->Lines().empty());
}

// The return value is how many following words were used. It is 0 for a boolean row even when an
// argument is offered, and 1 for a HAS_ARG row. The OPT_EXIT row -h still calls its handler here
// and returns 0.
TEST_F(OptionParserTest, ParseOneOptionReportsWhetherItTookTheArgument)
{
  const Def* table = TFixtureOwner::Options;
  EXPECT_EQ(ParseOneOption(owner, ctx, "y", "next", table), 0);
  EXPECT_EQ(ParseOneOption(owner, ctx, "threads", "4", table), 1);
  EXPECT_EQ(ParseOneOption(owner, ctx, "h", nullptr, table), 0);
  EXPECT_EQ(ParseOneOption(owner, ctx, "map", "1", table), 1);
  EXPECT_EQ(owner.threads, 4);
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"ignored h", "map map=1"}));
}

// A "no" in front of a boolean name stores 0, both for an owner row (-y) and for an OPT_OFFSET row
// (-re).
TEST_F(OptionParserTest, NoPrefixClearsBooleansOnly)
{
  owner.overwrite = 1;
  ctx.rate_emu = 1;
  EXPECT_EQ(Parse({"-noy", "-nore"}), 0);
  EXPECT_EQ(owner.overwrite, 0);
  EXPECT_EQ(ctx.rate_emu, 0);

  // Not boolean, or missing: refused with the whole word, "default" untried.
  for (const char* word : {"nothreads", "nosuch"}) {
    LastOptionErrMsg().clear();
    EXPECT_EQ(ParseOneOption(owner, ctx, word, "1", TFixtureOwner::Options), AVERROR(EINVAL)) << word;
    EXPECT_EQ(LastOptionErrMsg(), Format("Unrecognized option \"%s\"", word));
  }
  EXPECT_TRUE(owner.calls.empty());
  // Each refusal is also logged, once per word, with the same text as the error message.
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"Unrecognized option \"nothreads\"",
                                                    "Unrecognized option \"nosuch\""}));
}

TEST_F(OptionParserTest, UnknownNamesGoToTheDefaultRowOrAreRefused)
{
  // "-b:v" is not in the table and reaches the default row with its specifier kept in the name.
  EXPECT_EQ(Parse({"-b:v", "800k", "--", "x"}), 0);
  // "--" is the option named "-".
  EXPECT_EQ(owner.calls, (std::vector<std::string>{"default b:v=800k", "default -=x"}));

  // Without a default row the same word fails with EINVAL, sets the error text and logs it.
  EXPECT_EQ(ParseOptionList(owner, ctx, {"-b:v", "800k"}, true, TFixtureOwner::NoDefault), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionErrMsg(), "Unrecognized option \"b:v\"");
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"Unrecognized option \"b:v\""}));
}

// Each use of a per-stream option appends one entry, in order, and a use without a colon gets an
// empty specifier. -nocopyinkf appends a second entry holding 0 instead of clearing the first.
// "-kft 2" is two seconds, 2000000 microseconds.
TEST_F(OptionParserTest, PerStreamOptionsAppendOneEntryPerUse)
{
  ASSERT_EQ(Parse({"-c:v", "mpeg4", "-c", "copy", "-c:a:0", "aac", "-ac:a", "2", "-frames:v", "10",
                   "-rmvol", "1.5", "-itsscale:0", "0.5", "-copyinkf:v", "-nocopyinkf", "-kft", "2"}),
            0)
      << LastOptionErrMsg();
  ASSERT_EQ(ctx.codec_names.size(), 3u);
  EXPECT_EQ(ctx.codec_names[0].specifier, "v");
  EXPECT_EQ(ctx.codec_names[0].u.str, "mpeg4");
  EXPECT_EQ(ctx.codec_names[1].specifier, "");
  EXPECT_EQ(ctx.codec_names[1].u.str, "copy");
  EXPECT_EQ(ctx.codec_names[2].specifier, "a:0");
  EXPECT_EQ(ctx.codec_names[2].u.str, "aac");
  ASSERT_EQ(ctx.audio_channels.size(), 1u);
  EXPECT_EQ(ctx.audio_channels[0].specifier, "a");
  EXPECT_EQ(ctx.audio_channels[0].u.i, 2);
  ASSERT_EQ(ctx.max_frames.size(), 1u);
  EXPECT_EQ(ctx.max_frames[0].u.i64, 10);
  ASSERT_EQ(ctx.rematrix_volume.size(), 1u);
  EXPECT_FLOAT_EQ(ctx.rematrix_volume[0].u.f, 1.5f);
  ASSERT_EQ(ctx.ts_scale.size(), 1u);
  EXPECT_EQ(ctx.ts_scale[0].specifier, "0");
  EXPECT_DOUBLE_EQ(ctx.ts_scale[0].u.dbl, 0.5);
  ASSERT_EQ(ctx.copyinkf.size(), 2u);
  EXPECT_EQ(ctx.copyinkf[0].specifier, "v");
  EXPECT_EQ(ctx.copyinkf[0].u.i, 1);
  EXPECT_EQ(ctx.copyinkf[1].u.i, 0);
  ASSERT_EQ(ctx.key_times.size(), 1u);
  EXPECT_EQ(ctx.key_times[0].u.i64, 2000000);
}

// A failed conversion throws Exception even with stopOnError, rather than returning a code, and
// the message names the option as typed, specifier included. The first parse puts one entry in
// max_frames, and the later failure of -frames:v must not add a second. Trailing blanks ("4 ") are
// refused, though leading ones are accepted.
TEST_F(OptionParserTest, AFailedConversionRaisesAndAddsNoEntry)
{
  ASSERT_EQ(Parse({"-frames:a", "5"}), 0);
  const struct {
    std::vector<std::string> words;
    const char* message;
  } cases[] = {
      {{"-frames:v", "12k"}, "Expected int64 for frames:v but found 12k"},
      {{"-ac", "two"}, "Expected integer for ac but found two"},
      {{"-rmvol:a", "1,5"}, "Expected float for rmvol:a but found 1,5"},
      {{"-itsscale", "x"}, "Expected double for itsscale but found x"},
      {{"-kft", "soon"}, "Invalid duration specification for kft: soon"},
      {{"-threads", "4 "}, "Expected integer for threads but found 4 "},
      {{"-ss", "1:xx"}, "Invalid duration specification for ss: 1:xx"},
  };
  for (const auto& c : cases) {
    try {
      Parse(c.words);
      ADD_FAILURE() << "no exception for " << c.words[0];
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
    }
  }
  // Per-stream entries are appended only after the conversion succeeds.
  EXPECT_EQ(ctx.max_frames.size(), 1u);
  EXPECT_TRUE(ctx.audio_channels.empty());
  EXPECT_TRUE(ctx.rematrix_volume.empty());
  EXPECT_TRUE(ctx.ts_scale.empty());
  EXPECT_TRUE(ctx.key_times.empty());
  EXPECT_EQ(owner.threads, 0);
  // Values stored before the failing word stay stored.
  EXPECT_THROW(Parse({"-y", "-threads", "bad"}), Exception);
  EXPECT_EQ(owner.overwrite, 1);
}

// A HAS_ARG option given as the last word fails with EINVAL, while the words before it stay
// applied. Through ParseOneOption a null argument counts as missing, and for a per-stream row no
// entry is added.
TEST_F(OptionParserTest, MissingArgument)
{
  EXPECT_EQ(Parse({"-y", "-threads"}), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionErrMsg(), "Missing argument for option \"threads\"");
  EXPECT_EQ(owner.overwrite, 1);
  EXPECT_EQ(ParseOneOption(owner, ctx, "c:v", nullptr, TFixtureOwner::Options), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionErrMsg(), "Missing argument for option \"c:v\"");
  EXPECT_TRUE(ctx.codec_names.empty());
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"Missing argument for option \"threads\"",
                                                    "Missing argument for option \"c:v\""}));
}

// A handler's own error text is kept and the parser's line is appended after a CR LF, but only the
// parser's line reaches the log. The handler's own error code, such as EIO, is returned unchanged.
TEST_F(OptionParserTest, FailingHandlersKeepTheirTextAndAddTheParsersLine)
{
  EXPECT_EQ(Parse({"-target", "pal-dvd"}), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionErrMsg(),
            "Unknown target: pal-dvd\r\nFailed to set value \"pal-dvd\" for option \"target\"");
  EXPECT_EQ(Parse({"-y", "-broken", "x"}), AVERROR(EIO));
  // Nothing of the earlier failure's text remains, since each word starts with an empty text.
  EXPECT_EQ(LastOptionErrMsg(), "Failed to set value \"x\" for option \"broken\"");
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"Failed to set value \"pal-dvd\" for option \"target\"",
                                                    "Failed to set value \"x\" for option \"broken\""}));
}

// For the "both" row the text is stored in name and the handler is not called.
TEST_F(OptionParserTest, TextRowWithAHandlerStoresAndDoesNotCall)
{
  EXPECT_EQ(Parse({"-both", "kept"}), 0);
  EXPECT_EQ(owner.name, "kept");
  EXPECT_TRUE(owner.calls.empty());
}

// A word that does not start with '-' ends the parse with -1 when stopOnError is set; words before
// it stay applied and the words after it are never reached.
TEST_F(OptionParserTest, StrayWordWithStopOnError)
{
  EXPECT_EQ(Parse({"-y", "-re", "50%s%n", "-name", "x"}), -1);
  EXPECT_EQ(LastOptionErrMsg(), "Failed to parse options on 50%s%n");
  EXPECT_EQ(owner.name, "");
  EXPECT_EQ(ctx.rate_emu, 1);
  // The word is logged as it is, never used as a format.
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"Failed to parse options on 50%s%n"}));

  // An empty word gives the message without " on", and a lone "-" is treated as a stray word,
  // unlike "--".
  log->Clear();
  for (const std::vector<std::string>& words :
       std::vector<std::vector<std::string>>{{"-y", ""}, {"-"}}) {
    EXPECT_EQ(Parse(words), -1);
    EXPECT_EQ(LastOptionErrMsg(), words.back().empty() ? "Failed to parse options" : "Failed to parse options on -");
  }
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"Failed to parse options", "Failed to parse options on -"}));
}

// Without stopOnError a stray word is logged once and skipped, and parsing goes on to -name.
TEST_F(OptionParserTest, StrayWordWithoutStopOnErrorIsIgnored)
{
  EXPECT_EQ(Parse({"-y", "-re", "stray", "-name", "x"}, false), 0);
  EXPECT_EQ(owner.name, "x");
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"Invalid option found while parsing options, ignore"}));
}

TEST_F(OptionParserTest, FailingWordsArePassedOverWithoutStopOnError)
{
  // "-broken" fails, and its argument "-y" is then parsed as a word of its own.
  EXPECT_EQ(Parse({"-nothreads", "-broken", "-y", "-threads", "3"}, false), 0);
  EXPECT_EQ(owner.overwrite, 1);
  EXPECT_EQ(owner.threads, 3);
  EXPECT_EQ(LastOptionErrMsg(), "");  // cleared before each word

  // With stopOnError the refused "-nothreads" ends the parse before "-threads 5" is reached.
  EXPECT_EQ(Parse({"-nothreads", "-threads", "5"}, true), AVERROR(EINVAL));
  EXPECT_EQ(owner.threads, 3);
}

// ---- Finding the log level -----------------------------------------------

TEST_F(OptionParserTest, LocateOptionAndFindLogLevelOption)
{
  // LocateOption returns the index of the word naming the option, or -1. It steps over the
  // arguments of known HAS_ARG rows, so a -v that is the argument of -f is not found. Unknown
  // names and words without '-' take one word each, so the next word is still examined, and "-noy"
  // counts as an occurrence of "y".
  const Def* table = TFixtureOwner::Options;
  const struct {
    std::vector<std::string> words;
    const char* name;
    int index;
  } located[] = {
      {{"-y", "-threads", "2", "-loglevel", "debug"}, "loglevel", 3},
      {{"-f", "-v", "-y"}, "v", -1},                 // -v is the argument of -f
      {{"-f", "mp4", "-v", "9"}, "v", 2},
      {{"file", "-v", "9"}, "v", 1},
      {{"-zzz", "-v", "9"}, "zzz", 0},               // unknown names compare as typed
      {{"-zzz", "-v", "9"}, "v", 1},                 // the word after an unknown one is examined
      {{"-noy"}, "y", 0},
      {{}, "v", -1},
  };
  for (const auto& c : located)
    EXPECT_EQ(LocateOption(c.words, table, c.name), c.index) << c.name << " in " << c.words.size() << " words";

  // FindLogLevelOption gives the argument of the level option, or nothing when the option is
  // absent, has no argument, or is itself the argument of another row; with both -v and -loglevel
  // present, the -loglevel value is taken here.
  const struct {
    std::vector<std::string> words;
    std::optional<std::string> level;
  } levels[] = {
      {{"-y", "-threads", "2", "-loglevel", "debug"}, "debug"},
      {{"-v", "info", "-loglevel", "quiet"}, "quiet"},
      {{"-v", "24"}, "24"},
      {{"-y", "-v"}, std::nullopt},
      {{"-f", "-v"}, std::nullopt},
      {{"-y"}, std::nullopt},
  };
  for (const auto& c : levels)
    EXPECT_EQ(FindLogLevelOption(c.words, table), c.level);
}

// ---- Conversions ---------------------------------------------------------

TEST(OptionConversions, Integers)
{
  // Accepted forms are leading spaces (a tab is refused), an optional sign, and either decimal (so
  // "007" is 7) or hex after "$", "x", "X" or "0x". The value must fit 32 bits: 2147483647 passes,
  // 2147483648 fails, and "$80000000" fails as well instead of wrapping. The message always quotes
  // the text as given.
  const struct {
    const char* text;
    bool ok;
    int64_t value;
  } cases[] = {
      {"12", true, 12},          {"  12", true, 12},         {"+7", true, 7},
      {"-7", true, -7},          {"$1F", true, 31},          {"x1f", true, 31},
      {"X10", true, 16},         {"0x10", true, 16},         {"0XfF", true, 255},
      {"-$10", true, -16},       {"007", true, 7},           {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483648LL},
      {"2147483648", false, 0},  {"-2147483649", false, 0},  {"$80000000", false, 0},
      {"12k", false, 0},         {"12 ", false, 0},          {"", false, 0},
      {" ", false, 0},           {"0x", false, 0},           {"$", false, 0},
      {"1.5", false, 0},         {"--1", false, 0},          {"0x-1", false, 0},
      {"\t1", false, 0},         {"1e3", false, 0},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_EQ(ParseIntOption("n", c.text), c.value) << c.text;
    } else {
      try {
        ParseIntOption("n", c.text);
        ADD_FAILURE() << "converted: '" << c.text << "'";
      } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), std::string("Expected integer for n but found ") + c.text);
      }
    }
  }
}

// Same syntax over the 64-bit range: INT64_MIN is accepted as written, one above INT64_MAX is
// refused, and suffixes such as "M" are not expanded.
TEST(OptionConversions, Int64s)
{
  EXPECT_EQ(ParseInt64Option("fs", "9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseInt64Option("fs", "-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseInt64Option("fs", " $7FFFFFFFFFFFFFFF"), INT64_MAX);
  EXPECT_EQ(ParseInt64Option("fs", "5000000000"), 5000000000LL);
  for (const char* text : {"9223372036854775808", "1M", "", "0x1g"}) {
    try {
      ParseInt64Option("fs", text);
      ADD_FAILURE() << text;
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), std::string("Expected int64 for fs but found ") + text);
    }
  }
}

// Both conversions use '.' as the separator whatever the locale, so "1,5" is refused. Infinities,
// NaN, hex and trailing blanks are refused too. 1e39 fits a double but not a float, so the float
// conversion refuses it in either sign rather than giving infinity.
TEST(OptionConversions, FloatsAndDoublesUseAPointWhateverTheLocale)
{
  const struct {
    const char* text;
    bool ok;
    double value;
  } cases[] = {
      {"0.5", true, 0.5},  {" 1.5", true, 1.5}, {"-2", true, -2},  {"+2", true, 2},   {"1e3", true, 1000},
      {".5", true, 0.5},   {"5.", true, 5},     {"1E-2", true, 0.01},
      {"1,5", false, 0},   {"abc", false, 0},   {"", false, 0},    {"inf", false, 0}, {"nan", false, 0},
      {"1e", false, 0},    {"3.5 ", false, 0},  {"0x10", false, 0}, {"--1", false, 0},
  };
  for (const auto& c : cases) {
    if (c.ok) {
      EXPECT_FLOAT_EQ(ParseFloatOption("q", c.text), float(c.value)) << c.text;
      EXPECT_DOUBLE_EQ(ParseDoubleOption("q", c.text), c.value) << c.text;
    } else {
      EXPECT_THROW(ParseFloatOption("q", c.text), Exception) << c.text;
      EXPECT_THROW(ParseDoubleOption("q", c.text), Exception) << c.text;
    }
  }
  // Single precision: rounded, and out of its range refused.
  EXPECT_EQ(ParseFloatOption("q", "0.1"), 0.1f);
  EXPECT_DOUBLE_EQ(ParseDoubleOption("q", "1e39"), 1e39);
  try {
    ParseFloatOption("rmvol", "1e39");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Expected float for rmvol but found 1e39");
  }
  try {
    ParseFloatOption("rmvol", "-1e39");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Expected float for rmvol but found -1e39");
  }
  try {
    ParseDoubleOption("itsscale", "1,5");
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Expected double for itsscale but found 1,5");
  }
}

// Loads the media libraries first, unlike the other conversion tests. Durations come back in
// microseconds: "5" is 5000000 and "250ms" is 250000. With the last argument false the text is
// read as a date, and ten seconds past the epoch in UTC gives 10000000. The message says
// "duration" or "date" according to that argument.
TEST(OptionConversions, Times)
{
  ASSERT_TRUE(testing_support::LoadMediaLibraries());
  EXPECT_EQ(ParseTimeOption("ss", "5", true), 5000000);
  EXPECT_EQ(ParseTimeOption("ss", "1:02.5", true), 62500000);
  EXPECT_EQ(ParseTimeOption("ss", "-1.5", true), -1500000);
  EXPECT_EQ(ParseTimeOption("ss", "250ms", true), 250000);
  EXPECT_EQ(ParseTimeOption("timestamp", "1970-01-01T00:00:10Z", false), 10000000);
  try {
    ParseTimeOption("t", "abc", true);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid duration specification for t: abc");
  }
  try {
    ParseTimeOption("timestamp", "yesterday", false);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid date specification for timestamp: yesterday");
  }
}

// GrowArray only ever enlarges: a size up to the current one, or a negative size, leaves the
// vector and its storage as they are, while a larger size appends zeros.
TEST(GrowArray, GrowsZeroFilledAndNeverShrinks)
{
  std::vector<int> array{1, 2};
  const int* data = array.data();
  GrowArray(array, 2);
  GrowArray(array, 1);
  GrowArray(array, -1);
  EXPECT_EQ(array, (std::vector<int>{1, 2}));
  EXPECT_EQ(array.data(), data);
  GrowArray(array, 4);
  EXPECT_EQ(array, (std::vector<int>{1, 2, 0, 0}));

  // The limit is INT_MAX div the element size; nothing is allocated for it.
  std::vector<std::array<char, 1 << 20>> big;
  try {
    // INT_MAX div 1048576 is 2047, and a count equal to that is already refused with "Array too
    // big."; the vector stays empty.
    GrowArray(big, 2047);
    ADD_FAILURE();
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Array too big.");
  }
  EXPECT_TRUE(big.empty());
  // A small count allocates, and every new element is zero-filled.
  GrowArray(big, 2);
  EXPECT_EQ(big.size(), 2u);
  EXPECT_EQ(big[1][12345], 0);
}

// The error text is kept per thread: a new thread sees it empty, and its write does not reach the
// main thread's text.
TEST(LastOptionErrMsg, IsKeptPerThread)
{
  testing_support::Watchdog watchdog(30, "per-thread option text");
  LastOptionErrMsg() = "main";
  std::string seen = "unset";
  std::thread other([&] {
    seen = LastOptionErrMsg();
    LastOptionErrMsg() = "other";
  });
  other.join();
  EXPECT_EQ(seen, "");
  EXPECT_EQ(LastOptionErrMsg(), "main");
  LastOptionErrMsg().clear();
}

// ---- FFmpeg's own options ------------------------------------------------

std::string DictValue(const AVDictionary* dict, const char* key)
{
  const AVDictionaryEntry* e = av::av_dict_get(dict, key, nullptr, 0);
  return e ? e->value : "<none>";
}

// An empty key with AV_DICT_IGNORE_SUFFIX matches every key, so the loop walks every entry into a
// sorted map.
std::map<std::string, std::string> DictEntries(const AVDictionary* dict)
{
  std::map<std::string, std::string> entries;
  const AVDictionaryEntry* e = nullptr;
  while ((e = av::av_dict_get(dict, "", e, AV_DICT_IGNORE_SUFFIX)))
    entries[e->key] = e->value;
  return entries;
}

// Each test starts with options whose scaler holder is set up with bicubic flags.
class AVOptionTest : public OptionParserTest {
 protected:
  void SetUp() override
  {
    OptionParserTest::SetUp();
    InitOptions(options, SWS_BICUBIC);
  }
  TFFOptions options;
};

// InitOptions creates only the scaler holder. Calling it again drops the codec dictionary and
// applies the new flags, and FreeOptions releases the holder.
TEST_F(AVOptionTest, InitOptionsMakesTheScalerHolder)
{
  ASSERT_NE(options.sws_opts, nullptr);
  int64_t flags = 0;
  ASSERT_GE(av::av_opt_get_int(options.sws_opts.get(), "sws_flags", 0, &flags), 0);
  EXPECT_EQ(flags, SWS_BICUBIC);
  EXPECT_EQ(options.codec_opts, nullptr);
  EXPECT_EQ(options.format_opts, nullptr);

  ASSERT_EQ(SetAVOption(options, "g", "12"), 0);
  InitOptions(options, SWS_BILINEAR);
  EXPECT_EQ(options.codec_opts, nullptr);
  ASSERT_GE(av::av_opt_get_int(options.sws_opts.get(), "sws_flags", 0, &flags), 0);
  EXPECT_EQ(flags, SWS_BILINEAR);
  FreeOptions(options);
  EXPECT_EQ(options.sws_opts, nullptr);
}

// Options the codec class knows go to codec_opts under the name as typed, specifier included, and
// format options go to format_opts. A flags-type option appends to the stored value
// ("+bitexact+global_header"), while a plain one is replaced, so "g" ends at 25.
TEST_F(AVOptionTest, CodecAndFormatOptionsLandInTheirDictionaries)
{
  const struct {
    const char* opt;
    const char* arg;
  } words[] = {
      {"b:v", "800k"},       {"vqmin", "3"},        {"flags", "+bitexact"}, {"flags", "+global_header"},
      {"g", "12"},           {"g", "25"},           {"probesize", "5000000"}, {"fflags", "+genpts"},
      {"fflags", "+igndts"},
  };
  for (const auto& w : words)
    EXPECT_EQ(SetAVOption(options, w.opt, w.arg), 0) << w.opt;
  EXPECT_EQ(DictValue(options.codec_opts.get(), "b:v"), "800k");
  EXPECT_EQ(DictValue(options.codec_opts.get(), "vqmin"), "3");
  EXPECT_EQ(DictValue(options.codec_opts.get(), "flags"), "+bitexact+global_header");
  EXPECT_EQ(DictValue(options.codec_opts.get(), "g"), "25");
  EXPECT_EQ(DictValue(options.format_opts.get(), "probesize"), "5000000");
  EXPECT_EQ(DictValue(options.format_opts.get(), "fflags"), "+genpts+igndts");
  EXPECT_EQ(DictValue(options.codec_opts.get(), "probesize"), "<none>");
  EXPECT_EQ(DictValue(options.format_opts.get(), "b:v"), "<none>");
  EXPECT_TRUE(log->Lines().empty());
}

// sws_flags is applied to the scaler holder at once and touches neither dictionary. A value the
// option refuses returns that error code, not AVERROR_OPTION_NOT_FOUND, and logs "Error setting
// option" as the last line.
TEST_F(AVOptionTest, ScalerOptionsAreSetAtOnce)
{
  EXPECT_EQ(SetAVOption(options, "sws_flags", "bilinear"), 0);
  int64_t flags = 0;
  ASSERT_GE(av::av_opt_get_int(options.sws_opts.get(), "sws_flags", 0, &flags), 0);
  EXPECT_EQ(flags, SWS_BILINEAR);
  EXPECT_EQ(options.codec_opts, nullptr);
  EXPECT_EQ(options.format_opts, nullptr);

  const int r = SetAVOption(options, "sws_flags", "nonsense");
  EXPECT_LT(r, 0);
  EXPECT_NE(r, AVERROR_OPTION_NOT_FOUND);
  EXPECT_EQ(LastOptionErrMsg(), "Error setting option \"sws_flags\"");
  const auto lines = log->Lines();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(), "Error setting option \"sws_flags\"");
}

// Without a holder, SetAVOption makes the scaler context itself; "neighbor" maps to SWS_POINT.
TEST_F(AVOptionTest, WithoutAHolderTheScalerContextIsMade)
{
  TFFOptions fresh;
  EXPECT_EQ(SetAVOption(fresh, "sws_flags", "neighbor"), 0);
  ASSERT_NE(fresh.sws_opts, nullptr);
  int64_t flags = 0;
  ASSERT_GE(av::av_opt_get_int(fresh.sws_opts.get(), "sws_flags", 0, &flags), 0);
  EXPECT_EQ(flags, SWS_POINT);
}

// A name no class knows returns AVERROR_OPTION_NOT_FOUND and adds nothing. The 300-character name
// shows the message is not cut short, and "vnosuch" is refused even though it starts with a media
// letter.
TEST_F(AVOptionTest, UnknownOptions)
{
  const std::string longName = std::string(300, 'q');
  for (const std::string& name : {std::string("nosuchoption"), longName, std::string("vnosuch")}) {
    LastOptionErrMsg().clear();
    EXPECT_EQ(SetAVOption(options, name, "1"), AVERROR_OPTION_NOT_FOUND) << name;
    EXPECT_EQ(LastOptionErrMsg(), "Unrecognized option \"" + name + "\"");
  }
  EXPECT_EQ(options.codec_opts, nullptr);
  EXPECT_EQ(log->Lines().front(), "Unrecognized option \"nosuchoption\"");
}

// Only flags-type options get AV_DICT_APPEND, which is why repeated flags values add up in the
// dictionary.
TEST(OptionDictFlags, AppendsForFlagsOnly)
{
  EXPECT_EQ(OptionDictFlags(AV_OPT_TYPE_FLAGS), AV_DICT_APPEND);
  EXPECT_EQ(OptionDictFlags(AV_OPT_TYPE_INT), 0);
  EXPECT_EQ(OptionDictFlags(AV_OPT_TYPE_STRING), 0);
}

// ---- Stream specifiers ---------------------------------------------------

// An in-memory context: streams of every kind and two programs.
class SpecifierTest : public OptionParserTest {
 protected:
  // Streams 0 to 5 are video, audio, video, subtitle, data and attachment. Program 5 holds streams
  // 2 and 1, added in that order, and program 7 holds stream 0.
  void SetUp() override
  {
    OptionParserTest::SetUp();
    ic = av::avformat_alloc_context();
    ASSERT_NE(ic, nullptr);
    const AVMediaType types[] = {AVMEDIA_TYPE_VIDEO,    AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO,
                                 AVMEDIA_TYPE_SUBTITLE, AVMEDIA_TYPE_DATA,  AVMEDIA_TYPE_ATTACHMENT};
    const AVCodecID ids[] = {AV_CODEC_ID_H264,     AV_CODEC_ID_AAC, AV_CODEC_ID_MPEG4,
                             AV_CODEC_ID_SUBRIP,   AV_CODEC_ID_BIN_DATA, AV_CODEC_ID_TTF};
    for (int i = 0; i < 6; ++i) {
      AVStream* st = av::avformat_new_stream(ic, nullptr);
      ASSERT_NE(st, nullptr);
      st->codecpar->codec_type = types[i];
      st->codecpar->codec_id = ids[i];
    }
    ASSERT_NE(av::av_new_program(ic, 5), nullptr);
    av::av_program_add_stream_index(ic, 5, 2);
    av::av_program_add_stream_index(ic, 5, 1);
    ASSERT_NE(av::av_new_program(ic, 7), nullptr);
    av::av_program_add_stream_index(ic, 7, 0);
  }
  void TearDown() override
  {
    av::avformat_free_context(ic);
    OptionParserTest::TearDown();
  }
  // check_stream_specifier returns 1 for a match, 0 for no match and a negative error for a
  // malformed specifier.
  int Check(const char* spec, int stream) { return check_stream_specifier(ic, ic->streams[stream], spec); }

  AVFormatContext* ic = nullptr;
};

// After a type letter, the index counts among streams of that type only, so "v:1" is stream 2. A
// bare number is the stream index, read as in the integer conversions, so "0x1" is stream 1. An
// empty specifier matches every stream. "p:5:0" counts within the program in the order streams
// were added, so it is stream 2, and "p:5:1" is stream 1.
TEST_F(SpecifierTest, Matches)
{
  const struct {
    const char* spec;
    int stream;
    int result;
  } cases[] = {
      {"v", 0, 1},     {"v", 1, 0},     {"v", 2, 1},      {"v:0", 0, 1},    {"v:0", 2, 0},
      {"v:1", 2, 1},   {"v:1", 0, 0},   {"v:2", 0, 0},    {"v:-1", 0, 0},   {"vx", 2, 1},
      {"a", 1, 1},     {"a:0", 1, 1},   {"s", 3, 1},      {"d", 4, 1},      {"t", 5, 1},
      {"t", 4, 0},     {"0", 0, 1},     {"0", 1, 0},      {"2", 2, 1},      {"0x1", 1, 1},
      {"05", 5, 1},    {"5", 4, 0},     {"", 0, 1},     {"", 5, 1},       {"p:5", 2, 1},
      {"p:5", 1, 1},   {"p:5", 0, 0},   {"p:5:0", 2, 1},  {"p:5:0", 1, 0},  {"p:5:1", 1, 1},
      {"p:5:2", 1, 0}, {"p:5:-1", 2, 0}, {"p:9", 0, 0},   {"p:7", 0, 1},    {"p:7", 2, 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Check(c.spec, c.stream), c.result) << "'" << c.spec << "' on stream " << c.stream;
  EXPECT_TRUE(log->Lines().empty());
}

// Each malformed specifier returns EINVAL and is logged once, with the format context's bracketed
// prefix ahead of the text; "%s" is printed as it is, not used as a format.
TEST_F(SpecifierTest, MalformedSpecifiersAreLoggedWithTheContext)
{
  for (const char* spec : {"x", "p", "p5", "%s"}) {
    log->Clear();
    EXPECT_EQ(Check(spec, 0), AVERROR(EINVAL)) << spec;
    const auto lines = log->Lines();
    ASSERT_EQ(lines.size(), 1u) << spec;
    EXPECT_EQ(lines[0].front(), '[');  // the format context's prefix
    EXPECT_NE(lines[0].find(Format("]Invalid stream specifier: \"%s\"", spec)), std::string::npos) << lines[0];
  }
}

// For a decoder, an entry is kept when its name is a decoding option of the generic codec class or
// of the codec's own class and its specifier, if any, matches the stream; the specifier is cut
// from the key. A leading media letter is also removed ("vskip_loop_filter" becomes
// "skip_loop_filter"). Encoding-only options and options aimed at another stream type are dropped.
TEST_F(SpecifierTest, FilterCodecOptionsForInputStreams)
{
  AVDictionary* opts = nullptr;
  av::av_dict_set(&opts, "skip_frame:v", "nokey", 0);
  av::av_dict_set(&opts, "threads", "2", 0);
  av::av_dict_set(&opts, "b", "1M", 0);               // encoding only
  av::av_dict_set(&opts, "enable_er", "1", 0);        // the h264 decoder's own
  av::av_dict_set(&opts, "vskip_loop_filter", "all", 0);
  av::av_dict_set(&opts, "ac:a", "2", 0);             // an audio decoding option
  av::av_dict_set(&opts, "request_channel_layout:v", "3", 0);

  const AVCodec* h264 = av::avcodec_find_decoder(AV_CODEC_ID_H264);
  const AVCodec* aac = av::avcodec_find_decoder(AV_CODEC_ID_AAC);
  ASSERT_NE(h264, nullptr);
  ASSERT_NE(aac, nullptr);

  const TDictionaryPtr video = FilterCodecOptions(opts, h264, ic, ic->streams[0]);
  EXPECT_EQ(DictEntries(video.get()), (std::map<std::string, std::string>{{"skip_frame", "nokey"},
                                                                     {"threads", "2"},
                                                                     {"enable_er", "1"},
                                                                     {"skip_loop_filter", "all"}}));
  const TDictionaryPtr audio = FilterCodecOptions(opts, aac, ic, ic->streams[1]);
  EXPECT_EQ(DictEntries(audio.get()), (std::map<std::string, std::string>{{"threads", "2"}, {"ac", "2"}}));

  // No prefix letter for a data stream: only options with the decoding bit.
  AVCodec data{};
  data.type = AVMEDIA_TYPE_DATA;
  const TDictionaryPtr dataOpts = FilterCodecOptions(opts, &data, ic, ic->streams[4]);
  EXPECT_EQ(DictEntries(dataOpts.get()), (std::map<std::string, std::string>{{"threads", "2"}}));

  // Without a codec the result is null.
  EXPECT_EQ(FilterCodecOptions(opts, nullptr, ic, ic->streams[0]), nullptr);
  av::av_dict_free(&opts);
}

// For encoders, "b:v" reaches only the video stream and "b:a" only the audio stream, each without
// its specifier. "vqmin" loses its letter, codec-private options reach only their own codec, and
// the decoding-only skip_frame is dropped.
TEST_F(SpecifierTest, FilterCodecOptionsForOutputStreams)
{
  AVFormatContext* oc = nullptr;
  ASSERT_GE(av::avformat_alloc_output_context2(&oc, nullptr, "mp4", nullptr), 0);
  AVStream* vs = av::avformat_new_stream(oc, nullptr);
  AVStream* as = av::avformat_new_stream(oc, nullptr);
  vs->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  as->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  const AVCodec* mpeg4 = av::avcodec_find_encoder(AV_CODEC_ID_MPEG4);
  const AVCodec* aac = av::avcodec_find_encoder(AV_CODEC_ID_AAC);
  ASSERT_NE(mpeg4, nullptr);
  ASSERT_NE(aac, nullptr);

  TFFOptions options;
  for (const auto& [opt, arg] : std::vector<std::pair<const char*, const char*>>{
           {"b:v", "800k"}, {"b:a", "128k"}, {"g", "12"}, {"vqmin", "3"}, {"skip_frame", "nokey"},
           {"data_partitioning", "1"}, {"aac_coder", "fast"}})
    ASSERT_EQ(SetAVOption(options, opt, arg), 0) << opt;

  const TDictionaryPtr video = FilterCodecOptions(options.codec_opts.get(), mpeg4, oc, vs);
  EXPECT_EQ(DictEntries(video.get()), (std::map<std::string, std::string>{{"b", "800k"},
                                                                     {"g", "12"},
                                                                     {"qmin", "3"},
                                                                     {"data_partitioning", "1"}}));
  const TDictionaryPtr audio = FilterCodecOptions(options.codec_opts.get(), aac, oc, as);
  EXPECT_EQ(DictEntries(audio.get()), (std::map<std::string, std::string>{{"b", "128k"}, {"aac_coder", "fast"}}));

  // One malformed specifier spoils the whole result for every stream.
  ASSERT_EQ(SetAVOption(options, "g:x", "5"), 0);
  EXPECT_EQ(FilterCodecOptions(options.codec_opts.get(), mpeg4, oc, vs), nullptr);
  EXPECT_EQ(FilterCodecOptions(options.codec_opts.get(), aac, oc, as), nullptr);
  av::avformat_free_context(oc);
}

// One dictionary per stream, each filtered with that stream's decoder: "threads:1" reaches only
// stream 1, and stream 4, which has no decoder, gets null. Data() exposes the same pointers as an
// array.
TEST_F(SpecifierTest, FindStreamInfoOptionsGivesOneDictionaryPerStream)
{
  AVDictionary* opts = nullptr;
  av::av_dict_set(&opts, "skip_frame:v", "nokey", 0);
  av::av_dict_set(&opts, "threads:1", "1", 0);
  TStreamOptions perStream = FindStreamInfoOptions(ic, opts);
  ASSERT_EQ(perStream.Size(), 6u);
  EXPECT_EQ(DictEntries(perStream[0]), (std::map<std::string, std::string>{{"skip_frame", "nokey"}}));
  EXPECT_EQ(DictEntries(perStream[1]), (std::map<std::string, std::string>{{"threads", "1"}}));
  EXPECT_EQ(DictEntries(perStream[2]), (std::map<std::string, std::string>{{"skip_frame", "nokey"}}));
  EXPECT_EQ(perStream[4], nullptr);  // no decoder for binary data
  EXPECT_EQ(perStream.Data()[2], perStream[2]);

  // Moving hands the dictionaries over; each is freed once.
  TStreamOptions moved = std::move(perStream);
  EXPECT_FALSE(perStream);
  EXPECT_EQ(perStream.Data(), nullptr);
  EXPECT_EQ(moved.Size(), 6u);

  // A context without streams gives an empty result that tests false.
  AVFormatContext* empty = av::avformat_alloc_context();
  EXPECT_FALSE(FindStreamInfoOptions(empty, opts));
  av::avformat_free_context(empty);
  av::av_dict_free(&opts);
}

// ---- Reading a whole file ------------------------------------------------

class ReadWholeFileTest : public OptionParserTest {
 protected:
  TempDir dir;
  // Starting values that are neither null nor zero, so the tests see that ReadWholeFile overwrites
  // them even when it fails.
  char* buf = reinterpret_cast<char*>(1);
  int size = -1;
};

// The buffer is one byte longer than the file and ends with a zero. An empty file gives size 1,
// and a 4-byte file with an inner zero gives 5 bytes, inner zero kept. The caller frees the buffer
// with av_free.
TEST_F(ReadWholeFileTest, ContentsWithAClosingZero)
{
  const std::string empty = dir.File("empty.log");
  std::ofstream(empty).close();
  ASSERT_EQ(ReadWholeFile(empty, buf, size), 0);
  ASSERT_NE(buf, nullptr);
  EXPECT_EQ(size, 1);
  EXPECT_EQ(buf[0], 0);
  av::av_free(buf);

  // A file name that is not plain ASCII and holds a space and a colon.
  const std::string text = dir.File("统计 1:2.log");
  std::ofstream(text, std::ios::binary) << std::string("ab\0c", 4);
  ASSERT_EQ(ReadWholeFile(text, buf, size), 0);
  EXPECT_EQ(size, 5);
  EXPECT_EQ(std::string(buf, 5), std::string("ab\0c\0", 5));
  av::av_free(buf);
  EXPECT_TRUE(log->Lines().empty());
}

// A missing file returns -1, clears both outputs and logs the file name.
TEST_F(ReadWholeFileTest, Failures)
{
  const std::string missing = dir.File("missing.log");
  EXPECT_EQ(ReadWholeFile(missing, buf, size), -1);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"Cannot read file \"" + missing + "\""}));

  // A length that cannot be allocated is refused before any allocation.
  const std::string huge = dir.File("huge.log");
  std::ofstream(huge).close();
  // 3 << 30 bytes is more than INT_MAX; resize_file sets the length without writing any data.
  std::filesystem::resize_file(huge, 3LL << 30);
  log->Clear();
  EXPECT_EQ(ReadWholeFile(huge, buf, size), AVERROR(ENOMEM));
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(log->Lines(), (std::vector<std::string>{"Could not allocate file buffer"}));

  // A folder opens but cannot be read as a file.
  buf = reinterpret_cast<char*>(1);
  // A directory fails with a negative code, and buf still comes back null.
  EXPECT_LT(ReadWholeFile(dir.Path(), buf, size), 0);
  EXPECT_EQ(buf, nullptr);
}

// When fewer bytes are read than the length reported, AVERROR_EOF is returned, no buffer is kept
// and nothing is logged. The test is skipped where that file is missing or reports 16 bytes or
// fewer.
TEST_F(ReadWholeFileTest, AShortReadLeavesNoBuffer)
{
  // sysfs files claim a page but hold a few bytes.
  const std::string shortFile = "/sys/class/net/lo/mtu";
  std::error_code ec;
  if (std::filesystem::file_size(shortFile, ec) <= 16 || ec)
    GTEST_SKIP() << "no file that is shorter than its length";
  EXPECT_EQ(ReadWholeFile(shortFile, buf, size), AVERROR_EOF);
  EXPECT_EQ(buf, nullptr);
  EXPECT_EQ(size, 0);
  EXPECT_TRUE(log->Lines().empty());
}

}  // namespace
