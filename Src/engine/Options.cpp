// Option strings, preset lines and the per-file option context.
#include "engine/Transcoder.h"

void TCustomFFmpeg::SetLastErrMsg(const std::string& msg)
{
  std::lock_guard<std::mutex> guard(FTextLock);
  FLastErrMsg = msg;
}

void TCustomFFmpeg::ResetOptionsContext(TOptionsContext& o, bool input)
{
  // A "-t" among an input's options limits the output opened later.
  const int64_t recordingTime = o.recording_time;
  o = TOptionsContext();
  if (input)
    o.recording_time = recordingTime;
  InitOptions(FOptions, SWS_BICUBIC);
}
