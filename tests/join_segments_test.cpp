// Join segments through the encoder component, checked in the written file:
// every input's picture and sound kept, each segment as long as the longer of
// its picture and sound, the next one starting where it ends, whatever kind of
// input comes where and at whatever output rate; sound at its input's times,
// alone and joined, across a jump in them or a damaged stretch.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "encoder/Encoder.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// ---- Colours and tones ---------------------------------------------------

enum TColour { cBlack, cRed, cGreen, cBlue, cYellow, cMagenta, cCyan };
const char* const kColourNames[] = {"black", "red", "green", "blue", "yellow", "magenta", "cyan"};
// The colours as the lavfi colour source knows them (green is #008000).
const double kRgb[][3] = {{0, 0, 0}, {1, 0, 0}, {0, 0.5, 0}, {0, 0, 1}, {1, 1, 0}, {1, 0, 1}, {0, 1, 1}};

// Nearest colour to an average Y, U, V (BT.601, limited range).
TColour ColourOf(double y, double u, double v)
{
  TColour best = cBlack;
  double bestDistance = 1e9;
  for (int c = cBlack; c <= cCyan; ++c) {
    const double r = kRgb[c][0], g = kRgb[c][1], b = kRgb[c][2];
    const double cy = 16 + 65.481 * r + 128.553 * g + 24.966 * b;
    const double cu = 128 - 37.797 * r - 74.203 * g + 112.0 * b;
    const double cv = 128 + 112.0 * r - 93.786 * g - 18.214 * b;
    const double d = (y - cy) * (y - cy) + (u - cu) * (u - cu) + (v - cv) * (v - cv);
    if (d < bestDistance) {
      bestDistance = d;
      best = TColour(c);
    }
  }
  return best;
}

constexpr int kSilence = 0;  // a tone of 0 Hz

std::vector<std::string> Lines(const std::string& text)
{
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty())
      lines.push_back(line);
  }
  return lines;
}

std::vector<double> Fields(const std::string& line)
{
  std::vector<double> values;
  std::istringstream in(line);
  for (std::string field; std::getline(in, field, ',');)
    values.push_back(field == "N/A" || field.empty() ? NAN : std::atof(field.c_str()));
  return values;
}

// ---- What an input holds, as the ffmpeg tools decode it -------------------

struct TInputTimes {
  double origin = 0;       // the file's start on its own time line
  double length = 0;       // the longer of picture and sound, from the file's start
  double soundFrom = NAN;  // from the file's start; NAN without sound
  double soundTo = NAN;
};

TInputTimes MeasureInput(const std::string& file)
{
  static std::map<std::string, TInputTimes> measured;  // fixtures do not change
  if (const auto it = measured.find(file); it != measured.end())
    return it->second;
  const double origin = std::atof(Probe("-show_entries format=start_time -of csv=p=0", file).c_str());
  const std::string rateText = ProbeStream(file, "a:0", "sample_rate");
  const double rate = rateText.empty() ? 0 : std::atof(rateText.c_str());
  TInputTimes t;
  t.origin = origin;
  double end = origin;
  const std::string text = Probe(
      "-show_entries frame=media_type,best_effort_timestamp_time,pkt_duration_time,nb_samples -of csv=p=0", file);
  for (const std::string& line : Lines(text)) {
    // video,time,duration or audio,time,duration,samples
    const bool audio = line.rfind("audio", 0) == 0;
    const std::vector<double> f = Fields(line.substr(line.find(',') + 1));
    if (f.empty() || std::isnan(f[0]))
      continue;
    double frameEnd = f[0] + (f.size() > 1 && !std::isnan(f[1]) ? f[1] : 0);
    if (audio) {
      if (f.size() > 2 && rate > 0)
        frameEnd = f[0] + f[2] / rate;
      if (std::isnan(t.soundFrom))
        t.soundFrom = f[0] - origin;
      t.soundTo = std::max(std::isnan(t.soundTo) ? 0.0 : t.soundTo, frameEnd - origin);
    }
    end = std::max(end, frameEnd);
  }
  t.length = end - origin;
  measured[file] = t;
  return t;
}

// ---- The expected output ----------------------------------------------------

struct TInput {
  std::string file;
  TColour colour;  // its picture; black without one
  int tone;        // Hz; kSilence without sound
};

struct TSegment {
  double start = 0;
  double end = 0;
  TColour colour = cBlack;
  double soundFrom = NAN;  // output time
  double soundTo = NAN;
  int tone = kSilence;
};

// Segment k starts at the sum of the earlier inputs' lengths; times before
// the output's start (-ss) are taken off.
std::vector<TSegment> ExpectedSegments(const std::vector<TInput>& inputs, double outputStart = 0)
{
  std::vector<TSegment> segments;
  double start = -outputStart;
  for (const TInput& in : inputs) {
    const TInputTimes t = MeasureInput(in.file);
    TSegment s;
    s.start = start;
    s.end = start + t.length;
    s.colour = in.colour;
    s.tone = in.tone;
    if (in.tone != kSilence) {
      s.soundFrom = start + t.soundFrom;
      s.soundTo = start + t.soundTo;
    }
    segments.push_back(s);
    start = s.end;
  }
  return segments;
}

// ---- The written output -----------------------------------------------------

struct TPictureAt {
  double time;
  TColour colour;
};

std::vector<TPictureAt> Pictures(const std::string& file)
{
  std::vector<TPictureAt> pictures;
  const std::string text =
      Probe("-f lavfi -show_entries frame=pts_time:frame_tags=lavfi.signalstats.YAVG,lavfi.signalstats.UAVG,"
            "lavfi.signalstats.VAVG -of csv=p=0",
            "movie=" + file + ",signalstats");
  for (const std::string& line : Lines(text)) {
    const std::vector<double> f = Fields(line);
    if (f.size() >= 4)
      pictures.push_back({f[0], ColourOf(f[1], f[2], f[3])});
  }
  return pictures;
}

struct TSoundAt {
  double time;
  int tone;  // the nearest of the tones, or kSilence
};

constexpr int kProbeRate = 8000;
constexpr int kWindow = 160;  // 20 ms

// The sound in 20 ms windows on the file's time line, each as the nearest
// of the given tones by its zero crossings, or silence. The tool decodes it
// by its times: a jump in them is heard as silence where it is.
std::vector<TSoundAt> Sounds(const std::string& file, const std::vector<int>& tones)
{
  const double start = std::atof(ProbeStream(file, "a:0", "start_time").c_str());
  const CommandResult r = Run("ffmpeg -hide_banner -loglevel error -i " + Quote(file) +
                              " -map 0:a:0 -af aresample=async=1 -ac 1 -ar " + std::to_string(kProbeRate) +
                              " -f s16le -");
  const auto* samples = reinterpret_cast<const int16_t*>(r.output.data());
  const size_t count = r.output.size() / 2;
  std::vector<TSoundAt> windows;
  for (size_t w = 0; w + kWindow <= count; w += kWindow) {
    double energy = 0;
    int crossings = 0;
    for (size_t i = w; i < w + kWindow; ++i) {
      energy += double(samples[i]) * samples[i];
      if (i > w && (samples[i] >= 0) != (samples[i - 1] >= 0))
        ++crossings;
    }
    int tone = kSilence;
    if (std::sqrt(energy / kWindow) > 1000) {
      const double hz = crossings * kProbeRate / (2.0 * kWindow);
      double best = 1e9;
      for (int candidate : tones) {
        if (candidate != kSilence && std::fabs(candidate - hz) < best) {
          best = std::fabs(candidate - hz);
          tone = candidate;
        }
      }
    }
    windows.push_back({start + double(w) / kProbeRate, tone});
  }
  return windows;
}

// Every picture shows its segment's colour, and each segment's colour starts
// within one output frame of the segment's start; every window of sound holds
// its segment's tone where the segment has sound and silence elsewhere, and
// each tone starts within one output frame of where it belongs.
void ExpectTimeline(const std::string& file, const std::vector<TSegment>& segments, double frame, bool picture = true,
                    bool sound = true)
{
  std::vector<TSegment> shown;
  for (const TSegment& s : segments) {
    if (s.end > 0)
      shown.push_back(s);
  }
  ASSERT_FALSE(shown.empty());
  const double tolerance = frame + 0.002;
  auto segmentAt = [&](double t) -> const TSegment* {
    for (const TSegment& s : shown) {
      if (t >= s.start + tolerance && t < s.end - tolerance)
        return &s;
    }
    return nullptr;
  };

  if (picture) {
    const std::vector<TPictureAt> pictures = Pictures(file);
    ASSERT_FALSE(pictures.empty());
    for (const TPictureAt& p : pictures) {
      if (const TSegment* s = segmentAt(p.time)) {
        EXPECT_STREQ(kColourNames[p.colour], kColourNames[s->colour]) << "picture at " << p.time;
      }
    }
    size_t from = 0;
    for (size_t k = 0; k < shown.size(); ++k) {
      const TSegment& s = shown[k];
      const double begin = std::max(0.0, s.start);
      while (from < pictures.size() && (pictures[from].time < begin - tolerance || pictures[from].colour != s.colour))
        ++from;
      ASSERT_LT(from, pictures.size()) << "no " << kColourNames[s.colour] << " picture for segment " << k;
      EXPECT_NEAR(pictures[from].time, begin, tolerance) << "picture of segment " << k;
    }
    EXPECT_NEAR(pictures.back().time + frame, shown.back().end, tolerance) << "end of the picture";
  }
  if (!sound)
    return;

  std::vector<int> tones;
  for (const TSegment& s : shown)
    tones.push_back(s.tone);
  const std::vector<TSoundAt> sounds = Sounds(file, tones);
  ASSERT_FALSE(sounds.empty());
  const double window = double(kWindow) / kProbeRate;
  for (const TSoundAt& w : sounds) {
    const double from = w.time - tolerance;
    const double to = w.time + window + tolerance;
    int expected = -1;  // unknown near a change
    for (const TSegment& s : shown) {
      if (s.tone == kSilence || to <= s.soundFrom || from >= s.soundTo)
        continue;
      expected = from >= s.soundFrom && to <= s.soundTo ? s.tone : -1;
      break;
    }
    if (expected == -1) {
      bool anySound = false;
      for (const TSegment& s : shown)
        anySound = anySound || (s.tone != kSilence && to > s.soundFrom && from < s.soundTo);
      if (!anySound && w.time + window < shown.back().end)
        expected = kSilence;
    }
    if (expected != -1) {
      EXPECT_EQ(w.tone, expected) << "sound at " << w.time;
    }
  }
  for (size_t k = 0; k < shown.size(); ++k) {
    const TSegment& s = shown[k];
    if (s.tone == kSilence)
      continue;
    const double begin = std::max(0.0, s.soundFrom);
    auto it = std::find_if(sounds.begin(), sounds.end(),
                           [&](const TSoundAt& w) { return w.time >= begin - tolerance - window && w.tone == s.tone; });
    ASSERT_NE(it, sounds.end()) << "no tone for segment " << k;
    EXPECT_NEAR(it->time, begin, tolerance + window) << "sound of segment " << k;
  }
  EXPECT_NEAR(sounds.back().time + window, shown.back().end, tolerance + window) << "end of the sound";
}

