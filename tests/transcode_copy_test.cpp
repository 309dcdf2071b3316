// Stream copy: the copy timestamp rule, the output time window, and joins of
// clips with stream copy checked with ffprobe.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "binding/FFLog.h"
#include "engine/Dispatch.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "support/TestSupport.h"

namespace {

using testing_support::MakeMedia;
using testing_support::PacketTimes;
using testing_support::TempDir;

constexpr int64_t None = AV_NOPTS_VALUE;

// Marks a missing time; as lastDts it means no packet has been kept yet, so the first packet
// passes whatever its values.
TEST(CopyTimestampRule, Table)
{
  // One row: the last kept dts, the packet's pts and dts going in, whether the muxer needs
  // strictly rising dts, and the expected keep decision and resulting pts and dts.
  struct Case {
    int64_t lastDts, pts, dts;
    bool strict;
    bool kept;
    int64_t wantPts, wantDts;
    bool lift = false;  // sound
  };
  // Trace {10, 10, 10, strict}: dts equals the last one, so it becomes 11, and pts, now below dts,
  // is raised to 11 too. Trace {4, 5, 11}: dts rises, but pts 5 is below it and takes 11.
  const Case cases[] = {
      {None, 10, 10, true, true, 10, 10},    // the first packet keeps its dts
      {None, 3, -7, true, true, 3, -7},      // whatever its value
      {10, 10, 10, true, true, 11, 11},      // a tie: one above the last where the muxer needs it
      {10, 10, 10, false, true, 10, 10},     // and kept where it takes one
      {11, 9, 9, true, false, 9, 9},         // falling dts: left out, never lifted
      {11, 9, 9, false, false, 9, 9},
      {4, 5, 11, true, true, 11, 11},        // pts below dts takes the dts
      {4, None, 8, true, true, 8, 8},        // no pts: the dts
      {4, 20, 8, true, true, 20, 8},         // pts above dts stays
      {100, None, 50, true, false, None, 50},  // a time going back inside one input
      {11, 9, 9, true, true, 12, 12, true},    // sound going back is kept, one above the last
      {11, 9, 9, false, true, 11, 11, true},   // or at the last where the muxer takes a tie
      {100, None, 50, true, true, 101, 101, true},
      {11, 30, 9, true, true, 30, 12, true},   // its pts above stays
      {11, 20, 20, true, true, 20, 20, true},  // rising sound as any packet
  };
  // Copies are passed, so the rule can change them in place while the row's inputs stay intact for
  // the failure messages.
  for (const Case& c : cases) {
    int64_t last = c.lastDts, pts = c.pts, dts = c.dts;
    EXPECT_EQ(ApplyCopyTimestampRule(last, pts, dts, c.strict, c.lift), c.kept)
        << c.lastDts << " " << c.pts << " " << c.dts;
    EXPECT_EQ(pts, c.wantPts) << c.lastDts << " " << c.pts << " " << c.dts;
    EXPECT_EQ(dts, c.wantDts) << c.lastDts << " " << c.pts << " " << c.dts;
    // The running last dts moves only when a packet is kept, and then to the dts it was written
    // with; a packet left out leaves it where it was.
    EXPECT_EQ(last, c.kept ? c.wantDts : c.lastDts);
  }
  // Feeds a sequence through the rule with one shared last dts, the way a stream's packets pass,
  // and returns the dts of the packets kept.
  const auto written = [](bool lift) {
    int64_t last = None;
    std::vector<int64_t> kept;
    // Trace without lift: 10 and 20 are kept, 15 is below 20 and goes, and 30 is kept as is. With
    // lift, 15 becomes 21 (one above 20), and 30, still above 21, is unchanged.
    for (int64_t d : {10, 20, 15, 30}) {
      int64_t pts = d, dts = d;
      if (ApplyCopyTimestampRule(last, pts, dts, true, lift))
        kept.push_back(dts);
    }
    return kept;
  };
  // 10, 20, 15, 30 keep their spacing: 15 goes, nothing moves; sound's 15
  // is kept just after 20, and 30 keeps its place.
  EXPECT_EQ(written(false), (std::vector<int64_t>{10, 20, 30}));
  EXPECT_EQ(written(true), (std::vector<int64_t>{10, 20, 21, 30}));
}

// A task whose records the window check reads are set by hand.
class WindowTask : public TCustomFFmpeg {
 public:
  using TCustomFFmpeg::CheckOutputWindow;
  using TCustomFFmpeg::Finput_streams;
  using TCustomFFmpeg::Foutput_files;
  using TCustomFFmpeg::Foutput_streams;
};

class TranscodeCopyTest : public ::testing::Test {
 protected:
  // An ASSERT in SetUp ends the test before its body when the media libraries cannot be loaded.
  void SetUp() override { ASSERT_TRUE(testing_support::LoadMediaLibraries()); }
};

// The window check gets an input stream and an output stream. It is true only when that input
// stream feeds the output stream and its pts lies in [start, start + recording). It sets the
// output stream's past flag once pts reaches the end.
TEST_F(TranscodeCopyTest, CheckOutputWindow)
{
  struct Case {
    int64_t start, recording, pts;
    int sourceIndex;
    bool want, past;
  };
  // Times are in microseconds, the library's AV_TIME_BASE units.
  constexpr int64_t Sec = 1000000;
  // The window is half open. With start 10 s and length 5 s, pts 14 s is inside, and pts 15 s is
  // outside and past. With start 0, 5 s minus 1 µs is the last time inside.
  const Case cases[] = {
      {0, INT64_MAX, 0, 0, true, false},
      {0, INT64_MAX, 0, 1, false, false},            // another input stream
      {10 * Sec, INT64_MAX, 9 * Sec, 0, false, false}, // before "ss"
      {10 * Sec, INT64_MAX, 10 * Sec, 0, true, false},
      {10 * Sec, 5 * Sec, 14 * Sec, 0, true, false},
      {10 * Sec, 5 * Sec, 15 * Sec, 0, false, true},   // past "ss" + "t"
      {0, 5 * Sec, 5 * Sec - 1, 0, true, false},
      {0, 5 * Sec, 5 * Sec, 0, false, true},
  };
  for (const Case& c : cases) {
    // A fresh task per row, so a past flag set by one row cannot carry into the next.
    WindowTask task;
    // Two input streams, so a source index of 1 names a real stream that is not the one passed in.
    task.Finput_streams.Add();
    task.Finput_streams.Add();
    TOutputFile& of = task.Foutput_files.Add();
    of.start_time = c.start;
    of.recording_time = c.recording;
    // The only output stream, fed by the input stream at the row's source index.
    TOutputStream& ost = task.Foutput_streams.Add();
    ost.source_index = c.sourceIndex;
    TInputStream& ist = task.Finput_streams[0];
    ist.pts = c.pts;
    EXPECT_EQ(task.CheckOutputWindow(&ist, &ost), c.want) << c.start << " " << c.recording << " " << c.pts;
    EXPECT_EQ(ost.is_past_recording_time != 0, c.past) << c.start << " " << c.recording << " " << c.pts;
  }
}

// Three clips of the same parameters, each 1 s of picture and sound.
class JoinFixture {
 public:
  // The fixture is a function-local static. It is built on the first call and kept for the rest of
  // the program, so all tests share one set of clips.
  static const std::vector<std::string>& Clips()
  {
    static JoinFixture fixture;
    return fixture.clips_;
  }
  static std::string Dir() { return Clips().empty() ? "" : Clips()[0].substr(0, Clips()[0].rfind('/')); }

