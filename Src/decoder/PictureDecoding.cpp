// TFFDecoder: its reading state, stream selection, seeking and the picture
// side (decoding, key-frame steps, bitmaps).
#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <new>

#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "decoder/Decoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/SwResampleStubs.h"
#include "picture/Deinterlace.h"

namespace {

constexpr AVRational MicrosecondBase{1, 1000000};

bool RateKnown(AVRational rate)
{
  return rate.num != 0 && rate.den != 0;
}

// A still picture: 5.1 probes single images as "image2pipe" or "<codec>_pipe".
bool IsStillImageFormat(const AVFormatContext* ic)
{
  if (!ic->iformat || !ic->iformat->name)
    return false;
  std::string name = ic->iformat->name;
  for (char& ch : name)
    if (ch >= 'A' && ch <= 'Z')
      ch = char(ch - 'A' + 'a');
  const std::string pipe = "_pipe";
  return name == "image2" || name == "image2pipe" ||
         (name.size() > pipe.size() && name.compare(name.size() - pipe.size(), pipe.size(), pipe) == 0);
}

// What Seek says when no seek got there.
std::string SeekFailureText(int64_t pts, TSeekFlags flags)
{
  if (flags.Has(sfByte))
    return Format("could not seek to position %" PRId64 " bytes", pts);
  return Format("could not seek to position %0.3f seconds", double(pts) / 1000000);
}

// Microseconds of a stream timestamp counted from the stream's start.
int64_t StreamMicroseconds(const AVStream* st, int64_t t)
{
  if (st->start_time != AV_NOPTS_VALUE)
    t -= st->start_time;
  return av::av_rescale_q(t, st->time_base, MicrosecondBase);
}

// A decoded picture's time in its stream: the decoding time of its packet,
// else its own.
int64_t FrameStreamTime(const AVFrame* frame)
{
  return frame->pkt_dts != AV_NOPTS_VALUE ? frame->pkt_dts : frame->pts;
}

}  // namespace

// ---------------------------------------------------------------------------
// Owned objects

void TFFDecoder::TStreamCodec::Close()
{
  Context.reset();
  StreamIndex = -1;
  EndSent = false;
}

void TFFDecoder::TStreamCodec::Flush()
{
  if (Context)
    av::avcodec_flush_buffers(Context.get());
  EndSent = false;
}

void TFFDecoder::TNextPicture::Drop()
{
  if (frame)
    av::av_frame_unref(frame.get());
  index = -1;
}

bool TFFDecoder::TNextPicture::Keep(AVFrame* decoded, int streamIndex, const TPacketStamp& packetStamp)
{
  if (!frame)
    frame.reset(av::av_frame_alloc());
  if (!frame) {
    av::av_frame_unref(decoded);
    return false;
  }
  av::av_frame_unref(frame.get());
  av::av_frame_move_ref(frame.get(), decoded);
  index = streamIndex;
  stamp = packetStamp;
  return true;
}

// ---------------------------------------------------------------------------
// Construction and closing

TFFDecoder::TFFDecoder(TComponent* owner)
    : TCustomDecoder(owner), FFormatConv(std::make_unique<TFormatConverter>())
{
}

TFFDecoder::~TFFDecoder()
{
  ResetReading();
}

void TFFDecoder::RefreshFileInfo()
{
  TCustomDecoder::RefreshFileInfo();
  // Noted before any read: a container without an index builds one as it
  // reads and seeks (MPEG-TS, FLV), from the times it happened to meet.
  FIndexedStreams.clear();
  if (!FFileHandle)
    return;
  const bool ownSeek = FFileHandle->iformat && (FFileHandle->iformat->flags & AVFMT_NO_BYTE_SEEK);
  for (unsigned i = 0; i < FFileHandle->nb_streams; ++i)
    FIndexedStreams.push_back(ownSeek || av::avformat_index_get_entries_count(FFileHandle->streams[i]) > 0);
}

void TFFDecoder::ResetReading()
{
  FSeekIndex = -1;
  FDesireVideoIndex = -1;
  FFrameRate = AVRational{0, 0};
  FEOF = false;
  FEOFpkt = false;
  ResetFrameInfo();
  FLastPTS = AV_NOPTS_VALUE;
  FDesireAudioIndex = -1;
  ResetWaveInfo();
  FResampleChannels = -1;
  FResampleSampleRate = -1;
  FResampleSampleFormat = AV_SAMPLE_FMT_NONE;
  FreeResampler();
  if (av::av_channel_layout_uninit)
    av::av_channel_layout_uninit(&FAudioChannelLayout);
  FRemainsAudioSize = 0;
  FBlockSize = 0;
  FBlockResampled = false;
  FCodec.Close();
  FAudioCodec.Close();
  FVideoStamp = TPacketStamp{};
  FReadOrigin = TReadOrigin{};
  FPending.reset();
  FNextPicture.Drop();
  FIndexedStreams.clear();
  // Frames and the packet go too: nothing of the libraries outlives a file.
  FVideoFrame.reset();
  FAudioDecodedFrame.reset();
  FPacket.reset();
}

void TFFDecoder::CloseFile()
{
  ResetReading();
  TCustomDecoder::CloseFile();
}

void TFFDecoder::ResetFrameInfo()
{
  if (FPicture.PTS != AV_NOPTS_VALUE)
    FLastPTS = FPicture.PTS;
  FPicture.PixFmt = AV_PIX_FMT_NONE;
  FPicture.Width = -1;
  FPicture.Height = -1;
  FPicture.IsKeyFrame = false;
  FPicture.PictureType = AV_PICTURE_TYPE_NONE;
  FPicture.PTS = AV_NOPTS_VALUE;
  FPicture.OriginalDTS = AV_NOPTS_VALUE;
  FPicture.OriginalPTS = AV_NOPTS_VALUE;
  FPicture.StreamIndex = -1;
  FPicture.Position = -1;
  FPicture.Ready = false;
}

