/*
 * Tests helper functions: file-size text, token splitting, command-line splitting (with a count
 * pass and a fill pass), file sizes and application paths, and base-component defaults. It also
 * tests the main-thread hand-off. Calls made on the registered main thread run at once. Calls from
 * workers run on the main thread, and their exceptions are rethrown in the caller. Posted calls
 * keep their order, and none is lost while drains race the callers. With no registered main
 * thread, calls run directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "binding/FFBaseComponent.h"
#include "binding/MyUtils.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"
#include "support/TestSupport.h"

namespace {

// 1024 stays in bytes and 1025 becomes "1.00 KB", so each unit starts just above 1024 of the one
// below. 1048576 therefore reads "1024.00 KB".
TEST(FormatFileSize, ThresholdsAreExclusive)
{
  const struct {
    int64_t size;
    const char* text;
  } cases[] = {
      {0, "0 Byte"},           {-1, "-1 Byte"},          {1024, "1024 Byte"},
      {1025, "1.00 KB"},       {1048576, "1024.00 KB"},  {1048577, "1.00 MB"},
      {1073741824, "1024.00 MB"}, {1073741825, "1.00 GB"}, {5368709120LL, "5.00 GB"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FormatFileSize(c.size), c.text) << c.size;
  // The second argument is the decimal separator: 1536 is 1.5 KB, written "1,50 KB".
  EXPECT_EQ(FormatFileSize(1536, ','), "1,50 KB");
}

// With true the token and its delimiter are cut from the source, and with false the source is left
// as it was. With no delimiter the whole string is returned, and the source is emptied when true
// is passed.
TEST(FetchToken, SplitsAtTheFirstDelimiter)
{
  std::string source = "a=b";
  EXPECT_EQ(FetchToken(source, "=", true), "a");
  EXPECT_EQ(source, "b");

  source = "abc";
  EXPECT_EQ(FetchToken(source, "=", true), "abc");
  EXPECT_EQ(source, "");

  source = "k=v=w";
  EXPECT_EQ(FetchToken(source, "=", false), "k");
  EXPECT_EQ(source, "k=v=w");
  EXPECT_EQ(FetchToken(source, "=", true), "k");
  EXPECT_EQ(source, "v=w");
}

TEST(SplitCommandLine, FollowsTheQuotingRules)
{
  const struct {
    const char* line;
    std::vector<std::string> words;
  } cases[] = {
      {"-i \"a b.mp4\" -y", {"-i", "a b.mp4", "-y"}},
      {"  \t ", {}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},       // "" inside quotes: one literal quote
      {"a\\\\\"b c\"", {"a\\b c"}},                 // two backslashes, then a toggling quote
      {"a\\\"b", {"a\"b"}},                         // one backslash: a literal quote
      {"c:\\dir\\file.mp4", {"c:\\dir\\file.mp4"}}, // lone backslashes are copied
      {"\"\"", {""}},                               // an empty quoted word
      {"-vf \"movie=w.png [wm]; [in][wm] overlay=0:0 [out]\"",
       {"-vf", "movie=w.png [wm]; [in][wm] overlay=0:0 [out]"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(SplitCommandLine(std::string(c.line)), c.words) << c.line;
}

TEST(SplitCommandLine, CountsIncludeTheClosingEntry)
{
  int numChars = 0, numArgs = 0;
  // Null buffers ask only for counts. numArgs is 4: three words plus the closing null entry.
  // numChars is 14: "-i" and NUL (3), "a b.mp4" and NUL (8), "-y" and NUL (3).
  SplitCommandLine("-i \"a b.mp4\" -y", nullptr, nullptr, numChars, numArgs);
  EXPECT_EQ(numArgs, 4);
  EXPECT_EQ(numChars, 3 + 8 + 3);

  // Every entry starts as a non-null value, so argv[3] being nullptr shows that the fill pass
  // writes the closing entry itself.
  std::vector<char*> argv(size_t(numArgs), reinterpret_cast<char*>(1));
  std::vector<char> args(static_cast<size_t>(numChars));
  int filledChars = 0, filledArgs = 0;
  SplitCommandLine("-i \"a b.mp4\" -y", argv.data(), args.data(), filledChars, filledArgs);
  EXPECT_EQ(filledChars, numChars);
  EXPECT_EQ(filledArgs, numArgs);
  EXPECT_STREQ(argv[1], "a b.mp4");
  EXPECT_EQ(argv[3], nullptr);
}

TEST(Files, SizesAndPaths)
{
  testing_support::TempDir dir;
  EXPECT_EQ(GetFileSizeByName(dir.File("missing")), -1);
  // A directory yields -1, the same as a missing file.
  EXPECT_EQ(GetFileSizeByName(dir.Path()), -1);
  FILE* f = fopen(dir.File("five").c_str(), "wb");
  fwrite("12345", 1, 5, f);
  fclose(f);
  EXPECT_EQ(GetFileSizeByName(dir.File("five")), 5);

  EXPECT_EQ(GetAppPath().back(), '/');
  // The application path ends in a slash, and adding the bare file name to it gives the full
  // application file name back.
  EXPECT_EQ(GetAppPath() + ExtractFileName(GetAppFileName()), GetAppFileName());
}

TEST(BaseComponent, DefaultsWithoutADebugger)
{
  TFFBaseComponent component;
  EXPECT_EQ(component.Version(), "4.5a");
  // The timeouts are 0 when a debugger is attached and 30000 otherwise.
  const int expected = platform::DebuggerAttached() ? 0 : 30000;
  EXPECT_EQ(component.ReadTimeout(), expected);
  EXPECT_EQ(component.WriteTimeout(), expected);
  EXPECT_EQ(SeekFlagsToAV(TSeekFlags{sfBackward, sfAny}), 5);
}

TEST(MainThreadHandOff, RunsOnTheMainThreadAndRethrows)
{
  testing_support::Watchdog watchdog(30, "hand-off");
  // Registering makes this thread the main thread, so the call below runs inline and sees the same
  // thread id.
  platform::RegisterMainThread();
  const std::thread::id mainId = std::this_thread::get_id();

  bool ranDirectly = false;
  CallInMainThread([&] { ranDirectly = std::this_thread::get_id() == mainId; });
  EXPECT_TRUE(ranDirectly);

  std::thread::id ranOn;
  bool caught = false;
  std::atomic<bool> done{false};
  std::thread worker([&] {
    CallInMainThread([&] { ranOn = std::this_thread::get_id(); });
    try {
      // The exception is thrown on the main thread and caught here, in the worker that made the
      // call.
      CallInMainThread([] { throw std::runtime_error("boom"); });
    } catch (const std::runtime_error& e) {
      caught = std::string(e.what()) == "boom";
    }
    done = true;
  });
  // This thread drains handed-off calls until the worker sets done.
  platform::WaitDraining([&] { return done.load(); });
  worker.join();
  platform::UnregisterMainThread();
  EXPECT_EQ(ranOn, mainId);
  EXPECT_TRUE(caught);
}

TEST(MainThreadHandOff, PostedCallsKeepTheirOrder)
{
  platform::RegisterMainThread();
  std::vector<int> order;
  std::thread poster([&] {
    for (int i = 0; i < 5; ++i)
      platform::PostToMainThread([&order, i] { order.push_back(i); });
  });
  poster.join();
  // ProcessMessagesNow returns the number of calls it ran: all five posted calls, in posting
  // order.
  EXPECT_EQ(platform::ProcessMessagesNow(), 5);
  platform::UnregisterMainThread();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST(MainThreadHandOff, EachCallRunsOnceWhileTheMainThreadDrains)
{
  testing_support::Watchdog watchdog(60, "hand-off");
  platform::RegisterMainThread();
  constexpr int Calls = 3000;
  std::atomic<int> posted{0};
  std::atomic<int> called{0};
  std::atomic<bool> done{false};
  std::thread worker([&] {
    for (int i = 0; i < Calls; ++i) {
      platform::PostToMainThread([&posted] { ++posted; });
      CallInMainThread([&called] { ++called; });
    }
    done = true;
  });
  while (!done)
    platform::ProcessMessagesNow();  // no pause: drains race the callers
  worker.join();
  // A final drain after the join runs any calls posted after the last drain in the loop.
  platform::ProcessMessagesNow();
  platform::UnregisterMainThread();
  EXPECT_EQ(posted, Calls);
  EXPECT_EQ(called, Calls);
}

// No thread is registered here, since each test above unregisters, so both calls run at once on
// the worker and ran is 2 before it returns.
TEST(MainThreadHandOff, WithoutAMainThreadCallsRunDirectly)
{
  std::thread worker([] {
    int ran = 0;
    CallInMainThread([&] { ++ran; });
    platform::PostToMainThread([&] { ++ran; });
    EXPECT_EQ(ran, 2);
  });
  worker.join();
}

}  // namespace
