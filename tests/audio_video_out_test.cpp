// The audio and video output paths on real media: a clip made by the ffmpeg
// tool is decoded here and its frames are handed to DoAudioOut/DoVideoOut of
// a transcoder whose one output stream is set up by hand; the file written is
// checked with ffprobe.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <atomic>
#include <mutex>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include "binding/FFLog.h"
#include "engine/OutputPaths.h"
#include "engine/Previewer.h"
#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "platform/MainThread.h"
#include "support/TestSupport.h"

namespace {

using testing_support::MakeMedia;
using testing_support::Probe;
using testing_support::TempDir;

// Time base of microseconds. Feed rescales every decoded timestamp into it before the output paths
// see it. For example, with a stream time base of 1/44100, pts 22050 becomes 500000.
constexpr AVRational Micro = {1, 1000000};

// A transcoder with one output file of one encoded stream, fed by the test.
class PathTask : public TCustomFFmpeg {
 public:
  using TCustomFFmpeg::DoAudioOut;
  using TCustomFFmpeg::DoVideoOut;
  using TCustomFFmpeg::pre_process_video_frame;
  using TCustomFFmpeg::PadAudioToEnd;
  using TCustomFFmpeg::FlushAudioQueue;
  using TCustomFFmpeg::FlushSegmentResampler;
  using TCustomFFmpeg::EncodeAndWrite;
  using TCustomFFmpeg::Fnb_frames_dup;
  using TCustomFFmpeg::Fnb_frames_drop;
  using TCustomFFmpeg::Fdo_deinterlace;
  using TCustomFFmpeg::Fvideo_sync_method;
  using TCustomFFmpeg::Faudio_sync_method;
  using TCustomFFmpeg::FPostHooks;
  using TCustomFFmpeg::Fvstats_filename;

  // Calls StopAndJoin from the derived destructor, so it runs while the whole PathTask still
  // exists, before the TCustomFFmpeg part is destroyed.
  ~PathTask() override { StopAndJoin(); }

  // Opens the output with one stream of encoder codecName; setup adjusts
  // the encoder before it opens.
  template <typename Setup>
  bool OpenOutput(const std::string& path, const char* codecName, Setup setup)
  {
    // With no format given, avformat_alloc_output_context2 picks the container from the extension
    // of path, so "out.mp2", "out.m4a", "out.wav", "out.avi" and "out.mp4" each get their own
    // muxer.
    AVFormatContext* oc = nullptr;
    if (av::avformat_alloc_output_context2(&oc, nullptr, nullptr, path.c_str()) < 0)
      return false;
    // The context goes to a new output file entry before any step that can return false. Finish
    // and the accessors always use entry 0, so OpenOutput is meant to be called once per PathTask.
    TOutputFile& of = Foutput_files.Add();
    of.OwnContext(oc);
    // An unknown encoder name returns false after the output file entry was already added, leaving
    // it with no stream.
    const AVCodec* codec = av::avcodec_find_encoder_by_name(codecName);
    if (!codec)
      return false;
    AVStream* st = av::avformat_new_stream(oc, nullptr);
    TSharedEncoder& shared = Fshared_encoders.Add();
    shared.st = st;
    shared.enc = codec;
    shared.enc_ctx.reset(av::avcodec_alloc_context3(codec));
    AVCodecContext* enc = shared.enc_ctx.get();
    enc->thread_count = 1;
    // Containers that set AVFMT_GLOBALHEADER, such as mp4, want codec extradata once in the stream
    // parameters. The flag only has an effect if set before avcodec_open2.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER)
      enc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    setup(enc, shared);
    if (av::avcodec_open2(enc, codec, nullptr) < 0)
      return false;
    // Copied after the open so the parameters include what the encoder made while opening, such as
    // extradata. The muxer may still change st->time_base in avformat_write_header.
    av::avcodec_parameters_from_context(st->codecpar, enc);
    st->time_base = enc->time_base;
    TOutputStream& ost = Foutput_streams.Add();
    ost.shared = &shared;
    ost.index = st->index;
    ost.encoding_needed = 1;
    ost.max_frames = INT64_MAX;
    ost.rematrix_volume = 1.0f;
    ost.top_field_first = -1;
    // The count is taken after setup ran. The key-frame times set in ForcedKeyFramesAtTheirTimes
    // (two entries) are therefore counted, and a setup that sets none gives 0.
    ost.forced_kf_count = int(shared.forced_kf_pts.size());
    // The file is opened and the header written last, once codec parameters and time base are
    // final; a failure in either returns false.
    if (av::avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE) < 0)
      return false;
    return av::avformat_write_header(oc, nullptr) >= 0;
  }