int TFFDecoder::BitmapBitsPixel() const
{
  return FFormatConv->BitsPixel();
}

void TFFDecoder::SetBitmapBitsPixel(int value)
{
  FFormatConv->SetBitsPixel(value);
}

int64_t TFFDecoder::Position()
{
  if (!FFileHandle) {
    ReportError(24, "file not loaded.");
    return -1;
  }
  if (!FFileHandle->pb) {
    ReportError(24, "cannot get position");
    return -1;
  }
  return av::avio_tell(FFileHandle->pb);
}

// ---------------------------------------------------------------------------
// Checks, selection and the decoders

bool TFFDecoder::CheckOwnHandle()
{
  if (!FFileHandle) {
    ReportError(24, "file not loaded.");
    return false;
  }
  if (FOwnHandle)
    return true;
  ReportError(24, "file cannot be seeked, handle is readonly.");
  throw Exception(FLastErrMsg);
}

bool TFFDecoder::CanSeek()
{
  if (!CheckOwnHandle())
    return false;
  if (IsStillImageFormat(FFileHandle)) {
    ReportError(32, "\"image2\" format cannot to be seeked.");
    return false;
  }
  return true;
}

bool TFFDecoder::EnsureWorkObjects()
{
  if (!FVideoFrame)
    FVideoFrame.reset(av::av_frame_alloc());
  if (!FAudioDecodedFrame)
    FAudioDecodedFrame.reset(av::av_frame_alloc());
  if (!FPacket)
    FPacket.reset(av::av_packet_alloc());
  if (FVideoFrame && FAudioDecodedFrame && FPacket)
    return true;
  ReportError(16, "Out of memory for the decoding buffers");
  return false;
}

// The frame rate a decoder of the stream reports after opening; 0/0 when it
// reports none.
AVRational TFFDecoder::DecoderFrameRate(const AVStream* st)
{
  AVRational rate{0, 0};
  const AVCodec* codec = av::avcodec_find_decoder(st->codecpar->codec_id);
  if (!codec)
    return rate;
  TCodecContextPtr c(av::avcodec_alloc_context3(codec));
  if (!c || av::avcodec_parameters_to_context(c.get(), st->codecpar) < 0)
    return rate;
  c->pkt_timebase = st->time_base;
  if (av::avcodec_open2(c.get(), codec, nullptr) < 0)
    return rate;
  if (RateKnown(c->framerate))
    rate = c->framerate;
  return rate;
}

int TFFDecoder::SelectVideoStream(int streamIndex)
{
  if (!CheckOwnHandle())
    return -1;
  const int index = CheckStreamIndex(
      streamIndex, FDesireVideoIndex >= 0 ? FDesireVideoIndex : FirstVideoStreamIndex(), AVMEDIA_TYPE_VIDEO);
  if (index < 0)
    return -1;

  if (index != FDesireVideoIndex) {
    ResetFrameInfo();
    const AVStream* st = FFileHandle->streams[index];
    const AVRational real = st->r_frame_rate;
    if (RateKnown(st->avg_frame_rate)) {
      FFrameRate = st->avg_frame_rate;
    } else {
      const AVRational decoder = DecoderFrameRate(st);
      if (!RateKnown(decoder)) {
        FFrameRate = real;
      } else if (!RateKnown(real)) {
        FFrameRate = decoder;
      } else if (decoder.num == real.num && decoder.den == real.den) {
        FFrameRate = decoder;
      } else {
        GlobalLogger()->LogFmt(this, llInfo,
                               "Seems stream %d codec frame rate differs from container frame rate: "
                               "%2.2f (%d/%d) -> %2.2f (%d/%d)",
                               index, double(decoder.num) / decoder.den, decoder.num, decoder.den,
                               double(real.num) / real.den, real.num, real.den);
        FFrameRate = real;
      }
    }
  }
  FDesireVideoIndex = index;
  FSeekIndex = index;
  return index;
}

// Opens a decoder of our own for stream index, keeping the one already open
// for it.
AVCodecContext* TFFDecoder::OpenStreamCodec(TStreamCodec& codec, int index)
{
  if (codec.Context && codec.StreamIndex == index)
    return codec.Context.get();
  codec.Close();
  const AVStream* st = FFileHandle->streams[index];
  const AVCodecID id = st->codecpar->codec_id;
  const AVCodec* decoder = av::avcodec_find_decoder(id);
  if (!decoder) {
    ReportErrorFmt(16, "Unsupported codec (id=%d) for input file stream #%d", int(id), index);
    return nullptr;
  }
  TCodecContextPtr c(av::avcodec_alloc_context3(decoder));
  bool opened = c && av::avcodec_parameters_to_context(c.get(), st->codecpar) >= 0;
  if (opened) {
    c->pkt_timebase = st->time_base;
    c->thread_count = 0;  // as many as the machine has: a step decodes up to a group
    opened = av::avcodec_open2(c.get(), decoder, nullptr) >= 0;
  }
  if (!opened) {
    ReportErrorFmt(16, "Error while opening codec for input file stream #%d", index);
    return nullptr;
  }
  if (!EnsureWorkObjects())
    return nullptr;
  codec.Context = std::move(c);
  codec.StreamIndex = index;
  codec.EndSent = false;
  return codec.Context.get();
}

AVCodecContext* TFFDecoder::OpenVideoCodec(int index)
{
  const AVCodecParameters* par = FFileHandle->streams[index]->codecpar;
  if (par->width == 0 || par->height == 0) {
    ReportError(16, "frame size of codec is invalid.");
    return nullptr;
  }
  return OpenStreamCodec(FCodec, index);
}

