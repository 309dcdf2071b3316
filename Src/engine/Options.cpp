// Option strings, preset lines and the per-file option context.
#include "engine/Transcoder.h"

void TCustomFFmpeg::ResetOptionsContext(TOptionsContext& o, bool /*input*/)
{
  o = TOptionsContext();
}
