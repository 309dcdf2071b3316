// The per-stream lookup: which value of a per-stream option list applies to
// one stream. The last matching entry wins, so an option given later
// overrides an earlier one for every stream both match. The codecs that
// option text names.
#include "engine/StreamOptions.h"

#include <cstring>

#include "binding/FFTexts.h"
#include "engine/Records.h"
#include "engine/TranscoderTypes.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"

namespace {

// Each TakeValue overload reads the member of the entry's value that matches the target's type,
// and overload resolution on that type chooses which one runs. The const char* overload points
// into the entry's own string, so the pointer is valid only as long as the entry lives.
void TakeValue(const TSpecOptValue& u, const char*& value)
{
  value = u.str.c_str();
}
void TakeValue(const TSpecOptValue& u, std::string& value)
{
  value = u.str;
}
void TakeValue(const TSpecOptValue& u, int& value)
{
  value = u.i;
}
void TakeValue(const TSpecOptValue& u, int64_t& value)
{
  value = u.i64;
}
void TakeValue(const TSpecOptValue& u, float& value)
{
  value = u.f;
}
void TakeValue(const TSpecOptValue& u, double& value)
{
  value = u.dbl;
}

}  // namespace

// The loop checks every entry and does not stop at the first match, so each later match overwrites
// the value. With entries "v" -> a and then "v:0" -> b, the first video stream gets b and the
// other video streams get a.
template <class T>
void MatchPerStreamOption(const TSpecifierOptList& list, const AVFormatContext* s, const AVStream* st, T& value)
{
  for (const TSpecifierOpt& entry : list) {
    // A positive result means the stream matches, zero means it does not, and a negative result
    // means a malformed specifier. A malformed entry raises even when an earlier entry has already
    // matched.
    const int r = check_stream_specifier(s, st, entry.specifier);
    if (r > 0)
      TakeValue(entry.u, value);
    else if (r < 0)
      throw FFmpegException(ErrorText("Invalid stream specifier \"" + entry.specifier + "\"", r));
  }
}

// The template body is defined only in this file, so these six explicit instantiations are the
// only value types other files can link against.
template void MatchPerStreamOption(const TSpecifierOptList&, const AVFormatContext*, const AVStream*, const char*&);
template void MatchPerStreamOption(const TSpecifierOptList&, const AVFormatContext*, const AVStream*, std::string&);
template void MatchPerStreamOption(const TSpecifierOptList&, const AVFormatContext*, const AVStream*, int&);
template void MatchPerStreamOption(const TSpecifierOptList&, const AVFormatContext*, const AVStream*, int64_t&);
template void MatchPerStreamOption(const TSpecifierOptList&, const AVFormatContext*, const AVStream*, float&);
template void MatchPerStreamOption(const TSpecifierOptList&, const AVFormatContext*, const AVStream*, double&);

const char* MatchedText(const TSpecifierOptList& list, const AVFormatContext* s, const AVStream* st)
{
  // The pointer starts as null and stays null when no entry matches.
  const char* text = nullptr;
  MatchPerStreamOption(list, s, st, text);
  return text;
}

const AVCodec* FindCodecByName(const std::string& name, AVMediaType type, bool encoder)
{
  const char* const word = encoder ? "encoder" : "decoder";
  const AVCodec* codec = encoder ? av::avcodec_find_encoder_by_name(name.c_str())
                                 : av::avcodec_find_decoder_by_name(name.c_str());
  if (!codec)
    throw FFmpegException(Format("Unknown %s '%s'", word, Shown(name).c_str()));
  // A name that exists for another media type, such as an audio encoder named for a video stream,
  // gets the "Invalid ... type" text rather than "Unknown".
  if (codec->type != type)
    throw FFmpegException(Format("Invalid %s type '%s'", word, Shown(name).c_str()));
  return codec;
}

const AVCodec* ChooseDecoder(const TOptionsContext& o, const AVFormatContext* s, AVStream* st)
{
  const char* name = nullptr;
  MatchPerStreamOption(o.codec_names, s, st, name);
  if (name) {
    const AVCodec* codec = FindCodecByName(name, st->codecpar->codec_type, false);
    // The stream's codec id is rewritten to the named decoder's id, so later lookups by id agree
    // with the name.
    st->codecpar->codec_id = codec->id;
    return codec;
  }
  return av::avcodec_find_decoder(st->codecpar->codec_id);
}

void ChooseEncoder(const TOptionsContext& o, AVFormatContext* oc, TOutputStream* ost)
{
  AVStream* st = ost->shared->st;
  const char* codecName = nullptr;
  MatchPerStreamOption(o.codec_names, oc, st, codecName);
  if (!codecName) {
    // With no name, the output format guesses a codec id from its own defaults and the file's url.
    // The encoder found for that id may be null.
    st->codecpar->codec_id = av::av_guess_codec(oc->oformat, nullptr, oc->url, nullptr, st->codecpar->codec_type);
    ost->shared->enc = av::avcodec_find_encoder(st->codecpar->codec_id);
  } else if (std::strcmp(codecName, "copy") == 0) {
    // "copy" only sets stream_copy and leaves enc and codec_id as they were.
    ost->stream_copy = 1;
  } else {
    ost->shared->enc = FindCodecByName(codecName, st->codecpar->codec_type, true);
    st->codecpar->codec_id = ost->shared->enc->id;
  }
}
