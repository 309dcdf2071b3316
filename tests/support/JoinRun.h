// One join through the encoder component on the test's thread, its outcome,
// and the small clips the fault and safety tests join.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "encoder/Encoder.h"
#include "support/TestSupport.h"

namespace testing_support {

// What a test puts at an output's name to see that it is kept.
inline constexpr char kEarlierFile[] = "the user's earlier file, not a movie";

// The options of a clip of that many seconds: 160x120 pictures at 10 fps
// and a tone, MPEG-4 and AAC.
std::string ClipArgs(int seconds);

// "clip.mp4", "clip.mkv" (1 s), "long.mp4" (2 s), "noisy.mp4" (1 s of
// pictures that do not compress: a large output) and "picture.png".
FixtureSet& JoinClips();

bool FileExists(const std::string& path);

// The names in a folder, sorted: a temporary file left behind shows here.
std::vector<std::string> FilesIn(const std::string& folder);

// Where a join ended: a refused step (with its message) or a task notice.
struct JoinOutcome {
  int refused = 0;  // 0, or the negative result of the refused step
  std::string errMsg;
  bool noticed = false;
  TTerminateInfo notice;
};

// Adds one task joining inputs into output and runs it on this thread;
// beforeStart runs between SetOutput and Start.
JoinOutcome RunJoin(const std::vector<std::string>& inputs, const std::string& output,
                    const std::string& options, const std::string& inputOptions = "",
                    const std::function<void()>& beforeStart = {});
// The same with each input's own options, in order.
JoinOutcome RunJoinEach(const std::vector<std::string>& inputs, const std::string& output, const std::string& options,
                        const std::vector<std::string>& inputOptions, const std::function<void()>& beforeStart = {});

// One task run on this thread: its first input and its output, then a
// second input added after the output was set. The task's notice.
TTerminateInfo RunWithInputAddedLate(const std::string& first, const std::string& output, const std::string& options,
                                     const std::string& late);

// A readable output of at most maxSeconds, or none: what a stopped join may
// leave. A file with no stream plays nothing: it is no output.
void ExpectReadableOrNone(const std::string& output, double maxSeconds);

// A clear failure: a refused step with a message, or a notice that is not
// a success and carries the exception's text.
void ExpectClearFailure(const JoinOutcome& outcome, const std::string& what, const std::string& reason);

}  // namespace testing_support
