// The window's hold on the encoder component: the handful of operations the
// join needs, so the window's logic does not depend on how the component is
// built and tests can run the window against an engine of their own.
//
// What opens or looks at files (TasksCount, AddTask, AddInput, FileInfoText,
// SetOutput, ClearTasks, and HasEncoder, LastErrMsg and Working beside them)
// the window calls on its reader thread, one call at a time and never while
// a run goes on; the rest on its own thread, and LastErrMsg there too after
// a call of its own (loading the libraries) or a run's end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ReplacementFile.h"

// A progress report of the running join.
struct TJoinProgress {
  int TaskIndex = 0;
  int FileIndex = 0;  // the segment being written; -1 on the final report
  int FrameNumber = 0;
  int FPS = 0;
  float Quality = 0;
  float BitRate = 0;           // kbit/s
  int64_t CurrentSize = 0;     // bytes
  int64_t CurrentDuration = 0; // microseconds written
  int64_t TotalDuration = 0;   // microseconds expected; -1 when unknown
};

// A task's end, or (TaskIndex -1) the end of all tasks.
struct TJoinTerminate {
  int TaskIndex = 0;
  bool Finished = false;
  bool Exception = false;
  std::string ExceptionMsg;
  // Where the task's output was saved: the name it was given, or the free
  // name beside it where another file took that name meanwhile; empty when
  // none was.
  std::string SavedFileName;
};

using TJoinProgressHandler = std::function<void(const TJoinProgress&)>;
using TJoinTerminateHandler = std::function<void(const TJoinTerminate&)>;

class TJoinEngine {
 public:
  virtual ~TJoinEngine() = default;

  virtual bool LibLoaded() = 0;
  // Loads the media libraries from folder (the system's where a file is missing).
  virtual bool LoadLib(const std::string& folder) = 0;
  virtual std::string LastErrMsg() = 0;
  // Whether the loaded codec library has an encoder of that name.
  virtual bool HasEncoder(const std::string& name) = 0;

  virtual int TasksCount() = 0;
  // Opens file as the first input of a new task; the task index, or negative
  // with the reason in LastErrMsg. Raises "Cannot AddTask while working.".
  virtual int AddTask(const std::string& file) = 0;
  // Opens file as a further input of the task; its input index, or negative.
  virtual int AddInput(int task, const std::string& file) = 0;
  // The information text of an input that was opened.
  virtual std::string FileInfoText(int task, int input) = 0;
  // Opens the task's output with the option string and what the user agreed
  // to at its name, noted where they agreed: the file is replaced only when
  // it is that very file, unchanged; else it is kept and the join saved
  // beside it. Negative on failure.
  virtual int SetOutput(int task, const std::string& file, const std::string& options, bool join,
                        const platform::TConsent& consent) = 0;
  // Raises "Cannot ClearTasks while working." while a started run goes on.
  virtual void ClearTasks() = 0;

  virtual void Start(int threadCount) = 0;
  virtual void Pause() = 0;
  virtual void Resume() = 0;
  // Stops every task; with wait, returns once they have ended.
  virtual void Stop(bool wait) = 0;
  virtual bool Working() = 0;
  // Where a task that has ended saved its output, as its notice says;
  // empty when it saved none or is not there.
  virtual std::string SavedFileName(int task) = 0;
  virtual void SetPreview(bool preview) = 0;

  // Handlers run on the user-interface thread.
  virtual void SetOnProgress(TJoinProgressHandler handler) = 0;
  virtual void SetOnTerminate(TJoinTerminateHandler handler) = 0;
};

// The encoder component behind TJoinEngine.
std::unique_ptr<TJoinEngine> CreateEncoderEngine();
