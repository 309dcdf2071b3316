// The transcode loop and the join switch: inputs read one after another in
// join mode, each feeding its segment of the one output.
#include <algorithm>
#include <cerrno>
#include <cmath>
#include <deque>
#include <memory>
#include <utility>
#include <vector>

#include "binding/FFLog.h"
#include "binding/FFTexts.h"
#include "engine/OutputPaths.h"
#include "engine/TranscodeInit.h"
#include "engine/Transcoder.h"
#include "engine/VideoGraph.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFilterStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/MyUtilStubs.h"

namespace {

constexpr AVRational MicroSeconds = {1, AV_TIME_BASE};

std::string DecodeErrorText(const TInputStream* ist)
{
  return Format("Error while decoding stream #%d:%d (%s)", ist->file_index, ist->st->index,
                MediaTypeName(ist->st->codecpar->codec_type).c_str());
}

// Join mode: the end of a packet just read goes into its file's read_end.
void NoteReadEnd(TInputFile& input, const AVPacket* pkt)
{
  const int64_t begin = pkt->pts != AV_NOPTS_VALUE ? pkt->pts : pkt->dts;
  if (begin == AV_NOPTS_VALUE || pkt->stream_index < 0 || pkt->stream_index >= int(input.ctx->nb_streams))
    return;
  const AVRational tb = input.ctx->streams[pkt->stream_index]->time_base;
  const int64_t end = av::av_rescale_q(begin + std::max<int64_t>(pkt->duration, 0), tb, MicroSeconds) + input.ts_offset;
  if (input.read_end == AV_NOPTS_VALUE || end > input.read_end)
    input.read_end = end;
}

// A time of ist's packets moved by an offset (microseconds) and scaled by
// the stream's "-itsscale"; AV_NOPTS_VALUE stays.
int64_t ShiftedTime(int64_t ts, int64_t offset, const TInputStream& ist)
{
  if (ts == AV_NOPTS_VALUE)
    return ts;
  ts += av::av_rescale_q(offset, MicroSeconds, ist.st->time_base);
  return ist.ts_scale != 1.0 ? int64_t(std::nearbyint(double(ts) * ist.ts_scale)) : ts;
}

// How much later ist's times lie than its file's offset puts them: the
// offset is added in the stream's time base, whose ticks may be coarse (a
// still picture's 1/25 s).
int64_t OffsetRounding(const TInputFile& ifile, const TInputStream& ist)
{
  const int64_t moved = av::av_rescale_q(ShiftedTime(0, ifile.ts_offset, ist), ist.st->time_base, MicroSeconds);
  return moved - int64_t(std::nearbyint(double(ifile.ts_offset) * ist.ts_scale));
}

// The file's offset and the stream's "-itsscale".
void ShiftPacketTimes(const TInputFile& ifile, const TInputStream& ist, AVPacket* pkt)
{
  pkt->pts = ShiftedTime(pkt->pts, ifile.ts_offset, ist);
  pkt->dts = ShiftedTime(pkt->dts, ifile.ts_offset, ist);
}

// Packets a join reads ahead of a segment's start, at most, to learn where
// its copied streams begin; and the pictures a stream may show before the
// one it decodes first.
constexpr size_t MaxPacketsReadAhead = 512;
constexpr int MaxReorderDepth = 16;

// How far an output stream was fed, in seconds of output time: what went
// into its encoder, not what came out, so that an encoder that holds
// pictures back does not draw its input's reading ahead of the others.
double FedSeconds(const TOutputStream& ost)
{
  const TSharedEncoder& shared = *ost.shared;
  const AVCodecContext* enc = shared.enc_ctx.get();
  if (ost.encoding_needed && enc && enc->codec_type == AVMEDIA_TYPE_VIDEO)
    return double(ost.sync_opts) * av_q2d(enc->time_base);
  if (ost.encoding_needed && enc && enc->codec_type == AVMEDIA_TYPE_AUDIO)
    return double(AudioEndTime(shared)) / AV_TIME_BASE;
  return shared.written_end == AV_NOPTS_VALUE ? 0.0 : double(shared.written_end) * av_q2d(shared.st->time_base);
}

// Whether a stopped part is kept, as its output's placing judges it: it
// holds a picture where the output has pictures, else sound. What went into
// an encoder counts, as the run's end writes it.
bool PartHoldsItsKind(const TRecordArray<TOutputStream>& AStreams, int AFrom, int ATo)
{
  bool pictures = false, picture = false, sound = false;
  for (int k = AFrom; k < ATo; ++k) {
    const TOutputStream& ost = AStreams[k];
    const TSharedEncoder& shared = *ost.shared;
    if (shared.st->disposition & AV_DISPOSITION_ATTACHED_PIC)
      continue;  // a cover picture is no picture of the join
    const AVMediaType type = shared.st->codecpar->codec_type;
    const bool encoded = type == AVMEDIA_TYPE_VIDEO ? ost.frame_number > 0 : AudioEndTime(shared) > 0;
    const bool given = shared.packets_written > 0 || (ost.encoding_needed && encoded);
    pictures = pictures || type == AVMEDIA_TYPE_VIDEO;
    picture = picture || (type == AVMEDIA_TYPE_VIDEO && given);
    sound = sound || (type == AVMEDIA_TYPE_AUDIO && given);
  }
  return pictures ? picture : sound;
}

// Closes a statistics file: 0, or the code of its failed write or close.
int CloseStatisticsFile(TCFilePtr& file)
{
  FILE* f = file.release();
  const bool failed = crt::ferror(f) != 0;
  errno = 0;
  const bool unclosed = crt::fclose(f) != 0;
  if (!failed && !unclosed)
    return 0;
  return AVERROR(errno ? errno : EIO);
}

}  // namespace

