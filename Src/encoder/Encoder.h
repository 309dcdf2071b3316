// The encoder component: an ordered list of conversion tasks, each a
// transcoder with its inputs, one output and their option records; starting
// them on worker threads or one after another, pause, resume and stop; and
// the events that carry progress, hooks, previews and each task's end to the
// application.
//
//   Encoder.cpp        option records, the task, the task list, the
//                      component's operations and scheduling
//   TaskSetup.cpp      a task's set-up steps: its option strings, its
//                      inputs, its output and the join
//   EncoderEvents.cpp  the relays of the tasks' events and the ordered
//                      delivery of terminate notices
//   EncoderLife.cpp    what outlives the component while threads leave
//                      it: a handler may destroy it
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "binding/FFBaseComponent.h"
#include "decoder/Decoder.h"
#include "engine/Transcoder.h"
#include "ffmpeg/FFmpegApi.h"
#include "picture/Bitmap.h"
#include "picture/Picture.h"
#include "platform/Threads.h"

// One input's settings.
struct TInputOptions {
  std::string FileName;  // filled from the name given to AddTask/AddInput when empty
  std::string Options;   // ffmpeg-style options of this input
  std::string Presets;   // key=value lines
  int Tag = 0;
  void* Data = nullptr;
};
using PInputOptions = TInputOptions*;

// The output's settings.
struct TOutputOptions {
  std::string FileName;  // filled from the name given to SetOutput when empty
  std::string Options;
  std::string Presets;
  bool AudioHook = false;
  bool VideoInputHook = false;
  bool VideoOutputHook = false;
  int VideoHookBitsPixel = 24;  // 8, 15, 16, 24 or 32
  bool FrameInputHook = false;
  bool FrameOutputHook = false;
  bool Join = false;  // join every input of the task into this output
  int Tag = 0;
  void* Data = nullptr;
  // What the caller agreed to at the output's name, noted where it agreed
  // (platform::ConsentTo, when the user answered a save dialog): a free
  // name, or the one file to replace. A file there that is not the agreed
  // one, or the agreed one once changed, is kept, and the output is saved
  // beside it. Unset: the caller agrees, at SetOutput, to what the name
  // holds then.
  std::optional<platform::TConsent> Consent;
};
using POutputOptions = TOutputOptions*;

void ResetInputOptions(TInputOptions& options);
void ResetOutputOptions(TOutputOptions& options);

struct TProgressInfo {
  int TaskIndex = 0;
  int FileIndex = 0;  // input read; in join mode the segment written; -1 on the final report
  int FrameNumber = 0;
  int FPS = 0;
  float Quality = 0;
  float BitRate = 0;  // kbit/s
  int64_t CurrentSize = 0;  // bytes
  int64_t CurrentDuration = 0;  // microseconds
  int64_t TotalDuration = 0;  // microseconds; -1 when unknown
};
using PProgressInfo = TProgressInfo*;

struct TTerminateInfo {
  int TaskIndex = 0;  // -1 on the notice that every task has ended
  bool Finished = false;
  bool Exception = false;
  std::string ExceptionMsg;
  // Where the task's output was put: the name it was given, or the free
  // name beside it where another file took that name during the run. Empty
  // when the task put no file there.
  std::string SavedFileName;
};

// The video hooks' record; Update and StopHook go in and out.
struct THookInfo {
  int TaskIndex = 0;
  ::Bitmap* Bitmap = nullptr;
  int FrameNumber = 0;
  int64_t PTS = 0;
  bool Update = true;     // false leaves the picture as it was
  bool StopHook = false;  // true takes this hook off the task
};
using PHookInfo = THookInfo*;

struct TFrameHookInfo {
  int TaskIndex = 0;
  int FrameNumber = 0;
  TAVPicture* Picture = nullptr;  // planes and line sizes; may be changed in place
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  int Width = 0;
  int Height = 0;
  int64_t PTS = 0;
};
using PFrameHookInfo = TFrameHookInfo*;

struct TPreviewInfo {
  int TaskIndex = 0;
  ::Bitmap* Bitmap = nullptr;
  int FrameNumber = 0;
  int64_t PTS = 0;
};

// One conversion task: a transcoder that also owns a decoder component per
// input (to describe it) and the option records it was given.
class TFFmpeg : public TCustomFFmpeg {
 public:
  TFFmpeg();
  ~TFFmpeg() override;

