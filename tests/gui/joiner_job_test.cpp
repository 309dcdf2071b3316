// The join job's option string, logo graph and names, without a window.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "Artwork.h"
#include "JoinerJob.h"
#include "binding/MyUtils.h"
#include "support/TestSupport.h"

namespace {

using testing_support::MakeMedia;
using testing_support::Quote;
using testing_support::TempDir;

// The window's settings after its set-up: 3gp, 1920x1080, quality, aspect,
// volume, rotation and logo at their first entries, rate 30.
TJoinSettings Defaults()
{
  // ProgramFolder ends in a slash, and the logo path is this folder with "watermark.png" appended
  // directly, as the expected strings below show.
  TJoinSettings s;
  s.Container = 0;
  s.FrameSize = "1920x1080";
  s.Quality = 0;
  s.Aspect = 0;
  s.FrameRate = "30";
  s.Volume = 0;
  s.Rotation = 0;
  s.Logo = 0;
  s.ProgramFolder = "/opt/mediajoin/";
  return s;
}

// Concatenates the pieces unchanged, so an expected string can be written as the separate pieces
// the builder appends.
std::string Pieces(std::initializer_list<const char*> pieces)
{
  std::string text;
  for (const char* p : pieces)
    text += p;
  return text;
}

// The value after the last "-vf" of an option string, as the splitter gives it.
std::string FilterValue(const std::string& options)
{
  // Each "-vf" overwrites value, so the last one wins. The bound i + 1 < size skips a trailing
  // "-vf" that has no word after it. A string with no "-vf" gives an empty value.
  const std::vector<std::string> words = SplitCommandLine(options);
  std::string value;
  for (size_t i = 0; i + 1 < words.size(); ++i)
    if (words[i] == "-vf")
      value = words[i + 1];
  return value;
}

TEST(JoinOptions, DefaultsGiveTheTwelvePieces)
{
  // The expected string keeps the double blank after the second "-c:v mpeg4", and it keeps "-b:v
  // 8328k" twice: once after the size and once after the rate.
  EXPECT_EQ(BuildJoinOptions(Defaults(), false),
            Pieces({"-c:a aac -strict experimental", " -b:a 128k -ar 44100", " -c:v mpeg4 -sameq -s ",
                    "1920x1080", " -c:v mpeg4  -aspect ", "4:3", " -s ", "1920x1080", " -b:v 8328k",
                    " -r ", "30", " -b:v 8328k"}));
}

TEST(JoinOptions, LibfaacWhenTheLibrariesHaveIt)
{
  const std::string o = BuildJoinOptions(Defaults(), true);
  // rfind with position 0 succeeds only at the start, so it tests that the string begins with the
  // libfaac block, which replaces the aac and "-strict experimental" pair.
  EXPECT_EQ(o.rfind("-c:a libfaac -b:a 128k -ar 44100 -c:v mpeg4 -sameq", 0), 0u) << o;
  EXPECT_EQ(o.find("experimental"), std::string::npos);
}

// change is applied to Defaults(), and the result must equal expected exactly, blanks included.
struct SettingsCase {
  const char* name;
  void (*change)(TJoinSettings&);
  const char* expected;  // the whole option string
};

// For example, Quality 1 adds a third "-qscale:v 1" block after the rate. Quality -1 together with
// Aspect -1 drops both video blocks, leaving only the audio block, the rate and the bit rate.
const SettingsCase settingsCases[] = {
    {"quality 1 gives its block and the closing block",
     [](TJoinSettings& s) { s.Quality = 1; },
     "-c:a aac -strict experimental -b:a 128k -ar 44100"
     " -c:v mpeg4 -qscale:v 10 -qcomp 7 -s 1920x1080 -b:v 800k"
     " -c:v mpeg4  -aspect 4:3 -s 1920x1080 -b:v 8328k -r 30 -b:v 8328k"
     " -c:v mpeg4 -qscale:v 1 -s 1920x1080 -b:v 8328k"},
    {"quality 2",
     [](TJoinSettings& s) { s.Quality = 2; },
     "-c:a aac -strict experimental -b:a 128k -ar 44100"
     " -c:v mpeg4 -qscale:v 1 -qcomp 0.7 -s 1920x1080 -b:v 8328k"
     " -c:v mpeg4  -aspect 4:3 -s 1920x1080 -b:v 8328k -r 30 -b:v 8328k"},
    {"typed quality and aspect add nothing",
     [](TJoinSettings& s) { s.Quality = -1; s.Aspect = -1; },
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -r 30 -b:v 8328k"},
    {"ultra-wide sends the 21:9 it shows",
     [](TJoinSettings& s) { s.Aspect = 3; },
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -sameq -s 1920x1080"
     " -c:v mpeg4  -aspect 21:9 -s 1920x1080 -b:v 8328k -r 30 -b:v 8328k"},
    {"the last aspect sends the 9:21 it shows",
     [](TJoinSettings& s) { s.Aspect = 7; },
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -sameq -s 1920x1080"
     " -c:v mpeg4  -aspect 9:21 -s 1920x1080 -b:v 8328k -r 30 -b:v 8328k"},
    {"a typed size goes through unchanged",
     [](TJoinSettings& s) { s.FrameSize = "720x576"; },
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -sameq -s 720x576"
     " -c:v mpeg4  -aspect 4:3 -s 720x576 -b:v 8328k -r 30 -b:v 8328k"},
    {"an empty rate sends no -r but keeps the bit rate",
     [](TJoinSettings& s) { s.FrameRate = "  "; },
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -sameq -s 1920x1080"
     " -c:v mpeg4  -aspect 4:3 -s 1920x1080 -b:v 8328k -b:v 8328k"},
    {"the rate is trimmed",
     [](TJoinSettings& s) { s.FrameRate = " 12.5 "; },
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -sameq -s 1920x1080"
     " -c:v mpeg4  -aspect 4:3 -s 1920x1080 -b:v 8328k -r 12.5 -b:v 8328k"},
    {"a clockwise turn turns the aspect too",
     [](TJoinSettings& s) { s.Rotation = 1; },
     "-c:a aac -strict experimental -b:a 128k -ar 44100 -c:v mpeg4 -sameq -s 1920x1080"
     " -c:v mpeg4  -aspect 3:4 -s 1920x1080 -b:v 8328k -r 30 -b:v 8328k  -vf transpose=1"},
    {"the MP3 entry sends one MP3 stream and no video",
     [](TJoinSettings& s) { s.Container = AudioContainer; },
     "-c:a libmp3lame -b:a 128k -ar 44100 -c:v mpeg4 -sameq -s 1920x1080"
     " -c:v mpeg4  -aspect 4:3 -s 1920x1080 -b:v 8328k -r 30 -b:v 8328k -vn"},
};

// gtest prints the case's name in failure messages instead of a dump of the struct's bytes.
void PrintTo(const SettingsCase& c, std::ostream* os)
{
  *os << c.name;
}

class JoinOptionsCase : public testing::TestWithParam<SettingsCase> {};

TEST_P(JoinOptionsCase, BuildsTheString)
{
  TJoinSettings s = Defaults();
  GetParam().change(s);
  EXPECT_EQ(BuildJoinOptions(s, false), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(Settings, JoinOptionsCase, testing::ValuesIn(settingsCases),
                         [](const testing::TestParamInfo<SettingsCase>& info) {
                           // Tests are named by index because the case names contain blanks and
                           // punctuation, which gtest does not allow in names.
                           return "Case" + std::to_string(info.index);
                         });

TEST(JoinOptions, VolumeEntriesMeanLouder)
{
  // 256 is the unchanged level: entry N is N+1 times that.
  const struct {
    int entry;
    const char* piece;
  } cases[] = {{0, nullptr},
               {1, " -vol 512 -b:v 8328k"},
               {2, " -vol 768 -b:v 8328k"},
               {3, " -vol 1024 -b:v 8328k"},
               {10, " -vol 2816 -b:v 8328k"},
               {-1, nullptr}};
  for (const auto& c : cases) {
    TJoinSettings s = Defaults();
    s.Volume = c.entry;
    const std::string o = BuildJoinOptions(s, false);
    const std::string base = BuildJoinOptions(Defaults(), false);
    if (c.piece)
      EXPECT_EQ(o, base + c.piece) << c.entry;
    else
      EXPECT_EQ(o, base) << c.entry;
  }
}

TEST(JoinOptions, RotationEntries)
{
  const char* const expected[] = {nullptr, "  -vf transpose=1", "  -vf transpose=2",
                                  "  -vf transpose=3", "  -vf transpose=0"};
  const std::string base = BuildJoinOptions(Defaults(), false);
  // Every entry is a quarter turn: the picture's shape turns with it.
  std::string turned = base;
  // 11 is the length of "-aspect 4:3". Every non-zero rotation swaps the sides of the default 4:3.
  turned.replace(turned.find("-aspect 4:3"), 11, "-aspect 3:4");
  for (int r = 0; r <= 4; ++r) {
    TJoinSettings s = Defaults();
    s.Rotation = r;
    // Rotation 0 must equal base. Entries 1 to 4 append "  -vf transpose=N", with entry 4 mapped
    // to transpose=0.
    EXPECT_EQ(BuildJoinOptions(s, false), expected[r] ? turned + expected[r] : base) << r;
  }
}

TEST(JoinOptions, EachAspectEntrySendsWhatItShowsTurnedWithThePicture)
{
  const char* const shown[] = {"4:3", "16:9", "16:10", "21:9", "3:4", "9:16", "10:16", "9:21"};
  for (int a = 0; a < 8; ++a) {
    const std::string ratio = shown[a];
    // Swaps the two sides of the colon, for example "16:10" becomes "10:16". Rotation 0 must show
    // the ratio as listed; rotations 1 to 4 must show it swapped.
    const std::string turned = ratio.substr(ratio.find(':') + 1) + ":" + ratio.substr(0, ratio.find(':'));
    for (int r = 0; r <= 4; ++r) {
      TJoinSettings s = Defaults();
      s.Aspect = a;
      s.Rotation = r;
      const std::string o = BuildJoinOptions(s, false);
      EXPECT_NE(o.find(" -aspect " + (r == 0 ? ratio : turned) + " -s"), std::string::npos)
          << a << "," << r << ": " << o;
    }
  }
}

TEST(JoinOptions, LogoGraphQuotedAfterTheOtherPieces)
{
  TJoinSettings s = Defaults();
  s.Logo = 1;
  EXPECT_EQ(BuildJoinOptions(s, false),
            BuildJoinOptions(Defaults(), false) +
                " -vf \"movie=/opt/mediajoin/watermark.png [watermark]; [in] [watermark] "
                "overlay=main_w-overlay_w-10:10 [out]\"");
  s.Logo = 2;
  // FilterValue compares the graph as the splitter returns it, without its quotes. Logo 2 overlays
  // at 10:10.
  EXPECT_EQ(FilterValue(BuildJoinOptions(s, false)),
            "movie=/opt/mediajoin/watermark.png [watermark]; [in] [watermark] overlay=10:10 [out]");
}

TEST(JoinOptions, RotationAndLogoShareOneGraph)
{
  TJoinSettings s = Defaults();
  s.Rotation = 2;
  s.Logo = 1;
  const std::string o = BuildJoinOptions(s, false);
  // With a logo, the turn is not sent as a separate "-vf". It becomes a step inside the logo
  // graph, labelled [main] and fed into the overlay.
  EXPECT_EQ(o.find("  -vf transpose"), std::string::npos) << o;
  EXPECT_EQ(FilterValue(o),
            "movie=/opt/mediajoin/watermark.png [watermark]; [in] transpose=2 [main]; "
            "[main][watermark] overlay=main_w-overlay_w-10:10 [out]");
}

TEST(JoinOptions, ContainerExtensions)
{
  const char* const extensions[] = {".3GP", ".MP4", ".AVI", ".WMV", ".MOV", ".MKV", ".MP3"};
  // The seven extensions are uppercase, in the container order. Indexes outside 0 to
  // ContainerCount - 1, such as -1 and 7, give an empty string.
  for (int i = 0; i < ContainerCount; ++i)
    EXPECT_EQ(ContainerExtension(i), extensions[i]);
  EXPECT_EQ(ContainerExtension(-1), "");
  EXPECT_EQ(ContainerExtension(7), "");
}

TEST(WatermarkFilter, ShapesWithAndWithoutExtra)
{
  EXPECT_EQ(BuildWatermarkFilter(1, "/p/", ""),
            "movie=/p/watermark.png [watermark]; [in] [watermark] overlay=main_w-overlay_w-10:10 [out]");
  EXPECT_EQ(BuildWatermarkFilter(2, "/p/", "hflip"),
            "movie=/p/watermark.png [watermark]; [in] hflip [main]; [main][watermark] overlay=10:10 [out]");
}

TEST(WatermarkFilter, PathIsEscapedForBothParsers)
{
  EXPECT_EQ(EscapeFilterGraphValue("/a b/c"), "/a b/c");
  // Unescaped, the C++ literals read /x\\:y/, it\\\'s and a\\\\b. A colon gets two backslashes.
  // Brackets, commas and semicolons get one. A backslash becomes four.
  EXPECT_EQ(EscapeFilterGraphValue("/x:y/"), "/x\\\\:y/");  // two backslashes, as the graph needs
  EXPECT_EQ(EscapeFilterGraphValue("it's"), "it\\\\\\'s");
  EXPECT_EQ(EscapeFilterGraphValue("[a],b;c"), "\\[a\\]\\,b\\;c");
  EXPECT_EQ(EscapeFilterGraphValue("a\\b"), "a\\\\\\\\b");
}

TEST(CommandLineWord, SurvivesTheSplitter)
{
  // The texts include an empty word, a trailing backslash and embedded double quotes. Each must
  // come back from the splitter as exactly the single word between "-vf" and "-y".
  const char* const texts[] = {"plain", "with blank", "a\\\\:b", "quote\"inside", "ends\\",
                               "back\\\"slash", "", "[x]; [y]"};
  for (const char* t : texts) {
    const std::vector<std::string> words = SplitCommandLine("-vf " + QuoteCommandLineWord(t) + " -y");
    ASSERT_EQ(words.size(), 3u) << t;
    EXPECT_EQ(words[1], t);
    EXPECT_EQ(words[2], "-y");
  }
}

TEST(JoinName, BaseNamesJoinedWithPlus)
{
  // Only the last extension is dropped ("clip.one.mkv" gives "clip.one"), and a name with no
  // extension stays whole. JoinOutputBase adds a slash only when the folder lacks one.
  EXPECT_EQ(JoinName({"/v/a.mp4", "/w/b.avi"}), "a+b");
  EXPECT_EQ(JoinName({"/v/clip.one.mkv"}), "clip.one");
  EXPECT_EQ(JoinName({"/v/noext", "/v/x y.3gp", "/v/a.mp4"}), "noext+x y+a");
  EXPECT_EQ(JoinName({}), "");
  EXPECT_EQ(JoinOutputBase("/home/u/我的合并视频", "a+b"), "/home/u/我的合并视频/a+b");
  EXPECT_EQ(JoinOutputBase("/home/u/out/", "a+b"), "/home/u/out/a+b");
}

// Makes paths /v/<stem>1.mp4 to /v/<stem><count>.mp4.
std::vector<std::string> Clips(int count, const std::string& stem)
{
  std::vector<std::string> paths;
  for (int i = 1; i <= count; ++i)
    paths.push_back("/v/" + stem + std::to_string(i) + ".mp4");
  return paths;
}

TEST(JoinName, KeepsWithinTheLimitWithTheCountLeftOut)
{
  // Trace of "the rest counted": adding clip3 would give "clip1+clip2+clip3+2", which is 19 bytes
  // and over 17. So the name stops at "clip1+clip2" and appends the 3 names left out, for 13
  // bytes. "c1+c2+c3+9" is 10 bytes and over 8, so "c1+c2+10" is kept. 影片片段 is 12 bytes; three
  // characters would be 9 bytes, so the 8-byte limit keeps two.
  const struct {
    const char* name;
    std::vector<std::string> paths;
    size_t limit;
    const char* expected;
  } cases[] = {
      {"all fit", {"/v/a.mp4", "/v/b.mp4"}, 3, "a+b"},
      {"the rest counted", Clips(5, "clip"), 17, "clip1+clip2+3"},
      {"room for the count", Clips(12, "c"), 8, "c1+c2+10"},
      {"a long first name cut", {"/v/abcdefgh.mp4", "/v/b.mp4"}, 6, "abcd+1"},
      {"one long name cut", {"/v/abcdefgh.mp4"}, 5, "abcde"},
      // "片" is three bytes: the cut never splits it.
      {"cut between characters", {"/v/影片片段.mp4"}, 8, "影片"},
      {"nothing listed", {}, 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = JoinName(c.paths, c.limit);
    EXPECT_EQ(name, c.expected);
    EXPECT_LE(name.size(), c.limit);
  }
}

TEST(JoinName, AnOutputNameFitsTheFileSystemWithAFreeNumber)
{
  const std::vector<std::string> paths = Clips(100, "holiday_clip_");
  const std::string name = OutputJoinName(paths, ".3GP");
  // The name must leave room for the number " (9999)" and the extension within FileNameLimit.
  EXPECT_LE((name + " (9999).3GP").size(), FileNameLimit);
  EXPECT_EQ(name.rfind("holiday_clip_1+holiday_clip_2+", 0), 0u) << name;
  const size_t plus = name.rfind('+');
  const int listed = static_cast<int>(std::count(name.begin(), name.end(), '+'));
  // Each kept name is followed by one '+', so the number of '+' signs equals the number of names
  // kept. The last piece must count the rest.
  EXPECT_EQ(name.substr(plus + 1), std::to_string(100 - listed)) << name;
  EXPECT_EQ(OutputJoinName({"/v/a.mp4", "/v/b.avi"}, ".3GP"), "a+b");

  // A first name of 300 bytes (100 three-byte characters), alone and with
  // another file: the name, the largest free number and every container's
  // extension stay within the limit, and no character is split.
  std::string longName;
  // 100 copies of a three-byte character make a 300-byte name.
  for (int i = 0; i < 100; ++i)
    longName += "影";
  for (int c = 0; c < ContainerCount; ++c) {
    const std::string extension = ContainerExtension(c);
    for (const std::vector<std::string>& listed :
         {std::vector<std::string>{"/v/" + longName + ".mp4"},
          std::vector<std::string>{"/v/" + longName + ".mp4", "/v/b.avi"}}) {
      SCOPED_TRACE(extension + " with " + std::to_string(listed.size()) + " file(s)");
      const std::string cut = OutputJoinName(listed, extension);
      EXPECT_LE((cut + " (9999)" + extension).size(), FileNameLimit);
      const std::string kept = cut.substr(0, cut.find('+'));
      // A kept length that is a multiple of 3 and a prefix of longName means no character was
      // split. The 200-byte floor shows that the cut keeps most of the name.
      EXPECT_EQ(kept.size() % 3, 0u) << cut;
      EXPECT_EQ(longName.rfind(kept, 0), 0u) << cut;
      EXPECT_GT(kept.size(), 200u) << cut;
    }
  }
}

TEST(FreeFileName, NumbersPastTakenNames)
{
  std::set<std::string> taken;
  auto isTaken = [&taken](const std::string& f) { return taken.count(f) > 0; };
  // A free base is used as is. Otherwise numbering starts at " (2)": with "a+b" and "a+b (2)"
  // taken, the result is " (3)". When every candidate is taken, the result is empty.
  EXPECT_EQ(FreeFileName("/o/a+b", ".3GP", isTaken), "/o/a+b.3GP");
  taken = {"/o/a+b.3GP", "/o/a+b (2).3GP"};
  EXPECT_EQ(FreeFileName("/o/a+b", ".3GP", isTaken), "/o/a+b (3).3GP");
  EXPECT_EQ(FreeFileName("/o/a+b", ".3GP", [](const std::string&) { return true; }), "");
}

// A join name ending in a number of its own (the last input's) counts on
// from it, as the engine does when it places a file beside a taken name.
TEST(FreeFileName, AJoinNameWithANumberCountsOnFromIt)
{
  // The join name of "/in/a.avi" and "/in/b (3).mp4" is "a+b (3)". It is used as it is when free,
  // and counts on to (4) and (5) when taken. "(9999)" and "(03)" are not counted on from, so "
  // (2)" is appended instead.
  const struct {
    const char* last;  // the last input
    std::set<std::string> taken;
    const char* free;
  } cases[] = {
      {"/in/b (3).mp4", {}, "/o/a+b (3).MP4"},
      {"/in/b (3).mp4", {"/o/a+b (3).MP4"}, "/o/a+b (4).MP4"},
      {"/in/b (3).mp4", {"/o/a+b (3).MP4", "/o/a+b (4).MP4"}, "/o/a+b (5).MP4"},
      // No number the rule counts on from: numbered from 2.
      {"/in/b (9999).mp4", {"/o/a+b (9999).MP4"}, "/o/a+b (9999) (2).MP4"},
      {"/in/b (03).mp4", {"/o/a+b (03).MP4"}, "/o/a+b (03) (2).MP4"},
  };
  for (const auto& c : cases) {
    const std::string base = JoinOutputBase("/o", OutputJoinName({"/in/a.avi", c.last}, ".MP4"));
    SCOPED_TRACE(base);
    EXPECT_EQ(FreeFileName(base, ".MP4", [&c](const std::string& f) { return c.taken.count(f) > 0; }), c.free);
  }
}

TEST(TypedSettings, OnlyANumberAndASizeAreTaken)
{
  // Accepted rates run from 1 to 65535, with a trailing point allowed. Signs, exponents, extra
  // words and several points are refused. A size needs two numbers joined by x or X, with a
  // non-zero width and no inner blanks. Blanks around the whole text are allowed. "123456x1" is
  // refused.
  const struct {
    const char* text;
    bool rate;  // taken as a frame rate
    bool size;  // taken as a frame size
  } cases[] = {
      {"30", true, false},           {" 29.97 ", true, false},    {"25.", true, false},
      {"1", true, false},            {"23.976", true, false},     {"6553.5", true, false},
      {"65535", true, false},        {"1.000000000000000000000000", true, false},
      // Below 1: no picture for seconds on end.
      {".5", false, false},          {"0.999", false, false},     {"0.0000001", false, false},
      {"0.00000000000000000000000001", false, false},
      // More than MPEG-4's time base can count.
      {"65536", false, false},       {"99999", false, false},     {"60000.5", false, false},
      {"29.97000000000000000000001", false, false},
      {"0", false, false},           {"0.0", false, false},
      {"", false, false},            {"  ", false, false},        {"30 -f null", false, false},
      {"1.2.3", false, false},       {"-5", false, false},        {"3e1", false, false},
      {"640x480", false, true},      {" 720X576 ", false, true},  {"640x", false, false},
      {"x480", false, false},        {"0x480", false, false},     {"640x480 -f null", false, false},
      {"640 x 480", false, false},   {"hd720", false, false},     {"123456x1", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.text + "\"");
    // An empty error string means the text was accepted. On a mismatch, the refusal text is
    // printed.
    EXPECT_EQ(FrameRateError(c.text).empty(), c.rate) << FrameRateError(c.text);
    EXPECT_EQ(FrameSizeError(c.text).empty(), c.size) << FrameSizeError(c.text);
  }
  // The refusal names the box, or the encoder, and quotes the text.
  EXPECT_NE(FrameRateError("0.0000001").find("不小于 1"), std::string::npos);
  EXPECT_NE(FrameRateError("99999").find("MPEG-4"), std::string::npos);
  EXPECT_NE(FrameRateError("99999").find("“99999”"), std::string::npos);
  EXPECT_NE(FrameRateError("30 -f null").find("压缩帧速率"), std::string::npos);
  EXPECT_NE(FrameRateError("30 -f null").find("“30 -f null”"), std::string::npos);
  EXPECT_NE(FrameSizeError("big").find("宽/高(分辨率)"), std::string::npos);
  EXPECT_NE(FrameSizeError("big").find("“big”"), std::string::npos);
  // A size is passed without the blanks around it.
  TJoinSettings s = Defaults();
  s.FrameSize = " 640x480 ";
  // The blanks around the size are trimmed before it is sent.
  EXPECT_NE(BuildJoinOptions(s, false).find("-s 640x480 -c:v"), std::string::npos);
}

// The logo graph as the filter library reads it: the picture is found in a
// folder whose name holds blanks, a colon and the parsers' other signs, and
// the turn stays beside the logo. The ffmpeg tool is the witness.
TEST(WatermarkFilter, TheFilterLibraryAcceptsTheGraph)
{
  TempDir dir;
  // The folder name holds a blank, a colon, an apostrophe, brackets, a comma, a semicolon and
  // double quotes, so both the graph escaping and the command-line splitting are exercised.
  const std::string folder = dir.Path() + "/my logo: it's [v1], a;b \"q\"/";
  std::filesystem::create_directories(folder);
  // The logo must exist at ProgramFolder + "watermark.png", where the graph's movie source reads
  // it.
  ASSERT_TRUE(artwork::Watermark().save(QString::fromStdString(folder + "watermark.png"), "PNG"));

  struct {
    int rotation;
    int logo;
    const char* size;
  } cases[] = {{0, 1, "160x120"}, {0, 2, "160x120"}, {1, 1, "120x160"}, {4, 2, "120x160"}};
  for (const auto& c : cases) {
    TJoinSettings s = Defaults();
    s.ProgramFolder = folder;
    s.Rotation = c.rotation;
    s.Logo = c.logo;
    const std::string graph = FilterValue(BuildJoinOptions(s, false));
    ASSERT_FALSE(graph.empty());
    const std::string out = dir.File("frame.png");
    // The graph is quoted once more for the shell. Rendering a single frame is enough for the
    // filter library to parse the graph and load the logo.
    ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1 -vf " + Quote(graph) +
                              " -frames:v 1",
                          out))
        << graph;
    const std::string size =
        testing_support::Run("ffprobe -v error -show_entries stream=width,height -of csv=s=x:p=0 " + Quote(out)).output;
    EXPECT_EQ(size.substr(0, size.find('\n')), c.size) << graph;
  }
}

}  // namespace
