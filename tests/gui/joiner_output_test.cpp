// Where the window writes a join, with the program's own engine: the output
// is decided at Start from the folder box and the rows (or the file chosen
// with the save button), never replaces a file silently, and nothing the
// user does to the settings afterwards, nor closing, touches it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>
#include <QTreeWidget>

#include <unistd.h>

#include "JoinerTestKit.h"
#include "binding/MyUtils.h"
#include "gui/QtHandOff.h"
#include "platform/NumberedNames.h"
#include "support/JoinChild.h"
#include "support/JoinRun.h"

namespace {

using joiner_test::CentreColour;
using joiner_test::PickFromList;
using joiner_test::Settle;
using joiner_test::ShowActive;
using joiner_test::TRealEngineWindow;
using joiner_test::Type;
using joiner_test::TypeThenLeave;
using joiner_test::WheelNotch;
using namespace testing_support;

// One colour clip of a second with sound, per name "<colour>.mkv"; "tiny.mkv"
// is three pictures (a tenth of a second) at 64x48 with sound that ends with
// them; "long.mkv" six seconds of test picture with sound; "silent.mkv" a
// second of picture without sound; "still.png" one picture.
FixtureSet& Fixtures()
{
  static FixtureSet set([](const std::string& name, const std::string& path) {
    const std::string sound = " -f lavfi -i sine=frequency=440:duration=";
    if (name == "tiny.mkv")
      MakeMedia("-f lavfi -i color=c=gray:size=64x48:rate=30:duration=0.1" + sound +
                    "0.1 -c:v mpeg4 -c:a pcm_s16le -shortest",
                path);
    else if (name == "silent.mkv")
      MakeMedia("-f lavfi -i color=c=gray:size=160x120:rate=25:duration=1 -c:v mpeg4", path);
    else if (name == "still.png")
      MakeMedia("-f lavfi -i color=c=gray:size=160x120 -frames:v 1", path);
    else if (name == "long.mkv")
      MakeMedia("-f lavfi -i testsrc=size=320x240:rate=25:duration=6" + sound +
                    "6 -c:v mpeg4 -c:a aac -shortest",
                path);
    else
      MakeMedia("-f lavfi -i color=c=" + name.substr(0, name.find('.')) +
                    ":size=160x120:rate=25:duration=1" + sound + "1 -c:v mpeg4 -c:a aac -shortest",
                path);
  });
  return set;
}

std::string Copy(const std::string& fixture, const std::string& path)
{
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::copy_file(Fixtures().Get(fixture), path);
  return path;
}

std::string Bytes(const std::string& path)
{
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The file holds these bytes still.
testing::AssertionResult Holds(const std::string& path, const std::string& bytes)
{
  const std::string now = Bytes(path);
  if (now == bytes)
    return testing::AssertionSuccess();
  return testing::AssertionFailure() << path << " changed: " << now.size() << " bytes, was "
                                     << bytes.size();
}

void Write(const std::string& path, const std::string& bytes)
{
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The status line's words before a join saved beside a file that took its name.
const std::string NameTakenLead = "原文件名已被其他文件占用，已另存到: ";

// The real engine hands its events to the window through Qt.
class JoinerOutput : public testing::Test {
 protected:
  void SetUp() override
  {
    joiner_test::TestApp();
    gui::InstallQtHandOff();
  }
  void TearDown() override { gui::RemoveQtHandOff(); }
};

// After a finished join: picks, wheel notches, typed entries left by focus or
// by another window, and closing leave the file as it was.
TEST_F(JoinerOutput, NoPickFocusChangeOrCloseTouchesAFinishedJoin)
{
  Watchdog dog(120, "a finished join against later gestures");
  TempDir dir;
  std::string output, joined;
  {
    TRealEngineWindow rig(dir);
    ShowActive(rig.window.get());
    rig.Add({Copy("red.mkv", dir.File("red.mkv")), Copy("blue.mkv", dir.File("blue.mkv"))});
    auto* size = rig.Find<QComboBox>("cboFrameSize");
    QWidget* folderBox = rig.Find<QLineEdit>("Edit1");
    TypeThenLeave(size, "640x480", folderBox);  // taken at Start, rebuilds nothing now
    ASSERT_TRUE(rig.Join());
    output = rig.Output();
    joined = Bytes(output);
    ASSERT_GT(joined.size(), 1000u) << output;

    for (const char* name : {"cboFrameSize", "ComboBox2", "ComboBox3", "ComboBox4"}) {
      SCOPED_TRACE(name);
      auto* box = rig.Find<QComboBox>(name);
      PickFromList(box, 1);
      EXPECT_TRUE(Settle(*rig.window));
      EXPECT_TRUE(Holds(output, joined)) << "after a pick";
      WheelNotch(box);
      EXPECT_TRUE(Settle(*rig.window));
      EXPECT_TRUE(Holds(output, joined)) << "after a wheel notch";
      TypeThenLeave(box, box->itemText(0), folderBox);
      EXPECT_TRUE(Settle(*rig.window));
      EXPECT_TRUE(Holds(output, joined)) << "after typing and leaving the box";
      Type(box, box->itemText(1));
      QWidget other;
      ShowActive(&other);
      ShowActive(rig.window.get());
      EXPECT_TRUE(Settle(*rig.window));
      EXPECT_TRUE(Holds(output, joined)) << "after switching windows";
    }
    Type(size, "320x240");
    rig.window->close();
    EXPECT_TRUE(Holds(output, joined)) << "after closing";
    EXPECT_TRUE(rig.dialogs.Messages.empty());
  }
  EXPECT_TRUE(Holds(output, joined)) << "after the window went";
  EXPECT_EQ(ProbeStream(output, "v:0", "width"), "640");
}

// Closing during a join stops it; the part written stays a readable file.
TEST_F(JoinerOutput, ClosingDuringAJoinKeepsWhatWasWritten)
{
  Watchdog dog(120, "closing during a join");
  TempDir dir;
  std::string output;
  {
    TRealEngineWindow rig(dir);
    ShowActive(rig.window.get());
    rig.Add({Copy("long.mkv", dir.File("a.mkv")), Copy("long.mkv", dir.File("b.mkv"))});
    auto* size = rig.Find<QComboBox>("cboFrameSize");
    PickFromList(size, size->findText("320x240"));
    rig.Start();
    output = rig.Output();
    auto* status = rig.Find<QLabel>("lblStatus");
    ASSERT_TRUE(platform::WaitDraining([&] { return status->text().startsWith("帧数"); }, 60000));
    rig.window->btnPauseClick();
    // Typing while the join runs is no pick: no "Cannot ClearTasks while working.".
    TypeThenLeave(size, "640x480", rig.Find<QLineEdit>("Edit1"));
    Type(size, "160x120");
    rig.window->close();
    EXPECT_TRUE(rig.dialogs.Messages.empty());
  }
  ASSERT_GT(GetFileSizeByName(output), 1000) << output;
  EXPECT_EQ(ProbeStream(output, "v:0", "codec_name"), "mpeg4");
}

// Another program writes a file at the join's name while the join runs (a
// second window joining the same clips picks the same free name): that
// file stays as it was, and the join is saved beside it under the next free
// number, which the status line and the output box name.
TEST_F(JoinerOutput, AFileThatTakesTheNameDuringAJoinStaysAndTheJoinGoesBeside)
{
  Watchdog dog(120, "a name taken during the join");
  TempDir dir;
  TRealEngineWindow rig(dir);
  rig.Add({Copy("red.mkv", dir.File("red.mkv")), Copy("blue.mkv", dir.File("blue.mkv"))});
  rig.Start();
  const std::string output = rig.Output();
  auto* status = rig.Find<QLabel>("lblStatus");
  ASSERT_TRUE(platform::WaitDraining([&] { return status->text().startsWith("帧数"); }, 60000));
  rig.window->btnPauseClick();
  Write(output, "another program's file");
  rig.Start();  // resumes
  auto* stop = rig.Find<QPushButton>("btnStop");
  ASSERT_TRUE(platform::WaitDraining([stop] { return !stop->isEnabled(); }, 60000));

  const std::string beside = dir.Path() + "/out/red+blue (2).3GP";
  EXPECT_TRUE(Holds(output, "another program's file"));
  EXPECT_EQ(status->text().toStdString(), NameTakenLead + beside);
  EXPECT_EQ(rig.Output(), beside);
  EXPECT_EQ(ProbeStream(beside, "v:0", "codec_name"), "mpeg4");
  EXPECT_NEAR(ProbeDuration(beside), 2.0, 0.3);
  EXPECT_TRUE(rig.dialogs.Messages.empty());
}

// The rows reordered and one removed, the folder box changed and a file of
// the join's name already there: the join goes to that folder under the rows'
// name with a free number, and the file there stays as it was.
TEST_F(JoinerOutput, TheJoinLandsInTheFolderShownAtStartUnderTheRowsName)
{
  Watchdog dog(120, "the output's folder and name");
  TempDir dir;
  const std::string elsewhere = dir.Path() + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  const std::string existing = elsewhere + "/blue+red.3GP";
  Write(existing, "an earlier join");
  std::string shown, output;
  {
    TRealEngineWindow rig(dir);
    rig.Add({Copy("red.mkv", dir.File("red.mkv")), Copy("lime.mkv", dir.File("lime.mkv")),
             Copy("blue.mkv", dir.File("blue.mkv"))});
    shown = rig.Output();
    auto* list = rig.Find<QTreeWidget>("ListView1");
    list->setCurrentItem(list->topLevelItem(2));
    rig.window->ListView1StartDrag();
    rig.window->ListView1DragDrop(list->topLevelItem(0));  // blue, lime, red
    list->setCurrentItem(list->topLevelItem(1));
    rig.window->ListView1DblClick();  // blue, red
    rig.Find<QLineEdit>("Edit1")->setText(QString::fromStdString(elsewhere));
    auto* size = rig.Find<QComboBox>("cboFrameSize");
    PickFromList(size, size->findText("320x240"));

    ASSERT_TRUE(rig.Join());
    output = rig.Output();
    EXPECT_TRUE(rig.Find<QLabel>("lblStatus")->text().endsWith(QString::fromStdString(output)));
    EXPECT_TRUE(rig.dialogs.Messages.empty());
  }
  EXPECT_EQ(output, elsewhere + "/blue+red (2).3GP");
  EXPECT_TRUE(Holds(existing, "an earlier join"));
  EXPECT_LT(GetFileSizeByName(shown), 0) << "the name shown when the files were added: " << shown;
  EXPECT_NEAR(ProbeDuration(output), 2.0, 0.25);
  EXPECT_EQ(CentreColour(output, 0.5), "lo,lo,hi");  // blue first
  EXPECT_EQ(CentreColour(output, 1.5), "hi,lo,lo");  // then red
}

// An existing file chosen with the save button (the dialog asked before
// replacing it) is left alone until Start, which writes the join into it.
TEST_F(JoinerOutput, AChosenExistingFileIsUntouchedUntilStart)
{
  Watchdog dog(120, "a chosen output file");
  TempDir dir;
  const std::string chosen = dir.Path() + "/mine/joined.mp4";
  std::filesystem::create_directories(dir.Path() + "/mine");
  Write(chosen, "the user's own file");
  {
    TRealEngineWindow rig(dir);
    ShowActive(rig.window.get());
    rig.Add({Copy("red.mkv", dir.File("red.mkv")), Copy("blue.mkv", dir.File("blue.mkv"))});
    rig.dialogs.SaveAnswer = QString::fromStdString(chosen);
    rig.window->btnSaveClick();
    EXPECT_EQ(rig.Find<QLineEdit>("Edit1")->text().toStdString(), dir.Path() + "/mine/");
    EXPECT_TRUE(Holds(chosen, "the user's own file"));
    auto* size = rig.Find<QComboBox>("cboFrameSize");
    PickFromList(size, size->findText("320x240"));
    WheelNotch(rig.Find<QComboBox>("ComboBox2"));
    EXPECT_TRUE(Holds(chosen, "the user's own file"));

    ASSERT_TRUE(rig.Join());
    EXPECT_EQ(rig.Output(), chosen);
  }
  EXPECT_EQ(ProbeStream(chosen, "v:0", "codec_name"), "mpeg4");
  EXPECT_NEAR(ProbeDuration(chosen), 2.0, 0.25);
}

// The save dialog's answer is the user's consent, noted when the dialog
// returns: a name that was free, or the one file there the dialog asked
// about. At Start that file, unchanged, is replaced; a file that took a free
// name, or another in the agreed file's place, is kept, and the join goes
// beside it, which the status line says.
TEST_F(JoinerOutput, TheChosenNameIsReplacedOnlyWhenItHoldsTheAgreedFile)
{
  Watchdog dog(120, "consent from the save dialog");
  const struct {
    const char* name;
    bool earlier;  // a file is at the name when the dialog returns
    std::function<void(const std::string&)> beforeStart;
    bool beside;
  } cases[] = {
      {"a free name, still free", false, [](const std::string&) {}, false},
      {"a free name taken before Start", false, [](const std::string& f) { Write(f, "another program's file"); },
       true},
      {"the agreed file, as it was", true, [](const std::string&) {}, false},
      {"the agreed file swapped before Start", true,
       [](const std::string& f) {
         Write(f + ".new", "another program's file");
         std::filesystem::rename(f + ".new", f);
       },
       true},
      {"the agreed file rewritten before Start", true,
       [](const std::string& f) { Write(f, "another program's file"); }, true},
  };
  TempDir dir;
  std::filesystem::create_directories(dir.Path() + "/mine");
  const std::string red = Copy("red.mkv", dir.File("red.mkv"));
  const std::string blue = Copy("blue.mkv", dir.File("blue.mkv"));
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string chosen = dir.Path() + "/mine/joined" + std::to_string(++n) + ".mp4";
    if (c.earlier)
      Write(chosen, "the user's own file");
    TRealEngineWindow rig(dir);
    rig.Add({red, blue});
    auto* size = rig.Find<QComboBox>("cboFrameSize");
    PickFromList(size, size->findText("160x120"));
    rig.dialogs.SaveAnswer = QString::fromStdString(chosen);
    rig.window->btnSaveClick();
    usleep(20000);  // a change of the file has a time of its own
    c.beforeStart(chosen);
    const std::string holds = Bytes(chosen);

    ASSERT_TRUE(rig.Join()) << rig.Log().toStdString();
    const std::string saved = c.beside ? platform::NumberedName(chosen, 2) : chosen;
    auto* status = rig.Find<QLabel>("lblStatus");
    EXPECT_EQ(status->text().toStdString(), (c.beside ? NameTakenLead : "已保存到: ") + saved);
    EXPECT_EQ(rig.Output(), saved);
    EXPECT_NEAR(ProbeDuration(saved), 2.0, 0.25);
    if (c.beside) {
      EXPECT_TRUE(Holds(chosen, holds));
    }
    EXPECT_TRUE(rig.dialogs.Messages.empty());
  }
}

// Two windows (two runs of the program) choose one free name in their save
// dialogs and start one after the other: both joins are kept, each status
// naming its own. The other window is a program of its own that notes its
// consent as its dialog returns (join_child), and joins first.
TEST_F(JoinerOutput, TwoWindowsChoosingOneNameKeepBothJoins)
{
  Watchdog dog(120, "two windows, one name");
  TempDir dir;
  std::filesystem::create_directories(dir.Path() + "/mine");
  const std::string chosen = dir.Path() + "/mine/joined.mp4";
  const std::string go = dir.File("go");
  const std::string lime = Copy("lime.mkv", dir.File("lime.mkv"));
  JoinChild other({"-agree_then_wait", go, chosen, "-c:v mpeg4 -s 160x120 -c:a aac -Join", lime, lime});
  ASSERT_EQ(other.ReadLine(), "agreed");

  TRealEngineWindow rig(dir);
  rig.Add({Copy("red.mkv", dir.File("red.mkv")), Copy("blue.mkv", dir.File("blue.mkv"))});
  auto* size = rig.Find<QComboBox>("cboFrameSize");
  PickFromList(size, size->findText("160x120"));
  rig.dialogs.SaveAnswer = QString::fromStdString(chosen);
  rig.window->btnSaveClick();

  Write(go, "");
  const ChildOutcome first = ChildEnd(other);
  ASSERT_TRUE(first.finished) << first.message;
  EXPECT_EQ(first.saved, chosen);
  ASSERT_TRUE(rig.Join()) << rig.Log().toStdString();

  const std::string beside = dir.Path() + "/mine/joined (2).mp4";
  EXPECT_EQ(rig.Find<QLabel>("lblStatus")->text().toStdString(), NameTakenLead + beside);
  EXPECT_EQ(CentreColour(chosen, 0.5), "lo,hi,lo");  // the other window's lime
  EXPECT_EQ(CentreColour(beside, 0.5), "hi,lo,lo");  // this one's red
  EXPECT_NEAR(ProbeDuration(chosen), 2.0, 0.25);
  EXPECT_NEAR(ProbeDuration(beside), 2.0, 0.25);
  EXPECT_EQ(FilesIn(dir.Path() + "/mine"), (std::vector<std::string>{"joined (2).mp4", "joined.mp4"}));
}

// The sound-only (.MP3) entry over a list with a clip without sound: the
// clip's second is silence between the others' sound. A still picture in
// such a list has no time to keep: the failure box says which file and what
// to do, under the window's own headline, and names no option.
TEST_F(JoinerOutput, TheMp3EntryKeepsASilentClipsTimeAndRefusesAStillPicture)
{
  Watchdog dog(120, "the MP3 entry with a silent clip");
  TempDir dir;
  const std::string red = Copy("red.mkv", dir.File("red.mkv"));
  const std::string blue = Copy("blue.mkv", dir.File("blue.mkv"));
  const std::string silent = Copy("silent.mkv", dir.File("silent.mkv"));
  std::string output;
  {
    TRealEngineWindow rig(dir);
    rig.Add({red, silent, blue});
    auto* container = rig.Find<QComboBox>("ComboBox1");
    PickFromList(container, container->count() - 1);
    ASSERT_TRUE(rig.Join()) << rig.Log().toStdString();
    output = rig.Output();
    EXPECT_TRUE(rig.dialogs.Messages.empty());
  }
  EXPECT_EQ(output.substr(output.size() - 4), ".MP3");
  EXPECT_EQ(Probe("-show_entries stream=codec_type -of csv=p=0", output), "audio");
  // As long as the clips together, within the sound's frames and the MP3
  // encoder's last one; far from a clip left out.
  const double redEnd = ProbeDuration(red);
  const double silentEnd = redEnd + ProbeDuration(silent);
  EXPECT_NEAR(ProbeDuration(output), silentEnd + ProbeDuration(blue), 0.15);
  EXPECT_GT(SoundPeak(output, 0.1, redEnd - 0.1), 1000);
  EXPECT_LE(SoundPeak(output, redEnd + 0.05, silentEnd - 0.05), 64);
  EXPECT_GT(SoundPeak(output, silentEnd + 0.1, silentEnd + 0.9), 1000);

  TRealEngineWindow rig(dir);
  const std::string still = Copy("still.png", dir.File("still.png"));
  rig.Add({red, still, blue});
  auto* container = rig.Find<QComboBox>("ComboBox1");
  PickFromList(container, container->count() - 1);
  EXPECT_FALSE(rig.Join());
  ASSERT_EQ(rig.dialogs.Messages.size(), 1u);
  const std::string text = rig.dialogs.Messages[0].Text.toStdString();
  EXPECT_EQ(text, "运行错误！请重新选择文件进行合并操作\nCannot join input #1 (" + still +
                      "): it gives the output no sound, and it has no known length of its own to fill with silence. "
                      "Remove it from the files to join.");
}

// A hundred clips with ordinary names: the join's name keeps to the file
// system's limit, and every clip is in the file.
TEST_F(JoinerOutput, AHundredClipsJoin)
{
  Watchdog dog(240, "a hundred clips");
  TempDir dir;
  std::vector<std::string> clips;
  for (int i = 1; i <= 100; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "holiday_clip_%03d.mkv", i);
    clips.push_back(Copy("tiny.mkv", dir.Path() + "/clips/" + name));
  }
  std::string output;
  {
    TRealEngineWindow rig(dir);
    rig.Add(clips);
    ASSERT_EQ(rig.window->InputPaths().size(), 100u);
    auto* size = rig.Find<QComboBox>("cboFrameSize");
    PickFromList(size, size->findText("160x120"));
    ASSERT_TRUE(rig.Join(200000)) << rig.Log().toStdString();
    output = rig.Output();
    EXPECT_TRUE(rig.dialogs.Messages.empty());
  }
  const std::string name = ExtractFileName(output);
  EXPECT_LE(name.size(), 255u);
  EXPECT_EQ(name.rfind("holiday_clip_001+holiday_clip_002+", 0), 0u) << name;
  const size_t plus = name.rfind('+');
  const size_t listed = std::count(name.begin(), name.end(), '+');
  EXPECT_EQ(name.substr(plus + 1), std::to_string(100 - listed) + ".3GP") << name;
  EXPECT_EQ(PacketTimes(output, "v:0").size(), 300u);
  EXPECT_NEAR(ProbeDuration(output), 10.0, 0.1);
}

// The longest first name the file system takes (249 bytes of three-byte
// characters and ".mkv"), and the join's automatic name already taken: the
// name is cut at a character and keeps room for " (2)" and the extension, so
// the join is written, and the status line shows the name's end.
TEST_F(JoinerOutput, ATakenNameFromALongFirstNameGetsAFreeNumberWithinTheLimit)
{
  Watchdog dog(120, "a long first name");
  TempDir dir;
  std::string stem;
  for (int i = 0; i < 83; ++i)
    stem += "影";
  ASSERT_EQ((stem + ".mkv").size(), 253u);
  std::string taken, output;
  {
    TRealEngineWindow rig(dir);
    ShowActive(rig.window.get());
    rig.Add({Copy("red.mkv", dir.File(stem + ".mkv")), Copy("blue.mkv", dir.File("blue.mkv"))});
    taken = rig.Output();
    Write(taken, "an earlier join");
    auto* size = rig.Find<QComboBox>("cboFrameSize");
    PickFromList(size, size->findText("160x120"));
    ASSERT_TRUE(rig.Join()) << rig.Log().toStdString();
    output = rig.Output();
    auto* status = rig.Find<QLabel>("lblStatus");
    EXPECT_TRUE(status->text().endsWith(" (2).3GP")) << status->text().toStdString();
    EXPECT_EQ(status->toolTip().toStdString(), output);
    EXPECT_TRUE(rig.dialogs.Messages.empty());
  }
  const std::string name = ExtractFileName(output);
  const std::string base = ExtractFileName(taken).substr(0, ExtractFileName(taken).size() - 4);
  EXPECT_EQ(name, base + " (2).3GP");
  EXPECT_LE(name.size(), FileNameLimit);
  // The first name cut between characters, then the count of the names left out.
  EXPECT_EQ(base.substr(base.size() - 2), "+1");
  EXPECT_EQ(stem.rfind(base.substr(0, base.size() - 2), 0), 0u) << base;
  EXPECT_EQ((base.size() - 2) % 3, 0u) << base;
  EXPECT_TRUE(Holds(taken, "an earlier join"));
  EXPECT_NEAR(ProbeDuration(output), 2.0, 0.25);
}

// Rows removed, cleared, added or moved while the join runs: none of it
// happens, and the file holds the clips the list shows, in its order.
TEST_F(JoinerOutput, TheFileHoldsTheClipsTheListShowedDuringTheJoin)
{
  Watchdog dog(120, "the list during a join");
  TempDir dir;
  std::string output;
  {
    TRealEngineWindow rig(dir);
    ShowActive(rig.window.get());
    rig.Add({Copy("red.mkv", dir.File("red.mkv")), Copy("lime.mkv", dir.File("lime.mkv")),
             Copy("blue.mkv", dir.File("blue.mkv"))});
    auto* size = rig.Find<QComboBox>("cboFrameSize");
    PickFromList(size, size->findText("160x120"));
    auto* list = rig.Find<QTreeWidget>("ListView1");
    const auto rows = [list] {
      std::vector<std::string> paths;
      for (int i = 0; i < list->topLevelItemCount(); ++i)
        paths.push_back(list->topLevelItem(i)->text(0).toStdString());
      return paths;
    };
    const std::vector<std::string> before = rows();
    const int openCalls = rig.dialogs.OpenCalls;

    rig.Start();
    output = rig.Output();
    const QPoint lime = list->visualItemRect(list->topLevelItem(1)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, lime);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, lime);
    list->setCurrentItem(list->topLevelItem(1));
    rig.window->ListView1DblClick();
    rig.window->ListView1StartDrag();
    rig.window->ListView1DragDrop(list->topLevelItem(2));
    rig.dialogs.OpenAnswer = {QString::fromStdString(Copy("red.mkv", dir.File("more/red.mkv")))};
    QTest::mouseClick(rig.Find<QWidget>("Image8"), Qt::LeftButton);
    QTest::mouseClick(rig.Find<QWidget>("Image10"), Qt::LeftButton);
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(rig.window->InputPaths(), before);

    auto* stop = rig.Find<QPushButton>("btnStop");
    ASSERT_TRUE(platform::WaitDraining([stop] { return !stop->isEnabled(); }, 100000));
    ASSERT_EQ(rig.Find<QLabel>("lbjdt")->text(), "进度 100 %") << rig.Log().toStdString();
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(rig.dialogs.OpenCalls, openCalls);
    EXPECT_TRUE(rig.dialogs.Messages.empty());
  }
  EXPECT_NEAR(ProbeDuration(output), 3.0, 0.25);
  EXPECT_EQ(CentreColour(output, 0.5), "hi,lo,lo");  // red
  EXPECT_EQ(CentreColour(output, 1.5), "lo,hi,lo");  // lime
  EXPECT_EQ(CentreColour(output, 2.5), "lo,lo,hi");  // blue
}

}  // namespace
