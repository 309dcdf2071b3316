// The video filter graph of an encoded stream with pictures made in the test:
// the window's -vf texts, the encoder's size and aspect from the graph, join
// segments fitted to segment 0's encoder, the rotate step between graphs, a
// rebuild for pictures of another size, and the format choices.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "binding/FFLoader.h"
#include "binding/FFLog.h"
#include "engine/Transcoder.h"
#include "engine/VideoGraph.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFilterStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "support/TestSupport.h"

namespace {

using testing_support::TempDir;

// Lets FramePtr release frames through av_frame_free, which takes the address of a pointer and so
// needs a local copy to point at.
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av::av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Re-exports these TCustomFFmpeg members through public using-declarations, so each test can build
// one output's graph and push and pull pictures without running a whole transcode.
class GraphTask : public TCustomFFmpeg {
 public:
  using TCustomFFmpeg::ConfigureVideoFilters;
  using TCustomFFmpeg::FJoinMode;
  using TCustomFFmpeg::Finput_streams;
  using TCustomFFmpeg::Foutput_streams;
  using TCustomFFmpeg::Fshared_encoders;
  using TCustomFFmpeg::PullVideoFrame;
  using TCustomFFmpeg::PushVideoFrame;
  using TCustomFFmpeg::SetLastErrMsg;
};

// One captured logger call; the sender is kept so PixelFormatChoice can check that a warning was
// logged without one.
struct LogLine {
  void* sender;
  TLogLevel level;
  std::string text;
};

// Rows in one plane: plane 0 has the full height, and any other plane has the height shifted down
// by the format's vertical chroma shift, rounded up, so a yuv420p picture 5 rows high has 3 chroma
// rows.
int PlaneHeight(const AVFrame* frame, int plane)
{
  if (plane == 0)
    return frame->height;
  // Plane 0 returns above, so a packed format with a single plane never needs the descriptor.
  const AVPixFmtDescriptor* desc = av::av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  return AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h);
}

// A picture whose samples are all but unrelated, so any misplaced one shows.
FramePtr NoisePicture(int width, int height, AVPixelFormat format, int64_t pts, unsigned seed = 7)
{
  FramePtr frame(av::av_frame_alloc());
  frame->width = width;
  frame->height = height;
  frame->format = format;
  // EXPECT rather than ASSERT, because gtest's ASSERT macros can only be used in functions that
  // return void.
  EXPECT_EQ(av::av_frame_get_buffer(frame.get(), 0), 0);
  // A fixed seed makes equal arguments give equal samples, which the rotate test needs to compare
  // two graphs fed separately built pictures.
  std::mt19937 random(seed);
  const int planes = av::av_pix_fmt_count_planes(format);
  for (int p = 0; p < planes; ++p) {
    // The whole linesize is filled, row padding included, so every byte a filter may read is set;
    // Difference later compares only the visible part.
    const int bytes = frame->linesize[p];
    for (int y = 0; y < PlaneHeight(frame.get(), p); ++y)
      for (int x = 0; x < bytes; ++x)
        frame->data[p][ptrdiff_t(y) * bytes + x] = uint8_t(random());
  }
  frame->pts = pts;
  return frame;
}

// A flat yuv420p picture.
FramePtr FlatPicture(int width, int height, uint8_t y, uint8_t u, uint8_t v, int64_t pts)
{
  FramePtr frame(av::av_frame_alloc());
  frame->width = width;
  frame->height = height;
  frame->format = AV_PIX_FMT_YUV420P;
  EXPECT_EQ(av::av_frame_get_buffer(frame.get(), 0), 0);
  // The three values go to the Y, U and V planes in that order; each memset covers linesize times
  // rows, padding included.
  const uint8_t values[3] = {y, u, v};
  for (int p = 0; p < 3; ++p)
    std::memset(frame->data[p], values[p], size_t(frame->linesize[p]) * PlaneHeight(frame.get(), p));
  frame->pts = pts;
  return frame;
}

// Reads one sample of plane 0 at column x, row y, stepping rows by linesize; for the yuv420p
// pictures it is used on, that sample is luma.
uint8_t Luma(const AVFrame* frame, int x, int y)
{
  return frame->data[0][ptrdiff_t(y) * frame->linesize[0] + x];
}

// Empty when both pictures have the same size, format and visible samples.
std::string Difference(const AVFrame* a, const AVFrame* b)
{
  // A size or format mismatch is reported first, since comparing samples would then read past the
  // smaller picture's planes.
  if (a->width != b->width || a->height != b->height || a->format != b->format)
    return Format("%dx%d/%d against %dx%d/%d", a->width, a->height, a->format, b->width, b->height,
                  b->format);
  const AVPixFmtDescriptor* desc = av::av_pix_fmt_desc_get(AVPixelFormat(a->format));
  for (int p = 0; p < av::av_pix_fmt_count_planes(AVPixelFormat(a->format)); ++p) {
    // Chroma planes are narrower by the horizontal chroma shift, rounded up, so a 641-wide yuv420p
    // picture compares 321 chroma samples per row.
    const int width = p == 0 ? a->width : AV_CEIL_RSHIFT(a->width, desc->log2_chroma_w);
    for (int y = 0; y < PlaneHeight(a, p); ++y)
      for (int x = 0; x < width; ++x) {
        const uint8_t sa = a->data[p][ptrdiff_t(y) * a->linesize[p] + x];
        const uint8_t sb = b->data[p][ptrdiff_t(y) * b->linesize[p] + x];
        if (sa != sb)
          return Format("plane %d at %d,%d: %d against %d", p, x, y, sa, sb);
      }
  }
  return "";
}

std::vector<std::string> FilterNames(const TFilterGraphPtr& graph)
{
  std::vector<std::string> names;
  // A null graph yields an empty list; names follow the graph's filter array, and the scale test
  // relies on that order to find the scale at index 2.
  for (unsigned i = 0; graph && i < graph->nb_filters; ++i)
    names.push_back(graph->filters[i]->filter->name);
  return names;
}

