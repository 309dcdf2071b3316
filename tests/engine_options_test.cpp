// The engine's option table, option strings, preset lines and files, the
// per-stream lookup and the option handlers that need no opened input.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "engine/OptionValues.h"
#include "engine/StreamOptions.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

namespace {

using testing_support::TempDir;

// Opens the engine's option state to the tests.
class OptionsTask : public TCustomFFmpeg {
 public:
  using TCustomFFmpeg::AddInputFile;
  using TCustomFFmpeg::FFirstHook;
  using TCustomFFmpeg::FOptions;
  using TCustomFFmpeg::Faudio_codec_name;
  using TCustomFFmpeg::Faudio_drift_threshold;
  using TCustomFFmpeg::Faudio_sync_method;
  using TCustomFFmpeg::Faudio_volume;
  using TCustomFFmpeg::Fcopy_tb;
  using TCustomFFmpeg::Fcopy_ts;
  using TCustomFFmpeg::Fdo_deinterlace;
  using TCustomFFmpeg::Fdo_hex_dump;
  using TCustomFFmpeg::Fdo_pass;
  using TCustomFFmpeg::Fdo_pkt_dump;
  using TCustomFFmpeg::Fdo_psnr;
  using TCustomFFmpeg::Fdts_delta_threshold;
  using TCustomFFmpeg::Fexit_on_error;
  using TCustomFFmpeg::Ffile_overwrite;
  using TCustomFFmpeg::Fframe_bits_per_raw_sample;
  using TCustomFFmpeg::Finput_files;
  using TCustomFFmpeg::Finput_streams;
  using TCustomFFmpeg::Finput_sync;
  using TCustomFFmpeg::Fintra_dc_precision;
  using TCustomFFmpeg::Fintra_only;
  using TCustomFFmpeg::Floop_input;
  using TCustomFFmpeg::Floop_output;
  using TCustomFFmpeg::Fno_file_overwrite;
  using TCustomFFmpeg::Fopt_shortest;
  using TCustomFFmpeg::Fpass_logfilename_prefix;
  using TCustomFFmpeg::Fprint_stats;
  using TCustomFFmpeg::Fqp_hist;
  using TCustomFFmpeg::Fsame_quant;
  using TCustomFFmpeg::Fsubtitle_codec_name;
  using TCustomFFmpeg::Fusing_vhook;
  using TCustomFFmpeg::Fvideo_codec_name;
  using TCustomFFmpeg::Fvideo_discard;
  using TCustomFFmpeg::Fvideo_sync_method;
  using TCustomFFmpeg::Fvstats_filename;
  using TCustomFFmpeg::OptPreset;
  using TCustomFFmpeg::ParseMetaType;
  using TCustomFFmpeg::ResetOptionsContext;
  using TCustomFFmpeg::optctx;

  std::string CodecOpt(const char* key) const { return Value(FOptions.codec_opts.get(), key); }
  // Same lookup as CodecOpt, on the format dictionary; options such as packetsize and muxrate are
  // expected here rather than among the codec options.
  std::string FormatOpt(const char* key) const { return Value(FOptions.format_opts.get(), key); }

  // An input record over a context made in memory, as an opening leaves it.
  void AddMemoryInput(AVFormatContext* ic)
  {
    // Appends a file record and gives it the context through reset. The tests that use this never
    // free the context themselves.
    TInputFile& f = AddInputFile();
    f.ctx.reset(ic);
    // ist_index is the number of streams already listed, so it is the index of this file's first
    // stream in Finput_streams. For example, a first file with three streams gets 0 and a second
    // file gets 3.
    f.ist_index = Finput_streams.Count();
    f.nb_streams = int(ic->nb_streams);
    // One input stream per AVStream, each pointing back at the record just added through
    // Finput_files.Count() - 1. The stream-map and channel-map handlers resolve "file:stream"
    // through these records.
    for (unsigned i = 0; i < ic->nb_streams; ++i) {
      TInputStream& ist = Finput_streams.Add();
      ist.file_index = Finput_files.Count() - 1;
      ist.st = ic->streams[i];
    }
  }

 private:
  // Exact-key lookup, with flags 0 and no previous entry; the first match is returned.
  static std::string Value(const AVDictionary* d, const char* key)
  {
    const AVDictionaryEntry* e = av::av_dict_get(d, key, nullptr, 0);
    return e ? e->value : "<none>";
  }
};

// A format context with streams of the given kinds and nothing opened.
AVFormatContext* MemoryFile(std::initializer_list<AVMediaType> kinds)
{
  // The caller owns the result: either AddMemoryInput hands it to a task record, or
  // MemoryFileOwner frees it.
  AVFormatContext* ic = av::avformat_alloc_context();
  for (AVMediaType kind : kinds) {
    AVStream* st = av::avformat_new_stream(ic, nullptr);
    st->codecpar->codec_type = kind;
    // Audio streams get a default two-channel layout, so channel-map tests have real channels to
    // index: with two channels, channel 1 is valid and channel 5 is not.
    if (kind == AVMEDIA_TYPE_AUDIO)
      av::av_channel_layout_default(&st->codecpar->ch_layout, 2);
  }
  return ic;
}

// Frees its context on destruction. It is used where no task record takes the context, as in the
// decoder and lookup tests.
struct MemoryFileOwner {
  explicit MemoryFileOwner(std::initializer_list<AVMediaType> kinds) : ctx(MemoryFile(kinds)) {}
  ~MemoryFileOwner() { av::avformat_free_context(ctx); }
  AVStream* Stream(int i) const { return ctx->streams[i]; }
  AVFormatContext* ctx;
};

// "spec=value" of every entry, joined by ",".
template <class Get>
std::string Entries(const TSpecifierOptList& list, Get get)
{
  // Joins every entry as "specifier=value". An entry with no specifier prints as "=value", so
  // "-c:v mpeg4 -c copy" reads "v=mpeg4,=copy".
  std::string text;
  for (const TSpecifierOpt& e : list) {
    // A comma goes between entries only, so an empty list gives "" and one entry has no comma.
    if (!text.empty())
      text += ",";
    text += e.specifier + "=" + get(e.u);
  }
  return text;
}
std::string Texts(const TSpecifierOptList& list)
{
  return Entries(list, [](const TSpecOptValue& u) { return u.str; });
}
std::string Ints(const TSpecifierOptList& list)
{
  return Entries(list, [](const TSpecOptValue& u) { return std::to_string(u.i); });
}
std::string Int64s(const TSpecifierOptList& list)
{
  return Entries(list, [](const TSpecOptValue& u) { return std::to_string(u.i64); });
}
// single selects the float member u.f instead of the double u.dbl, matching the field each list
// stores. %g drops trailing zeros, so 3.0 prints as "3" and 2.5 as "2.5".
std::string Numbers(const TSpecifierOptList& list, bool single)
{
  return Entries(list, [single](const TSpecOptValue& u) {
    char text[32];
    std::snprintf(text, sizeof text, "%g", single ? double(u.f) : u.dbl);
    return std::string(text);
  });
}

// One captured log call, keeping the logger's level and the exact message text.
struct LogLine {
  TLogLevel level;
  std::string msg;
};

class EngineOptionsTest : public ::testing::Test {
 protected:
  // Libraries must load before any option work. The library log level is saved so tests that
  // change it can be undone in TearDown. The logger runs at debug so every line reaches the
  // callback, which appends under the lock.
  void SetUp() override
  {
    ASSERT_TRUE(testing_support::LoadMediaLibraries());
    savedAVLevel = av::av_log_get_level();
    GlobalLogger()->SetLogLevel(llDebug);
    GlobalLogger()->SetOnLog([this](void*, uint64_t, TLogLevel level, const std::string& msg) {
      std::lock_guard<std::mutex> guard(lock);
      lines.push_back({level, msg});
    });
    // A fresh task per test. ClearLog then drops whatever building it logged, so each test sees
    // only its own lines.
    task = std::make_unique<OptionsTask>();
    ClearLog();
  }
  void TearDown() override
  {
    // The task is destroyed while the callback is still attached; the callback captures this. Only
    // then are the callback and the levels put back.
    task.reset();
    GlobalLogger()->SetOnLog(nullptr);
    GlobalLogger()->SetLogLevel(llInfo);
    av::av_log_set_level(savedAVLevel);
  }
  void ClearLog()
  {
    // Sends one quiet, empty library log call, then drops every captured line under the lock.
    av::av_log(nullptr, AV_LOG_QUIET, "%s", "");
    std::lock_guard<std::mutex> guard(lock);
    lines.clear();
  }
  // True only when a line matches both the level and the whole message exactly; a partial match
  // does not count.
  bool Logged(TLogLevel level, const std::string& msg)
  {
    std::lock_guard<std::mutex> guard(lock);
    for (const LogLine& l : lines)
      if (l.level == level && l.msg == msg)
        return true;
    return false;
  }
  size_t LogCount()
  {
    std::lock_guard<std::mutex> guard(lock);
    return lines.size();
  }
  // The text ParseOptions raised, or "" when it did not raise.
  std::string Raised(const std::string& options)
  {
    // Besides returning the raised text, this checks that the task kept the same text as its last
    // error. Every raising case therefore also tests LastErrMsg.
    try {
      task->ParseOptions(options);
    } catch (const FFmpegException& e) {
      EXPECT_EQ(task->LastErrMsg(), e.what());
      return e.what();
    }
    return "";
  }
  // The preset-line twin of Raised, with the same LastErrMsg check.
  std::string RaisedPresets(const std::string& presets)
  {
    try {
      task->ParsePresets(presets);
    } catch (const FFmpegException& e) {
      EXPECT_EQ(task->LastErrMsg(), e.what());
      return e.what();
    }
    return "";
  }

