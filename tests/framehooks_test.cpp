/*
 * Tests the frame hook chain. FrameHookAdd loads the shared module named by argv[0], looks up its
 * Process, Configure and Release entry points and appends one entry. FrameHookProcess runs every
 * entry's Process in chain order, and FrameHookRelease frees the entries and nulls the chain. The
 * test modules count their calls behind exported symbols, and ModuleProbe reads those counters by
 * opening the same path, which yields the instance the chain loaded. Log lines are captured
 * through a TFFLogger under a mutex, and TearDown releases whatever chain a test leaves.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "binding/FFLog.h"
#include "engine/FrameHooks.h"
#include "ffmpeg/AVUtilStubs.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

using testing_support::TempDir;

namespace {

// Builds the path of a prebuilt test module, for example variant "hook_full" gives
// TEST_MODULE_DIR/hooks/hook_full.so.
std::string Module(const std::string& variant)
{
  return std::string(TEST_MODULE_DIR) + "/hooks/" + variant + ".so";
}

// The counters a test module keeps; the handle is the one FrameHookAdd loaded.
struct ModuleProbe {
  explicit ModuleProbe(const std::string& file)
  {
    std::string error;
    handle = platform::OpenLibrary(file, error);
    EXPECT_NE(handle, nullptr) << error;
  }
  ~ModuleProbe() { platform::CloseLibrary(handle); }
  template <typename Fn>
  Fn Get(const char* name)
  {
    std::string error;
    auto fn = reinterpret_cast<Fn>(platform::FindSymbol(handle, name, error));
    EXPECT_NE(fn, nullptr) << error;
    return fn;
  }
  int ConfigureCalls() { return Get<int (*)()>("TestConfigureCalls")(); }
  int ReleaseCalls() { return Get<int (*)()>("TestReleaseCalls")(); }
  platform::LibHandle handle = nullptr;
};

// Copies the arguments so each argv entry points at a writable buffer that outlives the call, and
// ends argv with nullptr. argc excludes that nullptr, so {full, "a", "b"} passes argc 3.
int Add(PFrameHookEntry& chain, const std::vector<std::string>& args)
{
  std::vector<std::string> copies = args;
  std::vector<char*> argv;
  for (auto& text : copies)
    argv.push_back(text.data());
  argv.push_back(nullptr);
  return FrameHookAdd(chain, int(args.size()), argv.data());
}

// Counts entries by following next; a null chain has length 0.
int Length(PFrameHookEntry chain)
{
  int n = 0;
  for (; chain; chain = chain->next)
    ++n;
  return n;
}

// The text the test modules append their tags to.
struct TextPicture {
  // Plane 0 is the zeroed 64-byte text buffer, so Text() reads up to the first NUL and shows the
  // tags the modules appended.
  TextPicture()
  {
    picture.data[0] = reinterpret_cast<uint8_t*>(text);
    picture.linesize[0] = sizeof text;
  }
  std::string Text() const { return text; }
  char text[64] = {};
  TAVPicture picture{};
};

class FrameHooksTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(testing_support::LoadMediaLibraries());
    logger = new TFFLogger;
    // The lock guards lines and levels because the callback may run on another thread than the
    // test.
    logger->SetOnLog([this](void*, uint64_t, TLogLevel level, const std::string& msg) {
      std::lock_guard<std::mutex> guard(lock);
      lines.push_back(msg);
      levels.push_back(level);
    });
    ClearLog();
  }
  void TearDown() override
  {
    // Also runs when the test already released the chain and left it null.
    FrameHookRelease(chain);
    delete logger;
  }
  void ClearLog()
  {
    av::av_log(nullptr, AV_LOG_QUIET, "%s", "");  // no repeat state between cases
    std::lock_guard<std::mutex> guard(lock);
    lines.clear();
    levels.clear();
  }
  std::vector<std::string> Lines()
  {
    std::lock_guard<std::mutex> guard(lock);
    return lines;
  }

  TFFLogger* logger = nullptr;
  std::mutex lock;
  std::vector<std::string> lines;
  std::vector<TLogLevel> levels;
  PFrameHookEntry chain = nullptr;
};

TEST_F(FrameHooksTest, AddResultsAndLogLines)
{
  TempDir dir;
  const std::string notAModule = dir.File("hook.so");
  std::ofstream(notAModule) << "not a shared object\n";
  const std::string missing = dir.File("missing.so");
  const std::string full = Module("hook_full"), noProcess = Module("hook_noprocess"),
                    noConfigure = Module("hook_noconfigure"),
                    failConfigure = Module("hook_failconfigure");

  // Each case gives the arguments, the expected result and the single error line expected, or
  // none.
  const struct {
    std::vector<std::string> args;
    int result;
    std::string line;  // "" = nothing logged
  } cases[] = {
      {{}, AVERROR(ENOENT), ""},
      {{missing}, -1, missing + ": cannot open shared object file: No such file or directory"},
      {{notAModule}, -1, notAModule + ": file too short"},
      {{noProcess}, AVERROR(ENOENT), "Failed to find Process entrypoint in " + noProcess},
      {{noProcess, "x"}, AVERROR(ENOENT), "Failed to find Process entrypoint in " + noProcess},
      {{noConfigure, "x"}, AVERROR(ENOENT), "Failed to find Configure entrypoint in " + noConfigure},
      {{failConfigure}, AVERROR(EINVAL), "Failed to Configure " + failConfigure},
      {{failConfigure, "x", "y"}, AVERROR(EINVAL), "Failed to Configure " + failConfigure},
      {{noConfigure}, 0, ""},
      {{full}, 0, ""},
      {{full, "a", "b"}, 0, ""},
      {{Module("hook_norelease"), "n"}, 0, ""},
  };
  for (const auto& c : cases) {
    // Labels the case by its module and extra argument count, for example "…/hook_full.so + 2".
    SCOPED_TRACE(c.args.empty() ? "no argument" : c.args[0] + " + " + std::to_string(c.args.size() - 1));
    ClearLog();
    const int before = Length(chain);
    EXPECT_EQ(Add(chain, c.args), c.result);
    // The chain grows by one entry only on success, so failing cases leave its length unchanged.
    EXPECT_EQ(Length(chain), before + (c.result == 0 ? 1 : 0));
    if (c.line.empty()) {
      EXPECT_TRUE(Lines().empty()) << Lines()[0];
    } else {
      EXPECT_EQ(Lines(), std::vector<std::string>{c.line});
      EXPECT_EQ(levels, std::vector<TLogLevel>{llError});
    }
  }
}

TEST_F(FrameHooksTest, ConfigureGetsTheArgumentsAndTheLastIndex)
{
  ModuleProbe probe(Module("hook_full"));
  auto lastConfigure = probe.Get<void (*)(int*, int*)>("TestLastConfigure");
  int argc = 0, index = 0;
  const int before = probe.ConfigureCalls();
  ASSERT_EQ(Add(chain, {Module("hook_full")}), 0);  // a Configure runs even without arguments
  // argc counts the module path too, and index is the last argument's position. Four words give
  // argc 4 and index 3.
  lastConfigure(&argc, &index);
  EXPECT_EQ(argc, 1);
  EXPECT_EQ(index, 0);
  ASSERT_EQ(Add(chain, {Module("hook_full"), "x", "-y", "z"}), 0);
  lastConfigure(&argc, &index);
  EXPECT_EQ(argc, 4);
  EXPECT_EQ(index, 3);
  EXPECT_EQ(probe.ConfigureCalls(), before + 2);
}

TEST_F(FrameHooksTest, ProcessRunsInChainOrderAndReleaseFreesEveryEntry)
{
  ModuleProbe full(Module("hook_full"));
  ModuleProbe noConfigure(Module("hook_noconfigure"));
  ModuleProbe noRelease(Module("hook_norelease"));
  const int configured = full.ConfigureCalls();
  const int fullReleased = full.ReleaseCalls();
  const int bareReleased = noConfigure.ReleaseCalls();

  // The same module twice: loaded once, configured twice, each with its own context.
  ASSERT_EQ(Add(chain, {Module("hook_full"), "a"}), 0);
  ASSERT_EQ(Add(chain, {Module("hook_noconfigure")}), 0);
  ASSERT_EQ(Add(chain, {Module("hook_full"), "b"}), 0);
  ASSERT_EQ(Add(chain, {Module("hook_norelease"), "c"}), 0);
  EXPECT_EQ(full.ConfigureCalls(), configured + 2);
  ASSERT_EQ(Length(chain), 4);
  // Entries stay in add order: full "a", noconfigure, full "b", norelease "c".
  PFrameHookEntry second = chain->next, third = chain->next->next, fourth = third->next;
  // Both hook_full entries share one loaded Process but have separate contexts. An entry without
  // Configure keeps a null context, and hook_norelease leaves Release null.
  EXPECT_EQ(chain->Process, third->Process);
  EXPECT_NE(chain->ctx, third->ctx);
  EXPECT_EQ(second->Configure, nullptr);
  EXPECT_EQ(second->ctx, nullptr);
  EXPECT_NE(second->Release, nullptr);
  EXPECT_EQ(fourth->Release, nullptr);

  TextPicture picture;
  FrameHookProcess(chain, &picture.picture, AV_PIX_FMT_YUV420P, 160, 120, 40000);
  // Each entry appends its tag in chain order, and the unconfigured entry appends "-". A second
  // pass appends the same four again.
  EXPECT_EQ(picture.Text(), "a-bc");
  FrameHookProcess(chain, &picture.picture, AV_PIX_FMT_RGB24, 32, 24, -5);
  EXPECT_EQ(picture.Text(), "a-bca-bc");
  int pixFmt = 0, width = 0, height = 0;
  int64_t pts = 0;
  // Reads what the last entry's Process was last given, which is the second call's format, size
  // and pts.
  noRelease.Get<void (*)(int*, int*, int*, int64_t*)>("TestLastProcess")(&pixFmt, &width, &height,
                                                                         &pts);
  EXPECT_EQ(pixFmt, AV_PIX_FMT_RGB24);
  EXPECT_EQ(width, 32);
  EXPECT_EQ(height, 24);
  EXPECT_EQ(pts, -5);

  FrameHookRelease(chain);
  EXPECT_EQ(chain, nullptr);
  // Release runs once per entry that has one: twice for the two hook_full entries, once for
  // noconfigure, and not at all for norelease.
  EXPECT_EQ(full.ReleaseCalls(), fullReleased + 2);
  EXPECT_EQ(noConfigure.ReleaseCalls(), bareReleased + 1);
  // Processing a null chain leaves the text untouched.
  FrameHookProcess(chain, &picture.picture, AV_PIX_FMT_RGB24, 32, 24, 0);  // empty chain
  EXPECT_EQ(picture.Text(), "a-bca-bc");
}

// Copies of one module under names differing only in case load as two instances, each configured
// once and run in add order, giving "Ul".
TEST_F(FrameHooksTest, ModuleNamesDifferingInCaseAreDifferentModules)
{
  TempDir dir;
  const std::string upper = dir.File("Hook.so"), lower = dir.File("hook.so");
  std::filesystem::copy_file(Module("hook_full"), upper);
  std::filesystem::copy_file(Module("hook_full"), lower);
  ASSERT_EQ(Add(chain, {upper, "U"}), 0);
  ASSERT_EQ(Add(chain, {lower, "l"}), 0);
  ModuleProbe upperProbe(upper), lowerProbe(lower);
  EXPECT_EQ(upperProbe.ConfigureCalls(), 1);
  EXPECT_EQ(lowerProbe.ConfigureCalls(), 1);
  TextPicture picture;
  FrameHookProcess(chain, &picture.picture, AV_PIX_FMT_GRAY8, 1, 1, 0);
  EXPECT_EQ(picture.Text(), "Ul");
}

TEST_F(FrameHooksTest, LeavesPathAndWorkingDirectoryAlone)
{
  const char* path = std::getenv("PATH");
  // PATH may be unset, so it compares as an empty string.
  const std::string pathBefore = path ? path : "";
  const auto folderBefore = std::filesystem::current_path();
  ASSERT_EQ(Add(chain, {Module("hook_full"), "p"}), 0);
  // A failed Configure must leave the environment and working folder unchanged, as a successful
  // add does.
  EXPECT_EQ(Add(chain, {Module("hook_failconfigure")}), AVERROR(EINVAL));
  path = std::getenv("PATH");
  EXPECT_EQ(path ? path : "", pathBefore);
  EXPECT_EQ(std::filesystem::current_path(), folderBefore);
}

TEST_F(FrameHooksTest, ThreadsAddingTheSameModuleAtOnce)
{
  // Aborts the run if the threads have not finished within 60 seconds.
  testing_support::Watchdog watchdog(60, "concurrent hook adds");
  TempDir dir;
  const std::string file = dir.File("shared_hook.so");
  // A fresh copy ensures the first load of this module happens inside the concurrent adds.
  std::filesystem::copy_file(Module("hook_full"), file);
  constexpr int Count = 8;
  PFrameHookEntry chains[Count] = {};
  int results[Count] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < Count; ++i)
    threads.emplace_back([&, i] { results[i] = Add(chains[i], {file, "t"}); });
  for (auto& t : threads)
    t.join();
  ModuleProbe probe(file);
  // All Count adds configured the one shared instance, so its counter reads exactly Count.
  EXPECT_EQ(probe.ConfigureCalls(), Count);
  for (int i = 0; i < Count; ++i) {
    EXPECT_EQ(results[i], 0);
    EXPECT_EQ(Length(chains[i]), 1);
    FrameHookRelease(chains[i]);
  }
  // Releasing the Count single-entry chains calls Release once each.
  EXPECT_EQ(probe.ReleaseCalls(), Count);
}

}  // namespace
