// General routines: the program's path, file sizes and size texts, tokens,
// command-line splitting, the message pump, the main-thread hand-off, and
// loading and binding library files.
#pragma once

#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "platform/Platform.h"

std::string GetAppFileName();
// Folder of the executable, with a trailing "/".
std::string GetAppPath();
// -1 when the file does not exist (or is a directory).
int64_t GetFileSizeByName(const std::string& fileName);

// Text before the first delimiter (all of source when there is none); with
// remove, the token and the delimiter are cut from source.
std::string FetchToken(std::string& source, const std::string& delimiter, bool remove);

// "0 Byte", "1.00 KB", "1024.00 KB", "1.00 GB"; separator replaces ".".
std::string FormatFileSize(int64_t size, char separator = '.');

// The decimal separator of the user's locale for texts shown to the user
// ("." until the GUI sets it); number parsing never uses it.
char DecimalSeparator();
void SetDecimalSeparator(char separator);

// Splits an option string into words with the Microsoft C runtime's quoting
// rules. Counting call: argv and args null. Filling call: argv holds numArgs
// pointers, args numChars bytes; the last argv entry is null (counted).
void SplitCommandLine(const char* cmdLine, char** argv, char* args, int& numChars, int& numArgs);
// The words of cmdLine, without the closing null entry.
std::vector<std::string> SplitCommandLine(const std::string& cmdLine);

// Runs the hand-offs pending for the main thread (see platform/MainThread.h).
void ProcessMessagesNow();
// Runs call on the main thread and waits for it; directly on the main thread.
void CallInMainThread(const std::function<void()>& call);

// Loads folder + fileName when that file exists, else fileName by the
// system's search. Null on failure with the loader's text in error.
platform::LibHandle LoadLibraryFromFolder(const std::string& folder, const std::string& fileName,
                                          std::string& error);
// Binds an exported variable; raises Exception("Load variable %s@%s error: %s").
void BindVariable(const std::string& libName, platform::LibHandle handle, const char* name,
                  bool optional, void*& var);

std::string IncludeTrailingPathDelimiter(const std::string& path);
std::string ExtractFilePath(const std::string& fileName);  // with trailing "/"
std::string ExtractFileName(const std::string& fileName);

// Moves p past leading blanks and a sign; true when the sign was '-'.
inline bool SkipBlanksAndSign(const char*& p, const char* end)
{
  while (p < end && *p == ' ')
    ++p;
  if (p < end && (*p == '+' || *p == '-'))
    return *p++ == '-';
  return false;
}

// Integer text as the class library reads it: leading blanks, a sign, decimal
// digits or hexadecimal ones after "$", "x" or "0x"; the whole text must be
// used and the value must fit T.
template <class T>
bool TryStrToInt(const std::string& text, T& result)
{
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = SkipBlanksAndSign(p, end);
  int base = 10;
  if (p < end && (*p == '$' || *p == 'x' || *p == 'X')) {
    base = 16;
    ++p;
  } else if (end - p >= 2 && p[0] == '0' && (p[1] == 'x' || p[1] == 'X')) {
    base = 16;
    p += 2;
  }
  if (p == end)
    return false;
  uint64_t magnitude = 0;
  const auto [stop, error] = std::from_chars(p, end, magnitude, base);
  if (error != std::errc() || stop != end)
    return false;
  using U = std::make_unsigned_t<T>;
  const uint64_t limit = negative ? uint64_t(U(std::numeric_limits<T>::max()) + 1u)
                                  : uint64_t(std::numeric_limits<T>::max());
  if (magnitude > limit)
    return false;
  result = negative ? T(U(0) - U(magnitude)) : T(magnitude);
  return true;
}
