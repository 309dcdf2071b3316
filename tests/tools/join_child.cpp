// Runs one join in a process of its own, for the tests that need one: under
// a file-size limit, as another user, to be killed while it writes, or on a
// kernel that refuses what some file systems cannot do.
//   join_child [-limit BYTES] [-read_timeout MS] [-report] [-input_options TEXT]
//              [-refuse unnamed|modes|locks|links]... [-swept_before_lock] [-swept_once_named]
//              [-tell_made_mode] [-hold_end FILE] [-stop_on_term] [-agree_then_wait FILE] [-exit_while_writing]
//              [-fork_exit_while_writing] [-break_handler before|later|default] OUTPUT OPTIONS INPUT...
// -refuse makes the kernel refuse, for this process, unnamed files (O_TMPFILE,
// as FAT through FUSE does), changes of mode and owner ("Function not
// implemented", as there too), or file locks; "-refuse links" makes the
// output's placing act as in a folder without unnamed files, rename flags
// and hard links (the platform's switch for tests), as many FUSE folders.
// With -swept_before_lock the run's hidden file is taken away between its
// making and its lock, as a sweep by another run that came then would; with
// -swept_once_named another run's sweep comes as the run's unnamed file is
// given its hidden name, before it is put in place; with
// -tell_made_mode it prints "made MODE" (octal) as it locks that file, the
// mode the file was made with.
// With -agree_then_wait it notes, as it starts, consent to what OUTPUT holds
// then (as a window does when its save dialog returns), prints "agreed", and
// waits until FILE exists before it sets up the join with that consent.
// With -report it prints "writing" at the first progress report before the
// end, when the output is open. With -hold_end, at the last report (the
// trailer written, the file not yet in place) it prints "ending" and waits
// until FILE exists. With -stop_on_term a SIGTERM stops the run, as the
// window's Stop does. With -exit_while_writing the join runs on a worker;
// at its first progress report the program prints "writing" and calls
// exit(0) while the worker goes on. With -fork_exit_while_writing the join
// runs on a worker; at its first progress report the program prints
// "writing" and forks a child that calls exit(0); once the child has ended
// it prints "child exit=CODE running=R" (R: 1 while the join still runs),
// and waits for the join's end. With -break_handler the program gives
// SIGRTMIN+4, the engine's first choice of a signal to break calls off with,
// a handler of its own that counts its calls: before the libraries load, or
// 300 ms into the run (later); or sets it back to its default action then
// (default); at the end it prints "handler N", the calls. At the end it
// prints "finished=F exception=E saved=FILE" on one line and the task's message on the
// next, and exits with 0; a refused step prints "refused" and its message
// and exits with 2.
#include <sys/file.h>
#include <sys/stat.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstddef>
#include <fcntl.h>
#include <vector>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <unistd.h>

#include "binding/FFLoader.h"
#include "encoder/Encoder.h"
#include "platform/ReplacementFile.h"

namespace {

std::atomic<bool> sweptBeforeLock{false};
volatile sig_atomic_t hostHandlerCalls = 0;

void HostHandler(int)
{
  hostHandlerCalls = hostHandlerCalls + 1;
}

// What a program does with the signal: its own handler, or the default.
void SetHostHandler(bool own)
{
  struct sigaction action {};
  action.sa_handler = own ? HostHandler : SIG_DFL;
  sigemptyset(&action.sa_mask);
  sigaction(SIGRTMIN + 4, &action, nullptr);
}
std::atomic<bool> tellMadeMode{false};
std::atomic<bool> sweptOnceNamed{false};

std::string PathOf(int fd)
{
  char path[4096];
  const ssize_t n = readlink(("/proc/self/fd/" + std::to_string(fd)).c_str(), path, sizeof path);
  return n > 0 && size_t(n) < sizeof path ? std::string(path, size_t(n)) : std::string();
}

// True for the hidden file this process makes for its output.
bool OwnHiddenFile(const std::string& path)
{
  const std::string base = path.substr(path.find_last_of('/') + 1);
  const std::string part = ".part";
  return !base.empty() && base[0] == '.' && base.find("." + std::to_string(getpid()) + "-") != std::string::npos &&
         base.size() > part.size() && base.compare(base.size() - part.size(), part.size(), part) == 0;
}

}  // namespace

