/*
 * Tests a bitmap class and a converter that turns a decoded picture into an RGB bitmap of a chosen
 * pixel layout, then writes bitmap edits back into a frame. Inputs are either hand-filled
 * BGR24/RGB24 buffers or a red-over-blue YUV 4:2:0 frame made with the ffmpeg tool in a temporary
 * directory. Results are checked by decoding bitmap pixels per layout. The converter needs
 * PictureToRGB first; it fills an RGB picture (the caller's own when its layout already fits) and
 * the bitmap. BitmapToRGB then copies edits back, and RGBToPicture converts into a frame. Changing
 * the pixel format drops the RGB picture.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "binding/Base.h"
#include "ffmpeg/AVUtilStubs.h"
#include "picture/Bitmap.h"
#include "picture/FormatConverter.h"
#include "support/TestSupport.h"

using testing_support::MakeMedia;
using testing_support::TempDir;

namespace {

// Components are scaled to 0..255 whatever the width of the packed field they came from.
struct Rgb {
  int r, g, b;
};

// Reads one pixel of a bitmap row in the documented memory layouts.
Rgb PixelAt(const uint8_t* row, int x, TBMPPixelFormat format)
{
  // Decodes each layout at its bit positions. 8 bits holds red in bits 0-2, green in 3-5 and blue
  // in 6-7, so v=7 gives 255,0,0. 15 bits is little-endian 5-5-5 with red in bits 10-14, so 0x7C00
  // gives red 255. 16 bits is 5-6-5. 24 and 32 bits store B,G,R, and the fourth byte of 32 bits is
  // not read.
  switch (format) {
    case pf8bit: {
      const int v = row[x];
      return {(v & 7) * 255 / 7, ((v >> 3) & 7) * 255 / 7, (v >> 6) * 255 / 3};
    }
    case pf15bit: {
      const int v = row[2 * x] | row[2 * x + 1] << 8;
      return {((v >> 10) & 31) * 255 / 31, ((v >> 5) & 31) * 255 / 31, (v & 31) * 255 / 31};
    }
    case pf16bit: {
      const int v = row[2 * x] | row[2 * x + 1] << 8;
      return {((v >> 11) & 31) * 255 / 31, ((v >> 5) & 63) * 255 / 63, (v & 31) * 255 / 31};
    }
    case pf24bit:
      return {row[3 * x + 2], row[3 * x + 1], row[3 * x]};
    case pf32bit:
      return {row[4 * x + 2], row[4 * x + 1], row[4 * x]};
    default:
      // Zeros make IsRed and IsBlue fail too, so one unknown format yields several failures rather
      // than a false pass.
      ADD_FAILURE() << "no bitmap format " << format;
      return {};
  }
}

// Loose thresholds absorb YUV rounding and quantization; in 8 bits blue has only four levels, and
// full blue 3*255/3 still reaches 255.
bool IsRed(Rgb c) { return c.r > 200 && c.g < 60 && c.b < 60; }
bool IsBlue(Rgb c) { return c.b > 200 && c.r < 60 && c.g < 60; }

// A YUV 4:2:0 picture made by the ffmpeg tool: red upper half, blue lower half.
class YuvPicture {
 public:
  // If MakeMedia fails, bytes stays empty and picture keeps null planes. Every test checks
  // bytes.empty() before use. Each colour source is half the height, and vstack puts red above
  // blue.
  YuvPicture(const TempDir& dir, int width, int height) : width(width), height(height)
  {
    const std::string file = dir.File(Format("redblue%dx%d.yuv", width, height));
    const std::string half = Format("s=%dx%d:d=0.1", width, height / 2);
    if (!MakeMedia("-f lavfi -i color=c=red:" + half + " -f lavfi -i color=c=blue:" + half +
                       " -filter_complex vstack,format=yuv420p -frames:v 1 -f rawvideo",
                   file))
      return;
    std::ifstream in(file, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // With alignment 1 the planes are packed tightly. For 162x120 that is 19440 luma bytes plus
    // two 81x60 chroma planes, 29160 in all.
    EXPECT_EQ(int(bytes.size()),
              av::av_image_get_buffer_size(AV_PIX_FMT_YUV420P, width, height, 1));
    // The libraries' SIMD code may read a little past the last row, as decoders allow.
    bytes.resize(bytes.size() + 64);
    // With alignment 1 the line sizes equal the plane widths, for example 162, 81 and 81.
    av::av_image_fill_arrays(picture.data, picture.linesize, bytes.data(), AV_PIX_FMT_YUV420P,
                             width, height, 1);
  }

  // Y, U and V at a pixel.
  std::vector<int> YuvAt(int x, int y) const
  {
    // Chroma is subsampled 2x2, so one U and V sample covers the pixels at x/2, y/2.
    return {picture.data[0][y * picture.linesize[0] + x],
            picture.data[1][y / 2 * picture.linesize[1] + x / 2],
            picture.data[2][y / 2 * picture.linesize[2] + x / 2]};
  }

  int width, height;
  std::vector<uint8_t> bytes;
  // Value-initialised so the plane pointers are null when the frame could not be made.
  TAVPicture picture{};
};

class FormatConverterTest : public ::testing::Test {
 protected:
  // A failed ASSERT in SetUp ends the test before its body runs.
  void SetUp() override { ASSERT_TRUE(testing_support::LoadMediaLibraries()); }
  TempDir dir;
};

// Bytes per line is width times bytes per pixel rounded up to a multiple of 4. For example 161
// gives 164 at 8 bits, 161*2=322 gives 324, 161*3=483 gives 484 and 162*3=486 gives 488. Row 0
// starting at Bits() shows the rows run top-down.
TEST(BitmapTest, RowsAreTopDownAndPaddedToFourBytes)
{
  const struct {
    int width;
    TPixelFormat format;
    int bytesPerLine;
  } cases[] = {{161, pf8bit, 164},  {162, pf15bit, 324}, {161, pf16bit, 324},
               {161, pf24bit, 484}, {162, pf24bit, 488}, {3, pf32bit, 12}};
  for (const auto& c : cases) {
    Bitmap bitmap;
    bitmap.SetPixelFormat(c.format);
    bitmap.SetSize(c.width, 5);
    EXPECT_EQ(bitmap.BytesPerLine(), c.bytesPerLine) << c.width << " " << c.format;
    EXPECT_EQ(bitmap.SizeInBytes(), size_t(c.bytesPerLine) * 5);
    EXPECT_EQ(bitmap.ScanLine(0), bitmap.Bits());
    EXPECT_EQ(bitmap.ScanLine(4) - bitmap.ScanLine(3), c.bytesPerLine);
  }
}

// Rows outside 0..height-1 and negative sizes throw. A rejected pixel format names its enum value
// in the message and leaves the format (default pf24bit) and the size unchanged.
TEST(BitmapTest, RefusesWhatItCannotHold)
{
  Bitmap bitmap;
  bitmap.SetSize(4, 2);
  EXPECT_THROW(bitmap.ScanLine(2), Exception);
  EXPECT_THROW(bitmap.ScanLine(-1), Exception);
  EXPECT_THROW(bitmap.SetSize(-1, 2), Exception);
  try {
    bitmap.SetPixelFormat(pf4bit);
    ADD_FAILURE() << "pf4bit taken";
  } catch (const Exception& e) {
    EXPECT_STREQ(e.what(), "Invalid PixelFormat 2");
  }
  EXPECT_EQ(bitmap.PixelFormat(), pf24bit);
  EXPECT_EQ(bitmap.Width(), 4);
}

// Same size and same format keep the pixels. A real format change gives fresh storage, read back
// as zero.
TEST(BitmapTest, KeepsItsPixelsUntilSizeOrFormatChange)
{
  Bitmap bitmap;
  bitmap.SetSize(4, 2);
  bitmap.ScanLine(1)[0] = 7;
  bitmap.SetSize(4, 2);
  bitmap.SetPixelFormat(pf24bit);
  EXPECT_EQ(bitmap.ScanLine(1)[0], 7);
  bitmap.SetPixelFormat(pf32bit);
  EXPECT_EQ(bitmap.ScanLine(1)[0], 0);
}

// Starts at 24 bits with no RGB picture. 15 and 16 bits share a readback of 16. Setting 16 keeps
// pf15bit when that is current, but selects pf16bit after 24. The bitmap's format follows each
// change.
TEST_F(FormatConverterTest, PixelFormatProperties)
{
  TFormatConverter converter;
  EXPECT_EQ(converter.BitsPixel(), 24);
  EXPECT_EQ(converter.BMPPixFmt(), pf24bit);
  EXPECT_EQ(converter.RGBPictureRef(), nullptr);
  EXPECT_EQ(converter.Bitmap().PixelFormat(), pf24bit);

  const struct {
    int bits;
    TBMPPixelFormat format;
    int readBack;
  } cases[] = {{8, pf8bit, 8}, {15, pf15bit, 16}, {16, pf15bit, 16},  // 16 is already selected
               {16, pf15bit, 16}, {24, pf24bit, 24}, {16, pf16bit, 16}, {32, pf32bit, 32}};
  for (const auto& c : cases) {
    converter.SetBitsPixel(c.bits);
    EXPECT_EQ(converter.BMPPixFmt(), c.format) << c.bits;
    EXPECT_EQ(converter.BitsPixel(), c.readBack) << c.bits;
    EXPECT_EQ(converter.Bitmap().PixelFormat(), c.format) << c.bits;
  }

  // pf15bit reports 16 bits. Invalid bit counts and formats throw with the value in the message
  // and leave pf15bit selected, as checked at the end.
  converter.SetBMPPixFmt(pf15bit);
  EXPECT_EQ(converter.BitsPixel(), 16);
  for (int bad : {0, 1, 12, 48}) {
    try {
      converter.SetBitsPixel(bad);
      ADD_FAILURE() << bad << " taken";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), Format("Invalid BitsPixel %d", bad));
    }
  }
  for (TBMPPixelFormat bad : {pfDevice, pf1bit, pf4bit, pfCustom}) {
    try {
      converter.SetBMPPixFmt(bad);
      ADD_FAILURE() << bad << " taken";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()), Format("Invalid PixelFormat %d", int(bad)));
    }
  }
  EXPECT_EQ(converter.BMPPixFmt(), pf15bit);
}

// The caller's picture is used as is only for BGR24 with even width and height and a line size of
// width*3 rounded up to 4. The 161-wide case already has that 484-byte line, so odd width alone
// disqualifies it; 486 and 512 do not match 488 and 480.
TEST_F(FormatConverterTest, UsesAPictureInTheBitmapLayoutDirectly)
{
  const struct {
    const char* what;
    AVPixelFormat format;
    int width, height, linesize;
    bool direct;
  } cases[] = {
      {"padded rows", AV_PIX_FMT_BGR24, 160, 120, 480, true},
      {"rows padded to 4", AV_PIX_FMT_BGR24, 162, 120, 488, true},
      {"unpadded rows", AV_PIX_FMT_BGR24, 162, 120, 486, false},
      {"wider rows", AV_PIX_FMT_BGR24, 160, 120, 512, false},
      {"odd width", AV_PIX_FMT_BGR24, 161, 120, 484, false},
      {"odd height", AV_PIX_FMT_BGR24, 160, 121, 480, false},
      {"other format", AV_PIX_FMT_RGB24, 160, 120, 480, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The 64 spare bytes mirror decoder frames, since conversion code may read past the last row.
    std::vector<uint8_t> pixels(size_t(c.linesize) * c.height + 64);  // padded like a frame
    for (int y = 0; y < c.height; ++y)
      for (int x = 0; x < c.width * 3; ++x)
        pixels[size_t(y) * c.linesize + x] = uint8_t(x * 7 + y * 3);
    TAVPicture picture{};
    picture.data[0] = pixels.data();
    picture.linesize[0] = c.linesize;

    TFormatConverter converter;
    ASSERT_TRUE(converter.PictureToRGB(&picture, c.format, c.width, c.height, true))
        << converter.LastErrMsg();
    TAVPicture* used = c.direct ? &picture : converter.RGBPicture();
    EXPECT_EQ(converter.RGBPictureRef(), used);
    // The DIB record always describes whichever picture is in use: line size as width bytes, first
    // plane as bits.
    const TBitmapRecord* dib = converter.DIB();
    EXPECT_EQ(dib->bmType, 0);
    EXPECT_EQ(dib->bmWidth, c.width);
    EXPECT_EQ(dib->bmHeight, c.height);
    EXPECT_EQ(dib->bmWidthBytes, used->linesize[0]);
    EXPECT_EQ(dib->bmPlanes, 1);
    EXPECT_EQ(dib->bmBitsPixel, 24);
    EXPECT_EQ(dib->bmBits, used->data[0]);

    // Same content in the bitmap either way (channels swapped for RGB24).
    const Bitmap& bitmap = converter.Bitmap();
    ASSERT_EQ(bitmap.Width(), c.width);
    ASSERT_EQ(bitmap.Height(), c.height);
    for (int y : {0, c.height - 1})
      for (int x : {0, 1, c.width - 1}) {
        const uint8_t* source = &pixels[size_t(y) * c.linesize + 3 * x];
        const uint8_t* shown = bitmap.ScanLine(y) + 3 * x;
        // RGB24 is converted, with red and blue exchanged to reach the bitmap's B,G,R byte order.
        const bool swap = c.format == AV_PIX_FMT_RGB24;
        EXPECT_EQ(shown[0], source[swap ? 2 : 0]) << x << "," << y;
        EXPECT_EQ(shown[1], source[1]) << x << "," << y;
        EXPECT_EQ(shown[2], source[swap ? 0 : 2]) << x << "," << y;
      }
  }
}

TEST_F(FormatConverterTest, RedTopBlueBottomInEveryBitmapFormat)
{
  // A YUV source is never used directly, so every layout goes through the converter's own picture.
  // Columns 0, 81 and 161 cover both edges and the middle.
  YuvPicture yuv(dir, 162, 120);
  ASSERT_FALSE(yuv.bytes.empty());
  TFormatConverter converter;
  for (TBMPPixelFormat format : {pf8bit, pf15bit, pf16bit, pf24bit, pf32bit}) {
    SCOPED_TRACE(format);
    converter.SetBMPPixFmt(format);
    ASSERT_TRUE(converter.PictureToRGB(&yuv.picture, AV_PIX_FMT_YUV420P, 162, 120, true))
        << converter.LastErrMsg();
    EXPECT_EQ(converter.RGBPictureRef(), converter.RGBPicture());
    EXPECT_EQ(converter.DIB()->bmBitsPixel, Bitmap::BitsPerPixel(format));
    EXPECT_EQ(converter.DIB()->bmWidthBytes, converter.RGBPicture()->linesize[0]);
    EXPECT_EQ(converter.RGBPicture()->data[1], nullptr);  // 8 bits too: no palette plane
    const Bitmap& bitmap = converter.Bitmap();
    ASSERT_EQ(bitmap.PixelFormat(), format);
    for (int x : {0, 81, 161}) {
      const Rgb top = PixelAt(bitmap.ScanLine(0), x, format);
      // Row 119 is the last row; the blue half starts at row 60.
      const Rgb bottom = PixelAt(bitmap.ScanLine(119), x, format);
      EXPECT_TRUE(IsRed(top)) << x << ": " << top.r << " " << top.g << " " << top.b;
      EXPECT_TRUE(IsBlue(bottom)) << x << ": " << bottom.r << " " << bottom.g << " " << bottom.b;
    }
  }
}

// After 162x120 (486 bytes per line), an 80x60 conversion fits and keeps the buffer with 80*3=240
// bytes per line. 320x240 needs 960 per line and gets a larger buffer.
TEST_F(FormatConverterTest, ReusesTheBufferAndGrowsItWhenNeeded)
{
  YuvPicture small(dir, 162, 120);
  YuvPicture large(dir, 320, 240);
  ASSERT_FALSE(small.bytes.empty());
  ASSERT_FALSE(large.bytes.empty());
  TFormatConverter converter;
  ASSERT_TRUE(converter.PictureToRGB(&small.picture, AV_PIX_FMT_YUV420P, 162, 120, false));
  uint8_t* buffer = converter.RGBPicture()->data[0];
  ASSERT_NE(buffer, nullptr);
  // Equal and smaller sizes keep the buffer.
  ASSERT_TRUE(converter.PictureToRGB(&small.picture, AV_PIX_FMT_YUV420P, 162, 120, false));
  EXPECT_EQ(converter.RGBPicture()->data[0], buffer);
  ASSERT_TRUE(converter.PictureToRGB(&small.picture, AV_PIX_FMT_YUV420P, 80, 60, true));
  EXPECT_EQ(converter.RGBPicture()->data[0], buffer);
  EXPECT_EQ(converter.RGBPicture()->linesize[0], 240);
  EXPECT_EQ(converter.Bitmap().Width(), 80);
  // A larger picture is converted whole into a grown buffer.
  ASSERT_TRUE(converter.PictureToRGB(&large.picture, AV_PIX_FMT_YUV420P, 320, 240, true));
  EXPECT_EQ(converter.RGBPicture()->linesize[0], 960);
  EXPECT_TRUE(IsRed(PixelAt(converter.Bitmap().ScanLine(0), 319, pf24bit)));
  EXPECT_TRUE(IsBlue(PixelAt(converter.Bitmap().ScanLine(239), 319, pf24bit)));
  // A change of pixel format forgets the picture but keeps the buffer.
  converter.SetBitsPixel(32);
  EXPECT_EQ(converter.RGBPictureRef(), nullptr);
  EXPECT_EQ(converter.DIB()->bmBits, nullptr);
  ASSERT_TRUE(converter.PictureToRGB(&small.picture, AV_PIX_FMT_YUV420P, 162, 120, true));
  EXPECT_TRUE(IsBlue(PixelAt(converter.Bitmap().ScanLine(119), 161, pf32bit)));
}

// Paints a square into the bitmap, the way an application's hook would.
void PaintGreen(Bitmap& bitmap, int left, int top, int size)
{
  const int bytes = bitmap.BitsPerPixel() / 8;
  for (int y = top; y < top + size; ++y)
    for (int x = left; x < left + size; ++x) {
      uint8_t* p = bitmap.ScanLine(y) + x * bytes;
      p[0] = 0;
      p[1] = 255;
      p[2] = 0;
    }
}

// Covers the full path: convert to RGB, paint, copy the bitmap back with BitmapToRGB, then convert
// in place into the YUV frame. The sample at 40,24 lies in the 32..47 by 16..31 square. Its chroma
// sample covers pixels 40-41 and 24-25, all green, so U and V are pure.
TEST_F(FormatConverterTest, HookRoundTripWritesTheChangeBackIntoTheFrame)
{
  for (int bits : {24, 32}) {
    SCOPED_TRACE(bits);
    YuvPicture yuv(dir, 162, 120);
    ASSERT_FALSE(yuv.bytes.empty());
    // Captured first because RGBToPicture overwrites this same frame.
    const std::vector<int> redYuv = yuv.YuvAt(100, 20);
    const std::vector<int> blueYuv = yuv.YuvAt(100, 100);

    TFormatConverter converter;
    converter.SetBitsPixel(bits);
    ASSERT_TRUE(converter.PictureToRGB(&yuv.picture, AV_PIX_FMT_YUV420P, 162, 120, true));
    PaintGreen(converter.Bitmap(), 32, 16, 16);
    ASSERT_TRUE(converter.BitmapToRGB()) << converter.LastErrMsg();
    ASSERT_EQ(converter.RGBPictureRef(), converter.RGBPicture());
    ASSERT_TRUE(converter.RGBToPicture(&yuv.picture, AV_PIX_FMT_YUV420P, 162, 120))
        << converter.LastErrMsg();

    // Green in limited-range BT.601 is about Y 145, U 54, V 34.
    const std::vector<int> green = yuv.YuvAt(40, 24);
    EXPECT_NEAR(green[0], 145, 12);
    EXPECT_NEAR(green[1], 54, 12);
    EXPECT_NEAR(green[2], 34, 12);
    const std::vector<int> stillRed = yuv.YuvAt(100, 20);
    const std::vector<int> stillBlue = yuv.YuvAt(100, 100);
    for (int i = 0; i < 3; ++i) {
      EXPECT_NEAR(stillRed[i], redYuv[i], 3);
      EXPECT_NEAR(stillBlue[i], blueYuv[i], 3);
    }
  }
}

// The bitmap is bound to the caller's BGR24 buffer here, so painting and BitmapToRGB change pixels
// directly. The square spans 150..159 by 110..119, so the green byte of pixel 159,119 is set while
// row 109 stays 0.
TEST_F(FormatConverterTest, DirectUseWritesTheBitmapIntoTheCallersPicture)
{
  std::vector<uint8_t> pixels(480 * 120, 0);
  TAVPicture picture{};
  picture.data[0] = pixels.data();
  picture.linesize[0] = 480;
  TFormatConverter converter;
  ASSERT_TRUE(converter.PictureToRGB(&picture, AV_PIX_FMT_BGR24, 160, 120, true));
  ASSERT_EQ(converter.RGBPictureRef(), &picture);
  PaintGreen(converter.Bitmap(), 150, 110, 10);
  ASSERT_TRUE(converter.BitmapToRGB());
  EXPECT_EQ(pixels[119 * 480 + 159 * 3 + 1], 255);
  EXPECT_EQ(pixels[109 * 480 + 159 * 3 + 1], 0);
}

// The bitmap is altered after conversion. BitmapToRGB and RGBToBitmap then refuse, and the RGB
// picture is kept. pf16bit has the same 16 bits as pf15bit yet is refused, so the format itself is
// compared, not only the bit count.
TEST_F(FormatConverterTest, RefusesABitmapThatChangedSizeOrFormat)
{
  YuvPicture yuv(dir, 162, 120);
  ASSERT_FALSE(yuv.bytes.empty());
  const struct {
    const char* what;
    int width, height;
    TBMPPixelFormat format;
  } cases[] = {{"taller", 162, 121, pf15bit},
               {"narrower", 100, 120, pf15bit},
               {"other format, same bits", 162, 120, pf16bit}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TFormatConverter converter;
    converter.SetBitsPixel(15);
    ASSERT_TRUE(converter.PictureToRGB(&yuv.picture, AV_PIX_FMT_YUV420P, 162, 120, true));
    converter.Bitmap().SetPixelFormat(c.format);
    converter.Bitmap().SetSize(c.width, c.height);
    EXPECT_FALSE(converter.BitmapToRGB());
    EXPECT_EQ(converter.LastErrMsg(),
              Format("The bitmap is %dx%d, 16 bits, but the picture is 162x120, 16 bits", c.width,
                     c.height));
    EXPECT_FALSE(converter.RGBToBitmap());
    EXPECT_EQ(converter.RGBPictureRef(), converter.RGBPicture());
  }
}

// Each converter first succeeds, so the nullptr afterwards shows that a failed PictureToRGB drops
// the RGB picture. Zero and negative sizes are reported like bad formats.
TEST_F(FormatConverterTest, FailuresReportedAsFalseWithTheReason)
{
  YuvPicture yuv(dir, 162, 120);
  ASSERT_FALSE(yuv.bytes.empty());
  const struct {
    const char* what;
    AVPixelFormat format;
    int width, height;
  } cases[] = {{"zero width", AV_PIX_FMT_YUV420P, 0, 120},
               {"zero height", AV_PIX_FMT_YUV420P, 162, 0},
               {"negative width", AV_PIX_FMT_YUV420P, -2, 120},
               {"no format", AV_PIX_FMT_NONE, 162, 120},
               {"unknown format", AVPixelFormat(9999), 162, 120}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TFormatConverter converter;
    ASSERT_TRUE(converter.PictureToRGB(&yuv.picture, AV_PIX_FMT_YUV420P, 162, 120, false));
    EXPECT_FALSE(converter.PictureToRGB(&yuv.picture, c.format, c.width, c.height, true));
    EXPECT_EQ(converter.LastErrMsg(), "Cannot initialize the toRGB conversion context");
    EXPECT_EQ(converter.RGBPictureRef(), nullptr);
  }

  TFormatConverter converter;
  ASSERT_TRUE(converter.PictureToRGB(&yuv.picture, AV_PIX_FMT_YUV420P, 162, 120, false));
  // PAL8 is read by swscale but never written.
  for (AVPixelFormat format : {AV_PIX_FMT_NONE, AV_PIX_FMT_PAL8, AVPixelFormat(9999)}) {
    EXPECT_FALSE(converter.RGBToPicture(&yuv.picture, format, 162, 120)) << format;
    EXPECT_EQ(converter.LastErrMsg(), "Cannot initialize the fromRGB conversion context");
    EXPECT_EQ(converter.RGBPictureRef(), converter.RGBPicture());
  }
  // A larger frame than the RGB picture would be read past its end.
  EXPECT_FALSE(converter.RGBToPicture(&yuv.picture, AV_PIX_FMT_YUV420P, 162, 122));
  EXPECT_EQ(converter.LastErrMsg(), "The RGB picture is 162x120, not 162x122");
}

TEST_F(FormatConverterTest, FailedBufferAllocationIsReported)
{
  YuvPicture yuv(dir, 162, 120);
  ASSERT_FALSE(yuv.bytes.empty());
  TFormatConverter converter;
  // Caps allocations at 1024 bytes, far below the 162*3*120 the RGB picture needs. The cap is
  // lifted right after the call so later allocations run unlimited.
  av::av_max_alloc(1024);
  const bool converted = converter.PictureToRGB(&yuv.picture, AV_PIX_FMT_YUV420P, 162, 120, true);
  av::av_max_alloc(INT_MAX);
  EXPECT_FALSE(converted);
  EXPECT_THAT(converter.LastErrMsg(),
              ::testing::MatchesRegex("Cannot allocate [0-9]+ bytes for the RGB picture"));
  EXPECT_EQ(converter.RGBPictureRef(), nullptr);
  // It recovers once memory is there.
  EXPECT_TRUE(converter.PictureToRGB(&yuv.picture, AV_PIX_FMT_YUV420P, 162, 120, true));
}

// Without a converted picture, each copy method throws EAssertionFailed rather than returning
// false. Changing to 8 bits drops the picture, so BitmapToRGB throws again.
TEST_F(FormatConverterTest, CopiesNeedAnRGBPicture)
{
  YuvPicture yuv(dir, 162, 120);
  ASSERT_FALSE(yuv.bytes.empty());
  TFormatConverter converter;
  EXPECT_THROW(converter.RGBToBitmap(), EAssertionFailed);
  EXPECT_THROW(converter.BitmapToRGB(), EAssertionFailed);
  EXPECT_THROW(converter.RGBToPicture(&yuv.picture, AV_PIX_FMT_YUV420P, 162, 120),
               EAssertionFailed);
  ASSERT_TRUE(converter.PictureToRGB(&yuv.picture, AV_PIX_FMT_YUV420P, 162, 120, false));
  converter.SetBitsPixel(8);
  EXPECT_THROW(converter.BitmapToRGB(), EAssertionFailed);
}

}  // namespace
