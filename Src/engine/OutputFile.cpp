// The output file on disk: what the set-up checks without touching it, the
// opening when the run starts, and the end, where a finished file is put in
// place. A regular file is written as a new file beside it, so a run that
// fails never destroys what was there before, and the new file keeps all
// that the old one was but its content.
#include <cerrno>
#include <climits>
#include <set>
#include <vector>

#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "binding/MyUtils.h"
#include "binding/UnicodeProtocol.h"
#include "engine/OutputFileRecord.h"
#include "engine/TranscodeInit.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/MyUtilStubs.h"
#include "platform/Platform.h"

namespace {

// The name a picture-sequence pattern gives the picture numbered n (every
// "%d" and "%0Nd" filled with n, "%%" a percent sign, as the image muxer
// does), or "" when the text is no such pattern.
std::string PatternName(const std::string& pattern, int n)
{
  char name[4096];
  if (av::av_get_frame_filename2(name, sizeof name, pattern.c_str(), n, AV_FRAME_FILENAME_FLAGS_MULTIPLE) < 0)
    return std::string();
  return name;
}

// The numbers a name may hold: each run of digits in it, and each part of
// one, with a minus sign before it.
std::set<int> NumbersIn(const std::string& name)
{
  std::set<int> numbers;
  for (size_t first = 0; first < name.size(); ++first) {
    if (name[first] < '0' || name[first] > '9')
      continue;
    const bool minus = first > 0 && name[first - 1] == '-';
    long long value = 0;
    for (size_t i = first; i < name.size() && name[i] >= '0' && name[i] <= '9'; ++i) {
      value = value * 10 + (name[i] - '0');
      if (value > INT_MAX)
        break;
      numbers.insert(int(value));
      if (minus)
        numbers.insert(-int(value));
    }
  }
  return numbers;
}

// The name input was opened by ("unicode:" kept), or "".
std::string InputURL(const TInputFile& input)
{
  const AVFormatContext* ic = input.ctx.get();
  return ic && ic->url ? UTF8ToFileName(ic->url) : std::string();
}

// The names a pattern gives that may be the input's file: the pattern
// filled with each number of the input's name, as given or as its links lead.
std::vector<std::string> PatternNamesOf(const std::string& pattern, const std::string& input)
{
  std::set<int> numbers = NumbersIn(input);
  numbers.merge(NumbersIn(platform::ResolvedPath(input)));
  std::vector<std::string> names;
  for (const int n : numbers) {
    if (std::string name = PatternName(pattern, n); !name.empty())
      names.push_back(std::move(name));
  }
  return names;
}

// The same for the local files of every input.
std::vector<std::string> PatternNamesOfInputs(const std::string& pattern, const TRecordArray<TInputFile>& inputs)
{
  std::vector<std::string> names;
  for (int i = 0; i < inputs.Count(); ++i) {
    for (const std::string& input : LocalFilesOf(InputURL(inputs[i]))) {
      for (std::string& name : PatternNamesOf(pattern, input))
        names.push_back(std::move(name));
    }
  }
  return names;
}

// Why block keeps a file from being made or replaced, in words, of
// ASubject ("The output NAME"); none for rbNone, which keeps nothing: the
// callers ask only about a block.
std::string RefusalText(const std::string& ASubject, platform::TReplaceBlock block)
{
  const char* subject = ASubject.c_str();
  switch (block) {
    case platform::rbNone:
      break;
    case platform::rbOtherUser:
      return Format("%s belongs to another user: a file put in its place could not keep its owner.", subject);
    case platform::rbOtherGroup:
      return Format(
          "%s belongs to a group this user is not in: a file put in its place could not keep its group.", subject);
    case platform::rbOtherLinks:
      return Format("%s has other links, which would keep the old content: choose another name.", subject);
    case platform::rbStickyFolder:
      return Format("%s belongs to another user in a sticky folder, where only its owner may replace it.", subject);
    case platform::rbWriteProtected:
      return Format("%s is write-protected: make it writable or choose another name.", subject);
    case platform::rbFolderReadOnly:
      return Format("%s cannot be made: its folder is read-only for this user.", subject);
    case platform::rbForeignLink:
      return Format("%s goes through a link that another user made in a sticky folder open to all: "
                    "such a link is not followed.",
                    subject);
  }
  return std::string();
}

std::string OutputSubject(const std::string& AFileName)
{
  return "The output " + AFileName;
}

// The text of a muxer's side file: it is that output's.
std::string SideFileSubject(const std::string& AFile, const std::string& AOutput)
{
  return Format("The file %s, which the output %s writes,", AFile.c_str(), AOutput.c_str());
}

// A muxer option's text, "" when it was not given.
std::string MuxerOption(const TOutputFile& of, const char* key)
{
  const AVDictionaryEntry* entry = av::av_dict_get(of.opts.get(), key, nullptr, 0);
  return entry ? entry->value : std::string();
}

// A refusal in words as the engine reports it: 0 for none.
int Refused(TCustomFFmpeg& engine, const std::string& text)
{
  if (text.empty())
    return 0;
  engine.SetLastErrMsg(text);
  return AVERROR(EINVAL);
}

// Why an output (AFileName, the local file APath) may not be written: it is
// the file of an input. "" when it is none.
std::string SameAsInputText(const std::string& AFileName, const std::string& APath,
                            const TRecordArray<TInputFile>& inputs)
{
  for (int i = 0; i < inputs.Count(); ++i) {
    const std::string input = InputURL(inputs[i]);
    // Each file the input reads, also through the protocols that open other names.
    for (const std::string& local : LocalFilesOf(input)) {
      if (platform::SameFile(APath, local))
        return Format("The output %s is the same file as input #%d (%s): choose another name for the output.",
                      AFileName.c_str(), i, input.c_str());
    }
  }
  return std::string();
}

// The same for every local file the output's name writes, also through the
// protocols that open other names ("crypto:", "tee:", "md5:").
std::string WritesAnInputText(const std::string& AFileName, const TRecordArray<TInputFile>& inputs)
{
  for (const std::string& file : LocalFilesOf(AFileName)) {
    if (std::string text = SameAsInputText(AFileName, file, inputs); !text.empty())
      return text;
  }
  return std::string();
}

// The same for the output of a muxer that writes files of its own: also any
// name that a picture-sequence pattern (img%03d.png) gives must not be an
// input's file.
std::string OwnFilesInputText(const std::string& AFileName, const std::string& APath,
                              const TRecordArray<TInputFile>& inputs)
{
  std::string text = SameAsInputText(AFileName, APath, inputs);
  if (!text.empty() || PatternName(APath, 1).empty())
    return text;
  for (int i = 0; i < inputs.Count(); ++i) {
    for (const std::string& input : LocalFilesOf(InputURL(inputs[i]))) {
      for (const std::string& name : PatternNamesOf(APath, input)) {
        if (platform::SameFile(name, input))
          return Format("The output %s would write over input #%d (%s), one of the files it names: choose "
                        "another name for the output.",
                        AFileName.c_str(), i, StripUnicodePrefix(InputURL(inputs[i])).c_str());
      }
    }
  }
  return std::string();
}

// visit(ost, kind) for each output stream of the file; a cover picture's
// kind is AVMEDIA_TYPE_ATTACHMENT.
template <class Visit>
void EachStreamOf(const TOutputFile& of, const TRecordArray<TOutputStream>& streams,
                  const TRecordArray<TOutputFile>& files, Visit visit)
{
  for (int k = 0; k < streams.Count(); ++k) {
    const TOutputStream& ost = streams[k];
    if (files[ost.file_index].ctx != of.ctx || !ost.shared || !ost.shared->st)
      continue;
    const AVStream* st = ost.shared->st;
    // A cover picture is no picture of the join.
    const bool cover = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
    visit(ost, cover ? AVMEDIA_TYPE_ATTACHMENT : st->codecpar->codec_type);
  }
}

// Whether the output has a picture stream (a cover picture is none).
bool HasPictures(const TOutputFile& of, const TRecordArray<TOutputStream>& streams,
                 const TRecordArray<TOutputFile>& files)
{
  bool pictures = false;
  EachStreamOf(of, streams, files,
               [&](const TOutputStream&, AVMediaType type) { pictures = pictures || type == AVMEDIA_TYPE_VIDEO; });
  return pictures;
}

// A part of the join: a picture written where the output has pictures, else
// a sound packet where it has sound, else any packet.
bool HoldsAPart(const TOutputFile& of, const TRecordArray<TOutputStream>& streams,
                const TRecordArray<TOutputFile>& files)
{
  bool pictures = false, sound = false;
  bool pictureWritten = false, soundWritten = false, written = false;
  EachStreamOf(of, streams, files, [&](const TOutputStream& ost, AVMediaType type) {
    const bool wrote = ost.shared->packets_written > 0;
    written = written || wrote;
    if (type == AVMEDIA_TYPE_VIDEO) {
      pictures = true;
      pictureWritten = pictureWritten || wrote;
    } else if (type == AVMEDIA_TYPE_AUDIO) {
      sound = true;
      soundWritten = soundWritten || wrote;
    }
  });
  if (pictures)
    return pictureWritten;
  return sound ? soundWritten : written;
}

}  // namespace

