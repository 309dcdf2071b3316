// Opening a task's inputs and its output: input records and their texts,
// durations, the output streams and their options, stream selection,
// attachments, chapters, the roll-back of a failed output, and the join's
// segments.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "binding/FFLog.h"
#include "binding/ProtocolNames.h"
#include "engine/OptionValues.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "support/TestSupport.h"

namespace {

using testing_support::MakeMedia;
using testing_support::TempDir;

// A task whose opening steps and records the tests reach.
class OpenTask : public TCustomFFmpeg {
 public:
  using TCustomFFmpeg::AddInputFile;
  using TCustomFFmpeg::FInputDuration;
  using TCustomFFmpeg::FJoinMode;
  using TCustomFFmpeg::FOptions;
  using TCustomFFmpeg::Fcopy_ts;
  using TCustomFFmpeg::Ffile_overwrite;
  using TCustomFFmpeg::Finput_files;
  using TCustomFFmpeg::Finput_streams;
  using TCustomFFmpeg::Fnb_output_streams_join;
  using TCustomFFmpeg::Foutput_files;
  using TCustomFFmpeg::Foutput_streams;
  using TCustomFFmpeg::Fsame_quant;
  using TCustomFFmpeg::Fshared_encoders;
  using TCustomFFmpeg::OptStreamId;
  using TCustomFFmpeg::NewDataStream;
  using TCustomFFmpeg::optctx;
  using TCustomFFmpeg::ParseOptions;

  // Opens one input through the task's own input path and returns what it returns: the new input's
  // index (0, 1, ...) on success, or a negative error code.
  int Open(const std::string& name) { return OpenInputFile(nullptr, name); }
  TOutputStream& Ost(int i) { return Foutput_streams[i]; }
  // Each output stream's encoder settings and muxer stream live in its shared record, not in the
  // stream itself, so that join segments can point to one record.
  AVCodecContext* Settings(int i) { return Foutput_streams[i].shared->settings.get(); }
  AVStream* OutStream(int i) { return Foutput_streams[i].shared->st; }
  // Turns a file-relative stream number into an index into Finput_streams. For example, after
  // opening av1s.mp4 (two streams) and then video.mp4, file 1 starts at 2, so InputStreamOf(1, 0)
  // is 2.
  int InputStreamOf(int file, int stream) { return Finput_files[file].ist_index + stream; }
};

// Builds the media file the tests ask for under name at path by passing an ffmpeg-style argument
// string to MakeMedia. The lavfi test sources give each file a known size, rate, duration and
// channel count, and the tests depend on those values.
void MakeFixture(const std::string& name, const std::string& path)
{
  // The duration is appended by each case, so "video + \"1 \"" gives a one-second 160x120 picture
  // at 10 frames per second.
  const std::string video = "-f lavfi -i testsrc=size=160x120:rate=10:duration=";
  const std::string stereo = "-f lavfi -i sine=frequency=440:duration=";
  // One second of video plus one second of stereo audio. The tests treat this file as two input
  // streams: stream 0 is video and stream 1 is audio.
  if (name == "av1s.mp4") {
    MakeMedia(video + "1 " + stereo + "1 -ac 2 -c:v mpeg4 -c:a aac", path);
  } else if (name == "av2s.mp4") {
    MakeMedia(video + "2 " + stereo + "2 -ac 2 -c:v mpeg4 -c:a aac", path);
  } else if (name == "video.mp4") {
    MakeMedia(video + "1 -c:v mpeg4", path);
  } else if (name == "audio.wav") {
    MakeMedia(stereo + "1 -ac 2", path);
  } else if (name == "video.ts") {
    // An MPEG-TS file. The start-time test expects this container to report a start time above
    // zero.
    MakeMedia(video + "2 -c:v mpeg2video", path);
  } else if (name == "nodur.mjpeg") {
    // A raw MJPEG stream. The duration tests use it as an input whose duration is AV_NOPTS_VALUE.
    MakeMedia(video + "1 -c:v mjpeg -f mjpeg", path);
  } else if (name == "pic.png") {
    // A single PNG frame, used where an image input is needed.
    MakeMedia(video + "1 -frames:v 1", path);
  } else if (name == "ntsc.mp4") {
    // A 30000/1001 frame rate, which the -target test expects to be read as NTSC.
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=30000/1001:duration=0.5 -c:v mpeg4", path);
  } else if (name == "multi.mkv") {
    // Video 160x120 then 320x240; two stereo tracks; a mono one last.
    MakeMedia(video + "1 -f lavfi -i testsrc=size=320x240:rate=10:duration=1 " + stereo +
                  "1 -f lavfi -i sine=frequency=880:duration=1 -f lavfi -i sine=frequency=220:duration=1 "
                  "-map 0 -map 1 -map 2 -map 3 -map 4 -ac:a:0 2 -ac:a:1 2 -ac:a:2 1 -c:v mpeg4 -c:a pcm_s16le",
              path);
  } else if (name == "chapters.mkv") {
    // The ffmetadata text sits beside the fixture and gives three one-second chapters titled one,
    // two and three. The chapter tests clip and shift these.
    const std::string meta = testing_support::SiblingFile(path, "chapters.txt");
    std::ofstream(meta) << ";FFMETADATA1\n"
                           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=one\n"
                           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=two\n"
                           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=2000\nEND=3000\ntitle=three\n";
    // The second input supplies only chapters through -map_chapters 1, while -map 0 keeps the
    // video of the first input.
    MakeMedia(video + "3 -f ffmetadata -i " + testing_support::Quote(meta) + " -map 0 -map_chapters 1 -c:v mpeg4",
              path);
  } else if (name == "attach.mkv") {
    // The attachment's contents are plain text. The dump test compares the bytes, not the font
    // format.
    const std::string font = testing_support::SiblingFile(path, "font.ttf");
    std::ofstream(font) << "not really a font";
    // The stored filename tag begins with "../", so the dump test can check that a dump named by
    // the tag stays in the current folder.
    MakeMedia(video + "1 -c:v mpeg4 -attach " + testing_support::Quote(font) +
                  " -metadata:s:1 mimetype=application/x-truetype-font -metadata:s:1 filename=../escape.ttf",
              path);
  } else {
    // An unknown name fails the current test rather than returning a path to nothing.
    ADD_FAILURE() << "no such fixture " << name;
  }
}

// Fixtures, made on first use in one folder per test process.
struct Fixtures {
  // Returns the path of the named fixture, making it with MakeFixture on first request. The
  // function-local static makes one FixtureSet shared by every test in the process.
  static std::string Get(const std::string& name)
  {
    static testing_support::FixtureSet fixtures(MakeFixture);
    return fixtures.Get(name);
  }
};

struct LogLine {
  TLogLevel level;
  std::string text;
};

// Base fixture for all tests in this file. It loads the media libraries, records every log line at
// debug level and up, and gives each test a temporary folder, out, for its output files.
class EngineOpenTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Later steps call into the media libraries, so the test stops here if they cannot be loaded.
    ASSERT_TRUE(testing_support::LoadMediaLibraries());
    GlobalLogger()->SetLogLevel(llDebug);
    // The callback and the test's own reads both touch logs, so each access takes lock.
    GlobalLogger()->SetOnLog([this](void*, uint64_t, TLogLevel level, const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      logs.push_back({level, text});
    });
  }
  // Removes the callback so the logger never calls into a fixture that has been destroyed.
  void TearDown() override { GlobalLogger()->SetOnLog(nullptr); }

  void ClearLogs()
  {
    std::lock_guard<std::mutex> guard(lock);
    logs.clear();
  }

  // Counts the recorded lines that have exactly this level and contain part anywhere in their
  // text.
  int CountLogs(TLogLevel level, const std::string& part)
  {
    std::lock_guard<std::mutex> guard(lock);
    int n = 0;
    for (const LogLine& l : logs)
      n += l.level == level && l.text.find(part) != std::string::npos;
    return n;
  }

  // Builds a string option entry. Its specifier picks streams the way the command line does: "v"
  // for video, "a" for audio, "" for every stream.
  static TSpecifierOpt Text(const std::string& spec, const std::string& value)
  {
    TSpecifierOpt e;
    e.specifier = spec;
    e.u.str = value;
    return e;
  }
  // Builds a numeric option entry, storing value as int, int64, float and double in turn.
  static TSpecifierOpt Number(const std::string& spec, double value)
  {
    TSpecifierOpt e;
    e.specifier = spec;
    e.u.i = int(value);
    e.u.i64 = int64_t(value);
    e.u.f = float(value);
    e.u.dbl = value;
    return e;
  }

  std::mutex lock;
  std::vector<LogLine> logs;
  TempDir out;
};

// ---- Inputs ---------------------------------------------------------------

