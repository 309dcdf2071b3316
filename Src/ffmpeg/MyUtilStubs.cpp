/*
 * Holds the C library functions in namespace crt as pointers. Each pointer is null until
 * MyUtilFixup looks it up by name in a loaded library, and null again after MyUtilUnfix.
 * MYUTIL_ENTRY_POINTS drives both passes, so each name in it needs a crt:: pointer of the same
 * name here.
 */
#include "ffmpeg/MyUtilStubs.h"

#define MYUTIL_ENTRY_POINTS(X) \
  X(atoi) X(fclose) X(fdopen) X(ferror) X(fopen) X(fprintf) X(fread) X(fseek) X(ftell) X(fwrite) \
  X(snprintf) X(sscanf) X(strchr) X(strcmp) X(strncmp) X(strrchr) X(strtod) X(strtok) \
  X(strtol) X(vsprintf) X(vsnprintf)

namespace crt {
decltype(&::atoi) atoi = nullptr;
decltype(&::fclose) fclose = nullptr;
decltype(&::fdopen) fdopen = nullptr;
decltype(&::ferror) ferror = nullptr;
decltype(&::fopen) fopen = nullptr;
decltype(&::fprintf) fprintf = nullptr;
decltype(&::fread) fread = nullptr;
decltype(&::fseek) fseek = nullptr;
decltype(&::ftell) ftell = nullptr;
decltype(&::fwrite) fwrite = nullptr;
decltype(&::snprintf) snprintf = nullptr;
decltype(&::sscanf) sscanf = nullptr;
char* (*strchr)(const char*, int) = nullptr;
int (*strcmp)(const char*, const char*) = nullptr;
int (*strncmp)(const char*, const char*, size_t) = nullptr;
char* (*strrchr)(const char*, int) = nullptr;
decltype(&::strtod) strtod = nullptr;
decltype(&::strtok) strtok = nullptr;
decltype(&::strtol) strtol = nullptr;
decltype(&::vsprintf) vsprintf = nullptr;
decltype(&::vsnprintf) vsnprintf = nullptr;
}  // namespace crt

// #name is the symbol that is looked up, and crt::name is the pointer it fills.
#define CRT_BIND_ENTRY(name) ::BindEntry(libName, handle, #name, crt::name);
// Nulling lets callers such as the TCFileClose deleter tell an unloaded library from a bound one.
#define CRT_UNBIND_ENTRY(name) crt::name = nullptr;

void MyUtilFixup(const std::string& libName, platform::LibHandle handle)
{
  MYUTIL_ENTRY_POINTS(CRT_BIND_ENTRY)
}

void MyUtilUnfix()
{
  MYUTIL_ENTRY_POINTS(CRT_UNBIND_ENTRY)
}
