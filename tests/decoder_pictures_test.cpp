// The decoder component's picture side: decoding to the end, seeking,
// key-frame steps, still pictures, bitmaps and deinterlacing, on small files
// made with the ffmpeg tool; ffprobe is the independent witness.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "binding/FFLog.h"
#include "decoder/Decoder.h"
#include "ffmpeg/AVFormatStubs.h"
#include "picture/Deinterlace.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

constexpr int64_t Second = 1000000;

// Reaches the state the tests bend.
class TestDecoder : public TFFDecoder {
 public:
  using TFFDecoder::FFrameRate;
  using TFFDecoder::FPicture;
};

void MakeFixture(const std::string& name, const std::string& path)
{
  if (name == "clip.mp4") {  // 75 pictures, B-frames, closed groups: key frames at 0, 1 and 2 s
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v mpeg4 -bf 2 -g 25 "
              "-flags +cgop -sc_threshold 1000000000",
              path);
  } else if (name == "still.png") {
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=1:duration=1 -frames:v 1", path);
  } else if (name == "raw.m4v") {  // no average frame rate: the decoder's and the real one agree
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4 -f m4v", path);
  } else if (name == "clip30.webm") {  // times in milliseconds: a 30 fps step is 33 or 34 ms
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=30:duration=2 -c:v libvpx -g 30 -deadline realtime", path);
  } else if (name == "vfr.mkv") {  // 30 fps for a second, then 15 fps
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=30:duration=1 -f lavfi -i testsrc=size=160x120:rate=15:duration=1.4 "
              "-filter_complex [0][1]concat=n=2,settb=1/30 -fps_mode vfr -c:v mpeg4 -g 1000",
              path);
  } else if (name == "onekey.mkv") {  // a key frame at the start only
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=2 -c:v mpeg4 -g 1000", path);
  } else if (name == "bframes.avi") {  // no presentation times stored; key frames every 12 pictures
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v mpeg4 -bf 2 -g 12", path);
  } else if (name == "opengop.ts") {  // B-frames after each key frame in file order shown before it
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v mpeg2video -bf 2 -g 12", path);
  } else if (name == "hevc.mp4") {  // key frames at 0, 1 and 2 s
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v libx265 "
              "-x265-params log-level=error:keyint=25:min-keyint=25:bframes=3",
              path);
  } else if (name == "editlist.mp4") {  // cut 0.52 s in: shown from a picture before its key frame
    const std::string whole = SiblingFile(path, "whole.mp4");
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v libx264 -bf 2 -g 25 "
              "-x264-params b-adapt=0:scenecut=0",
              whole);
    MakeMedia("-ss 0.52 -i " + Quote(whole) + " -c copy", path);
  } else if (name == "raw.h264" || name == "raw.hevc") {  // no picture times; key frames at 0, 1 and 2 s
    const bool hevc = name == "raw.hevc";
    MakeMedia(std::string("-f lavfi -i testsrc=size=160x120:rate=25:duration=3 ") +
                  (hevc ? "-c:v libx265 -x265-params log-level=error:keyint=25:min-keyint=25:bframes=3 -f hevc"
                        : "-c:v libx264 -bf 2 -g 25 -x264-params scenecut=0 -f h264"),
              path);
  } else if (name == "h264.ts" || name == "h264.flv" || name == "h264.mkv") {  // the first picture decoded two pictures ahead of its time
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v libx264 -bf 2 -g 25", path);
  } else if (name == "longgop.ts") {  // 30 s, key frames at 0, 10 and 20 s
    MakeMedia("-f lavfi -i testsrc2=size=320x240:rate=25:duration=30 -c:v libx264 -preset ultrafast -qp 12 -g 250 "
              "-x264-params scenecut=0",
              path);
  } else if (name == "clip.mpg") {  // MPEG-PS, starting at the container's own 0.5 s offset
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=3 -c:v mpeg2video -bf 2 -g 12", path);
  } else if (name == "late.mkv") {  // pictures from 0.5 s on, sound from 0; key frames at 0, 1 and 2 s of the pictures
    MakeMedia("-f lavfi -i sine=frequency=440:duration=3.5 -itsoffset 0.5 -f lavfi -i "
              "testsrc=size=160x120:rate=25:duration=3 -map 1:v -map 0:a -c:v mpeg4 -g 25 -c:a pcm_s16le",
              path);
  } else if (name == "av.mkv") {  // pictures and sound interleaved
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=1 "
              "-f lavfi -i sine=frequency=440:duration=1 -c:v mpeg4 -c:a pcm_s16le",
              path);
  } else {
    ADD_FAILURE() << "no fixture " << name;
  }
}

// Fixtures, made on first use in one folder per test process.
std::string Fixture(const std::string& name)
{
  static FixtureSet fixtures(MakeFixture);
  return fixtures.Get(name);
}

std::vector<int64_t> ProbeFrameTimes(const std::string& file, const std::string& entry)
{
  std::istringstream text(
      Probe("-select_streams v:0 -show_entries frame=" + entry + " -of csv=p=0", file));
  std::vector<int64_t> times;
  std::string line;
  while (std::getline(text, line))
    if (!line.empty())
      times.push_back(std::llround(std::strtod(line.c_str(), nullptr) * Second));
  return times;
}

// Every picture's time (from the stream's start) and key flag, in the
// order shown.
struct Timeline {
  std::vector<int64_t> times;
  std::vector<bool> keys;
};

// The witness: ffprobe's frame list. AVI stores no presentation times, so
// ffprobe makes them as it reads (genpts).
Timeline ProbeFrameList(const std::string& file)
{
  const double start = std::strtod(ProbeStream(file, "v:0", "start_time").c_str(), nullptr);
  std::istringstream text(Probe("-fflags +genpts -select_streams v:0 -show_entries frame=key_frame,pts_time "
                                "-of compact=p=0",
                                file));
  Timeline list;
  std::string line;
  while (std::getline(text, line)) {
    const size_t key = line.find("key_frame=");
    const size_t time = line.find("pts_time=");
    if (key == std::string::npos || time == std::string::npos)
      continue;  // a side-data line
    list.keys.push_back(line.compare(key + 10, 1, "1") == 0);
    list.times.push_back(std::llround((std::strtod(line.c_str() + time + 9, nullptr) - start) * Second));
  }
  return list;
}

// The first picture of a file as packed BGR bytes, by the ffmpeg tool.
std::string ReferenceBGR(const std::string& file, const std::string& filters = "")
{
  TempDir dir;
  const std::string raw = dir.File("f.bgr");
  MakeMedia("-i " + Quote(file) + " -frames:v 1 " + (filters.empty() ? "" : "-vf " + filters + " ") +
                "-f rawvideo -pix_fmt bgr24",
            raw);
  std::ifstream in(raw, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class DecoderPicturesTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(LoadMediaLibraries()); }

  void Load(TFFDecoder& d, const std::string& fixture)
  {
    ASSERT_TRUE(d.LoadFile(Fixture(fixture))) << d.LastErrMsg();
  }
};

