// A copy join reads a later input ahead until each copied stream shows where
// it starts, also where one stream's first packets come after many of
// another's or its first picture is not the first shown, and starts the
// segment late enough for the stream that reaches furthest back.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "binding/FFLog.h"
#include "support/JoinRun.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// 2 s of pictures cut as a later input, where the first packets read do not
// tell where a stream starts: sound that the muxer holds back (each stretch
// comes after some 18 pictures in the file, though shown with them, so the
// cut's sound reaches further back than its pictures; the seek of a cut at
// 0.8 s lands on pictures before a key picture, which the copy leaves out),
// or pictures shown before the key picture they follow (an open group of
// MPEG-2 pictures; the sound, a little shorter, reaches back less).
struct TReadAheadCase {
  const char* name;
  const char* file;
  const char* sound;  // seconds
  const char* codecs;
  const char* cut;
  bool decodes;  // the pictures shown before a key picture need the group before
};

const char kLaggingSound[] = "-c:v mpeg4 -g 12 -c:a mp2 -b:a 64k -pes_payload_size 30000 -muxdelay 1.5";

const TReadAheadCase kCases[] = {
    {"SoundAfterPictures", "lagging.ts", "2", kLaggingSound, "1", true},
    {"SeekBeforeAKeyPicture", "lagging.ts", "2", kLaggingSound, "0.8", true},
    {"PicturesShownBeforeTheirKey", "open.mp4", "1.9", "-c:v mpeg2video -g 12 -bf 2 -c:a aac", "1", false},
};

void PrintTo(const TReadAheadCase& c, std::ostream* os) { *os << c.name; }

FixtureSet& ReadAheadClips()
{
  static FixtureSet set([](const std::string& name, const std::string& path) {
    for (const TReadAheadCase& c : kCases) {
      if (name == c.file)
        MakeMedia("-f lavfi -i testsrc=size=64x48:rate=25:duration=2 -f lavfi -i sine=duration=" +
                      std::string(c.sound) + " " + c.codecs,
                  path);
    }
  });
  return set;
}

double Largest(const std::vector<double>& times)
{
  return times.empty() ? 0 : *std::max_element(times.begin(), times.end());
}

double Least(const std::vector<double>& times)
{
  return times.empty() ? 0 : *std::min_element(times.begin(), times.end());
}

class CopyReadAhead : public ::testing::TestWithParam<TReadAheadCase> {};

// Every packet that the ffmpeg tool's copy of the cut has follows the whole
// first input, each stream shown after that input's, with its spacing and
// its place beside the other stream kept.
TEST_P(CopyReadAhead, TheSegmentStartsLateEnoughForEveryStream)
{
  const TReadAheadCase& c = GetParam();
  Watchdog dog(60, c.name);
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = ReadAheadClips().Get(c.file);
  TempDir dir;
  const std::string witness = dir.File("witness.mkv");
  ASSERT_TRUE(MakeMedia("-ss " + std::string(c.cut) + " -i " + Quote(clip) + " -c copy", witness));
  for (const char* ext : {"mkv", "mp4"}) {
    SCOPED_TRACE(ext);
    const std::string output = dir.File(std::string("out.") + ext);
    CapturedLog log(llWarning);
    const JoinOutcome join = RunJoinEach({clip, clip}, output, "-c copy -Join", {"", "-ss " + std::string(c.cut)});
    ASSERT_EQ(join.refused, 0) << join.errMsg;
    ASSERT_TRUE(join.notice.Finished) << join.notice.ExceptionMsg;
    for (const auto& line : log.Lines())
      EXPECT_EQ(line.msg.find("leaves out"), std::string::npos) << line.msg;
    if (c.decodes) {
      EXPECT_EQ(DecodeErrors(output), "");
    }
    std::vector<double> starts, toolStarts;
    for (const char* stream : {"v:0", "a:0"}) {
      SCOPED_TRACE(stream);
      const std::vector<double> first = PacketTimes(clip, stream, "pts_time");
      const std::vector<double> cut = PacketTimes(witness, stream, "pts_time");
      const std::vector<double> shown = PacketTimes(output, stream, "pts_time");
      ASSERT_EQ(shown.size(), first.size() + cut.size());
      const std::vector<double> before(shown.begin(), shown.begin() + long(first.size()));
      const std::vector<double> after(shown.begin() + long(first.size()), shown.end());
      EXPECT_GT(Least(after), Largest(before));
      for (size_t k = 0; k < cut.size(); ++k)
        EXPECT_NEAR(after[k] - Least(after), cut[k] - Least(cut), 0.002) << "packet " << k;
      starts.push_back(Least(after));
      toolStarts.push_back(Least(cut));
    }
    EXPECT_NEAR(starts[1] - starts[0], toolStarts[1] - toolStarts[0], 0.002);
  }
}

INSTANTIATE_TEST_SUITE_P(Join, CopyReadAhead, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TReadAheadCase>& info) { return info.param.name; });

// Sound that starts after 550 of 600 pictures: the read-ahead holds a
// bounded number of packets, says that it did not find where the sound
// starts, and the segment starts as its pictures need; the sound keeps its
// place all the same.
TEST(CopyReadAhead, AStreamThatStartsFarBehindIsNotWaitedFor)
{
  Watchdog dog(60, "late sound");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string late = dir.File("late.mkv");
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=32x32:rate=100:duration=6 -itsoffset 5.5 -f lavfi -i "
                        "sine=duration=0.5 -c:v mpeg4 -c:a pcm_s16le",
                        late));
  const std::string output = dir.File("out.mkv");
  CapturedLog log;
  const JoinOutcome join = RunJoinEach({late, late}, output, "-c copy -Join", {"", ""});
  ASSERT_EQ(join.refused, 0) << join.errMsg;
  ASSERT_TRUE(join.notice.Finished) << join.notice.ExceptionMsg;
  int told = 0;
  for (const auto& line : log.Lines())
    told += line.msg.find("where stream #1:1 starts is not known after") != std::string::npos;
  EXPECT_EQ(told, 1);
  const std::vector<double> pictures = PacketTimes(output, "v:0", "pts_time");
  const std::vector<double> sound = PacketTimes(output, "a:0", "pts_time");
  const std::vector<double> ownSound = PacketTimes(late, "a:0", "pts_time");
  ASSERT_EQ(pictures.size(), 1200u);
  ASSERT_EQ(sound.size(), 2 * ownSound.size());
  EXPECT_NEAR(sound[ownSound.size()] - pictures[600], 5.5, 0.01);
}

}  // namespace
