// A tiny FUSE file server for the tests of reads and writes that the system
// holds (support/FuseFolder.h mounts it and starts it). It serves one folder
// of files kept in memory, speaking the kernel's protocol on /dev/fuse
// itself. On demand a read or a write of the files' bytes stalls for a
// while; the kernel's interrupt of a stalled request is then answered at
// once with EINTR (a request a signal breaks off) or never (a call the
// kernel holds on to). Or it fails at once with EIO, as a failing disk. Like many FUSE file systems it makes no unnamed
// files and takes no rename flags nor hard links.
//   fuse_server DEVICE_FD CONTROL_FD
// DEVICE_FD is the mounted connection. CONTROL_FD is a packet socket whose
// commands each get the answer "STALLED INTERRUPTS" (requests stalled so
// far, interrupts of them that came):
//   stall read|write SECONDS FROM answer|ignore  each later request for bytes
//                                                at or past FROM stalls
//   stall names SECONDS 0 answer|ignore          each later unlink or rename
//                                                stalls
//   fail read|write FROM                         ... fails with EIO instead
//   calm read|write|names                        ... is served again, and
//                                                every request held is served now
//   counts
// The server ends when the control socket closes, or with the mount; its
// requests still held then end with an error.
#include <linux/fuse.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// The largest write the kernel sends in one request; a request is read whole.
constexpr uint32_t kMaxWrite = 128 * 1024;

timespec Now()
{
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return now;
}

struct Node {
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  uint32_t nlink = 1;
  std::string data;
  timespec atime{};
  timespec mtime{};
  timespec ctime{};
};

// A request held back until due, or until its interrupt is answered.
struct Parked {
  std::vector<char> request;
  Clock::time_point due;
  bool answerInterrupt;
};

struct Stall {
  bool armed = false;
  int seconds = 0;
  uint64_t from = 0;
  bool answerInterrupt = true;
  int error = 0;  // answered at once with this error instead
};

// The request's argument as T, or null when the request is too short for it.
template <class T>
const T* ArgAs(const std::vector<char>& request)
{
  return request.size() >= sizeof(fuse_in_header) + sizeof(T)
             ? reinterpret_cast<const T*>(request.data() + sizeof(fuse_in_header))
             : nullptr;
}

// One folder of files, all at the root. Nodes are kept while the server
// lives, so an unlinked file stays readable through what holds it open.
class Server {
 public:
  explicit Server(int device) : fd_(device)
  {
    Node& root = nodes_[FUSE_ROOT_ID];
    root.mode = S_IFDIR | 0755;
    root.uid = ::getuid();
    root.gid = ::getgid();
    root.nlink = 2;
    root.atime = root.mtime = root.ctime = Now();
  }

  void Handle(std::vector<char>& request, bool mayStall);
  // Serves the parked requests that are due; the milliseconds until the
  // next one is, or -1.
  int ServeDue();
  // A control command; its answer.
  std::string Control(const std::string& command);

 private:
  void Reply(uint64_t unique, int error, const void* data = nullptr, size_t size = 0)
  {
    fuse_out_header header{uint32_t(sizeof header + size), -error, unique};
    iovec parts[2] = {{&header, sizeof header}, {const_cast<void*>(data), size}};
    // Fails with ENOENT for a request the kernel gave up meanwhile.
    (void)::writev(fd_, parts, size ? 2 : 1);
  }
  template <class T>
  void ReplyWith(uint64_t unique, const T& value)
  {
    Reply(unique, 0, &value, sizeof value);
  }
  fuse_attr Attr(uint64_t id);
  // Names and attributes are never cached: the kernel asks each time.
  fuse_entry_out Entry(uint64_t id)
  {
    fuse_entry_out e{};
    e.nodeid = id;
    e.attr = Attr(id);
    return e;
  }
  void ReplyAttr(uint64_t unique, uint64_t id)
  {
    fuse_attr_out out{};
    out.attr = Attr(id);
    ReplyWith(unique, out);
  }
  void Unlink(const std::string& name)
  {
    Node& gone = nodes_[names_[name]];
    gone.nlink = 0;
    gone.ctime = Now();
    names_.erase(name);
  }
  bool Park(std::vector<char>& request, const Stall& stall, uint64_t offset, uint32_t size);
  // Ends the stall; every request held is due now.
  void Calm(Stall& stall);
  void Interrupt(uint64_t unique);

