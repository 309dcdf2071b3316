// The relays of the tasks' events: each adds the task's index, fills the
// record of its kind under that kind's lock and calls the application's
// handler, on the raising thread or, for the events that drive a window, on
// the main thread. No event lock is held across a hand-off to the main
// thread: the record is copied under the lock and the copy handed off.
//
// Terminate notices go through one ordered queue per encoder, delivered by
// one delivery thread (which hands each to the main thread when asked), so a
// worker never waits for the window when it ends; in a run on the caller's
// thread they are delivered directly, in order, before Start returns.
#include <exception>

#include "binding/FFLog.h"
#include "encoder/Encoder.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"

namespace {

// Counts the event locks held around a handler run on this thread.
class HeldEventLock {
 public:
  explicit HeldEventLock(int& count) : count_(count) { ++count_; }
  ~HeldEventLock() { --count_; }
  HeldEventLock(const HeldEventLock&) = delete;
  HeldEventLock& operator=(const HeldEventLock&) = delete;

 private:
  int& count_;
};

}  // namespace

int& TCustomEncoder::HeldEventLocks()
{
  static thread_local int count = 0;
  return count;
}

// ---------------------------------------------------------------------------
// Handlers

#define ENCODER_HANDLER(Type, Getter, Setter, Field)     \
  TCustomEncoder::Type TCustomEncoder::Getter() const    \
  {                                                      \
    std::lock_guard<std::mutex> guard(FHandlerLock);     \
    return Field;                                        \
  }                                                      \
  void TCustomEncoder::Setter(Type handler)              \
  {                                                      \
    std::lock_guard<std::mutex> guard(FHandlerLock);     \
    Field = std::move(handler);                          \
  }

ENCODER_HANDLER(TAudioHookEvent, OnAudioHook, SetOnAudioHook, FOnAudioHook)
ENCODER_HANDLER(TPreviewBitmapEvent, OnPreviewBitmap, SetOnPreviewBitmap, FOnPreviewBitmap)
ENCODER_HANDLER(TProgressEvent, OnProgress, SetOnProgress, FOnProgress)
ENCODER_HANDLER(TTerminateEvent, OnTerminate, SetOnTerminate, FOnTerminate)
ENCODER_HANDLER(TVideoHookEvent, OnVideoInputHook, SetOnVideoInputHook, FOnInputVideoHook)
ENCODER_HANDLER(TVideoHookEvent, OnVideoOutputHook, SetOnVideoOutputHook, FOnOutputVideoHook)
ENCODER_HANDLER(TFrameHookEvent, OnFrameInputHook, SetOnFrameInputHook, FOnInputFrameHook)
ENCODER_HANDLER(TFrameHookEvent, OnFrameOutputHook, SetOnFrameOutputHook, FOnOutputFrameHook)
#undef ENCODER_HANDLER

TBeforeFindStreamInfoEvent TCustomEncoder::OnBeforeFindStreamInfo() const
{
  std::lock_guard<std::mutex> guard(FHandlerLock);
  return FOnBeforeFindStreamInfo;
}

void TCustomEncoder::SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent handler)
{
  std::lock_guard<std::mutex> guard(FHandlerLock);
  FOnBeforeFindStreamInfo = std::move(handler);
}

int TCustomEncoder::TaskIndexOf(void* sender) const
{
  return FFFmpegList.IndexOf(static_cast<const TCustomFFmpeg*>(sender));
}

// ---------------------------------------------------------------------------
// Relays raised on the worker (or, in a run on the caller's thread, there)

void TCustomEncoder::DoAudioHook(void* sender, int64_t pts, uint8_t* sample, int size, int sampleRate,
                                 int channels, AVSampleFormat sampleFormat)
{
  const TAudioHookEvent handler = OnAudioHook();
  if (!handler)
    return;
  const int taskIndex = TaskIndexOf(sender);
  std::lock_guard<platform::RecursiveMutex> guard(FAudioHookLock);
  HeldEventLock held(HeldEventLocks());
  handler(this, taskIndex, pts, sample, size, sampleRate, channels, sampleFormat);
}

void TCustomEncoder::RelayVideoHook(const TVideoHookEvent& handler, void* sender, Bitmap& bitmap,
                                    int frameNumber, int64_t pts, bool& update, bool& stopHook)
{
  if (!handler)
    return;
  const int taskIndex = TaskIndexOf(sender);
  std::lock_guard<platform::RecursiveMutex> guard(FVideoHookLock);
  HeldEventLock held(HeldEventLocks());
  FVideoHookInfo = {taskIndex, &bitmap, frameNumber, pts, update, stopHook};
  handler(this, &FVideoHookInfo);
  update = FVideoHookInfo.Update;
  stopHook = FVideoHookInfo.StopHook;
}

