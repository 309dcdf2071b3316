// TEMPORARY: stand-ins for units still being built on other branches
// (option parser, file names, picture converter, frame hooks). Deleted as
// soon as they land on main.
#pragma once

#include <string>

#include "ffmpeg/AVFormatStubs.h"

struct TFFOptions {
};
inline void FreeOptions(TFFOptions&) {}

class TFormatConverter {
 public:
  void SetBitsPixel(int) {}
};

struct TFrameHookEntry;
inline void FrameHookRelease(TFrameHookEntry*& first)
{
  first = nullptr;
}

inline void CloseIO(AVIOContext** pb)
{
  av::avio_closep(pb);
}
inline std::string UTF8ToFileName(const std::string& s)
{
  return s;
}
inline std::string StripUnicodePrefix(const std::string& s)
{
  return s.rfind("unicode:", 0) == 0 ? s.substr(8) : s;
}
