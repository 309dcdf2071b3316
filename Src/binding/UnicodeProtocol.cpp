#include "binding/UnicodeProtocol.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cstring>
#include <set>

#include "binding/Base.h"
#include "binding/FFTexts.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/Owners.h"
#include "platform/Platform.h"

namespace {

constexpr int IOBufferSize = 32768;

// The opaque of our I/O contexts.
struct TUnicodeFile {
  int fd = -1;
  bool pipe = false;  // opened without waiting: reads and writes that would wait wait here
  // At or above 0: reads and writes go to this position, not the
  // descriptor's, which other contexts on the same file share.
  int64_t position = -1;
  AVIOInterruptCB interrupt{};
};

// How long one wait for a pipe lasts before the interrupt callback is asked again.
constexpr int PipeWaitSlice = 50;

bool Fired(const AVIOInterruptCB& cb)
{
  return cb.callback && cb.callback(cb.opaque);
}

bool Interrupted(const TUnicodeFile* file)
{
  return Fired(file->interrupt);
}

int UnicodeOpen(const std::string& url, int flags, bool& pipe)
{
  const std::string name = StripUnicodePrefix(url);
  int access = platform::faRead;
  if ((flags & AVIO_FLAG_READ_WRITE) == AVIO_FLAG_READ_WRITE)
    access = platform::faReadWrite;
  else if (flags & AVIO_FLAG_WRITE)
    access = platform::faWrite;
  // Opening a pipe would wait for its other end where no time-out reaches.
  pipe = access != platform::faReadWrite && platform::IsPipe(name);
  if (pipe)
    access |= platform::faNonBlocking;
  return platform::FileOpen(name, access);  // -errno is AVERROR(errno)
}

// 1 when a pipe has something to read or its writer left, 0 while it has
// not, AVERROR_EXIT once the interrupt callback fires; mayWait false only looks.
int WaitForPipe(TUnicodeFile* file, bool mayWait)
{
  for (;;) {
    const int r = platform::WaitReadable(file->fd, mayWait ? PipeWaitSlice : 0);
    if (r != 0)
      return r;
    if (!mayWait)
      return 0;
    if (Interrupted(file))
      return AVERROR_EXIT;
  }
}

int UnicodeRead(void* opaque, uint8_t* buffer, int size)
{
  auto* file = static_cast<TUnicodeFile*>(opaque);
  if (Interrupted(file))
    return AVERROR_EXIT;
  int64_t n;
  for (;;) {
    n = file->position >= 0 ? platform::FileReadAt(file->fd, buffer, size_t(size), file->position)
                            : platform::FileRead(file->fd, buffer, size_t(size));
    if (n == AVERROR(EAGAIN) && file->pipe) {
      if (const int r = WaitForPipe(file, true); r < 0)
        return r;
    } else if (n == AVERROR(EINTR)) {
      // A read the system held was broken off: the callback says whether to end it.
      if (Interrupted(file))
        return AVERROR_EXIT;
    } else {
      break;
    }
  }
  if (n > 0 && file->position >= 0)
    file->position += n;
  return n == 0 ? AVERROR_EOF : int(n);
}

int UnicodeWrite(void* opaque, uint8_t* buffer, int size)
{
  auto* file = static_cast<TUnicodeFile*>(opaque);
  int done = 0;
  while (done < size) {
    if (Interrupted(file))
      return AVERROR_EXIT;
    const int64_t n = file->position >= 0
                          ? platform::FileWriteAt(file->fd, buffer + done, size_t(size - done), file->position)
                          : platform::FileWrite(file->fd, buffer + done, size_t(size - done));
    if (n == AVERROR(EAGAIN) && file->pipe) {
      // A full pipe: its reader is waited for in slices, the callback asked between them.
      if (const int r = platform::WaitWritable(file->fd, PipeWaitSlice); r < 0)
        return r;
      continue;
    }
    if (n == AVERROR(EINTR))
      continue;  // a write the system held was broken off: the callback decides
    if (n < 0)
      return int(n);
    if (n == 0)
      return AVERROR(EIO);
    done += int(n);
    if (file->position >= 0)
      file->position += n;
  }
  return done;
}

int64_t UnicodeSeek(void* opaque, int64_t position, int whence)
{
  auto* file = static_cast<TUnicodeFile*>(opaque);
  if (whence & AVSEEK_SIZE)
    return platform::FileHandleSize(file->fd);
  whence &= ~AVSEEK_FORCE;
  if (file->position < 0)
    return platform::FileSeek(file->fd, position, whence);
  int64_t base;
  switch (whence) {
    case SEEK_SET:
      base = 0;
      break;
    case SEEK_CUR:
      base = file->position;
      break;
    case SEEK_END:
      if ((base = platform::FileHandleSize(file->fd)) < 0)
        return base;
      break;
    default:
      return AVERROR(EINVAL);
  }
  if (base + position < 0)
    return AVERROR(EINVAL);
  return file->position = base + position;
}

int UnicodeClose(TUnicodeFile* file)
{
  const int r = file->fd >= 0 ? platform::FileClose(file->fd) : 0;
  delete file;
  return r;
}

// An I/O context over file, which it then owns. 0, or AVERROR(ENOMEM) with
// file closed.
int MakeIOContext(TUnicodeFile* file, int flags, const AVIOInterruptCB* cb, AVIOContext** pb)
{
  if (cb)
    file->interrupt = *cb;
  const bool writing = flags & AVIO_FLAG_WRITE;
  const bool reading = !writing || (flags & AVIO_FLAG_READ);
  TAVMemoryPtr<unsigned char> buffer(static_cast<unsigned char*>(av::av_malloc(IOBufferSize)));
  AVIOContext* io = buffer ? av::avio_alloc_context(buffer.get(), IOBufferSize, writing ? 1 : 0, file,
                                                    reading ? UnicodeRead : nullptr,
                                                    writing ? UnicodeWrite : nullptr, UnicodeSeek)
                           : nullptr;
  if (!io) {
    UnicodeClose(file);
    return AVERROR(ENOMEM);
  }
  buffer.release();  // the context's now
  if (file->pipe)
    io->seekable = 0;
  *pb = io;
  return 0;
}

// The opening a format context had before it was given the gate's: the
// library's own, the same for every context.
std::atomic<int (*)(AVFormatContext*, AVIOContext**, const char*, int, AVDictionary**)> DefaultIOOpen{nullptr};

int OpenAsTheLibraryDoes(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options)
{
  const auto open = DefaultIOOpen.load();
  return open ? open(s, pb, url, flags, options) : AVERROR(ENOSYS);
}

int GatedIOOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options);