std::string OptionOf(void* obj, const char* name)
{
  uint8_t* value = nullptr;
  // AV_OPT_SEARCH_CHILDREN lets the lookup reach options held in the filter's private context,
  // such as scale's w, h and flags; on failure "?" comes back, so a failed expectation still
  // prints readable text.
  if (av::av_opt_get(obj, name, AV_OPT_SEARCH_CHILDREN, &value) < 0)
    return "?";
  std::string text = reinterpret_cast<char*>(value);
  // av_opt_get hands back a buffer the caller must free with av_free, so it is copied into the
  // string first.
  av::av_free(value);
  return text;
}

// Each test gets fresh format contexts to own its streams, a new GraphTask, and every log line
// captured at debug level.
class VideoGraphTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    ASSERT_TRUE(testing_support::LoadMediaLibraries());
    // Debug level lets lines below info, such as the verbose note about a rebuilt graph, reach the
    // callback.
    GlobalLogger()->SetLogLevel(llDebug);
    // The callback takes the same lock as Logged and as the tests that scan logs directly.
    GlobalLogger()->SetOnLog([this](void* sender, uint64_t, TLogLevel level, const std::string& text) {
      std::lock_guard<std::mutex> guard(lock);
      logs.push_back({sender, level, text});
    });
    // These contexts serve only as owners of the AVStreams that AddInput and AddEncoder create.
    inputs = av::avformat_alloc_context();
    output = av::avformat_alloc_context();
    task = std::make_unique<GraphTask>();
  }

  void TearDown() override
  {
    // The task is destroyed first, while the streams its members point at are still alive in the
    // two contexts.
    task.reset();
    av::avformat_free_context(inputs);
    av::avformat_free_context(output);
    // The callback captures this, so it is removed before the fixture goes away, and the level is
    // set back to info.
    GlobalLogger()->SetOnLog(nullptr);
    GlobalLogger()->SetLogLevel(llInfo);
  }

  // Adds a decoded video input; the stream's aspect and the decoder's aspect are set separately
  // because AspectOfTheEncoder expects the stream's to win and the decoder's to be used only when
  // the stream has none.
  TInputStream& AddInput(int width, int height, AVPixelFormat format = AV_PIX_FMT_YUV420P,
                         AVRational streamSar = {0, 1}, AVRational decoderSar = {0, 1})
  {
    TInputStream& ist = task->Finput_streams.Add();
    ist.st = av::avformat_new_stream(inputs, nullptr);
    ist.st->sample_aspect_ratio = streamSar;
    ist.dec_ctx.reset(av::avcodec_alloc_context3(nullptr));
    ist.dec_ctx->codec_type = AVMEDIA_TYPE_VIDEO;
    ist.dec_ctx->width = width;
    ist.dec_ctx->height = height;
    ist.dec_ctx->pix_fmt = format;
    ist.dec_ctx->sample_aspect_ratio = decoderSar;
    return ist;
  }

  // Adds an encoder that outputs can share; its settings start with the asked size and format, and
  // the tests expect ConfigureVideoFilters to write the graph's output size and aspect back into
  // them.
  TSharedEncoder& AddEncoder(int width, int height, AVPixelFormat format = AV_PIX_FMT_YUV420P)
  {
    TSharedEncoder& shared = task->Fshared_encoders.Add();
    shared.st = av::avformat_new_stream(output, nullptr);
    shared.settings.reset(av::avcodec_alloc_context3(nullptr));
    shared.settings->codec_type = AVMEDIA_TYPE_VIDEO;
    shared.settings->width = width;
    shared.settings->height = height;
    shared.settings->pix_fmt = format;
    return shared;
  }

  // file_index is the join segment; segment 0's graph is the one that sets the shared encoder's
  // size in the join tests.
  TOutputStream& AddOutput(TSharedEncoder& shared, const std::string& filters, int segment = 0)
  {
    TOutputStream& ost = task->Foutput_streams.Add();
    ost.file_index = segment;
    ost.shared = &shared;
    ost.avfilter = filters;
    ost.sws_flags = 4;  // bicubic, the scaler's default
    ost.encoding_needed = 1;
    return ost;
  }

  // Pushes each picture and takes what the graph gives after it, then ends
  // the input and drains the graph.
  std::vector<FramePtr> Run(TOutputStream& ost, const std::vector<FramePtr>& pictures)
  {
    std::vector<FramePtr> out;
    // Pulls until endCode comes back: EAGAIN after a picture, EOF after the end; any other
    // negative code fails the test and stops the loop rather than retrying.
    auto drain = [&](int endCode) {
      for (;;) {
        FramePtr frame(av::av_frame_alloc());
        const int ret = task->PullVideoFrame(&ost, frame.get());
        if (ret == endCode)
          return;
        EXPECT_EQ(ret, 0) << av::err2str(ret) << " " << task->LastErrMsg();
        if (ret < 0)
          return;
        out.push_back(std::move(frame));
      }
    };
    for (const FramePtr& picture : pictures) {
      const int ret = task->PushVideoFrame(&ost, picture.get());
      EXPECT_EQ(ret, 0) << av::err2str(ret) << " " << task->LastErrMsg();
      drain(AVERROR(EAGAIN));
    }
    // A null picture ends the input, after which the drain must collect every remaining frame
    // before EOF.
    EXPECT_EQ(task->PushVideoFrame(&ost, nullptr), 0);
    drain(AVERROR_EOF);
    return out;
  }

  // Pictures are 40000 microseconds apart and picture i gets seed i+1, so they differ from one
  // another while two calls with the same arguments give equal pictures.
  std::vector<FramePtr> Pictures(int count, int width, int height, AVPixelFormat format = AV_PIX_FMT_YUV420P)
  {
    std::vector<FramePtr> pictures;
    for (int i = 0; i < count; ++i)
      pictures.push_back(NoisePicture(width, height, format, i * 40000, unsigned(i + 1)));
    return pictures;
  }

  // Matches the level and the whole text exactly, not a substring.
  bool Logged(TLogLevel level, const std::string& text)
  {
    std::lock_guard<std::mutex> guard(lock);
    for (const LogLine& line : logs)
      if (line.level == level && line.text == text)
        return true;
    return false;
  }

  std::mutex lock;
  std::vector<LogLine> logs;
  AVFormatContext* inputs = nullptr;
  AVFormatContext* output = nullptr;
  std::unique_ptr<GraphTask> task;
};

// ---- the graph and the encoder's size ----------------------------------------

