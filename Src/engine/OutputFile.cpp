// The output file on disk: what the set-up checks without touching it, the
// opening when the run starts, and the end, where a finished file is put in
// place. A regular file is written as a new file beside it, so a run that
// fails never destroys what was there before, and the new file keeps all
// that the old one was but its content.
#include <cerrno>
#include <climits>
#include <set>

#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "binding/MyUtils.h"
#include "binding/UnicodeProtocol.h"
#include "engine/OutputFileRecord.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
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

// Why block keeps an output from being made or replaced, in words (none
// for rbNone, which keeps nothing: the callers ask only about a block).
std::string RefusalText(const std::string& AFileName, platform::TReplaceBlock block)
{
  const char* name = AFileName.c_str();
  switch (block) {
    case platform::rbNone:
      break;
    case platform::rbOtherUser:
      return Format("The output %s belongs to another user: a file put in its place could not keep its owner.",
                    name);
    case platform::rbOtherGroup:
      return Format(
          "The output %s belongs to a group this user is not in: a file put in its place could not keep its group.",
          name);
    case platform::rbOtherLinks:
      return Format("The output %s has other links, which would keep the old content: choose another name.", name);
    case platform::rbStickyFolder:
      return Format("The output %s belongs to another user in a sticky folder, where only its owner may replace it.",
                    name);
    case platform::rbWriteProtected:
      return Format("The output %s is write-protected: make it writable or choose another name.", name);
    case platform::rbFolderReadOnly:
      return Format("The output %s cannot be made: its folder is read-only for this user.", name);
    case platform::rbForeignLink:
      return Format("The output %s goes through a link that another user made in a sticky folder open to all: "
                    "such a link is not followed.",
                    name);
  }
  return std::string();
}

}  // namespace

int TCustomFFmpeg::RefuseBlocked(const std::string& AFileName, platform::TReplaceBlock block)
{
  if (block == platform::rbNone)
    return 0;
  SetLastErrMsg(RefusalText(AFileName, block));
  return AVERROR(EINVAL);
}

int TCustomFFmpeg::PlanOutputFile(const std::string& AFileName, const std::optional<platform::TConsent>& AConsent,
                                  TOutputFile& of)
{
  const std::string local = LocalFileOf(AFileName);
  if (local.empty())
    return CheckWrittenFilesNotInputs(AFileName);  // another protocol: its opening at the start tells
  // A muxer of files of its own opens them itself.
  if (of.ctx->oformat->flags & AVFMT_NOFILE)
    return CheckOwnFilesNotInputs(AFileName, local);
  if (const int r = CheckNotAnInput(AFileName, local); r < 0)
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
    return RefuseBlocked(AFileName, block);
  }
  of.final_path = of.replacement.Target();
  return 0;
}

int TCustomFFmpeg::CheckNotAnInput(const std::string& AFileName, const std::string& APath)
{
  for (int i = 0; i < Finput_files.Count(); ++i) {
    const std::string input = InputURL(Finput_files[i]);
    // Each file the input reads, also through the protocols that open other names.
    for (const std::string& local : LocalFilesOf(input)) {
      if (platform::SameFile(APath, local)) {
        SetLastErrMsg(Format("The output %s is the same file as input #%d (%s): choose another name for the output.",
                             AFileName.c_str(), i, input.c_str()));
        return AVERROR(EINVAL);
      }
    }
  }
  return 0;
}

int TCustomFFmpeg::CheckWrittenFilesNotInputs(const std::string& AFileName)
{
  for (const std::string& file : LocalFilesOf(AFileName)) {
    if (const int r = CheckNotAnInput(AFileName, file); r < 0)
      return r;
  }
  return 0;
}