  const int fd_;
  std::map<uint64_t, Node> nodes_;
  std::map<std::string, uint64_t> names_;  // the root's entries
  uint64_t nextNode_ = FUSE_ROOT_ID + 1;
  std::map<uint64_t, Parked> parked_;  // by the request's unique number
  Stall readStall_;
  Stall writeStall_;
  Stall namesStall_;
  int stalled_ = 0;
  int interrupts_ = 0;
};

fuse_attr Server::Attr(uint64_t id)
{
  const Node& n = nodes_[id];
  fuse_attr a{};
  a.ino = id;
  a.size = n.data.size();
  a.blocks = (n.data.size() + 511) / 512;
  a.atime = uint64_t(n.atime.tv_sec);
  a.atimensec = uint32_t(n.atime.tv_nsec);
  a.mtime = uint64_t(n.mtime.tv_sec);
  a.mtimensec = uint32_t(n.mtime.tv_nsec);
  a.ctime = uint64_t(n.ctime.tv_sec);
  a.ctimensec = uint32_t(n.ctime.tv_nsec);
  a.mode = n.mode;
  a.nlink = n.nlink;
  a.uid = n.uid;
  a.gid = n.gid;
  a.blksize = 4096;
  return a;
}

// True when the request is to stall now (it is parked) or to fail (it is
// answered).
bool Server::Park(std::vector<char>& request, const Stall& stall, uint64_t offset, uint32_t size)
{
  if (!stall.armed || offset + size <= stall.from)
    return false;
  const uint64_t unique = reinterpret_cast<const fuse_in_header*>(request.data())->unique;
  if (stall.error) {
    Reply(unique, stall.error);
    return true;
  }
  parked_[unique] = Parked{std::move(request), Clock::now() + std::chrono::seconds(stall.seconds),
                           stall.answerInterrupt};
  ++stalled_;
  return true;
}

void Server::Calm(Stall& stall)
{
  stall = Stall{};
  for (auto& [unique, parked] : parked_)
    parked.due = Clock::now();
}

void Server::Interrupt(uint64_t unique)
{
  const auto it = parked_.find(unique);
  if (it == parked_.end())
    return;  // answered already
  ++interrupts_;
  if (it->second.answerInterrupt) {
    Reply(unique, EINTR);
    parked_.erase(it);
  }
}

int Server::ServeDue()
{
  int wait = -1;
  const Clock::time_point now = Clock::now();
  for (auto it = parked_.begin(); it != parked_.end();) {
    if (it->second.due <= now) {
      std::vector<char> request = std::move(it->second.request);
      it = parked_.erase(it);
      Handle(request, false);
      continue;
    }
    const int left = int(std::chrono::ceil<std::chrono::milliseconds>(it->second.due - now).count());
    wait = wait < 0 ? left : std::min(wait, left);
    ++it;
  }
  return wait;
}

std::string Server::Control(const std::string& command)
{
  char kind[8] = "";
  char interrupts[8] = "";
  int seconds = 0;
  unsigned long long from = 0;
  const auto stallOf = [&] {
    return std::strcmp(kind, "read") == 0 ? &readStall_ : std::strcmp(kind, "names") == 0 ? &namesStall_ : &writeStall_;
  };
  if (std::sscanf(command.c_str(), "stall %7s %d %llu %7s", kind, &seconds, &from, interrupts) == 4)
    *stallOf() = Stall{true, seconds, from, std::strcmp(interrupts, "answer") == 0};
  else if (std::sscanf(command.c_str(), "fail %7s %llu", kind, &from) == 2)
    *stallOf() = Stall{true, 0, from, true, EIO};
  else if (std::sscanf(command.c_str(), "calm %7s", kind) == 1)
    Calm(*stallOf());
  return std::to_string(stalled_) + " " + std::to_string(interrupts_);
}

