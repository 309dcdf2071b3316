/*
 * Deinterlaces pictures one plane at a time: DeinterlacePicture looks up the format's plane count
 * and chroma subsampling, then runs DeinterlacePlane over each plane at its own size. That pass
 * copies the even lines and recomputes each odd line from the two lines above and the two below.
 * Lines outside the plane are folded back into the same field. When output and input are the same
 * memory, it keeps copies of the original lines it overwrites.
 */
#include "picture/Deinterlace.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace {

struct PlaneLayout {
  AVPixelFormat format;
  int planes;
  // E.g. yuv420p shifts both by 1, so a 16x8 picture has 8x4 chroma planes; yuv411p divides the
  // width by 4.
  int chromaShiftW;  // log2 of the chroma subsampling
  int chromaShiftH;
};

constexpr PlaneLayout Layouts[] = {
    {AV_PIX_FMT_YUV420P, 3, 1, 1},  {AV_PIX_FMT_YUVJ420P, 3, 1, 1}, {AV_PIX_FMT_YUV422P, 3, 1, 0},
    {AV_PIX_FMT_YUVJ422P, 3, 1, 0}, {AV_PIX_FMT_YUV444P, 3, 0, 0},  {AV_PIX_FMT_YUV411P, 3, 2, 0},
    {AV_PIX_FMT_GRAY8, 1, 0, 0},
};

const PlaneLayout* LayoutOf(AVPixelFormat format)
{
  for (const PlaneLayout& layout : Layouts)
    if (layout.format == format)
      return &layout;
  return nullptr;
}

// The line of the same field nearest to k; height is even and at least 2.
int FieldLine(int k, int height)
{
  // Steps of 2 keep the parity, so k stays in its field: with height 8, k = -1 becomes 1 and k = 9
  // becomes 7.
  while (k < 0)
    k += 2;
  while (k >= height)
    k -= 2;
  return k;
}

void DeinterlacePlane(uint8_t* dst, int dstLinesize, const uint8_t* src, int srcLinesize, int width,
                      int height)
{
  // In place, the even lines are already right and are not copied.
  const bool inPlace = dst == src && dstLinesize == srcLinesize;
  // In place, the bottom-field line above the current one is already
  // rewritten: its original is kept here.
  std::vector<uint8_t> previous(inPlace ? size_t(width) : 0);
  std::vector<uint8_t> current(inPlace ? size_t(width) : 0);

  auto line = [&](int y, int k) -> const uint8_t* {
    k = FieldLine(k, height);
    // Odd lines above y already hold filtered output, so their original comes from previous.
    if (inPlace && k < y && (k & 1))
      return previous.data();  // only y - 2 can be asked for
    return src + ptrdiff_t(k) * srcLinesize;
  };

  for (int y = 0; y < height; ++y) {
    uint8_t* out = dst + ptrdiff_t(y) * dstLinesize;
    if ((y & 1) == 0) {
      if (!inPlace)
        std::memcpy(out, src + ptrdiff_t(y) * srcLinesize, size_t(width));
      continue;
    }
    const uint8_t* m2 = line(y, y - 2);
    const uint8_t* m1 = line(y, y - 1);
    const uint8_t* c0 = line(y, y);
    const uint8_t* p1 = line(y, y + 1);
    const uint8_t* p2 = line(y, y + 2);
    // c0, and m2 or p2 when folded onto row y, point at the row being written, so its original is
    // saved in current first and those pointers moved to it. After the row is done, current
    // becomes previous for line y + 2.
    if (inPlace) {
      std::memcpy(current.data(), c0, size_t(width));
      for (const uint8_t** l : {&m2, &c0, &p2})
        if (*l == out)
          *l = current.data();
    }
    for (int x = 0; x < width; ++x) {
      // The weights sum to 8: five lines at 100 give -100 + 400 + 200 + 400 - 100 = 800, and (800
      // + 4) >> 3 = 100. The +4 rounds to nearest, and the clamp catches overshoot from the
      // negative taps.
      const int sum = -m2[x] + 4 * m1[x] + 2 * c0[x] + 4 * p1[x] - p2[x];
      out[x] = uint8_t(std::clamp((sum + 4) >> 3, 0, 255));
    }
    if (inPlace)
      previous.swap(current);
  }
}

}  // namespace

bool CanDeinterlace(AVPixelFormat format, int width, int height)
{
  // A height that is a multiple of 4 stays even when the chroma height is halved, as FieldLine
  // needs; the width rule keeps width >> 2 whole for yuv411p.
  return LayoutOf(format) && width > 0 && height > 0 && width % 4 == 0 && height % 4 == 0;
}

int DeinterlacePicture(uint8_t* const dstData[], const int dstLinesize[],
                       const uint8_t* const srcData[], const int srcLinesize[],
                       AVPixelFormat format, int width, int height)
{
  if (!CanDeinterlace(format, width, height))
    return AVERROR(EINVAL);
  const PlaneLayout& layout = *LayoutOf(format);
  for (int p = 0; p < layout.planes; ++p) {
    // Plane 0 is luma at full size; the other planes use the subsampled size.
    const int w = p == 0 ? width : width >> layout.chromaShiftW;
    const int h = p == 0 ? height : height >> layout.chromaShiftH;
    DeinterlacePlane(dstData[p], dstLinesize[p], srcData[p], srcLinesize[p], w, h);
  }
  return 0;
}