// ---------------------------------------------------------------------------
// Decoding to the end

TEST_F(DecoderPicturesTest, DecodesEveryPictureThenEnds)
{
  TFFDecoder d;
  Load(d, "clip.mp4");
  std::vector<int64_t> times;
  std::vector<int> keys;
  while (d.Decode()) {
    const TFrameInfo& f = d.FrameInfo();
    ASSERT_TRUE(f.Ready);
    EXPECT_EQ(f.Width, 160);
    EXPECT_EQ(f.Height, 120);
    EXPECT_EQ(f.PixFmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(f.StreamIndex, 0);
    EXPECT_GE(f.Position, 0);
    ASSERT_NE(f.PTS, AV_NOPTS_VALUE);
    if (!times.empty()) {
      EXPECT_GT(f.PTS, times.back()) << "picture " << times.size();
    }
    if (f.IsKeyFrame)
      keys.push_back(int(times.size()));
    times.push_back(f.PTS);
  }
  EXPECT_EQ(times.size(), 75u) << "every held-back picture comes out at the end";
  EXPECT_TRUE(d.Eof());
  EXPECT_EQ(d.LastErrMsg(), "stream eof reached.");
  EXPECT_EQ(keys, (std::vector<int>{0, 25, 50}));
  // The witness: the same presentation times.
  EXPECT_EQ(times, ProbeFrameTimes(Fixture("clip.mp4"), "pts_time"));

  // At the end every further call only answers the end.
  EXPECT_FALSE(d.Decode());
  EXPECT_TRUE(d.Eof());
  EXPECT_EQ(d.LastErrMsg(), "stream eof reached.");

  // A seek returns to reading.
  ASSERT_TRUE(d.Seek(0));
  EXPECT_FALSE(d.Eof());
  ASSERT_TRUE(d.Decode());
  EXPECT_EQ(d.FrameInfo().PTS, 0);
  EXPECT_TRUE(d.FrameInfo().IsKeyFrame);
}

TEST_F(DecoderPicturesTest, PicturesOfAFileWithSoundSkipTheSound)
{
  TFFDecoder d;
  Load(d, "av.mkv");
  int pictures = 0;
  while (d.Decode())
    ++pictures;
  EXPECT_EQ(pictures, 25);
  EXPECT_TRUE(d.Eof());
}

// ---------------------------------------------------------------------------
// Seeking and key-frame steps

TEST_F(DecoderPicturesTest, SeekByTime)
{
  TFFDecoder d;
  Load(d, "clip.mp4");
  struct Case {
    int64_t target;
    int64_t expected;  // the key frame at or before the target
  };
  const Case cases[] = {{Second, Second}, {2 * Second, 2 * Second}, {1500000, Second}, {0, 0},
                        {2500000, 2 * Second}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    ASSERT_TRUE(d.Seek(c.target, {sfBackward})) << d.LastErrMsg();
    EXPECT_FALSE(d.FrameInfo().Ready) << "a seek drops the picture";
    ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
    EXPECT_EQ(d.FrameInfo().PTS, c.expected);
    EXPECT_TRUE(d.FrameInfo().IsKeyFrame);
  }
  // Without a flag the key frame at or after the target.
  ASSERT_TRUE(d.Seek(500000));
  ASSERT_TRUE(d.Decode());
  EXPECT_EQ(d.FrameInfo().PTS, Second);
}

TEST_F(DecoderPicturesTest, FailedSeekReportsInTheLog)
{
  CapturedLog log(llDebug);
  TFFDecoder d;
  Load(d, "clip.mp4");
  ASSERT_TRUE(d.Decode());
  // This container does not seek by bytes.
  EXPECT_FALSE(d.Seek(1000, {sfByte}));
  EXPECT_EQ(log.Count(&d, llError, "could not seek to position 1000 bytes"), 1);
  EXPECT_EQ(d.LastErrMsg().rfind("seek to position ", 0), 0u) << d.LastErrMsg();
  EXPECT_EQ(log.Count(&d, llDebug, "current position "), 1);
}

TEST_F(DecoderPicturesTest, KeyFrameSteps)
{
  TFFDecoder d;
  Load(d, "clip.mp4");
  // Without a picture: one frame duration on, so the next key frame.
  ASSERT_TRUE(d.DecodeNextKeyFrame()) << d.LastErrMsg();
  EXPECT_EQ(d.FrameInfo().PTS, Second);
  ASSERT_TRUE(d.DecodeNextKeyFrame()) << d.LastErrMsg();
  EXPECT_EQ(d.FrameInfo().PTS, 2 * Second);
  EXPECT_TRUE(d.FrameInfo().IsKeyFrame);

  ASSERT_TRUE(d.DecodePreviousKeyFrame()) << d.LastErrMsg();
  EXPECT_EQ(d.FrameInfo().PTS, Second);
  ASSERT_TRUE(d.DecodePreviousKeyFrame()) << d.LastErrMsg();
  EXPECT_EQ(d.FrameInfo().PTS, 0);

  // The picture before 1.12 s, and before a key frame.
  ASSERT_TRUE(d.Seek(Second, {sfBackward}));
  for (int i = 0; i < 4; ++i)
    ASSERT_TRUE(d.Decode());
  ASSERT_EQ(d.FrameInfo().PTS, 1120000);
  ASSERT_TRUE(d.DecodePreviousFrame()) << d.LastErrMsg();
  EXPECT_EQ(d.FrameInfo().PTS, 1080000);
  ASSERT_TRUE(d.Seek(2 * Second, {sfBackward}));
  ASSERT_TRUE(d.Decode());
  ASSERT_TRUE(d.DecodePreviousFrame()) << d.LastErrMsg();
  EXPECT_EQ(d.FrameInfo().PTS, 1960000);
  EXPECT_FALSE(d.FrameInfo().IsKeyFrame);
}

// Every picture's time and key flag, from the component's own decode.
Timeline ReadTimeline(const std::string& file)
{
  Timeline line;
  TFFDecoder d;
  EXPECT_TRUE(d.LoadFile(file)) << d.LastErrMsg();
  while (d.Decode()) {
    line.times.push_back(d.FrameInfo().PTS);
    line.keys.push_back(d.FrameInfo().IsKeyFrame);
  }
  return line;
}

// Leaves d at picture i of line: decoded on from where a seek to its time
// lands, else from the start.
void DecodeTo(TFFDecoder& d, const Timeline& line, size_t i)
{
  if (!d.FrameInfo().Ready) {
    ASSERT_TRUE(d.Decode()) << d.LastErrMsg();  // seeks count in the selected stream's times
  }
  for (int64_t aim : {line.times[i], int64_t(0)}) {
    ASSERT_TRUE(d.Seek(aim, {sfBackward})) << d.LastErrMsg();
    while (d.Decode() && d.FrameInfo().PTS < line.times[i]) {
    }
    if (d.FrameInfo().Ready && d.FrameInfo().PTS == line.times[i])
      return;
  }
  FAIL() << "picture " << i << " not reached: " << d.LastErrMsg();
}

// d holds picture i (its time and key flag), and reading goes on after it.
void ExpectHeldAt(TFFDecoder& d, const Timeline& line, size_t i)
{
  EXPECT_TRUE(d.FrameInfo().Ready);
  EXPECT_EQ(d.FrameInfo().PTS, line.times[i]);
  EXPECT_EQ(d.FrameInfo().IsKeyFrame, line.keys[i]);
  if (i + 1 < line.times.size()) {
    ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
    EXPECT_EQ(d.FrameInfo().PTS, line.times[i + 1]);
  } else {
    EXPECT_FALSE(d.Decode());
    EXPECT_TRUE(d.Eof());
  }
}

// Millisecond times (webm), a rate that halves (mkv) and exact times (mp4).
const char* const SteppedFixtures[] = {"clip30.webm", "vfr.mkv", "clip.mp4"};

TEST_F(DecoderPicturesTest, PreviousFrameIsThePictureJustBefore)
{
  for (const char* fixture : SteppedFixtures) {
    SCOPED_TRACE(fixture);
    const Timeline line = ReadTimeline(Fixture(fixture));
    EXPECT_EQ(line.times, ProbeFrameTimes(Fixture(fixture), "pts_time"));
    const size_t n = line.times.size();
    ASSERT_GE(n, 40u);
    TFFDecoder d;
    Load(d, fixture);
    // From every picture: rounded times put the one two back within two
    // nominal frames at some places only.
    for (size_t i = 1; i < n; ++i) {
      SCOPED_TRACE(i);
      DecodeTo(d, line, i);
      ASSERT_TRUE(d.DecodePreviousFrame()) << d.LastErrMsg();
      EXPECT_EQ(d.FrameInfo().PTS, line.times[i - 1]);
      EXPECT_EQ(d.FrameInfo().IsKeyFrame, line.keys[i - 1]);
      // Reading goes on at the picture the step started from.
      ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
      EXPECT_EQ(d.FrameInfo().PTS, line.times[i]);
    }

    // Step after step from the last picture to the first, where it stops.
    DecodeTo(d, line, n - 1);
    for (size_t i = n - 1; i > 0; --i)
      ASSERT_TRUE(d.DecodePreviousFrame() && d.FrameInfo().PTS == line.times[i - 1])
          << "from picture " << i << ": " << d.LastErrMsg();
    EXPECT_FALSE(d.DecodePreviousFrame());
    EXPECT_EQ(d.LastErrMsg(), "no earlier picture.");
    ExpectHeldAt(d, line, 0);
  }
}

TEST_F(DecoderPicturesTest, NextKeyFrameIsALaterOneOrNone)
{
  struct Case {
    const char* fixture;
    size_t from;  // picture index
  };
  // clip.mp4 has key frames at pictures 0, 25 and 50; onekey.mkv at 0 only.
  const Case cases[] = {{"clip.mp4", 37}, {"clip.mp4", 50}, {"clip.mp4", 62}, {"clip.mp4", 74},
                        {"onekey.mkv", 0},  {"onekey.mkv", 25}, {"onekey.mkv", 49}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.fixture) + " from picture " + std::to_string(c.from));
    const Timeline line = ReadTimeline(Fixture(c.fixture));
    ASSERT_LT(c.from, line.times.size());
    size_t next = c.from + 1;
    while (next < line.times.size() && !line.keys[next])
      ++next;
    TFFDecoder d;
    Load(d, c.fixture);
    DecodeTo(d, line, c.from);
    if (next < line.times.size()) {
      ASSERT_TRUE(d.DecodeNextKeyFrame()) << d.LastErrMsg();
      EXPECT_EQ(d.FrameInfo().PTS, line.times[next]);
      EXPECT_TRUE(d.FrameInfo().IsKeyFrame);
    } else {
      EXPECT_FALSE(d.DecodeNextKeyFrame());
      EXPECT_EQ(d.LastErrMsg(), "no later key frame.");
      ExpectHeldAt(d, line, c.from);
    }
  }
}

