// The handlers of the option table's rows that do more than store a value,
// and the option routines the openings use: aspect ratios, metadata types,
// codecs by name and the decoder choice.
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "engine/Transcoder.h"
#include "ffmpeg/AVCodecStubs.h"

namespace {

// A whole decimal integer that fits an int.
bool DecimalInt(const std::string& text, int& value)
{
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p < end && *p == '+')
    ++p;
  const auto [stop, error] = std::from_chars(p, end, value, 10);
  return p < end && error == std::errc() && stop == end;
}

// Like the C runtime's strtod on its leading part, with '.' as the decimal
// point whatever the locale; 0 when no number starts the text.
double LeadingDouble(const std::string& text)
{
  const char* p = text.data();
  const char* const end = p + text.size();
  while (p < end && (*p == ' ' || (*p >= '\t' && *p <= '\r')))
    ++p;
  bool negative = false;
  if (p < end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  double value = 0;
  if (p == end || *p == '-' || *p == '+' || std::from_chars(p, end, value).ec != std::errc())
    return 0;
  return negative ? -value : value;
}

}  // namespace

// ---- Routines of the openings -------------------------------------------

double TCustomFFmpeg::ParseFrameAspectRatio(const std::string& text)
{
  double ratio = 0;
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    char* end = nullptr;
    const long x = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() + colon) {
      const long y = std::strtol(end + 1, nullptr, 10);
      if (x > 0 && y > 0)
        ratio = double(x) / double(y);
    }
  } else {
    ratio = LeadingDouble(text);
  }
  // A negative or endless ratio is no more usable than none.
  if (!(ratio > 0) || !std::isfinite(ratio))
    RaiseError("Incorrect aspect ratio specification.");
  return ratio;
}

int TCustomFFmpeg::ParseMetaType(const std::string& text, char& type, int& index)
{
  if (text.empty()) {
    type = 'g';
    return 0;
  }
  type = text[0];
  switch (type) {
    case 'g':
      return 0;
    case 's':
    case 'c':
    case 'p':
      if (text.size() > 1 && text[1] == ':')
        index = int(std::strtol(text.c_str() + 2, nullptr, 0));
      return 0;
    default: {
      const std::string msg = Format("Invalid metadata type %c.", type);
      SetLastErrMsg(msg);
      GlobalLogger()->Log(this, llFatal, msg);
      return -1;
    }
  }
}

const AVCodec* TCustomFFmpeg::FindCodecByName(const std::string& name, AVMediaType type, bool encoder)
{
  const char* const word = encoder ? "encoder" : "decoder";
  const AVCodec* codec = encoder ? av::avcodec_find_encoder_by_name(name.c_str())
                                 : av::avcodec_find_decoder_by_name(name.c_str());
  if (!codec)
    RaiseErrorFmt("Unknown %s '%s'", word, name.c_str());
  if (codec->type != type)
    RaiseErrorFmt("Invalid %s type '%s'", word, name.c_str());
  return codec;
}

const AVCodec* TCustomFFmpeg::ChooseDecoder(const TOptionsContext& o, const AVFormatContext* s, AVStream* st)
{
  const char* name = nullptr;
  MatchPerStreamOption(o.codec_names, s, st, name);
  if (name) {
    const AVCodec* codec = FindCodecByName(name, st->codecpar->codec_type, false);
    st->codecpar->codec_id = codec->id;
    return codec;
  }
  return av::avcodec_find_decoder(st->codecpar->codec_id);
}

// ---- Handlers -------------------------------------------------------------

int TCustomFFmpeg::OptStreamId(TOptionsContext& o, const std::string& opt, const std::string& arg)
{
  const size_t colon = arg.find(':');
  const std::string indexText = arg.substr(0, colon);
  const std::string valueText = colon == std::string::npos ? std::string() : arg.substr(colon + 1);
  int index = INT_MIN;
  int value = INT_MIN;
  if (!DecimalInt(indexText, index))
    index = INT_MIN;
  if (!DecimalInt(valueText, value))
    value = INT_MIN;

  std::string msg;
  if (index == INT_MIN || value == INT_MIN)
    msg = Format("Invalid value \"%s\" for option \"%s\", required syntax is \"index:value\"", arg.c_str(),
                 opt.c_str());
  else if (index < 0 || index > 1023)
    msg = Format("The value for \"%s\" was \"%s\" which is not within %d - %d", "streamid",
                 std::to_string(index).c_str(), 0, 1023);
  else if (value < 0)
    msg = Format("The value for \"%s\" was \"%s\" which is not within %d - %d", "streamid",
                 std::to_string(value).c_str(), 0, INT_MAX);
  if (!msg.empty()) {
    LastOptionErrMsg() = msg;
    GlobalLogger()->Log(this, llError, msg);
    return AVERROR(EINVAL);
  }
  GrowArray(o.streamid_map, int64_t(index) + 1);
  o.streamid_map[size_t(index)] = value;
  return 0;
}
