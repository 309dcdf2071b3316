// What the initialisation shares with the join switch, which opens encoders
// again at each segment, and with the packet dispatch.
#pragma once

#include <cstdint>
#include <string>

#include "engine/Records.h"
#include "ffmpeg/FFmpegApi.h"

// The text of an encoder that refused to open without saying why.
std::string EncoderOpenErrorText(const TOutputStream* ost, AVMediaType AType);

// How long before its first picture is shown a stream that is not decoded
// here starts decoding: its decoder's delay at its average frame rate, in
// microseconds; 0 for a decoded picture stream, which carries its own times.
int64_t DecoderDelay(const TInputStream& ist);

// Whether an output stream writes a first pass's log of the engine's own (a
// library that writes its own statistics, libx264, writes none), and the
// log's name for output stream AIndex with the "-passlogfile" prefix.
bool WritesPassLog(const TOutputStream& ost);
std::string PassLogName(const std::string& prefix, int AIndex);
