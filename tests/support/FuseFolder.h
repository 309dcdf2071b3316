// A FUSE folder for the tests of reads and writes that the system holds:
// mounted here, served by the fuse_server program (tests/tools), whose
// files live in memory and whose reads and writes stall on demand.
//
// The folder is mounted in a mount namespace of the test's thread: nothing
// else on the machine sees it and no mount outlives the process. It is
// seen by that thread and by the threads and processes it starts afterwards
// (a join's worker, the ffprobe witness), not by threads that ran before.
// The server is a process of its own that ends with that thread: a request
// it holds never keeps a dying test from ending.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <utility>

#include "support/TestSupport.h"

namespace testing_support {

class FuseFolder {
 public:
  // On the thread that uses it, which outlives it.
  FuseFolder();
  ~FuseFolder();
  FuseFolder(const FuseFolder&) = delete;
  FuseFolder& operator=(const FuseFolder&) = delete;

  // "" once mounted; else why this machine cannot (no /dev/fuse, no right
  // to mount), for GTEST_SKIP.
  const std::string& Unavailable() const { return unavailable_; }
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  enum TStallKind { skRead, skWrite, skNames };
  enum TInterrupts { iAnswer, iIgnore };
  // From now on each read (or write) request for a file's bytes at or past
  // from waits seconds before it is served; with skNames each unlink and
  // rename (from 0). The kernel's interrupt of it is
  // answered at once with EINTR (iAnswer), or not at all (iIgnore).
  void Stall(TStallKind kind, int seconds, int64_t from, TInterrupts interrupts);
  // From now on each such request fails at once with EIO, as on a failing disk.
  void Fail(TStallKind kind, int64_t from);
  // From now on each such request is served at once, and those held now.
  void Calm(TStallKind kind);
  // Waits until a request stalls; false when none did within timeoutMs.
  bool WaitForStall(int timeoutMs);
  // The requests stalled so far, and the interrupts that came for them.
  int Stalled() { return Counts().first; }
  int Interrupts() { return Counts().second; }

 private:
  std::pair<int, int> Ask(const std::string& command);
  std::pair<int, int> Counts() { return Ask("counts"); }

  TempDir dir_;
  std::string path_;
  std::string unavailable_;
  bool mounted_ = false;
  int control_ = -1;  // the server's control socket
  pid_t server_ = -1;
};

}  // namespace testing_support
