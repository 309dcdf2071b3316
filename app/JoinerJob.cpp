#include "JoinerJob.h"

#include "MyUtils.h"

namespace {

std::string Trimmed(const std::string& text)
{
  const size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string::npos)
    return std::string();
  const size_t last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string BackslashEscape(const std::string& text, const std::string& specials)
{
  std::string out;
  out.reserve(text.size() * 2);
  for (char c : text) {
    if (specials.find(c) != std::string::npos)
      out += '\\';
    out += c;
  }
  return out;
}

// transpose's direction for the rotation entries 1..4; 0 for none.
const char* Transpose(int rotation)
{
  switch (rotation) {
    case 1: return "transpose=1";
    case 2: return "transpose=2";
    case 3: return "transpose=3";
    case 4: return "transpose=0";
    default: return nullptr;
  }
}

}  // namespace

std::string ContainerExtension(int container)
{
  static const char* const extensions[ContainerCount] = {".3GP", ".MP4", ".AVI", ".WMV",
                                                         ".MOV", ".MKV", ".MP3"};
  if (container < 0 || container >= ContainerCount)
    return std::string();
  return extensions[container];
}

std::string AudioCodecPiece(bool hasLibfaac)
{
  return hasLibfaac ? "-c:a libfaac" : "-c:a aac -strict experimental";
}

std::string BuildJoinOptions(const TJoinSettings& s, bool hasLibfaac)
{
  const std::string& size = s.FrameSize;
  // The MP3 muxer takes one MP3 stream and nothing else.
  const bool audioOnly = s.Container == AudioContainer;
  std::string o = audioOnly ? "-c:a libmp3lame" : AudioCodecPiece(hasLibfaac);
  o += " -b:a 128k -ar 44100";

  switch (s.Quality) {
    case 0: o += " -c:v mpeg4 -sameq -s " + size; break;
    case 1: o += " -c:v mpeg4 -qscale:v 10 -qcomp 7 -s " + size + " -b:v 800k"; break;
    case 2: o += " -c:v mpeg4 -qscale:v 1 -qcomp 0.7 -s " + size + " -b:v 8328k"; break;
    default: break;
  }

  static const char* const aspects[] = {"4:3", "16:9", "16:10", "21:10",
                                        "3:4", "9:16", "10:16", "10:21"};
  if (s.Aspect >= 0 && s.Aspect < 8)
    o += std::string(" -c:v mpeg4  -aspect ") + aspects[s.Aspect] + " -s " + size + " -b:v 8328k";

  // "-r" with no value would swallow the next word.
  const std::string rate = Trimmed(s.FrameRate);
  if (!rate.empty())
    o += " -r " + rate;
  o += " -b:v 8328k";

  // Entry N means N times louder: 256 is the unchanged volume.
  if (s.Volume >= 1 && s.Volume <= 10)
    o += " -vol " + std::to_string(256 * (s.Volume + 1)) + " -b:v 8328k";

  // A second -vf would replace the first: with a logo the turn goes into its graph.
  const char* transpose = Transpose(s.Rotation);
  if (s.Logo > 0)
    o += " -vf " + QuoteCommandLineWord(
                       BuildWatermarkFilter(s.Logo, s.ProgramFolder, transpose ? transpose : ""));
  else if (transpose)
    o += std::string("  -vf ") + transpose;

  if (s.Quality == 1)
    o += " -c:v mpeg4 -qscale:v 1 -s " + size + " -b:v 8328k";
  if (audioOnly)
    o += " -vn";
  return o;
}

std::string SaveDialogOptions(bool hasLibfaac)
{
  return AudioCodecPiece(hasLibfaac) + " -b:a 128k -ar 44100" + " -c:v mpeg4 -s 320x240 -b:v 320k";
}

std::string BuildWatermarkFilter(int logo, const std::string& programFolder, const std::string& extra)
{
  const std::string picture = EscapeFilterGraphValue(programFolder + "watermark.png");
  const std::string movie = "movie=" + picture + " [watermark]";
  std::string overlay;
  if (logo == 1)
    overlay = "[watermark] overlay=main_w-overlay_w-10:10";
  else if (logo == 2)
    overlay = "[watermark] overlay=10:10";
  if (extra.empty())
    return movie + "; [in] " + overlay + " [out]";
  // Both links named, so the logo cannot land on the wrong input of overlay.
  return movie + "; [in] " + extra + " [main]; [main]" + overlay + " [out]";
}

std::string EscapeFilterGraphValue(const std::string& text)
{
  return BackslashEscape(BackslashEscape(text, "\\':"), "\\'[],;");
}

std::string QuoteCommandLineWord(const std::string& text)
{
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : text) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      out.append(backslashes * 2 + 1, '\\');  // each backslash doubled, then \"
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, '\\');  // before the closing quote
  out += '"';
  return out;
}

std::string JoinName(const std::vector<std::string>& paths)
{
  std::string name;
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string base = ExtractFileName(paths[i]);
    const size_t dot = base.rfind('.');
    if (dot != std::string::npos)
      base.erase(dot);
    if (i > 0)
      name += '+';
    name += base;
  }
  return name;
}

std::string JoinOutputBase(const std::string& folder, const std::string& joinName)
{
  return IncludeTrailingPathDelimiter(folder) + joinName;
}