 private:
  // A failed clip is only recorded with EXPECT, and its path is still pushed, so a later test
  // fails when it tries to open it.
  JoinFixture()
  {
    for (int i = 0; i < 3; ++i) {
      const std::string path = dir_.File("clip" + std::to_string(i) + ".mp4");
      // "-g 5" puts a key frame every five pictures, so each 10-picture clip has two.
      EXPECT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -f lavfi -i "
                            "sine=frequency=440:duration=1 -ac 2 -c:v mpeg4 -g 5 -c:a aac",
                            path));
      clips_.push_back(path);
    }
  }
  TempDir dir_;
  std::vector<std::string> clips_;
};

int PacketCount(const std::string& file, const std::string& stream)
{
  // The number of packets ffprobe lists for the stream, for example "v:0".
  return int(PacketTimes(file, stream).size());
}

// True when times rise strictly. The negated comparison also fails on NaN, and empty or
// one-element lists pass.
bool Rising(const std::vector<double>& times)
{
  for (size_t i = 1; i < times.size(); ++i) {
    if (!(times[i] > times[i - 1]))
      return false;
  }
  return true;
}

// Sets up a join of the clips with stream copy; the caller starts it.
void SetUpCopyJoin(TCustomFFmpeg& task, const std::vector<std::string>& clips, const std::string& output)
{
  for (const std::string& clip : clips)
    ASSERT_GE(task.OpenInputFile(nullptr, clip), 0) << task.LastErrMsg();
  task.ParseOptions("-c copy");
  ASSERT_EQ(task.OpenOutputFile(output, true), 0) << task.LastErrMsg();
  ASSERT_EQ(task.SetupJoin(), 0) << task.LastErrMsg();
}

