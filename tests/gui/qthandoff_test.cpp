/*
 * Checks that the Qt hand-off runs a worker's calls on the GUI thread inside QApplication::exec.
 * It also checks the about box's title, label text and size, and that a component's ShowAbout
 * passes its name and version to the installed about hook.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <thread>

#include "gui/QtHandOff.h"
#include "platform/MainThread.h"
#include "support/TestSupport.h"

namespace {

TEST(QtHandOff, WorkerCallsRunInTheEventLoop)
{
  testing_support::Watchdog watchdog(30, "Qt hand-off");
  int argc = 1;
  char name[] = "qthandoff_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  gui::InstallQtHandOff();

  const std::thread::id guiThread = std::this_thread::get_id();
  std::thread::id ranOn;
  std::thread worker([&] {
    // The thread id is read only after the worker has been joined, so the value compared is the
    // one this call recorded.
    platform::CallInMainThread([&] { ranOn = std::this_thread::get_id(); });
    // The posted quit is what ends app.exec, which is the loop that runs both handed-off calls.
    platform::PostToMainThread([] { QCoreApplication::quit(); });
  });
  app.exec();
  worker.join();
  gui::RemoveQtHandOff();
  EXPECT_EQ(ranOn, guiThread);
}

}  // namespace

#include <QDialog>
#include <QLabel>

#include "binding/FFLog.h"
#include "gui/AboutBox.h"

namespace {

TEST(AboutBox, NamesTheComponentAndItsVersion)
{
  int argc = 1;
  char name[] = "about_test";
  char* argv[] = {name, nullptr};
  QApplication app(argc, argv);
  std::unique_ptr<QDialog> dialog(gui::CreateAboutBox("FFLogger", "4.5a"));
  EXPECT_EQ(dialog->windowTitle(), "About FFLogger");
  EXPECT_EQ(dialog->findChild<QLabel*>("Label1")->text(), "FFLogger - Version 4.5a");
  // Width is only bounded from below, while the height must be exactly 160.
  EXPECT_GE(dialog->width(), 291);
  EXPECT_EQ(dialog->height(), 160);

  std::string shownName, shownVersion;
  // The hook captures what ShowAbout passes, and it is cleared right after so later tests are
  // unaffected.
  SetAboutHook([&](const std::string& n, const std::string& v) {
    shownName = n;
    shownVersion = v;
  });
  TFFBaseComponent component;
  component.ShowAbout();
  SetAboutHook(nullptr);
  EXPECT_EQ(shownName, "FFBaseComponent");
  EXPECT_EQ(shownVersion, "4.5a");
}

}  // namespace
