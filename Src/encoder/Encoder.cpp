// The option records, the task, the task list and the component's operations:
// adding tasks, inputs and outputs, starting, pausing and stopping them, and
// the scheduling that starts each task once and counts it once.
#include "encoder/Encoder.h"

#include <algorithm>
#include <cinttypes>
#include <utility>

#include "binding/FFLoader.h"
#include "binding/FFLog.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"

void ResetInputOptions(TInputOptions& options)
{
  options.FileName.clear();
  options.Options.clear();
  options.Presets.clear();
  options.Tag = 0;
  options.Data = nullptr;
}

void ResetOutputOptions(TOutputOptions& options)
{
  options.FileName.clear();
  options.Options.clear();
  options.Presets.clear();
  options.AudioHook = false;
  options.VideoInputHook = false;
  options.VideoOutputHook = false;
  options.VideoHookBitsPixel = 24;
  options.FrameInputHook = false;
  options.FrameOutputHook = false;
  options.Join = false;
  options.Tag = 0;
  options.Data = nullptr;
  options.Consent.reset();
}

namespace {

Exception ListIndexError(int index)
{
  return Exception(Format("List index out of bounds (%d)", index));
}

// A write makes the slots up to its index: no further than the next slot
// beyond the files and the records there are (an absurd index would make
// that many).
template <typename T>
T& Slot(std::vector<std::unique_ptr<T>>& slots, int index, int files, void (*reset)(T&))
{
  if (index < 0 || size_t(index) > std::max(slots.size(), size_t(files)))
    throw ListIndexError(index);
  if (slots.size() <= size_t(index))
    slots.resize(size_t(index) + 1);
  auto& slot = slots[size_t(index)];
  if (!slot) {
    slot = std::make_unique<T>();
    reset(*slot);
  }
  return *slot;
}

// A read makes nothing: beyond the slots it is refused as any index outside
// a list (an absurd one would make that many records).
template <typename T>
T ReadSlot(const std::vector<std::unique_ptr<T>>& slots, int index, void (*reset)(T&))
{
  if (index < 0 || size_t(index) >= slots.size())
    throw ListIndexError(index);
  if (const auto& slot = slots[size_t(index)])
    return *slot;
  T record;
  reset(record);
  return record;
}

// The next slot is made, for the file about to be opened; beyond it there is
// no record to reset, and none is made.
template <typename T>
void ClearSlot(std::vector<std::unique_ptr<T>>& slots, int index, void (*reset)(T&))
{
  if (index < 0 || size_t(index) > slots.size())
    return;
  if (size_t(index) == slots.size())
    slots.emplace_back();
  else if (auto& slot = slots[size_t(index)])
    reset(*slot);
}

// The name under which a stream object is opened. No protocol of that name
// exists, so opening it fails with the libraries' own error.
std::string StreamFileName(const std::iostream* stream, const std::string& privateData)
{
  return Format("stream:%" PRIdPTR ":%s", reinterpret_cast<intptr_t>(stream), privateData.c_str());
}

bool HasWord(const std::string& paddedOptions, const char* word)
{
  return paddedOptions.find(word) != std::string::npos;
}

// Logs why an undo failed; never raises.
void LogFailedUndo(void* sender, const char* reason) noexcept
{
  try {
    GlobalLogger()->LogFmt(sender, llWarning, "Undo after a failed step: %s", reason);
  } catch (...) {
  }
}

}  // namespace

// ---------------------------------------------------------------------------
// The task

TFFmpeg::TFFmpeg() = default;

TFFmpeg::~TFFmpeg()
{
  // The worker calls into this part (the relays, DetachInputs): end it first.
  StopAndJoin();
  FOnAudioHook = nullptr;
  FOnPreviewBitmap = nullptr;
  FOnProgress = nullptr;
  FOnTerminate = nullptr;
  FOnInputVideoHook = nullptr;
  FOnOutputVideoHook = nullptr;
  FDecoders.clear();
  for (auto& options : FInputOptions) {
    if (options)
      ResetInputOptions(*options);
  }
  for (auto& options : FOutputOptions) {
    if (options)
      ResetOutputOptions(*options);
  }
  FInputOptions.clear();
  FOutputOptions.clear();
}

