/*
 * Mounts a FUSE folder inside a mount namespace private to the calling thread and starts the
 * fuse_server program to serve it, then drives that server through text commands over a socket
 * pair. The constructor follows a fixed order: make the mount point, take the namespace, open
 * /dev/fuse, mount with that descriptor, make the control socket, then fork and exec the server
 * with the device and one socket end. Any failure records the reason in unavailable_ and stops
 * there. The destructor detaches the mount, closes the control socket and reaps the server.
 */
#include "support/FuseFolder.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <thread>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testing_support {

namespace {

std::string Why(const std::string& what)
{
  // Call this right after the failing call, before anything else can change errno.
  return what + " (" + std::strerror(errno) + ")";
}

// Gives the calling thread a mount namespace of its own, once: what it
// mounts then reaches no other namespace and goes with the process. "" or
// why not.
std::string OwnMountNamespace()
{
  // unshare changes only the calling thread's namespace, so the flag is kept per thread; a second
  // FuseFolder on the same thread reuses the namespace.
  thread_local bool own = false;
  if (own)
    return "";
  if (::unshare(CLONE_NEWNS) != 0)
    return Why("a mount namespace of its own cannot be made");
  // A new namespace still shares its mounts with the one it came from.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return Why("the mounts of its own namespace cannot be made private");
  own = true;
  return "";
}

}  // namespace

FuseFolder::FuseFolder()
{
  path_ = dir_.File("fuse");
  if (dir_.Path().empty() || ::mkdir(path_.c_str(), 0755) != 0) {
    unavailable_ = Why("no folder to mount on");
    return;
  }
  unavailable_ = OwnMountNamespace();
  if (!unavailable_.empty())
    return;
  // O_CLOEXEC keeps the device out of other programs this process starts; only the server's copy
  // has the flag cleared.
  const int device = ::open("/dev/fuse", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (device < 0) {
    unavailable_ = Why("/dev/fuse cannot be opened");
    return;
  }
  // fd names the connection that serves the mount, rootmode is the root's octal file type (a
  // directory), user_id and group_id give it an owner, and default_permissions makes the kernel
  // check file modes.
  const std::string options = "fd=" + std::to_string(device) + ",rootmode=40000,user_id=" +
                              std::to_string(::getuid()) + ",group_id=" + std::to_string(::getgid()) +
                              ",default_permissions";
  if (::mount("fuse_server", path_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
    unavailable_ = Why("a FUSE folder cannot be mounted");
    ::close(device);
    return;
  }
  // This is set before anything else can fail, so the destructor detaches the mount even if the
  // later steps fail.
  mounted_ = true;
  int ends[2];
  // SEQPACKET keeps each command and answer as a single message, which lets Ask read a whole
  // answer with one recv.
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
    unavailable_ = Why("no control socket");
    ::close(device);
    return;
  }
  control_ = ends[0];
  std::string deviceArg = std::to_string(device);
  std::string controlArg = std::to_string(ends[1]);
  char* argv[] = {const_cast<char*>("fuse_server"), deviceArg.data(), controlArg.data(), nullptr};
  // The parent's pid is taken before the fork so the child can tell whether the parent died before
  // prctl took hold.
  const pid_t forker = ::getpid();
  server_ = ::fork();
  if (server_ == 0) {
    // Killed when this thread ends, however: a request it holds must not
    // outlive the test.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || ::getppid() != forker)
      _exit(126);
    ::fcntl(device, F_SETFD, 0);
    ::fcntl(ends[1], F_SETFD, 0);
    ::execv(FUSE_SERVER_PROGRAM, argv);
    // Reached only when execv fails; _exit keeps the copy from running the parent's exit handlers.
    _exit(127);
  }
  if (server_ < 0)
    unavailable_ = Why("no server");
  ::close(ends[1]);
  // The server holds the only descriptor of the connection: when it ends,
  // the requests it still holds end too.
  ::close(device);
}

FuseFolder::~FuseFolder()
{
  if (mounted_)
    ::umount2(path_.c_str(), MNT_DETACH);
  if (control_ >= 0)
    ::close(control_);
  if (server_ > 0) {
    int status = 0;
    // The wait is retried when a signal interrupts it.
    while (::waitpid(server_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

std::pair<int, int> FuseFolder::Ask(const std::string& command)
{
  // The buffer starts zeroed and recv reads at most 63 bytes, so sscanf always sees a terminated
  // string.
  char answer[64] = "";
  ssize_t n = -1;
  // MSG_NOSIGNAL turns a vanished server into a failed send instead of a SIGPIPE.
  if (::send(control_, command.data(), command.size(), MSG_NOSIGNAL) == ssize_t(command.size()))
    n = ::recv(control_, answer, sizeof answer - 1, 0);
  std::pair<int, int> counts{-1, -1};
  if (n <= 0 || std::sscanf(answer, "%d %d", &counts.first, &counts.second) != 2)
    ADD_FAILURE() << "the FUSE server did not answer \"" << command << "\"";
  return counts;
}

void FuseFolder::Stall(TStallKind kind, int seconds, int64_t from, TInterrupts interrupts)
{
  // For example: "stall read 5 4096 answer".
  Ask(std::string("stall ") + (kind == skRead ? "read " : kind == skWrite ? "write " : "names ") +
      std::to_string(seconds) + " " +
      std::to_string(from) + (interrupts == iAnswer ? " answer" : " ignore"));
}

void FuseFolder::Fail(TStallKind kind, int64_t from)
{
  Ask(std::string("fail ") + (kind == skRead ? "read " : "write ") + std::to_string(from));
}

void FuseFolder::Calm(TStallKind kind)
{
  Ask(std::string("calm ") + (kind == skRead ? "read" : kind == skWrite ? "write" : "names"));
}

bool FuseFolder::WaitForStall(int timeoutMs)
{
  // Each poll is one "counts" round trip. The timeout is checked before sleeping, so 100 ms allows
  // 11 polls.
  for (int waited = 0; Stalled() <= 0; waited += 10) {
    if (waited >= timeoutMs)
      return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace testing_support
