// What a file the engine writes passes: the judged opening of a local file
// where it stands, and the gate that every file an output's muxers open goes
// through (the libraries' io_open), which judges, and for a staged output
// redirects, each file opened to be written.
#pragma once

#include <functional>
#include <map>
#include <string>

#include "ffmpeg/FFmpegApi.h"
#include "platform/ReplacementFile.h"

// Judges a local file about to be written by what it is (see TPlaceJudge).
using TWrittenFileJudge = platform::TPlaceJudge;
// Opens path to be written where it stands (platform::OpenInPlace): judged
// by what the name holds before it is opened, so that a file the judge
// refuses is not opened for writing, and again by what was opened when
// another file came to the name meanwhile; a regular file is emptied once
// admitted when empty is set and it is not read too. A pipe without a
// reader is waited for in slices while cb lets it. 0 with file open;
// AVERROR(EPERM) with the judge's reason in refusal; or another AVERROR.
int OpenJudgedInPlace(const std::string& path, bool readToo, bool empty, const TWrittenFileJudge& judge,
                      const AVIOInterruptCB* cb, platform::TFileInPlace& file, std::string& refusal);

// Judges a file about to be written by the name it is known by and what it
// is: its identity when it is a local file (null for a name of another
// protocol, or a free name), or what the kernel's protections keep it from
// (block). "" admits it; else the reason in words.
using TNamedFileJudge =
    std::function<std::string(const std::string& name, const platform::TFileId* file, platform::TReplaceBlock block)>;

// What an output asks of every file that it, or a muxer inside it, opens
// to write (segments, playlists, pictures, the tee muxer's outputs), and
// what went wrong with those files, for the run to tell.
struct TOutputGate {
  // Judges a file by the name the muxer gave it (a free name may be one a
  // rename will take); its refusal fails the muxer's opening.
  TNamedFileJudge judge;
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

// The name of an open file for a format context: "descriptor:N".
inline constexpr char DescriptorURLPrefix[] = "descriptor:";
std::string DescriptorURL(int fd);
// Opens oc's output over the open file fd (which stays the caller's) and
// names it DescriptorURL(fd): a muxer that reads its file back (mp4's
// faststart) reopens it through oc's io_open, the gate's (set here when
// InstallOutputGate was not called), which gives it a context over the
// same file, never a file found by name. 0 or AVERROR.
int OpenOutputOnDescriptor(AVFormatContext* oc, int fd);
