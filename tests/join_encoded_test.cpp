// An encoded join with a very short clip (one picture, two pictures, a still
// picture) first, in the middle and last, through encoders that hold
// pictures back (B-frames) and ones that do not: it finishes, and the file
// holds as many pictures and sound samples as the ffmpeg tool's concat
// filter makes of the same inputs with the same settings.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "support/JoinRun.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

constexpr double kFrame = 1.0 / 25;  // the clips' and the output's picture rate
constexpr char kSettings[] = "-s 160x120 -r 25 ";

// "clip.mp4" (1 s), "one.mp4" and "two.mp4" (one and two pictures, each with
// sound as long), "still.png"; "clip30.mp4" and "clip50.mp4" (31 pictures
// at 30 a second, 49 at 50: after "clip.mp4" their last picture ends early in
// an output frame); pictures with B-frames and AAC sound, as a camera or a
// phone writes them.
FixtureSet& Clips()
{
  static FixtureSet set([](const std::string& name, const std::string& path) {
    if (name == "still.png") {
      MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25 -frames:v 1", path);
      return;
    }
    const double seconds = name == "one.mp4"      ? kFrame
                           : name == "two.mp4"    ? 2 * kFrame
                           : name == "clip30.mp4" ? 31.0 / 30
                           : name == "clip50.mp4" ? 49.0 / 50
                                                  : 1;
    const std::string length = std::to_string(seconds);
    const std::string rate = name == "clip30.mp4" ? "30" : name == "clip50.mp4" ? "50" : "25";
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=" + rate + ":duration=" + length +
                  " -f lavfi -i sine=frequency=440:sample_rate=44100:duration=" + length +
                  " -c:v libx264 -pix_fmt yuv420p -bf 2 -c:a aac -b:a 64k",
              path);
  });
  return set;
}

// What a file holds, as ffprobe decodes it.
struct TContent {
  int pictures = 0;
  long samples = 0;
  int rate = 0;           // of the sound
  double pictureEnd = 0;  // where the last picture's frame ends, seconds
  double soundEnd = 0;    // where the last sound frame ends
};

TContent ContentOf(const std::string& file)
{
  TContent c;
  c.rate = std::atoi(ProbeStream(file, "a:0", "sample_rate").c_str());
  std::istringstream frames(
      Probe("-show_entries frame=media_type,best_effort_timestamp_time,nb_samples -of csv=p=0", file));
  for (std::string line; std::getline(frames, line);) {
    // video,time or audio,time,samples
    std::istringstream fields(line);
    std::string type, time, samples;
    std::getline(fields, type, ',');
    std::getline(fields, time, ',');
    std::getline(fields, samples, ',');
    const double at = time == "N/A" ? 0 : std::atof(time.c_str());
    if (type == "video") {
      ++c.pictures;
      c.pictureEnd = std::max(c.pictureEnd, at + kFrame);
    } else if (type == "audio" && c.rate > 0) {
      c.samples += std::atol(samples.c_str());
      c.soundEnd = std::max(c.soundEnd, at + std::atof(samples.c_str()) / c.rate);
    }
  }
  return c;
}

// The ffmpeg tool's concat filter over the same inputs, into the same kind of
// file with the same options; an input without sound gets silence as long
// as its picture, as the join fills it. With a rate, the graph's fps filter
// sets the output's picture rate.
std::string ToolsConcat(const std::vector<std::string>& inputs, bool hasSound(const std::string&),
                        const std::string& options, const std::string& output, const std::string& rate = "")
{
  std::string args, graph;
  int next = 0;
  for (const std::string& in : inputs) {
    args += "-i " + Quote(in) + " ";
    const int picture = next++;
    std::string sound = std::to_string(picture) + ":a";
    if (!hasSound(in)) {
      args += "-f lavfi -t " + std::to_string(kFrame) + " -i anullsrc=r=44100:cl=mono ";
      sound = std::to_string(next++) + ":a";
    }
    graph += "[" + std::to_string(picture) + ":v][" + sound + "]";
  }
  graph += "concat=n=" + std::to_string(inputs.size()) + ":v=1:a=1";
  graph += rate.empty() ? "[v][a]" : "[c][a];[c]fps=" + rate + "[v]";
  MakeMedia(args + "-filter_complex " + Quote(graph) + " -map [v] -map [a] " + options, output);
  return output;
}

struct TEncoderCase {
  const char* name;
  const char* ext;
  const char* options;  // the output's codecs; none: the container's defaults
};

const TEncoderCase kEncoders[] = {
    {"X264IntoMp4", "mp4", ""},
    {"X264IntoMkv", "mkv", ""},
    {"X264IntoMov", "mov", ""},
    {"X264IntoTs", "ts", "-c:v libx264 "},
    {"X265", "mp4", "-c:v libx265 -x265-params log-level=error "},
    {"Mpeg2WithBFrames", "mpg", "-c:v mpeg2video -bf 2 "},
    {"Mpeg4", "mp4", "-c:v mpeg4 "},
    {"Vp9", "webm", "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 "},
};

