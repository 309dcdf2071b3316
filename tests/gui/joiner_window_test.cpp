// The main window: set-up, layout, the file list, building the job and the
// run control, with test dialogs and a test engine behind it.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QSignalSpy>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>

#include <sys/stat.h>

#include "FileTexts.h"
#include "JoinerTestKit.h"
#include "JoinerWidgets.h"
#include "JoinerWindow.h"
#include "binding/FFLog.h"
#include "platform/NumberedNames.h"
#include "platform/ReplacementFile.h"

namespace {

using joiner_test::PickFromList;
using joiner_test::Settle;
using joiner_test::ShowActive;
using joiner_test::StepWithKey;
using joiner_test::TestApp;
using joiner_test::TTestDialogs;
using joiner_test::TTestEngine;
using joiner_test::Type;
using joiner_test::TypeThenEnter;
using joiner_test::TypeThenLeave;
using joiner_test::WheelNotch;
using testing_support::MakeMedia;
using testing_support::TempDir;

class JoinerWindow : public testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    TestApp();
    media_ = new TempDir;
    MakeMedia("-f lavfi -i testsrc=size=160x120:rate=10:duration=1", Media("a.mp4"));
    MakeMedia("-f lavfi -i testsrc2=size=176x144:rate=10:duration=1", Media("b.avi"));
    MakeMedia("-f lavfi -i color=c=red:size=160x120:rate=10:duration=1", Media("c.mkv"));
    std::ofstream(Media("broken.mp4")) << "not a media file";
  }
  static void TearDownTestSuite()
  {
    delete media_;
    media_ = nullptr;
  }
  static std::string Media(const std::string& name) { return media_->File(name); }
  static QString QMedia(const std::string& name) { return QString::fromStdString(Media(name)); }

  void SetUp() override
  {
    places_.LibraryFolder = "/nowhere/zaroz";
    places_.OutputFolder = out_.Path() + "/videos/我的合并视频";
    places_.ProgramFolder = out_.Path();
    places_.ProgramFileName = "/opt/my [x] dir/Media Join [v2]";
    window_ = std::make_unique<TfrmJoiner>(engine_, dialogs_, places_);
  }
  void TearDown() override
  {
    engine_.Release();  // a read still held would hold the window's end
    window_.reset();
  }

  template <typename T>
  T* Find(const char* name)
  {
    T* w = window_->findChild<T*>(name);
    EXPECT_NE(w, nullptr) << name;
    return w;
  }
  bool Shown(const char* name) { return !Find<QWidget>(name)->isHidden(); }
  QString LogText() { return Find<QPlainTextEdit>("mmoLog")->toPlainText(); }
  QStringList InputList()
  {
    QStringList paths;
    for (const std::string& p : window_->InputPaths())
      paths << QString::fromStdString(p);
    return paths;
  }
  QStringList Rows()
  {
    auto* list = Find<QTreeWidget>("ListView1");
    QStringList rows;
    for (int i = 0; i < list->topLevelItemCount(); ++i)
      rows << list->topLevelItem(i)->text(0);
    return rows;
  }
  // Adds the files through the open dialog, and waits until they were read.
  void Add(const QStringList& files)
  {
    dialogs_.OpenAnswer = files;
    window_->btnOpenClick();
    EXPECT_TRUE(Settle(*window_));
  }
  // Clicks Start, and waits until the join began or did not.
  void Start()
  {
    window_->btnStartClick();
    EXPECT_TRUE(Settle(*window_));
  }
  // Which of Image15, 16, 17, 11, 12, 13 are shown.
  std::string Pictures()
  {
    std::string set;
    for (const char* n : {"Image15", "Image16", "Image17", "Image11", "Image12", "Image13"})
      set += Shown(n) ? '1' : '0';
    return set;
  }
  bool Enabled(const char* name) { return Find<QWidget>(name)->isEnabled(); }
  // The file the status line names after "正在读取: ", once it does; "" when
  // it did not within a few seconds.
  QString ReadingNamed()
  {
    auto* status = Find<QLabel>("lblStatus");
    if (!QTest::qWaitFor([status] { return status->text().startsWith("正在读取: "); }, 5000))
      return QString();
    return status->toolTip().isEmpty() ? status->text().mid(6) : status->toolTip();
  }

  static TempDir* media_;
  TempDir out_;
  TJoinerPlaces places_;
  TTestEngine engine_;
  TTestDialogs dialogs_;
  std::unique_ptr<TfrmJoiner> window_;
};

TempDir* JoinerWindow::media_ = nullptr;

const char* const RunningPictures = "011100";
const char* const PausedPictures = "100011";
const char* const IdlePictures = "000111";
// A Start that reads the rows: only Stop is active.
const char* const StartingPictures = "001110";

TEST_F(JoinerWindow, DefaultsAfterConstruction)
{
  EXPECT_EQ(window_->windowTitle(), "frmJoiner");
  EXPECT_TRUE(window_->windowFlags() & Qt::FramelessWindowHint);
  EXPECT_EQ(window_->size(), QSize(810, 573));
  EXPECT_EQ(window_->font().family(), "Tahoma");
  EXPECT_EQ(window_->font().pixelSize(), 11);

  EXPECT_TRUE(QDir(QString::fromStdString(places_.OutputFolder)).exists());
  EXPECT_EQ(Find<QLineEdit>("Edit1")->text().toStdString(), places_.OutputFolder);
  EXPECT_EQ(Find<QComboBox>("ComboBox1")->currentIndex(), 0);
  EXPECT_EQ(Find<QComboBox>("cboFrameSize")->currentIndex(), 15);
  EXPECT_EQ(Find<QComboBox>("cboFrameSize")->currentText(), "1920x1080");
  for (const char* box : {"ComboBox2", "ComboBox3", "ComboBox4", "ComboBox5", "ComboBox6"})
    EXPECT_EQ(Find<QComboBox>(box)->currentIndex(), 0) << box;
  EXPECT_EQ(Find<QLineEdit>("Edit2")->text(), "30");
  EXPECT_EQ(Find<QLabel>("lbjdt")->text(), "0%");
  EXPECT_EQ(Find<QLabel>("lblStatus")->text(), "状态");
  EXPECT_EQ(Find<QProgressBar>("ProgressBar1")->value(), 0);
  EXPECT_EQ(LogText().split('\n').first(), JoinerWebAddress);
  EXPECT_EQ(Find<QPushButton>("btnWebSite")->toolTip(), JoinerWebAddress);
  EXPECT_EQ(Pictures(), "000111");
  EXPECT_EQ(Find<QTreeWidget>("ListView1")->topLevelItemCount(), 0);

  // Hidden controls and the states they carry.
  for (const char* name : {"lstInput", "txtOutput", "txtout1", "mmoLog", "cboLogLevel", "chkPreview",
                           "btnOpen", "btnSave", "btnReset", "btnStart", "btnStop", "btnPause",
                           "btnResume", "btnWebSite", "Label14"})
    EXPECT_FALSE(Shown(name)) << name;
  EXPECT_TRUE(Enabled("btnOpen"));
  for (const char* name : {"btnSave", "btnReset", "btnStart", "btnStop", "btnPause", "btnResume"})
    EXPECT_FALSE(Enabled(name)) << name;
  EXPECT_TRUE(Enabled("SpeedButton1"));
  EXPECT_TRUE(Enabled("SpeedButton2"));
  EXPECT_EQ(Find<QLabel>("txtOutput")->text(), "Output");
  EXPECT_EQ(Find<QLabel>("txtout1")->text(), "txtout1");
  EXPECT_EQ(Find<QComboBox>("cboLogLevel")->currentIndex(), 5);
  EXPECT_FALSE(Find<QCheckBox>("chkPreview")->isChecked());
  EXPECT_EQ(GlobalLogger()->LogLevel(), llInfo);

  auto* timer = Find<QTimer>("Timer2");
  EXPECT_TRUE(timer->isActive());
  EXPECT_EQ(timer->interval(), 1000);
  EXPECT_FALSE(window_->IsPaused());

  // The open and save dialogs as designed.
  dialogs_.OpenAnswer = {};
  window_->btnOpenClick();
  const TOpenDialogSpec& open = dialogs_.LastOpen;
  EXPECT_TRUE(open.MultiSelect);
  EXPECT_EQ(open.FilterIndex, 5);
  ASSERT_EQ(open.Filters.size(), 5);
  EXPECT_EQ(open.Filters[0].Description, "视频/音频/图片");
  EXPECT_EQ(open.Filters[0].Patterns.size(), 42);
  EXPECT_EQ(open.Filters[1].Patterns.size(), 20);
  EXPECT_EQ(open.Filters[2].Patterns.size(), 17);
  EXPECT_EQ(open.Filters[3].Patterns, QStringList({"*.BMP", "*.GIF", "*.JPEG", "*.JPG", "*.PNG"}));
  EXPECT_EQ(FilterText(open.Filters[3]),
            "照片文件 (*.BMP *.bmp *.GIF *.gif *.JPEG *.jpeg *.JPG *.jpg *.PNG *.png)");
  EXPECT_EQ(FilterText(open.Filters[4]), "所有格式 (*)");
  EXPECT_EQ(dialogs_.OpenCalls, 1);
  EXPECT_EQ(Rows().size(), 0);
}

