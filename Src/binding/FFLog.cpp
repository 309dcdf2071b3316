#include "binding/FFLog.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <vector>

#include "binding/FFLoader.h"
#include "binding/FFTexts.h"
#include "binding/OptionParser.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/MyUtilStubs.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"
#include "platform/Threads.h"

namespace {

const char* const OnlyOneLogger = "Allow creating only one instance of TFFLogger.";

std::atomic<TFFLogger*> globalLogger{nullptr};
std::mutex globalLock;            // creation of the global logger
// Held while a logger leaves the global slot and while a line handed to the
// main thread looks its logger up, so a line never reaches a freed logger.
std::mutex liveLock;
std::atomic<uint64_t> nextSerial{1};
std::atomic<int> avLevel{32};     // the libraries' level
std::atomic<bool> finalized{false};
// Lines queued to the main thread whose handler has not run yet.
std::atomic<int> queuedLines{0};

// Callback state: the repeat folding is one state for all threads.
std::mutex callbackLock;
std::string lastText;
int repeatCount = 0;
thread_local std::string pendingLine;  // this thread's text not yet ended by a line feed
thread_local TLibraryErrorLines* errorLines = nullptr;  // this thread's innermost collector

int PrintInto(char* buffer, size_t room, const char* format, ...)
{
  va_list args;
  va_start(args, format);
  int n = crt::vsnprintf ? crt::vsnprintf(buffer, room, format, args)
                         : std::vsnprintf(buffer, room, format, args);
  va_end(args);
  return n;
}

int FormatInto(char* buffer, size_t room, const char* format, va_list args)
{
  va_list copy;
  va_copy(copy, args);
  int n = crt::vsnprintf ? crt::vsnprintf(buffer, room, format, copy)
                         : std::vsnprintf(buffer, room, format, copy);
  va_end(copy);
  return n;
}

bool ValidUtf8(const std::string& s)
{
  size_t i = 0;
  const size_t n = s.size();
  while (i < n) {
    const unsigned char c = s[i];
    const int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (extra < 0 || n - i <= size_t(extra))
      return false;
    for (int k = 1; k <= extra; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
        return false;
    i += size_t(extra) + 1;
  }
  return true;
}

// Text from the libraries: UTF-8 when valid, else one character per byte.
std::string DecodeLibraryText(const std::string& bytes)
{
  if (ValidUtf8(bytes))
    return bytes;
  std::string text;
  text.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    if (c < 0x80) {
      text += char(c);
    } else {
      text += char(0xC0 | (c >> 6));
      text += char(0x80 | (c & 0x3F));
    }
  }
  return text;
}

struct LoggerModule {
  ~LoggerModule()
  {
    finalized = true;  // the callback ignores late lines from here on
    TFFLogger* logger = globalLogger.load();
    // A run the exit could not wait for may still log.
    if (logger && logger->AutoCreated() && !GlobalLoader().InUse())
      delete logger;
  }
} loggerModule;

}  // namespace

int LogLevelToAV(TLogLevel level)
{
  return (int(level) - 1) * 8;
}

TLogLevel AVToLogLevel(int n)
{
  return TLogLevel(std::clamp(n / 8 + 1, 0, 7));
}

TFFLogger* GlobalLogger()
{
  if (TFFLogger* logger = globalLogger.load())
    return logger;
  std::lock_guard<std::mutex> guard(globalLock);
  if (TFFLogger* logger = globalLogger.load())
    return logger;
  auto* logger = new TFFLogger(nullptr);
  logger->FAutoCreated = true;
  return logger;
}

TFFLogger::TFFLogger(TComponent* owner) : TFFBaseComponent(owner), FSerial(nextSerial++)
{
  TFFLogger* current = globalLogger.load();
  if (current && current->FAutoCreated) {
    delete current;  // its destructor clears the global slot
    current = globalLogger.load();
  }
  if (current)
    throw EAssertionFailed(OnlyOneLogger);
  FTriggerEventInMainThread = true;
  FLogLevel = AVToLogLevel(avLevel);
  std::lock_guard<std::mutex> guard(liveLock);
  globalLogger = this;
}

TFFLogger::~TFFLogger()
{
  std::lock_guard<std::mutex> guard(liveLock);
  TFFLogger* self = this;
  globalLogger.compare_exchange_strong(self, nullptr);
}

void TFFLogger::SetLogLevel(TLogLevel value)
{
  if (value == FLogLevel)
    return;
  FLogLevel = value;
  ApplyLevel();
}

