// join_bench: joins N clips through the encoder component with the join
// program's default option string and prints what the join cost.
//
//   join_bench [options] [input files...]
//
// Without input files it makes the clips with the ffmpeg tool first (their
// making is not measured). The figures go to stdout, one "name: value" per
// line; everything else goes to stderr.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "BenchSupport.h"
#include "JoinerJob.h"
#include "binding/FFLog.h"
#include "encoder/Encoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "platform/MainThread.h"

using namespace bench;

namespace {

struct TBenchOptions {
  int Inputs = 3;
  double Duration = 10;         // seconds per generated clip
  std::string InputSize = "640x360";
  std::string Size = "1280x720";  // output size
  int Threads = 0;              // 0: no -threads in the option string
  std::string Output;           // default: join.mp4 in the work folder
  std::string WorkDir;          // default: a fresh folder under the temp folder
  bool Keep = false;            // keep the output and generated clips
  bool GenerateOnly = false;    // make the clips, print their names, stop
  std::vector<std::string> Files;
};

void Usage()
{
  std::fprintf(stderr,
               "usage: join_bench [--inputs N] [--duration S] [--input-size WxH] [--size WxH]\n"
               "                  [--threads N] [--output FILE] [--workdir DIR] [--keep]\n"
               "                  [--generate-only] [input files...]\n"
               "--threads N sets -threads N on every input and on the output.\n");
}

bool ParseArgs(int argc, char** argv, TBenchOptions& o)
{
  const std::vector<TCommandOption> options = {
      {"--inputs", [&](const std::string& v) { return ParseInt(v, o.Inputs) && o.Inputs >= 2; }},
      {"--duration", [&](const std::string& v) { return ParseSeconds(v, o.Duration); }},
      {"--input-size", TextInto(o.InputSize)},
      {"--size", TextInto(o.Size)},
      {"--threads", [&](const std::string& v) { return ParseInt(v, o.Threads); }},
      {"--output", TextInto(o.Output)},
      {"--workdir", TextInto(o.WorkDir)},
      {"--keep", [&](const std::string&) { return o.Keep = true; }, true},
      {"--generate-only", [&](const std::string&) { return o.GenerateOnly = true; }, true},
  };
  if (!ParseCommandLine(argc, argv, options, o.Files))
    return false;
  return o.Files.empty() || o.Files.size() >= 2;
}

// Clip i: a moving test picture with a tone of its own pitch.
bool MakeClip(const std::string& path, int index, const TBenchOptions& o)
{
  const std::string duration = SecondsText(o.Duration);
  return MakeWithTool("-f lavfi -i testsrc2=size=" + o.InputSize + ":rate=30:duration=" + duration +
                          " -f lavfi -i sine=frequency=" + std::to_string(300 + 100 * index) +
                          ":sample_rate=48000:duration=" + duration +
                          " -c:v libx264 -preset veryfast -pix_fmt yuv420p -c:a aac -b:a 128k -shortest",
                      path);
}

double Seconds(const timeval& tv)
{
  return double(tv.tv_sec) + double(tv.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv)
{
  TBenchOptions o;
  if (!ParseArgs(argc, argv, o)) {
    Usage();
    return 2;
  }
  if (o.GenerateOnly)
    o.Keep = true;  // the clips are made to be used afterwards

  // Made before the encoder, so it cleans up after the encoder let go of
  // the files.
  TWorkFolder work;
  if (!work.Open(o.WorkDir, "join_bench"))
    return 1;
  work.SetKeep(o.Keep);
  if (o.Files.empty()) {
    for (int i = 0; i < o.Inputs; ++i) {
      const std::string path = work.File("clip" + std::to_string(i + 1) + ".mp4");
      work.Add(path);
      if (!MakeClip(path, i, o))
        return 1;
      o.Files.push_back(path);
    }
  }
  if (o.GenerateOnly) {
    for (const std::string& f : o.Files)
      std::printf("%s\n", f.c_str());
    return 0;
  }
  if (o.Output.empty())
    o.Output = work.File("join.mp4");
  work.Add(o.Output);
  std::error_code removeError;
  std::filesystem::remove(o.Output, removeError);  // a fresh output each run

  // The window's settings as it starts: first entries, 30 frames a second.
  TJoinSettings settings;
  settings.FrameSize = o.Size;
  settings.FrameRate = "30";
  TFFEncoder encoder;
  GlobalLogger()->SetLogLevel(llError);
  if (!encoder.LoadAVLib("")) {
    std::fprintf(stderr, "cannot load the media libraries: %s\n", encoder.LastErrMsg().c_str());
    return 1;
  }
  const bool hasLibfaac = av::avcodec_find_encoder_by_name("libfaac") != nullptr;
  std::string options = BuildJoinOptions(settings, hasLibfaac);
  if (o.Threads > 0)
    options += " -threads " + std::to_string(o.Threads);
  std::fprintf(stderr, "options: %s\n", options.c_str());

  platform::RegisterMainThread();

  std::atomic<bool> done{false};
  std::atomic<bool> failed{false};
  std::string failure;
  // Counted from the progress reports (the last one is the run's total), so
  // nothing but the join runs inside the measured process.
  int framesWritten = 0;
  encoder.SetOnProgress([&](void*, TProgressInfo* info) {
    if (info->FrameNumber > framesWritten)
      framesWritten = info->FrameNumber;
  });
  encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
    if (info.TaskIndex < 0) {
      done = true;
      return;
    }
    if (info.Exception || !info.Finished) {
      failure = info.Exception ? info.ExceptionMsg : "stopped";
      failed = true;
    }
  });