  std::unique_ptr<OptionsTask> task;
  std::mutex lock;
  std::vector<LogLine> lines;
  int savedAVLevel = 0;
};

// ---- The table ------------------------------------------------------------------

TEST_F(EngineOptionsTest, TableHasEveryRowInOrderWithItsFlags)
{
  // The expected name and flag word of each row, in table order.
  static const std::pair<const char*, int> rows[] = {
      {"L", 0x800}, {"h", 0x800}, {"?", 0x800}, {"help", 0x800}, {"-help", 0x800}, {"version", 0x800},
      {"formats", 0x800}, {"codecs", 0x800}, {"bsfs", 0x800}, {"protocols", 0x800}, {"filters", 0x800},
      {"pix_fmts", 0x800}, {"sample_fmts", 0x800}, {"loglevel", 0x1}, {"v", 0x1}, {"debug", 0x1},
      {"report", 0x0}, {"f", 0x4009}, {"i", 0x801}, {"y", 0x2}, {"n", 0x2}, {"c", 0x8009}, {"codec", 0x8009},
      {"pre", 0x801}, {"map", 0x2005}, {"map_channel", 0x2005}, {"map_meta_data", 0x2005},
      {"map_metadata", 0x2005}, {"map_chapters", 0x4085}, {"t", 0x14001}, {"t_microsecond", 0x4401},
      {"fs", 0x4401}, {"ss", 0x14001}, {"ss_microsecond", 0x4401}, {"itsoffset", 0x14001},
      {"itsoffset_microsecond", 0x4401}, {"itsscale", 0x28001}, {"timestamp", 0x2001}, {"metadata", 0x8009},
      {"dframes", 0x2001}, {"benchmark", 0x800}, {"timelimit", 0x1}, {"dump", 0x6}, {"hex", 0x6},
      {"re", 0x4006}, {"loop_input", 0x6}, {"loop_output", 0x85}, {"target", 0x2001}, {"vsync", 0x85},
      {"async", 0x85}, {"adrift_threshold", 0x105}, {"copyts", 0x4006}, {"copytb", 0x85}, {"shortest", 0x6},
      {"dts_delta_threshold", 0x105}, {"xerror", 0x2}, {"copyinkf", 0x8006}, {"frames", 0x8401},
      {"tag", 0x8009}, {"q", 0x28005}, {"qscale", 0x28005}, {"filter", 0x8009}, {"stats", 0x2},
      {"attach", 0x2001}, {"dump_attachment", 0x8009}, {"vframes", 0x2011}, {"r", 0x8019}, {"s", 0x8019},
      {"aspect", 0x8019}, {"pix_fmt", 0x801d}, {"bits_per_raw_sample", 0x91}, {"croptop", 0x11},
      {"cropbottom", 0x11}, {"cropleft", 0x11}, {"cropright", 0x11}, {"padtop", 0x11}, {"padbottom", 0x11},
      {"padleft", 0x11}, {"padright", 0x11}, {"padcolor", 0x11}, {"intra", 0x16}, {"vn", 0x4012},
      {"vdt", 0x95}, {"rc_override", 0x801d}, {"vcodec", 0x2011}, {"sameq", 0x12}, {"same_quant", 0x12},
      {"pass", 0x11}, {"passlogfile", 0x11}, {"deinterlace", 0x16}, {"psnr", 0x16}, {"vstats", 0x14},
      {"vstats_file", 0x15}, {"vf", 0x2011}, {"intra_matrix", 0x801d}, {"inter_matrix", 0x801d},
      {"top", 0x8095}, {"dc", 0x95}, {"vtag", 0x2015}, {"qphist", 0x16}, {"force_fps", 0x8016},
      {"streamid", 0x2005}, {"force_key_frames", 0x801d}, {"b", 0x2011}, {"aframes", 0x2021},
      {"aq", 0x2021}, {"ar", 0x2021}, {"ac", 0x80a1}, {"an", 0x4022}, {"acodec", 0x2021}, {"atag", 0x2025},
      {"vol", 0xa1}, {"sample_fmt", 0x802d}, {"rmvol", 0x8121}, {"sn", 0x4202}, {"scodec", 0x2201},
      {"stag", 0x2205}, {"vc", 0x55}, {"tvstd", 0x55}, {"isync", 0x46}, {"muxdelay", 0x4105},
      {"muxpreload", 0x4105}, {"bsf", 0x8009}, {"absf", 0x2025}, {"vbsf", 0x2015}, {"apre", 0x2025},
      {"vpre", 0x2015}, {"spre", 0x2205}, {"fpre", 0x2005}, {"dcodec", 0x3001}, {"dn", 0x4012},
      {"vhook", 0x15}, {"VideoHookBitsPixel", 0x15}, {"AudioHook", 0x800}, {"VideoInputHook", 0x800},
      {"VideoOutputHook", 0x800}, {"FrameInputHook", 0x800}, {"FrameOutputHook", 0x800}, {"Join", 0x800},
      {"default", 0x35}};
  // The table ends with a row whose name is null; the loop walks up to it.
  const auto* table = TCustomFFmpeg::OptionTable();
  size_t n = 0;
  for (; table[n].name; ++n) {
    // Stops the test before rows[n] is read past its end if the table has more rows than expected.
    ASSERT_LT(n, std::size(rows));
    EXPECT_STREQ(table[n].name, rows[n].first) << "row " << n;
    EXPECT_EQ(table[n].flags, rows[n].second) << table[n].name;
    // A row targets either a handler or a field. A field variant whose index is 0 counts as
    // holding no field, and exactly one of the two must be set.
    const bool handler = table[n].u.func_arg || table[n].u.func2_arg;
    const bool field = table[n].u.off.index() != 0 || table[n].u.dst_ptr.index() != 0;
    EXPECT_NE(handler, field) << table[n].name << " needs exactly one target";
    // The two-argument handler is present exactly when OPT_FUNC2 is in the row's flags.
    EXPECT_EQ(table[n].u.func2_arg != nullptr, (table[n].flags & OPT_FUNC2) != 0) << table[n].name;
  }
  // 140 named rows, then a terminator whose flags are zero.
  EXPECT_EQ(n, 140u);
  EXPECT_EQ(table[n].flags, 0);
}

// ---- Option strings ---------------------------------------------------------------

TEST_F(EngineOptionsTest, OptionStringsSetEngineFieldsAndContext)
{
  // Each case pairs an option string with a check of the fields it must set.
  struct Case {
    const char* options;
    std::function<void(OptionsTask&)> check;
  };
  const Case cases[] = {
      {"-y", [](OptionsTask& t) { EXPECT_EQ(t.Ffile_overwrite, 1); }},
      {"-n", [](OptionsTask& t) { EXPECT_EQ(t.Fno_file_overwrite, 1); }},
      {"-copyts -nocopyts", [](OptionsTask& t) { EXPECT_EQ(t.optctx.copy_ts, 0); }},
      {"-dump -hex -loop_input -shortest -xerror -intra -sameq -deinterlace -psnr -qphist -isync",
       [](OptionsTask& t) {
         // Every listed flag option takes no argument and sets its field to 1.
         for (int v : {t.Fdo_pkt_dump, t.Fdo_hex_dump, t.Floop_input, t.Fopt_shortest, t.Fexit_on_error,
                       t.Fintra_only, t.Fsame_quant, t.Fdo_deinterlace, t.Fdo_psnr, t.Fqp_hist, t.Finput_sync})
           EXPECT_EQ(v, 1);
       }},
      {"-same_quant -nostats", [](OptionsTask& t) {
         // "-nostats" clears a flag that is set by default, and "-same_quant" is a second name for
         // the same field as "-sameq".
         EXPECT_EQ(t.Fsame_quant, 1);
         EXPECT_EQ(t.Fprint_stats, 0);
       }},
      {"-vsync 2 -async 1 -copytb 1 -loop_output 3 -vol 512 -dc 9 -vdt 4 -bits_per_raw_sample 10",
       [](OptionsTask& t) {
         // These integer options store the parsed number straight into the engine's field.
         EXPECT_EQ(t.Fvideo_sync_method, 2);
         EXPECT_EQ(t.Faudio_sync_method, 1);
         EXPECT_EQ(t.Fcopy_tb, 1);
         EXPECT_EQ(t.Floop_output, 3);
         EXPECT_EQ(t.Faudio_volume, 512);
         EXPECT_EQ(t.Fintra_dc_precision, 9);
         EXPECT_EQ(t.Fvideo_discard, 4);
         EXPECT_EQ(t.Fframe_bits_per_raw_sample, 10);
       }},
      {"-adrift_threshold 0.25 -dts_delta_threshold 3.5", [](OptionsTask& t) {
         // Both thresholds are stored as floats, so they are compared with a float tolerance.
         EXPECT_FLOAT_EQ(t.Faudio_drift_threshold, 0.25f);
         EXPECT_FLOAT_EQ(t.Fdts_delta_threshold, 3.5f);
       }},
      {"-f mp4 -t 5 -ss 1.5 -itsoffset 2 -fs 1000 -re -map_chapters 1 -muxdelay 0.5 -muxpreload 0.25",
       [](OptionsTask& t) {
         // Durations in seconds become microseconds: "-t 5" gives 5000000 and "-ss 1.5" gives
         // 1500000. "-fs" is a plain byte count, stored as given.
         EXPECT_EQ(t.optctx.format, "mp4");
         EXPECT_EQ(t.optctx.recording_time, 5000000);
         EXPECT_EQ(t.optctx.start_time, 1500000);
         EXPECT_EQ(t.optctx.input_ts_offset, 2000000);
         EXPECT_EQ(t.optctx.limit_filesize, 1000);
         EXPECT_EQ(t.optctx.rate_emu, 1);
         EXPECT_EQ(t.optctx.chapters_input_file, 1);
         EXPECT_FLOAT_EQ(t.optctx.mux_max_delay, 0.5f);
         EXPECT_FLOAT_EQ(t.optctx.mux_preload, 0.25f);
       }},
      {"-t_microsecond 5000000 -ss_microsecond 7 -itsoffset_microsecond -3", [](OptionsTask& t) {
         // The _microsecond forms store their number as given, a negative offset included.
         EXPECT_EQ(t.optctx.recording_time, 5000000);
         EXPECT_EQ(t.optctx.start_time, 7);
         EXPECT_EQ(t.optctx.input_ts_offset, -3);
       }},
      {"-vn -an -sn -dn", [](OptionsTask& t) {
         // One disable flag per media kind, each set to 1.
         EXPECT_EQ(t.optctx.video_disable, 1);
         EXPECT_EQ(t.optctx.audio_disable, 1);
         EXPECT_EQ(t.optctx.subtitle_disable, 1);
         EXPECT_EQ(t.optctx.data_disable, 1);
       }},
      {"-c:v mpeg4 -codec:a aac -c copy -tag:v xvid -bsf:a aac_adtstoasc -metadata title=x -filter:v null",
       [](OptionsTask& t) {
         // Entries keep command order, and a bare "-c" is stored with an empty specifier, so "-c
         // copy" prints "=copy".
         EXPECT_EQ(Texts(t.optctx.codec_names), "v=mpeg4,a=aac,=copy");
         EXPECT_EQ(Texts(t.optctx.codec_tags), "v=xvid");
         EXPECT_EQ(Texts(t.optctx.bitstream_filters), "a=aac_adtstoasc");
         // The metadata value keeps its own "=", so "title=x" with no specifier prints "=title=x".
         EXPECT_EQ(Texts(t.optctx.metadata), "=title=x");
         EXPECT_EQ(Texts(t.optctx.filters), "v=null");
       }},
      {"-r 25 -s:v 320x240 -aspect 16:9 -pix_fmt yuv420p -rc_override 0,10,20 -intra_matrix 1 "
       "-inter_matrix 2 -force_key_frames 1,2 -sample_fmt s16 -dump_attachment:t a.bin",
       [](OptionsTask& t) {
         // Only "-s:v" carries a specifier; every other option here is stored with an empty one.
         EXPECT_EQ(Texts(t.optctx.frame_rates), "=25");
         EXPECT_EQ(Texts(t.optctx.frame_sizes), "v=320x240");
         EXPECT_EQ(Texts(t.optctx.frame_aspect_ratios), "=16:9");
         EXPECT_EQ(Texts(t.optctx.frame_pix_fmts), "=yuv420p");
         EXPECT_EQ(Texts(t.optctx.rc_overrides), "=0,10,20");
         EXPECT_EQ(Texts(t.optctx.intra_matrices), "=1");
         EXPECT_EQ(Texts(t.optctx.inter_matrices), "=2");
         EXPECT_EQ(Texts(t.optctx.forced_key_frames), "=1,2");
         EXPECT_EQ(Texts(t.optctx.sample_fmts), "=s16");
         EXPECT_EQ(Texts(t.optctx.dump_attachment), "t=a.bin");
       }},
      {"-ar 44100 -ac:a:0 2 -top 1 -force_fps -copyinkf:v -nocopyinkf:1", [](OptionsTask& t) {
         // The full specifier after the first colon is kept, so "-ac:a:0" stores "a:0".
         EXPECT_EQ(Ints(t.optctx.audio_sample_rate), "=44100");
         EXPECT_EQ(Ints(t.optctx.audio_channels), "a:0=2");
         EXPECT_EQ(Ints(t.optctx.top_field_first), "=1");
         EXPECT_EQ(Ints(t.optctx.force_fps), "=1");
         // The negated form adds a second entry with value 0 instead of removing the first, so
         // both "v=1" and "1=0" remain.
         EXPECT_EQ(Ints(t.optctx.copy_initial_nonkeyframes), "v=1,1=0");
       }},
      {"-frames:v 10 -rmvol 1.5 -itsscale:0 2 -q:v 3 -qscale 4.5", [](OptionsTask& t) {
         // rmvol is kept as a float, itsscale and q as doubles. "-q:v" and "-qscale" feed the same
         // list.
         EXPECT_EQ(Int64s(t.optctx.max_frames), "v=10");
         EXPECT_EQ(Numbers(t.optctx.rematrix_volume, true), "=1.5");
         EXPECT_EQ(Numbers(t.optctx.ts_scale, false), "0=2");
         EXPECT_EQ(Numbers(t.optctx.qscale, false), "v=3,=4.5");
       }},
      {"-attach a.ttf -attach b.ttf", [](OptionsTask& t) {
         // Each "-attach" appends one name, in order.
         EXPECT_EQ(t.optctx.attachments, (std::vector<std::string>{"a.ttf", "b.ttf"}));
       }},
      {"-vframes 5 -aframes 6 -dframes 7", [](OptionsTask& t) {
         // The per-kind frame counts become max_frames entries with the specifiers v, a and d.
         EXPECT_EQ(Int64s(t.optctx.max_frames), "v=5,a=6,d=7");
       }},
      {"-aq 4 -vf scale=1:1", [](OptionsTask& t) {
         // "-aq" stores a quality entry for audio and "-vf" a filter entry for video. The filter's
         // own ":" and "=" stay inside the value.
         EXPECT_EQ(Numbers(t.optctx.qscale, false), "a=4");
         EXPECT_EQ(Texts(t.optctx.filters), "v=scale=1:1");
       }},
      {"-vtag xvid -atag mp4a -stag tx3g -absf aac_adtstoasc -vbsf h264_mp4toannexb", [](OptionsTask& t) {
         // The per-kind tag and bitstream-filter options add entries with the kind's letter as
         // specifier, in command order.
         EXPECT_EQ(Texts(t.optctx.codec_tags), "v=xvid,a=mp4a,s=tx3g");
         EXPECT_EQ(Texts(t.optctx.bitstream_filters), "a=aac_adtstoasc,v=h264_mp4toannexb");
       }},
      {"-vcodec mpeg4 -acodec mp2 -scodec mov_text -dcodec copy", [](OptionsTask& t) {
         // The per-kind codec options fill both the codec-name list and the engine's own name
         // fields. The data codec is checked only in the list.
         EXPECT_EQ(Texts(t.optctx.codec_names), "v=mpeg4,a=mp2,s=mov_text,d=copy");
         EXPECT_EQ(t.Fvideo_codec_name, "mpeg4");
         EXPECT_EQ(t.Faudio_codec_name, "mp2");
         EXPECT_EQ(t.Fsubtitle_codec_name, "mov_text");
       }},
      {"-passlogfile /tmp/x -pass 3 -vstats_file v.log", [](OptionsTask& t) {
         // "-pass" must lie within 1 to 3, so 3 is accepted. The log prefix and stats file names
         // are stored as given.
         EXPECT_EQ(t.Fpass_logfilename_prefix, "/tmp/x");
         EXPECT_EQ(t.Fdo_pass, 3);
         EXPECT_EQ(t.Fvstats_filename, "v.log");
       }},
      {"-streamid 0:5 -streamid 3:7", [](OptionsTask& t) {
         // "index:value" grows the map to index + 1 entries and leaves unset slots at 0: "0:5" and
         // "3:7" give {5, 0, 0, 7}.
         EXPECT_EQ(t.optctx.streamid_map, (std::vector<int>{5, 0, 0, 7}));
       }},
      {"-strict experimental -b:a 128k -g 12 -packetsize 100 -sws_flags bilinear", [](OptionsTask& t) {
         // Names absent from the table go to the dictionaries and keep their specifier, as "b:a"
         // does. "packetsize" lands in the format dictionary instead.
         EXPECT_EQ(t.CodecOpt("strict"), "experimental");
         EXPECT_EQ(t.CodecOpt("b:a"), "128k");
         EXPECT_EQ(t.CodecOpt("g"), "12");
         EXPECT_EQ(t.FormatOpt("packetsize"), "100");
       }},
      {"-b 800k", [](OptionsTask& t) { EXPECT_EQ(t.CodecOpt("b:v"), "800k"); }},
      // The hook and join words take no argument.
      {"-Join -AudioHook -VideoInputHook -VideoOutputHook -FrameInputHook -FrameOutputHook -y",
       [](OptionsTask& t) {
         // The hook and join words consume no argument, so "-y" is still read as its own option,
         // and they leave the lists and dictionaries empty.
         EXPECT_EQ(t.Ffile_overwrite, 1);
         EXPECT_EQ(t.optctx.codec_names.size(), 0u);
         EXPECT_EQ(t.FOptions.codec_opts, nullptr);
         EXPECT_EQ(t.FOptions.format_opts, nullptr);
       }},
      {"-h -version -formats -codecs -L -? -help --help -bsfs -protocols -filters -pix_fmts -sample_fmts",
       [](OptionsTask& t) {
         // The information rows change no field and create no dictionary.
         EXPECT_EQ(t.Ffile_overwrite, 0);
         EXPECT_EQ(t.FOptions.codec_opts, nullptr);
       }},
  };
  // A fresh task per case keeps fields set by one case out of the next.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    task = std::make_unique<OptionsTask>();
    EXPECT_EQ(Raised(c.options), "");
    c.check(*task);
  }
}

