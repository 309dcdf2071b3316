// The texts of a file-list row (size, creation time and extension), and why
// a file could not be added to it.
#pragma once

#include <cstdint>
#include <string>

// "5.00G", "1.00M", "1,024K", "2K", "1,024B": gigabytes and megabytes with two
// decimals, kilobytes and bytes whole, grouped by thousands; -1 (no file)
// gives "-1B".
std::string FileSizeText(int64_t size, const std::string& groupSeparator = ",",
                         const std::string& decimalPoint = ".");
// The same for a file by name.
std::string GetFileSizeText(const std::string& path, const std::string& groupSeparator = ",",
                            const std::string& decimalPoint = ".");

enum TFileTimeKind { ftCreation = 0, ftLastWrite = 1, ftLastAccess = 2 };

// "yyyy-MM-dd hh:mm:ss" of the file's local time of that kind, to the even
// second below; "1899-12-30 00:00:00" when the file cannot be found. Without
// a birth time on the file system, the creation time is the last write.
std::string GetFileDateTimeText(const std::string& path, TFileTimeKind kind = ftCreation);

// The extension column: the extension as the path gives it, with its dot.
std::string FileExtensionText(const std::string& path);

// Why path, as its links lead, is not a regular file to add (a folder, a
// pipe, a device, a socket), in the window's language; "" for a regular
// file or a missing one.
std::string NotAFileText(const std::string& path);

// Why a file that the encoder could not open was not added, in the window's
// language: missing, a folder, not readable, empty, or not media it knows.
std::string FileOpenFailureText(const std::string& path);

// A join that failed because reading one of its files timed out or failed
// (the engine's "Reading input file #N (name) timed out: it gave no data for
// M ms." or "Reading input file #N (name) failed: why"), in the window's
// language, naming that file; "" for any other failure.
std::string InputReadFailureText(const std::string& reason);
