// The decoder component's file opening and file information, on small files
// made with the ffmpeg tool; ffprobe is the independent witness.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <regex>
#include <thread>

#include "binding/FFLoader.h"
#include "binding/FFLog.h"
#include "binding/MyUtils.h"
#include "decoder/Decoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// Reaches the protected state the tests look at.
class TestDecoder : public TFFDecoder {
 public:
  using TCustomDecoder::FLastRead;
  using TCustomDecoder::FOptions;
};

// One captured log call, kept as passed. The sender pointer lets a test pick out the lines of one
// decoder even when other objects log at the same time.
struct LogLine {
  void* sender;
  uint64_t thread;
  TLogLevel level;
  std::string msg;
};

// Collects the global logger's lines while alive.
class LogCapture {
 public:
  // Sets the level to llInfo so that info lines, such as the read time-out notice, reach the
  // handler. The lambda captures this, so the handler has to be removed before the object goes
  // away, which the destructor does.
  LogCapture()
  {
    GlobalLogger()->SetLogLevel(llInfo);
    GlobalLogger()->SetOnLog([this](void* sender, uint64_t thread, TLogLevel level, const std::string& msg) {
      // Loads can run on a worker thread and log from there, so every access to lines_ goes
      // through the mutex.
      std::lock_guard<std::mutex> guard(lock_);
      lines_.push_back({sender, thread, level, msg});
    });
  }
  // Detaches the handler so that no later log line reaches a destroyed capture.
  ~LogCapture() { GlobalLogger()->SetOnLog(nullptr); }
  // Returns a copy of the matching lines, taken under the lock, so the caller can walk through it
  // while other threads keep logging.
  std::vector<LogLine> From(void* sender)
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<LogLine> found;
    for (const LogLine& l : lines_)
      if (l.sender == sender)
        found.push_back(l);
    return found;
  }
  // Needs an exact match of both the level and the whole message. It takes no lock itself because
  // From already holds lock_ for the copy, and std::mutex cannot be locked twice by one thread.
  bool Has(void* sender, TLogLevel level, const std::string& msg)
  {
    for (const LogLine& l : From(sender))
      if (l.level == level && l.msg == msg)
        return true;
    return false;
  }
  // Tests call this before each step, so that Has can only match a line written by that step.
  void Clear()
  {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }

 private:
  std::mutex lock_;
  std::vector<LogLine> lines_;
};

// Splits on CR LF only, so a bare "\n" stays inside its line. For example, "a\r\nb\r\n" gives
// {"a", "b"}, and empty text gives no lines. A trailing piece that has no CR LF fails the test and
// is dropped.
std::vector<std::string> Lines(const std::string& text)
{
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    const size_t end = text.find("\r\n", start);
    EXPECT_NE(end, std::string::npos) << "every line ends in CR LF";
    // Without the break, npos + 2 would wrap around to 1 and the loop would start reading the text
    // over again.
    if (end == std::string::npos)
      break;
    lines.push_back(text.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// Index of the first line matching pattern at or after from; -1 when none.
int FindLine(const std::vector<std::string>& lines, const std::string& pattern, int from = 0)
{
  // regex_match must match the whole line, so patterns end in ".*" wherever the rest of the line
  // may vary. For example, "Program 1 " matches only a line that is exactly those words with the
  // trailing space. Passing from lets callers require that lines come in a given order.
  const std::regex re(pattern);
  for (int i = from; i < int(lines.size()); ++i)
    if (std::regex_match(lines[size_t(i)], re))
      return i;
  return -1;
}

// Builds the full text, with plain newlines, for failure messages.
std::string Joined(const std::vector<std::string>& lines)
{
  std::string text;
  for (const auto& l : lines)
    text += l + "\n";
  return text;
}

// Called by FixtureSet with a fixture name and the path to write. The media fixtures last 1 s at
// 10 pictures a second, 160x120, where they have video. Helper files are written next to the
// target path and used as extra inputs.
void MakeFixture(const std::string& name, const std::string& path)
{
  const std::string video = "-f lavfi -i testsrc=size=160x120:rate=10:duration=1 ";
  const std::string sine = "-f lavfi -i sine=frequency=440:duration=1 ";
  if (name == "a.mp4") {
    MakeMedia(video + sine + "-c:v libx264 -pix_fmt yuv420p -c:a aac", path);
  } else if (name == "m.mkv") {
    // A single subtitle cue, from 0 to 0.5 s.
    std::ofstream(SiblingFile(path, "s.srt")) << "1\n00:00:00,000 --> 00:00:00,500\nHello\n\n";
    // FFMETADATA text with file tags and two chapters in milliseconds, 0–500 and 500–1000, which
    // the information text shows as 0.500000 and 1.000000 seconds.
    std::ofstream(SiblingFile(path, "meta.txt"))
        << ";FFMETADATA1\ntitle=Joined Title\nyear=2011\ntrack=7\ngenre=Test\n"
           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=500\ntitle=First\n"
           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=500\nEND=1000\ntitle=Second\n";
    // Inputs are 0 video, 1 sine, 2 srt and 3 metadata. Mapping 0 to 2 gives streams video #0,
    // audio #1 and subtitle #2, with tags and chapters taken from input 3. Only the audio stream
    // gets a language.
    MakeMedia(video + sine + "-i " + Quote(SiblingFile(path, "s.srt")) + " -i " + Quote(SiblingFile(path, "meta.txt")) +
                  " -map 0 -map 1 -map 2 -map_metadata 3 -map_chapters 3"
                  " -metadata creation_time=2020-01-02T03:04:05Z"
                  " -metadata:s:a:0 language=eng -c:v mpeg4 -c:a mp2 -c:s srt",
              path);
  } else if (name == "p2.ts") {  // two programs, one stream each
    // Stream 0 (video) is in program 1 and stream 1 (audio) is in program 2, and each program's
    // title is set.
    MakeMedia(video + sine + "-map 0 -map 1 -c:v mpeg2video -c:a mp2"
                             " -program title=One:program_num=1:st=0"
                             " -program title=Two:program_num=2:st=1",
              path);
  } else if (name == "p1.ts") {  // the audio stream is in no program
    MakeMedia(video + sine + "-map 0 -map 1 -c:v mpeg2video -c:a mp2 -program title=One:program_num=1:st=0",
              path);
  } else if (name == "pboth.ts") {  // the audio stream is in both programs
    MakeMedia(video + sine + "-map 0 -map 1 -c:v mpeg2video -c:a mp2"
                             " -program title=One:program_num=1:st=0:st=1"
                             " -program title=Two:program_num=2:st=1",
              path);
  } else if (name == "r.h264") {
    // A bare h264 stream with no container, so neither the file nor the stream has a duration; the
    // raw-stream test checks this with ffprobe first.
    MakeMedia(video + "-c:v libx264 -f h264", path);
  } else if (name == "d.mov") {  // a time-code track only
    // Makes a mov that has a time-code track, then copies only its data streams (0:d), so the
    // fixture holds a single data stream.
    const std::string withTimecode = SiblingFile(path, "tc.mov");
    MakeMedia(video + "-timecode 01:00:00:00 -c:v mpeg4", withTimecode);
    MakeMedia("-i " + Quote(withTimecode) + " -map 0:d -c copy", path);
  } else if (name == "gray.yuv") {  // raw frames: readable only with options
    // Headerless gray frames: 0.3 s at 10 a second gives 3 frames of 160x120 bytes. Nothing in the
    // file gives their size or format.
    MakeMedia("-f lavfi -i color=c=gray:size=160x120:rate=10:duration=0.3 -f rawvideo -pix_fmt gray", path);
  } else if (name == "garbage.dat") {
    // 4096 bytes from a fixed-seed recurrence, so the file is the same on every run; the load test
    // expects it not to open.
    std::ofstream out(path, std::ios::binary);
    uint32_t x = 12345;
    for (int i = 0; i < 4096; ++i) {
      x = x * 1103515245u + 12345u;
      out.put(char((x >> 16) & 0xFF));
    }
  } else {
    // Any name not listed above fails the test rather than leaving an empty file behind.
    ADD_FAILURE() << "no fixture " << name;
  }
}

// Fixtures, made on first use in one folder per test process.
std::string Fixture(const std::string& name)
{
  // A function-local static is initialised once, even when callers arrive from several threads, so
  // every test shares one set.
  static FixtureSet fixtures(MakeFixture);
  return fixtures.Get(name);
}

// SetUp loads the libraries before each test because some tests unload them. The log member
// captures every line for the whole test.
class DecoderInfoTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LoadMediaLibraries()); }
  LogCapture log;
};