int TCustomFFmpeg::CheckOwnFilesNotInputs(const std::string& AFileName, const std::string& APath)
{
  const int sameFile = CheckNotAnInput(AFileName, APath);
  if (sameFile < 0 || PatternName(APath, 1).empty())
    return sameFile;
  for (int i = 0; i < Finput_files.Count(); ++i) {
    for (const std::string& input : LocalFilesOf(InputURL(Finput_files[i]))) {
      // The pattern filled with a number of the input's name, as given or as
      // its links lead, must not name the input's file.
      std::set<int> numbers = NumbersIn(input);
      numbers.merge(NumbersIn(platform::ResolvedPath(input)));
      for (const int n : numbers) {
        const std::string name = PatternName(APath, n);
        if (!name.empty() && platform::SameFile(name, input)) {
          SetLastErrMsg(Format("The output %s would write over input #%d (%s), one of the files it names: choose "
                               "another name for the output.",
                               AFileName.c_str(), i, InputFileName(i).c_str()));
          return AVERROR(EINVAL);
        }
      }
    }
  }
  return 0;
}

int TCustomFFmpeg::OpenOutputIO(TOutputFile& of)
{
  AVFormatContext* oc = of.ctx;
  const std::string name = OutputFileName(of);
  if (oc->oformat->flags & AVFMT_NOFILE) {
    // An input added after the output was set may be one of its files.
    const std::string local = LocalFileOf(name);
    return local.empty() ? 0 : CheckOwnFilesNotInputs(name, local);
  }
  if (oc->pb)
    return 0;
  if (of.replacement.Planned()) {
    // An input added after the output was set may be that very file, and
    // the file may have changed since.
    if (const int r = CheckNotAnInput(name, of.final_path); r < 0)
      return r;
    platform::TReplaceBlock block;
    int r = of.replacement.Recheck(block);
    if (r == 0 && block != platform::rbNone)
      return RefuseBlocked(name, block);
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
  if (const int r = CheckWrittenFilesNotInputs(name); r < 0)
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
  if (!OutputGotPackets(of) || (FBroken && !OutputHoldsAPart(of))) {
    if (OutputGotPackets(of))
      GlobalLogger()->LogFmt(this, llInfo, "Output file #%d is not kept: the run was stopped before it wrote any %s.",
                             AIndex, OutputHasPictures(of) ? "picture" : "sound");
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
                           AIndex, file.PlacedName().c_str(), RefusalText(of.final_path, file.BesideBlock()).c_str());
  if (AIndex == 0)
    SetSavedFileName(file.PlacedName());
  return 0;
}

bool TCustomFFmpeg::OutputHasPictures(const TOutputFile& of)
{
  bool pictures = false;
  EachStreamOf(of, [&](const TOutputStream&, AVMediaType type) { pictures = pictures || type == AVMEDIA_TYPE_VIDEO; });
  return pictures;
}

bool TCustomFFmpeg::OutputHoldsAPart(const TOutputFile& of)
{
  // The kind the output is for: pictures where it has them, else sound.
  const bool pictures = OutputHasPictures(of);
  bool sound = false;
  bool held = false;
  EachStreamOf(of, [&](const TOutputStream& ost, AVMediaType type) {
    sound = sound || type == AVMEDIA_TYPE_AUDIO;
    const AVMediaType lead = pictures ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    held = held || (type == lead && ost.shared->packets_written > 0);
  });
  return pictures || sound ? held : OutputGotPackets(of);
}

template <class Visit>
void TCustomFFmpeg::EachStreamOf(const TOutputFile& of, Visit visit)
{
  for (int k = 0; k < Foutput_streams.Count(); ++k) {
    const TOutputStream& ost = Foutput_streams[k];
    if (Foutput_files[ost.file_index].ctx != of.ctx || !ost.shared || !ost.shared->st)
      continue;
    const AVStream* st = ost.shared->st;
    // A cover picture is no picture of the join.
    const bool cover = st->disposition & AV_DISPOSITION_ATTACHED_PIC;
    visit(ost, cover ? AVMEDIA_TYPE_ATTACHMENT : st->codecpar->codec_type);
  }
}

bool TCustomFFmpeg::OutputGotPackets(const TOutputFile& of)
{
  for (int k = 0; k < Foutput_streams.Count(); ++k) {
    const TOutputStream& ost = Foutput_streams[k];
    if (Foutput_files[ost.file_index].ctx == of.ctx && ost.shared && ost.shared->packets_written > 0)
      return true;
  }
  return false;
}