TEST_F(EngineOpenTest, InputFailuresReturnTheirTexts)
{
  struct Case {
    const char* what;
    std::string file;
    std::string format;
    // A result of 0 means the case accepts any negative code, since the code for a missing file
    // depends on the platform.
    int result;  // 0: any negative
    std::string text;
  };
  const std::string missing = out.File("missing.mp4");
  // The missing file only needs its message to start with the path and ": ". The bad format must
  // give exactly AVERROR(EINVAL) and this text.
  const Case cases[] = {
      {"missing file", missing, "", 0, missing + ": "},
      {"unknown format", Fixtures::Get("video.mp4"), "nosuchformat", AVERROR(EINVAL),
       "Unknown input format: \"nosuchformat\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    OpenTask task;
    task.optctx.format = c.format;
    const int r = task.Open(c.file);
    if (c.result)
      EXPECT_EQ(r, c.result);
    else
      EXPECT_LT(r, 0);
    // rfind(text, 0) returns 0 only when the message starts with text, so this checks a prefix,
    // not an exact match.
    EXPECT_EQ(task.LastErrMsg().rfind(c.text, 0), 0u) << task.LastErrMsg();
    EXPECT_EQ(task.Finput_files.Count(), 0);
    EXPECT_EQ(task.Finput_streams.Count(), 0);
    // The same text must also reach the log at fatal level, not only LastErrMsg.
    EXPECT_GE(CountLogs(llFatal, c.text), 1);
  }
}

TEST_F(EngineOpenTest, AFailedInputDoesNotSpoilTheNext)
{
  OpenTask task;
  task.optctx.format = "nosuchformat";
  // A demuxer option left in place from before the failed open. The next checks show that the
  // failure clears it along with the format.
  av::av_dict_set(InOut(task.FOptions.format_opts), "video_size", "1x1", 0);
  ASSERT_LT(task.Open(Fixtures::Get("video.mp4")), 0);
  // After the failure the format name and the demuxer options are both cleared, so the second open
  // below uses no format and no leftover options.
  EXPECT_TRUE(task.optctx.format.empty());
  EXPECT_EQ(av::av_dict_count(task.FOptions.format_opts.get()), 0);
  EXPECT_EQ(task.Open(Fixtures::Get("video.mp4")), 0) << task.LastErrMsg();
}

TEST_F(EngineOpenTest, InputRecords)
{
  OpenTask task;
  // Open returns the index of the new input file, so the second input returns 1.
  ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0) << task.LastErrMsg();
  ASSERT_EQ(task.Open(Fixtures::Get("video.mp4")), 1) << task.LastErrMsg();
  ASSERT_EQ(task.Finput_files.Count(), 2);
  // Three input streams: two from av1s.mp4 and one from video.mp4. Each file's ist_index is the
  // running count of streams before it.
  ASSERT_EQ(task.Finput_streams.Count(), 3);
  EXPECT_EQ(task.Finput_files[0].ist_index, 0);
  EXPECT_EQ(task.Finput_files[0].nb_streams, 2);
  EXPECT_EQ(task.Finput_files[1].ist_index, 2);
  EXPECT_EQ(task.Finput_files[1].nb_streams, 1);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const TInputStream& ist = task.Finput_streams[i];
    EXPECT_EQ(ist.file_index, i < 2 ? 0 : 1);
    // A new input stream starts with discard set to 1, meaning unused, and needs no decoding until
    // an output stream takes it.
    EXPECT_EQ(ist.discard, 1);
    EXPECT_EQ(ist.decoding_needed, 0);
    EXPECT_EQ(ist.decoder_flushed, 0);
    EXPECT_EQ(ist.ts_scale, 1.0);
    // Each input stream gets its decoder and a decoder context at open time. The context's codec
    // is copied from the stream's parameters.
    ASSERT_NE(ist.avdec, nullptr);
    ASSERT_NE(ist.dec_ctx, nullptr);
    EXPECT_EQ(ist.dec_ctx->codec_id, ist.st->codecpar->codec_id);
    if (ist.st->codecpar->codec_type == AVMEDIA_TYPE_VIDEO) {
      EXPECT_EQ(ist.dec_ctx->width, 160);
    }
  }
  // The context is emptied after each input.
  EXPECT_EQ(task.optctx.recording_time, INT64_MAX);
}

TEST_F(EngineOpenTest, StartTimeOnAnInputWithItsOwnStart)
{
  const std::string ts = Fixtures::Get("video.ts");
  struct Case {
    int copyts;
    int64_t ss;
    int64_t itsoffset;
  };
  // Three cases: without copyts and without an offset, without copyts with a 0.25 s offset, and
  // with copyts with the same offset.
  for (const Case& c : {Case{0, 500000, 0}, Case{0, 500000, 250000}, Case{1, 500000, 250000}}) {
    SCOPED_TRACE(testing::Message() << "copyts " << c.copyts << " itsoffset " << c.itsoffset);
    OpenTask task;
    task.optctx.copy_ts = c.copyts;  // as an input's "-copyts" or "-nocopyts" leaves it
    task.optctx.start_time = c.ss;
    task.optctx.input_ts_offset = c.itsoffset;
    ASSERT_EQ(task.Open(ts), 0) << task.LastErrMsg();
    const int64_t start = task.Finput_files[0].ctx->start_time;
    ASSERT_GT(start, 0);  // the muxer's own delay
    // Without copyts the offset also takes away the seek point and the file's own start. With ss
    // 500000, itsoffset 250000 and start S, that gives 250000 - (500000 + S). With copyts only
    // itsoffset is kept.
    EXPECT_EQ(task.Finput_files[0].ts_offset, c.copyts ? c.itsoffset : c.itsoffset - (c.ss + start));
    // ss counts from the file's start, so the expected duration shrinks by it.
    EXPECT_EQ(task.FInputDuration, task.Finput_files[0].ctx->duration - c.ss);
    // The seek is used up by this input, so the context's start_time goes back to 0 for the next
    // input.
    EXPECT_EQ(task.optctx.start_time, 0);
  }
}

TEST_F(EngineOpenTest, InputDurationIsTheLongestKnown)
{
  struct Case {
    std::vector<std::string> files;
    bool known;
  };
  // Durations are 1 s and 2 s for the mp4 fixtures and unknown for nodur.mjpeg. The largest known
  // duration must win whatever the order, and a file with no duration must not lower it.
  const Case cases[] = {
      {{"av1s.mp4", "av2s.mp4"}, true},
      {{"av2s.mp4", "av1s.mp4"}, true},
      {{"av2s.mp4", "nodur.mjpeg"}, true},
      {{"nodur.mjpeg"}, false},
  };
  for (const Case& c : cases) {
    OpenTask task;
    // -1 is the value expected when no input reports a duration, as in the last case.
    int64_t longest = -1;
    for (const std::string& f : c.files) {
      ASSERT_GE(task.Open(Fixtures::Get(f)), 0) << task.LastErrMsg();
      const int64_t d = task.Finput_files.Last().ctx->duration;
      if (d != AV_NOPTS_VALUE)
        longest = std::max(longest, d);
    }
    EXPECT_EQ(task.FInputDuration, longest);
    // Only cases that include av2s.mp4 go above 1.5 s. This checks that each case tests what its
    // known flag says.
    EXPECT_EQ(longest > 1500000, c.known) << c.files[0];
  }
}

TEST_F(EngineOpenTest, CodecTagOfAnInput)
{
  const uint32_t avc1 = MKTAG('a', 'v', 'c', '1');
  struct Case {
    std::string text;
    uint32_t tag;
  };
  // Expected parses: four printable characters pack as a fourcc. "0x31637661" must give the same
  // tag as "avc1". "ab" is padded with zero bytes. "012" reads as the number 10, as an octal
  // literal would. "12ab" is not a whole number, so it packs as characters.
  for (const Case& c : {Case{"avc1", avc1}, Case{"0x31637661", avc1}, Case{"ab", MKTAG('a', 'b', 0, 0)},
                        Case{"012", 10}, Case{"12ab", MKTAG('1', '2', 'a', 'b')}}) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseCodecTag(c.text), c.tag);
    OpenTask task;
    // The tag option has the "v" specifier, so only the video stream's tag changes and the audio
    // stream keeps its own.
    task.optctx.codec_tags.push_back(Text("v", c.text));
    ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0) << task.LastErrMsg();
    for (int i = 0; i < task.Finput_streams.Count(); ++i) {
      const AVCodecParameters* par = task.Finput_streams[i].st->codecpar;
      if (par->codec_type == AVMEDIA_TYPE_VIDEO)
        EXPECT_EQ(par->codec_tag, c.tag);
      else
        EXPECT_NE(par->codec_tag, c.tag);
    }
  }
}

