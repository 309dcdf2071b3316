// What the initialisation shares with the join switch, which opens encoders
// again at each segment.
#pragma once

#include <string>

#include "engine/Records.h"
#include "ffmpeg/FFmpegApi.h"

// The text of an encoder that refused to open without saying why.
std::string EncoderOpenErrorText(const TOutputStream* ost, AVMediaType AType);
