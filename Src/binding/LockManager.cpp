/*
 * Backs each lock slot the media libraries hand in with a record kept in a singly linked list and
 * stored in the slot itself, so later calls on that slot find it directly. LockManagerCallback
 * creates, obtains, releases and destroys the record's recursive mutex, logging each step, and
 * each obtain or release moves the calling thread's TLogHold count so its log lines are queued
 * while it holds a mutex. The list lock guards only the list and the slot binding, not the
 * mutexes. At loader exit the finalizing flag is set first, then all records are freed.
 */
#include "binding/LockManager.h"

#include <atomic>
#include <cerrno>
#include <memory>

#include "binding/Base.h"
#include "binding/FFLoader.h"
#include "binding/FFLog.h"
#include "platform/Threads.h"

namespace {

// Slot points back to the slot holding this record, which GetLockRecord checks; Mutex stays empty
// until AV_LOCK_CREATE succeeds.
struct TLockRecord {
  void** Slot;
  std::unique_ptr<platform::OwnedMutex> Mutex;
  TLockRecord* Next;
};

struct LockState {
  platform::Mutex listLock;  // head, links and the slot-to-record binding
  TLockRecord* head = nullptr;
  std::atomic<bool> finalizing{false};
};

// Never destroyed: the loader's exit steps use it after static destructors ran.
LockState& State()
{
  static LockState* state = new LockState;
  return *state;
}

// Both overloads log through the global logger, filling format with one int and, in the second,
// one text.
void LogLock(TLogLevel level, const char* format, int value)
{
  GlobalLogger()->LogFmt(nullptr, level, format, value);
}

void LogLock(TLogLevel level, const char* format, int value, const std::string& text)
{
  GlobalLogger()->LogFmt(nullptr, level, format, value, text.c_str());
}

// A record is made for any operation on an empty slot, before op is checked, and pushed at the
// list head; a slot whose record names another slot stops at Require.
TLockRecord* GetLockRecord(void** slot)
{
  std::lock_guard<platform::Mutex> guard(State().listLock);
  if (!*slot) {
    State().head = new TLockRecord{slot, nullptr, State().head};
    *slot = State().head;
  }
  auto* record = static_cast<TLockRecord*>(*slot);
  Require(record->Slot == slot, "lock record does not belong to its slot");
  return record;
}

// A mutex that another thread holds is not destroyed (undefined with pthreads).
void CloseMutex(TLockRecord* record)
{
  // release() gives up ownership without deleting, leaving the held mutex allocated; otherwise
  // reset destroys it.
  if (record->Mutex && record->Mutex->HeldByAnotherThread())
    (void)record->Mutex.release();
  record->Mutex.reset();
}

// Unlinks the record, walking from the head when it is not first, clears the slot so a later call
// on it starts a new record, and deletes the record.
void FreeLockRecord(TLockRecord* record)
{
  std::lock_guard<platform::Mutex> guard(State().listLock);
  LockState& state = State();
  Require(state.head != nullptr, "lock record list is empty");
  if (state.head == record) {
    state.head = record->Next;
  } else {
    TLockRecord* previous = state.head;
    while (previous && previous->Next != record)
      previous = previous->Next;
    Require(previous != nullptr, "lock record not in the list");
    previous->Next = record->Next;
  }
  *record->Slot = nullptr;
  CloseMutex(record);
  delete record;
}

const char* const NotAvailable = "[lock manager] error, mutex not available.";

struct LockManagerModule {
  LockManagerModule()
  {
    AddLoaderExitSteps([] { State().finalizing = true; }, [] { FreeAllLockRecords(); });
  }
} lockManagerModule;

}  // namespace

int LockManagerCallback(void** mutex, int op)
{
  // Once finalizing, every call returns 0 without touching the slot or the list.
  if (State().finalizing)
    return 0;
  TLockRecord* record = GetLockRecord(mutex);
  switch (op) {
    case AV_LOCK_CREATE: {
      if (record->Mutex) {
        LogLock(llError, "[lock manager] error, mutex [%d] already exist.", record->Mutex->Id());
        return -1;
      }
      int error = 0;
      record->Mutex = platform::OwnedMutex::Create(error);
      if (!record->Mutex) {
        GlobalLogger()->LogFmt(nullptr, llError, "[lock manager] error, failed to create mutex: %s.",
                               platform::SystemErrorText(error).c_str());
        return -1;
      }
      LogLock(llDebug, "[lock manager] mutex [%d] created.", record->Mutex->Id());
      return 0;
    }
    case AV_LOCK_OBTAIN: {
      if (!record->Mutex) {
        GlobalLogger()->Log(nullptr, llError, NotAvailable);
        return -1;
      }
      if (int error = record->Mutex->Obtain()) {
        LogLock(llError, "[lock manager] error, could not wait on mutex [%d]: %s.", record->Mutex->Id(),
                platform::SystemErrorText(error));
        return -1;
      }
      ++TLogHold::Count();  // held until released: another thread may need it
      LogLock(llDebug, "[lock manager] mutex [%d] obtained.", record->Mutex->Id());
      return 0;
    }
    case AV_LOCK_RELEASE: {
      if (!record->Mutex) {
        GlobalLogger()->Log(nullptr, llError, NotAvailable);
        return -1;
      }
      if (int error = record->Mutex->Release()) {
        LogLock(llError, "[lock manager] error, could not release mutex [%d]: %s.", record->Mutex->Id(),
                platform::SystemErrorText(error));
        return -1;
      }
      --TLogHold::Count();
      LogLock(llDebug, "[lock manager] mutex [%d] release.", record->Mutex->Id());
      return 0;
    }
    case AV_LOCK_DESTROY: {
      int result = 0;
      // Destroy goes ahead only when no other thread holds the mutex; the caller's own recursive
      // holds are released one by one until Release fails, each taking one TLogHold off this
      // thread, so the count drops by what AV_LOCK_OBTAIN added.
      if (record->Mutex) {
        if (record->Mutex->HeldByAnotherThread()) {
          // Keep the record: the holder may still release it.
          LogLock(llError, "[lock manager] error, could not destroy mutex [%d]: %s.",
                  record->Mutex->Id(), platform::SystemErrorText(EBUSY));
          return -1;
        }
        // The caller's own holds end here.
        while (record->Mutex->Release() == 0)
          --TLogHold::Count();
        LogLock(llDebug, "[lock manager] mutex [%d] destroyed.", record->Mutex->Id());
        record->Mutex.reset();
      } else {
        GlobalLogger()->Log(nullptr, llError, NotAvailable);
        result = -1;
      }
      // Reached with or without a mutex, so the record and slot are freed even when -1 is
      // returned.
      FreeLockRecord(record);
      return result;
    }
    default:
      LogLock(llError, "[lock manager] error, invalid mutex operation %d.", op);
      return -1;
  }
}

// Takes no list lock and leaves the slots alone; it runs as the second loader exit step, after
// finalizing is set.
void FreeAllLockRecords()
{
  LockState& state = State();
  while (TLockRecord* record = state.head) {
    state.head = record->Next;
    CloseMutex(record);
    delete record;
  }
}

void SetLockManagerFinalizing(bool value)
{
  State().finalizing = value;
}

bool LockManagerFinalizing()
{
  return State().finalizing;
}

int LockRecordCount()
{
  std::lock_guard<platform::Mutex> guard(State().listLock);
  int count = 0;
  for (TLockRecord* record = State().head; record; record = record->Next)
    ++count;
  return count;
}
