/*
 * Converts decoded pictures to a bitmap and back through an intermediate RGB picture. The bitmap
 * format picks, from FormatTable, the bit count and the swscale format, and changing it clears the
 * RGB picture and reformats the bitmap. PictureToRGB either uses the caller's picture directly,
 * when it already has that format, an even size and the bitmap's stride, or scales it into an
 * owned buffer that only grows. It then records the result's geometry in FDIB and can copy it into
 * the bitmap. RGBToBitmap and BitmapToRGB copy rows between the two, and RGBToPicture scales the
 * RGB picture into a caller picture of the same size. Failures set LastErrMsg and return false.
 */
#include "picture/FormatConverter.h"

#include <algorithm>
#include <cstring>

#include "binding/Base.h"
#include "ffmpeg/AVUtilStubs.h"
#include "ffmpeg/SwScaleStubs.h"

namespace {

struct FormatEntry {
  TBMPPixelFormat bmpFormat;
  int bitsPixel;
  AVPixelFormat avFormat;
};

// The 15- and 16-bit formats are the RGB variants: with blue in the low bits
// their memory matches the bitmap's layout.
constexpr FormatEntry FormatTable[] = {
    {pf8bit, 8, AV_PIX_FMT_BGR8},          {pf15bit, 16, AV_PIX_FMT_RGB555LE},
    {pf16bit, 16, AV_PIX_FMT_RGB565LE},    {pf24bit, 24, AV_PIX_FMT_BGR24},
    {pf32bit, 32, AV_PIX_FMT_BGRA},
};

// A linear search; any format missing from the table raises.
const FormatEntry& EntryOf(TBMPPixelFormat format)
{
  for (const auto& entry : FormatTable)
    if (entry.bmpFormat == format)
      return entry;
  throw Exception(Format("Invalid PixelFormat %d", int(format)));
}

// Copies rows from one top-down picture to another, never more bytes per row
// than either holds.
void CopyRows(const uint8_t* from, int fromLine, uint8_t* to, int toLine, int rows)
{
  // Only the shorter stride is copied, so neither row overruns, and padding past it is left as it
  // was; a negative stride copies nothing.
  const size_t count = size_t(std::max(0, std::min(fromLine, toLine)));
  for (int k = 0; k < rows; ++k)
    std::memcpy(to + size_t(k) * toLine, from + size_t(k) * fromLine, count);
}

}  // namespace

TFormatConverter::TFormatConverter() : FBitmap(new ::Bitmap)
{
  // Sets the pf24bit default through the same path as a later change, so the bitmap's format and
  // FDIB start consistent.
  ApplyPixelFormat();
}

TFormatConverter::~TFormatConverter() = default;

void TFormatConverter::ApplyPixelFormat()
{
  // The old RGB picture had another layout, so RGBPictureRef stays null until the next
  // PictureToRGB.
  FDIB = TBitmapRecord{};
  FRGBPicture = TAVPicture{};
  FRGBPictureRef = nullptr;
  const FormatEntry& entry = EntryOf(FBMPPixFmt);
  // pf15bit's entry holds 16, so BitsPixel reads 16 after SetBitsPixel(15), and a second
  // SetBitsPixel(15) applies the format again.
  FBitsPixel = entry.bitsPixel;
  FAVPixFmt = entry.avFormat;
  FBitmap->SetPixelFormat(FBMPPixFmt);
}

void TFormatConverter::SetBitsPixel(int value)
{
  if (value == FBitsPixel)
    return;
  TBMPPixelFormat format;
  switch (value) {
    case 8:
      format = pf8bit;
      break;
    case 15:
      format = pf15bit;
      break;
    case 16:
      format = pf16bit;
      break;
    case 24:
      format = pf24bit;
      break;
    case 32:
      format = pf32bit;
      break;
    default:
      throw Exception(Format("Invalid BitsPixel %d", value));
  }
  FBMPPixFmt = format;
  ApplyPixelFormat();
}