struct ControlCase {
  const char* name;
  QRect geometry;  // an empty size: only the position is laid down
  const char* text;  // nullptr: no text to check
};

// Positions and sizes as the window's layout gives them.
const ControlCase controlCases[] = {
    {"lblcaption", QRect(48, 15, 0, 0), "Tessaro"},
    {"Label13", QRect(270, 18, 0, 0), "Built2025.06.08"},
    {"Image19", QRect(755, 53, 35, 35), nullptr},
    {"Image8", QRect(6, 72, 80, 75), nullptr},
    {"Image10", QRect(90, 72, 80, 75), nullptr},
    {"Image11", QRect(175, 72, 80, 75), nullptr},
    {"Image12", QRect(260, 72, 80, 75), nullptr},
    {"Image13", QRect(345, 72, 80, 75), nullptr},
    {"Image15", QRect(175, 72, 80, 75), nullptr},
    {"Image16", QRect(260, 72, 80, 75), nullptr},
    {"Image17", QRect(345, 72, 80, 75), nullptr},
    {"Label1", QRect(6, 144, 0, 0), "添加视频"},
    {"Label2", QRect(90, 144, 0, 0), "清除文件"},
    {"Label3", QRect(175, 144, 0, 0), "开始合并"},
    {"Label4", QRect(260, 144, 0, 0), "暂停合并"},
    {"Label5", QRect(345, 144, 0, 0), "停止合并"},
    {"ListView1", QRect(22, 165, 771, 198), nullptr},
    {"Label11", QRect(648, 404, 0, 0), ":::双击选中条目可以删除\n\n鼠标选中拖动可以排序:::"},
    {"Label6", QRect(22, 372, 0, 0), "视频保存路径"},
    {"Edit1", QRect(107, 369, 519, 22), nullptr},
    {"SpeedButton1", QRect(632, 369, 0, 0), "保存路径"},
    {"SpeedButton2", QRect(691, 369, 0, 0), "打开视频文件夹"},
    {"Label9", QRect(22, 401, 0, 0), "视频输出类型"},
    {"ComboBox1", QRect(107, 398, 519, 22), nullptr},
    {"Label10", QRect(22, 431, 0, 0), "宽/高(分辨率)"},
    {"cboFrameSize", QRect(107, 428, 116, 22), nullptr},
    {"Label15", QRect(228, 431, 0, 0), "普清/高清"},
    {"ComboBox2", QRect(307, 428, 116, 22), nullptr},
    {"Label16", QRect(432, 431, 0, 0), "普屏/宽屏"},
    {"ComboBox3", QRect(510, 428, 116, 22), nullptr},
    {"Label17", QRect(22, 461, 0, 0), "压缩帧速率"},
    {"Edit2", QRect(106, 458, 116, 22), nullptr},
    {"Label18", QRect(228, 458, 0, 0), "音量设置"},
    {"ComboBox4", QRect(307, 455, 116, 22), nullptr},
    {"Label19", QRect(432, 458, 0, 0), "视频旋转"},
    {"ComboBox5", QRect(510, 455, 116, 22), nullptr},
    {"Label20", QRect(22, 489, 0, 0), "添加Logo"},
    {"ComboBox6", QRect(106, 486, 116, 22), nullptr},
    {"lblStatus", QRect(22, 511, 0, 0), nullptr},
    {"lbjdt", QRect(668, 515, 120, 16), nullptr},
    {"ProgressBar1", QRect(23, 532, 765, 5), nullptr},
    {"Label7", QRect(22, 553, 0, 0), nullptr},
};

TEST_F(JoinerWindow, ControlsByRoleGeometryAndText)
{
  for (const ControlCase& c : controlCases) {
    QWidget* w = Find<QWidget>(c.name);
    ASSERT_NE(w, nullptr) << c.name;
    EXPECT_EQ(w->pos(), c.geometry.topLeft()) << c.name;
    if (!c.geometry.size().isEmpty()) {
      EXPECT_EQ(w->size(), c.geometry.size()) << c.name;
    }
    if (!c.text)
      continue;
    QString text;
    if (auto* label = qobject_cast<QLabel*>(w))
      text = label->text();
    else if (auto* button = qobject_cast<QPushButton*>(w))
      text = button->text();
    EXPECT_EQ(text, QString(c.text)) << c.name;
  }
  // The contact line and its hint name no maker.
  EXPECT_TRUE(Find<QLabel>("Label7")->text().contains("example.org"));
  EXPECT_EQ(Find<QWidget>("Image19")->toolTip(), "退出程序");
  EXPECT_EQ(Find<QWidget>("ListView1")->toolTip(), "双击删除所选条目 鼠标拖动即可排序");
  EXPECT_EQ(Find<QComboBox>("cboLogLevel")->toolTip(), "LogLevel");

  // Hidden controls' texts.
  const struct {
    const char* name;
    const char* text;
  } buttons[] = {{"btnOpen", "Add"},     {"btnSave", "Output"}, {"btnReset", "Reset"},
                 {"btnStart", "Start"},  {"btnStop", "Stop"},   {"btnPause", "Pause"},
                 {"btnResume", "Resume"}, {"btnWebSite", "Web Site"}};
  for (const auto& b : buttons)
    EXPECT_EQ(Find<QPushButton>(b.name)->text(), b.text) << b.name;
  EXPECT_EQ(Find<QCheckBox>("chkPreview")->text(), "Preview");
  EXPECT_EQ(Find<QLabel>("Label14")->text(), "》在线版本更新");

  // List columns.
  auto* list = Find<QTreeWidget>("ListView1");
  ASSERT_EQ(list->columnCount(), 4);
  const char* headers[] = {"文件名称", "扩展名", "大小", "创建时间"};
  const int widths[] = {400, 80, 80, 200};
  for (int c = 0; c < 4; ++c) {
    EXPECT_EQ(list->headerItem()->text(c), headers[c]);
    EXPECT_EQ(list->columnWidth(c), widths[c]);
  }
  EXPECT_EQ(list->selectionBehavior(), QAbstractItemView::SelectRows);
  EXPECT_EQ(list->palette().color(QPalette::Base), QColor(240, 255, 240));
  EXPECT_EQ(list->palette().color(QPalette::Text), QColor(0, 128, 0));

  // Box entries.
  const struct {
    const char* name;
    int count;
    const char* first;
    const char* last;
  } boxes[] = {
      {"ComboBox1", 7, "3gp(适合手机播放、车载播放、电脑)", "音频格式(OGG,AAC,AC3,MP2,MP3,WAV,WMA)"},
      {"cboFrameSize", 25, "160x120", "7680x4800"},
      {"ComboBox2", 3, "同原视频", "高清"},
      {"ComboBox3", 8, "普屏 4:3", "手机播放 9:21"},
      {"ComboBox4", 11, "同原视频音量", "音量加大10倍"},
      {"ComboBox5", 5, "保持原状", "逆时针旋转90°然后垂直翻转"},
      {"ComboBox6", 3, "不添加", "左上角"},
      {"cboLogLevel", 8, "Quiet", "Debug"},
  };
  for (const auto& b : boxes) {
    auto* box = Find<QComboBox>(b.name);
    ASSERT_EQ(box->count(), b.count) << b.name;
    EXPECT_EQ(box->itemText(0), b.first) << b.name;
    EXPECT_EQ(box->itemText(b.count - 1), b.last) << b.name;
    EXPECT_EQ(box->isEditable(), std::string(b.name) != "cboLogLevel") << b.name;
  }
  EXPECT_EQ(Find<QComboBox>("ComboBox4")->itemText(3), "音量加大3倍");
}

TEST_F(JoinerWindow, GrabIsNotBlankAndTheBarIsGreen)
{
  window_->show();
  Find<QProgressBar>("ProgressBar1")->setValue(50);
  const QImage image = window_->grab().toImage();
  ASSERT_EQ(image.size(), QSize(810, 573));
  QSet<QRgb> colours;
  for (int y = 0; y < image.height(); y += 3)
    for (int x = 0; x < image.width(); x += 3)
      colours.insert(image.pixel(x, y));
  EXPECT_GT(colours.size(), 50);
  EXPECT_EQ(QColor(image.pixel(40, 534)), QColor(74, 117, 30));
  // The title band differs from the body.
  EXPECT_NE(image.pixel(400, 10), image.pixel(400, 300));
}

TEST_F(JoinerWindow, FrameRateBoxTakesDigitsAndDotOnly)
{
  auto* edit = Find<QLineEdit>("Edit2");
  edit->clear();
  QTest::keyClicks(edit, "a2-,5x.5");
  EXPECT_EQ(edit->text(), "25.5");
  QTest::keyClick(edit, Qt::Key_Backspace);
  EXPECT_EQ(edit->text(), "25.");
  QTest::keyClick(edit, Qt::Key_Minus);
  QTest::keyClick(edit, Qt::Key_Space);
  EXPECT_EQ(edit->text(), "25.");
  // Pasted text is not filtered.
  edit->selectAll();
  edit->insert("x1");
  EXPECT_EQ(edit->text(), "x1");
}

