// Life cycle of a task: construction, start, the worker, stop and pause, the
// I/O interrupt callbacks with their time-outs, the open-codec registry, the
// post hooks and the clean-up.
#include "engine/Transcoder.h"

#include <algorithm>
#include <cstdarg>
#include <string_view>
#include <vector>

#include "binding/FFLoader.h"
#include "binding/MyUtils.h"
#include "engine/OutputFileRecord.h"
#include "engine/Previewer.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "platform/MainThread.h"
#include "platform/Platform.h"

namespace {

void RequireLibraries()
{
  Require(GlobalLoader().Loaded(AllLibraries), "Assertion failure");
}

// The libraries' monotonic clock; the same clock read directly when they are
// gone (a task may be stopped and freed after an unload).
int64_t Now()
{
  return av::av_gettime_relative ? av::av_gettime_relative() : platform::MonotonicMicroseconds();
}

int NiceOf(TThreadPriority priority)
{
  switch (priority) {
    case tpIdle: return 19;
    case tpLowest: return 10;
    case tpLower: return 5;
    case tpNormal: return 0;
    case tpHigher: return -5;
    case tpHighest: return -10;
    case tpTimeCritical: return -20;
  }
  return 0;
}

// On the main thread the wait keeps serving hand-offs, so a worker that
// waits for the main thread can finish. The event is held: a handler run
// meanwhile may free the task.
void WaitFor(std::shared_ptr<platform::Event> event)
{
  if (platform::HasMainThread() && platform::IsMainThread())
    platform::WaitDraining([&event] { return event->IsSet(); });
  else
    event->Wait();
}

template <typename T>
void Register(std::list<T*>& list, T* stream)
{
  std::lock_guard<platform::RecursiveMutex> guard(OpenCodecLock());
  list.push_front(stream);
}

template <typename T>
void Unregister(std::list<T*>& list, T* stream)
{
  std::lock_guard<platform::RecursiveMutex> guard(OpenCodecLock());
  auto it = std::find(list.begin(), list.end(), stream);
  if (it != list.end())
    list.erase(it);
}

}  // namespace

// Made on first use and never destroyed, so a late thread still finds them.
platform::RecursiveMutex& PostHookLock()
{
  static auto* lock = new platform::RecursiveMutex;
  return *lock;
}

platform::RecursiveMutex& OpenCodecLock()
{
  static auto* lock = new platform::RecursiveMutex;
  return *lock;
}

struct TCustomFFmpeg::TWorkerEnd {
  std::mutex lock;
  bool ended = false;
  std::unique_ptr<TCustomFFmpeg> orphan;
};

TPostHookContext::TPostHookContext() = default;
TPostHookContext::~TPostHookContext() = default;

TCustomFFmpeg::TCustomFFmpeg()
    : FStopEvent(std::make_shared<platform::Event>(true, true)),
      FTermEvent(std::make_shared<platform::Event>(true, true)),
      FWorkerEnd(std::make_shared<TWorkerEnd>())
{
  FInputVideoHook = std::make_unique<TFormatConverter>();
  FOutputVideoHook.Converter = std::make_unique<TFormatConverter>();
  FReadCallback = {ReadInterruptCallback, this};
  FWriteCallback = {WriteInterruptCallback, this};
  ResetDefaults();
}

TCustomFFmpeg::~TCustomFFmpeg()
{
  if (const std::shared_ptr<TLibraryHold> hold = FLibraryHold.lock())
    hold->Disarm();
  try {
    StopAndJoin();
    Cleanup();
  } catch (const std::exception& e) {
    // Nothing can be closed without the libraries; say so rather than throw.
    try {
      GlobalLogger()->Log(this, llError, e.what());
    } catch (...) {
    }
  }
}

void TCustomFFmpeg::StopAndJoin()
{
  Stop(true);
  // The worker may still hand a last log line to the main thread after its
  // notice: wait for its very end while serving hand-offs, then join it.
  if (FThread && FThread->Started() && !FThread->IsCurrent())
    WaitFor(FStopEvent);
  FThread.reset();
  if (FTermThread && !FTermThread->IsCurrent())
    WaitFor(FTermEvent);
  FTermThread.reset();
}