// What the loop carries from one packet to the next.
struct TCustomFFmpeg::TTranscodeRun {
  std::vector<bool> noPacket;  // inputs that had no packet ready this round
  int noPacketCount = 0;
  int segment = 0;          // join mode: the segment being written
  bool frameLimit = false;  // join mode: a stream of the segment reached its frame count
  bool segmentClosed = false;  // join mode: the segment being written was closed at its input's end
  int64_t timerStart = 0;
  int64_t lastReport = 0;
  int64_t curTime = 0;
  TPacketPtr pkt;
  // Join mode: the first packets of the segment's input, read before the
  // segment's start was decided, and the read's result that ended them
  // (0: none).
  std::deque<TPacketPtr> held;
  int heldEnd = 0;

  void ForgetNoPacket()
  {
    noPacketCount = 0;
    std::fill(noPacket.begin(), noPacket.end(), false);
  }
};

namespace {

// The first times of one input stream among the packets read ahead, in its
// time base as read.
struct TFirstTimes {
  int64_t dts = AV_NOPTS_VALUE;  // of its first packet
  int64_t pts = AV_NOPTS_VALUE;  // of its first packet
  int64_t shownFirst = AV_NOPTS_VALUE;  // the earliest pts (or dts) of those read
  int packets = 0;
  // Nothing read later can be shown earlier: a dts reached the earliest
  // shown time, or more pictures came than any decoder reorders.
  bool settled = false;
  bool waitsForKey = false;  // the copy leaves out the pictures before its first key frame

  void Note(const AVPacket& pkt)
  {
    waitsForKey = waitsForKey && !(pkt.flags & AV_PKT_FLAG_KEY);
    if (waitsForKey)
      return;
    const int64_t shown = pkt.pts != AV_NOPTS_VALUE ? pkt.pts : pkt.dts;
    if (packets++ == 0) {
      dts = pkt.dts;
      pts = pkt.pts;
    }
    if (shown != AV_NOPTS_VALUE && (shownFirst == AV_NOPTS_VALUE || shown < shownFirst))
      shownFirst = shown;
    settled = packets >= MaxReorderDepth ||
              (pkt.dts != AV_NOPTS_VALUE && shownFirst != AV_NOPTS_VALUE && pkt.dts >= shownFirst);
  }
};

// Input's time 0 falls later on the join's time line by by: its segment's
// start (of), its packets' offset and its streams' clocks move.
void DelaySegment(TOutputFile& of, TInputFile& input, TRecordArray<TInputStream>& streams, int64_t by)
{
  of.segment_start += by;
  input.ts_offset += by;
  for (int i = input.ist_index; i < input.ist_index + input.nb_streams; ++i)
    streams[i].pts += by;
}

// The shift (microseconds, 0 for none) that puts the copied output streams'
// (ACopied) first packets of input's segment, which starts at outputStart,
// at or after what each holds: no dts below its last one, nothing shown
// before its end. AStart: where the segment's first packet is shown then.
int64_t CopyOverlap(const TInputFile& input, int64_t outputStart, const TRecordArray<TOutputStream>& outputs,
                    const TRecordArray<TInputStream>& inputs, const std::vector<int>& ACopied,
                    const std::vector<TFirstTimes>& AFirst, int64_t& AStart)
{
  // How far, at a shift of the input's times, the copied streams' first
  // packets still fall before what their streams hold: microseconds rounded
  // up, at least one tick of the input's time base. The packets' times as
  // the dispatch and stream copy make them.
  const auto shortfall = [&](int64_t shift, int64_t* start) {
    int64_t most = 0;
    for (const int k : ACopied) {
      const TOutputStream& ost = outputs[k];
      const TInputStream& ist = inputs[ost.source_index];
      const TFirstTimes& f = AFirst[size_t(ost.source_index - input.ist_index)];
      if (f.packets == 0)
        continue;
      const AVRational itb = ist.st->time_base;
      const AVRational otb = ost.shared->st->time_base;
      const int64_t offset = input.ts_offset + shift;
      const int64_t startTicks = av::av_rescale_q(outputStart, MicroSeconds, otb);
      const auto copied = [&](int64_t ts) { return av::av_rescale_q(ShiftedTime(ts, offset, ist), itb, otb) - startTicks; };
      int64_t need = 0;
      if (f.shownFirst != AV_NOPTS_VALUE) {
        const int64_t shown = copied(f.shownFirst);
        if (start && (*start == AV_NOPTS_VALUE || av::av_rescale_q(shown, otb, MicroSeconds) < *start))
          *start = av::av_rescale_q(shown, otb, MicroSeconds);
        if (ost.shared->written_end != AV_NOPTS_VALUE)
          need = ost.shared->written_end - shown;
      }
      // Without a dts the first packet is decoded its decoder's delay before
      // it is shown.
      int64_t dts = AV_NOPTS_VALUE;
      if (f.dts != AV_NOPTS_VALUE)
        dts = copied(f.dts);
      else if (f.pts != AV_NOPTS_VALUE)
        dts = av::av_rescale_q(av::av_rescale_q(ShiftedTime(f.pts, offset, ist), itb, MicroSeconds) - DecoderDelay(ist),
                               MicroSeconds, otb) -
              startTicks;
      if (dts != AV_NOPTS_VALUE && ost.last_dts != AV_NOPTS_VALUE)
        need = std::max(need, ost.last_dts - dts);
      if (need > 0)
        most = std::max({most, av::av_rescale_q_rnd(need, otb, MicroSeconds, AV_ROUND_UP),
                         av::av_rescale_q_rnd(1, itb, MicroSeconds, AV_ROUND_UP)});
    }
    return most;
  };
  int64_t shift = 0;
  for (int tries = 0; tries < 32; ++tries) {
    const int64_t more = shortfall(shift, nullptr);
    if (more <= 0)
      break;
    shift += more;
  }
  shortfall(shift, &AStart);
  return shift;
}

}  // namespace