TEST_F(JoinerWindow, AddingFilesGivesRowsAndTheJoinName)
{
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  EXPECT_EQ(Rows(), QStringList({QMedia("a.mp4"), QMedia("b.avi")}));
  EXPECT_EQ(InputList(), Rows());
  auto* list = Find<QTreeWidget>("ListView1");
  const QTreeWidgetItem* first = list->topLevelItem(0);
  EXPECT_EQ(first->text(1), ".mp4");
  const QLocale locale;
  EXPECT_EQ(first->text(2).toStdString(),
            GetFileSizeText(Media("a.mp4"), locale.groupSeparator().toStdString(),
                            locale.decimalPoint().toStdString()));
  EXPECT_EQ(first->text(3).toStdString(), GetFileDateTimeText(Media("a.mp4")));
  EXPECT_EQ(list->topLevelItem(1)->text(1), ".avi");

  const QString base = QString::fromStdString(places_.OutputFolder) + "/a+b";
  EXPECT_EQ(Find<QLabel>("txtout1")->text(), base);
  EXPECT_EQ(Find<QLabel>("txtOutput")->text(), base + ".3GP");
  ASSERT_EQ(engine_.Tasks.size(), 1u);
  EXPECT_EQ(engine_.Tasks[0], std::vector<std::string>({Media("a.mp4"), Media("b.avi")}));
  EXPECT_TRUE(LogText().contains("Input #0, from '" + QMedia("a.mp4") + "'"));
  EXPECT_TRUE(LogText().contains("Input #1, from '" + QMedia("b.avi") + "'"));
  EXPECT_TRUE(Enabled("btnSave"));
  EXPECT_TRUE(Enabled("btnReset"));
  EXPECT_TRUE(Enabled("btnStart"));
  EXPECT_TRUE(Enabled("SpeedButton1"));
  EXPECT_TRUE(Shown("Image15"));
  EXPECT_FALSE(Shown("Image11"));

  // One file leaves the save button off; the clear leaves the pictures to the timer.
  window_->btnResetClick();
  Add({QMedia("c.mkv")});
  EXPECT_FALSE(Enabled("btnSave"));
  EXPECT_FALSE(Enabled("SpeedButton1"));
  EXPECT_TRUE(Shown("Image15"));
  window_->Timer2Timer();
  EXPECT_FALSE(Shown("Image15"));
  EXPECT_EQ(Find<QLabel>("txtout1")->text(), QString::fromStdString(places_.OutputFolder) + "/c");
}

TEST_F(JoinerWindow, AFileThatFailsToOpenIsLoggedSkippedAndNamedInOneBox)
{
  Add({QMedia("a.mp4"), QMedia("broken.mp4"), QMedia("b.avi")});
  EXPECT_EQ(Rows(), QStringList({QMedia("a.mp4"), QMedia("b.avi")}));
  EXPECT_EQ(InputList(), Rows());
  const QStringList lines = LogText().split('\n');
  const int at = lines.indexOf("***File open error: Invalid data found when processing input: " +
                               QMedia("broken.mp4"));
  ASSERT_GT(at, 0) << LogText().toStdString();
  EXPECT_EQ(lines[at - 1], "");
  EXPECT_EQ(lines[at + 1], "");
  // The add went on to its last steps.
  EXPECT_TRUE(Enabled("btnStart"));
  EXPECT_EQ(Find<QLabel>("txtout1")->text(), QString::fromStdString(places_.OutputFolder) + "/a+b");
  ASSERT_EQ(dialogs_.Messages.size(), 1u);
  EXPECT_EQ(dialogs_.Messages[0].Text, "以下文件无法打开，没有添加到列表中：\n\n" + QMedia("broken.mp4") +
                                           "\n    不是可以识别的媒体文件，或者文件已损坏");
  EXPECT_EQ(dialogs_.Messages[0].Caption, "系统提示");
  EXPECT_EQ(dialogs_.Messages[0].Icon, TMessageIcon::Warning);

  // A selection of which nothing opens changes nothing but says why.
  Add({QMedia("broken.mp4")});
  EXPECT_EQ(Rows().size(), 2);
  EXPECT_EQ(dialogs_.Messages.size(), 2u);
}

TEST_F(JoinerWindow, DraggingOneRowOntoAnotherSwapsThem)
{
  Add({QMedia("a.mp4"), QMedia("b.avi"), QMedia("c.mkv")});
  auto* list = Find<QTreeWidget>("ListView1");
  const QString bSize = list->topLevelItem(1)->text(2);
  const QString cExt = list->topLevelItem(2)->text(1);
  list->setCurrentItem(list->topLevelItem(0));
  window_->ListView1StartDrag();
  window_->ListView1DragDrop(list->topLevelItem(2));
  EXPECT_EQ(Rows(), QStringList({QMedia("c.mkv"), QMedia("b.avi"), QMedia("a.mp4")}));
  EXPECT_EQ(list->topLevelItem(0)->text(1), cExt);
  EXPECT_EQ(list->topLevelItem(1)->text(2), bSize);
  EXPECT_EQ(InputList(), Rows());

  // Onto itself: nothing changes.
  list->setCurrentItem(list->topLevelItem(1));
  window_->ListView1StartDrag();
  window_->ListView1DragDrop(list->topLevelItem(1));
  EXPECT_EQ(Rows(), QStringList({QMedia("c.mkv"), QMedia("b.avi"), QMedia("a.mp4")}));

  // The join follows the rows at Start.
  Start();
  ASSERT_EQ(engine_.Tasks.size(), 1u);
  EXPECT_EQ(engine_.Tasks[0], std::vector<std::string>({Media("c.mkv"), Media("b.avi"), Media("a.mp4")}));
}

TEST_F(JoinerWindow, SwapRowsSwapsEveryColumn)
{
  QTreeWidgetItem a({"/a", ".a", "1B", "t1"}), b({"/b", ".b", "2B", "t2"});
  SwapRows(&a, &b);
  for (int c = 0; c < 4; ++c)
    EXPECT_NE(a.text(c), b.text(c));
  EXPECT_EQ(a.text(0), "/b");
  EXPECT_EQ(a.text(3), "t2");
  EXPECT_EQ(b.text(2), "1B");
}

TEST_F(JoinerWindow, DoubleClickRemovesTheRowAndEveryEntryOfItsPath)
{
  window_->show();
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  Add({QMedia("a.mp4")});
  ASSERT_EQ(Rows().size(), 3);
  auto* list = Find<QTreeWidget>("ListView1");
  const QRect row = list->visualItemRect(list->topLevelItem(2));
  QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row.center());
  QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row.center());
  EXPECT_EQ(Rows(), QStringList({QMedia("a.mp4"), QMedia("b.avi")}));
  EXPECT_EQ(InputList(), QStringList({QMedia("b.avi")}));

  // Nothing selected: nothing removed.
  list->clearSelection();
  window_->ListView1DblClick();
  EXPECT_EQ(Rows().size(), 2);
}

TEST_F(JoinerWindow, InformationOfAFileAddedAfterARemovalIsItsOwn)
{
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  auto* list = Find<QTreeWidget>("ListView1");
  list->setCurrentItem(list->topLevelItem(1));
  window_->ListView1DblClick();
  Add({QMedia("c.mkv")});
  EXPECT_TRUE(LogText().endsWith("Input #2, from '" + QMedia("c.mkv") + "'")) << LogText().toStdString();
}

TEST_F(JoinerWindow, StartWithoutAnOutputFolderAsksForOne)
{
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  Find<QLineEdit>("Edit1")->setText("   ");
  Start();
  ASSERT_EQ(dialogs_.Messages.size(), 1u);
  EXPECT_EQ(dialogs_.Messages[0].Text, "请选择视频保存路径！");
  EXPECT_EQ(dialogs_.Messages[0].Caption, "系统提示");
  EXPECT_EQ(dialogs_.Messages[0].Icon, TMessageIcon::Warning);
  EXPECT_EQ(engine_.Starts, 0);
  EXPECT_TRUE(Find<QTimer>("Timer2")->isActive());

  // With no row Start does nothing at all.
  window_->btnResetClick();
  Start();
  EXPECT_EQ(dialogs_.Messages.size(), 1u);
}