  // Decodes every frame of the first stream of kind type in path and hands it
  // to the path; pts go to microseconds, as the dispatch gives them.
  bool Feed(const std::string& path, AVMediaType type, int64_t shiftUs = 0)
  {
    AVFormatContext* ic = nullptr;
    if (av::avformat_open_input(&ic, path.c_str(), nullptr, nullptr) < 0)
      return false;
    TInputFile& file = Finput_files.Add();
    file.ctx.reset(ic);
    av::avformat_find_stream_info(ic, nullptr);
    // Picks one stream of the requested kind. A file without one, such as audio asked of a
    // video-only clip, makes Feed return false before anything is sent.
    const int index = av::av_find_best_stream(ic, type, -1, -1, nullptr, 0);
    if (index < 0)
      return false;
    AVStream* st = ic->streams[index];
    TInputStream& ist = Finput_streams.Add();
    ist.st = st;
    // The new file is the last one in Finput_files, so its index is Count() - 1. A second Feed on
    // the same task gets index 1.
    ist.file_index = Finput_files.Count() - 1;
    ist.is_start = 1;
    const AVCodec* codec = av::avcodec_find_decoder(st->codecpar->codec_id);
    ist.dec_ctx.reset(av::avcodec_alloc_context3(codec));
    AVCodecContext* dec = ist.dec_ctx.get();
    av::avcodec_parameters_to_context(dec, st->codecpar);
    dec->pkt_timebase = st->time_base;
    if (av::avcodec_open2(dec, codec, nullptr) < 0)
      return false;
    // Always output stream 0, so OpenOutput must have succeeded first. Each Feed re-points
    // sync_ist at its own input stream, so a second segment is synced against the new file.
    TOutputStream& ost = Foutput_streams[0];
    ost.sync_ist = &ist;
    AVPacket* pkt = av::av_packet_alloc();
    AVFrame* frame = av::av_frame_alloc();
    // Pulls every frame the decoder has ready; the loop ends when the decoder needs more input or
    // is fully drained.
    auto drain = [&]() {
      while (av::avcodec_receive_frame(dec, frame) >= 0) {
        // A missing timestamp stays AV_NOPTS_VALUE and gets no shift. Otherwise, pts 22050 at
        // 1/44100 with shiftUs 2000000 gives 500000 + 2000000 = 2500000.
        int64_t pts = frame->best_effort_timestamp;
        if (pts != AV_NOPTS_VALUE)
          pts = av::av_rescale_q(pts, st->time_base, Micro) + shiftUs;
        frame->pts = pts;
        ist.pts = pts;
        if (type == AVMEDIA_TYPE_AUDIO) {
          DoAudioOut(ost, ist, frame);
        } else {
          // pre_process_video_frame may swap pic for a picture of its own, as the deinterlace case
          // checks. DoVideoOut is given whatever pic points to afterwards.
          AVFrame* pic = frame;
          pre_process_video_frame(ist, pic);
          DoVideoOut(ost, ist, pic);
        }
        // The same AVFrame is reused for the next receive, so it is unreferenced once both paths
        // are done with it.
        av::av_frame_unref(frame);
      }
    };
    while (av::av_read_frame(ic, pkt) >= 0) {
      // Packets of the other streams in the file are dropped without decoding.
      if (pkt->stream_index == index) {
        av::avcodec_send_packet(dec, pkt);
        drain();
      }
      av::av_packet_unref(pkt);
    }
    // A null packet puts the decoder into draining. The following drain returns frames it still
    // held; without it, the last frames of codecs with delay would never reach the output.
    av::avcodec_send_packet(dec, nullptr);
    drain();
    av::av_frame_free(&frame);
    av::av_packet_free(&pkt);
    return true;
  }

  // Ends the single output. For an audio output, the segment resampler is flushed before the audio
  // queue, the same order the padding case uses. Then the end-of-stream encode, the trailer and
  // the close of the file follow.
  void Finish()
  {
    TOutputStream& ost = Foutput_streams[0];
    if (ost.shared->enc_ctx->codec_type == AVMEDIA_TYPE_AUDIO) {
      FlushSegmentResampler(ost);
      FlushAudioQueue(ost);
    }
    // Called with no frame, the end-of-stream call. Packets it yields are written before the
    // trailer below.
    EncodeAndWrite(&ost, nullptr);
    AVFormatContext* oc = Foutput_files[0].ctx;
    av::av_write_trailer(oc);
    // avio_closep also sets oc->pb to null after closing.
    av::avio_closep(&oc->pb);
  }

  // Both accessors assume the one stream and one shared encoder made by OpenOutput.
  TOutputStream& Ost() { return Foutput_streams[0]; }
  TSharedEncoder& Shared() { return Fshared_encoders[0]; }
};

class AudioVideoOut : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(testing_support::LoadMediaLibraries());
    // Debug level lets verbose lines such as "*** drop!" and the silence message reach the
    // handler. TearDown puts the level back to info and removes the handler.
    GlobalLogger()->SetLogLevel(llDebug);
    GlobalLogger()->SetOnLog([this](void*, uint64_t, TLogLevel level, const std::string& text) {
      // The lock is needed because log lines can come from the worker thread in the preview cases
      // while the main thread counts them.
      std::lock_guard<std::mutex> guard(lock);
      logs.push_back({level, text});
    });
  }
  void TearDown() override
  {
    GlobalLogger()->SetOnLog(nullptr);
    GlobalLogger()->SetLogLevel(llInfo);
  }
  // Counts entries logged at exactly level whose text contains text anywhere. The bool sum adds 1
  // per match.
  int CountLogs(TLogLevel level, const std::string& text)
  {
    std::lock_guard<std::mutex> guard(lock);
    int n = 0;
    for (const auto& l : logs)
      n += l.level == level && l.text.find(text) != std::string::npos;
    return n;
  }
  // Splits on newlines and drops empty lines, so a trailing newline in probe output adds no entry.
  // For example, three packet lines give size 3.
  std::vector<std::string> Lines(const std::string& text)
  {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
      if (!line.empty())
        lines.push_back(line);
    return lines;
  }

  struct LogLine {
    TLogLevel level;
    std::string text;
  };
  std::mutex lock;
  std::vector<LogLine> logs;
  TempDir dir;
};