// ---------------------------------------------------------------------------
// Without a file

TEST_F(DecoderInfoTest, NewDecoderReportsNoFile)
{
  // A decoder with no file answers -1 to every count and index and also to FileSize. The values
  // are widened to int64_t so they can share one list.
  TFFDecoder d;
  EXPECT_EQ(d.FileHandle(), nullptr);
  for (int64_t value : {d.FileSize(), int64_t(d.StreamCount()), int64_t(d.ProgramCount()),
                        int64_t(d.AudioStreamCount()), int64_t(d.VideoStreamCount()),
                        int64_t(d.SubtitleStreamCount()), int64_t(d.FirstAudioStreamIndex()),
                        int64_t(d.FirstVideoStreamIndex()), int64_t(d.FirstSubtitleStreamIndex())})
    EXPECT_EQ(value, -1);

  // Each reader, called with no file, returns an empty or preset value, and also sets LastErrMsg
  // and logs a warning with the same text.
  const std::function<std::string()> readers[] = {
      [&] { return d.FileName(); },
      [&] { return d.FormatName(); },
      [&] { return d.FormatLongName(); },
      [&] { return d.FileInfoText(); },
      [&] { return d.FirstAudioStreamInfo().CodecName; },
      [&] { return d.VideoStreamInfos(0).CodecName; },
      [&] { return d.SubtitleStreamInfos(-1).Language; },
      [&] { return d.FileStreamInfo().Title; },
      [&] { return std::to_string(d.Programs(0).id); },
      [&] { return std::to_string(d.IsAudioStream(0)); },
  };
  // Programs(0) gives the preset id -1, and IsAudioStream gives false, which to_string prints as
  // "0".
  const std::string expected[] = {"", "", "", "", "", "", "", "", "-1", "0"};
  for (size_t i = 0; i < std::size(readers); ++i) {
    // Cleared on every pass, so Has checks only the line written by this reader.
    log.Clear();
    EXPECT_EQ(readers[i](), expected[i]) << i;
    EXPECT_EQ(d.LastErrMsg(), "file not loaded.") << i;
    EXPECT_TRUE(log.Has(&d, llWarning, "file not loaded.")) << i;
  }

  // StartTime alone is preset to AV_NOPTS_VALUE, not -1 like the other numeric fields.
  const TFileStreamInfo info = d.FileStreamInfo();
  EXPECT_EQ(info.StartTime, AV_NOPTS_VALUE);
  EXPECT_EQ(info.Duration, -1);
  EXPECT_EQ(info.BitRate, -1);
  EXPECT_EQ(info.TimeStamp, -1);
  EXPECT_EQ(info.Year, -1);
  EXPECT_EQ(info.Track, -1);
}

// ---------------------------------------------------------------------------
// Counts, first indexes and names

TEST_F(DecoderInfoTest, CountsFirstIndexesAndNames)
{
  // The expected counts and first indexes of each fixture, where -1 means the file has no stream
  // of that kind. The format is the demuxer's short name, such as "mov,mp4,m4a,3gp,3g2,mj2" for
  // both mp4 and mov.
  const struct {
    const char* file;
    int streams, programs, audio, video, subtitle;
    int firstAudio, firstVideo, firstSubtitle;
    const char* format;
  } cases[] = {
      {"a.mp4", 2, 0, 1, 1, 0, 1, 0, -1, "mov,mp4,m4a,3gp,3g2,mj2"},
      {"m.mkv", 3, 0, 1, 1, 1, 1, 0, 2, "matroska,webm"},
      {"p2.ts", 2, 2, 1, 1, 0, 1, 0, -1, "mpegts"},
      {"r.h264", 1, 0, 0, 1, 0, -1, 0, -1, "h264"},
      {"d.mov", 1, 0, 0, 0, 0, -1, -1, -1, "mov,mp4,m4a,3gp,3g2,mj2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = Fixture(c.file);
    TFFDecoder d;
    // With no format forced, ForceFormat stays empty; the test further on checks the forced case.
    ASSERT_TRUE(d.LoadFile(path)) << d.LastErrMsg();
    EXPECT_EQ(d.StreamCount(), c.streams);
    EXPECT_EQ(d.ProgramCount(), c.programs);
    EXPECT_EQ(d.AudioStreamCount(), c.audio);
    EXPECT_EQ(d.VideoStreamCount(), c.video);
    EXPECT_EQ(d.SubtitleStreamCount(), c.subtitle);
    EXPECT_EQ(d.FirstAudioStreamIndex(), c.firstAudio);
    EXPECT_EQ(d.FirstVideoStreamIndex(), c.firstVideo);
    EXPECT_EQ(d.FirstSubtitleStreamIndex(), c.firstSubtitle);
    EXPECT_EQ(d.FormatName(), c.format);
    EXPECT_FALSE(d.FormatLongName().empty());
    EXPECT_EQ(d.FileName(), path);
    // FileSize is the size on disk, compared with what std::filesystem reports.
    EXPECT_EQ(d.FileSize(), int64_t(std::filesystem::file_size(path)));
    EXPECT_EQ(d.ForceFormat(), "");
    // ffprobe agrees on the number of streams.
    EXPECT_EQ(Probe("-show_entries format=nb_streams -of default=nw=1:nk=1", path), std::to_string(c.streams));
  }
}

// A forced format is kept while the file is loaded. CloseFile clears it along with the counts,
// which go back to -1.
TEST_F(DecoderInfoTest, ForcedFormatIsRemembered)
{
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(Fixture("r.h264"), "h264")) << d.LastErrMsg();
  EXPECT_EQ(d.ForceFormat(), "h264");
  EXPECT_EQ(d.FormatName(), "h264");
  d.CloseFile();
  EXPECT_EQ(d.ForceFormat(), "");
  EXPECT_EQ(d.StreamCount(), -1);
}

// ---------------------------------------------------------------------------
// Stream and file records

