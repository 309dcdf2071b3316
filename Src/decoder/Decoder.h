// The decoder component: describes one media file opened by FFmpeg (its size,
// streams, programs, the first stream of each kind, per-stream records and a
// text block); TFFDecoder also seeks in it and decodes its pictures and sound.
//
// A decoder holds its format context either owned (LoadFile opened it; the
// decoder closes it) or borrowed (assigned through SetFileHandle; the decoder
// only reads it and never closes it). The encoder component attaches each
// input it opened the borrowed way. Errors follow one rule, stated at
// ReportError.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "binding/FFBaseComponent.h"
#include "binding/FFLoader.h"
#include "binding/OptionParser.h"
#include "binding/UnicodeProtocol.h"
#include "ffmpeg/FFmpegApi.h"
#include "ffmpeg/Owners.h"
#include "picture/FormatConverter.h"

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
  // kept past their unloading. False, with "Cannot UnloadAVLib while
  // working." in LastErrMsg and nothing changed, while a run of another
  // component of the process holds the libraries; with "Cannot UnloadAVLib
  // while files are open." while another's task or file holds them.
  bool UnloadAVLib();
  // Raises Exception("Library %s not loaded.").
  static void CheckLibAV();

  // Opens fileName as an owned context; formatName, when not empty, forces
  // the input format. False with the reason in LastErrMsg; false, touching
  // nothing, when its before-probe handler destroyed the decoder.
  bool LoadFile(const std::string& fileName, const std::string& formatName = "");
  // Detaches the current file; closes it only when owned.
  virtual void CloseFile();
  // Stores one ffmpeg-style option for the next LoadFile; false with the
  // reason in LastErrMsg.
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

  // Errors, one rule for the whole component. A call that fails says so by
  // its result (false, -1, nullptr, an empty text or record) with the reason
  // in LastErrMsg. It raises only for missing libraries, a borrowed context
  // (TFFDecoder's reading calls) and an invalid BitsPixel, and passes on what
  // an OnBeforeFindStreamInfo handler raises. A reason is stored and logged
  // once, through ReportError at its level in FFmpeg's numbers; notices (32,
  // 48) replace LastErrMsg too. Stored only, with no line of their own: a
  // library that did not load (LoadAVLib) and a file that did not open or
  // probe (LoadFile), which their caller shows, and a reason a step passes
  // on from a call that logged it already (Seek, Decode). A picture step
  // refused once it has moved ends in RefuseStep, which puts its picture
  // back first, or with none the reading position.
  void ReportError(int avLevel, const std::string& msg);
  void ReportErrorFmt(int avLevel, const char* format, ...) __attribute__((format(printf, 3, 4)));

  // FFmpeg's I/O interrupt callback of owned contexts; opaque is the decoder.
  static int DecoderInterruptCallback(void* opaque);

 protected:
  void DoBeforeFindStreamInfo();
  // The one check of the stream a call names: index, or fallback for a
  // negative index ("no video stream." when that is negative too), within
  // the file and of the kind. The index, or -1 with the reason reported.
  int CheckStreamIndex(int index, int fallback, AVMediaType kind);
  // Renews the read stamp before a blocking step.
  void MarkRead();
  void DumpFormatInfo(TTextLines& list, AVFormatContext* ic);
  void DumpStreamFormat(TTextLines& list, AVFormatContext* ic, int index);

  // Held while a file is open (from before its opening): the libraries stay.
  TLibraryUse FFileUse{false};
  AVFormatContext* FFileHandle = nullptr;
  TInputContextPtr FOwnHandle;  // FFileHandle, when we opened it (not attached)
  int Fsws_flags = SWS_BICUBIC;
  TFFOptions FOptions;
  bool FLoading = false;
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
  AVStream* StreamOfKind(int index, AVMediaType kind);
  bool StreamTypeIs(int streamIndex, AVMediaType kind);
  void DropFile();
  void RenewOptions();

  AVIOInterruptCB FInterruptCB{};
  TIOContextPtr FUnicodeIO;  // our own I/O of a "unicode:" file we opened
  // Gone with the decoder: LoadFile learns that its handler destroyed it.
  const std::shared_ptr<int> FAlive = std::make_shared<int>(0);
};