TEST_F(TranscodeCopyTest, JoinOfThreeClipsWithStreamCopy)
{
  testing_support::Watchdog watchdog(60, "copy join");
  const std::vector<std::string>& clips = JoinFixture::Clips();
  // The same join is checked for three containers, each in its own directory.
  for (const char* container : {"mkv", "mp4", "mov"}) {
    SCOPED_TRACE(container);
    TempDir out;
    const std::string output = out.File(std::string("joined.") + container);
    {
      // The task lives in its own block, so it is gone before ffprobe reads the output.
      TCustomFFmpeg task;
      SetUpCopyJoin(task, clips, output);
      // The run has ended when this returns, since its outcome is checked right after.
      task.StartConvert(false);
      EXPECT_FALSE(task.FatalException()) << task.FatalMessage();
      EXPECT_TRUE(task.Finished());
    }
    for (const char* stream : {"v:0", "a:0"}) {
      // Every packet is kept, a later clip's pre-roll (its sound encoder's
      // priming, before its time 0) too: its segment starts that much later.
      int sum = 0;
      // The packets the clips hold for this stream, added up: the total the output must keep.
      for (const std::string& clip : clips)
        sum += PacketCount(clip, stream);
      const std::vector<double> dts = PacketTimes(output, stream);
      EXPECT_EQ(int(dts.size()), sum) << stream;
      EXPECT_TRUE(Rising(dts)) << stream;
      // Each segment starts where the one before ended: the output lasts as
      // long as the three clips together.
      ASSERT_FALSE(dts.empty());
      // With three 1 s clips, a span of more than 2.5 s between the first and last dts shows the
      // segments follow one another instead of overlapping.
      EXPECT_GT(dts.back() - dts.front(), 2.5) << stream;
    }
    // Three 1 s clips give about 3 s in all, within a quarter second.
    EXPECT_NEAR(testing_support::ProbeDuration(output), 3.0, 0.25);
  }
}

TEST_F(TranscodeCopyTest, JoinRefusesAnotherCodecWithStreamCopy)
{
  TempDir dir;
  const std::string other = dir.File("other.mp4");
  // Same size, rate and sound as the shared clips; only the video codec differs (mjpeg).
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -f lavfi -i "
                        "sine=frequency=440:duration=1 -ac 2 -c:v mjpeg -c:a aac",
                        other));
  TCustomFFmpeg task;
  ASSERT_GE(task.OpenInputFile(nullptr, JoinFixture::Clips()[0]), 0) << task.LastErrMsg();
  ASSERT_GE(task.OpenInputFile(nullptr, other), 0) << task.LastErrMsg();
  task.ParseOptions("-c copy");
  ASSERT_EQ(task.OpenOutputFile(dir.File("joined.mkv"), true), 0) << task.LastErrMsg();
  // Refused with -1 at join setup. The message names the second input's index and path, the video
  // stream and the codec. The search stops at "not " and so leaves the first clip's codec name
  // open.
  EXPECT_EQ(task.SetupJoin(), -1);
  EXPECT_NE(task.LastErrMsg().find("Cannot join input #1 (" + other + ") by stream copy: its video stream differs "
                                   "from input #0's in codec (mjpeg, not "),
            std::string::npos)
      << task.LastErrMsg();
}

