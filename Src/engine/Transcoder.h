// TCustomFFmpeg, the transcoder: one object holds the whole state of one
// conversion task (its inputs, its output, their streams, codecs and options)
// and runs it, on a worker thread of its own or on the caller's thread. The
// encoder component (encoder/Encoder.h) keeps a list of them as its tasks.
//
// The class declares, in this order, and defines in these files:
//   public     life cycle, worker, stop and pause,     Transcoder.cpp
//              events and time-outs, the error ways
//              option strings and presets               Options.cpp
//              opening inputs, the output, the join     OpenInput.cpp,
//                                                       OpenOutput.cpp
//   protected  the task's state: the converter's option fields, the
//              records (Records.h), codec lists, hooks, join and run flags;
//              then its steps, by stage of the join's road:
//              option handlers                          OptionHandlers.cpp
//              opening an input                         OpenInput.cpp
//              output streams and encoder settings      OutputStreams.cpp
//              opening the output, join segments        OpenOutput.cpp
//              the output file on disk                  OutputFile.cpp
//              video filter graph, format choices       VideoGraph.cpp
//              progress report                          Progress.cpp
//              initialisation of a run                  TranscodeInit.cpp
//              decoding, stream copy, writing           Dispatch.cpp
//              the loop, the join switch, a run's end   TranscodeLoop.cpp
//              the audio and the video path             AudioOut.cpp,
//                                                       VideoOut.cpp
//   private    the worker threads and the error texts   Transcoder.cpp
// Beside the class: TranscoderTypes.h (its exception, events, post hooks,
// locks and the open-codec registry), Records.h (the file and stream
// records), and the plain functions of steps that hold no state:
// StreamOptions.h (the per-stream option lookup, codecs by name),
// OptionValues.h, OutputFileRecord.h, OutputPaths.h, Dispatch.h,
// Progress.h, TranscodeInit.h, VideoGraph.h; each .cpp keeps its own
// others. Previewer.cpp and FrameHooks.cpp hold the preview window and the
// frame-hook modules.
//
// Errors take one of two ways, and every step says which:
//   Reported  the step returns a negative value (an AVERROR code, or -1)
//             and leaves the reason in LastErrMsg (SetLastErrMsg). This is
//             what callers of the component see from AddTask, AddInput and
//             SetOutput, and what every step returns whose caller decides
//             what the failure means (an opening that rolls back, the
//             stages of transcode_init, the steps that end a run).
//   Raised    a failure that ends the run or the opening where it happens
//             throws FFmpegException with its reason. A member raises
//             through RaiseError, which tells it at once: the text, with
//             the subject of WithSubject, stored as LastErrMsg and logged
//             at llFatal. A plain function only throws; the class's
//             boundaries (Raising: the run, the openings, the option
//             strings, WithSubject) tell what is not told yet, once. The
//             worker's body carries it to the terminate notice.
// A plain function under a reported step throws with the code the step
// returns (FFmpegException::Code); the step's Reporting stores the text. An
// output opening ends at its first failure the same way (FailOutput).
// Forms that stay, and why:
//   - Small helpers around a few FFmpeg calls (the graph pieces of
//     VideoGraph.cpp; CopyEncoderSettings, SetCodecOptions and the like in
//     TranscodeInit.cpp) return FFmpeg's negative code, or false where no
//     code says more (CopySubtitleHeader, ReadFileBytes), and say nothing:
//     only their caller knows what was being done, and words the failure
//     one of the two ways above (BuildPieces raises it with the chain).
//   - The option handlers leave their text in the option parser's
//     LastOptionErrMsg and return a negative code. The parser (binding
//     layer, below the engine and its exception) weighs each word's result:
//     with HaltOnInvalidOption false a failing word is passed over and the
//     parse goes on, and its "Failed to set value" line joins the
//     handler's text. ParseOptions and ParsePresets raise that text,
//     without logging it again: its lines were logged where found. A
//     handler whose failure must end the parse in any case raises.
//   - The rotate step (filters/Rotate.h) gives its reason through an
//     out-string and its own LastErrMsg, as the layer below the engine
//     does; the graph steps turn it into FFmpegException.
//   - StartConvert refuses a task without inputs or outputs as its fatal
//     message and terminate notice, not as LastErrMsg.
//   - The output's gate (binding/OutputGate.h) judges each file a muxer
//     opens, inside the library's io_open callback, where nothing may be
//     raised: it fails that opening and keeps the judge's first reason
//     (TOutputGate::refusal), as it keeps, from io_close2, the first file
//     it could not flush or close (failure). The step that called the
//     library words them: MuxerFailureText gives the judge's reason in
//     place of the step's own text (the header, a packet, the trailer),
//     and CloseOutputFile fails the run with either, also where the muxer
//     went on without that file.
//   - DumpAttachment tells a refused attachment (the judge's reason), or
//     one it could not write, in LastErrMsg and the log (llError) while the
//     input's opening succeeds: the attachment is left out, the run goes on.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <initializer_list>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "binding/Base.h"
#include "binding/FFBaseComponent.h"
#include "binding/FFLoader.h"
#include "binding/FFLog.h"
#include "binding/OptionParser.h"
#include "binding/OutputGate.h"
#include "engine/FrameHooks.h"
#include "engine/OptionsContext.h"
#include "engine/Records.h"
#include "engine/TranscoderTypes.h"
#include "ffmpeg/FFmpegApi.h"
#include "ffmpeg/Owners.h"
#include "picture/Bitmap.h"
#include "picture/FormatConverter.h"
#include "picture/Picture.h"
#include "platform/Threads.h"

struct TAudioSyncDecision;

class TCustomFFmpeg {
 public:
  // Raises EAssertionFailed ("Assertion failure") unless every library is loaded.
  TCustomFFmpeg();
  // Stops (waiting for the worker), cleans up and frees.
  virtual ~TCustomFFmpeg();
  TCustomFFmpeg(const TCustomFFmpeg&) = delete;
  TCustomFFmpeg& operator=(const TCustomFFmpeg&) = delete;

  // Starts the conversion. With useThread returns the worker, not yet
  // started (Start it, or call Resume); otherwise runs the whole conversion
  // inside the call and returns null. Null also when refused: a task runs once.
  platform::Thread* StartConvert(bool useThread, TThreadPriority priority = tpNormal);
  // Asks the conversion to break off; with waitForStop returns when the
  // worker's body has ended (not when called on the worker itself, or on the
  // main thread while it serves that worker's hand-off).
  void Stop(bool waitForStop);
  // Stop with waiting, then joins the worker and the terminate thread. The
  // destructor runs it; a subclass whose parts the conversion uses (an
  // overridden Transcode, its event targets) runs it first in its own.
  void StopAndJoin();
  // Stop for a converting task; the terminate notice for one that never ran.
  void StopOrTerminate(bool waitForStop);
  // For an owner that lets go of a task it must not wait for (it runs on
  // the task's worker, or the worker waits on it): asks the task to stop and
  // leaves it to its worker, which frees it once its body has ended. A task
  // whose worker has ended is freed here; one without a worker is given back.
  static std::unique_ptr<TCustomFFmpeg> ReleaseToWorker(std::unique_ptr<TCustomFFmpeg> task);
  // True on its worker, and on the main thread while it serves a hand-off
  // of the worker (a log line's): a wait for the worker would never end.
  bool WorkerWaitsOnCaller() const;
  // The worker waits at its next safe point until Resume.
  void Pause();
  // Reopens the pause gate, or starts a worker that was not started yet.
  void Resume();
  // Starts a worker made by StartConvert with its pause gate closed.
  void StartPaused();

