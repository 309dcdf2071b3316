// The encoder component as the window expects to find it in
// Src/encoder/Encoder.h: declarations only, so that JoinerEngine.cpp is
// compiled against them (target joinerengine_apicheck) until the component
// itself is part of the build. Remove this folder when it is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "decoder/Decoder.h"  // TFFDecoder, attached to each input


// A default-constructed record is the reset one.
struct TInputOptions {
  std::string FileName;
  std::string Options;
  std::string Presets;
  int Tag = 0;
  void* Data = nullptr;
};

struct TOutputOptions {
  std::string FileName;
  std::string Options;
  std::string Presets;
  bool AudioHook = false;
  bool VideoInputHook = false;
  bool VideoOutputHook = false;
  int VideoHookBitsPixel = 24;
  bool FrameInputHook = false;
  bool FrameOutputHook = false;
  bool Join = false;
  int Tag = 0;
  void* Data = nullptr;
};

struct TProgressInfo {
  int TaskIndex;
  int FileIndex;
  int FrameNumber;
  int FPS;
  float Quality;
  float BitRate;
  int64_t CurrentSize;
  int64_t CurrentDuration;
  int64_t TotalDuration;
};

struct TTerminateInfo {
  int TaskIndex;
  bool Finished;
  bool Exception;
  std::string ExceptionMsg;
};

class TFFEncoder {
 public:
  TFFEncoder();
  ~TFFEncoder();

  // Negative with the reason in LastErrMsg; "Cannot %s while working." raised.
  int AddTask(const std::string& file, TInputOptions* opts);
  int AddTask(const std::string& file, const std::string& options, const std::string& presets);
  int AddInput(int task, const std::string& file, TInputOptions* opts);
  int AddInput(int task, const std::string& file, const std::string& options,
               const std::string& presets);
  int SetOutput(int task, const std::string& file, TOutputOptions* opts);
  int SetOutput(int task, const std::string& file, const std::string& options,
                const std::string& presets);
  void ClearTasks();

  void Start(int threads);
  void Pause();
  void Resume();
  void Stop(bool wait);

  bool AVLibLoaded();
  bool LoadAVLib(const std::string& path);
  std::string LastErrMsg();
  int TasksCount();
  bool Working();
  // Borrowed: the task owns it.
  TFFDecoder* Decoders(int task, int file);
  void SetPreview(bool preview);

  // Run on the user-interface thread (events triggered in the main thread).
  void SetOnProgress(std::function<void(void* sender, TProgressInfo* info)> handler);
  void SetOnTerminate(std::function<void(void* sender, const TTerminateInfo& info)> handler);
};
