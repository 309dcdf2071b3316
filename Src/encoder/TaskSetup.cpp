// The set-up steps of a task that the encoder drives: its files' option
// strings, its inputs, its output and the join.
#include "encoder/Encoder.h"

void TFFmpeg::ParseFileOptions(const std::string& /*options*/, const std::string& /*presets*/)
{
  RaiseError("Option strings are not read yet");
}

int TFFmpeg::OpenInput(const std::string& /*fileName*/)
{
  try {
    RaiseError("Inputs cannot be opened yet");
  } catch (const FFmpegException&) {
  }
  return AVERROR(ENOSYS);
}

int TFFmpeg::OpenOutput(const std::string& /*fileName*/, bool /*join*/)
{
  try {
    RaiseError("Outputs cannot be opened yet");
  } catch (const FFmpegException&) {
  }
  return -1;
}

int TFFmpeg::SetupJoinOutput()
{
  return 0;
}
