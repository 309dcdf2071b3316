#include "binding/ProtocolNames.h"

#include <algorithm>
#include <cstring>
#include <set>

#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/Owners.h"
#include "platform/Platform.h"

std::string FileNameToUTF8(const std::string& fileName)
{
  return fileName;
}

std::string UTF8ToFileName(const std::string& utf8)
{
  return utf8;
}

std::string UTF8ToFileName(const char* utf8)
{
  return utf8 ? std::string(utf8) : std::string();
}

bool IsUnicodeURL(const std::string& url)
{
  return url.rfind(UnicodeURLPrefix, 0) == 0;
}

std::string StripUnicodePrefix(const std::string& url)
{
  return IsUnicodeURL(url) ? url.substr(sizeof UnicodeURLPrefix - 1) : url;
}

std::string LocalFileOf(const std::string& url)
{
  if (IsUnicodeURL(url))
    return StripUnicodePrefix(url);
  const char* protocol = av::avio_find_protocol_name(url.c_str());
  if (!protocol || std::strcmp(protocol, "file") != 0)
    return std::string();
  return url.rfind("file:", 0) == 0 ? url.substr(5) : url;
}

namespace {

// Names inside names beyond this depth are not followed (a list that lists itself).
constexpr int MaxNameNesting = 16;
// The most of a "concatf:" list that is read.
constexpr size_t MaxListBytes = 1 << 20;

// The rest of url after prefix, when it starts with it.
bool StripPrefix(const std::string& url, const char* prefix, std::string& rest)
{
  if (url.rfind(prefix, 0) != 0)
    return false;
  rest = url.substr(std::strlen(prefix));
  return true;
}

// "subfile,<s>key<s>value<s>...<s>:name" as the libraries read it: the
// options go and "subfile:name" stays; "" when they would refuse it.
std::string SubfileWithoutOptions(const std::string& url)
{
  if (url.rfind("subfile,", 0) != 0)
    return url;
  if (url.size() < 9)
    return std::string();
  const char separator = url[8];
  size_t p = 9;
  for (;;) {
    const size_t key = url.find(separator, p);
    if (key == p)
      return "subfile" + url.substr(key + 1);
    if (key == std::string::npos)
      return std::string();
    const size_t value = url.find(separator, key + 1);
    if (value == std::string::npos)
      return std::string();
    p = value + 1;
  }
}

// The names a text holds one a line, or between separators, each read as
// av_get_token reads it (quotes and escapes, blanks around trimmed).
std::vector<std::string> Tokens(const std::string& text, const char* separators)
{
  std::vector<std::string> tokens;
  const char* cursor = text.c_str();
  while (*cursor) {
    cursor += std::strspn(cursor, " \n\t\r");
    if (!*cursor)
      break;
    const TAVMemoryPtr<char> token(av::av_get_token(&cursor, separators));
    if (!token)
      break;
    tokens.emplace_back(token.get());
    if (*cursor)
      ++cursor;
  }
  return tokens;
}

// The first bytes of a local file, without waiting for a pipe's writer.
std::string ReadListFile(const std::string& path)
{
  const int fd = platform::FileOpen(path, platform::faRead | platform::faNonBlocking);
  if (fd < 0)
    return std::string();
  std::string text;
  char buffer[4096];
  while (text.size() < MaxListBytes) {
    const int64_t n = platform::FileRead(fd, buffer, sizeof buffer);
    if (n <= 0)
      break;
    text.append(buffer, size_t(n));
  }
  platform::FileClose(fd);
  return text.substr(0, std::min(text.size(), MaxListBytes));
}

// The files of one name, gathered through the names inside it.
struct TNamedFiles {
  std::vector<std::string> files;
  std::set<std::string> listsRead;  // each list once, however often it is named

  void Add(const std::string& url, int depth = 0);
};

void TNamedFiles::Add(const std::string& url, int depth)
{
  if (depth > MaxNameNesting || url.empty())
    return;
  if (const std::string local = LocalFileOf(url); !local.empty()) {
    files.push_back(local);
    return;
  }
  const char* found = av::avio_find_protocol_name(url.c_str());
  const std::string protocol = found ? found : "";
  std::string inner;
  if ((protocol == "async" && StripPrefix(url, "async:", inner)) ||
      (protocol == "cache" && StripPrefix(url, "cache:", inner)) ||
      (protocol == "crypto" && (StripPrefix(url, "crypto+", inner) || StripPrefix(url, "crypto:", inner))) ||
      (protocol == "hls" && StripPrefix(url, "hls+", inner)) || (protocol == "md5" && StripPrefix(url, "md5:", inner))) {
    Add(inner, depth + 1);
  } else if (protocol == "subfile") {
    const std::string plain = SubfileWithoutOptions(url);
    Add(StripPrefix(plain, "subfile:", inner) ? inner : plain, depth + 1);
  } else if (protocol == "concat" && StripPrefix(url, "concat:", inner)) {
    // Split at every "|", nothing quoted.
    for (size_t first = 0; first < inner.size();) {
      const size_t end = std::min(inner.find('|', first), inner.size());
      Add(inner.substr(first, end - first), depth + 1);
      first = inner.find_first_not_of('|', end);
    }
  } else if (protocol == "concatf" && StripPrefix(url, "concatf:", inner)) {
    const size_t before = files.size();
    Add(inner, depth + 1);
    const std::vector<std::string> lists(files.begin() + std::ptrdiff_t(before), files.end());
    for (const std::string& list : lists) {
      if (!listsRead.insert(platform::ResolvedPath(list)).second)
        continue;
      for (const std::string& name : Tokens(ReadListFile(list), "\r\n"))
        Add(name, depth + 1);
    }
  } else if (protocol == "tee" && StripPrefix(url, "tee:", inner)) {
    for (std::string name : Tokens(inner, "|")) {
      // "[options]name"
      const size_t close = name.find(']');
      if (!name.empty() && name[0] == '[' && close != std::string::npos)
        name.erase(0, close + 1);
      Add(name, depth + 1);
    }
  }
}

}  // namespace

std::vector<std::string> LocalFilesOf(const std::string& url)
{
  TNamedFiles named;
  named.Add(url);
  return named.files;
}