TEST_F(TranscodeCopyTest, PlainCopyKeepsEveryPacket)
{
  testing_support::Watchdog watchdog(60, "plain copy");
  const std::string clip = JoinFixture::Clips()[0];
  TempDir out;
  const std::string output = out.File("copy.mkv");
  {
    TCustomFFmpeg task;
    ASSERT_GE(task.OpenInputFile(nullptr, clip), 0) << task.LastErrMsg();
    task.ParseOptions("-c copy");
    // A single input without a join, passing false where the join tests pass true.
    ASSERT_EQ(task.OpenOutputFile(output, false), 0) << task.LastErrMsg();
    task.StartConvert(false);
    EXPECT_FALSE(task.FatalException()) << task.FatalMessage();
  }
  for (const char* stream : {"v:0", "a:0"}) {
    // A plain copy must keep the same number of packets per stream, in rising dts order.
    EXPECT_EQ(PacketCount(output, stream), PacketCount(clip, stream)) << stream;
    EXPECT_TRUE(Rising(PacketTimes(output, stream))) << stream;
  }
}

// Two pictures whose times round to one tick of the output's coarser clock:
// mp4 takes only rising dts, so the second goes one tick later, where the
// ffmpeg tool puts it; nothing is left out and nothing else moves.
TEST_F(TranscodeCopyTest, ATieInMp4GoesOneTickLaterAsTheToolPutsIt)
{
  testing_support::Watchdog watchdog(60, "tie in mp4");
  TempDir dir;
  const std::string input = dir.File("close.mp4");
  // The fourth picture 0.3 ms after the third, on a 1/90000 clock.
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=64x48:rate=25:duration=0.4 -vf " +
                            testing_support::Quote("setpts=if(eq(N\\,3)\\,PREV_OUTPTS+0.0003/TB\\,N*0.04/TB)") +
                            " -fps_mode passthrough -c:v libx264 -bf 0 -pix_fmt yuv420p -video_track_timescale 90000",
                        input));
  // On a millisecond clock the third and fourth pictures, at 80 ms and 80.3 ms, both round to 80
  // ms.
  const std::string options = "-c copy -video_track_timescale 1000";  // a clock of milliseconds
  // The same copy made by the ffmpeg tool, as the reference for every time.
  const std::string witness = dir.File("witness.mp4");
  ASSERT_TRUE(MakeMedia("-i " + testing_support::Quote(input) + " " + options, witness));
  const std::string output = dir.File("copy.mp4");
  {
    TCustomFFmpeg task;
    ASSERT_GE(task.OpenInputFile(nullptr, input), 0) << task.LastErrMsg();
    task.ParseOptions(options);
    ASSERT_EQ(task.OpenOutputFile(output, false), 0) << task.LastErrMsg();
    task.StartConvert(false);
    EXPECT_FALSE(task.FatalException()) << task.FatalMessage();
    EXPECT_TRUE(task.Finished());
  }
  const std::vector<double> dts = PacketTimes(output, "v:0");
  // 0.4 s at 25 fps gives 10 pictures; none may be left out.
  ASSERT_EQ(dts.size(), 10u);
  // The tied picture moved to 81 ms, one tick after 80 ms.
  EXPECT_NEAR(dts[3] - dts[2], 0.001, 1e-6);
  // Every dts and pts must match the tool's output exactly, so no other picture moved.
  EXPECT_EQ(dts, PacketTimes(witness, "v:0"));
  EXPECT_EQ(PacketTimes(output, "v:0", "pts_time"), PacketTimes(witness, "v:0", "pts_time"));
}

}  // namespace