TFFDecoder* TFFmpeg::GetDecoder(int fileIndex)
{
  if (fileIndex < 0 || fileIndex >= InputCount())
    throw ListIndexError(fileIndex);
  if (FDecoders.size() <= size_t(fileIndex))
    FDecoders.resize(size_t(fileIndex) + 1);
  auto& decoder = FDecoders[size_t(fileIndex)];
  if (!decoder)
    decoder = std::make_unique<TFFDecoder>();
  return decoder.get();
}

TFFDecoder* TFFmpeg::Decoder(int fileIndex) const
{
  if (fileIndex < 0 || size_t(fileIndex) >= FDecoders.size())
    return nullptr;
  return FDecoders[size_t(fileIndex)].get();
}

TInputOptions TFFmpeg::GetInputOptions(int fileIndex)
{
  return ReadSlot(FInputOptions, fileIndex, ResetInputOptions);
}

void TFFmpeg::SetInputOptions(int fileIndex, const TInputOptions& value)
{
  Slot(FInputOptions, fileIndex, InputCount(), ResetInputOptions) = value;
}

TOutputOptions TFFmpeg::GetOutputOptions(int fileIndex)
{
  return ReadSlot(FOutputOptions, fileIndex, ResetOutputOptions);
}

void TFFmpeg::SetOutputOptions(int fileIndex, const TOutputOptions& value)
{
  Slot(FOutputOptions, fileIndex, OutputCount(), ResetOutputOptions) = value;
}

void TFFmpeg::ClearInputOptions(int fileIndex)
{
  ClearSlot(FInputOptions, fileIndex, ResetInputOptions);
}

void TFFmpeg::ClearOutputOptions(int fileIndex)
{
  ClearSlot(FOutputOptions, fileIndex, ResetOutputOptions);
}

AVFormatContext* TFFmpeg::InputContext(int index)
{
  if (index < 0 || index >= Finput_files.Count())
    return nullptr;
  return Finput_files[index].ctx.get();
}

void TFFmpeg::DetachInputs()
{
  for (auto& decoder : FDecoders) {
    if (decoder)
      decoder->SetFileHandle(nullptr);
  }
}

void TFFmpeg::DiscardFileOptions(bool input)
{
  ResetOptionsContext(optctx, input);
}

// ---------------------------------------------------------------------------
// The task list

TFFmpegList::~TFFmpegList()
{
  Clear();
}

int TFFmpegList::Add(std::unique_ptr<TFFmpeg> task)
{
  std::lock_guard<std::mutex> guard(FLock);
  FList.push_back(std::move(task));
  return int(FList.size()) - 1;
}

std::vector<std::unique_ptr<TFFmpeg>> TFFmpegList::TakeAll()
{
  std::lock_guard<std::mutex> guard(FLock);
  return std::exchange(FList, {});
}

void TFFmpegList::Clear()
{
  auto tasks = TakeAll();
  for (auto& task : tasks)
    task.reset();
}

void TFFmpegList::Delete(int index)
{
  std::unique_ptr<TFFmpeg> task;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (index < 0 || size_t(index) >= FList.size())
      throw ListIndexError(index);
    task = std::move(FList[size_t(index)]);
    FList.erase(FList.begin() + index);
  }
}

void TFFmpegList::Exchange(int index1, int index2)
{
  std::lock_guard<std::mutex> guard(FLock);
  for (int index : {index1, index2}) {
    if (index < 0 || size_t(index) >= FList.size())
      throw ListIndexError(index);
  }
  std::swap(FList[size_t(index1)], FList[size_t(index2)]);
}

TFFmpeg* TFFmpegList::Get(int index) const
{
  std::lock_guard<std::mutex> guard(FLock);
  if (index < 0 || size_t(index) >= FList.size())
    throw ListIndexError(index);
  return FList[size_t(index)].get();
}

int TFFmpegList::IndexOf(const TCustomFFmpeg* task) const
{
  std::lock_guard<std::mutex> guard(FLock);
  for (size_t i = 0; i < FList.size(); ++i) {
    if (static_cast<const TCustomFFmpeg*>(FList[i].get()) == task)
      return int(i);
  }
  return -1;
}

int TFFmpegList::GetCount() const
{
  std::lock_guard<std::mutex> guard(FLock);
  return int(FList.size());
}

