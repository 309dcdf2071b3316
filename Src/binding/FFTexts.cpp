/*
 * Turns media-library numbers into text: error codes through a message map built once on first
 * use, microsecond timestamps and frame durations, the time-zone offset and local dates, codec,
 * media-type and picture-type names, and dictionary values. A codec's name comes from the codec
 * the library finds, then from its descriptor, then from the four-byte tag. Two atomic flags, set
 * and cleared by bind hooks registered at static initialisation, report whether the unicode
 * protocol and the rotate filter can be reached.
 */
#include "binding/FFTexts.h"

#include <atomic>
#include <cinttypes>
#include <cstdlib>
#include <unordered_map>

#include "binding/Base.h"
#include "binding/FFLoader.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "platform/Platform.h"

namespace {

// Microsecond time base; a stream already in it needs no rescaling in StreamTimestampText.
constexpr AVRational MicrosecondBase{1, AV_TIME_BASE};

// One row of the error table: a negative library or system code and the text ErrorText gives for
// it.
struct TErrorMessage {
  int Code;
  const char* Message;
};

// Source of the message map: the library's own codes, negated error numbers, and WinSock codes
// with no error-number twin. Should a code appear twice, the first row wins, since emplace ignores
// a key already present.
const TErrorMessage ErrorMessages[] = {
    // FFmpeg's own codes.
    {AVERROR_BSF_NOT_FOUND, "Bitstream filter not found"},
    {AVERROR_DECODER_NOT_FOUND, "Decoder not found"},
    {AVERROR_DEMUXER_NOT_FOUND, "Demuxer not found"},
    {AVERROR_ENCODER_NOT_FOUND, "Encoder not found"},
    {AVERROR_EOF, "End of file"},
    {AVERROR_EXIT, "Immediate exit requested"},
    {AVERROR_FILTER_NOT_FOUND, "Filter not found"},
    {AVERROR_INVALIDDATA, "Invalid data found when processing input"},
    {AVERROR_MUXER_NOT_FOUND, "Muxer not found"},
    {AVERROR_OPTION_NOT_FOUND, "Option not found"},
    {AVERROR_PATCHWELCOME, "Not yet implemented in FFmpeg, patches welcome"},
    {AVERROR_PROTOCOL_NOT_FOUND, "Protocol not found"},
    {AVERROR_STREAM_NOT_FOUND, "Stream not found"},
    {AVERROR_BUG, "Internal bug"},
    // Codes FFmpeg added since, with its own texts.
    {AVERROR_EXPERIMENTAL, "Experimental feature"},
    {AVERROR_INPUT_CHANGED, "Input changed"},
    {AVERROR_OUTPUT_CHANGED, "Output changed"},
    {AVERROR_BUG2, "Internal bug, should not have happened"},
    {AVERROR_UNKNOWN, "Unknown error occurred"},
    {AVERROR_EXTERNAL, "Generic error in an external library"},
    {AVERROR_BUFFER_TOO_SMALL, "Buffer too small"},
    {AVERROR_HTTP_BAD_REQUEST, "Server returned 400 Bad Request"},
    {AVERROR_HTTP_UNAUTHORIZED, "Server returned 401 Unauthorized (authorization failed)"},
    {AVERROR_HTTP_FORBIDDEN, "Server returned 403 Forbidden (access denied)"},
    {AVERROR_HTTP_NOT_FOUND, "Server returned 404 Not Found"},
    {AVERROR_HTTP_OTHER_4XX, "Server returned 4XX Client Error, but not one of 40{0,1,3,4}"},
    {AVERROR_HTTP_SERVER_ERROR, "Server returned 5XX Server Error reply"},
    // Negated error numbers (Linux numbering).
    {-1, "Operation not permitted"},
    {-2, "No such file or directory"},
    {-3, "No such process"},
    {-4, "Interrupted function call"},
    {-5, "I/O error"},
    {-6, "No such device or address"},
    {-7, "Argument list too long"},
    {-8, "Exec format error"},
    {-9, "Bad file number"},
    {-10, "No child processes"},
    {-11, "Resource temporarily unavailable / Try again"},
    {-12, "Not enough space / Out of memory"},
    {-13, "Permission denied"},
    {-14, "Bad address"},
    {-15, "Block device required"},
    {-16, "Device or resource busy"},
    {-17, "File exists"},
    {-18, "Cross-device link"},
    {-19, "No such device"},
    {-20, "Not a directory"},
    {-21, "Is a directory"},
    {-22, "Invalid argument / Invalid data found when processing input"},
    {-23, "Too many open files in system / File table overflow"},
    {-24, "Too many open files"},
    {-25, "Inappropriate I/O control operation / Not a typewriter"},
    {-26, "Text file busy"},
    {-27, "File too large"},
    {-28, "No space left on device"},
    {-29, "Illegal seek"},
    {-30, "Read-only file system"},
    {-31, "Too many links"},
    {-32, "Broken pipe"},
    {-33, "Math argument out of domain of func"},
    {-34, "Math result not representable"},
    {-35, "Resource deadlock would occur"},
    {-36, "File name too long"},
    {-37, "No record locks available"},
    {-38, "Function not implemented"},
    {-39, "Directory not empty"},
    {-40, "Too many symbolic links encountered"},
    {-43, "Identifier removed"},
    {-44, "Channel number out of range"},
    {-45, "Level 2 not synchronized"},
    {-46, "Level 3 halted"},
    {-47, "Level 3 reset"},
    {-48, "Link number out of range"},
    {-49, "Protocol driver not attached"},
    {-50, "No CSI structure available"},
    {-51, "Level 2 halted"},
    {-52, "Invalid exchange"},
    {-53, "Invalid request descriptor"},
    {-54, "Exchange full"},
    {-55, "No anode"},
    {-56, "Invalid request code"},
    {-57, "Invalid slot"},
    {-59, "Bad font file format"},
    {-60, "Device not a stream"},
    {-61, "No data available"},
    {-62, "Timer expired"},
    {-63, "Out of streams resources"},
    {-64, "Machine is not on the network"},
    {-65, "Package not installed"},
    {-66, "Object is remote"},
    {-67, "Link has been severed"},
    {-68, "Advertise error"},
    {-69, "Srmount error"},
    {-70, "Communication error on send"},
    {-71, "Protocol error"},
    {-72, "Multihop attempted"},
    {-73, "RFS specific error"},
    {-74, "Not a data message"},
    {-75, "Value too large for defined data type"},
    {-76, "Name not unique on network"},
    {-77, "File descriptor in bad state"},
    {-78, "Remote address changed"},
    {-79, "Can not access a needed shared library"},
    {-80, "Accessing a corrupted shared library"},
    {-81, ".lib section in a.out corrupted"},
    {-82, "Attempting to link in too many shared libraries"},
    {-83, "Cannot exec a shared library directly"},
    {-84, "Illegal byte sequence"},
    {-85, "Interrupted system call should be restarted"},
    {-86, "Streams pipe error"},
    {-87, "Too many users"},
    {-88, "Socket operation on non-socket"},
    {-89, "Destination address required"},
    {-90, "Message too long"},
    {-91, "Protocol wrong type for socket"},
    {-92, "Protocol not available"},
    {-93, "Protocol not supported"},
    {-94, "Socket type not supported"},
    {-95, "Operation not supported on transport endpoint"},
    {-96, "Protocol family not supported"},
    {-97, "Address family not supported by protocol"},
    {-98, "Address already in use"},
    {-99, "Cannot assign requested address"},
    {-100, "Network is down"},
    {-101, "Network is unreachable"},
    {-102, "Network dropped connection because of reset"},
    {-103, "Software caused connection abort"},
    {-104, "Connection reset by peer"},
    {-105, "No buffer space available"},
    {-106, "Transport endpoint is already connected"},
    {-107, "Transport endpoint is not connected"},
    {-108, "Cannot send after transport endpoint shutdown"},
    {-109, "Too many references: cannot splice"},
    {-110, "Connection timed out"},
    {-111, "Connection refused"},
    {-112, "Host is down"},
    {-113, "No route to host"},
    {-114, "Operation already in progress"},
    {-115, "Operation now in progress"},
    {-116, "Stale NFS file handle"},
    {-117, "Structure needs cleaning"},
    {-118, "Not a XENIX named type file"},
    {-119, "No XENIX semaphores available"},
    {-120, "Is a named type file"},
    {-121, "Remote I/O error"},
    {-122, "Quota exceeded"},
    {-123, "No medium found"},
    {-124, "Wrong medium type"},
    {-125, "Operation Canceled"},
    {-126, "Required key not available"},
    {-127, "Key has expired"},
    {-128, "Key has been revoked"},
    {-129, "Key was rejected by service"},
    {-130, "Owner died"},
    {-131, "State not recoverable"},
    // Negated WinSock codes without an error-number twin.
    {-10035, "WSAEWOULDBLOCK"},
    {-10067, "WSAEPROCLIM"},
    {-10091, "WSASYSNOTREADY"},
    {-10092, "WSAVERNOTSUPPORTED"},
    {-10093, "WSANOTINITIALISED"},
    {-10101, "WSAEDISCON"},
    {-10102, "WSAENOMORE"},
    {-10103, "WSAECANCELLED"},
    {-10104, "WSAEINVALIDPROCTABLE"},
    {-10105, "WSAEINVALIDPROVIDER"},
    {-10106, "WSAEPROVIDERFAILEDINIT"},
    {-10107, "WSASYSCALLFAILURE"},
    {-10108, "WSASERVICE_NOT_FOUND"},
    {-10109, "WSATYPE_NOT_FOUND"},
    {-10110, "WSA_E_NO_MORE"},
    {-10111, "WSA_E_CANCELLED"},
    {-10112, "WSAEREFUSED"},
    {-11001, "WSAHOST_NOT_FOUND"},
    {-11002, "WSATRY_AGAIN"},
    {-11003, "WSANO_RECOVERY"},
    {-11004, "WSANO_DATA"},
};

// Negated WinSock codes that share the message of an error number.
const int WinSockTwins[][2] = {
    {-10004, -4},   {-10009, -9},   {-10013, -13},  {-10014, -14},  {-10022, -22},  {-10024, -24},
    {-10036, -115}, {-10037, -114}, {-10038, -88},  {-10039, -89},  {-10040, -90},  {-10041, -91},
    {-10042, -92},  {-10043, -93},  {-10044, -94},  {-10045, -95},  {-10046, -96},  {-10047, -97},
    {-10048, -98},  {-10049, -99},  {-10050, -100}, {-10051, -101}, {-10052, -102}, {-10053, -103},
    {-10054, -104}, {-10055, -105}, {-10056, -106}, {-10057, -107}, {-10058, -108}, {-10059, -109},
    {-10060, -110}, {-10061, -111}, {-10062, -40},  {-10063, -36},  {-10064, -112}, {-10065, -113},
    {-10066, -39},  {-10068, -87},  {-10069, -122}, {-10070, -116}, {-10071, -66},
};

// Builds the code-to-message map on the first call; a function-local static is initialised exactly
// once, even with concurrent callers. The map is allocated and never deleted, so it stays usable
// during static destruction.
const std::unordered_map<int, const char*>& MessageTable()
{
  static const auto* table = [] {
    auto* map = new std::unordered_map<int, const char*>;
    for (const TErrorMessage& entry : ErrorMessages)
      map->emplace(entry.Code, entry.Message);
    // Each WinSock twin reuses the text of its error number, which must already be in the map, as
    // at throws otherwise; -10061, for example, gets the text of -111, Connection refused.
    for (const auto& twin : WinSockTwins)
      map->emplace(twin[0], map->at(twin[1]));
    return map;
  }();
  return *table;
}

// Blanks and control characters off both ends.
std::string Trim(const char* text)
{
  // A null pointer gives an empty string. Every byte at or below the space, read as unsigned,
  // counts as a blank, so tabs and line ends go too, while bytes of 128 and above stay.
  std::string s = text ? text : "";
  size_t first = 0;
  while (first < s.size() && static_cast<unsigned char>(s[first]) <= ' ')
    ++first;
  size_t last = s.size();
  while (last > first && static_cast<unsigned char>(s[last - 1]) <= ' ')
    --last;
  return s.substr(first, last - first);
}

// Falls back in steps: the codec found for id, as name(long name), or the bare name when the long
// name is blank; then the descriptor's name; then the tag. encoder picks which kind of codec is
// searched.
std::string CodecName(AVCodecID id, uint32_t tag, bool encoder)
{
  const AVCodec* codec = encoder ? av::avcodec_find_encoder(id) : av::avcodec_find_decoder(id);
  if (codec) {
    std::string longName = Trim(codec->long_name);
    if (longName.empty())
      return codec->name;
    return Format("%s(%s)", codec->name, longName.c_str());
  }
  // Checked before the descriptor, whose name would otherwise be used.
  if (id == AV_CODEC_ID_MPEG2TS)
    return "mpeg2ts";  // FFmpeg names its descriptor "mpegts"
  if (const AVCodecDescriptor* descriptor = av::avcodec_descriptor_get(id)) {
    std::string name = Trim(descriptor->name);
    if (!name.empty())
      return name;
  }
  // Splits the tag low byte first, the order a four-character code is stored in; only when all
  // four bytes are printable ASCII (32 to 126) is it shown as text beside its hex value, otherwise
  // as hex alone.
  const unsigned char bytes[4] = {static_cast<unsigned char>(tag), static_cast<unsigned char>(tag >> 8),
                                  static_cast<unsigned char>(tag >> 16),
                                  static_cast<unsigned char>(tag >> 24)};
  for (unsigned char c : bytes)
    if (c < 32 || c > 126)
      return Format("0x%4X", tag);
  return Format("%c%c%c%c / 0x%4X", bytes[0], bytes[1], bytes[2], bytes[3], tag);
}

// Atomic, so a read from any thread sees a whole value.
std::atomic<bool> unicodeProtocolAvailable{false};
std::atomic<bool> rotateFilterAvailable{false};

// Its static instance registers the hooks while this file's statics are initialised; in each pair
// the first lambda sets the flag and the second clears it.
struct TextsModule {
  TextsModule()
  {
    AddPostBindHook(
        avFormat, [] { unicodeProtocolAvailable = true; }, [] { unicodeProtocolAvailable = false; });
    AddPostBindHook(
        avFilter, [] { rotateFilterAvailable = true; }, [] { rotateFilterAvailable = false; });
  }
} textsModule;

}  // namespace