TEST_F(VideoGraphTest, WindowTextsAndSizesGiveTheEncodersSize)
{
  struct Case {
    const char* filters;
    int encWidth, encHeight;   // asked of the encoder (-s)
    int outWidth, outHeight;   // what the sink gives and the encoder gets
  };
  // Transpose swaps width and height in every direction; "transpose=1" asked at 320x240 of a
  // 640x480 input gives 240x320, the encoder's size turned; a text of blanks counts as no filters.
  const Case cases[] = {
      {"", 640, 480, 640, 480},
      {"", 1920, 1080, 1920, 1080},
      {"", 320, 240, 320, 240},
      {"transpose=0", 640, 480, 480, 640},
      {"transpose=1", 640, 480, 480, 640},
      {"transpose=2", 640, 480, 480, 640},
      {"transpose=3", 640, 480, 480, 640},
      {"transpose=1", 320, 240, 240, 320},
      {"scale=320:240", 640, 480, 320, 240},
      {"[in] hflip, transpose=1 [out]", 640, 480, 480, 640},
      {"   ", 640, 480, 640, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("\"%s\" at %dx%d", c.filters, c.encWidth, c.encHeight));
    // Each case adds its own input, encoder and output; the ones from earlier cases stay in the
    // task but are not used again.
    TInputStream& ist = AddInput(640, 480);
    TSharedEncoder& shared = AddEncoder(c.encWidth, c.encHeight);
    TOutputStream& ost = AddOutput(shared, c.filters);
    ASSERT_EQ(task->ConfigureVideoFilters(&ist, &ost), 0) << task->LastErrMsg();
    EXPECT_EQ(shared.settings->width, c.outWidth);
    EXPECT_EQ(shared.settings->height, c.outHeight);
    EXPECT_TRUE(ost.avfilter.empty());  // parsed

    const std::vector<FramePtr> out = Run(ost, Pictures(3, 640, 480));
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i]->width, c.outWidth);
      EXPECT_EQ(out[i]->height, c.outHeight);
      EXPECT_EQ(out[i]->format, AV_PIX_FMT_YUV420P);
      EXPECT_EQ(out[i]->pts, int64_t(i) * 40000);  // microseconds, as pushed
    }
    // The sink's time base is one microsecond, the unit the pts were pushed in, so they come out
    // unchanged.
    EXPECT_EQ(av_cmp_q(VideoGraphTimeBase(&ost), AVRational{1, 1000000}), 0);
  }
}

TEST_F(VideoGraphTest, GraphHasTheScaleOnlyWhenTheSizesDiffer)
{
  TInputStream& ist = AddInput(640, 480);
  // Same size as the input: only the source and the sink are expected.
  TOutputStream& same = AddOutput(AddEncoder(640, 480), "");
  ASSERT_EQ(task->ConfigureVideoFilters(&ist, &same), 0);
  EXPECT_EQ(FilterNames(same.graph), (std::vector<std::string>{"buffer", "buffersink"}));

  TOutputStream& larger = AddOutput(AddEncoder(1920, 1080), "");
  ASSERT_EQ(task->ConfigureVideoFilters(&ist, &larger), 0);
  EXPECT_EQ(FilterNames(larger.graph), (std::vector<std::string>{"buffer", "buffersink", "scale"}));
  AVFilterContext* scale = larger.graph->filters[2];
  EXPECT_EQ(OptionOf(scale, "w"), "1920");
  EXPECT_EQ(OptionOf(scale, "h"), "1080");
  // The sws_flags of 4 set in AddOutput appears as flags 0x4 both on the scale filter and in the
  // graph's scale_sws_opts.
  EXPECT_EQ(OptionOf(scale, "flags"), "0x4");
  EXPECT_STREQ(larger.graph->scale_sws_opts, "flags=0x4");
  EXPECT_STREQ(larger.input_video_filter->name, "src");
  EXPECT_STREQ(larger.output_video_filter->name, "out");
  // The scale is fed directly by the source.
  EXPECT_EQ(larger.input_video_filter->outputs[0]->dst, scale);
}

TEST_F(VideoGraphTest, AThreadCountGivenWithThreadsHoldsForTheGraph)
{
  TInputStream& ist = AddInput(320, 240);
  TSharedEncoder& one = AddEncoder(160, 120);
  // The thread count is taken from the encoder's option dictionary.
  av::av_dict_set(InOut(one.opts), "threads", "1", 0);
  TOutputStream& single = AddOutput(one, "");
  ASSERT_EQ(task->ConfigureVideoFilters(&ist, &single), 0);
  EXPECT_EQ(single.graph->nb_threads, 1);

  TSharedEncoder& automatic = AddEncoder(160, 120);
  av::av_dict_set(InOut(automatic.opts), "threads", "auto", 0);
  TOutputStream& chosen = AddOutput(automatic, "");
  ASSERT_EQ(task->ConfigureVideoFilters(&ist, &chosen), 0);
  // "auto" leaves the count to libavfilter, as for any new graph.
  AVFilterGraph* scratch = av::avfilter_graph_alloc();
  AVFilterContext* null = nullptr;
  ASSERT_GE(av::avfilter_graph_create_filter(&null, av::avfilter_get_by_name("null"), "n", nullptr, nullptr,
                                             scratch),
            0);
  EXPECT_EQ(chosen.graph->nb_threads, scratch->nb_threads);
  av::avfilter_graph_free(&scratch);
}

TEST_F(VideoGraphTest, SinkTakesTheEncodersPixelFormat)
{
  // Packed RGB in and yuv422p asked by the encoder: the sink must convert, while transpose=2 turns
  // 320x240 into 240x320.
  TInputStream& ist = AddInput(320, 240, AV_PIX_FMT_RGB24);
  TOutputStream& ost = AddOutput(AddEncoder(320, 240, AV_PIX_FMT_YUV422P), "transpose=2");
  ASSERT_EQ(task->ConfigureVideoFilters(&ist, &ost), 0) << task->LastErrMsg();
  const std::vector<FramePtr> out = Run(ost, Pictures(2, 320, 240, AV_PIX_FMT_RGB24));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->format, AV_PIX_FMT_YUV422P);
  EXPECT_EQ(out[0]->width, 240);
  EXPECT_EQ(out[0]->height, 320);
}