const char* const kShortClips[] = {"one.mp4", "two.mp4", "still.png"};

struct TJoinCase {
  TEncoderCase encoder;
  const char* clip;
};

void PrintTo(const TJoinCase& c, std::ostream* os) { *os << c.encoder.name << " " << c.clip; }

std::vector<TJoinCase> JoinCases()
{
  std::vector<TJoinCase> cases;
  for (const TEncoderCase& e : kEncoders) {
    for (const char* clip : kShortClips)
      cases.push_back({e, clip});
  }
  return cases;
}

class JoinEncodedShortClip : public ::testing::TestWithParam<TJoinCase> {};

TEST_P(JoinEncodedShortClip, EveryPictureAndSampleAsTheToolsConcatFilter)
{
  const TJoinCase& c = GetParam();
  Watchdog dog(120, c.encoder.name);
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string options = kSettings + std::string(c.encoder.options);
  const auto hasSound = [](const std::string& file) { return file.find(".png") == std::string::npos; };
  for (const char* place : {"first", "middle", "last"}) {
    SCOPED_TRACE(place);
    const std::string clip = Clips().Get("clip.mp4");
    const std::string shortClip = Clips().Get(c.clip);
    const std::vector<std::string> inputs = place[0] == 'f'   ? std::vector<std::string>{shortClip, clip}
                                            : place[0] == 'm' ? std::vector<std::string>{clip, shortClip, clip}
                                                              : std::vector<std::string>{clip, shortClip};
    TempDir dir;
    const std::string output = dir.File(std::string("out.") + c.encoder.ext);
    const JoinOutcome outcome = RunJoin(inputs, output, options + "-Join");
    ASSERT_EQ(outcome.refused, 0) << outcome.errMsg;
    ASSERT_TRUE(outcome.noticed);
    ASSERT_TRUE(outcome.notice.Finished) << outcome.notice.ExceptionMsg;

    const std::string witness = ToolsConcat(inputs, hasSound, options, dir.File(std::string("tool.") + c.encoder.ext));
    const TContent ours = ContentOf(output);
    const TContent tools = ContentOf(witness);
    EXPECT_EQ(ours.pictures, tools.pictures);
    // Sound taken to another rate is resampled input by input, which may
    // round each input's end to the next sample.
    EXPECT_NEAR(ours.samples, tools.samples, ours.rate == 44100 ? 0 : inputs.size());
    EXPECT_EQ(DecodeErrors(output), "");
    // Picture and sound end together as in the tool's file, within a frame
    // (a container's start and a codec's padding move them alike in both).
    EXPECT_NEAR(ours.pictureEnd - ours.soundEnd, tools.pictureEnd - tools.soundEnd, kFrame + 0.001);
  }
}

INSTANTIATE_TEST_SUITE_P(Join, JoinEncodedShortClip, ::testing::ValuesIn(JoinCases()),
                         [](const ::testing::TestParamInfo<TJoinCase>& info) {
                           std::string clip = info.param.clip;
                           clip = clip.substr(0, clip.find('.'));
                           clip[0] = char(std::toupper(clip[0]));
                           return std::string(info.param.encoder.name) + "With" + clip;
                         });

// Inputs at a higher picture rate than the output's constant one (the first
// input's, as no "-r" is given), last or in the middle: as many pictures as
// the tool's concat filter gives at that rate, ending as near the sound. The
// tool's own rate conversion ("-r") lets its pictures fall behind by more
// than a frame, and so shows a last picture past the end of the input's.
TEST(JoinEncodedRates, AnInputAtAHigherRateGivesAsManyPicturesAsTheToolsConcatFilter)
{
  Watchdog dog(120, "inputs at a higher rate");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string clip = Clips().Get("clip.mp4");
  const std::vector<std::vector<std::string>> joins = {
      {clip, Clips().Get("clip30.mp4")},
      {clip, Clips().Get("clip50.mp4")},
      {clip, Clips().Get("clip30.mp4"), clip},
  };
  // A file with a constant rate, and one whose rate is made constant.
  const struct {
    const char* ext;
    const char* sync;
  } outputs[] = {{"mp4", ""}, {"mkv", "-vsync 1 "}};
  for (const auto& [ext, sync] : outputs) {
    for (const std::vector<std::string>& inputs : joins) {
      SCOPED_TRACE(std::string(ext) + ": " + std::to_string(inputs.size()) + " inputs, the second " +
                   inputs[1].substr(inputs[1].rfind('/') + 1));
      TempDir dir;
      const std::string output = dir.File(std::string("out.") + ext);
      const JoinOutcome outcome = RunJoin(inputs, output, std::string(sync) + "-c:v libx264 -Join");
      ASSERT_EQ(outcome.refused, 0) << outcome.errMsg;
      ASSERT_TRUE(outcome.notice.Finished) << outcome.notice.ExceptionMsg;
      EXPECT_EQ(ProbeStream(output, "v:0", "r_frame_rate"), "25/1");
      const auto hasSound = [](const std::string&) { return true; };
      const std::string witness =
          ToolsConcat(inputs, hasSound, "-c:v libx264 ", dir.File(std::string("tool.") + ext), "25");
      const TContent ours = ContentOf(output);
      const TContent tools = ContentOf(witness);
      EXPECT_EQ(ours.pictures, tools.pictures);
      EXPECT_NEAR(ours.pictureEnd - ours.soundEnd, tools.pictureEnd - tools.soundEnd, kFrame + 0.001);
    }
  }
}

