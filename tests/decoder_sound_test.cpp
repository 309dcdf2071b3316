// The decoder component's sound side: blocks in the desired form, packed S16
// handed through, resampling of other forms (planar ones plane by plane), the
// reader, and the end of the input; on small files made with the ffmpeg tool.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <fstream>
#include <map>

#include "binding/FFLog.h"
#include "decoder/Decoder.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// Writes the fixture called name to path, each from a 440 Hz sine made by the ffmpeg tool; an
// unknown name fails the current test.
void MakeFixture(const std::string& name, const std::string& path)
{
  // The string ends at "sample_rate=", so each branch appends its rate first and then its own
  // options.
  const std::string sine = "-f lavfi -i sine=frequency=440:sample_rate=";
  if (name == "s16.wav") {
    MakeMedia(sine + "44100:duration=1 -ac 2 -c:a pcm_s16le", path);
  } else if (name == "six.flac") {
    MakeMedia(sine + "48000:duration=2 -ac 6 -c:a flac", path);
  } else if (name == "left.m4a") {  // sound on the left only
    // The pan filter fills the right channel with zero times the left, so only the left carries
    // sound.
    MakeMedia(sine + "44100:duration=1 -af " + Quote("pan=stereo|c0=c0|c1=0*c0") + " -c:a aac -b:a 128k", path);
  } else if (name == "rates.mp2") {  // 44100 Hz, then 48000 Hz
    // The two parts are written beside the fixture and then joined byte for byte, so the decoder
    // meets a change of rate in the middle of one stream; ChangeOfFormIsLoggedAndResampled expects
    // that change to be logged once.
    const std::string a = SiblingFile(path, "a.mp2");
    const std::string b = SiblingFile(path, "b.mp2");
    MakeMedia(sine + "44100:duration=1 -ac 2 -c:a mp2", a);
    MakeMedia(sine + "48000:duration=1 -ac 2 -c:a mp2", b);
    // Binary mode on both sides keeps the bytes unchanged; each rdbuf copy writes one part whole,
    // a first and then b.
    std::ofstream out(path, std::ios::binary);
    for (const std::string& part : {a, b}) {
      std::ifstream in(part, std::ios::binary);
      out << in.rdbuf();
    }
  } else if (name == "av.mkv") {
    // StreamSelection expects the pictures at stream 0 and the sound at stream 1 of this file.
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=1 " + sine +
                  "44100:duration=1 -ac 2 -c:v mpeg4 -c:a pcm_s16le",
              path);
  } else if (name == "video.mp4") {
    // A file with no sound stream at all.
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=0.2 -c:v mpeg4", path);
  } else {
    // ADD_FAILURE marks the test failed but lets it go on.
    ADD_FAILURE() << "no fixture " << name;
  }
}

// Fixtures, made on first use in one folder per test process.
std::string Fixture(const std::string& name)
{
  // A static local is built once, on the first call, and is then shared by every test in the
  // process.
  static FixtureSet fixtures(MakeFixture);
  return fixtures.Get(name);
}

std::string FileBytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  // A file that cannot be opened gives an empty string.
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Root mean square of one channel of interleaved 16-bit samples.
double ChannelLevel(const std::vector<int16_t>& samples, int channels, int channel)
{
  // Example: for {3, 4, 3, 4} with 2 channels, channel 1 gives n = 2 and sum = 32, so the level is
  // sqrt(16) = 4.
  double sum = 0;
  size_t n = 0;
  for (size_t i = size_t(channel); i < samples.size(); i += size_t(channels), ++n)
    sum += double(samples[i]) * samples[i];
  // A channel with no samples gives 0 rather than dividing by zero.
  return n ? std::sqrt(sum / double(n)) : 0;
}

// Every block of the decoder's audio stream, appended.
std::vector<int16_t> DecodeAll(TFFDecoder& d, int* blocks = nullptr)
{
  std::vector<int16_t> samples;
  int count = 0;
  // Each successful call leaves one block in WaveInfo; the loop ends when the decoder returns
  // false, at the end of the input or on an error.
  while (d.DecodeAudio()) {
    const TWaveInfo& w = d.WaveInfo();
    EXPECT_TRUE(w.Ready);
    EXPECT_GT(w.Size, 0);
    // A block holds only whole frames: its size is a multiple of channels times bytes per sample.
    EXPECT_EQ(w.Size % (w.Channels * w.BytesPerSample), 0);
    const size_t old = samples.size();
    // Size counts bytes and the samples are 16-bit, so a block of 4096 bytes adds 2048 samples.
    samples.resize(old + size_t(w.Size) / 2);
    std::memcpy(samples.data() + old, w.Buffer, size_t(w.Size));
    ++count;
  }
  // The block count is optional; null skips it.
  if (blocks)
    *blocks = count;
  return samples;
}

