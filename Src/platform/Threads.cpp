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

Thread::~Thread()
{
  Join();
}

void Thread::Start()
{
  bool expected = false;
  if (!started_.compare_exchange_strong(expected, true))
    return;
  thread_ = std::thread([this] {
    runningId_ = std::this_thread::get_id();
    MarkTaskThread();
    body_();
    finished_ = true;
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
  return started_ && runningId_.load() == std::this_thread::get_id();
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