// The current picture of a TFFDecoder.
struct TFrameInfo {
  AVPixelFormat PixFmt = AV_PIX_FMT_NONE;
  int Width = -1;
  int Height = -1;
  bool IsKeyFrame = false;
  AVPictureType PictureType = AV_PICTURE_TYPE_NONE;
  int64_t PTS = AV_NOPTS_VALUE;  // microseconds from the stream's start
  int64_t OriginalDTS = AV_NOPTS_VALUE;  // stream time base
  int64_t OriginalPTS = AV_NOPTS_VALUE;
  int StreamIndex = -1;
  int64_t Position = -1;  // byte position of its packet; -1 when unknown
  bool Ready = false;
  TAVPicture Picture{};  // planes in Buffer
  uint8_t* Buffer = nullptr;  // the decoder's own copy; only grows
  int Size = 0;
};

// The current block of sound of a TFFDecoder, always in the desired form.
struct TWaveInfo {
  int Channels = 0;
  int SampleRate = 0;
  AVSampleFormat SampleFormat = AV_SAMPLE_FMT_NONE;
  int BytesPerSample = 0;
  int BytesPerSecond = 0;
  int64_t PTS = AV_NOPTS_VALUE;  // microseconds from the stream's start
  int64_t OriginalDTS = AV_NOPTS_VALUE;  // stream time base
  int64_t OriginalPTS = AV_NOPTS_VALUE;
  int StreamIndex = -1;
  bool Ready = false;
  uint8_t* Buffer = nullptr;  // interleaved samples; the decoder's, reused by the next block
  int Size = 0;               // bytes
  int64_t Duration = AV_NOPTS_VALUE;  // microseconds
};

// The decoder component users create: on a file it opened itself it seeks,
// decodes pictures and sound, and hands pictures out as bitmaps. Every
// operation that reads packets or seeks raises Exception on a borrowed
// context.
class TFFDecoder : public TCustomDecoder {
 public:
  explicit TFFDecoder(TComponent* owner = nullptr);
  ~TFFDecoder() override;

  std::string ClassName() const override { return "TFFDecoder"; }
  void RefreshFileInfo() override;
  void CloseFile() override;

  // 8, 15, 16, 24 or 32; raises Exception("Invalid BitsPixel %d") otherwise.
  int BitmapBitsPixel() const;
  void SetBitmapBitsPixel(int value);
  bool Deinterlace() const { return FDeinterlace; }
  void SetDeinterlace(bool value) { FDeinterlace = value; }
  // The input is finished and the decoders drained.
  bool Eof() const { return FEOF; }
  const TFrameInfo& FrameInfo() const { return FPicture; }
  const TWaveInfo& WaveInfo() const { return FWaveInfo; }
  // Byte position of the input's I/O; -1 with LastErrMsg when there is none.
  int64_t Position();
  // 1 to 64 channels and 1 to 768000 Hz; other values are refused by the
  // next sound read.
  int DesireAudioChannels() const { return FDesireAudioChannels; }
  void SetDesireAudioChannels(int value);
  int DesireAudioSampleRate() const { return FDesireAudioSampleRate; }
  void SetDesireAudioSampleRate(int value);

  // pts: microseconds from the start of the selected stream (before any is
  // read, of the first picture stream, or of the file when it has none);
  // with sfByte a byte position. By time, a seek that says True gives a
  // picture on the next Decode: backwards the last key picture shown at or
  // before the time (before any, the first picture); forwards the first one
  // shown at or after it, or past the last key picture that one, on every
  // container. Time 0 gives the first picture whatever the flags. A stream
  // whose pictures carry no times (raw H.264 or HEVC) is sought by bytes
  // only; a seek by time there is refused before anything moves.
  bool Seek(int64_t pts, TSeekFlags flags = {});
  // streamIndex -1 keeps the selected video stream, or takes the first one.
  // True when FrameInfo holds the requested picture.
  bool Decode(int streamIndex = -1);
  // The steps go by the pictures' times: the first key picture after the
  // current one, the last picture before it, the last key picture before it
  // (the first key picture is its own). Right after a Seek, or any call
  // that left no picture held, they count from the last picture held before
  // it, not from where the Seek landed; with none held since LoadFile, from
  // the stream's start (the previous key picture: from its end). One that
  // finds none ("no later key frame.", "no earlier picture.", "no earlier
  // key frame.") keeps the current picture, and reading goes on after it;
  // with no picture held, reading stays where LoadFile or the last Seek left
  // it. Pictures without times are refused at once ("pictures of stream #%d
  // carry no times."). DecodePreviousKeyFrame puts "Could not seek to the
  // previous key-frame. " before its reasons.
  bool DecodeNextKeyFrame(int streamIndex = -1);
  bool DecodePreviousFrame(int streamIndex = -1);
  bool DecodePreviousKeyFrame(int streamIndex = -1);
  // The current picture as a bitmap; on a conversion failure the bitmap is
  // the picture's size and black.
  bool CopyToBitmap(::Bitmap& bitmap);
  // The current picture's RGB memory, valid until the next conversion.
  const TBitmapRecord* GetBitmapPtr();

