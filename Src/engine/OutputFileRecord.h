// What an output-file record gives without the engine: the name the user
// knows the output by, and the discarding of a file not put in place. The
// steps that check, open, close and place the file are the transcoder's
// (OutputFile.cpp).
#pragma once

#include <string>

struct TOutputFile;
struct TSharedEncoder;

// The name the user knows the output by.
std::string OutputFileName(const TOutputFile& of);
// Closes an output still open and removes the new file not put in place,
// and the staged files.
void DiscardOutputFile(TOutputFile& of);

// libx264 in a first pass writes its statistics itself: under this name
// (its "stats", also named "passlogfile", else its own default), first as
// NAME.temp, with NAME.mbtree beside. The run gives it a name in a staging
// folder beside (of.library_files), whose files are placed at its end.
bool WritesOwnStatistics(const TSharedEncoder& shared);
std::string LibraryStatisticsName(const TSharedEncoder& shared);
// For a pass that reads them too, they are copied there first. 0, or an
// AVERROR with the reason in error.
int StageLibraryStatistics(TOutputFile& of, TSharedEncoder& shared, std::string& error);
// Why an encoder library's own parameter text (-x264-params, -x264opts,
// -x265-params) is refused: it makes the library write a file itself;
// "" when it does not.
std::string LibraryFileOptionRefusal(const TSharedEncoder& shared);