// ---------------------------------------------------------------------------
// Reading

int TFFDecoder::ReadPacket()
{
  FReadOrigin.known = false;
  if (FPending) {
    av::av_packet_move_ref(FPacket.get(), FPending.get());
    FPending.reset();
    return 0;
  }
  MarkRead();
  return av::av_read_frame(FFileHandle, FPacket.get());
}

// A failed read's result tells the input's end, not an error.
bool TFFDecoder::ReadReachedEnd(int readResult) const
{
  AVIOContext* pb = FFileHandle->pb;
  return readResult == AVERROR(EPIPE) || readResult == AVERROR_EOF || (pb && av::avio_feof(pb));
}

// Reads on to the next packet of stream index from the container (not a
// packet a seek kept), into FPacket; av_read_frame's result.
int TFFDecoder::ReadPacketOf(int index)
{
  AVPacket* packet = FPacket.get();
  for (;;) {
    MarkRead();
    const int r = av::av_read_frame(FFileHandle, packet);
    if (r < 0 || packet->stream_index == index)
      return r;
    av::av_packet_unref(packet);
  }
}

// A read failed after the decoder was drained: the end of the input, or an
// error that leaves the end state open so the next call reads again.
bool TFFDecoder::EndOfInput(int readResult)
{
  if (!ReadReachedEnd(readResult)) {
    ReportErrorFmt(32, "unknown error #%d.", readResult);
    return false;
  }
  ReportError(32, "stream eof reached.");
  FEOF = true;
  return false;
}

// ---------------------------------------------------------------------------
// Seeking

// FFmpeg gives the packets of a raw H.264 or HEVC stream no times (one
// packet in is not one picture out, in order), so its start stays unknown
// after probing, and a seek by time there reads to the end and fails.
bool TFFDecoder::StreamCarriesTimes(int index) const
{
  const AVStream* st = FFileHandle->streams[index];
  const AVCodecID id = st->codecpar->codec_id;
  return st->start_time != AV_NOPTS_VALUE || (id != AV_CODEC_ID_H264 && id != AV_CODEC_ID_HEVC);
}

// How far before a video stream's start a seek to time 0 aims, in
// microseconds. Seeks compare decoding times, and the first picture's comes
// ahead of its own by the pictures a decoder holds back to reorder; half a
// frame more, so rounding does not miss it.
int64_t TFFDecoder::StartLead(int index)
{
  if (index < 0 || !IsVideoStream(index))
    return 0;
  const AVStream* st = FFileHandle->streams[index];
  AVRational rate = FFrameRate;
  if (index != FDesireVideoIndex)
    rate = RateKnown(st->avg_frame_rate) ? st->avg_frame_rate : st->r_frame_rate;
  if (rate.den == 0)
    return 0;
  const int64_t d = std::max<int64_t>(FrameDuration(rate), 0);
  return d * std::max(st->codecpar->video_delay, 0) + d / 2;
}

bool TFFDecoder::Seek(int64_t pts, TSeekFlags flags)
{
  if (!CanSeek())
    return false;
  // Before any stream is read, times count from the pictures' start, as
  // they will once the first picture is decoded (a cover picture is none).
  int index = FSeekIndex;
  if (index < 0 && FirstVideoStreamIndex() >= 0 &&
      !(FFileHandle->streams[FirstVideoStreamIndex()]->disposition & AV_DISPOSITION_ATTACHED_PIC))
    index = FirstVideoStreamIndex();
  if (!flags.Has(sfByte) && index >= 0 && !StreamCarriesTimes(index)) {
    ReportErrorFmt(16, "%s: pictures of stream #%d carry no times.", SeekFailureText(pts, flags).c_str(), index);
    return false;
  }
  return SeekFrom(index, pts, flags);
}

bool TFFDecoder::SeekFrom(int index, int64_t pts, TSeekFlags flags)
{
  // Any picture (sfAny) or a frame number (sfFrame) is the container's to find.
  const bool keyByTime = !flags.Has(sfByte) && !flags.Has(sfAny) && !flags.Has(sfFrame);
  // The steps count from the picture held before; finding the key picture
  // may decode others.
  const int64_t last = FPicture.PTS != AV_NOPTS_VALUE ? FPicture.PTS : FLastPTS;
  const bool done = keyByTime && pts > 0 && index >= 0 && IsVideoStream(index)
                        ? LandAtKey(index, pts, flags.Has(sfBackward))
                        : MoveTo(index, pts, flags);
  FLastPTS = last;
  FReadOrigin = TReadOrigin{done, index, pts, flags};
  return done;
}

// The container's own seek may miss the key picture a seek by time
// promises: it compares decoding times (MPEG-TS, FLV, AVI with B-frames),
// or lands late without an index (MPEG-TS, MPEG-PS). Past the last key
// picture a forward seek takes that one, as containers with an index do.
bool TFFDecoder::LandAtKey(int index, int64_t pts, bool backward)
{
  if (LandByIndex(index, pts, backward))
    return true;
  TKeysAround keys;
  if (!ReadKeysAround(index, pts, !backward, keys))
    return false;
  const TKeyLanding& key = !backward && keys.from.key.Found() ? keys.from : keys.before;
  if (key.key.Found())
    return LandOnKey(index, key);
  // No key picture is shown at or before pts: the stream's first picture.
  return MoveTo(index, 0, {sfBackward});
}

bool TFFDecoder::SeeksByIndex(int index) const
{
  return index < int(FIndexedStreams.size()) && FIndexedStreams[index];
}