// ---- Running a join ---------------------------------------------------------

struct TJoinResult {
  int setOutput = 0;  // SetOutput's result
  std::string errMsg;
  bool finished = false;
  std::string exceptionMsg;
};

// prepare: sets handlers of the encoder before the run. inputOptions: the
// options of each input, in order (none past its end).
TJoinResult RunJoin(const std::vector<std::string>& inputs, const std::string& output, const std::string& options,
                    const std::function<void(TFFEncoder&)>& prepare = nullptr,
                    const std::vector<std::string>& inputOptions = {})
{
  TJoinResult result;
  TFFEncoder encoder;
  if (prepare)
    prepare(encoder);
  encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
    if (info.TaskIndex == 0) {
      result.finished = info.Finished;
      result.exceptionMsg = info.ExceptionMsg;
    }
  });
  const auto optionsOf = [&](size_t i) { return i < inputOptions.size() ? inputOptions[i] : std::string(); };
  int r = encoder.AddTask(inputs[0], optionsOf(0), "");
  for (size_t i = 1; r >= 0 && i < inputs.size(); ++i)
    r = encoder.AddInput(0, inputs[i], optionsOf(i), "");
  EXPECT_GE(r, 0) << encoder.LastErrMsg();
  result.setOutput = encoder.SetOutput(0, output, options, "");
  if (result.setOutput < 0) {
    result.errMsg = encoder.LastErrMsg();
    return result;
  }
  encoder.Start(0);
  return result;
}

bool FileExists(const std::string& path)
{
  return std::ifstream(path).good();
}

// ---- Fixtures -----------------------------------------------------------------

const char kSize[] = "64x48";

std::string Picture(const std::string& colour, double seconds)
{
  return "-f lavfi -i color=c=" + colour + ":size=" + kSize + ":rate=25:duration=" + std::to_string(seconds) + " ";
}

std::string Tone(int hz, double seconds)
{
  return "-f lavfi -i sine=frequency=" + std::to_string(hz) + ":sample_rate=44100:duration=" + std::to_string(seconds) +
         " ";
}

FixtureSet& Fixtures()
{
  static FixtureSet set([](const std::string& name, const std::string& path) {
    const std::string av = "-c:v mpeg4 -c:a aac -b:a 64k ";
    if (name == "red.mp4")
      MakeMedia(Picture("red", 0.6) + Tone(500, 0.6) + av, path);
    else if (name == "blue.mkv")
      MakeMedia(Picture("blue", 0.5) + Tone(1000, 0.5) + "-c:v mpeg4 -c:a mp2 ", path);
    else if (name == "blue.mp4")  // red.mp4's twin for stream copy
      MakeMedia(Picture("blue", 0.5) + Tone(1000, 0.5) + av, path);
    else if (name == "no-sound.mkv")
      MakeMedia(Picture("green", 0.5) + "-c:v mpeg4 ", path);
    else if (name == "sound-only.m4a")
      MakeMedia(Tone(2000, 0.5) + "-c:a aac -b:a 64k ", path);
    else if (name == "cues.srt")
      WriteFile(path, "1\n00:00:00,100 --> 00:00:00,400\nA cue\n\n");
    else if (name == "still.png")
      MakeMedia(Picture("yellow", 0.04) + "-frames:v 1 ", path);
    else if (name == "cover.mp3")
      MakeMedia(Tone(2000, 0.5) + Picture("magenta", 0.04) +
                    "-map 0 -map 1 -c:a libmp3lame -c:v png -frames:v 1 -disposition:v attached_pic ",
                path);
    else if (name == "sound-longer.mp4")
      MakeMedia(Picture("green", 0.3) + Tone(2000, 0.7) + av, path);
    else if (name == "picture-longer.mp4")
      MakeMedia(Picture("green", 0.7) + Tone(2000, 0.3) + av, path);
    else if (name == "late-sound.mkv")
      MakeMedia(Picture("green", 0.8) + "-itsoffset 0.5 " + Tone(2000, 0.3) + av, path);
    else if (name == "red-pcm.mkv")  // a partner of gap.mkv for stream copy
      MakeMedia(Picture("red", 0.6) + Tone(500, 0.6) + "-c:v mpeg4 -c:a pcm_s16le ", path);
    else if (name == "late-sound-pcm.mkv")  // late-sound.mkv's twin without a sound encoder's priming
      MakeMedia(Picture("green", 0.8) + "-itsoffset 0.5 " + Tone(2000, 0.3) + "-c:v mpeg4 -c:a pcm_s16le ", path);
    else if (name == "picture-longer-pcm.mkv")
      MakeMedia(Picture("green", 0.7) + Tone(2000, 0.3) + "-c:v mpeg4 -c:a pcm_s16le ", path);
    else if (name == "back.mkv")  // the times of its sound go back 0.3 s at 0.6 s (mkv counts in ms)
      MakeMedia(Picture("green", 1.2) + Tone(1000, 1.2) + "-c:v mpeg4 -c:a pcm_s16le -bsf:a " +
                    Quote("setts=pts=PTS+if(lt(PTS\\,600)\\,300\\,0)"),
                path);
    else if (name == "jitter.mkv")  // every other sound packet 30 ms late
      MakeMedia(Picture("green", 1.2) + Tone(1000, 1.2) + "-c:v mpeg4 -c:a pcm_s16le -bsf:a " +
                    Quote("setts=pts=PTS+if(mod(N\\,2)\\,30\\,0)"),
                path);
    else if (name == "gap.mkv")
      // The times of its sound jump over 0.5 to 0.8 s: one tone before, another after.
      MakeMedia(Picture("cyan", 1.2) + "-f lavfi -i " +
                    Quote("aevalsrc=0.5*sin(2*PI*if(lt(t\\,0.5)\\,1500\\,2500)*t):s=44100:n=2205:d=1.2") +
                    " -af " + Quote("aselect=not(between(t\\,0.49\\,0.76))") + " -c:v mpeg4 -c:a pcm_s16le ",
                path);
    else if (name == "damaged.mp4") {
      // Its sound packets of 0.4 to 0.8 s are noise, which the decoder refuses.
      const std::string whole = SiblingFile(path, "undamaged.mp4");
      MakeMedia(Picture("yellow", 1.2) + Tone(1500, 1.2) + av, whole);
      std::string bytes = ReadFile(whole);
      std::mt19937 noise(7);
      for (const std::string& line : Lines(Probe("-select_streams a -show_entries packet=pts_time,size,pos -of csv=p=0", whole))) {
        const std::vector<double> f = Fields(line);  // time, size, position
        if (f.size() >= 3 && f[0] >= 0.4 && f[0] < 0.8 && f[1] + f[2] <= double(bytes.size())) {
          for (size_t i = size_t(f[2]); i < size_t(f[1] + f[2]); ++i)
            bytes[i] = char(noise());
        }
      }
      WriteFile(path, bytes);
    }
    else if (name == "late-picture.mp4")
      MakeMedia("-itsoffset 0.5 " + Picture("green", 0.3) + Tone(2000, 0.8) + av + "-vsync passthrough ", path);
    else if (name == "cut.mp4") {
      // A partly downloaded file: its index comes first, and it ends in the
      // middle of a picture, which the decoder refuses at the end of the input.
      const std::string whole = SiblingFile(path, "whole.mp4");
      MakeMedia("-f lavfi -i color=c=green:size=64x48:rate=25:duration=1.2,noise=alls=30:allf=t " + Tone(2000, 1.2) +
                    "-c:v libx264 -pix_fmt yuv420p -c:a aac -b:a 64k -movflags +faststart ",
                whole);
      const std::vector<double> picture =
          Fields(Lines(Probe("-select_streams v -show_entries packet=size,pos -of csv=p=0", whole)).at(20));
      std::ifstream in(whole, std::ios::binary);
      const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      std::ofstream(path, std::ios::binary) << bytes.substr(0, size_t(picture.at(1) + picture.at(0) / 2));
    }
  });
  return set;
}

const char kOptions[] = "-c:v mpeg4 -c:a aac -b:a 64k -ar 44100 -s 64x48 -r 25 -Join";

// ---- Any kind of input at any place ------------------------------------------

struct TKindCase {
  const char* name;
  const char* file;
  TColour colour;
  int tone;
  const char* output = "out.mp4";  // mp4 keeps a constant frame rate, mkv a variable one
};

const TKindCase kKinds[] = {
    {"NoSound", "no-sound.mkv", cGreen, kSilence},
    {"SoundOnly", "sound-only.m4a", cBlack, 2000},
    {"StillPicture", "still.png", cYellow, kSilence},
    {"CoverArt", "cover.mp3", cMagenta, 2000},
    {"SoundLongerThanPicture", "sound-longer.mp4", cGreen, 2000},
    {"PictureLongerThanSound", "picture-longer.mp4", cGreen, 2000},
    {"LateSound", "late-sound.mkv", cGreen, 2000},
    {"LatePicture", "late-picture.mp4", cGreen, 2000},
    {"LatePictureIntoMkv", "late-picture.mp4", cGreen, 2000, "out.mkv"},
    {"LateSoundIntoMkv", "late-sound.mkv", cGreen, 2000, "out.mkv"},
    {"PartlyDownloaded", "cut.mp4", cGreen, 2000},
};

void PrintTo(const TKindCase& c, std::ostream* os) { *os << c.name; }

class JoinKinds : public ::testing::TestWithParam<TKindCase> {};

// The input of the kind first, in the middle and last between two ordinary
// clips.
TEST_P(JoinKinds, EveryPictureAndSoundInStepAtEveryPlace)
{
  Watchdog dog(120, GetParam().name);
  ASSERT_TRUE(LoadMediaLibraries());
  const TKindCase& kind = GetParam();
  for (const char* place : {"first", "middle", "last"}) {
    SCOPED_TRACE(place);
    std::vector<TInput> inputs = {{Fixtures().Get("red.mp4"), cRed, 500}, {Fixtures().Get("blue.mkv"), cBlue, 1000}};
    const size_t at = place[0] == 'f' ? 0 : place[0] == 'm' ? 1 : 2;
    inputs.insert(inputs.begin() + long(at), TInput{Fixtures().Get(kind.file), kind.colour, kind.tone});
    std::vector<std::string> files;
    for (const TInput& in : inputs)
      files.push_back(in.file);

    TempDir dir;
    const std::string output = dir.File(kind.output);
    const TJoinResult result = RunJoin(files, output, kOptions);
    ASSERT_GE(result.setOutput, 0) << result.errMsg;
    ASSERT_TRUE(result.finished) << result.exceptionMsg;
    EXPECT_EQ(Probe("-show_entries stream=codec_type -of csv=p=0", output), "video\naudio");
    EXPECT_EQ(DecodeErrors(output), "");
    ExpectTimeline(output, ExpectedSegments(inputs), 1.0 / 25);
  }
}

INSTANTIATE_TEST_SUITE_P(Join, JoinKinds, ::testing::ValuesIn(kKinds),
                         [](const ::testing::TestParamInfo<TKindCase>& info) { return info.param.name; });

// ---- Sound keeps its input's time ------------------------------------------------