// The time base of 1/rate makes encoder timestamps count samples. At 44100, one second is 44100
// ticks.
void AudioEncoder(AVCodecContext* enc, int rate, int channels, AVSampleFormat fmt)
{
  enc->sample_rate = rate;
  enc->sample_fmt = fmt;
  av::av_channel_layout_default(&enc->ch_layout, channels);
  enc->time_base = AVRational{1, rate};
  enc->bit_rate = 128000;
}

// volumedetect writes its report to stderr, hence 2>&1. The value is read after the 12 characters
// of "mean_volume:", and atof stops at " dB". With no report, -1000 is returned, so any "greater
// than" check fails.
double MeanVolume(const std::string& file)
{
  const auto r = testing_support::Run("ffmpeg -hide_banner -nostats -i " + testing_support::Quote(file) +
                                      " -af volumedetect -f null - 2>&1");
  const size_t at = r.output.find("mean_volume:");
  if (at == std::string::npos)
    return -1000;
  return std::atof(r.output.c_str() + at + 12);
}

// mp2 takes 1152 samples per frame: 2880 = 2 × 1152 + 576. The last 576 are filled out to a third
// frame, giving 3 packets and 3 × 1152 = 3456 samples sent.
TEST_F(AudioVideoOut, A2880SampleWavBecomesThreeMp2Packets)
{
  const std::string in = dir.File("in.wav");
  ASSERT_TRUE(MakeMedia("-f lavfi -i sine=frequency=440:sample_rate=44100 -af atrim=end_sample=2880 -c:a pcm_s16le",
                        in));
  const std::string out = dir.File("out.mp2");
  PathTask task;
  ASSERT_TRUE(task.OpenOutput(out, "mp2", [](AVCodecContext* enc, TSharedEncoder&) {
    AudioEncoder(enc, 44100, 1, AV_SAMPLE_FMT_S16);
  }));
  ASSERT_TRUE(task.Feed(in, AVMEDIA_TYPE_AUDIO));
  task.Finish();
  EXPECT_EQ(Lines(Probe("-select_streams a:0 -show_entries packet=pts -of csv=p=0", out)).size(), 3u);
  EXPECT_EQ(task.Shared().audio_samples_sent, 3 * 1152);
}

// The aac source is 48000 Hz, stereo and planar float. Each case must convert it: mono packed s16
// at 44100, stereo planar float at 44100, and stereo packed s16 at 22050.
TEST_F(AudioVideoOut, PlanarAacSourceIntoPackedAndPlanarEncoders)
{
  const std::string in = dir.File("in.m4a");
  ASSERT_TRUE(MakeMedia("-f lavfi -i sine=frequency=440:sample_rate=48000:duration=1 -ac 2 -c:a aac", in));
  struct Case {
    const char* Codec;
    const char* File;
    AVSampleFormat Fmt;
    int Rate;
    int Channels;
  };
  // The fields are codec, file name, sample format, rate and channels. The file extension chooses
  // the container for each codec.
  const Case cases[] = {
      {"mp2", "out.mp2", AV_SAMPLE_FMT_S16, 44100, 1},
      {"aac", "out.m4a", AV_SAMPLE_FMT_FLTP, 44100, 2},
      {"pcm_s16le", "out.wav", AV_SAMPLE_FMT_S16, 22050, 2},
  };
  for (const Case& c : cases) {
    const std::string out = dir.File(c.File);
    PathTask task;
    ASSERT_TRUE(task.OpenOutput(out, c.Codec, [&](AVCodecContext* enc, TSharedEncoder&) {
      AudioEncoder(enc, c.Rate, c.Channels, c.Fmt);
    })) << c.Codec;
    ASSERT_TRUE(task.Feed(in, AVMEDIA_TYPE_AUDIO)) << c.Codec;
    task.Finish();
    EXPECT_EQ(testing_support::ProbeStream(out, "a:0", "sample_rate"), std::to_string(c.Rate)) << c.Codec;
    EXPECT_EQ(testing_support::ProbeStream(out, "a:0", "channels"), std::to_string(c.Channels)) << c.Codec;
    EXPECT_GT(MeanVolume(out), -30.0) << c.Codec;  // the sine is about -21 dB
    // The end time must stay within 0.06 s of the one-second source after the resampling and the
    // final padding.
    EXPECT_NEAR(double(AudioEndTime(task.Shared())) / 1e6, 1.0, 0.06) << c.Codec;
  }
}