  bool Converting() const { return FConverting; }
  bool Finished() const { return FFinished; }
  bool FatalException() const { return FFatalException; }
  std::string FatalMessage() const;
  std::string LastErrMsg() const;
  // Where the run put its first output, once it ended: the name it was
  // given, or the free name beside it where another file took that name
  // during the run (the log says why). Empty when it put none there.
  std::string SavedFileName() const;
  int64_t OutputDuration() const { return FOutputDuration; }
  bool Terminated() const { return FTerminated; }
  bool Paused() const { return FPauseGate.IsClosed(); }

  // The conversion body: transcode, close what is still open, clean up,
  // terminate; each step under its own handler. A transcode that fails once
  // a stop was asked ends as a stop.
  void DoConvert();
  // The end of a conversion and its notice.
  void DoTerminate();

  // Stores the text as LastErrMsg, logs it at llFatal and raises
  // FFmpegException, told. The text begins with the subject of WithSubject.
  [[noreturn]] void RaiseError(const std::string& msg);
  [[noreturn]] void RaiseErrorFmt(const char* format, ...) __attribute__((format(printf, 2, 3)));
  // RaiseError for a text whose every line was logged where it was found
  // (the option parser's): stored and raised, not logged again.
  [[noreturn]] void RaiseLoggedError(const std::string& msg);
  // A boundary of the class: runs step; an FFmpegException it throws that
  // is not told yet is told as RaiseError tells it (subject, LastErrMsg, the
  // llFatal line) and goes on in its place. The run, the openings, the
  // option strings and WithSubject are such boundaries, so what the encoder
  // component catches from them is told.
  template <class Step>
  decltype(auto) Raising(Step&& step)
  {
    try {
      return step();
    } catch (const FFmpegException& e) {
      if (e.Told())
        throw;
      throw Tell(e.what(), e.Code());
    }
  }
  // Runs step as a boundary whose errors say what they are about
  // ("input #2 'c.mkv': "), told ones and those of the plain functions alike.
  void WithSubject(std::string subject, const std::function<void()>& step);
  // A step that reports by result over plain functions: step's result, or
  // the code of an FFmpegException with one (not told), its text stored as
  // LastErrMsg. Other exceptions pass.
  int Reporting(const std::function<int()>& step);
  // The input's file name as the user gave it.
  std::string InputFileName(int AIndex) const;

  void ResetDefaults();
  // Closes and frees everything the task opened; harmless to run again.
  void Cleanup();

  void SetPostHooks(TPostHooks value);
  // Called with PostHookLock held.
  void ApplyPostHooks(TPostHooks value);
  TPostHooks PostHooks() const { return FPostHooks; }
  // Bits per pixel of both hook converters: 8, 15, 16, 24 or 32.
  void SetVideoHookBitsPixel(int value);
  // Null for an index out of range.
  AVFormatContext* GetOutputContext(int index);

  // FFmpeg's I/O interrupt callbacks (opaque: the transcoder): 1 aborts the
  // blocking operation. They are also a pause point of the worker.
  static int ReadInterruptCallback(void* opaque);
  static int WriteInterruptCallback(void* opaque);

  // The decoders open now, as the open-codec registry holds them.
  int OpenDecoderCount() const;

  // A safe point of the worker: waits while paused (no lock may be held).
  // Paused time is taken off the read and write time-outs.
  void PassPauseGate();
  // Sleeps on the worker, honouring the pause gate.
  void PausableSleep(int ms);
  // av_gettime_relative less the time the worker waited at its pause gate:
  // the clock of the progress report, so its frames per second count only
  // the running time.
  int64_t RunningClock() const;
  // Read and write stamps: taken just before a blocking read or write.
  void StampRead();
  void StampWrite();
  // A read or write of the run that may wait on something outside it (a
  // pipe, a stalled FUSE or network file), of input or output file AFile:
  // stamped for its time-out and, where the system holds it, broken off
  // once a stop or the time-out calls for it (platform::BreakableThread),
  // so that the interrupt callbacks are asked. Should the system hold it
  // on regardless, the log says what the run waited for: AWhat, or a read
  // or a write.
  class TBlockingCall {
   public:
    TBlockingCall(TCustomFFmpeg& AOwner, bool AWriting, int AFile, const char* AWhat = nullptr);
    ~TBlockingCall();
    TBlockingCall(const TBlockingCall&) = delete;
    TBlockingCall& operator=(const TBlockingCall&) = delete;

   private:
    TCustomFFmpeg& owner_;
    const bool writing_;
    const int file_;
    const char* what_;
    platform::BreakableThread::Call call_;
  };

  // The libraries stay while this lives: first, so that it goes last.
  TLibraryUse FLibraryUse;

  // Events, raised on the thread that runs the conversion; set them before
  // the start. Sender is always the transcoder.
  TAudioHookEvent FOnAudioHook;
  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;
  TVideoHookEvent FOnInputVideoHook;
  TVideoHookEvent FOnOutputVideoHook;
  TFrameHookEvent FOnInputFrameHook;
  TFrameHookEvent FOnOutputFrameHook;
  TPreviewBitmapEvent FOnPreviewBitmap;
  TProgressEvent FOnProgress;
  TNotifyEvent FOnTerminate;

  bool HaltOnInvalidOption = true;  // option and preset errors raise
  int64_t ReportInterval = 500000;  // microseconds between progress reports
  int64_t PreviewInterval = 100000;  // microseconds between preview frames
  // Milliseconds; 0 or less: no time-out.
  std::atomic<int> FReadTimeout{30000};
  std::atomic<int> FWriteTimeout{30000};

  // Option strings and preset lines (Options.cpp)
  using TEngineOptionDef = TOptionDef<TCustomFFmpeg, TOptionsContext>;
  // The engine's option table: 140 rows and the closing row; handler rows
  // act on the engine they are parsed for.
  static const TEngineOptionDef* OptionTable();
  // Parses one option string into optctx, the engine fields and FOptions.
  // With HaltOnInvalidOption a parse error raises FFmpegException; handler
  // exceptions pass through, and a value that does not convert raises
  // FFmpegException, told, whatever HaltOnInvalidOption says.
  void ParseOptions(const std::string& options);
  // Applies preset lines "key=value" (separated by line breaks or "<CRLF>")
  // to optctx and FOptions; raises like ParseOptions.
  void ParsePresets(const std::string& presets);
  // The "apre", "vpre", "spre", "fpre" rows: applies the preset file named
  // by arg to o. 0, or a negative code with the text in LastOptionErrMsg.
  int OptPreset(TOptionsContext& o, const std::string& opt, const std::string& arg);
  // One preset line: the four codec keys (any case) through their handlers,
  // any other key as an FFmpeg option; never through the option table.
  int ApplyPresetLine(TOptionsContext& o, const std::string& key, const std::string& value);
  // Stores the text as LastErrMsg without raising: failures reported by
  // result carry their reason there.
  void SetLastErrMsg(const std::string& msg);

