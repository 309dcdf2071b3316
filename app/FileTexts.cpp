#include "FileTexts.h"

#include <QDateTime>
#include <QFileInfo>

#include <cmath>

#include "binding/MyUtils.h"

namespace {

// Rounds value to `decimals` places (ties to even), groups the integer part by
// thousands and keeps at least `minDigits` integer digits.
std::string FormatNumber(double value, int decimals, int minDigits, const std::string& group,
                         const std::string& point)
{
  const double scale = decimals == 2 ? 100.0 : 1.0;
  const long long scaled = std::llrint(value * scale);
  const bool negative = scaled < 0;
  const unsigned long long magnitude =
      negative ? 0ull - static_cast<unsigned long long>(scaled) : static_cast<unsigned long long>(scaled);
  const unsigned long long whole = magnitude / static_cast<unsigned long long>(scale);
  const unsigned long long fraction = magnitude % static_cast<unsigned long long>(scale);

  std::string digits = std::to_string(whole);
  if (static_cast<int>(digits.size()) < minDigits)
    digits.insert(0, static_cast<size_t>(minDigits) - digits.size(), '0');
  std::string grouped;
  for (size_t i = 0; i < digits.size(); ++i) {
    if (i > 0 && (digits.size() - i) % 3 == 0)
      grouped += group;
    grouped += digits[i];
  }
  if (decimals == 2) {
    grouped += point;
    grouped += char('0' + fraction / 10);
    grouped += char('0' + fraction % 10);
  }
  return negative ? "-" + grouped : grouped;
}

}  // namespace

std::string FileSizeText(int64_t size, const std::string& groupSeparator,
                         const std::string& decimalPoint)
{
  std::string text;
  if (size > 1073741824)
    text = FormatNumber(double(size) / 1073741824.0, 2, 1, groupSeparator, decimalPoint) + "G";
  else if (size > 1048576)
    text = FormatNumber(double(size) / 1048576.0, 2, 1, groupSeparator, decimalPoint) + "M";
  else if (size <= 1024)
    text = FormatNumber(double(size), 0, 1, groupSeparator, decimalPoint) + "B";
  else
    text = FormatNumber(double(size) / 1024.0, 0, 2, groupSeparator, decimalPoint) + "K";
  // The kilobyte form keeps two digits: 05K becomes 5K.
  if (text.size() > 2 && text[0] == '0')
    text.erase(0, 1);
  return text;
}

std::string GetFileSizeText(const std::string& path, const std::string& groupSeparator,
                            const std::string& decimalPoint)
{
  return FileSizeText(GetFileSizeByName(path), groupSeparator, decimalPoint);
}

std::string GetFileDateTimeText(const std::string& path, TFileTimeKind kind)
{
  const QFileInfo info(QString::fromStdString(path));
  QDateTime when;
  if (info.exists()) {
    switch (kind) {
      case ftCreation:
        when = info.birthTime();
        if (!when.isValid())
          when = info.lastModified();
        break;
      case ftLastWrite: when = info.lastModified(); break;
      default: when = info.lastRead(); break;
    }
  }
  if (!when.isValid())
    return "1899-12-30 00:00:00";
  when = when.toLocalTime();
  // File times are kept to two seconds in the form this column shows.
  const QTime t = when.time();
  when.setTime(QTime(t.hour(), t.minute(), t.second() / 2 * 2));
  return when.toString("yyyy-MM-dd hh:mm:ss").toStdString();
}

std::string FileExtensionText(const std::string& path)
{
  const std::string name = ExtractFileName(path);
  const size_t dot = name.rfind('.');
  return dot == std::string::npos ? std::string() : name.substr(dot);
}
