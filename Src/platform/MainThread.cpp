#include "platform/MainThread.h"

#include "platform/Platform.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

struct Pending {
  std::function<void()> call;
  uint64_t callerThread = 0;
  bool synchronous = false;
  bool done = false;
  std::exception_ptr error;
};

struct HandOff {
  std::mutex lock;
  std::condition_variable finished;
  std::deque<std::shared_ptr<Pending>> queue;
  std::function<void()> wakeHook;
  std::function<void()> pumpHook;
  std::atomic<bool> registered{false};
  std::thread::id mainThread;
  // Callers of the hand-offs running now, innermost last: a hand-off may
  // run inside another one's wait.
  std::vector<uint64_t> serving;
};

HandOff& State()
{
  static HandOff* state = new HandOff;  // outlives static destructors of callers
  return *state;
}

void Wake()
{
  std::function<void()> hook;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    hook = State().wakeHook;
  }
  if (hook)
    hook();
}

// The oldest queued hand-off, or null.
std::shared_ptr<Pending> TakeNext(HandOff& s)
{
  std::lock_guard<std::mutex> guard(s.lock);
  if (s.queue.empty())
    return nullptr;
  std::shared_ptr<Pending> item = s.queue.front();
  s.queue.pop_front();
  return item;
}

// Runs the hand-off; a waiting caller gets its exception, a posted call has
// nobody to tell and its exception is dropped.
void Run(Pending& item)
{
  try {
    item.call();
  } catch (...) {
    if (item.synchronous)
      item.error = std::current_exception();
  }
}

void MarkDone(HandOff& s, Pending& item)
{
  std::lock_guard<std::mutex> guard(s.lock);
  item.done = true;
  s.finished.notify_all();
}

}  // namespace

void RegisterMainThread()
{
  auto& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  s.mainThread = std::this_thread::get_id();
  s.registered = true;
}

void UnregisterMainThread()
{
  auto& s = State();
  {
    std::lock_guard<std::mutex> guard(s.lock);
    s.registered = false;
  }
  // Whatever is still queued runs here, so no caller waits for ever.
  while (std::shared_ptr<Pending> item = TakeNext(s)) {
    Run(*item);
    MarkDone(s, *item);
  }
}

bool HasMainThread()
{
  return State().registered;
}

bool IsMainThread()
{
  auto& s = State();
  if (!s.registered)
    return true;
  std::lock_guard<std::mutex> guard(s.lock);
  return s.mainThread == std::this_thread::get_id();
}

void SetWakeHook(std::function<void()> hook)
{
  std::lock_guard<std::mutex> guard(State().lock);
  State().wakeHook = std::move(hook);
}

void SetMessagePumpHook(std::function<void()> hook)
{
  std::lock_guard<std::mutex> guard(State().lock);
  State().pumpHook = std::move(hook);
}

void CallInMainThread(const std::function<void()>& call)
{
  auto& s = State();
  if (IsMainThread()) {
    call();
    return;
  }
  auto item = std::make_shared<Pending>();
  item->call = call;
  item->callerThread = CurrentThreadId();
  item->synchronous = true;
  // Decided under the lock: once queued, the main thread may run the item
  // and mark it done at any moment, and it must not run a second time here.
  bool runHere = false;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (!s.registered) {
      // Unregistered between the test and here: run it ourselves.
      runHere = true;
    } else {
      s.queue.push_back(item);
    }
  }
  if (runHere) {
    call();
    return;
  }
  Wake();
  std::exception_ptr error;
  {
    std::unique_lock<std::mutex> guard(s.lock);
    s.finished.wait(guard, [&] { return item->done; });
    // Taken out: the exception then lives and dies on this thread only.
    error = std::move(item->error);
  }
  if (error)
    std::rethrow_exception(error);
}

void PostToMainThread(std::function<void()> call)
{
  auto& s = State();
  if (!s.registered) {
    call();
    return;
  }
  auto item = std::make_shared<Pending>();
  item->call = std::move(call);
  item->callerThread = CurrentThreadId();
  bool runHere = false;
  {
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.registered)
      s.queue.push_back(item);
    else
      runHere = true;
  }
  if (runHere) {
    item->call();
    return;
  }
  Wake();
}

int ProcessMessagesNow()
{
  const int count = DrainHandOffs();
  if (!HasMainThread() || !IsMainThread())
    return count;
  std::function<void()> pump;
  {
    std::lock_guard<std::mutex> guard(State().lock);
    pump = State().pumpHook;
  }
  if (pump)
    pump();
  return count;
}

int DrainHandOffs()
{
  auto& s = State();
  if (!s.registered || !IsMainThread())
    return 0;
  int count = 0;
  while (std::shared_ptr<Pending> item = TakeNext(s)) {
    {
      std::lock_guard<std::mutex> guard(s.lock);
      s.serving.push_back(item->callerThread);
    }
    Run(*item);
    ++count;
    {
      std::lock_guard<std::mutex> guard(s.lock);
      s.serving.pop_back();
    }
    MarkDone(s, *item);
  }
  return count;
}

bool WaitDraining(const std::function<bool()>& done, int timeoutMs)
{
  const int64_t start = MonotonicMicroseconds();
  const bool onMain = HasMainThread() && IsMainThread();
  while (!done()) {
    if (timeoutMs >= 0 && MonotonicMicroseconds() - start >= int64_t(timeoutMs) * 1000)
      return done();
    if (onMain)
      ProcessMessagesNow();
    SleepMilliseconds(onMain ? 1 : 20);
    if (onMain) {
      // Keep slices at about 20 ms without missing hand-offs in between.
      for (int i = 0; i < 19 && !done(); ++i) {
        if (ProcessMessagesNow() == 0)
          SleepMilliseconds(1);
      }
    }
  }
  return true;
}

bool MainThreadServing(unsigned long long threadId)
{
  auto& s = State();
  std::lock_guard<std::mutex> guard(s.lock);
  return std::find(s.serving.begin(), s.serving.end(), threadId) != s.serving.end();
}

}  // namespace platform