TOutputGate* GateOf(const AVFormatContext* s)
{
  return s && s->io_open == GatedIOOpen ? static_cast<TOutputGate*>(s->opaque) : nullptr;
}

// A refusal by the judge: 0 when it admits the file.
int Judged(TOutputGate& gate, const std::string& name, const platform::TFileId* file, platform::TReplaceBlock block)
{
  const std::string reason = gate.judge ? gate.judge(name, file, block) : std::string();
  if (reason.empty())
    return 0;
  if (gate.refusal.empty())
    gate.refusal = reason;
  return AVERROR(EPERM);
}

// Cuts ".tmp" off a name, which the muxers write first and rename at the
// end to the name without it; false when it has none.
bool CutTemporarySuffix(std::string& name)
{
  const std::string tmp = ".tmp";
  if (name.size() <= tmp.size() || name.compare(name.size() - tmp.size(), tmp.size(), tmp) != 0)
    return false;
  name.erase(name.size() - tmp.size());
  return true;
}

// The file at path judged by what it is: followed, as where it is opened,
// or not (followLast false), as a rename there replaces it. 0 when admitted.
int LookAndJudge(TOutputGate& gate, const std::string& path, bool followLast)
{
  bool taken = false;
  platform::TFileId id;
  platform::TReplaceBlock block;
  if (const int r = platform::LookInPlace(path, followLast, taken, id, block); r < 0)
    return r;
  return Judged(gate, path, taken ? &id : nullptr, block);
}

// A local file to write, opened where it stands, judged, then emptied
// unless the muxer asked to keep its content ("truncate" 0, as the file
// protocol takes it).
int OpenJudged(AVFormatContext* s, TOutputGate& gate, const std::string& name, const std::string& local, int flags,
               AVDictionary** options, AVIOContext** pb)
{
  if (std::string renamedTo = local; CutTemporarySuffix(renamedTo)) {
    if (const int r = LookAndJudge(gate, renamedTo, false); r < 0)
      return r;
  }
  const auto judge = [&](const platform::TFileId* id, platform::TReplaceBlock block) {
    return gate.judge ? gate.judge(name, id, block) : std::string();
  };
  const AVDictionaryEntry* truncate = options ? av::av_dict_get(*options, "truncate", nullptr, 0) : nullptr;
  std::string refusal;
  const int r = OpenJudgedIO(local, flags, !(truncate && std::strcmp(truncate->value, "0") == 0), judge,
                             &s->interrupt_callback, pb, refusal);
  if (!refusal.empty() && gate.refusal.empty())
    gate.refusal = refusal;
  return r;
}

