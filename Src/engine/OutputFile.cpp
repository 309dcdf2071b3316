// The output file on disk: what the set-up checks without touching it, the
// opening when the run starts, and the end, where a finished file is put in
// place. A regular file is written as a new file beside it, so a run that
// fails never destroys what was there before, and the new file keeps all
// that the old one was but its content.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <functional>
#include <map>
#include <set>
#include <vector>

#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "binding/MyUtils.h"
#include "binding/OutputGate.h"
#include "binding/ProtocolNames.h"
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
    case platform::rbOthersLink:
      return Format("%s goes through a link of another user in a folder that is not root's: run as root, such a "
                    "link is not followed, as that user may point it anywhere.",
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

// A local file the run reads (of input #input, named as told): a file the
// run writes is never one of them, by device and inode however named.
struct TReadFile {
  platform::TFileId id;
  int input = 0;
  std::string name;
};

// The local files the inputs read, also through protocols.
std::vector<TReadFile> FilesTheRunReads(const TRecordArray<TInputFile>& inputs)
{
  std::vector<TReadFile> files;
  for (int i = 0; i < inputs.Count(); ++i) {
    const std::string url = InputURL(inputs[i]);
    for (const std::string& local : LocalFilesOf(url)) {
      TReadFile file{{}, i, StripUnicodePrefix(url)};
      if (platform::FileIdOf(local, file.id))
        files.push_back(file);
    }
  }
  return files;
}

// Why ASubject (the file AFile, in words) may not be written, given what
// it is (AId: the file it holds, null for none or another protocol's name)
// and what keeps it (ABlock); "" when it may.
std::string WrittenFileRefusal(const std::string& ASubject, const std::string& AFile, const platform::TFileId* AId,
                               platform::TReplaceBlock ABlock, const std::vector<TReadFile>& AReads)
{
  if (ABlock == platform::rbStickyFolder)
    return ASubject + " belongs to another user in a sticky folder open to all, where the kernel's file protection "
                      "keeps other users out of it: choose another name.";
  if (ABlock != platform::rbNone)
    return RefusalText(ASubject, ABlock);
  if (AId) {
    for (const TReadFile& read : AReads) {
      if (read.id == *AId)
        return Format("%s is input #%d (%s): choose another name.", ASubject.c_str(), read.input, read.name.c_str());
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

// The options of a muxer by name: its output's, or a tee output's own.
using TMuxerOptions = std::map<std::string, std::string>;

TMuxerOptions MuxerOptions(const TOutputFile& of)
{
  TMuxerOptions options;
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = av::av_dict_get(of.opts.get(), "", entry, AV_DICT_IGNORE_SUFFIX)))
    options[entry->key] = entry->value;
  return options;
}

std::string OptionOf(const TMuxerOptions& options, const char* key)
{
  const auto found = options.find(key);
  return found == options.end() ? std::string() : found->second;
}

// A boolean option that is set.
bool OptionOn(const TMuxerOptions& options, const char* key)
{
  const std::string value = OptionOf(options, key);
  return !value.empty() && value != "0" && value != "false" && value != "no" && value != "off";
}

// Muxers that write, rename and remove files of their own beside their
// output: staged, so that they touch no file but their own.
bool StagesFiles(const AVOutputFormat* format)
{
  const std::string name = format->name;
  return name == "hls" || name == "dash" || name == "image2" || name == "fifo";
}

// Whether a staged output has a file of its own at its name, placed by the
// replacement's rules: a playlist, a manifest, the fifo's file, a picture
// written once or again and again; a sequence of pictures has none, nor do
// HLS's playlists of variant streams ("%v" in the name).
bool HasOwnFile(const AVOutputFormat* format, const TMuxerOptions& options, const std::string& local)
{
  const std::string muxer = format->name;
  if (muxer == "hls")
    return local.find("%v") == std::string::npos;
  if (muxer != "image2" || OptionOn(options, "update"))
    return true;
  return !OptionOn(options, "strftime") && !av::av_filename_number_test(local.c_str());
}

std::string BaseName(const std::string& path)
{
  const size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Whether a name, as a muxer opens it (a relative one from the working
// folder), lies in the folder of path.
bool InFolderOf(const std::string& name, const std::string& path)
{
  return platform::ResolvedPath(platform::FolderOf(name)) == platform::ResolvedPath(platform::FolderOf(path));
}

// One output of the tee muxer: its options ("[f=hls:key=value]name") and name.
struct TTeeOutput {
  TMuxerOptions options;
  std::string name;
};

// The tee muxer's outputs, read as it reads them: split at "|", each with
// its options between brackets, tokens unquoted and unescaped.
std::vector<TTeeOutput> TeeOutputs(const std::string& url)
{
  std::vector<TTeeOutput> outputs;
  for (const char* cursor = url.c_str(); *cursor;) {
    const TAVMemoryPtr<char> slave(av::av_get_token(&cursor, "|"));
    if (*cursor)
      ++cursor;
    if (!slave)
      break;
    TTeeOutput output;
    const char* p = slave.get();
    if (*p == '[') {
      ++p;
      while (*p && *p != ']') {
        const size_t key = std::strcspn(p, "=:]");
        if (p[key] != '=')
          break;
        const std::string name(p, key);
        p += key + 1;
        const TAVMemoryPtr<char> value(av::av_get_token(&p, ":]"));
        output.options[name] = value ? value.get() : "";
        if (*p == ':')
          ++p;
      }
      if (*p == ']')
        ++p;
    }
    output.name = p;
    outputs.push_back(std::move(output));
  }
  return outputs;
}

// The muxer of an output: "-f", else the one its name suggests; null when none.
const AVOutputFormat* MuxerFor(const std::string& format, const std::string& name)
{
  return format.empty() ? av::av_guess_format(nullptr, name.c_str(), nullptr)
                        : av::av_guess_format(format.c_str(), nullptr, nullptr);
}

// Why a muxer (ASubject: the output in words) would write, rename or remove
// files where the gate does not see them, or outside its staging folder
// (AStaged: it is staged, local its file); "" when it would not.
std::string OutOfSightRefusal(const std::string& ASubject, const AVOutputFormat* format,
                              const TMuxerOptions& options, const std::string& name, bool AStaged)
{
  const std::string muxer = format->name;
  const char* subject = ASubject.c_str();
  if (muxer == "smoothstreaming" || muxer == "hds")
    return Format("%s: the %s muxer makes folders and writes, renames and removes its files itself, where this "
                  "program's checks do not see them: choose another format, such as hls or dash.",
                  subject, muxer.c_str());
  if ((muxer == "hls" || muxer == "dash") && !AStaged)
    return Format("%s: the %s muxer renames and removes files itself, which this program follows only for an "
                  "output of its own: give it as the output, not through the tee muxer.",
                  subject, muxer.c_str());
  if (muxer == "fifo") {
    const AVOutputFormat* inner = MuxerFor(OptionOf(options, "fifo_format"), name);
    if (inner && (inner->flags & AVFMT_NOFILE))
      return Format("%s: the fifo muxer over the %s muxer, which writes files of its own, would write them out of "
                    "this program's sight: give -f %s without the fifo.",
                    subject, inner->name, inner->name);
  }
  if (muxer == "tee") {
    for (const TTeeOutput& output : TeeOutputs(name)) {
      const AVOutputFormat* slave = MuxerFor(OptionOf(output.options, "f"), output.name);
      const std::string text =
          slave ? OutOfSightRefusal(Format("The tee muxer's output %s", output.name.c_str()), slave, output.options,
                                    output.name, false)
                : std::string();
      if (!text.empty())
        return text;
    }
  }
  if (!AStaged)
    return std::string();
  if (muxer == "hls") {
    if (OptionOn(options, "strftime_mkdir"))
      return Format("%s: -strftime_mkdir makes the hls muxer make folders itself, out of this program's sight: "
                    "leave it out.",
                    subject);
    for (const char* key : {"hls_segment_filename", "hls_subtitle_path"}) {
      const std::string value = OptionOf(options, key);
      if (!value.empty() && !InFolderOf(value, name))
        return Format("%s: -%s %s names files in another folder than the playlist's, where the hls muxer would "
                      "rename and remove them out of this program's sight: give names in the playlist's folder.",
                      subject, key, value.c_str());
    }
  }
  if (muxer == "dash") {
    if (OptionOn(options, "remove_at_exit"))
      return Format("%s: -remove_at_exit makes the dash muxer remove every file it wrote at the end, which leaves "
                    "no output: leave it out.",
                    subject);
    for (const char* key : {"single_file_name", "init_seg_name", "media_seg_name", "hls_master_name"}) {
      const std::string value = OptionOf(options, key);
      if (value.find('/') != std::string::npos)
        return Format("%s: -%s %s names files in another folder than the manifest's, where the dash muxer would "
                      "write, rename and remove them out of this program's sight: give names without a folder.",
                      subject, key, value.c_str());
    }
  }
  return std::string();
}

// Puts each file of staging but skip into the folder beside it, as judge
// admits what its name there holds. 0, or the first refusal or failure with
// its words in text.
int PlaceStaged(platform::TStagingFolder& staging, const std::string& skip, const TNamedFileJudge& judge,
                std::string& text)
{
  if (!staging.Made())
    return 0;
  for (const std::string& name : staging.Files()) {
    if (name == skip)
      continue;
    const std::string placed = platform::InFolder(staging.Beside(), name);
    std::string refusal;
    const int r = staging.Place(
        name, [&](const platform::TFileId* id, platform::TReplaceBlock block) { return judge(placed, id, block); },
        refusal);
    if (r < 0) {
      text = refusal.empty() ? ErrorText("Could not put " + placed + " in place", r) : refusal;
      return r;
    }
  }
  return 0;
}

// Points a staged output's muxer at its staging folder: its name, the
// names its options give in the output's folder, the playlist it appends
// to; and its gate at the names beside (AName: the output's name, as
// told). 0 or AVERROR.
int StageMuxer(TOutputFile& of, const std::string& local, const std::string& AName)
{
  AVFormatContext* oc = of.ctx;
  const TMuxerOptions options = MuxerOptions(of);
  const std::string staged = of.staging.Path() + "/";
  const std::string base = BaseName(local);
  char* url = av::av_strdup((staged + base).c_str());
  if (!url)
    return AVERROR(ENOMEM);
  av::av_free(oc->url);
  oc->url = url;
  for (const char* key : {"hls_segment_filename", "hls_subtitle_path"}) {
    if (const std::string value = OptionOf(options, key); !value.empty())
      av::av_dict_set(InOut(of.opts), key, (staged + BaseName(value)).c_str(), 0);
  }
  // What the playlist holds goes on in the new one.
  const bool appends = OptionOf(options, "hls_flags").find("append_list") != std::string::npos;
  if (std::string(oc->oformat->name) == "hls" && appends && of.replacement.Planned()) {
    if (const int r = of.staging.CopyIn(of.replacement.Target(), base); r < 0 && r != -ENOENT)
      return r;
  }
  of.gate.staging = of.staging.Path();
  of.gate.beside = of.staging.Beside();
  of.gate.own = HasOwnFile(oc->oformat, options, local) ? base : std::string();
  of.gate.astray = [AName, staged, folder = of.staging.Beside()](const std::string& AFile) {
    const std::string named = AFile.rfind(staged, 0) == 0 ? AFile.substr(staged.size()) : AFile;
    return SideFileSubject(named, AName) +
           Format(" is not in the output's folder %s, where its muxer writes all its files: give names without a "
                  "folder.",
                  folder.c_str());
  };
  return 0;
}

// The files the dash muxer writes itself in one file per stream, named by
// the template (its $RepresentationID$ filled; a name that holds any other
// is left to the run), else "NAME-streamN.mp4" (".webm" for those codecs).
std::vector<std::string> DashSingleFiles(const AVFormatContext* oc, const std::string& ATemplate,
                                         const std::string& AFileName)
{
  std::vector<std::string> names;
  std::string base = BaseName(AFileName);
  base = base.substr(0, base.find_last_of('.'));
  for (unsigned i = 0; i < oc->nb_streams; ++i) {
    std::string name = ATemplate;
    if (name.empty()) {
      const AVCodecID codec = oc->streams[i]->codecpar->codec_id;
      const bool webm = codec == AV_CODEC_ID_VP8 || codec == AV_CODEC_ID_VP9 || codec == AV_CODEC_ID_VORBIS ||
                        codec == AV_CODEC_ID_OPUS;
      name = Format("%s-stream%u.%s", base.c_str(), i, webm ? "webm" : "mp4");
    }
    for (size_t at; (at = name.find("$RepresentationID$")) != std::string::npos;)
      name.replace(at, 18, std::to_string(i));
    if (name.find('$') == std::string::npos)
      names.push_back(name);
  }
  return names;
}

// A judge of the files a run writes, by the subject of each, against the
// files it reads.
TNamedFileJudge JudgeAgainst(std::function<std::string(const std::string&)> ASubject, std::vector<TReadFile> reads)
{
  return [ASubject = std::move(ASubject), reads = std::move(reads)](
             const std::string& AFile, const platform::TFileId* AId, platform::TReplaceBlock ABlock) {
    return WrittenFileRefusal(ASubject(AFile), AFile, AId, ABlock, reads);
  };
}

}  // namespace

std::string PassLogSubject(const std::string& AFile)
{
  return "The pass log " + AFile;
}

std::string StatisticsFileSubject(const std::string& AFile)
{
  return "The statistics file " + AFile;
}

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
  // A muxer of files of its own opens them itself, through the gate; one
  // that renames and removes them too writes them in a staging folder.
  const AVOutputFormat* format = of.ctx->oformat;
  if (format->flags & AVFMT_NOFILE) {
    const TMuxerOptions options = MuxerOptions(of);
    of.staged = StagesFiles(format);
    int r = Refused(*this, OutOfSightRefusal(OutputSubject(AFileName), format, options, local, of.staged));
    if (r == 0)
      r = Refused(*this, OwnFilesInputText(AFileName, local, Finput_files));
    if (r < 0 || !of.staged || !HasOwnFile(format, options, local)) {
      of.final_path = of.staged ? local : std::string();
      return r < 0 ? r : CheckKnownWrittenFiles(of, AFileName);
    }
  }
  if (const int r = Refused(*this, SameAsInputText(AFileName, local, Finput_files)); r < 0)
    return r;

  // A caller that noted no consent agrees, at this call, to what the name holds.
  const platform::TConsent consent = AConsent ? *AConsent : platform::ConsentTo(local);
  platform::TTargetKind kind;
  platform::TReplaceBlock block;
  int r = of.replacement.Plan(local, consent, kind, block);
  if (r == 0 && kind == platform::tkOther) {
    // A pipe or a device is written as it is: no new file stands in. HLS
    // and DASH would rename their files over it.
    const std::string muxer = format->name;
    if (muxer == "hls" || muxer == "dash")
      return Refused(*this, Format("The output %s is not a regular file (a pipe or a device): the %s muxer writes "
                                   "its playlist as a file of its own, renamed into place: give a file name.",
                                   AFileName.c_str(), format->name));
    of.staged = false;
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

TNamedFileJudge TCustomFFmpeg::WrittenFileJudge(std::function<std::string(const std::string&)> ASubject) const
{
  return JudgeAgainst(std::move(ASubject), FilesTheRunReads(Finput_files));
}

int TCustomFFmpeg::OpenWrittenFile(const std::string& AName, const std::string& APath, const std::string& ASubject,
                                   platform::TFileInPlace& AFile, std::string& ARefusal)
{
  AFile = platform::TFileInPlace();
  const TNamedFileJudge judge = WrittenFileJudge([&ASubject](const std::string&) { return ASubject; });
  if (APath.empty()) {
    ARefusal = judge(AName, nullptr, platform::rbNone);
    return ARefusal.empty() ? 0 : AVERROR(EPERM);
  }
  return OpenJudgedInPlace(
      APath, false, true,
      [&](const platform::TFileId* AId, platform::TReplaceBlock ABlock) { return judge(AName, AId, ABlock); },
      &FWriteCallback, AFile, ARefusal);
}

int TCustomFFmpeg::CheckKnownWrittenFiles(const TOutputFile& of, const std::string& AFileName)
{
  // The files the run reads, looked at once for the three judges.
  const std::vector<TReadFile> reads = FilesTheRunReads(Finput_files);
  const TNamedFileJudge sideFile = JudgeAgainst(
      [&AFileName](const std::string& AFile) { return SideFileSubject(AFile, AFileName); }, reads);
  const TNamedFileJudge statistics = JudgeAgainst(StatisticsFileSubject, reads);
  const TNamedFileJudge passLog = JudgeAgainst(PassLogSubject, reads);
  // Refuses, as the judge will, a file the run will write.
  const auto checkWritten = [&](const TNamedFileJudge& judge, const std::string& AFile) {
    const auto judged = [&](const platform::TFileId* AId, platform::TReplaceBlock ABlock) {
      return judge(AFile, AId, ABlock);
    };
    const std::string local = LocalFileOf(AFile);
    if (local.empty())
      return Refused(*this, judged(nullptr, platform::rbNone));
    // What cannot be looked at now (a folder the muxer makes) the run tells.
    std::string refusal;
    platform::JudgeInPlace(local, true, judged, refusal);
    return Refused(*this, refusal);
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
  } else if (muxer == "dash" &&
             (OptionOn(MuxerOptions(of), "single_file") || !MuxerOption(of, "single_file_name").empty())) {
    for (std::string& file : DashSingleFiles(of.ctx, MuxerOption(of, "single_file_name"), AFileName))
      files.push_back(inFolder(file));
  } else if (muxer == "tee") {
    files = LocalFilesOf("tee:" + AFileName);  // "a|[options]b", named as the protocol names them
  } else if (muxer == "segment" || muxer == "stream_segment") {
    if (const std::string list = MuxerOption(of, "segment_list"); !list.empty())
      files.push_back(list);
  }
  for (const std::string& file : files) {
    if (const int r = checkWritten(sideFile, file); r < 0)
      return r;
  }
  for (const std::string& pattern : patterns) {
    for (const std::string& file : PatternNamesOfInputs(pattern, Finput_files)) {
      if (const int r = checkWritten(sideFile, file); r < 0)
        return r;
    }
  }
  // The engine's own files, known now.
  if (!Fvstats_filename.empty()) {
    if (const int r = checkWritten(statistics, Fvstats_filename); r < 0)
      return r;
  }
  for (int k = of.ost_index; k < Foutput_streams.Count(); ++k) {
    const TSharedEncoder* shared = Foutput_streams[k].shared;
    if (shared && !Foutput_streams[k].stream_copy) {
      if (const int r = Refused(*this, LibraryFileOptionRefusal(*shared)); r < 0)
        return r;
    }
    std::vector<std::string> logs;
    if (WritesPassLog(Foutput_streams[k]))
      logs.push_back(PassLogName(Fpass_logfilename_prefix, k));
    if (shared && WritesOwnStatistics(*shared)) {
      const std::string stats = LibraryStatisticsName(*shared);
      logs.insert(logs.end(), {stats, stats + ".mbtree"});
    }
    for (const std::string& log : logs) {
      if (const int r = checkWritten(passLog, log); r < 0)
        return r;
    }
  }
  return 0;
}

bool WritesOwnStatistics(const TSharedEncoder& shared)
{
  const std::string encoder = shared.enc ? shared.enc->name : "";
  return (encoder == "libx264" || encoder == "libx264rgb") && shared.settings &&
         (shared.settings->flags & AV_CODEC_FLAG_PASS1);
}

std::string LibraryStatisticsName(const TSharedEncoder& shared)
{
  // Both name one option of libx264's; the last set is the one it takes.
  std::string name = "x264_2pass.log";
  const AVDictionaryEntry* entry = nullptr;
  while ((entry = av::av_dict_get(shared.opts.get(), "", entry, AV_DICT_IGNORE_SUFFIX))) {
    if (std::strcmp(entry->key, "stats") == 0 || std::strcmp(entry->key, "passlogfile") == 0)
      name = entry->value;
  }
  return name;
}

std::string LibraryFileOptionRefusal(const TSharedEncoder& shared)
{
  // The keys of an encoder library's own parameter text that make it write
  // a file itself ("_" and "-" alike).
  static const struct {
    const char* encoder;
    const char* option;
    std::vector<std::string> keys;
  } writers[] = {
      {"libx264", "x264-params", {"pass", "stats", "dump-yuv"}},
      {"libx264", "x264opts", {"pass", "stats", "dump-yuv"}},
      {"libx264rgb", "x264-params", {"pass", "stats", "dump-yuv"}},
      {"libx264rgb", "x264opts", {"pass", "stats", "dump-yuv"}},
      {"libx265", "x265-params", {"pass", "stats", "csv", "analysis-save"}},
  };
  const std::string encoder = shared.enc ? shared.enc->name : "";
  for (const auto& writer : writers) {
    const AVDictionaryEntry* text = av::av_dict_get(shared.opts.get(), writer.option, nullptr, 0);
    if (encoder != writer.encoder || !text)
      continue;
    TDictionaryPtr parsed;
    av::av_dict_parse_string(InOut(parsed), text->value, "=", ":", 0);
    const AVDictionaryEntry* entry = nullptr;
    while ((entry = av::av_dict_get(parsed.get(), "", entry, AV_DICT_IGNORE_SUFFIX))) {
      std::string key = entry->key;
      std::replace(key.begin(), key.end(), '_', '-');
      if (std::find(writer.keys.begin(), writer.keys.end(), key) != writer.keys.end())
        return Format("The option -%s sets \"%s\", with which %s writes a file itself, out of this program's "
                      "sight: leave it out (for two passes, give -pass and -passlogfile).",
                      writer.option, entry->key, writer.encoder);
    }
  }
  return std::string();
}

int StageLibraryStatistics(TOutputFile& of, TSharedEncoder& shared, std::string& error)
{
  const std::string name = LibraryStatisticsName(shared);
  auto staging = std::make_unique<platform::TStagingFolder>();
  platform::TReplaceBlock block = platform::rbNone;
  int r = staging->Make(name, block);
  if (r == 0 && block != platform::rbNone) {
    error = RefusalText(PassLogSubject(name), block);
    return AVERROR(EPERM);
  }
  // A pass that reads the log too reads it where it writes it.
  const std::string base = BaseName(name);
  for (const char* suffix : {"", ".mbtree"}) {
    if (r == 0 && (shared.settings->flags & AV_CODEC_FLAG_PASS2) &&
        (r = staging->CopyIn(name + suffix, base + suffix)) == -ENOENT)
      r = 0;
  }
  if (r < 0) {
    error = ErrorText("Could not make the folder the pass log " + name + " is written in", r);
    return r;
  }
  av::av_dict_set(InOut(shared.opts), "passlogfile", nullptr, 0);
  av::av_dict_set(InOut(shared.opts), "stats", (staging->Path() + "/" + base).c_str(), 0);
  of.library_files.push_back(std::move(staging));
  return 0;
}

int TCustomFFmpeg::OpenStatisticsFile(const std::string& AName, const std::string& ASubject,
                                      const std::string& ACannot, TCFilePtr& AFile)
{
  AFile.reset();
  platform::TFileInPlace file;
  std::string refusal;
  int r = OpenWrittenFile(AName, AName, ASubject, file, refusal);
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
  of.gate.judge = WrittenFileJudge([name](const std::string& AFile) { return SideFileSubject(AFile, name); });
  InstallOutputGate(oc, &of.gate);
  // An input added after the output was set may be one of the files known
  // before the run, which are refused before any is written.
  if (const int r = CheckKnownWrittenFiles(of, name); r < 0)
    return r;
  // An input added after the output was set may be that very file, and
  // the file may have changed since: refused, or Recheck's result.
  const auto recheck = [&](bool& refused) {
    refused = true;
    if (const int r = Refused(*this, SameAsInputText(name, of.final_path, Finput_files)); r < 0)
      return r;
    platform::TReplaceBlock block;
    const int r = of.replacement.Recheck(block);
    if (r == 0 && block != platform::rbNone)
      return Refused(*this, RefusalText(OutputSubject(name), block));
    refused = false;
    return r;
  };
  bool refused = false;
  if (oc->oformat->flags & AVFMT_NOFILE) {
    const std::string local = LocalFileOf(name);
    int r = local.empty() ? 0 : Refused(*this, OwnFilesInputText(name, local, Finput_files));
    if (r < 0 || !of.staged)
      return r;
    platform::TReplaceBlock block = platform::rbNone;
    if (!of.replacement.Planned())
      r = of.staging.Make(local, block);
    else if ((r = recheck(refused)) == 0)
      r = of.staging.Make(of.replacement);
    if (refused)
      return r;
    if (r == 0 && block != platform::rbNone)
      return Refused(*this, RefusalText(OutputSubject(name), block));
    if (r == 0)
      r = StageMuxer(of, local, name);
    if (r < 0)
      SetLastErrMsg(ErrorText("Could not make the folder the output " + name + " is written in", r));
    return r;
  }
  if (oc->pb)
    return 0;
  if (of.replacement.Planned()) {
    int r = recheck(refused);
    if (refused)
      return r;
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
  // A run stopped before its first packet leaves nothing behind, and so
  // does one stopped before the first picture of an output with pictures
  // (the first sound of a sound-only one): no part of the join is in it.
  const bool gotPackets = OutputGotPackets(of);
  const bool keep = gotPackets && !(FBroken && !HoldsAPart(of, Foutput_streams, Foutput_files));
  if (!keep && (of.replacement.Active() || of.staged)) {
    if (gotPackets)
      GlobalLogger()->LogFmt(this, llInfo, "Output file #%d is not kept: the run was stopped before it wrote any %s.",
                             AIndex, HasPictures(of, Foutput_streams, Foutput_files) ? "picture" : "sound");
    const TBlockingCall removing(*this, true, AIndex, "the removal of unfinished");
    DiscardOutputFile(of);
    return 0;
  }
  if (keep) {
    // The files libraries wrote themselves, each through the gate; then the
    // output's own file takes its name by the replacement's rules.
    const TNamedFileJudge passLog = WrittenFileJudge(PassLogSubject);
    std::string text;
    int r = 0;
    const TBlockingCall placing(*this, true, AIndex, "the placing of finished");
    for (size_t i = 0; r == 0 && i < of.library_files.size(); ++i)
      r = PlaceStaged(*of.library_files[i], "", passLog, text);
    if (r == 0)
      r = PlaceStaged(of.staging, of.gate.own, of.gate.judge, text);
    if (r == 0 && of.staging.Made() && !of.gate.own.empty() && (r = of.replacement.Adopt(of.staging, of.gate.own)) < 0)
      text = ErrorText(Format("Could not put the finished output file #%d in place as %s", AIndex,
                              of.final_path.c_str()),
                       r);
    if (r < 0) {
      SetLastErrMsg(text);
      return r;
    }
  }
  if (!of.replacement.Active()) {
    // Written as it is (a pipe, a device, another protocol, a muxer's own
    // files), or placed file by file.
    if (AIndex == 0 && gotPackets)
      SetSavedFileName(OutputFileName(of));
    return 0;
  }
  const platform::TReplacementFile& file = of.replacement;
  int r;
  {
    const TBlockingCall placing(*this, true, AIndex, "the placing of finished");
    r = of.replacement.Place();
  }
  if (r == -EINTR && !FBroken && BreakDue(true, nullptr)) {
    SetLastErrMsg(Format("Could not put the finished output file #%d in place as %s: its folder gave no answer "
                         "within the write time-out (%d ms).",
                         AIndex, of.final_path.c_str(), FWriteTimeout.load()));
    return AVERROR(ETIMEDOUT);
  }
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