// Looks the code up in the shared map; an unknown code is printed as a number. ErrorText("Open",
// -2) gives "Open: No such file or directory", and -99999 gives "Open: Error number -99999
// occurred".
std::string ErrorText(const std::string& prefix, int code)
{
  const auto& table = MessageTable();
  auto found = table.find(code);
  if (found != table.end())
    return prefix + ": " + found->second;
  return prefix + ": " + Format("Error number %d occurred", code);
}

// The bias is negated to an offset in seconds and its magnitude split into hours and minutes: a
// bias of -19800 gives offset 19800, 5 hours and 30 minutes, so "UTC+05:30". A zero offset gives
// the bare "UTC".
std::string TimeZoneText()
{
  // The sign is that of the offset from UTC, as users read a time zone.
  const long offset = -platform::StandardTimeBias();
  if (offset == 0)
    return "UTC";
  const long magnitude = std::labs(offset);
  return Format("UTC%s%.2ld:%.2ld", offset < 0 ? "-" : "+", magnitude / 3600, magnitude % 3600 / 60);
}

// Same negated bias, divided by the 86400 seconds of a day: an offset of 3600 seconds is about
// 0.0417 days.
double LocalTimeOffset()
{
  return -double(platform::StandardTimeBias()) / 86400.0;
}

