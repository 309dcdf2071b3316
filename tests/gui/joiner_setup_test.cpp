// The window's set-up against the program's own engine: the media libraries
// from a folder that cannot serve them, and from the system.
#include <gtest/gtest.h>

#include <fstream>

#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>

#include "FFLoader.h"
#include "JoinerEngine.h"
#include "JoinerTestKit.h"
#include "JoinerWindow.h"

namespace {

using joiner_test::TestApp;
using joiner_test::TTestDialogs;
using testing_support::MakeMedia;
using testing_support::TempDir;

TEST(JoinerSetup, AFailingLibraryFolderStillOpensTheWindow)
{
  TestApp();
  GlobalLoader().Unload(AllLibraries);
  TempDir dir;
  std::unique_ptr<TJoinEngine> engine = CreateEncoderEngine();
  TTestDialogs dialogs;
  TJoinerPlaces places;
  // Holds a libswscale that lacks most of its names.
  places.LibraryFolder = std::string(TEST_MODULE_DIR) + "/stubfolder";
  places.OutputFolder = dir.Path() + "/out";
  TfrmJoiner window(*engine, dialogs, places);

  const QString log = window.findChild<QPlainTextEdit*>("mmoLog")->toPlainText();
  EXPECT_TRUE(log.contains("Load function sws_getContext@libswscale.so.6 error: ")) << log.toStdString();
  EXPECT_EQ(window.findChild<QComboBox*>("cboFrameSize")->currentIndex(), -1);
  EXPECT_EQ(window.findChild<QComboBox*>("cboFrameSize")->currentText(), "");
  EXPECT_EQ(window.findChild<QComboBox*>("ComboBox2")->currentIndex(), -1);
  EXPECT_EQ(window.findChild<QLineEdit*>("Edit2")->text(), "Edit2");
  EXPECT_EQ(window.findChild<QLabel*>("lblStatus")->text(), "");
  EXPECT_EQ(window.findChild<QLineEdit*>("Edit1")->text().toStdString(), places.OutputFolder);

  window.show();
  EXPECT_FALSE(window.grab().toImage().isNull());

  // Every later action tries the load again, and logs again.
  dialogs.OpenAnswer = {"/nowhere/a.mp4"};
  window.btnOpenClick();
  EXPECT_EQ(dialogs.OpenCalls, 0);
  EXPECT_EQ(window.findChild<QPlainTextEdit*>("mmoLog")->toPlainText().count("Load function sws_getContext"), 2);
}

TEST(JoinerSetup, SystemLibrariesGiveTheDefaults)
{
  TestApp();
  TempDir dir;
  std::unique_ptr<TJoinEngine> engine = CreateEncoderEngine();
  TTestDialogs dialogs;
  TJoinerPlaces places;
  places.LibraryFolder = dir.Path() + "/zaroz";  // missing: the system's copies
  places.OutputFolder = dir.Path() + "/out";
  TfrmJoiner window(*engine, dialogs, places);
  EXPECT_TRUE(engine->LibLoaded());
  EXPECT_EQ(window.findChild<QComboBox*>("cboFrameSize")->currentText(), "1920x1080");
  EXPECT_EQ(window.findChild<QLineEdit*>("Edit2")->text(), "30");
  // Debian's build has FFmpeg's own AAC encoder and no libfaac.
  EXPECT_TRUE(engine->HasEncoder("aac"));
  EXPECT_FALSE(engine->HasEncoder("libfaac"));
  EXPECT_TRUE(engine->HasEncoder("libmp3lame"));
}

TEST(JoinerSetup, TheEncoderOpensAddedFilesAndRefusesUnreadableOnes)
{
  TestApp();
  TempDir dir;
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1", dir.File("a.mp4")));
  ASSERT_TRUE(MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1", dir.File("b.mp4")));
  { std::ofstream(dir.File("text.mp4")) << "not a media file\n"; }
  std::unique_ptr<TJoinEngine> engine = CreateEncoderEngine();
  TTestDialogs dialogs;
  TJoinerPlaces places;
  places.LibraryFolder = dir.Path() + "/zaroz";
  places.OutputFolder = dir.Path() + "/out";
  TfrmJoiner window(*engine, dialogs, places);
  dialogs.OpenAnswer = {QString::fromStdString(dir.File("a.mp4")), QString::fromStdString(dir.File("text.mp4")),
                        QString::fromStdString(dir.File("b.mp4"))};
  window.btnOpenClick();
  // The selection stops at the file that cannot be opened.
  EXPECT_EQ(window.InputPaths(), (std::vector<std::string>{dir.File("a.mp4")}));
  EXPECT_EQ(engine->TasksCount(), 1);
  const QString log = window.findChild<QPlainTextEdit*>("mmoLog")->toPlainText();
  EXPECT_TRUE(log.contains("***File open error:")) << log.toStdString();
  EXPECT_TRUE(log.contains("a.mp4")) << log.toStdString();  // the file information of an added file
}

}  // namespace