// Every lock the program takes comes here: the first on the run's own
// hidden file tells its mode, or finds the file gone from its name.
extern "C" int flock(int fd, int operation) noexcept
{
  if (sweptBeforeLock || tellMadeMode) {
    const std::string path = PathOf(fd);
    struct stat made {};
    if (OwnHiddenFile(path) && tellMadeMode.exchange(false) && fstat(fd, &made) == 0) {
      std::printf("made %04o\n", unsigned(made.st_mode & 07777));
      std::fflush(stdout);
    }
    if (OwnHiddenFile(path) && sweptBeforeLock.exchange(false))
      unlink(path.c_str());
  }
  return int(syscall(SYS_flock, fd, operation));
}

// Every link the program makes comes here: the one that names the run's
// unnamed file meets another run's sweep, which takes a file nobody holds
// locked.
extern "C" int linkat(int fromDir, const char* from, int toDir, const char* to, int flags) noexcept
{
  const int r = int(syscall(SYS_linkat, fromDir, from, toDir, to, flags));
  if (r == 0 && sweptOnceNamed) {
    const std::string path = to[0] == '/' || toDir == AT_FDCWD ? std::string(to) : PathOf(toDir) + "/" + to;
    if (OwnHiddenFile(path) && sweptOnceNamed.exchange(false)) {
      const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0 && syscall(SYS_flock, fd, LOCK_EX | LOCK_NB) == 0)
        unlink(path.c_str());
      if (fd >= 0)
        close(fd);
    }
  }
  return r;
}

namespace {

int Usage()
{
  std::fprintf(stderr,
               "usage: join_child [-limit BYTES] [-read_timeout MS] [-report] [-input_options TEXT] "
               "[-refuse unnamed|modes|locks|links]... [-swept_before_lock] [-swept_once_named] [-tell_made_mode] "
               "[-hold_end FILE] "
               "[-stop_on_term] [-agree_then_wait FILE] [-exit_while_writing] [-fork_exit_while_writing] "
               "[-break_handler before|later|default] OUTPUT OPTIONS INPUT...\n");
  return 64;
}

#if defined(__x86_64__)
constexpr unsigned kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr unsigned kArch = AUDIT_ARCH_AARCH64;
#endif

// A seccomp filter that fails the given calls with an errno; openat only
// when its flags ask for an unnamed file.
class Refusals {
 public:
  void Refuse(long call, int error) { Add(call, error, false); }
  void RefuseUnnamedOpen(int error) { Add(SYS_openat, error, true); }
  bool Empty() const { return rules_.empty(); }

  bool Install() const
  {
#if defined(__x86_64__) || defined(__aarch64__)
    std::vector<sock_filter> code{
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    for (const Rule& rule : rules_) {
      code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
      if (rule.unnamedOnly) {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(rule.call), 0, 3));
        code.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[2])));
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JSET | BPF_K, unsigned(O_TMPFILE & ~O_DIRECTORY), 0, 1));
      } else {
        code.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(rule.call), 0, 1));
      }
      code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | unsigned(rule.error)));
    }
    code.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog program{static_cast<unsigned short>(code.size()), code.data()};
    return prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
#else
    return false;
#endif
  }

 private:
  struct Rule {
    long call;
    int error;
    bool unnamedOnly;
  };
  void Add(long call, int error, bool unnamedOnly) { rules_.push_back({call, error, unnamedOnly}); }
  std::vector<Rule> rules_;
};

