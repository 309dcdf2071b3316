// Progress of a join run by the transcode loop: the segment being written,
// the size and the total, and a stop from the first report.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "binding/MyUtils.h"
#include "engine/Transcoder.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

namespace {

using testing_support::MakeMedia;
using testing_support::TempDir;

struct ProgressEvent {
  int fileIndex;
  int64_t currentSize;
  int64_t currentDuration;
  int64_t totalDuration;
};

class TranscodeProgressTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(testing_support::LoadMediaLibraries());
    // Different lengths, so the total shows it is their sum.
    const char* durations[] = {"1", "1.5", "0.8"};
    for (int i = 0; i < 3; ++i) {
      const std::string path = clipsDir.File("clip" + std::to_string(i) + ".mp4");
      ASSERT_TRUE(MakeMedia(std::string("-f lavfi -i testsrc=size=160x120:rate=10:duration=") + durations[i] +
                                " -f lavfi -i sine=frequency=440:duration=" + durations[i] +
                                " -ac 2 -c:v mpeg4 -g 5 -c:a aac",
                            path));
      clips.push_back(path);
    }
  }

  void SetUpJoin(TCustomFFmpeg& task, const std::string& output)
  {
    for (const std::string& clip : clips)
      ASSERT_GE(task.OpenInputFile(nullptr, clip), 0) << task.LastErrMsg();
    task.ParseOptions("-c copy");
    ASSERT_EQ(task.OpenOutputFile(output, true), 0) << task.LastErrMsg();
    ASSERT_EQ(task.SetupJoin(), 0) << task.LastErrMsg();
  }

  int64_t SumOfInputDurations()
  {
    int64_t sum = 0;
    for (const std::string& clip : clips)
      sum += int64_t(testing_support::ProbeDuration(clip) * 1000000.0 + 0.5);
    return sum;
  }

  TempDir clipsDir;
  std::vector<std::string> clips;
};

TEST_F(TranscodeProgressTest, ReportsEachSegmentThenTheEnd)
{
  testing_support::Watchdog watchdog(60, "join progress");
  TempDir out;
  const std::string output = out.File("joined.mkv");
  std::vector<ProgressEvent> events;
  {
    TCustomFFmpeg task;
    task.ReportInterval = 0;  // every packet
    task.FOnProgress = [&](void*, int fileIndex, int, int, float, float, int64_t size, int64_t duration,
                           int64_t total) { events.push_back({fileIndex, size, duration, total}); };
    SetUpJoin(task, output);
    task.StartConvert(false);
    EXPECT_FALSE(task.FatalException()) << task.FatalMessage();
    EXPECT_TRUE(task.Finished());
  }
  ASSERT_FALSE(events.empty());

  // The segment index never falls, passes 0, 1, 2 and ends with -1.
  std::vector<int> seen;
  for (const ProgressEvent& e : events) {
    if (seen.empty() || seen.back() != e.fileIndex)
      seen.push_back(e.fileIndex);
  }
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2, -1}));

  EXPECT_EQ(events.back().currentSize, GetFileSizeByName(output));
  const int64_t total = SumOfInputDurations();
  for (const ProgressEvent& e : events)
    EXPECT_NEAR(double(e.totalDuration), double(total), 1000.0);
  EXPECT_NEAR(double(events.back().currentDuration), double(total), 150000.0);
}

// The first report with a picture written: a stopped part without one is
// not kept.
TEST_F(TranscodeProgressTest, StopFromTheFirstReportStillWritesTheTrailer)
{
  testing_support::Watchdog watchdog(60, "join stop");
  TempDir out;
  // An mp4 opens only when its trailer (the index) was written.
  const std::string output = out.File("stopped.mp4");
  int reports = 0;
  bool finished = true;
  {
    TCustomFFmpeg task;
    task.ReportInterval = 0;
    bool stopped = false;
    task.FOnProgress = [&](void*, int, int frames, int, float, float, int64_t, int64_t, int64_t) {
      ++reports;
      if (frames > 0 && !std::exchange(stopped, true))
        task.Stop(false);
    };
    SetUpJoin(task, output);
    task.StartConvert(false);
    EXPECT_FALSE(task.FatalException()) << task.FatalMessage();
    finished = task.Finished();
  }
  EXPECT_FALSE(finished);
  EXPECT_GE(reports, 2);  // the first, and the final one
  // An mp4 without its trailer does not open.
  EXPECT_NE(testing_support::Probe("-show_entries format=format_name -of csv=p=0", output).find("mp4"),
            std::string::npos);
  EXPECT_LT(testing_support::ProbeDuration(output), 2.0);
}

// The frames per second count the running time only: a pause in the middle
// of the join is left out. Each report takes a while, so the join runs for
// more than the second the figure needs.
TEST_F(TranscodeProgressTest, FramesPerSecondLeaveAPauseOut)
{
  testing_support::Watchdog watchdog(60, "paused progress");
  TempDir out;
  using Clock = std::chrono::steady_clock;
  constexpr auto kPause = std::chrono::milliseconds(1000);
  constexpr int kReportMs = 8;
  std::atomic<bool> pauseAsked{false};
  int reports = 0;
  int frames = 0;
  int fps = 0;
  Clock::time_point paused, resumed;
  const Clock::time_point begun = Clock::now();
  {
    TCustomFFmpeg task;
    task.ReportInterval = 0;
    task.FOnProgress = [&](void*, int fileIndex, int frameNumber, int framesPerSecond, float, float, int64_t,
                           int64_t, int64_t) {
      ++reports;
      if (fileIndex == 1 && !pauseAsked) {
        task.Pause();  // the worker waits at its next safe point
        pauseAsked = true;
      }
      if (fileIndex < 0) {
        frames = frameNumber;
        fps = framesPerSecond;
      }
      platform::SleepMilliseconds(kReportMs);
    };
    SetUpJoin(task, out.File("joined.mkv"));
    ASSERT_NE(task.StartConvert(true), nullptr);
    std::thread resumer([&] {
      while (!pauseAsked)
        platform::SleepMilliseconds(1);
      paused = Clock::now();
      std::this_thread::sleep_for(kPause);
      resumed = Clock::now();
      task.Resume();
    });
    task.Resume();  // starts the worker
    resumer.join();
    while (task.Converting())
      platform::SleepMilliseconds(5);
    EXPECT_TRUE(task.Finished()) << task.FatalMessage();
  }
  const std::chrono::duration<double> wall = Clock::now() - begun;
  const std::chrono::duration<double> pause = resumed - paused;
  ASSERT_GT(frames, 0);
  ASSERT_GT(fps, 0);
  // The seconds the figure counts: the running time, not the wall clock's.
  const double counted = double(frames) / fps;
  EXPECT_LT(counted, wall.count() - pause.count() / 2);
  EXPECT_GT(counted, 0.9 * (reports - 1) * kReportMs / 1000.0);
}

}  // namespace