void TCustomFFmpeg::ResetDefaults()
{
  RequireLibraries();
  ResetOptionsContext(optctx, false);

  Fframe_bits_per_raw_sample = 0;
  Fvideo_discard = 0;
  Fsame_quant = 0;
  Fdo_deinterlace = 0;
  Fintra_dc_precision = 8;
  Floop_input = 0;
  Floop_output = -1;
  Fqp_hist = 0;
  Fintra_only = 0;
  Fvideo_codec_name.clear();
  Faudio_codec_name.clear();
  Fsubtitle_codec_name.clear();
  Ffile_overwrite = 0;
  Fno_file_overwrite = 0;
  Fdo_hex_dump = 0;
  Fdo_pkt_dump = 0;
  Fdo_psnr = 0;
  Fdo_pass = 0;
  Fpass_logfilename_prefix.clear();
  Fvideo_sync_method = -1;
  Faudio_sync_method = 0;
  Faudio_drift_threshold = 0.1f;
  Fcopy_ts = 0;
  Fcopy_tb = -1;
  Fopt_shortest = 0;
  Fvstats_filename.clear();
  Fvstats_file.reset();
  Faudio_volume = 256;
  Fexit_on_error = 0;
  Fusing_stdin = 0;
  Frun_as_daemon = 0;
  Fvideo_size = 0;
  Faudio_size = 0;
  Fextra_size = 0;
  Fnb_frames_dup = 0;
  Fnb_frames_drop = 0;
  Finput_sync = 0;
  Fdts_delta_threshold = 10.0f;
  Fprint_stats = 1;
  std::fill(std::begin(Fqp_histogram), std::end(Fqp_histogram), 0);

  Fusing_vhook = false;
  FShowDupOrDrop = false;
  FrameHookRelease(FFirstHook);
  ResetPostHookContext(FOutputVideoHook);
  {
    std::lock_guard<platform::RecursiveMutex> guard(PostHookLock());
    FPostHooks = TPostHooks();
    FPostHooksChanged = false;
  }
  FJoinMode = false;
  Fnb_output_streams_join = 0;
  FConverting = false;
  FBroken = false;
  FFinished = false;
  FTerminated = false;
  FFatalException = false;
  {
    std::lock_guard<std::mutex> guard(FTextLock);
    FFatalMessage.clear();
    FLastErrMsg.clear();
    FSavedFileName.clear();
  }
  FInputDuration = -1;
  FOutputDuration = -1;
  FLastRead = INT64_MAX;
  FLastWrite = INT64_MAX;
  FStopTime = INT64_MAX;
}

std::string TCustomFFmpeg::FatalMessage() const
{
  std::lock_guard<std::mutex> guard(FTextLock);
  return FFatalMessage;
}

std::string TCustomFFmpeg::LastErrMsg() const
{
  std::lock_guard<std::mutex> guard(FTextLock);
  return FLastErrMsg;
}

std::string TCustomFFmpeg::SavedFileName() const
{
  std::lock_guard<std::mutex> guard(FTextLock);
  return FSavedFileName;
}

void TCustomFFmpeg::SetSavedFileName(const std::string& name)
{
  std::lock_guard<std::mutex> guard(FTextLock);
  FSavedFileName = name;
}

void TCustomFFmpeg::SetFatal(const std::string& msg)
{
  {
    std::lock_guard<std::mutex> guard(FTextLock);
    FFatalMessage = msg;
  }
  FFatalException = true;
}

void TCustomFFmpeg::WithSubject(std::string subject, const std::function<void()>& step)
{
  // The errors told meanwhile say what they are about.
  std::string saved = std::exchange(FRaiseSubject, std::move(subject));
  try {
    Raising(step);
  } catch (...) {
    FRaiseSubject = std::move(saved);
    throw;
  }
  FRaiseSubject = std::move(saved);
}

int TCustomFFmpeg::Reporting(const std::function<int()>& step)
{
  try {
    return step();
  } catch (const FFmpegException& e) {
    if (e.Told() || e.Code() >= 0)
      throw;
    SetLastErrMsg(e.what());
    return e.Code();
  }
}

FFmpegException TCustomFFmpeg::Tell(const std::string& msg, int code, bool logged)
{
  const std::string text = FRaiseSubject + msg;
  {
    std::lock_guard<std::mutex> guard(FTextLock);
    FLastErrMsg = text;
  }
  if (!logged)
    GlobalLogger()->Log(this, llFatal, text);
  return FFmpegException::Told(text, code);
}