void TFFLogger::ApplyLevel()
{
  if (av::av_log_set_level) {
    avLevel = LogLevelToAV(FLogLevel);
    av::av_log_set_level(avLevel);
  }
}

TLogEvent TFFLogger::OnLog() const
{
  std::lock_guard<std::mutex> guard(FEventLock);
  return FOnLog;
}

void TFFLogger::SetOnLog(TLogEvent handler)
{
  std::lock_guard<std::mutex> guard(FEventLock);
  FOnLog = std::move(handler);
}

void TFFLogger::InstallAVLogCallback()
{
  Require(av::av_log_set_callback != nullptr, "av_log_set_callback is not bound");
  Require(av::av_log_set_level != nullptr, "av_log_set_level is not bound");
  av::av_log_set_callback(AVLogCallback);
  ApplyLevel();
}

void TFFLogger::AVLibraryUnbound()
{
  if (av::av_log_set_callback && av::av_log_default_callback)
    av::av_log_set_callback(av::av_log_default_callback);
}

void TFFLogger::Log(void* sender, TLogLevel level, const std::string& msg)
{
  if (int(level) > int(FLogLevel.load()) || !OnLog())
    return;
  Raise(TLogInfo{sender, platform::CurrentThreadId(), level, msg});
}

void TFFLogger::LogFmt(void* sender, TLogLevel level, const char* format, ...)
{
  if (int(level) > int(FLogLevel.load()) || !OnLog())
    return;
  va_list args;
  va_start(args, format);
  std::string msg = FormatV(format, args);
  va_end(args);
  Raise(TLogInfo{sender, platform::CurrentThreadId(), level, msg});
}

void TFFLogger::LogFromAV(uint64_t threadId, int level, const std::string& text)
{
  if (!OnLog())
    return;
  Raise(TLogInfo{this, threadId, AVToLogLevel(level), DecodeLibraryText(text)});
}

void TFFLogger::Deliver(uint64_t serial, const TLogInfo& info)
{
  TLogEvent handler;
  {
    std::lock_guard<std::mutex> guard(liveLock);
    // Every live logger is the global one: any other serial is gone.
    TFFLogger* logger = globalLogger.load();
    if (!logger || logger->FSerial != serial)
      return;
    handler = logger->OnLog();
  }
  if (handler)
    handler(info.Sender, info.ThreadID, info.LogLevel, info.LogMsg);
}

void TFFLogger::Raise(const TLogInfo& info)
{
  if (!FTriggerEventInMainThread || platform::IsMainThread()) {
    if (TLogEvent handler = OnLog())
      handler(info.Sender, info.ThreadID, info.LogLevel, info.LogMsg);
    return;
  }
  // The logger may be destroyed before the main thread runs the hand-off:
  // the line looks it up again there.
  auto fire = [serial = FSerial, info] { Deliver(serial, info); };
  if (platform::IsTaskThread() && TLogHold::Count() == 0) {
    platform::CallInMainThread(fire);
    return;
  }
  // The libraries' own worker threads (the main thread may be waiting for
  // them inside a library call) and a thread that holds what another needs:
  // their lines are queued, never waited for.
  ++queuedLines;
  platform::PostToMainThread([fire] {
    // Counted until its handler has run (or raised).
    struct Taken {
      ~Taken() { --queuedLines; }
    } taken;
    fire();
  });
}

void TFFLogger::AwaitQueuedLines()
{
  // The queue keeps its order: once this call has run, so have the lines before it.
  if (queuedLines > 0 && platform::IsTaskThread() && platform::HasMainThread() && !platform::IsMainThread())
    platform::CallInMainThread([] {});
}

int& TLogHold::Count()
{
  static thread_local int count = 0;
  return count;
}

void TFFLogger::OptLogLevel(const std::string& arg)
{
  static const struct {
    const char* word;
    int level;
  } words[] = {{"quiet", -8}, {"panic", 0},  {"fatal", 8},    {"error", 16},
               {"warning", 24}, {"info", 32}, {"verbose", 40}, {"debug", 48}};
  for (const auto& w : words) {
    if (strcasecmp(arg.c_str(), w.word) == 0) {
      SetLogLevel(AVToLogLevel(w.level));
      return;
    }
  }
  char* end = nullptr;
  errno = 0;
  long n = std::strtol(arg.c_str(), &end, 10);
  if (arg.empty() || *end != '\0' || errno == ERANGE || n < INT32_MIN || n > INT32_MAX)
    throw EConvertError(Format("'%s' is not a valid integer value", arg.c_str()));
  SetLogLevel(AVToLogLevel(int(n)));
}

