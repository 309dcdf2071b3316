#include "binding/UnicodeProtocol.h"

#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/Owners.h"
#include "platform/Platform.h"

namespace {

constexpr int IOBufferSize = 32768;

// The opaque of our I/O contexts.
struct TUnicodeFile {
  int fd = -1;
  AVIOInterruptCB interrupt{};
};

bool Interrupted(const TUnicodeFile* file)
{
  return file->interrupt.callback && file->interrupt.callback(file->interrupt.opaque);
}

int UnicodeOpen(const std::string& url, int flags)
{
  const std::string name = StripUnicodePrefix(url);
  int access = platform::faRead;
  if ((flags & AVIO_FLAG_READ_WRITE) == AVIO_FLAG_READ_WRITE)
    access = platform::faReadWrite;
  else if (flags & AVIO_FLAG_WRITE)
    access = platform::faWrite;
  return platform::FileOpen(name, access);  // -errno is AVERROR(errno)
}

int UnicodeRead(void* opaque, uint8_t* buffer, int size)
{
  auto* file = static_cast<TUnicodeFile*>(opaque);
  if (Interrupted(file))
    return AVERROR_EXIT;
  const int64_t n = platform::FileRead(file->fd, buffer, size_t(size));
  if (n == 0)
    return AVERROR_EOF;
  return int(n);
}

int UnicodeWrite(void* opaque, uint8_t* buffer, int size)
{
  auto* file = static_cast<TUnicodeFile*>(opaque);
  int done = 0;
  while (done < size) {
    if (Interrupted(file))
      return AVERROR_EXIT;
    const int64_t n = platform::FileWrite(file->fd, buffer + done, size_t(size - done));
    if (n < 0)
      return int(n);
    if (n == 0)
      return AVERROR(EIO);
    done += int(n);
  }
  return done;
}

int64_t UnicodeSeek(void* opaque, int64_t position, int whence)
{
  auto* file = static_cast<TUnicodeFile*>(opaque);
  if (whence & AVSEEK_SIZE)
    return platform::FileHandleSize(file->fd);
  return platform::FileSeek(file->fd, position, whence & ~AVSEEK_FORCE);
}

int UnicodeClose(TUnicodeFile* file)
{
  const int r = file->fd >= 0 ? platform::FileClose(file->fd) : 0;
  delete file;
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
  const int fd = UnicodeOpen(url, flags);
  if (fd < 0)
    return fd;
  auto* file = new TUnicodeFile;
  file->fd = fd;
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
  *pb = io;
  return 0;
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
