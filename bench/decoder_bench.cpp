// decoder_bench: what the decoder component's seeks and steps cost in each
// container, beside the ffmpeg tool's own input seek to the same time.
//
//   decoder_bench [options] [input files...]
//
// Without input files it makes a 1280x720 25 fps clip with sound and a key
// picture every 10 s in each container with the ffmpeg tool first (their
// making is not measured). Each figure is the median of the repeats, each
// repeat from a freshly opened file brought to the same place (not
// measured). The table goes to stdout; progress and reasons to stderr.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <exception>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "BenchSupport.h"
#include "binding/FFLog.h"
#include "decoder/Decoder.h"

extern char** environ;

using namespace bench;

namespace {

using TClock = std::chrono::steady_clock;
constexpr double Second = 1e6;  // the decoder's times are microseconds

struct TBenchOptions {
  double Duration = 60;  // seconds of each generated clip
  int Repeats = 5;
  std::vector<double> Times;  // default: 23/60 and 57/60 of each file's length
  std::string WorkDir;        // default: a fresh folder under the temp folder
  bool Keep = false;          // keep the generated clips
  std::vector<std::string> Files;
};

void Usage()
{
  std::fprintf(stderr,
               "usage: decoder_bench [--duration S] [--repeats N] [--at T[,T...]] [--workdir DIR]\n"
               "                     [--keep] [input files...]\n"
               "--at sets the times (seconds from the start) the seeks aim at and the steps\n"
               "start from; by default 23/60 and 57/60 of each file's length.\n");
}

bool ParseTimes(const std::string& text, std::vector<double>& times)
{
  size_t from = 0;
  while (from <= text.size()) {
    const size_t comma = std::min(text.find(',', from), text.size());
    double t = 0;
    if (!ParseSeconds(text.substr(from, comma - from), t))
      return false;
    times.push_back(t);
    from = comma + 1;
  }
  return !times.empty();
}

bool ParseArgs(int argc, char** argv, TBenchOptions& o)
{
  const std::vector<TCommandOption> options = {
      {"--duration", [&](const std::string& v) { return ParseSeconds(v, o.Duration); }},
      {"--repeats", [&](const std::string& v) { return ParseInt(v, o.Repeats) && o.Repeats >= 1; }},
      {"--at", [&](const std::string& v) { return ParseTimes(v, o.Times); }},
      {"--workdir", TextInto(o.WorkDir)},
      {"--keep", [&](const std::string&) { return o.Keep = true; }, true},
  };
  return ParseCommandLine(argc, argv, options, o.Files);
}

// One file the benchmark reads, named by its container and codec.
struct TContainer {
  std::string Name;
  std::string File;
};

// The generated clips: two encodes, the rest copies of them into other
// containers, so every container holds the same pictures.
struct TRecipe {
  const char* Name;
  const char* File;
  const char* Source;  // a clip made before, copied; nullptr: encoded
  const char* Codecs;
};

const TRecipe Recipes[] = {
    {"mkv h264", "clip.mkv", nullptr,
     "-c:v libx264 -preset veryfast -pix_fmt yuv420p -g 250 -keyint_min 250 -sc_threshold 0 "
     "-c:a aac -b:a 128k"},
    {"mp4 h264", "clip.mp4", "clip.mkv", "-c copy"},
    {"flv h264", "clip.flv", "clip.mkv", "-c copy"},
    {"ts h264", "h264.ts", "clip.mkv", "-c copy"},
    {"ts mpeg2", "mpeg2.ts", nullptr,
     "-c:v mpeg2video -q:v 4 -bf 2 -g 250 -sc_threshold 1000000000 -c:a mp2 -b:a 192k"},
    // MPEG-2 PS; the muxer complains at every key picture larger than its
    // buffer model, and muxes it whole.
    {"ps mpeg2", "clip.mpg", "mpeg2.ts", "-c copy -f vob -loglevel fatal"},
    {"avi mpeg4", "clip.avi", nullptr,
     "-c:v mpeg4 -q:v 4 -bf 2 -g 250 -sc_threshold 1000000000 -c:a mp2 -b:a 192k"},
};

bool MakeClips(TWorkFolder& work, double duration, std::vector<TContainer>& clips)
{
  const std::string d = SecondsText(duration);
  const std::string sources = "-f lavfi -i testsrc2=size=1280x720:rate=25:duration=" + d +
                              " -f lavfi -i sine=frequency=440:sample_rate=48000:duration=" + d;
  for (const TRecipe& r : Recipes) {
    const std::string path = work.File(r.File);
    std::fprintf(stderr, "making %s\n", path.c_str());
    work.Add(path);
    const std::string input = r.Source ? "-i " + ShellQuote(work.File(r.Source)) : sources;
    if (!MakeWithTool(input + " -map 0 " + (r.Source ? "" : "-map 1 ") + r.Codecs, path))
      return false;
    clips.push_back({r.Name, path});
  }
  return true;
}

// A measured call and where it left the decoder.
struct TRun {
  double Ms = 0;
  bool Ok = false;
  int64_t Lands = AV_NOPTS_VALUE;  // the picture held after it, microseconds
  std::string Reason;
};

// Where each repeat starts, reached without being measured.
enum class TStart { Closed, FirstPicture, AtTime };

struct TOperation {
  const char* Name;
  TStart Start;
  std::function<bool(TFFDecoder&, const std::string& file, int64_t at)> Call;
};

const TOperation OpenOperation{"open + first picture", TStart::Closed,
                               [](TFFDecoder& d, const std::string& file, int64_t) {
                                 return d.LoadFile(file) && d.Decode();
                               }};

const TOperation TimedOperations[] = {
    {"seek forward + picture", TStart::FirstPicture,
     [](TFFDecoder& d, const std::string&, int64_t at) { return d.Seek(at) && d.Decode(); }},
    {"seek backward + picture", TStart::FirstPicture,
     [](TFFDecoder& d, const std::string&, int64_t at) { return d.Seek(at, {sfBackward}) && d.Decode(); }},
    {"previous picture", TStart::AtTime,
     [](TFFDecoder& d, const std::string&, int64_t) { return d.DecodePreviousFrame(); }},
    {"previous key picture", TStart::AtTime,
     [](TFFDecoder& d, const std::string&, int64_t) { return d.DecodePreviousKeyFrame(); }},
    {"next key picture", TStart::AtTime,
     [](TFFDecoder& d, const std::string&, int64_t) { return d.DecodeNextKeyFrame(); }},
};

// Opens file and holds its first picture, or the first picture at or after
// at (decoded on from the key picture before it).
bool Prepare(TFFDecoder& d, const std::string& file, TStart start, int64_t at, std::string& reason)
{
  if (start == TStart::Closed)
    return true;
  if (!d.LoadFile(file)) {
    reason = "cannot open: " + d.LastErrMsg();
    return false;
  }
  if (start == TStart::FirstPicture) {
    if (d.Decode())
      return true;
    reason = "no first picture: " + d.LastErrMsg();
    return false;
  }
  if (!d.Seek(at, {sfBackward})) {
    reason = "cannot seek to the start place: " + d.LastErrMsg();
    return false;
  }
  while (d.Decode())
    if (d.FrameInfo().PTS >= at)
      return true;
  reason = "no picture at the start place: " + d.LastErrMsg();
  return false;
}

TRun RunOnce(const TOperation& op, const std::string& file, int64_t at)
{
  TRun run;
  try {
    TFFDecoder d;
    if (!Prepare(d, file, op.Start, at, run.Reason))
      return run;
    const auto start = TClock::now();
    run.Ok = op.Call(d, file, at);
    run.Ms = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
    if (run.Ok)
      run.Lands = d.FrameInfo().PTS;
    else
      run.Reason = d.LastErrMsg();
  } catch (const std::exception& e) {
    run.Ok = false;
    run.Reason = std::string("raised: ") + e.what();
  }
  return run;
}

// Wall time of one run of the ffmpeg tool decoding one picture of file,
// after an input seek to at seconds (none when negative), timed from
// outside; -1 when it failed. The plain command for one picture at a time:
// the tool decodes the sound as well, and decodes on from the key picture
// before at up to at.
double TimeTool(const std::string& file, double at)
{
  std::vector<std::string> args = {"ffmpeg", "-nostdin", "-v", "error"};
  if (at >= 0)
    args.insert(args.end(), {"-ss", SecondsText(at)});
  args.insert(args.end(), {"-i", file, "-frames:v", "1", "-f", "null", "-"});
  std::vector<char*> argv;
  for (std::string& a : args)
    argv.push_back(a.data());
  argv.push_back(nullptr);
  // Quiet: what it says of the sound it decodes as well would bury the progress.
  posix_spawn_file_actions_t quiet;
  posix_spawn_file_actions_init(&quiet);
  posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&quiet, 2, "/dev/null", O_WRONLY, 0);
  const auto start = TClock::now();
  pid_t pid = 0;
  const int spawned = posix_spawnp(&pid, "ffmpeg", &quiet, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&quiet);
  if (spawned != 0)
    return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR)
      return -1;
  }
  const double ms = std::chrono::duration<double, std::milli>(TClock::now() - start).count();
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? ms : -1;
}

