// Values of per-stream options read from option text.
#include "engine/OptionValues.h"

#include <algorithm>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdlib>

#include "engine/TranscoderTypes.h"

namespace {

bool IsDigitOfBase(char c, int base, int& value)
{
  if (c >= '0' && c <= '9')
    value = c - '0';
  else if (c >= 'a' && c <= 'z')
    value = c - 'a' + 10;
  else if (c >= 'A' && c <= 'Z')
    value = c - 'A' + 10;
  else
    return false;
  return value < base;
}

// The number at the start of text with strtol's base-0 rules (blanks, a
// sign, then decimal, "0x" hexadecimal or leading-0 octal), independent of
// the locale and clamped to the range of a long. end: where the number ended
// (0 when there was none).
long ParseLongPrefix(const std::string& text, size_t& end)
{
  size_t i = 0;
  end = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
    ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-'))
    negative = text[i++] == '-';
  int base = 10;
  int digit = 0;
  if (i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X') &&
      i + 2 < text.size() && IsDigitOfBase(text[i + 2], 16, digit)) {
    base = 16;
    i += 2;
  } else if (i < text.size() && text[i] == '0') {
    base = 8;
  }
  const unsigned long limit = negative ? 0UL - static_cast<unsigned long>(LONG_MIN) : LONG_MAX;
  unsigned long value = 0;
  bool any = false;
  while (i < text.size() && IsDigitOfBase(text[i], base, digit)) {
    any = true;
    if (value > (limit - static_cast<unsigned long>(digit)) / static_cast<unsigned long>(base))
      value = limit;
    else
      value = value * static_cast<unsigned long>(base) + static_cast<unsigned long>(digit);
    ++i;
  }
  if (!any)
    return 0;
  end = i;
  if (negative)
    return value == limit ? LONG_MIN : -static_cast<long>(value);
  return static_cast<long>(value);
}

// Like the C runtime's strtod on its leading part, with '.' as the decimal
// point whatever the locale; 0 when no number starts the text.
double LeadingDouble(const std::string& text)
{
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
    ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  double value = 0;
  if (p == end || *p == '-' || *p == '+' || std::from_chars(p, end, value).ec != std::errc())
    return 0;
  return negative ? -value : value;
}

}  // namespace

uint32_t ParseCodecTag(const std::string& text)
{
  size_t end = 0;
  const long number = ParseLongPrefix(text, end);
  if (end >= text.size())
    return static_cast<uint32_t>(number);
  // Not a number: the letters themselves, as many as there are (up to four).
  uint32_t tag = 0;
  for (size_t i = 0; i < std::min<size_t>(4, text.size()); ++i)
    tag |= uint32_t(static_cast<unsigned char>(text[i])) << (8 * i);
  return tag;
}

double ParseFrameAspectRatio(const std::string& text)
{
  double ratio = 0;
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    char* end = nullptr;
    const long x = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() + colon) {
      const long y = std::strtol(end + 1, nullptr, 10);
      if (x > 0 && y > 0)
        ratio = double(x) / double(y);
    }
  } else {
    ratio = LeadingDouble(text);
  }
  // A negative or endless ratio is no more usable than none.
  if (!(ratio > 0) || !std::isfinite(ratio))
    throw FFmpegException("Incorrect aspect ratio specification.");
  return ratio;
}