// A staged output's file to write: opened in its staging folder, judged by
// the name it will take beside it ("X.tmp" by X's, which the muxer renames
// it to). The output's own file, placed by the replacement's rules, is the
// run's. The name the file is known by is left in shown.
int OpenStaged(AVFormatContext* s, TOutputGate& gate, const std::string& local, int flags, AVDictionary** options,
               AVIOContext** pb, std::string& shown)
{
  const std::string prefix = gate.staging + "/";
  std::string base = local.rfind(prefix, 0) == 0 ? local.substr(prefix.size()) : std::string();
  if (base.empty() || base.find('/') != std::string::npos || base == "." || base == "..") {
    const std::string reason = gate.astray ? gate.astray(local) : std::string("outside the output's folder");
    if (gate.refusal.empty())
      gate.refusal = reason;
    return AVERROR(EPERM);
  }
  CutTemporarySuffix(base);
  shown = gate.beside == "/" ? "/" + base : gate.beside + "/" + base;
  if (base != gate.own) {
    if (const int r = LookAndJudge(gate, shown, true); r < 0)
      return r;
  }
  const AVDictionaryEntry* truncate = options ? av::av_dict_get(*options, "truncate", nullptr, 0) : nullptr;
  std::string refusal;
  return OpenJudgedIO(local, flags, !(truncate && std::strcmp(truncate->value, "0") == 0),
                      [](const platform::TFileId*, platform::TReplaceBlock) { return std::string(); },
                      &s->interrupt_callback, pb, refusal);
}

// A muxer that opens its own output again (to read it back) gets a context
// over the same open file; a file to write passes the gate; any other is
// opened as the library would.
int GatedIOOpen(AVFormatContext* s, AVIOContext** pb, const char* url, int flags, AVDictionary** options)
{
  const std::string name = url ? url : "";
  if (name.rfind(DescriptorURLPrefix, 0) == 0) {
    const std::string number = name.substr(sizeof DescriptorURLPrefix - 1);
    int fd = -1;
    const auto [end, error] = std::from_chars(number.data(), number.data() + number.size(), fd);
    if (error != std::errc() || end != number.data() + number.size() || fd < 0)
      return AVERROR(EINVAL);
    return OpenDescriptorIO(fd, flags, &s->interrupt_callback, pb);
  }
  TOutputGate* gate = GateOf(s);
  if (!gate || !(flags & AVIO_FLAG_WRITE))
    return OpenAsTheLibraryDoes(s, pb, url, flags, options);
  const std::string local = LocalFileOf(name);
  std::string shown = name;
  int r;
  if (!local.empty() && !gate->staging.empty()) {
    r = OpenStaged(s, *gate, local, flags, options, pb, shown);
  } else if (!local.empty()) {
    r = OpenJudged(s, *gate, name, local, flags, options, pb);
  } else {
    r = Judged(*gate, name, nullptr, platform::rbNone);
    if (r == 0)
      r = OpenAsTheLibraryDoes(s, pb, url, flags, options);
  }
  if (r >= 0)
    gate->open[*pb] = shown;
  return r;
}

// A file the muxer wrote that cannot be flushed or closed is noted: the
// muxers do not all look at what their closing returns.
int GatedIOClose(AVFormatContext* s, AVIOContext* pb)
{
  TOutputGate* gate = GateOf(s);
  std::string name;
  if (gate) {
    if (const auto found = gate->open.find(pb); found != gate->open.end()) {
      name = found->second;
      gate->open.erase(found);
    }
  }
  const int r = CloseIO(&pb);
  if (r < 0 && gate && !name.empty() && gate->failure.empty()) {
    gate->failure = ErrorText("Could not write " + name, r);
    gate->failureCode = r;
  }
  return r;
}

}  // namespace

std::string FileNameToUTF8(const std::string& fileName)
{
  return fileName;
}