void TCustomFFmpeg::Transcode()
{
  SetLastErrMsg("");
  FEnding = false;
  RunTranscodeInit();
  if (FOutputDuration < 0)
    FOutputDuration = FInputDuration.load();

  TTranscodeRun run;
  run.noPacket.assign(size_t(Finput_files.Count()), false);
  run.timerStart = RunningClock();
  run.lastReport = run.timerStart;
  run.curTime = run.timerStart;
  run.pkt.reset(av::av_packet_alloc());
  if (!run.pkt)
    RaiseError("Could not allocate a packet.");

  while (!FBroken) {
    if (!TranscodeStep(run))
      break;
  }
  EndTranscode(run);
}

void TCustomFFmpeg::RunTranscodeInit()
{
  try {
    const int ret = Raising([this] { return transcode_init(); });
    if (ret < 0) {
      // The step and its own reason, as the user needs both.
      const std::string reason = LastErrMsg();
      RaiseError(reason.empty() ? ErrorText("Could not start the conversion", ret)
                                : "Could not start the conversion: " + reason);
    }
  } catch (...) {
    TranscodeCleanup();
    throw;
  }
}

bool TCustomFFmpeg::TranscodeStep(TTranscodeRun& run)
{
  PassPauseGate();
  const int j = FJoinMode ? ChooseJoinInput(run) : ChooseInput(run);
  if (j < 0)
    return RetryInputs(run);

  TInputFile& ifile = Finput_files[j];
  AVPacket* pkt = run.pkt.get();
  int r = 0;
  if (!run.held.empty()) {
    av::av_packet_move_ref(pkt, run.held.front().get());
    run.held.pop_front();
  } else if (run.heldEnd < 0) {
    r = std::exchange(run.heldEnd, 0);
  } else {
    const TBlockingCall reading(*this, false, j);
    r = av::av_read_frame(ifile.ctx.get(), pkt);
  }
  if (r == AVERROR(EAGAIN)) {
    run.noPacket[size_t(j)] = true;
    ++run.noPacketCount;
    if (FJoinMode)
      PausableSleep(10);
    return true;
  }
  if (r < 0)
    return EndOfInput(j, r, run);

  run.ForgetNoPacket();
  if (FJoinMode)
    NoteReadEnd(ifile, pkt);
  if (Fdo_pkt_dump && pkt->stream_index < int(ifile.ctx->nb_streams))
    av::av_pkt_dump_log2(nullptr, AV_LOG_DEBUG, pkt, Fdo_hex_dump, ifile.ctx->streams[pkt->stream_index]);
  const bool dispatched = DispatchPacket(ifile, pkt);
  av::av_packet_unref(pkt);
  if (dispatched)
    ReportProgress(j, run);
  return true;
}

int TCustomFFmpeg::ChooseJoinInput(TTranscodeRun& run)
{
  const int N = Fnb_output_streams_join;
  for (int k = run.segment * N; k < (run.segment + 1) * N; ++k) {
    if (int64_t(Foutput_streams[k].frame_number) >= Foutput_streams[k].max_frames) {
      run.frameLimit = true;
      return -1;
    }
  }
  return JoinOutputFull(run.segment) ? -1 : run.segment;
}

