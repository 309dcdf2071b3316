#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "Base.h"
#include "FFLog.h"
#include "ffmpeg/AVUtilStubs.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"
#include "platform/Threads.h"
#include "support/TestSupport.h"

namespace {

// A media-library context: its first field points to its class.
struct FakeContext {
  const AVClass* cls;
};
const char* FakeName(void*) { return "Fake"; }
AVClass MakeFakeClass()
{
  AVClass c{};
  c.class_name = "Fake";
  c.item_name = FakeName;
  c.version = LIBAVUTIL_VERSION_INT;
  return c;
}
const AVClass FakeClass = MakeFakeClass();

struct Event {
  void* sender;
  uint64_t thread;
  TLogLevel level;
  std::string msg;
};

class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(testing_support::LoadMediaLibraries());
    logger = new TFFLogger;
    logger->SetOnLog([this](void* sender, uint64_t thread, TLogLevel level, const std::string& msg) {
      std::lock_guard<std::mutex> guard(lock);
      events.push_back({sender, thread, level, msg});
    });
    // Leave no repeat state from earlier tests behind.
    av::av_log(nullptr, AV_LOG_QUIET, "%s", "");
    events.clear();
  }
  void TearDown() override { delete logger; }

  std::vector<std::string> Messages()
  {
    std::lock_guard<std::mutex> guard(lock);
    std::vector<std::string> texts;
    for (auto& e : events)
      texts.push_back(e.msg);
    return texts;
  }

  TFFLogger* logger = nullptr;
  std::mutex lock;
  std::vector<Event> events;
  FakeContext context{&FakeClass};
};

std::string Prefix(const void* context)
{
  char text[64];
  snprintf(text, sizeof text, "[Fake @ %p]", context);
  return text;
}

TEST_F(LoggerTest, LevelMappings)
{
  EXPECT_EQ(LogLevelToAV(llQuiet), -8);
  EXPECT_EQ(LogLevelToAV(llInfo), 32);
  EXPECT_EQ(LogLevelToAV(llDebug), 48);
  const struct {
    int n;
    TLogLevel level;
  } cases[] = {{-16, llQuiet}, {-8, llQuiet}, {-1, llPanic}, {7, llPanic},
               {31, llWarning}, {32, llInfo}, {99, llDebug}};
  for (const auto& c : cases)
    EXPECT_EQ(AVToLogLevel(c.n), c.level) << c.n;
}

TEST_F(LoggerTest, OptLogLevelTakesWordsAndNumbers)
{
  logger->OptLogLevel("Warning");
  EXPECT_EQ(logger->LogLevel(), llWarning);
  EXPECT_EQ(av::av_log_get_level(), 24);
  logger->OptLogLevel("35");
  EXPECT_EQ(logger->LogLevel(), llInfo);
  logger->OptLogLevel("-8");
  EXPECT_EQ(logger->LogLevel(), llQuiet);
  EXPECT_THROW(logger->OptLogLevel("loud"), EConvertError);
  EXPECT_EQ(logger->LogLevel(), llQuiet);
  logger->SetLogLevel(llDebug);
  EXPECT_EQ(av::av_log_get_level(), 48);
  logger->SetLogLevel(llInfo);
}

TEST_F(LoggerTest, CallbackSequences)
{
  const std::string p = Prefix(&context);
  // Partial lines are joined; the prefix is printed once, with no blank after it.
  av::av_log(&context, AV_LOG_INFO, "abc");
  av::av_log(&context, AV_LOG_INFO, "def\n");
  // A repeated line is folded; two extra copies give a note.
  for (int i = 0; i < 3; ++i)
    av::av_log(nullptr, AV_LOG_INFO, "same\n");
  av::av_log(nullptr, AV_LOG_INFO, "other\n");
  // One extra copy gives no note.
  av::av_log(nullptr, AV_LOG_INFO, "twice\n");
  av::av_log(nullptr, AV_LOG_INFO, "twice\n");
  av::av_log(nullptr, AV_LOG_INFO, "after\n");
  // Above the level: nothing.
  av::av_log(nullptr, AV_LOG_DEBUG, "hidden\n");
  // Two lines in one call, and an empty line.
  av::av_log(nullptr, AV_LOG_INFO, "one\ntwo\n\n");
  EXPECT_EQ(Messages(), (std::vector<std::string>{p + "abcdef", "same",
                                                  "    Last message repeated 2 times", "other",
                                                  "twice", "after", "one", "two", ""}));
}

TEST_F(LoggerTest, QuietEmptyMessageFlushesTheRepeatNote)
{
  for (int i = 0; i < 4; ++i)
    av::av_log(nullptr, AV_LOG_WARNING, "again\n");
  av::av_log(nullptr, AV_LOG_QUIET, "%s", "");
  ASSERT_EQ(Messages(), (std::vector<std::string>{"again", "    Last message repeated 3 times"}));
  EXPECT_EQ(events[1].level, llQuiet);
  EXPECT_EQ(events[0].sender, logger);
}