const std::vector<int> kTones = {500, 1000, 1500, 2000, 2500};

// Every window of the output's sound holds what the tool hears at that time
// of its segment's input, that input decoded alone by its times: the same
// tone, or silence, also where the input has no sound. Windows within two of
// a change, or at a segment's edge, are not judged.
void ExpectSoundOfTheInputsTimes(const std::string& output, const std::vector<TInput>& inputs)
{
  const std::vector<TSegment> segments = ExpectedSegments(inputs);
  std::vector<std::vector<TSoundAt>> heard;
  for (const TInput& in : inputs)
    heard.push_back(Sounds(in.file, kTones));
  const std::vector<TSoundAt> ours = Sounds(output, kTones);
  const double window = double(kWindow) / kProbeRate;
  const double edge = 1.0 / 25 + 0.002;
  const auto steady = [](const std::vector<TSoundAt>& in, long i) {
    if (i < 0 || i >= long(in.size()))
      return false;
    for (long n = i - 2; n <= i + 2; ++n) {
      if (n < 0 || n >= long(in.size()) || in[size_t(n)].tone != in[size_t(i)].tone)
        return false;
    }
    return true;
  };
  int judged = 0;
  for (const TSoundAt& w : ours) {
    for (size_t k = 0; k < segments.size(); ++k) {
      if (w.time < segments[k].start + edge || w.time + window > segments[k].end - edge)
        continue;
      const std::vector<TSoundAt>& in = heard[k];
      const double t = w.time - segments[k].start + MeasureInput(inputs[k].file).origin;
      int expected = -1;
      if (in.empty() || t + window < in.front().time - 2 * window || t > in.back().time + 3 * window) {
        expected = kSilence;
      } else {
        const long i = std::lround((t - in.front().time) / window);
        if (steady(in, i))
          expected = in[size_t(i)].tone;
      }
      if (expected == -1)
        continue;
      ++judged;
      EXPECT_EQ(w.tone, expected) << "sound at " << w.time << ", input #" << k << " at " << t;
    }
  }
  EXPECT_GE(judged, int(ours.size()) / 2);
}

// Windows of silence between the first and the last of a tone.
int SilenceInside(const std::vector<TSoundAt>& sounds)
{
  const auto heard = [](const TSoundAt& w) { return w.tone != kSilence; };
  const auto first = std::find_if(sounds.begin(), sounds.end(), heard);
  const auto last = std::find_if(sounds.rbegin(), sounds.rend(), heard).base();
  return first < last ? int(std::count_if(first, last, [](const TSoundAt& w) { return w.tone == kSilence; })) : 0;
}

struct TSoundTimeCase {
  const char* name;
  const char* file;
  TColour colour;
  const char* partner;  // a file it can be joined with by stream copy
  bool copy;
  const char* output;
  bool gap;  // the file's sound has a stretch of silence inside, as the tool decodes it
};

const TSoundTimeCase kSoundTimeCases[] = {
    {"TimesJump", "gap.mkv", cCyan, "red-pcm.mkv", false, "out.mp4", true},
    {"TimesJumpCopied", "gap.mkv", cCyan, "red-pcm.mkv", true, "out.mkv", true},
    {"Damaged", "damaged.mp4", cYellow, "red.mp4", false, "out.mp4", true},
    {"DamagedCopied", "damaged.mp4", cYellow, "red.mp4", true, "out.mp4", true},
    {"SoundStartsLate", "late-sound-pcm.mkv", cGreen, "red-pcm.mkv", false, "out.mp4", false},
    {"SoundStartsLateCopied", "late-sound-pcm.mkv", cGreen, "red-pcm.mkv", true, "out.mkv", false},
    {"SoundEndsEarly", "picture-longer-pcm.mkv", cGreen, "red-pcm.mkv", false, "out.mp4", false},
    {"SoundEndsEarlyCopied", "picture-longer-pcm.mkv", cGreen, "red-pcm.mkv", true, "out.mkv", false},
};

void PrintTo(const TSoundTimeCase& c, std::ostream* os) { *os << c.name; }

class JoinSoundTimes : public ::testing::TestWithParam<TSoundTimeCase> {};

// The input converted alone, and joined first, in the middle and last: its
// sound is where its times put it, a jump in them or a stretch lost to
// damage kept in place, and the sound after it on its pictures.
TEST_P(JoinSoundTimes, SoundStaysAtItsInputsTimes)
{
  const TSoundTimeCase& c = GetParam();
  Watchdog dog(120, c.name);
  ASSERT_TRUE(LoadMediaLibraries());
  // Their sound is judged by the tool's, not by a tone named here.
  const TInput kind = {Fixtures().Get(c.file), c.colour, kSilence};
  const TInput partner = {Fixtures().Get(c.partner), cRed, kSilence};
  if (c.gap) {
    ASSERT_GE(SilenceInside(Sounds(kind.file, kTones)), 8) << "the fixture's sound has no gap";
  }
  for (const char* place : {"alone", "first", "middle", "last"}) {
    SCOPED_TRACE(place);
    const std::vector<TInput> inputs = place[0] == 'a'   ? std::vector<TInput>{kind}
                                       : place[0] == 'f' ? std::vector<TInput>{kind, partner}
                                       : place[0] == 'm' ? std::vector<TInput>{partner, kind, partner}
                                                         : std::vector<TInput>{partner, kind};
    std::vector<std::string> files;
    for (const TInput& in : inputs)
      files.push_back(in.file);
    std::string options = c.copy ? "-c copy -Join" : kOptions;
    if (inputs.size() == 1)
      options.erase(options.rfind(" -Join"));

    TempDir dir;
    const std::string output = dir.File(c.output);
    const TJoinResult result = RunJoin(files, output, options);
    ASSERT_GE(result.setOutput, 0) << result.errMsg;
    ASSERT_TRUE(result.finished) << result.exceptionMsg;
    ExpectTimeline(output, ExpectedSegments(inputs), 1.0 / 25, true, false);
    ExpectSoundOfTheInputsTimes(output, inputs);
  }
}

INSTANTIATE_TEST_SUITE_P(Join, JoinSoundTimes, ::testing::ValuesIn(kSoundTimeCases),
                         [](const ::testing::TestParamInfo<TSoundTimeCase>& info) { return info.param.name; });

// The samples of a file's first sound, as decoded one after another.
long DecodedSamples(const std::string& file)
{
  long samples = 0;
  for (const std::string& line : Lines(Probe("-select_streams a:0 -show_entries frame=nb_samples -of csv=p=0", file)))
    samples += std::atol(line.c_str());
  return samples;
}

struct TOverlapCase {
  const char* name;
  const char* file;
  const char* options;  // ours and the tool's
};

const TOverlapCase kOverlapCases[] = {
    {"TimesGoBack", "back.mkv", "-c:v mpeg4 -c:a pcm_s16le"},
    {"TimesGoBackCopied", "back.mkv", "-c copy"},
    {"Jitter", "jitter.mkv", "-c:v mpeg4 -c:a pcm_s16le"},
    {"JitterCopied", "jitter.mkv", "-c copy"},
};

void PrintTo(const TOverlapCase& c, std::ostream* os) { *os << c.name; }

class SoundTimesOverlap : public ::testing::TestWithParam<TOverlapCase> {};

