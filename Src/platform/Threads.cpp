#include "platform/Threads.h"

#include <chrono>

namespace platform {

void Event::Set()
{
  std::lock_guard<std::mutex> guard(lock_);
  set_ = true;
  if (manualReset_)
    changed_.notify_all();
  else
    changed_.notify_one();
}

void Event::Reset()
{
  std::lock_guard<std::mutex> guard(lock_);
  set_ = false;
}

bool Event::IsSet() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return set_;
}

bool Event::Wait(int timeoutMs)
{
  std::unique_lock<std::mutex> guard(lock_);
  auto isSet = [this] { return set_; };
  bool signalled;
  if (timeoutMs < 0) {
    changed_.wait(guard, isSet);
    signalled = true;
  } else {
    signalled = changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs), isSet);
  }
  if (signalled && !manualReset_)
    set_ = false;
  return signalled;
}

Thread::Thread(std::function<void()> body) : state_(std::make_shared<State>())
{
  state_->body = std::move(body);
}

Thread::~Thread()
{
  Join();
}

void Thread::Start()
{
  bool expected = false;
  if (!state_->started.compare_exchange_strong(expected, true))
    return;
  thread_ = std::thread([state = state_] {
    state->runningId = std::this_thread::get_id();
    MarkTaskThread();
    state->body();
    state->finished = true;
  });
}

void Thread::Join()
{
  if (!thread_.joinable())
    return;
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();  // a thread cannot join itself; its owner is going away
  else
    thread_.join();
}

bool Thread::IsCurrent() const
{
  return state_->started && state_->runningId.load() == std::this_thread::get_id();
}

void PauseGate::Close()
{
  std::lock_guard<std::mutex> guard(lock_);
  closed_ = true;
}

void PauseGate::Open()
{
  std::lock_guard<std::mutex> guard(lock_);
  closed_ = false;
  opened_.notify_all();
}

bool PauseGate::IsClosed() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return closed_;
}

bool PauseGate::HasWaiter() const
{
  std::lock_guard<std::mutex> guard(lock_);
  return waiters_ > 0;
}

int64_t PauseGate::Pass()
{
  std::unique_lock<std::mutex> guard(lock_);
  if (!closed_)
    return 0;
  const auto start = std::chrono::steady_clock::now();
  ++waiters_;
  opened_.wait(guard, [this] { return !closed_; });
  --waiters_;
  return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
      .count();
}

namespace {
thread_local bool taskThread = false;
}

void MarkTaskThread(bool isTaskThread)
{
  taskThread = isTaskThread;
}

bool IsTaskThread()
{
  return taskThread;
}

}  // namespace platform
