// The file information text: names, size, metadata, duration, chapters,
// programs and one line per stream, read from the attached format context.
#include <charconv>
#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "binding/FFTexts.h"
#include "binding/MyUtils.h"
#include "binding/ProtocolNames.h"
#include "decoder/Decoder.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVFormatStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "platform/Platform.h"

namespace {

// One microsecond per unit: the base of the container's duration and start time, so StartTimeText
// skips the rescale when it is given this base.
constexpr AVRational MicrosecondBase{1, 1000000};

// printf's "%.Nf" without the C locale's say: the user's separator.
std::string FixedText(double value, int decimals)
{
  // Fixed notation of a double near its largest value needs over 300 digits before the point. When
  // the text does not fit, to_chars reports an error and an empty text is returned.
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed,
                                 decimals);
  if (ec != std::errc())
    return "";
  std::string text(buffer, end);
  // Only the first '.' is replaced; fixed notation writes at most one.
  const char separator = DecimalSeparator();
  if (separator != '.') {
    const size_t dot = text.find('.');
    if (dot != std::string::npos)
      text[dot] = separator;
  }
  return text;
}

// Left-aligned in width characters (not bytes); longer texts are kept whole.
std::string PadRight(const std::string& text, size_t width)
{
  // Counts UTF-8 lead bytes and skips continuation bytes (10xxxxxx). For example, "größe" is 7
  // bytes but 5 characters, so a width of 16 adds 11 spaces.
  size_t chars = 0;
  for (unsigned char c : text)
    if ((c & 0xC0) != 0x80)
      ++chars;
  return chars >= width ? text : text + std::string(width - chars, ' ');
}

// The stream parameters in a temporary context: what avcodec_string and the
// codec time base are read from.
TCodecContextPtr ContextOf(const AVCodecParameters* par)
{
  // The context has no codec; only the parameters are copied in. On failure the pointer is null,
  // and callers must check it.
  TCodecContextPtr c(av::avcodec_alloc_context3(nullptr));
  if (c && av::avcodec_parameters_to_context(c.get(), par) < 0)
    c.reset();
  return c;
}

// The table order is the order the disposition labels appear on a stream line.
const struct {
  int bit;
  const char* text;
} DispositionTexts[] = {
    {AV_DISPOSITION_DEFAULT, " (default)"},
    {AV_DISPOSITION_DUB, " (dub)"},
    {AV_DISPOSITION_ORIGINAL, " (original)"},
    {AV_DISPOSITION_COMMENT, " (comment)"},
    {AV_DISPOSITION_LYRICS, " (lyrics)"},
    {AV_DISPOSITION_KARAOKE, " (karaoke)"},
    {AV_DISPOSITION_FORCED, " (forced)"},
    {AV_DISPOSITION_HEARING_IMPAIRED, " (hearing impaired)"},
    {AV_DISPOSITION_VISUAL_IMPAIRED, " (visual impaired)"},
    {AV_DISPOSITION_CLEAN_EFFECTS, " (clean effects)"},
};

}  // namespace

// Every line ends in CRLF, the last one too; an empty list gives an empty text.
std::string TTextLines::Text() const
{
  std::string text;
  for (const std::string& line : lines_) {
    text += line;
    text += "\r\n";
  }
  return text;
}

std::string RateText(const std::string& postfix, double value)
{
  // Works in hundredths. 29.97 gives 2997, which is not a multiple of 100, so "29.97 fps". 25
  // gives 2500, so "25 fps". 90000 gives 9000000, a multiple of 100000, so "90k tbn".
  const int64_t v = std::llrint(value * 100);  // nearest, ties to even
  if (v % 100 != 0)
    return ", " + FixedText(value, 2) + " " + postfix;
  if (v % 100000 != 0)
    return ", " + FixedText(value, 0) + " " + postfix;
  return ", " + FixedText(value / 1000, 0) + "k " + postfix;
}