void TFormatConverter::SetBMPPixFmt(TBMPPixelFormat value)
{
  if (value == FBMPPixFmt)
    return;
  if (value < pf8bit || value > pf32bit)
    throw Exception(Format("Invalid PixelFormat %d", int(value)));
  FBMPPixFmt = value;
  ApplyPixelFormat();
}

bool TFormatConverter::PictureToRGB(TAVPicture* picture, AVPixelFormat pixFmt, int width,
                                    int height, bool toBitmap)
{
  Require(picture != nullptr, "PictureToRGB needs a picture");
  // Non-positive sizes are refused with the same message as a failed scaler context.
  if (width <= 0 || height <= 0) {
    FRGBPictureRef = nullptr;
    FLastErrMsg = "Cannot initialize the toRGB conversion context";
    return false;
  }
  // The bitmap is resized even when a later step fails; the same size keeps its memory.
  FBitmap->SetSize(width, height);

  // Direct use needs rows laid out like the bitmap's: e.g. 640 wide at 24 bits needs a linesize of
  // exactly 1920.
  if (pixFmt == FAVPixFmt && width % 2 == 0 && height % 2 == 0 &&
      picture->linesize[0] == ::Bitmap::BytesPerLine(width, FBitsPixel)) {
    FRGBPictureRef = picture;
  } else {
    // swscale's SIMD converters to packed RGB leave the last width % 8 pixels
    // of a row unwritten unless the row has room for a multiple of 8 pixels.
    const int rowPixels = int((int64_t(width) + 7) & ~int64_t(7));
    const int size = av::av_image_get_buffer_size(FAVPixFmt, rowPixels, height, 1);
    // swscale aborts the process on a format it does not know.
    if (size < 0 || !av::sws_isSupportedInput(pixFmt)) {
      FRGBPictureRef = nullptr;
      FLastErrMsg = "Cannot initialize the toRGB conversion context";
      return false;
    }
    // The same converters write up to 8 pixels past the last row: one spare
    // row and some slack keep that inside the buffer.
    const int bufferSize = size + size / height + 64;
    // The buffer only grows; its old content need not survive.
    if (!FRGBBuffer || FRGBBufSize < bufferSize) {
      // The old buffer is freed first, and FRGBBufSize stays 0 if allocation fails, so the next
      // call tries again.
      FRGBBuffer.reset();
      FRGBBufSize = 0;
      FRGBBuffer.reset(static_cast<uint8_t*>(av::av_malloc(bufferSize)));
      if (!FRGBBuffer) {
        FRGBPictureRef = nullptr;
        FLastErrMsg = Format("Cannot allocate %d bytes for the RGB picture", bufferSize);
        return false;
      }
      FRGBBufSize = bufferSize;
    }
    FRGBPicture = TAVPicture{};
    // With alignment 1 the linesize is rowPixels times the pixel size, which may differ from the
    // bitmap's row length; CopyRows copies the shorter.
    av::av_image_fill_arrays(FRGBPicture.data, FRGBPicture.linesize, FRGBBuffer.get(), FAVPixFmt,
                             rowPixels, height, 1);

    // release hands the old context to sws_getCachedContext, which returns it when the parameters
    // match or frees it and makes a new one; reset takes ownership of the result. The scaler
    // writes width columns; the extra row pixels are only room.
    FtoRGB_convert_ctx.reset(av::sws_getCachedContext(FtoRGB_convert_ctx.release(), width,
                                                      height, pixFmt, width, height, FAVPixFmt,
                                                      SWS_BICUBIC, nullptr, nullptr, nullptr));
    if (!FtoRGB_convert_ctx) {
      FRGBPictureRef = nullptr;
      FLastErrMsg = "Cannot initialize the toRGB conversion context";
      return false;
    }
    const int rows = av::sws_scale(FtoRGB_convert_ctx.get(), picture->data, picture->linesize, 0,
                                   height, FRGBPicture.data, FRGBPicture.linesize);
    if (rows < 0) {
      FRGBPictureRef = nullptr;
      FLastErrMsg = Format("Cannot convert the picture to RGB (error %d)", rows);
      return false;
    }
    FRGBPictureRef = &FRGBPicture;
  }

  // FDIB describes whichever picture is in use, with its real stride.
  FDIB.bmType = 0;
  FDIB.bmWidth = width;
  FDIB.bmHeight = height;
  FDIB.bmWidthBytes = FRGBPictureRef->linesize[0];
  FDIB.bmPlanes = 1;
  FDIB.bmBitsPixel = uint16_t(FBitsPixel);
  FDIB.bmBits = FRGBPictureRef->data[0];

  // With toBitmap the result is RGBToBitmap's, so false can come back while RGBPictureRef is
  // already set.
  if (toBitmap)
    return RGBToBitmap();
  return true;
}