TEST_F(JoinerWindow, StartBuildsTheJobAndRuns)
{
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  const int clears = engine_.Clears;
  Start();
  EXPECT_EQ(engine_.Clears, clears + 1);
  ASSERT_EQ(engine_.Tasks.size(), 1u);
  EXPECT_EQ(engine_.Tasks[0], std::vector<std::string>({Media("a.mp4"), Media("b.avi")}));
  ASSERT_TRUE(engine_.Output);
  EXPECT_EQ(engine_.Output->File, places_.OutputFolder + "/a+b.3GP");
  EXPECT_TRUE(engine_.Output->Join);
  EXPECT_EQ(engine_.Output->Options, BuildJoinOptions(window_->Settings(), false));
  EXPECT_EQ(engine_.Output->Options.rfind("-c:a aac -strict experimental -b:a 128k", 0), 0u);
  EXPECT_EQ(engine_.Starts, 1);
  EXPECT_FALSE(engine_.Preview);
  EXPECT_EQ(Pictures(), RunningPictures);
  EXPECT_FALSE(Find<QTimer>("Timer2")->isActive());
  for (const char* name : {"btnOpen", "btnSave", "btnReset", "btnStart", "btnResume"})
    EXPECT_FALSE(Enabled(name)) << name;
  EXPECT_TRUE(Enabled("btnStop"));
  EXPECT_TRUE(Enabled("btnPause"));
  EXPECT_TRUE(dialogs_.Messages.empty());
}

TEST_F(JoinerWindow, ContainerAndSettingsReachTheJob)
{
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  Find<QComboBox>("ComboBox1")->setCurrentIndex(6);
  Find<QComboBox>("ComboBox5")->setCurrentIndex(1);
  Find<QComboBox>("cboFrameSize")->setEditText("720x576");
  Find<QComboBox>("ComboBox4")->setEditText("louder");
  engine_.Libfaac = true;
  Start();
  ASSERT_TRUE(engine_.Output);
  EXPECT_EQ(engine_.Output->File, places_.OutputFolder + "/a+b.MP3");
  EXPECT_EQ(Find<QLabel>("txtOutput")->text().toStdString(), places_.OutputFolder + "/a+b.MP3");
  const TJoinSettings s = window_->Settings();
  EXPECT_EQ(s.Container, 6);
  EXPECT_EQ(s.Rotation, 1);
  EXPECT_EQ(s.FrameSize, "720x576");
  EXPECT_EQ(s.Volume, -1);
  EXPECT_EQ(s.ProgramFolder, out_.Path() + "/");
  EXPECT_EQ(engine_.Output->Options, BuildJoinOptions(s, true));

  // A typed text that is one of the entries counts as that entry.
  Find<QComboBox>("ComboBox4")->setEditText("音量加大2倍");
  EXPECT_EQ(window_->Settings().Volume, 2);
}

TEST_F(JoinerWindow, PauseThenStartResumesTheSameJoin)
{
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  Start();
  window_->btnPauseClick();
  EXPECT_TRUE(window_->IsPaused());
  EXPECT_EQ(engine_.Pauses, 1);
  EXPECT_EQ(Pictures(), PausedPictures);
  EXPECT_FALSE(Enabled("btnPause"));
  EXPECT_TRUE(Enabled("btnResume"));

  // Clear is refused while paused: the list stays.
  window_->btnResetClick();
  EXPECT_EQ(Rows().size(), 2);

  const int clears = engine_.Clears;
  Start();
  EXPECT_FALSE(window_->IsPaused());
  EXPECT_EQ(engine_.Resumes, 1);
  EXPECT_EQ(engine_.Starts, 1);
  EXPECT_EQ(engine_.Clears, clears);
  EXPECT_EQ(Pictures(), RunningPictures);

  // The hidden resume button.
  window_->btnPauseClick();
  window_->btnResumeClick();
  EXPECT_EQ(engine_.Resumes, 2);
  EXPECT_TRUE(Enabled("btnPause"));
  EXPECT_FALSE(Enabled("btnResume"));
  EXPECT_FALSE(window_->IsPaused());
}

TEST_F(JoinerWindow, StopEndsTheJoinAndClearsTheList)
{
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  Start();
  window_->btnPauseClick();
  window_->btnStopClick();  // the hidden button reaches it while paused
  EXPECT_EQ(engine_.Stops, 1);
  EXPECT_FALSE(window_->IsPaused());
  EXPECT_EQ(Pictures(), IdlePictures);
  EXPECT_TRUE(Find<QTimer>("Timer2")->isActive());
  EXPECT_TRUE(Rows().isEmpty());
  EXPECT_TRUE(InputList().isEmpty());
  EXPECT_TRUE(Settle(*window_));  // the task follows off the window's thread
  EXPECT_TRUE(engine_.Tasks.empty());
  EXPECT_EQ(Find<QLabel>("txtOutput")->text(), "Output");
  EXPECT_EQ(Find<QLabel>("lbjdt")->text(), "0%");
  // The clear leaves how the join ended in view: this engine wrote nothing.
  EXPECT_EQ(Find<QLabel>("lblStatus")->text(), "已停止，没有合并任何内容");
  EXPECT_TRUE(Enabled("btnOpen"));
  EXPECT_FALSE(Enabled("btnStart"));

  // Files can be added and joined again.
  Add({QMedia("a.mp4"), QMedia("c.mkv")});
  Start();
  EXPECT_EQ(engine_.Starts, 2);
  EXPECT_EQ(engine_.Output->File, places_.OutputFolder + "/a+c.3GP");
}

TEST_F(JoinerWindow, ProgressReportsShowInTheStatusBarAndPercentage)
{
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  Start();
  auto* bar = Find<QProgressBar>("ProgressBar1");
  auto* status = Find<QLabel>("lblStatus");
  auto* percent = Find<QLabel>("lbjdt");

  engine_.Report(0, 12345678, -1);  // no known duration
  EXPECT_EQ(status->text(), "帧数: 5; FPS: 10; 大小: 1000; 耗时: 12345 毫秒");
  EXPECT_EQ(bar->value(), 0);
  EXPECT_EQ(percent->text(), "0%");

  engine_.Report(1, 420000, 1000000);
  EXPECT_EQ(bar->value(), 42);
  EXPECT_EQ(percent->text(), "进度 42 %");
  EXPECT_EQ(Find<QListWidget>("lstInput")->currentRow(), 1);

  engine_.Report(-1, 999999, 1000000);  // the final report leaves the selection
  EXPECT_EQ(bar->value(), 99);
  EXPECT_EQ(Find<QListWidget>("lstInput")->currentRow(), 1);
  EXPECT_TRUE(dialogs_.Messages.empty());

  // A report says 100 % of no join: only the finished notice does.
  for (const int64_t current : {1000000, 1200000}) {
    engine_.Report(-1, current, 1000000);
    EXPECT_EQ(bar->value(), 99);
    EXPECT_EQ(percent->text(), "进度 99 %");
  }
}

TEST_F(JoinerWindow, AFinishedJoinShowsAHundredAndReturnsToIdle)
{
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  Start();
  engine_.End(true, false, "");
  EXPECT_EQ(Find<QProgressBar>("ProgressBar1")->value(), 100);
  EXPECT_EQ(Find<QLabel>("lbjdt")->text(), "进度 100 %");
  EXPECT_EQ(Pictures(), IdlePictures);
  EXPECT_TRUE(Enabled("btnReset"));
  for (const char* name : {"btnStart", "btnStop", "btnPause", "btnResume"})
    EXPECT_FALSE(Enabled(name)) << name;
  EXPECT_TRUE(dialogs_.Messages.empty());
  // The timer stays off, so the Start picture stays hidden.
  EXPECT_FALSE(Find<QTimer>("Timer2")->isActive());

  // Adding before clearing is refused silently.
  Add({QMedia("c.mkv")});
  EXPECT_EQ(Rows().size(), 2);
  EXPECT_FALSE(Shown("Image15"));

  // After the clear a new join builds and starts.
  window_->btnResetClick();
  Add({QMedia("b.avi"), QMedia("c.mkv")});
  EXPECT_TRUE(Shown("Image15"));
  Start();
  EXPECT_EQ(engine_.Starts, 2);
}

TEST_F(JoinerWindow, AFailedJoinShowsOneMessageAndKeepsTheBar)
{
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  Start();
  engine_.Report(0, 300000, 1000000);
  engine_.End(false, true, "Could not write header");
  ASSERT_EQ(dialogs_.Messages.size(), 1u);
  // The reason on a line under the headline.
  EXPECT_EQ(dialogs_.Messages[0].Text.toStdString(),
            "运行错误！请重新选择文件进行合并操作\nCould not write header");
  EXPECT_EQ(dialogs_.Messages[0].Caption, JoinerAppTitle);
  EXPECT_EQ(dialogs_.Messages[0].Icon, TMessageIcon::Warning);
  EXPECT_EQ(Find<QProgressBar>("ProgressBar1")->value(), 30);
  EXPECT_EQ(Pictures(), IdlePictures);

  // One that fails after its last report, at the whole length, shows no 100 % beside the failure.
  window_->btnResetClick();
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  Start();
  engine_.Report(-1, 1000000, 1000000);
  engine_.End(false, true, "Could not put the finished output file #0 in place");
  EXPECT_TRUE(Find<QLabel>("lblStatus")->text().startsWith("合并失败"));
  EXPECT_EQ(Find<QProgressBar>("ProgressBar1")->value(), 99);
  EXPECT_EQ(Find<QLabel>("lbjdt")->text(), "进度 99 %");
}

