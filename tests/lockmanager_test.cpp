/*
 * Tests the lock manager callback that FFmpeg calls with a slot and an AV_LOCK operation: the
 * create, obtain, release and destroy cycle, the error line and -1 for each failing case,
 * recursion, ownership by thread, the finalizing switch that turns every call into a no-op, and
 * freeing all records. The fixture routes the global logger's lines at debug level into a vector.
 * The vector is read and cleared under linesLock because the callback may log from other threads.
 * TearDown restores the logger and the finalizing flag and checks that no records remain, so every
 * test must destroy each mutex it creates.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binding/Base.h"
#include "binding/FFLog.h"
#include "binding/LockManager.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"
#include "platform/Threads.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

// One logged line as the handler received it.
struct TLine {
  TLogLevel level;
  std::string text;
};

class LockManagerTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    TFFLogger* logger = GlobalLogger();
    // Lines reach the handler on the thread that logs them, so a test sees them as soon as the
    // callback returns.
    logger->SetTriggerEventInMainThread(false);
    // Debug level lets the created, obtained, release and destroyed lines through.
    logger->SetLogLevel(llDebug);
    logger->SetOnLog([this](void*, uint64_t, TLogLevel level, const std::string& msg) {
      std::lock_guard<std::mutex> guard(linesLock);
      lines.push_back({level, msg});
    });
  }
  void TearDown() override
  {
    GlobalLogger()->SetOnLog(nullptr);
    GlobalLogger()->SetLogLevel(llInfo);
    SetLockManagerFinalizing(false);
    EXPECT_EQ(LockRecordCount(), 0) << "a test left records behind";
  }
  // Returns a copy, so callers can iterate without holding the lock while other threads keep
  // logging.
  std::vector<TLine> Lines()
  {
    std::lock_guard<std::mutex> guard(linesLock);
    return lines;
  }
  void ClearLines()
  {
    std::lock_guard<std::mutex> guard(linesLock);
    lines.clear();
  }
  // The mutex number of the first "created" line.
  int CreatedId()
  {
    for (const TLine& line : Lines()) {
      int id = 0;
      // sscanf returns 1 only when the text matches up to the number.
      if (sscanf(line.text.c_str(), "[lock manager] mutex [%d] created.", &id) == 1)
        return id;
    }
    // 0 when no create has been logged since the last ClearLines.
    return 0;
  }

  std::mutex linesLock;
  std::vector<TLine> lines;
};

TEST_F(LockManagerTest, FullCycleOnOneSlotLogsFourDebugLinesWithOneHandle)
{
  void* slot = nullptr;
  // CREATE stores a record in the null slot, and DESTROY sets the slot back to null. Each step
  // logs one debug line that carries the create's mutex number.
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_CREATE), 0);
  EXPECT_NE(slot, nullptr);
  EXPECT_EQ(LockRecordCount(), 1);
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_OBTAIN), 0);
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_RELEASE), 0);
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_DESTROY), 0);
  EXPECT_EQ(slot, nullptr);
  EXPECT_EQ(LockRecordCount(), 0);

  const int id = CreatedId();
  ASSERT_GT(id, 0);
  const std::vector<std::string> expected = {
      Format("[lock manager] mutex [%d] created.", id),
      Format("[lock manager] mutex [%d] obtained.", id),
      Format("[lock manager] mutex [%d] release.", id),
      Format("[lock manager] mutex [%d] destroyed.", id),
  };
  const auto got = Lines();
  ASSERT_EQ(got.size(), expected.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].level, llDebug);
    EXPECT_EQ(got[i].text, expected[i]);
  }
}

// One failing op on a slot: result, the one line it logs, and what is left.
struct TFailureCase {
  const char* name;
  // Whether a mutex is created on the slot before the failing op runs.
  bool createFirst;
  int op;
  const char* line;  // %d: the op or the slot's mutex
  // Whether the slot is non-null after the op; a failing obtain, release or unknown op on an empty
  // slot leaves an empty record there.
  bool slotKeepsRecord;
};

TEST_F(LockManagerTest, FailingOpsLogAnErrorAndReturnMinusOne)
{
  // "create twice" fills its line with the mutex number, and the unknown ops fill theirs with the
  // op value, so op 7 gives "invalid mutex operation 7.".
  const TFailureCase cases[] = {
      {"create twice", true, AV_LOCK_CREATE, "[lock manager] error, mutex [%d] already exist.", true},
      {"obtain on an empty slot", false, AV_LOCK_OBTAIN, "[lock manager] error, mutex not available.", true},
      {"release on an empty slot", false, AV_LOCK_RELEASE, "[lock manager] error, mutex not available.", true},
      {"destroy on an empty slot", false, AV_LOCK_DESTROY, "[lock manager] error, mutex not available.", false},
      {"unknown op", false, 7, "[lock manager] error, invalid mutex operation %d.", true},
      {"unknown op with a mutex", true, -1, "[lock manager] error, invalid mutex operation %d.", true},
  };
  for (const TFailureCase& c : cases) {
    SCOPED_TRACE(c.name);
    void* slot = nullptr;
    if (c.createFirst) {
      ASSERT_EQ(LockManagerCallback(&slot, AV_LOCK_CREATE), 0);
    }
    // Read before ClearLines. It is 0 in the cases without a create, whose lines carry no number.
    const int id = CreatedId();
    ClearLines();

    EXPECT_EQ(LockManagerCallback(&slot, c.op), -1);
    const auto got = Lines();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].level, llError);
    // Lines that mention the operation take the op value; all the others take the mutex number.
    const bool filledWithOp = std::string(c.line).find("operation") != std::string::npos;
    EXPECT_EQ(got[0].text, Format(c.line, filledWithOp ? c.op : id));
    EXPECT_EQ(slot != nullptr, c.slotKeepsRecord);

    if (c.createFirst) {
      // The first mutex is still there and usable.
      EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_OBTAIN), 0);
      EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_RELEASE), 0);
      EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_DESTROY), 0);
    } else if (slot) {
      // An empty record is left; a create on it succeeds.
      EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_CREATE), 0);
      EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_DESTROY), 0);
    }
    EXPECT_EQ(slot, nullptr);
    EXPECT_EQ(LockRecordCount(), 0);
    ClearLines();
  }
}

TEST_F(LockManagerTest, ObtainIsRecursiveAndReleaseNeedsAHold)
{
  void* slot = nullptr;
  ASSERT_EQ(LockManagerCallback(&slot, AV_LOCK_CREATE), 0);
  const int id = CreatedId();
  // Both obtains on one thread succeed and need two releases. A third release finds no hold and
  // fails with -1 and EPERM's text.
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_OBTAIN), 0);
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_OBTAIN), 0);
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_RELEASE), 0);
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_RELEASE), 0);
  ClearLines();
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_RELEASE), -1);
  const auto got = Lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, llError);
  EXPECT_EQ(got[0].text,
            Format("[lock manager] error, could not release mutex [%d]: Operation not permitted.", id));
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_DESTROY), 0);
}

TEST_F(LockManagerTest, DestroyWhileHoldingItGivesItUp)
{
  // Taken as a base, since other holds may already exist.
  const int holds = TLogHold::Count();
  void* slot = nullptr;
  ASSERT_EQ(LockManagerCallback(&slot, AV_LOCK_CREATE), 0);
  ASSERT_EQ(LockManagerCallback(&slot, AV_LOCK_OBTAIN), 0);
  ASSERT_EQ(LockManagerCallback(&slot, AV_LOCK_OBTAIN), 0);
  // Each obtain adds one hold, so two obtains raise the count by two. Destroying the held mutex
  // gives both up.
  EXPECT_EQ(TLogHold::Count(), holds + 2);
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_DESTROY), 0);
  EXPECT_EQ(slot, nullptr);
  // Nothing is held any more: this thread's lines are waited for again.
  EXPECT_EQ(TLogHold::Count(), holds);
}

TEST_F(LockManagerTest, AfterFinalizingEveryCallReturnsZeroAndTouchesNothing)
{
  void* live = nullptr;
  ASSERT_EQ(LockManagerCallback(&live, AV_LOCK_CREATE), 0);
  void* const record = live;
  ClearLines();
  // With finalizing set, every op, unknown 7 included, returns 0 on both the empty and the live
  // slot. Neither slot changes, the one record stays and nothing is logged. The record is
  // destroyed only after finalizing is cleared.
  SetLockManagerFinalizing(true);
  for (int op : {int(AV_LOCK_CREATE), int(AV_LOCK_OBTAIN), int(AV_LOCK_RELEASE), int(AV_LOCK_DESTROY), 7}) {
    SCOPED_TRACE(op);
    void* empty = nullptr;
    EXPECT_EQ(LockManagerCallback(&empty, op), 0);
    EXPECT_EQ(empty, nullptr);
    EXPECT_EQ(LockManagerCallback(&live, op), 0);
    EXPECT_EQ(live, record);
  }
  EXPECT_EQ(LockRecordCount(), 1);
  EXPECT_TRUE(Lines().empty());
  SetLockManagerFinalizing(false);
  EXPECT_EQ(LockManagerCallback(&live, AV_LOCK_DESTROY), 0);
}

TEST_F(LockManagerTest, BelowDebugOnlyFailuresReachTheHandler)
{
  // At info level the success lines are dropped, but the error from the second create still
  // reaches the handler.
  GlobalLogger()->SetLogLevel(llInfo);
  void* slot = nullptr;
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_CREATE), 0);
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_OBTAIN), 0);
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_RELEASE), 0);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_CREATE), -1);
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_DESTROY), 0);
  const auto got = Lines();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].level, llError);
}

TEST_F(LockManagerTest, FreeAllLockRecordsEmptiesTheListAndLeavesSlots)
{
  void* a = nullptr;
  void* b = nullptr;
  void* c = nullptr;
  ASSERT_EQ(LockManagerCallback(&a, AV_LOCK_CREATE), 0);
  ASSERT_EQ(LockManagerCallback(&b, AV_LOCK_CREATE), 0);
  ASSERT_EQ(LockManagerCallback(&b, AV_LOCK_OBTAIN), 0);
  // Two live mutexes, one of them held, plus the empty record left by the unknown op make three
  // records. FreeAllLockRecords drops them all without writing to the slots, so a and b keep their
  // old pointers.
  ASSERT_EQ(LockManagerCallback(&c, 7), -1);  // an empty record
  EXPECT_EQ(LockRecordCount(), 3);
  FreeAllLockRecords();
  EXPECT_EQ(LockRecordCount(), 0);
  EXPECT_NE(a, nullptr);  // the slots belong to an unloaded library
  EXPECT_NE(b, nullptr);
}

// A separate suite name for the tests that start threads; it adds nothing to the fixture.
class LockManagerThreadTest : public LockManagerTest {};

TEST_F(LockManagerThreadTest, AnotherThreadsHoldCannotBeReleasedOrDestroyed)
{
  Watchdog watchdog(60);
  void* slot = nullptr;
  ASSERT_EQ(LockManagerCallback(&slot, AV_LOCK_CREATE), 0);
  const int id = CreatedId();
  platform::Event held, done;
  std::thread holder([&] {
    EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_OBTAIN), 0);
    held.Set();
    done.Wait();
    EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_RELEASE), 0);
  });
  // Release and destroy are tried only once the other thread holds the mutex.
  held.Wait();
  ClearLines();
  // A mutex held by another thread cannot be released here (EPERM's text) or destroyed (EBUSY's
  // text). Both calls return -1 and keep the slot and its record. Once the holder releases and
  // joins, destroy succeeds.
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_RELEASE), -1);
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_DESTROY), -1);
  EXPECT_NE(slot, nullptr);
  EXPECT_EQ(LockRecordCount(), 1);
  const auto got = Lines();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].text,
            Format("[lock manager] error, could not release mutex [%d]: Operation not permitted.", id));
  EXPECT_EQ(got[1].text,
            Format("[lock manager] error, could not destroy mutex [%d]: Device or resource busy.", id));
  done.Set();
  holder.join();
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_DESTROY), 0);
  EXPECT_EQ(slot, nullptr);
}

TEST_F(LockManagerThreadTest, AMutexLeftByAnEndedThreadCanBeObtained)
{
  Watchdog watchdog(60);
  void* slot = nullptr;
  ASSERT_EQ(LockManagerCallback(&slot, AV_LOCK_CREATE), 0);
  // The thread obtains and ends without releasing. This thread can still obtain, release and
  // destroy the mutex afterwards.
  std::thread([&] { EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_OBTAIN), 0); }).join();
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_OBTAIN), 0);
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_RELEASE), 0);
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_DESTROY), 0);
}

TEST_F(LockManagerThreadTest, HoldsExcludeEachOther)
{
  Watchdog watchdog(60);
  // Info level keeps the 16000 success lines (8000 obtains plus 8000 releases) out of the vector.
  GlobalLogger()->SetLogLevel(llInfo);
  void* slot = nullptr;
  ASSERT_EQ(LockManagerCallback(&slot, AV_LOCK_CREATE), 0);
  long counter = 0;  // guarded by the slot's mutex only
  auto work = [&] {
    for (int i = 0; i < 2000; ++i) {
      ASSERT_EQ(LockManagerCallback(&slot, AV_LOCK_OBTAIN), 0);
      const long seen = counter;
      // The yield between read and write makes overlapping holds lose increments. The count
      // reaches exactly 4 × 2000 = 8000 only if the holds exclude each other.
      std::this_thread::yield();
      counter = seen + 1;
      ASSERT_EQ(LockManagerCallback(&slot, AV_LOCK_RELEASE), 0);
    }
  };
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back(work);
  for (auto& thread : threads)
    thread.join();
  EXPECT_EQ(counter, 8000);
  EXPECT_TRUE(Lines().empty());
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_DESTROY), 0);
}

// A thread that holds one of its mutexes hands its lines to the main thread
// without waiting: the main thread, running the handler of such a line, may
// wait for another thread that needs the mutex.
TEST_F(LockManagerThreadTest, AHolderDoesNotWaitForTheMainThreadToTakeItsLines)
{
  Watchdog watchdog(60, "a holder's lines");
  // This thread becomes the main thread, and with the trigger set, lines from other threads are
  // handed to it. It handles them while inside WaitDraining.
  platform::RegisterMainThread();
  GlobalLogger()->SetTriggerEventInMainThread(true);
  void* slot = nullptr;
  ASSERT_EQ(LockManagerCallback(&slot, AV_LOCK_CREATE), 0);
  std::atomic<uint64_t> firstId{0};
  std::atomic<bool> secondDone{false};
  std::atomic<bool> served{false};
  std::atomic<bool> offMain{false};
  platform::Thread second([&] {
    EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_OBTAIN), 0);
    EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_RELEASE), 0);
    secondDone = true;
  });
  // The handler acts once, on first's "obtained" line. It starts second, which needs the mutex
  // first holds, and waits for second to finish. That can only end if first went on to release
  // without waiting for this handler. offMain records any handler call made off the main thread.
  GlobalLogger()->SetOnLog([&](void*, uint64_t thread, TLogLevel, const std::string& msg) {
    offMain = offMain || !platform::IsMainThread();
    if (thread != firstId || msg.find("obtained") == std::string::npos || served.exchange(true))
      return;
    second.Start();
    EXPECT_TRUE(platform::WaitDraining([&] { return secondDone.load(); }, 10000))
        << "the holder waited for this handler, which waits for a thread that needs its mutex";
  });
  platform::Thread first([&] {
    firstId = platform::CurrentThreadId();
    EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_OBTAIN), 0);
    EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_RELEASE), 0);
  });
  first.Start();
  // The main thread handles lines until first has ended and second is done; the handler above runs
  // inside this wait.
  EXPECT_TRUE(platform::WaitDraining([&] { return first.Finished() && secondDone; }, 30000));
  first.Join();
  second.Join();
  // Handler, main thread and trigger are reset before the checks below.
  GlobalLogger()->SetOnLog(nullptr);
  platform::UnregisterMainThread();
  GlobalLogger()->SetTriggerEventInMainThread(false);
  // served shows the handler's branch ran, and offMain being false shows every line was handled on
  // the main thread.
  EXPECT_TRUE(served);
  EXPECT_FALSE(offMain);
  EXPECT_EQ(LockManagerCallback(&slot, AV_LOCK_DESTROY), 0);
}

}  // namespace