TEST_F(EngineOptionsTest, InformationRowsWarnAndChangeNothing)
{
  // Information rows are not refused; they only warn.
  EXPECT_EQ(Raised("-version"), "");
  EXPECT_TRUE(Logged(llWarning, "options \"version\" not supported, ignore"));
}

TEST_F(EngineOptionsTest, EmptyOptionStringLogsNothing)
{
  // Empty text in either parser logs nothing, not even the "ParseOptions:" line. recording_time
  // keeps INT64_MAX, its value when no "-t" was given.
  task->ParseOptions("");
  task->ParsePresets("");
  EXPECT_EQ(LogCount(), 0u);
  EXPECT_EQ(task->optctx.recording_time, INT64_MAX);
}

TEST_F(EngineOptionsTest, ParseOptionsLogsTheWholeText)
{
  // The text is logged exactly as passed, the double blank included.
  task->ParseOptions("-y  -n");
  EXPECT_TRUE(Logged(llInfo, "ParseOptions: -y  -n"));
}

TEST_F(EngineOptionsTest, QuotedFilterTextIsOneWord)
{
  // A quoted argument stays one word even with blanks and semicolons, the quotes are removed, and
  // parsing goes on to "-y".
  const std::string filter = "movie=logo.png [logo]; [in][logo] overlay=W-w-10:H-h-10 [out]";
  EXPECT_EQ(Raised("-vf \"" + filter + "\" -y"), "");
  EXPECT_EQ(Texts(task->optctx.filters), "v=" + filter);
  EXPECT_EQ(task->Ffile_overwrite, 1);
}

TEST_F(EngineOptionsTest, JoinProgramDefaultOptionStringParses)
{
  // Repeated list options add an entry each time, while a repeated dictionary key keeps the last
  // value, so "b:v" reads "8328k".
  const std::string options =
      "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -sameq -s 1920x1080 -c:v mpeg4  "
      "-aspect 4:3 -s 1920x1080 -b:v 8328k -r 30 -b:v 8328k";
  EXPECT_EQ(Raised(options), "");
  EXPECT_EQ(Texts(task->optctx.codec_names), "a=aac,v=mpeg4,v=mpeg4");
  EXPECT_EQ(task->CodecOpt("strict"), "experimental");
  EXPECT_EQ(task->CodecOpt("b:a"), "128k");
  EXPECT_EQ(task->CodecOpt("b:v"), "8328k");
  EXPECT_EQ(Ints(task->optctx.audio_sample_rate), "=44100");
  EXPECT_EQ(task->Fsame_quant, 1);
  EXPECT_EQ(Texts(task->optctx.frame_sizes), "=1920x1080,=1920x1080");
  EXPECT_EQ(Texts(task->optctx.frame_aspect_ratios), "=4:3");
  EXPECT_EQ(Texts(task->optctx.frame_rates), "=30");
}

