// Option text to output file through the encoder component: bitstream
// filters, forced key frames, subtitles, an input seek, experimental
// encoders, codecs' own options, JPEG pictures and the copy of a turned
// clip, each file checked with ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/Encoder.h"
#include "support/TestSupport.h"

namespace {

using testing_support::FixtureSet;
using testing_support::MakeMedia;
using testing_support::Probe;
using testing_support::ProbeDuration;
using testing_support::ProbeStream;
using testing_support::Quote;
using testing_support::SiblingFile;
using testing_support::TempDir;

constexpr double VideoFrame = 1.0 / 25;
constexpr double SoundFrame = 1024.0 / 44100;

void MakeFixture(const std::string& name, const std::string& path)
{
  if (name == "h264.mp4") {
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=sample_rate=44100:duration=2 "
              "-c:v libx264 -preset ultrafast -g 25 -c:a aac",
              path);
  } else if (name == "counting.mp4") {
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=3 -c:v mpeg4", path);
  } else if (name == "change.mp4") {
    // Black and silent until 1.5 s, then white with a tone; a key frame every 2 s.
    MakeMedia("-f lavfi -i " +
                  Quote("color=c=black:size=160x120:rate=20:duration=3,"
                        "drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='gte(t,1.5)'") +
                  " -f lavfi -i " + Quote("aevalsrc='if(gte(t,1.5),0.8*sin(2*PI*1000*t),0)':s=44100:d=3") +
                  " -c:v mpeg4 -g 40 -c:a aac",
              path);
  } else if (name == "sonic.nut") {
    MakeMedia("-f lavfi -i sine=sample_rate=44100:duration=1 -c:a sonic -strict experimental", path);
  } else if (name == "subtitles.mkv") {
    const std::string srt = SiblingFile(path, "cues.srt");
    std::ofstream(srt) << "1\n00:00:00,200 --> 00:00:00,900\nFirst cue\n\n"
                          "2\n00:00:01,100 --> 00:00:01,800\nSecond cue\n";
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=2 -f lavfi -i sine=duration=2 -i " + Quote(srt) +
                  " -map 0 -map 1 -map 2 -c:v mpeg4 -c:a pcm_s16le -c:s srt",
              path);
  } else if (name == "three cues.mkv") {
    // A cue before 1 s, one between 1 s and 3 s, one after 3 s.
    const std::string srt = SiblingFile(path, "three cues.srt");
    std::ofstream(srt) << "1\n00:00:00,200 --> 00:00:00,900\nBefore\n\n"
                          "2\n00:00:02,100 --> 00:00:02,800\nInside\n\n"
                          "3\n00:00:03,400 --> 00:00:03,900\nAfter\n";
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=4 -f lavfi -i sine=duration=4 -i " + Quote(srt) +
                  " -map 0 -map 1 -map 2 -c:v mpeg4 -c:a pcm_s16le -c:s srt",
              path);
  } else if (name == "22050 Hz.mp4") {
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -f lavfi -i sine=sample_rate=22050:duration=1 "
              "-c:v mpeg4 -c:a aac",
              path);
  } else if (name == "pictures.m4v") {
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v mpeg4 -f m4v", path);
  } else if (name == "chapters.mkv") {
    // Two chapters of a second each.
    const std::string meta = SiblingFile(path, "chapters.txt");
    std::ofstream(meta) << ";FFMETADATA1\n"
                           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=1000\ntitle=One\n"
                           "[CHAPTER]\nTIMEBASE=1/1000\nSTART=1000\nEND=2000\ntitle=Two\n";
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -f lavfi -i sine=sample_rate=44100:duration=2 "
              "-i " + Quote(meta) + " -map 0 -map 1 -map_metadata 2 -c:v mpeg4 -c:a aac",
              path);
  } else if (name == "turned.mp4") {
    // The tool writes a display matrix for a rotation given to a copy.
    const std::string upright = SiblingFile(path, "upright.mp4");
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4", upright);
    MakeMedia("-i " + Quote(upright) + " -c copy -metadata:s:v rotate=90", path);
  } else {
    ADD_FAILURE() << "no fixture " << name;
  }
}

std::string Fixture(const std::string& name)
{
  static FixtureSet fixtures(MakeFixture);
  return fixtures.Get(name);
}

