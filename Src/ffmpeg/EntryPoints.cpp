/*
 * Looks up one export by name through the platform loader, and throws when a mandatory export is
 * missing, naming the symbol, the library and the loader's reason.
 */
#include "ffmpeg/EntryPoints.h"

void BindEntryPoint(const std::string& libName, platform::LibHandle handle, const char* name,
                    bool optional, void*& proc)
{
  std::string error;
  // proc is always overwritten, so a missing optional export leaves it null.
  proc = platform::FindSymbol(handle, name, error);
  if (!proc && !optional)
    throw EMissingEntryPoint("Load function " + std::string(name) + "@" + libName + " error: " + error);
}