void TCustomFFmpeg::RaiseError(const std::string& msg)
{
  throw Tell(msg);
}

void TCustomFFmpeg::RaiseLoggedError(const std::string& msg)
{
  throw Tell(msg, 0, true);
}

void TCustomFFmpeg::RaiseErrorFmt(const char* format, ...)
{
  va_list args;
  va_start(args, format);
  std::string msg = FormatV(format, args);
  va_end(args);
  RaiseError(msg);
}

TInputFile& TCustomFFmpeg::AddInputFile()
{
  if (FJoinMode)
    RaiseError("Cannot add an input after the join output was set: it would have no segment. "
               "Add every input before setting the output.");
  return Finput_files.Add();
}

platform::Thread* TCustomFFmpeg::StartConvert(bool useThread, TThreadPriority priority)
{
  // A task runs once: its stop flag is as its construction left it, or as a
  // stop that came since its claim set it.
  int unclaimed = clNone;
  if (FTerminated || !FClaim.compare_exchange_strong(unclaimed, clStarted))
    return nullptr;

  try {
    if (Foutput_files.Count() <= 0) {
      Cleanup();
      throw FFmpegException("At least one output file must be specified");
    }
    if (Finput_files.Count() <= 0) {
      Cleanup();
      throw FFmpegException("At least one input file must be specified");
    }
  } catch (const Exception& e) {
    SetFatal(e.what());
    GlobalLogger()->Log(this, llQuiet, e.what());
    DoTerminate();
    return nullptr;
  }

  FConverting = true;
  FFinished = false;
  FTerminated = false;

  if (!useThread) {
    const auto hold = std::make_shared<TLibraryHold>([this] { Stop(false); }, platform::CurrentThreadId());
    FLibraryHold = hold;
    DoConvert();
    return nullptr;
  }

  // Reset before the worker exists, so a stop or a destruction that comes
  // before the worker ran still waits for it.
  FStopEvent->Reset();
  const int nice = NiceOf(priority);
  auto hold = std::make_shared<TLibraryHold>([this] { Stop(false); }, 0);
  FLibraryHold = hold;
  FThread = std::make_unique<platform::Thread>([this, stopEvent = FStopEvent, end = FWorkerEnd, hold, nice]() mutable {
    hold->SetThread(platform::CurrentThreadId());
    FWorkerThreadId = platform::CurrentThreadId();
    if (nice != 0)
      platform::SetCurrentThreadNice(nice);
    try {
      DoConvert();
    } catch (...) {
      // DoConvert records its own failures; nothing may end the process.
    }
    // The task may be gone from here on (its notice handler may free it).
    std::unique_ptr<TCustomFFmpeg> orphan;
    {
      std::lock_guard<std::mutex> guard(end->lock);
      end->ended = true;
      orphan = std::move(end->orphan);
    }
    stopEvent->Set();
    // A task its owner left to this worker goes here, while the libraries
    // are still held for its clean-up.
    orphan.reset();
    hold.reset();
  });
  FThreadActive = true;
  return FThread.get();
}

template <typename Step>
void TCustomFFmpeg::RunStep(Step step)
{
  std::string msg;
  try {
    step();
    return;
  } catch (const std::exception& e) {
    msg = e.what();
  } catch (...) {
    msg = "Unknown exception";
  }
  SetFatal(msg);
  try {
    GlobalLogger()->Log(this, llQuiet, msg);
  } catch (...) {
    // A failing log handler must not end the conversion body.
  }
}

void TCustomFFmpeg::DoConvert()
{
  FFinished = false;
  SetSavedFileName(std::string());
  FBreaker = std::make_unique<platform::BreakableThread>(
      [this](int writing) { return BreakDue(writing != 0, nullptr); });
  RunStep([this] {
    try {
      Raising([this] { Transcode(); });
    } catch (const std::exception&) {
      // Once a stop was asked the run ends as a stop, whatever step it broke
      // off (an opening, a write given up); the step's text stays in the log.
      if (!FBroken)
        throw;
    }
  });
  RunStep([this] { CloseAllEncoders(FEncoderList); });
  RunStep([this] { CloseAllDecoders(FDecoderList); });
  // The clean-up's removal of an unfinished file is broken off as a write.
  RunStep([this] { Cleanup(); });
  FBreaker.reset();
  RunStep([this] { DoTerminate(); });
  // Reports a repeat count the log still holds; prints nothing itself.
  av::av_log(nullptr, AV_LOG_QUIET, "%s", static_cast<const char*>(nullptr));
}

