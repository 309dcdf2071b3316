// The window as it is drawn: the percentage inside the border, underscores
// in the list, whole entries in the drop-downs, buttons that look like
// buttons, a status line without unknown frame counts, and a long path in the
// status line shortened where it can spare it.
#include <gtest/gtest.h>

#include <QAbstractItemView>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <memory>

#include "JoinerTestKit.h"
#include "JoinerWidgets.h"
#include "JoinerWindow.h"

namespace {

using joiner_test::Settle;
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

// A join into a deep folder over a file of its name: the status line keeps
// its lead, gives way in the folder's middle and shows the name with its
// "(2)" whole; the whole path is the tooltip.
TEST_F(JoinerLook, ALongOutputPathGivesWayInTheMiddleOfItsFolder)
{
  std::string folder = dir_.Path();
  for (int i = 0; i < 6; ++i)
    folder += "/一个名字很长很长的文件夹" + std::to_string(i);
  std::filesystem::create_directories(folder);
  const std::string a = dir_.File("a.mp4"), b = dir_.File("b.mp4");
  ASSERT_TRUE(testing_support::MakeMedia("-f lavfi -i testsrc=size=64x48:rate=10:duration=0.2", a));
  std::filesystem::copy_file(a, b);
  std::ofstream(folder + "/a+b.3GP") << "taken";
  Find<QLineEdit>("Edit1")->setText(QString::fromStdString(folder));
  dialogs_.OpenAnswer = {QString::fromStdString(a), QString::fromStdString(b)};
  window_->btnOpenClick();
  ASSERT_TRUE(Settle(*window_));
  window_->btnStartClick();
  ASSERT_TRUE(Settle(*window_));
  ASSERT_TRUE(engine_.Output);
  const QString output = QString::fromStdString(engine_.Output->File);
  ASSERT_TRUE(output.endsWith("/a+b (2).3GP"));

  auto* status = Find<QLabel>("lblStatus");
  for (const char* lead : {"正在合并到: ", "已保存到: "}) {
    SCOPED_TRACE(lead);
    if (QString(lead) == "已保存到: ")
      engine_.End(true, false, "");
    const QString shown = status->text();
    EXPECT_TRUE(shown.startsWith(lead)) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith("/a+b (2).3GP")) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QString::fromStdString(dir_.Path()).left(8))) << "the folder's start";
    EXPECT_LE(status->fontMetrics().horizontalAdvance(shown), status->contentsRect().width());
    EXPECT_EQ(status->toolTip(), output);
  }
}

// A file name too long for the line on its own: its middle gives way, its end stays.
TEST(StatusFit, ANameTooLongAloneKeepsItsEnd)
{
  joiner_test::TestApp();
  QFont font("Tahoma");
  font.setPixelSize(11);
  const QFontMetrics metrics(font);
  const QString name = QString("很长的名字").repeated(30) + "+1 (2).3GP";
  const QString fitted = FitStatus(metrics, 300, "已保存到: ", "/home/u/videos/" + name);
  EXPECT_TRUE(fitted.startsWith("已保存到: \u2026/")) << fitted.toStdString();
  EXPECT_TRUE(fitted.endsWith("+1 (2).3GP")) << fitted.toStdString();
  EXPECT_LE(metrics.horizontalAdvance(fitted), 300);
  // What fits is left whole; a text without a path gives way at its end.
  EXPECT_EQ(FitStatus(metrics, 300, "已保存到: ", "/o/a.3GP"), "已保存到: /o/a.3GP");
  const QString cut = FitStatus(metrics, 100, "合并失败: " + QString("原因").repeated(40), "");
  EXPECT_TRUE(cut.startsWith("合并失败: ")) << cut.toStdString();
  EXPECT_TRUE(cut.endsWith(QChar(0x2026))) << cut.toStdString();
}

}  // namespace