std::string UTF8ToFileName(const std::string& utf8)
{
  return utf8;
}

std::string UTF8ToFileName(const char* utf8)
{
  return utf8 ? std::string(utf8) : std::string();
}

bool IsUnicodeURL(const std::string& url)
{
  return url.rfind(UnicodeURLPrefix, 0) == 0;
}

std::string StripUnicodePrefix(const std::string& url)
{
  return IsUnicodeURL(url) ? url.substr(sizeof UnicodeURLPrefix - 1) : url;
}

int OpenUnicodeIO(const std::string& url, int flags, const AVIOInterruptCB* cb, AVIOContext** pb)
{
  if (!pb)
    return AVERROR(EINVAL);
  *pb = nullptr;
  bool pipe = false;
  int fd = UnicodeOpen(url, flags, pipe);
  // A pipe to write to opens once it has a reader, which is waited for in
  // slices, cb asked between them.
  while (fd == AVERROR(ENXIO) && pipe) {
    if (cb && Fired(*cb))
      return AVERROR_EXIT;
    platform::SleepMilliseconds(PipeWaitSlice);
    fd = UnicodeOpen(url, flags, pipe);
  }
  if (fd < 0)
    return fd;
  auto* file = new TUnicodeFile;
  file->fd = fd;
  file->pipe = pipe;
  return MakeIOContext(file, flags, cb, pb);
}

int OpenDescriptorIO(int fd, int flags, const AVIOInterruptCB* cb, AVIOContext** pb)
{
  if (!pb)
    return AVERROR(EINVAL);
  *pb = nullptr;
  const int copy = platform::FileDuplicate(fd);
  if (copy < 0)
    return copy;
  auto* file = new TUnicodeFile;
  file->fd = copy;
  file->position = 0;
  return MakeIOContext(file, flags, cb, pb);
}

int OpenJudgedInPlace(const std::string& path, bool readToo, const TWrittenFileJudge& judge,
                      const AVIOInterruptCB* cb, platform::TFileInPlace& file, std::string& refusal)
{
  refusal.clear();
  const auto refused = [&](const platform::TFileId* id, platform::TReplaceBlock block) {
    refusal = judge(id, block);
    return !refusal.empty();
  };
  bool taken = false;
  platform::TFileId looked;
  platform::TReplaceBlock block;
  int r = platform::LookInPlace(path, true, taken, looked, block);
  if (r < 0)
    return r;
  if (refused(taken ? &looked : nullptr, block))
    return AVERROR(EPERM);
  r = platform::OpenInPlace(path, readToo, file, block);
  // A pipe opens once it has a reader, which is waited for in slices.
  while (r == -ENXIO && platform::IsPipe(path)) {
    if (cb && Fired(*cb))
      return AVERROR_EXIT;
    platform::SleepMilliseconds(PipeWaitSlice);
    r = platform::OpenInPlace(path, readToo, file, block);
  }
  if (r < 0)
    return r;
  // Not opened: what the kernel's protections keep out.
  if (block != platform::rbNone) {
    refused(nullptr, block);
    return AVERROR(EPERM);
  }
  // Another file came to the name since the look.
  if ((!taken || !(file.id == looked)) && refused(&file.id, platform::rbNone)) {
    platform::FileClose(file.fd);
    file.fd = -1;
    return AVERROR(EPERM);
  }
  return 0;
}

int OpenJudgedIO(const std::string& path, int flags, bool empty, const TWrittenFileJudge& judge,
                 const AVIOInterruptCB* cb, AVIOContext** pb, std::string& refusal)
{
  *pb = nullptr;
  const bool readToo = flags & AVIO_FLAG_READ;
  platform::TFileInPlace file;
  int r = OpenJudgedInPlace(path, readToo, judge, cb, file, refusal);
  if (r < 0)
    return r;
  if (file.regular && !readToo && empty && (r = platform::FileTruncate(file.fd, 0)) < 0) {
    platform::FileClose(file.fd);
    return r;
  }
  auto* opened = new TUnicodeFile;
  opened->fd = file.fd;
  opened->pipe = file.pipe;
  return MakeIOContext(opened, flags, cb, pb);
}

std::string DescriptorURL(int fd)
{
  return DescriptorURLPrefix + std::to_string(fd);
}