// Where the container seeks by an index of the stream's key packets, its
// seek back lands on the last key packet at or before pts by the index's
// times, and its seek forward on the next one: a key packet shown at or
// after pts is one of them. False, with reading anywhere, where they tell
// no picture's time or do not land so.
bool TFFDecoder::LandByIndex(int index, int64_t pts, bool backward)
{
  if (!SeeksByIndex(index))
    return false;
  TKeyRead before;
  if (!MoveTo(index, pts, {sfBackward}) || !ReadFirstKey(index, before))
    return false;
  if (backward)
    return before.time <= pts;
  if (before.time >= pts)
    return true;
  TKeyRead after;
  if (!MoveTo(index, pts, {}) || !ReadFirstKey(index, after))
    return false;
  // The same key packet again: none follows, and a seek forward past the
  // last key picture lands on it.
  return after.time >= pts || after.pts == before.pts;
}

// Reads the stream's first packet from where a seek landed and keeps it
// for the next read: a key packet that tells its time.
bool TFFDecoder::ReadFirstKey(int index, TKeyRead& key)
{
  if (!EnsureWorkObjects())
    return false;
  if (ReadPacketOf(index) < 0)
    return false;
  AVPacket* packet = FPacket.get();
  key = KeyRead(index, packet);
  if (!(packet->flags & AV_PKT_FLAG_KEY) || key.pts == AV_NOPTS_VALUE) {
    av::av_packet_unref(packet);
    return false;
  }
  return KeepPending(packet);
}

bool TFFDecoder::KeepPending(AVPacket* packet)
{
  FPending.reset(av::av_packet_alloc());
  if (!FPending) {
    av::av_packet_unref(packet);
    return false;
  }
  av::av_packet_move_ref(FPending.get(), packet);
  return true;
}

TFFDecoder::TKeyRead TFFDecoder::KeyRead(int index, const AVPacket* packet)
{
  const AVStream* st = FFileHandle->streams[index];
  TKeyRead read;
  read.dts = packet->dts;
  read.pts = packet->pts;
  read.pos = packet->pos;
  if (packet->pts != AV_NOPTS_VALUE) {
    read.time = read.earliest = StreamMicroseconds(st, packet->pts);
  } else if (packet->dts != AV_NOPTS_VALUE) {
    // Shown after it is decoded, by the reordering around it: three times
    // the decoder's delay is a bound.
    read.earliest = StreamMicroseconds(st, packet->dts);
    read.time = read.earliest + 3 * StartLead(index);
  }
  return read;
}

// From a seek back to pts (earlier each time the first key packet read is
// not surely shown at or before it: the container landed late, or no key
// packet was in reach) reads the key packets on until no later one can be
// shown at or before pts, or with wantFrom, until one surely is not before
// it. Key packets without their own time are decoded where it matters.
bool TFFDecoder::ReadKeysAround(int index, int64_t pts, bool wantFrom, TKeysAround& around)
{
  around = TKeysAround{};
  if (!EnsureWorkObjects())
    return false;
  AVPacket* packet = FPacket.get();
  std::vector<TKeyRead> keys;
  int64_t aim = pts;
  for (int64_t back = AV_TIME_BASE / 2;; back *= 2) {
    keys.clear();
    if (MoveTo(index, aim, {sfBackward})) {
      for (;;) {
        const int r = ReadPacketOf(index);
        if (r < 0) {
          if (ReadReachedEnd(r))
            break;
          ReportErrorFmt(16, "%s: reading failed (#%d)", SeekFailureText(pts, {}).c_str(), r);
          return false;
        }
        const bool key = packet->flags & AV_PKT_FLAG_KEY;
        const TKeyRead read = KeyRead(index, packet);
        av::av_packet_unref(packet);
        if (key && read.Found()) {
          if (keys.empty() && read.time > pts && aim > 0)
            break;
          keys.push_back(read);
          if (wantFrom && read.earliest >= pts)
            break;
        }
        // No later key packet is shown at or before pts.
        if ((!wantFrom || (keys.empty() && aim > 0)) && read.earliest != AV_NOPTS_VALUE && read.earliest > pts)
          break;
      }
    } else if (aim == 0) {
      return false;  // MoveTo reported why
    }
    if (aim == 0 || (!keys.empty() && keys.front().time <= pts))
      break;
    aim = std::max<int64_t>(aim - back, 0);
  }

  for (size_t i = keys.size(); i-- > 0;) {
    if (keys[i].earliest > pts)
      continue;
    if (keys[i].time > pts)
      LearnKeyTime(index, TKeyLanding{keys[i], aim}, keys[i]);
    if (keys[i].time <= pts) {
      around.before = TKeyLanding{keys[i], aim};
      break;
    }
  }
  for (size_t i = 0; wantFrom && i < keys.size(); ++i) {
    if (keys[i].time < pts)
      continue;
    if (keys[i].earliest < pts)
      LearnKeyTime(index, TKeyLanding{keys[i], aim}, keys[i]);
    if (keys[i].time >= pts) {
      around.from = TKeyLanding{keys[i], aim};
      break;
    }
  }
  return true;
}

// The time a key packet without its own is shown at, as Decode gives it;
// the bound stays when its picture cannot be decoded.
void TFFDecoder::LearnKeyTime(int index, const TKeyLanding& landing, TKeyRead& key)
{
  if (!LandOnKey(index, landing))
    return;
  // Pictures of an open group shown before it may come first.
  for (int n = 0; n < 16 && Decode(index); ++n) {
    if (FPicture.IsKeyFrame && FPicture.PTS != AV_NOPTS_VALUE) {
      key.time = key.earliest = FPicture.PTS;
      return;
    }
  }
}