bool TFormatConverter::BitmapMatchesRGB()
{
  // The bitmap can be resized or reformatted through Bitmap() between calls, and a mismatch
  // refuses the copy.
  if (FBitmap->Width() == FDIB.bmWidth && FBitmap->Height() == FDIB.bmHeight &&
      FBitmap->PixelFormat() == FBMPPixFmt)
    return true;
  FLastErrMsg = Format("The bitmap is %dx%d, %d bits, but the picture is %dx%d, %d bits",
                       FBitmap->Width(), FBitmap->Height(), FBitmap->BitsPerPixel(),
                       FDIB.bmWidth, FDIB.bmHeight, FBitsPixel);
  return false;
}

bool TFormatConverter::RGBToBitmap()
{
  Require(FRGBPictureRef != nullptr, "RGBToBitmap needs an RGB picture");
  if (!BitmapMatchesRGB())
    return false;
  // ScanLine raises on an empty bitmap; above zero height, rows follow one another at
  // BytesPerLine, so row 0 addresses them all.
  if (FBitmap->Height() > 0)
    CopyRows(FRGBPictureRef->data[0], FRGBPictureRef->linesize[0], FBitmap->ScanLine(0),
             FBitmap->BytesPerLine(), FBitmap->Height());
  return true;
}

bool TFormatConverter::BitmapToRGB()
{
  Require(FRGBPictureRef != nullptr, "BitmapToRGB needs an RGB picture");
  if (!BitmapMatchesRGB())
    return false;
  if (FBitmap->Height() > 0)
    CopyRows(FBitmap->ScanLine(0), FBitmap->BytesPerLine(), FRGBPictureRef->data[0],
             FRGBPictureRef->linesize[0], FBitmap->Height());
  return true;
}

bool TFormatConverter::RGBToPicture(TAVPicture* picture, AVPixelFormat pixFmt, int width,
                                    int height)
{
  Require(FRGBPictureRef != nullptr, "RGBToPicture needs an RGB picture");
  Require(picture != nullptr, "RGBToPicture needs a picture");
  // A larger size would read past the end of the RGB picture.
  if (width != FDIB.bmWidth || height != FDIB.bmHeight) {
    FLastErrMsg = Format("The RGB picture is %dx%d, not %dx%d", FDIB.bmWidth, FDIB.bmHeight,
                         width, height);
    return false;
  }
  // swscale aborts the process on a format it does not know.
  if (!av::sws_isSupportedOutput(pixFmt)) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  // The source is the RGB picture in FAVPixFmt; the caller's picture receives pixFmt at the same
  // size.
  FfromRGB_convert_ctx.reset(av::sws_getCachedContext(FfromRGB_convert_ctx.release(), width,
                                                      height, FAVPixFmt, width, height, pixFmt,
                                                      SWS_BICUBIC, nullptr, nullptr, nullptr));
  if (!FfromRGB_convert_ctx) {
    FLastErrMsg = "Cannot initialize the fromRGB conversion context";
    return false;
  }
  const int rows = av::sws_scale(FfromRGB_convert_ctx.get(), FRGBPictureRef->data,
                                 FRGBPictureRef->linesize, 0, height, picture->data,
                                 picture->linesize);
  if (rows < 0) {
    FLastErrMsg = Format("Cannot convert the RGB picture back (error %d)", rows);
    return false;
  }
  return true;
}
