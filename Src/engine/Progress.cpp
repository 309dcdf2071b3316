// The progress report: the figures and status line of a snapshot, and the
// report step that raises the progress event or logs the line.
#include "engine/Progress.h"

#include <algorithm>
#include <cmath>

#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"

namespace {

// Assembles the value least significant byte first: bytes {0x10, 0x27, 0, 0} give 10000.
uint64_t ReadLittleEndian(const uint8_t* data, int bytes)
{
  uint64_t value = 0;
  for (int i = bytes - 1; i >= 0; --i)
    value = value << 8 | data[i];
  return value;
}

// ratio is the squared error over its largest possible value; a ratio of 0.001 gives 30 dB.
double Psnr(double ratio)
{
  return -10.0 * std::log10(ratio);
}

}  // namespace

// Only the first video stream that has fps shown and a picture gets the full figures. Later video
// streams add just their q. Every stream that reaches the end of the loop body lowers the report
// time, which is the least of their times.
TReportFigures ReportFigures(const TReportSnapshot& snapshot, int (&qpHistogram)[52])
{
  TReportFigures figures;
  std::string& line = figures.Line;
  bool shown = false;
  int64_t time = INT64_MAX;
  for (const TReportStream& s : snapshot.Streams) {
    const float q = s.Quality;
    if (shown && s.Video)
      line += Format("q=%2.1f ", q);
    if (!shown && s.Video && !s.NotShowFps) {
      // A stream without a picture yet gives neither figures nor a time.
      if (s.FrameNumber < 1)
        continue;
      const float t = float(snapshot.Elapsed) / 1000000.0f;
      // Rounded frames per second of elapsed time, and 0 during the first second: 250 frames in
      // 10.2 s give 24.5 + 0.5, so 25.
      const int fps = t > 1 ? int(float(s.FrameNumber) / t + 0.5f) : 0;
      line += Format("frame=%5d fps=%3d q=%3.1f ", s.FrameNumber, fps, q);
      if (snapshot.IsLast)
        line += "L";
      if (snapshot.QpHist) {
        const long qp = std::lrint(q);
        if (qp >= 0 && qp < 52)
          ++qpHistogram[qp];
        // Only bins 0 to 31 are printed, each as the hex digit of log2(count + 1) rounded: a count
        // of 15 gives 4.
        for (int j = 0; j < 32; ++j)
          line += Format("%X", int(std::lrint(std::log2(double(qpHistogram[j]) + 1))));
      }
      if (s.Psnr) {
        line += "PSNR=";
        double errorSum = 0, scaleSum = 0;
        for (int j = 0; j < 3; ++j) {
          const double error = double(s.Error[j]);
          // The largest error of a plane is its pixels times 255 squared, times the frames on the
          // last report, where Error holds the totals. The chroma planes are counted at a quarter
          // of the luma size.
          double scale = double(s.Width) * s.Height * 255.0 * 255.0;
          if (snapshot.IsLast)
            scale *= s.FrameNumber;
          if (j > 0)
            scale /= 4;
          errorSum += error;
          scaleSum += scale;
          line += Format("%c:%2.2f ", "YUV"[j], Psnr(error / scale));
        }
        // The combined value weighs the planes by their sizes through the summed errors and
        // scales.
        line += Format("*:%2.2f ", Psnr(errorSum / scaleSum));
      }
      shown = true;
      figures.FrameNumber = s.FrameNumber;
      figures.Fps = fps;
      figures.Quality = q;
    }
    time = std::min(time, s.Time);
  }
  // No stream gave a time (nothing written yet): 0 keeps the receivers'
  // CurrentDuration / TotalDuration sound.
  if (time == INT64_MAX)
    time = 0;

  int64_t secs = time / 1000000;
  const int64_t us = time % 1000000;
  const int64_t hours = secs / 3600;
  const int64_t mins = (secs / 60) % 60;
  secs %= 60;
  // For a time of 3723456789 microseconds this gives 1 hour, 2 minutes, 3 seconds and 45
  // hundredths.
  const int64_t hundredths = us * 100 / 1000000;
  // Bytes times 8 over milliseconds is kbit/s: 1,000,000 bytes in 8 s give 1000.
  const double bitRate = time == 0 ? 0.0 : double(snapshot.Size) * 8 / (double(time) / 1000);
  line += Format("size=%8.0fkB time=%02d:%02d:%02d.%02d bitrate=%6.1fkbits/s",
                 double(snapshot.Size) / 1024, int(hours), int(mins), int(secs), int(hundredths), bitRate);
  if (snapshot.FramesDup != 0 || snapshot.FramesDrop != 0)
    line += Format(" dup=%d drop=%d", snapshot.FramesDup, snapshot.FramesDrop);

  figures.BitRate = float(bitRate);
  figures.CurrentSize = snapshot.Size;
  figures.CurrentDuration = time;
  return figures;
}

std::string ReportSizeSummary(int64_t videoSize, int64_t audioSize, int64_t extraSize, int64_t totalSize)
{
  // The overhead is what the file holds beyond the streams' payload, as a percentage of that
  // payload.
  const int64_t raw = videoSize + audioSize + extraSize;
  if (raw == 0)
    return "";
  return Format("video:%1.0fkB audio:%1.0fkB global headers:%1.0fkB muxing overhead %f%%\r\n",
                double(videoSize) / 1024, double(audioSize) / 1024, double(extraSize) / 1024,
                double(totalSize - raw) * 100 / double(raw));
}