  // Opening the inputs and the output is part of the join's cost.
  const auto wallStart = std::chrono::steady_clock::now();
  rusage before{};
  getrusage(RUSAGE_SELF, &before);

  // The thread count goes to the inputs' decoders too, as the tool's
  // "-threads" before each input does.
  const std::string inputOptions = o.Threads > 0 ? "-threads " + std::to_string(o.Threads) : "";
  TInputOptions input;
  input.Options = inputOptions;
  int task = encoder.AddTask(o.Files[0], &input);
  if (task < 0) {
    std::fprintf(stderr, "cannot open %s: %s\n", o.Files[0].c_str(), encoder.LastErrMsg().c_str());
    return 1;
  }
  for (size_t i = 1; i < o.Files.size(); ++i) {
    TInputOptions more;
    more.Options = inputOptions;
    if (encoder.AddInput(task, o.Files[i], &more) < 0) {
      std::fprintf(stderr, "cannot open %s: %s\n", o.Files[i].c_str(), encoder.LastErrMsg().c_str());
      return 1;
    }
  }
  TOutputOptions output;
  output.Options = options;
  output.Join = true;
  if (encoder.SetOutput(task, o.Output, &output) < 0) {
    std::fprintf(stderr, "cannot open the output %s: %s\n", o.Output.c_str(),
                 encoder.LastErrMsg().c_str());
    return 1;
  }

  encoder.Start(1);
  // Drain hand-offs when woken, as the window's event loop does; polling
  // would add wake-ups of its own to what is measured.
  std::mutex wakeLock;
  std::condition_variable wakeSignal;
  bool woken = false;
  platform::SetWakeHook([&] {
    std::lock_guard<std::mutex> guard(wakeLock);
    woken = true;
    wakeSignal.notify_one();
  });
  platform::DrainHandOffs();
  while (!done) {
    {
      std::unique_lock<std::mutex> guard(wakeLock);
      wakeSignal.wait_for(guard, std::chrono::milliseconds(100), [&] { return woken; });
      woken = false;
    }
    platform::DrainHandOffs();
  }
  platform::SetWakeHook(nullptr);

  const auto wallEnd = std::chrono::steady_clock::now();
  rusage after{};
  getrusage(RUSAGE_SELF, &after);

  if (failed) {
    std::fprintf(stderr, "the join failed: %s\n", failure.c_str());
    return 1;
  }

  const double wall = std::chrono::duration<double>(wallEnd - wallStart).count();
  const double cpu = Seconds(after.ru_utime) - Seconds(before.ru_utime) + Seconds(after.ru_stime) -
                     Seconds(before.ru_stime);
  std::printf("wall time: %.3f s\n", wall);
  std::printf("cpu time: %.3f s\n", cpu);
  std::printf("frames written: %d\n", framesWritten);
  std::printf("frames per second: %.1f\n", wall > 0 ? framesWritten / wall : 0.0);
  std::printf("peak resident memory: %ld KiB\n", after.ru_maxrss);
  std::fflush(stdout);

  encoder.ClearTasks();
  platform::UnregisterMainThread();
  return 0;
}
