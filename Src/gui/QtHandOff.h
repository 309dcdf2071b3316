// Connects the library's main-thread hand-off to the Qt event loop: the
// calling thread becomes the main thread, and a queued call wakes it with a
// posted event that drains the queue.
#pragma once

namespace gui {

// Call on the GUI thread after the QApplication exists.
void InstallQtHandOff();
// Unregisters the main thread; pending calls run on the caller.
void RemoveQtHandOff();

}  // namespace gui