TEST_F(EngineOpenTest, LeftoverDemuxerOption)
{
  // The same unknown demuxer option, tried once with halting on invalid options and once without.
  for (bool halt : {true, false}) {
    SCOPED_TRACE(halt);
    OpenTask task;
    task.HaltOnInvalidOption = halt;
    av::av_dict_set(InOut(task.FOptions.format_opts), "nosuchoption", "1", 0);
    if (halt) {
      // When halting, the open throws and the input just added is rolled back. Either way the
      // message is recorded and the leftover options are cleared.
      EXPECT_THROW(task.Open(Fixtures::Get("video.mp4")), FFmpegException);
      EXPECT_EQ(task.Finput_files.Count(), 0);
      EXPECT_EQ(task.Finput_streams.Count(), 0);
    } else {
      EXPECT_EQ(task.Open(Fixtures::Get("video.mp4")), 0);
    }
    EXPECT_EQ(task.LastErrMsg(), "Option nosuchoption not found.");
    EXPECT_EQ(av::av_dict_count(task.FOptions.format_opts.get()), 0);
  }
}

TEST_F(EngineOpenTest, LoopInputOnlyForImageSequences)
{
  struct Case {
    std::string file, format;
  };
  // Three cases: an explicit image2 input, a PNG with no format given, and a video. All three must
  // open, and each must log the warning once.
  for (const Case& c : {Case{"pic.png", "image2"}, Case{"pic.png", ""}, Case{"video.mp4", ""}}) {
    SCOPED_TRACE(c.file + " " + c.format);
    ClearLogs();
    OpenTask task;
    task.ParseOptions("-loop_input");
    task.optctx.format = c.format;
    ASSERT_EQ(task.Open(Fixtures::Get(c.file)), 0) << task.LastErrMsg();
    EXPECT_EQ(task.LastErrMsg(), "");
    // The deprecated option gives only this one warning and sets no error in any case, even for an
    // input that is not an image sequence.
    EXPECT_EQ(CountLogs(llWarning, "-loop_input is deprecated, use -loop 1\r\nNote, both loop options only work with -f image2"),
              1);
  }
}

TEST_F(EngineOpenTest, LoopOutputForMuxersThatLoop)
{
  // Two containers: only the GIF muxer is expected to get the loop count. For Matroska,
  // -loop_output is dropped after its deprecation warning.
  for (const char* name : {"out.gif", "out.mkv"}) {
    SCOPED_TRACE(name);
    ClearLogs();
    OpenTask task;
    ASSERT_EQ(task.Open(Fixtures::Get("video.mp4")), 0);
    // -loop_output is parsed after the input opens, so it counts as an option of the output opened
    // next.
    task.ParseOptions("-loop_output 3");
    ASSERT_EQ(task.OpenOutputFile(out.File(name), false), 0) << task.LastErrMsg();
    // The loop count is expected in the output file's muxer options, not in the stream settings.
    const AVDictionaryEntry* loop = av::av_dict_get(task.Foutput_files[0].opts.get(), "loop", nullptr, 0);
    if (std::string(name) == "out.gif") {
      ASSERT_NE(loop, nullptr);
      EXPECT_STREQ(loop->value, "3");
    } else {
      EXPECT_EQ(loop, nullptr);
    }
    EXPECT_EQ(CountLogs(llWarning, "-loop_output is deprecated, use -loop"), 1);
  }
}

TEST_F(EngineOpenTest, UnicodeNamedInputAndDisabledStreams)
{
  // The name mixes a non-ASCII letter, a space and a colon. It is opened through UnicodeURLPrefix.
  const std::string name = out.File("ä b:c.mp4");
  std::filesystem::copy_file(Fixtures::Get("av1s.mp4"), name);
  OpenTask task;
  task.optctx.audio_disable = 1;
  // With audio_disable set, the audio stream stays listed in Finput_streams but is marked
  // AVDISCARD_ALL, so the demuxer drops its packets.
  ASSERT_EQ(task.Open(std::string(UnicodeURLPrefix) + name), 0) << task.LastErrMsg();
  ASSERT_EQ(task.Finput_streams.Count(), 2);
  for (int i = 0; i < 2; ++i) {
    const AVStream* st = task.Finput_streams[i].st;
    EXPECT_EQ(st->discard, st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO ? AVDISCARD_ALL : AVDISCARD_DEFAULT);
  }
  // Cleanup releases every opened input.
  task.Cleanup();
  EXPECT_EQ(task.Finput_files.Count(), 0);
}

TEST_F(EngineOpenTest, BeforeFindStreamInfoEvent)
{
  OpenTask task;
  AVFormatContext* seen = nullptr;
  // The handler gets the task as sender and the same format context that the input record keeps
  // afterwards.
  task.FOnBeforeFindStreamInfo = [&](void* sender, AVFormatContext* ic) {
    EXPECT_EQ(sender, &task);
    seen = ic;
  };
  ASSERT_EQ(task.Open(Fixtures::Get("video.mp4")), 0);
  EXPECT_EQ(seen, task.Finput_files[0].ctx.get());

  // A handler that raises leaves nothing open behind.
  task.FOnBeforeFindStreamInfo = [](void*, AVFormatContext*) { throw FFmpegException("refused"); };
  EXPECT_THROW(task.Open(Fixtures::Get("video.mp4")), FFmpegException);
  // The second open is undone. Only the first input and its one stream remain.
  EXPECT_EQ(task.Finput_files.Count(), 1);
  EXPECT_EQ(task.Finput_streams.Count(), 1);
}

TEST_F(EngineOpenTest, DumpAttachment)
{
  const std::string file = Fixtures::Get("attach.mkv");
  const std::string target = out.File("dumped.ttf");
  // Opens attach.mkv with one dump request for the attachment stream ("t") and returns the task's
  // message. An empty name means the name comes from the stream's filename tag.
  auto dump = [&](int overwrite, const std::string& name) {
    OpenTask task;
    task.Ffile_overwrite = overwrite;
    task.optctx.dump_attachment.push_back(Text("t", name));
    EXPECT_EQ(task.Open(file), 0) << task.LastErrMsg();
    return task.LastErrMsg();
  };
  auto content = [](const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };

  EXPECT_EQ(dump(0, target), "");
  EXPECT_EQ(content(target), "not really a font");

  // Replaces the dumped file so the next run can show whether it was overwritten.
  std::ofstream(target) << "mine";
  // Without the overwrite flag an existing target is left as it is. The open still succeeds, and
  // the skip is reported as this message and a warning.
  EXPECT_EQ(dump(0, target), "File \"" + target + "\" already exists. Ignore.");
  EXPECT_EQ(content(target), "mine");
  EXPECT_GE(CountLogs(llWarning, "already exists. Ignore."), 1);

  // With the overwrite flag the target is written again.
  EXPECT_EQ(dump(1, target), "");
  EXPECT_EQ(content(target), "not really a font");

  // Without a name the stream's tag names the file, only ever in the
  // current folder.
  const std::filesystem::path here = std::filesystem::current_path();
  std::filesystem::create_directories(out.File("work"));
  // The current folder is changed only around the dump and put back right after, since other tests
  // build paths from it.
  std::filesystem::current_path(out.File("work"));
  dump(0, "");
  std::filesystem::current_path(here);
  EXPECT_EQ(content(out.File("work/escape.ttf")), "not really a font");
  // The "../" in the tag is not followed: the file lands inside work, not in its parent.
  EXPECT_FALSE(std::filesystem::exists(out.File("escape.ttf")));

  // A write that fails is told, never taken for a dumped file.
  const std::string full = testing_support::MakeDeviceNode(out, "full");
  // MakeDeviceNode gives an empty string when no such node can be made, so this part is then
  // skipped.
  if (!full.empty()) {
    // The write error text is passed on with the stream number and path, and the open itself still
    // returns 0.
    EXPECT_EQ(dump(1, full),
              "Could not write the attachment of stream #0:1 to " + full + ": No space left on device");
    EXPECT_EQ(CountLogs(llError, "Could not write the attachment"), 1);
  }

  // A stream without extradata is passed over with a warning.
  OpenTask task;
  task.optctx.dump_attachment.push_back(Text("a", target));
  ASSERT_EQ(task.Open(Fixtures::Get("audio.wav")), 0);
  EXPECT_EQ(CountLogs(llWarning, "No extradata to dump in stream #0:0."), 1);
}

TEST_F(EngineOpenTest, NoInputAfterTheJoinOutput)
{
  OpenTask task;
  ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
  ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 1);
  // The second argument asks for a join. Two inputs are enough for the join to take effect.
  ASSERT_EQ(task.OpenOutputFile(out.File("join.mp4"), true), 0) << task.LastErrMsg();
  // Once a join output exists, adding an input throws, and the two inputs and four streams already
  // open are unchanged.
  EXPECT_THROW(task.Open(Fixtures::Get("video.mp4")), FFmpegException);
  EXPECT_EQ(task.Finput_files.Count(), 2);
  EXPECT_EQ(task.Finput_streams.Count(), 4);
}

// ---- Output streams ---------------------------------------------------------

