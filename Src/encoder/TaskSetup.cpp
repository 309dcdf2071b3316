// The set-up steps of a task that the encoder drives: its files' option
// strings, its inputs, its output and the join.
#include "encoder/Encoder.h"

void TFFmpeg::ParseFileOptions(const std::string& options, const std::string& presets)
{
  ParseOptions(options);
  ParsePresets(presets);
}

int TFFmpeg::OpenTaskInput(const std::string& fileName)
{
  return OpenInputFile(nullptr, fileName);
}

int TFFmpeg::OpenTaskOutput(const std::string& fileName, bool join)
{
  const size_t slot = size_t(OutputCount());
  const bool recorded = slot < FOutputOptions.size() && FOutputOptions[slot];
  return OpenOutputFile(fileName, join, recorded ? FOutputOptions[slot]->Consent : std::nullopt);
}

int TFFmpeg::SetupTaskJoin()
{
  return SetupJoin();
}