std::vector<TFFmpeg*> TFFmpegList::Snapshot() const
{
  std::lock_guard<std::mutex> guard(FLock);
  std::vector<TFFmpeg*> tasks;
  for (const auto& task : FList)
    tasks.push_back(task.get());
  return tasks;
}

void TFFmpegList::PauseAll()
{
  for (TFFmpeg* task : Snapshot())
    task->Pause();
}

void TFFmpegList::ResumeAll()
{
  for (TFFmpeg* task : Snapshot())
    task->Resume();
}

void TFFmpegList::StopAll(bool waitForStop)
{
  for (TFFmpeg* task : Snapshot())
    task->StopOrTerminate(waitForStop);
}

namespace {

void SetPostHook(TFFmpeg* task, TPostHook hook, bool value)
{
  // Read and written under the lock the worker's post-hook step takes.
  std::lock_guard<platform::RecursiveMutex> guard(PostHookLock());
  const TPostHooks hooks = task->PostHooks();
  task->SetPostHooks(value ? hooks.With(hook) : hooks.Without(hook));
}

}  // namespace

void TFFmpegList::SetPreview(bool value)
{
  for (TFFmpeg* task : Snapshot())
    SetPostHook(task, phPreview, value);
}

void TFFmpegList::SetPreviewBitmap(bool value)
{
  for (TFFmpeg* task : Snapshot())
    SetPostHook(task, phBitmap, value);
}

// ---------------------------------------------------------------------------
// The component

TCustomEncoder::TCustomEncoder(TComponent* owner)
    : TFFBaseComponent(owner), FDecoder(std::make_unique<TFFDecoder>())
{
}

TCustomEncoder::~TCustomEncoder()
{
  Close();
}

void TCustomEncoder::Close()
{
  {
    std::lock_guard<std::mutex> guard(FHandlerLock);
    FOnAudioHook = nullptr;
    FOnBeforeFindStreamInfo = nullptr;
    FOnInputVideoHook = nullptr;
    FOnOutputVideoHook = nullptr;
    FOnPreviewBitmap = nullptr;
    FOnProgress = nullptr;
    FOnTerminate = nullptr;
    FOnInputFrameHook = nullptr;
    FOnOutputFrameHook = nullptr;
  }
  // From here no relay enters, and no other thread runs this code.
  const bool fromHandler = FLife->Close();
  std::vector<std::unique_ptr<TFFmpeg>> tasks = FFFmpegList.TakeAll();
  for (auto& task : tasks)
    task->Stop(false);  // all at once: they end together
  if (!fromHandler) {
    // A handler of another component (the log's) run by a worker, or for it
    // here: that worker frees its task.
    for (auto& task : tasks)
      if (task->WorkerWaitsOnCaller())
        TCustomFFmpeg::ReleaseToWorker(std::move(task));
    tasks.clear();  // each waits for its worker
    FNotices.Shutdown();
    return;
  }
  // The thread running the handler, or one waiting for it, may be any
  // task's worker or the notice thread: none is waited for.
  for (auto& task : tasks) {
    if (std::unique_ptr<TCustomFFmpeg> kept = TCustomFFmpeg::ReleaseToWorker(std::move(task)))
      FLife->Orphans.push_back(std::move(kept));
  }
  FNotices.Abandon();
}

std::unique_ptr<TFFmpeg> TCustomEncoder::NewTask()
{
  return std::make_unique<TFFmpeg>();
}

void TCustomEncoder::CheckWorking(const char* operation) const
{
  if (FWorking)
    throw Exception(Format("Cannot %s while working.", operation));
}

std::string TCustomEncoder::LastErrMsg() const
{
  std::lock_guard<std::mutex> guard(FTextLock);
  return FLastErrMsg;
}

void TCustomEncoder::SetLastErrMsg(const std::string& msg)
{
  std::lock_guard<std::mutex> guard(FTextLock);
  FLastErrMsg = msg;
}

TFFmpeg* TCustomEncoder::Task(int index) const
{
  return FFFmpegList.Get(index);
}

template <class... Args>
std::function<void(Args...)> TCustomEncoder::Relay(void (TCustomEncoder::*member)(Args...))
{
  return [this, life = std::weak_ptr<TLife>(FLife), member](Args... args) {
    if (const TLife::Frame frame(life); frame)
      (this->*member)(std::forward<Args>(args)...);
  };
}