namespace {

// A task whose header is written by hand, so packets reach the write step
// directly.
class WriteTask : public TCustomFFmpeg {
 public:
  using TCustomFFmpeg::Foutput_files;
  using TCustomFFmpeg::Foutput_streams;
  using TCustomFFmpeg::WriteFrame;
  using TCustomFFmpeg::transcode_init;
};

// Feeds packets straight to the write step after setup, bypassing the copy rule, to check the
// write step's own refusal of a dts that does not rise.
TEST_F(TranscodeCopyTest, WriteFrameRefusesADtsThatDoesNotRise)
{
  const std::string clip = JoinFixture::Clips()[0];
  TempDir out;
  WriteTask task;
  ASSERT_GE(task.OpenInputFile(nullptr, clip), 0) << task.LastErrMsg();
  task.ParseOptions("-c copy");
  ASSERT_EQ(task.OpenOutputFile(out.File("out.mkv"), false), 0) << task.LastErrMsg();
  ASSERT_EQ(task.transcode_init(), 0) << task.LastErrMsg();

  TOutputStream* ost = &task.Foutput_streams[0];
  AVFormatContext* oc = task.Foutput_files[0].ctx;
  // The time base the hand-made packets' times are given in.
  const AVRational ms = {1, 1000};
  uint8_t payload[16] = {};
  // Each call writes a new 16-byte key packet with pts equal to dts. The packet is freed on both
  // paths, and on the error path the exception is rethrown so the test sees it.
  auto write = [&](int64_t dts) {
    AVPacket* pkt = av::av_packet_alloc();
    av::av_new_packet(pkt, sizeof(payload));
    pkt->pts = pkt->dts = dts;
    pkt->flags = AV_PKT_FLAG_KEY;
    try {
      task.WriteFrame(oc, pkt, ost, ms);
    } catch (...) {
      av::av_packet_free(&pkt);
      throw;
    }
    av::av_packet_free(&pkt);
  };
  // 100 then 200 rise and must be accepted.
  write(100);
  write(200);
  // The muxer's own refusal would say only "Invalid argument".
  try {
    // 150 is below the last dts, 200. The thrown FFmpegException must name output stream #0:0 and
    // both times. An exception of another type escapes and fails the test.
    write(150);
    FAIL() << "a falling dts was written";
  } catch (const FFmpegException& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("Output stream #0:0"), std::string::npos) << text;
    EXPECT_NE(text.find("150"), std::string::npos) << text;
    EXPECT_NE(text.find("200"), std::string::npos) << text;
  }
}

}  // namespace