// How each run ended, in the status line, and never "joining" once it has.
TEST_F(JoinerWindow, TheStatusLineSaysHowEachRunEnded)
{
  const struct {
    const char* name;
    bool keepPart;  // the engine leaves a part of the join in the output
    std::function<void(TfrmJoiner&, TTestEngine&)> end;
    const char* lead;  // the status line's text before the output's name
    bool namesOutput;
    bool overEarlierFile = false;  // the output chosen in the save dialog holds a file already
    bool beside = false;  // the engine saved beside the name, which another file took meanwhile
  } cases[] = {
      {"finished", true, [](TfrmJoiner&, TTestEngine& e) { e.End(true, false, ""); }, "已保存到: ", true},
      {"finished beside a file that took the name", true,
       [](TfrmJoiner&, TTestEngine& e) { e.End(true, false, ""); }, "原文件名已被其他文件占用，已另存到: ", true, false,
       true},
      {"stopped with a part kept", true, [](TfrmJoiner& w, TTestEngine&) { w.btnStopClick(); },
       "已停止，已合并的部分保存在: ", true},
      {"stopped with a part kept beside a file that took the name", true,
       [](TfrmJoiner& w, TTestEngine&) { w.btnStopClick(); }, "已停止，已合并的部分保存在: ", true, false, true},
      {"stopped while paused", true,
       [](TfrmJoiner& w, TTestEngine&) {
         w.btnPauseClick();
         w.btnStopClick();
       },
       "已停止，已合并的部分保存在: ", true},
      {"stopped before anything was kept", false, [](TfrmJoiner& w, TTestEngine&) { w.btnStopClick(); },
       "已停止，没有合并任何内容", false},
      // The user's earlier file at the chosen name is not a part of the join.
      {"stopped before anything was kept over a chosen file", false,
       [](TfrmJoiner& w, TTestEngine&) { w.btnStopClick(); }, "已停止，没有合并任何内容", false, true},
      {"failed", false, [](TfrmJoiner&, TTestEngine& e) { e.End(false, true, "Could not write header"); },
       "合并失败: Could not write header", false},
  };
  auto* status = Find<QLabel>("lblStatus");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_->btnResetClick();
    Add({QMedia("a.mp4"), QMedia("b.avi")});
    if (c.overEarlierFile) {
      const std::string earlier = out_.File("earlier.mp4");
      std::ofstream(earlier) << "the user's earlier file";
      dialogs_.SaveAnswer = QString::fromStdString(earlier);
      window_->btnSaveClick();
    }
    Start();
    ASSERT_TRUE(engine_.Output);
    const QString output = QString::fromStdString(engine_.Output->File);
    EXPECT_EQ(status->text(), "正在合并到: " + output);
    engine_.KeepsPart = c.keepPart;
    engine_.SavedAs.reset();
    if (c.beside) {
      engine_.SavedAs = platform::NumberedName(engine_.Output->File, 2);
      std::ofstream(engine_.Output->File) << "another program's file";
    }
    const QString saved = c.beside ? QString::fromStdString(*engine_.SavedAs) : output;
    c.end(*window_, engine_);
    EXPECT_EQ(status->text(), c.lead + (c.namesOutput ? saved : QString()));
    EXPECT_EQ(status->toolTip(), c.namesOutput ? saved : QString());
    EXPECT_FALSE(status->text().contains("正在合并"));
    // The saved file's name, until the stop clears the list.
    if (QString(c.lead).endsWith("保存到: ") || QString(c.lead).endsWith("另存到: ")) {
      EXPECT_EQ(Find<QLabel>("txtOutput")->text(), saved);
    }
  }
  // A start that cannot be built says why it did not start.
  window_->btnResetClick();
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  engine_.FailOutput = true;
  Start();
  EXPECT_TRUE(status->text().startsWith("未能开始合并: Could not open output")) << status->text().toStdString();
}

TEST_F(JoinerWindow, AJobThatCannotBeBuiltDoesNotWaitForEver)
{
  // A listed file that no longer opens.
  const std::string gone = out_.File("gone.mp4");
  std::filesystem::copy_file(Media("b.avi"), gone);
  Add({QMedia("a.mp4"), QString::fromStdString(gone)});
  std::filesystem::remove(gone);
  Start();
  EXPECT_EQ(engine_.Starts, 0);
  ASSERT_EQ(dialogs_.Messages.size(), 1u);
  EXPECT_EQ(dialogs_.Messages[0].Text.toStdString(),
            "运行错误！请重新选择文件进行合并操作\nInvalid data found when processing input: " + gone);
  EXPECT_EQ(Pictures(), IdlePictures);
  EXPECT_TRUE(Find<QTimer>("Timer2")->isActive());
  EXPECT_TRUE(LogText().contains("***File open error: "));
  EXPECT_FALSE(engine_.Output);

  // One row: the task gets no output.
  window_->btnResetClick();
  Add({QMedia("a.mp4")});
  Start();
  EXPECT_EQ(engine_.Starts, 0);
  EXPECT_EQ(engine_.Tasks.size(), 1u);
  EXPECT_FALSE(engine_.Output);
  EXPECT_EQ(dialogs_.Messages.size(), 2u);

  // The output cannot be opened.
  Add({QMedia("b.avi")});
  engine_.FailOutput = true;
  Start();
  EXPECT_EQ(engine_.Starts, 0);
  ASSERT_EQ(dialogs_.Messages.size(), 3u);
  EXPECT_TRUE(dialogs_.Messages[2].Text.contains("Could not open output"));
  EXPECT_TRUE(LogText().contains("***Cannot do convert, error: Could not open output"));

  // Once it can, Start runs.
  engine_.FailOutput = false;
  Start();
  EXPECT_EQ(engine_.Starts, 1);
  EXPECT_EQ(Pictures(), RunningPictures);
}

// What a user does to one of the four boxes that rebuild the job.
struct BoxGesture {
  const char* name;
  void (*act)(QComboBox* box, QWidget* elsewhere);
  bool picks;
};

// The text of an entry the box does not show now.
QString OtherEntry(const QComboBox* box)
{
  return box->itemText((box->currentIndex() + 1) % box->count());
}

const BoxGesture boxGestures[] = {
    {"an entry clicked in the list", [](QComboBox* b, QWidget*) { PickFromList(b, 1); }, true},
    {"the down arrow", [](QComboBox* b, QWidget*) { StepWithKey(b, Qt::Key_Down); }, true},
    {"a wheel notch",
     [](QComboBox* b, QWidget*) { WheelNotch(b, b->currentIndex() + 1 < b->count()); }, true},
    {"an entry typed, then focus elsewhere",
     [](QComboBox* b, QWidget* elsewhere) { TypeThenLeave(b, OtherEntry(b), elsewhere); },
     false},
    {"an entry typed, then Enter",
     [](QComboBox* b, QWidget*) { TypeThenEnter(b, OtherEntry(b)); }, false},
    {"an entry typed, then another window active",
     [](QComboBox* b, QWidget*) {
       Type(b, OtherEntry(b));
       QWidget other;
       ShowActive(&other);
       ShowActive(b->window());
     },
     false},
};

// A pick from a box's list reopens the listed files and sets no output; text
// typed into a box is no pick, whatever confirms it.
TEST_F(JoinerWindow, OnlyAPickFromTheListRebuildsTheJob)
{
  ShowActive(window_.get());
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  QWidget* elsewhere = Find<QWidget>("Edit1");
  for (const char* name : {"cboFrameSize", "ComboBox2", "ComboBox3", "ComboBox4"}) {
    for (const BoxGesture& g : boxGestures) {
      SCOPED_TRACE(std::string(name) + ": " + g.name);
      // Run after other tests in one process, the window may be left
      // inactive once a popup closed: each gesture comes in an active
      // window, as a user's does.
      ShowActive(window_.get());
      auto* box = Find<QComboBox>(name);
      const int index = box->currentIndex();
      const int clears = engine_.Clears;
      g.act(box, elsewhere);
      EXPECT_TRUE(Settle(*window_));
      EXPECT_NE(box->currentIndex(), index);
      EXPECT_EQ(engine_.Clears, clears + (g.picks ? 1 : 0));
      EXPECT_FALSE(engine_.Output);
      ASSERT_EQ(engine_.Tasks.size(), 1u);
      EXPECT_EQ(engine_.Tasks[0], std::vector<std::string>({Media("a.mp4"), Media("b.avi")}));
    }
  }
  EXPECT_TRUE(dialogs_.Messages.empty());
}

// The controls the job is built from, off while a join runs.
const char* const settingControls[] = {"Edit1",     "SpeedButton1", "ComboBox1", "cboFrameSize",
                                       "ComboBox2", "ComboBox3",    "Edit2",     "ComboBox4",
                                       "ComboBox5", "ComboBox6"};

