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
#include <utility>
#include <vector>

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

// Breaking off the blocking system calls of one thread. The thread makes a
// BreakableThread and brackets each call that may wait on something outside
// the process (a pipe nobody reads or writes, a stalled FUSE or network
// file) with a Call. While it is inside a Call, a watcher thread asks due
// every tenth of a second and, while due says so, sends it a signal whose
// handler does nothing, installed without SA_RESTART: the waiting call
// returns EINTR, and its caller asks its interrupt callback. Outside the
// Calls the signal is blocked on that thread, so no other code of it sees
// EINTR from us; no other thread is ever sent it. The file calls of
// Platform.h give back -EINTR only for a call this signal interrupted.
// The signal is the first real-time signal from SIGRTMIN+4 that has no
// handler of the program's; it is sent only while its handler is still
// ours. One the program gives a handler of its own (or resets) later is
// left to it, and the next free one serves from then on.
class BreakableThread {
 public:
  // On the thread whose calls are to be broken off, which also destroys
  // it. due(tag) runs on the watcher with the tag of the Call in progress:
  // true while that call is to end now. It must be quick and take no lock.
  explicit BreakableThread(std::function<bool(int tag)> due);
  ~BreakableThread();
  BreakableThread(const BreakableThread&) = delete;
  BreakableThread& operator=(const BreakableThread&) = delete;

  // One blocking call of the owner's thread; a null owner does nothing.
  class Call {
   public:
    Call(BreakableThread* owner, int tag);
    ~Call();
    Call(const Call&) = delete;
    Call& operator=(const Call&) = delete;
    // Microseconds from when this call was first to be broken off to now;
    // 0 while it was not.
    int64_t SinceFirstBreak() const;

   private:
    BreakableThread* owner_;
  };

 private:
  void Watch();
  // Blocks signal on the owner's thread; the first time, notes whether it
  // was unblocked before.
  void Block(int signal);
  std::function<bool(int)> due_;
  pthread_t thread_;
  // The signals blocked here, each with whether to unblock it at the end;
  // the owner's only.
  std::vector<std::pair<int, bool>> blocked_;
  std::mutex lock_;           // guards what follows; held while the signal is sent
  std::condition_variable changed_;
  bool ending_ = false;
  bool inCall_ = false;
  int depth_ = 0;  // Calls open on the owner's thread; the owner's only
  int tag_ = 0;
  int signal_ = 0;          // the signal of the call in progress
  int64_t firstBreak_ = 0;  // monotonic microseconds, 0 before it was due
  std::thread watcher_;
};

// True, once, when the break signal came to this thread since it last asked
// (or since its Call began): an EINTR then is a break, not another signal's.
bool TakeBreakSignal();

// Threads that run conversion tasks mark themselves; lines logged by other
// non-main threads (the media libraries' own workers) are queued, not waited for.
void MarkTaskThread(bool isTaskThread = true);
bool IsTaskThread();

}  // namespace platform
