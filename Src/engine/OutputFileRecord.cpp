// What an output-file record gives without the engine.
#include "engine/OutputFileRecord.h"

#include "binding/ProtocolNames.h"
#include "binding/UnicodeProtocol.h"
#include "engine/Records.h"

std::string OutputFileName(const TOutputFile& of)
{
  // While final_path is empty, the name comes from the context's url passed through
  // UTF8ToFileName, so a valid ctx is needed in that case.
  return of.final_path.empty() ? UTF8ToFileName(of.ctx->url) : of.final_path;
}

void DiscardOutputFile(TOutputFile& of)
{
  AVFormatContext* oc = of.ctx;
  // Only an output whose muxer lacks AVFMT_NOFILE owns a pb to close; oc, pb and oformat are each
  // checked first.
  if (oc && oc->pb && !(oc->oformat && (oc->oformat->flags & AVFMT_NOFILE)))
    CloseIO(&oc->pb);
  of.replacement.Discard();
  of.staging.Remove();
  of.library_files.clear();
}
