// Arbitrary text through the command-line splitter and the engine's option
// string and preset parsing. Exceptions of ours are the expected answer to bad
// text; a crash, a leak, a sanitizer report or any other exception is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "JoinerJob.h"
#include "binding/Base.h"
#include "binding/FFLoader.h"
#include "binding/FFLog.h"
#include "binding/MyUtils.h"
#include "engine/Transcoder.h"
#include "platform/Platform.h"

namespace {

[[noreturn]] void Fail(const char* what, const std::string& detail)
{
  std::fprintf(stderr, "%s: %s\n", what, detail.c_str());
  std::abort();
}

// Words the splitter gives never hold a NUL, and each quoted alone (as the
// join program quotes a filter text) splits back to itself.
void CheckSplit(const std::string& text)
{
  const std::vector<std::string> words = SplitCommandLine(text);
  std::string joined;
  for (const std::string& word : words) {
    if (word.find('\0') != std::string::npos)
      Fail("a word holds a NUL", word);
    const std::vector<std::string> again = SplitCommandLine(QuoteCommandLineWord(word));
    if (again.size() != 1 || again[0] != word)
      Fail("a quoted word does not split back to itself", word);
    if (!joined.empty())
      joined += ' ';
    joined += QuoteCommandLineWord(word);
  }
  if (SplitCommandLine(joined) != words)
    Fail("the quoted words do not split back to the same list", text);
}

// Our exceptions answer bad text; any other one escapes and stops the run.
template <class Parse>
void Expecting(Parse parse)
{
  try {
    parse();
  } catch (const Exception&) {
  }
}

// The text as a preset file too, read through the "-fpre" row.
class PresetFile {
 public:
  PresetFile()
      : path_((std::filesystem::temp_directory_path() /
               ("options_fuzzer_" + std::to_string(platform::CurrentThreadId()) + ".ffpreset"))
                  .string())
  {
  }
  ~PresetFile() { platform::DeleteFile(path_); }
  const std::string& Write(const std::string& bytes)
  {
    std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    return path_;
  }

 private:
  std::string path_;
};

PresetFile* presetFile;

void ParseAll(const std::string& text, bool halt)
{
  {
    TCustomFFmpeg task;
    task.HaltOnInvalidOption = halt;
    Expecting([&] { task.ParseOptions(text); });
  }
  {
    TCustomFFmpeg task;
    task.HaltOnInvalidOption = halt;
    Expecting([&] { task.ParsePresets(text); });
  }
  {
    TCustomFFmpeg task;
    task.HaltOnInvalidOption = halt;
    Expecting([&] { task.ParseOptions("-fpre " + QuoteCommandLineWord(presetFile->Write(text))); });
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* /*argc*/, char*** /*argv*/)
{
  if (!GlobalLoader().Load(AllLibraries)) {
    std::fprintf(stderr, "cannot load the media libraries: %s\n", GlobalLoader().LastErrMsg().c_str());
    std::exit(1);
  }
  static PresetFile file;
  presetFile = &file;
  // Every line is formatted and handed over, then dropped.
  GlobalLogger()->SetOnLog([](void*, uint64_t, TLogLevel, const std::string& msg) {
    static volatile size_t seen;
    seen = seen + msg.size();
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
  const std::string text(reinterpret_cast<const char*>(data), size);
  // "-loglevel" in one input must not quieten the next.
  GlobalLogger()->SetLogLevel(llDebug);
  CheckSplit(text);
  ParseAll(text, true);
  ParseAll(text, false);
  return 0;
}
