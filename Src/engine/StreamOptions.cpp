// The per-stream lookup: which value of a per-stream option list applies to
// one stream. The last matching entry wins, so an option given later
// overrides an earlier one for every stream both match.
#include "binding/FFTexts.h"
#include "engine/Transcoder.h"

namespace {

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

template <class T>
void TCustomFFmpeg::MatchPerStreamOption(const TSpecifierOptList& list, const AVFormatContext* s,
                                         const AVStream* st, T& value)
{
  for (const TSpecifierOpt& entry : list) {
    const int r = check_stream_specifier(s, st, entry.specifier);
    if (r > 0)
      TakeValue(entry.u, value);
    else if (r < 0)
      RaiseError(ErrorText("check_stream_specifier", r));
  }
}

template void TCustomFFmpeg::MatchPerStreamOption(const TSpecifierOptList&, const AVFormatContext*,
                                                  const AVStream*, const char*&);
template void TCustomFFmpeg::MatchPerStreamOption(const TSpecifierOptList&, const AVFormatContext*,
                                                  const AVStream*, std::string&);
template void TCustomFFmpeg::MatchPerStreamOption(const TSpecifierOptList&, const AVFormatContext*,
                                                  const AVStream*, int&);
template void TCustomFFmpeg::MatchPerStreamOption(const TSpecifierOptList&, const AVFormatContext*,
                                                  const AVStream*, int64_t&);
template void TCustomFFmpeg::MatchPerStreamOption(const TSpecifierOptList&, const AVFormatContext*,
                                                  const AVStream*, float&);
template void TCustomFFmpeg::MatchPerStreamOption(const TSpecifierOptList&, const AVFormatContext*,
                                                  const AVStream*, double&);