struct TOutcome {
  bool Finished = false;
  std::string Error;
};

// One task run on this thread: the inputs (joined when the output options
// say -Join) into output.
TOutcome Convert(const std::vector<std::string>& inputs, const std::string& inputOptions, const std::string& output,
                 const std::string& outputOptions)
{
  TFFEncoder encoder;
  TOutcome outcome;
  encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
    if (info.TaskIndex == 0) {
      outcome.Finished = info.Finished && !info.Exception;
      outcome.Error = info.ExceptionMsg;
    }
  });
  for (size_t i = 0; i < inputs.size(); ++i) {
    const int r = i == 0 ? encoder.AddTask(inputs[i], inputOptions, "")
                         : encoder.AddInput(0, inputs[i], inputOptions, "");
    if (r < 0)
      return {false, encoder.LastErrMsg()};
  }
  if (encoder.SetOutput(0, output, outputOptions, "") < 0)
    return {false, encoder.LastErrMsg()};
  encoder.Start(0);
  if (outcome.Error.empty())
    outcome.Error = encoder.LastErrMsg();
  return outcome;
}

struct TPacket {
  double Pts;
  double Duration;
  bool Key;
};

std::vector<TPacket> Packets(const std::string& file, const std::string& stream)
{
  std::vector<TPacket> packets;
  std::istringstream in(
      Probe("-select_streams " + stream + " -show_entries packet=pts_time,duration_time,flags -of csv=p=0", file));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> fields;
    std::istringstream parts(line);
    for (std::string f; std::getline(parts, f, ',');)
      fields.push_back(f);
    if (fields.size() >= 3)
      packets.push_back({std::atof(fields[0].c_str()), std::atof(fields[1].c_str()),
                         fields[2].find('K') != std::string::npos});
  }
  return packets;
}

// From the first packet's start to the last one's end, in seconds.
double Span(const std::string& file, const std::string& stream)
{
  const std::vector<TPacket> packets = Packets(file, stream);
  if (packets.empty())
    return 0;
  double first = packets[0].Pts, end = 0;
  for (const TPacket& p : packets) {
    first = std::min(first, p.Pts);
    end = std::max(end, p.Pts + p.Duration);
  }
  return end - first;
}

// The decoded file's first picture that is mostly white, in seconds.
double FirstWhitePicture(const std::string& file)
{
  std::istringstream in(Probe("-f lavfi -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG -of csv=p=0",
                              "movie=" + file + ",signalstats"));
  for (std::string line; std::getline(in, line);) {
    const size_t comma = line.find(',');
    if (comma != std::string::npos && std::atof(line.c_str() + comma + 1) > 128)
      return std::atof(line.c_str());
  }
  return -1;
}

// The file's first loud sound, in seconds on its time line, to within a
// block of 64 samples.
double FirstSound(const std::string& file)
{
  std::istringstream in(Probe("-f lavfi -show_entries frame=pts_time:frame_tags=lavfi.astats.Overall.Peak_level "
                              "-of csv=p=0",
                              "amovie=" + file + ",asetnsamples=n=64,astats=metadata=1:reset=1"));
  for (std::string line; std::getline(in, line);) {
    const size_t comma = line.find(',');
    if (comma != std::string::npos && std::atof(line.c_str() + comma + 1) > -6)
      return std::atof(line.c_str());
  }
  return -1;
}

class ConversionOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing_support::LoadMediaLibraries()); }
  TempDir dir;
};

TEST_F(ConversionOptionsTest, BitstreamFiltersKeepTheStreamsTimes)
{
  const struct {
    const char* output;
    const char* options;
  } cases[] = {
      {"annexb.ts", "-c copy -bsf:v h264_mp4toannexb"},
      {"copy.mkv", "-c copy -bsf:v null -bsf:a null"},
      {"copy.mp4", "-c copy -bsf:v null -bsf:a null"},
      {"encoded.mkv", "-c:v mpeg4 -c:a aac -bsf:v null -bsf:a null"},
      {"encoded.mp4", "-c:v mpeg4 -c:a aac -bsf:v null -bsf:a null"},
  };
  const std::string in = Fixture("h264.mp4");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.output) + " " + c.options);
    const std::string out = dir.File(c.output);
    const TOutcome outcome = Convert({in}, "", out, c.options);
    ASSERT_TRUE(outcome.Finished) << outcome.Error;
    EXPECT_NEAR(Span(out, "v:0"), Span(in, "v:0"), VideoFrame);
    EXPECT_NEAR(Span(out, "a:0"), Span(in, "a:0"), SoundFrame);
  }
}