// Leaves the key packet to be read next: by the stream's index where the
// container has one, by its bytes where it tells them and its own time, by
// its decoding time, else read on to it from the seek back that found it
// (earlier each time that seek lands after it).
bool TFFDecoder::LandOnKey(int index, const TKeyLanding& landing)
{
  const TKeyRead& key = landing.key;
  if (SeeksByIndex(index) && MoveTo(index, key.time, {sfBackward}) && ReadOnToKey(index, key))
    return true;
  if (key.pts != AV_NOPTS_VALUE && key.pos >= 0 && !(FFileHandle->iformat->flags & AVFMT_NO_BYTE_SEEK) &&
      MoveTo(index, key.pos, {sfByte}) && ReadOnToKey(index, key))
    return true;
  // A seek back to its decoding time lands close before it (MPEG-PS).
  if (key.earliest > landing.aim && MoveTo(index, key.earliest, {sfBackward}) && ReadOnToKey(index, key))
    return true;
  int64_t aim = landing.aim;
  for (int64_t back = AV_TIME_BASE / 2;; back *= 2) {
    if (MoveTo(index, aim, {sfBackward}) && ReadOnToKey(index, key))
      return true;
    if (aim == 0)
      break;
    aim = std::max<int64_t>(aim - back, 0);
  }
  ReportError(16, SeekFailureText(key.time, {}));
  return false;
}

// Reads on to the key packet and keeps it for the next read; false when
// reading passed it. Its own time tells it again; a decoding time the
// demuxer worked out may differ with where reading started, so a later key
// packet, or a decoding time a second past its, tells that reading passed it.
bool TFFDecoder::ReadOnToKey(int index, const TKeyRead& key)
{
  const int64_t slack = av::av_rescale_q(AV_TIME_BASE, MicrosecondBase, FFileHandle->streams[index]->time_base);
  AVPacket* packet = FPacket.get();
  for (;;) {
    if (ReadPacketOf(index) < 0)
      return false;
    const bool isKey = packet->flags & AV_PKT_FLAG_KEY;
    const bool timed = key.pts != AV_NOPTS_VALUE;
    if (isKey && (timed ? packet->pts == key.pts : packet->dts == key.dts))
      return KeepPending(packet);
    const bool passed = (isKey && timed && packet->pts != AV_NOPTS_VALUE && packet->pts > key.pts) ||
                        (key.dts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE && packet->dts > key.dts + slack);
    av::av_packet_unref(packet);
    if (passed)
      return false;
  }
}

bool TFFDecoder::MoveTo(int seekIndex, int64_t pts, TSeekFlags flags)
{
  AVFormatContext* ic = FFileHandle;
  if (ic->pb)
    ReportErrorFmt(48, "current position %" PRId64 " bytes", av::avio_tell(ic->pb));

  const bool byTime = !flags.Has(sfByte);
  int64_t ts = pts;
  int avFlags = SeekFlagsToAV(flags);
  // Time 0 is the first picture whatever the flags: no key frame comes
  // before it, and backwards finds it also where it is not a key picture
  // itself (an edit list's start).
  if (byTime && pts == 0) {
    ts = -StartLead(seekIndex >= 0 ? seekIndex : FirstVideoStreamIndex());
    avFlags |= AVSEEK_FLAG_BACKWARD;
  }
  if (byTime) {
    int64_t start;
    if (seekIndex < 0) {
      start = ic->start_time;
    } else {
      const AVStream* st = ic->streams[seekIndex];
      ts = av::av_rescale_q(ts, MicrosecondBase, st->time_base);
      start = st->start_time;
    }
    if (start != AV_NOPTS_VALUE)
      ts += start;
  }

  FPending.reset();
  FNextPicture.Drop();
  FCodec.Flush();
  FAudioCodec.Flush();
  FEOF = false;
  FEOFpkt = false;
  ResetFrameInfo();
  ResetWaveInfo();
  FRemainsAudioSize = 0;
  FBlockSize = 0;
  FBlockResampled = false;
  // Samples the resampler still holds belong to the old position.
  if (FAudioSwrCtx && av::swr_init(FAudioSwrCtx.get()) < 0)
    FreeResampler();

  int r = av::av_seek_frame(ic, seekIndex, ts, avFlags);
  if (r < 0)
    r = av::av_seek_frame(ic, seekIndex, ts, avFlags ^ AVSEEK_FLAG_BACKWARD);
  if (r < 0)
    ReportError(16, SeekFailureText(pts, flags));
  if (ic->pb)
    ReportErrorFmt(48, "seek to position %" PRId64 " bytes", av::avio_tell(ic->pb));
  return r >= 0;
}

// ---------------------------------------------------------------------------
// Pictures

bool TFFDecoder::Decode(int streamIndex)
{
  const int index = SelectVideoStream(streamIndex);
  if (index < 0)
    return false;
  // The single picture of an image file is returned again.
  if (FPicture.Ready && IsStillImageFormat(FFileHandle))
    return true;
  if (FNextPicture && FNextPicture.index == index) {
    FVideoStamp = FNextPicture.stamp;
    const bool filled = FillFrameInfo(FNextPicture.frame.get(), index);
    FNextPicture.Drop();
    return filled;
  }
  FNextPicture.Drop();
  if (FEOF && FEOFpkt) {
    ReportError(32, "stream eof reached.");
    return false;
  }
  if (!ReceivePicture(index))
    return false;
  AVFrame* frame = FVideoFrame.get();
  const bool filled = FillFrameInfo(frame, index);
  av::av_frame_unref(frame);
  return filled;
}