struct TRow {
  std::string Container;
  double At = -1;  // seconds; -1 for the open row
  std::string Operation;
  std::string Lands;
  double OursMs = -1;  // -1: failed
  double ToolMs = -1;
};

std::string Figure(double ms)
{
  if (ms < 0)
    return "failed";
  char text[32];
  std::snprintf(text, sizeof text, ms < 100 ? "%.1f" : "%.0f", ms);
  return text;
}

// Runs each of ops repeats times, each repeat of them beside one run of the
// tool (so load that comes and goes meets both alike); one row an operation,
// all with the tool's median. at < 0: the start place and the tool's seek
// are the file's start.
std::vector<TRow> Measure(const TContainer& c, const std::vector<const TOperation*>& ops, double at,
                          int repeats)
{
  struct TSeries {
    std::vector<double> Ms;
    std::string Lands, Reason;
  };
  std::vector<TSeries> series(ops.size());
  std::vector<double> tool;
  for (int r = 0; r < repeats; ++r) {
    for (size_t i = 0; i < ops.size(); ++i) {
      TSeries& s = series[i];
      const TRun run = RunOnce(*ops[i], c.File, at < 0 ? 0 : int64_t(at * Second));
      if (s.Reason.empty())
        s.Reason = run.Reason;
      if (run.Ok || run.Ms > 0)  // a refused step still cost its search
        s.Ms.push_back(run.Ms);
      char text[32];
      std::snprintf(text, sizeof text, "%.2f", run.Lands / Second);
      const std::string lands = run.Ok ? text : run.Ms > 0 ? "none" : "failed";
      s.Lands = r == 0 || s.Lands == lands ? lands : "varies";
    }
    const double t = TimeTool(c.File, at);
    if (t >= 0)
      tool.push_back(t);
  }
  const double toolMs = int(tool.size()) == repeats ? Median(tool) : -1;
  if (toolMs < 0)
    std::fprintf(stderr, "the ffmpeg tool failed on %s\n", c.File.c_str());
  std::vector<TRow> rows;
  for (size_t i = 0; i < ops.size(); ++i) {
    const TSeries& s = series[i];
    const double ours = int(s.Ms.size()) == repeats ? Median(s.Ms) : -1;
    rows.push_back({c.Name, at, ops[i]->Name, s.Lands, ours, toolMs});
    std::fprintf(stderr, "%s%s%s: %s: ours %s ms, tool %s ms%s%s\n", c.Name.c_str(),
                 at < 0 ? "" : " at ", at < 0 ? "" : SecondsText(at).c_str(), ops[i]->Name,
                 Figure(ours).c_str(), Figure(toolMs).c_str(), s.Reason.empty() ? "" : ": ",
                 s.Reason.c_str());
  }
  return rows;
}

