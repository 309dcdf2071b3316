// Re-encoding end to end through the transcoder: frame-rate change, and joins
// of clips that differ in size, rate, sample rate and channels (one without
// sound) with the join program's option string, in several containers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "FFLog.h"
#include "engine/Transcoder.h"
#include "support/TestSupport.h"

namespace {

using testing_support::MakeMedia;
using testing_support::PacketTimes;
using testing_support::Probe;
using testing_support::ProbeStream;
using testing_support::TempDir;

// Stops and waits for the run in its own destructor, before the base part of the object is
// destroyed.
class EncodeTask : public TCustomFFmpeg {
 public:
  ~EncodeTask() override { StopAndJoin(); }
};

class TranscodeEncodeTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing_support::LoadMediaLibraries()); }

  // A: 320x240 10 fps, 44.1 kHz mono; B: 640x480 25 fps, 48 kHz stereo;
  // C: 320x240 15 fps without sound.
  void MakeClips()
  {
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=320x240:rate=10:duration=1 -f lavfi -i "
                          "sine=frequency=440:sample_rate=44100:duration=1 -c:v mpeg4 -c:a aac -ac 1",
                          A()));
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=640x480:rate=25:duration=1.2 -f lavfi -i "
                          "sine=frequency=880:sample_rate=48000:duration=1.2 -c:v mpeg4 -c:a mp2 -ac 2",
                          B()));
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=320x240:rate=15:duration=0.8 -c:v mpeg4", C()));
  }
  std::string A() const { return dir.File("A.mp4"); }
  std::string B() const { return dir.File("B.mkv"); }
  std::string C() const { return dir.File("C.mp4"); }

  // Returns the largest pts + duration among the stream's packets, read from "pts,duration" CSV
  // lines. Lines without a comma are skipped, and a stream with no packets gives 0.
  double StreamDuration(const std::string& file, const std::string& stream)
  {
    // The end of the last packet, from the packets themselves.
    const std::string text =
        Probe("-select_streams " + stream + " -show_entries packet=pts_time,duration_time -of csv=p=0", file);
    double end = 0;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
      const size_t comma = line.find(',');
      if (comma == std::string::npos)
        continue;
      const double pts = std::atof(line.c_str());
      const double duration = std::atof(line.c_str() + comma + 1);
      end = std::max(end, pts + duration);
    }
    return end;
  }

  TempDir dir;
};

// A 1 s clip at 10 fps converted to 30 fps must decode to 30 frames, in both AVI and MP4.
TEST_F(TranscodeEncodeTest, TenFramesPerSecondAtThirtyGivesThirtyFrames)
{
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4", dir.File("in.mp4")));
  for (const char* name : {"out.avi", "out.mp4"}) {
    const std::string out = dir.File(name);
    EncodeTask task;
    ASSERT_GE(task.OpenInputFile(nullptr, dir.File("in.mp4")), 0) << task.LastErrMsg();
    task.ParseOptions("-c:v mpeg4 -r 30");
    ASSERT_EQ(task.OpenOutputFile(out, false), 0) << task.LastErrMsg();
    task.StartConvert(false);
    EXPECT_TRUE(task.Finished()) << task.LastErrMsg();
    // "-count_frames" makes ffprobe decode the stream, so the frame count is the number read, not
    // the count stored in the header.
    EXPECT_EQ(Probe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0", out), "30")
        << name;
  }
}

TEST_F(TranscodeEncodeTest, JoinWithTheWindowsOptionStringInEveryContainer)
{
  MakeClips();
  // The string repeats -c:v, -s and -b:v and carries -sameq and -strict experimental; all of it
  // must parse and lead to a finished join.
  const std::string options =
      "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -sameq -s 160x120 -c:v mpeg4  -aspect 4:3 "
      "-s 160x120 -b:v 400k -r 30 -b:v 400k";
  // The lengths of A, B and C added up: 3.0 s.
  const double expected = 1.0 + 1.2 + 0.8;
  for (const char* name : {"out.mp4", "out.avi", "out.mkv", "out.mov", "out.3gp", "out.wmv"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.File(name);
    EncodeTask task;
    for (const std::string& clip : {A(), B(), C()})
      ASSERT_GE(task.OpenInputFile(nullptr, clip), 0) << task.LastErrMsg();
    std::string opts = options;
    // For 3gp, mono 8 kHz sound at 32k is appended after the rest of the options.
    if (std::string(name) == "out.3gp")
      opts += " -ac 1 -ar 8000 -c:a aac -b:a 32k";
    task.ParseOptions(opts);
    ASSERT_EQ(task.OpenOutputFile(out, true), 0) << task.LastErrMsg();
    ASSERT_EQ(task.SetupJoin(), 0) << task.LastErrMsg();
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished()) << task.LastErrMsg();
    // Exactly one video and then one audio stream, although C has no sound.
    EXPECT_EQ(Probe("-show_entries stream=codec_type -of csv=p=0", out), "video\naudio");
    EXPECT_EQ(ProbeStream(out, "v:0", "width"), "160");
    const double video = StreamDuration(out, "v:0");
    const double audio = StreamDuration(out, "a:0");
    // The tolerance is three frames at 30 fps plus 10 ms, about 0.11 s.
    EXPECT_NEAR(video, expected, 3 * (1.0 / 30) + 0.01);
    // The sound must end within 0.1 s of the picture, C's segment included.
    EXPECT_NEAR(audio, video, 0.1);
    for (const char* stream : {"v:0", "a:0"}) {
      const std::vector<double> dts = PacketTimes(out, stream);
      for (size_t i = 1; i < dts.size(); ++i)
        ASSERT_GT(dts[i], dts[i - 1]) << stream << " " << i;
    }
  }
}

// Times (s) where the picture turns bright after being dark.
std::vector<double> FlashStarts(const std::string& file)
{
  // ffprobe reads the file through the lavfi movie source with signalstats. A frame whose mean
  // luma is above 128 counts as bright, and the time of each change from dark to bright is kept. A
  // bright first frame counts, since bright starts false.
  const std::string text = Probe("-f lavfi -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG -of csv=p=0",
                                 "movie=" + file + ",signalstats");
  std::vector<double> starts;
  bool bright = false;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const size_t comma = line.find(',');
    if (comma == std::string::npos)
      continue;
    const double t = std::atof(line.c_str());
    const bool now = std::atof(line.c_str() + comma + 1) > 128;
    if (now && !bright)
      starts.push_back(t);
    bright = now;
  }
  return starts;
}