class DecoderSoundTest : public ::testing::Test {
 protected:
  // An ASSERT failure in SetUp skips the test body.
  void SetUp() override { ASSERT_TRUE(LoadMediaLibraries()); }

  void Load(TFFDecoder& d, const std::string& fixture)
  {
    // The failure message carries the decoder's last error.
    ASSERT_TRUE(d.LoadFile(Fixture(fixture))) << d.LastErrMsg();
  }
};

TEST_F(DecoderSoundTest, PackedS16PassesThrough)
{
  CapturedLog log;
  TFFDecoder d;
  Load(d, "s16.wav");
  TempDir dir;
  const std::string raw = dir.File("s16.raw");
  // The expected bytes are the ffmpeg tool's own raw s16le conversion of the same fixture.
  ASSERT_TRUE(MakeMedia("-i " + Quote(Fixture("s16.wav")) + " -f s16le", raw));
  const std::string expected = FileBytes(raw);
  // One second at 44100 Hz with 2 channels of 2 bytes is 44100 * 4 = 176400 bytes.
  ASSERT_EQ(expected.size(), size_t(44100 * 4));

  std::string got;
  // A 3000-byte buffer makes the reader hand a block out over several calls.
  std::vector<uint8_t> buffer(3000);
  int n;
  // ReadAudio returns the bytes copied; the loop stops at the first value that is zero or less.
  while ((n = d.ReadAudio(buffer.data(), int(buffer.size()))) > 0) {
    got.append(reinterpret_cast<const char*>(buffer.data()), size_t(n));
    const TWaveInfo& w = d.WaveInfo();
    EXPECT_EQ(w.Channels, 2);
    EXPECT_EQ(w.SampleRate, 44100);
    EXPECT_EQ(w.SampleFormat, AV_SAMPLE_FMT_S16);
    EXPECT_EQ(w.BytesPerSample, 2);
    EXPECT_EQ(w.BytesPerSecond, 176400);
    EXPECT_EQ(w.StreamIndex, 0);
    // Duration is in microseconds: Size bytes at 44100 frames of 4 bytes a second, written as
    // 500000 * Size / 88200; 4000 bytes (1000 frames) give 22675.
    EXPECT_EQ(w.Duration, (int64_t(1000000 / 2) * w.Size) / (44100 * 2));
  }
  // The end of the input reads as -1 and leaves the eof message.
  EXPECT_EQ(n, -1);
  EXPECT_TRUE(got == expected) << "the samples come through unchanged";
  EXPECT_TRUE(d.Eof());
  EXPECT_EQ(d.LastErrMsg(), "stream eof reached.");
  // The file already has the form the checks above expect, so no resampler is set up.
  EXPECT_EQ(log.Count(&d, llInfo, "need resample"), 0) << "no resampler for the desired form";
}

TEST_F(DecoderSoundTest, SixChannels48kResampleToStereo44100)
{
  CapturedLog log;
  TFFDecoder d;
  Load(d, "six.flac");
  const std::vector<int16_t> samples = DecodeAll(d);
  EXPECT_TRUE(d.Eof());
  // The output is interleaved stereo, so the frame count is half the sample count; 2 s at 44100 Hz
  // is 88200 frames.
  const double frames = double(samples.size()) / 2;
  EXPECT_NEAR(frames, 2 * 44100, 64) << "about 44100 samples per second";
  // Both output channels must carry the sine, so neither side of the mix is dropped.
  EXPECT_GT(ChannelLevel(samples, 2, 0), 500);
  EXPECT_GT(ChannelLevel(samples, 2, 1), 500);
  EXPECT_EQ(log.Count(&d, llInfo, "need resample 6 channels @ 48000 Hz to 2 channels @ 44100 Hz"), 1);
  // The first form the decoder sees is not logged as a change.
  EXPECT_EQ(log.Count(&d, llInfo, "Audio stream #0 frame changed"), 0) << "the first form is no change";
}