  // Opening inputs (OpenInput.cpp)
  // Opens one input of the task with the options of o (optctx when null).
  // The new input's index, or a negative error code with LastErrMsg set;
  // option errors raise FFmpegException. Either way o is emptied afterwards
  // ("-t" stays for the output).
  int OpenInputFile(TOptionsContext* AOptions, const std::string& AFileName);

  // Opening the output and the join (OpenOutput.cpp)
  // Opens the task's output with the options in optctx, after every input.
  // With AJoin and two or more inputs join mode begins: call SetupJoin next.
  // AConsent: what the caller agreed to at the output's name, noted where it
  // agreed (platform::ConsentTo); without it the caller agrees, now, to what
  // the name holds now. The new output-file entry's index, or -1 with
  // LastErrMsg set (nothing of the failed output stays); exceptions of the
  // stream creation pass through.
  int OpenOutputFile(const std::string& AFileName, bool AJoin,
                     const std::optional<platform::TConsent>& AConsent = std::nullopt);
  // Adds one segment per further input, each bound to that input's streams,
  // and sets the expected duration. 0 (also without join mode), or -1 with
  // LastErrMsg set.
  int SetupJoin();

 protected:
  // The conversion proper, the transcode loop.
  virtual void Transcode();

  // Appends an input-file record; refused once a join output is set, since
  // such an input would have no segment.
  TInputFile& AddInputFile();

  void ResetOptionsContext(TOptionsContext& o, bool input);

  // The converter's former globals; their defaults are set by ResetDefaults.
  int Fframe_bits_per_raw_sample = 0;
  int Fvideo_discard = 0;
  int Fsame_quant = 0;
  int Fdo_deinterlace = 0;
  int Fintra_dc_precision = 0;
  int Floop_input = 0;
  int Floop_output = 0;
  int Fqp_hist = 0;
  int Fintra_only = 0;
  std::string Fvideo_codec_name;
  std::string Faudio_codec_name;
  std::string Fsubtitle_codec_name;
  int Ffile_overwrite = 0;
  int Fno_file_overwrite = 0;
  int Fdo_hex_dump = 0;
  int Fdo_pkt_dump = 0;
  int Fdo_psnr = 0;
  int Fdo_pass = 0;
  std::string Fpass_logfilename_prefix;
  int Fvideo_sync_method = 0;
  int Faudio_sync_method = 0;
  float Faudio_drift_threshold = 0;
  int Fcopy_ts = 0;
  int Fcopy_tb = 0;
  int Fopt_shortest = 0;
  std::string Fvstats_filename;
  TCFilePtr Fvstats_file;
  int Faudio_volume = 0;
  int Fexit_on_error = 0;
  int Fusing_stdin = 0;
  int Frun_as_daemon = 0;
  int64_t Fvideo_size = 0;
  int64_t Faudio_size = 0;
  int64_t Fextra_size = 0;
  int Fnb_frames_dup = 0;
  int Fnb_frames_drop = 0;
  int Finput_sync = 0;
  float Fdts_delta_threshold = 0;
  int Fprint_stats = 0;
  int Fqp_histogram[52] = {};

  // The records; the arrays' counts are the converter's nb_ counters.
  TRecordArray<TInputStream> Finput_streams;
  TRecordArray<TInputFile> Finput_files;
  TRecordArray<TOutputStream> Foutput_streams;
  TRecordArray<TOutputFile> Foutput_files;
  TRecordArray<TSharedEncoder> Fshared_encoders;

  TFFOptions FOptions;  // scaler options, format and codec option dictionaries
  TOptionsContext optctx;

  bool Fusing_vhook = false;
  bool FShowDupOrDrop = false;

  std::list<TOutputStream*> FEncoderList;
  std::list<TInputStream*> FDecoderList;

  PFrameHookEntry FFirstHook = nullptr;  // the -vhook module chain
  std::unique_ptr<TFormatConverter> FInputVideoHook;
  TPostHookContext FOutputVideoHook;
  TPostHooks FPostHooks;
  bool FPostHooksChanged = false;  // under PostHookLock

  bool FJoinMode = false;
  int Fnb_output_streams_join = 0;  // streams of one join segment
  // A segment is being closed, or the run's end written: what the decoders
  // and filters hold, and the fill, go to the encoders also after a stop,
  // so a stopped part's picture and sound end together. The worker's only.
  bool FEnding = false;

