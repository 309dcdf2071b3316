/*
 * Builds the small media fixtures the join tests use and drives one join task through TFFEncoder,
 * turning either a refused step or the task's terminate notice into a JoinOutcome.
 * ExpectClearFailure and ExpectReadableOrNone then judge such outcomes and files. RunJoin copies
 * one input option string to every input and hands off to RunJoinEach, which adds the task, then
 * its other inputs, then the output, in that order, stopping at the first negative result.
 */
#include "support/JoinRun.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace testing_support {

std::string ClipArgs(int seconds)
{
  char text[256];
  // Both sources get the same duration, and with -shortest the clip ends with the shorter one, so
  // ClipArgs(2) gives a clip of about 2 s.
  std::snprintf(text, sizeof text,
                "-f lavfi -i testsrc=size=160x120:rate=10:duration=%d -f lavfi -i sine=frequency=440:duration=%d "
                "-c:v mpeg4 -c:a aac -shortest",
                seconds, seconds);
  return text;
}

FixtureSet& JoinClips()
{
  // The static is built on the first call and shared by every test in the process, so each clip is
  // made at most once; a name the maker does not list still gets a path from FixtureSet::Get, but
  // no file.
  static FixtureSet set([](const std::string& name, const std::string& path) {
    if (name == "clip.mp4" || name == "clip.mkv")
      MakeMedia(ClipArgs(1), path);
    else if (name == "long.mp4")
      MakeMedia(ClipArgs(2), path);
    else if (name == "noisy.mp4")
      MakeMedia("-f lavfi -i testsrc=size=320x240:rate=10:duration=1,noise=alls=80:allf=t+u "
                "-f lavfi -i sine=frequency=440:duration=1 -c:v mpeg4 -q:v 2 -c:a aac -shortest",
                path);
    else if (name == "picture.png")
      MakeMedia("-f lavfi -i testsrc=size=160x120:rate=1:duration=1 -frames:v 1", path);
  });
  return set;
}

bool FileExists(const std::string& path)
{
  // A file that exists but cannot be opened for reading counts as absent here.
  std::ifstream in(path, std::ios::binary);
  return in.good();
}

std::vector<std::string> FilesIn(const std::string& folder)
{
  std::vector<std::string> names;
  // directory_iterator yields entries in no set order and throws when the folder is missing;
  // sorting lets a test compare the names against a fixed list.
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void ExpectReadableOrNone(const std::string& output, double maxSeconds)
{
  // No output at all passes; only a file that is present must have a stream and a short enough
  // duration.
  if (!FileExists(output))
    return;
  EXPECT_FALSE(Probe("-show_entries stream=codec_type -of csv=p=0", output).empty()) << output;
  EXPECT_LE(ProbeDuration(output), maxSeconds) << output;
}

JoinOutcome RunJoin(const std::vector<std::string>& inputs, const std::string& output,
                    const std::string& options, const std::string& inputOptions,
                    const std::function<void()>& beforeStart)
{
  // inputOptions is copied once per input, so {a, b} with "-ss 1" runs as if each input had "-ss
  // 1".
  return RunJoinEach(inputs, output, options, std::vector<std::string>(inputs.size(), inputOptions), beforeStart);
}

JoinOutcome RunJoinEach(const std::vector<std::string>& inputs, const std::string& output, const std::string& options,
                        const std::vector<std::string>& inputOptions, const std::function<void()>& beforeStart)
{
  JoinOutcome outcome;
  TFFEncoder encoder;
  // Only the notice of task 0, the one task added here, is kept; the lambda writes it into outcome
  // by reference.
  encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
    if (info.TaskIndex == 0) {
      outcome.noticed = true;
      outcome.notice = info;
    }
  });
  int result = encoder.AddTask(inputs[0], inputOptions.at(0), "");
  // The loop stops at the first negative result, so the code that refused records is that step's
  // code.
  for (size_t i = 1; result >= 0 && i < inputs.size(); ++i)
    result = encoder.AddInput(0, inputs[i], inputOptions.at(i), "");
  if (result >= 0)
    result = encoder.SetOutput(0, output, options, "");
  if (result < 0) {
    outcome.refused = result;
    outcome.errMsg = encoder.LastErrMsg();
    return outcome;
  }
  // The hook runs only after every step succeeded and before Start, so a test can change the disk
  // (for example, put a file at output's name) between the checks and the run.
  if (beforeStart)
    beforeStart();
  encoder.Start(0);
  return outcome;
}

TTerminateInfo RunWithInputAddedLate(const std::string& first, const std::string& output, const std::string& options,
                                     const std::string& late)
{
  TFFEncoder encoder;
  TTerminateInfo notice;
  encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
    if (info.TaskIndex == 0)
      notice = info;
  });
  // AddTask returns the new task's index and AddInput the new input's index, so 0 and then 1
  // confirm that the late input joined the same task as its second input.
  EXPECT_EQ(encoder.AddTask(first), 0) << encoder.LastErrMsg();
  EXPECT_EQ(encoder.SetOutput(0, output, options, ""), 0) << encoder.LastErrMsg();
  EXPECT_EQ(encoder.AddInput(0, late), 1) << encoder.LastErrMsg();
  encoder.Start(0);
  return notice;
}

void ExpectClearFailure(const JoinOutcome& outcome, const std::string& what, const std::string& reason)
{
  // A refused step never reaches Start, so only its message can carry the reason; the ASSERT_TRUE
  // below returns from this function when no notice came, which skips the notice checks.
  if (outcome.refused < 0) {
    EXPECT_NE(outcome.errMsg.find(reason), std::string::npos) << what << ": " << outcome.errMsg;
    return;
  }
  ASSERT_TRUE(outcome.noticed) << what << ": neither refused nor noticed";
  EXPECT_FALSE(outcome.notice.Finished) << what << ": reported as a success";
  EXPECT_TRUE(outcome.notice.Exception) << what;
  EXPECT_NE(outcome.notice.ExceptionMsg.find(reason), std::string::npos)
      << what << ": " << outcome.notice.ExceptionMsg;
}

}  // namespace testing_support