TEST_F(ConversionOptionsTest, ForcedKeyFramesAtTheGivenTimes)
{
  const std::string out = dir.File("keys.mp4");
  const TOutcome outcome = Convert({Fixture("counting.mp4")}, "", out, "-c:v mpeg4 -g 600 -force_key_frames 0,1,2.5");
  ASSERT_TRUE(outcome.Finished) << outcome.Error;
  std::vector<double> keys;
  for (const TPacket& p : Packets(out, "v:0"))
    if (p.Key)
      keys.push_back(p.Pts);
  EXPECT_EQ(keys, (std::vector<double>{0.0, 1.0, 2.5}));
}

TEST_F(ConversionOptionsTest, TextSubtitlesConvertAndJoinIntoMatroska)
{
  // Matroska's default subtitle encoder is ass. Cue times count from the
  // first picture: the muxer may move the whole file by the sound
  // encoder's priming.
  const std::string in = Fixture("subtitles.mkv");
  const std::vector<TPacket> inputCues = Packets(in, "s:0");
  ASSERT_EQ(inputCues.size(), 2u);
  const std::vector<TPacket> inputPictures = Packets(in, "v:0");
  const std::string window = "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -sameq -s 160x120 "
                             "-aspect 4:3 -b:v 400k -r 30 -Join";
  const struct {
    const char* name;
    std::vector<std::string> inputs;
    std::string options;
  } cases[] = {
      {"converted.mkv", {in}, "-c:v mpeg4 -c:a aac"},
      {"joined.mkv", {in, Fixture("h264.mp4")}, window},
      {"joined twice.mkv", {in, in}, window},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File(c.name);
    const TOutcome outcome = Convert(c.inputs, "", out, c.options);
    ASSERT_TRUE(outcome.Finished) << outcome.Error;
    EXPECT_EQ(ProbeStream(out, "s:0", "codec_name"), "ass");
    const std::vector<TPacket> pictures = Packets(out, "v:0");
    ASSERT_FALSE(pictures.empty());
    std::vector<TPacket> expected;
    for (const TPacket& cue : inputCues)
      expected.push_back({cue.Pts - inputPictures.front().Pts, cue.Duration, cue.Key});
    // The second copy's cues come where its segment starts.
    if (c.inputs.size() == 2 && c.inputs[1] == in) {
      const double segment = ProbeDuration(in);
      for (size_t i = 0; i < inputCues.size(); ++i)
        expected.push_back({expected[i].Pts + segment, expected[i].Duration, expected[i].Key});
    }
    const std::vector<TPacket> cues = Packets(out, "s:0");
    ASSERT_EQ(cues.size(), expected.size());
    for (size_t i = 0; i < cues.size(); ++i) {
      EXPECT_NEAR(cues[i].Pts - pictures.front().Pts, expected[i].Pts, i < inputCues.size() ? 0.001 : 0.04) << i;
      EXPECT_NEAR(cues[i].Duration, expected[i].Duration, 0.001) << i;
    }
  }
}

