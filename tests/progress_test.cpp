// The progress report: its figures and status line from a snapshot (a table),
// the size summary, the quality statistics, and the report step with its
// event, its log lines and the streams it looks at in join mode.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binding/FFLog.h"
#include "engine/Progress.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "support/TestSupport.h"

namespace {

using testing_support::TempDir;

// Builds a video stream with its frame count, a time in microseconds (see Second) and quality q.
// The copied-video row passes -1 for q, and it prints as q=-1.0.
TReportStream Video(int frames, int64_t time, float q = 3.0f)
{
  TReportStream s;
  s.Video = true;
  s.FrameNumber = frames;
  s.Time = time;
  s.Quality = q;
  return s;
}

// Builds an audio stream. Its FrameNumber of 400 never appears as frame= in the table, because
// only video streams give the frame figure, but its Time still takes part in choosing the smaller
// time.
TReportStream Audio(int64_t time)
{
  TReportStream s;
  s.Time = time;
  s.FrameNumber = 400;
  return s;
}

const int64_t Second = 1000000;
const int64_t MiB = 1024 * 1024;

TEST(ProgressFigures, Table)
{
  TReportStream finished = Video(100, 4 * Second, 7.0f);
  finished.NotShowFps = true;
  TReportStream copied = Video(250, 10 * Second, -1);

  // One row holds a snapshot's streams, its size in bytes, elapsed microseconds, last flag and dup
  // and drop counts, plus the expected line and figures. A -1 for frame, fps and quality means no
  // video figure was given.
  struct Case {
    const char* what;
    std::vector<TReportStream> streams;
    int64_t size;
    int64_t elapsed;
    bool last;
    int dup, drop;
    std::string line;
    int frame, fps;
    float quality;
    double bitRate;
    int64_t time;
  };
  // In "under a second", 10240 bytes over 0.36 s give 10240 * 8 / 360 = 227.6 kbit/s, and fps
  // shows 0. In "audio only", 48000 bytes are 46.9 KiB, printed as 47kB, and 48000 * 8 / 3000 =
  // 128 kbit/s. In "hours", 3723.45 s prints as 01:02:03.45. In "finished segment", 1310720 * 8 /
  // 4000 = 2621.44 kbit/s over its 4 s.
  const Case cases[] = {
      // 250 frames in 12.5 s: 250 / 12.5 + 0.5 truncated; the bit rate is
      // size * 8 / (time / 1000): 1.25 MiB in 10 s make 1048.6 kbit/s.
      {"video and audio", {Video(250, 10 * Second), Audio(10 * Second)}, MiB + MiB / 4, 12500000, false, 0, 0,
       "frame=  250 fps= 20 q=3.0 size=    1280kB time=00:00:10.00 bitrate=1048.6kbits/s", 250, 20, 3.0f,
       1048.576, 10 * Second},
      {"the smaller time", {Video(250, 10 * Second), Audio(10500000)}, MiB + MiB / 4, 12500000, false, 0, 0,
       "frame=  250 fps= 20 q=3.0 size=    1280kB time=00:00:10.00 bitrate=1048.6kbits/s", 250, 20, 3.0f,
       1048.576, 10 * Second},
      {"under a second", {Video(9, 360000), Audio(380000)}, 10240, 800000, false, 0, 0,
       "frame=    9 fps=  0 q=3.0 size=      10kB time=00:00:00.36 bitrate= 227.6kbits/s", 9, 0, 3.0f,
       227.555555, 360000},
      {"audio only", {Audio(3 * Second)}, 48000, 4 * Second, false, 0, 0,
       "size=      47kB time=00:00:03.00 bitrate= 128.0kbits/s", -1, -1, -1.0f, 128.0, 3 * Second},
      {"video without a frame", {Video(0, 0), Audio(3 * Second)}, 48000, 4 * Second, false, 0, 0,
       "size=      47kB time=00:00:03.00 bitrate= 128.0kbits/s", -1, -1, -1.0f, 128.0, 3 * Second},
      {"nothing yet", {Video(0, 0)}, 0, 300000, false, 0, 0,
       "size=       0kB time=00:00:00.00 bitrate=   0.0kbits/s", -1, -1, -1.0f, 0.0, 0},
      {"two video streams", {Video(250, 10 * Second), Video(250, 10 * Second, 5.5f)}, MiB + MiB / 4, 12500000,
       false, 0, 0, "frame=  250 fps= 20 q=3.0 q=5.5 size=    1280kB time=00:00:10.00 bitrate=1048.6kbits/s",
       250, 20, 3.0f, 1048.576, 10 * Second},
      {"the last report", {Video(250, 10 * Second), Audio(10 * Second)}, MiB + MiB / 4, 12500000, true, 0, 0,
       "frame=  250 fps= 20 q=3.0 Lsize=    1280kB time=00:00:10.00 bitrate=1048.6kbits/s", 250, 20, 3.0f,
       1048.576, 10 * Second},
      {"dup and drop", {Video(250, 10 * Second)}, MiB + MiB / 4, 12500000, false, 3, 1,
       "frame=  250 fps= 20 q=3.0 size=    1280kB time=00:00:10.00 bitrate=1048.6kbits/s dup=3 drop=1", 250,
       20, 3.0f, 1048.576, 10 * Second},
      {"copied video", {copied}, MiB + MiB / 4, 12500000, false, 0, 0,
       "frame=  250 fps= 20 q=-1.0 size=    1280kB time=00:00:10.00 bitrate=1048.6kbits/s", 250, 20, -1.0f,
       1048.576, 10 * Second},
      // A finished join segment's stream is never the shown one; its time counts.
      {"finished segment", {finished, Video(250, 10 * Second)}, MiB + MiB / 4, 12500000, false, 0, 0,
       "frame=  250 fps= 20 q=3.0 size=    1280kB time=00:00:04.00 bitrate=2621.4kbits/s", 250, 20, 3.0f,
       2621.44, 4 * Second},
      {"hours", {Audio(3723450000)}, 0, 3723 * Second, false, 0, 0,
       "size=       0kB time=01:02:03.45 bitrate=   0.0kbits/s", -1, -1, -1.0f, 0.0, 3723450000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TReportSnapshot snapshot;
    snapshot.Streams = c.streams;
    snapshot.Size = c.size;
    snapshot.Elapsed = c.elapsed;
    snapshot.IsLast = c.last;
    snapshot.FramesDup = c.dup;
    snapshot.FramesDrop = c.drop;
    int histogram[52] = {};
    const TReportFigures f = ReportFigures(snapshot, histogram);
    EXPECT_EQ(f.Line, c.line);
    EXPECT_EQ(f.FrameNumber, c.frame);
    EXPECT_EQ(f.Fps, c.fps);
    EXPECT_FLOAT_EQ(f.Quality, c.quality);
    EXPECT_NEAR(f.BitRate, c.bitRate, 0.001);
    EXPECT_EQ(f.CurrentSize, c.size);
    EXPECT_EQ(f.CurrentDuration, c.time);
    // The histogram is only touched when QpHist is set, so every count must stay 0.
    for (int count : histogram)
      EXPECT_EQ(count, 0);
  }
}

TEST(ProgressFigures, QuantiserHistogram)
{
  TReportSnapshot snapshot;
  snapshot.Streams = {Video(10, Second, 3.0f)};
  snapshot.Elapsed = 2 * Second;
  snapshot.QpHist = true;
  int histogram[52] = {};
  histogram[0] = 6;  // log2(7) = 2.8 -> 3
  std::string digits;
  // Each call counts the stream's q of 3.0 into histogram[3] before building the line, which is
  // why the first round already prints a 1 there. The fps of 5 comes from 10 frames in 2 s.
  for (int round = 1; round <= 3; ++round) {
    const TReportFigures f = ReportFigures(snapshot, histogram);
    // log2(count + 1) rounded for the first 32 quantisers.
    const char* third = round == 1 ? "1" : "2";  // log2(2), log2(3) = 1.58, log2(4)
    EXPECT_EQ(f.Line, std::string("frame=   10 fps=  5 q=3.0 300") + third + std::string(28, '0') +
                          "size=       0kB time=00:00:01.00 bitrate=   0.0kbits/s");
  }
  EXPECT_EQ(histogram[3], 3);

  // Quantisers out of range are not counted; ties round to even.
  snapshot.Streams = {Video(10, Second, 60.0f)};
  // A q of 60 falls past the 52 entries and is counted nowhere. A q of 4.5 lands in histogram[4],
  // the even neighbour, not in histogram[5].
  ReportFigures(snapshot, histogram);
  snapshot.Streams = {Video(10, Second, 4.5f)};
  ReportFigures(snapshot, histogram);
  EXPECT_EQ(histogram[4], 1);
  EXPECT_EQ(histogram[5], 0);
}

TEST(ProgressFigures, Psnr)
{
  // 40x40: the luma scale is 1600 * 255 * 255 = 104040000; a quarter of it
  // for each chroma plane.
  TReportStream s = Video(1, Second);
  // The error sums give 1040400 / 104040000 = 0.01 for luma and 26010 / 26010000 = 0.001 for each
  // chroma plane. The * figure matches all three errors, 1092420, divided by 1.5 times the luma
  // scale: 0.007, about 21.55 dB.
  s.Psnr = true;
  s.Width = 40;
  s.Height = 40;
  s.Error[0] = 1040400;  // 20 dB
  s.Error[1] = 26010;    // 30 dB
  s.Error[2] = 26010;
  TReportSnapshot snapshot;
  snapshot.Streams = {s};
  snapshot.Elapsed = Second;
  int histogram[52] = {};
  EXPECT_EQ(ReportFigures(snapshot, histogram).Line,
            "frame=    1 fps=  0 q=3.0 PSNR=Y:20.00 U:30.00 V:30.00 *:21.55 "
            "size=       0kB time=00:00:01.00 bitrate=   0.0kbits/s");

  // The last report takes the encoder's totals over all frames.
  s.FrameNumber = 4;
  // Four frames with four times the errors keep the same per-frame ratios. So the last report,
  // marked LPSNR, prints the same decibels.
  for (uint64_t& e : s.Error)
    e *= 4;
  snapshot.Streams = {s};
  snapshot.IsLast = true;
  EXPECT_EQ(ReportFigures(snapshot, histogram).Line,
            "frame=    4 fps=  0 q=3.0 LPSNR=Y:20.00 U:30.00 V:30.00 *:21.55 "
            "size=       0kB time=00:00:01.00 bitrate=   0.0kbits/s");
}

TEST(ProgressFigures, SizeSummary)
{
  // The payload here is 2048 + 1024 + 0 bytes, and a 3000-byte file gives 3000 / 3072 - 1 =
  // -2.34375 %. In the second call, 10752 / 10280 - 1 = 4.59144 %. With no payload the summary is
  // empty.
  EXPECT_EQ(ReportSizeSummary(2048, 1024, 0, 3000),
            "video:2kB audio:1kB global headers:0kB muxing overhead -2.343750%\r\n");
  EXPECT_EQ(ReportSizeSummary(10240, 0, 40, 10752),
            "video:10kB audio:0kB global headers:0kB muxing overhead 4.591440%\r\n");
  EXPECT_EQ(ReportSizeSummary(0, 0, 0, 4096), "");
}

// ---- the report step ------------------------------------------------------------

class ReportTask : public TCustomFFmpeg {
 public:
  using TCustomFFmpeg::AddInputFile;
  using TCustomFFmpeg::FJoinMode;
  using TCustomFFmpeg::FOutputDuration;
  using TCustomFFmpeg::FShowDupOrDrop;
  using TCustomFFmpeg::Faudio_size;
  using TCustomFFmpeg::Fextra_size;
  using TCustomFFmpeg::Fnb_frames_drop;
  using TCustomFFmpeg::Foutput_files;
  using TCustomFFmpeg::Foutput_streams;
  using TCustomFFmpeg::Fprint_stats;
  using TCustomFFmpeg::Fshared_encoders;
  using TCustomFFmpeg::Fvideo_size;
  using TCustomFFmpeg::PrintReport;
};

// The arguments of one FOnProgress event, as Listen records them.
struct Report {
  int fileIndex, frame, fps;
  float quality, bitRate;
  int64_t size, time, total;
};

// A line the global logger sent on behalf of the task under test.
struct LogLine {
  TLogLevel level;
  std::string text;
};

class ReportStepTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // The media libraries must load before any av:: call. The log level is raised to debug so that
    // no line from the report step is filtered out.
    ASSERT_TRUE(testing_support::LoadMediaLibraries());
    GlobalLogger()->SetLogLevel(llDebug);
    GlobalLogger()->SetOnLog([this](void* sender, uint64_t, TLogLevel level, const std::string& text) {
      // The handler and Logs() both take lock before touching logs.
      std::lock_guard<std::mutex> guard(lock);
      // task is read when a line arrives, not when the handler is set, so setting the handler
      // before the task exists works. Lines from any other sender are ignored.
      if (sender == task.get())
        logs.push_back({level, text});
    });
    task = std::make_unique<ReportTask>();
  }

