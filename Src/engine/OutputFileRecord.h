// What an output-file record gives without the engine: the name the user
// knows the output by, and the discarding of a file not put in place. The
// steps that check, open, close and place the file are the transcoder's
// (OutputFile.cpp).
#pragma once

#include <string>

struct TOutputFile;

// The name the user knows the output by.
std::string OutputFileName(const TOutputFile& of);
// Closes an output still open and removes the new file not put in place.
void DiscardOutputFile(TOutputFile& of);