int OpenOutputOnDescriptor(AVFormatContext* oc, int fd)
{
  char* url = av::av_strdup(DescriptorURL(fd).c_str());
  if (!url)
    return AVERROR(ENOMEM);
  const int r = OpenDescriptorIO(fd, AVIO_FLAG_WRITE, &oc->interrupt_callback, &oc->pb);
  if (r < 0) {
    av::av_free(url);
    return r;
  }
  av::av_free(oc->url);
  oc->url = url;
  if (oc->io_open != GatedIOOpen)
    InstallOutputGate(oc, nullptr);
  return 0;
}

void InstallOutputGate(AVFormatContext* oc, TOutputGate* gate)
{
  if (oc->io_open != GatedIOOpen) {
    DefaultIOOpen.store(oc->io_open);
    oc->io_open = GatedIOOpen;
  }
  oc->io_close2 = GatedIOClose;
  oc->opaque = gate;
}

TOutputGate* OutputGateOf(const AVFormatContext* oc)
{
  return GateOf(oc);
}

std::string LocalFileOf(const std::string& url)
{
  if (IsUnicodeURL(url))
    return StripUnicodePrefix(url);
  const char* protocol = av::avio_find_protocol_name(url.c_str());
  if (!protocol || std::strcmp(protocol, "file") != 0)
    return std::string();
  return url.rfind("file:", 0) == 0 ? url.substr(5) : url;
}