// Seconds of sound a decoder gives for the file's first audio stream.
double DecodedSoundLength(const std::string& file)
{
  // Decodes the first audio stream to mono signed 16-bit on standard output. The byte count halved
  // gives samples, and dividing by the stream's sample rate gives seconds: 44100 samples at 44100
  // Hz is 1.0 s.
  const auto r = testing_support::Run("ffmpeg -hide_banner -loglevel error -i " + testing_support::Quote(file) +
                                      " -map 0:a:0 -ac 1 -f s16le -");
  return double(r.output.size() / 2) / std::atof(ProbeStream(file, "a:0", "sample_rate").c_str());
}

// Times (s) where the sound starts after at least 0.2 s of silence.
std::vector<double> BeepStarts(const std::string& file)
{
  // The sound is resampled to 8000 Hz mono. A sample above 3000 in magnitude that comes after at
  // least 1600 quiet samples (0.2 s) starts a beep. quiet starts at a full second, so a loud first
  // sample counts.
  constexpr int Rate = 8000;
  const auto r = testing_support::Run("ffmpeg -hide_banner -loglevel error -i " + testing_support::Quote(file) +
                                      " -map 0:a:0 -ac 1 -ar 8000 -f s16le -");
  std::vector<double> starts;
  const auto* samples = reinterpret_cast<const int16_t*>(r.output.data());
  const size_t count = r.output.size() / 2;
  size_t quiet = Rate;  // the file's start counts as after silence
  for (size_t i = 0; i < count; ++i) {
    if (std::abs(int(samples[i])) > 3000) {
      if (quiet >= Rate / 5)
        starts.push_back(double(i) / Rate);
      quiet = 0;
    } else {
      ++quiet;
    }
  }
  return starts;
}