TEST_F(VideoGraphTest, WindowsWatermarkOverlayWorks)
{
  TempDir dir;
  const std::string logo = dir.File("watermark.png");
  // A 32x32 white PNG is made for the test and read back by the movie source.
  ASSERT_TRUE(testing_support::MakeMedia("-f lavfi -i color=white:size=32x32 -frames:v 1", logo));
  struct Case {
    const char* overlay;
    int encWidth, encHeight;
    int markX, markY;  // a point inside the logo
  };
  // overlay=10:10 covers 10..41, so 20,20 is inside. With main_w-overlay_w-10 at width 640 the
  // logo starts at 598, so 614 is inside. At an encoder width of 320 the point 294 lies in
  // 278..309, which holds only when the picture is already 320 wide at the overlay, so the scale
  // to the encoder's size comes before the window text.
  const Case cases[] = {
      {"[watermark] overlay=10:10", 640, 480, 20, 20},
      {"[watermark] overlay=main_w-overlay_w-10:10", 640, 480, 640 - 26, 20},
      {"[watermark] overlay=main_w-overlay_w-10:10", 320, 240, 320 - 26, 20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.overlay);
    // The movie source feeds [watermark] and the input's pictures feed [in]; both meet in the one
    // overlay.
    const std::string filters = "movie=" + logo + " [watermark]; [in] " + c.overlay + " [out]";
    TInputStream& ist = AddInput(640, 480);
    TSharedEncoder& shared = AddEncoder(c.encWidth, c.encHeight);
    TOutputStream& ost = AddOutput(shared, filters);
    ASSERT_EQ(task->ConfigureVideoFilters(&ist, &ost), 0) << task->LastErrMsg();
    EXPECT_EQ(shared.settings->width, c.encWidth);
    EXPECT_EQ(shared.settings->height, c.encHeight);

    std::vector<FramePtr> pictures;
    for (int i = 0; i < 3; ++i)
      pictures.push_back(FlatPicture(640, 480, 16, 128, 128, i * 40000));
    const std::vector<FramePtr> out = Run(ost, pictures);
    ASSERT_EQ(out.size(), 3u);
    for (const FramePtr& frame : out) {
      EXPECT_EQ(frame->width, c.encWidth);
      EXPECT_GT(Luma(frame.get(), c.markX, c.markY), 200);  // the white logo
      EXPECT_LT(Luma(frame.get(), c.encWidth / 2, c.encHeight / 2), 30);  // the black picture
      // A point near the bottom-left corner, away from the logo, must stay black.
      EXPECT_LT(Luma(frame.get(), 2, c.encHeight - 3), 30);
    }
  }
}

TEST_F(VideoGraphTest, AspectOfTheEncoder)
{
  struct Case {
    AVRational streamSar, decoderSar;
    float aspect;  // -aspect, 0 for none
    AVRational expected;
  };
  // -aspect becomes a sample aspect by multiplying by height over width: 16/9 × 576/720 = 64/45
  // and 4/3 × 576/720 = 16/15, the stream's 12/11 being overridden.
  const Case cases[] = {
      {{0, 1}, {16, 15}, 0, {16, 15}},            // the stream has none: the decoder's
      {{4, 3}, {16, 15}, 0, {4, 3}},              // the stream's wins
      {{0, 1}, {0, 1}, 0, {0, 1}},                // none at all
      {{0, 1}, {1, 1}, 16.0f / 9.0f, {64, 45}},   // -aspect 16:9 at 720x576
      {{12, 11}, {1, 1}, 4.0f / 3.0f, {16, 15}},  // -aspect 4:3 at 720x576
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("%d/%d %d/%d %g", c.streamSar.num, c.streamSar.den, c.decoderSar.num,
                        c.decoderSar.den, double(c.aspect)));
    TInputStream& ist = AddInput(720, 576, AV_PIX_FMT_YUV420P, c.streamSar, c.decoderSar);
    TSharedEncoder& shared = AddEncoder(720, 576);
    TOutputStream& ost = AddOutput(shared, "");
    ost.frame_aspect_ratio = c.aspect;
    ASSERT_EQ(task->ConfigureVideoFilters(&ist, &ost), 0) << task->LastErrMsg();
    EXPECT_EQ(shared.settings->sample_aspect_ratio.num, c.expected.num);
    EXPECT_EQ(shared.settings->sample_aspect_ratio.den, c.expected.den);
    // The output stream is expected to carry the same ratio as the encoder settings.
    EXPECT_EQ(shared.st->sample_aspect_ratio.num, c.expected.num);
    EXPECT_EQ(shared.st->sample_aspect_ratio.den, c.expected.den);
  }
}

