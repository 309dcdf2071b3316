// Entry points of the C library (libc.so.6), bound by name like the media
// libraries' and used for formatted printing, C streams and number parsing.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ffmpeg/EntryPoints.h"

// strchr and strrchr are overloaded in C++: their C signatures are spelled out.
namespace crt {
extern decltype(&::atoi) atoi;
extern decltype(&::fclose) fclose;
extern decltype(&::fdopen) fdopen;
extern decltype(&::ferror) ferror;
extern decltype(&::fopen) fopen;
extern decltype(&::fprintf) fprintf;
extern decltype(&::fread) fread;
extern decltype(&::fseek) fseek;
extern decltype(&::ftell) ftell;
extern decltype(&::fwrite) fwrite;
extern decltype(&::snprintf) snprintf;
extern decltype(&::sscanf) sscanf;
extern char* (*strchr)(const char*, int);
extern int (*strcmp)(const char*, const char*);
extern int (*strncmp)(const char*, const char*, size_t);
extern char* (*strrchr)(const char*, int);
extern decltype(&::strtod) strtod;
extern decltype(&::strtok) strtok;
extern decltype(&::strtol) strtol;
extern decltype(&::vsprintf) vsprintf;
extern decltype(&::vsnprintf) vsnprintf;
}  // namespace crt

void MyUtilFixup(const std::string& libName, platform::LibHandle handle);
void MyUtilUnfix();