TEST_F(JoinerWindow, WhileAJoinRunsNoSettingCanBeChanged)
{
  ShowActive(window_.get());
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  Start();
  ASSERT_TRUE(engine_.IsWorking);
  const int clears = engine_.Clears;
  for (bool paused : {false, true}) {
    if (paused)
      window_->btnPauseClick();
    for (const char* name : settingControls) {
      SCOPED_TRACE(std::string(name) + (paused ? " paused" : " running"));
      EXPECT_FALSE(Enabled(name));
    }
    for (const char* name : {"cboFrameSize", "ComboBox2", "ComboBox3", "ComboBox4", "ComboBox1"}) {
      SCOPED_TRACE(name);
      auto* box = Find<QComboBox>(name);
      const QString shown = box->currentText();
      QTest::mouseClick(box, Qt::LeftButton);
      EXPECT_FALSE(box->view()->isVisible());
      WheelNotch(box);
      StepWithKey(box, Qt::Key_Down);
      Type(box, OtherEntry(box));
      EXPECT_EQ(box->currentText(), shown);
    }
  }
  EXPECT_EQ(engine_.Clears, clears);
  EXPECT_EQ(engine_.Tasks[0].size(), 2u);
  EXPECT_TRUE(dialogs_.Messages.empty());
  EXPECT_TRUE(Enabled("SpeedButton2"));  // opening the folder changes nothing

  // Once the join has ended every control is back, and a pick rebuilds the job.
  Start();  // resumes
  engine_.End(true, false, "");
  for (const char* name : settingControls)
    EXPECT_TRUE(Enabled(name)) << name;
  PickFromList(Find<QComboBox>("ComboBox2"), 1);
  EXPECT_TRUE(Settle(*window_));
  EXPECT_EQ(engine_.Clears, clears + 1);
  EXPECT_TRUE(dialogs_.Messages.empty());

  // Closing takes the focus from a box holding typed text: no rebuild, no message.
  auto* size = Find<QComboBox>("cboFrameSize");
  Type(size, "320x240");
  window_->close();
  EXPECT_TRUE(Settle(*window_));
  EXPECT_EQ(engine_.Clears, clears + 1);
  EXPECT_TRUE(dialogs_.Messages.empty());
}

// Removing, clearing, adding and dragging change nothing while a join runs,
// paused or not: the rows stay the job's inputs; the list is off, as the
// add and clear pictures are, until the join ends.
TEST_F(JoinerWindow, WhileAJoinRunsTheListCannotChange)
{
  ShowActive(window_.get());
  Add({QMedia("a.mp4"), QMedia("b.avi"), QMedia("c.mkv")});
  Start();
  ASSERT_TRUE(engine_.IsWorking);
  const QStringList rows = Rows();
  const int openCalls = dialogs_.OpenCalls;
  auto* list = Find<QTreeWidget>("ListView1");
  dialogs_.OpenAnswer = {QMedia("a.mp4")};
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    if (paused)
      window_->btnPauseClick();
    for (const char* name : {"Image8", "Image10"})
      EXPECT_FALSE(Enabled(name)) << name;
    // The rows can still be read: the list scrolls and selects.
    EXPECT_TRUE(Enabled("ListView1"));
    // As a user would: a double click on a row, the add and clear pictures.
    const QPoint row = list->visualItemRect(list->topLevelItem(1)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, row);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, row);
    QTest::mouseClick(Find<QWidget>("Image8"), Qt::LeftButton);
    QTest::mouseClick(Find<QWidget>("Image10"), Qt::LeftButton);
    // And what those gestures and a drag would call, reached some other way.
    list->setCurrentItem(list->topLevelItem(1));
    window_->ListView1DblClick();
    window_->btnOpenClick();
    window_->btnResetClick();
    window_->ListView1StartDrag();
    window_->ListView1DragDrop(list->topLevelItem(2));
    EXPECT_EQ(Rows(), rows);
    EXPECT_EQ(InputList(), rows);
    EXPECT_EQ(dialogs_.OpenCalls, openCalls);
    EXPECT_EQ(engine_.Tasks.size(), 1u);
    EXPECT_EQ(engine_.Tasks[0].size(), 3u);
    EXPECT_TRUE(dialogs_.Messages.empty());
  }

  // Once the join has ended the list is the user's again.
  Start();  // resumes
  engine_.End(true, false, "");
  for (const char* name : {"Image8", "Image10"})
    EXPECT_TRUE(Enabled(name)) << name;
  list->setCurrentItem(list->topLevelItem(1));
  window_->ListView1DblClick();
  EXPECT_EQ(Rows(), QStringList({QMedia("a.mp4"), QMedia("c.mkv")}));
}

// While a join runs, paused or not, the rows are locked: a drag from a row
// and a double click on one start nothing, while a click still selects.
// Once the join has ended both work again.
TEST_F(JoinerWindow, TheRowsAreLockedWhileAJoinRuns)
{
  ShowActive(window_.get());
  Add({QMedia("a.mp4"), QMedia("b.avi"), QMedia("c.mkv")});
  auto* list = Find<TFileListView>("ListView1");
  QSignalSpy drags(list, &TFileListView::dragStarted);
  QSignalSpy doubleClicks(list, &TFileListView::doubleClicked);
  // As a user would: a click on the second row, a drag from the first onto
  // the last, a double click on the first.
  const auto gestures = [list] {
    const QPoint first = list->visualItemRect(list->topLevelItem(0)).center();
    const QPoint second = list->visualItemRect(list->topLevelItem(1)).center();
    const QPoint last = list->visualItemRect(list->topLevelItem(2)).center();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, second);
    const bool selected = list->currentItem() == list->topLevelItem(1);
    QTest::mousePress(list->viewport(), Qt::LeftButton, {}, first);
    QTest::mouseMove(list->viewport(), last);
    QTest::mouseRelease(list->viewport(), Qt::LeftButton, {}, last);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, {}, first);
    return selected;
  };
  Start();
  ASSERT_TRUE(engine_.IsWorking);
  for (bool paused : {false, true}) {
    SCOPED_TRACE(paused ? "paused" : "running");
    if (paused)
      window_->btnPauseClick();
    EXPECT_TRUE(gestures());
    EXPECT_EQ(drags.count(), 0);
    EXPECT_EQ(doubleClicks.count(), 0);
  }
  Start();  // resumes
  engine_.End(true, false, "");
  EXPECT_TRUE(gestures());
  EXPECT_EQ(drags.count(), 1);
  EXPECT_EQ(doubleClicks.count(), 1);
}

// The save button keeps the state the add gave it, and a stop brings the controls back.
TEST_F(JoinerWindow, AStoppedJoinGivesTheSettingsBack)
{
  Add({QMedia("a.mp4")});
  EXPECT_FALSE(Enabled("SpeedButton1"));
  Add({QMedia("b.avi")});
  Start();
  EXPECT_FALSE(Enabled("SpeedButton1"));
  window_->btnStopClick();
  for (const char* name : settingControls)
    EXPECT_TRUE(Enabled(name)) << name;
}

TEST_F(JoinerWindow, TimerShowsStartOnlyWithTwoFiles)
{
  Add({QMedia("a.mp4")});
  window_->Timer2Timer();
  EXPECT_FALSE(Shown("Image15"));
  EXPECT_TRUE(Shown("Image11"));
  Add({QMedia("b.avi")});
  Find<QWidget>("Image15")->hide();
  window_->Timer2Timer();
  EXPECT_TRUE(Shown("Image15"));
  EXPECT_FALSE(Shown("Image11"));
}

TEST_F(JoinerWindow, PictureButtonsReactToClicks)
{
  window_->show();
  dialogs_.OpenAnswer = {QMedia("a.mp4"), QMedia("b.avi")};
  QTest::mouseClick(Find<QWidget>("Image8"), Qt::LeftButton);
  EXPECT_TRUE(Settle(*window_));
  EXPECT_EQ(Rows().size(), 2);
  QTest::mouseClick(Find<QWidget>("Image15"), Qt::LeftButton);
  EXPECT_TRUE(Settle(*window_));
  EXPECT_EQ(engine_.Starts, 1);
  QTest::mouseClick(Find<QWidget>("Image16"), Qt::LeftButton);
  EXPECT_TRUE(window_->IsPaused());
  QTest::mouseClick(Find<QWidget>("Image15"), Qt::LeftButton);
  EXPECT_FALSE(window_->IsPaused());
  QTest::mouseClick(Find<QWidget>("Image17"), Qt::LeftButton);
  EXPECT_EQ(engine_.Stops, 1);
  EXPECT_TRUE(Rows().isEmpty());
  Add({QMedia("a.mp4")});
  QTest::mouseClick(Find<QWidget>("Image10"), Qt::LeftButton);
  EXPECT_TRUE(Rows().isEmpty());
  // The inactive faces do nothing.
  QTest::mouseClick(Find<QWidget>("Image11"), Qt::LeftButton);
  EXPECT_EQ(engine_.Starts, 1);
}

