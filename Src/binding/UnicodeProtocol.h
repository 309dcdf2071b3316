// The "unicode:" file I/O. FFmpeg 5.1 cannot take a protocol of ours, so a
// "unicode:" name (ProtocolNames.h) is opened here as an AVIOContext over the
// platform layer's files: for an input it is set on the format context
// before avformat_open_input (custom I/O) and closed by us after the input
// is closed; for an output it stands in for avio_open2. Every I/O context is
// closed through CloseIO.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "ffmpeg/FFmpegApi.h"

// Opens url (with or without "unicode:") for AVIO_FLAG_READ (an existing
// file), AVIO_FLAG_WRITE or AVIO_FLAG_READ_WRITE (created or emptied).
// Reads and writes return AVERROR_EXIT once cb (may be null) fires. A pipe
// (FIFO) to read is opened without waiting for its writer; one to write to
// waits for its reader in short slices, asking cb between them (AVERROR_EXIT
// when it fires); reads and writes that would wait wait in such slices.
// 0 with *pb set, or AVERROR(errno) with *pb null.
int OpenUnicodeIO(const std::string& url, int flags, const AVIOInterruptCB* cb, AVIOContext** pb);
// The same over a copy of the open file fd, read and written at positions of
// its own (from 0), so that several contexts can share the file.
int OpenDescriptorIO(int fd, int flags, const AVIOInterruptCB* cb, AVIOContext** pb);

// An I/O context over the open file fd, which it then owns (closed too
// when the context cannot be made); pipe: fd is a pipe left non-blocking,
// whose reads and writes that would wait wait as said above. 0 with *pb
// set, or AVERROR(ENOMEM).
int OpenFileIO(int fd, bool pipe, int flags, const AVIOInterruptCB* cb, AVIOContext** pb);
// Opens a pipe to write to once it has a reader: open(pipe) is called
// again while it fails for want of one (AVERROR(ENXIO) with pipe set), in
// short slices, cb (may be null) asked between them: AVERROR_EXIT once it
// fires; else what open gave.
int OpenAwaitingReader(const AVIOInterruptCB* cb, const std::function<int(bool& pipe)>& open);

// True for a context made here (OpenUnicodeIO, OpenDescriptorIO, OpenFileIO).
bool IsUnicodeIO(const AVIOContext* pb);
// Closes *pb and sets it to null: ours are flushed and closed here, any
// other goes to avio_closep (which must never see ours). 0, or the first
// write or close error.
int CloseIO(AVIOContext** pb);

// The owner of an I/O context that is closed without a word: one read from,
// or given up. An I/O whose end matters is closed by CloseIO and checked.
// Here and not among the FFmpeg owners, as only CloseIO tells ours from avio's.
struct TIOClose {
  void operator()(AVIOContext* pb) const;
};
using TIOContextPtr = std::unique_ptr<AVIOContext, TIOClose>;

// The I/O of our own an input is read through, or none (io null) when
// FFmpeg opens the name itself: a "unicode:" name, and a pipe, whose opening
// by FFmpeg would wait for a writer beyond the reach of any time-out. A pipe
// is waited for until its first bytes while cb lets it (the caller stamps
// its read time-out first), and with no read time-out (readTimeout 0) not at
// all. 0, or an AVERROR with the reason in error.
int OpenInputIO(const std::string& fileName, const AVIOInterruptCB* cb, int readTimeout, TIOContextPtr& io,
                std::string& error);