void TCustomEncoder::InstallHooks(TFFmpeg& task, const TOutputOptions& options)
{
  if (options.AudioHook)
    task.FOnAudioHook = Relay(&TCustomEncoder::DoAudioHook);
  if (options.VideoInputHook)
    task.FOnInputVideoHook = Relay(&TCustomEncoder::DoVideoInputHook);
  if (options.VideoOutputHook)
    task.FOnOutputVideoHook = Relay(&TCustomEncoder::DoVideoOutputHook);
  // The option VideoHookBitsPixel, parsed afterwards, overrides this.
  task.SetVideoHookBitsPixel(options.VideoHookBitsPixel);
  if (options.FrameInputHook)
    task.FOnInputFrameHook = Relay(&TCustomEncoder::DoFrameInputHook);
  if (options.FrameOutputHook)
    task.FOnOutputFrameHook = Relay(&TCustomEncoder::DoFrameOutputHook);
}

template <class Step, class Undo>
int TCustomEncoder::Guarded(Step step, Undo undo)
{
  std::string error;
  try {
    return step();
  } catch (const std::exception& e) {
    error = e.what();
  } catch (...) {
    error = "Unknown exception";
  }
  try {
    undo();
  } catch (const std::exception& e) {
    // The step's failure is the one the caller must see, as -1 and its text;
    // the undo's would replace it and escape where -1 is expected. A failed
    // undo may leave some of the failed file's options on the task: logged.
    LogFailedUndo(this, e.what());
  } catch (...) {
    LogFailedUndo(this, "Unknown exception");
  }
  SetLastErrMsg(error);
  return -1;
}

int TCustomEncoder::AddTask(const std::string& fileName, TInputOptions* options)
{
  CheckWorking("AddTask");
  // Its before-probe handler may destroy the component.
  const TLife::Frame frame(FLife);
  return Guarded([&] {
    std::unique_ptr<TFFmpeg> task = NewTask();
    task->FOnBeforeFindStreamInfo = Relay(&TCustomEncoder::DoBeforeFindStreamInfo);
    task->FOnPreviewBitmap = Relay(&TCustomEncoder::DoPreviewBitmap);
    {
      std::lock_guard<platform::RecursiveMutex> guard(PostHookLock());
      TPostHooks hooks = task->PostHooks();
      hooks = FPreview ? hooks.With(phPreview) : hooks.Without(phPreview);
      hooks = FPreviewBitmap ? hooks.With(phBitmap) : hooks.Without(phBitmap);
      task->SetPostHooks(hooks);
    }
    task->HaltOnInvalidOption = FHaltOnInvalidOption;
    const int r = OpenInputOf(*task, fileName, options);
    if (r < 0)
      return r;
    task->FOnProgress = Relay(&TCustomEncoder::DoProgress);
    task->FOnTerminate = Relay(&TCustomEncoder::DoTerminate);
    return FFFmpegList.Add(std::move(task));
  }, [] {});
}

int TCustomEncoder::AddTask(const std::string& fileName, const std::string& options,
                            const std::string& presets)
{
  TInputOptions record;
  record.FileName = fileName;
  record.Options = options;
  record.Presets = presets;
  return AddTask(fileName, &record);
}

int TCustomEncoder::AddTask(std::iostream* stream, const std::string& privateData,
                            TInputOptions* options)
{
  return AddTask(StreamFileName(stream, privateData), options);
}

int TCustomEncoder::AddTask(std::iostream* stream, const std::string& privateData,
                            const std::string& options, const std::string& presets)
{
  return AddTask(StreamFileName(stream, privateData), options, presets);
}

int TCustomEncoder::AddInput(int taskIndex, const std::string& fileName, TInputOptions* options)
{
  CheckWorking("AddInput");
  // Its before-probe handler may destroy the component.
  const TLife::Frame frame(FLife);
  TFFmpeg* task = Task(taskIndex);
  task->HaltOnInvalidOption = FHaltOnInvalidOption;
  const int slot = task->InputCount();
  // The failed file's options must not reach the next file.
  auto forget = [&] {
    if (frame.Gone())
      return;
    task->ClearInputOptions(slot);
    task->DiscardFileOptions(true);
  };
  return Guarded([&] {
    const int r = OpenInputOf(*task, fileName, options);
    if (r < 0)
      forget();
    return r;
  }, forget);
}