// The steps, as the frame list answers them.
enum TStep { stDecode, stNextKey, stPreviousKey, stPreviousFrame };
const char* const StepNames[] = {"Decode", "DecodeNextKeyFrame", "DecodePreviousKeyFrame", "DecodePreviousFrame"};
constexpr size_t None = size_t(-1);

size_t NextKey(const Timeline& line, size_t i)
{
  for (size_t j = i + 1; j < line.times.size(); ++j)
    if (line.keys[j])
      return j;
  return None;
}

// The first key picture is its own previous one; a picture shown ahead of
// it has none.
size_t PreviousKey(const Timeline& line, size_t i)
{
  for (size_t j = i; j-- > 0;)
    if (line.keys[j])
      return j;
  return line.keys[i] ? i : None;
}

// Takes the step from picture i and checks it against line: the picture it
// lands on, or, refused, its reason with picture i kept. i becomes the
// picture held; the reason of a refusal is returned.
std::string CheckStep(TFFDecoder& d, const Timeline& line, size_t& i, TStep step)
{
  size_t to = None;
  std::string reason;
  bool done = false;
  switch (step) {
    case stDecode:
      to = i + 1 < line.times.size() ? i + 1 : None;
      reason = "stream eof reached.";
      done = d.Decode();
      break;
    case stNextKey:
      to = NextKey(line, i);
      reason = "no later key frame.";
      done = d.DecodeNextKeyFrame();
      break;
    case stPreviousKey:
      to = PreviousKey(line, i);
      reason = "Could not seek to the previous key-frame. no earlier key frame.";
      done = d.DecodePreviousKeyFrame();
      break;
    case stPreviousFrame:
      to = i > 0 ? i - 1 : None;
      reason = "no earlier picture.";
      done = d.DecodePreviousFrame();
      break;
  }
  EXPECT_EQ(done, to != None) << d.LastErrMsg();
  if (to == None) {
    EXPECT_EQ(d.LastErrMsg(), reason);
  } else {
    i = to;
  }
  EXPECT_TRUE(d.FrameInfo().Ready);
  EXPECT_EQ(d.FrameInfo().PTS, line.times[i]);
  EXPECT_EQ(d.FrameInfo().IsKeyFrame, line.keys[i]);
  return done ? "" : d.LastErrMsg();
}