// A 0.5 s segment is padded to 2 s, then the same file is fed again shifted by 2 s, so the output
// should run 2 + 0.5 = 2.5 s.
TEST_F(AudioVideoOut, PaddingToTheSegmentEndKeepsTheCountGoing)
{
  const std::string in = dir.File("in.wav");
  ASSERT_TRUE(MakeMedia("-f lavfi -i sine=sample_rate=44100:duration=0.5 -c:a pcm_s16le", in));
  const std::string out = dir.File("out.m4a");
  PathTask task;
  ASSERT_TRUE(task.OpenOutput(out, "aac", [](AVCodecContext* enc, TSharedEncoder&) {
    AudioEncoder(enc, 44100, 2, AV_SAMPLE_FMT_FLTP);
  }));
  ASSERT_TRUE(task.Feed(in, AVMEDIA_TYPE_AUDIO));
  task.FlushSegmentResampler(task.Ost());
  task.PadAudioToEnd(task.Ost(), 2000000);
  // Padding is measured in microseconds; after it, the audio ends exactly at the 2000000 asked
  // for.
  EXPECT_EQ(AudioEndTime(task.Shared()), 2000000);
  // A second segment, shifted to the end of the first.
  ASSERT_TRUE(task.Feed(in, AVMEDIA_TYPE_AUDIO, 2000000));
  task.Finish();
  EXPECT_NEAR(double(AudioEndTime(task.Shared())) / 1e6, 2.5, 0.03);
  const std::vector<double> dts = testing_support::PacketTimes(out, "a:0");
  ASSERT_GT(dts.size(), 10u);
  // Strictly rising packet times show the second segment neither overlaps the padding nor repeats
  // a timestamp at the join.
  for (size_t i = 1; i < dts.size(); ++i)
    EXPECT_GT(dts[i], dts[i - 1]) << i;
  EXPECT_NEAR(testing_support::ProbeDuration(out), 2.5, 0.05);
}

// With audio sync on and the first sample stamped at 2 s, the gap is 2 × 44100 = 88200 samples.
// These must be filled with silence in one insertion, making the end 2.5 s.
TEST_F(AudioVideoOut, AudioTwoSecondsBehindGetsSilenceOnceWithAsync)
{
  const std::string in = dir.File("in.wav");
  ASSERT_TRUE(MakeMedia("-f lavfi -i sine=sample_rate=44100:duration=0.5 -c:a pcm_s16le", in));
  const std::string out = dir.File("out.wav");
  PathTask task;
  task.Faudio_sync_method = 1;
  ASSERT_TRUE(task.OpenOutput(out, "pcm_s16le", [](AVCodecContext* enc, TSharedEncoder&) {
    AudioEncoder(enc, 44100, 1, AV_SAMPLE_FMT_S16);
  }));
  ASSERT_TRUE(task.Feed(in, AVMEDIA_TYPE_AUDIO, 2000000));
  task.Finish();
  EXPECT_EQ(CountLogs(llVerbose, "adding 88200 audio samples of silence"), 1);
  EXPECT_NEAR(double(AudioEndTime(task.Shared())) / 1e6, 2.5, 0.001);
}

// The second file is shifted by 500000 us to start where the first ends. The change from 44100 to
// 22050 must be logged once, and the output still ends near 1.0 s.
TEST_F(AudioVideoOut, ASampleRateChangeLogsOnceAndGoesOn)
{
  const std::string a = dir.File("a.wav");
  const std::string b = dir.File("b.wav");
  ASSERT_TRUE(MakeMedia("-f lavfi -i sine=sample_rate=44100:duration=0.5 -c:a pcm_s16le", a));
  ASSERT_TRUE(MakeMedia("-f lavfi -i sine=sample_rate=22050:duration=0.5 -c:a pcm_s16le", b));
  const std::string out = dir.File("out.mp2");
  PathTask task;
  ASSERT_TRUE(task.OpenOutput(out, "mp2", [](AVCodecContext* enc, TSharedEncoder&) {
    AudioEncoder(enc, 44100, 1, AV_SAMPLE_FMT_S16);
  }));
  ASSERT_TRUE(task.Feed(a, AVMEDIA_TYPE_AUDIO));
  ASSERT_TRUE(task.Feed(b, AVMEDIA_TYPE_AUDIO, 500000));
  task.Finish();
  EXPECT_EQ(CountLogs(llInfo, "frame changed from rate:44100 fmt:s16 ch:1 to rate:22050 fmt:s16 ch:1"), 1);
  EXPECT_NEAR(double(AudioEndTime(task.Shared())) / 1e6, 1.0, 0.03);
  EXPECT_GT(MeanVolume(out), -30.0);
}

TEST_F(AudioVideoOut, ChannelMapPicksTheInputChannel)
{
  // Left: a sine; right: silence.
  const std::string in = dir.File("in.wav");
  // The pan filter keeps the sine on c0 and writes 0 × c0 into c1, so the right channel is digital
  // silence.
  ASSERT_TRUE(MakeMedia("-f lavfi -i sine=sample_rate=44100:duration=0.5 -af " +
                            testing_support::Quote("pan=stereo|c0=c0|c1=0*c0") + " -c:a pcm_s16le",
                        in));
  for (int channel : {0, 1}) {
    const std::string out = dir.File("out" + std::to_string(channel) + ".wav");
    PathTask task;
    ASSERT_TRUE(task.OpenOutput(out, "pcm_s16le", [](AVCodecContext* enc, TSharedEncoder&) {
      AudioEncoder(enc, 44100, 1, AV_SAMPLE_FMT_S16);
    }));
    // The map is set after OpenOutput and before Feed; mono output channel 0 takes input channel 0
    // or 1.
    task.Ost().audio_channels_map[0] = channel;
    task.Ost().audio_channels_mapped = 1;
    ASSERT_TRUE(task.Feed(in, AVMEDIA_TYPE_AUDIO));
    task.Finish();
    if (channel == 0)
      EXPECT_GT(MeanVolume(out), -30.0);
    else
      EXPECT_LT(MeanVolume(out), -80.0);
  }
}

// The time base of 1/fps makes each output tick one frame. A gop of 100 means no regular key frame
// falls inside these one-second clips.
void VideoEncoder(AVCodecContext* enc, int fps)
{
  enc->width = 160;
  enc->height = 120;
  enc->pix_fmt = AV_PIX_FMT_YUV420P;
  enc->time_base = AVRational{1, fps};
  enc->framerate = AVRational{fps, 1};
  enc->bit_rate = 400000;
  enc->gop_size = 100;
}