std::string StartTimeText(AVRational timeBase, int64_t timestamp)
{
  if (timestamp == AV_NOPTS_VALUE)
    return "";
  // With base 1/90000, timestamp 45000 becomes 500000 µs and reads "0.500000"; -45000 reads
  // "-0.500000".
  if (av_cmp_q(timeBase, MicrosecondBase) != 0)
    timestamp = av::av_rescale_q(timestamp, timeBase, MicrosecondBase);
  // The sign goes in front: -0.5 s must not read as 0.5 s.
  const uint64_t magnitude = timestamp < 0 ? 0 - uint64_t(timestamp) : uint64_t(timestamp);
  return Format("%s%llu.%.6llu", timestamp < 0 ? "-" : "",
                static_cast<unsigned long long>(magnitude / 1000000),
                static_cast<unsigned long long>(magnitude % 1000000));
}

void DumpMetadata(TTextLines& list, const AVDictionary* metadata, const std::string& indent)
{
  if (!metadata)
    return;
  const int count = av::av_dict_count(metadata);
  // The language shows on the stream line, so a dictionary holding only it prints no "Metadata:"
  // heading.
  if (count == 0 || (count == 1 && av::av_dict_get(metadata, "language", nullptr, 0)))
    return;
  list.Add(indent + "Metadata:");
  const AVDictionaryEntry* tag = nullptr;
  // An empty key with AV_DICT_IGNORE_SUFFIX matches every entry, so the loop walks the whole
  // dictionary in order.
  while ((tag = av::av_dict_get(metadata, "", tag, AV_DICT_IGNORE_SUFFIX))) {
    if (std::strcmp(tag->key, "language") == 0)
      continue;
    // A carriage return would split the CRLF-joined text, so each '\r' becomes a space; values are
    // cut to 255.
    std::string value = platform::CutUtf8(tag->value, 255);
    for (char& c : value)
      if (c == '\r')
        c = ' ';
    list.Add(indent + "  " + PadRight(tag->key, 16) + ": " + value);
  }
}

std::string TCustomDecoder::FileInfoText()
{
  // With no file checked, the text is empty.
  if (!CheckFile())
    return "";
  TTextLines list;
  DumpFormatInfo(list, FFileHandle);
  return list.Text();
}

void TCustomDecoder::DumpFormatInfo(TTextLines& list, AVFormatContext* ic)
{
  // Streams listed under a program are marked here, so the last loop lists only the rest.
  std::vector<bool> printed(ic->nb_streams, false);
  const AVInputFormat* f = ic->iformat;

  list.Add("File Name: " + UTF8ToFileName(ic->url));
  list.Add(std::string("Format Name: ") + (f && f->name ? f->name : ""));
  if (f && f->long_name)
    list.Add(std::string("Format Long Name: ") + f->long_name);
  list.Add("File Size: " + FormatFileSize(ContextFileSize(ic), DecimalSeparator()));
  DumpMetadata(list, ic->metadata, "");

  std::string line = "Duration: " + TimestampText(ic->duration);
  if (ic->start_time != AV_NOPTS_VALUE)
    line += ", start: " + StartTimeText(MicrosecondBase, ic->start_time);
  line += ", bitrate: ";
  // Bits per second are divided by 1000 and truncated: 128999 gives "128 kb/s".
  line += ic->bit_rate > 0 ? Format("%lld kb/s", static_cast<long long>(ic->bit_rate / 1000)) : "N/A";
  list.Add(line);

  for (unsigned i = 0; i < ic->nb_chapters; ++i) {
    const AVChapter* ch = ic->chapters[i];
    // Start 90000 with time base 1/90000 reads "1.000000".
    const double tb = double(ch->time_base.num) / ch->time_base.den;
    list.Add(Format("Chapter #%u: ", i) + "start " + FixedText(double(ch->start) * tb, 6) +
             ", end " + FixedText(double(ch->end) * tb, 6));
    DumpMetadata(list, ch->metadata, "  ");
  }

  if (ic->nb_programs > 0) {
    // Counts the indexes each program declares, out-of-range ones and repeats included. "No
    // Program" is added only when this total is below the stream count.
    uint64_t listed = 0;
    for (unsigned j = 0; j < ic->nb_programs; ++j) {
      const AVProgram* program = ic->programs[j];
      const AVDictionaryEntry* name = av::av_dict_get(program->metadata, "name", nullptr, 0);
      list.Add(Format("Program %d %s", program->id, name ? name->value : ""));
      DumpMetadata(list, program->metadata, "  ");
      for (unsigned k = 0; k < program->nb_stream_indexes; ++k) {
        const unsigned index = program->stream_index[k];
        // An index past the streams is skipped, not printed.
        if (index >= ic->nb_streams)
          continue;
        DumpStreamFormat(list, ic, int(index));
        printed[index] = true;
      }
      listed += program->nb_stream_indexes;
    }
    if (listed < ic->nb_streams)
      list.Add("No Program");
  }

  for (unsigned i = 0; i < ic->nb_streams; ++i)
    if (!printed[i])
      DumpStreamFormat(list, ic, int(i));
}