// -1 when a handler run meanwhile destroyed the component; the caller then
// returns it at once.
int TCustomEncoder::OpenInputOf(TFFmpeg& task, const std::string& fileName, TInputOptions* options)
{
  const int slot = task.InputCount();
  if (options) {
    if (options->FileName.empty())
      options->FileName = fileName;
    task.SetInputOptions(slot, *options);
    task.ParseFileOptions(options->Options, options->Presets);
  } else {
    task.ClearInputOptions(slot);
  }
  task.FReadTimeout = ReadTimeout();
  task.FWriteTimeout = WriteTimeout();
  int r = -1;
  if (!FLife->Outside([&] { r = task.OpenTaskInput(fileName); }))
    return -1;
  if (r < 0) {
    SetLastErrMsg(task.LastErrMsg());
    return r;
  }
  task.GetDecoder(r)->SetFileHandle(task.InputContext(r));
  return r;
}

int TCustomEncoder::AddInput(int taskIndex, const std::string& fileName, const std::string& options,
                             const std::string& presets)
{
  TInputOptions record;
  record.FileName = fileName;
  record.Options = options;
  record.Presets = presets;
  return AddInput(taskIndex, fileName, &record);
}

int TCustomEncoder::AddInput(int taskIndex, std::iostream* stream, const std::string& privateData,
                             TInputOptions* options)
{
  return AddInput(taskIndex, StreamFileName(stream, privateData), options);
}

int TCustomEncoder::AddInput(int taskIndex, std::iostream* stream, const std::string& privateData,
                             const std::string& options, const std::string& presets)
{
  return AddInput(taskIndex, StreamFileName(stream, privateData), options, presets);
}

int TCustomEncoder::SetOutput(int taskIndex, const std::string& fileName, TOutputOptions* options)
{
  CheckWorking("SetOutput");
  TFFmpeg* task = Task(taskIndex);
  task->HaltOnInvalidOption = FHaltOnInvalidOption;
  const int slot = task->OutputCount();
  return Guarded([&] {
    bool join = false;
    if (options) {
      if (options->FileName.empty())
        options->FileName = fileName;
      task->SetOutputOptions(slot, *options);
      InstallHooks(*task, *options);
      task->ParseFileOptions(options->Options, options->Presets);
      join = options->Join;
    } else {
      task->ClearOutputOptions(slot);
    }
    task->FReadTimeout = ReadTimeout();
    task->FWriteTimeout = WriteTimeout();
    const int r = task->OpenTaskOutput(fileName, join);
    if (r < 0) {
      task->ClearOutputOptions(task->OutputCount());
      task->DiscardFileOptions(false);
      SetLastErrMsg(task->LastErrMsg());
      return r;
    }
    if (!join)
      return r;
    const int joined = task->SetupTaskJoin();
    if (joined < 0)
      SetLastErrMsg(task->LastErrMsg());
    return joined;
  }, [&] {
    task->ClearOutputOptions(slot);
    task->DiscardFileOptions(false);
  });
}

int TCustomEncoder::SetOutput(int taskIndex, const std::string& fileName, const std::string& options,
                              const std::string& presets)
{
  TOutputOptions record;
  record.Options = options;
  record.Presets = presets;
  // The words stay in the text, where the option table takes them as no-ops.
  const std::string padded = " " + options + " ";
  record.AudioHook = HasWord(padded, " -AudioHook ");
  record.VideoInputHook = HasWord(padded, " -VideoInputHook ");
  record.VideoOutputHook = HasWord(padded, " -VideoOutputHook ");
  record.FrameInputHook = HasWord(padded, " -FrameInputHook ");
  record.FrameOutputHook = HasWord(padded, " -FrameOutputHook ");
  record.Join = HasWord(padded, " -Join ");
  return SetOutput(taskIndex, fileName, &record);
}

int TCustomEncoder::SetOutput(int taskIndex, std::iostream* stream, const std::string& privateData,
                              TOutputOptions* options)
{
  return SetOutput(taskIndex, StreamFileName(stream, privateData), options);
}

int TCustomEncoder::SetOutput(int taskIndex, std::iostream* stream, const std::string& privateData,
                              const std::string& options, const std::string& presets)
{
  return SetOutput(taskIndex, StreamFileName(stream, privateData), options, presets);
}

