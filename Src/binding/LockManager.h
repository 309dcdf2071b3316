// The lock manager: one recursive, thread-owned mutex per lock slot that the
// media libraries hand it, every step logged. libavcodec 59 serialises its
// own work and takes no lock manager, so nothing registers this callback;
// the loader's exit steps still stop it and free its records. A thread
// holding one of its mutexes never waits for the main thread to take a log
// line, as another thread may need the mutex: its lines are queued (TLogHold).
#pragma once

// Operations of a lock-manager call, as the media libraries numbered them.
enum TLockOp : int { AV_LOCK_CREATE = 0, AV_LOCK_OBTAIN = 1, AV_LOCK_RELEASE = 2, AV_LOCK_DESTROY = 3 };

// mutex is the address of a lock slot; the slot holds our record for it.
// 0 on success, -1 on failure (logged at llError).
int LockManagerCallback(void** mutex, int op);

// Closes and frees every record without touching the slots (process exit,
// after the libraries are gone).
void FreeAllLockRecords();

// Once set (at process exit), every call returns 0 at once.
void SetLockManagerFinalizing(bool value);
bool LockManagerFinalizing();

// Records in the list (tests).
int LockRecordCount();