  void TearDown() override
  {
    // The task is destroyed while the handler is still set. After that the handler is cleared and
    // the level goes back to info.
    task.reset();
    GlobalLogger()->SetOnLog(nullptr);
    GlobalLogger()->SetLogLevel(llInfo);
  }

  // An output of `bytes` bytes with a video (1/1000) and an audio (1/44100)
  // stream, and `segments` join segments of both.
  void MakeOutput(int bytes, int segments = 1)
  {
    // The bytes are really written and flushed through oc's AVIOContext; the reports expect
    // exactly this many bytes as their size.
    AVFormatContext* oc = av::avformat_alloc_context();
    ASSERT_EQ(av::avio_open(&oc->pb, dir.File("out.bin").c_str(), AVIO_FLAG_WRITE), 0);
    const std::vector<uint8_t> data(size_t(bytes), 0x55);
    av::avio_write(oc->pb, data.data(), bytes);
    av::avio_flush(oc->pb);
    for (int i = 0; i < segments; ++i) {
      // Only entry 0 owns oc, and later entries share it. An ost_index of 2 * i points each
      // segment at the first of its two output streams.
      TOutputFile& of = task->Foutput_files.Add();
      if (i == 0)
        of.OwnContext(oc);
      else
        of.ctx = oc;  // a later segment writes through entry 0's
      of.ost_index = 2 * i;
    }
    const AVMediaType types[] = {AVMEDIA_TYPE_VIDEO, AVMEDIA_TYPE_AUDIO};
    const AVRational bases[] = {{1, 1000}, {1, 44100}};
    // There is one shared encoder per media type: index 0 is video in 1/1000, index 1 is audio in
    // 1/44100. The tests' written_end values are in these time bases.
    for (int i = 0; i < 2; ++i) {
      TSharedEncoder& shared = task->Fshared_encoders.Add();
      shared.st = av::avformat_new_stream(oc, nullptr);
      shared.st->codecpar->codec_type = types[i];
      shared.st->time_base = bases[i];
    }
    // Each segment gets a video and an audio output stream, both bound to the same two shared
    // encoders. So output stream 2k is segment k's video.
    for (int k = 0; k < segments; ++k)
      for (int i = 0; i < 2; ++i) {
        TOutputStream& ost = task->Foutput_streams.Add();
        ost.file_index = k;
        ost.index = i;
        ost.shared = &task->Fshared_encoders[i];
        ost.encoding_needed = 1;
      }
  }

