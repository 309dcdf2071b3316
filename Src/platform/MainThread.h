// Hand-off of calls to the user-interface ("main") thread.
//
// The GUI registers its thread and installs a wake hook that posts an event
// whose handler calls ProcessMessagesNow. Library tests register a plain
// thread and drain the queue themselves. With no main thread registered,
// every hand-off runs directly on the calling thread.
#pragma once

#include <functional>

namespace platform {

void RegisterMainThread();
void UnregisterMainThread();
bool HasMainThread();
// True on the registered main thread, and on any thread when none is registered.
bool IsMainThread();

// Called from any thread whenever a call was queued for the main thread.
void SetWakeHook(std::function<void()> hook);
// Called by ProcessMessagesNow after the queue is drained (the GUI's event pump).
void SetMessagePumpHook(std::function<void()> hook);

// Runs call on the main thread and waits for it; re-throws its exception.
// Direct call on the main thread or when none is registered.
void CallInMainThread(const std::function<void()>& call);
// Queues call for the main thread without waiting; calls keep their order.
// Direct call when no main thread is registered.
void PostToMainThread(std::function<void()> call);

// On the main thread: runs every pending hand-off, then the pump hook.
// Returns the number of hand-offs run. Does nothing on other threads.
int ProcessMessagesNow();
// The same without the pump hook: what the GUI's wake event runs.
int DrainHandOffs();

// Waits until done() is true, in 20 ms slices; on the main thread each slice
// also drains pending hand-offs. timeoutMs < 0 waits for ever. Returns done().
bool WaitDraining(const std::function<bool()>& done, int timeoutMs = -1);

// True while the main thread is running a hand-off made by the thread of that
// id, also when another hand-off runs inside it (used to avoid waiting on a
// worker that waits on us).
bool MainThreadServing(unsigned long long threadId);

}  // namespace platform