TEST_F(VideoGraphTest, FailuresReturnTheCodeAndLeaveNoDanglingFilters)
{
  struct Case {
    const char* filters;
    const char* message;  // in LastErrMsg
  };
  // The first three fail while the text is parsed; the fourth is refused because rotate sits in a
  // graph that splits; the fifth because rotate's angle is not an integer.
  const Case cases[] = {
      {"nosuchfilter", "Cannot build the video filters \"nosuchfilter\": "},
      {"scale=320:240,nosuchfilter=1", "Cannot build the video filters \"scale=320:240,nosuchfilter=1\": "},
      {"scale=w=-7:h=abc", "Cannot build the video filters \"scale=w=-7:h=abc\": "},
      {"[in] split [a][b]; [a] rotate=90 [c]; [b][c] overlay [out]", "\"rotate\" can only be used"},
      {"rotate=abc", "'abc' is not a valid integer value"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    // Cleared so that a message from an earlier case cannot satisfy the search.
    task->SetLastErrMsg("");
    TInputStream& ist = AddInput(640, 480);
    TOutputStream& ost = AddOutput(AddEncoder(640, 480), c.filters);
    const int ret = task->ConfigureVideoFilters(&ist, &ost);
    EXPECT_LT(ret, 0);
    EXPECT_NE(task->LastErrMsg().find(c.message), std::string::npos) << task->LastErrMsg();
    // When no graph is left, the input filter pointer must be null as well.
    if (!ost.graph) {
      EXPECT_EQ(ost.input_video_filter, nullptr);
    }
    // Pictures are refused by a graph that was not completed.
    EXPECT_EQ(task->PushVideoFrame(&ost, NoisePicture(640, 480, AV_PIX_FMT_YUV420P, 0).get()),
              AVERROR(EINVAL));
    FramePtr none(av::av_frame_alloc());
    EXPECT_EQ(task->PullVideoFrame(&ost, none.get()), AVERROR(EINVAL));
    // The clean-up (and a second freeing) copes with what was built.
    FreeVideoGraph(ost);
    FreeVideoGraph(ost);
    EXPECT_EQ(ost.graph, nullptr);
    EXPECT_EQ(ost.output_video_filter, nullptr);
  }
  // A parse failure frees every filter of the graph: no pointer into it stays.
  TInputStream& ist = AddInput(640, 480);
  TOutputStream& ost = AddOutput(AddEncoder(640, 480), "nosuchfilter");
  EXPECT_LT(task->ConfigureVideoFilters(&ist, &ost), 0);
  EXPECT_EQ(ost.input_video_filter, nullptr);
  EXPECT_EQ(ost.output_video_filter, nullptr);
  EXPECT_EQ(task->PushVideoFrame(&ost, NoisePicture(640, 480, AV_PIX_FMT_YUV420P, 0).get()), AVERROR(EINVAL));
}

// ---- join segments ---------------------------------------------------------

TEST_F(VideoGraphTest, LaterSegmentsComeOutAtSegment0sSize)
{
  struct Case {
    const char* filters;
    int encWidth, encHeight;  // -s
    int width0, height0;      // input of segment 0
    int width1, height1;      // input of segment 1
    const char* filters1;     // segment 1's own text, when it differs
    int outWidth, outHeight;
  };
  // With no -s, input 0's size is used. transpose=1 sets 240x320 in segment 0, and segment 1 must
  // come out the same. scale=200:100 fixes the size for both segments. The last two cases give
  // segment 1 its own chain, whose result is still fitted to segment 0's size.
  const Case cases[] = {
      {"", 320, 240, 320, 240, 640, 480, nullptr, 320, 240},
      {"", 0, 0, 320, 240, 640, 480, nullptr, 320, 240},   // no -s: input 0's size
      {"", 0, 0, 640, 480, 160, 120, nullptr, 640, 480},
      {"transpose=1", 320, 240, 320, 240, 640, 480, nullptr, 240, 320},
      {"transpose=1", 0, 0, 320, 240, 480, 480, nullptr, 240, 320},
      {"rotate=90", 0, 0, 640, 480, 320, 240, nullptr, 480, 640},
      {"scale=200:100", 0, 0, 320, 240, 640, 480, nullptr, 200, 100},
      // A segment whose chain gives another size still reaches the encoder's.
      {"transpose=1", 320, 240, 320, 240, 640, 480, "scale=100:100", 240, 320},
      {"", 320, 240, 320, 240, 640, 480, "rotate=45", 320, 240},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("\"%s\" -s %dx%d: %dx%d then %dx%d", c.filters, c.encWidth, c.encHeight, c.width0,
                        c.height0, c.width1, c.height1));
    // Join mode is set before any graph is built; with it, the tests expect later segments to fit
    // segment 0's encoder rather than set it.
    task->FJoinMode = true;
    TInputStream& ist0 = AddInput(c.width0, c.height0);
    TInputStream& ist1 = AddInput(c.width1, c.height1);
    // transcode_init fills an unset size from segment 0's decoder.
    TSharedEncoder& shared = AddEncoder(c.encWidth ? c.encWidth : c.width0, c.encHeight ? c.encHeight : c.height0);
    TOutputStream& ost0 = AddOutput(shared, c.filters, 0);
    TOutputStream& ost1 = AddOutput(shared, c.filters1 ? c.filters1 : c.filters, 1);

    ASSERT_EQ(task->ConfigureVideoFilters(&ist0, &ost0), 0) << task->LastErrMsg();
    EXPECT_EQ(shared.settings->width, c.outWidth);
    EXPECT_EQ(shared.settings->height, c.outHeight);
    const AVRational sar0 = shared.settings->sample_aspect_ratio;
    shared.st->sample_aspect_ratio = AVRational{7, 5};  // nothing may write it from here on
    shared.settings->sample_aspect_ratio = AVRational{7, 5};

    // The second call must keep the size and format, and the 7/5 aspect written above.
    ASSERT_EQ(task->ConfigureVideoFilters(&ist1, &ost1), 0) << task->LastErrMsg();
    EXPECT_EQ(shared.settings->width, c.outWidth);
    EXPECT_EQ(shared.settings->height, c.outHeight);
    EXPECT_EQ(shared.settings->pix_fmt, AV_PIX_FMT_YUV420P);
    EXPECT_EQ(shared.settings->sample_aspect_ratio.num, 7);
    EXPECT_EQ(shared.st->sample_aspect_ratio.num, 7);
    (void)sar0;

    // Each segment's graph gets pictures of its own input size; both must come out at the
    // encoder's size.
    for (auto [ost, width, height] : {std::tuple{&ost0, c.width0, c.height0}, std::tuple{&ost1, c.width1, c.height1}}) {
      const std::vector<FramePtr> out = Run(*ost, Pictures(2, width, height));
      ASSERT_EQ(out.size(), 2u);
      for (const FramePtr& frame : out) {
        EXPECT_EQ(frame->width, c.outWidth);
        EXPECT_EQ(frame->height, c.outHeight);
        EXPECT_EQ(frame->format, AV_PIX_FMT_YUV420P);
      }
    }
  }
}