int TCustomFFmpeg::PlanOutputFile(const std::string& AFileName, const std::optional<platform::TConsent>& AConsent,
                                  TOutputFile& of)
{
  const std::string local = LocalFileOf(AFileName);
  if (local.empty()) {
    // Another protocol: its opening at the start tells. One that writes a
    // local file under its own name writes it in place.
    if (const int r = Refused(*this, WritesAnInputText(AFileName, Finput_files)); r < 0)
      return r;
    const std::string refusal =
        WrittenFileRefusal(OutputSubject(AFileName), AFileName, nullptr, platform::rbNone, {});
    if (refusal.empty())
      return 0;
    SetLastErrMsg(refusal);
    return AVERROR(EINVAL);
  }
  // A muxer of files of its own opens them itself, through the gate.
  if (of.ctx->oformat->flags & AVFMT_NOFILE) {
    const int r = Refused(*this, OwnFilesInputText(AFileName, local, Finput_files));
    return r < 0 ? r : CheckKnownWrittenFiles(of, AFileName);
  }
  if (const int r = Refused(*this, SameAsInputText(AFileName, local, Finput_files)); r < 0)
    return r;

  // A caller that noted no consent agrees, at this call, to what the name holds.
  const platform::TConsent consent = AConsent ? *AConsent : platform::ConsentTo(local);
  platform::TTargetKind kind;
  platform::TReplaceBlock block;
  int r = of.replacement.Plan(local, consent, kind, block);
  if (r == 0 && kind == platform::tkOther) {
    // A pipe or a device is written as it is: no new file stands in.
    r = platform::CheckWriteAccess(local);
    if (r == 0)
      return 0;
  }
  if (r < 0) {
    SetLastErrMsg(ErrorText(AFileName, r));
    return r;
  }
  if (block != platform::rbNone) {
    of.replacement.Reset();
    return Refused(*this, RefusalText(OutputSubject(AFileName), block));
  }
  of.final_path = of.replacement.Target();
  return CheckKnownWrittenFiles(of, AFileName);
}