  // Made on demand for an input; owned. Raises the list-index error for an
  // index that is no input.
  TFFDecoder* GetDecoder(int fileIndex);
  // As stored: null when there is none (nothing is made).
  TFFDecoder* Decoder(int fileIndex) const;
  // Reading makes nothing: a slot without a record reads reset, an index
  // beyond the slots raises the list-index error. Writing makes the slots up
  // to its index, no further than the next beyond the files and the slots.
  TInputOptions GetInputOptions(int fileIndex);
  void SetInputOptions(int fileIndex, const TInputOptions& value);
  TOutputOptions GetOutputOptions(int fileIndex);
  void SetOutputOptions(int fileIndex, const TOutputOptions& value);
  // Resets the record in the slot, when there is one.
  void ClearInputOptions(int fileIndex);
  void ClearOutputOptions(int fileIndex);

  int InputCount() const { return Finput_files.Count(); }
  int OutputCount() const { return Foutput_files.Count(); }
  // Null for an index out of range.
  AVFormatContext* InputContext(int index);

  // The steps the encoder runs on a task while it is set up. Virtual so that
  // the task list can be tested without media.
  // Parses one file's option string, then its preset lines.
  virtual void ParseFileOptions(const std::string& options, const std::string& presets);
  // The new input's index, or a negative error with the reason in LastErrMsg.
  virtual int OpenTaskInput(const std::string& fileName);
  // The new output's index, or -1 with the reason in LastErrMsg; with the
  // consent its options record holds.
  virtual int OpenTaskOutput(const std::string& fileName, bool join);
  // 0, or -1 when a further input could not be bound.
  virtual int SetupTaskJoin();
  // Drops what a file's options put into the option context, after that
  // file failed, so that they do not reach the next file.
  void DiscardFileOptions(bool input);

 protected:
  // The clean-up closes the inputs: no decoder may keep pointing at one.
  void DetachInputs() override;

 private:
  friend class TCustomEncoder;
  std::vector<std::unique_ptr<TFFDecoder>> FDecoders;
  std::vector<std::unique_ptr<TInputOptions>> FInputOptions;
  std::vector<std::unique_ptr<TOutputOptions>> FOutputOptions;
  std::atomic<bool> FCounted{false};  // its terminate notice was counted
};

// The task list; it owns its tasks. Index errors raise Exception.
class TFFmpegList {
 public:
  TFFmpegList() = default;
  ~TFFmpegList();
  TFFmpegList(const TFFmpegList&) = delete;
  TFFmpegList& operator=(const TFFmpegList&) = delete;

  int Add(std::unique_ptr<TFFmpeg> task);
  // Frees every task from index 0 up.
  void Clear();
  void Delete(int index);
  void Exchange(int index1, int index2);
  TFFmpeg* Get(int index) const;
  TFFmpeg* operator[](int index) const { return Get(index); }
  int IndexOf(const TCustomFFmpeg* task) const;
  int GetCount() const;
  // Every task in list order (a copy: the list may change meanwhile).
  std::vector<TFFmpeg*> Snapshot() const;
  void PauseAll();
  void ResumeAll();
  void StopAll(bool waitForStop);
  void SetPreview(bool value);
  void SetPreviewBitmap(bool value);
  // Takes the tasks out, so they are freed without the list lock held (a
  // freed task waits for its worker, whose relays look the task up here).
  std::vector<std::unique_ptr<TFFmpeg>> TakeAll();

 private:
  mutable std::mutex FLock;
  std::vector<std::unique_ptr<TFFmpeg>> FList;
};

class TCustomEncoder : public TFFBaseComponent {
 public:
  using TAudioHookEvent = std::function<void(void* sender, int taskIndex, int64_t pts, uint8_t* sample,
                                             int size, int sampleRate, int channels,
                                             AVSampleFormat sampleFormat)>;
  using TVideoHookEvent = std::function<void(void* sender, THookInfo* hookInfo)>;
  using TFrameHookEvent = std::function<void(void* sender, TFrameHookInfo* hookInfo)>;
  using TPreviewBitmapEvent = std::function<void(void* sender, const TPreviewInfo& previewInfo)>;
  using TProgressEvent = std::function<void(void* sender, TProgressInfo* progressInfo)>;
  using TTerminateEvent = std::function<void(void* sender, const TTerminateInfo& terminateInfo)>;