TEST_F(EngineOptionsTest, RefusedOptionsRaiseWithTheParserLine)
{
  struct Case {
    const char* options;
    const char* raised;
  };
  // A refused word raises the handler's own text, then CRLF, then a "Failed to set value" line.
  // "-benchmark" takes no argument, so its value shows as "". "-report" takes the next word, so
  // its value is "-y".
  const Case cases[] = {
      {"-i in.mp4", "options \"i\" not supported\r\nFailed to set value \"in.mp4\" for option \"i\""},
      {"-pre fast", "options \"pre\" not supported\r\nFailed to set value \"fast\" for option \"pre\""},
      {"-timelimit 5", "options \"timelimit\" not supported\r\nFailed to set value \"5\" for option \"timelimit\""},
      {"-benchmark", "options \"benchmark\" not supported\r\nFailed to set value \"\" for option \"benchmark\""},
      {"-report -y", "options \"report\" not supported\r\nFailed to set value \"-y\" for option \"report\""},
      {"-croptop 4",
       "Option \"croptop\" has been removed, use the crop filter instead\r\n"
       "Failed to set value \"4\" for option \"croptop\""},
      {"-padcolor red",
       "Option \"padcolor\" has been removed, use the pad filter instead\r\n"
       "Failed to set value \"red\" for option \"padcolor\""},
      {"-target pal-dvx", "Unknown target: dvx\r\nFailed to set value \"pal-dvx\" for option \"target\""},
      {"-pass 0",
       "The value for \"pass\" was \"0\" which is not within 1 - 3\r\nFailed to set value \"0\" for option \"pass\""},
      {"-pass 4",
       "The value for \"pass\" was \"4\" which is not within 1 - 3\r\nFailed to set value \"4\" for option \"pass\""},
      {"-pass two", "'two' is not a valid integer value\r\nFailed to set value \"two\" for option \"pass\""},
      {"-VideoHookBitsPixel 12",
       "Invalid BitsPixel 12\r\nFailed to set value \"12\" for option \"VideoHookBitsPixel\""},
      {"-VideoHookBitsPixel x",
       "'x' is not a valid integer value\r\nFailed to set value \"x\" for option \"VideoHookBitsPixel\""},
      {"-streamid x",
       "Invalid value \"x\" for option \"streamid\", required syntax is \"index:value\"\r\n"
       "Failed to set value \"x\" for option \"streamid\""},
      {"-streamid 1024:1",
       "The value for \"streamid\" was \"1024\" which is not within 0 - 1023\r\n"
       "Failed to set value \"1024:1\" for option \"streamid\""},
      {"-streamid 1:-1",
       "The value for \"streamid\" was \"-1\" which is not within 0 - 2147483647\r\n"
       "Failed to set value \"1:-1\" for option \"streamid\""},
      {"-map_metadata 0:x", "Invalid metadata type x.\r\nFailed to set value \"0:x\" for option \"map_metadata\""},
      {"-bogus 1", "Unrecognized option \"bogus\"\r\nFailed to set value \"1\" for option \"bogus\""},
      // A "no" name that is no negated flag never reaches the dictionaries.
      {"-nosuchoption 1", "Unrecognized option \"nosuchoption\""},
      {"-noy2", "Unrecognized option \"noy2\""},
      {"-ar -5",
       "Invalid sample rate \"-5\" for option \"ar\": give a rate in Hz, or 0 to keep the input's rate\r\n"
       "Failed to set value \"-5\" for option \"ar\""},
      {"-ar:a:0 -1",
       "Invalid sample rate \"-1\" for option \"ar:a:0\": give a rate in Hz, or 0 to keep the input's rate\r\n"
       "Failed to set value \"-1\" for option \"ar:a:0\""},
      {"-y -s", "Missing argument for option \"s\""},
      {"-y stray", "Failed to parse options on stray"},
  };
  // A fresh task per case, with halt at its default, so each case raises on its first refusal.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    task = std::make_unique<OptionsTask>();
    EXPECT_EQ(Raised(c.options), c.raised);
  }
}

// A huge option string is refused in a message one can read: each text of
// the caller's it quotes is cut, the cut marked.
TEST_F(EngineOptionsTest, AHugeRefusedTextIsCutInTheMessage)
{
  // One million 'x' characters. Each case must still produce a message that starts with the
  // expected text, stays under 4096 bytes and carries "..." where the quoted text was cut.
  const std::string huge(1000000, 'x');
  const struct {
    std::string options;
    std::string presets;
    const char* begins;
  } cases[] = {
      {"-" + huge + " 1", "", "Unrecognized option \"xxx"},
      {"-ss " + huge, "", "Invalid duration specification for ss: xxx"},
      {"-y " + huge, "", "Failed to parse options on xxx"},
      {"-pass " + huge, "", "'xxx"},
      {"-ar " + huge, "", "Expected integer for ar but found xxx"},
      {"", huge, "Invalid syntax: \"xxx"},
      {"", huge + "=1", "Unrecognized option \"xxx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.begins));
    task = std::make_unique<OptionsTask>();
    // An empty preset text selects the option-string parser; the preset cases leave the options
    // empty.
    const std::string raised = c.presets.empty() ? Raised(c.options) : RaisedPresets(c.presets);
    EXPECT_EQ(raised.rfind(c.begins, 0), 0u) << raised.substr(0, 100);
    EXPECT_LT(raised.size(), 4096u);
    EXPECT_NE(raised.find("..."), std::string::npos);
  }
}

// Each line of a refused word's text is logged once, where it was found;
// the raise hands the text on without logging it again.
TEST_F(EngineOptionsTest, ARefusedWordIsLoggedOnce)
{
  // Options and presets that each raise, one side empty per case.
  const struct {
    const char* options;
    const char* presets;
  } cases[] = {{"-report", ""}, {"-bogus 1", ""}, {"-ar -5", ""}, {"-y stray", ""}, {"", "bogus=1"},
               {"-map_metadata 0:x", ""}, {"-fs abc", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.options) + c.presets);
    task = std::make_unique<OptionsTask>();
    ClearLog();
    // A non-empty options text goes through ParseOptions, otherwise the presets go through
    // ParsePresets.
    const std::string raised = *c.options ? Raised(c.options) : RaisedPresets(c.presets);
    ASSERT_NE(raised, "");
    std::istringstream text(raised);
    // The raised text is split at "\n" and any trailing "\r" is dropped, so each CRLF-separated
    // line is checked on its own.
    for (std::string line; std::getline(text, line);) {
      if (!line.empty() && line.back() == '\r')
        line.pop_back();
      // Counts log lines that contain this message line. Exactly one must, which rules out both a
      // missing log and a second log when the exception is raised.
      int logged = 0;
      std::lock_guard<std::mutex> guard(lock);
      for (const LogLine& l : lines)
        logged += l.msg.find(line) != std::string::npos;
      EXPECT_EQ(logged, 1) << line;
    }
  }
}

TEST_F(EngineOptionsTest, WithoutHaltErrorsAreLoggedAndParsingGoesOn)
{
  // With halt off, each refused word is logged at error level and the parse goes on. The trailing
  // "-y" and "-s 320x240" still apply, and no last error is kept.
  task->HaltOnInvalidOption = false;
  EXPECT_EQ(Raised("-i in.mp4 -croptop 4 -nosuch 1 stray -target pal-dvx -y -s 320x240"), "");
  EXPECT_EQ(task->Ffile_overwrite, 1);
  EXPECT_EQ(Texts(task->optctx.frame_sizes), "=320x240");
  EXPECT_TRUE(Logged(llError, "options \"i\" not supported"));
  EXPECT_TRUE(Logged(llError, "Failed to set value \"in.mp4\" for option \"i\""));
  EXPECT_TRUE(Logged(llError, "Unknown target: dvx"));
  EXPECT_EQ(task->LastErrMsg(), "");
}

TEST_F(EngineOptionsTest, HandlerExceptionsPassWhateverHaltSays)
{
  // Both halt settings are tried. Errors thrown inside handlers, and conversion errors, raise
  // either way, unlike the refusals above.
  for (bool halt : {true, false}) {
    SCOPED_TRACE(halt);
    task = std::make_unique<OptionsTask>();
    task->HaltOnInvalidOption = halt;
    // With no input files, any map to file 1 fails its index check.
    EXPECT_EQ(Raised("-map 1"), "Invalid input file index: 1.");
    EXPECT_EQ(Raised("-target dvd"),
              "Could not determine norm (PAL/NTSC/NTSC-Film) for target.\r\n"
              "Please prefix target with \"pal-\", \"ntsc-\" or \"film-\",\r\n"
              "or set a framerate with \"-r xxx\".");
    // An empty hook text makes the hook handler fail, which raises even after "-vn" was accepted.
    EXPECT_THROW(task->ParseOptions("-vn -vhook \"\""), FFmpegException);
    // A value that does not convert raises, told.
    EXPECT_EQ(Raised("-ar many"), "Expected integer for ar but found many");
  }
}

TEST_F(EngineOptionsTest, RecordingTimeSurvivesOnlyAnInputReset)
{
  // Sets fields that both reset kinds clear, plus recording_time and the "-g" codec option.
  task->ParseOptions("-t 5 -f mp4 -ss 1 -vn -c:v copy -map_chapters 0 -muxdelay 0.1 -fs 10 -g 5");
  // The reset with true keeps recording_time and puts everything else back to its default. The
  // codec dictionary is freed to null, while sws_opts is rebuilt rather than left null.
  task->ResetOptionsContext(task->optctx, true);
  const TOptionsContext& o = task->optctx;
  EXPECT_EQ(o.recording_time, 5000000);
  EXPECT_EQ(o.format, "");
  EXPECT_EQ(o.start_time, 0);
  EXPECT_EQ(o.video_disable, 0);
  EXPECT_TRUE(o.codec_names.empty());
  EXPECT_EQ(o.chapters_input_file, INT_MAX);
  EXPECT_FLOAT_EQ(o.mux_max_delay, 0.7f);
  EXPECT_EQ(o.limit_filesize, INT64_MAX);
  EXPECT_EQ(task->FOptions.codec_opts, nullptr);
  EXPECT_NE(task->FOptions.sws_opts, nullptr);

  // The reset with false clears recording_time too.
  task->ResetOptionsContext(task->optctx, false);
  EXPECT_EQ(o.recording_time, INT64_MAX);
  EXPECT_EQ(o.limit_filesize, INT64_MAX);
  EXPECT_EQ(o.chapters_input_file, 2147483647);
}

TEST_F(EngineOptionsTest, EngineFieldsOutliveTheContextReset)
{
  // The F-prefixed engine fields live outside optctx, so a context reset leaves them as parsed.
  task->ParseOptions("-y -vcodec mpeg4 -pass 2 -passlogfile p");
  task->ResetOptionsContext(task->optctx, false);
  EXPECT_EQ(task->Ffile_overwrite, 1);
  EXPECT_EQ(task->Fvideo_codec_name, "mpeg4");
  EXPECT_EQ(task->Fdo_pass, 2);
  EXPECT_EQ(task->Fpass_logfilename_prefix, "p");
}

// ---- Log level ------------------------------------------------------------------------