std::vector<TReadFile> TCustomFFmpeg::FilesTheRunReads() const
{
  std::vector<TReadFile> files;
  for (int i = 0; i < Finput_files.Count(); ++i) {
    for (const std::string& local : LocalFilesOf(InputURL(Finput_files[i]))) {
      TReadFile file;
      file.input = i;
      if (platform::FileIdOf(local, file.id))
        files.push_back(file);
    }
  }
  return files;
}

std::string TCustomFFmpeg::WrittenFileRefusal(const std::string& ASubject, const std::string& AFile,
                                              const platform::TFileId* AId, platform::TReplaceBlock ABlock,
                                              const std::vector<TReadFile>& AReads) const
{
  if (ABlock == platform::rbStickyFolder)
    return ASubject + " belongs to another user in a sticky folder open to all, where the kernel's file protection "
                      "keeps other users out of it: choose another name.";
  if (ABlock != platform::rbNone)
    return RefusalText(ASubject, ABlock);
  if (AId) {
    for (const TReadFile& read : AReads) {
      if (read.id == *AId)
        return Format("%s is input #%d (%s): choose another name.", ASubject.c_str(), read.input,
                      InputFileName(read.input).c_str());
    }
    return std::string();
  }
  const std::vector<std::string> named = LocalFileOf(AFile).empty() ? LocalFilesOf(AFile) : std::vector<std::string>();
  if (named.empty())
    return std::string();
  // tee:, md5:, crypto: open the file by its name, emptied, and write it in
  // place: a run that fails would leave it cut short.
  const char* protocol = av::avio_find_protocol_name(AFile.c_str());
  return Format("%s writes %s through the protocol \"%s\", which writes it in place, where a run that fails would "
                "leave it cut short: give the plain name %s instead.",
                ASubject.c_str(), named[0].c_str(), protocol ? protocol : "", named[0].c_str());
}