TEST_F(VideoGraphTest, LaterSegmentScalesBeforeItsChain)
{
  // Segment 1 is scaled to segment 0's target (320x240) before transpose, so
  // the fit scale after the chain is not needed.
  task->FJoinMode = true;
  TInputStream& ist0 = AddInput(320, 240);
  TInputStream& ist1 = AddInput(640, 480);
  TSharedEncoder& shared = AddEncoder(320, 240);
  TOutputStream& ost0 = AddOutput(shared, "transpose=1", 0);
  TOutputStream& ost1 = AddOutput(shared, "transpose=1", 1);
  ASSERT_EQ(task->ConfigureVideoFilters(&ist0, &ost0), 0);
  ASSERT_EQ(task->ConfigureVideoFilters(&ist1, &ost1), 0);
  std::vector<std::string> names = FilterNames(ost1.graph);
  // One scale only: the one before the chain, none after it.
  EXPECT_EQ(std::count(names.begin(), names.end(), "scale"), 1);
  // The filter right after the source is that scale, set to segment 0's input size 320x240, and it
  // feeds the transpose.
  AVFilterContext* scale = ost1.input_video_filter->outputs[0]->dst;
  EXPECT_STREQ(scale->filter->name, "scale");
  EXPECT_EQ(OptionOf(scale, "w"), "320");
  EXPECT_EQ(OptionOf(scale, "h"), "240");
  EXPECT_STREQ(scale->outputs[0]->dst->filter->name, "transpose");
}

// ---- the rotate step --------------------------------------------------------

TEST_F(VideoGraphTest, RotateSplitTurnsThePictures)
{
  struct Case {
    const char* filters;
    const char* reference;  // libavfilter's own chain for the same result, or null
    int outWidth, outHeight;
    size_t steps;
  };
  // rotate=90 must match transpose=clock at 480x640. Two rotates of 90 make two stages and match
  // hflip,vflip. Filters around a rotate stay in place. rotate=0 still makes one stage and matches
  // null. Plain rotate has no reference chain.
  const Case cases[] = {
      {"rotate=90", "transpose=clock", 480, 640, 1},
      {"[in] rotate=90 [out]", "transpose=clock", 480, 640, 1},
      {"rotate=-90", "transpose=cclock", 480, 640, 1},
      {"rotate=180", "hflip,vflip", 640, 480, 1},
      {"rotate=90,rotate=90", "hflip,vflip", 640, 480, 2},
      {"hflip,rotate=90,vflip", "hflip,transpose=clock,vflip", 480, 640, 1},
      {"scale=320:240, rotate=90", "scale=320:240,transpose=clock", 240, 320, 1},
      {"rotate", nullptr, 791, 791, 1},
      {"rotate=0", "null", 640, 480, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    TInputStream& ist = AddInput(640, 480);
    TSharedEncoder& shared = AddEncoder(640, 480);
    TOutputStream& ost = AddOutput(shared, c.filters);
    ASSERT_EQ(task->ConfigureVideoFilters(&ist, &ost), 0) << task->LastErrMsg();
    // steps is the number of rotate stages the text is split into.
    EXPECT_EQ(ost.rotate_stages.size(), c.steps);
    EXPECT_EQ(shared.settings->width, c.outWidth);
    EXPECT_EQ(shared.settings->height, c.outHeight);
    const std::vector<FramePtr> out = Run(ost, Pictures(3, 640, 480));
    ASSERT_EQ(out.size(), 3u);
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i]->width, c.outWidth);
      EXPECT_EQ(out[i]->height, c.outHeight);
      EXPECT_EQ(out[i]->pts, int64_t(i) * 40000);
    }
    // With no reference chain, only the sizes, the count and the pts are checked.
    if (!c.reference)
      continue;
    // The reference uses libavfilter's own filters on the same input, and the same seeds give it
    // equal pictures, so Difference must find every visible sample equal.
    TOutputStream& ref = AddOutput(AddEncoder(640, 480), c.reference);
    ASSERT_EQ(task->ConfigureVideoFilters(&ist, &ref), 0) << task->LastErrMsg();
    const std::vector<FramePtr> expected = Run(ref, Pictures(3, 640, 480));
    ASSERT_EQ(expected.size(), 3u);
    for (size_t i = 0; i < out.size(); ++i)
      EXPECT_EQ(Difference(out[i].get(), expected[i].get()), "") << "picture " << i;
  }
}

TEST_F(VideoGraphTest, RotateGetsItsFormatsAndTheEncoderItsOwn)
{
  // Packed RGB is not the rotate step's: the graph before it converts, and the
  // graph after it gives the encoder's format.
  TInputStream& ist = AddInput(320, 240, AV_PIX_FMT_RGB24, {1, 1}, {1, 1});
  TSharedEncoder& shared = AddEncoder(320, 240, AV_PIX_FMT_RGB24);
  TOutputStream& ost = AddOutput(shared, "rotate=90");
  ASSERT_EQ(task->ConfigureVideoFilters(&ist, &ost), 0) << task->LastErrMsg();
  ASSERT_EQ(ost.rotate_stages.size(), 1u);
  // The stage's input format must be one TRotateFilter accepts, so the graph before it has
  // converted from packed RGB.
  EXPECT_TRUE(TRotateFilter::Accepts(ost.rotate_stages[0].filter.InputFormat()));
  const std::vector<FramePtr> out = Run(ost, Pictures(2, 320, 240, AV_PIX_FMT_RGB24));
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0]->format, AV_PIX_FMT_RGB24);
  EXPECT_EQ(out[0]->width, 240);
  EXPECT_EQ(out[0]->height, 320);
}

TEST_F(VideoGraphTest, RotateTurnsTheAspect)
{
  // A 4/3 stream aspect turned by 90 degrees must become 3/4.
  TInputStream& ist = AddInput(640, 480, AV_PIX_FMT_YUV420P, {4, 3});
  TSharedEncoder& shared = AddEncoder(640, 480);
  TOutputStream& ost = AddOutput(shared, "rotate=90");
  ASSERT_EQ(task->ConfigureVideoFilters(&ist, &ost), 0) << task->LastErrMsg();
  EXPECT_EQ(shared.settings->sample_aspect_ratio.num, 3);
  EXPECT_EQ(shared.settings->sample_aspect_ratio.den, 4);
}

// ---- pictures of another size mid-stream -------------------------------------