TEST_F(DecoderSoundTest, PlanarStereoKeepsItsChannelsApart)
{
  TFFDecoder d;
  Load(d, "left.m4a");
  const std::vector<int16_t> samples = DecodeAll(d);
  // One second at 44100 Hz is about 44100 frames; 40000 leaves room for the codec's delay.
  ASSERT_GT(samples.size(), size_t(2 * 40000));
  EXPECT_GT(ChannelLevel(samples, 2, 0), 2000) << "the left channel sounds";
  // A quiet right channel shows the planes are neither mixed nor swapped.
  EXPECT_LT(ChannelLevel(samples, 2, 1), 100) << "the right channel is silent";
}

TEST_F(DecoderSoundTest, ChangeOfFormIsLoggedAndResampled)
{
  CapturedLog log;
  TFFDecoder d;
  Load(d, "rates.mp2");
  const std::vector<int16_t> samples = DecodeAll(d);
  // The message names the old and the new form, and it appears once.
  EXPECT_EQ(log.Count(&d, llInfo,
                      "Audio stream #0 frame changed from rate:44100 fmt:s16p ch:2 to rate:48000 fmt:s16p ch:2"),
            1);
  // Both seconds come out at 44100 Hz, give or take the codec's delay.
  EXPECT_NEAR(double(samples.size()) / 2, 2 * 44100, 2000);
}

TEST_F(DecoderSoundTest, DesiredFormChangesRebuildTheResampler)
{
  CapturedLog log;
  TFFDecoder d;
  Load(d, "six.flac");
  // The first block is resampled to the default of 2 channels.
  ASSERT_TRUE(d.DecodeAudio());
  EXPECT_EQ(d.WaveInfo().Channels, 2);
  d.SetDesireAudioChannels(2);  // the same value keeps it
  ASSERT_TRUE(d.DecodeAudio());
  // Still one message, so setting the same value did not rebuild the resampler.
  EXPECT_EQ(log.Count(&d, llInfo, "need resample"), 1);

  // Changing both values between blocks takes effect on the next block.
  d.SetDesireAudioChannels(1);
  d.SetDesireAudioSampleRate(22050);
  ASSERT_TRUE(d.DecodeAudio());
  const TWaveInfo& w = d.WaveInfo();
  EXPECT_EQ(w.Channels, 1);
  EXPECT_EQ(w.SampleRate, 22050);
  // One channel of 2 bytes at 22050 Hz is 44100 bytes a second.
  EXPECT_EQ(w.BytesPerSecond, 44100);
  EXPECT_EQ(log.Count(&d, llInfo, "need resample 6 channels @ 48000 Hz to 1 channels @ 22050 Hz"), 1);

}

TEST_F(DecoderSoundTest, DesiredFormsOutOfRangeAreRefusedBeforeReading)
{
  struct Case {
    int channels;
    int rate;
    bool taken;
  };
  // Each case is checked against the limits of 1 to 64 channels and 1 to 768000 Hz, with values
  // at, beyond and inside those edges.
  const Case cases[] = {{2, 0, false},     {2, -1, false},       {2, 2000000000, false}, {2, 48000, true},
                        {0, 44100, false}, {65, 44100, false},   {1, 768000, true},      {6, 8000, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.channels) + " channels @ " + std::to_string(c.rate) + " Hz");
    TFFDecoder d;
    Load(d, "s16.wav");
    d.SetDesireAudioChannels(c.channels);
    d.SetDesireAudioSampleRate(c.rate);
    if (c.taken) {
      const std::vector<int16_t> samples = DecodeAll(d);
      EXPECT_TRUE(d.Eof()) << d.LastErrMsg();
      const TWaveInfo& w = d.WaveInfo();
      EXPECT_EQ(w.SampleRate, c.rate);
      EXPECT_EQ(w.Channels, c.channels);
      EXPECT_EQ(w.BytesPerSecond, 2 * c.channels * c.rate);
      // One second of sound at the desired rate, give or take the resampler's delay.
      EXPECT_NEAR(double(samples.size()) / c.channels, c.rate, c.rate / 100 + 64);
      continue;
    }
    // With a null buffer the refusal shows on the first read, before any sound is decoded.
    EXPECT_EQ(d.ReadAudio(nullptr, 4096), -1);
    EXPECT_EQ(d.LastErrMsg(), Format("desired sound of %d channels @ %d Hz is out of range (1 to 64 channels, "
                                     "1 to 768000 Hz)",
                                     c.channels, c.rate));
    EXPECT_FALSE(d.WaveInfo().Ready);
    // Nothing was read: a form in range starts at the first sample.
    d.SetDesireAudioChannels(2);
    d.SetDesireAudioSampleRate(44100);
    ASSERT_TRUE(d.DecodeAudio()) << d.LastErrMsg();
    // PTS 0 shows the refused attempt took no sound from the file.
    EXPECT_EQ(d.WaveInfo().PTS, 0);
  }
}

