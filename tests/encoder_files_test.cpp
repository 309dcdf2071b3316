// The encoder component on real files: tasks, inputs and outputs opened by
// the engine, their decoders, and the errors of files and options.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

#include "binding/FFLoader.h"
#include "binding/FFLog.h"
#include "encoder/Encoder.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

namespace {

using testing_support::MakeMedia;
using testing_support::TempDir;

class EncoderFilesTest : public ::testing::Test {
 protected:
  // Two clips are made once for the whole suite in one folder; their names hold a space, so paths
  // with a space are used throughout.
  static void SetUpTestSuite()
  {
    dir = new TempDir;
    // -shortest ends the clip with its shorter stream.
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=0.5 -f lavfi -i "
                          "sine=duration=0.5 -c:v mpeg4 -c:a aac -shortest",
                          Clip(1)));
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=0.3 -f lavfi -i "
                          "sine=duration=0.3 -c:v mpeg4 -c:a aac -shortest",
                          Clip(2)));
  }
  static void TearDownTestSuite()
  {
    // The folder is removed after the last test of the suite.
    delete dir;
    dir = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(testing_support::LoadMediaLibraries()); }

  static std::string Clip(int n) { return dir->File(Format("clip %d.mp4", n)); }

  static TempDir* dir;
};

TempDir* EncoderFilesTest::dir = nullptr;

TEST_F(EncoderFilesTest, AddedFilesAreDescribedByTheirDecoders)
{
  TFFEncoder encoder;
  std::atomic<int> probes{0};
  std::atomic<void*> probeSender{nullptr};
  // The callback runs once for each file the encoder opens, before its streams are probed; sender
  // is the task's ffmpeg object.
  encoder.SetOnBeforeFindStreamInfo([&](void* sender, AVFormatContext* ic) {
    EXPECT_NE(ic, nullptr);
    probeSender = sender;
    ++probes;
  });
  ASSERT_EQ(encoder.AddTask(Clip(1)), 0) << encoder.LastErrMsg();
  // AddInput returns the index of the new input within the task: here 1.
  ASSERT_EQ(encoder.AddInput(0, Clip(2), "-an", ""), 1) << encoder.LastErrMsg();
  // Two files were opened: the task's first input and the added one.
  EXPECT_EQ(probes, 2);
  EXPECT_EQ(probeSender, static_cast<TCustomFFmpeg*>(encoder.FFmpegs(0)));  // the task
  for (int i = 0; i < 2; ++i) {
    SCOPED_TRACE(i);
    TFFDecoder* decoder = encoder.Decoders(0, i);
    ASSERT_NE(decoder, nullptr);
    EXPECT_NE(encoder.InputFiles(0, i), nullptr);
    // Each decoder shares its file handle with the matching input.
    EXPECT_EQ(decoder->FileHandle(), encoder.InputFiles(0, i));
    EXPECT_EQ(decoder->VideoStreamCount(), 1);
    EXPECT_EQ(decoder->AudioStreamCount(), 1);
    EXPECT_NE(decoder->FileInfoText().find("160x120"), std::string::npos);
  }
  // Input options are kept as given.
  EXPECT_EQ(encoder.InputOptions(0, 1).Options, "-an");
}