void TCustomFFmpeg::DoTerminate()
{
  FConverting = false;
  FTerminated = true;
  FThreadActive = false;
  if (FOnTerminate)
    FOnTerminate(this);
}

bool TCustomFFmpeg::IsWorkerThread() const
{
  // By the id the worker noted, not through FThread: a protocol's own thread
  // (async:) calls the interrupt callbacks while FThread may be reset.
  const uint64_t worker = FWorkerThreadId;
  return worker != 0 && worker == platform::CurrentThreadId();
}

void TCustomFFmpeg::Stop(bool waitForStop)
{
  int64_t unset = INT64_MAX;
  FStopTime.compare_exchange_strong(unset, Now());
  FBroken = true;
  FPauseGate.Open();
  if (!FThreadActive || !FThread)
    return;
  if (!FThread->Started())
    FThread->Start();
  if (!waitForStop)
    return;
  // Waiting here would wait for ourselves.
  if (FThread->IsCurrent() || WorkerWaitsOnCaller())
    return;
  WaitFor(FStopEvent);
}

bool TCustomFFmpeg::WorkerWaitsOnCaller() const
{
  if (IsWorkerThread())
    return true;
  const uint64_t worker = FWorkerThreadId;
  return worker != 0 && platform::HasMainThread() && platform::IsMainThread() &&
         platform::MainThreadServing(worker);
}

std::unique_ptr<TCustomFFmpeg> TCustomFFmpeg::ReleaseToWorker(std::unique_ptr<TCustomFFmpeg> task)
{
  task->Stop(false);  // starts a worker not started yet
  if (!task->FThread || !task->FThread->Started())
    return task;
  const std::shared_ptr<TWorkerEnd> end = task->FWorkerEnd;
  {
    std::lock_guard<std::mutex> guard(end->lock);
    if (!end->ended) {
      end->orphan = std::move(task);
      return nullptr;
    }
  }
  task.reset();  // its worker has ended: the join waits for nobody
  return nullptr;
}

void TCustomFFmpeg::StopOrTerminate(bool waitForStop)
{
  int unclaimed = clNone;
  if (FClaim.compare_exchange_strong(unclaimed, clTerminated)) {
    FTermEvent->Reset();
    FTermThread = std::make_unique<platform::Thread>([this, termEvent = FTermEvent] {
      // Its files are let go before its notice, as a run's are.
      try {
        Cleanup();
      } catch (...) {
        // Nothing can be closed without the libraries; the notice still comes.
      }
      try {
        DoTerminate();
      } catch (...) {
        // A notice handler's failure has nobody to go to on this thread.
      }
      termEvent->Set();
    });
    FTermThread->Start();
  } else if (unclaimed == clStarted) {
    if (!FTerminated)
      Stop(waitForStop);
    return;
  }
  if (waitForStop && FTermThread && !FTermThread->IsCurrent())
    WaitFor(FTermEvent);
}

void TCustomFFmpeg::Pause()
{
  if (FThreadActive && FThread && FThread->Started())
    FPauseGate.Close();
}

void TCustomFFmpeg::Resume()
{
  if (!FThreadActive || !FThread)
    return;
  if (!FThread->Started())
    FThread->Start();
  else
    FPauseGate.Open();
}

void TCustomFFmpeg::StartPaused()
{
  if (!FThreadActive || !FThread || FThread->Started())
    return;
  FPauseGate.Close();  // before the worker runs, so it takes no step first
  FThread->Start();
}

void TCustomFFmpeg::PassPauseGate()
{
  if (!IsWorkerThread())
    return;
  const int64_t waited = FPauseGate.Pass();
  if (waited <= 0)
    return;
  FPausedTime += waited;
  // Paused time counts towards no time-out and no stop grace.
  for (std::atomic<int64_t>* stamp : {&FLastRead, &FLastWrite, &FStopTime}) {
    int64_t value = stamp->load();
    while (value != INT64_MAX && !stamp->compare_exchange_weak(value, value + waited)) {
    }
  }
}

