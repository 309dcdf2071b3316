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
//
// Each relay runs as a frame of the component and runs the handler outside
// it (TLife): a handler may destroy the component, and a relay back from one
// that did returns at once. The event locks and records are the TLife's.
#include <deque>
#include <exception>

#include "binding/FFLog.h"
#include "encoder/Encoder.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"

namespace {

// Counts the event locks held around a handler run on this thread; the
// other tasks' relays may need them, so its lines are not waited for.
class HeldEventLock {
 public:
  explicit HeldEventLock(int& count) : count_(count) { ++count_; }
  ~HeldEventLock() { --count_; }
  HeldEventLock(const HeldEventLock&) = delete;
  HeldEventLock& operator=(const HeldEventLock&) = delete;

 private:
  int& count_;
  const TLogHold hold_;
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
// Running handlers

bool TCustomEncoder::UnderEventLock(platform::RecursiveMutex& lock, const std::function<bool(TLife&)>& body)
{
  TLife& life = *FLife;  // kept by the relay's frame
  std::unique_lock<platform::RecursiveMutex> guard(lock, std::defer_lock);
  if (!life.Outside([&guard] { guard.lock(); }))
    return false;
  HeldEventLock held(HeldEventLocks());
  return body(life);
}

bool TCustomEncoder::InMainThread(const std::function<void(TLife&)>& call)
{
  const std::weak_ptr<TLife> life = FLife;
  return FLife->Outside([&life, &call] {
    platform::CallInMainThread([&life, &call] {
      if (const TLife::Frame frame(life); frame)
        call(frame.Life());
    });
  });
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
  UnderEventLock(FLife->AudioHookLock, [&](TLife& life) {
    return life.Outside([&] { handler(this, taskIndex, pts, sample, size, sampleRate, channels, sampleFormat); });
  });
}

void TCustomEncoder::RelayVideoHook(const TVideoHookEvent& handler, void* sender, Bitmap& bitmap,
                                    int frameNumber, int64_t pts, bool& update, bool& stopHook)
{
  if (!handler)
    return;
  const int taskIndex = TaskIndexOf(sender);
  UnderEventLock(FLife->VideoHookLock, [&](TLife& life) {
    life.VideoHookInfo = {taskIndex, &bitmap, frameNumber, pts, update, stopHook};
    if (!life.Outside([&] { handler(this, &life.VideoHookInfo); }))
      return false;
    update = life.VideoHookInfo.Update;
    stopHook = life.VideoHookInfo.StopHook;
    return true;
  });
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
  UnderEventLock(FLife->FrameHookLock, [&](TLife& life) {
    life.FrameHookInfo = {taskIndex, frameNumber, picture, pixFmt, width, height, pts};
    return life.Outside([&] { handler(this, &life.FrameHookInfo); });
  });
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
    if (!UnderEventLock(FLife->PreviewLock, [&](TLife& life) {
          life.PreviewInfo = {taskIndex, &bitmap, frameNumber, pts};
          info = life.PreviewInfo;
          return true;
        }))
      return;
    InMainThread([&](TLife& life) { life.Outside([&] { handler(this, info); }); });
    return;
  }
  UnderEventLock(FLife->PreviewLock, [&](TLife& life) {
    life.PreviewInfo = {taskIndex, &bitmap, frameNumber, pts};
    return life.Outside([&] { handler(this, life.PreviewInfo); });
  });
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
    if (!UnderEventLock(FLife->ProgressLock, [&](TLife& life) {
          life.ProgressInfo = filled;
          info = life.ProgressInfo;
          return true;
        }))
      return;
    InMainThread([&](TLife& life) { life.Outside([&] { handler(this, &info); }); });
    return;
  }
  UnderEventLock(FLife->ProgressLock, [&](TLife& life) {
    life.ProgressInfo = filled;
    return life.Outside([&] { handler(this, &life.ProgressInfo); });
  });
}

