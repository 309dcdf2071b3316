// Threads, events and the task-thread mark.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace platform {

using RecursiveMutex = std::recursive_mutex;
using Mutex = std::mutex;

// A manual- or auto-reset event with timed waits.
class Event {
 public:
  explicit Event(bool manualReset = true, bool initiallySet = false)
      : manualReset_(manualReset), set_(initiallySet) {}
  void Set();
  void Reset();
  bool IsSet() const;
  // Waits up to timeoutMs (negative: for ever). True when the event was set.
  bool Wait(int timeoutMs = -1);

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  const bool manualReset_;
  bool set_;
};

// A thread created "suspended": constructed with its body, started by the
// first Start. The owner joins it; the destructor joins a started thread.
class Thread {
 public:
  explicit Thread(std::function<void()> body) : body_(std::move(body)) {}
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Start();
  bool Started() const { return started_; }
  bool Finished() const { return finished_; }
  void Join();
  bool IsCurrent() const;

 private:
  std::function<void()> body_;
  std::thread thread_;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::thread::id> runningId_{};
};

// Threads that run conversion tasks mark themselves; lines logged by other
// non-main threads (the media libraries' own workers) are queued, not waited for.
void MarkTaskThread(bool isTaskThread = true);
bool IsTaskThread();

}  // namespace platform