// At 10 fps in and 30 out, each input frame spans 3 output ticks, so it is sent once and
// duplicated twice: 10 × 2 = 20 duplicates and 30 frames. Both sync settings must give these
// counts.
TEST_F(AudioVideoOut, TenFramesPerSecondAtThirtyDuplicates)
{
  const std::string in = dir.File("in.mp4");
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4", in));
  for (const char* name : {"out.avi", "out.mp4"}) {
    const std::string out = dir.File(name);
    PathTask task;
    // The avi output runs with sync method -1, the mp4 with 1.
    task.Fvideo_sync_method = name == std::string("out.mp4") ? 1 : -1;
    ASSERT_TRUE(task.OpenOutput(out, "mpeg4", [](AVCodecContext* enc, TSharedEncoder&) { VideoEncoder(enc, 30); }));
    ASSERT_TRUE(task.Feed(in, AVMEDIA_TYPE_VIDEO));
    task.Finish();
    EXPECT_EQ(task.Fnb_frames_dup, 20) << name;
    EXPECT_EQ(task.Ost().frame_number, 30) << name;
    EXPECT_EQ(Probe("-count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of csv=p=0", out), "30")
        << name;
  }
  EXPECT_GT(CountLogs(llVerbose, "*** 2 dup!"), 0);
}

// At 25 fps into 5, only about 5 ticks exist for 25 pictures, so most are dropped. Every input
// frame must be either written or counted as a drop, summing to 25.
TEST_F(AudioVideoOut, TwentyFivePerSecondAtFiveDrops)
{
  const std::string in = dir.File("in.mp4");
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=25:duration=1 -c:v mpeg4", in));
  const std::string out = dir.File("out.avi");
  PathTask task;
  ASSERT_TRUE(task.OpenOutput(out, "mpeg4", [](AVCodecContext* enc, TSharedEncoder&) { VideoEncoder(enc, 5); }));
  ASSERT_TRUE(task.Feed(in, AVMEDIA_TYPE_VIDEO));
  task.Finish();
  EXPECT_GT(task.Fnb_frames_drop, 15);
  EXPECT_EQ(task.Fnb_frames_drop + task.Ost().frame_number, 25);
  EXPECT_GT(CountLogs(llVerbose, "*** drop!"), 15);
}

// Average luma of a box of every frame, by ffprobe.
std::vector<double> BoxLuma(const std::string& file, const char* crop)
{
  // ffprobe reads the file through the lavfi movie source, crops to the box and reports the
  // average luma YAVG of each frame, one line per frame.
  const std::string text = Probe(std::string("-f lavfi -show_entries frame_tags=lavfi.signalstats.YAVG -of csv=p=0"),
                                 "movie=" + file + "," + crop + ",signalstats");
  std::vector<double> values;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);)
    if (!line.empty())
      values.push_back(std::atof(line.c_str()));
  return values;
}

// Sets the top-left 20 by 20 pixels to 0xFF bytes. The row length in bytes is 20 times the bytes
// per pixel, for example 60 at 24 bits.
void PaintWhiteBox(Bitmap& bitmap)
{
  const int bytes = bitmap.BitsPerPixel() / 8;
  for (int y = 0; y < 20; ++y)
    std::memset(bitmap.ScanLine(y), 0xFF, size_t(20 * bytes));
}

// The black clip gets a white box from the output hook. The 16 by 16 crop at (2,2) lies inside the
// painted 20 by 20 box, while the region at (100,60) must stay black.
TEST_F(AudioVideoOut, OutputVideoHookPaintsEveryFrameAndCountsWithoutGaps)
{
  const std::string in = dir.File("in.mp4");
  ASSERT_TRUE(MakeMedia("-f lavfi -i color=c=black:size=160x120:rate=10:duration=1 -c:v mpeg4", in));
  const std::string out = dir.File("out.avi");
  PathTask task;
  std::vector<int> numbers;
  task.FOnOutputVideoHook = [&](void*, Bitmap& bitmap, int frameNumber, int64_t, bool&, bool&) {
    numbers.push_back(frameNumber);
    PaintWhiteBox(bitmap);
  };
  ASSERT_TRUE(task.OpenOutput(out, "mpeg4", [](AVCodecContext* enc, TSharedEncoder&) { VideoEncoder(enc, 10); }));
  ASSERT_TRUE(task.Feed(in, AVMEDIA_TYPE_VIDEO));
  task.Finish();
  // Frame numbers given to the hook must run 1 to 10 with none skipped or repeated.
  ASSERT_EQ(numbers.size(), 10u);
  for (size_t i = 0; i < numbers.size(); ++i)
    EXPECT_EQ(numbers[i], int(i) + 1);
  const std::vector<double> box = BoxLuma(out, "crop=16:16:2:2");
  const std::vector<double> rest = BoxLuma(out, "crop=40:40:100:60");
  ASSERT_EQ(box.size(), 10u);
  for (double v : box)
    EXPECT_GT(v, 200);
  for (double v : rest)
    EXPECT_LT(v, 40);
}