TEST_F(EngineOpenTest, OutputStreamSettings)
{
  OpenTask task;
  ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
  TOptionsContext& o = task.optctx;
  // Every option below is set straight in the context, as the parser would leave it, before the
  // output is opened.
  o.qscale.push_back(Number("v", 10));
  o.frame_rates.push_back(Text("", "25"));
  o.frame_sizes.push_back(Text("", "320x240"));
  o.frame_pix_fmts.push_back(Text("", "yuv420p"));
  o.frame_aspect_ratios.push_back(Text("", "4:3"));
  // Two overrides separated by "/". A positive third value sets a fixed qscale, and a negative one
  // sets a quality factor of minus that value over 100: -50 gives 0.5 with qscale 0.
  o.rc_overrides.push_back(Text("", "0,100,2/101,200,-50"));
  // Times in seconds, kept in microseconds: 1 becomes 1000000 and 2.5 becomes 2500000.
  o.forced_key_frames.push_back(Text("", "1,2.5"));
  o.max_frames.push_back(Number("a", 7));
  // Two filter entries both apply to video. The test checks that the later one takes effect.
  o.filters.push_back(Text("v", "hflip"));
  o.filters.push_back(Text("", "vflip"));
  o.sample_fmts.push_back(Text("", "s16"));
  o.audio_sample_rate.push_back(Number("", 22050));
  o.audio_channels.push_back(Number("", 1));
  ASSERT_EQ(task.OpenOutputFile(out.File("out.mkv"), false), 0) << task.LastErrMsg();
  ASSERT_EQ(task.Foutput_streams.Count(), 2);

  TOutputStream& v = task.Ost(0);
  // Index 0 is the video stream and index 1 the audio stream, in the order the inputs list them.
  AVCodecContext* c = task.Settings(0);
  ASSERT_EQ(task.OutStream(0)->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(c->codec_type, AVMEDIA_TYPE_VIDEO);
  EXPECT_EQ(c->codec_id, task.OutStream(0)->codecpar->codec_id);
  EXPECT_NE(c->codec_id, AV_CODEC_ID_NONE);
  EXPECT_TRUE(c->flags & AV_CODEC_FLAG_QSCALE);
  // Fixed-quality mode stores the quantiser in lambda units: 10 times FF_QP2LAMBDA (118) is 1180.
  EXPECT_EQ(c->global_quality, 1180);
  EXPECT_EQ(v.frame_rate.num, 25);
  EXPECT_EQ(v.frame_rate.den, 1);
  EXPECT_EQ(c->width, 320);
  EXPECT_EQ(c->height, 240);
  EXPECT_EQ(c->pix_fmt, AV_PIX_FMT_YUV420P);
  EXPECT_FLOAT_EQ(v.frame_aspect_ratio, 4.0f / 3.0f);
  ASSERT_EQ(c->rc_override_count, 2);
  EXPECT_EQ(c->rc_override[0].start_frame, 0);
  EXPECT_EQ(c->rc_override[0].end_frame, 100);
  EXPECT_EQ(c->rc_override[0].qscale, 2);
  EXPECT_FLOAT_EQ(c->rc_override[0].quality_factor, 1.0f);
  EXPECT_EQ(c->rc_override[1].start_frame, 101);
  EXPECT_EQ(c->rc_override[1].end_frame, 200);
  EXPECT_EQ(c->rc_override[1].qscale, 0);
  EXPECT_FLOAT_EQ(c->rc_override[1].quality_factor, 0.5f);
  EXPECT_EQ(v.forced_kf_count, 2);
  EXPECT_EQ(v.shared->forced_kf_pts, (std::vector<int64_t>{1000000, 2500000}));
  // The frame limit was set for "a" only, so video has no limit: INT64_MAX.
  EXPECT_EQ(v.max_frames, INT64_MAX);
  EXPECT_EQ(v.avfilter, "vflip");  // the later entry wins
  // Fields that no option here touches keep their defaults. For example, -1 leaves the field order
  // to the source.
  EXPECT_EQ(v.top_field_first, -1);
  EXPECT_EQ(v.last_dts, AV_NOPTS_VALUE);
  EXPECT_EQ(c->intra_dc_precision, 0);

  TOutputStream& a = task.Ost(1);
  AVCodecContext* ac = task.Settings(1);
  EXPECT_EQ(ac->codec_type, AVMEDIA_TYPE_AUDIO);
  EXPECT_EQ(a.max_frames, 7);
  // qscale had the "v" specifier, so the audio encoder is not put in fixed-quality mode.
  EXPECT_FALSE(ac->flags & AV_CODEC_FLAG_QSCALE);
  EXPECT_EQ(ac->sample_fmt, AV_SAMPLE_FMT_S16);
  EXPECT_EQ(ac->sample_rate, 22050);
  EXPECT_EQ(ac->ch_layout.nb_channels, 1);
  EXPECT_EQ(a.rematrix_volume, 1.0f);
  // The audio output comes from stream 1 of input 0.
  EXPECT_EQ(a.source_index, task.InputStreamOf(0, 1));

  // One shared encoder record per muxer stream, owned by segment 0.
  EXPECT_EQ(task.Fshared_encoders.Count(), 2);
  EXPECT_EQ(task.Foutput_files[0].ost_index, 0);
}

TEST_F(EngineOpenTest, SameQuantAndCopy)
{
  OpenTask task;
  ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
  // With the same-quality flag, the video encoder would take its quality from the decoder. The
  // next checks show that no quality is set.
  task.Fsame_quant = 1;
  // The audio stream is copied, so it gets no encoder.
  task.optctx.codec_names.push_back(Text("a", "copy"));
  task.optctx.copy_initial_nonkeyframes.push_back(Number("v", 1));
  ASSERT_EQ(task.OpenOutputFile(out.File("out.mkv"), false), 0) << task.LastErrMsg();
  // Decoders give no picture quality: -sameq leaves the bit rate in charge.
  EXPECT_EQ(task.Settings(0)->global_quality, 0);
  EXPECT_FALSE(task.Settings(0)->flags & AV_CODEC_FLAG_QSCALE);
  EXPECT_EQ(task.Ost(0).copy_initial_nonkeyframes, 1);
  EXPECT_EQ(task.Ost(1).stream_copy, 1);
  EXPECT_EQ(task.Ost(1).shared->enc, nullptr);
}

TEST_F(EngineOpenTest, OutputStreamFailures)
{
  std::string matrix63, matrix70;
  // Builds lists of 1..63 and 1..70. One has fewer than the 64 coefficients a matrix needs, and
  // the other has more.
  for (int i = 0; i < 70; ++i) {
    const std::string coeff = (i ? "," : "") + std::to_string(i + 1);
    if (i < 63)
      matrix63 += coeff;
    matrix70 += coeff;
  }
  struct Case {
    std::function<void(TOptionsContext&)> set;
    std::string text;  // empty: accepted
  };
  // Each bad value must throw, with exactly this text, while the output is being built. An empty
  // text marks a value that must be accepted.
  const Case cases[] = {
      {[](TOptionsContext& o) { o.rc_overrides.push_back(Text("", "1,2")); }, "error parsing rc_override"},
      {[](TOptionsContext& o) { o.frame_rates.push_back(Text("", "fast")); }, "Invalid framerate value: fast"},
      {[](TOptionsContext& o) { o.frame_sizes.push_back(Text("", "big")); }, "Invalid frame size: big."},
      {[](TOptionsContext& o) { o.frame_pix_fmts.push_back(Text("", "nopix")); },
       "Unknown pixel format requested: nopix."},
      {[](TOptionsContext& o) { o.sample_fmts.push_back(Text("", "nofmt")); }, "Invalid sample format \"nofmt\""},
      {[](TOptionsContext& o) { o.codec_names.push_back(Text("v", "nosuchcodec")); },
       "Unknown encoder 'nosuchcodec'"},
      {[](TOptionsContext& o) { o.codec_names.push_back(Text("v", "aac")); }, "Invalid encoder type 'aac'"},
      {[](TOptionsContext& o) { o.bitstream_filters.push_back(Text("v", "null,nosuchbsf")); },
       "Unknown bitstream filter \"nosuchbsf\""},
      {[](TOptionsContext& o) { o.forced_key_frames.push_back(Text("", "1,x")); },
       "Invalid duration specification for force_key_frames: x"},
      {[&](TOptionsContext& o) { o.intra_matrices.push_back(Text("", matrix63)); },
       "Syntax error in matrix \"" + matrix63 + "\" at coeff 62"},
      {[&](TOptionsContext& o) { o.inter_matrices.push_back(Text("", matrix70)); }, ""},
      {[](TOptionsContext& o) { o.bitstream_filters.push_back(Text("v", "null,null")); }, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    OpenTask task;
    ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
    c.set(task.optctx);
    const std::string name = out.File("failed.mkv");
    if (c.text.empty()) {
      ASSERT_EQ(task.OpenOutputFile(name, false), 0) << task.LastErrMsg();
      continue;
    }
    try {
      // These failures come out as exceptions, unlike the failures in AFailedOutputLeavesNothing,
      // which return -1.
      task.OpenOutputFile(name, false);
      ADD_FAILURE() << "no exception";
    } catch (const std::exception& e) {
      EXPECT_EQ(std::string(e.what()), c.text);
    }
    // Rolled back: no entry, no stream records, no file, inputs unused.
    EXPECT_EQ(task.Foutput_files.Count(), 0);
    EXPECT_EQ(task.Foutput_streams.Count(), 0);
    EXPECT_EQ(task.Fshared_encoders.Count(), 0);
    EXPECT_EQ(task.Finput_streams[0].discard, 1);
    EXPECT_FALSE(std::filesystem::exists(name));
  }
}

TEST_F(EngineOpenTest, MatricesAndBitstreamFilters)
{
  std::string matrix;
  for (int i = 0; i < 70; ++i)
    matrix += (i ? "," : "") + std::to_string(i + 1);
  OpenTask task;
  ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
  task.optctx.intra_matrices.push_back(Text("", matrix));
  task.optctx.bitstream_filters.push_back(Text("v", "null"));
  ASSERT_EQ(task.OpenOutputFile(out.File("out.mkv"), false), 0) << task.LastErrMsg();
  // Only the first 64 of the 70 numbers end up in the matrix, so the last entry is 64.
  const uint16_t* m = task.Settings(0)->intra_matrix;
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m[0], 1);
  EXPECT_EQ(m[63], 64);
  // The "v" filter chain gives a filter context only to the video stream. The audio stream has
  // none.
  ASSERT_NE(task.Ost(0).shared->bsf, nullptr);
  EXPECT_STREQ(task.Ost(0).shared->bsf->filter->name, "null");
  EXPECT_EQ(task.Ost(1).shared->bsf, nullptr);
}

TEST_F(EngineOpenTest, StreamIdGoesToTheStream)
{
  OpenTask task;
  ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
  // Output stream 1 gets muxer id 33. .ts is used because that muxer keeps stream ids.
  ASSERT_EQ(task.OptStreamId(task.optctx, "streamid", "1:33"), 0);
  ASSERT_EQ(task.OpenOutputFile(out.File("out.ts"), false), 0) << task.LastErrMsg();
  EXPECT_EQ(task.OutStream(1)->id, 33);
  // The id map is cleared once the output is opened, so it does not carry over to later outputs.
  EXPECT_TRUE(task.optctx.streamid_map.empty());
}

TEST_F(EngineOpenTest, ChannelMaps)
{
  OpenTask task;
  ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
  // A muted channel for any stream, the input's channel 1 for output 0,
  // and an entry for another output file.
  task.optctx.audio_channel_maps = {{-1, -1, -1, -1, -1}, {0, 1, 1, 0, 1}, {0, 1, 0, 1, -1}};
  ASSERT_EQ(task.OpenOutputFile(out.File("out.mkv"), false), 0) << task.LastErrMsg();
  const TOutputStream& a = task.Ost(1);
  // Only the audio output gets a map: a muted first channel (-1) and input channel 1 second. The
  // entry for the other output is skipped.
  ASSERT_EQ(a.audio_channels_mapped, 2);
  EXPECT_EQ(a.audio_channels_map[0], -1);
  EXPECT_EQ(a.audio_channels_map[1], 1);
  EXPECT_EQ(task.Ost(0).audio_channels_mapped, 0);

  OpenTask full;
  ASSERT_EQ(full.Open(Fixtures::Get("av1s.mp4")), 0);
  // Seventeen entries are more than one stream's channel map can hold. The error names output 0,
  // stream 1.
  full.optctx.audio_channel_maps.assign(17, {-1, -1, -1, -1, -1});
  try {
    full.OpenOutputFile(out.File("full.mkv"), false);
    ADD_FAILURE() << "no exception";
  } catch (const FFmpegException& e) {
    EXPECT_STREQ(e.what(), "Max channel mapping for output 0.1 reached");
  }
}

TEST_F(EngineOpenTest, DataStreamsAreCopiedOnly)
{
  OpenTask task;
  ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
  AVFormatContext* oc = nullptr;
  ASSERT_GE(av::avformat_alloc_output_context2(&oc, nullptr, nullptr, out.File("d.mkv").c_str()), 0);
  try {
    // This calls the stream builder directly on a context the test made, without opening a whole
    // output.
    task.NewDataStream(task.optctx, oc);
    ADD_FAILURE() << "no exception";
  } catch (const FFmpegException& e) {
    EXPECT_STREQ(e.what(), "Data stream encoding not supported yet (only streamcopy)");
  }
  task.optctx.codec_names.push_back(Text("", "copy"));
  // With codec "copy" the same call succeeds and gives a copied stream.
  EXPECT_EQ(task.NewDataStream(task.optctx, oc)->stream_copy, 1);
  // The task's records are cleared before the context they were made in is freed.
  task.Cleanup();
  av::avformat_free_context(oc);
}

// ---- Output opening -----------------------------------------------------------

TEST_F(EngineOpenTest, AutomaticSelectionTakesTheLargestVideoAndTheFirstOfEqualAudio)
{
  OpenTask task;
  // Video 0 is 160x120 and video 1 is 320x240. Audio 2 and 3 are stereo and audio 4 is mono.
  ASSERT_EQ(task.Open(Fixtures::Get("multi.mkv")), 0) << task.LastErrMsg();
  ASSERT_EQ(task.OpenOutputFile(out.File("out.mkv"), false), 0) << task.LastErrMsg();
  ASSERT_EQ(task.Foutput_streams.Count(), 2);
  // With no maps, the largest picture is chosen among video streams. Among audio streams the first
  // with the most channels wins, so stereo track 2 beats stereo track 3 and the mono track.
  EXPECT_EQ(task.Ost(0).source_index, 1);  // 320x240
  EXPECT_EQ(task.Ost(1).source_index, 2);  // the first stereo track
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(task.Ost(i).sync_ist, &task.Finput_streams[task.Ost(i).source_index]);
  for (int i = 0; i < task.Finput_streams.Count(); ++i)
    EXPECT_EQ(task.Finput_streams[i].discard, i == 1 || i == 2 ? 0 : 1) << i;
}

TEST_F(EngineOpenTest, DisabledKindsAndAudioOnlyContainers)
{
  struct Case {
    std::string name;
    int vn, an;
    std::vector<AVMediaType> kinds;
  };
  // -vn and -an remove one kind each. The WAV muxer takes audio only, so video is left out there
  // without any option.
  const Case cases[] = {
      {"out.mkv", 1, 0, {AVMEDIA_TYPE_AUDIO}},
      {"out.mkv", 0, 1, {AVMEDIA_TYPE_VIDEO}},
      {"out.wav", 0, 0, {AVMEDIA_TYPE_AUDIO}},
  };
  for (const Case& c : cases) {
    OpenTask task;
    ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
    task.optctx.video_disable = c.vn;
    task.optctx.audio_disable = c.an;
    ASSERT_EQ(task.OpenOutputFile(out.File(c.name), false), 0) << task.LastErrMsg();
    ASSERT_EQ(task.Foutput_streams.Count(), int(c.kinds.size()));
    for (size_t i = 0; i < c.kinds.size(); ++i)
      EXPECT_EQ(task.OutStream(int(i))->codecpar->codec_type, c.kinds[i]);
  }
}

TEST_F(EngineOpenTest, OutputDurationFollowsTheLimit)
{
  OpenTask task;
  ASSERT_EQ(task.Open(Fixtures::Get("nodur.mjpeg")), 0);
  // No input gives a duration, so no duration is known before an output sets a limit.
  EXPECT_EQ(task.OutputDuration(), -1);
  // The 20 s limit in microseconds becomes both the output's recording time and OutputDuration.
  task.optctx.recording_time = 20000000;
  task.optctx.start_time = 0;
  ASSERT_EQ(task.OpenOutputFile(out.File("out.mkv"), false), 0) << task.LastErrMsg();
  EXPECT_EQ(task.OutputDuration(), 20000000);
  EXPECT_EQ(task.Foutput_files[0].recording_time, 20000000);
  // SetupJoin on an output that is not a join returns 0 and leaves the duration as it was.
  EXPECT_EQ(task.SetupJoin(), 0);  // no join: nothing changes
  EXPECT_EQ(task.OutputDuration(), 20000000);
}

TEST_F(EngineOpenTest, MuxerSettingsAndMetadata)
{
  OpenTask task;
  ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
  // Preload is given in seconds. 0.5 s is stored as 500000 microseconds in the muxer options.
  task.optctx.mux_preload = 0.5f;
  task.optctx.metadata.push_back(Text("", "title=joined"));
  task.optctx.metadata.push_back(Text("s:0", "language=fra"));
  // A key with an empty value removes that entry from the file's metadata.
  task.optctx.metadata.push_back(Text("", "encoder="));
  ASSERT_EQ(task.OpenOutputFile(out.File("out.mkv"), false), 0) << task.LastErrMsg();
  const TOutputFile& of = task.Foutput_files[0];
  const AVDictionaryEntry* preload = av::av_dict_get(of.opts.get(), "preload", nullptr, 0);
  ASSERT_NE(preload, nullptr);
  EXPECT_STREQ(preload->value, "500000");
  EXPECT_EQ(of.ctx->max_delay, 700000);
  // The file is made when the run starts, not here.
  EXPECT_EQ(of.final_path, out.File("out.mkv"));
  EXPECT_FALSE(std::filesystem::exists(out.File("out.mkv")));
  const AVDictionaryEntry* title = av::av_dict_get(of.ctx->metadata, "title", nullptr, 0);
  ASSERT_NE(title, nullptr);
  EXPECT_STREQ(title->value, "joined");
  EXPECT_EQ(av::av_dict_get(of.ctx->metadata, "encoder", nullptr, 0), nullptr);
  const AVDictionaryEntry* lang = av::av_dict_get(task.OutStream(0)->metadata, "language", nullptr, 0);
  ASSERT_NE(lang, nullptr);
  EXPECT_STREQ(lang->value, "fra");
}

TEST_F(EngineOpenTest, AFailedOutputLeavesNothing)
{
  struct Case {
    std::function<void(TOptionsContext&)> set;
    std::string text;
  };
  // Each setting must make OpenOutputFile return -1 with exactly this message, rather than throw.
  const Case cases[] = {
      {[](TOptionsContext& o) { o.metadata.push_back(Text("", "nokey")); },
       "No \"=\" character in metadata string nokey."},
      {[](TOptionsContext& o) { o.metadata.push_back(Text("s:5", "a=b")); },
       "Invalid stream index 5 in metadata specifier."},
      {[](TOptionsContext& o) { o.metadata.push_back(Text("x", "a=b")); }, "Invalid metadata type x."},
      {[](TOptionsContext& o) { o.chapters_input_file = 3; }, "Invalid input file index 3 in chapter mapping."},
      {[](TOptionsContext& o) { o.meta_data_maps.push_back({TMetadataMap{0, 'g', 0}, TMetadataMap{4, 'g', 0}}); },
       "Invalid input file index 4 while processing metadata maps"},
      {[](TOptionsContext& o) { o.meta_data_maps.push_back({TMetadataMap{0, 'g', 0}, TMetadataMap{0, 's', 9}}); },
       "Invalid stream index 9 while processing metadata maps"},
      {[&](TOptionsContext& o) { o.attachments.push_back(out.File("none.png")); },
       "Could not open attachment file " + out.File("none.png") + "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    OpenTask task;
    ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
    const int64_t duration = task.OutputDuration();
    c.set(task.optctx);
    // A limit is set as well, to show that a failed output does not change OutputDuration.
    task.optctx.recording_time = 5000000;
    const std::string name = out.File("failed.mkv");
    EXPECT_EQ(task.OpenOutputFile(name, false), -1);
    EXPECT_EQ(task.OutputDuration(), duration);
    EXPECT_EQ(task.LastErrMsg(), c.text);
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_EQ(task.Foutput_files.Count(), 0);
    EXPECT_EQ(task.Foutput_streams.Count(), 0);
    EXPECT_EQ(task.Fshared_encoders.Count(), 0);
    // The input stream is marked unused again, so a later output makes its choice afresh.
    EXPECT_EQ(task.Finput_streams[0].discard, 1);
    // The context was emptied: the next output opens cleanly.
    EXPECT_EQ(task.OpenOutputFile(out.File("next.mkv"), false), 0) << task.LastErrMsg();
    EXPECT_EQ(task.Foutput_streams.Count(), 2);
    task.Cleanup();
  }
}

TEST_F(EngineOpenTest, OutputOpenFailures)
{
  OpenTask task;
  ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
  task.optctx.format = "nosuchmuxer";
  // Both failures return -1 with a message that starts with the path and ": ". The second also
  // shows that a missing parent folder is caught when the output is opened.
  EXPECT_EQ(task.OpenOutputFile(out.File("x.mkv"), false), -1);
  EXPECT_EQ(task.LastErrMsg().rfind(out.File("x.mkv") + ": ", 0), 0u) << task.LastErrMsg();

  const std::string inMissingFolder = out.File("no/such/folder/x.mkv");
  EXPECT_EQ(task.OpenOutputFile(inMissingFolder, false), -1);
  EXPECT_EQ(task.LastErrMsg().rfind(inMissingFolder + ": ", 0), 0u) << task.LastErrMsg();
  EXPECT_EQ(task.Foutput_files.Count(), 0);
}

TEST_F(EngineOpenTest, UnicodeNamedOutput)
{
  OpenTask task;
  ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
  const std::string name = out.File("ü 1:2.mkv");
  ASSERT_EQ(task.OpenOutputFile(std::string(UnicodeURLPrefix) + name, false), 0) << task.LastErrMsg();
  EXPECT_EQ(task.Foutput_files[0].final_path, name);
  EXPECT_FALSE(std::filesystem::exists(name));  // made when the run starts
  task.Cleanup();
  EXPECT_FALSE(std::filesystem::exists(name));
}

TEST_F(EngineOpenTest, Attachments)
{
  // Names relative to the current folder, so a name without "/" can be tried.
  struct Restore {
    // Puts the current folder back even when an assertion below ends the test early.
    std::filesystem::path here = std::filesystem::current_path();
    ~Restore() { std::filesystem::current_path(here); }
  } restore;
  std::filesystem::current_path(out.Path());
  std::filesystem::create_directories("dir");
  // The name contains a backslash. The stored name drops everything up to it, just as it drops
  // "dir/" from the second file.
  std::ofstream("pics\\a.jpg") << "jpeg bytes";
  std::ofstream("dir/b.png") << "png";
  // An empty file, which is refused below because its size could not be read.
  std::ofstream("empty.bin");

  OpenTask task;
  const bool opened = task.Open(Fixtures::Get("video.mp4")) == 0;
  task.optctx.attachments = {"pics\\a.jpg", "dir/b.png"};
  // Relative names are resolved against out, which is now the current folder.
  const int r = task.OpenOutputFile("out.mkv", false);

  OpenTask empty;
  const bool opened2 = empty.Open(Fixtures::Get("video.mp4")) == 0;
  empty.optctx.attachments = {"empty.bin"};
  const int r2 = empty.OpenOutputFile("out2.mkv", false);

  // All results are checked only after both tasks have run.
  ASSERT_TRUE(opened && opened2);
  ASSERT_EQ(r, 0) << task.LastErrMsg();
  // Video plus two attachment streams. The attachments come from files, so they have no input
  // stream and are not copied.
  ASSERT_EQ(task.Foutput_streams.Count(), 3);
  struct Expect {
    const char* stored;
    const char* mime;
    std::string data;
  };
  // The MIME type comes from the file extension, and the file's bytes become the stream's
  // extradata.
  const Expect expect[] = {{"a.jpg", "image/jpeg", "jpeg bytes"}, {"b.png", "image/png", "png"}};
  for (int i = 0; i < 2; ++i) {
    const TOutputStream& ost = task.Ost(1 + i);
    const AVStream* st = task.OutStream(1 + i);
    EXPECT_EQ(st->codecpar->codec_type, AVMEDIA_TYPE_ATTACHMENT);
    EXPECT_EQ(ost.source_index, -1);
    EXPECT_EQ(ost.stream_copy, 0);
    EXPECT_STREQ(av::av_dict_get(st->metadata, "filename", nullptr, 0)->value, expect[i].stored);
    EXPECT_STREQ(av::av_dict_get(st->metadata, "mimetype", nullptr, 0)->value, expect[i].mime);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(st->codecpar->extradata), st->codecpar->extradata_size),
              expect[i].data);
  }
  EXPECT_EQ(r2, -1);
  EXPECT_EQ(empty.LastErrMsg(), "Could not get size of the attachment empty.bin.");
}

