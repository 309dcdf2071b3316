// The per-stream option lookup and the codecs named by option text: plain
// functions of the option lists and the streams; failures raise
// FFmpegException.
#pragma once

#include <string>

#include "binding/OptionParser.h"
#include "engine/OptionsContext.h"
#include "ffmpeg/FFmpegApi.h"

// value := the value of the last entry of list whose specifier matches
// stream st of s; left as it is when none does. T is const char* (the
// entry's own text, valid until the context is reset), std::string, int,
// int64_t, float or double. A malformed specifier raises.
template <class T>
void MatchPerStreamOption(const TSpecifierOptList& list, const AVFormatContext* s, const AVStream* st, T& value);

// The text of the last entry of list that applies to st, or null.
const char* MatchedText(const TSpecifierOptList& list, const AVFormatContext* s, const AVStream* st);

// Raises "Unknown %s '%s'" and "Invalid %s type '%s'".
const AVCodec* FindCodecByName(const std::string& name, AVMediaType type, bool encoder);

// The decoder named for st by "c"/"codec" (its id goes to st->codecpar),
// else the default decoder of st's codec id; may be null.
const AVCodec* ChooseDecoder(const TOptionsContext& o, const AVFormatContext* s, AVStream* st);

struct TOutputStream;
// The output stream's encoder: the one named for its stream by "c"/"codec"
// (its id goes to codecpar), "copy" making it a stream copy, else the one
// the format guesses for the stream's kind (may be null).
void ChooseEncoder(const TOptionsContext& o, AVFormatContext* oc, TOutputStream* ost);