void TCustomFFmpeg::PausableSleep(int ms)
{
  PassPauseGate();
  platform::SleepMilliseconds(ms);
}

int64_t TCustomFFmpeg::RunningClock() const
{
  return av::av_gettime_relative() - FPausedTime.load();
}

void TCustomFFmpeg::StampRead()
{
  FLastRead = av::av_gettime_relative();
}

void TCustomFFmpeg::StampWrite()
{
  FLastWrite = av::av_gettime_relative();
}

int TCustomFFmpeg::ReadInterruptCallback(void* opaque)
{
  return static_cast<TCustomFFmpeg*>(opaque)->InterruptCallback(false);
}

int TCustomFFmpeg::WriteInterruptCallback(void* opaque)
{
  return static_cast<TCustomFFmpeg*>(opaque)->InterruptCallback(true);
}

int TCustomFFmpeg::InterruptCallback(bool writing)
{
  PassPauseGate();
  const char* why = nullptr;
  if (!BreakDue(writing, &why))
    return 0;
  GlobalLogger()->Log(this, llInfo, why);
  return 1;
}

bool TCustomFFmpeg::BreakDue(bool writing, const char** why) const
{
  const int64_t now = Now();
  if (FBroken) {
    // A stopped task still drains and writes its trailer: reads stop at
    // once, a write once it has waited the grace since the stop or since it
    // began, whichever is later.
    const int64_t began = FLastWrite.load();
    const int64_t since = began == INT64_MAX ? FStopTime.load() : std::max(began, FStopTime.load());
    if (!writing || now - since > StopWriteGrace) {
      if (why)
        *why = "reading/writing broken";
      return true;
    }
  }
  const int64_t stamp = writing ? FLastWrite.load() : FLastRead.load();
  const int timeout = writing ? FWriteTimeout.load() : FReadTimeout.load();
  if (stamp == INT64_MAX || timeout <= 0 || now - stamp <= int64_t(timeout) * 1000)
    return false;
  if (why)
    *why = writing ? "connecting/writing timeout" : "connecting/reading timeout";
  return true;
}

TCustomFFmpeg::TBlockingCall::TBlockingCall(TCustomFFmpeg& AOwner, bool AWriting, int AFile, const char* AWhat)
    : owner_(AOwner), writing_(AWriting), file_(AFile), what_(AWhat), call_(AOwner.FBreaker.get(), AWriting ? 1 : 0)
{
  if (writing_)
    owner_.StampWrite();
  else
    owner_.StampRead();
}

TCustomFFmpeg::TBlockingCall::~TBlockingCall()
{
  const int64_t held = call_.SinceFirstBreak();
  if (held > HeldCallWarning)
    owner_.LogHeldCall(writing_, file_, what_, held);
}

void TCustomFFmpeg::LogHeldCall(bool writing, int AFile, const char* what, int64_t held)
{
  try {
    std::string name;
    if (writing && AFile >= 0 && AFile < Foutput_files.Count())
      name = OutputFileName(Foutput_files[AFile]);
    else if (!writing && AFile >= 0 && AFile < Finput_files.Count())
      name = InputFileName(AFile);
    GlobalLogger()->LogFmt(this, llWarning,
                           "The system held %s %s file #%d (%s) %.1f s after the %s had it broken off: the run "
                           "waited for it.",
                           what ? what : writing ? "a write to" : "a read of", writing ? "output" : "input", AFile,
                           name.c_str(),
                           double(held) / AV_TIME_BASE, FBroken ? "stop" : "time-out");
  } catch (...) {
    // Said from a destructor: a failing log handler must not end the run here.
  }
}

void RegisterOpenCodec(std::list<TOutputStream*>& list, TOutputStream* stream)
{
  Register(list, stream);
}

void RegisterOpenCodec(std::list<TInputStream*>& list, TInputStream* stream)
{
  Register(list, stream);
}

void UnregisterOpenCodec(std::list<TOutputStream*>& list, TOutputStream* stream)
{
  Unregister(list, stream);
}

void UnregisterOpenCodec(std::list<TInputStream*>& list, TInputStream* stream)
{
  Unregister(list, stream);
}