void TCustomEncoder::DoVideoInputHook(void* sender, Bitmap& bitmap, int frameNumber, int64_t pts,
                                      bool& update, bool& stopHook)
{
  RelayVideoHook(OnVideoInputHook(), sender, bitmap, frameNumber, pts, update, stopHook);
}

void TCustomEncoder::DoVideoOutputHook(void* sender, Bitmap& bitmap, int frameNumber, int64_t pts,
                                       bool& update, bool& stopHook)
{
  RelayVideoHook(OnVideoOutputHook(), sender, bitmap, frameNumber, pts, update, stopHook);
}

void TCustomEncoder::RelayFrameHook(const TFrameHookEvent& handler, void* sender, TAVPicture* picture,
                                    AVPixelFormat pixFmt, int frameNumber, int width, int height,
                                    int64_t pts)
{
  if (!handler)
    return;
  const int taskIndex = TaskIndexOf(sender);
  std::lock_guard<platform::RecursiveMutex> guard(FFrameHookLock);
  HeldEventLock held(HeldEventLocks());
  FFrameHookInfo = {taskIndex, frameNumber, picture, pixFmt, width, height, pts};
  handler(this, &FFrameHookInfo);
}

void TCustomEncoder::DoFrameInputHook(void* sender, TAVPicture* picture, AVPixelFormat pixFmt,
                                      int frameNumber, int width, int height, int64_t pts)
{
  RelayFrameHook(OnFrameInputHook(), sender, picture, pixFmt, frameNumber, width, height, pts);
}

void TCustomEncoder::DoFrameOutputHook(void* sender, TAVPicture* picture, AVPixelFormat pixFmt,
                                       int frameNumber, int width, int height, int64_t pts)
{
  RelayFrameHook(OnFrameOutputHook(), sender, picture, pixFmt, frameNumber, width, height, pts);
}

// ---------------------------------------------------------------------------
// Relays that may go to the main thread

void TCustomEncoder::DoPreviewBitmap(void* sender, Bitmap& bitmap, int frameNumber, int64_t pts)
{
  const TPreviewBitmapEvent handler = OnPreviewBitmap();
  if (!handler)
    return;
  const int taskIndex = TaskIndexOf(sender);
  if (FTriggerEventInMainThread) {
    TPreviewInfo info;
    {
      std::lock_guard<platform::RecursiveMutex> guard(FPreviewLock);
      FPreviewInfo = {taskIndex, &bitmap, frameNumber, pts};
      info = FPreviewInfo;
    }
    platform::CallInMainThread([this, &handler, &info] { handler(this, info); });
    return;
  }
  std::lock_guard<platform::RecursiveMutex> guard(FPreviewLock);
  HeldEventLock held(HeldEventLocks());
  FPreviewInfo = {taskIndex, &bitmap, frameNumber, pts};
  handler(this, FPreviewInfo);
}

void TCustomEncoder::DoProgress(void* sender, int fileIndex, int frameNumber, int fps, float quality,
                                float bitRate, int64_t currentSize, int64_t currentDuration,
                                int64_t totalDuration)
{
  const TProgressEvent handler = OnProgress();
  if (!handler)
    return;
  const TProgressInfo filled{TaskIndexOf(sender), fileIndex,   frameNumber,     fps,          quality,
                             bitRate,             currentSize, currentDuration, totalDuration};
  if (FTriggerEventInMainThread) {
    TProgressInfo info;
    {
      std::lock_guard<platform::RecursiveMutex> guard(FProgressLock);
      FProgressInfo = filled;
      info = FProgressInfo;
    }
    platform::CallInMainThread([this, &handler, &info] { handler(this, &info); });
    return;
  }
  std::lock_guard<platform::RecursiveMutex> guard(FProgressLock);
  HeldEventLock held(HeldEventLocks());
  FProgressInfo = filled;
  handler(this, &FProgressInfo);
}

void TCustomEncoder::DoBeforeFindStreamInfo(void* sender, AVFormatContext* formatContext)
{
  const TBeforeFindStreamInfoEvent handler = OnBeforeFindStreamInfo();
  if (!handler)
    return;
  if (FTriggerEventInMainThread) {
    void* taskSender;
    AVFormatContext* context;
    {
      std::lock_guard<platform::RecursiveMutex> guard(FFindStreamLock);
      FSender = sender;
      FAVFormatContext = formatContext;
      taskSender = FSender;
      context = FAVFormatContext;
    }
    platform::CallInMainThread([&] { handler(taskSender, context); });
    return;
  }
  std::lock_guard<platform::RecursiveMutex> guard(FFindStreamLock);
  HeldEventLock held(HeldEventLocks());
  FSender = sender;
  FAVFormatContext = formatContext;
  handler(FSender, FAVFormatContext);
}

// ---------------------------------------------------------------------------
// Terminate notices

TTerminateInfo TCustomEncoder::FinalNotice()
{
  return TTerminateInfo{-1, true, false, "", ""};
}