int TCustomFFmpeg::ChooseInput(const TTranscodeRun& run)
{
  int j = -1;
  int64_t iptsMin = INT64_MAX;
  double optsMin = 1e100;
  for (int k = 0; k < Foutput_streams.Count(); ++k) {
    TOutputStream& ost = Foutput_streams[k];
    if (ost.source_index < 0)
      continue;
    TOutputFile& of = Foutput_files[ost.file_index];
    TInputStream& ist = Finput_streams[ost.source_index];
    if (ost.is_past_recording_time || run.noPacket[size_t(ist.file_index)])
      continue;
    if (OutputSizeReached(of))
      continue;
    const double opts = FedSeconds(ost);
    const int64_t ipts = ist.pts;
    if (!Finput_files[ist.file_index].eof_reached) {
      if (ipts < iptsMin) {
        iptsMin = ipts;
        if (Finput_sync)
          j = ist.file_index;
      }
      if (opts < optsMin) {
        optsMin = opts;
        if (!Finput_sync)
          j = ist.file_index;
      }
    }
    if (ost.frame_number >= ost.max_frames) {
      for (int m = of.ost_index; m < of.ost_index + int(of.ctx->nb_streams); ++m)
        Foutput_streams[m].is_past_recording_time = 1;
    }
  }
  return j;
}

bool OutputSizeReached(const TOutputFile& of)
{
  return of.ctx->pb && av::avio_tell(of.ctx->pb) >= of.limit_filesize;
}

bool TCustomFFmpeg::RetryInputs(TTranscodeRun& run)
{
  if (FJoinMode || run.noPacketCount == 0)
    return false;
  run.ForgetNoPacket();
  PausableSleep(10);
  return true;
}

bool TCustomFFmpeg::EndOfInput(int j, int AError, TTranscodeRun& run)
{
  Finput_files[j].eof_reached = 1;
  // An input that stopped giving data, or whose reading failed, is not at
  // its end: the rest of it would be missing from a run that says it
  // finished. The I/O context keeps the failure, also where the demuxer
  // gave packets after it or called it the end; a demuxer's own error (bad
  // data) ends the input as the demuxer says.
  const AVIOContext* pb = Finput_files[j].ctx->pb;
  const int failed = pb && pb->error < 0 ? pb->error : AError == AVERROR_EXIT ? AError : 0;
  if (!FBroken && (failed == AVERROR_EXIT || (AError != AVERROR_EOF && BreakDue(false, nullptr))))
    RaiseError(Format("Reading input file #%d (%s) timed out: it gave no data for %d ms.", j,
                      InputFileName(j).c_str(), FReadTimeout.load()));
  if (!FBroken && failed < 0)
    RaiseError(ErrorText(Format("Reading input file #%d (%s) failed", j, InputFileName(j).c_str()), failed));
  if (AError != AVERROR_EOF && !FBroken)
    GlobalLogger()->Log(this, llError, ErrorText(Format("Error while reading input file #%d", j), AError));
  if (!FJoinMode)
    return !Fopt_shortest || EndOutputsAtInputEnd(j);
  // A read a stop broke off ends the join in this segment.
  if (j >= Finput_files.Count() - 1 || FBroken)
    return false;
  const int64_t end = CloseJoinSegment(j, true);
  run.segmentClosed = true;
  // A limit reached with this segment ends the join before the next opens.
  if (end >= JoinTimeLimit() || OutputSizeReached(Foutput_files[j]))
    return false;
  SwitchJoinSegment(j, end);
  StartAfterCopyOverlap(j + 1, run);
  run.segmentClosed = false;
  ++run.segment;
  return true;
}

bool TCustomFFmpeg::EndOutputsAtInputEnd(int j)
{
  // What input j's decoders still hold is part of it: its end is known once
  // they are drained.
  const TInputFile& input = Finput_files[j];
  int64_t end = AV_NOPTS_VALUE;
  for (int i = input.ist_index; i < input.ist_index + input.nb_streams; ++i) {
    TInputStream* ist = &Finput_streams[i];
    DrainDecoder(ist);
    end = std::max(end, ist->content_end);  // AV_NOPTS_VALUE is the least
  }
  // An input that gave nothing ends its outputs where they are.
  if (end == AV_NOPTS_VALUE)
    return false;
  // Each output it feeds takes no more of the other inputs from its end on;
  // the loop ends when every stream is past it or at its input's end.
  for (int k = 0; k < Foutput_streams.Count(); ++k) {
    const TOutputStream& ost = Foutput_streams[k];
    if (ost.source_index < 0 || Finput_streams[ost.source_index].file_index != j)
      continue;
    TOutputFile& of = Foutput_files[ost.file_index];
    of.recording_time = std::min(of.recording_time, std::max<int64_t>(end - of.start_time, 0));
  }
  return true;
}