TEST_F(DecoderSoundTest, ReaderNeverSpansTwoBlocks)
{
  TFFDecoder d;
  Load(d, "s16.wav");
  // A null buffer decodes a block and only tells what is ready.
  const int ready = d.ReadAudio(nullptr, 1 << 20);
  ASSERT_GT(ready, 100);
  // The null read reports the whole block.
  EXPECT_EQ(ready, d.WaveInfo().Size);
  // A null read with a smaller count reports that count and takes nothing, as the next read proves
  // by starting at byte 0.
  EXPECT_EQ(d.ReadAudio(nullptr, 100), 100);
  // The block is copied now because later calls may replace the buffer.
  const std::string block(reinterpret_cast<const char*>(d.WaveInfo().Buffer), size_t(ready));

  std::vector<uint8_t> buffer(size_t(ready) * 2);
  ASSERT_EQ(d.ReadAudio(buffer.data(), 100), 100);
  EXPECT_EQ(std::memcmp(buffer.data(), block.data(), 100), 0);
  // More than is left gives only the rest.
  ASSERT_EQ(d.ReadAudio(buffer.data(), int(buffer.size())), ready - 100);
  EXPECT_EQ(std::memcmp(buffer.data(), block.data() + 100, size_t(ready - 100)), 0);
  // The next call starts a new block.
  const int next = d.ReadAudio(buffer.data(), 4);
  EXPECT_EQ(next, 4);
  // A PTS above 0 shows a new block was decoded.
  EXPECT_GT(d.WaveInfo().PTS, 0);
  // A negative count reads nothing and returns 0.
  EXPECT_EQ(d.ReadAudio(buffer.data(), -5), 0);
}

TEST_F(DecoderSoundTest, SeekDropsTheBlockAndReadsFromThere)
{
  TFFDecoder d;
  Load(d, "s16.wav");
  ASSERT_TRUE(d.DecodeAudio());
  EXPECT_EQ(d.WaveInfo().PTS, 0);
  ASSERT_EQ(d.ReadAudio(nullptr, 10), 10);
  // The seek target is in microseconds: half a second.
  ASSERT_TRUE(d.Seek(500000)) << d.LastErrMsg();
  // The seek drops the block that was partly read.
  EXPECT_FALSE(d.WaveInfo().Ready);
  ASSERT_TRUE(d.DecodeAudio());
  // Allows 30 ms around the target.
  EXPECT_NEAR(double(d.WaveInfo().PTS), 500000, 30000);
}

TEST_F(DecoderSoundTest, SoundOfAFileWithPicturesSkipsThePictures)
{
  TFFDecoder d;
  Load(d, "av.mkv");
  const std::vector<int16_t> samples = DecodeAll(d);
  // PCM at the desired form comes through without resampling delay: exactly 2 * 44100 samples.
  EXPECT_EQ(samples.size(), size_t(2 * 44100));
  // Once the end is reached, no stream is reported.
  EXPECT_EQ(d.WaveInfo().StreamIndex, -1);
  EXPECT_TRUE(d.Eof());
  // The end is shared with the pictures.
  EXPECT_FALSE(d.Decode());
  EXPECT_EQ(d.LastErrMsg(), "stream eof reached.");
}

TEST_F(DecoderSoundTest, StreamSelection)
{
  TFFDecoder d;
  Load(d, "av.mkv");
  // Stream 0 holds the pictures.
  EXPECT_FALSE(d.DecodeAudio(0));
  EXPECT_EQ(d.LastErrMsg(), "stream #0 is not audio stream.");
  EXPECT_FALSE(d.DecodeAudio(5));
  EXPECT_EQ(d.LastErrMsg(), "stream index #5 is invalid.");
  ASSERT_TRUE(d.DecodeAudio(1));
  EXPECT_EQ(d.WaveInfo().StreamIndex, 1);

  TFFDecoder v;
  Load(v, "video.mp4");
  EXPECT_FALSE(v.DecodeAudio());
  EXPECT_EQ(v.LastErrMsg(), "no audio stream.");
  // A file without sound also refuses the reader.
  EXPECT_EQ(v.ReadAudio(nullptr, 10), -1);
}

}  // namespace