// Sound whose times go back, or jitter by less than the drift threshold:
// none of it is left out, as the ffmpeg tool leaves none out, and no silence
// comes in; only a sound that starts late is placed there, after silence,
// where it is encoded.
TEST_P(SoundTimesOverlap, NoSoundIsLeftOutAndNoSilenceComesIn)
{
  const TOverlapCase& c = GetParam();
  Watchdog dog(60, c.name);
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string input = Fixtures().Get(c.file);
  const std::vector<double> times = PacketTimes(input, "a:0", "pts_time");
  ASSERT_NE(std::adjacent_find(times.begin(), times.end(), std::greater<double>()), times.end())
      << "the fixture's sound times do not go back";
  TempDir dir;
  const std::string witness = dir.File("tool.mkv");
  ASSERT_TRUE(MakeMedia("-i " + Quote(input) + " " + c.options, witness));
  ASSERT_EQ(DecodedSamples(witness), DecodedSamples(input));

  const std::string output = dir.File("out.mkv");
  CapturedLog log;
  const TJoinResult result = RunJoin({input}, output, c.options);
  ASSERT_GE(result.setOutput, 0) << result.errMsg;
  ASSERT_TRUE(result.finished) << result.exceptionMsg;
  const bool copy = std::string(c.options) == "-c copy";
  const long late = copy ? 0 : std::lround(MeasureInput(input).soundFrom * 44100);
  EXPECT_EQ(DecodedSamples(output), DecodedSamples(witness) + late);
  EXPECT_EQ(SilenceInside(Sounds(output, kTones)), 0);
  // A copy says once where its sound first goes back.
  int told = 0;
  for (const auto& line : log.Lines())
    told += line.msg.find("the copied sound of input #0 goes back in time") != std::string::npos;
  EXPECT_EQ(told, copy ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(Join, SoundTimesOverlap, ::testing::ValuesIn(kOverlapCases),
                         [](const ::testing::TestParamInfo<TOverlapCase>& info) { return info.param.name; });

// ---- Many short segments at any output rate -------------------------------------

struct TRateCase {
  const char* name;
  const char* rate;
  double frame;  // seconds
};

void PrintTo(const TRateCase& c, std::ostream* os) { *os << c.name; }

class JoinRates : public ::testing::TestWithParam<TRateCase> {};

TEST_P(JoinRates, TwentySegmentsEachStartInPlace)
{
  Watchdog dog(120, GetParam().name);
  ASSERT_TRUE(LoadMediaLibraries());
  static FixtureSet clips([](const std::string& name, const std::string& path) {
    static const struct {
      const char* colour;
      int tone;
      double seconds;
    } kClips[] = {{"red", 400, 0.32}, {"green", 800, 0.40}, {"blue", 1600, 0.36}, {"yellow", 3000, 0.48}};
    const auto& c = kClips[name[0] - '0'];
    MakeMedia(Picture(c.colour, c.seconds) + Tone(c.tone, c.seconds) + "-c:v mpeg4 -c:a aac -b:a 64k ", path);
  });
  const TInput kinds[] = {{clips.Get("0.mp4"), cRed, 400},
                          {clips.Get("1.mp4"), cGreen, 800},
                          {clips.Get("2.mp4"), cBlue, 1600},
                          {clips.Get("3.mp4"), cYellow, 3000}};
  std::vector<TInput> inputs;
  std::vector<std::string> files;
  for (int k = 0; k < 22; ++k) {
    inputs.push_back(kinds[(k * 3 + k / 4) % 4]);
    files.push_back(inputs.back().file);
  }
  TempDir dir;
  const std::string output = dir.File("out.mp4");
  const TJoinResult result =
      RunJoin(files, output, std::string("-c:v mpeg4 -c:a aac -b:a 64k -ar 44100 -s 64x48 -r ") + GetParam().rate + " -Join");
  ASSERT_GE(result.setOutput, 0) << result.errMsg;
  ASSERT_TRUE(result.finished) << result.exceptionMsg;
  ExpectTimeline(output, ExpectedSegments(inputs), GetParam().frame);
}

const TRateCase kRates[] = {
    {"Ten", "10", 1 / 10.0},      {"Fifteen", "15", 1 / 15.0}, {"TwentyFour", "24", 1 / 24.0},
    {"NtscThirty", "30000/1001", 1001 / 30000.0}, {"Thirty", "30", 1 / 30.0},
};

INSTANTIATE_TEST_SUITE_P(Join, JoinRates, ::testing::ValuesIn(kRates),
                         [](const ::testing::TestParamInfo<TRateCase>& info) { return info.param.name; });

// ---- Many short clips -------------------------------------------------------------

// The threads of this process now.
int ThreadCount()
{
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("Threads:", 0) == 0)
      return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// What a join held at once, sampled at every picture taken from a decoder.
struct TJoinLoad {
  int decoders = 0;
  int threads = 0;  // above those of the process before the join
};

// A join holds the decoders of the segment it writes, not of every input: as
// many clips as a folder holds keep as many decoders open and threads running
// as a join of two, and every segment still starts in place.
TEST(JoinMany, FortyShortClipsStayInStepWithOnlyTheirOwnDecodersOpen)
{
  Watchdog dog(120, "forty short clips");
  ASSERT_TRUE(LoadMediaLibraries());
  static FixtureSet clips([](const std::string& name, const std::string& path) {
    const std::string av = "-c:v mpeg4 -c:a aac -b:a 64k ";
    if (name == "red.mp4")
      MakeMedia(Picture("red", 0.2) + Tone(400, 0.2) + av, path);
    else if (name == "green.mkv")
      MakeMedia(Picture("green", 0.2) + "-c:v mpeg4 ", path);
    else if (name == "blue.mp4")
      MakeMedia(Picture("blue", 0.2) + Tone(1600, 0.2) + av, path);
    else
      MakeMedia(Tone(3000, 0.2) + "-c:a aac -b:a 64k ", path);
  });
  // Picture and sound first, each kind in the middle, sound alone last.
  const TInput kinds[] = {{clips.Get("red.mp4"), cRed, 400},
                          {clips.Get("green.mkv"), cGreen, kSilence},
                          {clips.Get("blue.mp4"), cBlue, 1600},
                          {clips.Get("tone.m4a"), cBlack, 3000}};
  constexpr int kStreams = 2;  // picture and sound in each segment
  TempDir dir;
  const std::string output = dir.File("out.mp4");
  const auto join = [&](int count, std::vector<TInput>& inputs) {
    std::vector<std::string> files;
    for (int k = 0; k < count; ++k) {
      inputs.push_back(kinds[k % 4]);
      files.push_back(inputs.back().file);
    }
    TJoinLoad load;
    const int before = ThreadCount();
    const TJoinResult result =
        RunJoin(files, output, std::string(kOptions) + " -FrameInputHook", [&](TFFEncoder& encoder) {
          encoder.SetOnFrameInputHook([&](void* sender, TFrameHookInfo* info) {
            TFFmpeg* task = static_cast<TFFEncoder*>(sender)->FFmpegs(info->TaskIndex);
            load.decoders = std::max(load.decoders, task->OpenDecoderCount());
            load.threads = std::max(load.threads, ThreadCount() - before);
          });
        });
    EXPECT_GE(result.setOutput, 0) << result.errMsg;
    EXPECT_TRUE(result.finished) << result.exceptionMsg;
    return load;
  };

  std::vector<TInput> two;
  const TJoinLoad ofTwo = join(2, two);
  ASSERT_GT(ofTwo.threads, 0);
  std::vector<TInput> forty;
  const TJoinLoad ofForty = join(40, forty);
  ExpectTimeline(output, ExpectedSegments(forty), 1.0 / 25);
  EXPECT_GE(ofForty.decoders, 1);
  EXPECT_LE(ofForty.decoders, 2 * kStreams) << "decoders open at once";
  EXPECT_LE(ofForty.threads, 2 * ofTwo.threads) << "threads a join of two clips ran: " << ofTwo.threads;
}

// A later input's decoder opens when its segment starts: one that refuses
// ends the join there with its own words, which name the input, and no
// output file is left.
TEST(JoinMany, ALaterDecoderThatRefusesEndsTheJoinWithoutAFile)
{
  Watchdog dog(60, "later decoder refuses");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string experimental = dir.File("sonic.nut");
  ASSERT_TRUE(
      MakeMedia("-f lavfi -i sine=sample_rate=44100:duration=0.4 -c:a sonic -strict experimental", experimental));
  const std::string output = dir.File("out.mp4");
  const TJoinResult result =
      RunJoin({Fixtures().Get("red.mp4"), experimental, Fixtures().Get("blue.mkv")}, output, kOptions);
  ASSERT_GE(result.setOutput, 0) << result.errMsg;
  EXPECT_FALSE(result.finished);
  EXPECT_EQ(result.exceptionMsg,
            "input #1 '" + experimental +
                "': decoder \"sonic\" is experimental and might produce bad results.\r\n"
                "Add \"-strict experimental\" if you want to use it.");
  EXPECT_FALSE(FileExists(output));
  // Nor a temporary one beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()), 1);
}

// ---- Pictures turned upright by their display matrix -----------------------------

// The quarter of the first picture where the bright marker is.
std::string MarkerCorner(const std::string& file)
{
  static const char* const kCorners[][2] = {
      {"top left", "0:0"}, {"top right", "iw/2:0"}, {"bottom left", "0:ih/2"}, {"bottom right", "iw/2:ih/2"}};
  std::string corner;
  double brightest = -1;
  for (const auto& c : kCorners) {
    const double y = std::atof(Probe("-f lavfi -show_entries frame_tags=lavfi.signalstats.YAVG -of csv=p=0",
                                     "movie=" + file + ",trim=end_frame=1,crop=iw/2:ih/2:" + c[1] + ",signalstats")
                                   .c_str());
    if (y > brightest) {
      brightest = y;
      corner = c[0];
    }
  }
  return corner;
}

// A copy of an mp4 whose picture track's matrix (identity before) is
// multiplied by the signs, as a phone writes a mirrored picture.
void WriteMirrored(const std::string& from, const std::string& to, bool horizontal)
{
  std::ifstream in(from, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t box = bytes.find("tkhd");
  ASSERT_NE(box, std::string::npos);
  // The matrix lies 44 bytes into a version 0 track header; a and d are its
  // first and fifth 16.16 numbers.
  const size_t entry = box + 44 + (horizontal ? 0 : 16);
  ASSERT_EQ(bytes.substr(entry, 4), std::string("\x00\x01\x00\x00", 4));
  bytes.replace(entry, 4, std::string("\xff\xff\x00\x00", 4));
  std::ofstream(to, std::ios::binary) << bytes;
}

struct TTurnCase {
  const char* name;
  const char* tag;      // the "rotate" tag written with the ffmpeg tool, or
  int mirror;           // 1 horizontal, 2 vertical mirror in the track's matrix
  const char* filters;  // the window's own turn, after the upright one
  const char* size;     // of the output
  const char* corner;   // where the marker must land
};

void PrintTo(const TTurnCase& c, std::ostream* os) { *os << c.name; }

class JoinTurns : public ::testing::TestWithParam<TTurnCase> {};

TEST_P(JoinTurns, PictureIsTurnedUprightBeforeScaling)
{
  Watchdog dog(120, GetParam().name);
  ASSERT_TRUE(LoadMediaLibraries());
  const TTurnCase& c = GetParam();
  TempDir dir;
  const std::string plain = dir.File("plain.mp4");
  ASSERT_TRUE(MakeMedia("-f lavfi -i color=c=black:size=160x120:rate=25:duration=0.4,"
                        "drawbox=x=0:y=0:w=40:h=30:color=white:t=fill -c:v mpeg4 ",
                        plain));
  const std::string tagged = dir.File("tagged.mp4");
  if (c.mirror)
    WriteMirrored(plain, tagged, c.mirror == 1);
  else
    ASSERT_TRUE(MakeMedia("-i " + Quote(plain) + " -c copy -metadata:s:v rotate=" + c.tag, tagged));
  ASSERT_FALSE(Probe("-select_streams v -show_entries stream_side_data=side_data_type -of csv=p=0", tagged).empty());

  std::string expected = c.corner ? c.corner : "";
  if (!c.corner) {
    // The ffmpeg tool turns a quarter or half turn upright as players do.
    const std::string witness = dir.File("witness.mp4");
    std::string args = "-i " + Quote(tagged) + " -c:v mpeg4 ";
    if (*c.filters)
      args += std::string("-vf ") + c.filters + " ";
    ASSERT_TRUE(MakeMedia(args, witness));
    expected = MarkerCorner(witness);
  }

  const std::string output = dir.File("out.mp4");
  std::string options = std::string("-c:v mpeg4 -s ") + c.size + " -r 25 -Join";
  if (*c.filters)
    options += std::string(" -vf ") + c.filters;
  const TJoinResult result = RunJoin({tagged, plain}, output, options);
  ASSERT_GE(result.setOutput, 0) << result.errMsg;
  ASSERT_TRUE(result.finished) << result.exceptionMsg;
  EXPECT_EQ(MarkerCorner(output), expected);
}

const TTurnCase kTurns[] = {
    {"QuarterTurn", "90", 0, "", "120x160", nullptr},
    {"HalfTurn", "180", 0, "", "160x120", nullptr},
    {"ThreeQuarterTurn", "270", 0, "", "120x160", nullptr},
    {"HorizontalMirror", nullptr, 1, "", "160x120", "top right"},
    {"VerticalMirror", nullptr, 2, "", "160x120", "bottom left"},
    {"QuarterTurnThenTheWindowsTurn", "90", 0, "transpose=1", "120x160", nullptr},
};

INSTANTIATE_TEST_SUITE_P(Join, JoinTurns, ::testing::ValuesIn(kTurns),
                         [](const ::testing::TestParamInfo<TTurnCase>& info) { return info.param.name; });

// ---- Output options -----------------------------------------------------------------

// The expected segments up to the output's "-t".
std::vector<TSegment> CutAt(std::vector<TSegment> segments, double limit)
{
  std::vector<TSegment> cut;
  for (TSegment s : segments) {
    if (s.start >= limit)
      break;
    s.end = std::min(s.end, limit);
    s.soundTo = std::min(s.soundTo, limit);
    cut.push_back(s);
  }
  return cut;
}

// "-ss" moves every segment by the same stretch; with "-t" the output is
// the stretch of the join between the two, across segments.
TEST(JoinOutput, AStartTimeKeepsLaterSegmentsInStep)
{
  Watchdog dog(120, "output start time");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::vector<TInput> inputs = {{Fixtures().Get("red.mp4"), cRed, 500},
                                      {Fixtures().Get("late-sound.mkv"), cGreen, 2000},
                                      {Fixtures().Get("blue.mkv"), cBlue, 1000}};
  for (const double limit : {0.0, 1.0}) {
    SCOPED_TRACE(limit);
    TempDir dir;
    const std::string output = dir.File("out.mp4");
    const std::string options = std::string(kOptions) + " -ss 0.5" + (limit > 0 ? " -t 1" : "");
    const TJoinResult result = RunJoin({inputs[0].file, inputs[1].file, inputs[2].file}, output, options);
    ASSERT_GE(result.setOutput, 0) << result.errMsg;
    ASSERT_TRUE(result.finished) << result.exceptionMsg;
    const std::vector<TSegment> segments = ExpectedSegments(inputs, 0.5);
    if (limit > 0) {
      EXPECT_NEAR(ProbeDuration(output), limit, 1.0 / 25 + 0.002);
      EXPECT_EQ(DecodeErrors(output), "");
    }
    ExpectTimeline(output, limit > 0 ? CutAt(segments, limit) : segments, 1.0 / 25);
  }
}

// A sound-only output takes each input's sound in turn, a sound-only
// input's too.
TEST(JoinOutput, SoundOnlyOutputTakesEveryInputsSound)
{
  Watchdog dog(120, "sound-only output");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::vector<TInput> inputs = {{Fixtures().Get("red.mp4"), cRed, 500},
                                      {Fixtures().Get("sound-only.m4a"), cBlack, 2000},
                                      {Fixtures().Get("blue.mkv"), cBlue, 1000}};
  const std::string options = "-c:a libmp3lame -b:a 128k -ar 44100 -vn -Join";
  TempDir dir;
  const std::string output = dir.File("out.mp3");
  const TJoinResult result = RunJoin({inputs[0].file, inputs[1].file, inputs[2].file}, output, options);
  ASSERT_GE(result.setOutput, 0) << result.errMsg;
  ASSERT_TRUE(result.finished) << result.exceptionMsg;
  EXPECT_EQ(Probe("-show_entries stream=codec_type -of csv=p=0", output), "audio");
  ExpectTimeline(output, ExpectedSegments(inputs), 1.0 / 25, false);
}

// ---- "-map" in a join ------------------------------------------------------------------

struct TMapCase {
  const char* name;
  const char* options;  // before "-Join"
  bool secondSound;     // the second segment keeps its input's sound
};

const TMapCase kMapCases[] = {
    {"FirstInputByCopy", "-map 0 -c copy", true},
    {"FirstInputEncoded", "-map 0 -c:v mpeg4 -c:a aac -b:a 64k -ar 44100 -s 64x48 -r 25", true},
    {"FirstInputPictureCopiedSoundEncoded", "-map 0 -c:v copy -c:a aac -b:a 64k -ar 44100", true},
    {"FirstInputSoundCopiedPictureEncoded", "-map 0 -c:v mpeg4 -s 64x48 -r 25 -c:a copy", true},
    {"EveryInputNamed", "-map 0 -map 1 -c copy", true},
    {"NoMapByCopy", "-c copy", true},
    {"NoMapEncoded", "-c:v mpeg4 -c:a aac -b:a 64k -ar 44100 -s 64x48 -r 25", true},
    {"OnlyThePictureOfTheSecond",
     "-map 0:v -map 0:a -map 1:v -c:v mpeg4 -c:a aac -b:a 64k -ar 44100 -s 64x48 -r 25", false},
};

void PrintTo(const TMapCase& c, std::ostream* os) { *os << c.name; }

class JoinMaps : public ::testing::TestWithParam<TMapCase> {};

// An input that "-map" does not name fills the streams the map chose, by
// kind and order; one it names gives what the map chose of it, and the rest
// of its segment is filled (silence here).
TEST_P(JoinMaps, EveryInputFillsItsSegment)
{
  Watchdog dog(60, GetParam().name);
  ASSERT_TRUE(LoadMediaLibraries());
  const TMapCase& c = GetParam();
  const std::vector<TInput> inputs = {{Fixtures().Get("red.mp4"), cRed, 500},
                                      {Fixtures().Get("blue.mp4"), cBlue, c.secondSound ? 1000 : kSilence}};
  TempDir dir;
  const std::string output = dir.File("out.mp4");
  const TJoinResult result = RunJoin({inputs[0].file, inputs[1].file}, output, std::string(c.options) + " -Join");
  ASSERT_GE(result.setOutput, 0) << result.errMsg;
  ASSERT_TRUE(result.finished) << result.exceptionMsg;
  EXPECT_EQ(Probe("-show_entries stream=codec_type -of csv=p=0", output), "video\naudio");
  EXPECT_EQ(DecodeErrors(output), "");
  const std::vector<TSegment> segments = ExpectedSegments(inputs);
  EXPECT_NEAR(ProbeDuration(output), segments.back().end, 0.05);
  ExpectTimeline(output, segments, 1.0 / 25);
}

INSTANTIATE_TEST_SUITE_P(Join, JoinMaps, ::testing::ValuesIn(kMapCases),
                         [](const ::testing::TestParamInfo<TMapCase>& info) { return info.param.name; });

// An output stream that an input gives nothing (a sound mapped twice, a clip
// without sound) stays silent or empty there: a warning names the stream,
// the input and why, once for each; a join whose inputs feed every stream
// has no such line.
TEST(JoinMapWarnings, AStreamAnInputGivesNothingIsWarnedOf)
{
  Watchdog dog(60, "streams an input gives nothing");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string red = Fixtures().Get("red.mp4");
  const std::string blue = Fixtures().Get("blue.mp4");
  const std::string silent = Fixtures().Get("no-sound.mkv");
  const std::string encoded = " -c:v mpeg4 -c:a aac -b:a 64k -s 64x48 -r 25";
  const auto line = [](int input, const std::string& file, const std::string& why) {
    return "Output stream #0:1 (sound) gets nothing from input #" + std::to_string(input) + " (" + file +
           "), which gives " + why + ".";
  };
  const std::string fewer = "fewer sound streams than the output has: its time there is ";
  const struct {
    const char* name;
    std::vector<std::string> inputs;
    std::string options;
    std::vector<std::string> warned;
  } cases[] = {
      {"a sound mapped twice", {red, blue, red}, "-map 0:a -map 0:a -c:a aac -b:a 64k",
       {line(1, blue, fewer + "silence"), line(2, red, fewer + "silence")}},
      {"a sound mapped twice, copied", {red, blue}, "-map 0:a -map 0:a -c copy",
       {line(1, blue, fewer + "left empty, as copied streams are not filled")}},
      {"a clip without sound", {red, silent}, encoded, {line(1, silent, "no sound: its time there is silence")}},
      {"every stream fed", {red, blue}, encoded, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    CapturedLog log;
    const TJoinResult result = RunJoin(c.inputs, dir.File("out.mp4"), c.options + " -Join");
    ASSERT_GE(result.setOutput, 0) << result.errMsg;
    ASSERT_TRUE(result.finished) << result.exceptionMsg;
    std::vector<std::string> warned;
    for (const CapturedLog::Line& said : log.Lines()) {
      if (said.msg.find(" gets nothing from input ") == std::string::npos)
        continue;
      EXPECT_EQ(said.level, llWarning) << said.msg;
      warned.push_back(said.msg);
    }
    EXPECT_EQ(warned, c.warned);
  }
}

// With "-map 0" the second input's subtitles follow the first's, moved to
// its segment.
TEST(JoinMapSubtitles, EveryInputsCuesAreKept)
{
  Watchdog dog(60, "subtitles with -map 0");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  std::vector<std::string> inputs;
  for (const char* name : {"first", "second"}) {
    const std::string cues = dir.File(std::string(name) + ".srt");
    WriteFile(cues, std::string("1\n00:00:00,100 --> 00:00:00,300\n") + name + "\n\n");
    inputs.push_back(dir.File(std::string(name) + ".mkv"));
    ASSERT_TRUE(MakeMedia(Picture(name[0] == 'f' ? "red" : "blue", 0.6) + "-i " + Quote(cues) + " -c:v mpeg4 -c:s srt",
                          inputs.back()));
  }
  for (const char* options : {"-map 0 -c copy", "-map 0 -c:v mpeg4 -s 64x48 -r 25 -c:s srt"}) {
    SCOPED_TRACE(options);
    const std::string output = dir.File("out.mkv");
    const TJoinResult result = RunJoin(inputs, output, std::string(options) + " -Join");
    ASSERT_GE(result.setOutput, 0) << result.errMsg;
    ASSERT_TRUE(result.finished) << result.exceptionMsg;
    const std::vector<double> cues = PacketTimes(output, "s:0", "pts_time");
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_NEAR(cues[0], 0.1, 0.002);
    EXPECT_NEAR(cues[1], 0.7, 0.002);
    const std::string text = testing_support::Run("ffmpeg -nostdin -v error -i " + Quote(output) + " -map 0:s -f srt -").output;
    EXPECT_NE(text.find("first"), std::string::npos) << text;
    EXPECT_NE(text.find("00:00:00,700 --> 00:00:00,900\nsecond"), std::string::npos) << text;
  }
}

// ---- An input that gives the output nothing ---------------------------------------

// The window's option string for its sound-only (.MP3) entry with its other
// settings at their defaults (joiner_job_test pins it).
const char kWindowMp3Options[] =
    "-c:a libmp3lame -b:a 128k -ar 44100 -c:v mpeg4 -sameq -s 1920x1080 -c:v mpeg4  -aspect 4:3 -s 1920x1080 "
    "-b:v 8328k -r 30 -b:v 8328k -vn -Join";

struct TFillCase {
  const char* name;
  const char* options;
  TInput odd;           // what the input between two ordinary clips stands for
  const char* output;
  const char* missing;  // as the log line says it
  const char* filled;
};

const TFillCase kFillCases[] = {
    {"SilentClipInTheWindowsSoundOnlyJoin", kWindowMp3Options, {"no-sound.mkv", cGreen, kSilence}, "out.mp3",
     "no sound", "silence"},
    {"SoundOnlyClipWithoutSound", "-an -c:v mpeg4 -s 64x48 -r 25 -Join", {"sound-only.m4a", cBlack, kSilence},
     "out.mp4", "no picture", "black"},
};

void PrintTo(const TFillCase& c, std::ostream* os) { *os << c.name; }

class JoinFills : public ::testing::TestWithParam<TFillCase> {};

// An input that has none of the output's kinds keeps its place in the join's
// time, first, in the middle and last: its length is filled as a missing
// kind is (silence, black), the output is as long as the inputs together,
// and one log line says so.
TEST_P(JoinFills, AnInputThatGivesNothingKeepsItsPlace)
{
  Watchdog dog(120, GetParam().name);
  ASSERT_TRUE(LoadMediaLibraries());
  const TFillCase& c = GetParam();
  const bool picture = std::string(c.output) != "out.mp3";
  for (const char* place : {"first", "middle", "last"}) {
    SCOPED_TRACE(place);
    std::vector<TInput> inputs = {{Fixtures().Get("red.mp4"), cRed, picture ? kSilence : 500},
                                  {Fixtures().Get("blue.mkv"), cBlue, picture ? kSilence : 1000}};
    const size_t at = place[0] == 'f' ? 0 : place[0] == 'm' ? 1 : 2;
    inputs.insert(inputs.begin() + long(at), TInput{Fixtures().Get(c.odd.file), c.odd.colour, c.odd.tone});
    std::vector<std::string> files;
    for (const TInput& in : inputs)
      files.push_back(in.file);

    TempDir dir;
    const std::string output = dir.File(c.output);
    CapturedLog log;
    const TJoinResult result = RunJoin(files, output, c.options);
    ASSERT_GE(result.setOutput, 0) << result.errMsg;
    ASSERT_TRUE(result.finished) << result.exceptionMsg;
    EXPECT_EQ(Probe("-show_entries stream=codec_type -of csv=p=0", output), picture ? "video" : "audio");
    const std::vector<TSegment> segments = ExpectedSegments(inputs);
    EXPECT_NEAR(ProbeDuration(output), segments.back().end, picture ? 0.05 : 0.08);
    ExpectTimeline(output, segments, 1.0 / 25, picture, !picture);
    if (!picture) {
      const TSegment& odd = segments[at];
      EXPECT_LE(SoundPeak(output, odd.start + 0.03, odd.end - 0.03), 64) << "silence of the input without sound";
    }

    const std::string lead = "Input #" + std::to_string(at) + " (" + inputs[at].file + ") gives the output ";
    std::vector<std::string> said;
    for (const CapturedLog::Line& line : log.Lines()) {
      if (line.msg.find(") gives the output ") != std::string::npos)
        said.push_back(line.msg);
    }
    ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
    EXPECT_EQ(said[0], lead + c.missing + ": its time in the join is " + c.filled + ".");
  }
}

INSTANTIATE_TEST_SUITE_P(Join, JoinFills, ::testing::ValuesIn(kFillCases),
                         [](const ::testing::TestParamInfo<TFillCase>& info) { return info.param.name; });

// A sound-only input whose own "-an" leaves it nothing to read keeps its
// place too, by its file's length.
TEST(JoinInputOptions, SoundOffOnASoundOnlyInputKeepsItsFilesLength)
{
  Watchdog dog(60, "input -an");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::vector<TInput> inputs = {{Fixtures().Get("red.mp4"), cRed, 500},
                                      {Fixtures().Get("sound-only.m4a"), cBlack, kSilence},
                                      {Fixtures().Get("blue.mkv"), cBlue, 1000}};
  TempDir dir;
  const std::string output = dir.File("out.mp4");
  const TJoinResult result =
      RunJoin({inputs[0].file, inputs[1].file, inputs[2].file}, output, kOptions, nullptr, {"", "-an", ""});
  ASSERT_GE(result.setOutput, 0) << result.errMsg;
  ASSERT_TRUE(result.finished) << result.exceptionMsg;
  ExpectTimeline(output, ExpectedSegments(inputs), 1.0 / 25);
}

struct TUnplacedCase {
  const char* name;
  const char* options;
  const char* second;
  const char* output;
  const char* reason;
};

const TUnplacedCase kUnplacedCases[] = {
    {"StillPictureInTheWindowsSoundOnlyJoin", kWindowMp3Options, "still.png", "out.mp3",
     "it gives the output no sound, and it has no known length of its own to fill with silence"},
    {"SubtitlesWithoutSubtitles", "-sn -c:v mpeg4 -c:a aac -b:a 64k -ar 44100 -s 64x48 -r 25 -Join", "cues.srt",
     "out.mp4", "it gives the output neither picture nor sound, and it has no known length of its own to fill with "
                "black and silence"},
};

void PrintTo(const TUnplacedCase& c, std::ostream* os) { *os << c.name; }

class JoinUnplaced : public ::testing::TestWithParam<TUnplacedCase> {};

// An input that gives the output nothing and whose file tells no length has
// no place to keep: it is refused before anything is written, by its number
// and name, with what the user can do and no option named.
TEST_P(JoinUnplaced, IsRefusedBeforeAnyFileIsWritten)
{
  Watchdog dog(60, GetParam().name);
  ASSERT_TRUE(LoadMediaLibraries());
  const TUnplacedCase& c = GetParam();
  const std::vector<std::string> inputs = {Fixtures().Get("red.mp4"), Fixtures().Get(c.second),
                                           Fixtures().Get("blue.mkv")};
  TempDir dir;
  const TJoinResult result = RunJoin(inputs, dir.File(c.output), c.options);
  EXPECT_LT(result.setOutput, 0);
  EXPECT_EQ(result.errMsg, "Cannot join input #1 (" + inputs[1] + "): " + c.reason +
                               ". Remove it from the files to join.");
  EXPECT_TRUE(std::filesystem::is_empty(dir.Path()));
}

INSTANTIATE_TEST_SUITE_P(Join, JoinUnplaced, ::testing::ValuesIn(kUnplacedCases),
                         [](const ::testing::TestParamInfo<TUnplacedCase>& info) { return info.param.name; });

// ---- Stream copy ------------------------------------------------------------------------

struct TCopyCase {
  const char* name;
  const char* first;   // ffmpeg arguments of the first input
  const char* second;  // of the second, which differs in one way
  const char* ext;
  const char* difference;  // as the refusal names it
};

const TCopyCase kCopyCases[] = {
    {"Size", "-f lavfi -i testsrc=size=160x120:rate=25:duration=0.4 -c:v mpeg4",
     "-f lavfi -i testsrc=size=80x60:rate=25:duration=0.4 -c:v mpeg4", "mkv", "video stream differs from input #0's "
                                                                               "in size (80x60, not 160x120)"},
    {"PixelFormat", "-f lavfi -i testsrc=size=160x120:rate=25:duration=0.4 -c:v ffv1 -pix_fmt yuv420p",
     "-f lavfi -i testsrc=size=160x120:rate=25:duration=0.4 -c:v ffv1 -pix_fmt yuv444p", "mkv",
     "in pixel format (yuv444p, not yuv420p)"},
    {"SampleRate", "-f lavfi -i sine=sample_rate=44100:duration=0.4 -c:a mp2",
     "-f lavfi -i sine=sample_rate=48000:duration=0.4 -c:a mp2", "mkv", "in sample rate (48000 Hz, not 44100 Hz)"},
    {"Channels", "-f lavfi -i sine=sample_rate=44100:duration=0.4 -c:a mp2 -ac 1",
     "-f lavfi -i sine=sample_rate=44100:duration=0.4 -c:a mp2 -ac 2", "mkv",
     "audio stream differs from input #0's in channel layout (stereo, not mono)"},
    {"SampleFormat", "-f lavfi -i sine=sample_rate=44100:duration=0.4 -c:a flac -sample_fmt s16",
     "-f lavfi -i sine=sample_rate=44100:duration=0.4 -c:a flac -sample_fmt s32", "mkv",
     "in sample format (s32, not s16)"},
    {"SetUpData", "-f lavfi -i testsrc=size=160x120:rate=25:duration=0.4 -c:v mpeg4",
     "-f lavfi -i testsrc=size=160x120:rate=10:duration=0.4 -c:v mpeg4", "mp4", "in codec set-up data"},
};

void PrintTo(const TCopyCase& c, std::ostream* os) { *os << c.name; }

class JoinCopy : public ::testing::TestWithParam<TCopyCase> {};

TEST_P(JoinCopy, DifferentInputsAreRefusedBeforeAnyFileIsWritten)
{
  Watchdog dog(60, GetParam().name);
  ASSERT_TRUE(LoadMediaLibraries());
  const TCopyCase& c = GetParam();
  TempDir dir;
  const std::string first = dir.File(std::string("first.") + c.ext);
  const std::string second = dir.File(std::string("second.") + c.ext);
  ASSERT_TRUE(MakeMedia(c.first, first));
  ASSERT_TRUE(MakeMedia(c.second, second));
  const std::string output = dir.File(std::string("out.") + c.ext);
  const TJoinResult result = RunJoin({first, second}, output, "-c copy -Join");
  EXPECT_LT(result.setOutput, 0);
  EXPECT_NE(result.errMsg.find("Cannot join input #1 (" + second + ") by stream copy: its "), std::string::npos)
      << result.errMsg;
  EXPECT_NE(result.errMsg.find(c.difference), std::string::npos) << result.errMsg;
  EXPECT_FALSE(FileExists(output));
}

INSTANTIATE_TEST_SUITE_P(Join, JoinCopy, ::testing::ValuesIn(kCopyCases),
                         [](const ::testing::TestParamInfo<TCopyCase>& info) { return info.param.name; });

// A file that keeps no times of its copied sound (mp3, wav and the other
// sound files, avi's sound, mov's PCM) cannot keep the place of an input that
// gives that sound nothing: such a join is refused before any file is
// written, by the input's number and name, with what the user can do. A file
// whose sound has times keeps the place as a gap.
struct TWithoutTimesCase {
  const char* name;
  const char* soundFile;  // the inputs with sound
  const char* codec;      // of their sound
  const char* output;
  const char* refusal;  // what the text says of the output, or none: the place is kept
};

void PrintTo(const TWithoutTimesCase& c, std::ostream* os) { *os << c.name; }

const TWithoutTimesCase kWithoutTimesCases[] = {
    {"Mp3", "sound.mp3", "libmp3lame", "out.mp3", "mp3 files keep no times"},
    {"Wav", "sound.wav", "pcm_s16le", "out.wav", "wav files keep no times"},
    {"W64", "sound.wav", "pcm_s16le", "out.w64", "w64 files keep no times"},
    {"Aiff", "sound.aiff", "pcm_s16be", "out.aiff", "aiff files keep no times"},
    {"Caf", "sound.wav", "pcm_s16le", "out.caf", "caf files keep no times"},
    {"AviPcm", "sound.wav", "pcm_s16le", "out.avi", "avi files keep no times of sound"},
    {"AviMp3", "sound.mp3", "libmp3lame", "out.avi", "avi files keep no times of sound"},
    {"MovPcm", "sound.wav", "pcm_s16le", "out.mov", "mov files keep no times of pcm_s16le sound"},
    {"MovAac", "sound.m4a", "aac", "out.mov", nullptr},
    {"MkvPcm", "sound.wav", "pcm_s16le", "out.mkv", nullptr},
};

class JoinCopyWithoutTimes : public ::testing::TestWithParam<TWithoutTimesCase> {};

TEST_P(JoinCopyWithoutTimes, AnInputWithoutTheCopiedSoundIsRefusedOrKeepsItsPlace)
{
  const TWithoutTimesCase& c = GetParam();
  Watchdog dog(60, c.name);
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string sound = dir.File(c.soundFile);
  const std::string silent = dir.File("silent.mkv");
  ASSERT_TRUE(MakeMedia(Tone(500, 0.5) + "-c:a " + c.codec, sound));
  ASSERT_TRUE(MakeMedia(Picture("green", 0.5) + "-c:v mpeg4", silent));
  for (const auto& inputs : {std::vector<std::string>{sound, silent, sound}, std::vector<std::string>{sound, silent}}) {
    SCOPED_TRACE(inputs.size() == 3 ? "middle" : "last");
    const std::string output = dir.File(c.output);
    const TJoinResult result = RunJoin(inputs, output, "-vn -c copy -Join");
    if (!c.refusal) {
      ASSERT_EQ(result.setOutput, 0) << result.errMsg;
      EXPECT_TRUE(result.finished) << result.exceptionMsg;
      // The last sound starts after the silent input's half second.
      std::istringstream times(Probe("-select_streams a -show_entries packet=pts_time -of csv=p=0", output));
      double last = 0;
      for (std::string line; std::getline(times, line);)
        last = std::max(last, std::atof(line.c_str()));
      EXPECT_GT(last, inputs.size() == 3 ? 1.4 : 0.4);
      std::filesystem::remove(output);
      continue;
    }
    EXPECT_LT(result.setOutput, 0);
    EXPECT_EQ(result.errMsg, "Cannot join input #1 (" + silent + ") by stream copy: it has no sound for the output, and " +
                                 c.refusal +
                                 ", so its place in the join would be lost. Convert the inputs instead of copying "
                                 "them.");
    EXPECT_FALSE(FileExists(output));
  }
}

INSTANTIATE_TEST_SUITE_P(Join, JoinCopyWithoutTimes, ::testing::ValuesIn(kWithoutTimesCases),
                         [](const ::testing::TestParamInfo<TWithoutTimesCase>& info) { return info.param.name; });

TEST(JoinCopyMatching, InputsDecodeWithoutErrorAfterTheJoin)
{
  Watchdog dog(60, "matching stream copy");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  for (const char* ext : {"mp4", "mkv"}) {
    SCOPED_TRACE(ext);
    const std::string clip = dir.File(std::string("clip.") + ext);
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=0.6 -f lavfi -i "
                          "sine=sample_rate=44100:duration=0.6 -c:v mpeg4 -c:a aac -b:a 64k",
                          clip));
    const std::string output = dir.File(std::string("out.") + ext);
    const TJoinResult result = RunJoin({clip, clip, clip}, output, "-c copy -Join");
    ASSERT_GE(result.setOutput, 0) << result.errMsg;
    ASSERT_TRUE(result.finished) << result.exceptionMsg;
    EXPECT_EQ(DecodeErrors(output), "");
    EXPECT_EQ(PacketTimes(output, "v:0").size(), 3 * PacketTimes(clip, "v:0").size());
  }
}

// A cut between key frames: the packets before the cut that the first
// picture after it needs come along with their own spacing, as the ffmpeg
// tool keeps them. Alone they lie before the file's start; as a later
// segment they come whole too, and the segment starts later by as much as
// they take, its sound with it, so it still starts after the one before.
TEST(JoinCopyCut, PreRollKeepsItsSpacingAloneAndAfterAnotherSegment)
{
  Watchdog dog(60, "copy after -ss");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  for (const char* ext : {"mkv", "mp4"}) {
    SCOPED_TRACE(ext);
    // Key frames every 0.4 s with pictures shown out of order: the cut at 1 s
    // lands after the key frame at 0.8 s.
    const std::string clip = dir.File(std::string("clip.") + ext);
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=64x48:rate=25:duration=2 " + Tone(500, 2) +
                              "-c:v libx264 -pix_fmt yuv420p -g 10 -bf 2 -c:a aac -b:a 64k",
                          clip));
    ASSERT_NE(ProbeStream(clip, "v:0", "has_b_frames"), "0");
    const std::string witness = dir.File(std::string("witness.") + ext);
    ASSERT_TRUE(MakeMedia("-ss 1 -i " + Quote(clip) + " -c copy", witness));

    const std::string alone = dir.File(std::string("alone.") + ext);
    const TJoinResult single = RunJoin({clip}, alone, "-c copy", nullptr, {"-ss 1"});
    ASSERT_GE(single.setOutput, 0) << single.errMsg;
    ASSERT_TRUE(single.finished) << single.exceptionMsg;
    EXPECT_EQ(DecodeErrors(alone), "");
    for (const char* stream : {"v:0", "a:0"}) {
      SCOPED_TRACE(stream);
      EXPECT_EQ(PacketTimes(alone, stream), PacketTimes(witness, stream));
      EXPECT_EQ(PacketTimes(alone, stream, "pts_time"), PacketTimes(witness, stream, "pts_time"));
    }

    const std::string joined = dir.File(std::string("joined.") + ext);
    const TJoinResult join = RunJoin({clip, clip}, joined, "-c copy -Join", nullptr, {"", "-ss 1"});
    ASSERT_GE(join.setOutput, 0) << join.errMsg;
    ASSERT_TRUE(join.finished) << join.exceptionMsg;
    EXPECT_EQ(DecodeErrors(joined), "");
    std::vector<std::vector<double>> segment(2);  // the second segment's picture and sound, as shown
    std::vector<std::vector<double>> cut(2);      // the witness's
    double firstPictureEnd = 0;
    for (size_t s = 0; s < 2; ++s) {
      const char* stream = s == 0 ? "v:0" : "a:0";
      SCOPED_TRACE(stream);
      const std::vector<double> times = PacketTimes(joined, stream);
      EXPECT_TRUE(std::adjacent_find(times.begin(), times.end(), std::greater_equal<double>()) == times.end());
      // Every packet of the cut follows the whole first segment.
      const std::vector<double> shown = PacketTimes(joined, stream, "pts_time");
      const size_t first = PacketTimes(clip, stream, "pts_time").size();
      cut[s] = PacketTimes(witness, stream, "pts_time");
      ASSERT_EQ(shown.size(), first + cut[s].size());
      segment[s].assign(shown.begin() + long(first), shown.end());
      if (s == 0)
        firstPictureEnd = *std::max_element(shown.begin(), shown.begin() + long(first)) + 1.0 / 25;
    }
    // The cut's pictures keep their spacing, from its key frame on, and its
    // sound its place beside them; the earlier of the two follows the first
    // segment's last picture.
    const double videoStart = *std::min_element(segment[0].begin(), segment[0].end());
    const double cutStart = *std::min_element(cut[0].begin(), cut[0].end());
    EXPECT_GE(videoStart, firstPictureEnd - 0.001);
    for (size_t k = 0; k < cut[0].size(); ++k)
      EXPECT_NEAR(segment[0][k] - videoStart, cut[0][k] - cutStart, 0.001) << "picture " << k;
    EXPECT_NEAR(segment[1].front() - videoStart, cut[1].front() - cutStart, 0.002);
    EXPECT_NEAR(std::min(videoStart, segment[1].front()), firstPictureEnd, 1.0 / 25);
    const double cutLength = *std::max_element(cut[0].begin(), cut[0].end()) + 1.0 / 25 - cutStart;
    EXPECT_NEAR(ProbeDuration(joined), videoStart + cutLength, 0.05);
  }
}