TEST_F(EngineOpenTest, ChaptersFollowStartAndLimit)
{
  struct Case {
    int64_t ss, t;
    bool manual;
    std::vector<std::pair<int64_t, int64_t>> chapters;  // ms
    std::vector<std::string> titles;
  };
  // Chapters in ms are one 0–1000, two 1000–2000, three 2000–3000. With ss 1.5 s and t 1 s the
  // window is 1500–2500. Chapter one falls outside, two is clipped to 1500–2000, three to
  // 2000–2500, and both shift by -1500 to 0–500 and 500–1000.
  const Case cases[] = {
      {0, INT64_MAX, false, {{0, 1000}, {1000, 2000}, {2000, 3000}}, {"one", "two", "three"}},
      {1500000, 1000000, false, {{0, 500}, {500, 1000}}, {"two", "three"}},
      {0, 1500000, false, {{0, 1000}, {1000, 1500}}, {"one", "two"}},
      {500000, INT64_MAX, true, {{0, 500}, {500, 1500}, {1500, 2500}}, {"", "", ""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "ss " << c.ss << " t " << c.t);
    OpenTask task;
    ASSERT_EQ(task.Open(Fixtures::Get("chapters.mkv")), 0) << task.LastErrMsg();
    // All three chapters from the ffmetadata file must reach the input before the output can be
    // checked.
    ASSERT_EQ(task.Finput_files[0].ctx->nb_chapters, 3u);
    task.optctx.start_time = c.ss;
    task.optctx.recording_time = c.t;
    task.optctx.metadata_chapters_manual = c.manual;
    ASSERT_EQ(task.OpenOutputFile(out.File("out.mkv"), false), 0) << task.LastErrMsg();
    const AVFormatContext* oc = task.Foutput_files[0].ctx;
    ASSERT_EQ(oc->nb_chapters, c.chapters.size());
    for (size_t i = 0; i < c.chapters.size(); ++i) {
      const AVChapter* ch = oc->chapters[i];
      const AVRational ms = {1, 1000};
      EXPECT_EQ(av::av_rescale_q(ch->start, ch->time_base, ms), c.chapters[i].first) << i;
      EXPECT_EQ(av::av_rescale_q(ch->end, ch->time_base, ms), c.chapters[i].second) << i;
      const AVDictionaryEntry* title = av::av_dict_get(ch->metadata, "title", nullptr, 0);
      EXPECT_EQ(title ? std::string(title->value) : std::string(), c.titles[i]) << i;
    }
  }
}

// ---- Option strings that need opened inputs ------------------------------------

TEST_F(EngineOpenTest, OptionStringsReachTheStreams)
{
  OpenTask task;
  ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
  // The same settings as in the tests above, given as one option string instead of being set
  // straight in the context. The expected results are the same.
  task.ParseOptions("-streamid 0:33 -q:v 10 -rc_override 0,100,2/101,200,-50 -force_key_frames 1,2.5");
  ASSERT_EQ(task.OpenOutputFile(out.File("out.ts"), false), 0) << task.LastErrMsg();
  EXPECT_EQ(task.OutStream(0)->id, 33);
  EXPECT_EQ(task.Settings(0)->global_quality, 1180);
  EXPECT_EQ(task.Settings(0)->rc_override_count, 2);
  EXPECT_EQ(task.Ost(0).shared->forced_kf_pts, (std::vector<int64_t>{1000000, 2500000}));
  EXPECT_EQ(task.Ost(0).forced_kf_count, 2);
  // -q:v affects only video, so audio stream 1 keeps global_quality 0.
  EXPECT_EQ(task.Settings(1)->global_quality, 0);
}

TEST_F(EngineOpenTest, StreamMapsByOption)
{
  struct Case {
    const char* options;
    std::vector<int> sources;  // input stream of each output stream
  };
  // Sources are multi.mkv stream indices. "0:v" takes both videos. A negative map removes the
  // audio that "0" added. "0:a:1" is the second audio track, stream 3. -an drops audio even after
  // "-map 0".
  const Case cases[] = {
      {"-map 0:v", {0, 1}},
      {"-map 0 -map -0:a", {0, 1}},
      {"-map 0:a:1 -map 0:v:0", {3, 0}},
      {"-map 0 -an", {0, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.options);
    OpenTask task;
    ASSERT_EQ(task.Open(Fixtures::Get("multi.mkv")), 0) << task.LastErrMsg();
    task.ParseOptions(c.options);
    ASSERT_EQ(task.OpenOutputFile(out.File("out.mkv"), false), 0) << task.LastErrMsg();
    ASSERT_EQ(task.Foutput_streams.Count(), int(c.sources.size()));
    for (size_t i = 0; i < c.sources.size(); ++i) {
      EXPECT_EQ(task.Ost(int(i)).source_index, c.sources[i]) << i;
      // Every mapped input is marked used.
      EXPECT_EQ(task.Finput_streams[c.sources[i]].discard, 0);
    }
  }
}

TEST_F(EngineOpenTest, ChannelMapsByOption)
{
  OpenTask task;
  ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
  // A muted channel, then channel 1 of input stream 0.1. The result matches the earlier
  // ChannelMaps test.
  task.ParseOptions("-map_channel -1 -map_channel 0.1.1");
  ASSERT_EQ(task.OpenOutputFile(out.File("out.mkv"), false), 0) << task.LastErrMsg();
  ASSERT_EQ(task.Ost(1).audio_channels_mapped, 2);
  EXPECT_EQ(task.Ost(1).audio_channels_map[0], -1);
  EXPECT_EQ(task.Ost(1).audio_channels_map[1], 1);

  OpenTask invalid;
  ASSERT_EQ(invalid.Open(Fixtures::Get("av1s.mp4")), 0);
  try {
    // The stereo stream has channels 0 and 1 only, so channel 5 is refused while the option string
    // is parsed, before any output exists.
    invalid.ParseOptions("-map_channel 0.1.5");
    ADD_FAILURE() << "no exception";
  } catch (const FFmpegException& e) {
    EXPECT_STREQ(e.what(), "mapchan: invalid audio channel #0.1.5");
  }
}

TEST_F(EngineOpenTest, TargetAssumesTheNormOfTheInput)
{
  OpenTask task;
  ASSERT_EQ(task.Open(Fixtures::Get("ntsc.mp4")), 0);
  // The input's 30000/1001 rate picks the NTSC form of the target. This is logged when the option
  // is parsed.
  task.ParseOptions("-target dvd");
  EXPECT_EQ(CountLogs(llInfo, "Assuming NTSC for target."), 1);
  ASSERT_EQ(task.OpenOutputFile(out.File("out.mpg"), false), 0) << task.LastErrMsg();
  // The target sets the muxer, the codec, the 720x480 size and the NTSC frame rate.
  EXPECT_STREQ(task.Foutput_files[0].ctx->oformat->name, "dvd");
  AVCodecContext* c = task.Settings(0);
  EXPECT_EQ(c->codec_id, AV_CODEC_ID_MPEG2VIDEO);
  EXPECT_EQ(c->width, 720);
  EXPECT_EQ(c->height, 480);
  EXPECT_EQ(task.Ost(0).frame_rate.num, 30000);
  EXPECT_EQ(task.Ost(0).frame_rate.den, 1001);
}

// ---- The join ---------------------------------------------------------------

TEST_F(EngineOpenTest, JoinOfThreeInputs)
{
  OpenTask task;
  // Inputs are av1s, av2s and av1s, so each input has one video and one audio stream and the
  // middle one runs for 2 s.
  for (int k = 0; k < 3; ++k)
    ASSERT_EQ(task.Open(Fixtures::Get(k == 1 ? "av2s.mp4" : "av1s.mp4")), k) << task.LastErrMsg();
  // The join output is opened first. Its segments are made only by SetupJoin.
  ASSERT_EQ(task.OpenOutputFile(out.File("join.mkv"), true), 0) << task.LastErrMsg();
  EXPECT_TRUE(task.FJoinMode);
  ASSERT_EQ(task.SetupJoin(), 0) << task.LastErrMsg();

  // N is the number of muxer streams that each segment repeats.
  const int N = 2;
  EXPECT_EQ(task.Fnb_output_streams_join, N);
  ASSERT_EQ(task.Foutput_files.Count(), 3);
  // One output-file entry and N stream entries per input, but only N shared records, since all
  // segments feed the same muxer streams.
  ASSERT_EQ(task.Foutput_streams.Count(), 3 * N);
  EXPECT_EQ(task.Fshared_encoders.Count(), N);
  for (int k = 0; k < 3; ++k) {
    const TOutputFile& entry = task.Foutput_files[k];
    // Every segment entry points to segment 0's context and options, and its streams start at k*N.
    EXPECT_EQ(entry.ctx, task.Foutput_files[0].ctx);
    EXPECT_EQ(entry.opts, task.Foutput_files[0].opts);
    EXPECT_EQ(entry.ost_index, k * N);
    for (int i = 0; i < N; ++i) {
      SCOPED_TRACE(testing::Message() << "segment " << k << " stream " << i);
      const TOutputStream& ost = task.Ost(k * N + i);
      EXPECT_EQ(ost.file_index, k);
      EXPECT_EQ(ost.index, i);
      // Segment k's stream i uses the shared record of segment 0's stream i. Its source is the
      // stream of the same kind in input k, which is also its sync source and is marked used.
      EXPECT_EQ(ost.shared, task.Ost(i).shared);
      ASSERT_GE(ost.source_index, 0);
      const TInputStream& ist = task.Finput_streams[ost.source_index];
      EXPECT_EQ(ist.file_index, k);
      EXPECT_EQ(ist.st->codecpar->codec_type, ost.shared->st->codecpar->codec_type);
      EXPECT_EQ(ost.sync_ist, &ist);
      EXPECT_EQ(ist.discard, 0);
    }
  }
  // The join's duration is the sum of its inputs: 1 s + 2 s + 1 s.
  const int64_t total = task.Finput_files[0].ctx->duration + task.Finput_files[1].ctx->duration +
                        task.Finput_files[2].ctx->duration;
  EXPECT_EQ(task.OutputDuration(), total);
  EXPECT_EQ(task.optctx.recording_time, INT64_MAX);  // emptied
}

TEST_F(EngineOpenTest, JoinWithInputsOfOtherKinds)
{
  // Input 1 has no audio: its segment's audio stays unbound and syncs to
  // nothing.
  {
    OpenTask task;
    for (const char* f : {"av1s.mp4", "video.mp4", "av1s.mp4"})
      ASSERT_GE(task.Open(Fixtures::Get(f)), 0);
    ASSERT_EQ(task.OpenOutputFile(out.File("join.mkv"), true), 0) << task.LastErrMsg();
    ASSERT_EQ(task.SetupJoin(), 0) << task.LastErrMsg();
    ASSERT_EQ(task.Foutput_streams.Count(), 6);
    // Stream 2 is segment 1's video, taken from input 1. Stream 3 is its audio, which has no
    // source or sync stream since video.mp4 has no audio.
    EXPECT_EQ(task.Ost(2).source_index, task.InputStreamOf(1, 0));
    EXPECT_EQ(task.Ost(3).source_index, -1);
    EXPECT_EQ(task.Ost(3).sync_ist, nullptr);
    // Segment 2 binds its audio, stream 5, to input 2's audio stream again.
    EXPECT_EQ(task.Ost(5).source_index, task.InputStreamOf(2, 1));
  }
  // Input 0 has no audio: the output still has audio, from input 1 on; the
  // first segment's audio stays unbound and is filled.
  {
    OpenTask task;
    for (const char* f : {"video.mp4", "av1s.mp4"})
      ASSERT_GE(task.Open(Fixtures::Get(f)), 0);
    ASSERT_EQ(task.OpenOutputFile(out.File("join.mkv"), true), 0) << task.LastErrMsg();
    ASSERT_EQ(task.SetupJoin(), 0) << task.LastErrMsg();
    // The muxer streams come from all inputs, not only the first, so audio is present even though
    // input 0 has only video.
    ASSERT_EQ(task.Foutput_streams.Count(), 4);
    EXPECT_EQ(task.Ost(0).shared->st->codecpar->codec_type, AVMEDIA_TYPE_VIDEO);
    EXPECT_EQ(task.Ost(1).shared->st->codecpar->codec_type, AVMEDIA_TYPE_AUDIO);
    EXPECT_EQ(task.Ost(1).source_index, -1);
    EXPECT_EQ(task.Ost(2).source_index, task.InputStreamOf(1, 0));
    EXPECT_EQ(task.Ost(3).source_index, task.InputStreamOf(1, 1));
    // The audio of input 1 is marked used even though segment 0 has no audio to bind.
    EXPECT_EQ(task.Finput_streams[task.InputStreamOf(1, 1)].discard, 0);
  }
  // Inputs of one kind each: the output has both kinds, each segment feeds
  // one of them.
  {
    OpenTask task;
    for (const char* f : {"video.mp4", "audio.wav"})
      ASSERT_GE(task.Open(Fixtures::Get(f)), 0);
    ASSERT_EQ(task.OpenOutputFile(out.File("join.mkv"), true), 0) << task.LastErrMsg();
    ASSERT_EQ(task.SetupJoin(), 0) << task.LastErrMsg();
    // Four entries, as video.mp4 gives only video and audio.wav only audio. Each segment binds the
    // one kind its input has and leaves the other at -1.
    ASSERT_EQ(task.Foutput_streams.Count(), 4);
    EXPECT_EQ(task.Ost(0).source_index, task.InputStreamOf(0, 0));
    EXPECT_EQ(task.Ost(1).source_index, -1);
    EXPECT_EQ(task.Ost(2).source_index, -1);
    EXPECT_EQ(task.Ost(3).source_index, task.InputStreamOf(1, 0));
  }
}

TEST_F(EngineOpenTest, JoinByMaps)
{
  OpenTask task;
  for (int k = 0; k < 3; ++k)
    ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), k);
  // Audio only, from each input in turn.
  for (int k = 0; k < 3; ++k)
    task.optctx.stream_maps.push_back({0, k, 1, k, 1});
  ASSERT_EQ(task.OpenOutputFile(out.File("join.mkv"), true), 0) << task.LastErrMsg();
  ASSERT_EQ(task.SetupJoin(), 0) << task.LastErrMsg();
  // One muxer stream times three segments. Each segment's entry belongs to file entry k.
  ASSERT_EQ(task.Foutput_streams.Count(), 3);
  for (int k = 0; k < 3; ++k) {
    EXPECT_EQ(task.Ost(k).source_index, task.InputStreamOf(k, 1));
    EXPECT_EQ(task.Ost(k).file_index, k);
  }
}