// Days since 1970, plus 25569, the days from 1899-12-30 to 1970-01-01, plus the local offset;
// 86400 seconds at UTC give 25570.0.
double UnixTimeToLocal(int64_t seconds)
{
  return double(seconds) / 86400.0 + 25569.0 + LocalTimeOffset();
}

// Integer division splits whole seconds from the microsecond remainder, which is cut, not rounded,
// to milliseconds: 3723456789 gives "01:02:03.456". Hours do not wrap at 24 and take more than two
// digits when needed.
std::string TimestampText(int64_t microseconds)
{
  if (microseconds == AV_NOPTS_VALUE)
    return "N/A";
  const int64_t s = microseconds / 1000000;
  const int64_t us = microseconds % 1000000;
  return Format("%.2" PRId64 ":%.2d:%.2d.%.3d", s / 3600, int((s / 60) % 60), int(s % 60),
                int(us * 1000 / 1000000));
}

// Rescaled to microseconds unless it is AV_NOPTS_VALUE, which must reach TimestampText unchanged
// to print N/A, or the base already is microseconds.
std::string StreamTimestampText(AVRational tb, int64_t ts)
{
  if (ts != AV_NOPTS_VALUE && av_cmp_q(tb, MicrosecondBase) != 0)
    ts = av::av_rescale_q(ts, tb, MicrosecondBase);
  return TimestampText(ts);
}