// ---- A copy join keeps every picture ----------------------------------------------------

// Clips with pictures shown out of order, so that a decoder delay exists:
// "long" (2 s, one key frame), "keyed" (2 s, a key frame each second),
// "one" and "two" (one and two pictures), each with sound as long.
FixtureSet& CopyClips()
{
  static FixtureSet set([](const std::string& name, const std::string& path) {
    const std::string h264 = "-c:v libx264 -pix_fmt yuv420p -bf 2 -sc_threshold 0 -c:a aac -b:a 64k ";
    const std::string base = name.substr(0, name.find('.'));
    const double seconds = base == "one" ? 0.04 : base == "two" ? 0.08 : 2;
    MakeMedia("-f lavfi -i testsrc=size=64x48:rate=25:duration=" + std::to_string(seconds) + " " +
                  Tone(500, seconds) + h264 + (base == "keyed" ? "-g 25 " : "-g 1000 "),
              path);
  });
  return set;
}

struct TCopyJoinCase {
  const char* name;
  std::vector<std::string> clips;  // CopyClips' names, without the extension
  double laterCut;                 // the "-ss" of the second input; 0 for none
};

void PrintTo(const TCopyJoinCase& c, std::ostream* os) { *os << c.name; }

const TCopyJoinCase kCopyJoinCases[] = {
    {"CutWithOneKeyFrame", {"long", "long"}, 1},
    {"CutWithAKeyFrameEachSecond", {"keyed", "keyed"}, 1},
    {"OnePictureFirst", {"one", "long"}, 0},
    {"OnePictureBetween", {"long", "one", "long"}, 0},
    {"TwoPicturesFirst", {"two", "long"}, 0},
    {"TwoPicturesBetween", {"long", "two", "long"}, 0},
};