// The join's total: the sum of the inputs' known durations, at most its "-t".
TEST_F(EngineOpenTest, JoinDurationSumsTheKnownInputs)
{
  // A sentinel: the expected value is the sum the loop works out, not a fixed number.
  constexpr int64_t Sum = -2;  // the sum of the known durations
  struct Case {
    std::vector<std::string> files;
    int64_t recordingTime;
    int64_t expected;
  };
  const std::vector<std::string> some = {"av1s.mp4", "nodur.mjpeg", "av2s.mp4"};
  const std::vector<std::string> none = {"nodur.mjpeg", "nodur.mjpeg"};
  // some is 1 s + unknown + 2 s. A 1 s limit caps the 3 s sum. A 60 s limit does not. With no
  // known duration a limit gives the total on its own, and with no limit the total is -1. A limit
  // of 0 is expected to give -1.
  for (const Case& c : {Case{some, INT64_MAX, Sum}, Case{none, INT64_MAX, -1}, Case{some, 1000000, 1000000},
                        Case{some, 60000000, Sum}, Case{none, 1000000, 1000000}, Case{some, 0, -1}}) {
    SCOPED_TRACE(testing::Message() << c.files.size() << " inputs, -t " << c.recordingTime);
    OpenTask task;
    int64_t sum = 0;
    for (const std::string& f : c.files) {
      ASSERT_GE(task.Open(Fixtures::Get(f)), 0);
      const int64_t d = task.Finput_files.Last().ctx->duration;
      // Inputs with no duration add nothing to the sum.
      sum += d == AV_NOPTS_VALUE ? 0 : d;
    }
    task.optctx.recording_time = c.recordingTime;
    ASSERT_EQ(task.OpenOutputFile(out.File("join.mkv"), true), 0) << task.LastErrMsg();
    ASSERT_EQ(task.SetupJoin(), 0) << task.LastErrMsg();
    EXPECT_EQ(task.OutputDuration(), c.expected == Sum ? sum : c.expected);
  }
}

