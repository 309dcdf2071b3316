// Bad inputs through the window's job builder with the program's own engine:
// each start that cannot be built shows one message, logs the reason, stays
// idle and writes nothing; a damaged but readable file still joins.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "JoinerTestKit.h"
#include "MyUtils.h"
#include "gui/QtHandOff.h"
#include "platform/MainThread.h"

namespace {

using joiner_test::TRealEngineWindow;
using namespace testing_support;

const char kClip[] =
    "-f lavfi -i testsrc=size=160x120:rate=10:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
    "-c:v mpeg4 -c:a aac -shortest";

FixtureSet& Fixtures()
{
  static FixtureSet set([](const std::string&, const std::string& path) { MakeMedia(kClip, path); });
  return set;
}

const char kRunError[] = "运行错误！请重新选择文件进行合并操作";

struct BadStartCase {
  const char* name;
  const char* headline;  // the message's start
  const char* logged;    // the log line's start
  const char* reason;    // a part of the reason both give
  // Makes the case's inputs in dir, adds them to the window and spoils what
  // the case spoils before Start.
  std::function<void(const TempDir& dir, TRealEngineWindow& rig)> prepare;
};

void PrintTo(const BadStartCase& c, std::ostream* os)
{
  *os << c.name;
}

std::string Copy(const TempDir& dir, const std::string& name)
{
  const std::string path = dir.File(name);
  std::filesystem::copy_file(Fixtures().Get("clip.mkv"), path);
  return path;
}

const char kCannotConvert[] = "***Cannot do convert, error: ";

// Adds a.mkv and b.mkv, then puts text into the frame-rate box (Edit2) or
// the frame-size box.
std::function<void(const TempDir&, TRealEngineWindow&)> AddThenType(const char* box, const char* text)
{
  return [box, text](const TempDir& dir, TRealEngineWindow& rig) {
    rig.Add({Copy(dir, "a.mkv"), Copy(dir, "b.mkv")});
    if (auto* edit = rig.Find<QLineEdit>(box))
      edit->setText(text);
    else
      rig.Find<QComboBox>(box)->setEditText(text);
  };
}

void Overwrite(const std::string& path, const std::string& bytes)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

const BadStartCase kBadStarts[] = {
    {"ListedFileRemoved", kRunError, "***File open error: ", "No such file or directory",
     [](const TempDir& dir, TRealEngineWindow& rig) {
       rig.Add({Copy(dir, "a.mkv"), Copy(dir, "b.mkv")});
       std::filesystem::remove(dir.File("b.mkv"));
     }},
    {"ListedFileEmptied", kRunError, "***File open error: ", "Invalid data found",
     [](const TempDir& dir, TRealEngineWindow& rig) {
       rig.Add({Copy(dir, "a.mkv"), Copy(dir, "b.mkv")});
       Overwrite(dir.File("a.mkv"), "");
     }},
    {"ListedFileNowText", kRunError, "***File open error: ", "Invalid data found",
     [](const TempDir& dir, TRealEngineWindow& rig) {
       rig.Add({Copy(dir, "a.mkv"), Copy(dir, "b.mkv")});
       Overwrite(dir.File("b.mkv"), "not a media file\n");
     }},
    {"OutputFolderMissing", kRunError, kCannotConvert, "视频保存路径不存在：",
     [](const TempDir& dir, TRealEngineWindow& rig) {
       rig.Find<QLineEdit>("Edit1")->setText(QString::fromStdString(dir.File("nowhere")));
       rig.Add({Copy(dir, "a.mkv"), Copy(dir, "b.mkv")});
     }},
    {"OutputFolderBelowAFile", kRunError, kCannotConvert, "视频保存路径不是文件夹：",
     [](const TempDir& dir, TRealEngineWindow& rig) {
       Overwrite(dir.File("plain"), "x");
       rig.Find<QLineEdit>("Edit1")->setText(QString::fromStdString(dir.File("plain")));
       rig.Add({Copy(dir, "a.mkv"), Copy(dir, "b.mkv")});
     }},
    // Typed settings never reach the option string.
    {"FrameRateNotANumber", "压缩帧速率", kCannotConvert, "“1.2.3”", AddThenType("Edit2", "1.2.3")},
    {"FrameRateWithOptions", "压缩帧速率", kCannotConvert, "“30 -f null”",
     AddThenType("Edit2", "30 -f null")},
    {"FrameSizeWithOptions", "宽/高(分辨率)", kCannotConvert, "“320x240 -f null”",
     AddThenType("cboFrameSize", "320x240 -f null")},
    {"FrameSizeEmpty", "请填写宽/高(分辨率)", kCannotConvert, "请填写宽/高(分辨率)",
     AddThenType("cboFrameSize", "")},
};

class BadStart : public ::testing::TestWithParam<BadStartCase> {};

TEST_P(BadStart, ShowsOneMessageStaysIdleAndWritesNothing)
{
  Watchdog dog(60, GetParam().name);
  TempDir dir;
  TRealEngineWindow rig(dir);
  ASSERT_TRUE(rig.engine->LibLoaded());
  GetParam().prepare(dir, rig);
  ASSERT_FALSE(rig.Output().empty());
  rig.window->btnStartClick();

  EXPECT_FALSE(rig.engine->Working());
  ASSERT_EQ(rig.dialogs.Messages.size(), 1u);
  const QString message = rig.dialogs.Messages[0].Text;
  EXPECT_TRUE(message.startsWith(GetParam().headline)) << message.toStdString();
  EXPECT_TRUE(message.contains(GetParam().reason)) << message.toStdString();
  const QString log = rig.Log();
  const qsizetype line = log.lastIndexOf(GetParam().logged);
  ASSERT_GE(line, 0) << log.toStdString();
  EXPECT_TRUE(log.mid(line).contains(GetParam().reason)) << log.toStdString();
  EXPECT_FALSE(rig.Find<QPushButton>("btnStop")->isEnabled());
  EXPECT_NE(rig.Find<QLabel>("lbjdt")->text(), "进度 100 %");
  EXPECT_LT(GetFileSizeByName(rig.Output()), 0) << rig.Output();
}

INSTANTIATE_TEST_SUITE_P(JoinerRobustness, BadStart, ::testing::ValuesIn(kBadStarts),
                         [](const ::testing::TestParamInfo<BadStartCase>& info) {
                           return std::string(info.param.name);
                         });

// A file cut in the middle after it was listed: the join goes on with what
// can be read and ends as a success (Matroska keeps its index at the front).
TEST(JoinerRobustness, ATruncatedListedFileStillJoins)
{
  Watchdog dog(120, "truncated file through the window");
  TempDir dir;
  gui::InstallQtHandOff();
  std::string output;
  {
    TRealEngineWindow rig(dir);
    const std::string a = Copy(dir, "a.mkv");
    const std::string b = Copy(dir, "b.mkv");
    rig.Add({a, b});
    std::filesystem::resize_file(a, std::filesystem::file_size(a) / 2);
    output = rig.Output();
    rig.window->btnStartClick();
    auto* percent = rig.Find<QLabel>("lbjdt");
    auto* stop = rig.Find<QPushButton>("btnStop");
    platform::WaitDraining([&] { return !stop->isEnabled(); }, 60000);
    EXPECT_EQ(percent->text(), "进度 100 %");
    EXPECT_TRUE(rig.dialogs.Messages.empty());
  }
  gui::RemoveQtHandOff();
  ASSERT_GT(GetFileSizeByName(output), 0) << output;
  const double seconds = ProbeDuration(output);
  EXPECT_GT(seconds, 2.2);  // all of b and some of a
  EXPECT_LT(seconds, 4.0);
}

}  // namespace