TEST_F(VideoGraphTest, PicturesOfAnotherSizeGetARebuiltGraph)
{
  struct Case {
    const char* filters;
    int outWidth, outHeight;
  };
  // transpose and rotate turn the picture, so these cases expect 480x640.
  const Case cases[] = {
      {"", 640, 480},
      {"transpose=1", 480, 640},
      {"rotate=90", 480, 640},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.filters);
    TInputStream& ist = AddInput(640, 480);
    TOutputStream& ost = AddOutput(AddEncoder(640, 480), c.filters);
    ASSERT_EQ(task->ConfigureVideoFilters(&ist, &ost), 0) << task->LastErrMsg();
    std::vector<FramePtr> pictures;
    for (int i = 0; i < 6; ++i) {
      // Pictures 2 and 3 are 320x240 and picture 5 is yuv444p at 640x480, so the graph meets three
      // changes.
      const bool small = i >= 2 && i < 4;
      pictures.push_back(NoisePicture(small ? 320 : 640, small ? 240 : 480,
                                      i == 5 ? AV_PIX_FMT_YUV444P : AV_PIX_FMT_YUV420P, i * 40000,
                                      unsigned(i + 1)));
    }
    const std::vector<FramePtr> out = Run(ost, pictures);
    // Every picture comes out at the first graph's size and format with its pts kept, so a rebuild
    // neither drops nor restamps pictures.
    ASSERT_EQ(out.size(), pictures.size());
    for (size_t i = 0; i < out.size(); ++i) {
      EXPECT_EQ(out[i]->width, c.outWidth);
      EXPECT_EQ(out[i]->height, c.outHeight);
      EXPECT_EQ(out[i]->format, AV_PIX_FMT_YUV420P);
      EXPECT_EQ(out[i]->pts, int64_t(i) * 40000);
    }
    // The logs are read under the lock and then cleared, so the next case counts only its own
    // rebuilds.
    std::lock_guard<std::mutex> guard(lock);
    EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                            [](const LogLine& line) {
                              return line.level == llVerbose &&
                                     line.text.find("the filter graph is built again") != std::string::npos;
                            }),
              3);  // to 320x240, back to 640x480, to yuv444p
    logs.clear();
  }
}

// ---- format choices ------------------------------------------------------------

AVCodec FakeEncoder(const char* name, AVCodecID id)
{
  // A zeroed AVCodec with only a name, id and type; the name "enc" appears in the expected
  // warnings, and PixelFormatChoice switches the type from audio to video.
  AVCodec codec;
  std::memset(&codec, 0, sizeof codec);
  codec.name = name;
  codec.id = id;
  codec.type = AVMEDIA_TYPE_AUDIO;
  return codec;
}

TEST_F(VideoGraphTest, SampleFormatChoice)
{
  const AVSampleFormat s16Only[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_NONE};
  const AVSampleFormat flacLike[] = {AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_NONE};
  const AVSampleFormat none[] = {AV_SAMPLE_FMT_NONE};
  struct Case {
    const AVSampleFormat* list;
    bool lossless;
    AVSampleFormat requested, expected;
    const char* warning;  // null: no warning
    bool losslessNote;
  };
  // A format outside the list becomes the list's first, s16, with a warning; NONE is replaced
  // silently. For a lossless encoder the lossless note is expected for fltp but not for u8. A null
  // or empty list leaves the request unchanged.
  const Case cases[] = {
      {s16Only, false, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_S16,
       "Incompatible sample format \"flt\" for codec \"enc\", auto-selecting format \"s16\"", false},
      {s16Only, false, AV_SAMPLE_FMT_S16, AV_SAMPLE_FMT_S16, nullptr, false},
      {s16Only, false, AV_SAMPLE_FMT_NONE, AV_SAMPLE_FMT_S16, nullptr, false},  // no name, no warning
      {flacLike, true, AV_SAMPLE_FMT_S32, AV_SAMPLE_FMT_S32, nullptr, false},
      {flacLike, true, AV_SAMPLE_FMT_FLTP, AV_SAMPLE_FMT_S16,
       "Incompatible sample format \"fltp\" for codec \"enc\", auto-selecting format \"s16\"", true},
      {flacLike, true, AV_SAMPLE_FMT_U8, AV_SAMPLE_FMT_S16,
       "Incompatible sample format \"u8\" for codec \"enc\", auto-selecting format \"s16\"", false},
      {nullptr, false, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_FLT, nullptr, false},
      {none, false, AV_SAMPLE_FMT_FLT, AV_SAMPLE_FMT_FLT, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("%d from %d", int(c.requested), c.list ? int(c.list[0]) : -2));
    logs.clear();
    AVCodec codec = FakeEncoder("enc", AV_CODEC_ID_PCM_S16LE);
    // sample_fmts points at the case's array, which outlives the call.
    codec.sample_fmts = c.list;
    if (c.lossless)
      codec.capabilities = AV_CODEC_CAP_LOSSLESS;
    AVCodecContext* enc = av::avcodec_alloc_context3(nullptr);
    enc->sample_fmt = c.requested;
    ChooseSampleFormat(enc, &codec, task.get());
    EXPECT_EQ(enc->sample_fmt, c.expected);
    if (c.warning) {
      EXPECT_TRUE(Logged(llWarning, c.warning));
    }
    EXPECT_EQ(Logged(llError, "Conversion will not be lossless."), c.losslessNote);
    // With neither a warning nor the note expected, nothing at all may be logged.
    if (!c.warning && !c.losslessNote) {
      EXPECT_TRUE(logs.empty());
    }
    av::avcodec_free_context(&enc);
  }
  // No encoder: nothing.
  AVCodecContext* enc = av::avcodec_alloc_context3(nullptr);
  enc->sample_fmt = AV_SAMPLE_FMT_FLT;
  ChooseSampleFormat(enc, nullptr, task.get());
  EXPECT_EQ(enc->sample_fmt, AV_SAMPLE_FMT_FLT);
  av::avcodec_free_context(&enc);

  // A real encoder that takes only planar float.
  const AVCodec* aac = av::avcodec_find_encoder(AV_CODEC_ID_AAC);
  ASSERT_NE(aac, nullptr);
  enc = av::avcodec_alloc_context3(nullptr);
  enc->sample_fmt = AV_SAMPLE_FMT_S16;
  ChooseSampleFormat(enc, aac, task.get());
  EXPECT_EQ(enc->sample_fmt, AV_SAMPLE_FMT_FLTP);
  av::avcodec_free_context(&enc);
}

