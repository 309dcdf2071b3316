// The decoder component: describes one media file opened by FFmpeg (its size,
// streams, programs, the first stream of each kind, per-stream records and a
// text block) and will host picture and sound decoding.
//
// A decoder holds its format context either owned (LoadFile opened it; the
// decoder closes it) or borrowed (assigned through SetFileHandle; the decoder
// only reads it and never closes it). The encoder component attaches each
// input it opened the borrowed way.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "FFBaseComponent.h"
#include "FFLoader.h"
#include "OptionParser.h"
#include "ffmpeg/FFmpegApi.h"

class TTextLines;

struct TFileStreamInfo {
  int64_t StartTime = AV_NOPTS_VALUE;  // microseconds
  int64_t Duration = -1;               // microseconds; -1 when unknown
  int64_t BitRate = -1;                // bit/s
  int64_t TimeStamp = -1;              // seconds since 1970 UTC from "creation_time"; 0 without
  int Year = -1;
  int Track = -1;
  std::string Title, Author, Copyright, Comment, Album, Genre;
};

// Times in the stream's own time base; the Scaled ones in microseconds.
struct TAudioStreamInfo {
  std::string Language, CodecName;
  int64_t StartTime = -1, StartTimeScaled = -1, Duration = -1, DurationScaled = -1;
  int64_t BitRate = -1;
  int Channels = -1, SampleRate = -1;
  AVSampleFormat SampleFormat = AV_SAMPLE_FMT_NONE;
};

struct TVideoStreamInfo {
  std::string Language, CodecName;
  int64_t StartTime = -1, StartTimeScaled = -1, Duration = -1, DurationScaled = -1;
  int64_t BitRate = -1;
  int Height = -1, Width = -1;
  float AspectRatio = -1.0f;
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  AVRational FrameRate{-1, -1};
};

struct TSubtitleStreamInfo {
  std::string Language, CodecName;
};

// The public part of a program. metadata belongs to the attached file and is
// valid only while that file stays attached.
struct TAVProgram {
  int id = -1;
  int flags = -1;
  AVDiscard discard = AVDISCARD_NONE;
  std::vector<unsigned> stream_index;
  unsigned nb_stream_indexes = 0;
  const AVDictionary* metadata = nullptr;
  int program_num = 0;
  int pmt_pid = 0;
  int pcr_pid = 0;
  int pmt_version = 0;
};

class TCustomDecoder : public TFFBaseComponent {
 public:
  explicit TCustomDecoder(TComponent* owner = nullptr);
  ~TCustomDecoder() override;

  std::string ClassName() const override { return "TCustomDecoder"; }

  // Library set of the decoder: every library but avdevice and avfilter.
  static bool AVLibLoaded();
  bool LoadAVLib(const std::string& path);
  // Closes the file and drops the options first: nothing of the libraries is
  // kept past their unloading.
  void UnloadAVLib();
  // Raises Exception("Library %s not loaded.").
  static void CheckLibAV();

  // Opens fileName as an owned context; formatName, when not empty, forces
  // the input format. False with the reason in LastErrMsg.
  bool LoadFile(const std::string& fileName, const std::string& formatName = "");
  // Detaches the current file; closes it only when owned.
  virtual void CloseFile();
  // Stores one ffmpeg-style option for the next LoadFile.
  bool opt_default(const std::string& opt, const std::string& arg);

  AVFormatContext* FileHandle() const { return FFileHandle; }
  // Attaches a context opened by somebody else (borrowed); nullptr detaches.
  virtual void SetFileHandle(AVFormatContext* value);
  virtual void RefreshFileInfo();

  std::string FileName();
  int64_t FileSize() const { return FFileSize; }
  const std::string& ForceFormat() const { return FForceFormat; }
  std::string FormatName();
  std::string FormatLongName();
  int StreamCount() const { return FStreamCount; }
  int ProgramCount() const { return FProgramCount; }
  int AudioStreamCount() const { return FAudioStreamCount; }
  int VideoStreamCount() const { return FVideoStreamCount; }
  int SubtitleStreamCount() const { return FSubtitleStreamCount; }
  int FirstAudioStreamIndex() const { return FFirstAudioStreamIndex; }
  int FirstVideoStreamIndex() const { return FFirstVideoStreamIndex; }
  int FirstSubtitleStreamIndex() const { return FFirstSubtitleStreamIndex; }

  TFileStreamInfo FileStreamInfo();
  std::string FileInfoText();