bool TCustomFFmpeg::DispatchPacket(TInputFile& ifile, AVPacket* pkt)
{
  if (pkt->stream_index >= ifile.nb_streams || Finput_streams[ifile.ist_index + pkt->stream_index].discard)
    return true;
  TInputStream* ist = &Finput_streams[ifile.ist_index + pkt->stream_index];
  ShiftPacketTimes(ifile, *ist, pkt);
  FixTimestampDiscontinuity(ifile, *ist, pkt);
  if (OutputPacket(ist, Foutput_streams.Count(), pkt) >= 0)
    return true;
  const std::string text = DecodeErrorText(ist);
  GlobalLogger()->Log(this, llError, text);
  if (Fexit_on_error) {
    av::av_packet_unref(pkt);
    TranscodeCleanup();
    RaiseError(text);
  }
  return false;
}

void TCustomFFmpeg::FixTimestampDiscontinuity(TInputFile& ifile, const TInputStream& ist, AVPacket* pkt)
{
  if (pkt->dts == AV_NOPTS_VALUE || ist.next_pts == AV_NOPTS_VALUE ||
      !(ifile.ctx->iformat->flags & AVFMT_TS_DISCONT))
    return;
  const AVRational tb = ist.st->time_base;
  const int64_t pktDts = av::av_rescale_q(pkt->dts, tb, MicroSeconds);
  const int64_t delta = pktDts - ist.next_pts;
  const double threshold = double(Fdts_delta_threshold) * 1000000.0;
  if ((double(delta) < -threshold ||
       (double(delta) > threshold && ist.st->codecpar->codec_type != AVMEDIA_TYPE_SUBTITLE) ||
       pktDts + 1 < ist.pts) &&
      !Fcopy_ts) {
    ifile.ts_offset -= delta;
    GlobalLogger()->LogFmt(this, llDebug, "timestamp discontinuity %lld, new offset= %lld",
                           static_cast<long long>(delta), static_cast<long long>(ifile.ts_offset));
    pkt->dts -= av::av_rescale_q(delta, MicroSeconds, tb);
    if (pkt->pts != AV_NOPTS_VALUE)
      pkt->pts -= av::av_rescale_q(delta, MicroSeconds, tb);
  }
}

void TCustomFFmpeg::ReportProgress(int j, TTranscodeRun& run)
{
  run.curTime = RunningClock();
  if (run.curTime - run.lastReport > ReportInterval) {
    run.lastReport = run.curTime;
    PrintReport(Foutput_files, Foutput_streams, Foutput_streams.Count(), Fnb_output_streams_join, j, false,
                run.timerStart, run.curTime);
  }
}

void TCustomFFmpeg::EndTranscode(const TTranscodeRun& run)
{
  // Decoders, then encoders, then the filters before the trailer, also
  // after a stop.
  FEnding = true;
  DrainDecoders(run);
  FlushEncoders(Foutput_streams.Count());
  DrainBitstreamFilters();
  MoveJoinChapters(run.segment);
  // A file whose end could not be written has no index: the run failed.
  int ret = WriteTrailers();
  PrintReport(Foutput_files, Foutput_streams, Foutput_streams.Count(), Fnb_output_streams_join, -1, true,
              run.timerStart, run.curTime);
  if (ret >= 0)
    ret = EachOutputFile(&TCustomFFmpeg::CloseOutputFile);
  if (ret >= 0)
    ret = CloseStatisticsFiles();
  TranscodeCleanup();
  if (ret >= 0 && !FBroken)
    CheckOutputsWritten();
  // Only a file that is whole takes the output's name.
  if (ret >= 0)
    ret = EachOutputFile(&TCustomFFmpeg::PlaceOutputFile);
  if (ret < 0)
    RaiseError(LastErrMsg());
  FFinished = !FBroken;
}

void TCustomFFmpeg::DrainDecoders(const TTranscodeRun& run)
{
  // In join mode the segment being written is closed like at a switch,
  // also at a stop, so its picture and sound end together; later inputs
  // were never read.
  if (FJoinMode && Fnb_output_streams_join > 0) {
    if (!run.segmentClosed)
      CloseJoinSegment(run.segment, !run.frameLimit);
    return;
  }
  for (int i = 0; i < Finput_streams.Count(); ++i)
    DrainDecoder(&Finput_streams[i]);
}

bool TCustomFFmpeg::DrainDecoder(TInputStream* ist)
{
  if (!ist->decoding_needed || ist->decoder_flushed)
    return false;
  if (OutputPacket(ist, Foutput_streams.Count(), nullptr) < 0)
    GlobalLogger()->Log(this, llError, DecodeErrorText(ist));
  ist->decoder_flushed = 1;
  return true;
}

void TCustomFFmpeg::DrainBitstreamFilters()
{
  for (int k = 0; k < StreamsOwningEncoders(); ++k) {
    TOutputStream* ost = &Foutput_streams[k];
    DrainBitstreamFilter(Foutput_files[ost->file_index].ctx, ost, true);
  }
}