  // Decodes the next packet of the audio stream into one converted block.
  bool DecodeAudio(int streamIndex = -1);
  // Copies up to count bytes of converted sound, never across two blocks; a
  // null buffer only tells how many the next call can give. -1 when no block
  // could be decoded.
  int ReadAudio(uint8_t* buffer, int count, int streamIndex = -1);

 protected:
  // A decoder of our own for one stream of the file.
  struct TStreamCodec {
    TCodecContextPtr Context;
    int StreamIndex = -1;
    bool EndSent = false;  // the end packet went in: the decoder is draining
    void Close();
    void Flush();
  };

  // The seek reading starts from while no picture is held: LoadFile's start
  // (a seek to 0 in the file's time) or the caller's last Seek; unknown
  // once a read moved on from it.
  struct TReadOrigin {
    bool known = true;
    int index = -1;
    int64_t pts = 0;
    TSeekFlags flags{};
  };

  // What the last packet given to a decoder carried.
  struct TPacketStamp {
    int64_t DTS = AV_NOPTS_VALUE;
    int64_t PTS = AV_NOPTS_VALUE;
    int Flags = 0;
  };

  // A picture decoded ahead, which the next Decode of its stream gives.
  struct TNextPicture {
    TFramePtr frame;
    int index = -1;
    TPacketStamp stamp;
    explicit operator bool() const { return index >= 0; }
    bool Keep(AVFrame* decoded, int streamIndex, const TPacketStamp& packetStamp);
    void Drop();
  };

  void ResetFrameInfo();
  void ResetWaveInfo();
  void FreeResampler();
  bool CheckOwnHandle();
  bool CanSeek();
  int SelectVideoStream(int streamIndex);
  AVCodecContext* OpenVideoCodec(int index);
  bool FillFrameInfo(const AVFrame* frame, int index);
  int SelectAudioStream(int streamIndex);
  AVCodecContext* OpenAudioCodec(int index);
  // Converts one decoded frame and appends it to the block being built.
  bool ResampleAudio(const AVFrame* frame, int index);

 private:
  AVRational DecoderFrameRate(const AVStream* st);
  AVCodecContext* OpenStreamCodec(TStreamCodec& codec, int index);
  bool EnsureWorkObjects();
  int ReadPacket();
  int ReadPacketOf(int index);
  bool ReadReachedEnd(int readResult) const;
  bool ReceivePicture(int index);
  bool EndOfInput(int readResult);
  bool AddDecodedSound(const AVFrame* frame);
  // Grows buffer to at least needed bytes keeping its first keep bytes.
  static bool GrowBuffer(std::unique_ptr<uint8_t[]>& buffer, int& allocated, int64_t needed, int keep);
  bool GrowBlock(bool resampled, int64_t needed);
  bool MoveBlockToResampled();
  void ResetReading();
  // Seeks in stream seekIndex (-1: the file's time) as the container does.
  bool MoveTo(int seekIndex, int64_t pts, TSeekFlags flags);
  // Seek without its checks, noting where reading starts.
  bool SeekFrom(int index, int64_t pts, TSeekFlags flags);
  // A key packet read: when it is shown, from the stream's start, and what
  // tells it again.
  struct TKeyRead {
    int64_t time = AV_NOPTS_VALUE;      // until known, a bound it is not shown after
    int64_t earliest = AV_NOPTS_VALUE;  // its decoding time until known; not shown before
    int64_t dts = AV_NOPTS_VALUE, pts = AV_NOPTS_VALUE;  // the packet's own
    int64_t pos = -1;
    bool Found() const { return time != AV_NOPTS_VALUE; }
  };
  // A key packet and the seek back (microseconds) whose reading met it.
  struct TKeyLanding {
    TKeyRead key;
    int64_t aim = 0;
  };
  // The last key picture shown at or before a time, and the first at or
  // after it; not found when there is none.
  struct TKeysAround {
    TKeyLanding before, from;
  };
  bool LandAtKey(int index, int64_t pts, bool backward);
  bool SeeksByIndex(int index) const;
  bool LandByIndex(int index, int64_t pts, bool backward);
  bool ReadFirstKey(int index, TKeyRead& key);
  // Keeps packet for the next read.
  bool KeepPending(AVPacket* packet);
  TKeyRead KeyRead(int index, const AVPacket* packet);
  bool ReadKeysAround(int index, int64_t pts, bool wantFrom, TKeysAround& around);
  void LearnKeyTime(int index, const TKeyLanding& landing, TKeyRead& key);
  bool LandOnKey(int index, const TKeyLanding& landing);
  bool ReadOnToKey(int index, const TKeyRead& key);
  int64_t StartLead(int index);
  bool StreamCarriesTimes(int index) const;
  // The steps between pictures.
  enum TStepBack { tbFound, tbNone, tbFailed };
  // Where reading stood when a step began, for a refusal to go back to: the
  // picture held, or, with none, the seek that left reading there.
  struct TStepStart {
    bool held = false;
    int64_t time = 0;  // the held picture's, else the time the step counts from
    int64_t lastPts = AV_NOPTS_VALUE;
    TReadOrigin origin;
    TKeyLanding group;  // of the held picture, once the step found it
  };
  TStepStart BeginStep();
  bool HoldsTimedPicture() const;
  bool CheckStepTimes(int index);
  int64_t StepDuration(int index);
  TStepBack DecodeKeyFrameBefore(int index, int64_t time, bool orAt, TKeyLanding& landing);
  bool LandAgain(int index, const TKeyLanding& landing);
  int64_t LastPictureBefore(int index, int64_t time, bool keyOnly);
  bool DecodeOnUpTo(int index, int64_t time);
  // group: the key packet the picture's group starts at, where a step
  // learned it.
  bool PutBack(int index, int64_t time, const TKeyLanding& group);
  bool RefuseStep(int index, const TStepStart& start, std::string reason, int level);
  bool FlushResampler();
  void FinishWaveInfo(const TPacketStamp& stamp, int64_t framePts, int index);