  void Listen()
  {
    // Records every event and checks that its sender is the task.
    task->FOnProgress = [this](void* sender, int fileIndex, int frame, int fps, float quality, float bitRate,
                               int64_t size, int64_t time, int64_t total) {
      EXPECT_EQ(sender, task.get());
      reports.push_back({fileIndex, frame, fps, quality, bitRate, size, time, total});
    };
  }

  void ReportNow(int fileIndex, bool last = false)
  {
    // The last argument, 12500000, acts as the elapsed time, as in the table: 250 frames give fps
    // 20 and 25 frames give fps 2.
    task->PrintReport(task->Foutput_files, task->Foutput_streams, task->Foutput_streams.Count(), joinCount,
                      fileIndex, last, 0, 12500000);
  }

  std::vector<LogLine> Logs()
  {
    std::lock_guard<std::mutex> guard(lock);
    return logs;
  }

  TempDir dir;
  std::mutex lock;
  std::vector<LogLine> logs;
  std::vector<Report> reports;
  // Passed to PrintReport by every ReportNow.
  int joinCount = 2;
  std::unique_ptr<ReportTask> task;
};

TEST_F(ReportStepTest, EventGetsTheFiguresAndNothingIsLogged)
{
  MakeOutput(3000);
  task->FOutputDuration = 20 * Second;
  task->Foutput_streams[0].frame_number = 250;
  // The video ends at 10 s and the audio at 11 s. The time reported is the smaller one, 10 s.
  task->Fshared_encoders[0].written_end = 10000;       // 10 s in 1/1000
  task->Fshared_encoders[1].written_end = 44100 * 11;  // 11 s
  // The encoder's quality statistics of its latest packet.
  AVPacket* packet = av::av_packet_alloc();
  // This side data supplies the q that the event shows as 3.0. The next test takes none, and its
  // line prints q=-1.0.
  uint8_t* stats = av::av_packet_new_side_data(packet, AV_PKT_DATA_QUALITY_STATS, 8);
  ASSERT_NE(stats, nullptr);
  const uint8_t quality[8] = {0x62, 0x01, 0, 0, AV_PICTURE_TYPE_P, 0, 0, 0};  // 354 = 3 * 118
  std::copy(std::begin(quality), std::end(quality), stats);
  TakeQualityStats(task->Fshared_encoders[0], packet);
  av::av_packet_free(&packet);
  Listen();

  ReportNow(0);
  ASSERT_EQ(reports.size(), 1u);
  const Report& r = reports[0];
  EXPECT_EQ(r.fileIndex, 0);
  EXPECT_EQ(r.frame, 250);
  EXPECT_EQ(r.fps, 20);
  EXPECT_FLOAT_EQ(r.quality, 3.0f);
  // 3000 bytes * 8 over 10000 ms give 2.4 kbit/s.
  EXPECT_NEAR(r.bitRate, 3000 * 8 / 10000.0, 1e-4);
  EXPECT_EQ(r.size, 3000);
  EXPECT_EQ(r.time, 10 * Second);
  EXPECT_EQ(r.total, 20 * Second);
  // While a handler is set, a periodic report logs nothing.
  EXPECT_TRUE(Logs().empty());
}

