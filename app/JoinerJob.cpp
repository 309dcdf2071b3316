#include "JoinerJob.h"

#include <cstdint>
#include <filesystem>
#include <iterator>
#include <limits>
#include <numeric>

#include "binding/MyUtils.h"
#include "decoder/Decoder.h"
#include "platform/Platform.h"
#include "platform/NumberedNames.h"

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

// The file name without folder and extension.
std::string BaseName(const std::string& path)
{
  return std::filesystem::path(path).stem().string();
}

// "+N" for N names left out of a join name; empty for none.
std::string LeftOutText(size_t count)
{
  return count == 0 ? std::string() : "+" + std::to_string(count);
}

bool IsDigit(char c)
{
  return c >= '0' && c <= '9';
}

// Digits with at most one "." among or around them.
bool IsDecimal(const std::string& text)
{
  size_t digits = 0, dots = 0;
  for (char c : text) {
    if (IsDigit(c))
      ++digits;
    else if (c == '.')
      ++dots;
    else
      return false;
  }
  return digits > 0 && dots <= 1;
}

// A decimal text's value is above 0 when any of its digits is.
bool IsAboveZero(const std::string& decimal)
{
  return decimal.find_first_of("123456789") != std::string::npos;
}

// The decimal text's exact value as a reduced fraction; false when the
// digits do not fit 64 bits.
bool DecimalFraction(const std::string& decimal, uint64_t& num, uint64_t& den)
{
  std::string digits = decimal;
  const size_t point = digits.find('.');
  if (point != std::string::npos) {
    // Trailing zeros of the fraction change nothing.
    while (digits.size() > point + 1 && digits.back() == '0')
      digits.pop_back();
  }
  constexpr uint64_t most = std::numeric_limits<uint64_t>::max() / 10;
  num = 0;
  den = 1;
  bool fraction = false;
  for (char c : digits) {
    if (c == '.') {
      fraction = true;
      continue;
    }
    if (num > most || (fraction && den > most))
      return false;
    num = num * 10 + static_cast<uint64_t>(c - '0');
    if (fraction)
      den *= 10;
  }
  const uint64_t common = std::gcd(num, den);
  num /= common;
  den /= common;
  return true;
}

// A width or height: one to five digits, above 0.
bool IsDimension(const std::string& text)
{
  if (text.empty() || text.size() > 5)
    return false;
  for (char c : text)
    if (!IsDigit(c))
      return false;
  return IsAboveZero(text);
}

// An entry of the aspect box, shown as its words and then Width:Height, the
// display aspect it asks for.
struct TAspectEntry {
  const char* Words;
  int Width;
  int Height;
};

const TAspectEntry AspectEntries[] = {
    {"普屏", 4, 3},     {"宽屏", 16, 9},     {"宽屏", 16, 10},     {"超宽屏", 21, 9},
    {"手机播放", 3, 4}, {"手机播放", 9, 16}, {"手机播放", 10, 16}, {"手机播放", 9, 21},
};
constexpr int AspectCount = int(std::size(AspectEntries));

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

std::vector<std::string> AspectEntryTexts()
{
  std::vector<std::string> texts;
  for (int i = 0; i < AspectCount; ++i)
    texts.push_back(std::string(AspectEntries[i].Words) + " " + AspectRatio(i, false));
  return texts;
}

std::string AspectRatio(int entry, bool turned)
{
  if (entry < 0 || entry >= AspectCount)
    return std::string();
  const TAspectEntry& e = AspectEntries[entry];
  const int width = turned ? e.Height : e.Width;
  const int height = turned ? e.Width : e.Height;
  return std::to_string(width) + ":" + std::to_string(height);
}

std::string AudioCodecPiece(bool hasLibfaac)
{
  return hasLibfaac ? "-c:a libfaac" : "-c:a aac -strict experimental";
}