// Computed as 1000000 * den / num in integers, so the fraction is cut: 25/1 gives 40000,
// 30000/1001 gives 33366. The fallback of 40000 equals the 25-frame value.
int64_t FrameDuration(AVRational rate)
{
  if (rate.num != 0 && rate.den != 0)
    return int64_t(1000000) * rate.den / rate.num;
  return 40000;
}

// No flags are passed, so av_dict_get returns the first entry whose key matches without regard to
// case; def covers both a missing entry and one with a null value.
std::string MetadataValue(const AVDictionary* dict, const std::string& key, const std::string& def)
{
  const AVDictionaryEntry* entry = av::av_dict_get(dict, key.c_str(), nullptr, 0);
  return entry && entry->value ? std::string(entry->value) : def;
}

// Both overloads read only codec_id and codec_tag, so a stream's parameters and an open codec
// context give the same text.
std::string CodecNameText(const AVCodecParameters* par, bool encoder)
{
  return CodecName(par->codec_id, par->codec_tag, encoder);
}

std::string CodecNameText(const AVCodecContext* ctx, bool encoder)
{
  return CodecName(ctx->codec_id, ctx->codec_tag, encoder);
}

// Any value outside the five listed, AVMEDIA_TYPE_UNKNOWN among them, gives "Unknown".
std::string MediaTypeName(int type)
{
  switch (type) {
    case AVMEDIA_TYPE_VIDEO: return "Video";
    case AVMEDIA_TYPE_AUDIO: return "Audio";
    case AVMEDIA_TYPE_DATA: return "Data";
    case AVMEDIA_TYPE_SUBTITLE: return "Subtitle";
    case AVMEDIA_TYPE_ATTACHMENT: return "Attachment";
    default: return "Unknown";
  }
}

// AV_PICTURE_TYPE_NONE and any unlisted value give "Unknown".
std::string PictureTypeName(int type)
{
  switch (type) {
    case AV_PICTURE_TYPE_I: return "Intra";
    case AV_PICTURE_TYPE_P: return "Predicted";
    case AV_PICTURE_TYPE_B: return "Bi-dir predicted";
    case AV_PICTURE_TYPE_S: return "S(GMC)-VOP MPEG4";
    case AV_PICTURE_TYPE_SI: return "Switching Intra";
    case AV_PICTURE_TYPE_SP: return "Switching Predicted";
    case AV_PICTURE_TYPE_BI: return "BI type";
    default: return "Unknown";
  }
}

// Reads the flag the avformat hooks maintain; false until the set hook has run.
bool UnicodeProtocolAvailable()
{
  return unicodeProtocolAvailable;
}

// Same for the avfilter hooks and the rotate filter.
bool RotateFilterAvailable()
{
  return rotateFilterAvailable;
}
