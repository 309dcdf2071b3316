#include "platform/Threads.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <vector>

#include "platform/Platform.h"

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

// How often the watcher asks whether a call is to be broken off.
constexpr auto BreakCheckInterval = std::chrono::milliseconds(100);

// Set by the handler; static TLS, so the handler only writes memory.
__attribute__((tls_model("initial-exec"))) thread_local volatile sig_atomic_t breakArrived = 0;

void OnBreakSignal(int)
{
  breakArrived = 1;
}

bool HandlerIsOurs(int signal)
{
  struct sigaction now {};
  return sigaction(signal, nullptr, &now) == 0 && !(now.sa_flags & SA_SIGINFO) && now.sa_handler == OnBreakSignal;
}

// The break signal: a real-time signal whose handler is ours. It is sent
// only while it is, as a program's own handler would be called by it and
// the default action would end the process.
std::mutex breakSignalLock;
std::atomic<int> breakSignal{0};  // 0 while none is ours
std::vector<int> signalsTaken;    // once ours, then given another handler by the program

// The break signal, checked: the one in use while the program has left its
// handler alone, else the first real-time signal from SIGRTMIN+4 that has
// no handler and was never ours before, now ours. 0 when none is left.
int ClaimBreakSignal()
{
  std::lock_guard<std::mutex> guard(breakSignalLock);
  int signal = breakSignal;
  if (signal != 0 && HandlerIsOurs(signal))
    return signal;
  if (signal != 0)
    signalsTaken.push_back(signal);
  breakSignal = 0;
  for (signal = SIGRTMIN + 4; signal <= SIGRTMAX; ++signal) {
    if (std::find(signalsTaken.begin(), signalsTaken.end(), signal) != signalsTaken.end())
      continue;
    struct sigaction old {};
    if (sigaction(signal, nullptr, &old) != 0 || (old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL)
      continue;
    struct sigaction action {};
    action.sa_handler = OnBreakSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the waiting call returns EINTR
    if (sigaction(signal, &action, nullptr) == 0) {
      breakSignal = signal;
      return signal;
    }
  }
  return 0;
}

sigset_t SignalSet(int signal)
{
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal);
  return set;
}

}  // namespace

BreakableThread::BreakableThread(std::function<bool(int)> due) : due_(std::move(due)), thread_(pthread_self())
{
  const int signal = ClaimBreakSignal();
  if (signal == 0)
    return;
  Block(signal);
  // Made with the signal blocked, as every thread this one starts from now on.
  watcher_ = std::thread([this] { Watch(); });
}

BreakableThread::~BreakableThread()
{
  {
    std::lock_guard<std::mutex> guard(lock_);
    ending_ = true;
  }
  changed_.notify_all();
  if (!watcher_.joinable())
    return;
  watcher_.join();
  // A signal sent at the end of the last call goes unseen.
  const struct timespec none {};
  for (const auto& [signal, unblock] : blocked_) {
    const sigset_t set = SignalSet(signal);
    while (sigtimedwait(&set, nullptr, &none) > 0) {
    }
    if (unblock)
      pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
  breakArrived = 0;
}

void BreakableThread::Block(int signal)
{
  const sigset_t set = SignalSet(signal);
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0)
    return;
  const auto known = [signal](const std::pair<int, bool>& b) { return b.first == signal; };
  if (std::find_if(blocked_.begin(), blocked_.end(), known) == blocked_.end())
    blocked_.emplace_back(signal, !sigismember(&old, signal));
}

void BreakableThread::Watch()
{
  std::unique_lock<std::mutex> guard(lock_);
  while (!ending_) {
    changed_.wait_for(guard, BreakCheckInterval);
    // Under the lock: the thread cannot leave its call, nor end, meanwhile.
    if (ending_ || !inCall_ || !due_(tag_))
      continue;
    if (firstBreak_ == 0)
      firstBreak_ = MonotonicMicroseconds();
    // Where the program took the signal over, another one is sent.
    signal_ = ClaimBreakSignal();
    if (signal_ != 0)
      pthread_kill(thread_, signal_);
  }
}

