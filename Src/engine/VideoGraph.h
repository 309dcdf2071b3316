// What the video filter graph of an output stream offers without the engine:
// its time base and its freeing, both plain functions of the stream, and the
// encoder's format choices.
#pragma once

#include "engine/Records.h"
#include "ffmpeg/FFmpegApi.h"

// Time base of the pictures the stream's graph gives.
AVRational VideoGraphTimeBase(const TOutputStream* ost);

// Frees the stream's graphs, rotate steps and pending pictures.
void FreeVideoGraph(TOutputStream& ost);

// The encoder's settings context brought to a pixel format codec supports
// (the nearest, keeping alpha when asked for); codec may be null.
void ChoosePixelFormat(AVCodecContext* enc, const AVCodec* codec);
// The same for its sample format (the codec's first when it lists not the
// one asked for) and sample rate (the nearest); logged as from logSender.
void ChooseSampleFormat(AVCodecContext* enc, const AVCodec* codec, void* logSender);
void ChooseSampleRate(AVCodecContext* enc, const AVCodec* codec, void* logSender);