// ffprobe's count of a stream's "packets" or "frames" (decoded).
std::string CountOf(const std::string& file, const std::string& stream, const std::string& what)
{
  return Probe("-select_streams " + stream + " -count_" + what + " -show_entries stream=nb_read_" + what +
                   " -of csv=p=0",
               file);
}

// Where a stream's last shown packet ends, in seconds.
double ShownEnd(const std::string& file, const std::string& stream)
{
  double end = 0;
  for (const std::string& line :
       Lines(Probe("-select_streams " + stream + " -show_entries packet=pts_time,duration_time -of csv=p=0", file))) {
    const std::vector<double> f = Fields(line);
    if (f.size() >= 2 && !std::isnan(f[0]))
      end = std::max(end, f[0] + (std::isnan(f[1]) ? 0 : f[1]));
  }
  return end;
}

class JoinCopyEveryPicture : public ::testing::TestWithParam<TCopyJoinCase> {};

// The ffmpeg tool's concat demuxer is the witness: every picture and sound
// packet it writes is in the join, every picture decodes, without a
// timestamp error, and picture and sound, both from the file's start, end
// within a frame of each other.
TEST_P(JoinCopyEveryPicture, AsTheToolsConcatDemuxerWritesThem)
{
  Watchdog dog(60, GetParam().name);
  ASSERT_TRUE(LoadMediaLibraries());
  const TCopyJoinCase& c = GetParam();
  for (const char* ext : {"mp4", "mkv"}) {
    SCOPED_TRACE(ext);
    TempDir dir;
    std::vector<std::string> inputs;
    std::vector<std::string> inputOptions;
    std::string list;
    for (size_t i = 0; i < c.clips.size(); ++i) {
      inputs.push_back(CopyClips().Get(c.clips[i] + "." + ext));
      const bool cut = i == 1 && c.laterCut > 0;
      inputOptions.push_back(cut ? "-ss " + std::to_string(c.laterCut) : "");
      list += "file '" + inputs.back() + "'\n" + (cut ? "inpoint " + std::to_string(c.laterCut) + "\n" : "");
    }
    const std::string listFile = dir.File("list.txt");
    WriteFile(listFile, list);
    const std::string witness = dir.File(std::string("witness.") + ext);
    ASSERT_TRUE(MakeMedia("-f concat -safe 0 -i " + Quote(listFile) + " -c copy", witness));

    const std::string output = dir.File(std::string("out.") + ext);
    testing_support::CapturedLog log;
    const TJoinResult result = RunJoin(inputs, output, "-c copy -Join", nullptr, inputOptions);
    ASSERT_GE(result.setOutput, 0) << result.errMsg;
    ASSERT_TRUE(result.finished) << result.exceptionMsg;

    EXPECT_EQ(CountOf(output, "v:0", "packets"), CountOf(witness, "v:0", "packets"));
    EXPECT_EQ(CountOf(output, "v:0", "frames"), CountOf(witness, "v:0", "packets"));
    EXPECT_EQ(CountOf(output, "a:0", "packets"), CountOf(witness, "a:0", "packets"));
    EXPECT_EQ(DecodeErrors(output), "");
    EXPECT_NEAR(ShownEnd(output, "v:0"), ShownEnd(output, "a:0"), 1.0 / 25);
    // One line tells where the cut segment starts.
    int told = 0;
    for (const auto& line : log.Lines())
      told += line.msg.rfind("Input #1 ", 0) == 0 && line.msg.find("its cut lands at") != std::string::npos;
    EXPECT_EQ(told, c.laterCut > 0 ? 1 : 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Join, JoinCopyEveryPicture, ::testing::ValuesIn(kCopyJoinCases),
                         [](const ::testing::TestParamInfo<TCopyJoinCase>& info) { return info.param.name; });

// ---- The output's limits end the whole join ------------------------------------

// "-t" ends the join where it ends a single conversion: within the first
// input, within the second, or not at all; the held picture and silence
// that fill a segment stop there too.
TEST(JoinLimits, ATimeLimitEndsTheJoinThere)
{
  Watchdog dog(60, "join with -t");
  ASSERT_TRUE(LoadMediaLibraries());
  const TInput red = {Fixtures().Get("red.mp4"), cRed, 500};
  const TInput soundLonger = {Fixtures().Get("sound-longer.mp4"), cGreen, 2000};  // picture 0.3 s, sound 0.7 s
  const TInput blue = {Fixtures().Get("blue.mkv"), cBlue, 1000};
  const struct {
    TInput first;
    double limit;
  } cases[] = {{red, 0.3}, {red, 0.8}, {red, 5.0}, {soundLonger, 0.5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first.file + " -t " + std::to_string(c.limit));
    const std::vector<TSegment> whole = ExpectedSegments({c.first, blue});
    TempDir dir;
    const std::string output = dir.File("out.mp4");
    const TJoinResult result =
        RunJoin({c.first.file, blue.file}, output, std::string(kOptions) + " -t " + std::to_string(c.limit));
    ASSERT_GE(result.setOutput, 0) << result.errMsg;
    ASSERT_TRUE(result.finished) << result.exceptionMsg;
    EXPECT_NEAR(ProbeDuration(output), std::min(c.limit, whole.back().end), 0.03);
    ExpectTimeline(output, CutAt(whole, c.limit), 1.0 / 25);
  }
}

// A "-t" reached within the first input, or at its end, ends the join
// before the next input opens: that input's decoder, which refuses to open,
// is never asked.
TEST(JoinLimits, ALaterInputPastTheLimitIsNeverOpened)
{
  Watchdog dog(60, "limit before a refusing input");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string experimental = dir.File("sonic.nut");
  ASSERT_TRUE(
      MakeMedia("-f lavfi -i sine=sample_rate=44100:duration=0.4 -c:a sonic -strict experimental", experimental));
  const TInput red = {Fixtures().Get("red.mp4"), cRed, 500};
  for (const double limit : {0.3, 0.6}) {
    SCOPED_TRACE(limit);
    const std::string output = dir.File("out.mp4");
    testing_support::CapturedLog log;
    const TJoinResult result = RunJoin({red.file, experimental, Fixtures().Get("blue.mkv")}, output,
                                       std::string(kOptions) + " -t " + std::to_string(limit));
    ASSERT_GE(result.setOutput, 0) << result.errMsg;
    ASSERT_TRUE(result.finished) << result.exceptionMsg;
    for (const auto& line : log.Lines())
      EXPECT_EQ(line.msg.find("decoder \"sonic\""), std::string::npos) << line.msg;
    EXPECT_NEAR(ProbeDuration(output), limit, 0.03);
    ExpectTimeline(output, CutAt(ExpectedSegments({red}), limit), 1.0 / 25);
  }
}

// A "-t" of zero or less fails a join as it fails a single conversion, and
// leaves no file.
TEST(JoinLimits, ANothingTimeLimitFailsAsWithoutJoin)
{
  Watchdog dog(60, "join with -t 0");
  ASSERT_TRUE(LoadMediaLibraries());
  const std::string red = Fixtures().Get("red.mp4");
  for (const char* limit : {"0", "-5"}) {
    SCOPED_TRACE(limit);
    TempDir dir;
    const std::string single = dir.File("single.mp4");
    const TJoinResult alone = RunJoin({red}, single, std::string(kOptions) + " -t " + limit);
    const std::string output = dir.File("out.mp4");
    const TJoinResult joined = RunJoin({red, Fixtures().Get("blue.mkv")}, output, std::string(kOptions) + " -t " + limit);
    ASSERT_GE(joined.setOutput, 0) << joined.errMsg;
    EXPECT_FALSE(joined.finished);
    EXPECT_EQ(joined.exceptionMsg,
              "Output file #0 is empty, nothing was encoded (check -ss / -t / -frames parameters if used)");
    EXPECT_EQ(joined.exceptionMsg, alone.exceptionMsg);
    EXPECT_FALSE(alone.finished);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.Path()), std::filesystem::directory_iterator()),
              0);
  }
}