  explicit TCustomEncoder(TComponent* owner = nullptr);
  // Closes (see Close), then frees the rest. A handler of the component may
  // destroy it: see TLife.
  ~TCustomEncoder() override;

  std::string ClassName() const override { return "TCustomEncoder"; }

  // The task list. AddTask, AddInput and SetOutput return a negative value
  // with the reason in LastErrMsg for a file that cannot be opened or options
  // that cannot be parsed; they raise for a bad task index and while working.
  int AddTask(const std::string& fileName, TInputOptions* options = nullptr);
  int AddTask(const std::string& fileName, const std::string& options, const std::string& presets);
  int AddTask(std::iostream* stream, const std::string& privateData, TInputOptions* options);
  int AddTask(std::iostream* stream, const std::string& privateData, const std::string& options,
              const std::string& presets);
  int AddInput(int taskIndex, const std::string& fileName, TInputOptions* options = nullptr);
  int AddInput(int taskIndex, const std::string& fileName, const std::string& options,
               const std::string& presets);
  int AddInput(int taskIndex, std::iostream* stream, const std::string& privateData,
               TInputOptions* options);
  int AddInput(int taskIndex, std::iostream* stream, const std::string& privateData,
               const std::string& options, const std::string& presets);
  int SetOutput(int taskIndex, const std::string& fileName, TOutputOptions* options = nullptr);
  // The hook flags and Join are found as words in options (" -Join ").
  int SetOutput(int taskIndex, const std::string& fileName, const std::string& options,
                const std::string& presets);
  int SetOutput(int taskIndex, std::iostream* stream, const std::string& privateData,
                TOutputOptions* options);
  int SetOutput(int taskIndex, std::iostream* stream, const std::string& privateData,
                const std::string& options, const std::string& presets);
  void ClearTasks();
  void Exchange(int taskIndex1, int taskIndex2);
  void RemoveTask(int taskIndex);
  int GetTaskIndex(const TFFmpeg* task) const;

  // threadCount > 0: at most that many tasks at once, each on a worker, and
  // Start returns at once; otherwise every task runs inside the call.
  void Start(int threadCount);
  void Pause();
  void Resume();
  void Stop(bool waitForStop);

  bool AVLibLoaded() const;
  bool LoadAVLib(const std::string& path);
  // Raises Exception("Cannot UnloadAVLib while working.") while working,
  // and while a run of any component of the process holds the libraries;
  // Exception("Cannot UnloadAVLib while files are open.") while a task of
  // any encoder (this one's too: ClearTasks first) or a decoder's file holds
  // objects made with them.
  void UnloadAVLib();

  TFFDecoder* Decoders(int taskIndex, int fileIndex) const;
  TFFmpeg* FFmpegs(int index) const;
  // A task's FFmpeg contexts, to read only: an input's from the AddTask or
  // AddInput that opened it, the output's from SetOutput, until the task's
  // run has cleaned up (before its terminate notice) or the task is removed
  // or cleared; null outside that time and for an index out of range. While
  // the run goes on its worker uses them: read them before Start or in its
  // events.
  AVFormatContext* InputFiles(int taskIndex, int fileIndex) const;
  TInputOptions InputOptions(int taskIndex, int fileIndex) const;
  AVFormatContext* OutputFiles(int taskIndex, int fileIndex) const;
  TOutputOptions OutputOptions(int taskIndex, int fileIndex) const;
  TFFDecoder* Decoder() const { return FDecoder.get(); }

  std::string LastErrMsg() const;
  int TasksCount() const { return FFFmpegList.GetCount(); }
  bool HaltOnInvalidOption() const { return FHaltOnInvalidOption; }
  void SetHaltOnInvalidOption(bool value) { FHaltOnInvalidOption = value; }
  bool Preview() const { return FPreview; }
  void SetPreview(bool value);
  bool PreviewBitmap() const { return FPreviewBitmap; }
  void SetPreviewBitmap(bool value);
  int ProgressInterval() const { return FProgressInterval; }
  // Milliseconds, at least 100; for tasks started afterwards.
  void SetProgressInterval(int value);
  bool Terminated() const { return FTerminated; }
  TThreadPriority ThreadPriority() const { return FThreadPriority; }
  void SetThreadPriority(TThreadPriority value) { FThreadPriority = value; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool value) { FTriggerEventInMainThread = value; }
  void* UserData() const { return FData; }
  void SetUserData(void* value) { FData = value; }
  bool Working() const { return FWorking; }
  bool Paused() const { return FPaused; }

