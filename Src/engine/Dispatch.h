// Pure steps of the packet dispatch, kept apart so they can be checked alone.
#pragma once

#include <cstdint>

#include "ffmpeg/FFmpegApi.h"

// Stream copy keeps a stream's dts strictly rising (also across join
// segments): a dts not above the last one becomes last + 1, a pts below the
// dts (or missing) becomes the dts, and lastDts moves on. Times in the output
// stream's time base; AV_NOPTS_VALUE for none.
void ApplyCopyTimestampRule(int64_t& lastDts, int64_t& pts, int64_t& dts);

// "-vol": count packed samples scaled by volume/256, integers rounded and
// clipped. False for a sample format it does not handle.
bool ApplyVolume(uint8_t* data, int count, AVSampleFormat fmt, int volume);
