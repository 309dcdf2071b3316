// Re-encoding end to end through the transcoder: frame-rate change, and joins
// of clips that differ in size, rate, sample rate and channels (one without
// sound) with the join program's option string, in several containers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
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
    EXPECT_EQ(Probe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0", out), "30")
        << name;
  }
}

TEST_F(TranscodeEncodeTest, JoinWithTheWindowsOptionStringInEveryContainer)
{
  MakeClips();
  const std::string options =
      "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -sameq -s 160x120 -c:v mpeg4  -aspect 4:3 "
      "-s 160x120 -b:v 400k -r 30 -b:v 400k";
  const double expected = 1.0 + 1.2 + 0.8;
  for (const char* name : {"out.mp4", "out.avi", "out.mkv", "out.mov", "out.3gp", "out.wmv"}) {
    SCOPED_TRACE(name);
    const std::string out = dir.File(name);
    EncodeTask task;
    for (const std::string& clip : {A(), B(), C()})
      ASSERT_GE(task.OpenInputFile(nullptr, clip), 0) << task.LastErrMsg();
    std::string opts = options;
    if (std::string(name) == "out.3gp")
      opts += " -ac 1 -ar 8000 -c:a aac -b:a 32k";
    task.ParseOptions(opts);
    ASSERT_EQ(task.OpenOutputFile(out, true), 0) << task.LastErrMsg();
    ASSERT_EQ(task.SetupJoin(), 0) << task.LastErrMsg();
    task.StartConvert(false);
    ASSERT_TRUE(task.Finished()) << task.LastErrMsg();
    EXPECT_EQ(Probe("-show_entries stream=codec_type -of csv=p=0", out), "video\naudio");
    EXPECT_EQ(ProbeStream(out, "v:0", "width"), "160");
    const double video = StreamDuration(out, "v:0");
    const double audio = StreamDuration(out, "a:0");
    EXPECT_NEAR(video, expected, 3 * (1.0 / 30) + 0.01);
    EXPECT_NEAR(audio, video, 0.1);
    for (const char* stream : {"v:0", "a:0"}) {
      const std::vector<double> dts = PacketTimes(out, stream);
      for (size_t i = 1; i < dts.size(); ++i)
        ASSERT_GT(dts[i], dts[i - 1]) << stream << " " << i;
    }
  }
}

}  // namespace