void Server::Handle(std::vector<char>& request, bool mayStall)
{
  if (request.size() < sizeof(fuse_in_header))
    return;
  const fuse_in_header in = *reinterpret_cast<const fuse_in_header*>(request.data());
  const char* arg = request.data() + sizeof in;
  const size_t argSize = request.size() - sizeof in;
  const uint64_t unique = in.unique;
  const bool known = nodes_.count(in.nodeid) != 0;
  // A name after a fixed argument.
  const auto nameAfter = [&](size_t fixed) {
    return fixed < argSize ? std::string(arg + fixed, strnlen(arg + fixed, argSize - fixed)) : std::string();
  };

  switch (in.opcode) {
    case FUSE_INIT: {
      const auto* init = ArgAs<fuse_init_in>(request);
      if (!init)
        return Reply(unique, EINVAL);
      fuse_init_out out{};
      out.major = FUSE_KERNEL_VERSION;
      out.minor = FUSE_KERNEL_MINOR_VERSION;
      out.max_readahead = init->max_readahead;
      out.flags = init->flags & FUSE_BIG_WRITES;
      out.max_background = 16;
      out.congestion_threshold = 12;
      out.max_write = kMaxWrite;
      out.time_gran = 1;
      return ReplyWith(unique, out);
    }
    case FUSE_FORGET:
    case FUSE_BATCH_FORGET:
      return;  // never answered
    case FUSE_INTERRUPT:
      if (const auto* what = ArgAs<fuse_interrupt_in>(request))
        Interrupt(what->unique);
      return;  // answered through the request it names, if at all
    case FUSE_LOOKUP: {
      const auto it = names_.find(nameAfter(0));
      if (in.nodeid != FUSE_ROOT_ID || it == names_.end())
        return Reply(unique, ENOENT);
      return ReplyWith(unique, Entry(it->second));
    }
    case FUSE_GETATTR:
      return known ? ReplyAttr(unique, in.nodeid) : Reply(unique, ENOENT);
    case FUSE_SETATTR: {
      const auto* set = ArgAs<fuse_setattr_in>(request);
      if (!known || !set)
        return Reply(unique, known ? EINVAL : ENOENT);
      Node& n = nodes_[in.nodeid];
      const timespec now = Now();
      if (set->valid & FATTR_MODE)
        n.mode = (n.mode & S_IFMT) | (set->mode & 07777);
      if (set->valid & FATTR_UID)
        n.uid = set->uid;
      if (set->valid & FATTR_GID)
        n.gid = set->gid;
      if (set->valid & FATTR_SIZE)
        n.data.resize(set->size);
      if (set->valid & FATTR_ATIME)
        n.atime = set->valid & FATTR_ATIME_NOW ? now : timespec{time_t(set->atime), long(set->atimensec)};
      if (set->valid & FATTR_MTIME)
        n.mtime = set->valid & FATTR_MTIME_NOW ? now : timespec{time_t(set->mtime), long(set->mtimensec)};
      n.ctime = now;
      return ReplyAttr(unique, in.nodeid);
    }
    case FUSE_OPEN:
    case FUSE_OPENDIR: {
      // Kept pages are dropped at each open: what a file opened anew reads
      // comes from here.
      fuse_open_out out{};
      out.fh = in.nodeid;
      return known ? ReplyWith(unique, out) : Reply(unique, ENOENT);
    }
    case FUSE_READ: {
      const auto* read = ArgAs<fuse_read_in>(request);
      if (!known || !read)
        return Reply(unique, known ? EINVAL : ENOENT);
      if (mayStall && Park(request, readStall_, read->offset, read->size))
        return;
      const std::string& data = nodes_[in.nodeid].data;
      const size_t from = std::min<size_t>(read->offset, data.size());
      return Reply(unique, 0, data.data() + from, std::min<size_t>(read->size, data.size() - from));
    }
    case FUSE_WRITE: {
      const auto* write = ArgAs<fuse_write_in>(request);
      if (!known || !write || argSize < sizeof *write + write->size)
        return Reply(unique, known ? EINVAL : ENOENT);
      if (mayStall && Park(request, writeStall_, write->offset, write->size))
        return;
      Node& n = nodes_[in.nodeid];
      if (n.data.size() < write->offset + write->size)
        n.data.resize(write->offset + write->size);
      n.data.replace(write->offset, write->size, arg + sizeof *write, write->size);
      n.mtime = n.ctime = Now();
      fuse_write_out out{};
      out.size = write->size;
      return ReplyWith(unique, out);
    }
    case FUSE_CREATE: {
      const auto* create = ArgAs<fuse_create_in>(request);
      const std::string name = nameAfter(sizeof(fuse_create_in));
      if (!create || in.nodeid != FUSE_ROOT_ID || name.empty())
        return Reply(unique, EINVAL);
      if (names_.count(name))
        return Reply(unique, EEXIST);
      const uint64_t id = nextNode_++;
      Node& n = nodes_[id];
      n.mode = create->mode;  // the kernel took the umask off
      n.uid = in.uid;
      n.gid = in.gid;
      n.atime = n.mtime = n.ctime = Now();
      names_[name] = id;
      struct {
        fuse_entry_out entry;
        fuse_open_out open;
      } out{};
      out.entry = Entry(id);
      out.open.fh = id;
      return ReplyWith(unique, out);
    }
    case FUSE_UNLINK: {
      if (mayStall && Park(request, namesStall_, 0, 1))
        return;
      const std::string name = nameAfter(0);
      if (in.nodeid != FUSE_ROOT_ID || !names_.count(name))
        return Reply(unique, ENOENT);
      Unlink(name);
      return Reply(unique, 0);
    }
    case FUSE_RENAME: {
      if (mayStall && Park(request, namesStall_, 0, 1))
        return;
      const auto* rename = ArgAs<fuse_rename_in>(request);
      if (!rename || in.nodeid != FUSE_ROOT_ID || rename->newdir != FUSE_ROOT_ID)
        return Reply(unique, EXDEV);
      const std::string from = nameAfter(sizeof *rename);
      const std::string to = nameAfter(sizeof *rename + from.size() + 1);
      if (!names_.count(from) || to.empty())
        return Reply(unique, ENOENT);
      const uint64_t id = names_[from];
      if (names_.count(to) && names_[to] != id)
        Unlink(to);
      names_.erase(from);
      names_[to] = id;
      nodes_[id].ctime = Now();
      return Reply(unique, 0);
    }
    case FUSE_READDIR: {
      const auto* read = ArgAs<fuse_read_in>(request);
      if (!read || in.nodeid != FUSE_ROOT_ID)
        return Reply(unique, ENOTDIR);
      std::vector<std::pair<std::string, uint64_t>> entries{{".", FUSE_ROOT_ID}, {"..", FUSE_ROOT_ID}};
      entries.insert(entries.end(), names_.begin(), names_.end());
      std::string out;
      for (size_t i = read->offset; i < entries.size(); ++i) {
        const auto& [name, id] = entries[i];
        std::string record(FUSE_REC_ALIGN(FUSE_NAME_OFFSET + name.size()), '\0');
        if (out.size() + record.size() > read->size)
          break;
        const fuse_dirent entry{id, i + 1, uint32_t(name.size()), (nodes_[id].mode & S_IFMT) >> 12};
        std::memcpy(record.data(), &entry, FUSE_NAME_OFFSET);
        std::memcpy(record.data() + FUSE_NAME_OFFSET, name.data(), name.size());
        out += record;
      }
      return Reply(unique, 0, out.data(), out.size());
    }
    case FUSE_STATFS: {
      fuse_statfs_out out{};
      out.st.blocks = 1 << 20;
      out.st.bfree = out.st.bavail = 1 << 19;
      out.st.files = 1 << 16;
      out.st.ffree = 1 << 15;
      out.st.bsize = out.st.frsize = 4096;
      out.st.namelen = 255;
      return ReplyWith(unique, out);
    }
    case FUSE_LINK:
      return Reply(unique, EPERM);  // as file systems without hard links do
    case FUSE_FLUSH:
    case FUSE_FSYNC:
    case FUSE_FSYNCDIR:
    case FUSE_RELEASE:
    case FUSE_RELEASEDIR:
    case FUSE_DESTROY:
      return Reply(unique, 0);
    default:
      // Not done here. The kernel then refuses what needs it: rename flags
      // (EINVAL), unnamed files (EOPNOTSUPP), extended attributes; its own
      // locks serve for the server's.
      return Reply(unique, ENOSYS);
  }
}

}  // namespace

