/*
 * Tests the preview path: TPreviewer::PaintFrame turns a Bitmap into a top-level Qt widget named
 * "PreviewWindow", and the test reads that widget's size, title and pixels. The fixture builds a
 * QApplication and installs the Qt hand-off for each test. Tear-down removes preview windows, then
 * the hand-off, and destroys the application last. The second test never calls
 * InstallPreviewWindows, so both paints fail, only one warning is logged, and no window appears.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QWidget>

#include <thread>

#include "binding/FFLog.h"
#include "engine/Previewer.h"
#include "gui/PreviewWindow.h"
#include "gui/QtHandOff.h"
#include "picture/Bitmap.h"
#include "platform/MainThread.h"
#include "support/TestSupport.h"

namespace {

QWidget* FindPreviewWindow()
{
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == "PreviewWindow")
      return w;
  return nullptr;
}

// Pixels are three bytes in blue, green, red order, so Fill(first, 0, 0, 255) paints red, which is
// QColor(255, 0, 0) when grabbed.
void Fill(Bitmap& bitmap, uint8_t b, uint8_t g, uint8_t r)
{
  for (int y = 0; y < bitmap.Height(); ++y) {
    uint8_t* row = bitmap.ScanLine(y);
    for (int x = 0; x < bitmap.Width(); ++x) {
      row[3 * x] = b;
      row[3 * x + 1] = g;
      row[3 * x + 2] = r;
    }
  }
}

class PreviewTest : public ::testing::Test {
 protected:
  void SetUp() override
  {
    // Static because QApplication needs argc and argv to stay valid for as long as it lives.
    static int argc = 1;
    static char name[] = "preview_test";
    static char* argv[] = {name, nullptr};
    app = std::make_unique<QApplication>(argc, argv);
    gui::InstallQtHandOff();
  }
  void TearDown() override
  {
    gui::RemovePreviewWindows();
    gui::RemoveQtHandOff();
    app.reset();
  }
  std::unique_ptr<QApplication> app;
};

TEST_F(PreviewTest, FirstPictureSizesTheWindowAndLaterOnesKeepIt)
{
  testing_support::Watchdog watchdog(30, "preview");
  gui::InstallPreviewWindows();
  Bitmap first, second;
  first.SetSize(64, 48);
  Fill(first, 0, 0, 255);
  second.SetSize(100, 20);
  Fill(second, 255, 0, 0);

  TPreviewer previewer;
  std::atomic<bool> painted{false};
  // The first paint runs on a worker while this thread drains queued calls, so anything handed to
  // the GUI thread can run, with 10000 as the limit.
  std::thread worker([&] { painted = previewer.PaintFrame(&first, 1, 1500000); });
  platform::WaitDraining([&] { return painted.load(); }, 10000);
  worker.join();
  ASSERT_TRUE(painted);

  QWidget* window = FindPreviewWindow();
  ASSERT_NE(window, nullptr);
  EXPECT_TRUE(window->isVisible());
  EXPECT_EQ(window->size(), QSize(64, 48));
  // The third argument 1500000 becomes 1.5 seconds, which is shown as "00:00:01.500".
  EXPECT_EQ(window->windowTitle(), "00:00:01.500");
  EXPECT_EQ(window->grab().toImage().pixelColor(10, 10), QColor(255, 0, 0));

  // This second paint is made from the GUI thread itself, so no draining is needed. Its 100x20
  // bitmap leaves the window at 64x48, and Fill(255, 0, 0) shows as blue.
  EXPECT_TRUE(previewer.PaintFrame(&second, 2, 1600000));
  EXPECT_EQ(window->size(), QSize(64, 48));
  EXPECT_EQ(window->grab().toImage().pixelColor(10, 10), QColor(0, 0, 255));

  window->close();
  // Once the window is closed, painting returns false and the previewer reports itself closed.
  EXPECT_FALSE(previewer.PaintFrame(&first, 3, 1700000));
  EXPECT_TRUE(previewer.Closed());
}

TEST_F(PreviewTest, WithoutADisplayThePreviewIsDroppedWithOneWarning)
{
  std::vector<std::string> warnings;
  TFFLogger logger;
  logger.SetOnLog([&](void*, uint64_t, TLogLevel level, const std::string& msg) {
    if (level == llWarning)
      warnings.push_back(msg);
  });
  Bitmap picture;
  picture.SetSize(8, 8);
  TPreviewer previewer;
  EXPECT_FALSE(previewer.PaintFrame(&picture, 1, 0));
  // The repeated failure is expected not to log a second warning.
  EXPECT_FALSE(previewer.PaintFrame(&picture, 2, 0));
  EXPECT_EQ(warnings.size(), 1u);
  EXPECT_EQ(FindPreviewWindow(), nullptr);
}

}  // namespace
