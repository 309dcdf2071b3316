#include "binding/OutputGate.h"

#include <atomic>
#include <charconv>
#include <cstring>

#include "binding/FFTexts.h"
#include "binding/ProtocolNames.h"
#include "binding/UnicodeProtocol.h"
#include "ffmpeg/AVUtilStubs.h"
#include "platform/Platform.h"

namespace {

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

// Keeps the first reason the gate gave, for the run to tell: the library's
// callback can only fail.
void NoteRefusal(TOutputGate& gate, const std::string& reason)
{
  if (!reason.empty() && gate.refusal.empty())
    gate.refusal = reason;
}

// The gate's judge of a file known by name.
TWrittenFileJudge JudgeOf(const TOutputGate& gate, const std::string& name)
{
  return [&gate, name](const platform::TFileId* file, platform::TReplaceBlock block) {
    return gate.judge ? gate.judge(name, file, block) : std::string();
  };
}

// A refusal by the judge: 0 when it admits the file.
int Judged(TOutputGate& gate, const std::string& name, const platform::TFileId* file, platform::TReplaceBlock block)
{
  const std::string reason = JudgeOf(gate, name)(file, block);
  NoteRefusal(gate, reason);
  return reason.empty() ? 0 : AVERROR(EPERM);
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
  std::string reason;
  const int r = platform::JudgeInPlace(path, followLast, JudgeOf(gate, path), reason);
  NoteRefusal(gate, reason);
  return r;
}

// A local file to write, opened where it stands as judge admits it, then
// emptied unless the muxer asked to keep its content ("truncate" 0, as the
// file protocol takes it).
int OpenLocal(AVFormatContext* s, TOutputGate& gate, const std::string& local, int flags, AVDictionary** options,
              const TWrittenFileJudge& judge, AVIOContext** pb)
{
  *pb = nullptr;
  const AVDictionaryEntry* truncate = options ? av::av_dict_get(*options, "truncate", nullptr, 0) : nullptr;
  const bool empty = !(truncate && std::strcmp(truncate->value, "0") == 0);
  platform::TFileInPlace file;
  std::string refusal;
  const int r = OpenJudgedInPlace(local, flags & AVIO_FLAG_READ, empty, judge, &s->interrupt_callback, file, refusal);
  NoteRefusal(gate, refusal);
  return r < 0 ? r : OpenFileIO(file.fd, file.pipe, flags, &s->interrupt_callback, pb);
}

// A local file to write, judged by the name the muxer gave it ("X.tmp" by
// X's too, which it is renamed to at the end).
int OpenJudged(AVFormatContext* s, TOutputGate& gate, const std::string& name, const std::string& local, int flags,
               AVDictionary** options, AVIOContext** pb)
{
  if (std::string renamedTo = local; CutTemporarySuffix(renamedTo)) {
    if (const int r = LookAndJudge(gate, renamedTo, false); r < 0)
      return r;
  }
  return OpenLocal(s, gate, local, flags, options, JudgeOf(gate, name), pb);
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
    NoteRefusal(gate, gate.astray ? gate.astray(local) : std::string("outside the output's folder"));
    return AVERROR(EPERM);
  }
  CutTemporarySuffix(base);
  shown = platform::InFolder(gate.beside, base);
  if (base != gate.own) {
    if (const int r = LookAndJudge(gate, shown, true); r < 0)
      return r;
  }
  return OpenLocal(s, gate, local, flags, options,
                   [](const platform::TFileId*, platform::TReplaceBlock) { return std::string(); }, pb);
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

int OpenJudgedInPlace(const std::string& path, bool readToo, bool empty, const TWrittenFileJudge& judge,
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
  r = OpenAwaitingReader(cb, [&](bool& pipe) {
    const int opened = platform::OpenInPlace(path, readToo, file, block);
    pipe = opened == AVERROR(ENXIO) && platform::IsPipe(path);
    return opened;
  });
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
  if (empty && !readToo && file.regular && (r = platform::FileTruncate(file.fd, 0)) < 0) {
    platform::FileClose(file.fd);
    file.fd = -1;
    return r;
  }
  return 0;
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
