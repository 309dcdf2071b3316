/*
 * Checks the binding's text helpers against fixed tables: error texts, timestamp and
 * frame-duration arithmetic, time zone offsets, codec names, metadata lookup and type names. The
 * tests that call into the media libraries (av_strerror, timestamp rescaling, codec and dictionary
 * allocation, availability) first load them through LoadMediaLibraries; the pure table tests do
 * not. AvailabilityTest unloads two libraries and loads them back, so later tests in the process
 * still find every library loaded.
 */
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <string>

#include "binding/Base.h"
#include "binding/FFLoader.h"
#include "binding/FFTexts.h"
#include "ffmpeg/AVCodecStubs.h"
#include "ffmpeg/AVUtilStubs.h"
#include "support/TestSupport.h"

using namespace testing_support;

namespace {

TEST(ErrorTextTest, KnownWindowsOnlyAndUnknownCodes)
{
  // Each case gives a prefix, an error code and the exact text; the prefix and ": " lead every
  // expected text, even when the prefix is empty, and a code with two known meanings shows both,
  // joined by " / ".
  const struct {
    const char* prefix;
    int code;
    const char* expected;
  } cases[] = {
      {"Failed to parse options", -22,
       "Failed to parse options: Invalid argument / Invalid data found when processing input"},
      {"open", AVERROR_EOF, "open: End of file"},
      {"x", AVERROR_INVALIDDATA, "x: Invalid data found when processing input"},
      {"x", AVERROR_BUG, "x: Internal bug"},
      {"x", AVERROR_PATCHWELCOME, "x: Not yet implemented in FFmpeg, patches welcome"},
      {"x", AVERROR_STREAM_NOT_FOUND, "x: Stream not found"},
      {"x", -1, "x: Operation not permitted"},
      {"x", -4, "x: Interrupted function call"},
      {"x", -11, "x: Resource temporarily unavailable / Try again"},
      {"x", -12, "x: Not enough space / Out of memory"},
      {"x", -25, "x: Inappropriate I/O control operation / Not a typewriter"},
      {"x", -81, "x: .lib section in a.out corrupted"},
      {"x", -131, "x: State not recoverable"},
      // WinSock codes: twins of error numbers, and the ones named by their constant.
      {"x", -10060, "x: Connection timed out"},
      {"x", -10004, "x: Interrupted function call"},
      {"x", -10022, "x: Invalid argument / Invalid data found when processing input"},
      {"x", -10071, "x: Object is remote"},
      {"x", -10035, "x: WSAEWOULDBLOCK"},
      {"x", -11004, "x: WSANO_DATA"},
      // Not in the table.
      {"x", -41, "x: Error number -41 occurred"},
      {"x", -42, "x: Error number -42 occurred"},
      {"x", -58, "x: Error number -58 occurred"},
      {"x", -132, "x: Error number -132 occurred"},
      {"x", -10000, "x: Error number -10000 occurred"},
      {"x", 0, "x: Error number 0 occurred"},
      {"x", 22, "x: Error number 22 occurred"},
      {"x", INT_MIN, "x: Error number -2147483648 occurred"},
      {"", -2, ": No such file or directory"},
      {"", -42, ": Error number -42 occurred"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ErrorText(c.prefix, c.code), c.expected) << c.code;
}

TEST(ErrorTextTest, EveryErrorNumberButThreeHasItsOwnText)
{
  // Walks every code from -1 to -131 and expects the fallback text for exactly -41, -42 and -58:
  // ErrorText("", -41) must equal ": Error number -41 occurred", while ErrorText("", -40) must
  // differ from its fallback.
  for (int n = 1; n <= 131; ++n) {
    const bool missing = n == 41 || n == 42 || n == 58;
    const std::string fallback = Format(": Error number %d occurred", -n);
    EXPECT_EQ(ErrorText("", -n) == fallback, missing) << -n;
  }
}

TEST(ErrorTextTest, NewerLibraryCodesUseTheLibrarysTexts)
{
  ASSERT_TRUE(LoadMediaLibraries());
  // These codes' texts come from the loaded library, so the expected text is whatever av_strerror
  // returns rather than a fixed string.
  for (int code : {AVERROR_EXPERIMENTAL, AVERROR_INPUT_CHANGED, AVERROR_OUTPUT_CHANGED, AVERROR_BUG2,
                   AVERROR_UNKNOWN, AVERROR_EXTERNAL, AVERROR_BUFFER_TOO_SMALL, AVERROR_HTTP_BAD_REQUEST,
                   AVERROR_HTTP_UNAUTHORIZED, AVERROR_HTTP_FORBIDDEN, AVERROR_HTTP_NOT_FOUND,
                   AVERROR_HTTP_OTHER_4XX, AVERROR_HTTP_SERVER_ERROR}) {
    char text[AV_ERROR_MAX_STRING_SIZE];
    // A non-zero result means the library has no text for the code, and the test stops before
    // comparing.
    ASSERT_EQ(av::av_strerror(code, text, sizeof text), 0) << code;
    EXPECT_EQ(ErrorText("p", code), std::string("p: ") + text);
  }
}

TEST(TimestampTextTest, Table)
{
  // Each part is cut toward zero and carries its own sign: -1500000 us is -1 s and -500 ms, giving
  // "00:00:-01.-500"; hours grow past two digits, so 360000000000 us gives 100 hours.
  const struct {
    int64_t us;
    const char* expected;
  } cases[] = {
      {0, "00:00:00.000"},
      {3723456789, "01:02:03.456"},
      {999, "00:00:00.000"},          // milliseconds are cut
      {59999999, "00:00:59.999"},
      {360000000000, "100:00:00.000"},
      {-1500000, "00:00:-01.-500"},
      {-3723456789, "-01:-02:-03.-456"},
      {INT64_MAX, "2562047788:00:54.775"},
      {INT64_MIN + 1, "-2562047788:00:-54.-775"},
      {AV_NOPTS_VALUE, "N/A"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(TimestampText(c.us), c.expected) << c.us;
}

TEST(TimestampTextTest, StreamTimestampsAreRescaledToMicroseconds)
{
  ASSERT_TRUE(LoadMediaLibraries());
  // Each timestamp is ts times tb, turned into microseconds: 90000 at 1/90000 is 1 s, -135000 is
  // -1.5 s, and 9000000 at 1/25 is 360000 s, which is 100 hours.
  const struct {
    AVRational tb;
    int64_t ts;
    const char* expected;
  } cases[] = {
      {{1, 90000}, 90000, "00:00:01.000"},
      {{1, 90000}, -135000, "00:00:-01.-500"},
      {{1, 1000000}, 1500000, "00:00:01.500"},
      {{2, 2000000}, 1500000, "00:00:01.500"},  // equal as fractions
      {{1, 1000}, 3723456, "01:02:03.456"},
      {{1, 25}, 9000000, "100:00:00.000"},
      {{1, 90000}, AV_NOPTS_VALUE, "N/A"},
      {{1, 1000000}, INT64_MAX, "2562047788:00:54.775"},
      {{1, 1}, INT64_MAX / 2, "N/A"},  // out of range: the library gives no timestamp
  };
  for (const auto& c : cases)
    EXPECT_EQ(StreamTimestampText(c.tb, c.ts), c.expected) << c.tb.num << "/" << c.tb.den << " " << c.ts;
}

TEST(FrameDurationTest, Table)
{
  // The expected values follow 1000000 * den / num, cut to whole microseconds: 30000/1001 gives
  // 33366.67, so 33366; a rate with a zero numerator or denominator gives 40000, the frame length
  // at 25/1.
  const struct {
    AVRational rate;
    int64_t expected;
  } cases[] = {
      {{25, 1}, 40000}, {{30000, 1001}, 33366}, {{0, 0}, 40000}, {{0, 1}, 40000},
      {{25, 0}, 40000}, {{1, 1}, 1000000},      {{60, 1}, 16666}, {{24000, 1001}, 41708},
  };
  for (const auto& c : cases)
    EXPECT_EQ(FrameDuration(c.rate), c.expected) << c.rate.num << "/" << c.rate.den;
}

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
 public:
  explicit ScopedTimeZone(const char* tz)
  {
    // The old value is copied into old_ before setenv, since setenv may replace the storage that
    // getenv pointed to.
    if (const char* old = getenv("TZ")) {
      had_ = true;
      old_ = old;
    }
    setenv("TZ", tz, 1);
    // tzset makes the C library reread TZ now, so the functions under test see the new zone at
    // once.
    tzset();
  }
  ~ScopedTimeZone()
  {
    // had_ tells an unset TZ from one set to "", so the destructor puts back exactly the earlier
    // state.
    if (had_)
      setenv("TZ", old_.c_str(), 1);
    else
      unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

TEST(TimeZoneTest, TextAndOffsetFollowTheStandardTime)
{
  // POSIX TZ strings give the offset west of UTC, so "CST-8" means eight hours ahead and yields
  // "UTC+08:00"; the offset is checked as a fraction of a day, 8 hours being 8/24.
  const struct {
    const char* tz;
    const char* text;
    double hours;
  } cases[] = {
      {"UTC0", "UTC", 0},
      {"CST-8", "UTC+08:00", 8},
      {"EST5EDT", "UTC-05:00", -5},  // daylight saving is not applied
      {"IST-5:30", "UTC+05:30", 5.5},
      {"NST3:30", "UTC-03:30", -3.5},
      {"XXX-14", "UTC+14:00", 14},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz);
    ScopedTimeZone zone(c.tz);
    EXPECT_EQ(TimeZoneText(), c.text);
    EXPECT_DOUBLE_EQ(LocalTimeOffset(), c.hours / 24);
    // In the day count UnixTimeToLocal returns, Unix time 0 falls on day 25569; 86400 * 2 + 43200
    // s is two and a half days later, so 25571.5, each plus the zone's offset.
    EXPECT_DOUBLE_EQ(UnixTimeToLocal(0), 25569 + c.hours / 24);
    EXPECT_DOUBLE_EQ(UnixTimeToLocal(86400 * 2 + 43200), 25571.5 + c.hours / 24);
  }
}

struct ParametersDeleter {
  // avcodec_parameters_free takes the address of a pointer; the deleter passes the address of its
  // own copy, so unique_ptr's stored pointer is not touched.
  void operator()(AVCodecParameters* p) const { av::avcodec_parameters_free(&p); }
};

TEST(CodecNameTextTest, CodecDescriptorAndTagForms)
{
  ASSERT_TRUE(LoadMediaLibraries());
  // A known id shows its name, with the long name in parentheses where the expected text has one;
  // with AV_CODEC_ID_NONE the tag "abcd" shows as its characters and its hex value, while a tag
  // with a zero byte, or a small number, shows hex alone, padded to four columns as in "0x   1".
  const struct {
    AVCodecID id;
    uint32_t tag;
    bool encoder;
    const char* expected;
  } cases[] = {
      {AV_CODEC_ID_H264, 0, false, "h264(H.264 / AVC / MPEG-4 AVC / MPEG-4 part 10)"},
      {AV_CODEC_ID_MPEG4, 0, true, "mpeg4(MPEG-4 part 2)"},
      {AV_CODEC_ID_PCM_S16LE, 0, false, "pcm_s16le(PCM signed 16-bit little-endian)"},
      {AV_CODEC_ID_MPEG2TS, MKTAG('a', 'b', 'c', 'd'), false, "mpeg2ts"},
      {AV_CODEC_ID_VP6, 0, true, "vp6"},  // a decoder only: the descriptor names it
      {AV_CODEC_ID_TTF, 0, false, "ttf"},
      {AV_CODEC_ID_NONE, MKTAG('a', 'b', 'c', 'd'), false, "abcd / 0x64636261"},
      {AV_CODEC_ID_NONE, MKTAG('X', 'V', 'I', 'D'), true, "XVID / 0x44495658"},
      {AV_CODEC_ID_NONE, MKTAG('a', 'b', 'c', 0), false, "0x636261"},
      {AV_CODEC_ID_NONE, 1, false, "0x   1"},
      {AV_CODEC_ID_NONE, 0xABCD, false, "0xABCD"},
      {AV_CODEC_ID_NONE, 0, false, "0x   0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expected);
    std::unique_ptr<AVCodecParameters, ParametersDeleter> par(av::avcodec_parameters_alloc());
    // Each case runs twice, through AVCodecParameters and through AVCodecContext, and both
    // overloads must give the same text.
    par->codec_id = c.id;
    par->codec_tag = c.tag;
    EXPECT_EQ(CodecNameText(par.get(), c.encoder), c.expected);

    // The context is freed at the end of each pass; a failed EXPECT does not leave the loop, so
    // every allocation is freed.
    AVCodecContext* ctx = av::avcodec_alloc_context3(nullptr);
    ctx->codec_id = c.id;
    ctx->codec_tag = c.tag;
    EXPECT_EQ(CodecNameText(ctx, c.encoder), c.expected);
    av::avcodec_free_context(&ctx);
  }
}

TEST(MetadataValueTest, FoundMissingAndNoDictionary)
{
  ASSERT_TRUE(LoadMediaLibraries());
  // av_dict_set allocates the dictionary on first use when dict is null; av_dict_free releases it
  // at the end.
  AVDictionary* dict = nullptr;
  av::av_dict_set(&dict, "title", "Ünïcode title", 0);
  av::av_dict_set(&dict, "empty", "", 0);
  EXPECT_EQ(MetadataValue(dict, "title", "none"), "Ünïcode title");
  EXPECT_EQ(MetadataValue(dict, "TITLE", "none"), "Ünïcode title");  // keys ignore case
  // An empty stored value comes back as "", not as the default, so a key that is present but empty
  // differs from a missing one.
  EXPECT_EQ(MetadataValue(dict, "empty", "none"), "");
  EXPECT_EQ(MetadataValue(dict, "artist", "none"), "none");
  EXPECT_EQ(MetadataValue(dict, "tit", "none"), "none");  // whole keys only
  EXPECT_EQ(MetadataValue(nullptr, "title", "none"), "none");
  av::av_dict_free(&dict);
}

TEST(TypeNameTest, MediaAndPictureTypes)
{
  // Values outside the named media types, including the AVMEDIA_TYPE_NB count itself and 99, must
  // give "Unknown".
  const std::pair<int, const char*> media[] = {
      {AVMEDIA_TYPE_VIDEO, "Video"},       {AVMEDIA_TYPE_AUDIO, "Audio"},
      {AVMEDIA_TYPE_DATA, "Data"},         {AVMEDIA_TYPE_SUBTITLE, "Subtitle"},
      {AVMEDIA_TYPE_ATTACHMENT, "Attachment"}, {AVMEDIA_TYPE_UNKNOWN, "Unknown"},
      {AVMEDIA_TYPE_NB, "Unknown"},        {99, "Unknown"},
  };
  for (const auto& [type, name] : media)
    EXPECT_EQ(MediaTypeName(type), name) << type;
  // AV_PICTURE_TYPE_NONE, and the values 8 and -1 outside the picture types, all give "Unknown".
  const std::pair<int, const char*> pictures[] = {
      {AV_PICTURE_TYPE_NONE, "Unknown"}, {AV_PICTURE_TYPE_I, "Intra"},
      {AV_PICTURE_TYPE_P, "Predicted"},  {AV_PICTURE_TYPE_B, "Bi-dir predicted"},
      {AV_PICTURE_TYPE_S, "S(GMC)-VOP MPEG4"}, {AV_PICTURE_TYPE_SI, "Switching Intra"},
      {AV_PICTURE_TYPE_SP, "Switching Predicted"}, {AV_PICTURE_TYPE_BI, "BI type"},
      {8, "Unknown"},                    {-1, "Unknown"},
  };
  for (const auto& [type, name] : pictures)
    EXPECT_EQ(PictureTypeName(type), name) << type;
}

TEST(AvailabilityTest, ProtocolAndFilterFollowTheirLibrariesBinding)
{
  TFFLoader& loader = GlobalLoader();
  ASSERT_TRUE(LoadMediaLibraries());
  EXPECT_TRUE(UnicodeProtocolAvailable());
  EXPECT_TRUE(RotateFilterAvailable());
  // Unloading the filter library turns off only the rotate filter; unloading the format library
  // next turns off the Unicode protocol as well.
  loader.Unload(avFilter);
  EXPECT_TRUE(UnicodeProtocolAvailable());
  EXPECT_FALSE(RotateFilterAvailable());
  loader.Unload(avFormat);
  EXPECT_FALSE(UnicodeProtocolAvailable());
  // Both libraries are loaded back so that later tests in this process find every library loaded,
  // which is what LoadMediaLibraries checks.
  ASSERT_TRUE(loader.Load(TLibraries{avFormat, avFilter})) << loader.LastErrMsg();
  EXPECT_TRUE(UnicodeProtocolAvailable());
  EXPECT_TRUE(RotateFilterAvailable());
}

}  // namespace
