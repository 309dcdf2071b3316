// A copy join into a file that keeps no times of its copied sound (avi, wav,
// PCM in mov) lays each input's sound right after the one before: a list in
// which a later input's sound would so start away from its pictures is
// refused before anything is written, naming that input; with the sound
// encoded, or into a file that keeps sound times, the same list joins with
// every input's sound beside its pictures.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "support/JoinRun.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// Clips of 2 s of pictures with sound as long ("a", "b"), shorter ("short":
// 1 s), longer ("long": 1 s of pictures, 2 s of sound) or starting later
// ("late": from 0.5 s on), as .mkv (PCM sound) and .mp4 (AAC).
FixtureSet& SoundClips()
{
  static FixtureSet set([](const std::string& name, const std::string& path) {
    const std::string base = name.substr(0, name.find('.'));
    const bool pcm = name.size() > 4 && name.substr(name.size() - 4) == ".mkv";
    const double pictures = base == "long" ? 1 : 2;
    const double sound = base == "short" ? 1 : base == "late" ? 1.5 : 2;
    MakeMedia("-f lavfi -i testsrc=size=64x48:rate=25:duration=" + std::to_string(pictures) +
                  (base == "late" ? " -itsoffset 0.5" : "") + " -f lavfi -i sine=sample_rate=44100:duration=" +
                  std::to_string(sound) + " -c:v mpeg4 " + (pcm ? "-c:a pcm_s16le" : "-c:a aac"),
              path);
  });
  return set;
}

struct TPlaceCase {
  const char* name;
  std::vector<const char*> clips;  // SoundClips' names
  const char* output;
  const char* options;
  int refused;  // the input named by the refusal; -1: joined
  // Joined: where the pictures and the sound end (each input starts where
  // the one before ends, with its pictures and sound side by side).
  double pictureEnd, soundEnd;
};

void PrintTo(const TPlaceCase& c, std::ostream* os) { *os << c.name; }

const TPlaceCase kCases[] = {
    {"AviShortSoundBetween", {"a.mkv", "short.mkv", "b.mkv"}, "out.avi", "-c copy", 2, 0, 0},
    {"AviShortSoundFirst", {"short.mkv", "a.mkv", "b.mkv"}, "out.avi", "-c copy", 1, 0, 0},
    {"AviShortSoundLast", {"a.mkv", "b.mkv", "short.mkv"}, "out.avi", "-c copy", -1, 6, 5},
    {"AviLongSoundBetween", {"a.mkv", "long.mkv", "b.mkv"}, "out.avi", "-c copy", -1, 6, 6},
    {"AviLateSoundBetween", {"a.mkv", "late.mkv", "b.mkv"}, "out.avi", "-c copy", 1, 0, 0},
    {"AviShortSoundEncoded", {"a.mkv", "short.mkv", "b.mkv"}, "out.avi", "-c:v copy -c:a pcm_s16le", -1, 6, 6},
    {"AviLateSoundEncoded", {"a.mkv", "late.mkv", "b.mkv"}, "out.avi", "-c:v copy -c:a pcm_s16le", -1, 6, 6},
    {"MovShortSoundBetween", {"a.mkv", "short.mkv", "b.mkv"}, "out.mov", "-c copy", 2, 0, 0},
    {"MovLongSoundBetween", {"a.mkv", "long.mkv", "b.mkv"}, "out.mov", "-c copy", -1, 6, 6},
    {"MovShortSoundEncoded", {"a.mkv", "short.mkv", "b.mkv"}, "out.mov", "-c:v copy -c:a pcm_s16le", -1, 6, 6},
    {"MkvShortSoundBetween", {"a.mkv", "short.mkv", "b.mkv"}, "out.mkv", "-c copy", -1, 6, 6},
    {"MkvLateSoundBetween", {"a.mkv", "late.mkv", "b.mkv"}, "out.mkv", "-c copy", -1, 6, 6},
    {"Mp4ShortSoundBetween", {"a.mp4", "short.mp4", "b.mp4"}, "out.mp4", "-c copy", -1, 6, 6},
    {"Mp4LongSoundBetween", {"a.mp4", "long.mp4", "b.mp4"}, "out.mp4", "-c copy", -1, 6, 6},
    // A sound file has no pictures to keep step with: a shorter sound takes
    // a shorter place, as when encoded; a sound that starts late leaves a
    // gap that only encoding keeps.
    {"WavShortSoundBetween", {"a.mkv", "short.mkv", "b.mkv"}, "out.wav", "-vn -c copy", -1, 0, 5},
    {"WavLateSoundBetween", {"a.mkv", "late.mkv", "b.mkv"}, "out.wav", "-vn -c copy", 1, 0, 0},
    {"WavLateSoundEncoded", {"a.mkv", "late.mkv", "b.mkv"}, "out.wav", "-vn -c:a pcm_s16le", -1, 0, 6},
};

