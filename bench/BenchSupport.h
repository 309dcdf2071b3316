// Pieces the benchmarks share: option parsing, the ffmpeg tool, the work
// folder and medians.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace bench {

// One option of a benchmark's command line.
struct TCommandOption {
  std::string Name;  // "--repeats"
  // Takes the option's value ("" for a flag); false refuses the command line.
  std::function<bool(const std::string& value)> Take;
  bool Flag = false;  // takes no value
};
// Reads the options of argv and puts its other words in files; false for an
// unknown option, a missing or refused value, and -h or --help.
bool ParseCommandLine(int argc, char** argv, const std::vector<TCommandOption>& options,
                      std::vector<std::string>& files);

// Takes an option's value as it stands into field.
std::function<bool(const std::string& value)> TextInto(std::string& field);

// A whole non-negative number; false for anything else.
bool ParseInt(const std::string& text, int& value);
// Positive seconds in digits and one dot, whatever the locale.
bool ParseSeconds(const std::string& text, double& value);
// Seconds as the ffmpeg tool reads them ("23", "2.5").
std::string SecondsText(double seconds);
std::string ShellQuote(const std::string& text);
// Runs the ffmpeg tool quietly on args (inputs, codecs) writing output,
// overwritten if there; false, with a line on stderr, when it failed.
bool MakeWithTool(const std::string& args, const std::string& output);
double Median(std::vector<double> values);

// The folder a benchmark works in and the files it makes there, removed on
// any way out unless kept.
class TWorkFolder {
 public:
  TWorkFolder() = default;
  TWorkFolder(const TWorkFolder&) = delete;
  TWorkFolder& operator=(const TWorkFolder&) = delete;
  ~TWorkFolder();

  // dir empty: a fresh folder under the temp folder, named after prefix;
  // else dir, made if missing. False, with a line on stderr, when it cannot
  // be made.
  bool Open(const std::string& dir, const std::string& prefix);
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  // Removes file at the end.
  void Add(const std::string& file) { files_.push_back(file); }
  void SetKeep(bool keep) { keep_ = keep; }

 private:
  std::string path_;
  bool made_ = false;
  bool keep_ = false;
  std::vector<std::string> files_;
};

}  // namespace bench
