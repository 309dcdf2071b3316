// Intra-field deinterlacing of 8-bit planar YUV and gray pictures: the top
// field (even lines) is kept and every bottom-field line is rebuilt from its
// neighbours with the vertical (-1 4 2 4 -1)/8 filter. Shared by the decoder
// component and the engine's video path.
#pragma once

#include <cstdint>

#include "ffmpeg/FFmpegApi.h"

// Whether DeinterlacePicture takes this format and size: yuv420p, yuvj420p,
// yuv422p, yuvj422p, yuv444p, yuv411p and gray, width and height positive
// multiples of 4.
bool CanDeinterlace(AVPixelFormat format, int width, int height);

// Writes the deinterlaced picture of src into dst; dst may be src (in place).
// Line k of a plane starts at data[p] + k * linesize[p]. Lines the filter
// reaches outside the plane are taken from the nearest line of the same
// field. 0, or AVERROR(EINVAL) with nothing written for a format or size that
// CanDeinterlace refuses.
int DeinterlacePicture(uint8_t* const dstData[], const int dstLinesize[],
                       const uint8_t* const srcData[], const int srcLinesize[],
                       AVPixelFormat format, int width, int height);