TEST_F(ReportStepTest, DropIsLoggedOnceWhileAHandlerIsSet)
{
  MakeOutput(1000);
  task->Foutput_streams[0].frame_number = 25;
  Listen();
  task->Fnb_frames_drop = 1;
  task->FShowDupOrDrop = true;  // the video path's "*** drop!"
  ReportNow(0);
  // Two reports produce only one log line. The logged drop clears FShowDupOrDrop, so the second
  // report stays silent.
  ReportNow(0);
  EXPECT_EQ(reports.size(), 2u);
  const std::vector<LogLine> lines = Logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, llInfo);
  EXPECT_EQ(lines[0].text.find("frame=   25 "), 0u) << lines[0].text;
  EXPECT_NE(lines[0].text.find(" dup=0 drop=1"), std::string::npos) << lines[0].text;
  EXPECT_FALSE(task->FShowDupOrDrop);
}

TEST_F(ReportStepTest, WithoutAHandlerTheLineIsLogged)
{
  MakeOutput(2048);
  task->Foutput_streams[0].frame_number = 25;
  task->Fshared_encoders[0].written_end = 1000;
  task->Fshared_encoders[1].written_end = 44100;
  // With no handler set, the line goes to the log: 2048 bytes as 2kB, 25 frames in 12.5 s as fps
  // 2, and 2048 * 8 / 1000 = 16.4 kbit/s over the 1 s of both streams.
  ReportNow(0);
  std::vector<LogLine> lines = Logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, llInfo);
  EXPECT_EQ(lines[0].text, "frame=   25 fps=  2 q=-1.0 size=       2kB time=00:00:01.00 bitrate=  16.4kbits/s");

  // With "stats" 0 periodic reports do nothing; the last one logs only the
  // size summary.
  logs.clear();
  task->Fprint_stats = 0;
  ReportNow(0);
  EXPECT_TRUE(Logs().empty());
  task->Fvideo_size = 1024;
  task->Faudio_size = 512;
  // A 2048-byte file against 1024 + 512 bytes of payload gives 2048 / 1536 - 1 = 33.33 %.
  ReportNow(-1, true);
  lines = Logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, llInfo);
  EXPECT_EQ(lines[0].text, "video:1kB audio:0kB global headers:0kB muxing overhead 33.333333%\r\n");
}