TEST_F(DecoderInfoTest, StreamRecordsOfAnMp4)
{
  const std::string path = Fixture("a.mp4");
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(path)) << d.LastErrMsg();

  const TVideoStreamInfo v = d.FirstVideoStreamInfo();
  EXPECT_EQ(v.Width, 160);
  EXPECT_EQ(v.Height, 120);
  EXPECT_EQ(v.FrameRate.num, 10);
  EXPECT_EQ(v.FrameRate.den, 1);
  // The pixel format is compared by name with ffprobe's, so that the test does not depend on enum
  // values.
  EXPECT_EQ(std::string(av::av_get_pix_fmt_name(v.PixFmt)), ProbeStream(path, "v:0", "pix_fmt"));
  const std::string sar = ProbeStream(path, "v:0", "sample_aspect_ratio");
  // AspectRatio is width over height when the sample aspect is 1:1, here 160/120 ≈ 1.333;
  // otherwise the test expects 0.
  EXPECT_FLOAT_EQ(v.AspectRatio, sar == "1:1" ? 160.0f / 120.0f : 0.0f) << sar;
  // rfind(x, 0) == 0 checks for a prefix, because the codec name may carry more text after "h264".
  EXPECT_EQ(v.CodecName.rfind("h264", 0), 0u) << v.CodecName;
  EXPECT_GT(v.BitRate, 0);
  const double vDuration = std::stod(ProbeStream(path, "v:0", "duration"));
  // DurationScaled is in microseconds. An ffprobe duration of 1.000 s must come out as 1000000,
  // give or take 1.
  EXPECT_NEAR(double(v.DurationScaled), vDuration * 1e6, 1.0);
  // DurationScaled is the raw Duration rescaled from the stream's own time base to 1/1000000.
  EXPECT_EQ(v.DurationScaled, av::av_rescale_q(v.Duration, d.FileHandle()->streams[0]->time_base, {1, 1000000}));
  EXPECT_EQ(v.StartTimeScaled, 0);

  // An index of -1 asks for the first stream of that kind, here audio stream #1.
  const TAudioStreamInfo a = d.AudioStreamInfos(-1);
  EXPECT_EQ(a.Channels, 1);
  EXPECT_EQ(a.SampleRate, 44100);
  EXPECT_EQ(std::string(av::av_get_sample_fmt_name(a.SampleFormat)), ProbeStream(path, "a:0", "sample_fmt"));
  EXPECT_EQ(a.CodecName.rfind("aac", 0), 0u) << a.CodecName;
  // mp4 tracks carry "und" when no language was given.
  EXPECT_EQ(a.Language, "und");
  EXPECT_EQ(d.AudioStreamInfos(1).SampleRate, 44100);  // the same stream by its index
}

// Each refusal returns a preset record or false, sets LastErrMsg, logs it at llError (unlike the
// warning given when no file is loaded) and leaves the file loaded.
TEST_F(DecoderInfoTest, ReaderRefusals)
{
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(Fixture("a.mp4"))) << d.LastErrMsg();
  const struct {
    std::function<bool()> call;  // true when the preset record came back
    const char* error;
  } cases[] = {
      {[&] { return d.AudioStreamInfos(2).Channels == -1; }, "stream index #2 is invalid."},
      {[&] { return d.AudioStreamInfos(0).SampleRate == -1; }, "stream #0 is not audio stream."},
      {[&] { return d.VideoStreamInfos(1).Width == -1; }, "stream #1 is not video stream."},
      {[&] { return d.SubtitleStreamInfos(0).CodecName.empty(); }, "stream #0 is not subtitle stream."},
      {[&] { return d.SubtitleStreamInfos(-1).CodecName.empty(); }, "no subtitle stream."},
      {[&] { return d.Programs(0).id == -1; }, "no program found."},
      {[&] { return !d.IsVideoStream(5); }, "stream index #5 is invalid."},
      {[&] { return !d.IsAudioStream(-1); }, "stream index #-1 is invalid."},
  };
  for (const auto& c : cases) {
    log.Clear();
    EXPECT_TRUE(c.call()) << c.error;
    EXPECT_EQ(d.LastErrMsg(), c.error);
    EXPECT_TRUE(log.Has(&d, llError, c.error)) << c.error;
    EXPECT_EQ(d.StreamCount(), 2) << "a failed read leaves the file attached";
  }

  // In a preset audio record every numeric field is -1.
  const TAudioStreamInfo preset = d.AudioStreamInfos(2);
  for (int64_t n : {preset.StartTime, preset.StartTimeScaled, preset.Duration, preset.DurationScaled,
                    preset.BitRate, int64_t(preset.Channels), int64_t(preset.SampleRate),
                    int64_t(preset.SampleFormat)})
    EXPECT_EQ(n, -1);
  // An index past the last stream gives a preset video record, with the aspect and both parts of
  // the frame rate at -1.
  const TVideoStreamInfo vPreset = d.VideoStreamInfos(7);
  EXPECT_EQ(vPreset.AspectRatio, -1.0f);
  EXPECT_EQ(vPreset.FrameRate.num, -1);
  EXPECT_EQ(vPreset.FrameRate.den, -1);
  EXPECT_EQ(vPreset.PixFmt, -1);

  // In a.mp4, stream 0 is video and stream 1 is audio.
  EXPECT_TRUE(d.IsVideoStream(0));
  EXPECT_FALSE(d.IsAudioStream(0));
  EXPECT_TRUE(d.IsAudioStream(1));
  EXPECT_FALSE(d.IsSubtitleStream(1));
}

TEST_F(DecoderInfoTest, FileRecordOfAnMkvWithMetadata)
{
  const std::string path = Fixture("m.mkv");
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(path)) << d.LastErrMsg();
  const TFileStreamInfo f = d.FileStreamInfo();
  EXPECT_EQ(f.Title, "Joined Title");
  EXPECT_EQ(f.Genre, "Test");
  // Year and Track come from the text tags as integers.
  EXPECT_EQ(f.Year, 2011);
  EXPECT_EQ(f.Track, 7);
  // A tag the file does not have reads as an empty string.
  EXPECT_EQ(f.Author, "");
  EXPECT_EQ(f.TimeStamp, 1577934245);  // 2020-01-02T03:04:05Z
  EXPECT_EQ(f.StartTime, 0);
  // Duration is in microseconds and is checked against ffprobe's seconds × 1e6.
  EXPECT_NEAR(double(f.Duration), ProbeDuration(path) * 1e6, 1.0);
  EXPECT_GT(f.BitRate, 0);

  // Language comes from the stream's metadata. A stream without that tag reads "" here, unlike the
  // "und" of mp4 tracks.
  EXPECT_EQ(d.AudioStreamInfos(-1).Language, "eng");
  EXPECT_EQ(d.VideoStreamInfos(-1).Language, "");
  const TSubtitleStreamInfo s = d.FirstSubtitleStreamInfo();
  EXPECT_FALSE(s.CodecName.empty());
  EXPECT_EQ(s.Language, "");
}

TEST_F(DecoderInfoTest, ProgramsOfAnMpegTs)
{
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(Fixture("p2.ts"))) << d.LastErrMsg();
  // Programs are read by index from 0 to ProgramCount-1. Both id and program_num come from
  // -program program_num.
  const TAVProgram p0 = d.Programs(0), p1 = d.Programs(1);
  EXPECT_EQ(p0.id, 1);
  EXPECT_EQ(p0.program_num, 1);
  EXPECT_EQ(p0.nb_stream_indexes, 1u);
  EXPECT_EQ(p0.stream_index, std::vector<unsigned>{0});
  EXPECT_EQ(p1.id, 2);
  EXPECT_EQ(p1.stream_index, std::vector<unsigned>{1});
  ASSERT_NE(p1.metadata, nullptr);
  // The title given with -program is read back as the program's service_name.
  EXPECT_STREQ(av::av_dict_get(p1.metadata, "service_name", nullptr, 0)->value, "Two");

  // Index 2 (one past the end) and -1 are both invalid. Unlike the stream readers, -1 does not
  // mean "first" here. The preset has id and flags at -1, discard at AVDISCARD_NONE and an empty
  // stream list.
  for (int bad : {2, -1}) {
    const TAVProgram p = d.Programs(bad);
    EXPECT_EQ(d.LastErrMsg(), Format("program index #%d is invalid.", bad));
    EXPECT_EQ(p.id, -1);
    EXPECT_EQ(p.flags, -1);
    EXPECT_EQ(p.discard, AVDISCARD_NONE);
    EXPECT_EQ(p.nb_stream_indexes, 0u);
    EXPECT_TRUE(p.stream_index.empty());
  }
}

// ---------------------------------------------------------------------------
// The information text