void TCustomEncoder::DoBeforeFindStreamInfo(void* sender, AVFormatContext* formatContext)
{
  const TBeforeFindStreamInfoEvent handler = OnBeforeFindStreamInfo();
  if (!handler)
    return;
  if (FTriggerEventInMainThread) {
    void* taskSender = nullptr;
    AVFormatContext* context = nullptr;
    if (!UnderEventLock(FLife->FindStreamLock, [&](TLife& life) {
          life.Sender = sender;
          life.FormatContext = formatContext;
          taskSender = life.Sender;
          context = life.FormatContext;
          return true;
        }))
      return;
    InMainThread([&](TLife& life) { life.Outside([&] { handler(taskSender, context); }); });
    return;
  }
  UnderEventLock(FLife->FindStreamLock, [&](TLife& life) {
    life.Sender = sender;
    life.FormatContext = formatContext;
    return life.Outside([&] { handler(life.Sender, life.FormatContext); });
  });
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
  std::optional<TNoticeQueue::TDirect> direct;
  {
    auto lock = LockScheduling();
    if (!lock)
      return;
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
    if (onStartThread && FNotices.Idle())
      direct.emplace(FNotices);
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
    DeliverDirect(info, std::move(*direct));
}

void TCustomEncoder::DeliverTerminate(const TTerminateInfo& info)
{
  try {
    if (!OnTerminate())
      return;
    if (FTriggerEventInMainThread) {
      // Read again there: a handler cleared meanwhile silences the notice.
      InMainThread([this, &info](TLife& life) {
        if (const TTerminateEvent handler = OnTerminate())
          life.Outside([&] { handler(this, info); });
      });
    } else if (const TTerminateEvent handler = OnTerminate()) {
      CallTerminateHandler(handler, info);
    }
  } catch (const std::exception& e) {
    // The next notices must still come.
    GlobalLogger()->LogFmt(this, llError, "OnTerminate: %s", e.what());
  } catch (...) {
    GlobalLogger()->Log(this, llError, "OnTerminate: Unknown exception");
  }
}

void TCustomEncoder::CallTerminateHandler(const TTerminateEvent& handler, const TTerminateInfo& info)
{
  FLife->Outside([&] {
    // Lines handed off without a wait (a worker's, under a lock) come first.
    TFFLogger::AwaitQueuedLines();
    handler(this, info);
  });
}

void TCustomEncoder::DeliverDirect(const TTerminateInfo& info, [[maybe_unused]] TNoticeQueue::TDirect direct)
{
  // direct ends the delivery when this returns, also once the component went.
  try {
    if (const TTerminateEvent handler = OnTerminate())
      CallTerminateHandler(handler, info);
  } catch (const std::exception& e) {
    GlobalLogger()->LogFmt(this, llError, "OnTerminate: %s", e.what());
  } catch (...) {
    GlobalLogger()->Log(this, llError, "OnTerminate: Unknown exception");
  }
}

// The queue's state, shared with its delivery thread.
struct TCustomEncoder::TNoticeQueue::State {
  TCustomEncoder* owner;
  std::weak_ptr<TLife> life;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<TTerminateInfo> items;
  int delivering = 0;
  int direct = 0;
  bool stopping = false;
  bool abandoned = false;  // the thread ends by itself and drops its object
  bool ended = false;      // the thread has left its loop
  std::unique_ptr<platform::Thread> thread;
};

TCustomEncoder::TNoticeQueue::TNoticeQueue(TCustomEncoder& owner, const std::shared_ptr<TLife>& life)
    : FState(std::make_shared<State>())
{
  FState->owner = &owner;
  FState->life = life;
}

void TCustomEncoder::TNoticeQueue::Push(const TTerminateInfo& info)
{
  State& s = *FState;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.stopping)
      return;
    s.items.push_back(info);
    if (!s.thread) {
      s.thread = std::make_unique<platform::Thread>([state = FState] { Run(state); });
      s.thread->Start();
    }
  }
  s.changed.notify_all();
}

bool TCustomEncoder::TNoticeQueue::Idle()
{
  std::lock_guard<std::mutex> guard(FState->lock);
  return FState->items.empty() && FState->delivering == 0 && FState->direct == 0;
}

TCustomEncoder::TNoticeQueue::TDirect::TDirect(TNoticeQueue& queue) : FState(queue.FState)
{
  std::lock_guard<std::mutex> guard(FState->lock);
  ++FState->direct;
}

TCustomEncoder::TNoticeQueue::TDirect::~TDirect()
{
  if (!FState)
    return;
  {
    std::lock_guard<std::mutex> guard(FState->lock);
    --FState->direct;
  }
  FState->changed.notify_all();
}

void TCustomEncoder::TNoticeQueue::Run(const std::shared_ptr<State>& state)
{
  State& s = *state;
  for (;;) {
    TTerminateInfo info;
    {
      std::unique_lock<std::mutex> guard(s.lock);
      s.changed.wait(guard, [&s] { return s.stopping || (!s.items.empty() && s.direct == 0); });
      if (s.stopping)
        break;
      info = s.items.front();
      s.items.pop_front();
      ++s.delivering;
    }
    if (const TLife::Frame frame(s.life); frame)
      s.owner->DeliverTerminate(info);
    {
      std::lock_guard<std::mutex> guard(s.lock);
      --s.delivering;
    }
    s.changed.notify_all();
  }
  std::unique_ptr<platform::Thread> self;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.ended = true;
    if (s.abandoned)
      self = std::move(s.thread);  // dropped here: a thread may drop its own object
  }
  s.changed.notify_all();
}

void TCustomEncoder::TNoticeQueue::Shutdown()
{
  State& s = *FState;
  std::unique_ptr<platform::Thread> thread;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.abandoned)
      return;
    s.stopping = true;
    s.items.clear();
    if (s.thread && s.thread->IsCurrent()) {
      s.abandoned = true;  // it cannot join itself
      return;
    }
    thread = std::move(s.thread);
  }
  s.changed.notify_all();
  if (!thread)
    return;
  // The thread may be waiting for this (main) thread to run a notice.
  if (platform::HasMainThread() && platform::IsMainThread()) {
    platform::WaitDraining([&s] {
      std::lock_guard<std::mutex> guard(s.lock);
      return s.ended;
    });
  }
  thread->Join();
}

void TCustomEncoder::TNoticeQueue::Abandon()
{
  State& s = *FState;
  std::unique_ptr<platform::Thread> thread;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.stopping = true;
    s.items.clear();
    s.abandoned = true;
    if (s.ended)
      thread = std::move(s.thread);  // joined here: it has left its loop
  }
  s.changed.notify_all();
}