TEST_F(EngineOptionsTest, LogLevelNamesAndNumbers)
{
  struct Case {
    const char* options;
    int level;
  };
  // Names and numbers map to the library's levels; "debug" and "48" give the same level. An empty
  // argument gives 0, the same as "panic".
  const Case cases[] = {{"-loglevel debug", 48}, {"-loglevel 48", 48}, {"-loglevel quiet", -8},
                        {"-v warning", 24},      {"-v -8", -8},        {"-loglevel \"\"", 0},
                        {"-loglevel panic", 0},  {"-loglevel verbose", 40}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    // Each case starts from 32, so a case that changed nothing would fail its check.
    av::av_log_set_level(32);
    EXPECT_EQ(Raised(c.options), "");
    EXPECT_EQ(av::av_log_get_level(), c.level);
  }
}

TEST_F(EngineOptionsTest, UnknownLogLevelListsTheNames)
{
  // Every known name is listed on its own CRLF line. The raised text adds a further CRLF and the
  // "Failed to set value" line.
  const std::string listed =
      "Invalid loglevel \"Debug\". Possible levels are numbers or:\r\n\"quiet\"\r\n\"panic\"\r\n\"fatal\"\r\n"
      "\"error\"\r\n\"warning\"\r\n\"info\"\r\n\"verbose\"\r\n\"debug\"\r\n";
  av::av_log_set_level(32);
  EXPECT_EQ(Raised("-y -loglevel Debug"), listed + "\r\nFailed to set value \"Debug\" for option \"loglevel\"");
  // A refused level leaves the library level as it was, and the listing is logged once at error
  // level.
  EXPECT_EQ(av::av_log_get_level(), 32);
  EXPECT_TRUE(Logged(llError, listed));
}

TEST_F(EngineOptionsTest, LogLevelAppliesBeforeOtherOptions)
{
  // The level is set before the first option fails and stops the parse.
  av::av_log_set_level(32);
  // The parse stops at "-nosuch", yet "-loglevel" later in the text has already been applied.
  EXPECT_NE(Raised("-nosuch 1 -loglevel quiet"), "");
  EXPECT_EQ(av::av_log_get_level(), -8);
  av::av_log_set_level(32);
  // With two level options, the one written last wins: 40 overrides 16.
  EXPECT_NE(Raised("-nosuch 1 -v 16 -loglevel 40"), "");
  EXPECT_EQ(av::av_log_get_level(), 40);
}

TEST_F(EngineOptionsTest, DebugSetsTheLibrariesLevelAndTheCodecFlags)
{
  av::av_log_set_level(32);
  // "-debug" both raises the library level to debug and passes its value on to the codec
  // dictionary.
  EXPECT_EQ(Raised("-debug mb_type"), "");
  EXPECT_EQ(av::av_log_get_level(), AV_LOG_DEBUG);
  EXPECT_EQ(task->CodecOpt("debug"), "mb_type");
}

// ---- Aliases and rewrites --------------------------------------------------------------

TEST_F(EngineOptionsTest, AmbiguousBitrateWarnsAndMeansVideo)
{
  // A bare "-b" warns and is stored as "b:v", alongside an explicit "b:a".
  EXPECT_EQ(Raised("-b 800k -b:a 64k"), "");
  EXPECT_TRUE(Logged(llWarning, "Please use -b:a or -b:v, -b is ambiguous"));
  EXPECT_EQ(task->CodecOpt("b:v"), "800k");
  EXPECT_EQ(task->CodecOpt("b:a"), "64k");
}

TEST_F(EngineOptionsTest, DeprecatedGrabOptionsGoToTheDictionaries)
{
  // Halt is off so the parse runs to the end; only the deprecation warnings are checked.
  task->HaltOnInvalidOption = false;
  task->ParseOptions("-vc 1 -tvstd pal");
  EXPECT_TRUE(Logged(llWarning, "This option is deprecated, use -channel."));
  EXPECT_TRUE(Logged(llWarning, "This option is deprecated, use -standard."));
}

TEST_F(EngineOptionsTest, VStatsNamesTheFileByTheTime)
{
  // With no file given, the name is built from the time as vstats_HHMMSS.log. The pattern checks
  // only the digits' ranges.
  task->ParseOptions("-vstats");
  EXPECT_TRUE(std::regex_match(task->Fvstats_filename, std::regex("vstats_[0-2][0-9][0-5][0-9][0-6][0-9]\\.log")))
      << task->Fvstats_filename;
}

TEST_F(EngineOptionsTest, VideoHookBitsPixelAcceptsConverterDepths)
{
  // Each of these depths is accepted, while 12 is refused in RefusedOptionsRaiseWithTheParserLine.
  for (const char* depth : {"8", "15", "16", "24", "32"}) {
    SCOPED_TRACE(depth);
    EXPECT_EQ(Raised(std::string("-VideoHookBitsPixel ") + depth), "");
  }
}

// ---- Metadata --------------------------------------------------------------------------

TEST_F(EngineOptionsTest, MetadataMapsFillBothSidesAndFlags)
{
  // The option's specifier "s:0" gives the output side, and "0:g" the input side: file 0, global.
  // Setting a global and a stream side marks those two kinds manual, while chapters stays 0.
  EXPECT_EQ(Raised("-map_metadata:s:0 0:g"), "");
  ASSERT_EQ(task->optctx.meta_data_maps.size(), 1u);
  const auto& pair = task->optctx.meta_data_maps[0];
  EXPECT_EQ(pair[0].type_, 's');
  EXPECT_EQ(pair[0].index, 0);
  EXPECT_EQ(pair[1].file_idx, 0);
  EXPECT_EQ(pair[1].type_, 'g');
  EXPECT_EQ(task->optctx.metadata_global_manual, 1);
  EXPECT_EQ(task->optctx.metadata_streams_manual, 1);
  EXPECT_EQ(task->optctx.metadata_chapters_manual, 0);

  // Without a specifier the output side is global. The deprecated spelling warns yet still adds
  // the pair, and the chapter input side marks chapters manual.
  EXPECT_EQ(Raised("-map_meta_data 1:c:2"), "");
  EXPECT_TRUE(Logged(llWarning, "-map_meta_data is deprecated and will be removed soon. Use -map_metadata instead."));
  ASSERT_EQ(task->optctx.meta_data_maps.size(), 2u);
  EXPECT_EQ(task->optctx.meta_data_maps[1][1].file_idx, 1);
  EXPECT_EQ(task->optctx.meta_data_maps[1][1].type_, 'c');
  EXPECT_EQ(task->optctx.meta_data_maps[1][1].index, 2);
  EXPECT_EQ(task->optctx.meta_data_maps[1][0].type_, 'g');
  EXPECT_EQ(task->optctx.metadata_chapters_manual, 1);
}

TEST_F(EngineOptionsTest, MetaTypeTexts)
{
  struct Case {
    const char* text;
    int result;
    char type;
    int index;
  };
  // Every case starts from index 7. "" and "g" leave it, "s:3" sets 3, and "c:0x10" gives 16, so
  // the index accepts a hex prefix. "s3" has no colon and leaves it. "x" returns -1 with the type
  // still written.
  const Case cases[] = {{"", 0, 'g', 7},   {"g", 0, 'g', 7},    {"s:3", 0, 's', 3}, {"c:0x10", 0, 'c', 16},
                        {"p", 0, 'p', 7},  {"s3", 0, 's', 7},   {"x", -1, 'x', 7}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    char type = 0;
    int index = 7;
    EXPECT_EQ(task->ParseMetaType(c.text, type, index), c.result);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(index, c.index);
  }
  // Only the "x" case fails, so its text is the last error and is logged at fatal level.
  EXPECT_EQ(task->LastErrMsg(), "Invalid metadata type x.");
  EXPECT_TRUE(Logged(llFatal, "Invalid metadata type x."));
}

TEST_F(EngineOptionsTest, TimestampBecomesCreationTimeInLocalTime)
{
  // TZ is saved so it can be restored at the end whatever the test set.
  const char* saved = std::getenv("TZ");
  const std::string savedTZ = saved ? saved : "";
  // A POSIX TZ offset has the inverse sign, so "XYZ-8" is eight hours east. 03:04:05.6Z becomes
  // 11:04:06 UTC+08:00, the fraction rounding the seconds up.
  setenv("TZ", "XYZ-8", 1);
  EXPECT_EQ(Raised("-timestamp 2020-01-02T03:04:05.6Z"), "");
  EXPECT_EQ(Texts(task->optctx.metadata), "=creation_time=2020-01-02 11:04:06 UTC+08:00");
  EXPECT_TRUE(Logged(llWarning, "timestamp is deprecated, set the \"creation_time\" metadata tag instead."));
  // "XYZ+5" is five hours west: 03:04:05Z becomes 22:04:05 on the previous day, UTC-05:00. Each
  // "-timestamp" appends a second entry rather than replacing the first.
  setenv("TZ", "XYZ+5", 1);
  EXPECT_EQ(Raised("-timestamp 2020-01-02T03:04:05Z"), "");
  EXPECT_EQ(Texts(task->optctx.metadata),
            "=creation_time=2020-01-02 11:04:06 UTC+08:00,=creation_time=2020-01-01 22:04:05 UTC-05:00");
  // A date that does not parse raises even with halt off.
  task->HaltOnInvalidOption = false;
  EXPECT_EQ(Raised("-timestamp yesterday"), "Invalid date specification for timestamp: yesterday");
  if (saved)
    setenv("TZ", savedTZ.c_str(), 1);
  else
    unsetenv("TZ");
}

// ---- Target ------------------------------------------------------------------------------

TEST_F(EngineOptionsTest, TargetPalDvdWithoutLookingAtInputs)
{
  // The "pal-" prefix supplies the norm, so no input is consulted. The target fills codec names,
  // format, size, rate, pixel format, sample rate and dictionary values, and it leaves audio
  // channels unset and the mux preload at 0.
  EXPECT_EQ(Raised("-target pal-dvd"), "");
  const TOptionsContext& o = task->optctx;
  EXPECT_EQ(Texts(o.codec_names), "v=mpeg2video,a=ac3");
  EXPECT_EQ(task->Fvideo_codec_name, "mpeg2video");
  EXPECT_EQ(task->Faudio_codec_name, "ac3");
  EXPECT_EQ(o.format, "dvd");
  EXPECT_EQ(Texts(o.frame_sizes), "=720x576");
  EXPECT_EQ(Texts(o.frame_rates), "=25");
  EXPECT_EQ(Texts(o.frame_pix_fmts), "=yuv420p");
  EXPECT_EQ(Ints(o.audio_sample_rate), "=48000");
  EXPECT_TRUE(o.audio_channels.empty());
  EXPECT_EQ(task->CodecOpt("g"), "15");
  EXPECT_EQ(task->CodecOpt("b:v"), "6000000");
  EXPECT_EQ(task->CodecOpt("maxrate"), "9000000");
  EXPECT_EQ(task->CodecOpt("minrate"), "0");
  EXPECT_EQ(task->CodecOpt("bufsize"), "1835008");
  EXPECT_EQ(task->CodecOpt("b:a"), "448000");
  EXPECT_EQ(task->FormatOpt("packetsize"), "2048");
  EXPECT_EQ(task->FormatOpt("muxrate"), "10080000");
  EXPECT_FLOAT_EQ(o.mux_preload, 0);
}