// Pictures decoded in another order than shown: MPEG-4 part 2 in AVI and
// HEVC in MP4 with B-frames, open groups in TS, and an edit list whose first
// shown picture comes before its first key frame.
const char* const ReorderedFixtures[] = {"bframes.avi", "opengop.ts", "hevc.mp4", "editlist.mp4"};

TEST_F(DecoderPicturesTest, KeyFrameStepsFromEveryPictureFollowTheFrameList)
{
  for (const char* fixture : ReorderedFixtures) {
    SCOPED_TRACE(fixture);
    const Timeline line = ProbeFrameList(Fixture(fixture));
    ASSERT_GE(line.times.size(), 60u);
    const Timeline read = ReadTimeline(Fixture(fixture));
    ASSERT_EQ(read.times, line.times);
    ASSERT_EQ(read.keys, line.keys);
    if (std::string(fixture) == "editlist.mp4") {
      // The edit list's shift: decoding starts 0.6 s before the first picture shown.
      EXPECT_LT(PacketTimes(Fixture(fixture), "v:0").front(), -0.5);
      EXPECT_EQ(line.times[0], 0);
      EXPECT_FALSE(line.keys[0]);
    }
    TFFDecoder d;
    Load(d, fixture);
    for (size_t i = 0; i < line.times.size(); ++i) {
      for (TStep step : {stNextKey, stPreviousKey}) {
        SCOPED_TRACE(Format("%s from picture %zu", StepNames[step], i));
        DecodeTo(d, line, i);
        size_t at = i;
        CheckStep(d, line, at, step);
        ExpectHeldAt(d, line, at);
      }
    }
  }
}

TEST_F(DecoderPicturesTest, StepsAndSeeksMixedFollowTheFrameList)
{
  const Timeline line = ProbeFrameList(Fixture("opengop.ts"));
  struct Move {
    TStep step;
    int64_t seek;  // at or above 0: Seek there backwards and Decode instead
  };
  const Move moves[] = {
      {stNextKey, -1},       {stNextKey, -1},     {stPreviousFrame, -1}, {stPreviousFrame, -1},
      {stPreviousKey, -1},   {stPreviousKey, -1}, {stPreviousKey, -1},   {stPreviousFrame, -1},
      {stDecode, -1},        {stDecode, -1},      {stNextKey, -1},       {stDecode, 2 * Second},
      {stPreviousFrame, -1}, {stNextKey, -1},     {stNextKey, -1},       {stNextKey, -1},
      {stDecode, -1},        {stDecode, -1},      {stDecode, -1},        {stPreviousFrame, -1},
      {stNextKey, -1},       {stPreviousKey, -1}, {stDecode, 900000},    {stPreviousKey, -1},
      {stNextKey, -1},       {stDecode, -1},      {stPreviousKey, -1},
  };
  TFFDecoder d;
  Load(d, "opengop.ts");
  ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
  size_t at = 0;
  std::set<std::string> refusals;
  for (size_t m = 0; m < std::size(moves); ++m) {
    const Move& move = moves[m];
    SCOPED_TRACE(Format("move %zu from picture %zu", m, at));
    if (move.seek < 0) {
      refusals.insert(CheckStep(d, line, at, move.step));
      continue;
    }
    ASSERT_TRUE(d.Seek(move.seek, {sfBackward})) << d.LastErrMsg();
    ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
    // Where a seek lands is FFmpeg's choice, a key picture of the list.
    at = size_t(std::find(line.times.begin(), line.times.end(), d.FrameInfo().PTS) - line.times.begin());
    ASSERT_LT(at, line.times.size()) << d.FrameInfo().PTS;
    EXPECT_TRUE(line.keys[at]);
  }
  // Both ends were met on the way.
  EXPECT_EQ(refusals, (std::set<std::string>{"", "stream eof reached.", "no later key frame.", "no earlier picture."}));
  ExpectHeldAt(d, line, at);
}

// The byte position of each picture's packet, in the order shown: the
// witness where pictures carry no times.
std::vector<int64_t> ProbeFramePositions(const std::string& file)
{
  std::istringstream text(Probe("-select_streams v:0 -show_entries frame=pkt_pos -of csv=p=0", file));
  std::vector<int64_t> positions;
  std::string line;
  while (std::getline(text, line))
    if (!line.empty())
      positions.push_back(std::strtoll(line.c_str(), nullptr, 10));
  return positions;
}

TEST_F(DecoderPicturesTest, RawStreamsRefuseTimedStepsAndKeepThePicture)
{
  struct Step {
    const char* name;
    std::function<bool(TFFDecoder&)> take;
    const char* reason;
  };
  const Step steps[] = {
      {"DecodeNextKeyFrame", [](TFFDecoder& d) { return d.DecodeNextKeyFrame(); },
       "pictures of stream #0 carry no times."},
      {"DecodePreviousKeyFrame", [](TFFDecoder& d) { return d.DecodePreviousKeyFrame(); },
       "Could not seek to the previous key-frame. pictures of stream #0 carry no times."},
      {"DecodePreviousFrame", [](TFFDecoder& d) { return d.DecodePreviousFrame(); },
       "pictures of stream #0 carry no times."},
      {"Seek", [](TFFDecoder& d) { return d.Seek(0); },
       "could not seek to position 0.000 seconds: pictures of stream #0 carry no times."},
      {"Seek backwards", [](TFFDecoder& d) { return d.Seek(Second, {sfBackward}); },
       "could not seek to position 1.000 seconds: pictures of stream #0 carry no times."},
  };
  for (const char* fixture : {"raw.h264", "raw.hevc"}) {
    const std::vector<int64_t> positions = ProbeFramePositions(Fixture(fixture));
    ASSERT_EQ(positions.size(), 75u) << fixture;
    for (const Step& step : steps) {
      for (size_t held : {None, size_t(30)}) {
        SCOPED_TRACE(Format("%s, %s holding picture %d", fixture, step.name, held == None ? -1 : int(held)));
        TFFDecoder d;
        Load(d, fixture);
        for (size_t i = 0; held != None && i <= held; ++i)
          ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
        EXPECT_FALSE(step.take(d));
        EXPECT_EQ(d.LastErrMsg(), step.reason);
        EXPECT_EQ(d.FrameInfo().Ready, held != None);
        if (held != None) {
          EXPECT_EQ(d.FrameInfo().Position, positions[held]);
        }
        // Reading goes on where it was.
        ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
        EXPECT_EQ(d.FrameInfo().Position, positions[held == None ? 0 : held + 1]);
      }
    }
    // A seek by bytes needs no times.
    TFFDecoder d;
    Load(d, fixture);
    for (int i = 0; i < 40; ++i)
      ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
    ASSERT_TRUE(d.Seek(0, {sfByte})) << d.LastErrMsg();
    ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
    EXPECT_EQ(d.FrameInfo().Position, positions[0]);
  }
}