TEST_F(ConversionOptionsTest, SubtitlesFollowTheOutputWindow)
{
  // Only the cue inside the window is written, moved by the output start
  // as the pictures are; the file ends with the window, not with a cue
  // left at its input time.
  const std::string in = Fixture("three cues.mkv");
  const std::string window = "-ss 1 -t 2 -c:v mpeg4 -c:a pcm_s16le";
  const struct {
    const char* name;
    const char* subtitleOptions;
    const char* codec;
  } cases[] = {
      {"ass.mkv", "", "ass"},
      {"srt.mkv", "-c:s srt", "subrip"},
      {"copied.mkv", "-c:s copy", "subrip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File(c.name);
    const TOutcome outcome = Convert({in}, "", out, window + " " + c.subtitleOptions);
    ASSERT_TRUE(outcome.Finished) << outcome.Error;
    EXPECT_EQ(ProbeStream(out, "s:0", "codec_name"), c.codec);
    EXPECT_NEAR(Packets(out, "v:0").front().Pts, 0.0, 0.001);
    const std::vector<TPacket> cues = Packets(out, "s:0");
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_NEAR(cues[0].Pts, 1.1, 0.001);
    EXPECT_NEAR(cues[0].Duration, 0.7, 0.001);
    EXPECT_NEAR(ProbeDuration(out), 2.0, 0.05);
  }
}

TEST_F(ConversionOptionsTest, SubtitleEncodersOpenWithTheDecodersHeader)
{
  // The text decoder's header reaches the encoder: ass carries it as set-up
  // data and srt needs it to open. Each file against the tool's.
  const std::string in = Fixture("subtitles.mkv");
  const struct {
    const char* name;
    const char* options;
    const char* codec;
  } cases[] = {
      {"default.mkv", "-vn -an", "ass"},
      {"ass.mkv", "-vn -an -c:s ass", "ass"},
      {"srt.mkv", "-vn -an -c:s srt", "subrip"},
      {"cues.srt", "-vn -an", "subrip"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File(c.name);
    const TOutcome outcome = Convert({in}, "", out, c.options);
    ASSERT_TRUE(outcome.Finished) << outcome.Error;
    const std::string reference = dir.File(std::string("tool ") + c.name);
    ASSERT_TRUE(MakeMedia("-i " + Quote(in) + " " + c.options, reference));
    EXPECT_EQ(ProbeStream(out, "s:0", "codec_name"), c.codec);
    EXPECT_EQ(ProbeStream(out, "s:0", "extradata_size"), ProbeStream(reference, "s:0", "extradata_size"));
    const std::vector<TPacket> cues = Packets(out, "s:0"), expected = Packets(reference, "s:0");
    ASSERT_EQ(cues.size(), 2u);
    ASSERT_EQ(cues.size(), expected.size());
    for (size_t i = 0; i < cues.size(); ++i) {
      EXPECT_NEAR(cues[i].Pts, expected[i].Pts, 0.001) << i;
      EXPECT_NEAR(cues[i].Duration, expected[i].Duration, 0.001) << i;
    }
  }
  EXPECT_GT(std::atoi(ProbeStream(dir.File("default.mkv"), "s:0", "extradata_size").c_str()), 0);
}

TEST_F(ConversionOptionsTest, StreamCopyKeepsTheTurnOfAClip)
{
  const std::string in = Fixture("turned.mp4");
  const std::string rotation = "-select_streams v:0 -show_entries stream_side_data=rotation -of csv=p=0";
  ASSERT_EQ(Probe(rotation, in), "90");
  for (const char* name : {"copy.mp4", "copy.mov"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.File(name);
    const TOutcome outcome = Convert({in}, "", out, "-c copy");
    ASSERT_TRUE(outcome.Finished) << outcome.Error;
    EXPECT_EQ(Probe(rotation, out), "90");
  }
}

TEST_F(ConversionOptionsTest, CodecsOwnOptionsWinOverGenericNames)
{
  // libx264 names its profile and takes its level as text; the generic
  // options of those names are numbers.
  const struct {
    const char* options;
    const char* profile;
    const char* level;
  } cases[] = {
      {"-c:v libx264 -profile:v baseline -level 3.1", "Constrained Baseline", "31"},
      {"-c:v libx264 -profile:v high -level:v 4", "High", "40"},
      {"-c:v libx264 -profile main -level 2.1", "Main", "21"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = dir.File("x264.mp4");
    const TOutcome outcome = Convert({Fixture("counting.mp4")}, "", out, c.options);
    ASSERT_TRUE(outcome.Finished) << outcome.Error;
    EXPECT_EQ(ProbeStream(out, "v:0", "codec_name"), "h264");
    EXPECT_EQ(ProbeStream(out, "v:0", "profile"), c.profile);
    EXPECT_EQ(ProbeStream(out, "v:0", "level"), c.level);
  }
}

TEST_F(ConversionOptionsTest, JpegPicturesFromLimitedRangeVideo)
{
  // The JPEG encoders refuse limited-range YUV at the default compliance:
  // the run takes the full-range format they list, as the tool does.
  const std::string in = Fixture("counting.mp4");  // yuv420p, 30 pictures
  const struct {
    const char* name;
    const char* options;
    const char* probed;  // the file ffprobe reads
    const char* pixelFormat;
  } cases[] = {
      {"mjpeg.avi", "-c:v mjpeg", "mjpeg.avi", "yuvj420p"},
      {"mjpeg.mkv", "-c:v mjpeg -strict unofficial", "mjpeg.mkv", "yuv420p"},
      {"%03d.jpg", "", "030.jpg", "yuvj420p"},
      {"lossless.avi", "-c:v ljpeg", "lossless.avi", "yuvj420p"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const TOutcome outcome = Convert({in}, "", dir.File(c.name), c.options);
    ASSERT_TRUE(outcome.Finished) << outcome.Error;
    const std::string out = dir.File(c.probed);
    EXPECT_EQ(ProbeStream(out, "v:0", "pix_fmt"), c.pixelFormat);
    EXPECT_EQ(ProbeStream(out, "v:0", "width"), "160");
  }
  EXPECT_EQ(Packets(dir.File("mjpeg.avi"), "v:0").size(), 30u);
  EXPECT_FALSE(std::filesystem::exists(dir.File("031.jpg")));
  EXPECT_EQ(ProbeStream(dir.File("001.jpg"), "v:0", "codec_name"), "mjpeg");
}

TEST_F(ConversionOptionsTest, InputSeekStartsPictureAndSoundTogether)
{
  for (const char* name : {"seek.mp4", "seek.mkv"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.File(name);
    const TOutcome outcome = Convert({Fixture("change.mp4")}, "-ss 1", out, "-c:v mpeg4 -c:a aac");
    ASSERT_TRUE(outcome.Finished) << outcome.Error;
    // The change at 1.5 s of the input lands 0.5 s after the first picture,
    // and the sound changes with it (the muxer may move either stream by the
    // sound encoder's priming).
    const double picture = FirstWhitePicture(out);
    EXPECT_NEAR(picture - Packets(out, "v:0").front().Pts, 0.5, 0.001);
    EXPECT_NEAR(FirstSound(out), picture, SoundFrame);
  }
}

TEST_F(ConversionOptionsTest, InputSeekPastTheEndWritesNothing)
{
  const std::string out = dir.File("past.mp4");
  const TOutcome outcome = Convert({Fixture("change.mp4")}, "-ss 10", out, "-c:v mpeg4 -c:a aac");
  EXPECT_FALSE(outcome.Finished);
  EXPECT_EQ(outcome.Error, "Output file #0 is empty, nothing was encoded (check -ss / -t / -frames parameters if used)");
  EXPECT_TRUE(Packets(out, "a").empty());
  EXPECT_FALSE(std::filesystem::exists(out));  // a failed run leaves no file it made
}

TEST_F(ConversionOptionsTest, ExperimentalCodecsNeedStrictExperimental)
{
  const struct {
    const char* name;
    const char* fixture;
    const char* outputOptions;
    bool strictOnInput;  // "-strict experimental" belongs to the input (a decoder) or the output
    double seconds;  // of sound in the fixture
    const char* refusal;
  } cases[] = {
      {"encoder.ogg", "h264.mp4", "-vn -c:a vorbis -ac 2", false, 2.0,
       "encoder \"vorbis\" is experimental and might produce bad results.\r\n"
       "Add \"-strict experimental\" if you want to use it.\r\n"
       "Or use the non experimental encoder \"libvorbis\""},
      {"decoder.wav", "sonic.nut", "-c:a pcm_s16le", true, 1.0,
       "decoder \"sonic\" is experimental and might produce bad results.\r\n"
       "Add \"-strict experimental\" if you want to use it."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string in = Fixture(c.fixture);
    const std::string out = dir.File(c.name);
    const TOutcome refused = Convert({in}, "", out, c.outputOptions);
    EXPECT_FALSE(refused.Finished);
    EXPECT_EQ(refused.Error, c.refusal);

    const std::string strict = "-strict experimental";
    const TOutcome accepted = c.strictOnInput ? Convert({in}, strict, out, c.outputOptions)
                                              : Convert({in}, "", out, c.outputOptions + (" " + strict));
    ASSERT_TRUE(accepted.Finished) << accepted.Error;
    EXPECT_NEAR(Span(out, "a:0"), c.seconds, 2 * SoundFrame);  // vorbis blocks run to 2048 samples
  }
}

// "-frames:a" (or "-aframes") ends encoded sound at that many packets, as
// it ends copied sound, also in a join.
TEST_F(ConversionOptionsTest, SoundFrameCountEndsTheSound)
{
  const std::string in = Fixture("h264.mp4");
  const struct {
    const char* name;
    std::vector<std::string> inputs;
    const char* options;
  } cases[] = {
      {"aac.mp4", {in}, "-c:v mpeg4 -c:a aac -frames:a 20"},
      {"aframes.mp4", {in}, "-c:v mpeg4 -c:a aac -aframes 20"},
      {"mp3.mkv", {in}, "-vn -c:a libmp3lame -frames:a 20"},
      {"pcm.mkv", {in}, "-vn -c:a pcm_s16le -aframes 20"},
      {"joined.mp4", {in, in}, "-c:v mpeg4 -c:a aac -frames:a 20 -Join"},
      {"copied.mp4", {in}, "-c copy -frames:a 20"},
  };
  const size_t whole = Packets(in, "a:0").size();
  ASSERT_GT(whole, 40u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File(c.name);
    const TOutcome outcome = Convert(c.inputs, "", out, c.options);
    ASSERT_TRUE(outcome.Finished) << outcome.Error;
    EXPECT_EQ(Packets(out, "a:0").size(), 20u);
  }
}

// The end of a stream's last packet, in seconds.
double StreamEnd(const std::string& file, const std::string& stream)
{
  double end = 0;
  for (const TPacket& p : Packets(file, stream))
    end = std::max(end, p.Pts + p.Duration);
  return end;
}

// "-shortest" ends the output where its shorter input ends and keeps all of
// that input, as the ffmpeg tool does, also when the other stream's encoder
// (libx264, the mp4 default) holds pictures back; the longer stream ends
// within one of its own frames of it.
TEST_F(ConversionOptionsTest, ShortestKeepsTheShorterInputWhole)
{
  const struct {
    const char* name;
    double picture, sound;  // seconds of each input
  } cases[] = {{"sound shorter", 4, 2}, {"picture shorter", 2, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string picture = dir.File("picture.mp4");
    const std::string sound = dir.File("sound.m4a");
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=" + std::to_string(c.picture) +
                              " -c:v libx264 -pix_fmt yuv420p",
                          picture));
    ASSERT_TRUE(MakeMedia("-f lavfi -i sine=sample_rate=44100:duration=" + std::to_string(c.sound) + " -c:a aac",
                          sound));
    const std::string options = "-map 0:v -map 1:a -shortest";
    const std::string tool = dir.File("tool.mp4");
    ASSERT_TRUE(MakeMedia("-i " + Quote(picture) + " -i " + Quote(sound) + " " + options, tool));
    const std::string out = dir.File("out.mp4");
    const TOutcome outcome = Convert({picture, sound}, "", out, options);
    ASSERT_TRUE(outcome.Finished) << outcome.Error;
    EXPECT_EQ(ProbeStream(out, "v:0", "codec_name"), "h264");

    const bool soundShorter = c.sound < c.picture;
    const std::string shorter = soundShorter ? "a:0" : "v:0";
    const std::string longer = soundShorter ? "v:0" : "a:0";
    EXPECT_EQ(Packets(out, shorter).size(), Packets(tool, shorter).size());
    EXPECT_NEAR(Span(out, shorter), Span(tool, shorter), 0.001);
    EXPECT_NEAR(StreamEnd(out, longer), StreamEnd(out, shorter), (soundShorter ? VideoFrame : SoundFrame) + 0.002);
  }
}

}  // namespace

// What the tool refuses is refused, with the reason: ours, or the words the
// library logged (a filter's option, a format's name), once.
TEST_F(ConversionOptionsTest, RefusedValuesAndNamesGiveTheirReasonOnce)
{
  const struct {
    const char* options;
    const char* reason;
  } cases[] = {
      {"-ar -5", "Invalid sample rate \"-5\" for option \"ar\": give a rate in Hz, or 0 to keep the input's rate"},
      {"-copyts", "Option \"copyts\" cannot be given with the output's options"},
      {"-vf scale=w=abc", "Cannot build the video filters \"scale=w=abc\": Invalid size 'abc'"},
      {"-f nosuchformat", "Requested output format 'nosuchformat' is not a suitable output format"},
  };
  const std::string in = Fixture("h264.mp4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options);
    const std::string out = dir.File("refused.mp4");
    const TOutcome outcome = Convert({in}, "", out, std::string("-c:v mpeg4 -c:a aac ") + c.options);
    EXPECT_FALSE(outcome.Finished);
    const size_t at = outcome.Error.find(c.reason);
    EXPECT_NE(at, std::string::npos) << outcome.Error;
    EXPECT_EQ(outcome.Error.find(c.reason, at + 1), std::string::npos) << outcome.Error;
    EXPECT_FALSE(std::filesystem::exists(out));
  }
}

// A huge refused chain or format name, and the library's words that repeat
// it, are cut in the reason: it stays readable.
TEST_F(ConversionOptionsTest, AHugeRefusedChainOrNameIsCutInTheReason)
{
  const std::string huge(1000000, 'x');
  const struct {
    std::string options;
    const char* reason;
  } cases[] = {
      {"-vf " + huge, "Cannot build the video filters \"xxx"},
      {"-vf scale=" + huge, "Cannot build the video filters \"scale=xxx"},
      {"-f " + huge, "Requested output format 'xxx"},
  };
  const std::string in = Fixture("h264.mp4");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    const TOutcome outcome = Convert({in}, "", dir.File("refused.mp4"), "-c:v mpeg4 -c:a aac " + c.options);
    EXPECT_FALSE(outcome.Finished);
    EXPECT_NE(outcome.Error.find(c.reason), std::string::npos) << outcome.Error.substr(0, 200);
    EXPECT_LT(outcome.Error.size(), 4096u);
  }
}

// "-ar 0" keeps the input's rate; "-copyts" among an input's options is taken.
TEST_F(ConversionOptionsTest, ZeroSampleRateAndInputCopyTimestampsAreTaken)
{
  const std::string in = Fixture("22050 Hz.mp4");
  const struct {
    const char* name;
    const char* inputOptions;
    const char* outputOptions;
  } cases[] = {{"rate 0.mp4", "", "-c:v mpeg4 -c:a aac -ar 0"}, {"copyts.mp4", "-copyts", "-c:v mpeg4 -c:a aac"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File(c.name);
    const TOutcome outcome = Convert({in}, c.inputOptions, out, c.outputOptions);
    ASSERT_TRUE(outcome.Finished) << outcome.Error;
    EXPECT_EQ(ProbeStream(out, "a:0", "sample_rate"), "22050");
  }
}

// A later input's chapters come where its segment starts, as its pictures
// and cues do, also after an input whose length is known only once read;
// the first input's keep their times.
TEST_F(ConversionOptionsTest, ChaptersOfAJoinedInputMoveWithItsSegment)
{
  const std::string chapters = Fixture("chapters.mkv");  // 0-1 s and 1-2 s
  const std::string plain = Fixture("h264.mp4");        // 2 s, no chapters
  const std::string raw = Fixture("pictures.m4v");      // 2 s, a raw stream without a length
  const struct {
    const char* name;
    std::vector<std::string> inputs;
    bool fromZero;  // an MP4 chapter track has no gap before its first chapter: readers start it at 0
  } cases[] = {
      {"second.mkv", {plain, chapters}, false}, {"second.mp4", {plain, chapters}, true},
      {"after raw.mkv", {raw, chapters}, false}, {"after raw.mp4", {raw, chapters}, true},
      {"first.mkv", {chapters, plain}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = dir.File(c.name);
    const TOutcome outcome = Convert(c.inputs, "", out, "-c:v mpeg4 -c:a aac -Join");
    ASSERT_TRUE(outcome.Finished) << outcome.Error;
    // That input's segment starts with its first picture, to within a picture.
    const double start = c.inputs[0] == chapters ? 0 : Packets(out, "v:0")[50].Pts;
    std::istringstream lines(Probe("-show_entries chapter=start_time,end_time -of csv=p=0", out));
    std::vector<std::pair<double, double>> found;
    for (std::string line; std::getline(lines, line);)
      found.emplace_back(std::atof(line.c_str()), std::atof(line.c_str() + line.find(',') + 1));
    ASSERT_EQ(found.size(), 2u);
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_NEAR(found[i].first, i == 0 && c.fromZero ? 0 : start + double(i), VideoFrame) << i;
      EXPECT_NEAR(found[i].second, start + double(i) + 1, VideoFrame) << i;
    }
  }
}
