// A plain in-memory bitmap the converter hands to the application: the GUI
// wraps its memory in an image without copying.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Only pf8bit to pf32bit are bitmap formats here; the other values exist so
// that a wrong ordinal can be reported as given.
enum TPixelFormat { pfDevice, pf1bit, pf4bit, pf8bit, pf15bit, pf16bit, pf24bit, pf32bit, pfCustom };

// Memory layout of a pixel, lowest byte first:
//   pf8bit  one byte, red in bits 0-2, green 3-5, blue 6-7 (no palette)
//   pf15bit 16-bit little endian, blue bits 0-4, green 5-9, red 10-14
//   pf16bit 16-bit little endian, blue bits 0-4, green 5-10, red 11-15
//   pf24bit B, G, R
//   pf32bit B, G, R, A
using TBMPPixelFormat = TPixelFormat;

// Describes a picture's pixel memory the way the windowing system's bitmap
// record did.
struct TBitmapRecord {
  int32_t bmType = 0;
  int32_t bmWidth = 0;
  int32_t bmHeight = 0;
  int32_t bmWidthBytes = 0;  // bytes from one row to the next
  uint16_t bmPlanes = 0;
  uint16_t bmBitsPixel = 0;
  void* bmBits = nullptr;  // the top row
};

// Rows top-down, each padded to a multiple of 4 bytes. A change of size or
// pixel format gives new, zeroed memory; setting the same values keeps it.
class Bitmap {
 public:
  Bitmap() = default;

  int Width() const { return width_; }
  int Height() const { return height_; }
  TPixelFormat PixelFormat() const { return pixelFormat_; }
  // Raises Exception for negative sizes.
  void SetWidth(int width) { SetSize(width, height_); }
  void SetHeight(int height) { SetSize(width_, height); }
  void SetSize(int width, int height);
  // Raises Exception("Invalid PixelFormat %d") outside pf8bit..pf32bit.
  void SetPixelFormat(TPixelFormat format);

  // 8, 16 (pf15bit too), 24 or 32.
  int BitsPerPixel() const { return BitsPerPixel(pixelFormat_); }
  static int BitsPerPixel(TPixelFormat format);
  // Row length in bytes: ((width * bits + 31) with the low five bits cleared) / 8.
  int BytesPerLine() const { return BytesPerLine(width_, BitsPerPixel()); }
  static int BytesPerLine(int width, int bitsPerPixel);

  // Row 0 is the top row; raises Exception("Scan line index out of range").
  uint8_t* ScanLine(int row);
  const uint8_t* ScanLine(int row) const;
  uint8_t* Bits() { return pixels_.data(); }
  const uint8_t* Bits() const { return pixels_.data(); }
  size_t SizeInBytes() const { return pixels_.size(); }

 private:
  void Reallocate();

  int width_ = 0;
  int height_ = 0;
  TPixelFormat pixelFormat_ = pf24bit;
  std::vector<uint8_t> pixels_;
};
