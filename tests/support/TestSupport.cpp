/*
 * Implements the shared test helpers: a self-removing temporary folder, file and pipe I/O, device
 * nodes, a fixture cache, shell commands through popen, a log capture on the global logger and an
 * aborting watchdog thread. The ffmpeg and ffprobe helpers are built on Run and Quote. Probe trims
 * ffprobe's stdout, and ProbeDuration, PacketTimes and StreamEnd parse that text into numbers.
 */
#include "support/TestSupport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "binding/FFLoader.h"
#include "binding/FFLog.h"

// The leak checker of the sanitizer build reads this: leaks inside the
// media libraries, not ours (libx265 keeps a block of every encoder it opens).
extern "C" const char* __lsan_default_suppressions()
{
  return "leak:libx265.so\n";
}

namespace testing_support {

TempDir::TempDir()
{
  std::string templ = (std::filesystem::temp_directory_path() / "mjtest-XXXXXX").string();
  // mkdtemp replaces the six trailing X characters in place, so it needs a writable,
  // NUL-terminated copy of the template.
  std::vector<char> buffer(templ.begin(), templ.end());
  buffer.push_back('\0');
  char* made = mkdtemp(buffer.data());
  // On failure path_ stays empty and the destructor skips removal.
  path_ = made ? made : "";
}

TempDir::~TempDir()
{
  if (!path_.empty()) {
    std::error_code ec;
    // The error_code overload keeps remove_all from throwing inside a destructor.
    std::filesystem::remove_all(path_, ec);
  }
}

std::string ReadFile(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  // A stream that failed to open yields no characters, so a missing file reads as "".
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteFile(const std::string& path, const std::string& bytes)
{
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

void WriteIntoPipe(const std::string& fifo, const std::string& bytes, const std::atomic<bool>& giveUp,
                   bool holdOpen, std::atomic<bool>* written)
{
  int fd = -1;
  while (fd < 0 && !giveUp) {
    // With O_NONBLOCK, opening a FIFO for writing fails at once while no reader has it open,
    // instead of blocking; polling every 10 ms lets giveUp end the wait.
    fd = open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (fd < 0)
    return;
  // Clearing the flags makes the writes below wait for the reader when the pipe is full, instead
  // of failing.
  fcntl(fd, F_SETFL, 0);
  // write may take fewer bytes than asked, so done advances by each count until all the bytes are
  // in.
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n <= 0)
      break;  // the reader is gone
    done += size_t(n);
  }
  if (written)
    *written = true;
  // With holdOpen the reader sees no end of file until giveUp, since that end comes only at close.
  while (holdOpen && !giveUp)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  close(fd);
}

std::string MakeDeviceNode(const TempDir& dir, const std::string& kind)
{
  // Major 1 with minor 7 for "full", and 3 for any other kind.
  const unsigned minor = kind == "full" ? 7 : 3;
  const std::string path = dir.File(kind);
  // Making a character device needs privilege; a refusal returns "" so the test can skip.
  if (mknod(path.c_str(), S_IFCHR | 0666, makedev(1, minor)) != 0)
    return std::string();
  // Opening the node checks that the folder's file system allows devices; a node that cannot be
  // opened is removed so it is not left behind.
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    unlink(path.c_str());
    return std::string();
  }
  close(fd);
  return path;
}

std::string FixtureSet::Get(const std::string& name)
{
  // Each name is made once; later calls return the remembered path without checking that the file
  // exists.
  auto found = made_.find(name);
  if (found != made_.end())
    return found->second;
  const std::string path = dir_.File(name);
  make_(name, path);
  made_[name] = path;
  return path;
}

std::string SiblingFile(const std::string& path, const std::string& name)
{
  // Joins the parent folder with name: "/t/a.mp4" gives "/t/part.mp4", and a bare "a.mp4" gives
  // "/part.mp4".
  return std::filesystem::path(path).parent_path().string() + "/" + name;
}

CommandResult Run(const std::string& command)
{
  // -1 stands for a command that could not start or did not exit normally, for example one ended
  // by a signal.
  CommandResult result{-1, ""};
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe)
    return result;
  char buffer[4096];
  size_t n;
  // Only the command's stdout comes through the pipe; reading until fread returns 0 collects all
  // of it before pclose waits for the exit.
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
    result.output.append(buffer, n);
  int status = pclose(pipe);
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

std::string Quote(const std::string& text)
{
  // Wraps text in single quotes for the shell and writes each embedded quote as '\'': it's becomes
  // 'it'\''s', which the shell reads back as it's.
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'')
      quoted += "'\\''";
    else
      quoted += c;
  }
  return quoted + "'";
}

bool MakeMedia(const std::string& args, const std::string& output)
{
  const std::string command =
      "ffmpeg -nostdin -hide_banner -loglevel error -y " + args + " " + Quote(output);
  CommandResult r = Run(command);
  // EXPECT records the failure and lets the test go on, so callers use the return value to stop.
  EXPECT_EQ(r.exitCode, 0) << command;
  return r.exitCode == 0;
}

static std::string Trim(std::string s)
{
  // Only trailing line feeds, carriage returns and spaces go; leading ones and tabs stay.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
    s.pop_back();
  return s;
}

std::string Probe(const std::string& args, const std::string& file)
{
  return Trim(Run("ffprobe -v error " + args + " " + Quote(file)).output);
}

std::string ProbeStream(const std::string& file, const std::string& stream, const std::string& entry)
{
  return Probe("-select_streams " + stream + " -show_entries stream=" + entry +
                   " -of default=noprint_wrappers=1:nokey=1",
               file);
}