// Decodes on to the next picture of stream index, left in FVideoFrame.
bool TFFDecoder::ReceivePicture(int index)
{
  AVCodecContext* c = OpenVideoCodec(index);
  if (!c)
    return false;
  AVFrame* frame = FVideoFrame.get();
  AVPacket* packet = FPacket.get();

  for (;;) {
    int r = av::avcodec_receive_frame(c, frame);
    if (r == 0) {
      GlobalLogger()->LogFmt(this, llDebug,
                             "pkt.st_idx=%d, dts=%" PRId64 ", pts=%" PRId64 ", flags=%d, pict_type=%d(%s)",
                             index, frame->pkt_dts, FVideoStamp.PTS, FVideoStamp.Flags,
                             int(frame->pict_type), PictureTypeName(frame->pict_type).c_str());
      return true;
    }
    // Any other failure is a broken picture: reading goes on.

    r = ReadPacket();
    if (r == AVERROR(EAGAIN)) {
      ReportError(32, "no data, please try again.");
      return false;
    }
    if (r < 0) {
      if (FCodec.EndSent)
        return EndOfInput(r);
      // The end packet: the decoder gives out every picture it still holds.
      FEOFpkt = true;
      FCodec.EndSent = true;
      FVideoStamp = TPacketStamp{};
      av::avcodec_send_packet(c, nullptr);
      continue;
    }
    if (packet->stream_index != index) {
      av::av_packet_unref(packet);
      continue;
    }
    if (FCodec.EndSent) {
      // Packets again after a failed read: the drained decoder starts anew.
      FCodec.Flush();
      FEOFpkt = false;
    }
    FVideoStamp = TPacketStamp{packet->dts, packet->pts, packet->flags};
    // A packet the decoder refuses is skipped.
    av::avcodec_send_packet(c, packet);
    av::av_packet_unref(packet);
  }
}

bool TFFDecoder::FillFrameInfo(const AVFrame* frame, int index)
{
  const AVPixelFormat format = AVPixelFormat(frame->format);
  const int n = av::av_image_get_buffer_size(format, frame->width, frame->height, 1);
  if (n < 0) {
    ResetFrameInfo();
    ReportErrorFmt(16, "Cannot copy a picture of %dx%d in format %d", frame->width, frame->height,
                   int(format));
    return false;
  }
  if (FPicture.Size < n) {
    FPictureBuffer.reset();
    FPicture.Buffer = nullptr;
    FPicture.Size = 0;
    FPictureBuffer.reset(new (std::nothrow) uint8_t[size_t(n)]);
    if (!FPictureBuffer) {
      ResetFrameInfo();
      ReportErrorFmt(16, "Cannot allocate %d bytes for the picture", n);
      return false;
    }
    FPicture.Buffer = FPictureBuffer.get();
    FPicture.Size = n;
  }

  FPicture.PixFmt = format;
  FPicture.Width = frame->width;
  FPicture.Height = frame->height;
  FPicture.IsKeyFrame = frame->key_frame == 1;
  FPicture.PictureType = frame->pict_type;

  const AVStream* st = FFileHandle->streams[index];
  const int64_t t = FrameStreamTime(frame);
  int64_t estimate = AV_NOPTS_VALUE;
  // A picture held back until the end without a time: one step further.
  if (t == AV_NOPTS_VALUE && FEOFpkt && FPicture.PTS != AV_NOPTS_VALUE && FLastPTS != AV_NOPTS_VALUE)
    estimate = FPicture.PTS + (FPicture.PTS - FLastPTS);
  if (FPicture.PTS != AV_NOPTS_VALUE)
    FLastPTS = FPicture.PTS;
  if (t == AV_NOPTS_VALUE) {
    FPicture.PTS = estimate;
  } else {
    FPicture.PTS = StreamMicroseconds(st, t);
    GlobalLogger()->LogFmt(this, llDebug, "decode PTS: %0.3f", double(FPicture.PTS) / 1000000);
  }
  FPicture.OriginalDTS = frame->pkt_dts;
  FPicture.OriginalPTS = FVideoStamp.PTS;
  FPicture.StreamIndex = index;
  FPicture.Position = frame->pkt_pos;

  FPicture.Picture = TAVPicture{};
  av::av_image_fill_arrays(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.Buffer, format,
                           frame->width, frame->height, 1);
  av::av_image_copy(FPicture.Picture.data, FPicture.Picture.linesize,
                    const_cast<const uint8_t**>(frame->data), frame->linesize, format, frame->width,
                    frame->height);
  if (FDeinterlace &&
      DeinterlacePicture(FPicture.Picture.data, FPicture.Picture.linesize, FPicture.Picture.data,
                         FPicture.Picture.linesize, format, frame->width, frame->height) < 0) {
    // The picture stays as decoded.
    GlobalLogger()->Log(this, llError, "deinterlacing failed.");
    FDeinterlace = false;
  }
  FPicture.Ready = true;
  return true;
}

// ---------------------------------------------------------------------------
// Steps
//
// A step lands by the pictures' own times, read from the stream, never by a
// frame duration or by where a seek lands: containers round times, rates
// change, and a seek goes by index times (decoding times, an edit list's
// shift), so it may land a group early or late. Each step reads the key
// packets around the picture it starts from, without decoding them, lands
// on the key packet it needs and decodes from there up to its picture. A
// refused step puts the picture it started from back, with reading going on
// after it; with none held, it seeks again where reading stood. A stream
// whose pictures carry no times is refused before anything moves.

bool TFFDecoder::HoldsTimedPicture() const
{
  return FPicture.Ready && FPicture.PTS != AV_NOPTS_VALUE;
}

TFFDecoder::TStepStart TFFDecoder::BeginStep()
{
  TStepStart start;
  start.held = HoldsTimedPicture();
  if (start.held)
    start.time = FPicture.PTS;
  start.lastPts = FLastPTS;
  start.origin = FReadOrigin;
  return start;
}

bool TFFDecoder::CheckStepTimes(int index)
{
  if (StreamCarriesTimes(index) && (!FPicture.Ready || FPicture.PTS != AV_NOPTS_VALUE))
    return true;
  ReportErrorFmt(16, "pictures of stream #%d carry no times.", index);
  return false;
}