class CopySoundPlaces : public ::testing::TestWithParam<TPlaceCase> {};

TEST_P(CopySoundPlaces, RefusedBeforeWritingOrInStep)
{
  const TPlaceCase& c = GetParam();
  Watchdog dog(60, c.name);
  ASSERT_TRUE(LoadMediaLibraries());
  std::vector<std::string> inputs;
  for (const char* clip : c.clips)
    inputs.push_back(SoundClips().Get(clip));
  TempDir dir;
  const std::string output = dir.File(c.output);
  const JoinOutcome join = RunJoin(inputs, output, std::string(c.options) + " -Join");
  ASSERT_EQ(join.refused, 0) << join.errMsg;
  ASSERT_TRUE(join.noticed);
  if (c.refused >= 0) {
    EXPECT_FALSE(join.notice.Finished);
    const std::string named = "Cannot join input #" + std::to_string(c.refused) + " (" + inputs[size_t(c.refused)] +
                              ") by stream copy: ";
    EXPECT_NE(join.notice.ExceptionMsg.find(named), std::string::npos) << join.notice.ExceptionMsg;
    EXPECT_NE(join.notice.ExceptionMsg.find("Encode the sound instead of copying it."), std::string::npos)
        << join.notice.ExceptionMsg;
    EXPECT_TRUE(FilesIn(dir.Path()).empty());
    return;
  }
  ASSERT_TRUE(join.notice.Finished) << join.notice.ExceptionMsg;
  if (c.pictureEnd > 0) {
    EXPECT_NEAR(StreamEnd(output, "v:0"), c.pictureEnd, 0.05);
  }
  EXPECT_NEAR(StreamEnd(output, "a:0"), c.soundEnd, 0.05);
}

INSTANTIATE_TEST_SUITE_P(Join, CopySoundPlaces, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<TPlaceCase>& info) { return info.param.name; });

// An input that can be read only once (a pipe) cannot be measured before
// the join: into such a file it is refused, naming it; into a file that
// keeps sound times it joins.
TEST(CopySoundPlaces, AnInputReadOnlyOnceIsRefusedWhereItsSoundCannotBeMeasured)
{
  Watchdog dog(60, "a pipe between");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  const std::string fifo = dir.File("between.mkv");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string middle = ReadFile(SoundClips().Get("b.mkv"));
  for (const char* ext : {"avi", "mkv"}) {
    SCOPED_TRACE(ext);
    std::atomic<bool> release{false};
    std::thread writer([&] { WriteIntoPipe(fifo, middle, release); });
    const std::string output = dir.File(std::string("out.") + ext);
    const JoinOutcome join =
        RunJoin({SoundClips().Get("a.mkv"), fifo, SoundClips().Get("b.mkv")}, output, "-c copy -Join");
    release = true;
    writer.join();
    ASSERT_EQ(join.refused, 0) << join.errMsg;
    ASSERT_TRUE(join.noticed);
    if (std::string(ext) == "mkv") {
      EXPECT_TRUE(join.notice.Finished) << join.notice.ExceptionMsg;
      EXPECT_NEAR(StreamEnd(output, "a:0"), 6, 0.05);
      continue;
    }
    EXPECT_FALSE(join.notice.Finished);
    EXPECT_NE(join.notice.ExceptionMsg.find("Cannot join input #1 (" + fifo + ") by stream copy: avi files keep no "
                                            "times of sound, and where its sound starts cannot be known before the "
                                            "join, as the input can be read only once. Encode the sound instead of "
                                            "copying it."),
              std::string::npos)
        << join.notice.ExceptionMsg;
    EXPECT_FALSE(FileExists(output));
  }
}

}  // namespace
