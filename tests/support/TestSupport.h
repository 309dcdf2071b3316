// Helpers shared by the tests: temporary folders, fixtures made with the
// ffmpeg tool, ffprobe as an independent witness, a watchdog.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// A fresh folder below /tmp, removed with its contents at destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& Path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// A character device of the machine's kind "null" (takes everything) or
// "full" (takes nothing: "No space left on device") made in dir, so that a
// test writes to no device of the machine. "" when this process may not
// make one (not root) or the folder's file system does not open devices.
std::string MakeDeviceNode(const TempDir& dir, const std::string& kind);

// A file's bytes ("" when it cannot be read), and a file made of bytes.
std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);
// Writes bytes into a pipe as its writer, opened once its reader is there
// without waiting where giveUp cannot reach (nothing written when giveUp
// comes first); with holdOpen the pipe stays open after the bytes until
// giveUp. written is set once the bytes are in.
void WriteIntoPipe(const std::string& fifo, const std::string& bytes, const std::atomic<bool>& giveUp,
                   bool holdOpen = false, std::atomic<bool>* written = nullptr);

// Media files made on first use, once per test process, in one folder.
class FixtureSet {
 public:
  using Maker = std::function<void(const std::string& name, const std::string& path)>;
  explicit FixtureSet(Maker make) : make_(std::move(make)) {}
  std::string Get(const std::string& name);

 private:
  Maker make_;
  TempDir dir_;
  std::map<std::string, std::string> made_;
};

// A file beside path (for the parts a fixture is made from).
std::string SiblingFile(const std::string& path, const std::string& name);

struct CommandResult {
  int exitCode;
  std::string output;  // stdout
};
// Runs a shell command; stderr goes to the test log.
CommandResult Run(const std::string& command);
std::string Quote(const std::string& text);

// Runs "ffmpeg -hide_banner -loglevel error -y <args> <output>"; fails the
// test (and returns false) when ffmpeg fails.
bool MakeMedia(const std::string& args, const std::string& output);

// "ffprobe -v error <args> <file>" output, trimmed.
std::string Probe(const std::string& args, const std::string& file);
// One entry of a stream: e.g. ProbeStream(file, "v:0", "width").
std::string ProbeStream(const std::string& file, const std::string& stream, const std::string& entry);
double ProbeDuration(const std::string& file);  // format duration, seconds; -1 when unknown
// Packet dts (in seconds) of one stream, in file order.
std::vector<double> PacketTimes(const std::string& file, const std::string& stream,
                                const std::string& field = "dts_time");
// Where a stream of the file ends: its last packet's time plus its duration.
double StreamEnd(const std::string& file, const std::string& stream);

// The loudest sample (of 32767) of the file's first sound between two times
// in seconds from its decoded start, as the ffmpeg tool decodes it.
int SoundPeak(const std::string& file, double from, double to);

// What the ffmpeg tool says on its error channel while it decodes the whole
// file: "" for a file that decodes clean.
std::string DecodeErrors(const std::string& file);

// Loads every media library from the system; fails the test when it cannot.
bool LoadMediaLibraries();

// Collects the global logger's lines up to a level (a TLogLevel; llInfo by
// default) while alive.
class CapturedLog {
 public:
  struct Line {
    void* sender;
    int level;  // a TLogLevel
    std::string msg;
  };
  explicit CapturedLog(int level = 5);
  ~CapturedLog();
  std::vector<Line> Lines();
  // Lines of this sender at this level whose text starts with prefix.
  int Count(void* sender, int level, const std::string& prefix);
  void Clear();

 private:
  std::mutex lock_;
  std::vector<Line> lines_;
};

// Aborts the process when not cancelled within the time: a dead-lock fails
// instead of hanging the suite.
class Watchdog {
 public:
  explicit Watchdog(int seconds, std::string what = "test");
  ~Watchdog();

 private:
  std::thread thread_;
  std::atomic<bool>* done_;
};

}  // namespace testing_support