// The text with each number after "dts " as "N".
std::string WithoutDtsNumbers(std::string text)
{
  for (size_t at = text.find("dts "); at != std::string::npos; at = text.find("dts ", at + 1)) {
    size_t end = at + 4;
    while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end])))
      ++end;
    if (end > at + 4)
      text.replace(at + 4, end - at - 4, "N");
  }
  return text;
}

// An input whose times go back (a recording whose clock starts over, read
// with "-copyts"), its pictures' times kept ("-vsync 0"): the join cannot
// write them in order. Whichever step finds it (the join's own check of the
// order, the encoder, the muxer), the failure names that input, and nothing
// is saved.
TEST(JoinEncodedTimes, AnInputWhoseTimesGoBackFailsNamingIt)
{
  Watchdog dog(120, "times that go back");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string once = dir.File("once.ts");
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -f lavfi -i sine=duration=1 "
                        "-c:v mpeg2video -c:a mp2",
                        once));
  const std::string twice = dir.File("twice.ts");
  WriteFile(twice, ReadFile(once) + ReadFile(once));
  const std::string input = "input #1 (" + twice + ")";
  const struct {
    const char* codec;
    const char* ext;
    std::string failure;  // the whole text, or its start
    bool whole;
  } cases[] = {
      {"-c:v libx264 -bf 0", "mkv",
       "Cannot join " + input + ": on output stream #0:0 a packet dts N does not rise above the previous dts N, so "
       "the join stopped there. Convert that input on its own first, then join the converted file.",
       true},
      {"-c:v mpeg4", "mp4", "Video encoding failed while joining " + input + ": ", false},
      {"-c:v libx264", "mp4", "Could not write to the output file while joining " + input + ": ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.codec);
    const std::string output = dir.File(std::string("out.") + c.ext);
    const JoinOutcome outcome =
        RunJoin({once, twice}, output, "-vsync 0 " + std::string(c.codec) + " -c:a aac -Join", "-copyts");
    ASSERT_EQ(outcome.refused, 0) << outcome.errMsg;
    ASSERT_TRUE(outcome.noticed);
    EXPECT_FALSE(outcome.notice.Finished);
    EXPECT_TRUE(outcome.notice.Exception);
    const std::string said = WithoutDtsNumbers(outcome.notice.ExceptionMsg);
    if (c.whole)
      EXPECT_EQ(said, c.failure);
    else
      EXPECT_EQ(said.substr(0, c.failure.size()), c.failure) << said;
    EXPECT_EQ(outcome.notice.SavedFileName, "");
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"once.ts", "twice.ts"}));
  }
}

}  // namespace

namespace {

// The encoder runs through every segment of a join, so its statistics of a
// first pass are one file that a second pass reads whole.
TEST(JoinTwoPasses, TheSecondPassReadsTheFirstsStatisticsOfTheWholeJoin)
{
  Watchdog dog(60, "two passes");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::vector<std::string> inputs = {Clips().Get("clip.mp4"), Clips().Get("one.mp4"), Clips().Get("clip.mp4")};
  const std::string log = dir.File("stats");
  std::vector<int> pictures;
  for (const char* pass : {"1", "2"}) {
    SCOPED_TRACE(pass);
    const std::string output = dir.File(std::string("pass") + pass + ".mp4");
    const std::string options = std::string(kSettings) + "-c:v mpeg4 -b:v 200k -passlogfile " + log + " -pass " + pass;
    const JoinOutcome outcome = RunJoin(inputs, output, options + " -Join");
    ASSERT_EQ(outcome.refused, 0) << outcome.errMsg;
    ASSERT_TRUE(outcome.notice.Finished) << outcome.notice.ExceptionMsg;
    EXPECT_EQ(DecodeErrors(output), "");
    pictures.push_back(ContentOf(output).pictures);
  }
  EXPECT_EQ(pictures[0], pictures[1]);
  EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{"pass1.mp4", "pass2.mp4", "stats-0.log"}));
}

}  // namespace