TEST_F(TranscodeEncodeTest, SegmentStartsStayInPlaceOverManySwitches)
{
  // X: 320x240 10 fps 1 s, 44.1 kHz mono; Y: 640x480 25 fps 0.8 s, 48 kHz
  // stereo; Z: 320x240 15 fps 0.6 s without sound. Each starts with a white
  // frame and a beep.
  using testing_support::Quote;
  // White for the first 0.09 s: one frame at 10 fps, and three at 25 fps (0, 40 and 80 ms).
  const std::string flash = ",drawbox=x=0:y=0:w=iw:h=ih:color=white:t=fill:enable='lt(t,0.09)'";
  // A 1 kHz tone at 0.8 of full scale for 0.1 s, then silence; each clip appends its sample rate
  // and duration.
  const std::string beep = "aevalsrc='if(lt(t,0.1),0.8*sin(2*PI*1000*t),0)':";
  ASSERT_TRUE(MakeMedia("-f lavfi -i " + Quote("color=c=black:size=320x240:rate=10:duration=1" + flash) +
                            " -f lavfi -i " + Quote(beep + "s=44100:d=1") + " -ac 1 -c:v mpeg4 -c:a aac",
                        dir.File("X.mp4")));
  ASSERT_TRUE(MakeMedia("-f lavfi -i " + Quote("color=c=black:size=640x480:rate=25:duration=0.8" + flash) +
                            " -f lavfi -i " + Quote(beep + "s=48000:d=0.8") + " -ac 2 -c:v mpeg4 -c:a mp2",
                        dir.File("Y.mkv")));
  ASSERT_TRUE(MakeMedia("-f lavfi -i " + Quote("color=c=black:size=320x240:rate=15:duration=0.6" + flash) +
                            " -c:v mpeg4",
                        dir.File("Z.mp4")));
  const std::vector<std::string> order = {"X.mp4", "Y.mkv", "Z.mp4", "X.mp4", "Y.mkv",
                                          "X.mp4", "Y.mkv", "Z.mp4", "X.mp4", "Y.mkv"};
  const std::string out = dir.File("out.mkv");
  EncodeTask task;
  for (const std::string& clip : order)
    ASSERT_GE(task.OpenInputFile(nullptr, dir.File(clip)), 0) << task.LastErrMsg();
  task.ParseOptions("-c:a aac -b:a 96k -ar 44100 -c:v mpeg4 -sameq -s 160x120 -b:v 300k -r 30");
  ASSERT_EQ(task.OpenOutputFile(out, true), 0) << task.LastErrMsg();
  ASSERT_EQ(task.SetupJoin(), 0) << task.LastErrMsg();
  task.StartConvert(false);
  ASSERT_TRUE(task.Finished()) << task.LastErrMsg();

  // A segment lasts as long as the longer of its input's streams.
  std::vector<double> videoStarts, audioStarts;
  // Expected starts: each segment begins at the sum of the earlier segments' lengths. Z adds a
  // picture start but no beep, since it has no sound.
  double t = 0;
  for (const std::string& clip : order) {
    videoStarts.push_back(t);
    double length = StreamDuration(dir.File(clip), "v:0");
    if (clip != "Z.mp4") {
      audioStarts.push_back(t);
      length = std::max(length, DecodedSoundLength(dir.File(clip)));
    }
    t += length;
  }
  const double frame = 1.0 / 30;
  // The muxer may move the whole file by the audio encoder's priming.
  const double shift = std::atof(Probe("-show_entries format=start_time -of csv=p=0", out).c_str());
  const std::vector<double> flashes = FlashStarts(out);
  ASSERT_EQ(flashes.size(), videoStarts.size());
  for (size_t i = 0; i < flashes.size(); ++i)
    EXPECT_NEAR(flashes[i] - shift, videoStarts[i], frame + 0.001) << "segment " << i;
  const std::vector<double> beeps = BeepStarts(out);
  ASSERT_EQ(beeps.size(), audioStarts.size());
  for (size_t i = 0; i < beeps.size(); ++i)
    EXPECT_NEAR(beeps[i], audioStarts[i], frame + 0.001) << "beep " << i;
  EXPECT_NEAR(StreamDuration(out, "a:0"), StreamDuration(out, "v:0"), 0.1);
  for (const char* stream : {"v:0", "a:0"}) {
    const std::vector<double> dts = PacketTimes(out, stream);
    for (size_t i = 1; i < dts.size(); ++i)
      ASSERT_GT(dts[i], dts[i - 1]) << stream << " " << i;
  }
}

