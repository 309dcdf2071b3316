// The intra-field deinterlacer against a reference computed here, for every
// format it takes and a table of sizes, in place and not; and its refusals.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

#include "picture/Deinterlace.h"

namespace {

// One pixel format under test: its plane count and its chroma subsampling as shifts, so a chroma
// plane is width >> shiftW wide.
struct FormatCase {
  AVPixelFormat format;
  const char* name;
  int planes;
  int shiftW, shiftH;  // chroma subsampling
};

// TopFieldIsKeptAndFlatPicturesStayFlat takes gray as Formats[6], so it must stay at that index.
const FormatCase Formats[] = {
    {AV_PIX_FMT_YUV420P, "yuv420p", 3, 1, 1},   {AV_PIX_FMT_YUVJ420P, "yuvj420p", 3, 1, 1},
    {AV_PIX_FMT_YUV422P, "yuv422p", 3, 1, 0},   {AV_PIX_FMT_YUVJ422P, "yuvj422p", 3, 1, 0},
    {AV_PIX_FMT_YUV444P, "yuv444p", 3, 0, 0},   {AV_PIX_FMT_YUV411P, "yuv411p", 3, 2, 0},
    {AV_PIX_FMT_GRAY8, "gray", 1, 0, 0},
};

struct Size {
  int width, height;
};
// Every size is a multiple of 4, and the smallest ones put most lines near the top and bottom
// edges.
const Size Sizes[] = {{4, 4}, {8, 4}, {4, 8}, {12, 16}, {160, 120}, {36, 20}};

// A picture with padded lines, filled with noise (the padding too).
struct Picture {
  std::vector<std::vector<uint8_t>> planes;
  uint8_t* data[4] = {};
  int linesize[4] = {};
  int width[4] = {};
  int height[4] = {};

  Picture(const FormatCase& f, Size size, unsigned seed)
  {
    std::mt19937 random(seed);
    planes.resize(size_t(f.planes));
    for (int p = 0; p < f.planes; ++p) {
      width[p] = p == 0 ? size.width : size.width >> f.shiftW;
      height[p] = p == 0 ? size.height : size.height >> f.shiftH;
      // Each plane gets a different amount of padding, 8 + 4p bytes, so a write past the visible
      // width or with the wrong line size shows.
      linesize[p] = width[p] + 8 + 4 * p;
      planes[size_t(p)].resize(size_t(linesize[p]) * size_t(height[p]));
      for (uint8_t& v : planes[size_t(p)])
        v = uint8_t(random());
      data[p] = planes[size_t(p)].data();
    }
  }
  // There is no bounds check; callers stay inside width and height.
  uint8_t At(int p, int x, int y) const { return data[p][y * linesize[p] + x]; }
};

// Line k, or the nearest line of the same field when k lies outside.
int SameFieldLine(int k, int height)
{
  if (k < 0)
    return (k & 1) ? 1 : 0;
  if (k >= height)
    return ((k - height) & 1) ? height - 1 : height - 2;
  return k;
}

uint8_t Expected(const Picture& src, int p, int x, int y)
{
  // Even lines, the top field, are copied unchanged.
  if (y % 2 == 0)
    return src.At(p, x, y);
  const int h = src.height[p];
  // Lines y-2, y and y+2 come from the odd field and y-1, y+1 from the even one; the taps add up
  // to 8, so a flat 200 gives (1600 + 4) >> 3 = 200.
  const int taps[5] = {-1, 4, 2, 4, -1};
  int sum = 0;
  for (int i = 0; i < 5; ++i)
    sum += taps[i] * src.At(p, x, SameFieldLine(y - 2 + i, h));
  // The negative taps can push the sum below 0 or above 255 times 8, so it is clamped after
  // rounding.
  return uint8_t(std::clamp((sum + 4) >> 3, 0, 255));
}

TEST(Deinterlace, EveryFormatAndSizeMatchesTheReference)
{
  for (const FormatCase& f : Formats) {
    for (const Size& size : Sizes) {
      SCOPED_TRACE(std::string(f.name) + " " + std::to_string(size.width) + "x" + std::to_string(size.height));
      ASSERT_TRUE(CanDeinterlace(f.format, size.width, size.height));
      const Picture src(f, size, 11);
      Picture dst(f, size, 12);
      // A copy of the destination as it was, for the padding check.
      const std::vector<std::vector<uint8_t>> before = dst.planes;
      ASSERT_EQ(DeinterlacePicture(dst.data, dst.linesize, src.data, src.linesize, f.format, size.width,
                                   size.height),
                0);
      // Built with seed 11 like src, so the in-place result must match the same reference from the
      // unchanged lines.
      Picture inPlace(f, size, 11);
      ASSERT_EQ(DeinterlacePicture(inPlace.data, inPlace.linesize, inPlace.data, inPlace.linesize, f.format,
                                   size.width, size.height),
                0);
      for (int p = 0; p < f.planes; ++p) {
        int wrong = 0, wrongInPlace = 0, padding = 0;
        for (int y = 0; y < src.height[p]; ++y) {
          for (int x = 0; x < src.width[p]; ++x) {
            const uint8_t e = Expected(src, p, x, y);
            wrong += dst.At(p, x, y) != e;
            wrongInPlace += inPlace.At(p, x, y) != e;
          }
          // Nothing past the visible width is written.
          for (int x = src.width[p]; x < dst.linesize[p]; ++x)
            padding += dst.At(p, x, y) != before[size_t(p)][size_t(y * dst.linesize[p] + x)];
        }
        EXPECT_EQ(wrong, 0) << "plane " << p;
        EXPECT_EQ(wrongInPlace, 0) << "plane " << p << " in place";
        EXPECT_EQ(padding, 0) << "plane " << p;
      }
    }
  }
}

TEST(Deinterlace, TopFieldIsKeptAndFlatPicturesStayFlat)
{
  const FormatCase& gray = Formats[6];
  Picture pic(gray, {8, 8}, 3);
  for (auto& plane : pic.planes)
    std::fill(plane.begin(), plane.end(), uint8_t(200));
  // Source and destination are the same here, as in the in-place case.
  ASSERT_EQ(DeinterlacePicture(pic.data, pic.linesize, pic.data, pic.linesize, gray.format, 8, 8), 0);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x)
      EXPECT_EQ(pic.At(0, x, y), 200);
}

