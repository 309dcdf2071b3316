// The rules the window relies on, held by the program's own encoder and by
// the test engine the window tests use alike, so the two cannot drift apart.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <type_traits>

#include "JoinerEngine.h"
#include "JoinerTestKit.h"
#include "binding/Base.h"
#include "support/TestSupport.h"

namespace {

using joiner_test::TTestEngine;
using testing_support::FixtureSet;
using testing_support::MakeMedia;
using testing_support::TempDir;

// Built once per process because the set is a function-local static. The lambda is handed a name
// and a path, and writes to that path a 4-second 320x240 clip at 25 frames per second: a test
// picture with a sine tone, encoded as mpeg4 video and aac audio. -shortest ends the clip at the
// shorter stream.
FixtureSet& Clips()
{
  static FixtureSet set([](const std::string&, const std::string& path) {
    MakeMedia("-f lavfi -i testsrc=size=320x240:rate=25:duration=4 -f lavfi -i sine=duration=4"
              " -c:v mpeg4 -c:a aac -shortest",
              path);
  });
  return set;
}

// Reads the whole file byte for byte. A file that cannot be opened yields an empty string, so a
// comparison against earlier contents still fails.
std::string Contents(const std::string& file)
{
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct TRealEngineMaker {
  static std::unique_ptr<TJoinEngine> Make()
  {
    std::unique_ptr<TJoinEngine> engine = CreateEncoderEngine();
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value.
    // The engine is still returned, and a failed load is reported with the engine's own message.
    EXPECT_TRUE(engine->LoadLib("")) << engine->LastErrMsg();
    return engine;
  }
};

struct TTestEngineMaker {
  static std::unique_ptr<TJoinEngine> Make() { return std::make_unique<TTestEngine>(); }
};

template <class Maker>
class JoinEngineContract : public testing::Test {
 protected:
  // Each test gets a fresh engine and two byte-identical copies of one clip under different names,
  // so the engine sees two distinct inputs.
  void SetUp() override
  {
    joiner_test::TestApp();
    engine = Maker::Make();
    first = dir.File("first.mp4");
    second = dir.File("second.mp4");
    std::filesystem::copy_file(Clips().Get("clip.mp4"), first);
    std::filesystem::copy_file(Clips().Get("clip.mp4"), second);
  }
  // A task of both clips, its output set to a fresh name.
  void JoinTask()
  {
    // Index 0 is the first task. AddInput returns 1 because second becomes that task's second
    // input. A non-negative SetOutput result means the output was accepted.
    ASSERT_EQ(engine->AddTask(first), 0) << engine->LastErrMsg();
    ASSERT_EQ(engine->AddInput(0, second), 1) << engine->LastErrMsg();
    ASSERT_GE(engine->SetOutput(0, dir.File("out.mp4"), "-c:v mpeg4 -c:a aac", true, platform::TConsent()), 0) << engine->LastErrMsg();
  }

  TempDir dir;
  std::unique_ptr<TJoinEngine> engine;
  std::string first, second;
};

using Engines = testing::Types<TRealEngineMaker, TTestEngineMaker>;
struct TEngineNames {
  template <class Maker>
  static std::string GetName(int)
  {
    // The name appears in each test's reported name, so a failure shows which engine broke the
    // rule.
    return std::is_same_v<Maker, TRealEngineMaker> ? "EncoderComponent" : "TestEngine";
  }
};
TYPED_TEST_SUITE(JoinEngineContract, Engines, TEngineNames);

TYPED_TEST(JoinEngineContract, SettingAnOutputLeavesAnExistingFileAsItIs)
{
  const std::string existing = this->dir.File("earlier.mp4");
  // The temporary stream is flushed and closed at the end of this statement, so the text is on
  // disk before the engine looks at the file.
  std::ofstream(existing) << "an earlier join";
  ASSERT_EQ(this->engine->AddTask(this->first), 0) << this->engine->LastErrMsg();
  ASSERT_EQ(this->engine->AddInput(0, this->second), 1) << this->engine->LastErrMsg();
  EXPECT_GE(this->engine->SetOutput(0, existing, "-c:v mpeg4", true, platform::ConsentTo(existing)), 0) << this->engine->LastErrMsg();
  // Clearing after SetOutput shows that accepting an output name, even with consent to replace it,
  // writes nothing to that file.
  this->engine->ClearTasks();
  EXPECT_EQ(Contents(existing), "an earlier join");
}

TYPED_TEST(JoinEngineContract, AnOutputThatIsAnInputIsRefused)
{
  const std::string before = Contents(this->second);
  ASSERT_EQ(this->engine->AddTask(this->first), 0) << this->engine->LastErrMsg();
  ASSERT_EQ(this->engine->AddInput(0, this->second), 1) << this->engine->LastErrMsg();
  // Consent is given, yet the engine must refuse with a negative result and an error that names
  // the path. The input must be left byte for byte as it was.
  EXPECT_LT(this->engine->SetOutput(0, this->second, "-c:v mpeg4", true, platform::ConsentTo(this->second)), 0);
  EXPECT_NE(this->engine->LastErrMsg().find(this->second), std::string::npos) << this->engine->LastErrMsg();
  EXPECT_EQ(Contents(this->second), before);
}

TYPED_TEST(JoinEngineContract, AnUnreadableFileIsRefusedWithItsName)
{
  // Two cases: a file holding plain text, and one that is never created.
  for (const std::string& file : {this->dir.File("text.mp4"), this->dir.File("missing.mp4")}) {
    SCOPED_TRACE(file);
    if (file.find("text") != std::string::npos)
      std::ofstream(file) << "not a media file";
    EXPECT_LT(this->engine->AddTask(file), 0);
    EXPECT_NE(this->engine->LastErrMsg().find(file), std::string::npos) << this->engine->LastErrMsg();
    // A refused file must not leave a half-made task behind.
    EXPECT_EQ(this->engine->TasksCount(), 0);
  }
}

TYPED_TEST(JoinEngineContract, TheTasksStayWhileARunGoesOn)
{
  testing_support::Watchdog watchdog(60);
  this->JoinTask();
  this->engine->Start(1);
  this->engine->Pause();  // held, so the run is still going when the calls come
  EXPECT_TRUE(this->engine->Working());
  // The call must throw an Exception with exactly this message. ADD_FAILURE is reached only if
  // nothing was thrown.
  try {
    this->engine->ClearTasks();
    ADD_FAILURE() << "ClearTasks during a run";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot ClearTasks while working.");
  }
  try {
    this->engine->AddTask(this->first);
    ADD_FAILURE() << "AddTask during a run";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Cannot AddTask while working.");
  }
  // After Stop(true) the same ClearTasks call is allowed, and the engine reports no run and no
  // tasks.
  this->engine->Stop(true);
  this->engine->ClearTasks();
  EXPECT_FALSE(this->engine->Working());
  EXPECT_EQ(this->engine->TasksCount(), 0);
}

}  // namespace