  std::atomic<bool> FConverting{false};
  std::atomic<bool> FBroken{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FFatalException{false};

  std::atomic<int64_t> FInputDuration{0};   // longest input, microseconds; -1 unknown
  std::atomic<int64_t> FOutputDuration{0};  // expected output, microseconds; -1 unknown

  AVIOInterruptCB FReadCallback;
  AVIOInterruptCB FWriteCallback;
  // av_gettime_relative before the latest blocking read or write began;
  // INT64_MAX before any.
  std::atomic<int64_t> FLastRead{INT64_MAX};
  std::atomic<int64_t> FLastWrite{INT64_MAX};
  std::atomic<int64_t> FStopTime{INT64_MAX};  // when Stop first set FBroken
  std::atomic<int64_t> FPausedTime{0};  // microseconds the worker waited at its pause gate
  platform::PauseGate FPauseGate;  // passed by the worker at its safe points

  // Option handlers (OptionHandlers.cpp)
  // Plain handlers (opt, arg) and context handlers (o, opt, arg) of the
  // option table: 0 on success, negative with LastOptionErrMsg on failure
  // (RefuseOption), which ParseOptions raises with HaltOnInvalidOption. A
  // map, a channel map, a hook, a timestamp or a target that cannot take
  // effect raises at once.
  // The option parser's text (LastOptionErrMsg) and llError line: AVERROR(EINVAL).
  int RefuseOption(const std::string& msg);
  int OptIgnored(const std::string& opt, const std::string& arg);
  int OptNotSupported(const std::string& opt, const std::string& arg);
  int OptNoop(const std::string& opt, const std::string& arg);
  int OptCropRemoved(const std::string& opt, const std::string& arg);
  int OptPadRemoved(const std::string& opt, const std::string& arg);
  int OptVideoChannel(const std::string& opt, const std::string& arg);
  int OptVideoStandard(const std::string& opt, const std::string& arg);
  int OptPass(const std::string& opt, const std::string& arg);
  int OptPassLogFile(const std::string& opt, const std::string& arg);
  int OptVStatsFile(const std::string& opt, const std::string& arg);
  int OptVStats(const std::string& opt, const std::string& arg);
  int OptVHook(const std::string& opt, const std::string& arg);
  int OptVideoHookBitsPixel(const std::string& opt, const std::string& arg);
  int OptAVLogLevel(const std::string& opt, const std::string& arg);
  int OptDebug(const std::string& opt, const std::string& arg);
  int OptDefault(const std::string& opt, const std::string& arg);
  // Hands arg to the option AOption names ("codec:a" for "acodec"); 0 or negative.
  int ParseAs(TOptionsContext& o, const std::string& AOption, const std::string& arg);
  int OptAudioCodec(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptVideoCodec(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptSubtitleCodec(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptDataCodec(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptMap(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptAttach(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptMapChannel(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptMapMetadata(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptMapMetaDataDeprecated(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptRecordingTimestamp(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptVideoFrames(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptAudioFrames(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptDataFrames(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptAudioQuality(TOptionsContext& o, const std::string& opt, const std::string& arg);
  // "ar": a rate in Hz, or 0 for the input's; a negative one is refused.
  int OptAudioSampleRate(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptTarget(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptOldToNew(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptBitrate(TOptionsContext& o, const std::string& opt, const std::string& arg);
  int OptVideoFilters(TOptionsContext& o, const std::string& opt, const std::string& arg);
  // The "streamid" row ("index:value"): the output stream ids of the next
  // output file; read by the output stream creation.
  int OptStreamId(TOptionsContext& o, const std::string& opt, const std::string& arg);
  // The metadata type of a "-map_metadata" side or a "-metadata" specifier:
  // 'g', 's[:index]', 'c[:index]', 'p[:index]'; -1 with LastErrMsg (logged
  // at llFatal) otherwise.
  int ParseMetaType(const std::string& text, char& type, int& index);
  // "-vhook" texts: the hook modules keep pointers into them.
  std::list<std::vector<char>> FVHookTexts;

  // Opening inputs (OpenInput.cpp)
  class TInputOpening;
  int OpenInput(TOptionsContext& o, const std::string& AFileName);
  // The forced codec ids, the read callback and the deprecated "-loop_input".
  void PrepareInputContext(AVFormatContext* ic, const AVInputFormat* AFormat);
  // avformat_open_input, through our own I/O for a "unicode:" name. 0 or the
  // failing call's code (reported).
  int OpenInputContext(TInputOpening& opening, const std::string& AFileName, const AVInputFormat* AFormat);
  // Seeks to a cut (microseconds, the file's start time in it), never past
  // it, as the ffmpeg tool does; AAgain, for a later input of a join, moves
  // to the key picture at or before the cut where that differs. A failure
  // only warns.
  void SeekInputStart(AVFormatContext* ic, int64_t ATimestamp, bool AAgain, const std::string& AFileName);
  // Stream AIndex of ic as an input stream record with its options, decoder
  // and an unopened decoder context.
  void AddInputStream(TOptionsContext& o, AVFormatContext* ic, int AIndex);
  // Writes the stream's extradata into a file; an empty name takes the
  // stream's "filename" tag (its last path part only).
  void DumpAttachment(AVStream* st, const std::string& AFileName);

  // Output streams (OutputStreams.cpp)
  // A new stream of oc with its record and its shared encoder record, whose
  // settings context receives every option.
  TOutputStream* NewOutputStream(TOptionsContext& o, AVFormatContext* oc, AVMediaType AType);
  // A new stream of oc ("-streamid" sets its id) with its two records.
  TOutputStream& AddOutputStreamRecords(const TOptionsContext& o, AVFormatContext* oc);
  // Options of every encoded kind: "-tag", "-qscale", the global header.
  void SetCommonEncoderOptions(const TOptionsContext& o, AVFormatContext* oc, TSharedEncoder& shared);
  TOutputStream* NewVideoStream(TOptionsContext& o, AVFormatContext* oc);
  // The picture: rate, size, aspect, bits per sample, pixel format.
  void SetVideoPictureOptions(const TOptionsContext& o, AVFormatContext* oc, TOutputStream* ost);
  // The coding: GOP, matrices, rate control, passes and PSNR.
  void SetVideoCodingOptions(const TOptionsContext& o, AVFormatContext* oc, TOutputStream* ost);
  // ASourceIndex: the input stream that will feed it (its channel maps).
  TOutputStream* NewAudioStream(TOptionsContext& o, AVFormatContext* oc, int ASourceIndex);
  TOutputStream* NewDataStream(TOptionsContext& o, AVFormatContext* oc);
  TOutputStream* NewAttachmentStream(TOptionsContext& o, AVFormatContext* oc);
  TOutputStream* NewSubtitleStream(TOptionsContext& o, AVFormatContext* oc);

  // Opening the output and the join (OpenOutput.cpp)
  // An opening ends at its first failure: FailOutput reports it (LastErrMsg
  // set, logged at llError) and leaves by FFmpegException, told, with the
  // code -1, which the opening's one catch (OpenOutputFile, SetupJoin)
  // returns. Exceptions without a code pass through, told.
  [[noreturn]] void FailOutput(const std::string& AText);
  // What an output opening has made so far, for its roll-back.
  struct TOutputOpening;
  void CleanupFailedOutput(TOutputOpening& opening);
  // The output's context for AFileName with "-f"; null when it cannot be
  // made (LastErrMsg set, the options reset).
  TFormatContextPtr NewOutputContext(TOptionsContext& o, const std::string& AFileName);
  // Notes what the opening is about to change, for its roll-back, and
  // lengthens the expected duration to "-t".
  TOutputOpening BeginOutputOpening(const TOptionsContext& o);
  // Everything of an opening that the roll-back may undo: streams,
  // attachments, the output-file entry, the planned file, muxer options,
  // chapters and metadata.
  void SetUpOutput(TOptionsContext& o, AVFormatContext* oc, const std::string& AFileName, bool AJoining,
                   const std::optional<platform::TConsent>& AConsent, TOutputOpening& opening);
  // The output's streams: by automatic choice or by "-map", bound to them.
  void CreateOutputStreams(TOptionsContext& o, AVFormatContext* oc);
  bool AutoSelects(const TOptionsContext& o, const AVOutputFormat* format, AVMediaType AType);
  // Of the input streams AFirst .. AEnd-1: the largest video, the audio with
  // the most channels, the first subtitle; -1 when none.
  int BestSourceStream(int AFirst, int AEnd, AVMediaType AType);
  // Null for a kind no stream can be made of.
  TOutputStream* NewStreamOfType(TOptionsContext& o, AVFormatContext* oc, AVMediaType AType, int ASourceIndex);
  void BindOutputStream(TOutputStream* ost, int ASourceIndex, int ASyncIndex);
  int MapInputStreamIndex(int AFileIndex, int AStreamIndex);
  // A join output's streams: of each kind as many as the input with the most
  // of them has, whichever input that is; bound to input 0's.
  void CreateJoinStreams(TOptionsContext& o, AVFormatContext* oc);
  // An input stream a join segment takes, and the stream it syncs to.
  struct TJoinSource {
    int source;
    int sync;
  };
  // What input AInputIndex gives a join by automatic choice or "-map", in
  // order; an input that "-map" does not name gives every stream of a kind
  // it leaves on. An unsupported map ends the opening.
  std::vector<TJoinSource> JoinSources(const TOptionsContext& o, const AVOutputFormat* format, int AInputIndex);
  // Binds input AInputIndex's join sources to the segment whose streams
  // start at AFirstStream, each to the first free stream of its kind.
  void BindJoinSegment(const TOptionsContext& o, const AVOutputFormat* format, int AInputIndex, int AFirstStream);
  void AddAttachment(TOptionsContext& o, AVFormatContext* oc, const std::string& AName);
  TOutputFile& AddOutputFileEntry(const TOptionsContext& o, AVFormatContext* oc, TOutputOpening& opening);
  // "-muxpreload", "-muxdelay" and the deprecated "-loop_output".
  void SetMuxerOptions(const TOptionsContext& o, AVFormatContext* oc, TOutputFile& of);
  void CopyOutputChaptersAndMetadata(TOptionsContext& o, AVFormatContext* oc, TOutputFile& of, bool AJoining);
  // The chapters of "-map_chapters", else of the first input that has any;
  // a later input's in a join where its segment is expected to start.
  void CopyOutputChapters(TOptionsContext& o, TOutputFile& of, bool AJoining);
  // Before the trailer: a later input's chapters go where its segment did
  // start, once segment ALastSegment was reached. Matroska and the MP4
  // family write them at their end (WriteHeaders keeps them from the
  // header); another muxer wrote them with its header at the expected place.
  void MoveJoinChapters(int ALastSegment);
  // "-map_metadata": from the input side named to the output side named.
  void ApplyMetadataMaps(const TOptionsContext& o, AVFormatContext* oc);
  // What no map set by hand: the first input's global metadata, each
  // stream's from its source.
  void CopyInputMetadata(const TOptionsContext& o, AVFormatContext* oc, const TOutputFile& of);
  // "-metadata key=value" entries; an empty value removes the key.
  void SetMetadataOptions(const TOptionsContext& o, AVFormatContext* oc);
  // The dictionary a "-metadata" specifier names: 'g', 's[:index]' or
  // 'c[:index]'.
  AVDictionary** MetadataTarget(AVFormatContext* oc, const std::string& ASpecifier);
  // Appends segment AInputIndex with its output-file entry, its streams
  // bound to that input's. An unsupported map ends the join set-up.
  void AddJoinStreams(int AInputIndex);
  // A stream-copy join takes only inputs whose copied streams match the
  // first's in codec, size, formats, rate, channels and set-up data, and,
  // into a file that keeps no times of a copied stream, that give it something; the
  // first difference ends the join set-up.
  void CheckCopiedJoinStreams();
  // At the run's start, before any file is made: a copy join into a file
  // that keeps no times of the copied sound lays each input's sound after
  // the one before; refused (reported) when a later input's would start
  // further from its place than the drift threshold. The inputs are read
  // through for that.
  int CheckCopiedSoundPlaces();

  // The output file on disk (OutputFile.cpp; its name and its discarding,
  // which need no engine state, are in OutputFileRecord.h). Each step
  // reports: 0, or a negative code with the reason in LastErrMsg.
  // At set-up, without touching anything: refuses an output that is one of
  // the inputs or that cannot be written (its folder, its name, its rights,
  // a link that is not followed), and plans a new file for a free name, the
  // regular file the caller agreed to replace (AConsent, else what the name
  // holds now), or beside what it did not agree to; of.ctx is set.
  int PlanOutputFile(const std::string& AFileName, const std::optional<platform::TConsent>& AConsent,
                     TOutputFile& of);
  // Every other file a run writes (a muxer's side files, the statistics
  // files, a dumped attachment, what a library wrote in staging) passes one
  // judge: it is never a file the run reads, by device and inode however
  // named, nor one the kernel's protections in sticky folders open to all
  // would keep this user out of. The judge, built from the local files the
  // inputs read now (also through protocols); ASubject(name) names a file
  // in words.
  TNamedFileJudge WrittenFileJudge(std::function<std::string(const std::string&)> ASubject) const;
  // Opens AName, a file the run writes itself (APath: its local file, ""
  // for a name of another protocol), through that judge (ASubject: the
  // file in words): a local file where it stands (OpenJudgedInPlace),
  // emptied; another protocol's name is judged by name and left to the
  // caller to open (AFile.fd -1). 0; AVERROR(EPERM) with the judge's reason
  // in ARefusal; or another AVERROR.
  int OpenWrittenFile(const std::string& AName, const std::string& APath, const std::string& ASubject,
                      platform::TFileInPlace& AFile, std::string& ARefusal);
  // At set-up, touching nothing, as the judge will: the side files known from the output's name and options
  // (the segments, init and master playlist of HLS, the tee muxer's
  // outputs, a segment list) and the statistics files.
  int CheckKnownWrittenFiles(const TOutputFile& of, const std::string& AFileName);
  // Opens a statistics file (a pass log, -vstats_file) through the judge,
  // emptied. 0 with AFile open, or a negative code with the reason in
  // LastErrMsg (ACannot and the system's words, or the judge's).
  int OpenStatisticsFile(const std::string& AName, const std::string& ASubject, const std::string& ACannot,
                         TCFilePtr& AFile);
  // A muxer step's failure in words: the judge's refusal of a file the
  // muxer opened, when that was it, else AText.
  std::string MuxerFailureText(const AVFormatContext* oc, const std::string& AText) const;
  // At the start of the run: checks the planned output again, sets its
  // gate and opens it for writing.
  int OpenOutputIO(TOutputFile& of);
  // After the trailer: flushes and closes the output.
  int CloseOutputFile(int AIndex);
  // At the end of a run that did not fail: puts the new file in place (over
  // the agreed file, at a free name, or beside a file that took the name),
  // or removes it when a stopped run wrote no part (OutputHoldsAPart).
  int PlaceOutputFile(int AIndex);
  bool OutputGotPackets(const TOutputFile& of);

  // Video filter graph and format choices (VideoGraph.cpp; the graph's time
  // base, its freeing and the pixel format choice are plain functions in
  // VideoGraph.h)
  // Builds the graph of an encoded video stream from its input stream's
  // decoder to the encoder. The first graph of a shared encoder sets the
  // encoder's size and aspect; later ones (join segments) are fitted to them.
  // 0, or the failing call's negative code with the reason in LastErrMsg.
  int ConfigureVideoFilters(TInputStream* ist, TOutputStream* ost);
  // Feeds a decoded picture (its pts in microseconds) to the stream's graph;
  // null marks the end of the pictures. The caller keeps its reference.
  // A picture of another size or format than the graph's source gets a
  // rebuilt graph. 0 or a negative code.
  int PushVideoFrame(TOutputStream* ost, AVFrame* frame);
  // 0 with a picture for the encoder, AVERROR(EAGAIN) when the graph needs
  // more input, AVERROR_EOF after the end, or another negative code.
  int PullVideoFrame(TOutputStream* ost, AVFrame* frame);

  // Progress report (Progress.cpp)
  // Measures the output and raises FOnProgress, or logs the status line; the
  // last call also logs the size summary. joinCount: streams per join segment;
  // fileIndex: the segment being written (join) or the input just read, -1
  // on the last call; timerStart and curTime: RunningClock when the loop
  // began and at its latest packet.
  void PrintReport(TRecordArray<TOutputFile>& outputFiles, TRecordArray<TOutputStream>& streams,
                   int count, int joinCount, int fileIndex, bool isLast, int64_t timerStart,
                   int64_t curTime);

  // Transcode initialisation (TranscodeInit.cpp). A step that fails is
  // reported (a negative code, the reason in LastErrMsg), but for the two
  // that wrap an opening call, whose callers give the reason.
  // Prepares every output stream from its source, opens decoders and
  // encoders, writes the header and logs the mapping. The reason of a failed
  // opening step, and of an output without streams, is logged at llError too.
  int transcode_init();
  // The steps of transcode_init, in their order. Rate emulation starts its
  // clocks; an output without streams is refused.
  void StartRateEmulation();
  int CheckOutputsHaveStreams();
  // One output stream's parameters from its source. Join segments share a
  // stream and its settings: only the first segment that feeds it sets them,
  // later ones are fitted to them.
  int SetOutputStreamParameters(int AIndex);
  // A copied stream takes its input's parameters, tag and time base.
  int SetCopiedStreamParameters(TOutputStream& ost, const TInputStream& ist);
  // Refuses a copy of a kind whose frames an option or a hook must see.
  int CheckCopyAllowed(AVMediaType AType);
  int CopyStreamCodecParameters(TOutputStream& ost, const TInputStream& ist);
  // An encoded stream's settings by its kind; model: the stream of the
  // segment that sets them, first: whether that is this one.
  int SetEncodedStreamParameters(TOutputStream* ost, TInputStream* ist, const TOutputStream* model, bool first);
  int SetEncodedAudioParameters(TOutputStream& ost, const TInputStream& ist);
  int SetEncodedVideoParameters(TOutputStream* ost, TInputStream* ist, const TOutputStream* model, bool first);
  int SetEncodedPictureFormat(TOutputStream& ost, const TInputStream& ist);
  void SetEncodedFrameRate(TOutputStream& ost, const TInputStream& ist);
  // Builds the video graph of an encoded stream. 0, or the code with
  // "Error opening filters" and the reason in LastErrMsg.
  int OpenVideoFilters(TInputStream* ist, TOutputStream* ost);
  // The statistics file of a two-pass encoding: read for pass 2, made for
  // pass 1 (WritesPassLog, PassLogName in TranscodeInit.h).
  int SetUpTwoPassLog(TOutputStream& ost, int AIndex);
  // The opening steps. A join opens only the first input's decoders; a later
  // input's are opened when its segment starts.
  int OpenDecoders();
  // Opens the decoder of input stream AIndex when it is needed; 0 or -22.
  int InitInputStream(int AIndex);
  int OpenEncoders();
  int OpenEncoder(TOutputStream* ost, int AIndex);
  // The muxer's stream takes the opened encoder's parameters.
  void SetStreamFromEncoder(TSharedEncoder& shared, AVMediaType AType);
  // A fresh encoder context made from the shared settings, with the segment
  // 0 codec id; opened with a copy of the full option set. 0 or the code.
  int OpenSharedEncoder(TOutputStream* ost);
  // Programs nobody reads are discarded.
  void DiscardUnreadPrograms();
  int InitBitstreamFilters();
  // Makes each output file and writes its header.
  int WriteHeaders();
  void DumpStreamMapping();
  // An SDP is logged only when every output is RTP.
  bool AllOutputsRtp();
  // The output files a run writes: one for a join, whose segments share it.
  int OutputFilesOfRun() const;
  // The output streams that own their encoders: a join's first segment's.
  int StreamsOwningEncoders() const;

  // Dispatch, stream copy, flushing and writing (Dispatch.cpp)
  // Decodes a packet of ist (null: drain its decoder) and hands what comes
  // out to every output stream it feeds, or copies the packet. 0 or the
  // decoder's negative code.
  int OutputPacket(TInputStream* ist, int ACount, const AVPacket* APacket);
  // The decoding part of OutputPacket for a stream with a decoder. A
  // decoder error met while draining, and passed over, goes to ADrainError.
  int DecodePacket(TInputStream* ist, int ACount, const AVPacket* APacket, int& ADrainError);
  // Sends the packet (null: the end) to an audio or video decoder and hands
  // every frame it gives to the output paths. 0 or a negative code.
  int DecodeFrames(TInputStream* ist, int ACount, const AVPacket* APacket, int& ADrainError);
  // At the end of ist's pictures: its graphs give what they still hold.
  void DrainVideoGraphs(TInputStream* ist, int ACount);
  // A copied stream's next_pts moves on by the packet's length.
  void AdvanceCopiedStream(TInputStream* ist, const AVPacket* APacket);
  // Where the "-ss" of ist's file lies on the output's time line
  // (microseconds), or AV_NOPTS_VALUE without one.
  int64_t SeekPoint(const TInputStream* ist);
  int TranscodeAudio(TInputStream* ist, AVFrame* frame, int ACount);
  int TranscodeVideo(TInputStream* ist, AVFrame* frame, int ACount);
  // Takes every picture the stream's graph gives to the video path.
  void PullVideoFrames(TInputStream* ist, TOutputStream* ost);
  int TranscodeSubtitles(TInputStream* ist, const AVPacket* APacket, int ACount);
  void DoSubtitleOut(AVFormatContext* oc, TOutputStream* ost, TInputStream* ist, AVSubtitle* ASub,
                     int64_t APts);
  void DoStreamCopy(TInputStream* ist, TOutputStream* ost, const AVPacket* APacket);
  // Whether ost takes what ist gives now (its source, inside the time window).
  // With AEnd (the end of what ist gives) a piece that only begins before the
  // output's start time is taken too.
  bool CheckOutputWindow(TInputStream* ist, TOutputStream* ost, int64_t AEnd = AV_NOPTS_VALUE);
  void RateEmulationSleep(TInputStream* ist);
  // The one way to the muxer. The packet's times are in ATimeBase; they are
  // rescaled to the stream's time base as the muxer set it, the stream's
  // bitstream filters run, and a dts that does not rise on its stream
  // raises. The packet is consumed.
  void WriteFrame(AVFormatContext* oc, AVPacket* APacket, TOutputStream* ost, AVRational ATimeBase);
  // Writes what the stream's bitstream filters give; AEnd drains them.
  void DrainBitstreamFilter(AVFormatContext* oc, TOutputStream* ost, bool AEnd);
  // Hands a packet in the stream's time base to the muxer.
  void MuxPacket(AVFormatContext* oc, AVPacket* pkt, TOutputStream* ost);
  // Sends a frame (null: the end) to the stream's encoder and writes every
  // packet it gives. Used by the output paths and the drains.
  void EncodeAndWrite(TOutputStream* ost, const AVFrame* frame);
  // Drains the encoders of the first ACount output streams, each once.
  // An encoded audio stream first gets DoAudioOut with a null frame: the
  // audio path sends what its resampler and queue still hold.
  void FlushEncoders(int ACount);
  void LogSDP();
  TAVMemoryPtr<uint8_t> Fsubtitle_out;  // subtitle encoding buffer

  // The transcode loop and the join switch (TranscodeLoop.cpp)
  // The steps of Transcode. What the loop carries from packet to packet.
  struct TTranscodeRun;
  // transcode_init, its failure told with the step's name; what it opened is
  // closed.
  void RunTranscodeInit();
  // One turn of the loop: an input chosen, a packet read and dispatched, the
  // progress reported. False when the loop ends.
  bool TranscodeStep(TTranscodeRun& run);
  // The input to read next, or -1 when none is left. A join reads its
  // segment's input until a stream of the segment reached its frame limit
  // or the output is full.
  int ChooseJoinInput(TTranscodeRun& run);
  // Outside a join: the input of the stream furthest behind, by input time
  // ("-isync") or by the output time fed to its encoder; streams past their
  // limits are left out.
  int ChooseInput(const TTranscodeRun& run);
  // No input chosen: true (after a pause) when some only had no packet ready.
  bool RetryInputs(TTranscodeRun& run);
  // Input j cannot be read further (AError): a join switches to the next
  // segment. False when the loop ends with it.
  bool EndOfInput(int j, int AError, TTranscodeRun& run);
  // "-shortest" outside a join: input j ended, so each output it feeds ends
  // where it ends, which cuts none of its own streams. False when it gave
  // nothing (the loop ends at once).
  bool EndOutputsAtInputEnd(int j);
  // The packet, its times put on the output's time line, to its input
  // stream's outputs. False when decoding failed (no report then).
  bool DispatchPacket(TInputFile& ifile, AVPacket* pkt);
  // A jump in a format with timestamp discontinuities moves the file's offset.
  void FixTimestampDiscontinuity(TInputFile& ifile, const TInputStream& ist, AVPacket* pkt);
  void ReportProgress(int j, TTranscodeRun& run);
  // The end of a run: drains, trailers, the last report, the files closed,
  // the codecs released, the files moved into place. The first reason that
  // ends it is raised.
  void EndTranscode(const TTranscodeRun& run);
  void DrainDecoders(const TTranscodeRun& run);
  // Sends the end to ist's decoder, once, so what it still holds goes out
  // (a failure logged). True when it was drained now.
  bool DrainDecoder(TInputStream* ist);
  void DrainBitstreamFilters();
  // The end steps are reported. Every file gets its trailer; the reason is
  // the first trailer's that failed.
  int WriteTrailers();
  // AStep on each output file of the run until one fails.
  int EachOutputFile(int (TCustomFFmpeg::*AStep)(int));
  // Closes the pass logs and the video statistics, until one fails (the
  // clean-up closes the rest).
  int CloseStatisticsFiles();
  // Frees what only the run uses: its codecs, the subtitle buffer, the
  // pass-1 logs. Records and files stay for the clean-up.
  void TranscodeCleanup();
  // Frees the encoders, video graphs and decoders the run opened.
  void ReleaseRunCodecs();
  // Raises when an output got no packet at all.
  void CheckOutputsWritten();
  // The join switch. Where segment j ends on the join's time line: its start
  // plus the longer of its picture and sound as decoded (when it feeds no
  // stream, its input's read length; unless stopped, its file's length when
  // none was read).
  int64_t SegmentEnd(int j, bool AStopped);
  // Drains input j into segment j and, with fill, fills the segment's picture
  // and sound up to its end, which the output's "-t" may cut short. The end.
  int64_t CloseJoinSegment(int j, bool fill);
  // After segment j was closed at end: starts segment j+1 there, on the
  // same running encoders.
  void SwitchJoinSegment(int j, int64_t end);
  // Stream copy: segment j, just started, starts later by as much as the
  // first packets of its copied streams would fall before what those
  // streams hold (a cut's pre-roll, a decoder's delay longer than the clip
  // before), all its streams alike; one line tells where it starts. Its
  // input's first packets are read ahead into run for that.
  void StartAfterCopyOverlap(int j, TTranscodeRun& run);
  // A join holds the decoders and video graphs of the segment being written
  // only: segment j's are made when it starts (segment 0's, and a graph
  // that fixes an encoder's size, by the initialisation) and freed when it
  // has been closed. Failures raise.
  void StartJoinSegment(int j);
  void ReleaseJoinSegment(int j);
  // Frees the stream's decoder, when it has one, and its frames.
  void CloseDecoder(TInputStream& ist);
  // Join mode: where the output's "-t" ends on the join's time line
  // (INT64_MAX without one).
  int64_t JoinTimeLimit();
  // Segment j is not to be read further: the output reached its "-fs", or
  // its "-t" before or within the segment.
  bool JoinOutputFull(int j);

  // Audio and video output paths (AudioOut.cpp, VideoOut.cpp; their plain
  // decisions are in OutputPaths.h)
  // A decoded frame for one output stream, pts in microseconds; audio comes
  // packed. DoAudioOut gets null at the end of the output's sound (never at
  // a join switch); DoVideoOut never.
  void DoAudioOut(TOutputStream& ost, TInputStream& ist, AVFrame* frame);
  void DoVideoOut(TOutputStream& ost, TInputStream& ist, AVFrame* frame);
  // DoAudioOut takes frames of any sample format, planar or packed; a null
  // frame (the end of the output's sound) sends what the resampler and the
  // queue still hold, as a short last frame where the encoder allows it,
  // else padded with silence.
  void FlushAudioQueue(TOutputStream& ost);
  void SendQueuedAudio(TOutputStream& ost);
  void QueueSilence(TOutputStream& ost, int64_t samples);
  // The road of a decoded frame in DoAudioOut: the resampler set up for its
  // sound, the frame placed on the output's time line, its samples queued.
  struct TAudioInput;
  // Keeps, rebuilds or drops the stream's resampler for the frame's sound.
  void SetUpResampler(TOutputStream& ost, const TInputStream& ist, const AVFrame* frame, const TAudioInput& in);
  void LogAudioInputChange(const TOutputStream& ost, const TInputStream& ist, const TAudioInput& in);
  // A new resampler from the frame's sound to the encoder's; raises when none
  // can be made.
  void OpenResampler(TOutputStream& ost, const AVFrame* frame, const TAudioInput& in);
  // Asks the sync method where the frame goes and acts on it: its start
  // dropped, silence queued ahead of it, or the drift compensated. False when
  // the whole frame is dropped.
  bool PlaceAudioFrame(TOutputStream& ost, TInputStream& ist, const AVFrame* frame, AVAudioFifo* fifo,
                       TAudioInput& in);
  bool ApplyAudioSync(TOutputStream& ost, const TAudioSyncDecision& d, double delta, bool placeStart,
                      TAudioInput& in);
  // The samples into the queue, through the resampler when the stream has one.
  void QueueAudioInput(TOutputStream& ost, AVAudioFifo* fifo, const TAudioInput& in);
  // For the join switch: what the segment's resampler still holds goes to
  // the queue; the queue is padded with silence up to endUs on the join's
  // time line, or until the output reached its "-fs".
  void FlushSegmentResampler(TOutputStream& ost);
  void PadAudioToEnd(TOutputStream& ost, int64_t endUs);
  // Frees the work buffers of both output paths (part of the clean-up).
  void ReleaseOutputPaths();
  TAVMemoryPtr<uint8_t> Faudio_buf;  // resampler output, grown on demand
  unsigned Fallocated_audio_buf_size = 0;
  TFramePtr FAudioEncodeFrame;
  // Input side, before the graph: counts the picture and, for deinterlacing
  // or input hooks, replaces frame by a picture of our own (the decoder's is
  // never written to). frame stays the caller's reference either way.
  void pre_process_video_frame(TInputStream& ist, AVFrame*& frame);
  // Picture to bitmap, the event, bitmap back. Clears event when asked to
  // stop or when a conversion fails.
  void DoVideoHook(TVideoHookEvent& event, TFormatConverter& converter, TAVPicture* picture,
                   AVPixelFormat pixFmt, int width, int height, int frameNumber, int64_t pts,
                   bool& converted);
  void DoOutputHooks(AVFrame* picture, int frameNumber, int64_t pts, bool& converted);
  void DoPostHooks(TAVPicture* picture, AVPixelFormat pixFmt, int width, int height,
                   int frameNumber, int64_t pts, bool converted);
  // The steps of DoPostHooks: each returns false when its hook failed and
  // is to be dropped.
  struct TPostPicture;
  // Whether the preview interval has passed; notes the time of asking.
  bool PreviewDue();
  // The picture in the converter's bitmap; false, logged, when it fails.
  bool PostHookBitmap(const TPostPicture& post);
  bool SendPreviewBitmap(const TPostPicture& post);
  // Paints on the preview window, which previewer holds meanwhile.
  bool PaintPreview(const TPostPicture& post, std::unique_ptr<TPreviewer>& previewer);
  // Drops the hooks that failed from FPostHooks as it is now (a SetPostHooks
  // may have come meanwhile); the window goes back when still wanted.
  void MergeBackPostHooks(TPostHooks before, TPostHooks hooks, std::unique_ptr<TPreviewer>& previewer);
  // The steps of DoVideoOut. How many output frames the picture becomes by
  // the sync method; the output position moves to where they start.
  int64_t VideoSyncFrames(TOutputStream& ost, const TInputStream& ist, const AVFrame* frame);
  void CountDupOrDrop(int64_t AFrames);
  // Encodes count output frames of the picture (fewer at the frame limit or a
  // stop), each through the output hooks and the preview. The size of the
  // last packet written, for the statistics.
  int EncodeVideoFrames(TOutputStream& ost, AVFrame* frame, int64_t count, float quality);
  // FOutputHookFrame becomes the next output frame of the picture: a copy of
  // its own when hooked (the result), else a reference; its pts, quality and
  // forced key frame set.
  bool MakeOutputPicture(TOutputStream& ost, const AVFrame* frame, float quality, bool AHooked);
  void WriteVideoStats(TOutputStream& ost, int frameSize);
  // Join mode: the segment's picture is carried on to endUs (join's time
  // line) with its held last picture, or black, or until the output reached
  // its "-fs". AFileEnd: the file ends there.
  void FillPictureToEnd(TOutputStream& ost, int64_t endUs, bool AFileEnd);
  void LogSameQuantOnce();
  TFramePtr FInputHookFrame;   // the input side's own picture
  TFramePtr FOutputHookFrame;  // the output side's own picture
  TBufferPoolPtr FInputPicturePool;
  int FInputPictureBufSize = 0;
  TBufferPoolPtr FOutputPicturePool;
  int FOutputPictureBufSize = 0;
  bool FSameQuantLogged = false;

  // Encoder tasks (encoder/Encoder.cpp)
  // Run by the clean-up before it closes the inputs: whatever describes an
  // input lets go of it first.
  virtual void DetachInputs() {}

 private:
  // The steps of Cleanup. The output files, each closed (a file not moved
  // into place is removed) before its context goes.
  void ReleaseOutputFiles();
  // The vstats file, the options context and the option dictionaries.
  void ReleaseOptionState();
  int InterruptCallback(bool writing);
  // Whether a blocking read or write is to end now: a stop, or its time-out
  // passed; why says which, in the log's words. Any thread may ask.
  bool BreakDue(bool writing, const char** why) const;
  // Logs that the system held a call of the run this long after it was to
  // be broken off.
  void LogHeldCall(bool writing, int AFile, const char* what, int64_t held);
  void SetFatal(const std::string& msg);
  void SetSavedFileName(const std::string& name);
  template <typename Step>
  void RunStep(Step step);
  bool IsWorkerThread() const;
  // The subject's text before msg, stored as LastErrMsg and logged at
  // llFatal (unless logged is true: its lines are in the log already): the
  // exception that carries it, told.
  FFmpegException Tell(const std::string& msg, int code = 0, bool logged = false);

  mutable std::mutex FTextLock;  // guards the three texts below
  std::string FLastErrMsg;
  std::string FFatalMessage;
  std::string FSavedFileName;
  std::string FRaiseSubject;  // see WithSubject; the conversion's thread only

  // The worker; owned, joined at destruction. FThreadActive stands for the
  // worker being set: from StartConvert until DoTerminate.
  std::unique_ptr<platform::Thread> FThread;
  std::atomic<bool> FThreadActive{false};
  std::atomic<uint64_t> FWorkerThreadId{0};
  // Breaks off the blocking calls of the thread that runs Transcode, while
  // it runs; made and freed on that thread.
  std::unique_ptr<platform::BreakableThread> FBreaker;
  std::unique_ptr<platform::Thread> FTermThread;
  // Who took the task first: its start, or a terminate without a run (a
  // stop that comes between a start and its run still stops that run).
  enum TClaim { clNone, clStarted, clTerminated };
  std::atomic<int> FClaim{clNone};
  // Shared with the threads, which signal them as their very last step.
  std::shared_ptr<platform::Event> FStopEvent;
  std::shared_ptr<platform::Event> FTermEvent;
  // Shared with the worker: its end, and a task left to it (ReleaseToWorker).
  struct TWorkerEnd;
  std::shared_ptr<TWorkerEnd> FWorkerEnd;
  // The run's hold on the libraries (binding/FFLoader.h), from its start to
  // its last step; the run owns it.
  std::weak_ptr<TLibraryHold> FLibraryHold;
};