// Taken out under the lock, freed after it (see OpenCodecLock).
void CloseAllEncoders(std::list<TOutputStream*>& list)
{
  std::vector<TEncoderContextPtr> closing;
  {
    std::lock_guard<platform::RecursiveMutex> guard(OpenCodecLock());
    for (TOutputStream* ost : list) {
      if (ost->encoding_needed && ost->shared)
        closing.push_back(std::move(ost->shared->enc_ctx));
    }
    list.clear();
  }
  closing.clear();
}

void CloseAllDecoders(std::list<TInputStream*>& list)
{
  std::vector<TCodecContextPtr> closing;
  {
    std::lock_guard<platform::RecursiveMutex> guard(OpenCodecLock());
    for (TInputStream* ist : list) {
      if (ist->decoding_needed)
        closing.push_back(std::move(ist->dec_ctx));
    }
    list.clear();
  }
  closing.clear();
}

int TCustomFFmpeg::OpenDecoderCount() const
{
  std::lock_guard<platform::RecursiveMutex> guard(OpenCodecLock());
  return static_cast<int>(FDecoderList.size());
}

void TCustomFFmpeg::SetPostHooks(TPostHooks value)
{
  std::lock_guard<platform::RecursiveMutex> guard(PostHookLock());
  ApplyPostHooks(value);
  FPostHooksChanged = true;
}

void TCustomFFmpeg::ApplyPostHooks(TPostHooks value)
{
  if (value == FPostHooks)
    return;
  // Called under PostHookLock: the window is freed without waiting for the
  // main thread, which may be waiting for the lock.
  if (FPostHooks.Has(phPreview) && !value.Has(phPreview))
    FreeWithoutWaiting(std::move(FOutputVideoHook.Previewer));
  FPostHooks = value;
}

void ResetPostHookContext(TPostHookContext& context)
{
  std::unique_ptr<TPreviewer> previewer;
  {
    std::lock_guard<platform::RecursiveMutex> guard(PostHookLock());
    previewer = std::move(context.Previewer);
    context.preview_last_time = 0;
    context.preview_cur_time = 0;
  }
  // Freed outside the lock: its window goes to the main thread, which may be
  // waiting for the lock itself.
  previewer.reset();
}

void TCustomFFmpeg::SetVideoHookBitsPixel(int value)
{
  FInputVideoHook->SetBitsPixel(value);
  FOutputVideoHook.Converter->SetBitsPixel(value);
}

AVFormatContext* TCustomFFmpeg::GetOutputContext(int index)
{
  if (index < 0 || index >= Foutput_files.Count())
    return nullptr;
  return Foutput_files[index].ctx;
}

void TCustomFFmpeg::Cleanup()
{
  RequireLibraries();
  DetachInputs();
  // No registry entry may outlive the records it points to.
  CloseAllEncoders(FEncoderList);
  CloseAllDecoders(FDecoderList);

  // The records free what they own. Streams go before the files they belong
  // to; an input's own I/O is closed after the input.
  Foutput_streams.Clear();
  Fshared_encoders.Clear();
  Finput_streams.Clear();
  ReleaseOutputFiles();
  Finput_files.Clear();
  ReleaseOptionState();

  FrameHookRelease(FFirstHook);
  ResetPostHookContext(FOutputVideoHook);
  ReleaseOutputPaths();
}

void TCustomFFmpeg::ReleaseOutputFiles()
{
  // A run that did not finish leaves the earlier file as it was. Each file is
  // closed before entry 0 frees the context the segments write through.
  for (int i = 0; i < Foutput_files.Count(); ++i) {
    TOutputFile& of = Foutput_files[i];
    if (of.trailer_due && std::string_view(of.ctx->oformat->name) == "fifo") {
      // Its writer thread would outlive the queue and the file it writes.
      const TBlockingCall ending(*this, true, i, "the end of the writer thread of unfinished");
      of.trailer_due = false;
      av::av_write_trailer(of.ctx);
    }
    const TBlockingCall removing(*this, true, i, "the removal of unfinished");
    DiscardOutputFile(of);
  }
  Foutput_files.Clear();
}

void TCustomFFmpeg::ReleaseOptionState()
{
  Fvstats_file.reset();
  Fvstats_filename.clear();
  // The context's reset makes the option dictionaries anew: free them after it.
  ResetOptionsContext(optctx, false);
  FreeOptions(FOptions);
}