TEST(Deinterlace, RefusesOtherFormatsAndSizes)
{
  struct Refusal {
    AVPixelFormat format;
    int width, height;
  };
  // Formats with other layouts or bit depths and sizes the filter does not take, zero and negative
  // included.
  const Refusal cases[] = {
      {AV_PIX_FMT_RGB24, 16, 16},      {AV_PIX_FMT_NV12, 16, 16},       {AV_PIX_FMT_YUV420P10LE, 16, 16},
      {AV_PIX_FMT_YUVA420P, 16, 16},   {AV_PIX_FMT_YUV440P, 16, 16},    {AV_PIX_FMT_NONE, 16, 16},
      {AV_PIX_FMT_YUV420P, 18, 16},    {AV_PIX_FMT_YUV420P, 16, 18},    {AV_PIX_FMT_GRAY8, 6, 8},
      {AV_PIX_FMT_YUV444P, 0, 0},      {AV_PIX_FMT_YUV411P, -4, 8},     {AV_PIX_FMT_YUV422P, 4, 2},
  };
  for (const Refusal& c : cases) {
    SCOPED_TRACE(std::to_string(int(c.format)) + " " + std::to_string(c.width) + "x" + std::to_string(c.height));
    EXPECT_FALSE(CanDeinterlace(c.format, c.width, c.height));
    // The buffer is filled with 0x33, so any write by a refused call shows.
    std::vector<uint8_t> memory(64 * 64, 0x33);
    uint8_t* data[4] = {memory.data(), memory.data() + 1024, memory.data() + 2048, nullptr};
    int linesize[4] = {32, 32, 32, 0};
    // A refused call returns AVERROR(EINVAL).
    EXPECT_EQ(DeinterlacePicture(data, linesize, data, linesize, c.format, c.width, c.height), AVERROR(EINVAL));
    EXPECT_TRUE(std::all_of(memory.begin(), memory.end(), [](uint8_t v) { return v == 0x33; }))
        << "nothing is written";
  }
}

}  // namespace