// A step refused with no picture held leaves reading where LoadFile or the
// last Seek left it.
TEST_F(DecoderPicturesTest, RefusedStepWithoutAPictureKeepsTheReadingPosition)
{
  struct Case {
    const char* fixture;
    int64_t seek;  // at or above 0: Seek there backwards first
    TStep step;
    const char* reason;
  };
  const Case cases[] = {
      {"onekey.mkv", -1, stNextKey, "no later key frame."},
      {"onekey.mkv", Second, stNextKey, "no later key frame."},
      {"clip.mp4", -1, stPreviousFrame, "no earlier picture."},
      // No picture was held before the seek, so the step counts from the start.
      {"clip.mp4", 2 * Second, stPreviousFrame, "no earlier picture."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("%s after %s: %s", c.fixture, c.seek < 0 ? "LoadFile" : "Seek", StepNames[c.step]));
    TFFDecoder d;
    TFFDecoder reference;
    Load(d, c.fixture);
    Load(reference, c.fixture);
    if (c.seek >= 0) {
      ASSERT_TRUE(d.Seek(c.seek, {sfBackward})) << d.LastErrMsg();
      ASSERT_TRUE(reference.Seek(c.seek, {sfBackward})) << reference.LastErrMsg();
    }
    EXPECT_FALSE(c.step == stNextKey ? d.DecodeNextKeyFrame() : d.DecodePreviousFrame());
    EXPECT_EQ(d.LastErrMsg(), c.reason);
    EXPECT_FALSE(d.FrameInfo().Ready);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(reference.Decode()) << reference.LastErrMsg();
      ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
      EXPECT_EQ(d.FrameInfo().PTS, reference.FrameInfo().PTS) << "picture " << i;
    }
  }
}

TEST_F(DecoderPicturesTest, FirstSeekToZeroGivesTheFirstPicture)
{
  for (const char* fixture : {"opengop.ts", "h264.ts", "clip.mpg"}) {
    const Timeline line = ProbeFrameList(Fixture(fixture));
    ASSERT_GE(line.times.size(), 60u) << fixture;
    for (TSeekFlags flags : {TSeekFlags{}, TSeekFlags{sfBackward}}) {
      SCOPED_TRACE(Format("%s, %s", fixture, flags.Has(sfBackward) ? "backwards" : "forwards"));
      TFFDecoder d;
      Load(d, fixture);
      for (int again = 0; again < 2; ++again) {
        ASSERT_TRUE(d.Seek(0, flags)) << d.LastErrMsg();
        ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
        EXPECT_EQ(d.FrameInfo().PTS, line.times[0]) << "seek " << again;
        EXPECT_EQ(d.FrameInfo().IsKeyFrame, line.keys[0]);
      }
    }
  }
}

// A seek by time counts from the pictures' start whether or not a picture
// was decoded before it, also where the sound starts earlier.
TEST_F(DecoderPicturesTest, FirstSeekLandsAsALaterOne)
{
  const Timeline line = ProbeFrameList(Fixture("late.mkv"));
  ASSERT_EQ(line.times.size(), 75u);
  for (int64_t at : {Second, 2 * Second}) {
    for (TSeekFlags flags : {TSeekFlags{}, TSeekFlags{sfBackward}}) {
      SCOPED_TRACE(Format("%lld us, %s", (long long)at, flags.Has(sfBackward) ? "backwards" : "forwards"));
      TFFDecoder d;
      Load(d, "late.mkv");
      for (int call = 0; call < 2; ++call) {
        ASSERT_TRUE(d.Seek(at, flags)) << d.LastErrMsg();
        ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
        EXPECT_EQ(d.FrameInfo().PTS, at) << "call " << call;
        EXPECT_TRUE(d.FrameInfo().IsKeyFrame);
      }
    }
  }
}

// A seek backwards lands on the last key picture at or before its time, also
// in containers whose seek by time comes out late (MPEG-TS, MPEG-PS) or
// whose key packets tell no time of their own (MPEG-PS, AVI).
TEST_F(DecoderPicturesTest, SeekBackwardsLandsAtOrBeforeItsTime)
{
  for (const char* fixture : {"h264.ts", "clip.mpg", "opengop.ts", "clip.mp4", "bframes.avi"}) {
    const Timeline line = ProbeFrameList(Fixture(fixture));
    for (int64_t at : {Second * 9 / 10, Second, Second * 3 / 2, 2 * Second, Second * 5 / 2}) {
      SCOPED_TRACE(Format("%s at %lld us", fixture, (long long)at));
      int64_t key = 0;  // the last key picture at or before the time
      for (size_t i = 0; i < line.times.size(); ++i)
        if (line.keys[i] && line.times[i] <= at)
          key = std::max(key, line.times[i]);
      TFFDecoder d;
      Load(d, fixture);
      ASSERT_TRUE(d.Seek(at, {sfBackward})) << d.LastErrMsg();
      ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
      EXPECT_LE(d.FrameInfo().PTS, at);
      EXPECT_TRUE(d.FrameInfo().IsKeyFrame);
      EXPECT_EQ(d.FrameInfo().PTS, key);
    }
  }
}

// A seek forwards lands on the first key picture at or after its time, also
// where the container's own seek skips it (MPEG-TS and FLV compare decoding
// times).
TEST_F(DecoderPicturesTest, SeekForwardsLandsOnTheFirstKeyPictureFromItsTime)
{
  for (const char* fixture : {"h264.ts", "opengop.ts", "h264.flv", "clip.mp4"}) {
    const Timeline line = ProbeFrameList(Fixture(fixture));
    for (int64_t at : {Second * 9 / 10, Second, Second * 3 / 2, 2 * Second}) {
      SCOPED_TRACE(Format("%s at %lld us", fixture, (long long)at));
      int64_t key = INT64_MAX;  // the first key picture at or after the time
      for (size_t i = 0; i < line.times.size(); ++i)
        if (line.keys[i] && line.times[i] >= at)
          key = std::min(key, line.times[i]);
      TFFDecoder d;
      Load(d, fixture);
      ASSERT_TRUE(d.Seek(at)) << d.LastErrMsg();
      ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
      EXPECT_TRUE(d.FrameInfo().IsKeyFrame);
      EXPECT_EQ(d.FrameInfo().PTS, key);
    }
  }
}