TEST_F(LoggerTest, LongMessagesAndForeignBytesArriveWhole)
{
  const std::string longText(3000, 'x');
  av::av_log(&context, AV_LOG_INFO, "%s\n", longText.c_str());
  av::av_log(nullptr, AV_LOG_INFO, "caf\xE9\n");
  av::av_log(nullptr, AV_LOG_INFO, "\xE4\xB8\xAD\n");  // valid UTF-8 stays as it is
  ASSERT_EQ(Messages().size(), 3u);
  EXPECT_EQ(Messages()[0], Prefix(&context) + longText);
  EXPECT_EQ(Messages()[1], "caf\xC3\xA9");
  EXPECT_EQ(Messages()[2], "\xE4\xB8\xAD");
}

TEST_F(LoggerTest, LogFiltersByLevelAndKeepsTheSender)
{
  int sender = 0;
  logger->SetLogLevel(llWarning);
  logger->Log(&sender, llInfo, "dropped");
  logger->Log(&sender, llQuiet, "always");
  logger->LogFmt(&sender, llError, "%s %d", "code", 7);
  logger->SetLogLevel(llInfo);
  ASSERT_EQ(Messages(), (std::vector<std::string>{"always", "code 7"}));
  EXPECT_EQ(events[0].sender, &sender);
  EXPECT_EQ(events[0].thread, platform::CurrentThreadId());
}

TEST_F(LoggerTest, SecondLiveLoggerIsRefused)
{
  EXPECT_THROW(TFFLogger second, EAssertionFailed);
  EXPECT_EQ(GlobalLogger(), logger);
}

TEST_F(LoggerTest, WorkerLinesArriveOnTheMainThreadWithTheWorkersId)
{
  testing_support::Watchdog watchdog(30, "worker log");
  platform::RegisterMainThread();
  const uint64_t mainThread = platform::CurrentThreadId();
  uint64_t handlerThread = 0;
  logger->SetOnLog([&](void*, uint64_t thread, TLogLevel, const std::string& msg) {
    handlerThread = platform::CurrentThreadId();
    {
      std::lock_guard<std::mutex> guard(lock);
      events.push_back({nullptr, thread, llInfo, msg});
    }
    // A handler that logs through the libraries itself must not dead-lock.
    if (msg == "from worker")
      av::av_log(nullptr, AV_LOG_INFO, "from handler\n");
  });
  std::atomic<uint64_t> workerThread{0};
  platform::Thread worker([&] {
    workerThread = platform::CurrentThreadId();
    av::av_log(nullptr, AV_LOG_INFO, "from worker\n");
  });
  worker.Start();
  platform::WaitDraining([&] { return worker.Finished(); });
  worker.Join();
  platform::ProcessMessagesNow();
  platform::UnregisterMainThread();

  ASSERT_EQ(Messages(), (std::vector<std::string>{"from worker", "from handler"}));
  EXPECT_EQ(events[0].thread, workerThread.load());
  EXPECT_EQ(handlerThread, mainThread);
}

TEST_F(LoggerTest, LibraryThreadsDoNotWaitForABusyMainThread)
{
  testing_support::Watchdog watchdog(30, "library thread log");
  platform::RegisterMainThread();
  // The main thread blocks on a thread of the libraries' own (not a task
  // thread) without draining; its lines are queued, not waited for.
  std::thread libraryThread([] { av::av_log(nullptr, AV_LOG_INFO, "codec thread\n"); });
  libraryThread.join();
  EXPECT_TRUE(Messages().empty());
  platform::ProcessMessagesNow();
  platform::UnregisterMainThread();
  EXPECT_EQ(Messages(), (std::vector<std::string>{"codec thread"}));
}

// A line a library thread queued for the main thread, whose logger is
// destroyed before the main thread drains the queue: the line is dropped. It
// reaches neither the freed logger nor a new one made meanwhile.
TEST_F(LoggerTest, AQueuedLineNeverReachesADestroyedLogger)
{
  testing_support::Watchdog watchdog(30, "queued line after its logger");
  platform::RegisterMainThread();
  std::thread libraryThread([] { av::av_log(nullptr, AV_LOG_INFO, "late line\n"); });
  libraryThread.join();
  delete logger;
  logger = new TFFLogger;
  std::vector<std::string> later;
  logger->SetOnLog([&](void*, uint64_t, TLogLevel, const std::string& msg) { later.push_back(msg); });
  platform::ProcessMessagesNow();
  platform::UnregisterMainThread();
  EXPECT_TRUE(Messages().empty());
  EXPECT_TRUE(later.empty());
}

// What a library call says about its failure, collected on its thread
// without the contexts' prefixes; warnings and other threads' lines stay out.
TEST_F(LoggerTest, ErrorLinesOfALibraryCallAreCollected)
{
  TLibraryErrorLines said;
  av::av_log(&context, AV_LOG_ERROR, "The size is not valid.\nValid sizes are ");
  av::av_log(&context, AV_LOG_ERROR, "a few.\n");
  av::av_log(&context, AV_LOG_WARNING, "only a warning\n");
  std::thread other([this] { av::av_log(&context, AV_LOG_ERROR, "another thread\n"); });
  other.join();
  EXPECT_EQ(said.Text(), "The size is not valid. Valid sizes are a few.");
}

}  // namespace