int TCustomFFmpeg::WriteTrailers()
{
  int ret = 0;
  for (int i = 0; i < OutputFilesOfRun(); ++i) {
    int r;
    {
      const TBlockingCall writing(*this, true, i);
      Foutput_files[i].trailer_due = false;
      r = av::av_write_trailer(Foutput_files[i].ctx);
    }
    if (r < 0 && ret >= 0) {
      SetLastErrMsg(MuxerFailureText(Foutput_files[i].ctx,
                                     ErrorText(Format("Could not write the trailer of output file #%d", i), r)));
      ret = r;
    }
  }
  return ret;
}

int TCustomFFmpeg::EachOutputFile(int (TCustomFFmpeg::*AStep)(int))
{
  for (int i = 0; i < OutputFilesOfRun(); ++i) {
    const int ret = (this->*AStep)(i);
    if (ret < 0)
      return ret;
  }
  return 0;
}

int TCustomFFmpeg::CloseStatisticsFiles()
{
  // A pass log cut short would mislead the second pass.
  int ret = 0;
  const auto close = [&](TCFilePtr& file, const std::string& name) {
    if (!file || ret < 0)
      return;
    ret = CloseStatisticsFile(file);
    if (ret < 0)
      SetLastErrMsg(ErrorText(Format("Could not write the statistics file %s", name.c_str()), ret));
  };
  Foutput_streams.ForEach([&](TOutputStream& ost) { close(ost.logfile, ost.logfile_name); });
  close(Fvstats_file, Fvstats_filename);
  return ret;
}

void TCustomFFmpeg::TranscodeCleanup()
{
  ReleaseRunCodecs();
  Fsubtitle_out.reset();
  Foutput_streams.ForEach([](TOutputStream& ost) { ost.logfile.reset(); });
}

void TCustomFFmpeg::ReleaseRunCodecs()
{
  // The road backwards: the encoders, the graphs with the pictures they
  // still hold, the decoders with their frames.
  CloseAllEncoders(FEncoderList);
  for (int k = 0; k < Foutput_streams.Count(); ++k)
    FreeVideoGraph(Foutput_streams[k]);
  for (int i = 0; i < Finput_streams.Count(); ++i)
    CloseDecoder(Finput_streams[i]);
}

void TCustomFFmpeg::CheckOutputsWritten()
{
  // A file with no media in it (a seek past the end, a window that takes
  // nothing) is not what the user asked for.
  for (int i = 0; i < OutputFilesOfRun(); ++i) {
    if (!OutputGotPackets(Foutput_files[i]))
      RaiseErrorFmt("Output file #%d is empty, nothing was encoded (check -ss / -t / -frames parameters if used)", i);
  }
}

int64_t TCustomFFmpeg::SegmentEnd(int j, bool AStopped)
{
  const int N = Fnb_output_streams_join;
  const TOutputFile& entry = Foutput_files[j];
  int64_t end = entry.segment_start;
  bool fed = false;
  for (int k = j * N; k < (j + 1) * N; ++k) {
    const TOutputStream& ost = Foutput_streams[k];
    if (ost.source_index < 0)
      continue;
    const TInputStream& ist = Finput_streams[ost.source_index];
    // What is decoded ends where it ends in its own times: the next segment
    // starts there, not a rounding of the offset later.
    if (ist.content_end != AV_NOPTS_VALUE) {
      end = std::max(end, ist.content_end - (ist.decoding_needed ? OffsetRounding(Finput_files[j], ist) : 0));
      fed = true;
    }
    // The sound as placed and sent, which may run a little past its stamps;
    // copied pictures as written, in the order they are shown.
    const TSharedEncoder& shared = *ost.shared;
    if (ost.sound_started)
      end = std::max(end, AudioEndTime(*ost.shared) + entry.start_time);
    else if (ost.stream_copy && shared.written_end != AV_NOPTS_VALUE)
      end = std::max(end, av::av_rescale_q(shared.written_end, shared.st->time_base, MicroSeconds) + entry.start_time);
  }
  // An input that feeds none of the output's streams lasts as long as it
  // reads, or as its file says when what was read has no length (packets
  // its own "-an" left empty); a stopped one, as far as it was read.
  const TInputFile& input = Finput_files[j];
  if (!fed) {
    int64_t read = input.read_end;
    if ((read == AV_NOPTS_VALUE || read <= entry.segment_start) && !AStopped && InputFileLength(input) != AV_NOPTS_VALUE)
      read = entry.segment_start + InputFileLength(input);
    end = std::max(end, read);  // AV_NOPTS_VALUE is the least
  }
  return end;
}