int TCustomFFmpeg::CheckKnownWrittenFiles(const TOutputFile& of, const std::string& AFileName)
{
  const std::vector<TReadFile> reads = FilesTheRunReads();
  // Refuses, as the judge will, a file the run will write.
  const auto checkWritten = [&](const std::string& ASubject, const std::string& AFile) {
    bool taken = false;
    platform::TFileId id;
    platform::TReplaceBlock block = platform::rbNone;
    const std::string local = LocalFileOf(AFile);
    // What cannot be looked at now (a folder the muxer makes) the run tells.
    if (!local.empty() && platform::LookInPlace(local, true, taken, id, block) < 0)
      return 0;
    return Refused(*this, WrittenFileRefusal(ASubject, AFile, taken ? &id : nullptr, block, reads));
  };
  std::vector<std::string> files;     // named as they are
  std::vector<std::string> patterns;  // with a number filled in
  const std::string muxer = of.ctx->oformat->name;
  const std::string folder = platform::FolderOf(AFileName);
  const auto inFolder = [&folder](const std::string& name) {
    return name.empty() || name[0] == '/' || folder == "." ? name : folder + "/" + name;
  };
  if (muxer == "hls") {
    const bool fmp4 = MuxerOption(of, "hls_segment_type") == "fmp4" || MuxerOption(of, "hls_segment_type") == "1";
    // One file holds every segment, named as given, without a number.
    const bool single = MuxerOption(of, "hls_flags").find("single_file") != std::string::npos;
    std::string segments = MuxerOption(of, "hls_segment_filename");
    if (segments.empty() && MuxerOption(of, "strftime").empty() && MuxerOption(of, "use_localtime").empty()) {
      const size_t dot = AFileName.find_last_of('.');
      const size_t slash = AFileName.find_last_of('/');
      const bool extension = dot != std::string::npos && (slash == std::string::npos || dot > slash);
      segments = AFileName.substr(0, extension ? dot : AFileName.size()) + (single ? "" : "%d") +
                 (fmp4 ? ".m4s" : ".ts");
    }
    if (!segments.empty())
      (single ? files : patterns).push_back(segments);
    if (fmp4 && !single) {  // one file holds the init section too
      const std::string init = MuxerOption(of, "hls_fmp4_init_filename");
      files.push_back(inFolder(init.empty() ? "init.mp4" : init));
    }
    if (const std::string master = MuxerOption(of, "master_pl_name"); !master.empty())
      files.push_back(inFolder(master));
  } else if (muxer == "tee") {
    files = LocalFilesOf("tee:" + AFileName);  // "a|[options]b", named as the protocol names them
  } else if (muxer == "segment" || muxer == "stream_segment") {
    if (const std::string list = MuxerOption(of, "segment_list"); !list.empty())
      files.push_back(list);
  }
  for (const std::string& file : files) {
    if (const int r = checkWritten(SideFileSubject(file, AFileName), file); r < 0)
      return r;
  }
  for (const std::string& pattern : patterns) {
    for (const std::string& file : PatternNamesOfInputs(pattern, Finput_files)) {
      if (const int r = checkWritten(SideFileSubject(file, AFileName), file); r < 0)
        return r;
    }
  }
  // The engine's own files, known now.
  if (!Fvstats_filename.empty()) {
    if (const int r = checkWritten("The statistics file " + Fvstats_filename, Fvstats_filename); r < 0)
      return r;
  }
  for (int k = of.ost_index; k < Foutput_streams.Count(); ++k) {
    if (!WritesPassLog(Foutput_streams[k]))
      continue;
    const std::string log = PassLogName(Fpass_logfilename_prefix, k);
    if (const int r = checkWritten("The pass log " + log, log); r < 0)
      return r;
  }
  return 0;
}