void TCustomEncoder::ClearTasks()
{
  const TLife::Frame frame(FLife);
  std::vector<std::unique_ptr<TFFmpeg>> tasks;
  {
    auto lock = LockScheduling();
    if (!lock)
      return;
    // A stop still walks the tasks, also after the run has ended.
    if ((FWorking && !FTerminated) || FLife->Stopping > 0)
      throw Exception("Cannot ClearTasks while working.");
    tasks = FFFmpegList.TakeAll();
    FCompleteTasks = 0;
    FCurrentTask = -1;
    FPendingTasks = 0;
    FTerminated = false;
    FThreadMode = false;
    FWorking = false;
    FPaused = false;
  }
  SetLastErrMsg("");
  // Freed outside the lock: a task waits for its worker. Nothing of the
  // component is touched from here: a handler run meanwhile may free it.
  for (auto& task : tasks)
    task.reset();
}

void TCustomEncoder::Exchange(int taskIndex1, int taskIndex2)
{
  CheckWorking("Exchange");
  FFFmpegList.Exchange(taskIndex1, taskIndex2);
}

void TCustomEncoder::RemoveTask(int taskIndex)
{
  CheckWorking("RemoveTask");
  if (FLife->Stopping > 0)
    throw Exception("Cannot RemoveTask while working.");
  FFFmpegList.Delete(taskIndex);
}

int TCustomEncoder::GetTaskIndex(const TFFmpeg* task) const
{
  return FFFmpegList.IndexOf(task);
}

std::unique_lock<platform::RecursiveMutex> TCustomEncoder::LockScheduling()
{
  std::unique_lock<platform::RecursiveMutex> lock(FTerminateLock, std::defer_lock);
  if (platform::HasMainThread() && platform::IsMainThread()) {
    TLife& life = *FLife;  // kept by the caller's frame
    while (!lock.try_lock()) {
      int served = 0;
      if (!life.Outside([&served] { served = platform::ProcessMessagesNow(); }))
        return {};
      if (served == 0)
        platform::SleepMilliseconds(1);
    }
  } else {
    lock.lock();
  }
  return lock;
}

bool TCustomEncoder::EndRun()
{
  if (FTerminated)
    return false;
  FTerminated = true;
  return true;
}

void TCustomEncoder::Start(int threadCount)
{
  CheckWorking("StartTask");
  // The handlers of a run on this thread may destroy the component.
  const TLife::Frame frame(FLife);
  const bool threadMode = threadCount > 0;
  bool finalDue = false;
  {
    auto lock = LockScheduling();
    if (!lock)
      return;
    CheckWorking("StartTask");
    FCompleteTasks = 0;
    FCurrentTask = 0;
    FPendingTasks = TasksCount();
    FTerminated = false;
    FThreadMode = threadMode;
    FWorking = true;
    FPaused = false;
    FFinalDue = false;
    // An empty list ends at once, with its final notice.
    if (FPendingTasks == 0)
      finalDue = EndRun();
    if (threadMode) {
      if (finalDue)
        FNotices.Push(FinalNotice());
      for (int n = threadCount; n > 0 && FPendingTasks > 0; --n)
        StartNextTask();
      return;
    }
    FStartThread = platform::CurrentThreadId();
  }

  // One after another on this thread; the notices come directly.
  for (;;) {
    {
      auto lock = LockScheduling();
      if (!lock)
        return;
      if (FPendingTasks <= 0)
        break;
    }
    if (!StartNextTask())
      return;
  }
  std::optional<TNoticeQueue::TDirect> direct;
  {
    auto lock = LockScheduling();
    if (!lock)
      return;
    FStartThread = 0;
    finalDue = finalDue || FFinalDue;
    FFinalDue = false;
    if (finalDue) {
      // Behind notices still queued (a stop's), else here and now.
      if (FNotices.Idle())
        direct.emplace(FNotices);
      else
        FNotices.Push(FinalNotice());
    }
  }
  // The last task has returned: its handler may free the tasks.
  if (direct)
    DeliverDirect(FinalNotice(), std::move(*direct));
}

