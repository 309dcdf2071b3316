// The decisions of the output paths, case by case: audio sync (silence, drop,
// stretch), the framing of the audio queue, and video frame-rate sync (also
// the join's stricter one).
#include <gtest/gtest.h>

#include <vector>

#include "engine/OutputPaths.h"

namespace {

// One row of the audio sync table: the inputs handed to DecideAudioSync and the action, sample
// count and ClearStart flag expected back. Delta is the gap in samples at the encoder's rate;
// positive means the sound is behind, negative means it is ahead.
struct AudioSyncCase {
  const char* Name;
  int Method;
  bool IsStart;
  double Delta;
  int EncRate;
  int DecRate;
  int FrameSamples;
  TAudioSyncAction Action;
  int Samples;
  bool ClearStart;
};

TEST(AudioSync, DecisionTable)
{
  // The rows with DecRate 22050 check the rescale: 88200 samples at 44100 are 2 s, which at 22050
  // are 44100 samples of silence. In the "700 behind" row a Delta of 700.9 yields 700, so the
  // fraction is cut off. Only methods 100 and 1000 give asCompensate, bounded by the method's
  // value: 1000 behind with 100 stretches by 100.
  const AudioSyncCase cases[] = {
      {"no sync method: a gap of 2 s is kept as silence", 0, false, 88200, 44100, 44100, 1152, asSilence, 88200,
       true},
      {"no sync method: a gap at the decoder's rate", 0, false, 88200, 44100, 22050, 1152, asSilence, 44100, true},
      {"no sync method: jitter under the threshold is no gap", 0, false, 4000, 44100, 44100, 1152, asNone, 0, false},
      {"no sync method: sound ahead is never dropped", 0, false, -88200, 44100, 44100, 1152, asNone, 0, false},
      {"no sync method: nor at the start", 0, true, -200, 44100, 44100, 1152, asNone, 0, false},
      {"2 s behind: silence once", 1, false, 88200, 44100, 44100, 1152, asSilence, 88200, true},
      {"silence at the decoder's rate", 1, false, 88200, 44100, 22050, 1152, asSilence, 44100, true},
      {"30 samples: nothing", 1, true, 30, 44100, 44100, 1152, asNone, 0, false},
      {"-30 samples: nothing", 2, true, -30, 44100, 44100, 1152, asNone, 0, false},
      {"start: 60 behind gives silence", 1, true, 60, 44100, 44100, 1152, asSilence, 60, true},
      {"start: 60 ahead drops", 1, true, -60, 44100, 44100, 1152, asDrop, 60, true},
      {"later: 60 ahead is under the threshold", 1, false, -60, 44100, 44100, 1152, asNone, 0, false},
      {"ahead by more than the frame drops it whole", 1, false, -10000, 44100, 44100, 1152, asDrop, 1152,
       false},
      {"async 100, 1000 behind: stretch by 100", 100, false, 1000, 44100, 44100, 1152, asCompensate, 100,
       false},
      {"async 100, 1000 ahead: stretch by -100", 100, false, -1000, 44100, 44100, 1152, asCompensate, -100,
       false},
      {"async 1000, 700 behind: stretch by 700", 1000, false, 700.9, 44100, 44100, 1152, asCompensate, 700,
       false},
      {"async 1 never stretches", 1, false, 1000, 44100, 44100, 1152, asNone, 0, false},
      {"at the start async 100 inserts instead", 100, true, 1000, 44100, 44100, 1152, asSilence, 1000, true},
  };
  // Only the fields a row sets are filled in. DriftThreshold keeps TAudioSyncInput's default, so
  // these rows also fix how that default treats a 4000-sample jitter and a 60-sample gap after the
  // start.
  for (const AudioSyncCase& c : cases) {
    TAudioSyncInput in;
    in.Method = c.Method;
    in.IsStart = c.IsStart;
    in.Delta = c.Delta;
    in.EncoderRate = c.EncRate;
    in.DecoderRate = c.DecRate;
    in.FrameSamples = c.FrameSamples;
    const TAudioSyncDecision d = DecideAudioSync(in);
    EXPECT_EQ(d.Action, c.Action) << c.Name;
    EXPECT_EQ(d.Samples, c.Samples) << c.Name;
    EXPECT_EQ(d.ClearStart, c.ClearStart) << c.Name;
  }
}

TEST(AudioSync, DriftThresholdIsInSecondsOfTheEncoderRate)
{
  TAudioSyncInput in;
  in.Method = 1;
  // A threshold of 0.1 s at 48000 Hz is 4800 samples. So 4700 stays below it, and 4900 is filled
  // with exactly 4900 samples of silence.
  in.DriftThreshold = 0.1f;
  in.EncoderRate = 48000;
  in.DecoderRate = 48000;
  in.FrameSamples = 1024;
  in.Delta = 4700;  // under 4800
  EXPECT_EQ(DecideAudioSync(in).Action, asNone);
  in.Delta = 4900;
  EXPECT_EQ(DecideAudioSync(in).Action, asSilence);
  EXPECT_EQ(DecideAudioSync(in).Samples, 4900);
}

// 1152-sample input frames (mp3, mp2) into a 1024-sample encoder (aac).
TEST(AudioFraming, InputFramesOf1152IntoEncoderFramesOf1024)
{
  // queued holds the samples waiting for the encoder. Each pass adds one 1152-sample input frame,
  // then takes 1024-sample packets for as long as AudioFrameToSend returns one.
  int queued = 0;
  std::vector<int> packets;
  std::vector<int> left;
  for (int frame = 0; frame < 8; ++frame) {
    queued += 1152;
    int made = 0;
    int n;
    while ((n = AudioFrameToSend(queued, 1024)) > 0) {
      EXPECT_EQ(n, 1024);
      queued -= n;
      ++made;
    }
    packets.push_back(made);
    left.push_back(queued);
  }
  // Each input frame leaves 128 more samples behind. After eight frames, 8 * 1152 = 9216 = 9 *
  // 1024, so the eighth frame yields two packets and nothing is left over.
  EXPECT_EQ(packets, (std::vector<int>{1, 1, 1, 1, 1, 1, 1, 2}));
  EXPECT_EQ(left, (std::vector<int>{128, 256, 384, 512, 640, 768, 896, 0}));
}

TEST(AudioFraming, EncodersWithoutAFrameSizeTakeEverything)
{
  // A frame size of 0 or 1 sends everything that is queued, even nothing. Otherwise one whole
  // frame goes at a time: none while fewer than a frame's samples wait, and only one frame of 1152
  // out of 5000.
  EXPECT_EQ(AudioFrameToSend(1152, 0), 1152);
  EXPECT_EQ(AudioFrameToSend(7, 1), 7);
  EXPECT_EQ(AudioFrameToSend(0, 0), 0);
  EXPECT_EQ(AudioFrameToSend(1023, 1024), 0);
  EXPECT_EQ(AudioFrameToSend(5000, 1152), 1152);
}

TEST(VideoSync, AutomaticMethodFollowsTheMuxer)
{
  // With -1 the method is picked from the muxer flags. No flags give 1, AVFMT_VARIABLE_FPS gives
  // 2, and AVFMT_VARIABLE_FPS together with AVFMT_NOTIMESTAMPS gives 0. Any other method is
  // returned as it is.
  EXPECT_EQ(ResolveVideoSyncMethod(-1, 0), 1);
  EXPECT_EQ(ResolveVideoSyncMethod(-1, AVFMT_VARIABLE_FPS), 2);
  EXPECT_EQ(ResolveVideoSyncMethod(-1, AVFMT_VARIABLE_FPS | AVFMT_NOTIMESTAMPS), 0);
  EXPECT_EQ(ResolveVideoSyncMethod(-1, AVFMT_NOTIMESTAMPS), 1);
  EXPECT_EQ(ResolveVideoSyncMethod(0, 0), 0);
  EXPECT_EQ(ResolveVideoSyncMethod(2, 0), 2);
}

// Vdelta is the input position minus the output position, in encoder ticks. SyncOpts is the output
// position expected after the decision.
struct VideoSyncCase {
  const char* Name;
  int Method;
  double Vdelta;  // with syncOpts 10 and duration 0
  int Frames;
  int64_t SyncOpts;
};

TEST(VideoSync, DecisionTable)
{
  // In the cfr rows, -1.5 drops the picture, -1.0 still keeps one frame, and a picture ahead gets
  // the rounded gap as its count, so 2.6 gives 3. The vfr rows never duplicate: they drop when
  // behind, otherwise they move the position to the rounded input time (10.8 to 11), except at
  // 10.5 where it stays 10. Passthrough puts its single frame at the rounded input time: 7 for
  // 7.0, 14 for 14.4.
  const VideoSyncCase cases[] = {
      {"cfr: -1.5 drops", 1, -1.5, 0, 10},
      {"cfr: -1.0 keeps one", 1, -1.0, 1, 10},
      {"cfr: 0.9 one frame", 1, 0.9, 1, 10},
      {"cfr: 1.1 one frame", 1, 1.1, 1, 10},
      {"cfr: 2.6 three frames", 1, 2.6, 3, 10},
      {"cfr: 2.5 two frames (ties to even)", 1, 2.5, 2, 10},
      {"vfr: -0.7 drops", 2, -0.7, 0, 10},
      {"vfr: -1.2 drops", 2, -1.2, 0, 10},
      {"vfr: 0.5 one frame, position kept", 2, 0.5, 1, 10},
      {"vfr: 0.8 moves the position", 2, 0.8, 1, 11},
      {"vfr: 5.0 moves, never duplicates", 2, 5.0, 1, 15},
      {"passthrough: always one at the input time", 0, -3.0, 1, 7},
      {"passthrough: ahead", 0, 4.4, 1, 14},
  };
  for (const VideoSyncCase& c : cases) {
    // The input time is 10 + Vdelta against an output position of 10, with a duration of 0.
    const TVideoSyncDecision d = DecideVideoSync(c.Method, 10 + c.Vdelta, 10, 0);
    EXPECT_EQ(d.Frames, c.Frames) << c.Name;
    EXPECT_EQ(d.SyncOpts, c.SyncOpts) << c.Name;
  }
}

TEST(VideoSync, TenFramesAtTenPerSecondBecomeThirtyAtThirty)
{
  // Input frame k at k/10 s, encoder ticks of 1/30 s, one input frame = 3 ticks.
  int64_t syncOpts = 0;
  int frames = 0;
  int dups = 0;
  for (int k = 0; k < 10; ++k) {
    // Each decision's first frame index plus its frame count becomes the next output position. At
    // 3 ticks per picture, every picture gives three frames, two of them duplicates.
    const TVideoSyncDecision d = DecideVideoSync(1, k * 3.0, syncOpts, 3.0);
    syncOpts = d.SyncOpts + d.Frames;
    frames += d.Frames;
    dups += d.Frames > 1 ? d.Frames - 1 : 0;
  }
  EXPECT_EQ(frames, 30);
  EXPECT_EQ(dups, 20);
}

TEST(VideoSync, TwentyFivePerSecondAtFiveDrops)
{
  int64_t syncOpts = 0;
  int frames = 0;
  int drops = 0;
  for (int k = 0; k < 25; ++k) {
    // 25 fps into 1/5 s ticks: one input frame is 0.2 ticks.
    const TVideoSyncDecision d = DecideVideoSync(1, k * 0.2, syncOpts, 0.2);
    syncOpts = d.SyncOpts + d.Frames;
    frames += d.Frames;
    drops += d.Frames == 0;
  }
  // The output may run up to 1.1 ticks ahead before a picture is dropped.
  EXPECT_EQ(frames, 7);
  EXPECT_EQ(drops, 18);
}

TEST(VideoSync, JoinDropsAPictureThatEndsBeforeTheNextOutputFrame)
{
  // A picture ending 0.1 ticks before the output position.
  EXPECT_EQ(DecideVideoSync(1, 9.4, 10, 0.5).Frames, 1);
  EXPECT_EQ(DecideVideoSync(1, 9.4, 10, 0.5, JoinVideoSyncDropBelow).Frames, 0);
  EXPECT_EQ(DecideVideoSync(1, 9.6, 10, 0.5, JoinVideoSyncDropBelow).Frames, 1);
}

TEST(VideoSync, AtAConstantRateAJoinDropsAPictureThatCoversLessThanHalfAFrame)
{
  // Starting at 9.9, the picture covers only 10 to 10.4 of the frame at 10, less than half, so it
  // is dropped. Starting at 10.1 it is kept.
  EXPECT_EQ(DecideVideoSync(1, 9.9, 10, 0.5, JoinConstantRateDropBelow).Frames, 0);
  EXPECT_EQ(DecideVideoSync(1, 10.1, 10, 0.5, JoinConstantRateDropBelow).Frames, 1);
}

TEST(VideoSync, JoinKeepsTheOutputWithinOneFrameOfThePictures)
{
  // 25 pictures a second into 10, 24 and 30 output frames a second: each
  // output frame shows a picture that has begun less than one output frame
  // later and has not ended yet.
  for (const double dropBelow : {JoinVideoSyncDropBelow, JoinConstantRateDropBelow}) {
    for (double rate : {10.0, 24.0, 30.0}) {
      // For example, at 24 output frames a second one picture lasts 0.96 ticks.
      const double duration = rate / 25;  // one picture in output ticks
      int64_t syncOpts = 0;
      for (int k = 0; k < 100; ++k) {
        const double at = k * duration;
        const TVideoSyncDecision d = DecideVideoSync(1, at, syncOpts, duration, dropBelow);
        // Every frame a decision emits, counting from its SyncOpts, must come after at - 1 and
        // before the picture ends at at + duration.
        for (int64_t frame = d.SyncOpts; frame < d.SyncOpts + d.Frames; ++frame) {
          EXPECT_GT(double(frame), at - 1) << rate << " picture " << k;
          EXPECT_LT(double(frame), at + duration) << rate << " picture " << k;
        }
        syncOpts = d.SyncOpts + d.Frames;
      }
    }
  }
}

}  // namespace
