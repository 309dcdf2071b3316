// The window as it is drawn: the percentage inside the border, underscores
// in the list, whole entries in the drop-downs, buttons that look like
// buttons, and a status line without unknown frame counts.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include <memory>

#include "JoinerTestKit.h"
#include "JoinerWindow.h"

namespace {

using joiner_test::TTestDialogs;
using joiner_test::TTestEngine;
using testing_support::TempDir;

class JoinerLook : public testing::Test {
 protected:
  void SetUp() override
  {
    joiner_test::TestApp();
    places_.LibraryFolder = "/nowhere/zaroz";
    places_.OutputFolder = dir_.Path() + "/out";
    places_.ProgramFolder = dir_.Path();
    window_ = std::make_unique<TfrmJoiner>(engine_, dialogs_, places_);
    window_->show();
  }

  template <typename T>
  T* Find(const char* name)
  {
    T* w = window_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }

  TempDir dir_;
  TJoinerPlaces places_;
  TTestEngine engine_;
  TTestDialogs dialogs_;
  std::unique_ptr<TfrmJoiner> window_;
};

TEST_F(JoinerLook, TheFinishedPercentageStaysInsideTheBorder)
{
  engine_.End(true, false, "");
  auto* percent = Find<QLabel>("lbjdt");
  ASSERT_EQ(percent->text(), "进度 100 %");
  EXPECT_LE(percent->fontMetrics().horizontalAdvance(percent->text()), percent->contentsRect().width());
  EXPECT_TRUE(percent->alignment() & Qt::AlignRight);
  // Its right edge is the bar's, well inside the window's 17-pixel border.
  EXPECT_EQ(percent->geometry().right(), Find<QProgressBar>("ProgressBar1")->geometry().right());
  EXPECT_LT(percent->geometry().right(), window_->width() - 17);
}

TEST_F(JoinerLook, UnderscoresInFileNamesAreDrawn)
{
  auto* list = Find<QTreeWidget>("ListView1");
  // Nothing but underscores: hidden, they would leave the row as if empty.
  auto* row = new QTreeWidgetItem(list, QStringList{"________", "", "", ""});
  auto rowImage = [&] { return list->viewport()->grab(list->visualItemRect(row)).toImage(); };
  const QImage underscores = rowImage();
  row->setText(0, "");
  EXPECT_NE(rowImage(), underscores) << "the row line hides the underscores";
}

TEST_F(JoinerLook, DropDownsShowTheirEntriesWhole)
{
  for (QComboBox* box : window_->findChildren<QComboBox*>()) {
    if (!box->isVisible())
      continue;
    SCOPED_TRACE(box->objectName().toStdString());
    // Wide glyphs, as a desktop font for these texts may have.
    QFont font = box->font();
    font.setPixelSize(18);
    box->setFont(font);
    box->showPopup();
    QAbstractItemView* list = box->view();
    for (int i = 0; i < box->count(); ++i) {
      const QModelIndex entry = list->model()->index(i, 0);
      EXPECT_LE(list->sizeHintForIndex(entry).width(), list->viewport()->width())
          << box->itemText(i).toStdString();
    }
    box->hidePopup();
  }
}

TEST_F(JoinerLook, TheFolderButtonsAreDrawnAsButtons)
{
  const QImage window = window_->grab().toImage();
  for (const char* name : {"SpeedButton1", "SpeedButton2"}) {
    SCOPED_TRACE(name);
    auto* button = Find<QPushButton>(name);
    EXPECT_FALSE(button->isFlat());
    EXPECT_LE(button->fontMetrics().horizontalAdvance(button->text()), button->width());
    // A face of its own: the top edge differs from the background above it.
    const QRect r = button->geometry();
    EXPECT_NE(window.pixel(r.center().x(), r.top() + 2), window.pixel(r.center().x(), r.top() - 3));
  }
}

TEST_F(JoinerLook, AJoinWithoutPicturesShowsNoFrameCounts)
{
  TJoinProgress report;
  report.FrameNumber = -1;
  report.FPS = -1;
  report.CurrentSize = 2048;
  report.CurrentDuration = 1500000;
  report.TotalDuration = 3000000;
  engine_.OnProgress(report);
  EXPECT_EQ(Find<QLabel>("lblStatus")->text(), "大小: 2048; 耗时: 1500 毫秒");

  report.FrameNumber = 40;
  report.FPS = 25;
  engine_.OnProgress(report);
  EXPECT_EQ(Find<QLabel>("lblStatus")->text(), "帧数: 40; FPS: 25; 大小: 2048; 耗时: 1500 毫秒");
}

}  // namespace