TEST_F(JoinerWindow, TheSaveButtonChoosesTheFileThatStartWrites)
{
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  const std::string folder = out_.Path() + "/elsewhere/";
  std::filesystem::create_directories(folder);
  const QString chosen = QString::fromStdString(folder + "joined.mp4");
  dialogs_.SaveAnswer = chosen;
  window_->btnSaveClick();
  EXPECT_EQ(dialogs_.LastSave.FileName, "a+b.mp4");
  EXPECT_EQ(dialogs_.LastSave.DefaultSuffix, "mp4");
  ASSERT_EQ(dialogs_.LastSave.Filters.size(), 5);
  EXPECT_EQ(FilterText(dialogs_.LastSave.Filters[0]), "*.mp4 (*.3GP *.3gp)");
  EXPECT_EQ(Find<QLineEdit>("Edit1")->text().toStdString(), folder);
  EXPECT_FALSE(engine_.Output);  // nothing is set before Start
  EXPECT_TRUE(LogText().endsWith("\n***Can do convert.\n"));
  EXPECT_EQ(Find<QLabel>("txtOutput")->text(), chosen);
  EXPECT_FALSE(Enabled("btnOpen"));
  EXPECT_FALSE(Enabled("btnSave"));
  EXPECT_TRUE(Enabled("btnStart"));

  // Files added afterwards take the new folder.
  Add({QMedia("c.mkv")});
  EXPECT_EQ(Find<QLabel>("txtout1")->text().toStdString(), folder + "a+b+c");

  // Start writes the chosen file, with the job's settings.
  Start();
  ASSERT_TRUE(engine_.Output);
  EXPECT_EQ(engine_.Output->File, chosen.toStdString());
  EXPECT_EQ(engine_.Output->Options, BuildJoinOptions(window_->Settings(), false));
  EXPECT_TRUE(engine_.Output->Join);
  EXPECT_EQ(engine_.Starts, 1);
}

// What the user agreed to is noted where they agreed: the save dialog's
// answer names the file there then (or a free name), and Start passes that
// on, not what the name holds by then. A name the window makes itself was
// never agreed to be replaced.
TEST_F(JoinerWindow, StartPassesOnWhatTheUserAgreedTo)
{
  struct stat agreed {};
  const struct {
    const char* name;
    bool save;     // chosen with the save button, else the window's own name
    bool earlier;  // a file is at the chosen name when the dialog returns
    platform::TConsentKind kind;
  } cases[] = {
      {"the window's own name", false, false, platform::ckFreeName},
      {"a free name chosen", true, false, platform::ckFreeName},
      {"an existing file chosen", true, true, platform::ckFile},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    window_->btnResetClick();
    Add({QMedia("a.mp4"), QMedia("b.avi")});
    const std::string chosen = out_.File("chosen" + std::to_string(++n) + ".mp4");
    if (c.earlier) {
      std::ofstream(chosen) << "the user's earlier file";
      ASSERT_EQ(stat(chosen.c_str(), &agreed), 0);
    }
    if (c.save) {
      dialogs_.SaveAnswer = QString::fromStdString(chosen);
      window_->btnSaveClick();
    }
    // Another file at the name by Start changes nothing of what was agreed.
    if (c.save) {
      std::ofstream(chosen + ".new") << "another program's file";
      std::filesystem::rename(chosen + ".new", chosen);
    }
    Start();
    ASSERT_TRUE(engine_.Output);
    EXPECT_EQ(engine_.Output->File, c.save ? chosen : places_.OutputFolder + "/a+b.3GP");
    EXPECT_EQ(engine_.Output->Consent.kind, c.kind);
    if (c.earlier) {
      EXPECT_EQ(engine_.Output->Consent.ino, agreed.st_ino);
      EXPECT_EQ(engine_.Output->Consent.size, agreed.st_size);
    }
    window_->btnStopClick();
  }
}

TEST_F(JoinerWindow, AChosenFileGivesWayToAnotherFolderAndNeverToAnInput)
{
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  dialogs_.SaveAnswer = QString::fromStdString(out_.File("joined.mp4"));
  window_->btnSaveClick();
  // The folder box changed afterwards: the join goes there, under the rows' name.
  const std::string other = out_.Path() + "/other";
  std::filesystem::create_directories(other);
  Find<QLineEdit>("Edit1")->setText(QString::fromStdString(other));
  Start();
  ASSERT_TRUE(engine_.Output);
  EXPECT_EQ(engine_.Output->File, other + "/a+b.3GP");

  // One of the files to join: refused when chosen and again at Start.
  window_->btnStopClick();
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  dialogs_.SaveAnswer = QMedia("b.avi");
  window_->btnSaveClick();
  EXPECT_TRUE(LogText().contains("***Cannot do convert, error: 输出文件不能是要合并的文件之一：" +
                                 QMedia("b.avi")));
  dialogs_.Messages.clear();
  Start();
  EXPECT_EQ(engine_.Starts, 1);
  EXPECT_FALSE(engine_.Output);
  ASSERT_EQ(dialogs_.Messages.size(), 1u);
  EXPECT_TRUE(dialogs_.Messages[0].Text.endsWith(QMedia("b.avi")));

  // Cancelled: nothing happens.
  dialogs_.SaveAnswer.clear();
  const QString log = LogText();
  window_->btnSaveClick();
  EXPECT_EQ(LogText(), log);
}

TEST_F(JoinerWindow, FolderAndWebPages)
{
  Find<QLineEdit>("Edit1")->setText("  /home/u/out  ");
  window_->SpeedButton2Click();
  window_->Label7Click();
  window_->btnWebSiteClick();
  ASSERT_EQ(dialogs_.Opened.size(), 3);
  EXPECT_EQ(dialogs_.Opened[0], "/home/u/out");
  EXPECT_EQ(dialogs_.Opened[1], QString(JoinerWebAddress).toLower());
  EXPECT_EQ(dialogs_.Opened[2], (QString(JoinerWebAddress) + "/?from=exe_Media_Join_v2").toLower());
  window_->Label14Click();
  ASSERT_EQ(dialogs_.Messages.size(), 1u);
  EXPECT_TRUE(dialogs_.Messages[0].Text.startsWith("当前已经是最新版本,无需升级！"));
}

TEST_F(JoinerWindow, DraggingTheBodyMovesTheWindow)
{
  window_->show();
  const QPoint before = window_->pos();
  QTest::mousePress(window_.get(), Qt::RightButton, {}, QPoint(400, 300));
  QMouseEvent move(QEvent::MouseMove, QPointF(430, 320), window_->mapToGlobal(QPointF(430, 320)),
                   Qt::NoButton, Qt::RightButton, {});
  QApplication::sendEvent(window_.get(), &move);
  QTest::mouseRelease(window_.get(), Qt::RightButton, {}, QPoint(430, 320));
  EXPECT_EQ(window_->pos(), before + QPoint(30, 20));
}

TEST_F(JoinerWindow, LogLevelAndPreviewBoxes)
{
  Find<QComboBox>("cboLogLevel")->setCurrentIndex(7);
  EXPECT_EQ(GlobalLogger()->LogLevel(), llDebug);
  Find<QComboBox>("cboLogLevel")->setCurrentIndex(0);
  EXPECT_EQ(GlobalLogger()->LogLevel(), llQuiet);

  Find<QCheckBox>("chkPreview")->setChecked(true);
  EXPECT_TRUE(engine_.Preview);
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  Start();
  EXPECT_TRUE(engine_.Preview);
}

TEST_F(JoinerWindow, ClosingDuringAJoinStopsItFirst)
{
  window_->show();
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  Start();
  QTest::mouseClick(Find<QWidget>("Image19"), Qt::LeftButton);
  EXPECT_FALSE(window_->isVisible());
  EXPECT_EQ(engine_.Stops, 1);
  EXPECT_FALSE(engine_.OnProgress);
  EXPECT_FALSE(engine_.OnTerminate);
  window_.reset();
  EXPECT_EQ(engine_.Stops, 1);  // once, not again on destruction
}

// A stop whose run takes its time to end (a write the system holds): the
// click returns at once, the window answers meanwhile and says it stops,
// nothing starts again, and the run's end brings it back to idle.
TEST_F(JoinerWindow, AStopNeverWaitsForTheRunToEnd)
{
  engine_.EndsAtStop = false;
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  Start();
  window_->btnPauseClick();
  window_->btnStopClick();
  EXPECT_EQ(engine_.Stops, 1);
  EXPECT_TRUE(engine_.IsWorking && !engine_.IsTerminated);
  auto* status = Find<QLabel>("lblStatus");
  EXPECT_EQ(status->text(), "正在停止合并…");
  for (const char* name : {"btnStop", "btnPause", "btnResume", "btnStart"})
    EXPECT_FALSE(Enabled(name)) << name;
  EXPECT_EQ(Pictures(), IdlePictures);
  EXPECT_FALSE(window_->IsPaused());
  // The event loop answers while the run ends; its reports change nothing.
  bool fired = false;
  QTimer::singleShot(10, [&fired] { fired = true; });
  EXPECT_TRUE(QTest::qWaitFor([&fired] { return fired; }, 5000));
  engine_.Report(0, 500000, 1000000);
  EXPECT_EQ(status->text(), "正在停止合并…");
  // Neither Start, nor a second Stop, nor the list while it ends.
  Start();
  window_->btnStopClick();
  QTest::mouseClick(Find<QWidget>("Image17"), Qt::LeftButton);
  EXPECT_EQ(engine_.Starts, 1);
  EXPECT_EQ(engine_.Stops, 1);
  EXPECT_EQ(Rows().size(), 2);

  engine_.End(false, false, "");
  EXPECT_EQ(status->text(), "已停止，没有合并任何内容");
  EXPECT_TRUE(Rows().isEmpty());
  EXPECT_TRUE(Settle(*window_));
  EXPECT_TRUE(engine_.Tasks.empty());
  EXPECT_TRUE(Find<QTimer>("Timer2")->isActive());
  EXPECT_TRUE(Enabled("btnOpen"));
  Add({QMedia("a.mp4"), QMedia("c.mkv")});
  Start();
  EXPECT_EQ(engine_.Starts, 2);
}

