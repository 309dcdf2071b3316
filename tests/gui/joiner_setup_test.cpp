// The window's set-up against the program's own engine: the media libraries
// from a folder that cannot serve them, and from the system.
#include <gtest/gtest.h>

#include <fstream>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include "JoinerEngine.h"
#include "JoinerTestKit.h"
#include "JoinerWindow.h"
#include "binding/FFLoader.h"
#include "binding/MyUtils.h"
#include "gui/QtHandOff.h"
#include "platform/MainThread.h"

namespace {

using joiner_test::CentreColour;
using joiner_test::Settle;
using joiner_test::TRealEngineWindow;
using joiner_test::TestApp;
using joiner_test::TTestDialogs;
using namespace testing_support;
using testing_support::MakeMedia;
using testing_support::TempDir;

TEST(JoinerSetup, AFailingLibraryFolderStillOpensTheWindow)
{
  // Called before any widget is built, as in every test here that builds a window directly.
  TestApp();
  // Unloads every library from the global loader first, so the window has to load them again from
  // the stub folder; a library still loaded by an earlier test in this process would otherwise let
  // the load succeed.
  GlobalLoader().Unload(AllLibraries);
  TempDir dir;
  std::unique_ptr<TJoinEngine> engine = CreateEncoderEngine();
  TTestDialogs dialogs;
  TJoinerPlaces places;
  // Holds a libswscale that lacks most of its names.
  places.LibraryFolder = std::string(TEST_MODULE_DIR) + "/stubfolder";
  places.OutputFolder = dir.Path() + "/out";
  // Building the window must not throw when the load fails; the checks below are what construction
  // leaves behind in that case.
  TfrmJoiner window(*engine, dialogs, places);

  const QString log = window.findChild<QPlainTextEdit*>("mmoLog")->toPlainText();
  EXPECT_TRUE(log.contains("Load function sws_getContext@libswscale.so.6 error: ")) << log.toStdString();
  // With nothing loaded the frame-size box gets no current entry. With the system libraries it
  // shows "1920x1080".
  EXPECT_EQ(window.findChild<QComboBox*>("cboFrameSize")->currentIndex(), -1);
  EXPECT_EQ(window.findChild<QComboBox*>("cboFrameSize")->currentText(), "");
  EXPECT_EQ(window.findChild<QComboBox*>("ComboBox2")->currentIndex(), -1);
  // Edit2 keeps its design-time text here, where a successful load sets "30".
  EXPECT_EQ(window.findChild<QLineEdit*>("Edit2")->text(), "Edit2");
  EXPECT_EQ(window.findChild<QLabel*>("lblStatus")->text(), "");
  // The output folder from the places reaches Edit1 even though the load failed.
  EXPECT_EQ(window.findChild<QLineEdit*>("Edit1")->text().toStdString(), places.OutputFolder);

  window.show();
  // Once shown, the window still paints without the libraries.
  EXPECT_FALSE(window.grab().toImage().isNull());

  // Every later action tries the load again, and logs again.
  dialogs.OpenAnswer = {"/nowhere/a.mp4"};
  // The click loads again and fails before the open dialog would be shown, so OpenCalls stays 0.
  // The log then holds two load errors: one from construction and one from this click.
  window.btnOpenClick();
  EXPECT_EQ(dialogs.OpenCalls, 0);
  EXPECT_EQ(window.findChild<QPlainTextEdit*>("mmoLog")->toPlainText().count("Load function sws_getContext"), 2);
}

TEST(JoinerSetup, SystemLibrariesGiveTheDefaults)
{
  TempDir dir;
  // The rig builds the window on the libraries the system provides, not on a folder of its own.
  TRealEngineWindow rig(dir);
  EXPECT_TRUE(rig.engine->LibLoaded());
  EXPECT_EQ(rig.Find<QComboBox>("cboFrameSize")->currentText(), "1920x1080");
  EXPECT_EQ(rig.Find<QLineEdit>("Edit2")->text(), "30");
  // Debian's build has FFmpeg's own AAC encoder and no libfaac.
  EXPECT_TRUE(rig.engine->HasEncoder("aac"));
  EXPECT_FALSE(rig.engine->HasEncoder("libfaac"));
  EXPECT_TRUE(rig.engine->HasEncoder("libmp3lame"));
}

TEST(JoinerSetup, TheEncoderOpensAddedFilesAndRefusesUnreadableOnes)
{
  TempDir dir;
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1", dir.File("a.mp4")));
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1", dir.File("b.mp4")));
  { std::ofstream(dir.File("text.mp4")) << "not a media file\n"; }
  TRealEngineWindow rig(dir);
  rig.Add({dir.File("a.mp4"), dir.File("text.mp4"), dir.File("b.mp4")});
  // The file that cannot be opened is skipped; the ones after it are added.
  EXPECT_EQ(rig.window->InputPaths(), (std::vector<std::string>{dir.File("a.mp4"), dir.File("b.mp4")}));
  // The two readable files, a.mp4 and b.avi, make up the single task.
  EXPECT_EQ(rig.engine->TasksCount(), 1);
  // One message box names the skipped file; it is not one box per file.
  ASSERT_EQ(rig.dialogs.Messages.size(), 1u);
  EXPECT_TRUE(rig.dialogs.Messages[0].Text.contains(QString::fromStdString(dir.File("text.mp4"))));
  const QString log = rig.Log();
  EXPECT_TRUE(log.contains("***File open error:")) << log.toStdString();
  EXPECT_TRUE(log.contains("a.mp4")) << log.toStdString();  // the file information of an added file
}

TEST(JoinerSetup, AJoinRunsThroughTheWindowIntoTheOutputFolder)
{
  // Bounds the whole test to 180 seconds, so a join that never ends cannot hang the run.
  Watchdog dog(180, "join through the window");
  TestApp();
  // Installed before the rig and removed only after its scope closes, so the window and engine are
  // gone before the hand-off goes.
  gui::InstallQtHandOff();
  TempDir dir;
  // The two clips differ in colour, frame size, frame rate, audio rate, channel count and audio
  // codec, so the join has to convert both to one format.
  ASSERT_TRUE(MakeMedia("-f lavfi -i color=red:size=320x240:rate=25:duration=1 "
                        "-f lavfi -i sine=frequency=440:duration=1 -c:v mpeg4 -c:a aac -shortest",
                        dir.File("red.mp4")));
  ASSERT_TRUE(MakeMedia("-f lavfi -i color=blue:size=160x120:rate=15:duration=1 "
                        "-f lavfi -i sine=frequency=880:sample_rate=22050:duration=1 -ac 1 -c:v mpeg4 -c:a mp2",
                        dir.File("blue.mkv")));
  {
    TRealEngineWindow rig(dir);
    rig.Add({dir.File("red.mp4"), dir.File("blue.mkv")});
    ASSERT_EQ(rig.window->InputPaths().size(), 2u);
    auto* sizes = rig.Find<QComboBox>("cboFrameSize");
    // Choosing 320x240 and then calling the click handler acts like the user's pick, which
    // rebuilds the job; Settle waits until that is done.
    sizes->setCurrentIndex(sizes->findText("320x240"));
    rig.window->cboFrameSizeClick();
    EXPECT_TRUE(Settle(*rig.window));

    rig.Start();
    auto* stop = rig.Find<QPushButton>("btnStop");
    auto* percent = rig.Find<QLabel>("lbjdt");
    // Drains events for up to 150 seconds until the label reads 100 % and Stop is off; the checks
    // after it report whichever of the two did not happen.
    platform::WaitDraining([&] { return percent->text() == "进度 100 %" && !stop->isEnabled(); }, 150000);
    EXPECT_EQ(percent->text(), "进度 100 %");
    EXPECT_EQ(rig.Find<QProgressBar>("ProgressBar1")->value(), 100);
    EXPECT_TRUE(rig.dialogs.Messages.empty());
  }
  gui::RemoveQtHandOff();

  // The output name is the inputs' base names joined with "+", in the default folder, with the
  // default container's ".3GP".
  const std::string output = dir.Path() + "/out/red+blue.3GP";
  ASSERT_GT(GetFileSizeByName(output), 0) << output;
  EXPECT_EQ(ProbeStream(output, "v:0", "codec_name"), "mpeg4");
  EXPECT_EQ(ProbeStream(output, "v:0", "width"), "320");
  EXPECT_EQ(ProbeStream(output, "v:0", "height"), "240");
  EXPECT_EQ(ProbeStream(output, "a:0", "codec_name"), "aac");
  // The audio comes out at 44100 Hz even though the second input is 22050 Hz.
  EXPECT_EQ(ProbeStream(output, "a:0", "sample_rate"), "44100");
  // Two one-second inputs give about two seconds of output.
  EXPECT_NEAR(ProbeDuration(output), 2.0, 0.25);
  // Samples the centre pixel at 0.5 s and 1.5 s, one point inside each input, to prove the order.
  EXPECT_EQ(CentreColour(output, 0.5), "hi,lo,lo");  // red first
  EXPECT_EQ(CentreColour(output, 1.5), "lo,lo,hi");  // then blue
}

TEST(JoinerSetup, PauseHoldsTheJoinAndStopReturnsToIdle)
{
  Watchdog dog(180, "pause and stop through the window");
  TestApp();
  gui::InstallQtHandOff();
  TempDir dir;
  // Long enough that a fast machine is still joining when Pause comes.
  const std::string clip = "-f lavfi -i testsrc=size=320x240:rate=25:duration=30 "
                           "-f lavfi -i sine=frequency=440:duration=30 -c:v mpeg4 -c:a aac -shortest";
  ASSERT_TRUE(MakeMedia(clip, dir.File("a.mp4")));
  ASSERT_TRUE(MakeMedia(clip, dir.File("b.mp4")));
  std::string output;
  {
    TRealEngineWindow rig(dir);
    rig.Add({dir.File("a.mp4"), dir.File("b.mp4")});
    auto* sizes = rig.Find<QComboBox>("cboFrameSize");
    sizes->setCurrentIndex(sizes->findText("320x240"));
    rig.window->cboFrameSizeClick();
    EXPECT_TRUE(Settle(*rig.window));
    output = rig.Output();
    auto* status = rig.Find<QLabel>("lblStatus");
    auto* stop = rig.Find<QPushButton>("btnStop");

    rig.Start();
    // Waits until the first progress report reaches the status line, so Pause comes while frames
    // are being written.
    ASSERT_TRUE(platform::WaitDraining([&] { return status->text().startsWith("帧数"); }, 60000));
    rig.window->btnPauseClick();
    platform::WaitDraining([] { return false; }, 300);  // let a report already on its way arrive
    const QString held = status->text();
    platform::WaitDraining([] { return false; }, 700);
    // If the join had already finished, an unchanged status would prove nothing, so the test stops
    // here.
    ASSERT_TRUE(rig.engine->Working()) << "the join ended before the pause";
    EXPECT_EQ(status->text(), held) << "progress moved while paused";

    rig.Start();  // Start after Pause resumes
    // After the resume the status line must move within a minute.
    ASSERT_TRUE(platform::WaitDraining([&] { return status->text() != held; }, 60000));

    EXPECT_TRUE(rig.StopAndWait());
    EXPECT_FALSE(stop->isEnabled());
    // The part written so far stays, and the status line names it.
    ASSERT_GT(GetFileSizeByName(output), 0) << output;
    EXPECT_EQ(status->text(), "已停止，已合并的部分保存在: " + QString::fromStdString(output));
    EXPECT_EQ(status->toolTip().toStdString(), output);
    // A stop clears the file list, just as it does in the window tests with the test engine.
    EXPECT_EQ(rig.Find<QTreeWidget>("ListView1")->topLevelItemCount(), 0);
    EXPECT_FALSE(rig.engine->Working());
  }
  gui::RemoveQtHandOff();
  // A stopped join leaves a playable output (trailer written).
  EXPECT_EQ(ProbeStream(output, "v:0", "codec_name"), "mpeg4") << output;
}

}  // namespace