TEST_F(VideoGraphTest, SampleRateChoice)
{
  const int rates[] = {8000, 16000, 22050, 44100, 48000, 0};
  const int ties[] = {44000, 44200, 0};
  struct Case {
    const int* list;
    int requested, expected;
    bool warning;
  };
  // The closest rate by absolute distance wins, and the first one wins a tie: 19025 is 3025 from
  // both 16000 and 22050, and 44100 is 100 from both 44000 and 44200. A request of 0 gets 8000. A
  // null list leaves the rate as it is, with no warning.
  const Case cases[] = {
      {rates, 32000, 22050, true},   // 22050 is 9950 off, 44100 is 12100
      {rates, 44100, 44100, false},
      {rates, 96000, 48000, true},
      {rates, 0, 8000, true},
      {rates, 19025, 16000, true},  // a tie: the first wins
      {ties, 44100, 44000, true},
      {nullptr, 32000, 32000, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    logs.clear();
    AVCodec codec = FakeEncoder("enc", AV_CODEC_ID_MP2);
    codec.supported_samplerates = c.list;
    AVCodecContext* enc = av::avcodec_alloc_context3(nullptr);
    enc->sample_rate = c.requested;
    ChooseSampleRate(enc, &codec, task.get());
    EXPECT_EQ(enc->sample_rate, c.expected);
    // The warning names the rate chosen, so its expected text is built from c.expected.
    EXPECT_EQ(Logged(llWarning, Format("Requested sampling rate unsupported using closest supported (%d)",
                                       c.expected)),
              c.warning);
    av::avcodec_free_context(&enc);
  }
}

TEST_F(VideoGraphTest, PixelFormatChoice)
{
  const AVPixelFormat yuv420Only[] = {AV_PIX_FMT_YUV420P, AV_PIX_FMT_NONE};
  const AVPixelFormat withAlpha[] = {AV_PIX_FMT_RGB24, AV_PIX_FMT_RGBA, AV_PIX_FMT_NONE};
  const AVPixelFormat yuv444Only[] = {AV_PIX_FMT_YUV444P, AV_PIX_FMT_NONE};
  // What the JPEG encoders list; they refuse the limited-range three at the
  // default compliance.
  const AVPixelFormat jpegList[] = {AV_PIX_FMT_YUVJ420P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ444P,
                                    AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV444P,
                                    AV_PIX_FMT_NONE};
  const AVPixelFormat ljpegList[] = {AV_PIX_FMT_BGRA, AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_NONE};
  struct Case {
    AVCodecID id;
    const AVPixelFormat* list;
    int strict;
    AVPixelFormat requested, expected;
    bool warning;
  };
  const Case cases[] = {
      {AV_CODEC_ID_MPEG4, yuv420Only, 0, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, false},
      {AV_CODEC_ID_MPEG4, yuv420Only, 0, AV_PIX_FMT_RGB24, AV_PIX_FMT_YUV420P, true},
      {AV_CODEC_ID_MPEG4, yuv420Only, 0, AV_PIX_FMT_NONE, AV_PIX_FMT_YUV420P, false},
      {AV_CODEC_ID_PNG, withAlpha, 0, AV_PIX_FMT_YUVA420P, AV_PIX_FMT_RGBA, true},  // alpha kept
      {AV_CODEC_ID_PNG, withAlpha, 0, AV_PIX_FMT_YUV420P, AV_PIX_FMT_RGB24, true},
      {AV_CODEC_ID_PNG, withAlpha, 0, AV_PIX_FMT_RGBA, AV_PIX_FMT_RGBA, false},
      // The JPEG encoders take full-range YUV only at the default compliance,
      // the JPEG list below it.
      {AV_CODEC_ID_MJPEG, jpegList, 0, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUVJ420P, true},
      {AV_CODEC_ID_MJPEG, jpegList, 0, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUVJ444P, true},
      {AV_CODEC_ID_MJPEG, jpegList, 0, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ422P, false},
      // libavutil's ranking: all four lose chroma resolution; the smallest wins.
      {AV_CODEC_ID_MJPEG, yuv444Only, -1, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUVJ420P, true},
      {AV_CODEC_ID_MJPEG, yuv444Only, -1, AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV420P, false},
      {AV_CODEC_ID_LJPEG, yuv444Only, -2, AV_PIX_FMT_BGRA, AV_PIX_FMT_BGRA, false},
      {AV_CODEC_ID_LJPEG, ljpegList, 0, AV_PIX_FMT_BGRA, AV_PIX_FMT_BGRA, false},
      {AV_CODEC_ID_LJPEG, ljpegList, 0, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUVJ444P, true},
      {AV_CODEC_ID_MPEG4, yuv444Only, 0, AV_PIX_FMT_BGRA, AV_PIX_FMT_YUV444P, true},
      {AV_CODEC_ID_MPEG4, nullptr, 0, AV_PIX_FMT_RGB24, AV_PIX_FMT_RGB24, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Format("%s asked of %s (strict %d)", av::av_get_pix_fmt_name(c.requested),
                        av::avcodec_get_name(c.id), c.strict));
    logs.clear();
    AVCodec codec = FakeEncoder("enc", c.id);
    // FakeEncoder gives an audio type; this switches it to video.
    codec.type = AVMEDIA_TYPE_VIDEO;
    codec.pix_fmts = c.list;
    AVCodecContext* enc = av::avcodec_alloc_context3(nullptr);
    enc->pix_fmt = c.requested;
    // The compliance level comes from the case: 0 is the default, -1 and -2 are below it.
    enc->strict_std_compliance = c.strict;
    // Unlike the sample choices, this call takes no task, and its warnings are expected to carry
    // no sender.
    ChoosePixelFormat(enc, &codec);
    EXPECT_EQ(enc->pix_fmt, c.expected) << av::av_get_pix_fmt_name(enc->pix_fmt);
    if (c.warning) {
      const std::string warning =
          Format("Incompatible pixel format \"%s\" for codec \"enc\", auto-selecting format \"%s\"",
                 av::av_get_pix_fmt_name(c.requested), av::av_get_pix_fmt_name(c.expected));
      ASSERT_TRUE(Logged(llWarning, warning)) << warning;
      std::lock_guard<std::mutex> guard(lock);
      // The last captured line is expected to be the warning, and it must have been logged with a
      // null sender.
      EXPECT_EQ(logs.back().sender, nullptr);  // logged without a sender
    } else {
      EXPECT_TRUE(logs.empty());
    }
    av::avcodec_free_context(&enc);
  }
}

}  // namespace