// Every seek by time that says so gives a picture, landing as promised by
// ffprobe's key-picture list: backwards on the last key picture at or
// before its time (the first picture, where one is shown before any key
// picture); forwards on the first one at or after it, or past the last key
// picture on that one. Each key picture's exact time, between two, past the
// last and past the end.
TEST_F(DecoderPicturesTest, EverySeekGivesTheKeyPictureItPromises)
{
  for (const char* fixture :
       {"h264.ts", "opengop.ts", "h264.flv", "clip.mpg", "clip.mp4", "h264.mkv", "bframes.avi", "editlist.mp4"}) {
    const Timeline line = ProbeFrameList(Fixture(fixture));
    ASSERT_GE(line.times.size(), 60u) << fixture;
    std::vector<int64_t> keys;
    for (size_t i = 0; i < line.times.size(); ++i)
      if (line.keys[i])
        keys.push_back(line.times[i]);
    ASSERT_GE(keys.size(), 2u) << fixture;
    std::vector<int64_t> times{keys.front() / 2};
    for (int64_t key : keys)
      times.insert(times.end(), {key, key + 20000});
    times.insert(times.end(), {line.times.back(), line.times.back() + 10 * Second});
    TFFDecoder d;
    Load(d, fixture);
    for (int64_t at : times) {
      if (at <= 0)
        continue;  // time 0 is the first picture, tested on its own
      const auto atOrBefore = std::upper_bound(keys.begin(), keys.end(), at);
      const auto atOrAfter = std::lower_bound(keys.begin(), keys.end(), at);
      for (TSeekFlags flags : {TSeekFlags{}, TSeekFlags{sfBackward}}) {
        const bool backwards = flags.Has(sfBackward);
        SCOPED_TRACE(Format("%s at %lld us, %s", fixture, (long long)at, backwards ? "backwards" : "forwards"));
        const bool first = atOrBefore == keys.begin() && (backwards || atOrAfter == keys.end());
        const int64_t key = first                                      ? line.times[0]
                            : backwards || atOrAfter == keys.end() ? *std::prev(atOrBefore)
                                                                   : *atOrAfter;
        ASSERT_TRUE(d.Seek(at, flags)) << d.LastErrMsg();
        if (!d.Decode()) {
          ADD_FAILURE() << "a seek that said True gave no picture: " << d.LastErrMsg();
          continue;
        }
        EXPECT_EQ(d.FrameInfo().IsKeyFrame, !first || line.keys[0]);
        EXPECT_EQ(d.FrameInfo().PTS, key);
      }
    }
  }
}

// A step right after a Seek counts from the picture held before the Seek,
// wherever the Seek landed; with none held since the file was loaded, from
// the stream's start (the previous key picture: from its end). clip.mp4
// has key pictures at 0, 1 and 2 s.
TEST_F(DecoderPicturesTest, StepAfterASeekCountsFromThePictureBeforeIt)
{
  struct Case {
    TStep step;
    int64_t held;   // the picture held before the Seek; -1: none since LoadFile
    int64_t lands;  // the step's picture
  };
  const Case cases[] = {
      {stPreviousFrame, 1480000, 1440000}, {stNextKey, 1480000, 2 * Second}, {stPreviousKey, 1480000, Second},
      {stNextKey, 2040000, -1},            {stNextKey, -1, Second},          {stPreviousKey, -1, 2 * Second},
      {stPreviousFrame, -1, -1},
  };
  for (const Case& c : cases) {
    for (int64_t seek : {Second / 2, Second * 5 / 2}) {
      SCOPED_TRACE(Format("%s from %lld us after a seek to %lld us", StepNames[c.step], (long long)c.held,
                          (long long)seek));
      TFFDecoder d;
      Load(d, "clip.mp4");
      if (c.held >= 0) {
        ASSERT_TRUE(d.Seek(c.held, {sfBackward})) << d.LastErrMsg();
        while (d.Decode() && d.FrameInfo().PTS < c.held) {
        }
        ASSERT_EQ(d.FrameInfo().PTS, c.held);
      }
      ASSERT_TRUE(d.Seek(seek, {sfBackward})) << d.LastErrMsg();
      const int64_t landed = seek < Second ? 0 : 2 * Second;
      const bool done = c.step == stNextKey       ? d.DecodeNextKeyFrame()
                        : c.step == stPreviousKey ? d.DecodePreviousKeyFrame()
                                                  : d.DecodePreviousFrame();
      EXPECT_EQ(done, c.lands >= 0) << d.LastErrMsg();
      if (c.lands < 0) {
        // Refused: reading stays where the Seek left it.
        ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
        EXPECT_EQ(d.FrameInfo().PTS, landed);
        continue;
      }
      EXPECT_EQ(d.FrameInfo().PTS, c.lands);
      ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
      EXPECT_EQ(d.FrameInfo().PTS, c.lands + 40000);
    }
  }

  // Also where the Seek decodes to learn where key pictures are shown
  // (AVI with B-frames), forwards and backwards.
  const Timeline line = ProbeFrameList(Fixture("bframes.avi"));
  ASSERT_GE(line.times.size(), 40u);
  for (TSeekFlags flags : {TSeekFlags{}, TSeekFlags{sfBackward}}) {
    SCOPED_TRACE(flags.Has(sfBackward) ? "bframes.avi, backwards" : "bframes.avi, forwards");
    TFFDecoder d;
    Load(d, "bframes.avi");
    DecodeTo(d, line, 30);
    ASSERT_TRUE(d.Seek(line.times[13], flags)) << d.LastErrMsg();
    ASSERT_TRUE(d.DecodePreviousFrame()) << d.LastErrMsg();
    EXPECT_EQ(d.FrameInfo().PTS, line.times[29]);
  }
}

// A step reads about what it decodes, also in MPEG-TS, whose seeks by time
// land late: from the middle of the last of three 10 s groups it decodes no
// picture outside that group up to its picture, and reads less than the
// file. A next-key step that finds no later key picture reads the packets
// on without decoding them, and decodes its group again only to keep its
// picture.
TEST_F(DecoderPicturesTest, StepsReadAboutWhatTheyDecode)
{
  const Timeline line = ProbeFrameList(Fixture("longgop.ts"));
  ASSERT_EQ(line.times.size(), 750u);
  const size_t key = 500, from = 675;  // 20 s and 27 s
  ASSERT_TRUE(line.keys[key]);
  ASSERT_EQ(std::count(line.keys.begin() + key + 1, line.keys.end(), true), 0);
  for (TStep step : {stPreviousFrame, stPreviousKey, stNextKey}) {
    SCOPED_TRACE(StepNames[step]);
    TFFDecoder d;
    Load(d, "longgop.ts");
    DecodeTo(d, line, from);
    CapturedLog log(llDebug);
    const int64_t before = d.FileHandle()->pb->bytes_read;
    size_t at = from;
    CheckStep(d, line, at, step);
    EXPECT_LE(log.Count(&d, llDebug, "pkt.st_idx="), int(from - key) + 1);
    EXPECT_LT(d.FileHandle()->pb->bytes_read - before, d.FileSize());
  }
}