TEST_F(EngineOpenTest, OnlyOneJoinOutput)
{
  struct Case {
    const char* what;
    bool firstJoin, secondJoin;
  };
  // A second output is refused in every case where either of the two outputs is a join, with the
  // same message.
  for (const Case& c : {Case{"output after a join", true, false}, Case{"join after an output", false, true},
                        Case{"join after a join", true, true}}) {
    SCOPED_TRACE(c.what);
    OpenTask task;
    ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 0);
    ASSERT_EQ(task.Open(Fixtures::Get("av1s.mp4")), 1);
    ASSERT_EQ(task.OpenOutputFile(out.File("first.mkv"), c.firstJoin), 0) << task.LastErrMsg();
    if (c.firstJoin) {
      ASSERT_EQ(task.SetupJoin(), 0);
    }
    // The count is taken after SetupJoin, so for a join it includes the segment entries. The
    // refusal must leave them all in place.
    const int files = task.Foutput_files.Count();
    EXPECT_EQ(task.OpenOutputFile(out.File("second.mkv"), c.secondJoin), -1);
    EXPECT_EQ(task.LastErrMsg(), "Cannot join more than one output file.");
    EXPECT_EQ(task.Foutput_files.Count(), files);
    EXPECT_FALSE(std::filesystem::exists(out.File("second.mkv")));
  }

  // A join flag with one input is a plain output.
  OpenTask single;
  ASSERT_EQ(single.Open(Fixtures::Get("av1s.mp4")), 0);
  // One input cannot be joined, so the join flag is ignored. SetupJoin then adds no segment
  // entries.
  ASSERT_EQ(single.OpenOutputFile(out.File("single.mkv"), true), 0);
  EXPECT_FALSE(single.FJoinMode);
  EXPECT_EQ(single.SetupJoin(), 0);
  EXPECT_EQ(single.Foutput_files.Count(), 1);
}

}  // namespace