namespace {

// Names inside names beyond this depth are not followed (a list that lists itself).
constexpr int MaxNameNesting = 16;
// The most of a "concatf:" list that is read.
constexpr size_t MaxListBytes = 1 << 20;

// The rest of url after prefix, when it starts with it.
bool StripPrefix(const std::string& url, const char* prefix, std::string& rest)
{
  if (url.rfind(prefix, 0) != 0)
    return false;
  rest = url.substr(std::strlen(prefix));
  return true;
}

// "subfile,<s>key<s>value<s>...<s>:name" as the libraries read it: the
// options go and "subfile:name" stays; "" when they would refuse it.
std::string SubfileWithoutOptions(const std::string& url)
{
  if (url.rfind("subfile,", 0) != 0)
    return url;
  if (url.size() < 9)
    return std::string();
  const char separator = url[8];
  size_t p = 9;
  for (;;) {
    const size_t key = url.find(separator, p);
    if (key == p)
      return "subfile" + url.substr(key + 1);
    if (key == std::string::npos)
      return std::string();
    const size_t value = url.find(separator, key + 1);
    if (value == std::string::npos)
      return std::string();
    p = value + 1;
  }
}

// The names a text holds one a line, or between separators, each read as
// av_get_token reads it (quotes and escapes, blanks around trimmed).
std::vector<std::string> Tokens(const std::string& text, const char* separators)
{
  std::vector<std::string> tokens;
  const char* cursor = text.c_str();
  while (*cursor) {
    cursor += std::strspn(cursor, " \n\t\r");
    if (!*cursor)
      break;
    const TAVMemoryPtr<char> token(av::av_get_token(&cursor, separators));
    if (!token)
      break;
    tokens.emplace_back(token.get());
    if (*cursor)
      ++cursor;
  }
  return tokens;
}

// The first bytes of a local file, without waiting for a pipe's writer.
std::string ReadListFile(const std::string& path)
{
  const int fd = platform::FileOpen(path, platform::faRead | platform::faNonBlocking);
  if (fd < 0)
    return std::string();
  std::string text;
  char buffer[4096];
  while (text.size() < MaxListBytes) {
    const int64_t n = platform::FileRead(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    text.append(buffer, size_t(n));
  }
  platform::FileClose(fd);
  return text.substr(0, std::min(text.size(), MaxListBytes));
}

// The files of one name, gathered through the names inside it.
struct TNamedFiles {
  std::vector<std::string> files;
  std::set<std::string> listsRead;  // each list once, however often it is named

  void Add(const std::string& url, int depth = 0);
};

void TNamedFiles::Add(const std::string& url, int depth)
{
  if (depth > MaxNameNesting || url.empty())
    return;
  if (const std::string local = LocalFileOf(url); !local.empty()) {
    files.push_back(local);
    return;
  }
  const char* found = av::avio_find_protocol_name(url.c_str());
  const std::string protocol = found ? found : "";
  std::string inner;
  if ((protocol == "async" && StripPrefix(url, "async:", inner)) ||
      (protocol == "cache" && StripPrefix(url, "cache:", inner)) ||
      (protocol == "crypto" && (StripPrefix(url, "crypto+", inner) || StripPrefix(url, "crypto:", inner))) ||
      (protocol == "hls" && StripPrefix(url, "hls+", inner)) || (protocol == "md5" && StripPrefix(url, "md5:", inner))) {
    Add(inner, depth + 1);
  } else if (protocol == "subfile") {
    const std::string plain = SubfileWithoutOptions(url);
    Add(StripPrefix(plain, "subfile:", inner) ? inner : plain, depth + 1);
  } else if (protocol == "concat" && StripPrefix(url, "concat:", inner)) {
    // Split at every "|", nothing quoted.
    for (size_t first = 0; first < inner.size();) {
      const size_t end = std::min(inner.find('|', first), inner.size());
      Add(inner.substr(first, end - first), depth + 1);
      first = inner.find_first_not_of('|', end);
    }
  } else if (protocol == "concatf" && StripPrefix(url, "concatf:", inner)) {
    const size_t before = files.size();
    Add(inner, depth + 1);
    const std::vector<std::string> lists(files.begin() + std::ptrdiff_t(before), files.end());
    for (const std::string& list : lists) {
      if (!listsRead.insert(platform::ResolvedPath(list)).second)
        continue;
      for (const std::string& name : Tokens(ReadListFile(list), "\r\n"))
        Add(name, depth + 1);
    }
  } else if (protocol == "tee" && StripPrefix(url, "tee:", inner)) {
    for (std::string name : Tokens(inner, "|")) {
      // "[options]name"
      const size_t close = name.find(']');
      if (!name.empty() && name[0] == '[' && close != std::string::npos)
        name.erase(0, close + 1);
      Add(name, depth + 1);
    }
  }
}

}  // namespace

std::vector<std::string> LocalFilesOf(const std::string& url)
{
  TNamedFiles named;
  named.Add(url);
  return named.files;
}

int OpenInputIO(const std::string& fileName, const AVIOInterruptCB* cb, int readTimeout, TIOContextPtr& io,
                std::string& error)
{
  io.reset();
  const std::string local = LocalFileOf(fileName);
  if (!IsUnicodeURL(fileName) && (local.empty() || !platform::IsPipe(local)))
    return 0;
  AVIOContext* pb = nullptr;
  int r = OpenUnicodeIO(local, AVIO_FLAG_READ, cb, &pb);
  if (r < 0) {
    error = ErrorText(fileName, r);
    return r;
  }
  io.reset(pb);
  auto* file = static_cast<TUnicodeFile*>(pb->opaque);
  if (!file->pipe)
    return 0;
  // Its writer may be on its way: waited for as long as a read is, and not
  // at all without a read time-out, as the opening's thread cannot be stopped.
  r = WaitForPipe(file, readTimeout > 0);
  if (r > 0)
    return 0;
  io.reset();
  if (r == 0) {
    error = Format("%s: nothing has been written to the pipe; without a read time-out it is not waited for",
                   fileName.c_str());
    return AVERROR(EAGAIN);
  }
  error = r == AVERROR_EXIT
              ? Format("%s: nothing was written to the pipe within the read time-out (%d ms)", fileName.c_str(),
                       readTimeout)
              : ErrorText(fileName, r);
  return r;
}

bool IsUnicodeIO(const AVIOContext* pb)
{
  return pb && pb->seek == UnicodeSeek;
}

int CloseIO(AVIOContext** pb)
{
  if (!pb || !*pb)
    return 0;
  AVIOContext* io = *pb;
  // avio_closep flushes too, but keeps a failed last write to itself.
  int result = 0;
  if (io->write_flag) {
    av::avio_flush(io);
    result = io->error;
  }
  int closed;
  if (!IsUnicodeIO(io)) {
    closed = av::avio_closep(pb);
  } else {
    *pb = nullptr;
    closed = UnicodeClose(static_cast<TUnicodeFile*>(io->opaque));
    // avio may have swapped the buffer for one of its own: free the current one.
    av::av_freep(&io->buffer);
    av::avio_context_free(&io);
  }
  if (result >= 0)
    result = closed;
  return result < 0 ? result : 0;
}

void TIOClose::operator()(AVIOContext* pb) const
{
  // After the libraries were unloaded there is nothing left to close it with.
  if (av::avio_closep && av::avio_context_free)
    CloseIO(&pb);
}
