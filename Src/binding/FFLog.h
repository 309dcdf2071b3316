// The one process-wide logger: the library's own messages and every line the
// media libraries print, filtered by level and raised as OnLog.
#pragma once

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "binding/FFBaseComponent.h"

enum TLogLevel { llQuiet, llPanic, llFatal, llError, llWarning, llInfo, llVerbose, llDebug };

// llQuiet -8, llPanic 0, ... llDebug 48.
int LogLevelToAV(TLogLevel level);
// n / 8 (toward zero) + 1, clamped to llQuiet..llDebug.
TLogLevel AVToLogLevel(int n);

using TLogEvent =
    std::function<void(void* sender, uint64_t threadId, TLogLevel level, const std::string& msg)>;

struct TLogInfo {
  void* Sender = nullptr;
  uint64_t ThreadID = 0;
  TLogLevel LogLevel = llInfo;
  std::string LogMsg;
};

class TFFLogger : public TFFBaseComponent {
 public:
  // Raises EAssertionFailed when another (not auto-created) logger is alive.
  explicit TFFLogger(TComponent* owner = nullptr);
  ~TFFLogger() override;

  TLogLevel LogLevel() const { return FLogLevel; }
  void SetLogLevel(TLogLevel value);
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool value) { FTriggerEventInMainThread = value; }
  TLogEvent OnLog() const;
  void SetOnLog(TLogEvent handler);

  // Installs the media libraries' log callback and applies LogLevel to them.
  void InstallAVLogCallback();
  void Log(void* sender, TLogLevel level, const std::string& msg);
  void LogFmt(void* sender, TLogLevel level, const char* format, ...)
      __attribute__((format(printf, 4, 5)));
  // Sets LogLevel from "quiet".."debug" (any case) or a number of the
  // libraries' scale; raises EConvertError on other text.
  void OptLogLevel(const std::string& arg);

  std::string ClassName() const override { return "TFFLogger"; }

  // Path of the libraries' finished lines into the logger (no level test).
  void LogFromAV(uint64_t threadId, int level, const std::string& text);
  bool AutoCreated() const { return FAutoCreated; }
  // On a task's thread, returns once the log handler has run (or runs, in a
  // wait of the main thread's) for every line queued to the main thread
  // before the call; other threads never wait on the main thread for
  // lines, and return at once.
  static void AwaitQueuedLines();
  // Called by the loader before libavutil's table is cleared.
  static void AVLibraryUnbound();

 private:
  void Raise(const TLogInfo& info);
  // Runs the handler of the logger with this serial, when it still lives.
  static void Deliver(uint64_t serial, const TLogInfo& info);
  void ApplyLevel();

  bool FAutoCreated = false;
  const uint64_t FSerial;  // tells a later logger at the same address apart
  std::atomic<bool> FTriggerEventInMainThread{true};
  std::atomic<TLogLevel> FLogLevel{llInfo};
  mutable std::mutex FEventLock;  // guards FOnLog
  TLogEvent FOnLog;

  friend TFFLogger* GlobalLogger();
};

// What the calling thread holds that another thread may need: a lock of
// ours, or a place inside a component's code, which the component's end
// waits for. A thread that holds any never waits on the main thread for its
// lines: the main thread, running the line's handler, may wait for that
// other thread (a Stop, a delete), which waits for the hold. Its lines are
// queued instead, in order with its other hand-offs. One per hold.
class TLogHold {
 public:
  TLogHold() { ++Count(); }
  ~TLogHold() { --Count(); }
  TLogHold(const TLogHold&) = delete;
  TLogHold& operator=(const TLogHold&) = delete;
  // The calling thread's holds.
  static int& Count();
};

// While it lives, collects the error lines the media libraries print on the
// thread that made it: the reason a library call gives for its failure,
// which the call's error code alone does not tell.
class TLibraryErrorLines {
 public:
  TLibraryErrorLines();
  ~TLibraryErrorLines();
  TLibraryErrorLines(const TLibraryErrorLines&) = delete;
  TLibraryErrorLines& operator=(const TLibraryErrorLines&) = delete;
  // The lines so far without their context prefixes, joined by blanks; ""
  // when there are none.
  std::string Text() const;
  // text, followed by ": " and the lines when there are any, cut as an
  // option's text is in a message.
  std::string Explain(const std::string& text) const;
  // text, followed by ": " and the lines, or by the code's message
  // (ErrorText) when the libraries said nothing.
  std::string Explain(const std::string& text, int code) const;
  // Called by the log callback on this thread.
  void Add(const std::string& line);

 private:
  std::vector<std::string> FLines;
  TLibraryErrorLines* FOuter;
};

// The global logger; creates one (auto-created) when there is none.
TFFLogger* GlobalLogger();

// The callback installed into libavutil.
extern "C" void AVLogCallback(void* avcl, int level, const char* fmt, va_list vl);