int TCustomFFmpeg::OpenStatisticsFile(const std::string& AName, const std::string& ASubject,
                                      const std::string& ACannot, TCFilePtr& AFile)
{
  AFile.reset();
  const std::vector<TReadFile> reads = FilesTheRunReads();
  const auto judge = [&](const platform::TFileId* AId, platform::TReplaceBlock ABlock) {
    return WrittenFileRefusal(ASubject, AName, AId, ABlock, reads);
  };
  platform::TFileInPlace file;
  std::string refusal;
  int r = OpenJudgedInPlace(AName, false, judge, &FWriteCallback, file, refusal);
  if (r >= 0 && file.regular && (r = platform::FileTruncate(file.fd, 0)) < 0)
    platform::FileClose(file.fd);
  if (r >= 0) {
    AFile.reset(crt::fdopen(file.fd, "w"));
    if (!AFile) {
      platform::FileClose(file.fd);
      r = AVERROR(ENOMEM);
    }
  }
  if (r < 0)
    SetLastErrMsg(refusal.empty() ? ErrorText(ACannot, r) : refusal);
  return r < 0 ? r : 0;
}

std::string TCustomFFmpeg::MuxerFailureText(const AVFormatContext* oc, const std::string& AText) const
{
  const TOutputGate* gate = OutputGateOf(oc);
  if (gate && !gate->refusal.empty())
    return gate->refusal;
  if (!FBroken && BreakDue(true, nullptr)) {
    std::string name;
    for (int i = 0; i < Foutput_files.Count(); ++i)
      if (Foutput_files[i].ctx == oc)
        name = OutputFileName(Foutput_files[i]);
    return Format("Writing the output %s timed out: nothing could be written for %d ms.", name.c_str(),
                  FWriteTimeout.load());
  }
  return AText;
}

int TCustomFFmpeg::OpenOutputIO(TOutputFile& of)
{
  AVFormatContext* oc = of.ctx;
  const std::string name = OutputFileName(of);
  // The files the run reads, as they are at its start, for every file the
  // muxers open.
  of.gate = TOutputGate();
  of.gate.judge = [this, name, reads = FilesTheRunReads()](const std::string& AFile, const platform::TFileId* AId,
                                                           platform::TReplaceBlock ABlock) {
    return WrittenFileRefusal(SideFileSubject(AFile, name), AFile, AId, ABlock, reads);
  };
  InstallOutputGate(oc, &of.gate);
  // An input added after the output was set may be one of the files known
  // before the run, which are refused before any is written.
  if (const int r = CheckKnownWrittenFiles(of, name); r < 0)
    return r;
  if (oc->oformat->flags & AVFMT_NOFILE) {
    const std::string local = LocalFileOf(name);
    return local.empty() ? 0 : Refused(*this, OwnFilesInputText(name, local, Finput_files));
  }
  if (oc->pb)
    return 0;
  if (of.replacement.Planned()) {
    // An input added after the output was set may be that very file, and
    // the file may have changed since.
    if (const int r = Refused(*this, SameAsInputText(name, of.final_path, Finput_files)); r < 0)
      return r;
    platform::TReplaceBlock block;
    int r = of.replacement.Recheck(block);
    if (r == 0 && block != platform::rbNone)
      return Refused(*this, RefusalText(OutputSubject(name), block));
    StampWrite();
    if (r == 0)
      r = of.replacement.Create();
    // Written through the file held open; a muxer that reads it back gets
    // the same file, never one found by name.
    if (r == 0)
      r = OpenOutputOnDescriptor(oc, of.replacement.Descriptor());
    if (r < 0)
      SetLastErrMsg(ErrorText(name, r));
    return r;
  }
  const std::string url = oc->url;
  if (const int r = Refused(*this, WritesAnInputText(name, Finput_files)); r < 0)
    return r;
  StampWrite();
  int r;
  const std::string local = LocalFileOf(url);
  if (IsUnicodeURL(url) || (!local.empty() && platform::IsPipe(local))) {
    // Through our own I/O, where a pipe's reader and room in it are waited
    // for only while the write callback lets them (Stop, the time-out).
    r = OpenUnicodeIO(UnicodeURLPrefix + local, AVIO_FLAG_WRITE, &oc->interrupt_callback, &oc->pb);
  } else {
    // The opening consumes the entries it knows: it gets a copy, the header the full set.
    TDictionaryPtr opts = CopyDictionary(of.opts.get());
    r = av::avio_open2(&oc->pb, url.c_str(), AVIO_FLAG_WRITE, &oc->interrupt_callback, InOut(opts));
  }
  if (r < 0)
    SetLastErrMsg(ErrorText(name, r));
  return r;
}

