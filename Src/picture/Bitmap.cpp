/*
 * Keeps Bitmap's pixel memory in step with its size and format: a real change reallocates zeroed
 * rows of BytesPerLine bytes each, and ScanLine finds a row's start.
 */
#include "picture/Bitmap.h"

#include "binding/Base.h"

int Bitmap::BitsPerPixel(TPixelFormat format)
{
  switch (format) {
    case pf8bit:
      return 8;
    case pf15bit:
    case pf16bit:
      return 16;
    case pf24bit:
      return 24;
    case pf32bit:
      return 32;
    default:
      return 0;
  }
}

int Bitmap::BytesPerLine(int width, int bitsPerPixel)
{
  // Bits are rounded up to a multiple of 32 before dividing; e.g. width 5 at 24 bits: 120 + 31 =
  // 151, cleared to 128, giving 16 bytes. 64-bit arithmetic keeps large widths from overflowing.
  return int(((int64_t(width) * bitsPerPixel + 31) & ~int64_t(31)) / 8);
}

void Bitmap::SetSize(int width, int height)
{
  if (width < 0 || height < 0)
    throw Exception(Format("Invalid bitmap size %dx%d", width, height));
  if (width == width_ && height == height_)
    return;
  width_ = width;
  height_ = height;
  Reallocate();
}

void Bitmap::SetPixelFormat(TPixelFormat format)
{
  if (format < pf8bit || format > pf32bit)
    throw Exception(Format("Invalid PixelFormat %d", int(format)));
  if (format == pixelFormat_)
    return;
  pixelFormat_ = format;
  Reallocate();
}

void Bitmap::Reallocate()
{
  // The new vector is zero-filled, and the swap lets the old memory go when fresh leaves scope.
  std::vector<uint8_t> fresh(size_t(BytesPerLine()) * size_t(height_));
  pixels_.swap(fresh);
}

uint8_t* Bitmap::ScanLine(int row)
{
  return const_cast<uint8_t*>(static_cast<const Bitmap*>(this)->ScanLine(row));
}

const uint8_t* Bitmap::ScanLine(int row) const
{
  // A zero-width bitmap has no row to point at.
  if (row < 0 || row >= height_ || width_ == 0)
    throw Exception("Scan line index out of range");
  return pixels_.data() + size_t(row) * size_t(BytesPerLine());
}