// One frame of the selected stream in microseconds; 0 or less, reported,
// when the rate gives none.
int64_t TFFDecoder::StepDuration(int index)
{
  const int64_t d = FrameDuration(FFrameRate);
  if (d <= 0)
    ReportErrorFmt(16, "frame duration of stream #%d is invalid.", index);
  return d;
}

// Lands on the last key picture shown before time (or at it, with orAt)
// and holds the first picture decoded from there, when that comes before
// time (at it, with orAt); landing tells where to land again. tbFound,
// tbNone when the stream's first picture is not before time (it is held
// then), or tbFailed with the reason reported.
TFFDecoder::TStepBack TFFDecoder::DecodeKeyFrameBefore(int index, int64_t time, bool orAt, TKeyLanding& landing)
{
  const auto before = [&] { return FPicture.PTS < time || (orAt && FPicture.PTS == time); };
  int64_t target = orAt ? time : time - 1;
  while (target > 0) {
    TKeysAround keys;
    if (!ReadKeysAround(index, target, false, keys))
      return tbFailed;
    if (!keys.before.key.Found())
      break;
    if (!LandOnKey(index, keys.before))
      return tbFailed;
    if (Decode(index)) {
      if (FPicture.PTS == AV_NOPTS_VALUE) {
        ReportErrorFmt(16, "pictures of stream #%d carry no times.", index);
        return tbFailed;
      }
      if (before()) {
        landing = keys.before;
        return tbFound;
      }
    }
    // Its first picture decoded is not before time: the key picture before it.
    target = std::min(target, keys.before.key.time) - 1;
  }
  // From the stream's first picture, which may come before its first key
  // picture (an edit list's start).
  landing = TKeyLanding{};
  if (!LandAgain(index, landing) || !Decode(index))
    return tbFailed;
  if (FPicture.PTS == AV_NOPTS_VALUE) {
    ReportErrorFmt(16, "pictures of stream #%d carry no times.", index);
    return tbFailed;
  }
  return before() ? tbFound : tbNone;
}

// Lands where a step landed before: on its key packet, or at the stream's start.
bool TFFDecoder::LandAgain(int index, const TKeyLanding& landing)
{
  if (landing.key.Found())
    return LandOnKey(index, landing);
  if (MoveTo(index, 0, {sfBackward}))
    return true;
  // MoveTo logged why; its last notice is no reason.
  FLastErrMsg = SeekFailureText(0, {sfBackward});
  return false;
}

// Decodes on from the held picture while pictures come before time; the
// time of the last of them (of the last key picture, with keyOnly), or
// AV_NOPTS_VALUE when there was none.
int64_t TFFDecoder::LastPictureBefore(int index, int64_t time, bool keyOnly)
{
  int64_t last = AV_NOPTS_VALUE;
  while (FPicture.PTS != AV_NOPTS_VALUE && FPicture.PTS < time) {
    if (!keyOnly || FPicture.IsKeyFrame)
      last = FPicture.PTS;
    if (!Decode(index))
      break;
  }
  return last;
}

// Decodes on from the held picture, or from where a seek left reading, up to
// the picture at time.
bool TFFDecoder::DecodeOnUpTo(int index, int64_t time)
{
  while (FPicture.PTS != time) {
    if ((FPicture.PTS != AV_NOPTS_VALUE && FPicture.PTS > time) || !Decode(index)) {
      ReportErrorFmt(16, "the picture at %0.3f seconds could not be decoded again.", double(time) / 1000000);
      return false;
    }
  }
  return true;
}

// Holds the picture at time again, with reading going on after it. A picture
// a step holds came from Decode: when it is that one, reading is there.
bool TFFDecoder::PutBack(int index, int64_t time, const TKeyLanding& group)
{
  if (FPicture.Ready && FPicture.PTS == time)
    return true;
  if (group.key.Found() && LandOnKey(index, group) && Decode(index) && FPicture.PTS <= time &&
      DecodeOnUpTo(index, time))
    return true;
  TKeyLanding landing;
  return DecodeKeyFrameBefore(index, time, true, landing) == tbFound && DecodeOnUpTo(index, time);
}

// A refused step that moved: puts back the picture it started from, or
// seeks again where reading stood, then gives reason as the last error,
// logged at level (0: the log has it already).
bool TFFDecoder::RefuseStep(int index, const TStepStart& start, std::string reason, int level)
{
  if (start.held) {
    PutBack(index, start.time, start.group);
  } else if (start.origin.known) {
    SeekFrom(start.origin.index, start.origin.pts, start.origin.flags);
  }
  FLastPTS = start.lastPts;
  if (level > 0)
    ReportError(level, reason);
  else
    FLastErrMsg = reason;
  return false;
}

bool TFFDecoder::DecodeNextKeyFrame(int streamIndex)
{
  const int index = SelectVideoStream(streamIndex);
  if (index < 0)
    return false;
  if (StepDuration(index) <= 0 || !CanSeek() || !CheckStepTimes(index))
    return false;
  TStepStart start = BeginStep();
  if (!start.held && FLastPTS != AV_NOPTS_VALUE)
    start.time = FLastPTS;
  // The key packets from the current picture's key frame on tell where the
  // next one is, or that none follows, without decoding them.
  TKeysAround keys;
  if (!ReadKeysAround(index, start.time + 1, true, keys))
    return RefuseStep(index, start, FLastErrMsg, 0);
  if (keys.before.key.Found() && keys.before.key.time <= start.time)
    start.group = keys.before;
  if (!keys.from.key.Found())
    return RefuseStep(index, start, "no later key frame.", 32);
  if (!LandOnKey(index, keys.from))
    return RefuseStep(index, start, FLastErrMsg, 0);
  while (!FPicture.IsKeyFrame || FPicture.PTS == AV_NOPTS_VALUE || FPicture.PTS <= start.time) {
    if (!Decode(index)) {
      if (FEOF)
        return RefuseStep(index, start, "no later key frame.", 32);
      return RefuseStep(index, start, FLastErrMsg, 0);
    }
  }
  return true;
}

