// The progress report's figures and status line, worked out from a snapshot
// of the output streams the report looks at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "ffmpeg/FFmpegApi.h"

struct TSharedEncoder;

// One examined output stream.
struct TReportStream {
  bool Video = false;
  // The quantiser: -1 for a copied stream, or before the encoder gave any
  // quality statistics.
  float Quality = -1;
  int FrameNumber = 0;
  bool NotShowFps = false;  // a finished join segment's stream
  int64_t Time = 0;         // end of what was written, microseconds
  bool Psnr = false;        // the encoder measures PSNR
  // Squared errors of Y, U and V: the latest picture's, or on the last report
  // the encoder's totals.
  uint64_t Error[3] = {};
  int Width = 0;
  int Height = 0;
};

struct TReportSnapshot {
  std::vector<TReportStream> Streams;  // the examined streams, in index order
  int64_t Size = 0;                    // bytes of the output so far
  int64_t Elapsed = 0;                 // microseconds the loop has run, pauses left out
  bool IsLast = false;
  bool QpHist = false;
  int FramesDup = 0;
  int FramesDrop = 0;
};

struct TReportFigures {
  int FrameNumber = -1;  // of the shown video stream; -1 when none was shown
  int Fps = -1;
  float Quality = -1;
  float BitRate = 0;        // kbit/s
  int64_t CurrentSize = 0;  // bytes
  int64_t CurrentDuration = 0;  // the report time, microseconds
  std::string Line;         // the status line
};

// The figures and the status line. While snapshot.QpHist is set the shown
// stream's quantiser is counted into qpHistogram.
TReportFigures ReportFigures(const TReportSnapshot& snapshot, int (&qpHistogram)[52]);

// The last report's size summary; empty when nothing was written (raw 0).
std::string ReportSizeSummary(int64_t videoSize, int64_t audioSize, int64_t extraSize, int64_t totalSize);

// Keeps the quality statistics side data of an encoded video packet for the
// report (quantiser, and the picture's errors when the encoder measures PSNR).
void TakeQualityStats(TSharedEncoder& shared, const AVPacket* packet);
