// The transcode loop and the join switch.
#include "engine/Transcoder.h"

void TCustomFFmpeg::Transcode()
{
  RaiseError("The transcode loop is not built yet");
}
