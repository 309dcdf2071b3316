// Threads, events and the task-thread mark.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <thread>

namespace platform {

using RecursiveMutex = std::recursive_mutex;
using Mutex = std::mutex;

// A recursive mutex owned by the thread that obtains it: only the owner can
// release it, and when the owner ends while holding it the next thread that
// obtains it gets it. It can tell whether another thread holds it, because
// destroying a mutex held elsewhere is undefined.
class OwnedMutex {
 public:
  // Null on failure, with the system's error number in error.
  static std::unique_ptr<OwnedMutex> Create(int& error);
  // Gives up the caller's holds first; the mutex must not be held elsewhere.
  ~OwnedMutex();
  OwnedMutex(const OwnedMutex&) = delete;
  OwnedMutex& operator=(const OwnedMutex&) = delete;

  // Process-unique number from 1, for log lines.
  int Id() const { return id_; }
  // 0 when obtained (also from an owner that ended), else an error number.
  int Obtain();
  // 0 when released, EPERM when the caller does not hold it.
  int Release();
  // True while a live thread other than the caller holds it.
  bool HeldByAnotherThread();

 private:
  OwnedMutex() = default;
  void Adopt();
  pthread_mutex_t mutex_;
  int id_ = 0;
  std::atomic<uint64_t> owner_{0};  // kernel thread id, 0 = none
  int count_ = 0;                   // touched by the owner only
};

// The system's text for an error number.
std::string SystemErrorText(int error);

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
// A thread may drop its own object: its state outlives the object.
class Thread {
 public:
  explicit Thread(std::function<void()> body);
  ~Thread();
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;

  void Start();
  bool Started() const { return state_->started; }
  bool Finished() const { return state_->finished; }
  void Join();
  bool IsCurrent() const;

 private:
  struct State {
    std::function<void()> body;
    std::atomic<bool> started{false};
    std::atomic<bool> finished{false};
    std::atomic<std::thread::id> runningId{};
  };
  std::shared_ptr<State> state_;
  std::thread thread_;
};

// Cooperative pause: the controller closes and opens the gate; the worker
// passes it at safe points, holding no lock, and waits there while it is
// closed.
class PauseGate {
 public:
  void Close();
  void Open();
  bool IsClosed() const;
  // True while a thread waits at the closed gate.
  bool HasWaiter() const;
  // Waits while the gate is closed; returns the microseconds waited.
  int64_t Pass();

 private:
  mutable std::mutex lock_;
  std::condition_variable opened_;
  bool closed_ = false;
  int waiters_ = 0;
};

// Threads that run conversion tasks mark themselves; lines logged by other
// non-main threads (the media libraries' own workers) are queued, not waited for.
void MarkTaskThread(bool isTaskThread = true);
bool IsTaskThread();

}  // namespace platform
