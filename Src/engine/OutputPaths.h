// The decisions of the audio and video output paths, as plain functions so
// they can be checked case by case without media, and the measures of the
// output that the paths share with the loop.
#pragma once

#include <cstdint>

#include "ffmpeg/FFmpegApi.h"

struct TOutputFile;
struct TSharedEncoder;

// ---- The output -----------------------------------------------------------

// The output's "-fs" is reached: the loop stops reading for it, and a join's
// fill of pictures or silence stops there.
bool OutputSizeReached(const TOutputFile& of);

// ---- Audio ----------------------------------------------------------------

enum TAudioSyncAction { asNone, asDrop, asSilence, asCompensate };

struct TAudioSyncInput {
  int Method = 0;                // "async"
  float DriftThreshold = 0.1f;   // "adrift_threshold", seconds
  bool IsStart = false;          // no sample of the stream was placed yet
  double Delta = 0;              // samples at the encoder's rate; > 0: audio lags
  int EncoderRate = 0;
  int DecoderRate = 0;
  int FrameSamples = 0;          // samples of the frame at hand
};

struct TAudioSyncDecision {
  TAudioSyncAction Action = asNone;
  // asDrop, asSilence: samples at the decoder's rate; asCompensate: the
  // compensation in samples.
  int Samples = 0;
  bool ClearStart = false;  // the start is over
};

TAudioSyncDecision DecideAudioSync(const TAudioSyncInput& in);

// Samples of the current frame the queue may hand to an encoder of
// frameSize samples per frame: 0 until a whole frame is queued. Encoders
// without a frame size (PCM) take whatever is queued.
int AudioFrameToSend(int queued, int frameSize);

// The end of an encoded audio stream in microseconds of output time: the
// samples sent plus those queued, at the encoder's rate. 0 before the
// encoder is open.
int64_t AudioEndTime(const TSharedEncoder& shared);

// ---- Video ----------------------------------------------------------------

// "vsync" -1 (automatic) resolved for a muxer with these AVFMT_ flags.
int ResolveVideoSyncMethod(int method, int muxerFlags);

struct TVideoSyncDecision {
  int Frames = 1;          // output frames the picture becomes (0: dropped)
  int64_t SyncOpts = 0;    // the output position afterwards, before the frames
};

// A picture whose end lies more than this before the output position is
// dropped (in encoder ticks).
constexpr double VideoSyncDropBelow = -1.1;
// Join mode keeps pictures on the output's frame grid, so that each segment
// starts within one output frame of its time: a picture that ends before the
// next output frame begins is dropped. At a constant rate an output frame
// shows the picture that covers most of it, so one that covers less than
// half is dropped: a faster input's last picture takes no frame past its end.
constexpr double JoinVideoSyncDropBelow = 0.001;
constexpr double JoinConstantRateDropBelow = 0.5;

// syncIpts: the picture's time in encoder ticks; syncOpts: the output
// position; duration: one input frame in encoder ticks; dropBelow: see above.
TVideoSyncDecision DecideVideoSync(int method, double syncIpts, int64_t syncOpts, double duration,
                                   double dropBelow = VideoSyncDropBelow);
