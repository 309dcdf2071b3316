// What outlives the encoder component while a thread is still on its way out
// of its code, and which threads are in that code: a handler may destroy the
// component (see TCustomEncoder::TLife in Encoder.h).
#include <algorithm>
#include <exception>

#include "binding/FFLog.h"
#include "encoder/Encoder.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"

TCustomEncoder::TLife::Presence* TCustomEncoder::TLife::Find(uint64_t thread)
{
  for (Presence& p : FPresent) {
    if (p.thread == thread)
      return &p;
  }
  return nullptr;
}

bool TCustomEncoder::TLife::Enter()
{
  const uint64_t self = platform::CurrentThreadId();
  std::lock_guard<std::mutex> guard(FLock);
  if (FGone)
    return false;
  if (Presence* p = Find(self)) {
    ++p->frames;
    ++p->inside;
  } else {
    FPresent.push_back({self, 1, 1});
  }
  ++TLogHold::Count();  // Close waits for this thread while it is inside
  return true;
}

void TCustomEncoder::TLife::Leave()
{
  const uint64_t self = platform::CurrentThreadId();
  {
    std::lock_guard<std::mutex> guard(FLock);
    Presence* p = Find(self);
    if (!p)
      return;
    --p->frames;
    if (p->inside > 0) {
      --p->inside;
      --TLogHold::Count();
    }
    if (p->frames <= 0)
      FPresent.erase(FPresent.begin() + (p - FPresent.data()));
  }
  FLeft.notify_all();
}

TCustomEncoder::TLife::Frame::Frame(const std::weak_ptr<TLife>& life) : FLife(life.lock())
{
  FEntered = FLife && FLife->Enter();
}

TCustomEncoder::TLife::Frame::~Frame()
{
  if (FEntered)
    FLife->Leave();
}

bool TCustomEncoder::TLife::Outside(const std::function<void()>& call)
{
  const uint64_t self = platform::CurrentThreadId();
  int saved = -1;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (Presence* p = Find(self)) {
      saved = p->inside;
      p->inside = 0;
      TLogHold::Count() -= saved;
    }
  }
  FLeft.notify_all();
  std::exception_ptr error;
  try {
    call();
  } catch (...) {
    error = std::current_exception();
  }
  bool gone;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (Presence* p = saved >= 0 ? Find(self) : nullptr) {
      p->inside = saved;
      TLogHold::Count() += saved;
    }
    gone = FGone;
  }
  if (gone)
    return false;
  if (error)
    std::rethrow_exception(error);
  return true;
}

bool TCustomEncoder::TLife::Gone() const
{
  std::lock_guard<std::mutex> guard(FLock);
  return FGone;
}

bool TCustomEncoder::TLife::Close()
{
  const uint64_t self = platform::CurrentThreadId();
  const bool onMain = platform::HasMainThread() && platform::IsMainThread();
  std::unique_lock<std::mutex> guard(FLock);
  FGone = true;
  const Presence* mine = Find(self);
  const bool fromInside = mine && mine->frames > 0;
  // A thread inside the code leaves it soon: it waits for nothing a handler
  // holds (it waits for an event lock, a hand-off or a handler outside).
  auto othersLeft = [this, self] {
    return std::none_of(FPresent.begin(), FPresent.end(),
                        [self](const Presence& p) { return p.thread != self && p.inside > 0; });
  };
  if (!onMain) {
    FLeft.wait(guard, othersLeft);
    return fromInside;
  }
  // One of them may be logging through the main thread: serve it. The
  // component's own hand-offs find it gone and call nothing.
  guard.unlock();
  platform::WaitDraining([this, &othersLeft] {
    std::lock_guard<std::mutex> again(FLock);
    return othersLeft();
  });
  return fromInside;
}