int TCustomFFmpeg::CloseOutputFile(int AIndex)
{
  TOutputFile& of = Foutput_files[AIndex];
  // A file the gate refused, or that could not be written whole, fails the
  // run, whatever the muxer made of it (HLS goes on without a segment that
  // does not open at its end).
  if (const TOutputGate* gate = OutputGateOf(of.ctx); gate && !gate->refusal.empty()) {
    SetLastErrMsg(gate->refusal);
    return AVERROR(EPERM);
  } else if (gate && !gate->failure.empty()) {
    SetLastErrMsg(gate->failure);
    return gate->failureCode;
  }
  if (!of.ctx->pb)
    return 0;
  int r;
  {
    const TBlockingCall writing(*this, true, AIndex);
    r = CloseIO(&of.ctx->pb);
  }
  if (r < 0) {
    SetLastErrMsg(ErrorText(Format("Could not write the end of output file #%d (%s)", AIndex,
                                   OutputFileName(of).c_str()),
                            r));
    return r;
  }
  return 0;
}

int TCustomFFmpeg::PlaceOutputFile(int AIndex)
{
  TOutputFile& of = Foutput_files[AIndex];
  if (!of.replacement.Active()) {
    // Written as it is (a pipe, a device, another protocol, a muxer's own files).
    if (AIndex == 0 && OutputGotPackets(of))
      SetSavedFileName(OutputFileName(of));
    return 0;
  }
  // A run stopped before its first packet leaves nothing behind, and so
  // does one stopped before the first picture of an output with pictures
  // (the first sound of a sound-only one): no part of the join is in it.
  const bool gotPackets = OutputGotPackets(of);
  if (!gotPackets || (FBroken && !HoldsAPart(of, Foutput_streams, Foutput_files))) {
    if (gotPackets)
      GlobalLogger()->LogFmt(this, llInfo, "Output file #%d is not kept: the run was stopped before it wrote any %s.",
                             AIndex, HasPictures(of, Foutput_streams, Foutput_files) ? "picture" : "sound");
    DiscardOutputFile(of);
    return 0;
  }
  const platform::TReplacementFile& file = of.replacement;
  const int r = of.replacement.Place();
  if (r == -ESTALE) {
    SetLastErrMsg(Format("Could not put the finished output file #%d in place as %s: its temporary file was "
                         "replaced by another file during the run.",
                         AIndex, of.final_path.c_str()));
    return AVERROR(ESTALE);
  }
  if (r < 0) {
    SetLastErrMsg(ErrorText(Format("Could not put the finished output file #%d in place as %s", AIndex,
                                   of.final_path.c_str()),
                            r));
    return r;
  }
  if (file.Beside() == platform::brTaken)
    GlobalLogger()->LogFmt(this, llWarning,
                           "Output file #%d was saved as %s: another file took the name %s during the run.", AIndex,
                           file.PlacedName().c_str(), of.final_path.c_str());
  else if (file.Beside() == platform::brNotAgreed)
    GlobalLogger()->LogFmt(this, llWarning,
                           "Output file #%d was saved as %s: when the output was set, the name %s held a file that "
                           "was not agreed to be replaced.",
                           AIndex, file.PlacedName().c_str(), of.final_path.c_str());
  else if (file.Beside() == platform::brBlocked)
    GlobalLogger()->LogFmt(this, llWarning, "Output file #%d was saved as %s, as the file it was to replace changed "
                                            "during the run. %s",
                           AIndex, file.PlacedName().c_str(),
                           RefusalText(OutputSubject(of.final_path), file.BesideBlock()).c_str());
  if (AIndex == 0)
    SetSavedFileName(file.PlacedName());
  return 0;
}

bool TCustomFFmpeg::OutputGotPackets(const TOutputFile& of)
{
  bool got = false;
  EachStreamOf(of, Foutput_streams, Foutput_files,
               [&](const TOutputStream& ost, AVMediaType) { got = got || ost.shared->packets_written > 0; });
  return got;
}