// Closing while the run ends: the window goes at once, still hearing the
// run; the program quits once the run's end came, not before, so no worker
// runs on while the engine is freed.
TEST_F(JoinerWindow, ClosingWhileTheRunEndsQuitsOnceItHasEnded)
{
  engine_.EndsAtStop = false;
  window_->show();
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  Start();
  bool ended = false;
  bool gaveUp = false;
  QTimer::singleShot(0, [&] {
    QTest::mouseClick(Find<QWidget>("Image19"), Qt::LeftButton);
    EXPECT_FALSE(window_->isVisible());
    EXPECT_EQ(engine_.Stops, 1);
    EXPECT_TRUE(engine_.OnTerminate);
  });
  QTimer::singleShot(300, [&] {
    ended = true;
    engine_.End(false, false, "");
  });
  QTimer::singleShot(20000, [&] {
    gaveUp = true;
    QCoreApplication::quit();
  });
  TestApp().exec();
  EXPECT_TRUE(ended) << "quit before the run's end";
  EXPECT_FALSE(gaveUp) << "did not quit after the run's end";
  EXPECT_FALSE(engine_.OnTerminate);
  EXPECT_FALSE(engine_.OnProgress);
  window_.reset();
  EXPECT_EQ(engine_.Stops, 1);
}

// The engine's openings run off the window's thread. A Start while a file of
// an add is still being read (its folder holds the read) waits for it: the
// window answers meanwhile, names the file, offers Stop alone, and once the
// read ends the join takes that row too, in the order added.
TEST_F(JoinerWindow, AStartWhileAFileIsReadWaitsForItAndJoinsItToo)
{
  ShowActive(window_.get());
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  engine_.Hold(Media("c.mkv"));
  dialogs_.OpenAnswer = {QMedia("c.mkv")};
  window_->btnOpenClick();
  ASSERT_TRUE(engine_.WaitForHeldOpening());
  EXPECT_EQ(ReadingNamed(), QMedia("c.mkv"));
  EXPECT_TRUE(window_->Reading());

  window_->btnStartClick();
  EXPECT_EQ(engine_.Starts, 0);
  EXPECT_EQ(Pictures(), StartingPictures);
  EXPECT_TRUE(Enabled("btnStop"));
  for (const char* name : {"btnStart", "Image8", "Image10", "cboFrameSize"})
    EXPECT_FALSE(Enabled(name)) << name;
  EXPECT_EQ(ReadingNamed(), QMedia("c.mkv"));
  // Clicks on a Start already asked for change nothing.
  QTest::mouseClick(Find<QWidget>("Image11"), Qt::LeftButton);
  window_->btnStartClick();

  engine_.Release();
  ASSERT_TRUE(Settle(*window_));
  EXPECT_EQ(Rows(), QStringList({QMedia("a.mp4"), QMedia("b.avi"), QMedia("c.mkv")}));
  EXPECT_EQ(engine_.Starts, 1);
  ASSERT_EQ(engine_.Tasks.size(), 1u);
  EXPECT_EQ(engine_.Tasks[0], std::vector<std::string>({Media("a.mp4"), Media("b.avi"), Media("c.mkv")}));
  ASSERT_TRUE(engine_.Output);
  EXPECT_EQ(engine_.Output->File, places_.OutputFolder + "/a+b+c.3GP");
  EXPECT_EQ(Pictures(), RunningPictures);
  EXPECT_EQ(Find<QLabel>("lblStatus")->text().toStdString(), "正在合并到: " + engine_.Output->File);
  EXPECT_TRUE(dialogs_.Messages.empty());
}

// A Stop while the Start reads a row whose folder holds the read: the click
// returns at once, nothing starts, the list is cleared as after any stop,
// and what the held read finds is never shown. Files added then wait
// behind it, and the window says which file holds them.
TEST_F(JoinerWindow, AStopWhileTheStartReadsNeverWaitsAndStartsNothing)
{
  ShowActive(window_.get());
  Add({QMedia("a.mp4"), QMedia("b.avi")});
  engine_.Hold(Media("b.avi"));
  window_->btnStartClick();
  ASSERT_TRUE(engine_.WaitForHeldOpening());
  EXPECT_EQ(ReadingNamed(), QMedia("b.avi"));
  QTest::mouseClick(Find<QWidget>("Image17"), Qt::LeftButton);
  EXPECT_TRUE(window_->Reading()) << "the stop waited for the read";
  EXPECT_EQ(Find<QLabel>("lblStatus")->text(), "已停止，没有合并任何内容");
  EXPECT_EQ(Pictures(), IdlePictures);
  EXPECT_TRUE(Rows().isEmpty());
  EXPECT_FALSE(Enabled("btnStop"));
  EXPECT_TRUE(Enabled("Image8"));
  EXPECT_TRUE(Find<QTimer>("Timer2")->isActive());

  dialogs_.OpenAnswer = {QMedia("c.mkv"), QMedia("a.mp4")};
  window_->btnOpenClick();
  EXPECT_EQ(ReadingNamed(), QMedia("b.avi"));
  engine_.Release();
  ASSERT_TRUE(Settle(*window_));
  EXPECT_EQ(engine_.Starts, 0);
  EXPECT_FALSE(engine_.Output);
  EXPECT_EQ(Rows(), QStringList({QMedia("c.mkv"), QMedia("a.mp4")}));
  ASSERT_EQ(engine_.Tasks.size(), 1u);
  EXPECT_EQ(engine_.Tasks[0], std::vector<std::string>({Media("c.mkv"), Media("a.mp4")}));
  EXPECT_EQ(Find<QLabel>("lblStatus")->text(), "已停止，没有合并任何内容");
  EXPECT_TRUE(dialogs_.Messages.empty());
}

// While a file of an add is read, the list is the user's: rows are moved
// and removed at once, a clear drops what is still being read (its rows
// never come, nor its message), and picks rebuild the task once, after the
// read, with every row then listed.
TEST_F(JoinerWindow, TheListAnswersWhileAFileIsRead)
{
  ShowActive(window_.get());
  auto* list = Find<QTreeWidget>("ListView1");
  for (const bool clearing : {false, true}) {
    SCOPED_TRACE(clearing ? "cleared meanwhile" : "picks meanwhile");
    window_->btnResetClick();
    dialogs_.Messages.clear();
    Add({QMedia("a.mp4"), QMedia("b.avi")});
    engine_.Hold(Media("c.mkv"));
    dialogs_.OpenAnswer = {QMedia("c.mkv"), QMedia("broken.mp4")};
    window_->btnOpenClick();
    ASSERT_TRUE(engine_.WaitForHeldOpening());
    list->setCurrentItem(list->topLevelItem(0));
    window_->ListView1StartDrag();
    window_->ListView1DragDrop(list->topLevelItem(1));
    EXPECT_EQ(Rows(), QStringList({QMedia("b.avi"), QMedia("a.mp4")}));
    const int clears = engine_.Clears;
    if (clearing) {
      QTest::mouseClick(Find<QWidget>("Image10"), Qt::LeftButton);
      EXPECT_TRUE(Rows().isEmpty());
    } else {
      PickFromList(Find<QComboBox>("ComboBox2"), 1);
      PickFromList(Find<QComboBox>("ComboBox3"), 1);
    }
    engine_.Release();
    ASSERT_TRUE(Settle(*window_));
    EXPECT_EQ(engine_.Clears, clears + 1);
    if (clearing) {
      EXPECT_TRUE(Rows().isEmpty());
      EXPECT_TRUE(engine_.Tasks.empty());
      EXPECT_TRUE(dialogs_.Messages.empty());
      continue;
    }
    const QStringList rows({QMedia("b.avi"), QMedia("a.mp4"), QMedia("c.mkv")});
    EXPECT_EQ(Rows(), rows);
    ASSERT_EQ(engine_.Tasks.size(), 1u);
    EXPECT_EQ(engine_.Tasks[0], std::vector<std::string>({Media("b.avi"), Media("a.mp4"), Media("c.mkv")}));
    ASSERT_EQ(dialogs_.Messages.size(), 1u);
    EXPECT_TRUE(dialogs_.Messages[0].Text.contains(QMedia("broken.mp4")));
  }
}

}  // namespace
