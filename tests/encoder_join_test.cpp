// A join through the encoder component, end to end, with stream copy.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "encoder/Encoder.h"
#include "platform/MainThread.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

TEST(EncoderJoin, TwoInputsJoinIntoOneOutputWithProgressThenNotices)
{
  Watchdog dog(120, "encoder join");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  // Each clip is one second of a 160x120 test picture at 10 fps plus a 440 Hz tone, encoded as
  // mpeg4 and mp2. Joining two copies should therefore give about 2 s and 20 video packets.
  const std::string clip = "-f lavfi -i testsrc=size=160x120:rate=10:duration=1 "
                           "-f lavfi -i sine=frequency=440:duration=1 -c:v mpeg4 -c:a mp2 -shortest";
  ASSERT_TRUE(MakeMedia(clip, dir.File("a.mkv")));
  ASSERT_TRUE(MakeMedia(clip, dir.File("b.mkv")));
  const std::string output = dir.File("joined.mkv");

  // Registering this thread as the main thread lets the handlers be handed to it. WaitDraining
  // below serves those hand-offs, and the unregistering waits until the encoder's block has ended.
  platform::RegisterMainThread();
  {
    TFFEncoder encoder;
    std::mutex lock;
    std::vector<int> progressFiles;
    std::vector<int> notices;
    std::atomic<bool> finalArrived{false};
    // Starts true and is only ever ANDed, so one handler call off the main thread leaves it false
    // for good.
    bool handlersOnMain = true;
    encoder.SetOnProgress([&](void*, TProgressInfo* info) {
      std::lock_guard<std::mutex> guard(lock);
      handlersOnMain = handlersOnMain && platform::IsMainThread();
      progressFiles.push_back(info->FileIndex);
    });
    encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
      std::lock_guard<std::mutex> guard(lock);
      handlersOnMain = handlersOnMain && platform::IsMainThread();
      notices.push_back(info.TaskIndex);
      EXPECT_TRUE(info.Finished) << info.ExceptionMsg;
      // TaskIndex -1 marks the final notice, which comes after every task's own notice.
      if (info.TaskIndex == -1)
        finalArrived = true;
    });

    // AddTask returns the task index and AddInput the input's index within that task, so b.mkv
    // becomes input 1 of task 0.
    ASSERT_EQ(encoder.AddTask(dir.File("a.mkv")), 0) << encoder.LastErrMsg();
    ASSERT_EQ(encoder.AddInput(0, dir.File("b.mkv")), 1) << encoder.LastErrMsg();
    // "-Join" is a flag word that SetOutput finds in the option text. "-c copy" keeps both codecs,
    // which the probes below check.
    ASSERT_GE(encoder.SetOutput(0, output, "-c copy -Join", ""), 0) << encoder.LastErrMsg();
    // One worker thread. This thread only waits and serves hand-offs until the final notice
    // arrives.
    encoder.Start(1);
    platform::WaitDraining([&] { return finalArrived.load(); });

    std::lock_guard<std::mutex> guard(lock);
    // One notice for task 0, then the final one.
    EXPECT_EQ(notices, (std::vector<int>{0, -1}));
    ASSERT_FALSE(progressFiles.empty());
    // The last progress report carries file index -1.
    EXPECT_EQ(progressFiles.back(), -1);
    EXPECT_TRUE(handlersOnMain);
    EXPECT_TRUE(encoder.Terminated());
    // After the run has ended, ClearTasks empties the list and the encoder is idle again.
    encoder.ClearTasks();
    EXPECT_FALSE(encoder.Working());
  }
  platform::UnregisterMainThread();

  EXPECT_EQ(ProbeStream(output, "v:0", "codec_name"), "mpeg4");
  EXPECT_EQ(ProbeStream(output, "a:0", "codec_name"), "mp2");
  // Two 1-second inputs give 2.0 s, with 0.15 s allowed either way.
  EXPECT_NEAR(ProbeDuration(output), 2.0, 0.15);
  const std::vector<double> video = PacketTimes(output, "v:0");
  // 10 fps × 1 s × 2 inputs = 20 packets. Strictly rising times show that the second input's
  // packets come after the first's.
  EXPECT_EQ(video.size(), 20u);
  for (size_t i = 1; i < video.size(); ++i)
    EXPECT_GT(video[i], video[i - 1]) << "packet " << i;
}

TEST(EncoderJoin, RotateInTheVideoFiltersTurnsThePicture)
{
  Watchdog dog(120, "rotate transcode");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=320x240:rate=10:duration=1 -c:v mpeg4", dir.File("in.mp4")));
  const std::string output = dir.File("turned.mp4");
  TFFEncoder encoder;
  TTerminateInfo last;
  encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
    if (info.TaskIndex == 0)
      last = info;
  });
  ASSERT_EQ(encoder.AddTask(dir.File("in.mp4")), 0) << encoder.LastErrMsg();
  ASSERT_GE(encoder.SetOutput(0, output, "-vf rotate=90 -c:v mpeg4", ""), 0) << encoder.LastErrMsg();
  // With 0 threads the run happens inside Start, so last is filled in by the time Start returns.
  encoder.Start(0);  // runs on this thread
  EXPECT_TRUE(last.Finished) << last.ExceptionMsg;
  // A quarter turn is expected to swap the sides: 320x240 in, 240 wide and 320 high out.
  EXPECT_EQ(ProbeStream(output, "v:0", "width"), "240");
  EXPECT_EQ(ProbeStream(output, "v:0", "height"), "320");
  // 1 s at 10 fps gives 10 packets.
  EXPECT_EQ(PacketTimes(output, "v:0").size(), 10u);
}

}  // namespace