TEST_F(DecoderPicturesTest, StepsFailCleanlyWithoutAFrameDuration)
{
  TestDecoder d;
  Load(d, "clip.mp4");
  ASSERT_TRUE(d.Seek(Second, {sfBackward}));
  ASSERT_TRUE(d.Decode());
  d.FFrameRate = AVRational{2000001, 1};  // a frame shorter than a microsecond
  EXPECT_FALSE(d.DecodeNextKeyFrame());
  EXPECT_EQ(d.LastErrMsg(), "frame duration of stream #0 is invalid.");
  EXPECT_FALSE(d.DecodePreviousKeyFrame());
  EXPECT_EQ(d.LastErrMsg(), "Could not seek to the previous key-frame. frame duration of stream #0 is invalid.");
  EXPECT_FALSE(d.DecodePreviousFrame());
  EXPECT_EQ(d.LastErrMsg(), "frame duration of stream #0 is invalid.");
  EXPECT_EQ(d.FrameInfo().PTS, Second) << "the picture stays";
}

TEST_F(DecoderPicturesTest, PreviousKeyFrameWithoutAPictureSearchesFromTheEnd)
{
  TFFDecoder d;
  Load(d, "clip.mp4");
  ASSERT_TRUE(d.DecodePreviousKeyFrame()) << d.LastErrMsg();
  EXPECT_EQ(d.FrameInfo().PTS, 2 * Second);
}

TEST_F(DecoderPicturesTest, FrameRateWithoutAnAverageRate)
{
  CapturedLog log;
  TestDecoder d;
  Load(d, "raw.m4v");
  ASSERT_TRUE(d.Decode());
  EXPECT_EQ(d.FFrameRate.num, 10);
  EXPECT_EQ(d.FFrameRate.den, 1);
  EXPECT_EQ(log.Count(&d, llInfo, "Seems stream"), 0) << "the rates agree";
  ASSERT_TRUE(d.Decode());
  EXPECT_EQ(d.FrameInfo().PTS, 100000);
}

// ---------------------------------------------------------------------------
// Still pictures

TEST_F(DecoderPicturesTest, StillPictureDecodesAgainAndIsNotSeekable)
{
  TFFDecoder d;
  Load(d, "still.png");
  EXPECT_EQ(d.FormatName(), "png_pipe");
  ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
  const TFrameInfo first = d.FrameInfo();
  EXPECT_EQ(first.Width, 160);
  EXPECT_EQ(first.Height, 120);
  const std::string pixels(reinterpret_cast<const char*>(first.Buffer), size_t(first.Size));
  // The one picture again, not the end of the file.
  ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
  EXPECT_TRUE(d.FrameInfo().Ready);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(d.FrameInfo().Buffer), size_t(d.FrameInfo().Size)),
            pixels);
  EXPECT_FALSE(d.Eof());

  EXPECT_FALSE(d.Seek(0));
  EXPECT_EQ(d.LastErrMsg(), "\"image2\" format cannot to be seeked.");
  EXPECT_TRUE(d.FrameInfo().Ready) << "a refused seek keeps the picture";
  for (auto step : {&TFFDecoder::DecodePreviousFrame, &TFFDecoder::DecodeNextKeyFrame}) {
    EXPECT_FALSE((d.*step)(-1));
    EXPECT_EQ(d.LastErrMsg(), "\"image2\" format cannot to be seeked.");
    EXPECT_TRUE(d.FrameInfo().Ready) << "a refused step keeps the picture";
  }
}

// ---------------------------------------------------------------------------
// Bitmaps

TEST_F(DecoderPicturesTest, CopyToBitmapBeforeDecodingFails)
{
  CapturedLog log;
  TFFDecoder d;
  Load(d, "clip.mp4");
  ::Bitmap bitmap;
  bitmap.SetSize(3, 2);
  bitmap.Bits()[0] = 0x5A;
  EXPECT_FALSE(d.CopyToBitmap(bitmap));
  EXPECT_EQ(d.LastErrMsg(), "picture not ready, please decode first");
  EXPECT_EQ(log.Count(&d, llError, "picture not ready, please decode first"), 1);
  EXPECT_EQ(bitmap.Width(), 3) << "the bitmap is left alone";
  EXPECT_EQ(bitmap.Bits()[0], 0x5A);
  EXPECT_EQ(d.GetBitmapPtr(), nullptr);
  EXPECT_EQ(d.LastErrMsg(), "picture not ready, please decode first");
}

TEST_F(DecoderPicturesTest, CopyToBitmapGivesThePicture)
{
  for (const char* fixture : {"clip.mp4", "still.png"}) {
    SCOPED_TRACE(fixture);
    TFFDecoder d;
    Load(d, fixture);
    ASSERT_TRUE(d.Decode());
    ::Bitmap bitmap;
    ASSERT_TRUE(d.CopyToBitmap(bitmap)) << d.LastErrMsg();
    ASSERT_EQ(bitmap.Width(), 160);
    ASSERT_EQ(bitmap.Height(), 120);
    EXPECT_EQ(bitmap.PixelFormat(), pf24bit);
    const std::string reference = ReferenceBGR(Fixture(fixture));
    ASSERT_EQ(reference.size(), size_t(160 * 120 * 3));
    int worst = 0;
    for (int y = 0; y < 120; ++y)
      for (int x = 0; x < 160 * 3; ++x)
        worst = std::max(worst, std::abs(int(bitmap.ScanLine(y)[x]) - int(uint8_t(reference[size_t(y * 480 + x)]))));
    EXPECT_LE(worst, 3);

    const TBitmapRecord* dib = d.GetBitmapPtr();
    ASSERT_NE(dib, nullptr);
    EXPECT_EQ(dib->bmWidth, 160);
    EXPECT_EQ(dib->bmHeight, 120);
    EXPECT_EQ(dib->bmBitsPixel, 24);
  }
}

TEST_F(DecoderPicturesTest, FailedConversionGivesABlackBitmap)
{
  TestDecoder d;
  Load(d, "clip.mp4");
  ASSERT_TRUE(d.Decode());
  d.FPicture.PixFmt = AV_PIX_FMT_VAAPI;  // no pixels the scaler can read
  ::Bitmap bitmap;
  bitmap.SetSize(160, 120);
  std::memset(bitmap.Bits(), 0x77, bitmap.SizeInBytes());
  EXPECT_FALSE(d.CopyToBitmap(bitmap));
  EXPECT_EQ(d.LastErrMsg(), "Cannot initialize the toRGB conversion context");
  ASSERT_EQ(bitmap.Width(), 160);
  ASSERT_EQ(bitmap.Height(), 120);
  for (size_t i = 0; i < bitmap.SizeInBytes(); ++i)
    ASSERT_EQ(bitmap.Bits()[i], 0) << "byte " << i;
  EXPECT_EQ(d.GetBitmapPtr(), nullptr);
  EXPECT_EQ(d.LastErrMsg(), "Cannot initialize the toRGB conversion context");
}

