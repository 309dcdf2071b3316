// Decoded pictures of any pixel format to an RGB picture and a bitmap, and a
// changed bitmap back into the picture, over cached scalers.
#pragma once

#include <memory>
#include <string>

#include "ffmpeg/FFmpegApi.h"
#include "ffmpeg/Owners.h"
#include "picture/Bitmap.h"
#include "picture/Picture.h"

class TFormatConverter {
 public:
  TFormatConverter();
  ~TFormatConverter();
  TFormatConverter(const TFormatConverter&) = delete;
  TFormatConverter& operator=(const TFormatConverter&) = delete;

  int BitsPixel() const { return FBitsPixel; }
  // 8, 15, 16, 24 or 32; raises Exception("Invalid BitsPixel %d") otherwise.
  void SetBitsPixel(int value);
  TBMPPixelFormat BMPPixFmt() const { return FBMPPixFmt; }
  // pf8bit..pf32bit; raises Exception("Invalid PixelFormat %d") otherwise.
  void SetBMPPixFmt(TBMPPixelFormat value);
  ::Bitmap& Bitmap() { return *FBitmap; }
  const TBitmapRecord* DIB() const { return &FDIB; }
  TAVPicture* RGBPicture() { return &FRGBPicture; }
  // The caller's picture when it was used directly, RGBPicture() after a
  // conversion, null when there is none.
  TAVPicture* RGBPictureRef() const { return FRGBPictureRef; }
  const std::string& LastErrMsg() const { return FLastErrMsg; }

  // Makes the RGB picture of picture (and with toBitmap copies it into the
  // bitmap). A picture already in the bitmap's layout is used directly and
  // must outlive the use of RGBPictureRef.
  bool PictureToRGB(TAVPicture* picture, AVPixelFormat pixFmt, int width, int height,
                    bool toBitmap);
  // Both copy row k to row k; false with LastErrMsg when the bitmap's size or
  // pixel format no longer match the RGB picture.
  bool RGBToBitmap();
  bool BitmapToRGB();
  // Converts the RGB picture into picture, which must have the size the RGB
  // picture was made with.
  bool RGBToPicture(TAVPicture* picture, AVPixelFormat pixFmt, int width, int height);

 private:
  void ApplyPixelFormat();
  bool BitmapMatchesRGB();

  int FBitsPixel = 24;
  AVPixelFormat FAVPixFmt = AV_PIX_FMT_BGR24;
  TBMPPixelFormat FBMPPixFmt = pf24bit;
  std::unique_ptr<::Bitmap> FBitmap;
  TBitmapRecord FDIB;
  TAVMemoryPtr<uint8_t> FRGBBuffer;
  int FRGBBufSize = 0;
  TAVPicture FRGBPicture{};
  TAVPicture* FRGBPictureRef = nullptr;
  TScalerPtr FtoRGB_convert_ctx;
  TScalerPtr FfromRGB_convert_ctx;
  std::string FLastErrMsg;
};