bool TCustomEncoder::StartNextTask()
{
  auto lock = LockScheduling();
  if (!lock)
    return false;
  if (FPendingTasks <= 0)
    return true;
  --FPendingTasks;
  // Advanced before the start: a task refused at once starts the next one
  // from its notice, which must not find this one again.
  TFFmpeg* task = FFFmpegList.Get(FCurrentTask++);
  task->ReportInterval = int64_t(FProgressInterval) * 1000;
  if (FThreadMode) {
    if (task->StartConvert(true, FThreadPriority)) {
      if (FPaused)
        task->StartPaused();
      else
        task->Resume();
    }
    return true;
  }
  // A stop must be able to take the lock while the task runs here.
  const TThreadPriority priority = FThreadPriority;
  lock.unlock();
  return FLife->Outside([task, priority] { task->StartConvert(false, priority); });
}

void TCustomEncoder::Pause()
{
  const TLife::Frame frame(FLife);
  auto lock = LockScheduling();
  if (lock && FWorking && !FPaused) {
    FFFmpegList.PauseAll();
    FPaused = true;
  }
}

void TCustomEncoder::Resume()
{
  const TLife::Frame frame(FLife);
  auto lock = LockScheduling();
  if (lock && FWorking && FPaused) {
    FFFmpegList.ResumeAll();
    FPaused = false;
  }
}

void TCustomEncoder::Stop(bool waitForStop)
{
  // Its wait serves hand-offs, whose handlers may destroy the component.
  const TLife::Frame frame(FLife);
  struct Stopping {
    std::atomic<int>& count;
    explicit Stopping(std::atomic<int>& c) : count(c) { ++count; }
    ~Stopping() { --count; }
  } stopping(frame.Life().Stopping);

  std::vector<TFFmpeg*> tasks;
  {
    // Under the scheduling lock: a worker starting the next task has
    // either started it (and it is stopped here) or will start nothing.
    auto lock = LockScheduling();
    if (!lock)
      return;
    FPendingTasks = 0;
    if (!FWorking)
      return;
    tasks = FFFmpegList.Snapshot();
    for (TFFmpeg* task : tasks)
      task->StopOrTerminate(false);
  }
  // A handler that holds an event lock must not wait for the other tasks:
  // they may be waiting for that lock.
  if (!waitForStop || HeldEventLocks() > 0)
    return;
  for (TFFmpeg* task : tasks) {
    if (!frame.Life().Outside([task] { task->StopOrTerminate(true); }))
      return;
  }
}

bool TCustomEncoder::AVLibLoaded() const
{
  return GlobalLoader().Loaded(AllLibraries);
}

bool TCustomEncoder::LoadAVLib(const std::string& path)
{
  GlobalLoader().SetLibraryPath(path);
  const bool loaded = GlobalLoader().Load(AllLibraries);
  if (!loaded)
    SetLastErrMsg(GlobalLoader().LastErrMsg());
  return loaded;
}

void TCustomEncoder::UnloadAVLib()
{
  CheckWorking("UnloadAVLib");
  // The loader refuses while a run of another component holds the libraries,
  // or any component (this one's tasks too) holds objects made with them.
  if (!GlobalLoader().Unload(AllLibraries))
    throw Exception(GlobalLoader().UnloadRefusal());
}

TFFDecoder* TCustomEncoder::Decoders(int taskIndex, int fileIndex) const
{
  return Task(taskIndex)->Decoder(fileIndex);
}

TFFmpeg* TCustomEncoder::FFmpegs(int index) const
{
  return Task(index);
}

AVFormatContext* TCustomEncoder::InputFiles(int taskIndex, int fileIndex) const
{
  return Task(taskIndex)->InputContext(fileIndex);
}

TInputOptions TCustomEncoder::InputOptions(int taskIndex, int fileIndex) const
{
  return Task(taskIndex)->GetInputOptions(fileIndex);
}

AVFormatContext* TCustomEncoder::OutputFiles(int taskIndex, int fileIndex) const
{
  return Task(taskIndex)->GetOutputContext(fileIndex);
}

TOutputOptions TCustomEncoder::OutputOptions(int taskIndex, int fileIndex) const
{
  return Task(taskIndex)->GetOutputOptions(fileIndex);
}

void TCustomEncoder::SetPreview(bool value)
{
  FFFmpegList.SetPreview(value);
  FPreview = value;
}

void TCustomEncoder::SetPreviewBitmap(bool value)
{
  FFFmpegList.SetPreviewBitmap(value);
  FPreviewBitmap = value;
}

void TCustomEncoder::SetProgressInterval(int value)
{
  FProgressInterval = value <= 100 ? 100 : value;
}
