// Bad inputs through the window with the program's own engine: a selection
// with files that cannot be opened adds the others in order and names the
// rest in one message; each start that cannot be built shows one message,
// logs the reason, stays idle and writes nothing; a damaged but readable file
// still joins; an input on a folder that holds its reads never holds the
// window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include "FileTexts.h"
#include "JoinerTestKit.h"
#include "binding/MyUtils.h"
#include "encoder/Encoder.h"
#include "gui/QtHandOff.h"
#include "platform/MainThread.h"
#include "support/FuseFolder.h"

namespace {

using joiner_test::CentreColour;
using joiner_test::PickFromList;
using joiner_test::Settle;
using joiner_test::ShowActive;
using joiner_test::TestApp;
using joiner_test::TRealEngineWindow;
using namespace testing_support;

const char kClip[] =
    "-f lavfi -i testsrc=size=160x120:rate=10:duration=2 -f lavfi -i sine=frequency=440:duration=2 "
    "-c:v mpeg4 -c:a aac -shortest";

FixtureSet& Fixtures()
{
  static FixtureSet set([](const std::string& name, const std::string& path) {
    std::string args = kClip;
    // H.264, whose decoder holds pictures back.
    if (name == "h264.mp4")
      args.replace(args.find("mpeg4"), 5, "libx264 -preset ultrafast");
    // Pictures that do not compress, the index in front: opening it reads
    // only its first part.
    if (name == "noisy.mp4")
      args = "-f lavfi -i testsrc=size=160x120:rate=25:duration=3,noise=alls=60:allf=t+u -f lavfi -i "
             "sine=frequency=440:duration=3 -c:v mpeg4 -q:v 5 -c:a aac -shortest -movflags +faststart";
    MakeMedia(args, path);
  });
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

std::string Copy(const TempDir& dir, const std::string& name, const std::string& fixture = "clip.mkv")
{
  const std::string path = dir.File(name);
  std::filesystem::copy_file(Fixtures().Get(fixture), path);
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
    // Rates that would give no picture for seconds, or that MPEG-4 cannot count in.
    {"FrameRateZero", "压缩帧速率", kCannotConvert, "“0”", AddThenType("Edit2", "0")},
    {"FrameRateBelowOne", "压缩帧速率", kCannotConvert, "“0.0000001”", AddThenType("Edit2", "0.0000001")},
    {"FrameRateBeyondMpeg4", "MPEG-4", kCannotConvert, "“99999”", AddThenType("Edit2", "99999")},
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
  rig.Start();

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
  // The status line says the join did not start, and why (whole in the tooltip when cut).
  auto* status = rig.Find<QLabel>("lblStatus");
  const QString said = status->toolTip().isEmpty() ? status->text() : status->toolTip();
  EXPECT_TRUE(said.startsWith("未能开始合并: ")) << said.toStdString();
  EXPECT_TRUE(said.contains(GetParam().reason)) << said.toStdString();
}

INSTANTIATE_TEST_SUITE_P(JoinerRobustness, BadStart, ::testing::ValuesIn(kBadStarts),
                         [](const ::testing::TestParamInfo<BadStartCase>& info) {
                           return std::string(info.param.name);
                         });

// What one file of a selection is: a clip, or a kind that cannot be opened.
enum class TPick { Clip, Text, Empty, Folder, Dangling, Locked, Pipe };

struct AddCase {
  const char* name;
  std::vector<TPick> picks;
};

void PrintTo(const AddCase& c, std::ostream* os)
{
  *os << c.name;
}

const AddCase kAdds[] = {
    {"AllClips", {TPick::Clip, TPick::Clip, TPick::Clip}},
    {"BadFirst", {TPick::Text, TPick::Clip, TPick::Clip}},
    {"BadInTheMiddle", {TPick::Clip, TPick::Text, TPick::Clip}},
    {"BadLast", {TPick::Clip, TPick::Clip, TPick::Text}},
    {"EveryKind",
     {TPick::Empty, TPick::Clip, TPick::Folder, TPick::Clip, TPick::Dangling, TPick::Clip, TPick::Pipe}},
    {"NoReadPermission", {TPick::Clip, TPick::Locked, TPick::Clip}},
};

// Makes the pick's file at path; the reason the window gives for it, or
// nullptr for a clip.
const char* MakePick(TPick pick, const std::string& path)
{
  switch (pick) {
    case TPick::Clip:
      std::filesystem::copy_file(Fixtures().Get("clip.mkv"), path);
      return nullptr;
    case TPick::Text:
      Overwrite(path, "not a media file\n");
      return "不是可以识别的媒体文件，或者文件已损坏";
    case TPick::Empty:
      Overwrite(path, "");
      return "文件是空的";
    case TPick::Folder:
      std::filesystem::create_directory(path);
      return "这是一个文件夹，不是文件";
    case TPick::Dangling:
      std::filesystem::create_symlink(path + ".gone", path);
      return "链接指向的文件不存在";
    case TPick::Pipe:
      // Never opened: its open would wait for a writer.
      EXPECT_EQ(mkfifo(path.c_str(), 0600), 0);
      return "这是一个管道（FIFO），不是普通文件";
    case TPick::Locked:
      std::filesystem::copy_file(Fixtures().Get("clip.mkv"), path);
      std::filesystem::permissions(path, std::filesystem::perms::none);
      return "没有读取这个文件的权限";
  }
  return nullptr;
}

const char kRunAsUser[] = "JOINER_TEST_RUN_AS_USER";

void Skip(const std::string& why)
{
  GTEST_SKIP() << why;
}

// Permissions do not bind root. Run by root, the running test is run again in
// a process of its own as user nobody, and true is returned: that run's result
// is the test's, and this body goes no further. In that process the user is
// changed first and false returned.
bool RunAgainAsNobody()
{
  if (geteuid() != 0)
    return false;
  if (const char* user = std::getenv(kRunAsUser)) {
    const uid_t id = static_cast<uid_t>(std::atol(user));
    if (setgroups(0, nullptr) == 0 && setgid(id) == 0 && setuid(id) == 0)
      return false;
    Skip("cannot become user " + std::string(user));
    return true;
  }
  const uid_t nobody = 65534;
  // Qt's run-time folder for that user, inside the test's own folder.
  TempDir runtime;
  std::filesystem::permissions(runtime.Path(), std::filesystem::perms::owner_all);
  if (chown(runtime.Path().c_str(), nobody, nobody) != 0) {
    Skip("cannot hand a folder to user nobody");
    return true;
  }
  const testing::TestInfo* me = testing::UnitTest::GetInstance()->current_test_info();
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const std::string filter = std::string(me->test_suite_name()) + "." + me->name();
  const CommandResult r = testing_support::Run("XDG_RUNTIME_DIR=" + Quote(runtime.Path()) + " " + kRunAsUser +
                                               "=" + std::to_string(nobody) + " " + Quote(self) +
                                               " --gtest_filter=" + Quote(filter) + " 2>&1");
  if (r.output.find("[  SKIPPED ] 1 test") != std::string::npos)
    Skip(r.output);
  else
    EXPECT_NE(r.output.find("[  PASSED  ] 1 test"), std::string::npos) << r.output;
  EXPECT_EQ(r.exitCode, 0) << r.output;
  return true;
}

class AddSelection : public ::testing::TestWithParam<AddCase> {};

TEST_P(AddSelection, ListsTheClipsInOrderAndNamesTheOthersInOneMessage)
{
  const std::vector<TPick>& picks = GetParam().picks;
  if (std::find(picks.begin(), picks.end(), TPick::Locked) != picks.end() && RunAgainAsNobody())
    return;
  Watchdog dog(60, GetParam().name);
  TempDir dir;
  TRealEngineWindow rig(dir);
  std::vector<std::string> files, clips;
  std::vector<std::pair<std::string, std::string>> refused;  // file, reason
  for (size_t i = 0; i < picks.size(); ++i) {
    const std::string path = dir.File(std::to_string(i + 1) + ".mp4");
    files.push_back(path);
    if (const char* reason = MakePick(picks[i], path))
      refused.emplace_back(path, reason);
    else
      clips.push_back(path);
  }
  rig.Add(files);

  EXPECT_EQ(rig.window->InputPaths(), clips);
  auto* list = rig.Find<QTreeWidget>("ListView1");
  ASSERT_EQ(list->topLevelItemCount(), static_cast<int>(clips.size()));
  for (size_t i = 0; i < clips.size(); ++i)
    EXPECT_EQ(list->topLevelItem(static_cast<int>(i))->text(0).toStdString(), clips[i]);
  EXPECT_EQ(rig.Output(), dir.Path() + "/out/" + JoinName(clips) + ".3GP");
  // The log keeps its lines for each file that was not added.
  EXPECT_EQ(rig.Log().count("***File open error: "), static_cast<qsizetype>(refused.size()));

  if (refused.empty()) {
    EXPECT_TRUE(rig.dialogs.Messages.empty());
    return;
  }
  ASSERT_EQ(rig.dialogs.Messages.size(), 1u);
  const std::string text = rig.dialogs.Messages[0].Text.toStdString();
  EXPECT_EQ(text.rfind("以下文件无法打开，没有添加到列表中：", 0), 0u) << text;
  for (const auto& [file, reason] : refused)
    EXPECT_NE(text.find(file + "\n    " + reason), std::string::npos) << text;
  for (const std::string& clip : clips)
    EXPECT_EQ(text.find(clip), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(JoinerRobustness, AddSelection, ::testing::ValuesIn(kAdds),
                         [](const ::testing::TestParamInfo<AddCase>& info) {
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
    rig.Start();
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

// A stop through the opening and on through the join, with the window's
// own settings (1920x1080), of MPEG-4 and of H.264 clips: the window says
// the join stopped, never that it failed, and shows no message and no
// 100 %. A part it keeps has pictures, which end with its sound.
TEST(JoinerRobustness, AStopThroughTheOpeningShowsAStop)
{
  Watchdog dog(300, "stops through the window's opening");
  gui::InstallQtHandOff();
  for (const std::string fixture : {"clip.mkv", "h264.mp4"}) {
    for (const int delay : {0, 20, 50, 100, 200, 400}) {
      SCOPED_TRACE(fixture + ": a stop " + std::to_string(delay) + " ms after the start");
      TempDir dir;
      TRealEngineWindow rig(dir);
      rig.Add({Copy(dir, "a.mkv", fixture), Copy(dir, "b.mkv", fixture)});
      const std::string output = rig.Output();
      rig.Start();
      ASSERT_TRUE(rig.engine->Working());
      platform::WaitDraining([] { return false; }, delay);
      EXPECT_TRUE(rig.StopAndWait());
      EXPECT_FALSE(rig.engine->Working());
      const QString status = rig.Find<QLabel>("lblStatus")->text();
      EXPECT_TRUE(rig.dialogs.Messages.empty());
      // A join that ended before the stop came is saved; any other stopped.
      if (!status.startsWith("已保存到")) {
        EXPECT_TRUE(status.startsWith("已停止")) << status.toStdString();
        EXPECT_NE(rig.Find<QLabel>("lbjdt")->text(), "进度 100 %");
      }
      if (status.startsWith("已停止，没有")) {
        EXPECT_LT(GetFileSizeByName(output), 0) << output;
        continue;
      }
      ASSERT_GT(GetFileSizeByName(output), 0) << status.toStdString();
      EXPECT_GE(PacketTimes(output, "v:0").size(), 1u) << "a part without pictures";
      EXPECT_NEAR(StreamEnd(output, "v:0"), StreamEnd(output, "a:0"), 0.1);
    }
  }
  gui::RemoveQtHandOff();
}

// A Stop while the join reads an input with sound alone, whose read is held
// in a FUSE folder some seconds into it: the window says the join stopped
// and where its part is, and the part's pictures (black there, as a finished
// join shows) run to the end of its sound.
TEST(JoinerRobustness, AStopInsideAnInputWithSoundAloneKeepsPicturesToTheEndOfItsSound)
{
  Watchdog dog(180, "a stop inside an input with sound alone");
  FuseFolder fuse;
  if (!fuse.Unavailable().empty())
    GTEST_SKIP() << "no FUSE folder on this machine: " << fuse.Unavailable();
  TempDir dir;
  // 10 s of sound in 1.7 MB: its reads past 1 MB, 5.9 s in, are held.
  const std::string made = dir.File("made.wav");
  ASSERT_TRUE(MakeMedia("-f lavfi -i sine=frequency=660:duration=10 -ac 2 -c:a pcm_s16le", made));
  const std::string sound = fuse.File("sound.wav");
  WriteFile(sound, ReadFile(made));
  gui::InstallQtHandOff();
  std::string output;
  QString status;
  {
    TRealEngineWindow rig(dir);
    rig.Add({Copy(dir, "a.mkv"), sound});
    output = rig.Output();
    rig.Start();
    ASSERT_TRUE(rig.engine->Working());
    fuse.Stall(FuseFolder::skRead, 30, 1 << 20, FuseFolder::iAnswer);
    ASSERT_TRUE(platform::WaitDraining([&] { return fuse.Stalled() > 0; }, 60000)) << "no read was held";
    EXPECT_TRUE(rig.StopAndWait());
    status = rig.Find<QLabel>("lblStatus")->text();
    EXPECT_TRUE(rig.dialogs.Messages.empty());
  }
  gui::RemoveQtHandOff();
  EXPECT_EQ(status.toStdString(), "已停止，已合并的部分保存在: " + output);
  const double pictureEnd = StreamEnd(output, "v:0");
  const double soundEnd = StreamEnd(output, "a:0");
  // The clip's 2 s and some seconds of the sound, not all of it.
  EXPECT_GT(soundEnd, 2 + 4);
  EXPECT_LT(soundEnd, 2 + 9);
  EXPECT_NEAR(pictureEnd, soundEnd, 1.0 / 30 + 0.002)
      << "picture ends at " << pictureEnd << " s, sound at " << soundEnd << " s";
}

// The window's output is a pipe whose reader reads nothing, so the join
// waits to write: Stop, and closing the window, return at once, the
// window's event loop answers while the run ends, and the stop ends it.
TEST(JoinerRobustness, StopAndCloseLeaveTheWindowAnsweringWhileAWriteWaits)
{
  Watchdog dog(120, "stop and close while a write waits");
  gui::InstallQtHandOff();
  for (const bool closing : {false, true}) {
    SCOPED_TRACE(closing ? "closing the window" : "the stop button");
    TempDir dir;
    TRealEngineWindow rig(dir);
    rig.Add({Copy(dir, "a.mkv"), Copy(dir, "b.mkv")});
    const std::string pipe = dir.Path() + "/out/joined.mkv";
    ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
    const int reader = ::open(pipe.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ::fcntl(reader, F_SETPIPE_SZ, 4096);
    rig.dialogs.SaveAnswer = QString::fromStdString(pipe);
    rig.window->btnSaveClick();
    rig.Start();
    ASSERT_TRUE(rig.engine->Working());
    // Until the pipe takes no more.
    int held = 0;
    for (int same = 0, i = 0; i < 200 && same < 3; ++i) {
      const int before = held;
      platform::WaitDraining([] { return false; }, 100);
      ASSERT_EQ(::ioctl(reader, FIONREAD, &held), 0);
      same = held > 0 && held == before ? same + 1 : 0;
    }
    ASSERT_GT(held, 0);
    int ticks = 0;
    QTimer ticker;
    QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
    ticker.start(10);
    const int64_t begun = platform::MonotonicMicroseconds();
    if (closing)
      rig.window->close();
    else
      rig.window->btnStopClick();
    const int64_t clickMs = (platform::MonotonicMicroseconds() - begun) / 1000;
    EXPECT_LT(clickMs, 250) << "the click waited for the run";
    EXPECT_EQ(ticks, 0);
    EXPECT_TRUE(platform::WaitDraining([&] { return !rig.engine->Working(); }, 10000));
    EXPECT_GT(ticks, 0) << "the event loop did not answer while the run ended";
    if (!closing) {
      EXPECT_TRUE(rig.Find<QLabel>("lblStatus")->text().startsWith("已停止"));
    }
    ::close(reader);
  }
  gui::RemoveQtHandOff();
}

// ---- A folder that holds its reads ----------------------------------------

// Clips of a second in one colour, with sound: a join's order shows in its pictures.
FixtureSet& ColourClips()
{
  static FixtureSet set([](const std::string& name, const std::string& path) {
    const std::string colour = name.substr(0, name.find('.'));
    MakeMedia("-f lavfi -i color=c=" + colour + ":size=160x120:rate=10:duration=1 "
              "-f lavfi -i sine=frequency=440:duration=1 -c:v mpeg4 -c:a aac -shortest",
              path);
  });
  return set;
}

// The centre colour of each second of a join.
std::vector<std::string> SecondColours(const std::string& file, int seconds)
{
  std::vector<std::string> colours;
  for (int i = 0; i < seconds; ++i)
    colours.push_back(CentreColour(file, i + 0.5));
  return colours;
}

const char kRed[] = "hi,lo,lo";
const char kLime[] = "lo,hi,lo";
const char kBlue[] = "lo,lo,hi";
const char kYellow[] = "hi,hi,lo";

// A window over the program's engine beside a FUSE folder whose reads stall
// on demand, for as long as the test needs (then released); skipped where
// the machine has none. The folder goes first: a read it still holds then
// fails, and the window's end waits for nothing.
class HeldFolder : public ::testing::Test {
 protected:
  void SetUp() override
  {
    if (!fuse->Unavailable().empty())
      GTEST_SKIP() << "no FUSE folder on this machine: " << fuse->Unavailable();
    gui::InstallQtHandOff();
    rig.emplace(dir);
    ShowActive(rig->window.get());
  }
  void TearDown() override
  {
    fuse.reset();
    rig.reset();
    gui::RemoveQtHandOff();
  }
  // A clip of this process's colour clips, local or copied into the folder.
  std::string Local(const std::string& name) { return ColourClips().Get(name); }
  std::string Held(const std::string& name)
  {
    const std::string path = fuse->File(name);
    WriteFile(path, ReadFile(Local(name)));
    return path;
  }
  // From now on every read of the folder's files waits, until Release.
  void HoldReads() { fuse->Stall(FuseFolder::skRead, 30, 0, FuseFolder::iIgnore); }
  // The file the status line names as the one being read, once it does.
  std::string ReadingNamed()
  {
    auto* status = rig->Find<QLabel>("lblStatus");
    if (!QTest::qWaitFor([status] { return status->text().startsWith("正在读取: "); }, 10000))
      return status->text().toStdString();
    return (status->toolTip().isEmpty() ? status->text().mid(6) : status->toolTip()).toStdString();
  }
  std::vector<std::string> Rows()
  {
    auto* list = rig->Find<QTreeWidget>("ListView1");
    std::vector<std::string> rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      rows.push_back(list->topLevelItem(i)->text(0).toStdString());
    return rows;
  }

  Watchdog dog{120, "a folder that holds its reads"};
  TempDir dir;
  std::optional<TRealEngineWindow> rig;
  // Mounted by the test's thread, which starts the window's reader afterwards.
  std::unique_ptr<FuseFolder> fuse = std::make_unique<FuseFolder>();
};

// An add whose file the folder holds: the click returns, the event loop
// answers and the status line names the file; the rows are moved and a
// setting picked meanwhile, and a further add waits behind it. Once the
// folder lets go, the rows are in the order the user made them and the
// join has every input there.
TEST_F(HeldFolder, AnAddLeavesTheWindowAnsweringAndTheRowsInOrder)
{
  const std::string red = Local("red.mkv"), lime = Local("lime.mkv"), yellow = Local("yellow.mkv");
  rig->Add({red, lime});
  const std::string blue = Held("blue.mkv");
  HoldReads();
  rig->BeginAdd({blue});
  EXPECT_TRUE(rig->window->Reading()) << "the add waited for the folder";
  ASSERT_TRUE(fuse->WaitForStall(20000));
  EXPECT_EQ(ReadingNamed(), blue);
  int ticks = 0;
  QTimer ticker;
  QObject::connect(&ticker, &QTimer::timeout, [&ticks] { ++ticks; });
  ticker.start(10);
  EXPECT_TRUE(QTest::qWaitFor([&ticks] { return ticks >= 3; }, 10000)) << "the event loop did not answer";

  auto* list = rig->Find<QTreeWidget>("ListView1");
  list->setCurrentItem(list->topLevelItem(0));
  rig->window->ListView1StartDrag();
  rig->window->ListView1DragDrop(list->topLevelItem(1));
  EXPECT_EQ(Rows(), (std::vector<std::string>{lime, red}));
  auto* size = rig->Find<QComboBox>("cboFrameSize");
  PickFromList(size, size->findText("160x120"));
  rig->BeginAdd({yellow});
  EXPECT_EQ(ReadingNamed(), blue);
  EXPECT_TRUE(rig->window->Reading());
  EXPECT_EQ(fuse->Stalled(), 1);

  fuse->Calm(FuseFolder::skRead);
  ASSERT_TRUE(Settle(*rig->window));
  EXPECT_EQ(Rows(), (std::vector<std::string>{lime, red, blue, yellow}));
  EXPECT_EQ(rig->window->InputPaths(), Rows());
  EXPECT_TRUE(rig->dialogs.Messages.empty());
  EXPECT_EQ(rig->Find<QLabel>("lblStatus")->text(), "状态");
  ASSERT_TRUE(rig->Join()) << rig->Log().toStdString();
  const std::string output = rig->Output();
  EXPECT_NEAR(ProbeDuration(output), 4.0, 0.25);
  EXPECT_EQ(SecondColours(output, 4), (std::vector<std::string>{kLime, kRed, kBlue, kYellow}));
}

// A Start whose rows are read again while the folder holds one: the window
// names it and offers Stop alone; then the folder lets go, or Stop, or the
// window closes.
enum class TStartEnd { FolderLetsGo, Stop, Close };

struct HeldStartCase {
  const char* name;
  TStartEnd end;
};

void PrintTo(const HeldStartCase& c, std::ostream* os)
{
  *os << c.name;
}

class HeldStart : public HeldFolder, public ::testing::WithParamInterface<HeldStartCase> {};

// Letting go, the join starts and holds every row. A Stop returns at once
// and starts nothing, even once the read ends; closing hides the window at
// once and the program quits once the read has ended, not before.
TEST_P(HeldStart, TheWindowAnswersAndTheStartEndsAsAsked)
{
  const std::string red = Local("red.mkv"), lime = Local("lime.mkv");
  const std::string blue = Held("blue.mkv");
  rig->Add({red, blue, lime});
  const std::string output = rig->Output();
  HoldReads();
  rig->window->btnStartClick();
  EXPECT_TRUE(rig->window->Reading()) << "the Start waited for the folder";
  ASSERT_TRUE(fuse->WaitForStall(20000));
  EXPECT_EQ(ReadingNamed(), blue);
  EXPECT_TRUE(rig->Find<QPushButton>("btnStop")->isEnabled());
  EXPECT_TRUE(rig->Find<QWidget>("Image17")->isVisible());
  EXPECT_FALSE(rig->engine->Working());

  switch (GetParam().end) {
    case TStartEnd::FolderLetsGo: {
      fuse->Calm(FuseFolder::skRead);
      ASSERT_TRUE(Settle(*rig->window));
      auto* stop = rig->Find<QPushButton>("btnStop");
      ASSERT_TRUE(platform::WaitDraining([stop] { return !stop->isEnabled(); }, 100000));
      ASSERT_EQ(rig->Find<QLabel>("lbjdt")->text(), "进度 100 %") << rig->Log().toStdString();
      EXPECT_NEAR(ProbeDuration(output), 3.0, 0.25);
      EXPECT_EQ(SecondColours(output, 3), (std::vector<std::string>{kRed, kBlue, kLime}));
      break;
    }
    case TStartEnd::Stop:
      QTest::mouseClick(rig->Find<QWidget>("Image17"), Qt::LeftButton);
      EXPECT_TRUE(rig->window->Reading()) << "the stop waited for the folder";
      EXPECT_EQ(rig->Find<QLabel>("lblStatus")->text(), "已停止，没有合并任何内容");
      EXPECT_TRUE(Rows().empty());
      fuse->Calm(FuseFolder::skRead);
      ASSERT_TRUE(Settle(*rig->window));
      EXPECT_FALSE(rig->engine->Working());
      EXPECT_EQ(rig->Find<QLabel>("lblStatus")->text(), "已停止，没有合并任何内容");
      break;
    case TStartEnd::Close: {
      bool released = false;
      bool gaveUp = false;
      QObject timers;
      QTimer::singleShot(0, &timers, [&] {
        QTest::mouseClick(rig->Find<QWidget>("Image19"), Qt::LeftButton);
        EXPECT_FALSE(rig->window->isVisible());
        EXPECT_TRUE(rig->window->Reading());
      });
      QTimer::singleShot(300, &timers, [&] {
        released = true;
        fuse->Calm(FuseFolder::skRead);
      });
      QTimer::singleShot(60000, &timers, [&] {
        gaveUp = true;
        QCoreApplication::quit();
      });
      TestApp().exec();
      EXPECT_TRUE(released) << "quit before the read's end";
      EXPECT_FALSE(gaveUp) << "did not quit after the read's end";
      EXPECT_FALSE(rig->window->Reading());
      EXPECT_FALSE(rig->engine->Working());
      break;
    }
  }
  if (GetParam().end != TStartEnd::FolderLetsGo) {
    EXPECT_LT(GetFileSizeByName(output), 0) << "a stopped Start wrote " << output;
  }
  EXPECT_TRUE(rig->dialogs.Messages.empty());
}

const HeldStartCase kHeldStarts[] = {
    {"FolderLetsGo", TStartEnd::FolderLetsGo},
    {"Stop", TStartEnd::Stop},
    {"Close", TStartEnd::Close},
};

INSTANTIATE_TEST_SUITE_P(JoinerRobustness, HeldStart, ::testing::ValuesIn(kHeldStarts),
                         [](const ::testing::TestParamInfo<HeldStartCase>& info) {
                           return std::string(info.param.name);
                         });

// A folder that gives up a read it held (its server goes): that file is
// named in the one message of its add, and the others are added in order.
TEST_F(HeldFolder, AFileWhoseFolderGivesUpIsNamedInOneMessage)
{
  const std::string red = Local("red.mkv"), lime = Local("lime.mkv");
  rig->Add({red});
  const std::string blue = Held("blue.mkv");
  HoldReads();
  rig->BeginAdd({blue, lime});
  ASSERT_TRUE(fuse->WaitForStall(20000));
  fuse.reset();
  ASSERT_TRUE(Settle(*rig->window));
  EXPECT_EQ(Rows(), (std::vector<std::string>{red, lime}));
  ASSERT_EQ(rig->dialogs.Messages.size(), 1u);
  const std::string text = rig->dialogs.Messages[0].Text.toStdString();
  EXPECT_EQ(text.rfind("以下文件无法打开，没有添加到列表中：\n\n" + blue + "\n    ", 0), 0u) << text;
  EXPECT_EQ(text.find(lime), std::string::npos) << text;
}

// A listed file on a disk whose reads fail two thirds in (a FUSE folder
// answering EIO): the join fails, the window names in its own words the
// file it could not read to its end, and nothing is saved.
TEST(JoinerRobustness, AFileWhoseReadingFailsMidwayIsNamedAndNothingIsSaved)
{
  Watchdog dog(120, "a failing read through the window");
  FuseFolder fuse;
  if (!fuse.Unavailable().empty())
    GTEST_SKIP() << "no FUSE folder on this machine: " << fuse.Unavailable();
  TempDir dir;
  const std::string bytes = ReadFile(Fixtures().Get("noisy.mp4"));
  const std::string failing = fuse.File("b.mp4");
  WriteFile(failing, bytes);
  fuse.Fail(FuseFolder::skRead, int64_t(bytes.size() * 2 / 3));
  const std::string said = "读取文件出错，文件没有读完：" + failing + "（I/O error）";
  gui::InstallQtHandOff();
  {
    TRealEngineWindow rig(dir);
    rig.Add({Copy(dir, "a.mkv"), failing});
    const std::string output = rig.Output();
    EXPECT_FALSE(rig.Join());
    auto* status = rig.Find<QLabel>("lblStatus");
    // A status too long for the line is whole in its tooltip.
    const QString shown = status->toolTip().isEmpty() ? status->text() : status->toolTip();
    EXPECT_EQ(shown.toStdString(), "合并失败: " + said);
    ASSERT_EQ(rig.dialogs.Messages.size(), 1u);
    EXPECT_EQ(rig.dialogs.Messages[0].Text.toStdString(), std::string(kRunError) + "\n" + said);
    EXPECT_LT(GetFileSizeByName(output), 0) << output;
    const std::string out = dir.Path() + "/out";
    EXPECT_TRUE(!std::filesystem::exists(out) || std::filesystem::is_empty(out));
  }
  gui::RemoveQtHandOff();
  fuse.Calm(FuseFolder::skRead);
  EXPECT_TRUE(ReadFile(failing) == bytes) << "the input was changed";
}

// The engine's words for a read that timed out, from a run over a pipe
// whose writer goes quiet after a clip, read in the window's words.
TEST(JoinerRobustness, AReadTimeOutReadsInTheWindowsWords)
{
  Watchdog dog(60, "a read time-out in the window's words");
  ASSERT_TRUE(LoadMediaLibraries());
  TempDir dir;
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  const std::string url = "pipe:" + std::to_string(ends[0]);
  std::atomic<bool> release{false};
  std::thread writer([&] {
    WriteIntoPipe("/proc/self/fd/" + std::to_string(ends[1]), ReadFile(Fixtures().Get("clip.mkv")), release, true);
  });
  std::string reason;
  {
    TFFEncoder encoder;
    encoder.SetReadTimeout(1000);
    encoder.SetOnTerminate([&](void*, const TTerminateInfo& info) {
      if (info.TaskIndex == 0)
        reason = info.ExceptionMsg;
    });
    if (encoder.AddTask(url) == 0 && encoder.SetOutput(0, dir.File("out.mkv"), "-c:v mpeg4 -c:a aac", "") == 0)
      encoder.Start(0);
    else
      ADD_FAILURE() << encoder.LastErrMsg();
  }
  release = true;
  writer.join();
  ::close(ends[0]);
  ::close(ends[1]);
  EXPECT_EQ(InputReadFailureText(reason), "读取文件超时，文件没有读完：" + url + "（1 秒没有收到数据）") << reason;
}

}  // namespace