bool AddRefusal(Refusals& refusals, const std::string& what)
{
  if (what == "links") {
    platform::ActAsFolderWithoutLinks(true);
  } else if (what == "unnamed") {
    refusals.RefuseUnnamedOpen(EOPNOTSUPP);
  } else if (what == "modes") {
    for (long call : {long(SYS_fchmod), long(SYS_fchmodat), long(SYS_fchown), long(SYS_fchownat)})
      refusals.Refuse(call, ENOSYS);
  } else if (what == "locks") {
    refusals.Refuse(SYS_flock, ENOLCK);
  } else {
    return false;
  }
  return true;
}

// Calls stop, again and again (a stop before the run began stops nothing),
// from the first SIGTERM until the run has ended.
class StopOnTerm {
 public:
  // Before any other thread is made: all of them keep the signal blocked
  // (else it ends the program, as by default).
  static void Block(bool block)
  {
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(block ? SIG_BLOCK : SIG_UNBLOCK, &term, nullptr);
  }
  template <class Stop>
  explicit StopOnTerm(Stop stop)
      : thread_([this, stop] {
          sigset_t term;
          sigemptyset(&term);
          sigaddset(&term, SIGTERM);
          const timespec slice{0, 20 * 1000 * 1000};
          while (!ended_ && sigtimedwait(&term, nullptr, &slice) != SIGTERM) {
          }
          while (!ended_) {
            stop();
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
          }
        })
  {
  }
  ~StopOnTerm()
  {
    ended_ = true;
    thread_.join();
  }

 private:
  std::atomic<bool> ended_{false};
  std::thread thread_;
};