TEST_F(ReportStepTest, EmptyOutputEndsWithTheWarning)
{
  // For a 0-byte output, the last report still fires the event, with no frame figure (-1) and time
  // 0, and logs only the warning.
  MakeOutput(0);
  Listen();
  ReportNow(-1, true);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].fileIndex, -1);
  EXPECT_EQ(reports[0].frame, -1);
  EXPECT_EQ(reports[0].time, 0);
  const std::vector<LogLine> lines = Logs();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, llWarning);
  EXPECT_EQ(lines[0].text,
            "Output file is empty, nothing was encoded (check -ss / -t / -frames parameters if used)");
}

TEST_F(ReportStepTest, JoinLooksAtTheSegmentBeingWritten)
{
  // Three input files, and three segments sharing one 5000-byte output.
  for (int i = 0; i < 3; ++i)
    task->AddInputFile();
  task->FJoinMode = true;
  MakeOutput(5000, 3);
  const int frames[] = {100, 150, 200};
  for (int k = 0; k < 3; ++k)
    task->Foutput_streams[2 * k].frame_number = frames[k];
  // Segment 0's two streams are marked not_show_fps, as a finished segment's would be.
  task->Foutput_streams[0].not_show_fps = 1;
  task->Foutput_streams[1].not_show_fps = 1;
  task->Fshared_encoders[0].written_end = 8000;
  task->Fshared_encoders[1].written_end = 44100 * 8;
  Listen();
  // The report for file 1 shows segment 1's 150 frames and the one for file 2 shows 200. The last
  // report, with -1, also shows 200.
  ReportNow(1);
  ReportNow(2);
  ReportNow(-1, true);  // the last segment
  ASSERT_EQ(reports.size(), 3u);
  EXPECT_EQ(reports[0].fileIndex, 1);
  EXPECT_EQ(reports[0].frame, 150);
  EXPECT_EQ(reports[1].frame, 200);
  EXPECT_EQ(reports[2].fileIndex, -1);
  EXPECT_EQ(reports[2].frame, 200);
  for (const Report& r : reports) {
    EXPECT_EQ(r.size, 5000);
    EXPECT_EQ(r.time, 8 * Second);  // the shared streams hold the whole output's time
  }
}