TLibraryErrorLines::TLibraryErrorLines() : FOuter(errorLines)
{
  errorLines = this;
}

TLibraryErrorLines::~TLibraryErrorLines()
{
  errorLines = FOuter;
}

void TLibraryErrorLines::Add(const std::string& line)
{
  // "[parent @ 0x..] [name @ 0x..]text": the addresses mean nothing to a user.
  size_t start = 0;
  while (start < line.size() && line[start] == '[') {
    const size_t close = line.find(']', start);
    if (close == std::string::npos || line.find(" @ ", start) > close)
      break;
    start = line.find_first_not_of(' ', close + 1);
  }
  if (start != std::string::npos && start < line.size())
    FLines.push_back(DecodeLibraryText(line.substr(start)));
}

std::string TLibraryErrorLines::Text() const
{
  std::string text;
  for (const std::string& line : FLines)
    text += (text.empty() ? "" : " ") + line;
  return text;
}

std::string TLibraryErrorLines::Explain(const std::string& text) const
{
  // The words may repeat a huge text of the caller's (a chain, a name): cut.
  const std::string said = Text();
  return said.empty() ? text : text + ": " + Shown(said);
}

std::string TLibraryErrorLines::Explain(const std::string& text, int code) const
{
  return FLines.empty() ? ErrorText(text, code) : Explain(text);
}

extern "C" void AVLogCallback(void* avcl, int level, const char* fmt, va_list vl)
{
  if (finalized)
    return;
  if (level >= 0)
    level &= 0xff;  // colour bits
  if (level > avLevel)
    return;

  std::vector<std::string> lines;
  {
    std::lock_guard<std::mutex> guard(callbackLock);
    constexpr size_t Room = 2048;
    char buffer[Room] = {};
    size_t pos = 0;

    AVClass* avc = avcl ? *static_cast<AVClass**>(avcl) : nullptr;
    if (avc && pendingLine.empty()) {
      if (avc->parent_log_context_offset) {
        void* parent = *reinterpret_cast<void**>(static_cast<char*>(avcl) +
                                                 avc->parent_log_context_offset);
        AVClass* parentClass = parent ? *static_cast<AVClass**>(parent) : nullptr;
        if (parentClass) {
          int n = PrintInto(buffer, Room, "[%s @ %p] ", parentClass->item_name(parent), parent);
          if (n > 0)
            pos = std::min(size_t(n), Room - 1);
        }
      }
      int n = PrintInto(buffer + pos, Room - pos, "[%s @ %p]", avc->item_name(avcl), avcl);
      if (n > 0)
        pos = std::min(pos + size_t(n), Room - 1);
    }

    std::string text(buffer, pos);
    bool emptyMessage = false;
    if (fmt && std::strcmp(fmt, "%s") == 0) {
      va_list peek;
      va_copy(peek, vl);
      const char* arg = va_arg(peek, const char*);
      va_end(peek);
      emptyMessage = !arg || !*arg;
    }
    if (fmt && !emptyMessage) {
      int n = FormatInto(buffer + pos, Room - pos, fmt, vl);
      if (n >= 0 && size_t(n) < Room - pos) {
        text.append(buffer + pos, size_t(n));
      } else if (n >= 0) {
        std::vector<char> heap(size_t(n) + 1);
        n = FormatInto(heap.data(), heap.size(), fmt, vl);
        text.append(heap.data(), size_t(std::max(n, 0)));
      }
    }

    if (!text.empty() && text.back() == '\n' && text == lastText) {
      ++repeatCount;
      return;
    }
    if (repeatCount > 1)
      lines.push_back(Format("    Last message repeated %d times", repeatCount));
    repeatCount = 0;
    lastText = text;

    pendingLine += text;
    size_t feed;
    while ((feed = pendingLine.find('\n')) != std::string::npos) {
      lines.push_back(pendingLine.substr(0, feed));
      if (errorLines && level <= AV_LOG_ERROR)
        errorLines->Add(lines.back());
      pendingLine.erase(0, feed + 1);
    }
  }
  // Delivered after the lock is released: a handler on the main thread may log too.
  if (lines.empty())
    return;
  TFFLogger* logger = GlobalLogger();
  const uint64_t thread = platform::CurrentThreadId();
  for (const std::string& line : lines)
    logger->LogFromAV(thread, level, line);
}