std::string DecodeErrors(const std::string& file)
{
  // 2>&1 sends ffmpeg's errors to stdout, the only stream Run reads; -f null decodes everything
  // and writes nothing.
  return Run("ffmpeg -nostdin -hide_banner -v error -i " + Quote(file) + " -f null - 2>&1").output;
}

int SoundPeak(const std::string& file, double from, double to)
{
  constexpr int rate = 8000;
  // Converts the first sound to mono, 8000 Hz, signed 16-bit little-endian on stdout, so every two
  // bytes are one sample and sample i sits at i/8000 s.
  const CommandResult r = Run("ffmpeg -nostdin -hide_banner -loglevel error -i " + Quote(file) +
                              " -map 0:a:0 -ac 1 -ar " + std::to_string(rate) + " -f s16le -");
  const size_t count = r.output.size() / 2;
  int peak = 0;
  // The range is in samples: from 0.5 to 1.0 reads samples 4000 through 7999; a negative from
  // starts at 0, and reading stops at the end of the decoded data.
  for (size_t i = size_t(std::max(0.0, from) * rate); i < count && double(i) < to * rate; ++i) {
    int16_t sample;
    // memcpy reads the two bytes without assuming that the string's data is aligned for int16_t.
    std::memcpy(&sample, r.output.data() + 2 * i, 2);
    peak = std::max(peak, std::abs(int(sample)));
  }
  return peak;
}

double ProbeDuration(const std::string& file)
{
  std::string text = Probe("-show_entries format=duration -of default=noprint_wrappers=1:nokey=1", file);
  char* end = nullptr;
  double d = std::strtod(text.c_str(), &end);
  // If strtod parsed nothing, as for "N/A" or an empty reply, end stays at the start and -1 marks
  // the duration unknown.
  return end == text.c_str() ? -1 : d;
}

std::vector<double> PacketTimes(const std::string& file, const std::string& stream,
                                const std::string& field)
{
  std::string text = Probe("-select_streams " + stream + " -show_entries packet=" + field +
                               " -of csv=p=0",
                           file);
  std::vector<double> times;
  size_t start = 0;
  // Splits the reply at line feeds, with one value per line under csv=p=0, and skips empty lines
  // and packets reported as N/A.
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos)
      end = text.size();
    std::string line = text.substr(start, end - start);
    if (!line.empty() && line != "N/A")
      times.push_back(std::strtod(line.c_str(), nullptr));
    start = end + 1;
  }
  return times;
}

double StreamEnd(const std::string& file, const std::string& stream)
{
  const std::vector<double> starts = PacketTimes(file, stream, "pts_time");
  const std::vector<double> lengths = PacketTimes(file, stream, "duration_time");
  double end = 0;
  // Starts and lengths pair by index up to the shorter list; a stream with no packets gives 0.
  for (size_t i = 0; i < starts.size() && i < lengths.size(); ++i)
    end = std::max(end, starts[i] + lengths[i]);
  return end;
}

bool LoadMediaLibraries()
{
  TFFLoader& loader = GlobalLoader();
  // Returns early once every library is loaded, so a test can call this at its start without
  // loading twice.
  if (loader.Loaded(AllLibraries))
    return true;
  const bool ok = loader.Load(AllLibraries);
  EXPECT_TRUE(ok) << loader.LastErrMsg();
  return ok;
}

CapturedLog::CapturedLog(int level)
{
  GlobalLogger()->SetLogLevel(TLogLevel(level));
  GlobalLogger()->SetOnLog([this](void* sender, uint64_t, TLogLevel level, const std::string& msg) {
    // The lock guards lines_ against a logging thread writing while a test reads Lines or Count.
    std::lock_guard<std::mutex> guard(lock_);
    lines_.push_back({sender, int(level), msg});
  });
}

CapturedLog::~CapturedLog()
{
  // The callback captures this, so it is removed before lines_ and lock_ are destroyed; the level
  // goes back to llInfo, not to the level in force before.
  GlobalLogger()->SetOnLog(nullptr);
  GlobalLogger()->SetLogLevel(llInfo);
}

std::vector<CapturedLog::Line> CapturedLog::Lines()
{
  std::lock_guard<std::mutex> guard(lock_);
  // Returns a copy made under the lock, so the caller can iterate while logging goes on.
  return lines_;
}

int CapturedLog::Count(void* sender, int level, const std::string& prefix)
{
  std::lock_guard<std::mutex> guard(lock_);
  int n = 0;
  // compare(0, prefix.size(), prefix) == 0 means msg starts with prefix, so an empty prefix counts
  // every line of that sender and level.
  for (const Line& line : lines_)
    if (line.sender == sender && line.level == level && line.msg.compare(0, prefix.size(), prefix) == 0)
      ++n;
  return n;
}

void CapturedLog::Clear()
{
  std::lock_guard<std::mutex> guard(lock_);
  lines_.clear();
}

Watchdog::Watchdog(int seconds, std::string what) : done_(new std::atomic<bool>(false))
{
  // The thread holds the heap flag by pointer, not this; the destructor sets it, joins and only
  // then deletes it, so the thread never reads a freed flag.
  std::atomic<bool>* done = done_;
  thread_ = std::thread([done, seconds, what] {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!*done) {
      // Checked every 20 ms: a test still running after the given seconds aborts the whole
      // process, with the message flushed to stderr before abort.
      if (std::chrono::steady_clock::now() > until) {
        fprintf(stderr, "watchdog: %s did not finish in %d s\n", what.c_str(), seconds);
        fflush(stderr);
        std::abort();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
}

Watchdog::~Watchdog()
{
  *done_ = true;
  thread_.join();
  delete done_;
}

}  // namespace testing_support
