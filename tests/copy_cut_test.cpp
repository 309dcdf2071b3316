// Stream copy from an input "-ss": it starts where the ffmpeg tool's copy
// starts, picture and sound, on every container, for a single conversion and
// for the first input of a join, with the cut just before, on and just after
// a key picture.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/JoinRun.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

struct TCutClip {
  const char* name;
  const char* file;
  const char* codecs;
};

// 2 s at 25 pictures a second with sound; h264 shows its pictures out of
// order, MPEG-2 has a key picture every 12.
const TCutClip kClips[] = {
    {"TsMpeg2", "mpeg2.ts", "-c:v mpeg2video -g 12 -c:a mp2"},
    {"TsH264", "h264.ts", "-c:v libx264 -pix_fmt yuv420p -g 25 -bf 2 -sc_threshold 0 -c:a aac"},
    {"Mp4", "h264.mp4", "-c:v libx264 -pix_fmt yuv420p -g 25 -bf 2 -sc_threshold 0 -c:a aac"},
    {"Mkv", "h264.mkv", "-c:v libx264 -pix_fmt yuv420p -g 25 -bf 2 -sc_threshold 0 -c:a aac"},
    {"Flv", "h264.flv", "-c:v libx264 -pix_fmt yuv420p -g 25 -bf 2 -sc_threshold 0 -c:a aac"},
};

void PrintTo(const TCutClip& c, std::ostream* os) { *os << c.name; }

FixtureSet& CutClips()
{
  static FixtureSet set([](const std::string& name, const std::string& path) {
    for (const TCutClip& c : kClips) {
      if (name == c.file)
        MakeMedia("-f lavfi -i testsrc=size=64x48:rate=25:duration=2 -f lavfi -i sine=duration=2 " +
                      std::string(c.codecs),
                  path);
    }
  });
  return set;
}

// The shown time, from the file's start, of its first key picture shown
// at 0.9 s or later.
double KeyPictureNearOneSecond(const std::string& file)
{
  const double origin = std::atof(Probe("-show_entries format=start_time -of csv=p=0", file).c_str());
  const std::string text = Probe("-select_streams v -show_entries packet=pts_time,flags -of csv=p=0", file);
  size_t at = 0;
  while (at < text.size()) {
    const size_t end = std::min(text.find('\n', at), text.size());
    const std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.find(",K") != std::string::npos && std::atof(line.c_str()) - origin >= 0.9)
      return std::atof(line.c_str()) - origin;
  }
  return -1;
}

std::string Seconds(double s)
{
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", s);
  return text;
}

class CopyCut : public ::testing::TestWithParam<TCutClip> {};

TEST_P(CopyCut, StartsWhereTheToolsCopyStarts)
{
  const TCutClip& c = GetParam();
  Watchdog dog(120, c.name);
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = CutClips().Get(c.file);
  const std::string ext = clip.substr(clip.rfind('.'));
  const double key = KeyPictureNearOneSecond(clip);
  ASSERT_GT(key, 0);
  const size_t clipPictures = PacketTimes(clip, "v:0", "pts_time").size();
  TempDir dir;
  for (const double offset : {-0.02, 0.0, 0.02}) {
    const std::string cut = Seconds(key + offset);
    SCOPED_TRACE("-ss " + cut);
    const std::string witness = dir.File("witness" + ext);
    ASSERT_TRUE(MakeMedia("-ss " + cut + " -i " + Quote(clip) + " -c copy", witness));
    const std::vector<double> toolPictures = PacketTimes(witness, "v:0", "pts_time");
    const std::vector<double> toolSound = PacketTimes(witness, "a:0", "pts_time");
    ASSERT_FALSE(toolPictures.empty() || toolSound.empty());

    const std::string alone = dir.File("alone" + ext);
    const JoinOutcome single = RunJoinEach({clip}, alone, "-c copy", {"-ss " + cut});
    ASSERT_EQ(single.refused, 0) << single.errMsg;
    ASSERT_TRUE(single.notice.Finished) << single.notice.ExceptionMsg;
    EXPECT_EQ(PacketTimes(alone, "v:0", "pts_time"), toolPictures);
    EXPECT_EQ(PacketTimes(alone, "a:0", "pts_time"), toolSound);

    // As a join's first input the cut starts alike: the same pictures, the
    // same sound beside them, then the whole second input.
    const std::string joined = dir.File("joined" + ext);
    const JoinOutcome join = RunJoinEach({clip, clip}, joined, "-c copy -Join", {"-ss " + cut, ""});
    ASSERT_EQ(join.refused, 0) << join.errMsg;
    ASSERT_TRUE(join.notice.Finished) << join.notice.ExceptionMsg;
    const std::vector<double> pictures = PacketTimes(joined, "v:0", "pts_time");
    const std::vector<double> sound = PacketTimes(joined, "a:0", "pts_time");
    EXPECT_EQ(pictures.size(), toolPictures.size() + clipPictures);
    ASSERT_FALSE(pictures.empty() || sound.empty());
    EXPECT_NEAR(pictures.front() - sound.front(), toolPictures.front() - toolSound.front(), 0.002);
  }
}

INSTANTIATE_TEST_SUITE_P(Containers, CopyCut, ::testing::ValuesIn(kClips),
                         [](const ::testing::TestParamInfo<TCutClip>& info) { return info.param.name; });

}  // namespace