std::string CpuModel()
{
  std::ifstream info("/proc/cpuinfo");
  std::string line;
  while (std::getline(info, line)) {
    if (line.rfind("model name", 0) == 0) {
      const size_t colon = line.find(':');
      if (colon != std::string::npos)
        return line.substr(line.find_first_not_of(' ', colon + 1));
    }
  }
  return "unknown CPU";
}

std::string Today()
{
  char text[32];
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::strftime(text, sizeof text, "%Y-%m-%d", &utc);
  return text;
}

}  // namespace

int main(int argc, char** argv)
{
  TBenchOptions o;
  if (!ParseArgs(argc, argv, o)) {
    Usage();
    return 2;
  }
  TWorkFolder work;
  if (!work.Open(o.WorkDir, "decoder_bench"))
    return 1;
  work.SetKeep(o.Keep);

  GlobalLogger()->SetLogLevel(llError);
  TFFDecoder loader;  // holds the libraries for the whole run
  if (!loader.LoadAVLib("")) {
    std::fprintf(stderr, "cannot load the media libraries: %s\n", loader.LastErrMsg().c_str());
    return 1;
  }

  std::vector<TContainer> containers;
  if (o.Files.empty()) {
    if (!MakeClips(work, o.Duration, containers))
      return 1;
  } else {
    for (const std::string& f : o.Files) {
      const size_t slash = f.find_last_of('/');
      containers.push_back({slash == std::string::npos ? f : f.substr(slash + 1), f});
    }
  }

  std::vector<const TOperation*> timed;
  for (const TOperation& op : TimedOperations)
    timed.push_back(&op);
  std::vector<TRow> rows;
  for (const TContainer& c : containers) {
    // The generated clips share their times; a file of the caller's is
    // measured at the same shares of its own length.
    double length = o.Duration;
    if (o.Times.empty() && !o.Files.empty()) {
      if (!loader.LoadFile(c.File)) {
        std::fprintf(stderr, "cannot open %s: %s\n", c.File.c_str(), loader.LastErrMsg().c_str());
        return 1;
      }
      length = loader.FileStreamInfo().Duration / Second;
      loader.CloseFile();
      if (length <= 0) {
        std::fprintf(stderr, "%s tells no length: give the times with --at\n", c.File.c_str());
        return 1;
      }
    }
    std::vector<double> times = o.Times;
    if (times.empty())
      for (double share : {23.0 / 60, 57.0 / 60})
        times.push_back(double(int64_t(length * share * 100 + 0.5)) / 100);
    for (TRow& r : Measure(c, {&OpenOperation}, -1, o.Repeats))
      rows.push_back(std::move(r));
    for (double at : times)
      for (TRow& r : Measure(c, timed, at, o.Repeats))
        rows.push_back(std::move(r));
  }

  if (o.Files.empty())
    std::printf("Clips: %s s of 1280x720 at 25 fps, a key picture about every 10 s, with sound.\n",
                SecondsText(o.Duration).c_str());
  std::printf("Measured %s on %u cores (%s), median of %d.\n\n", Today().c_str(),
              std::thread::hardware_concurrency(), CpuModel().c_str(), o.Repeats);
  std::printf("| container | at s | operation | lands s | ours ms | tool ms | ours / tool |\n");
  std::printf("|---|---|---|---|---|---|---|\n");
  for (const TRow& r : rows) {
    char ratio[32] = "-";
    if (r.OursMs >= 0 && r.ToolMs > 0)
      std::snprintf(ratio, sizeof ratio, "%.2f", r.OursMs / r.ToolMs);
    std::printf("| %s | %s | %s | %s | %s | %s | %s |\n", r.Container.c_str(),
                r.At < 0 ? "-" : SecondsText(r.At).c_str(), r.Operation.c_str(), r.Lands.c_str(),
                Figure(r.OursMs).c_str(), Figure(r.ToolMs).c_str(), ratio);
  }
  std::fflush(stdout);
  return 0;
}