TEST_F(DecoderInfoTest, TextOfAnMp4)
{
  const std::string path = Fixture("a.mp4");
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(path)) << d.LastErrMsg();
  const std::string text = d.FileInfoText();
  // Checked before substr, which would otherwise take a bad position on a text shorter than two
  // bytes.
  ASSERT_GE(text.size(), 2u);
  // The text ends in CR LF, so Lines leaves nothing over.
  EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
  const auto lines = Lines(text);
  ASSERT_GE(lines.size(), 6u);
  EXPECT_EQ(lines[0], "File Name: " + path);
  EXPECT_EQ(lines[1], "Format Name: mov,mp4,m4a,3gp,3g2,mj2");
  EXPECT_EQ(lines[2], "Format Long Name: QuickTime / MOV");
  EXPECT_EQ(lines[3], "File Size: " + FormatFileSize(int64_t(std::filesystem::file_size(path))));
  EXPECT_EQ(lines[4], "Metadata:");
  const std::string all = Joined(lines);
  // Metadata entries are indented two spaces, with the key padded to 16 columns before ": ".
  EXPECT_GE(FindLine(lines, "  major_brand     : isom"), 5) << all;
  // The Duration line gives hh:mm:ss.mmm, a start with six decimals and a bitrate in kb/s, and
  // comes after the file's metadata block.
  const int duration = FindLine(lines, R"(Duration: 00:00:01\.\d{3}, start: 0\.000000, bitrate: \d+ kb/s)");
  EXPECT_GT(duration, 4) << all;
  // mp4 shows stream ids; its tracks carry the language "und".
  const int video = FindLine(lines,
      R"(  Stream #0\[0x1\]\(und\), 1/\d+: Video: h264.*, 10 fps, 10 tbr, \d+k? tbn \(default\), start: 0\.000000, duration: 00:00:01\.000)");
  // A stream line reads "#index[0xid](language), time base: type: codec ..., rates, (default),
  // start, duration", and every stream line comes after the Duration line.
  ASSERT_GT(video, duration) << all;
  // A stream's metadata block sits under its line, with the header at two spaces and the entries
  // at four.
  EXPECT_EQ(lines[size_t(video) + 1], "  Metadata:") << all;
  EXPECT_GT(FindLine(lines, "    handler_name    : .*", video), video) << all;
  const int audio = FindLine(lines,
      R"(  Stream #1\[0x2\]\(und\), 1/44100: Audio: aac.* \(default\), start: 0\.000000, duration: 00:00:01\.\d{3})");
  ASSERT_GT(audio, video) << all;
  // Rates and the time-base rate appear only on video lines.
  EXPECT_EQ(lines[size_t(audio)].find("fps"), std::string::npos) << "rates are for video only";
  EXPECT_EQ(lines[size_t(audio)].find("tbn"), std::string::npos);
  EXPECT_EQ(FindLine(lines, ".*tbc.*"), -1) << "5.1 keeps the codec time base private";
  EXPECT_EQ(FindLine(lines, "Chapter.*"), -1);
  // A file with no programs gets no program heading at all, not even "No Program".
  EXPECT_EQ(FindLine(lines, "No Program|Program.*"), -1);
}

TEST_F(DecoderInfoTest, TextOfAnMkvWithChaptersAndLanguage)
{
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(Fixture("m.mkv"))) << d.LastErrMsg();
  const auto lines = Lines(d.FileInfoText());
  const std::string all = Joined(lines);
  EXPECT_EQ(lines[2], "Format Long Name: Matroska / WebM");
  EXPECT_EQ(lines[4], "Metadata:");
  EXPECT_GT(FindLine(lines, "  title           : Joined Title"), 4) << all;
  // The pattern accepts the genre key in either case.
  EXPECT_GT(FindLine(lines, "  GENRE           : Test|  genre           : Test"), 4) << all;
  // Chapter times are turned from the 1/1000 chapter time base into seconds with six decimals, so
  // 500 becomes 0.500000.
  const int c0 = FindLine(lines, "Chapter #0: start 0\\.000000, end 0\\.500000");
  ASSERT_GT(c0, 0) << all;
  // Each chapter's metadata block follows it, with the header at two spaces and the entries at
  // four.
  EXPECT_EQ(lines[size_t(c0) + 1], "  Metadata:");
  EXPECT_EQ(lines[size_t(c0) + 2], "    title           : First");
  // The next chapter follows right after the first one's title, which is its only entry.
  EXPECT_EQ(lines[size_t(c0) + 3], "Chapter #1: start 0.500000, end 1.000000");
  EXPECT_EQ(lines[size_t(c0) + 5], "    title           : Second");

  // The search starts at the chapter line, so streams must be listed after chapters. Matroska
  // lines show no [0x..] id, and the time base is 1/1000.
  const int audio = FindLine(lines, R"(  Stream #1\(eng\), 1/1000: Audio: mp2.*, start: 0\.000000)", c0);
  ASSERT_GT(audio, c0) << all;
  // The language is in the stream line, not in its metadata block.
  EXPECT_EQ(lines[size_t(audio) + 1], "  Metadata:");
  // Goes through the four-space entry lines of the audio block, which end where indentation drops.
  for (int i = audio + 2; i < int(lines.size()) && lines[size_t(i)].rfind("    ", 0) == 0; ++i)
    EXPECT_EQ(lines[size_t(i)].find("language"), std::string::npos) << lines[size_t(i)];
  EXPECT_GT(FindLine(lines, R"(  Stream #2, 1/1000: Subtitle: subrip.*)", audio), audio) << all;
  // The 1/1000 time base is shown as "1k tbn".
  EXPECT_GT(FindLine(lines, R"(  Stream #0, 1/1000: Video: mpeg4.*, 10 fps, 10 tbr, 1k tbn.*)"), c0) << all;
}

TEST_F(DecoderInfoTest, TextOfProgramsInAnMpegTs)
{
  const struct {
    const char* file;
    std::vector<std::string> patterns;  // in this order, each on its own line
    bool noProgramLine;
  } cases[] = {
      {"p2.ts",
       {"Program 1 ", "  Metadata:", "    service_name    : One", R"(  Stream #0\[0x100\], 1/90000: Video: mpeg2video.*)",
        "Program 2 ", R"(  Stream #1\[0x101\], 1/90000: Audio: mp2.*)"},
       false},
      {"p1.ts",
       {"Program 1 ", R"(  Stream #0\[0x100\], 1/90000: Video: .*)", "No Program",
        R"(  Stream #1\[0x101\], 1/90000: Audio: .*)"},
       true},
      {"pboth.ts",
       {"Program 1 ", R"(  Stream #0\[0x100\].*)", R"(  Stream #1\[0x101\].*)", "Program 2 ",
        R"(  Stream #1\[0x101\].*)"},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(Fixture(c.file))) << d.LastErrMsg();
    const auto lines = Lines(d.FileInfoText());
    const std::string all = Joined(lines);
    // at moves past each match, so a pattern found only above the one before it makes the test
    // fail.
    int at = 0;
    for (const std::string& p : c.patterns) {
      at = FindLine(lines, p, at);
      ASSERT_GE(at, 0) << p << "\n" << all;
      ++at;
    }
    // "No Program" appears only where some stream belongs to no program, as the audio does in
    // p1.ts.
    EXPECT_EQ(FindLine(lines, "No Program") >= 0, c.noProgramLine) << all;
    // Every stream line comes after the first program line.
    EXPECT_EQ(FindLine(lines, "  Stream.*"), FindLine(lines, "Program 1 ") + 4) << all;
  }
}

