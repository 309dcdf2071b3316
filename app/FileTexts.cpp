/*
 * Builds the texts of a file-list row and the texts for files that could not be added or joined.
 * Sizes go through FormatNumber, which takes Qt's C-locale fixed-point text with ',' grouping and
 * swaps in the caller's separators. Times come from QFileInfo and are rounded down to even
 * seconds. The failure texts probe the path with std::filesystem and a one-byte read.
 * InputReadFailureText parses the engine's read-failure reason back into a file name. The
 * functions are free and keep no state.
 */
#include "FileTexts.h"

#include <QDateTime>
#include <QFileInfo>
#include <QLocale>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <filesystem>

#include "binding/MyUtils.h"

namespace {

// The class library's number patterns: rounded to `decimals` places (halves
// away from zero), grouped by thousands, at least `minDigits` integer digits.
std::string FormatNumber(double value, int decimals, int minDigits, const std::string& group,
                         const std::string& point)
{
  QLocale c(QLocale::C);
  c.setNumberOptions(QLocale::DefaultNumberOptions);  // with grouping
  const std::string text = c.toString(value, 'f', decimals).toStdString();
  const size_t digitsFrom = text[0] == '-' ? 1 : 0;
  const size_t digits = text.find('.') == std::string::npos ? text.size() - digitsFrom : text.find('.') - digitsFrom;
  std::string out = text.substr(0, digitsFrom);
  // Example: value 5, decimals 0, minDigits 2. The C locale gives "5", which has one integer
  // digit, so one '0' is put in front and the result is "05". A minus sign stays ahead of that
  // padding.
  if (int(digits) < minDigits)
    out.append(size_t(minDigits) - digits, '0');
  // Each ',' and '.' from Qt is replaced by the caller's text, so either separator may be several
  // bytes long or empty.
  for (size_t i = digitsFrom; i < text.size(); ++i) {
    if (text[i] == ',')
      out += group;
    else if (text[i] == '.')
      out += point;
    else
      out += text[i];
  }
  return out;
}

}  // namespace

std::string FileSizeText(int64_t size, const std::string& groupSeparator,
                         const std::string& decimalPoint)
{
  std::string text;
  // The limits are strict. 1048576 bytes is not above 1048576, so it takes the kilobyte branch and
  // shows as "1,024K". 1073741824 bytes shows as "1,024.00M", and 1024 bytes as "1,024B".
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
      // Any other kind, ftLastAccess included, reads the last access time.
      default: when = info.lastRead(); break;
    }
  }
  // Also reached for a file that exists but whose chosen time is invalid.
  if (!when.isValid())
    return "1899-12-30 00:00:00";
  when = when.toLocalTime();
  // File times are kept to two seconds in the form this column shows.
  const QTime t = when.time();
  // Milliseconds are dropped and odd seconds go down by one: 13:05:07 becomes 13:05:06.
  when.setTime(QTime(t.hour(), t.minute(), t.second() / 2 * 2));
  return when.toString("yyyy-MM-dd hh:mm:ss").toStdString();
}

std::string FileExtensionText(const std::string& path)
{
  const QString suffix = QFileInfo(QString::fromStdString(path)).suffix();
  // QFileInfo's suffix is what follows the last dot, so "a.tar.gz" gives ".gz" and a name without
  // a dot gives an empty text.
  return suffix.isEmpty() ? std::string() : "." + suffix.toStdString();
}

std::string NotAFileText(const std::string& path)
{
  namespace fs = std::filesystem;
  std::error_code error;
  // status follows links and reports failures into error instead of throwing. A missing path or a
  // failed query falls to the default case and gives the empty text.
  const fs::file_status status = fs::status(path, error);
  switch (status.type()) {
    case fs::file_type::directory:
      return "这是一个文件夹，不是文件";
    case fs::file_type::fifo:
      return "这是一个管道（FIFO），不是普通文件";
    case fs::file_type::block:
    case fs::file_type::character:
      return "这是一个设备，不是普通文件";
    case fs::file_type::socket:
      return "这是一个套接字，不是普通文件";
    default:
      return std::string();
  }
}

std::string FileOpenFailureText(const std::string& path)
{
  namespace fs = std::filesystem;
  std::error_code error;
  const fs::file_status status = fs::status(path, error);
  if (!fs::exists(status)) {
    // symlink_status looks at the link itself, which tells a dangling link apart from a plain
    // missing name.
    if (fs::is_symlink(fs::symlink_status(path, error)))
      return "链接指向的文件不存在";
    return "文件不存在";
  }
  // A pipe is never opened here: that would wait for its writer.
  if (const std::string notAFile = NotAFileText(path); !notAFile.empty())
    return notAFile;
  // Opened as the media libraries open it, with this process's rights.
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file)
    return errno == EACCES ? "没有读取这个文件的权限" : "无法读取这个文件";
  // Reading one byte tells an empty file apart from one whose content was not recognised.
  const bool empty = std::fgetc(file) == EOF;
  std::fclose(file);
  if (empty)
    return "文件是空的";
  return "不是可以识别的媒体文件，或者文件已损坏";
}

std::string InputReadFailureText(const std::string& reason)
{
  static const std::string lead = "Reading input file #";
  static const std::string timedOut = ") timed out: it gave no data for ";
  static const std::string failed = ") failed: ";
  const size_t at = reason.find(lead);
  // Example: "Reading input file #2 (a (1).mp4) timed out: it gave no data for 1500 ms." The name
  // runs from after " (" to the last ") timed out: ", which gives "a (1).mp4", and 1500 is shown
  // as 1.5 seconds.
  const size_t open = at == std::string::npos ? at : reason.find(" (", at + lead.size());
  if (open == std::string::npos)
    return std::string();
  const size_t name = open + 2;
  // From the end: the name may hold anything.
  if (const size_t end = reason.rfind(timedOut); end != std::string::npos && end >= name) {
    const char* digits = reason.data() + end + timedOut.size();
    int ms = 0;
    // from_chars stops at the first non-digit, so " ms." is left alone. A text with no leading
    // number gives the empty result.
    if (std::from_chars(digits, reason.data() + reason.size(), ms).ec != std::errc())
      return std::string();
    return "读取文件超时，文件没有读完：" + reason.substr(name, end - name) + "（" +
           QLocale(QLocale::C).toString(ms / 1000.0, 'g', 6).toStdString() + " 秒没有收到数据）";
  }
  if (const size_t end = reason.rfind(failed); end != std::string::npos && end >= name)
    return "读取文件出错，文件没有读完：" + reason.substr(name, end - name) + "（" +
           reason.substr(end + failed.size()) + "）";
  return std::string();
}