TEST_F(TranscodeEncodeTest, RotatedJoinKeepsOneSizeAndTheCornerMarkerInPlace)
{
  // Black clips of two sizes with a white marker in their top left corner.
  using testing_support::Quote;
  // Both markers cover one eighth of the width and height, so at 320x240 each is a 40x30 block.
  ASSERT_TRUE(MakeMedia("-f lavfi -i " +
                            Quote("color=c=black:size=320x240:rate=10:duration=1,"
                                  "drawbox=x=0:y=0:w=40:h=30:color=white:t=fill") +
                            " -f lavfi -i sine=sample_rate=44100:duration=1 -c:v mpeg4 -c:a aac",
                        dir.File("A.mp4")));
  ASSERT_TRUE(MakeMedia("-f lavfi -i " +
                            Quote("color=c=black:size=640x480:rate=25:duration=1.2,"
                                  "drawbox=x=0:y=0:w=80:h=60:color=white:t=fill") +
                            " -f lavfi -i sine=sample_rate=48000:duration=1.2 -ac 2 -c:v mpeg4 -c:a mp2",
                        dir.File("B.mkv")));
  const std::string out = dir.File("out.mp4");
  EncodeTask task;
  for (const char* clip : {"A.mp4", "B.mkv"})
    ASSERT_GE(task.OpenInputFile(nullptr, dir.File(clip)), 0) << task.LastErrMsg();
  // The size is set to 320x240 and the picture turned clockwise with transpose=1, so every frame
  // must come out 240 wide and 320 tall.
  task.ParseOptions("-c:v mpeg4 -b:v 400k -c:a aac -s 320x240 -vf transpose=1 -r 10");
  ASSERT_EQ(task.OpenOutputFile(out, true), 0) << task.LastErrMsg();
  ASSERT_EQ(task.SetupJoin(), 0) << task.LastErrMsg();
  task.StartConvert(false);
  ASSERT_TRUE(task.Finished()) << task.LastErrMsg();
  const std::string sizes = Probe("-f lavfi -show_entries frame=width,height -of csv=p=0", "movie=" + out);
  std::istringstream in(sizes);
  int frames = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.empty())
      continue;
    EXPECT_EQ(line, "240,320") << frames;
    ++frames;
  }
  // Both clips' pictures (the sound may make a segment a little longer).
  EXPECT_GE(frames, 22);
  // Turned clockwise, the top left corner goes to the top right.
  auto luma = [&](const char* crop) {
    const std::string text = Probe("-f lavfi -show_entries frame_tags=lavfi.signalstats.YAVG -of csv=p=0",
                                   "movie=" + out + "," + crop + ",signalstats");
    std::vector<double> values;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);)
      if (!line.empty())
        values.push_back(std::atof(line.c_str()));
    return values;
  };
  // Turned clockwise, the 40x30 block becomes 30 wide and 40 tall, at x 210–240 and y 0–40. This
  // 20x30 crop at (215, 5) lies inside it, and the crop at (5, 5) lies in the dark top left.
  const std::vector<double> marker = luma("crop=20:30:215:5");
  const std::vector<double> other = luma("crop=20:30:5:5");
  ASSERT_EQ(int(marker.size()), frames);
  for (size_t i = 0; i < marker.size(); ++i) {
    EXPECT_GT(marker[i], 180) << i;
    EXPECT_LT(other[i], 60) << i;
  }
}

TEST_F(TranscodeEncodeTest, PreviewBitmapFrameNumbersRunOnAcrossAJoin)
{
  MakeClips();
  EncodeTask task;
  for (const std::string& clip : {A(), B(), C()})
    ASSERT_GE(task.OpenInputFile(nullptr, clip), 0) << task.LastErrMsg();
  task.ParseOptions("-c:v mpeg4 -c:a aac -s 160x120 -r 10");
  ASSERT_EQ(task.OpenOutputFile(dir.File("out.avi"), true), 0) << task.LastErrMsg();
  ASSERT_EQ(task.SetupJoin(), 0) << task.LastErrMsg();
  // With an interval of 0 and the bitmap post hook, the preview callback is meant to receive every
  // frame.
  task.PreviewInterval = 0;
  task.SetPostHooks({phBitmap});
  std::vector<int> numbers;
  task.FOnPreviewBitmap = [&](void*, Bitmap&, int frameNumber, int64_t) { numbers.push_back(frameNumber); };
  task.StartConvert(false);
  ASSERT_TRUE(task.Finished()) << task.LastErrMsg();
  // 3 s of joined clips at 10 fps gives at least 30 frames.
  ASSERT_GE(numbers.size(), 30u);
  for (size_t i = 0; i < numbers.size(); ++i)
    ASSERT_EQ(numbers[i], int(i) + 1);
}

