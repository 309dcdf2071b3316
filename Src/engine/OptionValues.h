// Values of per-stream options read from option text by the input and the
// output side; plain functions of the text alone.
#pragma once

#include <cstdint>
#include <string>

// A "tag" value: a number (decimal, 0x hexadecimal, 0 octal), else its first
// four bytes (fewer when shorter) read little-endian.
uint32_t ParseCodecTag(const std::string& text);

// A "-aspect" value: "4:3" or "1.7777". Raises FFmpegException "Incorrect
// aspect ratio specification." for anything not positive.
double ParseFrameAspectRatio(const std::string& text);