namespace {

// The factor is the volume over 256, so 512 doubles and 128 halves. Results are clipped to the
// format's range: 20000 doubled gives 40000, clipped to 32767, and 100 gives 200.
TEST(Volume, Table)
{
  {
    int16_t s[] = {20000, -20000, 100, -1};
    ASSERT_TRUE(ApplyVolume(reinterpret_cast<uint8_t*>(s), 4, AV_SAMPLE_FMT_S16, 512));
    EXPECT_EQ(s[0], 32767);
    EXPECT_EQ(s[1], -32768);
    EXPECT_EQ(s[2], 200);
    EXPECT_EQ(s[3], -2);
  }
  {
    int16_t s[] = {20000, -20000};
    ASSERT_TRUE(ApplyVolume(reinterpret_cast<uint8_t*>(s), 2, AV_SAMPLE_FMT_S16, 128));
    EXPECT_EQ(s[0], 10000);
    EXPECT_EQ(s[1], -10000);
  }
  {
    // Unsigned 8-bit samples are scaled around 128. 200 becomes 128 + 2·72 = 272, clipped to 255.
    // 10 becomes 128 − 2·118 = −108, clipped to 0. 128 stays.
    uint8_t s[] = {200, 128, 10};
    ASSERT_TRUE(ApplyVolume(s, 3, AV_SAMPLE_FMT_U8, 512));
    EXPECT_EQ(s[0], 255);
    EXPECT_EQ(s[1], 128);
    EXPECT_EQ(s[2], 0);
  }
  {
    int32_t s[] = {INT32_MAX / 2 + 10, INT32_MIN / 2 - 10};
    ASSERT_TRUE(ApplyVolume(reinterpret_cast<uint8_t*>(s), 2, AV_SAMPLE_FMT_S32, 512));
    EXPECT_EQ(s[0], INT32_MAX);
    EXPECT_EQ(s[1], INT32_MIN);
  }
  {
    // Float samples are doubled; 0.5 reaches 1.0.
    float s[] = {0.5f, -0.25f};
    ASSERT_TRUE(ApplyVolume(reinterpret_cast<uint8_t*>(s), 2, AV_SAMPLE_FMT_FLT, 512));
    EXPECT_FLOAT_EQ(s[0], 1.0f);
    EXPECT_FLOAT_EQ(s[1], -0.5f);
  }
  int16_t planar[2] = {1, 2};
  // A planar format is refused with false.
  EXPECT_FALSE(ApplyVolume(reinterpret_cast<uint8_t*>(planar), 2, AV_SAMPLE_FMT_S16P, 512));
}

// A task whose engine fields the initialisation reads are set by hand.
class InitTask : public TCustomFFmpeg {
 public:
  using TCustomFFmpeg::Faudio_volume;
  using TCustomFFmpeg::Finput_streams;
  using TCustomFFmpeg::InitInputStream;
  using TCustomFFmpeg::transcode_init;
};

// Each row sets a hook or a volume after the output is opened and before setup. Setup must then
// fail with AVERROR(EINVAL) and the row's message, or succeed where the row expects no message.
TEST_F(TranscodeCopyTest, StreamCopyRefusedWhereFramesAreNeeded)
{
  struct Case {
    const char* name;
    std::function<void(InitTask&)> set;
    const char* options;
    const char* want;  // null: accepted
  };
  const Case cases[] = {
      {"preview", [](InitTask& t) { t.SetPostHooks({phPreview}); }, "-c copy",
       "-vcodec copy and PostHooks are incompatible (frames are not decoded)"},
      {"volume before the audio hook",
       [](InitTask& t) {
         // With both volume and the audio hook set, the message names -vol, so the volume is
         // checked before the hook.
         t.Faudio_volume = 512;
         t.FOnAudioHook = [](void*, int64_t, uint8_t*, int, int, int, AVSampleFormat) {};
       },
       "-c copy", "-acodec copy and -vol are incompatible (frames are not decoded)"},
      {"audio hook", [](InitTask& t) { t.FOnAudioHook = [](void*, int64_t, uint8_t*, int, int, int, AVSampleFormat) {}; },
       "-c copy", "-acodec copy and AudioHook are incompatible (frames are not decoded)"},
      {"video hook",
       [](InitTask& t) { t.FOnOutputVideoHook = [](void*, Bitmap&, int, int64_t, bool&, bool&) {}; }, "-c copy",
       "-vcodec copy and VideoHook are incompatible (frames are not decoded)"},
      {"frame hook",
       [](InitTask& t) {
         t.FOnInputFrameHook = [](void*, TAVPicture*, AVPixelFormat, int, int, int, int64_t) {};
       },
       "-c copy", "-vcodec copy and FrameHook are incompatible (frames are not decoded)"},
      {"audio hook with video copy only",
       [](InitTask& t) { t.FOnAudioHook = [](void*, int64_t, uint8_t*, int, int, int, AVSampleFormat) {}; },
       "-an -c:v copy", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir out;
    InitTask task;
    ASSERT_GE(task.OpenInputFile(nullptr, JoinFixture::Clips()[0]), 0) << task.LastErrMsg();
    task.ParseOptions(c.options);
    ASSERT_EQ(task.OpenOutputFile(out.File("out.mkv"), false), 0) << task.LastErrMsg();
    c.set(task);
    const int ret = task.transcode_init();
    if (c.want) {
      EXPECT_EQ(ret, AVERROR(EINVAL));
      EXPECT_EQ(task.LastErrMsg(), c.want);
    } else {
      EXPECT_EQ(ret, 0) << task.LastErrMsg();
    }
    // Releases what setup opened before the next row builds its own task.
    task.Cleanup();
  }
}

// The stream's first pts is moved back by the decoder's delay, has_b_frames pictures at the
// average frame rate, in microseconds.
TEST_F(TranscodeCopyTest, InputStreamStartsBeforeZeroByItsDecoderDelay)
{
  struct Case {
    AVRational rate;
    int bFrames;
    int64_t want;
  };
  // At 25 fps with 2 B-frames: −2 · 40000 = −80000. No delay, or a zero rate, gives 0. At
  // 30000/1001 fps with 1 B-frame: −1001000000 / 30000 ≈ −33366.7, rounded to −33367.
  const Case cases[] = {{{25, 1}, 2, -80000}, {{25, 1}, 0, 0}, {{0, 1}, 2, 0}, {{30000, 1001}, 1, -33367}};
  for (const Case& c : cases) {
    InitTask task;
    ASSERT_GE(task.OpenInputFile(nullptr, JoinFixture::Clips()[0]), 0) << task.LastErrMsg();
    TInputStream& ist = task.Finput_streams[0];
    ist.st->avg_frame_rate = c.rate;
    ist.dec_ctx->has_b_frames = c.bFrames;
    ASSERT_EQ(task.InitInputStream(0), 0) << task.LastErrMsg();
    EXPECT_EQ(ist.pts, c.want) << c.rate.num << "/" << c.rate.den << " " << c.bFrames;
    // Only pts moves back; next_pts stays unset and the stream is marked as starting.
    EXPECT_EQ(ist.next_pts, AV_NOPTS_VALUE);
    EXPECT_EQ(ist.is_start, 1);
    task.Cleanup();
  }
}

TEST_F(TranscodeCopyTest, JoinMappingNamesEverySegmentAndOneOutput)
{
  // Records the log lines written while this object lives, for the mapping check below.
  testing_support::CapturedLog log;
  TempDir out;
  {
    TCustomFFmpeg task;
    SetUpCopyJoin(task, JoinFixture::Clips(), out.File("joined.mkv"));
    task.StartConvert(false);
    EXPECT_FALSE(task.FatalException()) << task.FatalMessage();
  }
  std::vector<std::string> mapping;
  bool inMapping = false;
  for (const auto& line : log.Lines()) {
    // The mapping lines follow this header and each starts with two spaces (the rfind at 0 is a
    // starts-with test). Collection stops at the first line without them.
    if (line.msg == "Stream mapping:")
      inMapping = true;
    else if (inMapping && line.msg.rfind("  ", 0) == 0)
      mapping.push_back(line.msg);
    else if (inMapping)
      break;
  }
  // Every input's stream i maps to output stream #0:i: three segments feeding one output.
  EXPECT_EQ(mapping, (std::vector<std::string>{
                         "  Stream #0:0 -> #0:0 (copy) (Video)",
                         "  Stream #0:1 -> #0:1 (copy) (Audio)",
                         "  Stream #1:0 -> #0:0 (copy) (Video)",
                         "  Stream #1:1 -> #0:1 (copy) (Audio)",
                         "  Stream #2:0 -> #0:0 (copy) (Video)",
                         "  Stream #2:1 -> #0:1 (copy) (Audio)",
                     }));
}

TEST_F(TranscodeCopyTest, FrameLimitCountsEarlierSegments)
{
  testing_support::Watchdog watchdog(60, "frame limit");
  TempDir out;
  const std::string output = out.File("limited.mkv");
  {
    TCustomFFmpeg task;
    for (const std::string& clip : JoinFixture::Clips())
      ASSERT_GE(task.OpenInputFile(nullptr, clip), 0) << task.LastErrMsg();
    // The 15-picture limit counts across the whole join, not per segment.
    task.ParseOptions("-c copy -frames:v 15");
    ASSERT_EQ(task.OpenOutputFile(output, true), 0) << task.LastErrMsg();
    ASSERT_EQ(task.SetupJoin(), 0) << task.LastErrMsg();
    task.StartConvert(false);
    EXPECT_FALSE(task.FatalException()) << task.FatalMessage();
    EXPECT_TRUE(task.Finished());
  }
  // Ten pictures from the first clip, five from the second, none from the third.
  EXPECT_EQ(PacketCount(output, "v:0"), 15);
}

}  // namespace