TEST_F(AudioVideoOut, StopHookEndsTheCallsAndAThrowingHookLeavesThePicture)
{
  const std::string in = dir.File("in.mp4");
  ASSERT_TRUE(MakeMedia("-f lavfi -i color=c=black:size=160x120:rate=10:duration=1 -c:v mpeg4", in));
  {
    const std::string out = dir.File("stop.avi");
    PathTask task;
    int calls = 0;
    // Setting stop on frame 5 must end the calls: 5 calls in total. Frames 1 to 5 (indexes 0 to 4)
    // carry the box, including frame 5, painted before stop took effect.
    task.FOnInputVideoHook = [&](void*, Bitmap& bitmap, int frameNumber, int64_t, bool&, bool& stop) {
      ++calls;
      PaintWhiteBox(bitmap);
      stop = frameNumber == 5;
    };
    ASSERT_TRUE(task.OpenOutput(out, "mpeg4", [](AVCodecContext* enc, TSharedEncoder&) { VideoEncoder(enc, 10); }));
    ASSERT_TRUE(task.Feed(in, AVMEDIA_TYPE_VIDEO));
    task.Finish();
    EXPECT_EQ(calls, 5);
    const std::vector<double> box = BoxLuma(out, "crop=16:16:2:2");
    ASSERT_EQ(box.size(), 10u);
    for (size_t i = 0; i < box.size(); ++i)
      EXPECT_EQ(box[i] > 200, i < 5) << i;  // frame 5 still written back
  }
  {
    const std::string out = dir.File("throw.avi");
    PathTask task;
    // The hook paints, then throws. Each of the 10 frames must log the error, and the output must
    // keep the unpainted picture, so the box stays dark.
    task.FOnOutputVideoHook = [&](void*, Bitmap& bitmap, int, int64_t, bool&, bool&) {
      PaintWhiteBox(bitmap);
      throw Exception("hook broke");
    };
    ASSERT_TRUE(task.OpenOutput(out, "mpeg4", [](AVCodecContext* enc, TSharedEncoder&) { VideoEncoder(enc, 10); }));
    ASSERT_TRUE(task.Feed(in, AVMEDIA_TYPE_VIDEO));
    task.Finish();
    EXPECT_EQ(CountLogs(llError, "Error occurs VideoHook event: hook broke"), 10);
    for (double v : BoxLuma(out, "crop=16:16:2:2"))
      EXPECT_LT(v, 40);
  }
}

TEST_F(AudioVideoOut, ForcedKeyFramesAtTheirTimes)
{
  const std::string in = dir.File("in.mp4");
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=3 -c:v mpeg4", in));
  const std::string out = dir.File("out.mp4");
  PathTask task;
  ASSERT_TRUE(task.OpenOutput(out, "mpeg4", [](AVCodecContext* enc, TSharedEncoder& shared) {
    VideoEncoder(enc, 10);
    // A gop of 600 puts no regular key frame in 30 frames, so only the first frame and the forced
    // times are key frames.
    enc->gop_size = 600;
    shared.forced_kf_pts = {10, 25};  // 1 s and 2.5 s in ticks of 1/10 s, as the initialisation leaves them
  }));
  ASSERT_TRUE(task.Feed(in, AVMEDIA_TYPE_VIDEO));
  task.Finish();
  const std::vector<std::string> lines =
      Lines(Probe("-select_streams v:0 -show_entries packet=pts_time,flags -of csv=p=0", out));
  std::vector<double> keys;
  // Each csv line is "pts_time,flags". A flag field containing K marks a key packet, and atof
  // reads the time before the comma.
  for (const std::string& l : lines)
    if (l.find(",K") != std::string::npos)
      keys.push_back(std::atof(l.c_str()));
  EXPECT_EQ(keys, (std::vector<double>{0.0, 1.0, 2.5}));
}