std::string BuildJoinOptions(const TJoinSettings& s, bool hasLibfaac)
{
  const std::string size = Trimmed(s.FrameSize);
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

  // A quarter turn turns the picture's shape, and so the aspect it shows.
  const char* transpose = Transpose(s.Rotation);
  const std::string aspect = AspectRatio(s.Aspect, transpose != nullptr);
  if (!aspect.empty())
    o += " -c:v mpeg4  -aspect " + aspect + " -s " + size + " -b:v 8328k";

  // "-r" with no value would swallow the next word.
  const std::string rate = Trimmed(s.FrameRate);
  if (!rate.empty())
    o += " -r " + rate;
  o += " -b:v 8328k";

  // Entry N means N times louder: 256 is the unchanged volume.
  if (s.Volume >= 1 && s.Volume <= 10)
    o += " -vol " + std::to_string(256 * (s.Volume + 1)) + " -b:v 8328k";

  // A second -vf would replace the first: with a logo the turn goes into its graph.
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
  return JoinName(paths, std::string::npos);
}

std::string JoinName(const std::vector<std::string>& paths, size_t maxBytes)
{
  std::vector<std::string> names;
  for (const std::string& path : paths)
    names.push_back(BaseName(path));
  const size_t count = names.size();
  std::string taken;  // the first k names joined
  size_t k = 0;
  for (; k < count; ++k) {
    const std::string longer = k == 0 ? names[0] : taken + '+' + names[k];
    if (longer.size() + LeftOutText(count - k - 1).size() > maxBytes)
      break;
    taken = longer;
  }
  if (k == count)
    return taken;
  if (k > 0)
    return taken + LeftOutText(count - k);
  const std::string leftOut = LeftOutText(count - 1);
  const size_t room = maxBytes > leftOut.size() ? maxBytes - leftOut.size() : 0;
  return platform::CutUtf8(names[0], room) + leftOut;
}

std::string OutputJoinName(const std::vector<std::string>& paths, const std::string& extension)
{
  const size_t reserved = extension.size() + std::string(" (9999)").size();
  return JoinName(paths, FileNameLimit > reserved ? FileNameLimit - reserved : 0);
}

std::string FreeFileName(const std::string& base, const std::string& extension,
                         const std::function<bool(const std::string&)>& taken)
{
  const std::string name = base + extension;
  if (!taken(name))
    return name;
  // The engine's rule, which it also follows when a name is taken at the end.
  return platform::TakeNumberedName(name, [&taken](const std::string& numbered) { return !taken(numbered); });
}

std::string FrameRateError(const std::string& text)
{
  const std::string rate = Trimmed(text);
  if (rate.empty())
    return "请填写压缩帧速率，例如 25 或 29.97。";
  // At least 1 exactly when a digit before the point is not 0.
  if (!IsDecimal(rate) || !IsAboveZero(rate.substr(0, rate.find('.'))))
    return "压缩帧速率只能是一个不小于 1 的数字，例如 25 或 29.97，不能是“" + text + "”。";
  // MPEG-4's time base is 1/rate, with a denominator of at most 16 bits.
  uint64_t num = 0, den = 1;
  if (!DecimalFraction(rate, num, den) || num > MaxMpeg4RateNumerator)
    return "MPEG-4 视频编码器用不了压缩帧速率“" + text +
           "”：帧速率写成最简分数后，分子不能大于 65535，例如 25、29.97 或 60。";
  return std::string();
}

std::string FrameSizeError(const std::string& text)
{
  const std::string size = Trimmed(text);
  if (size.empty())
    return "请填写宽/高(分辨率)，例如 640x480，或从列表中选择一项。";
  const size_t x = size.find_first_of("xX");
  if (x == std::string::npos || !IsDimension(size.substr(0, x)) || !IsDimension(size.substr(x + 1)))
    return "宽/高(分辨率)只能写成 宽x高，例如 640x480，或从列表中选择一项，不能是“" + text + "”。";
  return std::string();
}

std::string JoinOutputBase(const std::string& folder, const std::string& joinName)
{
  return IncludeTrailingPathDelimiter(folder) + joinName;
}
