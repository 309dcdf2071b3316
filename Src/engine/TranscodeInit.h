// What the initialisation shares with the join switch, which opens encoders
// again at each segment, with the packet dispatch, and with the join set-up.
#pragma once

#include <cstdint>
#include <string>

#include "engine/Records.h"
#include "ffmpeg/FFmpegApi.h"

class TCustomFFmpeg;

// The text of an encoder that refused to open without saying why.
std::string EncoderOpenErrorText(const TOutputStream* ost, AVMediaType AType);

// How long before its first picture is shown a stream that is not decoded
// here starts decoding: its decoder's delay at its average frame rate, in
// microseconds; 0 for a decoded picture stream, which carries its own times.
int64_t DecoderDelay(const TInputStream& ist);

// A codec or format option an FFmpeg call left unused (what it took is
// gone from AOptions): raises "Option %s not found." with
// task.HaltOnInvalidOption, else only sets the task's LastErrMsg.
void CheckLeftoverOptions(TCustomFFmpeg& task, AVDictionary* AOptions);

// Join mode (N streams a segment): the first segment's stream in place
// AStream (0 .. N-1) that has a source; its input sets up the shared stream.
// Null when none has.
const TOutputStream* JoinModelStream(const TRecordArray<TOutputStream>& streams, int N, int AStream);

// The input's length as its file tells it, from where "-ss" put its start;
// AV_NOPTS_VALUE when the file tells none (a still picture).
int64_t InputFileLength(const TInputFile& input);

// Whether an output stream writes a first pass's log of the engine's own (a
// library that writes its own statistics, libx264, writes none), and the
// log's name for output stream AIndex with the "-passlogfile" prefix.
bool WritesPassLog(const TOutputStream& ost);
std::string PassLogName(const std::string& prefix, int AIndex);
// What a refusal of a pass log or of the "-vstats_file" file calls it.
std::string PassLogSubject(const std::string& AFile);
std::string StatisticsFileSubject(const std::string& AFile);
