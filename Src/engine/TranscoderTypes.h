// What the transcoder's callers and steps share beside the class: its
// exception, the worker's priority, the post hooks and their state, the
// event types, the locks every transcoder takes and the open-codec registry.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <string>

#include "binding/Base.h"
#include "ffmpeg/FFmpegApi.h"
#include "picture/Bitmap.h"
#include "picture/FormatConverter.h"
#include "picture/Picture.h"
#include "platform/Threads.h"

class TPreviewer;
struct TInputStream;
struct TOutputStream;

// The engine's exception, the one way a step outside the class fails: its
// text, and a code for a failure that a step reporting by result returns.
class FFmpegException : public Exception {
 public:
  // code 0: the failure ends what it runs in (the run, or an opening, which
  // passes it on); negative (an AVERROR code or -1): the nearest step that
  // reports by result returns it, its text left in LastErrMsg.
  explicit FFmpegException(const std::string& msg, int code = 0) : Exception(msg), code_(code) {}
  int Code() const { return code_; }
  // One whose text the transcoder stored as LastErrMsg and logged already:
  // no boundary tells it again.
  static FFmpegException Told(const std::string& msg, int code = 0)
  {
    FFmpegException e(msg, code);
    e.told_ = true;
    return e;
  }
  bool Told() const { return told_; }

 private:
  int code_;
  bool told_ = false;
};

// Priority of a task's worker, from idle to time-critical.
enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

enum TPostHook { phPreview, phBitmap, phHBITMAP };

// A set of TPostHook, one bit each (bit 0 phPreview).
class TPostHooks {
 public:
  constexpr TPostHooks() = default;
  constexpr TPostHooks(std::initializer_list<TPostHook> hooks)
  {
    for (TPostHook h : hooks)
      bits_ = static_cast<uint8_t>(bits_ | (1u << h));
  }
  constexpr bool Has(TPostHook h) const { return bits_ & (1u << h); }
  constexpr TPostHooks With(TPostHook h) const { return FromBits(bits_ | (1u << h)); }
  constexpr TPostHooks Without(TPostHook h) const { return FromBits(bits_ & ~(1u << h)); }
  constexpr uint8_t Bits() const { return bits_; }
  constexpr bool operator==(const TPostHooks&) const = default;

 private:
  static constexpr TPostHooks FromBits(unsigned bits)
  {
    TPostHooks h;
    h.bits_ = static_cast<uint8_t>(bits);
    return h;
  }
  uint8_t bits_ = 0;
};

// The output picture post-processing state.
struct TPostHookContext {
  TPostHookContext();
  ~TPostHookContext();
  std::unique_ptr<TFormatConverter> Converter;
  std::unique_ptr<TPreviewer> Previewer;  // made on first use by the post-hook step
  int64_t preview_last_time = 0;
  int64_t preview_cur_time = 0;
};

// Frees the context's preview window (outside PostHookLock) and clears its
// times; the converter stays.
void ResetPostHookContext(TPostHookContext& context);

using TNotifyEvent = std::function<void(void* sender)>;
using TAudioHookEvent = std::function<void(void* sender, int64_t pts, uint8_t* sample, int size,
                                           int sampleRate, int channels, AVSampleFormat sampleFormat)>;
using TVideoHookEvent = std::function<void(void* sender, Bitmap& bitmap, int frameNumber, int64_t pts,
                                           bool& update, bool& stopHook)>;
using TFrameHookEvent = std::function<void(void* sender, TAVPicture* picture, AVPixelFormat pixFmt,
                                           int frameNumber, int width, int height, int64_t pts)>;
using TPreviewBitmapEvent =
    std::function<void(void* sender, Bitmap& bitmap, int frameNumber, int64_t pts)>;
using TProgressEvent =
    std::function<void(void* sender, int fileIndex, int frameNumber, int fps, float quality,
                       float bitRate, int64_t currentSize, int64_t currentDuration,
                       int64_t totalDuration)>;

// After a stop, a write still goes on for this long (microseconds) from the
// stop or from its own start, whichever is later, so the task can drain and
// write its trailer; a write that waits longer (a pipe nobody reads) is
// given up, so a stop ends the run within a second.
constexpr int64_t StopWriteGrace = 500000;
// A read or write the system holds on this long (microseconds) after the
// run broke it off is named in the log.
constexpr int64_t HeldCallWarning = 1000000;

// Guards the post hooks of every transcoder.
platform::RecursiveMutex& PostHookLock();
// Guards the open-codec registries of every transcoder. Every task needs
// it, so no thread waits on another while it holds it: it guards the lists
// alone, and the codecs are opened and freed outside it (a codec logs as it
// closes, and a line may wait for the main thread, whose handler may wait
// for another task).
platform::RecursiveMutex& OpenCodecLock();

// The open-codec registry of a transcoder: the streams whose encoders
// (FEncoderList) or decoders (FDecoderList) are open, under OpenCodecLock.
void RegisterOpenCodec(std::list<TOutputStream*>& list, TOutputStream* stream);
void RegisterOpenCodec(std::list<TInputStream*>& list, TInputStream* stream);
void UnregisterOpenCodec(std::list<TOutputStream*>& list, TOutputStream* stream);
void UnregisterOpenCodec(std::list<TInputStream*>& list, TInputStream* stream);
// Frees the codecs of the streams listed, and empties the list.
void CloseAllEncoders(std::list<TOutputStream*>& list);
void CloseAllDecoders(std::list<TInputStream*>& list);
