// File names at the border to the media libraries, and the "unicode:" file
// I/O. FFmpeg 5.1 cannot take a protocol of ours, so a "unicode:" name is
// opened here as an AVIOContext over the platform layer's files: for an
// input it is set on the format context before avformat_open_input (custom
// I/O) and closed by us after the input is closed; for an output it stands
// in for avio_open2. Every I/O context is closed through CloseIO.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "ffmpeg/FFmpegApi.h"
#include "platform/ReplacementFile.h"

inline constexpr char UnicodeURLPrefix[] = "unicode:";

// Names are UTF-8 on both sides here: these keep every byte as it is, so a
// name the libraries report can be opened again.
std::string FileNameToUTF8(const std::string& fileName);
std::string UTF8ToFileName(const std::string& utf8);
std::string UTF8ToFileName(const char* utf8);  // null gives ""

bool IsUnicodeURL(const std::string& url);
// Removes a leading "unicode:" only; a further colon belongs to the name
// ("unicode:/v/12:30.mp4" is the file "/v/12:30.mp4").
std::string StripUnicodePrefix(const std::string& url);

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

// The name of an open file for a format context: "descriptor:N".
inline constexpr char DescriptorURLPrefix[] = "descriptor:";
std::string DescriptorURL(int fd);
// Opens oc's output over the open file fd (which stays the caller's) and
// names it DescriptorURL(fd): a muxer that reads its file back (mp4's
// faststart) reopens it through oc's io_open, the gate's (set here when
// InstallOutputGate was not called), which gives it a context over the
// same file, never a file found by name. 0 or AVERROR.
int OpenOutputOnDescriptor(AVFormatContext* oc, int fd);

// Judges a local file about to be written by what it is: its identity
// (null for a free name) and what the kernel's protections keep it from
// (block). "" admits it; else the reason in words.
using TWrittenFileJudge =
    std::function<std::string(const platform::TFileId* file, platform::TReplaceBlock block)>;
// Opens path to be written where it stands (platform::OpenInPlace), not
// emptied: judged by what the name holds before it is opened, so that a
// file the judge refuses is not opened for writing, and again by what was
// opened when another file came to the name meanwhile. A pipe without a
// reader is waited for in slices while cb lets it. 0 with file open;
// AVERROR(EPERM) with the judge's reason in refusal; or another AVERROR.
int OpenJudgedInPlace(const std::string& path, bool readToo, const TWrittenFileJudge& judge,
                      const AVIOInterruptCB* cb, platform::TFileInPlace& file, std::string& refusal);

// The same through our own I/O (flags AVIO_FLAG_WRITE, or with
// AVIO_FLAG_READ too), the file emptied once admitted unless !empty (it
// never is when read too). 0 with *pb set, or as OpenJudgedInPlace.
int OpenJudgedIO(const std::string& path, int flags, bool empty, const TWrittenFileJudge& judge,
                 const AVIOInterruptCB* cb, AVIOContext** pb, std::string& refusal);

// What an output asks of every file that it, or a muxer inside it, opens
// to write (segments, playlists, pictures, the tee muxer's outputs), and
// what went wrong with those files, for the run to tell.
struct TOutputGate {
  // Judges a file about to be written by the name the muxer gave it and
  // what it is: its identity when it is a local file (null for a name of
  // another protocol, or a free name a rename will take), or what the
  // kernel's protections keep it from (block). "" admits it; else the
  // reason in words, and the muxer's opening fails.
  std::function<std::string(const std::string& name, const platform::TFileId* file, platform::TReplaceBlock block)>
      judge;
  // A staged output (a muxer that writes, renames and removes files of its
  // own): the private folder it writes in (platform::TStagingFolder), the
  // folder its files go to at the end, and the name there of the output's
  // own file, which the output's replacement places. A file opened to be
  // written in staging is judged by the name it will take beside; one
  // opened anywhere else is refused with the reason astray gives.
  std::string staging;
  std::string beside;
  std::string own;
  std::function<std::string(const std::string& name)> astray;
  std::string refusal;   // the first reason the judge gave
  std::string failure;   // the first file that could not be written whole, in words
  int failureCode = 0;   // and its AVERROR
  std::map<const AVIOContext*, std::string> open;  // the files open, by their names
};
// Every file oc or a muxer inside it opens goes through gate (oc->opaque,
// which the muxers give the contexts they make; the gate outlives oc). One
// opened to be written passes the judge: a local name is opened by us
// where it stands (platform::OpenInPlace), judged as the file it is, and
// only then emptied; a name "X.tmp", which the muxers rename to X at the
// end, has X judged too. A name of another protocol is judged by name, then
// opened as the libraries would. Reading is as the libraries do. Where the
// gate stages, the files are opened in its staging folder, as said there.
void InstallOutputGate(AVFormatContext* oc, TOutputGate* gate);
// The gate on oc, or null.
TOutputGate* OutputGateOf(const AVFormatContext* oc);

// True for a context made by OpenUnicodeIO or OpenDescriptorIO.
bool IsUnicodeIO(const AVIOContext* pb);
// Closes *pb and sets it to null: ours are flushed and closed here, any
// other goes to avio_closep (which must never see ours). 0, or the first
// write or close error.
int CloseIO(AVIOContext** pb);

// The local file a name stands for ("unicode:" or the file protocol), or ""
// for another protocol.
std::string LocalFileOf(const std::string& url);
// Every local file a name reads or writes: LocalFileOf's, and the files the
// libraries' protocols that open other names reach through them, as they
// read those names: "async:", "cache:", "crypto:" ("crypto+"), "hls+" (its
// playlist), "subfile:" (also "subfile,,start,N,end,M,,:"), "concat:" (each
// name between "|"), "concatf:" (its list and each name it lists), and on
// output "tee:" (each name between "|") and "md5:". Empty for a name of
// another protocol.
std::vector<std::string> LocalFilesOf(const std::string& url);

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
