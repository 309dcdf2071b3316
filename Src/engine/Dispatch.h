// Pure steps of the packet dispatch, kept apart so they can be checked alone.
#pragma once

#include <cstdint>

#include "ffmpeg/FFmpegApi.h"

// Stream copy keeps each stream's own order and spacing (also across join
// segments, which start late enough for it): a packet whose dts falls below
// the last one written (a time going back inside one input) cannot be taken
// and is dropped, never squeezed in; with lift (sound, whose packets decode
// alone) it is kept and written at the last dts. A tie is lifted by one tick
// only where the muxer needs strictly rising dts (strict). A pts below the
// dts (or missing) becomes the dts. True when the packet is kept; lastDts
// then moves on. Times in the output stream's time base; AV_NOPTS_VALUE for
// none.
bool ApplyCopyTimestampRule(int64_t& lastDts, int64_t& pts, int64_t& dts, bool strict, bool lift = false);

// "-vol": count packed samples scaled by volume/256, integers rounded and
// clipped. False for a sample format it does not handle.
bool ApplyVolume(uint8_t* data, int count, AVSampleFormat fmt, int volume);