TEST_F(TranscodeEncodeTest, VolumeAboveFullClips)
{
  // A sine at three quarters of full scale made twice as loud clips.
  ASSERT_TRUE(MakeMedia("-f lavfi -i " + testing_support::Quote("aevalsrc=0.75*sin(2*PI*100*t):s=8000:d=0.5") +
                            " -c:a pcm_s16le",
                        dir.File("in.wav")));
  const std::string out = dir.File("out.wav");
  EncodeTask task;
  ASSERT_GE(task.OpenInputFile(nullptr, dir.File("in.wav")), 0) << task.LastErrMsg();
  // 512 doubles every sample, so the 0.75 sine asks for 1.5 of full scale.
  task.ParseOptions("-vol 512 -c:a pcm_s16le");
  ASSERT_EQ(task.OpenOutputFile(out, false), 0) << task.LastErrMsg();
  task.StartConvert(false);
  ASSERT_TRUE(task.Finished()) << task.LastErrMsg();
  const auto r = testing_support::Run("ffmpeg -hide_banner -loglevel error -i " + testing_support::Quote(out) +
                                      " -f s16le -");
  const auto* samples = reinterpret_cast<const int16_t*>(r.output.data());
  const size_t count = r.output.size() / 2;
  ASSERT_GT(count, 3000u);
  int top = 0, clipped = 0;
  for (size_t i = 0; i < count; ++i) {
    top = std::max(top, std::abs(int(samples[i])));
    clipped += samples[i] == 32767 || samples[i] == -32768;
  }
  // 32768 is reached only by clipping on the negative side, to −32768.
  EXPECT_EQ(top, 32768);
  // |sin| is above 2/3, where doubling passes full scale, for about 53% of the time, well over the
  // quarter required.
  EXPECT_GT(clipped, int(count / 4));
}

TEST_F(TranscodeEncodeTest, VolumeScalesEverySampleOfEveryChannel)
{
  // Two channels of their own: each output sample is its input doubled, clipped.
  ASSERT_TRUE(MakeMedia("-f lavfi -i " +
                            testing_support::Quote("aevalsrc=0.75*sin(2*PI*100*t)|0.3*sin(2*PI*170*t):s=8000:d=0.5") +
                            " -c:a pcm_s16le",
                        dir.File("stereo.wav")));
  const std::string out = dir.File("louder.wav");
  EncodeTask task;
  ASSERT_GE(task.OpenInputFile(nullptr, dir.File("stereo.wav")), 0) << task.LastErrMsg();
  task.ParseOptions("-vol 512 -c:a pcm_s16le");
  ASSERT_EQ(task.OpenOutputFile(out, false), 0) << task.LastErrMsg();
  task.StartConvert(false);
  ASSERT_TRUE(task.Finished()) << task.LastErrMsg();
  // Decodes a file to interleaved signed 16-bit samples and copies the bytes into a vector.
  auto samples = [](const std::string& file) {
    const auto r = testing_support::Run("ffmpeg -hide_banner -loglevel error -i " + testing_support::Quote(file) +
                                        " -f s16le -");
    std::vector<int16_t> s(r.output.size() / 2);
    std::memcpy(s.data(), r.output.data(), s.size() * 2);
    return s;
  };
  const std::vector<int16_t> in = samples(dir.File("stereo.wav"));
  const std::vector<int16_t> louder = samples(out);
  ASSERT_EQ(ProbeStream(out, "a:0", "channels"), "2");
  ASSERT_EQ(louder.size(), in.size());
  // 0.5 s at 8000 Hz over two channels is 8000 samples.
  ASSERT_GT(in.size(), 7000u);
  size_t wrong = 0;
  for (size_t i = 0; i < in.size(); ++i)
    wrong += louder[i] != std::clamp(2 * int(in[i]), -32768, 32767);
  EXPECT_EQ(wrong, 0u) << "of " << in.size() << " samples";
}

TEST_F(TranscodeEncodeTest, PlanarDecoderOutputIsNoFrameChange)
{
  ASSERT_TRUE(MakeMedia("-f lavfi -i sine=sample_rate=44100:duration=0.5 -c:a aac", dir.File("in.m4a")));
  std::vector<std::string> lines;
  // Collects info-level log lines during the run; none may mention "frame changed".
  GlobalLogger()->SetOnLog([&](void*, uint64_t, TLogLevel level, const std::string& text) {
    if (level == llInfo)
      lines.push_back(text);
  });
  {
    EncodeTask task;
    ASSERT_GE(task.OpenInputFile(nullptr, dir.File("in.m4a")), 0) << task.LastErrMsg();
    task.ParseOptions("-c:a mp2 -ar 44100");
    ASSERT_EQ(task.OpenOutputFile(dir.File("out.mp2"), false), 0) << task.LastErrMsg();
    task.StartConvert(false);
    EXPECT_TRUE(task.Finished()) << task.LastErrMsg();
  }
  // The callback is cleared while the captured vector still exists, after the task's block has
  // ended.
  GlobalLogger()->SetOnLog(nullptr);
  for (const std::string& line : lines)
    EXPECT_EQ(line.find("frame changed"), std::string::npos) << line;
}

}  // namespace