// "-fs" ends the join once the file has reached the size, within the first
// input (where the join is the single conversion of that input) or the
// second: the file is not written on to the join's end.
TEST(JoinLimits, ASizeLimitEndsTheJoinThere)
{
  Watchdog dog(60, "join with -fs");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  // Pictures that do not compress, so the size grows with the time.
  std::vector<std::string> inputs;
  for (const char* name : {"a.mp4", "b.mp4"}) {
    inputs.push_back(dir.File(name));
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=1,noise=alls=60:allf=t+u " +
                              Tone(500, 1) + "-c:v mpeg4 -q:v 2 -c:a aac -b:a 64k",
                          inputs.back()));
  }
  const std::string options = "-c:v mpeg4 -q:v 2 -c:a aac -b:a 64k -ar 44100 -r 25 -Join";
  const std::string whole = dir.File("whole.mp4");
  const TJoinResult full = RunJoin(inputs, whole, options);
  ASSERT_TRUE(full.finished) << full.exceptionMsg;
  const double length = ProbeDuration(whole);
  ASSERT_NEAR(length, 2.0, 0.1);

  for (const double part : {0.25, 0.75}) {
    SCOPED_TRACE(part);
    const auto limit = std::to_string(int64_t(double(std::filesystem::file_size(whole)) * part));
    const std::string output = dir.File("part.mp4");
    const TJoinResult result = RunJoin(inputs, output, options + " -fs " + limit);
    ASSERT_GE(result.setOutput, 0) << result.errMsg;
    ASSERT_TRUE(result.finished) << result.exceptionMsg;
    EXPECT_GE(std::filesystem::file_size(output), std::stoull(limit));
    EXPECT_NEAR(ProbeDuration(output), length * part, 0.2 * length);
    EXPECT_EQ(DecodeErrors(output), "");
    if (part < 0.5) {
      const std::string single = dir.File("single.mp4");
      const TJoinResult alone = RunJoin({inputs[0]}, single, options + " -fs " + limit);
      ASSERT_TRUE(alone.finished) << alone.exceptionMsg;
      EXPECT_EQ(PacketTimes(output, "v:0"), PacketTimes(single, "v:0"));
      EXPECT_EQ(PacketTimes(output, "a:0"), PacketTimes(single, "a:0"));
    }
  }
}

