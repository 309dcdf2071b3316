/*
 * Runs queued reads one at a time on a single worker thread and posts their replies to the
 * receiver's thread as queued calls. The lock-guarded queue, current_ and ending_ carry work and
 * stop requests to Run. Each reply holds TShared, so it can tell whether the reader is gone.
 * outstanding_ counts reads until their last reply runs, and idle_ fires at zero.
 */
#include "InputReader.h"

#include <utility>

#include "platform/MainThread.h"

TInputReader::TInputReader(QObject* receiver, std::function<void()> idle)
    : receiver_(receiver), idle_(std::move(idle))
{
}

TInputReader::~TInputReader()
{
  // Set first, so replies already queued on the receiver do nothing once the reader is gone.
  shared_->Gone = true;
  {
    std::lock_guard<std::mutex> guard(lock_);
    ending_ = true;
    for (TJob& job : queue_)
      *job.Cancelled = true;
    queue_.clear();
    if (current_)
      *current_ = true;
  }
  wake_.notify_all();
  if (!thread_.joinable())
    return;
  // Served meanwhile: a read may wait for a call it handed to the main thread.
  platform::WaitDraining([this] { return finished_.load(); });
  thread_.join();
}

void TInputReader::Queue(TRead read, TKind kind)
{
  // Taken off only when the read's last reply runs or when Cancel drops the read.
  ++outstanding_;
  {
    std::lock_guard<std::mutex> guard(lock_);
    queue_.push_back({std::move(read), kind, std::make_shared<std::atomic<bool>>(false)});
    // Started with the first read, by the receiver's thread: it sees the
    // folders that thread sees.
    if (!thread_.joinable())
      thread_ = std::thread([this] { Run(); });
  }
  wake_.notify_one();
}

void TInputReader::Cancel()
{
  int dropped = 0;
  {
    std::lock_guard<std::mutex> guard(lock_);
    std::deque<TJob> kept;
    for (TJob& job : queue_) {
      if (job.Kind == TKind::Kept) {
        kept.push_back(std::move(job));
        continue;
      }
      *job.Cancelled = true;
      ++dropped;
    }
    queue_ = std::move(kept);
    if (current_)
      *current_ = true;
  }
  // The read under way stays counted. Its last delivery still comes and takes it off.
  outstanding_ -= dropped;
  if (dropped > 0 && outstanding_ == 0)
    // Later, not inside the caller's step.
    QMetaObject::invokeMethod(
        receiver_,
        [shared = shared_, this] {
          if (!shared->Gone && outstanding_ == 0 && idle_)
            idle_();
        },
        Qt::QueuedConnection);
}

void TInputReader::Run()
{
  for (;;) {
    TJob job;
    {
      std::unique_lock<std::mutex> guard(lock_);
      wake_.wait(guard, [this] { return ending_ || !queue_.empty(); });
      if (ending_)
        break;
      job = std::move(queue_.front());
      queue_.pop_front();
      // Set under the lock, so Cancel and the destructor can flag the read under way.
      current_ = job.Cancelled;
    }
    const TFlag cancelled = job.Cancelled;
    const TPost post = [this, cancelled](TReply reply) {
      if (*cancelled)
        return false;
      Deliver(cancelled, std::move(reply), false);
      return true;
    };
    TReply last;
    try {
      last = job.Read(post);
    } catch (...) {
      // The reads say what failed in their replies; one that raises
      // regardless has nothing to show.
      last = nullptr;
    }
    {
      std::lock_guard<std::mutex> guard(lock_);
      current_.reset();
    }
    // Sent even when the read was cancelled or its reply is null, so the count still comes off.
    Deliver(job.Cancelled, std::move(last), true);
  }
  finished_ = true;
}

void TInputReader::Deliver(const TFlag& cancelled, TReply reply, bool last)
{
  QMetaObject::invokeMethod(
      receiver_,
      [shared = shared_, this, cancelled, reply = std::move(reply), last] {
        if (shared->Gone)
          return;
        if (!*cancelled && reply)
          reply();
        // Checked again because the reply may have destroyed the reader.
        if (!shared->Gone)
          Delivered(last);
      },
      Qt::QueuedConnection);
}

void TInputReader::Delivered(bool last)
{
  if (!last)
    return;
  --outstanding_;
  if (outstanding_ == 0 && idle_)
    idle_();
}