int64_t TCustomFFmpeg::CloseJoinSegment(int j, bool fill)
{
  const int N = Fnb_output_streams_join;
  const TInputFile& input = Finput_files[j];
  // A stop before its input's end; the switch closes a whole input.
  const bool stopped = FBroken;
  // A stop that comes meanwhile cuts nothing short: the segment closes whole.
  struct TEnding {
    bool& flag;
    const bool was;
    ~TEnding() { flag = was; }
  } ending{FEnding, std::exchange(FEnding, true)};

  // What input j left in its decoders goes into segment j.
  for (int i = input.ist_index; i < input.ist_index + input.nb_streams; ++i) {
    TInputStream* ist = &Finput_streams[i];
    if (DrainDecoder(ist))
      av::avcodec_flush_buffers(ist->dec_ctx.get());
  }
  for (int k = j * N; k < (j + 1) * N; ++k) {
    TOutputStream& ost = Foutput_streams[k];
    if (ost.source_index >= 0 && ost.encoding_needed && ost.shared->st->codecpar->codec_type == AVMEDIA_TYPE_AUDIO)
      FlushSegmentResampler(ost);
  }

  // The shorter of picture and sound is filled up to the longer: the held
  // last picture (black without one), silence; never past the output's "-t".
  // A stopped segment is filled so only when its part is kept: a part
  // without what keeps it stays without.
  const int64_t end = std::min(SegmentEnd(j, stopped), JoinTimeLimit());
  const bool fileEnd = j == Finput_files.Count() - 1 || end >= JoinTimeLimit() || stopped;
  fill = fill && (!stopped || PartHoldsItsKind(Foutput_streams, j * N, (j + 1) * N));
  for (int k = j * N; k < (j + 1) * N; ++k) {
    TOutputStream& ost = Foutput_streams[k];
    if (!ost.encoding_needed)
      continue;
    const AVMediaType type = ost.shared->st->codecpar->codec_type;
    if (fill && type == AVMEDIA_TYPE_VIDEO)
      FillPictureToEnd(ost, end, fileEnd);
    else if (fill && type == AVMEDIA_TYPE_AUDIO)
      PadAudioToEnd(ost, end);
    if (type == AVMEDIA_TYPE_VIDEO)
      ost.shared->held_picture.reset();
  }
  return end;
}

void TCustomFFmpeg::SwitchJoinSegment(int j, int64_t end)
{
  const int N = Fnb_output_streams_join;
  const int count = Foutput_streams.Count();

  // The shared encoders run on into the next segment: a drained and reopened
  // encoder would start its times over, its first decoding times before the
  // pictures it held back, which a short segment cannot cover.
  for (int k = j * N; k < (j + 1) * N; ++k) {
    Foutput_streams[k].encoder_flushed = 1;
    Foutput_streams[k].not_show_fps = 1;
  }
  ReleaseJoinSegment(j);
  StartJoinSegment(j + 1);

  for (int k = (j + 1) * N; k < count; ++k) {
    TOutputStream& ost = Foutput_streams[k];
    const TOutputStream& prev = Foutput_streams[k - N];
    ost.sync_opts = prev.sync_opts;
    ost.frame_number = prev.frame_number;
    ost.last_dts = prev.last_dts;
  }

  // Input j+1's time 0 falls on the end of segment j.
  DelaySegment(Foutput_files[j + 1], Finput_files[j + 1], Finput_streams, end);
}