int main(int argc, char** argv)
{
  if (argc != 3) {
    std::fprintf(stderr, "usage: fuse_server DEVICE_FD CONTROL_FD\n");
    return 2;
  }
  const int device = std::atoi(argv[1]);
  const int control = std::atoi(argv[2]);
  Server server(device);
  std::vector<char> buffer(kMaxWrite + 64 * 1024);
  for (;;) {
    const int wait = server.ServeDue();
    pollfd watched[2] = {{device, POLLIN, 0}, {control, POLLIN, 0}};
    if (::poll(watched, 2, wait) < 0) {
      if (errno == EINTR)
        continue;
      return 1;
    }
    if (watched[1].revents) {
      const ssize_t n = ::recv(control, buffer.data(), buffer.size(), 0);
      if (n <= 0)
        return 0;  // the test is done with it
      const std::string answer = server.Control(std::string(buffer.data(), size_t(n)));
      if (::send(control, answer.data(), answer.size(), MSG_NOSIGNAL) < 0)
        return 0;
    }
    if (!watched[0].revents)
      continue;
    const ssize_t n = ::read(device, buffer.data(), buffer.size());
    if (n < 0) {
      // ENOENT: a request taken back before it was read; ENODEV: unmounted.
      if (errno == EINTR || errno == EAGAIN || errno == ENOENT)
        continue;
      return 0;
    }
    std::vector<char> request(buffer.begin(), buffer.begin() + n);
    server.Handle(request, true);
  }
}