BreakableThread::Call::Call(BreakableThread* owner, int tag) : owner_(owner)
{
  if (!owner_ || !owner_->watcher_.joinable() || owner_->depth_++ > 0)
    return;
  breakArrived = 0;  // one left from an earlier call has nothing to break
  int signal;
  {
    std::lock_guard<std::mutex> guard(owner_->lock_);
    owner_->inCall_ = true;
    owner_->tag_ = tag;
    owner_->firstBreak_ = 0;
    signal = owner_->signal_ = breakSignal;
  }
  // A signal the watcher sent meanwhile comes now.
  if (signal != 0) {
    const sigset_t set = SignalSet(signal);
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

BreakableThread::Call::~Call()
{
  if (!owner_ || !owner_->watcher_.joinable() || --owner_->depth_ > 0)
    return;
  int signal;
  {
    std::lock_guard<std::mutex> guard(owner_->lock_);
    owner_->inCall_ = false;
    signal = owner_->signal_;
  }
  if (signal != 0)
    owner_->Block(signal);
  breakArrived = 0;
}

int64_t BreakableThread::Call::SinceFirstBreak() const
{
  if (!owner_ || !owner_->watcher_.joinable())
    return 0;
  std::lock_guard<std::mutex> guard(owner_->lock_);
  return owner_->firstBreak_ == 0 ? 0 : MonotonicMicroseconds() - owner_->firstBreak_;
}

bool TakeBreakSignal()
{
  if (!breakArrived)
    return false;
  breakArrived = 0;
  return true;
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

namespace platform {

namespace {
std::atomic<int> lastMutexId{0};
}

std::unique_ptr<OwnedMutex> OwnedMutex::Create(int& error)
{
  std::unique_ptr<OwnedMutex> result(new OwnedMutex);
  pthread_mutexattr_t attr;
  error = pthread_mutexattr_init(&attr);
  if (error)
    return nullptr;
  error = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (!error)
    error = pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST);
  if (!error)
    error = pthread_mutex_init(&result->mutex_, &attr);
  pthread_mutexattr_destroy(&attr);
  if (error) {
    result->id_ = -1;  // nothing to destroy
    return nullptr;
  }
  result->id_ = ++lastMutexId;
  return result;
}

OwnedMutex::~OwnedMutex()
{
  if (id_ <= 0)
    return;
  if (owner_ == CurrentThreadId()) {
    owner_ = 0;
    while (count_ > 0 && pthread_mutex_unlock(&mutex_) == 0)
      --count_;
  }
  pthread_mutex_destroy(&mutex_);
}

int OwnedMutex::Obtain()
{
  const uint64_t self = CurrentThreadId();
  int rc = pthread_mutex_lock(&mutex_);
  if (rc == EOWNERDEAD) {
    Adopt();
    return 0;
  }
  if (rc)
    return rc;
  if (owner_ == self) {
    ++count_;
  } else {
    owner_ = self;
    count_ = 1;
  }
  return 0;
}

int OwnedMutex::Release()
{
  if (owner_ != CurrentThreadId() || count_ <= 0)
    return EPERM;
  // Bookkeeping first: the last unlock lets another thread in at once.
  const bool last = --count_ == 0;
  if (last)
    owner_ = 0;
  int rc = pthread_mutex_unlock(&mutex_);
  if (rc) {
    ++count_;
    if (last)
      owner_ = CurrentThreadId();
  }
  return rc;
}

bool OwnedMutex::HeldByAnotherThread()
{
  int rc = pthread_mutex_trylock(&mutex_);
  if (rc == EBUSY)
    return true;
  if (rc == EOWNERDEAD) {
    Adopt();
    Release();
  } else if (rc == 0) {
    pthread_mutex_unlock(&mutex_);  // only the hold just taken
  }
  return false;
}

void OwnedMutex::Adopt()
{
  // The owner ended while holding it: the caller has it now, with one hold.
  pthread_mutex_consistent(&mutex_);
  owner_ = CurrentThreadId();
  count_ = 1;
}

std::string SystemErrorText(int error)
{
  char buffer[256];
  // GNU strerror_r: the text may be a static string instead of buffer.
  return strerror_r(error, buffer, sizeof buffer);
}

}  // namespace platform