bool WaitForFile(const std::string& file)
{
  for (int i = 0; i < 6000; ++i) {
    if (access(file.c_str(), F_OK) == 0)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

}  // namespace

int main(int argc, char** argv)
{
  // The library's own handling is what is tried, not one inherited.
  std::signal(SIGXFSZ, SIG_DFL);
  long long limit = -1;
  int readTimeout = -1;
  bool report = false;
  std::string inputOptions;
  std::string holdEnd;
  bool stopOnTerm = false;
  std::string agreeThenWait;
  bool exitWhileWriting = false;
  bool forkExitWhileWriting = false;
  std::string breakHandler;
  Refusals refusals;
  int arg = 1;
  for (; arg + 1 < argc && argv[arg][0] == '-'; ++arg) {
    const std::string flag = argv[arg];
    if (flag == "-report")
      report = true;
    else if (flag == "-limit")
      limit = std::atoll(argv[++arg]);
    else if (flag == "-read_timeout")
      readTimeout = std::atoi(argv[++arg]);
    else if (flag == "-input_options")
      inputOptions = argv[++arg];
    else if (flag == "-hold_end")
      holdEnd = argv[++arg];
    else if (flag == "-stop_on_term")
      stopOnTerm = true;
    else if (flag == "-agree_then_wait")
      agreeThenWait = argv[++arg];
    else if (flag == "-swept_before_lock")
      sweptBeforeLock = true;
    else if (flag == "-swept_once_named")
      sweptOnceNamed = true;
    else if (flag == "-tell_made_mode")
      tellMadeMode = true;
    else if (flag == "-exit_while_writing")
      exitWhileWriting = true;
    else if (flag == "-fork_exit_while_writing")
      forkExitWhileWriting = true;
    else if (flag == "-break_handler")
      breakHandler = argv[++arg];
    else if (flag != "-refuse" || !AddRefusal(refusals, argv[++arg]))
      return Usage();
  }
  if (argc - arg < 3 || !(breakHandler.empty() || breakHandler == "before" || breakHandler == "later" ||
                           breakHandler == "default"))
    return Usage();
  if (breakHandler == "before")
    SetHostHandler(true);
  if (limit >= 0) {
    const rlimit size{rlim_t(limit), rlim_t(limit)};
    if (setrlimit(RLIMIT_FSIZE, &size) != 0)
      return Usage();
  }
  // The tests start it with the signal held, for it to decide.
  StopOnTerm::Block(stopOnTerm);
  std::optional<platform::TConsent> consent;
  if (!agreeThenWait.empty()) {
    consent = platform::ConsentTo(argv[arg]);
    std::printf("agreed\n");
    std::fflush(stdout);
    WaitForFile(agreeThenWait);
  }
  // Before any thread is made: every thread has the filter then.
  if (!refusals.Empty() && !refusals.Install()) {
    std::fprintf(stderr, "cannot install the kernel's refusals\n");
    return 3;
  }
  if (!GlobalLoader().Load(AllLibraries)) {
    std::fprintf(stderr, "no libraries\n");
    return 2;
  }
  TFFEncoder encoder;
  if (readTimeout >= 0)
    encoder.SetReadTimeout(readTimeout);
  if (report || !holdEnd.empty() || exitWhileWriting || forkExitWhileWriting)
    encoder.SetProgressInterval(100);
  std::atomic<bool> exiting{false};
  TTerminateInfo notice;
  std::atomic<bool> ended{false};
  encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
    if (info.TaskIndex == 0)
      notice = info;
    else if (info.TaskIndex == -1)
      ended = true;
  });
  bool told = false;
  encoder.SetOnProgress([&](void*, TProgressInfo* info) {
    if ((exitWhileWriting || forkExitWhileWriting) && info->FileIndex >= 0 && !exiting.exchange(true)) {
      std::printf("writing\n");
      std::fflush(stdout);
    }
    if (report && !told && info->FileIndex >= 0) {
      told = true;
      std::printf("writing\n");
      std::fflush(stdout);
    }
    if (!holdEnd.empty() && info->FileIndex < 0) {
      std::printf("ending\n");
      std::fflush(stdout);
      WaitForFile(holdEnd);
    }
  });
  const char* output = argv[arg];
  const char* options = argv[arg + 1];
  int result = encoder.AddTask(argv[arg + 2], inputOptions, "");
  for (int i = arg + 3; result >= 0 && i < argc; ++i)
    result = encoder.AddInput(0, argv[i], inputOptions, "");
  if (result >= 0 && consent) {
    TOutputOptions record;
    record.Options = options;
    record.Join = (" " + std::string(options) + " ").find(" -Join ") != std::string::npos;
    record.Consent = consent;
    result = encoder.SetOutput(0, output, &record);
  } else if (result >= 0) {
    result = encoder.SetOutput(0, output, options, "");
  }
  if (result < 0) {
    std::printf("refused\n%s\n", encoder.LastErrMsg().c_str());
    return 2;
  }
  if (exitWhileWriting) {
    encoder.Start(1);
    // A run too short for a report before its end exits without "writing".
    while (!exiting && !ended)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::exit(0);
  }
  if (forkExitWhileWriting) {
    encoder.Start(1);
    while (!exiting && !ended)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0)
      std::exit(0);
    int status = 0;
    const bool waited = child > 0 && waitpid(child, &status, 0) == child;
    std::printf("child exit=%d running=%d\n", waited && WIFEXITED(status) ? WEXITSTATUS(status) : -1, int(!ended));
    std::fflush(stdout);
    while (!ended)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  } else {
    std::unique_ptr<StopOnTerm> stopper;
    if (stopOnTerm)
      stopper = std::make_unique<StopOnTerm>([&encoder] { encoder.Stop(false); });
    std::thread changer;
    if (breakHandler == "later" || breakHandler == "default") {
      changer = std::thread([&breakHandler] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        SetHostHandler(breakHandler == "later");
      });
    }
    encoder.Start(0);
    if (changer.joinable())
      changer.join();
  }
  if (!breakHandler.empty())
    std::printf("handler %d\n", int(hostHandlerCalls));
  std::printf("finished=%d exception=%d saved=%s\n%s\n", notice.Finished, notice.Exception,
              notice.SavedFileName.c_str(), notice.ExceptionMsg.c_str());
  return 0;
}