TEST_F(EngineOptionsTest, TargetsByNorm)
{
  struct Case {
    const char* target;
    const char* format;
    const char* size;
    const char* rate;
    const char* pixFmts;
    const char* channels;
    const char* gop;
  };
  // VCD adds no pixel-format entry, DV sets no GOP, and the DV variants differ only in size, rate
  // and pixel format.
  const Case cases[] = {
      {"ntsc-vcd", "vcd", "=352x240", "=30000/1001", "", "=2", "18"},
      {"pal-svcd", "svcd", "=480x576", "=25", "=yuv420p", "", "15"},
      {"film-dvd", "dvd", "=720x480", "=24000/1001", "=yuv420p", "", "18"},
      {"pal-dv", "dv", "=720x576", "=25", "=yuv420p", "=2", "<none>"},
      {"ntsc-dv", "dv", "=720x480", "=30000/1001", "=yuv411p", "=2", "<none>"},
      {"ntsc-dv50", "dv", "=720x480", "=30000/1001", "=yuv422p", "=2", "<none>"},
      {"pal-dv50", "dv", "=720x576", "=25", "=yuv422p", "=2", "<none>"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    task = std::make_unique<OptionsTask>();
    EXPECT_EQ(Raised(std::string("-target ") + c.target), "");
    EXPECT_EQ(task->optctx.format, c.format);
    EXPECT_EQ(Texts(task->optctx.frame_sizes), c.size);
    EXPECT_EQ(Texts(task->optctx.frame_rates), c.rate);
    EXPECT_EQ(Texts(task->optctx.frame_pix_fmts), c.pixFmts);
    EXPECT_EQ(Ints(task->optctx.audio_channels), c.channels);
    EXPECT_EQ(task->CodecOpt("g"), c.gop);
  }
}

TEST_F(EngineOptionsTest, TargetVcdAndSvcdSpecials)
{
  // VCD sets a mux preload and a format muxrate and packetsize, plus its own minrate and bufsize.
  EXPECT_EQ(Raised("-target pal-vcd"), "");
  EXPECT_FLOAT_EQ(task->optctx.mux_preload, 0.44f);
  EXPECT_EQ(task->FormatOpt("muxrate"), "1411200");
  EXPECT_EQ(task->FormatOpt("packetsize"), "2324");
  EXPECT_EQ(task->CodecOpt("minrate"), "1150000");
  EXPECT_EQ(task->CodecOpt("bufsize"), "327680");
  EXPECT_EQ(Texts(task->optctx.codec_names), "v=mpeg1video,a=mp2");

  task = std::make_unique<OptionsTask>();
  // Unlike VCD, SVCD sets no "flags" codec key and no format muxrate.
  EXPECT_EQ(Raised("-target ntsc-svcd"), "");
  // The scan offset is the encoder's private option.
  EXPECT_EQ(task->CodecOpt("scan_offset"), "1");
  EXPECT_EQ(task->CodecOpt("flags"), "<none>");
  EXPECT_EQ(task->CodecOpt("maxrate"), "2516000");
  EXPECT_EQ(task->FormatOpt("muxrate"), "<none>");
}

TEST_F(EngineOptionsTest, TargetNormFromTheFirstVideoInput)
{
  // Rate of the video stream, the norm expected to be logged, and the frame rate the target then
  // stores.
  struct Case {
    AVRational rate;
    const char* assumed;
    const char* frameRate;
  };
  // 30000/1001 and 25 pick NTSC and PAL. 24000/1001 also picks NTSC, which stores 30000/1001
  // rather than a film rate.
  const Case cases[] = {{{30000, 1001}, "NTSC", "=30000/1001"},
                        {{25, 1}, "PAL", "=25"},
                        {{24000, 1001}, "NTSC", "=30000/1001"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.assumed);
    task = std::make_unique<OptionsTask>();
    ClearLog();
    // The first file has only audio and is passed over. The norm comes from the second file's
    // stream 1, the first video stream across all inputs.
    AVFormatContext* audioOnly = MemoryFile({AVMEDIA_TYPE_AUDIO});
    AVFormatContext* video = MemoryFile({AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_VIDEO});
    video->streams[1]->r_frame_rate = c.rate;
    video->streams[1]->avg_frame_rate = c.rate;
    task->AddMemoryInput(audioOnly);
    task->AddMemoryInput(video);
    EXPECT_EQ(Raised("-target dvd"), "");
    EXPECT_TRUE(Logged(llInfo, std::string("Assuming ") + c.assumed + " for target."));
    EXPECT_EQ(Texts(task->optctx.frame_rates), c.frameRate);
  }
}

TEST_F(EngineOptionsTest, TargetWithOnlyAudioInputsHasNoNorm)
{
  // With no video stream anywhere, no norm can be picked. Only the first 56 characters are
  // compared, the first sentence without its period.
  task->AddMemoryInput(MemoryFile({AVMEDIA_TYPE_AUDIO}));
  EXPECT_EQ(Raised("-target vcd").substr(0, 56), "Could not determine norm (PAL/NTSC/NTSC-Film) for target");
}

// ---- Maps without and with inputs -----------------------------------------------------

TEST_F(EngineOptionsTest, MapsNeedAnInput)
{
  struct Case {
    const char* options;
    const char* raised;
  };
  // With no input at all, each map fails its file check. A negative map and a sync file index fail
  // too, and map_channel first needs the "file.stream.channel" shape.
  const Case cases[] = {
      {"-map 1", "Invalid input file index: 1."},
      {"-map 0:v", "Invalid input file index: 0."},
      {"-map -0", "Invalid input file index: 0."},
      {"-map 0,1", "Invalid sync file index: 1."},
      {"-map_channel 0.0.0", "mapchan: invalid input file index: 0"},
      {"-map_channel 0.0", "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]"},
      {"-map_channel x", "Syntax error, mapchan usage: [file.stream.channel|-1][:syncfile:syncstream]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(Raised(c.options), c.raised);
  }
}

TEST_F(EngineOptionsTest, MutedChannelNeedsNoInput)
{
  // "-1" mutes a channel, so every field is -1. After the colon, "0.1" adds output file 0, stream
  // 1.
  EXPECT_EQ(Raised("-map_channel -1 -map_channel -1:0.1"), "");
  ASSERT_EQ(task->optctx.audio_channel_maps.size(), 2u);
  const TAudioChannelMap& a = task->optctx.audio_channel_maps[0];
  EXPECT_EQ(std::vector<int>({a.file_idx, a.stream_idx, a.channel_idx, a.ofile_idx, a.ostream_idx}),
            std::vector<int>({-1, -1, -1, -1, -1}));
  const TAudioChannelMap& b = task->optctx.audio_channel_maps[1];
  EXPECT_EQ(std::vector<int>({b.file_idx, b.stream_idx, b.channel_idx, b.ofile_idx, b.ostream_idx}),
            std::vector<int>({-1, -1, -1, 0, 1}));
}

TEST_F(EngineOptionsTest, MapsOverMemoryInputs)
{
  // File 0 holds video, audio, audio; file 1 holds one audio stream.
  task->AddMemoryInput(MemoryFile({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO, AVMEDIA_TYPE_AUDIO}));
  task->AddMemoryInput(MemoryFile({AVMEDIA_TYPE_AUDIO}));
  // Prints each map as file:stream>syncfile:syncstream, with "x" marking a disabled map.
  const auto maps = [this] {
    std::string text;
    for (const TStreamMap& m : task->optctx.stream_maps)
      text += Format("%d:%d>%d:%d%s ", m.file_index, m.stream_index, m.sync_file_index, m.sync_stream_index,
                     m.disabled ? "x" : "");
    return text;
  };
  EXPECT_EQ(Raised("-map 0:v -map 0:a,1:a -map 1"), "");
  // A map without a sync part syncs to itself. "0:a,1:a" expands to both audio streams of file 0,
  // each synced to 1:0.
  EXPECT_EQ(maps(), "0:0>0:0 0:1>1:0 0:2>1:0 1:0>1:0 ");
  EXPECT_EQ(Raised("-map -0:a"), "");
  // A negative map marks the matching maps disabled and keeps them in the list.
  EXPECT_EQ(maps(), "0:0>0:0 0:1>1:0x 0:2>1:0x 1:0>1:0 ");
  EXPECT_EQ(Raised("-map -1:v"), "");  // disables nothing, no error
  // A type with no stream in the file, or an unknown type letter, matches nothing and raises.
  EXPECT_EQ(Raised("-map 0:s"), "Stream map \"0:s\" matches no streams.");
  EXPECT_EQ(Raised("-map 0:z"), "Stream map \"0:z\" matches no streams.");
  EXPECT_EQ(Raised("-map 0,1:v"), "Sync stream specification in map 0,1:v does not match any streams.");

  // After the reset the map list is empty, and the same negative map now raises.
  task->ResetOptionsContext(task->optctx, false);
  EXPECT_EQ(Raised("-map -0:a"), "Stream map \"0:a\" matches no streams.");
}

TEST_F(EngineOptionsTest, ChannelMapsOverMemoryInputs)
{
  // Stream 0 is video, and stream 1 is audio with two channels from MemoryFile.
  task->AddMemoryInput(MemoryFile({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO}));
  struct Case {
    const char* options;
    const char* raised;
  };
  // The cases share one task, so only the first two, which succeed, add entries. Channel 5 is past
  // the two channels, stream 0 is not audio, stream 2 does not exist and file 1 does not exist.
  const Case cases[] = {
      {"-map_channel 0.1.1", ""},
      {"-map_channel 0.1.0:0.1", ""},
      {"-map_channel 0.1.5", "mapchan: invalid audio channel #0.1.5"},
      {"-map_channel 0.0.0", "mapchan: stream #0.0 is not an audio stream."},
      {"-map_channel 0.2.0", "mapchan: invalid input file stream index #0.2"},
      {"-map_channel 1.0.0", "mapchan: invalid input file index: 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    EXPECT_EQ(Raised(c.options), c.raised);
  }
  // Entry 1 comes from "0.1.0:0.1" and carries output 0, stream 1. Entry 0 has no output part, so
  // its output file stays -1.
  const TAudioChannelMap& m = task->optctx.audio_channel_maps[1];
  EXPECT_EQ(std::vector<int>({m.file_idx, m.stream_idx, m.channel_idx, m.ofile_idx, m.ostream_idx}),
            std::vector<int>({0, 1, 0, 0, 1}));
  EXPECT_EQ(task->optctx.audio_channel_maps[0].ofile_idx, -1);
}

// ---- Aspect ratio ------------------------------------------------------------------------

TEST_F(EngineOptionsTest, AspectRatioTexts)
{
  struct Case {
    const char* text;
    double ratio;  // 0: refused
  };
  // Ratio 0 marks a refused text. "n:d" and plain numbers are accepted, even " 1.5x". A blank
  // before the colon, a zero or negative value, inf, nan, an overflowing number and "" are
  // refused.
  const Case cases[] = {{"4:3", 4.0 / 3.0}, {"16:9", 16.0 / 9.0}, {"1.7777", 1.7777}, {"2", 2.0},
                        {" 1.5x", 1.5},     {"0:1", 0},           {"abc", 0},         {"4:0", 0},
                        {"4 :3", 0},        {"-4:3", 0},          {"-1.5", 0},        {"0", 0},
                        {"inf", 0},         {"nan", 0},           {"1e999", 0},       {"", 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    if (c.ratio > 0) {
      EXPECT_DOUBLE_EQ(ParseFrameAspectRatio(c.text), c.ratio);
    } else {
      try {
        // A refused text must raise, with one fixed message for every kind of refusal.
        ParseFrameAspectRatio(c.text);
        ADD_FAILURE() << "not refused";
      } catch (const FFmpegException& e) {
        EXPECT_STREQ(e.what(), "Incorrect aspect ratio specification.");
      }
    }
  }
}

// ---- Codecs by name and the decoder choice ------------------------------------------------

TEST_F(EngineOptionsTest, CodecsByName)
{
  // The name is looked up as an encoder when the flag is true, otherwise as a decoder, and must
  // also match the media type.
  EXPECT_EQ(FindCodecByName("mpeg4", AVMEDIA_TYPE_VIDEO, true)->id, AV_CODEC_ID_MPEG4);
  EXPECT_EQ(FindCodecByName("mp3", AVMEDIA_TYPE_AUDIO, false)->id, AV_CODEC_ID_MP3);
  struct Case {
    const char* name;
    AVMediaType type;
    bool encoder;
    const char* raised;
  };
  // An unknown name and a name of the wrong media type raise different texts, each naming the
  // encoder or decoder side.
  const Case cases[] = {{"nosuch", AVMEDIA_TYPE_VIDEO, true, "Unknown encoder 'nosuch'"},
                        {"nosuch", AVMEDIA_TYPE_VIDEO, false, "Unknown decoder 'nosuch'"},
                        {"mp2", AVMEDIA_TYPE_VIDEO, true, "Invalid encoder type 'mp2'"},
                        {"h264", AVMEDIA_TYPE_AUDIO, false, "Invalid decoder type 'h264'"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      // Through the task's boundary, which stores the text.
      task->Raising([&] { return FindCodecByName(c.name, c.type, c.encoder); });
      ADD_FAILURE() << "not raised";
    } catch (const FFmpegException& e) {
      EXPECT_STREQ(e.what(), c.raised);
      EXPECT_EQ(task->LastErrMsg(), c.raised);
    }
  }
}

TEST_F(EngineOptionsTest, DecoderChoiceFollowsTheCodecNames)
{
  // A video stream of MPEG-4 and an audio stream of MP2, not opened.
  MemoryFileOwner file({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO});
  file.Stream(0)->codecpar->codec_id = AV_CODEC_ID_MPEG4;
  file.Stream(1)->codecpar->codec_id = AV_CODEC_ID_MP2;
  // No name: the stream's own decoder.
  EXPECT_EQ(ChooseDecoder(task->optctx, file.ctx, file.Stream(0))->id, AV_CODEC_ID_MPEG4);

  // A named decoder replaces the stream's own and writes its codec id into codecpar. Naming
  // "mp3float" on the audio stream changes its id to MP3.
  task->ParseOptions("-c:v h264 -c:a:0 mp3float");
  EXPECT_EQ(ChooseDecoder(task->optctx, file.ctx, file.Stream(0))->id, AV_CODEC_ID_H264);
  EXPECT_EQ(file.Stream(0)->codecpar->codec_id, AV_CODEC_ID_H264);
  EXPECT_STREQ(ChooseDecoder(task->optctx, file.ctx, file.Stream(1))->name, "mp3float");
  EXPECT_EQ(file.Stream(1)->codecpar->codec_id, AV_CODEC_ID_MP3);

  // The unspecified "-c" is added last, so it wins for the video stream too, and an audio decoder
  // there raises.
  task->ParseOptions("-c mp3");
  EXPECT_THROW(task->Raising([&] { return ChooseDecoder(task->optctx, file.ctx, file.Stream(0)); }),
               FFmpegException);
  EXPECT_EQ(task->LastErrMsg(), "Invalid decoder type 'mp3'");
}

// ---- Per-stream lookup --------------------------------------------------------------------

TEST_F(EngineOptionsTest, LookupLastMatchWins)
{
  // MatchPerStreamOption walks the whole list and keeps the value of the last entry whose
  // specifier matches the stream. The output is left unchanged when nothing matches.
  MemoryFileOwner file({AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO});
  AVStream* video = file.Stream(0);
  AVStream* audio = file.Stream(1);
  const TOptionsContext& o = task->optctx;

  const char* name = nullptr;
  MatchPerStreamOption(o.codec_names, file.ctx, video, name);
  EXPECT_EQ(name, nullptr);  // an empty list leaves the default

  // Each option below targets one check: a type specifier, none, a stream index, or a program the
  // file does not have.
  task->ParseOptions("-c:v mpeg4 -c copy -qscale:v 10 -vf a -vf b -ar:a 22050 -frames 9 -rmvol:1 2.5 "
                     "-itsscale:a 0.5 -s:p:1 10x10");
  MatchPerStreamOption(o.codec_names, file.ctx, video, name);
  // "-c copy" comes after "-c:v mpeg4", so it wins for the video stream despite its empty
  // specifier.
  EXPECT_STREQ(name, "copy");  // later and less specific still wins
  // For a text list, the pointer output points at the entry's own string, so it stays valid only
  // while the list does.
  EXPECT_EQ(name, o.codec_names[1].u.str.c_str());  // the entry's own text

  double q = -1;
  MatchPerStreamOption(o.qscale, file.ctx, video, q);
  EXPECT_EQ(q, 10);
  q = -1;
  // The only quality entry is for video, so the audio stream keeps -1.
  MatchPerStreamOption(o.qscale, file.ctx, audio, q);
  EXPECT_EQ(q, -1);

  std::string filter;
  // Two "-vf" entries both match, and the later "b" wins.
  MatchPerStreamOption(o.filters, file.ctx, video, filter);
  EXPECT_EQ(filter, "b");

  int rate = 0;
  // An audio-only specifier leaves the video stream's value at 0.
  MatchPerStreamOption(o.audio_sample_rate, file.ctx, video, rate);
  EXPECT_EQ(rate, 0);
  MatchPerStreamOption(o.audio_sample_rate, file.ctx, audio, rate);
  EXPECT_EQ(rate, 22050);

  int64_t frames = 0;
  // "-frames" has no specifier, so it matches the audio stream too.
  MatchPerStreamOption(o.max_frames, file.ctx, audio, frames);
  EXPECT_EQ(frames, 9);

  float volume = 1;
  // The specifier "1" is a stream index and matches the audio stream, the file's stream 1.
  MatchPerStreamOption(o.rematrix_volume, file.ctx, audio, volume);
  EXPECT_FLOAT_EQ(volume, 2.5f);

  double scale = 1;
  MatchPerStreamOption(o.ts_scale, file.ctx, audio, scale);
  EXPECT_EQ(scale, 0.5);

  // A specifier that matches no stream of the file is no error.
  const char* size = nullptr;
  // "p:1" names a program, and the file has none.
  MatchPerStreamOption(o.frame_sizes, file.ctx, video, size);
  EXPECT_EQ(size, nullptr);
}

TEST_F(EngineOptionsTest, LookupRaisesOnAMalformedSpecifier)
{
  // Runs under both halt settings; the reset clears the list left by the previous round.
  MemoryFileOwner file({AVMEDIA_TYPE_VIDEO});
  for (bool halt : {true, false}) {
    task->HaltOnInvalidOption = halt;
    task->ResetOptionsContext(task->optctx, false);
    // Parsing takes it; the lookup finds it wrong.
    EXPECT_EQ(Raised("-c:v mpeg4 -c:zz copy"), "");
    const char* name = nullptr;
    // The walk reaches "zz" and raises even though an earlier entry already matched, whatever the
    // halt setting.
    try {
      MatchPerStreamOption(task->optctx.codec_names, file.ctx, file.Stream(0), name);
      ADD_FAILURE() << "not raised";
    } catch (const FFmpegException& e) {
      EXPECT_EQ(e.what(), ErrorText("Invalid stream specifier \"zz\"", AVERROR(EINVAL)));
    }
  }
}

// ---- Preset lines --------------------------------------------------------------------------

TEST_F(EngineOptionsTest, PresetLinesSetFFmpegOptions)
{
  // Lines end at "\r\n", "\r", "\n", or at the literal text "<CRLF>". Blanks around a line are
  // trimmed, "#" lines are comments, and the codec keys match in any letter case.
  EXPECT_EQ(RaisedPresets("  b=800k<CRLF>#comment<CRLF>g=12\r\n\r\nmaxrate=1M\rbufsize=2M\n\n# x=1\n"
                          "VCODEC=mpeg4\nacodec=mp2\nScodec=mov_text\ndcodec=copy  "),
            "");
  // The whole text is logged once, exactly as passed.
  EXPECT_TRUE(Logged(llInfo, "ParsePresets:   b=800k<CRLF>#comment<CRLF>g=12\r\n\r\nmaxrate=1M\rbufsize=2M\n\n"
                             "# x=1\nVCODEC=mpeg4\nacodec=mp2\nScodec=mov_text\ndcodec=copy  "));
  EXPECT_EQ(task->CodecOpt("b"), "800k");
  EXPECT_EQ(task->CodecOpt("g"), "12");
  EXPECT_EQ(task->CodecOpt("maxrate"), "1M");
  EXPECT_EQ(task->CodecOpt("bufsize"), "2M");
  // "x=1" sits on a comment line, so it never reaches the dictionary.
  EXPECT_EQ(task->CodecOpt("x"), "<none>");
  EXPECT_EQ(Texts(task->optctx.codec_names), "v=mpeg4,a=mp2,s=mov_text,d=copy");
  EXPECT_EQ(task->Fvideo_codec_name, "mpeg4");
}

TEST_F(EngineOptionsTest, PresetKeysNeverReachTheOptionTable)
{
  // "s" is a dictionary option here, one FFmpeg no longer knows.
  EXPECT_EQ(RaisedPresets("s=640x480"),
            "Unrecognized option \"s\"\r\nInvalid option or argument: \"s=640x480\", parsed as \"s\" = \"640x480\"");
  EXPECT_TRUE(task->optctx.frame_sizes.empty());
}

TEST_F(EngineOptionsTest, PresetLineErrors)
{
  struct Case {
    const char* presets;
    const char* raised;
  };
  // The key is not trimmed around "=", so "b = 800k" looks up "b ". A line without "=", or with an
  // empty key or value, is invalid syntax.
  const Case cases[] = {
      {"b = 800k",
       "Unrecognized option \"b \"\r\nInvalid option or argument: \"b = 800k\", parsed as \"b \" = \" 800k\""},
      {"g=1\nnovalue\ng=2", "Invalid syntax: \"novalue\""},
      {"g=", "Invalid syntax: \"g=\""},
      {"=5", "Invalid syntax: \"=5\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.presets);
    task = std::make_unique<OptionsTask>();
    EXPECT_EQ(RaisedPresets(c.presets), c.raised);
    EXPECT_EQ(task->CodecOpt("g"), std::string(c.presets).substr(0, 3) == "g=1" ? "1" : "<none>");
  }
}

TEST_F(EngineOptionsTest, PresetLineErrorsWithoutHaltAreSkipped)
{
  task->HaltOnInvalidOption = false;
  // With halt off, each bad line is logged and skipped, and the later "g=2" replaces "g=1".
  EXPECT_EQ(RaisedPresets("g=1\nnovalue\nb = 1\ng=2"), "");
  EXPECT_EQ(task->CodecOpt("g"), "2");
  EXPECT_TRUE(Logged(llError, "Invalid syntax: \"novalue\""));
  EXPECT_TRUE(Logged(llError, "Invalid option or argument: \"b = 1\", parsed as \"b \" = \" 1\""));
}

// ---- Preset files --------------------------------------------------------------------------

class PresetFileTest : public EngineOptionsTest {
 protected:
  // Writes the bytes unchanged into the temporary directory and returns the full path.
  std::string Write(const std::string& name, const std::string& bytes)
  {
    const std::string file = dir.File(name);
    std::ofstream(file, std::ios::binary) << bytes;
    return file;
  }
  TempDir dir;
};

TEST_F(PresetFileTest, FileLinesApplyToTheContext)
{
  // The name holds a blank and is quoted on the command line. The file uses mixed line ends and
  // padded lines, and a codec key inside it fills the codec-name list.
  const std::string file = Write("a b.ffpreset", "# video\r\ng=12\r\n\r\n  vcodec=mpeg4  \rb=1M\nflags=+mv4\n");
  EXPECT_EQ(Raised("-fpre \"" + file + "\" -y"), "");
  EXPECT_EQ(task->CodecOpt("g"), "12");
  EXPECT_EQ(task->CodecOpt("b"), "1M");
  EXPECT_EQ(task->CodecOpt("flags"), "+mv4");
  EXPECT_EQ(Texts(task->optctx.codec_names), "v=mpeg4");
  EXPECT_EQ(task->Ffile_overwrite, 1);
}

TEST_F(PresetFileTest, EncodingsByByteOrderMark)
{
  struct Case {
    const char* name;
    std::string bytes;
  };
  // Builds UTF-16 text: the byte-order mark, then each code unit in the chosen byte order.
  const auto utf16 = [](const std::u16string& text, bool bigEndian) {
    std::string bytes = bigEndian ? "\xFE\xFF" : "\xFF\xFE";
    for (char16_t c : text) {
      const char hi = char(c >> 8), lo = char(c & 0xFF);
      bytes += bigEndian ? std::string{hi, lo} : std::string{lo, hi};
    }
    return bytes;
  };
  // UTF-8 with and without a mark, and UTF-16 in both byte orders. Every case must end as the same
  // UTF-8 value in the dictionary.
  const Case cases[] = {
      {"utf8", "\xEF\xBB\xBF" "dump_separator=caf\xC3\xA9\ng=3"},
      {"plain", "dump_separator=caf\xC3\xA9\ng=3"},
      {"utf16le", utf16(u"dump_separator=caf\u00e9\r\ng=3", false)},
      {"utf16be", utf16(u"dump_separator=caf\u00e9\rg=3", true)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    task = std::make_unique<OptionsTask>();
    const std::string file = Write(c.name, c.bytes);
    // Called directly with a preset row's name; 0 means every line applied.
    EXPECT_EQ(task->OptPreset(task->optctx, "vpre", file), 0);
    EXPECT_EQ(task->FormatOpt("dump_separator"), "caf\xC3\xA9");
    EXPECT_EQ(task->CodecOpt("g"), "3");
  }
}

TEST_F(PresetFileTest, MissingFileAndBadLines)
{
  const std::string missing = dir.File("none.ffpreset");
  // A missing file returns EINVAL and keeps its message for LastOptionErrMsg. Through "-vpre" the
  // same text raises with the failed-value line after it.
  EXPECT_EQ(task->OptPreset(task->optctx, "apre", missing), AVERROR(EINVAL));
  EXPECT_EQ(LastOptionErrMsg(), "Preset file \"" + missing + "\" not found");
  EXPECT_EQ(Raised("-vpre " + missing),
            "Preset file \"" + missing + "\" not found\r\nFailed to set value \"" + missing +
                "\" for option \"vpre\"");
  // A directory is not a usable preset file and returns EINVAL as well.
  EXPECT_EQ(task->OptPreset(task->optctx, "spre", dir.Path()), AVERROR(EINVAL));
  // Only the four preset rows may call it.
  EXPECT_THROW(task->OptPreset(task->optctx, "pre", missing), EAssertionFailed);

  // The first line without "=" stops the file, whatever the halt setting.
  const std::string broken = Write("broken", "g=1\nnovalue\ng=2\n");
  // Both halt settings stop at the line without "=". The message is prefixed with the file path,
  // and only the first "g" was applied.
  for (bool halt : {true, false}) {
    task = std::make_unique<OptionsTask>();
    task->HaltOnInvalidOption = halt;
    EXPECT_EQ(task->OptPreset(task->optctx, "fpre", broken), AVERROR(EINVAL));
    EXPECT_EQ(LastOptionErrMsg(), broken + ": Invalid syntax: \"novalue\"");
    EXPECT_EQ(task->CodecOpt("g"), "1");
  }

  // A failing line stops the file only with halt.
  const std::string failing = Write("failing", "g=1\nnosuch=1\ng=2\n");
  const std::string failed =
      failing + ": Invalid option or argument: \"nosuch=1\", parsed as \"nosuch\" = \"1\"";
  // With halt on, an unknown key stops the file with AVERROR_OPTION_NOT_FOUND, and its message has
  // the dictionary's line first.
  task = std::make_unique<OptionsTask>();
  EXPECT_EQ(task->OptPreset(task->optctx, "fpre", failing), AVERROR_OPTION_NOT_FOUND);
  EXPECT_EQ(LastOptionErrMsg(), "Unrecognized option \"nosuch\"\r\n" + failed);
  EXPECT_EQ(task->CodecOpt("g"), "1");
  // With halt off, the failing line is logged and the file goes on, so "g=2" applies and the call
  // returns 0.
  task = std::make_unique<OptionsTask>();
  task->HaltOnInvalidOption = false;
  EXPECT_EQ(task->OptPreset(task->optctx, "fpre", failing), 0);
  EXPECT_EQ(task->CodecOpt("g"), "2");
  EXPECT_TRUE(Logged(llError, failed));
}

// ---- Video hooks --------------------------------------------------------------------------

class VHookTest : public EngineOptionsTest {
 protected:
  // The test opens the hook module itself to reach its probe symbol, which reports the arguments
  // of the last configure call.
  void SetUp() override
  {
    EngineOptionsTest::SetUp();
    std::string error;
    module = std::string(TEST_MODULE_DIR) + "/hooks/hook_full.so";
    probe = platform::OpenLibrary(module, error);
    ASSERT_NE(probe, nullptr) << error;
  }
  void TearDown() override
  {
    // The base TearDown destroys the task, and with it any hooks, before the probe's handle is
    // closed.
    EngineOptionsTest::TearDown();
    platform::CloseLibrary(probe);
  }
  // Only argc is used; the probe also writes an index, which is ignored here.
  int LastArgc()
  {
    std::string error;
    auto last = reinterpret_cast<void (*)(int*, int*)>(platform::FindSymbol(probe, "TestLastConfigure", error));
    int argc = 0, index = 0;
    last(&argc, &index);
    return argc;
  }
  // Counts the hooks added so far by walking the task's linked chain from FFirstHook.
  int ChainLength()
  {
    int n = 0;
    for (PFrameHookEntry e = task->FFirstHook; e; e = e->next)
      ++n;
    return n;
  }
  std::string module;
  platform::LibHandle probe = nullptr;
};

TEST_F(VHookTest, WordsSplitAtBarsOrBlanks)
{
  struct Case {
    std::string text;
    int words;
  };
  // With a "|" in the text, words split only at bars, so "a b" stays one word and empty words are
  // dropped. Otherwise blanks split. The module path counts as the first word.
  const Case cases[] = {{module + "|a b|c", 3}, {module + " a b", 3}, {module + "||a b||", 2},
                        {"  " + module + "   x  ", 2}, {module, 1}};
  // The cases share one task, so each successful hook lengthens the chain by one.
  int chained = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Raised("-vhook \"" + c.text + "\""), "");
    EXPECT_EQ(LastArgc(), c.words);
    EXPECT_EQ(ChainLength(), ++chained);
  }
  EXPECT_TRUE(task->Fusing_vhook);
}

TEST_F(VHookTest, FailuresRaiseTheAddError)
{
  std::string many = module;
  // The module path plus 62 words gives 63 words, which is accepted; one more word makes "many +
  // w" fail below.
  for (int i = 1; i < 63; ++i)
    many += " w";
  EXPECT_EQ(Raised("-vhook \"" + many + "\""), "");
  EXPECT_EQ(LastArgc(), 63);

  struct Case {
    std::string text;
  };
  // An empty text, blanks only, 64 words, and a module that does not exist.
  const Case cases[] = {{""}, {"   "}, {many + " w"}, {"/nonexistent/hook.so a"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    task = std::make_unique<OptionsTask>();
    task->HaltOnInvalidOption = false;
    // Each failure raises even with halt off, quoting the hook text. No hook is chained and the
    // hook flag stays false.
    EXPECT_EQ(Raised("-vhook \"" + c.text + "\""), "Failed to add video hook function: " + c.text);
    EXPECT_EQ(ChainLength(), 0);
    EXPECT_FALSE(task->Fusing_vhook);
  }
}

}  // namespace