void TakeQualityStats(TSharedEncoder& shared, const AVPacket* packet)
{
  size_t size = 0;
  const uint8_t* data = av::av_packet_get_side_data(packet, AV_PKT_DATA_QUALITY_STATS, &size);
  if (!data || size < 4)
    return;
  // quality (32 bits), picture type, count of errors, 2 reserved bytes, then
  // the errors (64 bits each), all little-endian.
  shared.has_quality = true;
  // The cast keeps a negative quality negative.
  shared.quality = int(int32_t(ReadLittleEndian(data, 4)));
  shared.pict_type = size >= 5 ? data[4] : 0;
  // Each error is kept only when the count names it and the data reaches its end; otherwise it is
  // 0, so a packet without errors clears the previous picture's.
  const size_t errors = size >= 6 ? data[5] : 0;
  for (size_t i = 0; i < 3; ++i)
    shared.frame_error[i] = i < errors && size >= 8 + 8 * (i + 1) ? ReadLittleEndian(data + 8 + 8 * i, 8) : 0;
}

void TCustomFFmpeg::PrintReport(TRecordArray<TOutputFile>& outputFiles, TRecordArray<TOutputStream>& streams,
                                int count, int joinCount, int fileIndex, bool isLast, int64_t timerStart,
                                int64_t curTime)
{
  // Nothing to do when no line would be printed, no handler waits and this is not the final
  // report.
  if (!Fprint_stats && !isLast && !FOnProgress)
    return;

  TReportSnapshot snapshot;
  AVFormatContext* oc = outputFiles.Empty() ? nullptr : outputFiles[0].ctx;
  if (oc && oc->pb) {
    int64_t size = av::avio_size(oc->pb);
    // A negative size, meaning the output cannot tell it, falls back to the write position.
    if (size < 0)
      size = av::avio_tell(oc->pb);
    snapshot.Size = std::max<int64_t>(size, 0);
  }

  // In join mode the segment being written, or the last one at the end.
  int first = 0;
  int last = std::min(count, streams.Count());
  // For example, joinCount 2 and fileIndex 1 look at streams 2 and 3; fileIndex -1 takes the last
  // input file's segment.
  if (FJoinMode && joinCount > 0) {
    const int segment = fileIndex >= 0 ? fileIndex : Finput_files.Count() - 1;
    first = std::max(segment, 0) * joinCount;
    last = std::min(first + joinCount, last);
  }
  for (int k = first; k < last; ++k) {
    const TOutputStream& ost = streams[k];
    const TSharedEncoder* shared = ost.shared;
    const AVStream* st = shared ? shared->st : nullptr;
    const AVCodecContext* enc = shared ? shared->enc_ctx.get() : nullptr;
    TReportStream s;
    AVMediaType type = st ? st->codecpar->codec_type : AVMEDIA_TYPE_UNKNOWN;
    // While the muxer stream's type is unknown, the encoder settings give it.
    if (type == AVMEDIA_TYPE_UNKNOWN && shared && shared->settings)
      type = shared->settings->codec_type;
    s.Video = type == AVMEDIA_TYPE_VIDEO;
    if (!ost.stream_copy && shared && shared->has_quality)
      s.Quality = float(shared->quality) / FF_QP2LAMBDA;
    s.FrameNumber = ost.frame_number;
    s.NotShowFps = ost.not_show_fps != 0;
    // Before its first packet a stream stands at the output's start.
    if (st && shared->written_end != AV_NOPTS_VALUE)
      s.Time = av::av_rescale_q(shared->written_end, st->time_base, AV_TIME_BASE_Q);
    if (!ost.stream_copy && enc && (enc->flags & AV_CODEC_FLAG_PSNR)) {
      s.Psnr = true;
      s.Width = enc->width;
      s.Height = enc->height;
      for (int j = 0; j < 3; ++j)
        s.Error[j] = isLast ? enc->error[j] : shared->frame_error[j];
    }
    snapshot.Streams.push_back(s);
  }
  snapshot.Elapsed = curTime - timerStart;
  snapshot.IsLast = isLast;
  snapshot.QpHist = Fqp_hist != 0;
  snapshot.FramesDup = Fnb_frames_dup;
  snapshot.FramesDrop = Fnb_frames_drop;

  const TReportFigures figures = ReportFigures(snapshot, Fqp_histogram);
  // With a handler the line is logged only after a frame was dropped or
  // duplicated, once.
  if ((Fnb_frames_dup != 0 || Fnb_frames_drop != 0) && FShowDupOrDrop && FOnProgress) {
    FShowDupOrDrop = false;
    GlobalLogger()->Log(this, llInfo, figures.Line);
  }
  // With a handler the figures go to it and the line is not logged here, whatever print_stats
  // says.
  if (FOnProgress)
    FOnProgress(this, fileIndex, figures.FrameNumber, figures.Fps, figures.Quality, figures.BitRate,
                figures.CurrentSize, figures.CurrentDuration, FOutputDuration);
  else if (Fprint_stats)
    GlobalLogger()->Log(this, llInfo, figures.Line);

  if (isLast) {
    // The summary compares the output's size with the encoded payload; when nothing was encoded, a
    // warning is logged instead.
    const std::string summary = ReportSizeSummary(Fvideo_size, Faudio_size, Fextra_size, snapshot.Size);
    if (summary.empty())
      GlobalLogger()->Log(this, llWarning,
                          "Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)");
    else
      GlobalLogger()->Log(this, llInfo, summary);
  }
}