bool TFFDecoder::DecodePreviousKeyFrame(int streamIndex)
{
  const int index = SelectVideoStream(streamIndex);
  if (index < 0)
    return false;
  TStepStart start = BeginStep();
  const bool atKey = start.held && FPicture.IsKeyFrame;
  if (!start.held && FLastPTS != AV_NOPTS_VALUE)
    start.time = FLastPTS;
  else if (!start.held && FFileHandle->duration != AV_NOPTS_VALUE)
    start.time = FFileHandle->duration;  // searching back from the end
  // Each refusal of this step says first what it could not do.
  const auto refuse = [&](bool moved, std::string reason, int level) {
    if (moved)
      RefuseStep(index, start, std::move(reason), level);
    else
      FLastErrMsg = std::move(reason);  // reported already
    FLastErrMsg = "Could not seek to the previous key-frame. " + FLastErrMsg;
    return false;
  };
  if (StepDuration(index) <= 0 || !CanSeek() || !CheckStepTimes(index))
    return refuse(false, FLastErrMsg, 0);

  // Key frame by key frame back until the pictures from one up to the
  // current picture hold a key picture; the last of them is the step's.
  int64_t before = start.time;
  for (;;) {
    TKeyLanding landing;
    const TStepBack back = DecodeKeyFrameBefore(index, before, false, landing);
    if (back == tbFailed)
      return refuse(true, FLastErrMsg, 0);
    if (back == tbNone)
      break;
    // No key packet comes between the one landed on and the time.
    if (FPicture.IsKeyFrame && landing.key.Found() && FPicture.PTS == landing.key.time)
      return true;
    const int64_t landed = FPicture.PTS;
    const int64_t key = LastPictureBefore(index, before, true);
    if (key != AV_NOPTS_VALUE) {
      if (!LandAgain(index, landing))
        return refuse(true, FLastErrMsg, 0);
      if (!DecodeOnUpTo(index, key))
        return refuse(true, FLastErrMsg, 0);
      return true;
    }
    // Pictures shown ahead of the first key frame (an edit list's start).
    before = landed;
  }
  // No key picture before the current one: the first key picture is its own
  // previous one, and a picture ahead of it has none.
  if (!atKey)
    return refuse(true, "no earlier key frame.", 32);
  if (!PutBack(index, start.time, {}))
    return refuse(false, FLastErrMsg, 0);
  return true;
}

bool TFFDecoder::DecodePreviousFrame(int streamIndex)
{
  const int index = SelectVideoStream(streamIndex);
  if (index < 0)
    return false;
  if (StepDuration(index) <= 0 || !CanSeek() || !CheckStepTimes(index))
    return false;
  TStepStart start = BeginStep();
  if (!start.held && FLastPTS != AV_NOPTS_VALUE)
    start.time = FLastPTS;

  TKeyLanding landing;
  switch (DecodeKeyFrameBefore(index, start.time, false, landing)) {
    case tbFound:
      break;
    case tbNone:
      return RefuseStep(index, start, "no earlier picture.", 32);
    case tbFailed:
      return RefuseStep(index, start, FLastErrMsg, 0);
  }
  // On to the current picture, holding the last one before it; the current
  // one waits for the next Decode.
  for (;;) {
    if (!ReceivePicture(index))
      break;
    AVFrame* frame = FVideoFrame.get();
    const int64_t t = FrameStreamTime(frame);
    if (t == AV_NOPTS_VALUE) {
      av::av_frame_unref(frame);
      break;
    }
    if (StreamMicroseconds(FFileHandle->streams[index], t) >= start.time)
      return FNextPicture.Keep(frame, index, FVideoStamp);
    const bool filled = FillFrameInfo(frame, index);
    av::av_frame_unref(frame);
    if (!filled)
      return RefuseStep(index, start, FLastErrMsg, 0);
  }
  // Else the last picture before the current one, then back to it, so
  // reading goes on at the current one.
  const int64_t previous = FPicture.PTS;
  if (!LandAgain(index, landing))
    return RefuseStep(index, start, FLastErrMsg, 0);
  if (!DecodeOnUpTo(index, previous))
    return RefuseStep(index, start, FLastErrMsg, 0);
  return true;
}

bool TFFDecoder::CopyToBitmap(::Bitmap& bitmap)
{
  if (!FPicture.Ready) {
    ReportError(16, "picture not ready, please decode first");
    return false;
  }
  if (!FFormatConv->PictureToRGB(&FPicture.Picture, FPicture.PixFmt, FPicture.Width, FPicture.Height,
                                 true)) {
    bitmap.SetSize(FPicture.Width > 0 ? FPicture.Width : 0, FPicture.Height > 0 ? FPicture.Height : 0);
    if (bitmap.SizeInBytes() > 0)
      std::memset(bitmap.Bits(), 0, bitmap.SizeInBytes());
    ReportError(16, FFormatConv->LastErrMsg());
    return false;
  }
  bitmap = FFormatConv->Bitmap();
  return true;
}

const TBitmapRecord* TFFDecoder::GetBitmapPtr()
{
  if (!FPicture.Ready) {
    ReportError(16, "picture not ready, please decode first");
    return nullptr;
  }
  if (!FFormatConv->PictureToRGB(&FPicture.Picture, FPicture.PixFmt, FPicture.Width, FPicture.Height,
                                 false)) {
    ReportError(16, FFormatConv->LastErrMsg());
    return nullptr;
  }
  return FFormatConv->DIB();
}