TEST_F(DecoderPicturesTest, BitmapBitsPixel)
{
  TFFDecoder d;
  EXPECT_EQ(d.BitmapBitsPixel(), 24);
  d.SetBitmapBitsPixel(32);
  EXPECT_EQ(d.BitmapBitsPixel(), 32);
  EXPECT_THROW(d.SetBitmapBitsPixel(12), Exception);
  Load(d, "clip.mp4");
  ASSERT_TRUE(d.Decode());
  ::Bitmap bitmap;
  ASSERT_TRUE(d.CopyToBitmap(bitmap));
  EXPECT_EQ(bitmap.PixelFormat(), pf32bit);
}

// ---------------------------------------------------------------------------
// Deinterlacing

TEST_F(DecoderPicturesTest, DeinterlacedPictures)
{
  TFFDecoder plain;
  TFFDecoder deinterlaced;
  Load(plain, "clip.mp4");
  Load(deinterlaced, "clip.mp4");
  deinterlaced.SetDeinterlace(true);
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(plain.Decode());
    ASSERT_TRUE(deinterlaced.Decode());
    const TFrameInfo& f = plain.FrameInfo();
    std::vector<uint8_t> expected(f.Buffer, f.Buffer + f.Size);
    TAVPicture p{};
    p.data[0] = expected.data();
    p.data[1] = p.data[0] + 160 * 120;
    p.data[2] = p.data[1] + 80 * 60;
    p.linesize[0] = 160;
    p.linesize[1] = p.linesize[2] = 80;
    ASSERT_EQ(DeinterlacePicture(p.data, p.linesize, p.data, p.linesize, f.PixFmt, 160, 120), 0);
    const TFrameInfo& g = deinterlaced.FrameInfo();
    ASSERT_EQ(g.Size, f.Size);
    EXPECT_EQ(std::memcmp(g.Buffer, expected.data(), expected.size()), 0) << "picture " << i;
    EXPECT_NE(std::memcmp(g.Buffer, f.Buffer, size_t(f.Size)), 0);
  }
  EXPECT_TRUE(deinterlaced.Deinterlace());
}

TEST_F(DecoderPicturesTest, DeinterlacingARefusedFormatGivesThePictureAsDecoded)
{
  CapturedLog log;
  TFFDecoder plain;
  TFFDecoder d;
  Load(plain, "still.png");
  Load(d, "still.png");
  d.SetDeinterlace(true);
  ASSERT_TRUE(plain.Decode());
  ASSERT_TRUE(d.Decode()) << d.LastErrMsg();
  EXPECT_EQ(d.FrameInfo().PixFmt, AV_PIX_FMT_RGB24);
  EXPECT_FALSE(d.Deinterlace());
  EXPECT_EQ(log.Count(&d, llError, "deinterlacing failed."), 1);
  ASSERT_EQ(d.FrameInfo().Size, plain.FrameInfo().Size);
  EXPECT_EQ(std::memcmp(d.FrameInfo().Buffer, plain.FrameInfo().Buffer, size_t(d.FrameInfo().Size)), 0);
}

// ---------------------------------------------------------------------------
// Refusals

TEST_F(DecoderPicturesTest, BorrowedContextIsRefused)
{
  AVFormatContext* ic = nullptr;
  ASSERT_EQ(av::avformat_open_input(&ic, Fixture("clip.mp4").c_str(), nullptr, nullptr), 0);
  ASSERT_GE(av::avformat_find_stream_info(ic, nullptr), 0);
  {
    TFFDecoder d;
    d.SetFileHandle(ic);
    for (auto call : std::initializer_list<std::function<void()>>{
             [&] { d.Decode(); }, [&] { d.Seek(0); }, [&] { d.DecodeNextKeyFrame(); },
             [&] { d.DecodePreviousKeyFrame(); }, [&] { d.DecodePreviousFrame(); },
             [&] { d.DecodeAudio(); }, [&] { d.ReadAudio(nullptr, 10); }}) {
      try {
        call();
        ADD_FAILURE() << "no exception";
      } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "file cannot be seeked, handle is readonly.");
      }
      EXPECT_EQ(d.LastErrMsg(), "file cannot be seeked, handle is readonly.");
    }
    EXPECT_GE(d.Position(), 0) << "the position is read on borrowed files too";
  }
  av::avformat_close_input(&ic);
}

TEST_F(DecoderPicturesTest, WithoutAFile)
{
  TFFDecoder d;
  EXPECT_FALSE(d.Decode());
  EXPECT_EQ(d.LastErrMsg(), "file not loaded.");
  EXPECT_FALSE(d.Seek(0));
  EXPECT_EQ(d.LastErrMsg(), "file not loaded.");
  EXPECT_EQ(d.Position(), -1);
  EXPECT_EQ(d.LastErrMsg(), "file not loaded.");
  EXPECT_FALSE(d.FrameInfo().Ready);
}

TEST_F(DecoderPicturesTest, StreamSelection)
{
  TFFDecoder d;
  Load(d, "av.mkv");
  EXPECT_FALSE(d.Decode(1));
  EXPECT_EQ(d.LastErrMsg(), "stream #1 is not video stream.");
  EXPECT_FALSE(d.Decode(2));
  EXPECT_EQ(d.LastErrMsg(), "stream index #2 is invalid.");
  ASSERT_TRUE(d.Decode(0));

  TFFDecoder s;
  TempDir dir;
  const std::string wav = dir.File("s.wav");
  ASSERT_TRUE(MakeMedia("-f lavfi -i sine=duration=0.2", wav));
  ASSERT_TRUE(s.LoadFile(wav));
  EXPECT_FALSE(s.Decode());
  EXPECT_EQ(s.LastErrMsg(), "no video stream.");
}

TEST_F(DecoderPicturesTest, CloseFileResetsTheReadingState)
{
  TFFDecoder d;
  Load(d, "clip.mp4");
  while (d.Decode()) {
  }
  ASSERT_TRUE(d.Eof());
  d.CloseFile();
  EXPECT_FALSE(d.Eof());
  EXPECT_FALSE(d.FrameInfo().Ready);
  Load(d, "clip.mp4");
  ASSERT_TRUE(d.Decode());
  EXPECT_EQ(d.FrameInfo().PTS, 0);
}

}  // namespace