void TCustomFFmpeg::StartAfterCopyOverlap(int j, TTranscodeRun& run)
{
  const int N = Fnb_output_streams_join;
  TInputFile& input = Finput_files[j];
  std::vector<int> copied;  // output streams of the segment that copy a stream of input j
  std::vector<bool> waited(size_t(input.nb_streams), false);
  std::vector<TFirstTimes> first(size_t(input.nb_streams));
  for (int k = j * N; k < (j + 1) * N; ++k) {
    TOutputStream& ost = Foutput_streams[k];
    const int i = ost.source_index - input.ist_index;
    if (!ost.stream_copy || ost.source_index < 0 || i < 0 || i >= input.nb_streams)
      continue;
    const AVMediaType type = ost.shared->st->codecpar->codec_type;
    if (type != AVMEDIA_TYPE_AUDIO && type != AVMEDIA_TYPE_VIDEO)
      continue;
    copied.push_back(k);
    waited[size_t(i)] = true;
    // A seek may land before the key frame: as at the output's start, the
    // pictures before it cannot be decoded.
    ost.copy_waits_for_key = type == AVMEDIA_TYPE_VIDEO && !ost.copy_initial_nonkeyframes;
    first[size_t(i)].waitsForKey = ost.copy_waits_for_key;
  }
  if (copied.empty())
    return;

  // The first packets are read ahead, held for the loop, until each copied
  // stream's first times are known (or the input ends, or enough were read).
  const auto waiting = [&] {
    for (size_t i = 0; i < waited.size(); ++i) {
      if (waited[i] && !first[i].settled)
        return true;
    }
    return false;
  };
  while (!FBroken && run.held.size() < MaxPacketsReadAhead && waiting()) {
    PassPauseGate();
    TPacketPtr pkt(av::av_packet_alloc());
    if (!pkt)
      RaiseError("Could not allocate a packet.");
    int r;
    {
      const TBlockingCall reading(*this, false, j);
      r = av::av_read_frame(input.ctx.get(), pkt.get());
    }
    if (r == AVERROR(EAGAIN)) {
      PausableSleep(10);
      continue;
    }
    if (r < 0) {
      run.heldEnd = r;
      break;
    }
    if (pkt->stream_index >= 0 && pkt->stream_index < input.nb_streams)
      first[size_t(pkt->stream_index)].Note(*pkt);
    run.held.push_back(std::move(pkt));
  }
  // Held packets are bounded: a stream that starts far behind the others in
  // the file is not waited for.
  for (size_t i = 0; i < waited.size() && !FBroken && run.held.size() >= MaxPacketsReadAhead; ++i) {
    if (waited[i] && !first[i].settled)
      GlobalLogger()->LogFmt(this, llInfo,
                             "Input #%d '%s': where stream #%d:%zu starts is not known after %zu packets read ahead; "
                             "the segment starts where its other streams need.",
                             j, InputFileName(j).c_str(), j, i, run.held.size());
  }
  int64_t start = AV_NOPTS_VALUE;
  const int64_t shift =
      CopyOverlap(input, Foutput_files[j].start_time, Foutput_streams, Finput_streams, copied, first, start);
  if (shift <= 0)
    return;
  DelaySegment(Foutput_files[j], input, Finput_streams, shift);
  const char* from = input.seek_point != AV_NOPTS_VALUE ? "cut" : "start";
  GlobalLogger()->LogFmt(this, llInfo,
                         "Input #%d '%s' starts at %.3f s with its packets before its %s (from the key frame before "
                         "a cut, a decoder's delay, a sound encoder's priming), so its %s lands at %.3f s, %.3f s "
                         "after the input before ends.",
                         j, InputFileName(j).c_str(), double(start) / AV_TIME_BASE, from, from,
                         double(Foutput_files[j].segment_start - Foutput_files[j].start_time) / AV_TIME_BASE,
                         double(shift) / AV_TIME_BASE);
}


void TCustomFFmpeg::StartJoinSegment(int j)
{
  const int N = Fnb_output_streams_join;
  // Whatever fails here, the user must know which of the inputs it was.
  WithSubject(Format("input #%d '%s': ", j, InputFileName(j).c_str()), [&] {
    // The graphs come first: they are built from the decoder parameters as
    // the input was opened, as at the start of the run.
    for (int k = j * N; k < (j + 1) * N; ++k) {
      TOutputStream& ost = Foutput_streams[k];
      if (ost.source_index < 0 || !ost.encoding_needed || ost.input_video_filter ||
          ost.shared->settings->codec_type != AVMEDIA_TYPE_VIDEO)
        continue;
      if (OpenVideoFilters(&Finput_streams[ost.source_index], &ost) < 0)
        RaiseError(LastErrMsg());
    }
    const TInputFile& input = Finput_files[j];
    for (int i = input.ist_index; i < input.ist_index + input.nb_streams; ++i) {
      if (InitInputStream(i) < 0)
        RaiseError(LastErrMsg());
    }
  });
}

void TCustomFFmpeg::ReleaseJoinSegment(int j)
{
  const int N = Fnb_output_streams_join;
  for (int k = j * N; k < (j + 1) * N; ++k)
    FreeVideoGraph(Foutput_streams[k]);
  // The input stays open (it describes the file) but is never read again.
  const TInputFile& input = Finput_files[j];
  for (int i = input.ist_index; i < input.ist_index + input.nb_streams; ++i)
    CloseDecoder(Finput_streams[i]);
}

void TCustomFFmpeg::CloseDecoder(TInputStream& ist)
{
  ist.decoded_frame.reset();
  ist.filtered_frame.reset();
  if (ist.decoding_needed && ist.dec_ctx) {
    ist.dec_ctx.reset();
    UnregisterOpenCodec(FDecoderList, &ist);
  }
}

int64_t TCustomFFmpeg::JoinTimeLimit()
{
  const TOutputFile& of = Foutput_files[0];
  if (of.recording_time == INT64_MAX)
    return INT64_MAX;
  if (of.recording_time > 0 && of.start_time > INT64_MAX - of.recording_time)
    return INT64_MAX;
  return of.start_time + of.recording_time;
}

bool TCustomFFmpeg::JoinOutputFull(int j)
{
  const TOutputFile& of = Foutput_files[j];
  if (OutputSizeReached(of) || of.segment_start >= JoinTimeLimit())
    return true;
  // The segment is over once every stream its input feeds went past "-t".
  const int N = Fnb_output_streams_join;
  bool fed = false;
  for (int k = j * N; k < (j + 1) * N; ++k) {
    const TOutputStream& ost = Foutput_streams[k];
    if (ost.source_index < 0)
      continue;
    if (!ost.is_past_recording_time)
      return false;
    fed = true;
  }
  return fed;
}