TEST_F(DecoderInfoTest, TextOfARawStreamWithoutDuration)
{
  const std::string path = Fixture("r.h264");
  // The precondition that ffprobe finds no duration, so the checks below test the missing-duration
  // path.
  ASSERT_EQ(Probe("-show_entries format=duration -of default=nw=1:nk=1", path), "N/A");
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(path)) << d.LastErrMsg();
  // Without a duration the file gives Duration -1 and StartTime AV_NOPTS_VALUE, and the stream
  // gives DurationScaled -1.
  EXPECT_EQ(d.FileStreamInfo().Duration, -1);
  EXPECT_EQ(d.FileStreamInfo().StartTime, AV_NOPTS_VALUE);
  EXPECT_EQ(d.VideoStreamInfos(-1).DurationScaled, -1);
  const auto lines = Lines(d.FileInfoText());
  const std::string all = Joined(lines);
  // With no file tags, the Metadata header is left out as well.
  EXPECT_EQ(FindLine(lines, "Metadata:"), -1) << all;
  // Without a known start, the start part is dropped from the Duration line and the bitrate reads
  // N/A.
  EXPECT_GE(FindLine(lines, "Duration: N/A, bitrate: N/A"), 0) << all;
  // No start or duration of its own; the 1/1200000 time base gives "1200k".
  EXPECT_GE(FindLine(lines, R"(  Stream #0, 1/1200000: Video: h264[^,]*,.*, 10 fps, 10 tbr, 1200k tbn)"), 0) << all;
}

TEST_F(DecoderInfoTest, DataOnlyFile)
{
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(Fixture("d.mov"))) << d.LastErrMsg();
  const auto lines = Lines(d.FileInfoText());
  const int stream = FindLine(lines, R"(  Stream #0\[0x1\]\(eng\), 1/\d+: Data: .*)");
  ASSERT_GE(stream, 0) << Joined(lines);
  // A data stream has no frame rate, so its line has no tbr.
  EXPECT_EQ(lines[size_t(stream)].find(" tbr"), std::string::npos);
  // Asking for the first video stream of a file with none gives the preset Width -1 and the
  // message "no video stream.".
  EXPECT_EQ(d.FirstVideoStreamInfo().Width, -1);
  EXPECT_EQ(d.LastErrMsg(), "no video stream.");
}

TEST_F(DecoderInfoTest, DecimalSeparatorFollowsTheUser)
{
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(Fixture("m.mkv"))) << d.LastErrMsg();
  // The separator is global, so it is put back right after the text is built and before any
  // assertion. A failing ASSERT therefore cannot leave ',' set for later tests.
  SetDecimalSeparator(',');
  const auto lines = Lines(d.FileInfoText());
  SetDecimalSeparator('.');
  const std::string all = Joined(lines);
  EXPECT_GE(FindLine(lines, "Chapter #1: start 0,500000, end 1,000000"), 0) << all;
  // The file size uses the separator too: KB with two decimals.
  EXPECT_GE(FindLine(lines, R"(File Size: \d+,\d\d KB)"), 0) << all;
  // The Duration line's start keeps '.' whatever the separator is.
  EXPECT_GE(FindLine(lines, R"(Duration: .*, start: 0\.000000, .*)"), 0) << "the start is an integer text";
}

// ---------------------------------------------------------------------------
// Pieces of the text

TEST(FileInfoPieces, RateText)
{
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {29.97, ", 29.97 fps"}, {30000.0 / 1001, ", 29.97 fps"}, {25, ", 25 fps"},  {23.976, ", 23.98 fps"},
      {90000, ", 90k fps"},   {1000, ", 1k fps"},              {12.5, ", 12.50 fps"}, {10240, ", 10240 fps"},
      {0.5, ", 0.50 fps"},    {1200000, ", 1200k fps"},
  };
  // Whole values divisible by 1000 are shown in thousands with a "k" (90000 gives "90k", 1200000
  // gives "1200k"). Other whole values appear as they are (10240). Values that are not whole get
  // two decimals, so 30000/1001 gives 29.97 and 12.5 gives 12.50.
  for (const auto& c : cases)
    EXPECT_EQ(RateText("fps", c.value), c.text) << c.value;
  // RateText follows the separator too; it is restored at once for the tests that follow.
  SetDecimalSeparator(',');
  EXPECT_EQ(RateText("tbr", 29.97), ", 29,97 tbr");
  SetDecimalSeparator('.');
}

TEST_F(DecoderInfoTest, StartTimeText)
{
  const AVRational us{1, 1000000};
  const struct {
    AVRational tb;
    int64_t ts;
    const char* text;
  } cases[] = {
      {us, 0, "0.000000"},
      {us, 1500000, "1.500000"},
      {us, -1500000, "-1.500000"},
      {us, -500000, "-0.500000"},  // keeps its sign
      {us, -1, "-0.000001"},
      {{1, 90000}, 90000, "1.000000"},
      {{1, 90000}, 45, "0.000500"},
      {{1, 1000}, 11, "0.011000"},
      {us, AV_NOPTS_VALUE, ""},
  };
  // ts is turned into seconds through tb and printed with six decimals. The sign is kept even when
  // the whole part is zero (-500000 µs gives -0.500000), and 45/90000 gives 0.000500.
  // AV_NOPTS_VALUE gives empty text.
  for (const auto& c : cases)
    EXPECT_EQ(StartTimeText(c.tb, c.ts), c.text) << c.ts;
}

TEST(FileInfoPieces, CutUtf8)
{
  const std::string e = "\xC3\xA9";  // é
  const struct {
    std::string text;
    size_t max;
    std::string cut;
  } cases[] = {
      {"abc", 255, "abc"},
      {std::string(300, 'a'), 255, std::string(255, 'a')},
      {"a" + e + e, 2, "a"},  // the second byte of é is not cut off alone
      {"a" + e + e, 3, "a" + e},
      {e, 0, ""},
  };
  // CutUtf8 keeps at most max bytes and steps back so as not to split a multibyte character.
  // "a"+é+é with max 2 keeps just "a", because byte 2 is only the first half of é.
  for (const auto& c : cases)
    EXPECT_EQ(platform::CutUtf8(c.text, c.max), c.cut) << c.text;
}

TEST_F(DecoderInfoTest, MetadataBlocks)
{
  // Frees each case's dictionary at the end of its pass through the loop.
  struct Dict {
    AVDictionary* d = nullptr;
    ~Dict() { av::av_dict_free(&d); }
  };
  // 200 two-byte characters make 400 bytes. A 255-byte cut would split the 128th character, so 254
  // bytes are kept.
  std::string accented;
  for (int i = 0; i < 200; ++i)
    accented += "\xC3\xA9";
  // An empty dictionary gives no lines. A language entry alone, in either case, gives none either,
  // because language goes into the stream line. A "\r" becomes a space while "\n" stays. A key of
  // 16 characters or more is followed directly by ": ". Values are cut to 255 bytes. Padding
  // counts characters, not bytes: a key of six characters, two of them two bytes long, gets ten
  // spaces.
  const struct {
    std::vector<std::pair<std::string, std::string>> entries;
    std::string indent;
    std::vector<std::string> lines;
  } cases[] = {
      {{}, "", {}},
      {{{"language", "eng"}}, "  ", {}},
      {{{"LANGUAGE", "eng"}}, "  ", {}},  // found without regard to case
      {{{"language", "eng"}, {"title", "A"}}, "  ", {"  Metadata:", "    title           : A"}},
      {{{"title", "x\ry\nz"}}, "", {"Metadata:", "  title           : x y\nz"}},
      {{{"a_very_long_key_name_here", "v"}}, "", {"Metadata:", "  a_very_long_key_name_here: v"}},
      {{{"k", std::string(300, 'b')}}, "", {"Metadata:", "  k               : " + std::string(255, 'b')}},
      {{{"k", accented}}, "", {"Metadata:", "  k               : " + accented.substr(0, 254)}},
      {{{"r\xC3\xA9sum\xC3\xA9", "1"}}, "", {"Metadata:", "  r\xC3\xA9sum\xC3\xA9          : 1"}},
  };
  for (const auto& c : cases) {
    Dict dict;
    // With flags 0, av_dict_set makes its own copies of key and value, so the temporary c_str()
    // pointers may go away afterwards.
    for (const auto& [k, v] : c.entries)
      av::av_dict_set(&dict.d, k.c_str(), v.c_str(), 0);
    TTextLines list;
    // Writes a "Metadata:" header at the given indent, with entries two spaces deeper, into list.
    DumpMetadata(list, dict.d, c.indent);
    std::vector<std::string> got;
    for (size_t i = 0; i < list.Count(); ++i)
      got.push_back(list[i]);
    EXPECT_EQ(got, c.lines);
  }
}

