// The window's reader: the calls that open, probe or look at the listed
// files run on a thread of its own, one after another in the order they
// were queued, and what they found is handed back to the window's thread
// as replies, in order. A file on a folder that holds its reads (a stalled
// network or FUSE folder, a dead mount) holds that thread, never the window.
#pragma once

#include <QObject>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

class TInputReader {
 public:
  // Runs on the receiver's thread.
  using TReply = std::function<void()>;
  // Hands a reply back at once, on the read's way; false once the read was
  // cancelled (the reply is dropped and the read should stop).
  using TPost = std::function<bool(TReply)>;
  // One read, on the reader's thread; it returns its last reply, or none.
  using TRead = std::function<TReply(const TPost& post)>;

  // Replies are queued calls on receiver, which outlives the reader; idle
  // runs there after the last reply of every read queued so far.
  TInputReader(QObject* receiver, std::function<void()> idle);
  // Cancels every read and waits for the one under way to end, serving the
  // main thread's hand-offs: what the reads use may go only afterwards.
  // Only an owner that goes without its close waits here; a close cancels
  // and lets the reads end on their own time.
  ~TInputReader();
  TInputReader(const TInputReader&) = delete;
  TInputReader& operator=(const TInputReader&) = delete;

  enum class TKind {
    Plain,
    // Not cancelled: a step the engine's state needs (clearing the task
    // after the list), which hands nothing back.
    Kept,
  };
  // On the receiver's thread.
  void Queue(TRead read, TKind kind = TKind::Plain);
  // The reads not begun, but the kept ones, are dropped, and the one under
  // way is told to stop: none of their replies runs. The one under way
  // still ends on its own time, and the reader stays busy until it has.
  void Cancel();
  // A read is queued or under way, or its last reply has not run yet.
  bool Busy() const { return outstanding_ > 0; }

 private:
  using TFlag = std::shared_ptr<std::atomic<bool>>;
  struct TJob {
    TRead Read;
    TKind Kind = TKind::Plain;
    TFlag Cancelled;
  };
  // What the replies still waiting in the receiver's queue look at.
  struct TShared {
    bool Gone = false;  // the reader went: replies do nothing
  };

  void Run();
  // Queues reply on the receiver; last: the read has ended.
  void Deliver(const TFlag& cancelled, TReply reply, bool last);
  void Delivered(bool last);

  QObject* const receiver_;
  const std::function<void()> idle_;
  const std::shared_ptr<TShared> shared_ = std::make_shared<TShared>();
  int outstanding_ = 0;  // the receiver's thread only

  std::mutex lock_;  // guards what follows
  std::condition_variable wake_;
  std::deque<TJob> queue_;
  TFlag current_;  // the read under way
  bool ending_ = false;
  std::atomic<bool> finished_{false};  // the thread has left its loop
  std::thread thread_;
};