// The fill of a segment (its held picture here) stops at "-fs" as well: the
// join ends within it, not at the segment's end, and the next never starts.
TEST(JoinLimits, ASizeLimitStopsTheFillToo)
{
  Watchdog dog(60, "join with -fs in a fill");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  // Pictures that do not compress, each on its own, for 0.2 s of 1 s.
  const std::string first = dir.File("short-picture.mp4");
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=0.2,noise=alls=60:allf=t+u " +
                            Tone(500, 1) + "-c:v mpeg4 -q:v 2 -c:a aac -b:a 64k",
                        first));
  const std::vector<std::string> inputs = {first, Fixtures().Get("blue.mkv")};
  const std::string options = "-c:v mpeg4 -q:v 2 -g 1 -c:a aac -b:a 64k -ar 44100 -s 160x120 -r 25 -Join";
  const std::string prefix = dir.File("prefix.mp4");
  const TJoinResult cut = RunJoin(inputs, prefix, options + " -t 0.6");
  ASSERT_TRUE(cut.finished) << cut.exceptionMsg;
  const std::string limit = std::to_string(std::filesystem::file_size(prefix));

  const std::string output = dir.File("out.mp4");
  const TJoinResult result = RunJoin(inputs, output, options + " -fs " + limit);
  ASSERT_GE(result.setOutput, 0) << result.errMsg;
  ASSERT_TRUE(result.finished) << result.exceptionMsg;
  EXPECT_GE(std::filesystem::file_size(output), std::stoull(limit));
  // The sound of the input, 1 s, was written before the fill.
  const std::vector<double> pictures = PacketTimes(output, "v:0");
  ASSERT_FALSE(pictures.empty());
  EXPECT_NEAR(pictures.back() + 1.0 / 25, 0.6, 0.15);
  EXPECT_EQ(DecodeErrors(output), "");
}

// ---- Streams without timestamps ------------------------------------------------

// Raw H.264 (no container, no timestamps): each segment lasts all of its
// pictures, as with the ffmpeg tool's concat filter.
TEST(JoinRaw, EverySegmentLastsAllItsPictures)
{
  Watchdog dog(60, "raw streams");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string first = dir.File("red.h264");
  const std::string second = dir.File("blue.h264");
  ASSERT_TRUE(MakeMedia(Picture("red", 0.8) + "-c:v libx264 -pix_fmt yuv420p", first));
  ASSERT_TRUE(MakeMedia(Picture("blue", 0.6) + "-c:v libx264 -pix_fmt yuv420p", second));
  ASSERT_NE(ProbeStream(first, "v:0", "has_b_frames"), "0") << "no decoder delay to show the fault";
  const std::string witness = dir.File("witness.mp4");
  ASSERT_TRUE(MakeMedia("-i " + Quote(first) + " -i " + Quote(second) +
                            " -filter_complex concat=n=2:v=1:a=0 -c:v mpeg4 -r 30",
                        witness));
  const std::string output = dir.File("out.mp4");
  const TJoinResult result = RunJoin({first, second}, output, "-c:v mpeg4 -r 30 -Join");
  ASSERT_GE(result.setOutput, 0) << result.errMsg;
  ASSERT_TRUE(result.finished) << result.exceptionMsg;

  const std::vector<TPictureAt> pictures = Pictures(output);
  EXPECT_EQ(pictures.size(), Pictures(witness).size());
  EXPECT_EQ(pictures.size(), 42u);  // 0.8 s and 0.6 s at 30 per second
  EXPECT_NEAR(ProbeDuration(output), ProbeDuration(witness), 0.001);
  ASSERT_FALSE(pictures.empty());
  EXPECT_NEAR(pictures.front().time, 0, 0.001);
  EXPECT_EQ(pictures.front().colour, cRed);
  const auto blue = std::find_if(pictures.begin(), pictures.end(), [](const TPictureAt& p) { return p.colour == cBlue; });
  ASSERT_NE(blue, pictures.end());
  EXPECT_NEAR(blue->time, 0.8, 0.001);
  EXPECT_EQ(pictures.back().colour, cBlue);
}

}  // namespace
