/*
 * Checks the rotate filter and its chain splitter against libavfilter and against fixed numbers.
 * The helpers build frames of seeded noise, compare their visible samples plane by plane, and pass
 * one frame through a libavfilter graph that runs from a buffer source to a buffer sink. Quarter
 * and half turns must match transpose and hflip,vflip sample for sample. Other angles are checked
 * for size, black corners, full coverage of the output and copied properties. The fixture tests
 * load the media libraries in SetUp before anything else runs; the geometry and option tests do
 * not need them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <random>

#include "binding/Base.h"
#include "ffmpeg/AVFilterStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "filters/Rotate.h"
#include "support/TestSupport.h"

namespace {

// av_frame_free takes the address of a pointer, so it gets the parameter's own copy; the frame and
// its buffers are released together when a FramePtr goes out of scope.
struct FrameDeleter {
  void operator()(AVFrame* frame) const { av::av_frame_free(&frame); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Freeing the graph also frees the filters created in it, so the early return in RunFilterChain
// leaves nothing behind.
struct GraphDeleter {
  void operator()(AVFilterGraph* graph) const { av::avfilter_graph_free(&graph); }
};

// The frame has no buffers; Filter or the buffer sink gives it some.
FramePtr NewFrame()
{
  return FramePtr(av::av_frame_alloc());
}

FramePtr AllocFrame(int width, int height, AVPixelFormat format)
{
  FramePtr frame = NewFrame();
  frame->width = width;
  frame->height = height;
  frame->format = format;
  // av_frame_get_buffer with alignment 0 picks its own alignment, so linesize may be wider than
  // width. A failure is recorded, but the frame is still returned.
  EXPECT_EQ(av::av_frame_get_buffer(frame.get(), 0), 0);
  return frame;
}

struct PlaneSize {
  int width, height;
};
// Chroma sizes round up. For example, a 641x481 yuv420p picture has a shift of 1 both ways, so its
// chroma planes are 321x241.
PlaneSize PlaneOf(const AVFrame* frame, int plane)
{
  if (plane == 0)
    return {frame->width, frame->height};
  const AVPixFmtDescriptor* desc = av::av_pix_fmt_desc_get(AVPixelFormat(frame->format));
  return {AV_CEIL_RSHIFT(frame->width, desc->log2_chroma_w),
          AV_CEIL_RSHIFT(frame->height, desc->log2_chroma_h)};
}

uint8_t Sample(const AVFrame* frame, int plane, int x, int y)
{
  // Rows are reached through linesize, which skips the padding. Widening y to ptrdiff_t keeps
  // y*linesize from overflowing int.
  return frame->data[plane][ptrdiff_t(y) * frame->linesize[plane] + x];
}

// A picture whose samples are all but unrelated, so that any misplaced
// sample shows.
FramePtr NoisePicture(int width, int height, AVPixelFormat format, unsigned seed = 7)
{
  // The fixed seed makes every run draw the same picture. Only visible samples are written; the
  // three-plane loop fits all the planar YUV formats that the filter offers.
  FramePtr frame = AllocFrame(width, height, format);
  std::mt19937 random(seed);
  for (int p = 0; p < 3; ++p) {
    const PlaneSize size = PlaneOf(frame.get(), p);
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x)
        frame->data[p][ptrdiff_t(y) * frame->linesize[p] + x] = uint8_t(random());
  }
  frame->pts = 1234;
  // A ratio of 1/1 matches the pixel_aspect that RunFilterChain passes to the buffer source.
  frame->sample_aspect_ratio = AVRational{1, 1};
  return frame;
}

void FillBuffers(AVFrame* frame, uint8_t value)
{
  for (int p = 0; p < 3; ++p)
    std::memset(frame->data[p], value, size_t(frame->linesize[p]) * PlaneOf(frame, p).height);
}

// Empty when both pictures have the same size, format and visible samples.
std::string Difference(const AVFrame* a, const AVFrame* b)
{
  // Sizes and formats are compared first, because the plane loop below indexes b with a's plane
  // sizes.
  if (a->width != b->width || a->height != b->height || a->format != b->format)
    return Format("%dx%d #%d against %dx%d #%d", a->width, a->height, a->format, b->width, b->height,
                  b->format);
  // Padding past the width is never compared, so buffers with different linesizes can still match.
  for (int p = 0; p < 3; ++p) {
    const PlaneSize size = PlaneOf(a, p);
    for (int y = 0; y < size.height; ++y)
      for (int x = 0; x < size.width; ++x)
        if (Sample(a, p, x, y) != Sample(b, p, x, y))
          return Format("plane %d differs first at %d,%d: %d against %d", p, x, y, Sample(a, p, x, y),
                        Sample(b, p, x, y));
  }
  return "";
}

// Runs one picture through a libavfilter chain.
FramePtr RunFilterChain(const AVFrame* in, const std::string& chain)
{
  // GraphDeleter frees the graph on every return, including the one after a failed filter
  // creation.
  std::unique_ptr<AVFilterGraph, GraphDeleter> graph(av::avfilter_graph_alloc());
  AVFilterContext* source = nullptr;
  AVFilterContext* sink = nullptr;
  // The buffer source is told the frame's size and format; pix_fmt is given as the enum's number.
  const std::string args = Format("video_size=%dx%d:pix_fmt=%d:time_base=1/25:pixel_aspect=1/1",
                                  in->width, in->height, in->format);
  EXPECT_GE(av::avfilter_graph_create_filter(&source, av::avfilter_get_by_name("buffer"), "in",
                                             args.c_str(), nullptr, graph.get()), 0);
  EXPECT_GE(av::avfilter_graph_create_filter(&sink, av::avfilter_get_by_name("buffersink"), "out",
                                             nullptr, nullptr, graph.get()), 0);
  if (!source || !sink)
    return nullptr;
  // In libavfilter's terms, "outputs" lists the open pad of the source (named "in") and "inputs"
  // lists the sink's (named "out"). The parsed chain is linked between them, and both lists are
  // freed afterwards whatever the parse returned.
  AVFilterInOut* outputs = av::avfilter_inout_alloc();
  outputs->name = av::av_strdup("in");
  outputs->filter_ctx = source;
  AVFilterInOut* inputs = av::avfilter_inout_alloc();
  inputs->name = av::av_strdup("out");
  inputs->filter_ctx = sink;
  const int parsed = av::avfilter_graph_parse_ptr(graph.get(), chain.c_str(), &inputs, &outputs, nullptr);
  av::avfilter_inout_free(&inputs);
  av::avfilter_inout_free(&outputs);
  EXPECT_GE(parsed, 0) << chain;
  EXPECT_GE(av::avfilter_graph_config(graph.get(), nullptr), 0) << chain;
  // With flags 0 the source takes the frame's references and resets it, so a clone is handed over
  // and the const input stays untouched.
  FramePtr copy(av::av_frame_clone(in));
  EXPECT_GE(av::av_buffersrc_add_frame_flags(source, copy.get(), 0), 0);
  // The null frame ends the stream, so filters that hold a frame back release it and the sink has
  // one to return.
  EXPECT_GE(av::av_buffersrc_add_frame_flags(source, nullptr, 0), 0);
  FramePtr out = NewFrame();
  EXPECT_GE(av::av_buffersink_get_frame(sink, out.get()), 0) << chain;
  return out;
}

FramePtr Turn(TRotateFilter& filter, const AVFrame* in)
{
  FramePtr out = NewFrame();
  // A failure shows the filter's own message beside the code.
  EXPECT_EQ(filter.Filter(in, out.get()), 0) << filter.LastErrMsg();
  return out;
}

const char* Name(AVPixelFormat format)
{
  return av::av_get_pix_fmt_name(format);
}

class RotateTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(testing_support::LoadMediaLibraries()); }
};

// The expected values match arithmetic on 640x480. At 30 degrees, 640·cos30+480·sin30 = 794.26 and
// 640·sin30+480·cos30 = 735.69, expected as 794 and 735. The XOffset is 480·sin30 = 240. At 45
// degrees, 339.41 is 480·sin45.
TEST(RotateGeometry, SizesOfA640x480Picture)
{
  const struct {
    int angle, width, height;
    float xOffset, yOffset;
  } cases[] = {
      {0, 640, 480, 0, 0},   {90, 480, 640, 480, 0},   {45, 791, 791, 339.41125f, 0},
      {30, 794, 735, 240, 0}, {-90, 480, 640, 0, 640}, {180, 640, 480, 640, 480},
  };
  for (const auto& c : cases) {
    const TRotateGeometry g = RotateGeometry(c.angle, 640, 480);
    EXPECT_EQ(g.Width, c.width) << c.angle;
    EXPECT_EQ(g.Height, c.height) << c.angle;
    EXPECT_NEAR(g.XOffset, c.xOffset, 1e-3) << c.angle;
    EXPECT_NEAR(g.YOffset, c.yOffset, 1e-3) << c.angle;
  }
}

TEST(RotateOptions, ArgumentsAreWholeDegrees)
{
  const struct {
    const char* args;
    int angle;
  } cases[] = {
      {"", 45},   {"90", 90},   {"-90", -90},     {"+30", 30},
      {"0", 0},   {" 180 ", 180}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TRotateFilter::ParseAngle(c.args), c.angle) << c.args;
    EXPECT_EQ(TRotateFilter(c.args).Angle(), c.angle) << c.args;
  }
  EXPECT_EQ(TRotateFilter().Angle(), 45);

  // Fractions, suffixes, hex, one past INT_MAX, lone or doubled signs, and inner separators must
  // all throw EConvertError with the text quoted. Any other exception type escapes the try and
  // fails the test.
  for (const char* bad : {"abc", "1.5", "90deg", "0x10", "2147483648", "+", "-", "+-5", "1:2", "9 0"}) {
    try {
      TRotateFilter::ParseAngle(bad);
      ADD_FAILURE() << bad << " was read as a number";
    } catch (const EConvertError& e) {
      EXPECT_EQ(std::string(e.what()), Format("'%s' is not a valid integer value", bad));
    }
  }
}

TEST_F(RotateTest, OffersTheTenPlanarYuvFormats)
{
  // The order is checked too, up to the AV_PIX_FMT_NONE terminator that the format loops of the
  // later tests stop at.
  const AVPixelFormat expected[] = {
      AV_PIX_FMT_YUV444P,  AV_PIX_FMT_YUV422P,  AV_PIX_FMT_YUV420P,  AV_PIX_FMT_YUV411P,
      AV_PIX_FMT_YUV410P,  AV_PIX_FMT_YUVJ444P, AV_PIX_FMT_YUVJ422P, AV_PIX_FMT_YUVJ420P,
      AV_PIX_FMT_YUV440P,  AV_PIX_FMT_YUVJ440P, AV_PIX_FMT_NONE,
  };
  const AVPixelFormat* formats = TRotateFilter::PixelFormats();
  for (size_t i = 0; i < std::size(expected); ++i)
    EXPECT_EQ(formats[i], expected[i]) << i;

  EXPECT_FALSE(TRotateFilter::Accepts(AV_PIX_FMT_RGB24));
  TRotateFilter filter("90");
  // A refused format leaves the filter unconfigured. Filter then refuses the same frame without
  // giving the output any buffers.
  EXPECT_EQ(filter.Config(640, 480, AV_PIX_FMT_RGB24), AVERROR(EINVAL));
  EXPECT_EQ(filter.LastErrMsg(), "The rotate filter does not support the pixel format rgb24.");
  EXPECT_FALSE(filter.Configured());
  FramePtr rgb = AllocFrame(64, 48, AV_PIX_FMT_RGB24);
  FramePtr out = NewFrame();
  EXPECT_EQ(filter.Filter(rgb.get(), out.get()), AVERROR(EINVAL));
  EXPECT_EQ(out->data[0], nullptr);
  EXPECT_EQ(filter.Config(0, 480, AV_PIX_FMT_YUV420P), AVERROR(EINVAL));

  // The earlier refusals leave nothing behind: a valid Config still succeeds, and a quarter turn
  // swaps 640x480 to 480x640.
  ASSERT_EQ(filter.Config(640, 480, AV_PIX_FMT_YUV420P), 0);
  EXPECT_EQ(filter.OutputWidth(), 480);
  EXPECT_EQ(filter.OutputHeight(), 640);
}

TEST_F(RotateTest, ZeroDegreesPassesEveryFormatThrough)
{
  for (const AVPixelFormat* f = TRotateFilter::PixelFormats(); *f != AV_PIX_FMT_NONE; ++f) {
    // The odd 37x19 size makes the subsampled chroma planes round up.
    for (const PlaneSize size : {PlaneSize{640, 480}, PlaneSize{37, 19}}) {
      FramePtr in = NoisePicture(size.width, size.height, *f);
      TRotateFilter filter("0");
      FramePtr out = Turn(filter, in.get());
      EXPECT_EQ(Difference(out.get(), in.get()), "") << Name(*f) << " " << size.width;
    }
  }
}

TEST_F(RotateTest, QuarterTurnEqualsTransposeClock)
{
  // transpose keeps only the formats whose chroma is subsampled alike both ways.
  for (AVPixelFormat f : {AV_PIX_FMT_YUV420P, AV_PIX_FMT_YUV444P, AV_PIX_FMT_YUV410P, AV_PIX_FMT_YUVJ420P,
                          AV_PIX_FMT_YUVJ444P}) {
    FramePtr in = NoisePicture(640, 480, f);
    TRotateFilter filter("90");
    FramePtr ours = Turn(filter, in.get());
    FramePtr theirs = RunFilterChain(in.get(), "transpose=clock");
    // RunFilterChain returns null when the buffer filters cannot be made; stopping here keeps
    // Difference from dereferencing it.
    ASSERT_TRUE(theirs);
    EXPECT_EQ(ours->width, 480);
    EXPECT_EQ(ours->height, 640);
    EXPECT_EQ(Difference(ours.get(), theirs.get()), "") << Name(f);
  }
  // A quarter turn back is transpose's other way.
  FramePtr in = NoisePicture(640, 480, AV_PIX_FMT_YUV420P);
  TRotateFilter back("-90");
  // The temporaries live until the end of this statement, so the raw pointers that Difference gets
  // stay valid.
  EXPECT_EQ(Difference(Turn(back, in.get()).get(), RunFilterChain(in.get(), "transpose=cclock").get()), "");
}

TEST_F(RotateTest, HalfTurnEqualsHorizontalAndVerticalFlip)
{
  // All ten offered formats are compared, including those whose chroma is subsampled differently
  // across and down.
  for (const AVPixelFormat* f = TRotateFilter::PixelFormats(); *f != AV_PIX_FMT_NONE; ++f) {
    FramePtr in = NoisePicture(640, 480, *f);
    TRotateFilter filter("180");
    FramePtr ours = Turn(filter, in.get());
    FramePtr theirs = RunFilterChain(in.get(), "hflip,vflip");
    ASSERT_TRUE(theirs);
    EXPECT_EQ(Difference(ours.get(), theirs.get()), "") << Name(*f);
  }
}

// The same input is turned into two outputs filled beforehand with 0x00 and 0xFF. A sample that
// Filter never writes keeps its fill, so the two outputs differ there. The cases include odd sizes
// and a negative angle.
TEST_F(RotateTest, EveryVisibleSampleIsWritten)
{
  const struct {
    int angle, width, height;
  } cases[] = {{45, 640, 480}, {45, 641, 481}, {30, 203, 117}, {-135, 99, 61}};
  for (const auto& c : cases) {
    for (const AVPixelFormat* f = TRotateFilter::PixelFormats(); *f != AV_PIX_FMT_NONE; ++f) {
      FramePtr in = NoisePicture(c.width, c.height, *f);
      TRotateFilter filter;
      filter.SetAngle(c.angle);
      // Config comes first so that OutputWidth and OutputHeight are known and the prefilled
      // outputs can be made at that size.
      ASSERT_EQ(filter.Config(c.width, c.height, *f), 0);
      FramePtr zeros = AllocFrame(filter.OutputWidth(), filter.OutputHeight(), *f);
      FramePtr ones = AllocFrame(filter.OutputWidth(), filter.OutputHeight(), *f);
      FillBuffers(zeros.get(), 0x00);
      FillBuffers(ones.get(), 0xFF);
      ASSERT_EQ(filter.Filter(in.get(), zeros.get()), 0) << filter.LastErrMsg();
      ASSERT_EQ(filter.Filter(in.get(), ones.get()), 0) << filter.LastErrMsg();
      EXPECT_EQ(Difference(zeros.get(), ones.get()), "")
          << c.angle << " " << c.width << "x" << c.height << " " << Name(*f);
    }
  }
}

TEST_F(RotateTest, FortyFiveDegreesFillsTheCornersWithBlack)
{
  FramePtr in = NoisePicture(640, 480, AV_PIX_FMT_YUV420P);
  // The 791x791 size is the 45-degree case of the geometry table above.
  TRotateFilter filter;  // 45 degrees
  FramePtr out = Turn(filter, in.get());
  ASSERT_EQ(out->width, 791);
  ASSERT_EQ(out->height, 791);
  const PlaneSize chroma = PlaneOf(out.get(), 1);
  const struct {
    int x, y;
  } corners[] = {{0, 0}, {790, 0}, {0, 790}, {790, 790}};
  for (const auto& c : corners) {
    // Luma 16 and chroma 128 are limited-range black.
    EXPECT_EQ(Sample(out.get(), 0, c.x, c.y), 16) << c.x << "," << c.y;
    // Each corner is scaled into the chroma plane. For a 791-wide picture that plane is 396 wide,
    // so x=790 gives 790*396/791 = 395, its last column.
    const int cx = c.x * chroma.width / 791, cy = c.y * chroma.height / 791;
    EXPECT_EQ(Sample(out.get(), 1, cx, cy), 128) << c.x << "," << c.y;
    EXPECT_EQ(Sample(out.get(), 2, cx, cy), 128) << c.x << "," << c.y;
  }
  // The output's centre comes from one of the four samples round the input's.
  const uint8_t centre = Sample(out.get(), 0, 395, 395);
  EXPECT_TRUE(centre == Sample(in.get(), 0, 319, 239) || centre == Sample(in.get(), 0, 320, 239) ||
              centre == Sample(in.get(), 0, 319, 240) || centre == Sample(in.get(), 0, 320, 240))
      << int(centre);
}

TEST_F(RotateTest, PropertiesAndSampleAspectRatio)
{
  const struct {
    int angle;
    AVRational in, out;
  } cases[] = {
      {90, {4, 3}, {3, 4}},  {45, {4, 3}, {3, 4}},  {-90, {16, 11}, {11, 16}}, {90, {0, 1}, {0, 1}},
      {45, {0, 1}, {0, 1}}, {0, {4, 3}, {4, 3}},   {180, {4, 3}, {4, 3}},     {-360, {4, 3}, {4, 3}},
  };
  // In this table, the ratio is inverted at 90, -90 and 45 degrees and kept at 0, 180 and -360. An
  // unknown ratio of 0/1 stays unknown. pts and pkt_pos must be copied in every case.
  for (const auto& c : cases) {
    FramePtr in = NoisePicture(64, 48, AV_PIX_FMT_YUV420P);
    in->sample_aspect_ratio = c.in;
    in->pts = 4000;
    in->pkt_pos = 555;
    TRotateFilter filter;
    filter.SetAngle(c.angle);
    // The ratio is asked for before any Config or Filter call.
    EXPECT_EQ(av_cmp_q(filter.OutputSampleAspectRatio(c.in), c.out), 0) << c.angle;
    FramePtr out = Turn(filter, in.get());
    EXPECT_EQ(out->sample_aspect_ratio.num, c.out.num) << c.angle;
    EXPECT_EQ(out->sample_aspect_ratio.den, c.out.den) << c.angle;
    EXPECT_EQ(out->pts, 4000);
    EXPECT_EQ(out->pkt_pos, 555);
  }
}

TEST_F(RotateTest, FollowsAChangeOfSizeAndRefusesAWrongOutput)
{
  TRotateFilter filter("90");
  FramePtr small = NoisePicture(64, 48, AV_PIX_FMT_YUV420P);
  FramePtr out = Turn(filter, small.get());
  EXPECT_EQ(out->width, 48);
  EXPECT_EQ(out->height, 64);

  FramePtr larger = NoisePicture(80, 60, AV_PIX_FMT_YUV422P);
  // The same filter reconfigures itself for a larger picture in a different format.
  out = Turn(filter, larger.get());
  EXPECT_EQ(out->width, 60);
  EXPECT_EQ(out->height, 80);
  EXPECT_EQ(out->format, AV_PIX_FMT_YUV422P);

  FramePtr wrong = AllocFrame(80, 60, AV_PIX_FMT_YUV422P);
  // An output that already has buffers of the wrong size is refused, and the message names the
  // expected and the given size and format.
  EXPECT_EQ(filter.Filter(larger.get(), wrong.get()), AVERROR(EINVAL));
  EXPECT_EQ(filter.LastErrMsg(), "The turned picture must be 60x80 yuv422p, not 80x60 yuv422p.");
}

TEST_F(RotateTest, SplitsASimpleChainAroundRotate)
{
  const struct {
    const char* chain;
    bool found;
    const char* before;
    const char* args;
    const char* after;
  } cases[] = {
      {"scale=320:240", false, "", "", ""},
      {"", false, "", "", ""},
      {"metadata=mode=add:key=rotate:value=90", false, "", "", ""},
      {"rotate", true, "", "", ""},
      {"rotate=90", true, "", "90", ""},
      {"rotate=", true, "", "", ""},
      {"scale=320:240,rotate=90,hflip", true, "scale=320:240", "90", "hflip"},
      {"[in] scale=320:240 , rotate = -90 [out]", true, "scale=320:240", "-90", ""},
      {"[in]rotate=30,vflip[out]", true, "", "30", "vflip"},
      {"select='gte(n,1)',rotate=30,vflip", true, "select='gte(n,1)'", "30", "vflip"},
      {"select=gte(n\\,1),rotate='180',hflip", true, "select=gte(n\\,1)", "180", "hflip"},
      {"rotate=\\-45,scale=w='min(iw,320)':h=-2", true, "", "-45", "scale=w='min(iw,320)':h=-2"},
      {"rotate=90,rotate=90", true, "", "90", "rotate=90"},
      {"hflip,rotate@turn=180", true, "hflip", "180", ""},
  };
  // Before is preset to "stale" to show that every field is overwritten, even when no rotate is
  // found. Within these cases, the [in]/[out] labels and surrounding spaces are dropped, the
  // quoting and escaping of rotate's own argument is removed, the other filters keep their text as
  // written, only the first rotate is split out, and an instance name after '@' is allowed.
  for (const auto& c : cases) {
    TRotateChainSplit split;
    split.Before = "stale";
    std::string errMsg;
    EXPECT_EQ(SplitRotateChain(c.chain, split, errMsg), 0) << c.chain << ": " << errMsg;
    EXPECT_EQ(split.Found, c.found) << c.chain;
    EXPECT_EQ(split.Before, c.before) << c.chain;
    EXPECT_EQ(split.Args, c.args) << c.chain;
    EXPECT_EQ(split.After, c.after) << c.chain;
  }
}

TEST_F(RotateTest, RefusesComplexGraphsThatNameRotate)
{
  const char* complex[] = {
      "split[a][b];[a]rotate[c];[b][c]overlay",
      "scale=320:240[x],[x]rotate",
      "rotate,split",
      "[a]rotate",
      "rotate[o]",
      "rotate[in]",
      "nullsrc,rotate",
  };
  // Each of these chains must be refused with EINVAL, the fixed message quoting the chain, and
  // Found left false.
  for (const char* chain : complex) {
    TRotateChainSplit split;
    std::string errMsg;
    EXPECT_EQ(SplitRotateChain(chain, split, errMsg), AVERROR(EINVAL)) << chain;
    EXPECT_FALSE(split.Found) << chain;
    EXPECT_EQ(errMsg, Format("\"rotate\" can only be used in a simple chain of video filters (separated "
                             "by commas, no labels but [in] and [out]): \"%s\"",
                             chain));
  }

  // Complex graphs without it are not this step's business.
  TRotateChainSplit split;
  std::string errMsg;
  // The word rotate inside another filter's options does not count, so this graph passes with
  // Found false.
  EXPECT_EQ(SplitRotateChain("split[a][b];[a]metadata=mode=add:key=rotate:value=1[c];[b][c]overlay", split,
                             errMsg),
            0)
      << errMsg;
  EXPECT_FALSE(split.Found);

  EXPECT_LT(SplitRotateChain("rotate=90,nosuchfilter", split, errMsg), 0);
  // An rfind at position 0 tests that the message starts with the given prefix.
  EXPECT_EQ(errMsg.rfind("Cannot parse the video filters \"rotate=90,nosuchfilter\": ", 0), 0u) << errMsg;
  EXPECT_FALSE(split.Found);
}

}  // namespace
