#include "binding/UnicodeProtocol.h"

#include "binding/Base.h"
#include "binding/FFTexts.h"
#include "binding/ProtocolNames.h"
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

}  // namespace

int OpenUnicodeIO(const std::string& url, int flags, const AVIOInterruptCB* cb, AVIOContext** pb)
{
  if (!pb)
    return AVERROR(EINVAL);
  *pb = nullptr;
  bool pipe = false;
  const int fd = OpenAwaitingReader(cb, [&](bool& waits) {
    const int opened = UnicodeOpen(url, flags, pipe);
    waits = pipe;
    return opened;
  });
  if (fd < 0)
    return fd;
  return OpenFileIO(fd, pipe, flags, cb, pb);
}

int OpenAwaitingReader(const AVIOInterruptCB* cb, const std::function<int(bool& pipe)>& open)
{
  bool pipe = false;
  int r = open(pipe);
  while (r == AVERROR(ENXIO) && pipe) {
    if (cb && Fired(*cb))
      return AVERROR_EXIT;
    platform::SleepMilliseconds(PipeWaitSlice);
    r = open(pipe);
  }
  return r;
}

int OpenFileIO(int fd, bool pipe, int flags, const AVIOInterruptCB* cb, AVIOContext** pb)
{
  *pb = nullptr;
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
