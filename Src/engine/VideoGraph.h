// What the video filter graph of an output stream offers without the engine:
// its time base and its freeing, both plain functions of the stream.
#pragma once

#include "engine/Records.h"
#include "ffmpeg/FFmpegApi.h"

// Time base of the pictures the stream's graph gives.
AVRational VideoGraphTimeBase(const TOutputStream* ost);

// Frees the stream's graphs, rotate steps and pending pictures.
void FreeVideoGraph(TOutputStream& ost);
