/*
 * Small helpers over the platform layer: the executable's name and folder, file sizes, cutting a
 * token off a string, readable file sizes, a shared decimal separator, splitting a command line
 * into arguments, running code on the main thread, path text, and loading libraries and their
 * symbols. Most forward to platform calls; the command-line splitter keeps its own quoting rules.
 */
#include "binding/MyUtils.h"

#include <atomic>
#include <filesystem>

#include "binding/Base.h"
#include "platform/MainThread.h"

std::string GetAppFileName()
{
  return platform::ExecutableFileName();
}

std::string GetAppPath()
{
  // Keeps the trailing separator: /opt/app/bin/tool gives /opt/app/bin/.
  return ExtractFilePath(GetAppFileName());
}

int64_t GetFileSizeByName(const std::string& fileName)
{
  return platform::FileSize(fileName);
}

// Returns the text before the first delimiter and, when remove is set, drops it with the
// delimiter: "a,b,c" with "," returns "a" and leaves "b,c". An empty or absent delimiter returns
// the whole source, cleared if remove is set.
std::string FetchToken(std::string& source, const std::string& delimiter, bool remove)
{
  const size_t at = delimiter.empty() ? std::string::npos : source.find(delimiter);
  if (at == std::string::npos) {
    std::string token = source;
    if (remove)
      source.clear();
    return token;
  }
  std::string token = source.substr(0, at);
  if (remove)
    source.erase(0, at + delimiter.size());
  return token;
}

std::string FormatFileSize(int64_t size, char separator)
{
  std::string text;
  // Limits are strict: 1024 stays "1024 Byte" and 1536 becomes "1.50 KB". Only the scaled forms
  // get their dot swapped for separator.
  if (size > 1073741824)
    text = Format("%.2f GB", double(size) / 1073741824.0);
  else if (size > 1048576)
    text = Format("%.2f MB", double(size) / 1048576.0);
  else if (size > 1024)
    text = Format("%.2f KB", double(size) / 1024.0);
  else
    return Format("%lld Byte", static_cast<long long>(size));
  if (separator != '.') {
    const size_t dot = text.find('.');
    if (dot != std::string::npos)
      text[dot] = separator;
  }
  return text;
}

namespace {
std::atomic<char> decimalSeparator{'.'};
}

char DecimalSeparator()
{
  return decimalSeparator.load();
}

void SetDecimalSeparator(char separator)
{
  decimalSeparator = separator;
}

// Counts throughout but writes only where argv and args are given, so a first call with nulls
// sizes the buffers. numArgs includes the null closing argv and numChars each argument's
// terminating zero: "a b" c gives 3 and 6.
void SplitCommandLine(const char* cmdLine, char** argv, char* args, int& numChars, int& numArgs)
{
  numChars = 0;
  numArgs = 0;
  const char* p = cmdLine ? cmdLine : "";
  char* out = args;
  auto emit = [&](char c) {
    if (out)
      *out++ = c;
    ++numChars;
  };
  for (;;) {
    while (*p == ' ' || *p == '\t')
      ++p;
    if (!*p)
      break;
    if (argv)
      argv[numArgs] = out;
    ++numArgs;
    bool quoted = false;
    for (;;) {
      bool copy = true;
      int backslashes = 0;
      // Backslashes are literal unless a quote follows; then 2n give n backslashes and the quote
      // toggles quoting, while 2n+1 give n and a literal quote, so a\\"b c" yields a\b c. Inside
      // quotes a doubled quote gives one quote and ends the quoted part.
      while (*p == '\\') {
        ++p;
        ++backslashes;
      }
      if (*p == '"') {
        if (backslashes % 2 == 0) {
          if (quoted && p[1] == '"')
            ++p;  // "" inside quotes: one literal quote
          else
            copy = false;
          quoted = !quoted;
        }
        backslashes /= 2;
      }
      while (backslashes-- > 0)
        emit('\\');
      // An unquoted blank or the end closes the argument; the blank itself is skipped by the outer
      // loop.
      if (!*p || (!quoted && (*p == ' ' || *p == '\t')))
        break;
      if (copy)
        emit(*p);
      ++p;
    }
    emit('\0');
  }
  if (argv)
    argv[numArgs] = nullptr;
  ++numArgs;
}

// Runs the splitter twice, first to size and then to fill; the last argv entry is the closing null
// and is left out, so an empty line gives no arguments.
std::vector<std::string> SplitCommandLine(const std::string& cmdLine)
{
  int numChars = 0, numArgs = 0;
  SplitCommandLine(cmdLine.c_str(), nullptr, nullptr, numChars, numArgs);
  std::vector<char*> argv(static_cast<size_t>(numArgs));
  std::vector<char> args(static_cast<size_t>(numChars) + 1);
  SplitCommandLine(cmdLine.c_str(), argv.data(), args.data(), numChars, numArgs);
  return std::vector<std::string>(argv.begin(), argv.end() - 1);
}

void ProcessMessagesNow()
{
  platform::ProcessMessagesNow();
}

void CallInMainThread(const std::function<void()>& call)
{
  platform::CallInMainThread(call);
}

std::string IncludeTrailingPathDelimiter(const std::string& path)
{
  if (path.empty() || path.back() == '/')
    return path;
  return path + "/";
}

std::string ExtractFilePath(const std::string& fileName)
{
  return std::filesystem::path(fileName).remove_filename().string();
}

std::string ExtractFileName(const std::string& fileName)
{
  return std::filesystem::path(fileName).filename().string();
}

// The folder is used only when the file exists there; otherwise the bare name goes to the
// platform's own search.
platform::LibHandle LoadLibraryFromFolder(const std::string& folder, const std::string& fileName,
                                          std::string& error)
{
  if (!folder.empty()) {
    const std::string full = IncludeTrailingPathDelimiter(folder) + fileName;
    if (platform::FileExists(full))
      return platform::OpenLibrary(full, error);
  }
  return platform::OpenLibrary(fileName, error);
}

// var is always overwritten, with null when the symbol is missing; only a required symbol throws.
void BindVariable(const std::string& libName, platform::LibHandle handle, const char* name,
                  bool optional, void*& var)
{
  std::string error;
  var = platform::FindSymbol(handle, name, error);
  if (!var && !optional)
    throw Exception(Format("Load variable %s@%s error: %s", name, libName.c_str(), error.c_str()));
}