TEST_F(AudioVideoOut, VideoStatsLinePerCall)
{
  const std::string in = dir.File("in.mp4");
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4", in));
  PathTask task;
  task.Fvstats_filename = dir.File("vstats.log");
  ASSERT_TRUE(task.OpenOutput(dir.File("out.avi"), "mpeg4",
                              [](AVCodecContext* enc, TSharedEncoder&) { VideoEncoder(enc, 10); }));
  ASSERT_TRUE(task.Feed(in, AVMEDIA_TYPE_VIDEO));
  task.Finish();
  task.Cleanup();  // closes the file
  const auto r = testing_support::Run("cat " + testing_support::Quote(dir.File("vstats.log")));
  const std::vector<std::string> lines = Lines(r.output);
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[0].rfind("frame=     1 q= ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("f_size= "), std::string::npos);
  EXPECT_NE(lines[0].find("type= I"), std::string::npos) << lines[0];
  EXPECT_NE(lines[9].find("type= P"), std::string::npos) << lines[9];
}

// A pixel format and size, with whether deinterlacing is expected to succeed for them.
struct DeinterlaceCase {
  AVPixelFormat Fmt;
  int Width;
  int Height;
  bool Works;
};

// Deinterlacing is expected to work for these planar YUV and gray formats at 160 by 120, and to
// fail for width 162 and for packed RGB24. The frame is given straight to pre_process_video_frame
// with a default input stream.
TEST_F(AudioVideoOut, DeinterlaceOnTheInputSideWithHooksStillRunning)
{
  const DeinterlaceCase cases[] = {
      {AV_PIX_FMT_YUV420P, 160, 120, true},  {AV_PIX_FMT_YUVJ420P, 160, 120, true},
      {AV_PIX_FMT_YUV422P, 160, 120, true},  {AV_PIX_FMT_YUVJ422P, 160, 120, true},
      {AV_PIX_FMT_YUV444P, 160, 120, true},  {AV_PIX_FMT_YUV411P, 160, 120, true},
      {AV_PIX_FMT_GRAY8, 160, 120, true},    {AV_PIX_FMT_YUV420P, 162, 120, false},
      {AV_PIX_FMT_RGB24, 160, 120, false},
  };
  for (const DeinterlaceCase& c : cases) {
    PathTask task;
    task.Fdo_deinterlace = 1;
    int hooked = 0;
    task.FOnInputFrameHook = [&](void*, TAVPicture*, AVPixelFormat, int, int, int, int64_t) { ++hooked; };
    AVFrame* frame = av::av_frame_alloc();
    frame->format = c.Fmt;
    frame->width = c.Width;
    frame->height = c.Height;
    ASSERT_GE(av::av_frame_get_buffer(frame, 0), 0);
    // Stripes: even lines 200, odd lines 20 in the first plane.
    for (int y = 0; y < c.Height; ++y)
      std::memset(frame->data[0] + y * frame->linesize[0], y % 2 ? 20 : 200, size_t(frame->linesize[0]));
    TInputStream ist;
    AVFrame* pic = frame;
    // The count is taken before the call, so only a warning from this case is counted.
    const int before = CountLogs(llWarning, "Deinterlacing failed.");
    task.pre_process_video_frame(ist, pic);
    EXPECT_EQ(ist.frame_number, 1);
    EXPECT_EQ(hooked, 1) << av::av_get_pix_fmt_name(c.Fmt);
    // A new picture is made whether or not deinterlacing worked, and the input hook is called once
    // either way.
    EXPECT_NE(pic, frame);  // a picture of our own
    EXPECT_EQ(CountLogs(llWarning, "Deinterlacing failed.") - before, c.Works ? 0 : 1)
        << av::av_get_pix_fmt_name(c.Fmt);
    // The decoder's picture is never touched; ours is smoothed when it worked.
    EXPECT_EQ(frame->data[0][frame->linesize[0] * 5 + 8], 20);
    const uint8_t odd = pic->data[0][pic->linesize[0] * 5 + 8];
    if (c.Works)
      EXPECT_GT(odd, 20) << av::av_get_pix_fmt_name(c.Fmt);
    else
      EXPECT_EQ(odd, 20);
    av::av_frame_free(&frame);
  }
}

// With no hooks and no deinterlacing, the decoder's frame passes through unchanged, and only the
// frame number advances, once per call.
TEST_F(AudioVideoOut, WithoutHooksThePictureIsOnlyCounted)
{
  PathTask task;
  AVFrame* frame = av::av_frame_alloc();
  frame->format = AV_PIX_FMT_YUV420P;
  frame->width = 16;
  frame->height = 16;
  ASSERT_GE(av::av_frame_get_buffer(frame, 0), 0);
  TInputStream ist;
  AVFrame* pic = frame;
  task.pre_process_video_frame(ist, pic);
  task.pre_process_video_frame(ist, pic);
  EXPECT_EQ(pic, frame);
  EXPECT_EQ(ist.frame_number, 2);
  av::av_frame_free(&frame);
}

// Records what the preview asks of a window: Show's size, the caption and the paint count. onPaint
// runs inside each Paint, Closed reports the flag the test sets, and onFree runs when the window
// is destroyed.
struct FakeWindow : TPreviewWindow {
  ~FakeWindow() override
  {
    if (onFree)
      onFree();
  }
  std::function<void()> onPaint, onFree;
  int width = 0, height = 0, paints = 0;
  std::string caption;
  bool closed = false;
  void Show(int w, int h) override
  {
    width = w;
    height = h;
  }
  void SetCaption(const std::string& text) override { caption = text; }
  void Paint(const Bitmap&) override
  {
    ++paints;
    if (onPaint)
      onPaint();
  }
  bool Closed() const override { return closed; }
};

// Counts the windows made and keeps the last one. setup lets a case attach callbacks before the
// preview uses the window.
struct FakeFactory : TPreviewWindowFactory {
  FakeWindow* last = nullptr;
  int made = 0;
  std::function<void(FakeWindow&)> setup;
  std::unique_ptr<TPreviewWindow> CreatePreviewWindow() override
  {
    auto w = std::make_unique<FakeWindow>();
    last = w.get();
    ++made;
    if (setup)
      setup(*w);
    return w;
  }
};

// Runs the feed on a worker while this thread serves as the main thread.
void RunOnWorker(PathTask& task, const std::string& in)
{
  // The watchdog bounds the run at 60 seconds, so a deadlock between the worker and this thread
  // cannot hang the suite.
  testing_support::Watchdog watchdog(60, "preview");
  platform::RegisterMainThread();
  std::atomic<bool> done{false};
  std::thread worker([&] {
    EXPECT_TRUE(task.Feed(in, AVMEDIA_TYPE_VIDEO));
    task.Finish();
    done = true;
  });
  // This thread keeps serving hand-offs until the worker sets done, so work the worker posts to
  // the main thread gets run. The worker is joined before the main thread is unregistered.
  platform::WaitDraining([&] { return done.load(); });
  worker.join();
  platform::UnregisterMainThread();
}

// Encodes 10 pictures on a worker with the preview on, painting in the
// factory's windows, while this thread serves as the main thread.
void RunPreviewed(PathTask& task, FakeFactory& factory, const std::string& folder)
{
  const std::string in = folder + "/in.mp4";
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4", in));
  // Interval 0 lets every picture go to the preview. The factory is removed again after the run so
  // later cases make no windows.
  task.PreviewInterval = 0;
  task.SetPostHooks(task.PostHooks().With(phPreview));
  SetPreviewWindowFactory(&factory);
  ASSERT_TRUE(task.OpenOutput(folder + "/out.avi", "mpeg4",
                              [](AVCodecContext* enc, TSharedEncoder&) { VideoEncoder(enc, 10); }));
  RunOnWorker(task, in);
  SetPreviewWindowFactory(nullptr);
}

// On the third paint, running on the main thread, the hooks are cleared while the worker is
// mid-run. The run must still end with one window, all 10 frames written and no hooks left.
TEST_F(AudioVideoOut, PreviewSetFromTheMainThreadDuringAPaintDoesNotDeadlock)
{
  FakeFactory factory;
  PathTask task;
  factory.setup = [&](FakeWindow& w) {
    w.onPaint = [&task, &w] {
      if (w.paints == 3)
        task.SetPostHooks(TPostHooks());  // on the main thread, mid-run
    };
  };
  RunPreviewed(task, factory, dir.Path());
  EXPECT_EQ(factory.made, 1);
  EXPECT_EQ(task.Ost().frame_number, 10);
  EXPECT_TRUE(task.PostHooks() == TPostHooks());
}

// A thread that turns the preview off frees its window without waiting for
// the main thread under the hooks' lock, which the main thread may want.
TEST_F(AudioVideoOut, PreviewTurnedOffFromAnotherThreadWhileTheMainThreadWantsTheHooks)
{
  FakeFactory factory;
  PathTask task;
  std::atomic<bool> freed{false};
  factory.setup = [&](FakeWindow& w) { w.onFree = [&] { freed = true; }; };
  // After the previewed run, the window still exists, because nothing has turned the preview off
  // yet.
  RunPreviewed(task, factory, dir.Path());
  ASSERT_EQ(factory.made, 1);
  ASSERT_FALSE(freed);

  testing_support::Watchdog watchdog(60, "preview turned off from another thread");
  platform::RegisterMainThread();
  std::atomic<bool> queued{false};
  // The wake hook only records that a hand-off was queued. This thread does not drain, so the
  // window's end stays pending while this thread takes the hooks.
  platform::SetWakeHook([&] { queued = true; });
  std::thread other([&] { task.SetPostHooks(TPostHooks()); });
  // Not draining: once the window's end is queued, take the hooks' lock.
  while (!queued)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Taking the hooks here while other may still be inside its call: other.join returns only if
  // other did not wait for this thread under the lock.
  task.SetPostHooks({phBitmap});
  other.join();
  // Running the queued hand-offs now destroys the window, and freed turns true. The hooks keep
  // phBitmap, set after other's clearing.
  platform::ProcessMessagesNow();
  platform::SetWakeHook({});
  platform::UnregisterMainThread();
  EXPECT_TRUE(freed);
  EXPECT_TRUE(task.PostHooks() == TPostHooks({phBitmap}));
}

TEST_F(AudioVideoOut, PreviewWindowSizedByTheFirstPictureAndClosingEndsIt)
{
  FakeFactory factory;
  PathTask task;
  int width = 0, height = 0, paints = 0;
  std::string caption;
  factory.setup = [&](FakeWindow& w) {
    w.onPaint = [&] {
      width = w.width;
      height = w.height;
      caption = w.caption;
      paints = w.paints;
      // The window reports closed from its fourth paint, so painting must stop at 4, no new window
      // may be made, phPreview must be dropped, and all 10 frames are still encoded.
      w.closed = w.paints == 4;  // the user closes it
    };
  };
  RunPreviewed(task, factory, dir.Path());
  EXPECT_EQ(factory.made, 1);  // no window comes back
  EXPECT_EQ(paints, 4);
  EXPECT_EQ(width, 160);
  EXPECT_EQ(height, 120);
  EXPECT_FALSE(caption.empty());
  EXPECT_FALSE(task.PostHooks().Has(phPreview));
  EXPECT_EQ(task.Ost().frame_number, 10);
}

// With phBitmap next to phPreview, every frame must go to FOnPreviewBitmap in order, and the
// factory must never be asked for a window.
TEST_F(AudioVideoOut, PreviewBitmapHandlerTakesEveryFrameBeforeTheWindow)
{
  const std::string in = dir.File("in.mp4");
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -c:v mpeg4", in));
  FakeFactory factory;
  SetPreviewWindowFactory(&factory);
  PathTask task;
  task.PreviewInterval = 0;
  task.SetPostHooks({phPreview, phBitmap});
  std::vector<int> numbers;
  task.FOnPreviewBitmap = [&](void*, Bitmap& bitmap, int frameNumber, int64_t) {
    EXPECT_EQ(bitmap.Width(), 160);
    numbers.push_back(frameNumber);
  };
  ASSERT_TRUE(task.OpenOutput(dir.File("out.avi"), "mpeg4",
                              [](AVCodecContext* enc, TSharedEncoder&) { VideoEncoder(enc, 10); }));
  ASSERT_TRUE(task.Feed(in, AVMEDIA_TYPE_VIDEO));
  task.Finish();
  SetPreviewWindowFactory(nullptr);
  EXPECT_EQ(numbers, (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
  EXPECT_EQ(factory.made, 0);
}

}  // namespace