  // Events. A handler may be changed at any time; a terminate handler is
  // read when its notice is delivered.
  TAudioHookEvent OnAudioHook() const;
  void SetOnAudioHook(TAudioHookEvent handler);
  TBeforeFindStreamInfoEvent OnBeforeFindStreamInfo() const;
  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent handler);
  TPreviewBitmapEvent OnPreviewBitmap() const;
  void SetOnPreviewBitmap(TPreviewBitmapEvent handler);
  TProgressEvent OnProgress() const;
  void SetOnProgress(TProgressEvent handler);
  TTerminateEvent OnTerminate() const;
  void SetOnTerminate(TTerminateEvent handler);
  TVideoHookEvent OnVideoInputHook() const;
  void SetOnVideoInputHook(TVideoHookEvent handler);
  TVideoHookEvent OnVideoOutputHook() const;
  void SetOnVideoOutputHook(TVideoHookEvent handler);
  TFrameHookEvent OnFrameInputHook() const;
  void SetOnFrameInputHook(TFrameHookEvent handler);
  TFrameHookEvent OnFrameOutputHook() const;
  void SetOnFrameOutputHook(TFrameHookEvent handler);

 protected:
  // A new, empty task; tests make scripted ones.
  virtual std::unique_ptr<TFFmpeg> NewTask();
  // Clears the handlers, stops and waits, frees the tasks and ends the
  // notice delivery; from inside a handler it waits for none of them (see
  // TLife), nor for a worker that waits on the caller (a log handler run
  // for it). Harmless to run again. The workers call the virtual relays: the
  // most derived class runs this first in its destructor.
  void Close();

  // Raises Exception("Cannot %s while working.") while working.
  void CheckWorking(const char* operation) const;
  // Runs step; an exception from it becomes -1 with its text in LastErrMsg,
  // once undo has withdrawn what the step left half done. An exception from
  // undo is logged as a warning and dropped: the step's is the one reported.
  template <class Step, class Undo>
  int Guarded(Step step, Undo undo);
  // False when a handler run meanwhile destroyed the component.
  bool StartNextTask();

  // The relays installed on every task (EncoderEvents.cpp).
  void DoAudioHook(void* sender, int64_t pts, uint8_t* sample, int size, int sampleRate, int channels,
                   AVSampleFormat sampleFormat);
  virtual void DoVideoInputHook(void* sender, Bitmap& bitmap, int frameNumber, int64_t pts, bool& update,
                                bool& stopHook);
  virtual void DoVideoOutputHook(void* sender, Bitmap& bitmap, int frameNumber, int64_t pts,
                                 bool& update, bool& stopHook);
  virtual void DoFrameInputHook(void* sender, TAVPicture* picture, AVPixelFormat pixFmt, int frameNumber,
                                int width, int height, int64_t pts);
  virtual void DoFrameOutputHook(void* sender, TAVPicture* picture, AVPixelFormat pixFmt,
                                 int frameNumber, int width, int height, int64_t pts);
  virtual void DoPreviewBitmap(void* sender, Bitmap& bitmap, int frameNumber, int64_t pts);
  virtual void DoProgress(void* sender, int fileIndex, int frameNumber, int fps, float quality,
                          float bitRate, int64_t currentSize, int64_t currentDuration,
                          int64_t totalDuration);
  virtual void DoTerminate(void* sender);
  void DoBeforeFindStreamInfo(void* sender, AVFormatContext* formatContext);

 private:
  // The bodies the input and output relays share: under the event's lock,
  // with the record filled for the handler.
  void RelayVideoHook(const TVideoHookEvent& handler, void* sender, Bitmap& bitmap, int frameNumber,
                      int64_t pts, bool& update, bool& stopHook);
  void RelayFrameHook(const TFrameHookEvent& handler, void* sender, TAVPicture* picture,
                      AVPixelFormat pixFmt, int frameNumber, int width, int height, int64_t pts);

  // A handler may destroy the component (freeing a job's component at its
  // last notice is an ordinary pattern). Each way into its code from a
  // thread of its own or a hand-off (the relays, the notice thread, the main
  // thread's part of a hand-off), and each call of the caller's that may run
  // a handler, is a Frame; handlers, hand-offs and waits that may run one
  // are run Outside it. The destructor marks the component gone and waits
  // until no other thread runs its code. Called inside a frame (from a
  // handler) it waits for no thread: a running task is left to its worker,
  // which frees it at its end, the other tasks stay here until the last
  // frame is left, and the notice thread ends by itself. Back from Outside
  // with false, a thread returns at once, touching nothing of the component.
  // This is what they may still touch: the event locks and records, and
  // the tasks left here.
  // No thread waits on another while it holds an event lock or the
  // scheduling lock, or is inside a frame (which Close waits for): its log
  // lines are queued to the main thread meanwhile, not waited for
  // (TLogHold), and a notice delivered off the main thread waits for the
  // lines queued before it first.
  class TLife {
   public:
    // The calling thread in the component's code, for as long as it lives.
    class Frame {
     public:
      explicit Frame(const std::weak_ptr<TLife>& life);
      ~Frame();
      Frame(const Frame&) = delete;
      Frame& operator=(const Frame&) = delete;
      // False when the component is gone: the caller does nothing.
      explicit operator bool() const { return FEntered; }
      TLife& Life() const { return *FLife; }
      bool Gone() const { return FLife->Gone(); }

     private:
      std::shared_ptr<TLife> FLife;
      bool FEntered = false;
    };

    // Runs call with this thread counted out of the component's code. False
    // when the component went meanwhile; what call raised is then dropped.
    bool Outside(const std::function<void()>& call);
    bool Gone() const;
    // Marks the component gone and waits until no other thread runs its
    // code (serving hand-offs on the main thread). True when this thread is
    // inside one of its frames.
    bool Close();

    platform::RecursiveMutex AudioHookLock;
    platform::RecursiveMutex PreviewLock;
    platform::RecursiveMutex ProgressLock;
    platform::RecursiveMutex VideoHookLock;
    platform::RecursiveMutex FrameHookLock;
    platform::RecursiveMutex FindStreamLock;
    // The record being delivered by each kind, written under its lock.
    void* Sender = nullptr;
    AVFormatContext* FormatContext = nullptr;
    TProgressInfo ProgressInfo;
    TPreviewInfo PreviewInfo;
    THookInfo VideoHookInfo;
    TFrameHookInfo FrameHookInfo;
    std::atomic<int> Stopping{0};  // Stop calls in progress
    // Tasks a destruction from a handler could not free; they go with this.
    std::vector<std::unique_ptr<TCustomFFmpeg>> Orphans;

   private:
    struct Presence {
      uint64_t thread;
      int frames;  // frames of this thread
      int inside;  // frames running the component's code now (not Outside)
    };
    Presence* Find(uint64_t thread);
    bool Enter();
    void Leave();
    mutable std::mutex FLock;
    std::condition_variable FLeft;
    std::vector<Presence> FPresent;
    bool FGone = false;
  };

  // Terminate notices in the order they were raised, delivered one at a
  // time by one delivery thread (handed to the main thread when asked). Its
  // state is shared with that thread, which may outlive the component.
  class TNoticeQueue {
    struct State;

   public:
    TNoticeQueue(TCustomEncoder& owner, const std::shared_ptr<TLife>& life);
    ~TNoticeQueue() { Shutdown(); }
    void Push(const TTerminateInfo& info);
    // Nothing queued, nothing being delivered.
    bool Idle();
    // A notice delivered by the caller itself: the queue waits while one
    // lives. It may outlive the component.
    class TDirect {
     public:
      explicit TDirect(TNoticeQueue& queue);
      TDirect(TDirect&& other) noexcept = default;
      ~TDirect();

     private:
      std::shared_ptr<State> FState;
    };
    // Drops what is still queued and joins the delivery thread.
    void Shutdown();
    // Drops what is still queued and leaves the delivery thread to end by
    // itself: the caller may be running on it, or it may wait on the caller.
    void Abandon();

   private:
    static void Run(const std::shared_ptr<State>& state);
    std::shared_ptr<State> FState;
  };

  // The relay of a task's event: the member, run as a frame of this
  // component; nothing once it is gone.
  template <class... Args>
  std::function<void(Args...)> Relay(void (TCustomEncoder::*member)(Args...));
  // Under an event lock (waited for outside the component's code: its
  // holder may be in a handler that frees it), runs body, which runs the
  // handler Outside. False when the component went meanwhile.
  bool UnderEventLock(platform::RecursiveMutex& lock, const std::function<bool(TLife&)>& body);
  // Runs call on the main thread as a frame of this component, this thread
  // counted outside it meanwhile. False when the component went meanwhile.
  bool InMainThread(const std::function<void(TLife&)>& call);

  void SetLastErrMsg(const std::string& msg);
  TFFmpeg* Task(int index) const;  // raises the list-index error
  void InstallHooks(TFFmpeg& task, const TOutputOptions& options);
  // Opens fileName as the task's next input with its options: the input's
  // index, or negative with the reason in LastErrMsg.
  int OpenInputOf(TFFmpeg& task, const std::string& fileName, TInputOptions* options);
  int TaskIndexOf(void* sender) const;
  // Takes FTerminateLock; on the main thread it keeps serving hand-offs
  // while it waits (a worker holding the lock may wait for the main thread).
  // Without the lock when a handler run meanwhile destroyed the component:
  // the caller, inside a frame, then returns at once.
  std::unique_lock<platform::RecursiveMutex> LockScheduling();
  // Marks the run ended; the final notice follows. Under FTerminateLock.
  bool EndRun();
  // Calls the terminate handler of the moment (on the main thread when
  // asked); its failure is logged, never passed on.
  void DeliverTerminate(const TTerminateInfo& info);
  void DeliverDirect(const TTerminateInfo& info, TNoticeQueue::TDirect direct);
  // Off the main thread: the handler, once the lines queued before it ran.
  void CallTerminateHandler(const TTerminateEvent& handler, const TTerminateInfo& info);
  static TTerminateInfo FinalNotice();
  // Event locks the calling thread holds while it runs a handler.
  static int& HeldEventLocks();

  // Made first, gone last: the notice queue and the relays refer to it.
  const std::shared_ptr<TLife> FLife = std::make_shared<TLife>();
  mutable std::mutex FTextLock;
  std::string FLastErrMsg;
  void* FData = nullptr;
  std::atomic<bool> FHaltOnInvalidOption{true};
  std::atomic<bool> FPreview{false};
  std::atomic<bool> FPreviewBitmap{false};
  std::atomic<int> FProgressInterval{500};
  std::atomic<TThreadPriority> FThreadPriority{tpNormal};
  std::atomic<bool> FTriggerEventInMainThread{true};

  mutable std::mutex FHandlerLock;  // guards the nine handlers
  TAudioHookEvent FOnAudioHook;
  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;
  TVideoHookEvent FOnInputVideoHook;
  TVideoHookEvent FOnOutputVideoHook;
  TPreviewBitmapEvent FOnPreviewBitmap;
  TProgressEvent FOnProgress;
  TTerminateEvent FOnTerminate;
  TFrameHookEvent FOnInputFrameHook;
  TFrameHookEvent FOnOutputFrameHook;

  // One lock per event kind (the others are the TLife's). FTerminateLock is
  // also the scheduling lock: the counters, the current-task index and the
  // run flags change under it. No handler runs under it; it is taken inside
  // a frame only, so nothing waits on the main thread for a line meanwhile.
  platform::RecursiveMutex FTerminateLock;

  std::unique_ptr<TFFDecoder> FDecoder;
  TFFmpegList FFFmpegList;

  int FCompleteTasks = 0;
  int FCurrentTask = -1;
  int FPendingTasks = 0;
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FThreadMode{false};
  std::atomic<bool> FWorking{false};
  std::atomic<bool> FPaused{false};
  // A sequential run: the thread inside Start, and the final notice it
  // delivers once the last task has returned.
  std::atomic<uint64_t> FStartThread{0};
  bool FFinalDue = false;

  TNoticeQueue FNotices{*this, FLife};
};

// The component as applications use it.
class TFFEncoder : public TCustomEncoder {
 public:
  using TCustomEncoder::TCustomEncoder;
  ~TFFEncoder() override { Close(); }
  std::string ClassName() const override { return "TFFEncoder"; }
};