// ---------------------------------------------------------------------------
// Errors

TEST_F(DecoderInfoTest, LoadFailures)
{
  TempDir dir;
  const std::string missing = dir.File("missing.mp4");
  // A missing file gives "path: reason", with the path regex-escaped so that its dots match only
  // themselves, and nothing is logged. An unknown format name is refused before the file is opened
  // and is logged. A very long format name is cut to 512 characters followed by "...". An
  // unreadable file gives "path: reason".
  const struct {
    std::string file;
    std::string format;
    std::string pattern;  // of LastErrMsg
    bool logged;
  } cases[] = {
      {missing, "", std::regex_replace(missing, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") + ": .+", false},
      {missing, "nosuchformat", "Unknown input format: nosuchformat", true},  // before the file is touched
      {missing, std::string(1000000, 'x'), "Unknown input format: x{512}\\.\\.\\.", true},  // cut
      {Fixture("garbage.dat"), "", ".*garbage\\.dat: .+", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + " " + c.format.substr(0, 20));
    TestDecoder d;
    // Each case starts with a file loaded and an option pending, to show that a failed load drops
    // both.
    ASSERT_TRUE(d.LoadFile(Fixture("r.h264"))) << d.LastErrMsg();
    // The pending option goes into format_opts, which the check at the end expects to be gone.
    ASSERT_TRUE(d.opt_default("probesize", "100000"));
    log.Clear();
    EXPECT_FALSE(d.LoadFile(c.file, c.format));
    EXPECT_TRUE(std::regex_match(d.LastErrMsg(), std::regex(c.pattern))) << d.LastErrMsg();
    // Only the format-name refusals are logged at llError with the same text; failures to open are
    // not logged this way.
    EXPECT_EQ(log.Has(&d, llError, d.LastErrMsg()), c.logged);
    EXPECT_EQ(d.FileHandle(), nullptr);
    EXPECT_EQ(d.StreamCount(), -1);
    EXPECT_EQ(d.FileSize(), -1);
    EXPECT_EQ(d.ForceFormat(), "");
    // A fresh option context: the pending option is gone.
    EXPECT_NE(d.FOptions.sws_opts, nullptr);
    // Together with the check above it: a new option context exists, but the pending format option
    // is gone.
    EXPECT_EQ(d.FOptions.format_opts, nullptr);
  }
}

TEST_F(DecoderInfoTest, NotLoaded)
{
  TestDecoder d;
  // Unloads the decoder libraries only; SetUp reloads them for the next test.
  GlobalLoader().Unload(DecoderLibraries);
  EXPECT_FALSE(TCustomDecoder::AVLibLoaded());
  // Without the libraries, LoadFile throws an Exception rather than returning false.
  try {
    d.LoadFile(Fixture("a.mp4"));
    ADD_FAILURE() << "LoadFile did not raise";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Library avcodec not loaded.");
  }
  AVFormatContext* fake = reinterpret_cast<AVFormatContext*>(&d);  // never read: refused first
  // SetFileHandle throws before it touches the context, and the decoder still has no handle.
  EXPECT_THROW(d.SetFileHandle(fake), Exception);
  EXPECT_EQ(d.FileHandle(), nullptr);
  // opt_default returns false, and sets and logs "libav not loaded." as an error.
  EXPECT_FALSE(d.opt_default("probesize", "1000"));
  EXPECT_EQ(d.LastErrMsg(), "libav not loaded.");
  EXPECT_TRUE(log.Has(&d, llError, "libav not loaded."));
  d.CloseFile();  // harmless without the libraries
  EXPECT_EQ(d.StreamCount(), -1);

  // LoadAVLib("") loads with the configured names and makes the option context again, which shows
  // as a non-null sws_opts.
  EXPECT_TRUE(d.LoadAVLib(""));
  EXPECT_TRUE(TCustomDecoder::AVLibLoaded());
  EXPECT_NE(d.FOptions.sws_opts, nullptr);
  // Loads the remaining libraries the file load needs.
  ASSERT_TRUE(LoadMediaLibraries());
  EXPECT_TRUE(d.LoadFile(Fixture("a.mp4"))) << d.LastErrMsg();
}

TEST_F(DecoderInfoTest, UnloadDropsTheFileFirst)
{
  TestDecoder d;
  ASSERT_TRUE(d.LoadFile(Fixture("a.mp4"))) << d.LastErrMsg();
  // UnloadAVLib first closes the loaded file and frees the option context, so no handle outlives
  // the libraries.
  d.UnloadAVLib();
  EXPECT_FALSE(TCustomDecoder::AVLibLoaded());
  EXPECT_EQ(d.FileHandle(), nullptr);
  EXPECT_EQ(d.FOptions.sws_opts, nullptr);
  ASSERT_TRUE(LoadMediaLibraries());
}

TEST(DecoderLibraries, LoadFailureTextIsKept)
{
  TFFDecoder d;
  // Unloads everything and points avcodec at a name that cannot be found, so the load fails with
  // that name in its message.
  GlobalLoader().Unload(AllLibraries);
  GlobalLoader().SetLibraryNames(avCodec, "libnosuchavcodec.so.59");
  EXPECT_FALSE(d.LoadAVLib(""));
  EXPECT_NE(d.LastErrMsg().find("libnosuchavcodec.so.59"), std::string::npos) << d.LastErrMsg();
  EXPECT_FALSE(TCustomDecoder::AVLibLoaded());
  // Setting the name back to empty lets the next load succeed, which also leaves the libraries
  // loaded for later tests.
  GlobalLoader().SetLibraryNames(avCodec, "");
  EXPECT_TRUE(d.LoadAVLib(""));
}

// ---------------------------------------------------------------------------
// Borrowed contexts

TEST_F(DecoderInfoTest, BorrowedContextStaysWithItsOwner)
{
  const std::string path = Fixture("a.mp4");
  AVFormatContext* ic = nullptr;
  // The test opens and probes the context itself, so it owns the context and must close it.
  ASSERT_EQ(av::avformat_open_input(&ic, path.c_str(), nullptr, nullptr), 0);
  ASSERT_GE(av::avformat_find_stream_info(ic, nullptr), 0);

  {
    TFFDecoder d;
    // The decoder works with a context it did not open. Its size comes from the context's url, the
    // same as for its own loads.
    d.SetFileHandle(ic);
    EXPECT_EQ(d.FileHandle(), ic);
    EXPECT_EQ(d.StreamCount(), 2);
    EXPECT_EQ(d.FirstAudioStreamIndex(), 1);
    EXPECT_EQ(d.FileSize(), int64_t(std::filesystem::file_size(path)));
    EXPECT_NE(d.FileInfoText().find("Stream #1"), std::string::npos);
    d.SetFileHandle(ic);  // the same context: nothing happens
    EXPECT_EQ(d.StreamCount(), 2);
    // CloseFile detaches a borrowed context without closing it, and the counts return to -1.
    d.CloseFile();
    EXPECT_EQ(d.FileHandle(), nullptr);
    EXPECT_EQ(d.StreamCount(), -1);
    d.SetFileHandle(ic);
    EXPECT_EQ(d.StreamCount(), 2);
    // Passing nullptr also detaches the context.
    d.SetFileHandle(nullptr);
    EXPECT_EQ(d.StreamCount(), -1);
    // The decoder is destroyed with the context still attached; the read that follows shows the
    // destructor left the context open.
    d.SetFileHandle(ic);
  }  // the decoder goes with the context attached

  AVPacket* pkt = av::av_packet_alloc();
  EXPECT_GE(av::av_read_frame(ic, pkt), 0) << "the owner's context is still open";
  av::av_packet_free(&pkt);
  // The owner closes the context it opened.
  av::avformat_close_input(&ic);
}

TEST_F(DecoderInfoTest, SameHandleKeepsTheForcedFormat)
{
  TFFDecoder d;
  ASSERT_TRUE(d.LoadFile(Fixture("a.mp4"), "mov")) << d.LastErrMsg();
  // Passing the current handle does nothing, so the forced format survives and the file stays
  // loaded.
  d.SetFileHandle(d.FileHandle());
  EXPECT_EQ(d.ForceFormat(), "mov");
  EXPECT_EQ(d.StreamCount(), 2);
}

TEST_F(DecoderInfoTest, BorrowedContextIsNeverWritten)
{
  // A stream with a zero time-base denominator and a zero height.
  AVFormatContext* ic = av::avformat_alloc_context();
  // Streams in a bare context with no url, so FileSize is -1.
  AVStream* audio = av::avformat_new_stream(ic, nullptr);
  audio->codecpar->codec_type = AVMEDIA_TYPE_AUDIO;
  audio->time_base = {0, 0};
  audio->start_time = 10;
  audio->duration = 20;
  AVStream* video = av::avformat_new_stream(ic, nullptr);
  video->codecpar->codec_type = AVMEDIA_TYPE_VIDEO;
  video->codecpar->width = 160;
  video->codecpar->height = 0;
  video->codecpar->sample_aspect_ratio = {1, 1};
  video->time_base = {7, 0};
  video->start_time = 3;
  {
    TFFDecoder d;
    d.SetFileHandle(ic);
    EXPECT_EQ(d.StreamCount(), 2);
    EXPECT_EQ(d.FileSize(), -1);
    const TAudioStreamInfo a = d.AudioStreamInfos(0);
    EXPECT_EQ(a.StartTime, 10);
    EXPECT_EQ(a.StartTimeScaled, 0);  // 0/1 after the repair
    EXPECT_EQ(a.DurationScaled, 0);
    // With the time base taken as 7/7, that is 1/1, a start of 3 is 3 s, that is 3000000 µs.
    const TVideoStreamInfo v = d.VideoStreamInfos(1);
    EXPECT_EQ(v.StartTimeScaled, 3000000);  // 7/7 after the repair
    EXPECT_EQ(v.AspectRatio, 0.0f);         // no division by a zero height
    // The repaired time bases are used only for the values the decoder reports; the borrowed
    // streams keep 0/0 and 7/0.
    EXPECT_EQ(audio->time_base.num, 0);
    EXPECT_EQ(audio->time_base.den, 0);
    EXPECT_EQ(video->time_base.den, 0);
    // Building the text copes with the same zero denominators.
    EXPECT_FALSE(d.FileInfoText().empty());
  }
  // The decoder is already gone, so the test frees the context it allocated.
  av::avformat_free_context(ic);
}

TEST_F(DecoderInfoTest, FileSizeRule)
{
  TempDir dir;
  const std::string file = dir.File("ten.bin");
  std::ofstream(file) << "0123456789";
  const struct {
    std::string url;
    int64_t size;
  } cases[] = {
      {file, 10},                               // no I/O: the size on disk
      {dir.File("none.bin"), -1},               // not a local file: no I/O, -1
      {"tcp://127.0.0.1:9/x", -1},
  };
  for (const auto& c : cases) {
    // A bare context with only its url set and no I/O opened, so the size has to come from the url
    // alone.
    AVFormatContext* ic = av::avformat_alloc_context();
    // avformat_free_context frees url with av_free, so it must be allocated with av_strdup.
    ic->url = av::av_strdup(c.url.c_str());
    // A local path gives its size on disk. A missing file gives -1, and so does a network url, for
    // which no connection is made.
    EXPECT_EQ(ContextFileSize(ic), c.size) << c.url;
    av::avformat_free_context(ic);
  }
}

TEST_F(DecoderInfoTest, UnicodeNamesOpenThroughOurIO)
{
  TempDir dir;
  const std::string path = dir.File("\xE8\xA7\x86\xE9\xA2\x91 12:30.mp4");  // 视频 12:30.mp4
  std::filesystem::copy_file(Fixture("a.mp4"), path);
  const int64_t size = int64_t(std::filesystem::file_size(path));
  // The name is loaded both with the "unicode:" prefix and without it. FileName and the text's
  // first line give back the name as passed, prefix included, while the size is that of the file
  // on disk.
  for (const std::string& name : {"unicode:" + path, path}) {
    SCOPED_TRACE(name);
    TFFDecoder d;
    ASSERT_TRUE(d.LoadFile(name)) << d.LastErrMsg();
    EXPECT_EQ(d.StreamCount(), 2);
    EXPECT_EQ(d.FileSize(), size);
    EXPECT_EQ(d.FileName(), name);
    const auto lines = Lines(d.FileInfoText());
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "File Name: " + name);
    EXPECT_EQ(lines[3], "File Size: " + FormatFileSize(size));
    d.CloseFile();
    EXPECT_EQ(d.FileHandle(), nullptr);
  }

  TFFDecoder d;
  const std::string missing = "unicode:" + dir.File("\xE8\xA7\x86 missing.mp4");
  EXPECT_FALSE(d.LoadFile(missing));
  // A failed open gives a message that starts with the name as given.
  EXPECT_EQ(d.LastErrMsg().rfind(missing + ": ", 0), 0u) << d.LastErrMsg();
  // A failed open of a missing file creates no file.
  EXPECT_FALSE(std::filesystem::exists(dir.File("\xE8\xA7\x86 missing.mp4")));
}

// ---------------------------------------------------------------------------
// Options

TEST_F(DecoderInfoTest, OptionsServeOneLoad)
{
  const std::string raw = Fixture("gray.yuv");
  TestDecoder d;
  // Raw frames open only with their size and format given.
  EXPECT_FALSE(d.LoadFile(raw, "rawvideo"));

  // The options are set while another file is loaded, so that the close at the start of the next
  // load is exercised.
  ASSERT_TRUE(d.LoadFile(Fixture("a.mp4")));
  ASSERT_TRUE(d.opt_default("video_size", "160x120"));
  ASSERT_TRUE(d.opt_default("pixel_format", "gray"));
  // An unknown option is refused at once and leaves its text in LastErrMsg.
  EXPECT_FALSE(d.opt_default("no_such_option_here", "1"));
  EXPECT_EQ(d.LastErrMsg(), "Unrecognized option \"no_such_option_here\"");
  // The close at the start of the load keeps them.
  ASSERT_TRUE(d.LoadFile(raw, "rawvideo")) << d.LastErrMsg();
  // The width comes from video_size and GRAY8 from pixel_format, since raw frames carry neither.
  EXPECT_EQ(d.FirstVideoStreamInfo().Width, 160);
  EXPECT_EQ(d.FirstVideoStreamInfo().PixFmt, AV_PIX_FMT_GRAY8);
  // After the load, both option dictionaries are empty.
  EXPECT_EQ(d.FOptions.format_opts, nullptr);
  EXPECT_EQ(d.FOptions.codec_opts, nullptr);
  // ... and they served that one load.
  EXPECT_FALSE(d.LoadFile(raw, "rawvideo"));

  // CloseFile drops pending options.
  ASSERT_TRUE(d.opt_default("video_size", "160x120"));
  // An explicit CloseFile, unlike the close inside LoadFile, drops the pending option.
  d.CloseFile();
  EXPECT_EQ(d.FOptions.format_opts, nullptr);
  // With the option gone, the raw frames cannot be opened.
  EXPECT_FALSE(d.LoadFile(raw, "rawvideo"));
}

TEST_F(DecoderInfoTest, OptionTheFormatDoesNotTakeIsLogged)
{
  TestDecoder d;
  ASSERT_TRUE(d.opt_default("video_size", "160x120"));
  ASSERT_TRUE(d.LoadFile(Fixture("a.mp4"))) << d.LastErrMsg();
  // An option the mp4 demuxer does not use is logged as an error, but the load succeeds and
  // LastErrMsg is not set to that text.
  EXPECT_TRUE(log.Has(&d, llError, "Option video_size not found, ignored."));
  EXPECT_NE(d.LastErrMsg(), "Option video_size not found, ignored.");
}

TEST_F(DecoderInfoTest, OptionBeforeAnyLoadMakesTheOptionContext)
{
  TestDecoder d;  // libraries loaded elsewhere: no option context yet
  EXPECT_EQ(d.FOptions.sws_opts, nullptr);
  // opt_default makes the option context when there is none yet.
  EXPECT_TRUE(d.opt_default("sws_flags", "bilinear"));
  EXPECT_NE(d.FOptions.sws_opts, nullptr);
}

// ---------------------------------------------------------------------------
// The event before stream probing and the read time-out

TEST_F(DecoderInfoTest, BeforeFindStreamInfoRunsOnTheMainThread)
{
  Watchdog watchdog(60, "BeforeFindStreamInfo");
  for (bool inMain : {true, false}) {
    SCOPED_TRACE(inMain);
    TFFDecoder d;
    // true asks for the handler to run on the registered main thread; false lets it run on the
    // loading thread.
    d.SetTriggerEventInMainThread(inMain);
    void* seenSender = nullptr;
    AVFormatContext* seenContext = nullptr;
    uint64_t seenThread = 0;
    bool callbackInstalled = false;
    // The handler gets the decoder as sender and the context before stream probing, with the
    // interrupt callback already installed and pointing at this decoder.
    d.SetOnBeforeFindStreamInfo([&](void* sender, AVFormatContext* ic) {
      seenSender = sender;
      seenContext = ic;
      seenThread = platform::CurrentThreadId();
      callbackInstalled = ic->interrupt_callback.callback == &TCustomDecoder::DecoderInterruptCallback &&
                          ic->interrupt_callback.opaque == &d;
    });
    // This thread is made the main thread. WaitDraining runs before join, so work the worker sends
    // to this thread is served while it waits for done.
    platform::RegisterMainThread();
    uint64_t workerThread = 0;
    std::atomic<bool> done{false};
    bool loaded = false;
    std::thread worker([&] {
      workerThread = platform::CurrentThreadId();
      loaded = d.LoadFile(Fixture("a.mp4"));
      done = true;
    });
    platform::WaitDraining([&] { return done.load(); });
    worker.join();
    // Unregistered so that later tests do not run with a registered main thread.
    platform::UnregisterMainThread();
    EXPECT_TRUE(loaded) << d.LastErrMsg();
    EXPECT_EQ(seenSender, static_cast<void*>(&d));
    EXPECT_EQ(seenContext, d.FileHandle());
    EXPECT_TRUE(callbackInstalled);
    // With inMain the handler ran on this thread; without it, on the worker.
    EXPECT_EQ(seenThread, inMain ? platform::CurrentThreadId() : workerThread);
  }
}

TEST_F(DecoderInfoTest, HandlerExceptionLeavesNoFile)
{
  TFFDecoder d;
  // An exception thrown by the handler leaves LoadFile and leaves no file attached. Once the
  // handler is cleared, the next load works.
  d.SetOnBeforeFindStreamInfo([](void*, AVFormatContext*) { throw std::runtime_error("refused"); });
  EXPECT_THROW(d.LoadFile(Fixture("a.mp4")), std::runtime_error);
  EXPECT_EQ(d.FileHandle(), nullptr);
  EXPECT_EQ(d.StreamCount(), -1);
  d.SetOnBeforeFindStreamInfo(nullptr);
  EXPECT_TRUE(d.LoadFile(Fixture("a.mp4")));
}

TEST_F(DecoderInfoTest, InterruptCallback)
{
  TestDecoder d;
  // av_gettime_relative gives microseconds, the unit FLastRead is compared in.
  const int64_t now = av::av_gettime_relative();
  // The callback returns 1 only when the time-out is above zero, FLastRead is not INT64_MAX, and
  // now - FLastRead exceeds the time-out × 1000. For example, 1000 ms against a read 10 s ago
  // gives 10000000 > 1000000, so 1. A FLastRead in the future is never late. 3000000 ms is
  // 3000000000 µs, which needs 64 bits: 3.1e9 µs past interrupts, 2.9e9 does not.
  const struct {
    int timeoutMs;
    int64_t lastRead;
    int result;
  } cases[] = {
      {1000, INT64_MAX, 0},             // no blocking step under way
      {0, now - 10000000, 0},           // time-out off
      {-5, now - 10000000, 0},
      {1000, now + 60000000, 0},        // well inside the limit
      {1000, now - 10000000, 1},
      {3000000, now - 3100000000LL, 1}, // beyond 32-bit milliseconds × 1000
      {3000000, now - 2900000000LL, 0},
  };
  for (const auto& c : cases) {
    log.Clear();
    d.SetReadTimeout(c.timeoutMs);
    // Set directly through TestDecoder, so each case controls the elapsed time.
    d.FLastRead = c.lastRead;
    EXPECT_EQ(TCustomDecoder::DecoderInterruptCallback(&d), c.result) << c.timeoutMs;
    // The info line is logged exactly when the callback interrupts.
    EXPECT_EQ(log.Has(&d, llInfo, "connecting/reading timeout"), c.result == 1);
  }
}

TEST_F(DecoderInfoTest, SilentPeerTimesOut)
{
  // The watchdog ends the test if the time-out fails and the open blocks.
  Watchdog watchdog(60, "read time-out");
  // A listening socket that accepts the connection and never sends a byte.
  const int server = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(server, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The zeroed address gives port 0, so the system picks a free port, which getsockname then reads
  // back.
  ASSERT_EQ(bind(server, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // With listen alone, the connection completes in the backlog without accept, so the connect
  // succeeds and the read that follows gets no data.
  ASSERT_EQ(listen(server, 1), 0);
  socklen_t len = sizeof addr;
  getsockname(server, reinterpret_cast<sockaddr*>(&addr), &len);
  const std::string url = Format("tcp://127.0.0.1:%d", ntohs(addr.sin_port));

  TFFDecoder d;
  // With 200 ms, the interrupt callback ends the blocked connect or read, and LoadFile fails.
  d.SetReadTimeout(200);
  EXPECT_FALSE(d.LoadFile(url));
  // The failure message starts with the url followed by ": ".
  EXPECT_EQ(d.LastErrMsg().rfind(url + ": ", 0), 0u) << d.LastErrMsg();
  EXPECT_TRUE(log.Has(&d, llInfo, "connecting/reading timeout"));
  EXPECT_EQ(d.FileHandle(), nullptr);
  close(server);
}

}  // namespace
