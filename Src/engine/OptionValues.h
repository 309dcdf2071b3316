// Values of per-stream options that the input and the output side both read
// from option text; plain functions of the text alone.
#pragma once

#include <cstdint>
#include <string>

// A "tag" value: a number (decimal, 0x hexadecimal, 0 octal), else its first
// four bytes (fewer when shorter) read little-endian.
uint32_t ParseCodecTag(const std::string& text);
