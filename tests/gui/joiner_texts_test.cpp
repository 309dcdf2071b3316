// Row texts of the file list, the site query, the frame-rate key filter and
// the default output folder.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>

#include <filesystem>
#include <fstream>

#include "FileTexts.h"
#include "JoinerWidgets.h"
#include "JoinerWindow.h"
#include "support/TestSupport.h"

namespace {

using testing_support::TempDir;

TEST(FileSizeText, Table)
{
  // Binary units: each step is a factor of 1024.
  const int64_t KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
  const struct {
    int64_t size;
    const char* text;
  } cases[] = {
      {5 * GiB, "5.00G"},        {GiB + GiB / 2, "1.50G"},    {1234 * GiB, "1,234.00G"},
      {GiB, "1,024.00M"},        {MiB + 1, "1.00M"},          {MiB + MiB / 4, "1.25M"},
      {MiB, "1,024K"},           {2 * KiB, "2K"},             {5 * KiB + 410, "5K"},
      {KiB + 1, "1K"},           {100 * KiB, "100K"},         {KiB, "1,024B"},
      {1000, "1,000B"},          {999, "999B"},               {0, "0B"},
      {-1, "-1B"},
      // Halves round away from zero.
      {2 * KiB + KiB / 2, "3K"}, {MiB + MiB / 8, "1.13M"},   {GiB + GiB / 8, "1.13G"},
  };
  // On failure the message shows the size of the case that failed.
  for (const auto& c : cases)
    EXPECT_EQ(FileSizeText(c.size), c.text) << c.size;
}

TEST(FileSizeText, LocaleSeparators)
{
  // The group separator and the decimal point are passed in. 3 << 29 is 1.5 GiB, so it becomes
  // "1,50G" with a comma as the decimal point.
  EXPECT_EQ(FileSizeText(int64_t(1024), ".", ","), "1.024B");
  EXPECT_EQ(FileSizeText(int64_t(3) << 29, ".", ","), "1,50G");
}

TEST(FileSizeText, ByName)
{
  TempDir dir;
  const std::string file = dir.File("two.bin");
  // 2048 bytes is exactly 2 KiB, which gives "2K".
  std::ofstream(file) << std::string(2048, 'x');
  EXPECT_EQ(GetFileSizeText(file), "2K");
  EXPECT_EQ(GetFileSizeText(dir.File("missing")), "-1B");
  // A folder gets the same "-1B" as a missing file.
  EXPECT_EQ(GetFileSizeText(dir.Path()), "-1B");  // a folder
}

TEST(FileDateTime, EvenSecondsOfTheLocalTime)
{
  TempDir dir;
  const std::string file = dir.File("clip.mp4");
  std::ofstream(file) << "x";
  const std::string text = GetFileDateTimeText(file, ftLastWrite);
  const QDateTime written = QFileInfo(QString::fromStdString(file)).lastModified().toLocalTime();
  QTime t = written.time();
  // The seconds are rounded down to an even number (13 becomes 12) before being compared with the
  // function's text.
  const QDateTime even(written.date(), QTime(t.hour(), t.minute(), t.second() / 2 * 2));
  EXPECT_EQ(text, even.toString("yyyy-MM-dd hh:mm:ss").toStdString());
  const std::string created = GetFileDateTimeText(file, ftCreation);
  ASSERT_EQ(created.size(), 19u);
  // The creation time is only checked for its length (19 characters) and an even last digit,
  // because its exact value depends on the file system.
  EXPECT_EQ((created[18] - '0') % 2, 0) << created;
  // A missing file gives this fixed text rather than an error.
  EXPECT_EQ(GetFileDateTimeText(dir.File("missing")), "1899-12-30 00:00:00");
}

TEST(FileExtension, AsThePathGivesIt)
{
  EXPECT_EQ(FileExtensionText("/v/a.mp4"), ".mp4");
  EXPECT_EQ(FileExtensionText("/v/B.AVI"), ".AVI");
  EXPECT_EQ(FileExtensionText("/v.d/noext"), "");
}

TEST(SiteQuery, BracketsGoBlanksBecomeUnderscores)
{
  // Only the name after the last slash counts, so the brackets in the folder do not matter. "Media
  // Join [v2].exe" loses its brackets and its extension, and its blanks become underscores:
  // "Media_Join_v2".
  EXPECT_EQ(GetSiteQuery("/opt/my [x] dir/Media Join [v2].exe"), "/?from=exe_Media_Join_v2");
  EXPECT_EQ(GetSiteQuery("/usr/bin/mediajoin"), "/?from=exe_mediajoin");
}

TEST(NumericKeyFilter, DigitsDotAndBackspacePass)
{
  for (char16_t c : std::u16string(u"0123456789.\b")) {
    QChar key(c);
    NumericKeyFilter(key);
    EXPECT_EQ(key, QChar(c));
  }
  // Every rejected key, including the sign, exponent and CJK characters, is turned into a null
  // character.
  for (char16_t c : std::u16string(u"a-,+ eE/:\u4e00")) {
    QChar key(c);
    NumericKeyFilter(key);
    EXPECT_TRUE(key.isNull()) << int(c);
  }
}

TEST(DefaultOutputFolder, VideosOrHomeFolder)
{
  // QApplication keeps references to argc and argv, so both must outlive app.
  int argc = 1;
  char name[] = "joiner_texts_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  const std::string folder = DefaultOutputFolder();
  const std::string suffix = "/我的合并视频";
  ASSERT_GT(folder.size(), suffix.size());
  EXPECT_EQ(folder.substr(folder.size() - suffix.size()), suffix);
  const std::string base = folder.substr(0, folder.size() - suffix.size());
  EXPECT_FALSE(base.empty());
  // What is left before the suffix must be an absolute path.
  EXPECT_EQ(base.front(), '/');
}

TEST(InputReadFailureText, NamesTheFileInTheWindowsWords)
{
  const struct {
    const char* reason;
    const char* text;  // "" for a failure of another kind
  } cases[] = {
      {"Reading input file #1 (/v/b.mp4) timed out: it gave no data for 30000 ms.",
       "读取文件超时，文件没有读完：/v/b.mp4（30 秒没有收到数据）"},
      {"Reading input file #0 (pipe:0) timed out: it gave no data for 1500 ms.",
       "读取文件超时，文件没有读完：pipe:0（1.5 秒没有收到数据）"},
      {"Reading input file #2 (/v/a (1) failed: x.mkv) failed: Input/output error",
       "读取文件出错，文件没有读完：/v/a (1) failed: x.mkv（Input/output error）"},
      {"Reading input file #0 (/网盘/片段.ts) failed: I/O error", "读取文件出错，文件没有读完：/网盘/片段.ts（I/O error）"},
      {"Writing the output /o/out.mkv timed out: it took no data for 30000 ms.", ""},
      {"Could not start the conversion: Invalid data found when processing input", ""},
      {"Reading input file #1 (/v/b.mp4) timed out: it gave no data for many ms.", ""},
      {"", ""},
  };
  // The milliseconds become seconds: 30000 gives "30 秒" and 1500 gives "1.5 秒". A count that is
  // not a number, a write failure or any other reason gives "". The path runs up to the last ")
  // failed: ", which keeps "(1) failed:" inside the name.
  for (const auto& c : cases)
    EXPECT_EQ(InputReadFailureText(c.reason), c.text) << c.reason;
}

}  // namespace