TEST_F(EncoderFilesTest, FilesAndOptionsThatFail)
{
  TFFEncoder encoder;
  const std::string missing = dir->File("missing.mp4");
  EXPECT_LT(encoder.AddTask(missing), 0);
  // The message starts with the path followed by ": ".
  EXPECT_EQ(encoder.LastErrMsg().rfind(missing + ": ", 0), 0u) << encoder.LastErrMsg();
  EXPECT_EQ(encoder.TasksCount(), 0);

  // An unknown option fails with -1 and leaves no task behind.
  EXPECT_EQ(encoder.AddTask(Clip(1), "-no_such_option 1", ""), -1);
  EXPECT_NE(encoder.LastErrMsg().find("no_such_option"), std::string::npos) << encoder.LastErrMsg();
  EXPECT_EQ(encoder.TasksCount(), 0);
  // A huge option string is refused in a message one can read.
  EXPECT_EQ(encoder.AddTask(Clip(1), "-" + std::string(1000000, 'x') + " 1", ""), -1);
  // The message starts with the option itself and stays below 4096 bytes.
  EXPECT_EQ(encoder.LastErrMsg().rfind("Unrecognized option \"xxx", 0), 0u);
  EXPECT_LT(encoder.LastErrMsg().size(), 4096u);

  // No protocol reads stream objects: the stream forms fail with the open error.
  std::stringstream stream;
  EXPECT_LT(encoder.AddTask(&stream, "data", nullptr), 0);
  EXPECT_EQ(encoder.LastErrMsg().rfind("stream:", 0), 0u) << encoder.LastErrMsg();
  EXPECT_EQ(encoder.TasksCount(), 0);

  ASSERT_EQ(encoder.AddTask(Clip(1)), 0) << encoder.LastErrMsg();
  // The failed input is not counted.
  EXPECT_LT(encoder.AddInput(0, missing), 0);
  EXPECT_EQ(encoder.FFmpegs(0)->InputCount(), 1);
  // The failed input's options do not reach the next one.
  EXPECT_EQ(encoder.AddInput(0, Clip(2), "-an -no_such_option 1", ""), -1);
  ASSERT_EQ(encoder.AddInput(0, Clip(2)), 1) << encoder.LastErrMsg();
  EXPECT_EQ(encoder.Decoders(0, 1)->AudioStreamCount(), 1);

  const std::string noFolder = dir->File("no folder/out.mp4");
  // An output in a folder that does not exist fails, adds no output entry and creates no file.
  EXPECT_EQ(encoder.SetOutput(0, noFolder, "-Join", ""), -1);
  EXPECT_NE(encoder.LastErrMsg().find("no folder"), std::string::npos) << encoder.LastErrMsg();
  EXPECT_EQ(encoder.FFmpegs(0)->OutputCount(), 0);
  EXPECT_FALSE(std::filesystem::exists(noFolder));
}

TEST_F(EncoderFilesTest, JoinOutputs)
{
  const struct {
    const char* name;
    int inputs;
  } cases[] = {{"two inputs", 2}, {"a single input opens a plain output", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFFEncoder encoder;
    ASSERT_EQ(encoder.AddTask(Clip(1)), 0) << encoder.LastErrMsg();
    for (int i = 1; i < c.inputs; ++i)
      ASSERT_EQ(encoder.AddInput(0, Clip(2)), i) << encoder.LastErrMsg();
    const std::string out = dir->File(Format("joined %d.mp4", c.inputs));
    ASSERT_EQ(encoder.SetOutput(0, out, "-c copy -Join", ""), 0) << encoder.LastErrMsg();
    EXPECT_TRUE(encoder.OutputOptions(0, 0).Join);
    EXPECT_NE(encoder.OutputFiles(0, 0), nullptr);
    // One output entry per join segment, all on one output.
    EXPECT_EQ(encoder.FFmpegs(0)->OutputCount(), c.inputs);
    EXPECT_EQ(encoder.OutputFiles(0, c.inputs - 1), encoder.OutputFiles(0, 0));
    if (c.inputs > 1) {
      // A joined task refuses a second output.
      EXPECT_EQ(encoder.SetOutput(0, out + ".again.mp4"), -1);  // one output per join
      EXPECT_EQ(encoder.LastErrMsg(), "Cannot join more than one output file.");
    }
  }
}

// Setting an output touches no file: a task cleared without a run leaves
// the name as it was, an earlier file included.
TEST_F(EncoderFilesTest, ClearingTheTasksLeavesTheOutputAsItWas)
{
  const struct {
    const char* name;
    const char* before;  // null: no file there
  } cases[] = {{"a new name", nullptr}, {"an earlier file", "the user's earlier file"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFFEncoder encoder;
    ASSERT_EQ(encoder.AddTask(Clip(1)), 0) << encoder.LastErrMsg();
    const std::string out = dir->File(std::string(c.name) + ".mp4");
    if (c.before)
      std::ofstream(out, std::ios::binary) << c.before;
    auto contents = [&] {
      std::ifstream in(out, std::ios::binary);
      // "(none)" stands for a missing file, so creating one would show as a change.
      return in ? std::string(std::istreambuf_iterator<char>(in), {}) : std::string("(none)");
    };
    const std::string before = contents();
    ASSERT_EQ(encoder.SetOutput(0, out), 0) << encoder.LastErrMsg();
    EXPECT_EQ(contents(), before);
    // Clearing the tasks without running them must leave the file as it was.
    encoder.ClearTasks();
    EXPECT_EQ(encoder.TasksCount(), 0);
    EXPECT_EQ(contents(), before);
  }
}

}  // namespace