TEST(ProgressQualityStats, SideDataIsRead)
{
  ASSERT_TRUE(testing_support::LoadMediaLibraries());
  TSharedEncoder shared;
  AVPacket* packet = av::av_packet_alloc();
  // A packet without quality side data leaves has_quality false.
  TakeQualityStats(shared, packet);  // none
  EXPECT_FALSE(shared.has_quality);

  // An 8-byte header followed by three 64-bit error sums.
  uint8_t* data = av::av_packet_new_side_data(packet, AV_PKT_DATA_QUALITY_STATS, 8 + 3 * 8);
  ASSERT_NE(data, nullptr);
  const uint64_t errors[3] = {0x0102030405060708ull, 77, 1ull << 40};
  data[0] = 0xD8;  // 472 = 4 * 118
  data[1] = 0x01;
  data[4] = AV_PICTURE_TYPE_I;
  data[5] = 3;
  // Each sum is stored least significant byte first, and the test expects to read back the same
  // 64-bit value.
  for (int i = 0; i < 3; ++i)
    for (int b = 0; b < 8; ++b)
      data[8 + 8 * i + b] = uint8_t(errors[i] >> (8 * b));
  TakeQualityStats(shared, packet);
  EXPECT_TRUE(shared.has_quality);
  EXPECT_EQ(shared.quality, 472);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(shared.frame_error[i], errors[i]);
  av::av_packet_free(&packet);
}

}  // namespace