void TCustomEncoder::DoTerminate(void* sender)
{
  auto* task = static_cast<TFFmpeg*>(static_cast<TCustomFFmpeg*>(sender));
  const TTerminateInfo info{TaskIndexOf(sender), task->Finished(), task->FatalException(),
                            task->FatalMessage(), task->SavedFileName()};
  bool direct = false;
  {
    auto lock = LockScheduling();
    if (!FWorking) {
      FNotices.Push(info);
      return;
    }
    // Each task is counted once, whichever way its end was raised.
    if (task->FCounted.exchange(true))
      return;
    ++FCompleteTasks;
    // A run on the caller's thread delivers its own notices there, unless
    // notices raised elsewhere (by a stop) are still on their way.
    const bool onStartThread = !FThreadMode && FStartThread == platform::CurrentThreadId();
    direct = onStartThread && FNotices.Idle();
    if (direct)
      FNotices.BeginDirect();
    else
      FNotices.Push(info);
    if (FPendingTasks <= 0) {
      if (FCompleteTasks >= TasksCount() && EndRun()) {
        // Start delivers it once the last task has returned.
        if (onStartThread)
          FFinalDue = true;
        else
          FNotices.Push(FinalNotice());
      }
    } else if (FThreadMode) {
      StartNextTask();
    }
  }
  if (direct)
    DeliverDirect(info);
}

void TCustomEncoder::DeliverTerminate(const TTerminateInfo& info)
{
  try {
    if (!OnTerminate())
      return;
    if (FTriggerEventInMainThread) {
      // Read again there: a handler cleared meanwhile silences the notice.
      platform::CallInMainThread([this, &info] {
        if (const TTerminateEvent handler = OnTerminate())
          handler(this, info);
      });
    } else if (const TTerminateEvent handler = OnTerminate()) {
      handler(this, info);
    }
  } catch (const std::exception& e) {
    // The next notices must still come.
    GlobalLogger()->LogFmt(this, llError, "OnTerminate: %s", e.what());
  } catch (...) {
    GlobalLogger()->Log(this, llError, "OnTerminate: Unknown exception");
  }
}

void TCustomEncoder::DeliverDirect(const TTerminateInfo& info)
{
  struct EndDirect {
    TNoticeQueue& queue;
    ~EndDirect() { queue.EndDirect(); }
  } end{FNotices};
  try {
    if (const TTerminateEvent handler = OnTerminate())
      handler(this, info);
  } catch (const std::exception& e) {
    GlobalLogger()->LogFmt(this, llError, "OnTerminate: %s", e.what());
  } catch (...) {
    GlobalLogger()->Log(this, llError, "OnTerminate: Unknown exception");
  }
}

void TCustomEncoder::TNoticeQueue::Push(const TTerminateInfo& info)
{
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FStopping)
      return;
    FItems.push_back(info);
    if (!FThread) {
      FThreadEnded = std::make_shared<std::atomic<bool>>(false);
      FThread = std::make_unique<platform::Thread>([this, ended = FThreadEnded] {
        Run();
        *ended = true;
      });
      FThread->Start();
    }
  }
  FChanged.notify_all();
}

bool TCustomEncoder::TNoticeQueue::Idle()
{
  std::lock_guard<std::mutex> guard(FLock);
  return FItems.empty() && FDelivering == 0 && FDirect == 0;
}

void TCustomEncoder::TNoticeQueue::BeginDirect()
{
  std::lock_guard<std::mutex> guard(FLock);
  ++FDirect;
}

void TCustomEncoder::TNoticeQueue::EndDirect()
{
  {
    std::lock_guard<std::mutex> guard(FLock);
    --FDirect;
  }
  FChanged.notify_all();
}

void TCustomEncoder::TNoticeQueue::Run()
{
  for (;;) {
    TTerminateInfo info;
    {
      std::unique_lock<std::mutex> guard(FLock);
      FChanged.wait(guard, [this] { return FStopping || (!FItems.empty() && FDirect == 0); });
      if (FStopping)
        return;
      info = FItems.front();
      FItems.pop_front();
      ++FDelivering;
    }
    FOwner.DeliverTerminate(info);
    {
      std::lock_guard<std::mutex> guard(FLock);
      --FDelivering;
    }
    FChanged.notify_all();
  }
}

void TCustomEncoder::TNoticeQueue::Shutdown()
{
  std::unique_ptr<platform::Thread> thread;
  std::shared_ptr<std::atomic<bool>> ended;
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStopping = true;
    FItems.clear();
    thread = std::move(FThread);
    ended = FThreadEnded;
  }
  FChanged.notify_all();
  if (!thread || thread->IsCurrent())
    return;
  // The thread may be waiting for this (main) thread to run a notice.
  if (platform::HasMainThread() && platform::IsMainThread())
    platform::WaitDraining([&ended] { return ended->load(); });
  thread->Join();
}