 protected:
  TStreamCodec FCodec;  // the selected video stream's decoder
  std::unique_ptr<TFormatConverter> FFormatConv;
  int FSeekIndex = -1;
  int FDesireVideoIndex = -1;
  AVRational FFrameRate{0, 0};
  bool FDeinterlace = false;
  bool FEOF = false;
  bool FEOFpkt = false;
  TFrameInfo FPicture;
  int64_t FLastPTS = AV_NOPTS_VALUE;
  TWaveInfo FWaveInfo;
  int FDesireAudioChannels = 2;
  int FDesireAudioSampleRate = 44100;
  AVSampleFormat FDesireAudioSampleFormat = AV_SAMPLE_FMT_S16;
  int FDesireAudioIndex = -1;
  TStreamCodec FAudioCodec;
  TFramePtr FAudioDecodedFrame;
  TFramePtr FVideoFrame;
  TPacketPtr FPacket;
  TPacketStamp FVideoStamp;
  TReadOrigin FReadOrigin;
  TPacketPtr FPending;  // the packet the next read gives, where a seek left it
  TNextPicture FNextPicture;
  std::vector<bool> FIndexedStreams;  // streams the container seeks by its own index
  std::unique_ptr<uint8_t[]> FPictureBuffer;  // FPicture.Buffer
  std::unique_ptr<uint8_t[]> FDecodedAudioBuffer;
  int FDecodedAudioSize = 0;  // bytes allocated
  std::unique_ptr<uint8_t[]> FResampledAudioBuffer;
  int FResampledAudioSize = 0;
  int FBlockSize = 0;               // bytes of the block being built
  bool FBlockResampled = false;     // it is in the resampled buffer
  int FResampleChannels = -1;
  int FResampleSampleRate = -1;
  AVSampleFormat FResampleSampleFormat = AV_SAMPLE_FMT_NONE;
  AVChannelLayout FAudioChannelLayout{};
  TResamplerPtr FAudioSwrCtx;
  int FRemainsAudioSize = 0;
};

// Size of an opened file: the I/O size when positive, else the size on disk of
// a file of the context's name, else the I/O size itself; -1 without I/O.
int64_t ContextFileSize(AVFormatContext* ic);

// Pieces of the file information text, exposed for their own tests.
std::string RateText(const std::string& postfix, double value);
std::string StartTimeText(AVRational timeBase, int64_t timestamp);
// Appends a metadata block; nothing for no entries or a lone "language".
void DumpMetadata(TTextLines& list, const AVDictionary* metadata, const std::string& indent);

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