  // Index -1 takes the first stream of the kind.
  TAudioStreamInfo AudioStreamInfos(int index);
  TVideoStreamInfo VideoStreamInfos(int index);
  TSubtitleStreamInfo SubtitleStreamInfos(int index);
  TAudioStreamInfo FirstAudioStreamInfo() { return AudioStreamInfos(-1); }
  TVideoStreamInfo FirstVideoStreamInfo() { return VideoStreamInfos(-1); }
  TSubtitleStreamInfo FirstSubtitleStreamInfo() { return SubtitleStreamInfos(-1); }
  TAVProgram Programs(int index) { return GetProgrames(index); }
  TAVProgram GetProgrames(int index);

  bool IsAudioStream(int streamIndex);
  bool IsVideoStream(int streamIndex);
  bool IsSubtitleStream(int streamIndex);

  const std::string& LastErrMsg() const { return FLastErrMsg; }
  bool TriggerEventInMainThread() const { return FTriggerEventInMainThread; }
  void SetTriggerEventInMainThread(bool value) { FTriggerEventInMainThread = value; }
  const TBeforeFindStreamInfoEvent& OnBeforeFindStreamInfo() const { return FOnBeforeFindStreamInfo; }
  void SetOnBeforeFindStreamInfo(TBeforeFindStreamInfoEvent handler)
  {
    FOnBeforeFindStreamInfo = std::move(handler);
  }

  // Sets LastErrMsg and logs it at the level given in FFmpeg's numbers.
  void ReportError(int avLevel, const std::string& msg);
  void ReportErrorFmt(int avLevel, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // FFmpeg's I/O interrupt callback of owned contexts; opaque is the decoder.
  static int DecoderInterruptCallback(void* opaque);

 protected:
  void DoBeforeFindStreamInfo();
  // Renews the read stamp before a blocking step.
  void MarkRead();
  void DumpFormatInfo(TTextLines& list, AVFormatContext* ic);
  void DumpStreamFormat(TTextLines& list, AVFormatContext* ic, int index);

  AVFormatContext* FFileHandle = nullptr;
  int Fsws_flags = SWS_BICUBIC;
  TFFOptions FOptions;
  bool FLoading = false;
  bool FOwnHandle = false;
  std::string FLastErrMsg;
  std::string FForceFormat;
  int64_t FFileSize = -1;
  int FStreamCount = -1, FProgramCount = -1, FAudioStreamCount = -1, FVideoStreamCount = -1,
      FSubtitleStreamCount = -1;
  int FFirstAudioStreamIndex = -1, FFirstVideoStreamIndex = -1, FFirstSubtitleStreamIndex = -1;
  bool FTriggerEventInMainThread = true;
  std::atomic<int64_t> FLastRead{INT64_MAX};
  TBeforeFindStreamInfoEvent FOnBeforeFindStreamInfo;

 private:
  bool CheckFile();
  AVStream* StreamOfKind(int index, AVMediaType kind, const char* kindName);
  bool StreamTypeIs(int streamIndex, AVMediaType kind);
  void DropFile();
  void RenewOptions();

  AVIOInterruptCB FInterruptCB{};
  AVIOContext* FUnicodeIO = nullptr;  // our own I/O of a "unicode:" file we opened
};

// The decoder component users create. Picture and sound decoding attach here.
class TFFDecoder : public TCustomDecoder {
 public:
  explicit TFFDecoder(TComponent* owner = nullptr);
  ~TFFDecoder() override;

  std::string ClassName() const override { return "TFFDecoder"; }
  void RefreshFileInfo() override;
  void CloseFile() override;
};

// Size of an opened file: the I/O size when positive, else the size on disk of
// a file of the context's name, else the I/O size itself; -1 without I/O.
int64_t ContextFileSize(AVFormatContext* ic);

// Pieces of the file information text, exposed for their own tests.
std::string RateText(const std::string& postfix, double value);
std::string StartTimeText(AVRational timeBase, int64_t timestamp);
// Appends a metadata block; nothing for no entries or a lone "language".
void DumpMetadata(TTextLines& list, const AVDictionary* metadata, const std::string& indent);
// Cuts text to at most maxBytes without splitting a UTF-8 character.
std::string CutUtf8(const std::string& text, size_t maxBytes);

// Lines each followed by CR LF when joined.
class TTextLines {
 public:
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  size_t Count() const { return lines_.size(); }
  const std::string& operator[](size_t i) const { return lines_[i]; }
  std::string Text() const;

 private:
  std::vector<std::string> lines_;
};
