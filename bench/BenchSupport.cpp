/*
 * Holds the helpers the benchmarks share: a command line read against a table of options,
 * locale-free number and seconds parsing, shell quoting and quiet runs of the ffmpeg tool through
 * the shell, medians, and a work folder. ParseCommandLine hands each option's value to its Take as
 * soon as it is met. A TWorkFolder is opened first and gets its files through Add; its destructor
 * removes them, then the folder.
 */
#include "BenchSupport.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

namespace bench {

namespace fs = std::filesystem;

bool ParseCommandLine(int argc, char** argv, const std::vector<TCommandOption>& options,
                      std::vector<std::string>& files)
{
  for (int i = 1; i < argc; ++i) {
    const std::string word = argv[i];
    if (word.empty() || word[0] != '-') {
      files.push_back(word);
      continue;
    }
    const TCommandOption* option = nullptr;
    // When two options share a name, the later one in the table wins.
    for (const TCommandOption& o : options)
      if (o.Name == word)
        option = &o;
    if (!option)
      return false;  // -h and --help too
    std::string value;
    // A value option takes the next word even when it starts with '-'.
    if (!option->Flag) {
      if (i + 1 >= argc)
        return false;
      value = argv[++i];
    }
    if (!option->Take(value))
      return false;
  }
  return true;
}

std::function<bool(const std::string& value)> TextInto(std::string& field)
{
  return [&field](const std::string& value) {
    field = value;
    return true;
  };
}

bool ParseInt(const std::string& text, int& value)
{
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  // The empty check is needed because strtol leaves end at the string's terminator for "".
  if (text.empty() || *end != '\0' || v < 0 || v > 1000000000)
    return false;
  value = int(v);
  return true;
}

bool ParseSeconds(const std::string& text, double& value)
{
  double whole = 0, scale = 0;
  bool digits = false;
  for (char c : text) {
    // Only the first dot starts the fraction; a second one falls to the refusal below. "2.5":
    // whole 2, then scale 0.1 adds 0.5.
    if (c == '.' && scale == 0) {
      scale = 1;
    } else if (c >= '0' && c <= '9') {
      digits = true;
      if (scale == 0) {
        whole = whole * 10 + (c - '0');
      } else {
        scale /= 10;
        whole += (c - '0') * scale;
      }
    } else {
      return false;
    }
  }
  // Refuses "", "." and "0.0".
  if (!digits || whole <= 0)
    return false;
  value = whole;
  return true;
}

std::string SecondsText(double seconds)
{
  char text[32];
  std::snprintf(text, sizeof text, "%g", seconds);
  return text;
}

std::string ShellQuote(const std::string& text)
{
  std::string out = "'";
  for (char c : text) {
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  return out + "'";
}

bool MakeWithTool(const std::string& args, const std::string& output)
{
  const std::string cmd =
      "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " " + ShellQuote(output);
  if (std::system(cmd.c_str()) == 0)
    return true;
  std::fprintf(stderr, "the ffmpeg tool could not make %s\n", output.c_str());
  return false;
}

double Median(std::vector<double> values)
{
  if (values.empty())
    return 0;
  std::sort(values.begin(), values.end());
  const size_t n = values.size();
  // {3, 1, 8, 2} sorts to 1 2 3 8 and gives (2 + 3) / 2 = 2.5.
  return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

TWorkFolder::~TWorkFolder()
{
  if (keep_)
    return;
  std::error_code ec;
  for (const std::string& f : files_)
    fs::remove(f, ec);
  // Only a folder Open made under the temp folder is removed, and fs::remove leaves it in place if
  // files remain; errors are ignored.
  if (made_)
    fs::remove(path_, ec);
}

bool TWorkFolder::Open(const std::string& dir, const std::string& prefix)
{
  if (dir.empty()) {
    std::string pattern = (fs::temp_directory_path() / (prefix + ".XXXXXX")).string();
    // mkdtemp writes the unique name over the XXXXXX in pattern itself.
    if (!mkdtemp(pattern.data())) {
      std::fprintf(stderr, "cannot make a work folder\n");
      return false;
    }
    path_ = pattern;
    made_ = true;
    return true;
  }
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (!fs::is_directory(dir, ec)) {
    std::fprintf(stderr, "cannot make the work folder %s\n", dir.c_str());
    return false;
  }
  path_ = dir;
  return true;
}

}  // namespace bench
