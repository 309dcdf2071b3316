// Names at the border to the media libraries: the "unicode:" names of our
// own file I/O (UnicodeProtocol.h), and the local files a name stands for,
// also through the libraries' protocols that open other names.
#pragma once

#include <string>
#include <vector>

inline constexpr char UnicodeURLPrefix[] = "unicode:";

// Names are UTF-8 on both sides here: these keep every byte as it is, so a
// name the libraries report can be opened again.
std::string FileNameToUTF8(const std::string& fileName);
std::string UTF8ToFileName(const std::string& utf8);
std::string UTF8ToFileName(const char* utf8);  // null gives ""

bool IsUnicodeURL(const std::string& url);
// Removes a leading "unicode:" only; a further colon belongs to the name
// ("unicode:/v/12:30.mp4" is the file "/v/12:30.mp4").
std::string StripUnicodePrefix(const std::string& url);

// The local file a name stands for ("unicode:" or the file protocol), or ""
// for another protocol.
std::string LocalFileOf(const std::string& url);
// Every local file a name reads or writes: LocalFileOf's, and the files the
// libraries' protocols that open other names reach through them, as they
// read those names: "async:", "cache:", "crypto:" ("crypto+"), "hls+" (its
// playlist), "subfile:" (also "subfile,,start,N,end,M,,:"), "concat:" (each
// name between "|"), "concatf:" (its list and each name it lists), and on
// output "tee:" (each name between "|") and "md5:". Empty for a name of
// another protocol.
std::vector<std::string> LocalFilesOf(const std::string& url);
