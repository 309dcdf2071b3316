// Texts of the media libraries' numbers: error codes, times, codec, media and
// picture type names, metadata values; and whether our own protocol and
// filter can be reached.
#pragma once

#include <cstdint>
#include <string>

#include "ffmpeg/FFmpegApi.h"

// prefix + ": " + the message of code ("Error number %d occurred" when unknown).
std::string ErrorText(const std::string& prefix, int code);

// The local standard time's distance from UTC: "UTC", "UTC+08:00", "UTC-05:00".
std::string TimeZoneText();
// That distance in days (east positive).
double LocalTimeOffset();
// Seconds since 1970-01-01 UTC to a local date-time in days since 1899-12-30.
double UnixTimeToLocal(int64_t seconds);

// "hh:mm:ss.mmm" of microseconds; "N/A" for AV_NOPTS_VALUE.
std::string TimestampText(int64_t microseconds);
std::string StreamTimestampText(AVRational tb, int64_t ts);
// Microseconds of one frame; 40000 when the rate has a zero term.
int64_t FrameDuration(AVRational rate);

std::string MetadataValue(const AVDictionary* dict, const std::string& key, const std::string& def);

// "name(long name)" of the stream's codec, else a known or tag-based name.
std::string CodecNameText(const AVCodecParameters* par, bool encoder);
std::string CodecNameText(const AVCodecContext* ctx, bool encoder);

std::string MediaTypeName(int type);
std::string PictureTypeName(int type);

// The "unicode" protocol needs avformat bound, the "rotate" filter avfilter.
bool UnicodeProtocolAvailable();
bool RotateFilterAvailable();