void TCustomDecoder::DumpStreamFormat(TTextLines& list, AVFormatContext* ic, int index)
{
  const AVStream* st = ic->streams[index];
  const AVCodecParameters* par = st->codecpar;
  const AVRational tb = st->time_base;
  // Reduces the time base for display: 2/180000 reads 1/90000. Both parts 0 give a gcd of 0, so 1
  // avoids a division by zero.
  int64_t g = av::av_gcd(tb.num, tb.den);
  if (g == 0)
    g = 1;

  std::string line = Format("  Stream #%d", index);
  // Formats with AVFMT_SHOW_IDS add the container's stream id in hex.
  if (ic->iformat && (ic->iformat->flags & AVFMT_SHOW_IDS))
    line += Format("[0x%x]", unsigned(st->id));
  if (const AVDictionaryEntry* lang = av::av_dict_get(st->metadata, "language", nullptr, 0))
    line += Format("(%s)", lang->value);
  line += Format(", %lld/%lld", static_cast<long long>(tb.num / g), static_cast<long long>(tb.den / g));

  const TCodecContextPtr c = ContextOf(par);
  char description[256];
  // Zeroed so a context that could not be made leaves an empty description.
  std::memset(description, 0, sizeof description);
  if (c)
    av::avcodec_string(description, sizeof description, c.get(), 0);
  line += ": ";
  line += description;

  const AVRational sar = st->sample_aspect_ratio;
  // Printed only when the stream's sample aspect differs from the codec parameters'. For example,
  // 720x576 with SAR 16:15 gives 11520:8640, reduced to DAR 4:3.
  if (sar.num != 0 && av_cmp_q(sar, par->sample_aspect_ratio) != 0) {
    AVRational dar{0, 0};
    av::av_reduce(&dar.num, &dar.den, int64_t(par->width) * sar.num, int64_t(par->height) * sar.den,
                  1024 * 1024);
    line += Format(", SAR %d:%d DAR %d:%d", sar.num, sar.den, dar.num, dar.den);
  }

  if (par->codec_type == AVMEDIA_TYPE_VIDEO) {
    const AVRational fps = st->avg_frame_rate;
    if (fps.num != 0 && fps.den != 0)
      line += RateText("fps", double(fps.num) / fps.den);
    const AVRational tbr = st->r_frame_rate;
    if (tbr.num != 0 && tbr.den != 0)
      line += RateText("tbr", double(tbr.num) / tbr.den);
    if (tb.num != 0 && tb.den != 0)
      line += RateText("tbn", 1 / (double(tb.num) / tb.den));
    // 5.1 keeps the codec time base private: a context made from the
    // parameters has 0/1, so this item is dropped by its own rule.
    if (c && c->time_base.num != 0 && c->time_base.den != 0)
      line += RateText("tbc", 1 / (double(c->time_base.num) / c->time_base.den));
  }

  for (const auto& d : DispositionTexts)
    if (st->disposition & d.bit)
      line += d.text;

  if (st->start_time != AV_NOPTS_VALUE)
    line += ", start: " + StartTimeText(tb, st->start_time);
  // The duration is read in the stream's own time base, like the start.
  if (st->duration != AV_NOPTS_VALUE)
    line += ", duration: " + StreamTimestampText(tb, st->duration);

  list.Add(line);
  // The stream's metadata follows its line, indented under it.
  DumpMetadata(list, st->metadata, "  ");
}
