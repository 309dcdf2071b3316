#include "JoinerWindow.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDir>
#include <QEventLoopLocker>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QListWidget>
#include <QLocale>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTimer>
#include <QWindow>

#include "Artwork.h"
#include "FileTexts.h"
#include "JoinerWidgets.h"
#include "binding/Base.h"
#include "binding/FFLog.h"
#include "binding/MyUtils.h"
#include "platform/Platform.h"

const char* const JoinerAppTitle = "Tessaro Built2025.06.08";
const char* const JoinerWebAddress = "https://example.org/mediajoin";

namespace {

const char* const OutputFolderName = "我的合并视频";
const char* const StartFailedText = "运行错误！请重新选择文件进行合并操作";
const char* const ProgressFailedText = "运行错误！请重新选择文件进行合并操作！";
const char* const NoticeCaption = "系统提示";
const char* const BusyText = "正在合并，不能更改这项设置；请等合并结束或停止后再选择。";
const char* const NotStartedLead = "未能开始合并: ";
const char* const NotAddedHeadline = "以下文件无法打开，没有添加到列表中：";
// A finished join saved beside a file that holds the name it was set to.
const char* const NameTakenLead = "原文件名已被其他文件占用，已另存到: ";
// A stop asked for, until the run's end comes.
const char* const StoppingText = "正在停止合并…";
// A stopped join that kept no part: the earlier file, or the free name, stays as it was.
const char* const StoppedNothingText = "已停止，没有合并任何内容";
// Before the file being opened or probed, while that takes its time.
const char* const ReadingLead = "正在读取: ";

QString Q(const std::string& text)
{
  return QString::fromStdString(text);
}

QString Q(const char* text)
{
  return QString::fromUtf8(text);
}

std::string S(const QString& text)
{
  return text.toStdString();
}

// The box's entry when its text is one of them; -1 for other typed text.
int EffectiveIndex(const QComboBox* box)
{
  const int index = box->currentIndex();
  if (index >= 0 && box->itemText(index) == box->currentText())
    return index;
  return box->findText(box->currentText(), Qt::MatchExactly);
}

QStringList Patterns(std::initializer_list<const char*> extensions)
{
  QStringList list;
  for (const char* e : extensions)
    list << QString("*.") + e;
  return list;
}

void SetTextColor(QWidget* w, const QColor& color)
{
  QPalette pal = w->palette();
  pal.setColor(QPalette::WindowText, color);
  w->setPalette(pal);
}

// The failure box's text: the headline, then the reason on a line of its own.
QString FailureText(const std::string& reason)
{
  const QString headline = Q(StartFailedText);
  return reason.empty() ? headline : headline + "\n" + Q(reason);
}

// The status line of a report; a join without pictures counts no frames.
std::string ProgressText(const TJoinProgress& info)
{
  std::string text;
  if (info.FrameNumber >= 0)
    text += Format("帧数: %d; ", info.FrameNumber);
  if (info.FPS >= 0)
    text += Format("FPS: %d; ", info.FPS);
  return text + Format("大小: %lld; 耗时: %lld 毫秒", static_cast<long long>(info.CurrentSize),
                       static_cast<long long>(info.CurrentDuration / 1000));
}

}  // namespace

std::string DefaultOutputFolder()
{
  QString base = QStandardPaths::writableLocation(QStandardPaths::MoviesLocation);
  if (base.isEmpty())
    base = QDir::homePath();
  return S(base) + "/" + OutputFolderName;
}

std::string GetSiteQuery(const std::string& programFileName)
{
  const std::string name = QFileInfo(QString::fromStdString(programFileName)).completeBaseName().toStdString();
  std::string query = "/?from=exe_";
  for (char c : name) {
    if (c == '[' || c == ']')
      continue;
    query += c == ' ' ? '_' : c;
  }
  return query;
}

TfrmJoiner::TfrmJoiner(TJoinEngine& engine, TJoinerDialogs& dialogs, TJoinerPlaces places,
                       QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::FramelessWindowHint),
      engine_(engine),
      dialogs_(dialogs),
      places_(std::move(places))
{
  if (places_.LibraryFolder.empty())
    places_.LibraryFolder = GetAppPath() + "zaroz";
  if (places_.OutputFolder.empty())
    places_.OutputFolder = DefaultOutputFolder();
  if (places_.ProgramFolder.empty())
    places_.ProgramFolder = GetAppPath();
  places_.ProgramFolder = IncludeTrailingPathDelimiter(places_.ProgramFolder);
  if (places_.ProgramFileName.empty())
    places_.ProgramFileName = GetAppFileName();

  FFLogger = std::make_unique<TFFLogger>();
  FFLogger->SetLogLevel(llInfo);

  reader_ = std::make_unique<TInputReader>(this, [this] { ReadsDone(); });
  BuildControls();
  FormCreate();
}

TfrmJoiner::~TfrmJoiner()
{
  if (!closed_)
    FormCloseQuery();
  // The boxes lose focus as they go; by then there is no window to rebuild a job for.
  for (TPickBox* box : PickBoxes())
    box->disconnect(this);
  // A read still under way is waited for here (a close did not wait for
  // it): the engine may go right after the window.
  reader_.reset();
}

std::vector<TPickBox*> TfrmJoiner::PickBoxes() const
{
  return {cboFrameSize, ComboBox2, ComboBox3, ComboBox4};
}

void TfrmJoiner::BuildControls()
{
  setObjectName("frmJoiner");
  setWindowTitle("frmJoiner");
  setFixedSize(810, 573);
  QFont font("Tahoma");
  font.setPixelSize(11);
  setFont(font);
  SetTextColor(this, QColor(224, 230, 224));
  if (QScreen* screen = QGuiApplication::primaryScreen())
    move(screen->availableGeometry().center() - rect().center());

  auto label = [this](QLabel* l, const char* name, const QString& text, QRect geometry) {
    l->setParent(this);
    l->setObjectName(name);
    l->setText(text);
    l->setGeometry(geometry);
    return l;
  };
  auto picture = [this](const char* name, QRect geometry, const QPixmap& face) {
    auto* b = new TPictureButton(this);
    b->setObjectName(name);
    b->setGeometry(geometry);
    b->setPixmap(face);
    return b;
  };
  auto combo = [this](const char* name, QRect geometry, const QStringList& items) {
    auto* c = new TPickBox(this);
    c->setObjectName(name);
    c->setEditable(true);
    c->setInsertPolicy(QComboBox::NoInsert);
    c->addItems(items);
    c->setGeometry(geometry);
    return c;
  };
  auto hiddenButton = [this](const char* name, const char* text, bool enabled) {
    auto* b = new QPushButton(text, this);
    b->setObjectName(name);
    b->setEnabled(enabled);
    b->hide();
    return b;
  };

  // Title band.
  lblcaption = new TClickLabel;
  label(lblcaption, "lblcaption", "Tessaro", QRect(48, 15, 200, 20));
  QFont bold = font;
  bold.setBold(true);
  bold.setPixelSize(16);
  lblcaption->setFont(bold);
  SetTextColor(lblcaption, Qt::white);
  Label13 = label(new QLabel, "Label13", "Built2025.06.08", QRect(270, 18, 120, 16));
  Image19 = picture("Image19", QRect(755, 53, 35, 35), artwork::ExitFace());
  Image19->setToolTip("退出程序");

  // Picture buttons and their captions.
  using artwork::TFace;
  Image8 = picture("Image8", QRect(6, 72, 80, 75), artwork::ButtonFace(TFace::Add, true));
  Image10 = picture("Image10", QRect(90, 72, 80, 75), artwork::ButtonFace(TFace::Clear, true));
  Image11 = picture("Image11", QRect(175, 72, 80, 75), artwork::ButtonFace(TFace::Start, false));
  Image12 = picture("Image12", QRect(260, 72, 80, 75), artwork::ButtonFace(TFace::Pause, false));
  Image13 = picture("Image13", QRect(345, 72, 80, 75), artwork::ButtonFace(TFace::Stop, false));
  Image15 = picture("Image15", Image11->geometry(), artwork::ButtonFace(TFace::Start, true));
  Image16 = picture("Image16", Image12->geometry(), artwork::ButtonFace(TFace::Pause, true));
  Image17 = picture("Image17", Image13->geometry(), artwork::ButtonFace(TFace::Stop, true));
  Image15->hide();
  Image16->hide();
  Image17->hide();
  const char* captions[] = {"添加视频", "清除文件", "开始合并", "暂停合并", "停止合并"};
  const int captionLeft[] = {6, 90, 175, 260, 345};
  for (int i = 0; i < 5; ++i) {
    QLabel* c = label(new QLabel, ("Label" + std::to_string(i + 1)).c_str(), Q(captions[i]),
                      QRect(captionLeft[i], 144, 80, 16));
    c->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  }

  // The file list.
  ListView1 = new TFileListView(this);
  ListView1->setObjectName("ListView1");
  ListView1->setGeometry(22, 165, 771, 198);
  ListView1->setHeaderLabels({"文件名称", "扩展名", "大小", "创建时间"});
  ListView1->header()->setStretchLastSection(false);
  const int widths[] = {400, 80, 80, 200};
  for (int c = 0; c < 4; ++c)
    ListView1->setColumnWidth(c, widths[c]);
  {
    QPalette pal = ListView1->palette();
    pal.setColor(QPalette::Base, QColor(240, 255, 240));
    pal.setColor(QPalette::Text, QColor(0, 128, 0));
    ListView1->setPalette(pal);
  }
  ListView1->setToolTip("双击删除所选条目 鼠标拖动即可排序");
  Label11 = label(new QLabel, "Label11", ":::双击选中条目可以删除\n\n鼠标选中拖动可以排序:::",
                  QRect(648, 404, 145, 48));

  // Output folder and container.
  label(new QLabel, "Label6", "视频保存路径", QRect(22, 372, 84, 16));
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  Edit1->setGeometry(107, 369, 519, 22);
  SpeedButton1 = new QPushButton("保存路径", this);
  SpeedButton1->setObjectName("SpeedButton1");
  SpeedButton1->setGeometry(632, 369, 55, 22);
  SpeedButton2 = new QPushButton("打开视频文件夹", this);
  SpeedButton2->setObjectName("SpeedButton2");
  SpeedButton2->setGeometry(691, 369, 102, 22);
  label(new QLabel, "Label9", "视频输出类型", QRect(22, 401, 84, 16));
  ComboBox1 = combo("ComboBox1", QRect(107, 398, 519, 22),
                    {"3gp(适合手机播放、车载播放、电脑)",
                     "mp4(适合手机播放、MP4播放器、PSP、车载、ipad,iphone)",
                     "avi(适合电脑和绝大部分手机、车载、MP4播放器)", "wmv(适合电脑、几乎支持所有平台)",
                     "mov(适合电脑、苹果设备)", "mkv(适合电脑播放、能封装多音轨多字幕)",
                     "音频格式(OGG,AAC,AC3,MP2,MP3,WAV,WMA)"});

  // Settings.
  label(new QLabel, "Label10", "宽/高(分辨率)", QRect(22, 431, 84, 16));
  cboFrameSize = combo("cboFrameSize", QRect(107, 428, 116, 22),
                       {"160x120",   "320x200",   "320x240",   "640x350",   "640x480",
                        "800x600",   "1024x768",  "1280x720",  "1280x1024", "1366x768",
                        "1400x900",  "1600x900",  "1600x1024", "1600x1200", "1680x1050",
                        "1920x1080", "1920x1200", "2048x1536", "2560x1440", "2560x1600",
                        "3200x2048", "3840x2400", "5120x4096", "6400x4096", "7680x4800"});
  label(new QLabel, "Label15", "普清/高清", QRect(228, 431, 76, 16));
  ComboBox2 = combo("ComboBox2", QRect(307, 428, 116, 22), {"同原视频", "普清", "高清"});
  label(new QLabel, "Label16", "普屏/宽屏", QRect(432, 431, 76, 16));
  QStringList aspects;
  for (const std::string& text : AspectEntryTexts())
    aspects << Q(text);
  ComboBox3 = combo("ComboBox3", QRect(510, 428, 116, 22), aspects);
  label(new QLabel, "Label17", "压缩帧速率", QRect(22, 461, 84, 16));
  Edit2 = new QLineEdit("Edit2", this);
  Edit2->setObjectName("Edit2");
  Edit2->setGeometry(106, 458, 116, 22);
  Edit2->installEventFilter(new TNumericKeyFilter(Edit2));
  label(new QLabel, "Label18", "音量设置", QRect(228, 458, 76, 16));
  QStringList volumes{"同原视频音量"};
  for (int i = 1; i <= 10; ++i)
    volumes << QString("音量加大%1倍").arg(i);
  ComboBox4 = combo("ComboBox4", QRect(307, 455, 116, 22), volumes);
  label(new QLabel, "Label19", "视频旋转", QRect(432, 458, 76, 16));
  ComboBox5 = combo("ComboBox5", QRect(510, 455, 116, 22),
                    {"保持原状", "顺时针旋转90°", "逆时针旋转90°", "顺时针旋转90°然后水平翻转",
                     "逆时针旋转90°然后垂直翻转"});
  label(new QLabel, "Label20", "添加Logo", QRect(22, 489, 84, 16));
  ComboBox6 = combo("ComboBox6", QRect(106, 486, 116, 22), {"不添加", "右上角", "左上角"});
  ComboBox1->setCurrentIndex(0);
  ComboBox5->setCurrentIndex(0);
  ComboBox6->setCurrentIndex(0);
  // Filled by the set-up once the libraries are there.
  for (QComboBox* c : {cboFrameSize, ComboBox2, ComboBox3, ComboBox4})
    c->setCurrentIndex(-1);

  // Status, percentage, progress.
  lblStatus = new TStatusLabel;
  label(lblStatus, "lblStatus", "lblStatus", QRect(22, 511, 600, 16));
  SetTextColor(lblStatus, QColor(192, 192, 192));
  // Right-aligned with the bar's end, so "进度 100 %" stays inside the border.
  lbjdt = label(new QLabel, "lbjdt", "", QRect(668, 515, 120, 16));
  lbjdt->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
  SetTextColor(lbjdt, QColor(192, 192, 192));
  ProgressBar1 = new QProgressBar(this);
  ProgressBar1->setObjectName("ProgressBar1");
  ProgressBar1->setGeometry(23, 532, 765, 5);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  ProgressBar1->setTextVisible(false);

  // Bottom band.
  Label7 = new TClickLabel;
  label(Label7, "Label7", "MediaJoin 项目主页  example.org/mediajoin", QRect(22, 553, 400, 16));
  Label7->setToolTip("单击进入项目主页");
  Label7->setCursor(Qt::PointingHandCursor);
  SetTextColor(Label7, Qt::white);

  // Hidden controls.
  lstInput = new QListWidget(this);
  lstInput->setObjectName("lstInput");
  lstInput->hide();
  txtOutput = label(new QLabel, "txtOutput", "Output", QRect(0, 0, 10, 10));
  txtOutput->hide();
  txtout1 = label(new QLabel, "txtout1", "txtout1", QRect(0, 0, 10, 10));
  txtout1->hide();
  mmoLog = new QPlainTextEdit(this);
  mmoLog->setObjectName("mmoLog");
  mmoLog->hide();
  cboLogLevel = new QComboBox(this);
  cboLogLevel->setObjectName("cboLogLevel");
  cboLogLevel->addItems({"Quiet", "Panic", "Fatal", "Error", "Warning", "Info", "Verbose", "Debug"});
  cboLogLevel->setCurrentIndex(5);
  cboLogLevel->setToolTip("LogLevel");
  cboLogLevel->hide();
  chkPreview = new QCheckBox("Preview", this);
  chkPreview->setObjectName("chkPreview");
  chkPreview->hide();
  btnOpen = hiddenButton("btnOpen", "Add", true);
  btnSave = hiddenButton("btnSave", "Output", false);
  btnReset = hiddenButton("btnReset", "Reset", false);
  btnStart = hiddenButton("btnStart", "Start", false);
  btnStop = hiddenButton("btnStop", "Stop", false);
  btnPause = hiddenButton("btnPause", "Pause", false);
  btnResume = hiddenButton("btnResume", "Resume", false);
  btnWebSite = hiddenButton("btnWebSite", "Web Site", true);
  Label14 = new TClickLabel;
  label(Label14, "Label14", "》在线版本更新", QRect(0, 0, 120, 16));
  Label14->hide();

  Timer2 = new QTimer(this);
  Timer2->setObjectName("Timer2");
  Timer2->setInterval(1000);

  // Wiring.
  connect(lblcaption, &TClickLabel::clicked, this, [] {});
  connect(Image19, &TPictureButton::clicked, this, &QWidget::close);
  connect(Image8, &TPictureButton::clicked, this, &TfrmJoiner::btnOpenClick);
  connect(btnOpen, &QPushButton::clicked, this, &TfrmJoiner::btnOpenClick);
  connect(Image10, &TPictureButton::clicked, this, &TfrmJoiner::btnResetClick);
  connect(btnReset, &QPushButton::clicked, this, &TfrmJoiner::btnResetClick);
  connect(Image15, &TPictureButton::clicked, this, &TfrmJoiner::btnStartClick);
  connect(btnStart, &QPushButton::clicked, this, &TfrmJoiner::btnStartClick);
  connect(Image16, &TPictureButton::clicked, this, &TfrmJoiner::btnPauseClick);
  connect(btnPause, &QPushButton::clicked, this, &TfrmJoiner::btnPauseClick);
  connect(btnResume, &QPushButton::clicked, this, &TfrmJoiner::btnResumeClick);
  connect(Image17, &TPictureButton::clicked, this, &TfrmJoiner::btnStopClick);
  connect(btnStop, &QPushButton::clicked, this, &TfrmJoiner::btnStopClick);
  connect(SpeedButton1, &QPushButton::clicked, this, &TfrmJoiner::btnSaveClick);
  connect(btnSave, &QPushButton::clicked, this, &TfrmJoiner::btnSaveClick);
  connect(SpeedButton2, &QPushButton::clicked, this, &TfrmJoiner::SpeedButton2Click);
  connect(btnWebSite, &QPushButton::clicked, this, &TfrmJoiner::btnWebSiteClick);
  connect(Label7, &TClickLabel::clicked, this, &TfrmJoiner::Label7Click);
  connect(Label7, &TClickLabel::hovered, this, [this](bool inside) {
    SetTextColor(Label7, inside ? QColor(0xC0, 0xDC, 0xC0) : QColor(Qt::white));
  });
  connect(Label14, &TClickLabel::clicked, this, &TfrmJoiner::Label14Click);
  connect(Label14, &TClickLabel::hovered, this, [this](bool inside) {
    SetTextColor(Label14, inside ? QColor(0x80, 0x00, 0x80) : QColor(0x00, 0x80, 0x00));
  });
  connect(Timer2, &QTimer::timeout, this, &TfrmJoiner::Timer2Timer);
  for (TPickBox* c : PickBoxes())
    connect(c, &TPickBox::picked, this, &TfrmJoiner::cboFrameSizeClick);
  connect(cboLogLevel, &QComboBox::currentIndexChanged, this, [this](int index) {
    if (index >= llQuiet && index <= llDebug)
      FFLogger->SetLogLevel(static_cast<TLogLevel>(index));
  });
  connect(chkPreview, &QCheckBox::toggled, this, [this](bool on) { engine_.SetPreview(on); });
  connect(ListView1, &TFileListView::dragStarted, this, &TfrmJoiner::ListView1StartDrag);
  connect(ListView1, &TFileListView::dropped, this, &TfrmJoiner::ListView1DragDrop);
  connect(ListView1, &TFileListView::doubleClicked, this, &TfrmJoiner::ListView1DblClick);

  engine_.SetOnProgress([this](const TJoinProgress& p) { FFEncoderProgress(p); });
  engine_.SetOnTerminate([this](const TJoinTerminate& t) { FFEncoderTerminate(t); });
  Timer2->start();
}

void TfrmJoiner::FormCreate()
{
  mmoLog->setPlainText(Q(JoinerWebAddress) + "\n");
  btnWebSite->setToolTip(Q(JoinerWebAddress));

  OpenDialog1.MultiSelect = true;
  const QStringList video = Patterns({"3GP", "ASF", "AVI", "AVM", "AVS", "DAT", "FLV", "MKV", "MOV",
                                      "MP4", "MPEG", "MPG", "NSV", "OGM", "RM", "RMVB", "TP", "TS",
                                      "VOB", "WMV"});
  const QStringList audio = Patterns({"AAC", "AC3", "APE", "DTS", "FLAC", "M4A", "MKA", "MP2", "MP3",
                                      "MPA", "MPC", "OFR", "OGG", "RA", "TTA", "WAV", "WMA"});
  const QStringList photo = Patterns({"BMP", "GIF", "JPEG", "JPG", "PNG"});
  OpenDialog1.Filters = {{"视频/音频/图片", video + audio + photo},
                         {"视频文件", video},
                         {"音频文件", audio},
                         {"照片文件", photo},
                         {"所有格式", {"*.*"}}};
  OpenDialog1.FilterIndex = 5;

  SaveDialog1.Filters = {{"*.mp4", {"*.3GP"}},
                         {"*.AVI", {"*.MOV"}},
                         {"*.MKV", {"*.WMV"}},
                         {"*.MP3", {"*.WAV"}},
                         {"*.WMV", {}}};
  SaveDialog1.DefaultSuffix = "mp4";

  ProgressBar1->setStyleSheet(
      "QProgressBar { background: rgb(28,32,36); border: none; }"
      "QProgressBar::chunk { background-color: rgb(74,117,30); }");
  QPalette bar = ProgressBar1->palette();
  bar.setColor(QPalette::Highlight, QColor(74, 117, 30));
  ProgressBar1->setPalette(bar);

  // Not being able to make the folder is not reported; the path shows all the same.
  QDir().mkpath(Q(places_.OutputFolder));
  Edit1->setText(Q(places_.OutputFolder));

  lblStatus->ShowStatus("");

  if (!EnsureLibraries())
    return;

  ComboBox1->setCurrentIndex(0);
  cboFrameSize->setCurrentIndex(15);
  ComboBox2->setCurrentIndex(0);
  ComboBox3->setCurrentIndex(0);
  ComboBox4->setCurrentIndex(0);
  Edit2->setText("30");
  lbjdt->setText("0%");
  lblStatus->ShowStatus("状态");
}

void TfrmJoiner::FormCloseQuery()
{
  closed_ = true;
  preparing_ = false;
  // No event may reach a window that is going, nor what a read finds.
  engine_.SetOnProgress(nullptr);
  engine_.SetOnTerminate(nullptr);
  if (reader_)
    reader_->Cancel();
  try {
    // Not waited for: the engine's owner frees it once the run has ended.
    if (runOn_ && !stopAsked_)
      engine_.Stop(false);
  } catch (...) {
    // The window closes whatever the stop says: the run keeps what it wrote.
  }
  if (FFLogger)
    FFLogger->SetOnLog(nullptr);
}

void TfrmJoiner::closeEvent(QCloseEvent* event)
{
  if (!closed_ && !endLock_ && runOn_) {
    if (!stopAsked_) {
      stopAsked_ = true;
      try {
        engine_.Stop(false);
      } catch (...) {
        // The run was broken off all the same; its end comes as its notice.
      }
    }
    if (runOn_) {  // the end may have come inside the stop
      // The window goes at once, but the program quits only once the run's
      // end came, so the engine is never freed under a running worker.
      endLock_ = std::make_unique<QEventLoopLocker>();
      event->accept();
      return;
    }
  }
  if (!closed_ && !endLock_)
    FormCloseQuery();
  // A read the system holds keeps the program, not the window: it goes at
  // once, and the program quits once the read has ended, so the engine is
  // never freed under it.
  if (Reading() && !readLock_)
    readLock_ = std::make_unique<QEventLoopLocker>();
  event->accept();
}

void TfrmJoiner::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  artwork::PaintFrame(p, rect());
}

void TfrmJoiner::mousePressEvent(QMouseEvent* event)
{
  // Any button on the body moves the borderless window.
  if (windowHandle() && windowHandle()->startSystemMove()) {
    event->accept();
    return;
  }
  manualMove_ = true;
  moveOffset_ = event->globalPosition().toPoint() - frameGeometry().topLeft();
  event->accept();
}

void TfrmJoiner::mouseMoveEvent(QMouseEvent* event)
{
  if (manualMove_ && event->buttons() != Qt::NoButton)
    move(event->globalPosition().toPoint() - moveOffset_);
  event->accept();
}

void TfrmJoiner::mouseReleaseEvent(QMouseEvent* event)
{
  if (event->buttons() == Qt::NoButton)
    manualMove_ = false;
  event->accept();
}

bool TfrmJoiner::EnsureLibraries()
{
  if (engine_.LibLoaded() || engine_.LoadLib(places_.LibraryFolder))
    return true;
  AddLogLine(Q(engine_.LastErrMsg()));
  return false;
}

void TfrmJoiner::AddLogLine(const QString& line)
{
  mmoLog->appendPlainText(line);
}

void TfrmJoiner::AddLogLines(const TLogLines& lines)
{
  for (const std::string& line : lines)
    AddLogLine(Q(line));
}

void TfrmJoiner::LogFileOpenError(const QString& reason)
{
  AddLogLines(FileOpenErrorLines(S(reason)));
}

TJoinSettings TfrmJoiner::Settings() const
{
  TJoinSettings s;
  s.Container = EffectiveIndex(ComboBox1);
  s.FrameSize = S(cboFrameSize->currentText());
  s.Quality = EffectiveIndex(ComboBox2);
  s.Aspect = EffectiveIndex(ComboBox3);
  s.FrameRate = S(Edit2->text());
  s.Volume = EffectiveIndex(ComboBox4);
  s.Rotation = EffectiveIndex(ComboBox5);
  s.Logo = EffectiveIndex(ComboBox6);
  s.ProgramFolder = places_.ProgramFolder;
  return s;
}

std::vector<std::string> TfrmJoiner::InputPaths() const
{
  std::vector<std::string> paths;
  for (int i = 0; i < lstInput->count(); ++i)
    paths.push_back(S(lstInput->item(i)->text()));
  return paths;
}

void TfrmJoiner::AddRow(const TAddedFile& file)
{
  auto* row = new QTreeWidgetItem(ListView1);
  row->setText(0, Q(file.Path));
  row->setText(1, Q(file.Extension));
  row->setText(2, Q(file.Size));
  row->setText(3, Q(file.Created));
}

std::vector<std::string> TfrmJoiner::RowPaths() const
{
  std::vector<std::string> paths;
  for (int i = 0; i < ListView1->topLevelItemCount(); ++i)
    paths.push_back(S(ListView1->topLevelItem(i)->text(0)));
  return paths;
}

void TfrmJoiner::UpdateOutputNames()
{
  const std::string base =
      JoinOutputBase(S(Edit1->text()), OutputJoinName(InputPaths(), DefaultExtension));
  txtOutput->setText(Q(base + DefaultExtension));
  txtout1->setText(Q(base));
}

void TfrmJoiner::btnOpenClick()
{
  if (!settingsEnabled_)
    return;  // the list is locked while a join runs
  try {
    if (!EnsureLibraries())
      return;
    const QStringList files = dialogs_.OpenFiles(this, OpenDialog1);
    if (files.isEmpty())
      return;
    std::vector<std::string> paths;
    for (const QString& file : files)
      paths.push_back(S(file));
    QueueAdd(paths);
  } catch (...) {
    // The dialog or the queue could not be had: nothing was added.
  }
}

void TfrmJoiner::QueueAdd(const std::vector<std::string>& files)
{
  const QLocale locale;
  const TRowFormat format{S(locale.groupSeparator()), S(locale.decimalPoint())};
  TJoinEngine& engine = engine_;
  QueueRead([this, &engine, files, format](const TReadingNotice& reading,
                                           const TInputReader::TPost& post) -> TInputReader::TReply {
    // A file that cannot be opened is skipped; the user learns why at the end.
    QStringList refused;
    try {
      for (const std::string& path : files) {
        if (!reading(path))
          return nullptr;
        const TAddedFile file = AddFile(engine, path, format);
        // Each row as soon as it is read, in the order chosen.
        post([this, file] { ShowAddedFile(file); });
        if (!file.Added)
          refused << Q(file.Path) + "\n    " + Q(file.Refusal);
      }
    } catch (...) {
      // A refused add (a join started and not cleared) ends silently.
      return nullptr;
    }
    if (refused.isEmpty())
      return nullptr;
    return [this, refused] {
      dialogs_.Message(this, Q(NotAddedHeadline) + "\n\n" + refused.join("\n"), NoticeCaption,
                       TMessageIcon::Warning);
    };
  });
}

void TfrmJoiner::ShowAddedFile(const TAddedFile& file)
{
  if (!file.Added) {
    LogFileOpenError(Q(file.OpenError));
    return;
  }
  AddLogLine("");
  AddLogLine(Q(file.Info));
  lstInput->addItem(Q(file.Path));
  AddRow(file);
  ShowAdded();
}

void TfrmJoiner::ShowAdded()
{
  const bool several = lstInput->count() > 1;
  btnSave->setEnabled(several);
  btnReset->setEnabled(true);
  UpdateOutputNames();
  // A Start reads the rows: the save button and Start wait for its end.
  if (preparing_) {
    saveButtonWasEnabled_ = several;
    startWasEnabled_ = true;
    return;
  }
  SpeedButton1->setEnabled(several);
  if (several) {
    Image11->hide();
    Image15->move(Image11->pos());
    Image15->show();
  }
  btnStart->setEnabled(true);
}

void TfrmJoiner::ShowReading(const std::string& path)
{
  if (closed_)
    return;
  readingPath_ = path;
  if (lblStatus->Lead() != Q(ReadingLead)) {
    beforeReadingLead_ = lblStatus->Lead();
    beforeReadingPath_ = lblStatus->Path();
  }
  lblStatus->ShowStatus(Q(ReadingLead), Q(path));
}

void TfrmJoiner::ShowHeldRead()
{
  if (reader_->Busy() && !readingPath_.empty())
    ShowReading(readingPath_);
}

void TfrmJoiner::ReadsDone()
{
  readingPath_.clear();
  if (closed_) {
    readLock_.reset();  // the program may quit now
    return;
  }
  // The status line goes back to what it said, unless a read's end said more.
  if (lblStatus->Lead() == Q(ReadingLead))
    lblStatus->ShowStatus(beforeReadingLead_, beforeReadingPath_);
  // A Start waits for the adds before it: their rows are now listed. It
  // builds the task itself, so a rebuild still due is not needed.
  if (preparing_ && !prepareQueued_) {
    rebuildDue_ = false;
    QueuePrepare();
  } else if (rebuildDue_) {
    rebuildDue_ = false;
    QueueRebuild();
  }
}

void TfrmJoiner::RebuildInputList()
{
  lstInput->clear();
  for (int i = 0; i < ListView1->topLevelItemCount(); ++i)
    lstInput->addItem(ListView1->topLevelItem(i)->text(0));
}

void TfrmJoiner::ListView1StartDrag()
{
  if (!settingsEnabled_)
    return;
  DragItem = ListView1->currentItem();
  DragItemTexts.clear();
  if (DragItem)
    for (int c = 0; c < 4; ++c)
      DragItemTexts << DragItem->text(c);
}

void TfrmJoiner::ListView1DragDrop(QTreeWidgetItem* target)
{
  if (!settingsEnabled_)
    return;
  try {
    if (!DragItem || !target || target == DragItem)
      return;
    for (int c = 0; c < 4; ++c)
      DragItem->setText(c, target->text(c));
    for (int c = 0; c < 4 && c < DragItemTexts.size(); ++c)
      target->setText(c, DragItemTexts[c]);
    RebuildInputList();
    ListView1->viewport()->update();
  } catch (...) {
    // Only a failed allocation lands here; the rows stay as they were drawn.
  }
}

void TfrmJoiner::ListView1DblClick()
{
  if (!settingsEnabled_)
    return;
  try {
    QTreeWidgetItem* row = ListView1->currentItem();
    if (!row || !row->isSelected())
      return;
    const QString path = row->text(0);
    for (int i = lstInput->count() - 1; i >= 0; --i)
      if (lstInput->item(i)->text() == path)
        delete lstInput->takeItem(i);
    if (DragItem == row)
      DragItem = nullptr;
    delete row;
  } catch (...) {
    // Only a failed allocation lands here; the row stays listed.
  }
}

void TfrmJoiner::QueueRead(
    std::function<TInputReader::TReply(const TReadingNotice& reading, const TInputReader::TPost& post)> body)
{
  ShowHeldRead();
  // Runs on the reader: it touches nothing of the window, it only hands replies back.
  reader_->Queue(
      [this, body = std::move(body)](const TInputReader::TPost& post) {
        const TReadingNotice reading = [this, &post](const std::string& path) {
          return post([this, path] { ShowReading(path); });
        };
        return body(reading, post);
      });
}

void TfrmJoiner::QueueRebuild()
{
  if (!EnsureLibraries())
    return;
  TJoinEngine& engine = engine_;
  const auto rebuild = [this, &engine, rows = RowPaths()](const TReadingNotice& reading,
                                                          const TInputReader::TPost&) -> TInputReader::TReply {
    TLogLines log;
    std::string error;
    bool working = false;
    try {
      BuildJoinTask(engine, rows, log, reading);
    } catch (const std::exception& e) {
      error = e.what();
      working = engine.Working();
    }
    return [this, log, error, working] {
      AddLogLines(log);
      if (error.empty())
        return;
      // The boxes are off while a join runs; should a pick still come, say so in the window's words.
      const QString text = working ? Q(BusyText) : FailureText(error);
      dialogs_.Message(this, text, Q(JoinerAppTitle), TMessageIcon::Error);
    };
  };
  QueueRead(rebuild);
}

void TfrmJoiner::QueueClear()
{
  TJoinEngine& engine = engine_;
  const auto clear = [&engine](const TInputReader::TPost&) -> TInputReader::TReply {
    try {
      engine.ClearTasks();
    } catch (...) {
      // Refused while a run is on; Start builds the task afresh all the same.
    }
    return nullptr;
  };
  // Not cancelled by a later clear or a close: the task goes with the list.
  reader_->Queue(clear, TInputReader::TKind::Kept);
}

void TfrmJoiner::cboFrameSizeClick()
{
  if (closed_)
    return;
  if (preparing_ || runOn_) {
    // The boxes are off from Start until the join ends; should a pick still come, say so.
    dialogs_.Message(this, Q(BusyText), Q(JoinerAppTitle), TMessageIcon::Error);
    return;
  }
  // Behind files still being read: once they are listed, one rebuild takes
  // them all, however many picks came meanwhile.
  if (reader_->Busy()) {
    rebuildDue_ = true;
    ShowHeldRead();
    return;
  }
  QueueRebuild();
}

void TfrmJoiner::LogCannotConvert(const std::string& reason)
{
  AddLogLines(CannotConvertLines(reason));
}

std::string TfrmJoiner::SettingsError() const
{
  const std::string rate = FrameRateError(S(Edit2->text()));
  return rate.empty() ? FrameSizeError(S(cboFrameSize->currentText())) : rate;
}

TJoinRequest TfrmJoiner::JoinRequest() const
{
  TJoinRequest request;
  request.Rows = RowPaths();
  request.Settings = Settings();
  request.Output.Folder = S(Edit1->text().trimmed());
  request.Output.Container = EffectiveIndex(ComboBox1);
  request.Output.Chosen = chosenOutput_;
  request.Output.ChosenConsent = chosenConsent_;
  return request;
}

void TfrmJoiner::QueuePrepare()
{
  prepareQueued_ = true;
  TJoinEngine& engine = engine_;
  QueueRead([this, &engine, request = JoinRequest()](const TReadingNotice& reading,
                                                     const TInputReader::TPost&) -> TInputReader::TReply {
    TPreparedJoin join;
    try {
      join = PrepareJoinTask(engine, request, reading);
    } catch (const std::exception& e) {
      join.Failure = e.what();
    }
    return [this, join] { ShowPrepared(join); };
  });
}

void TfrmJoiner::btnSaveClick()
{
  try {
    TSaveDialogSpec spec = SaveDialog1;
    const std::string suffix = "." + S(SaveDialog1.DefaultSuffix);
    spec.FileName = Q(OutputJoinName(RowPaths(), suffix) + suffix);
    // The dialog itself asks before an existing file is chosen; it is written only by Start.
    const QString file = dialogs_.SaveFile(this, spec);
    if (file.isEmpty())
      return;
    chosenOutput_ = S(file);
    // The user's answer is about what is there now: only that file, as it
    // is, may be replaced; a name that was free stays a name never to replace.
    chosenConsent_ = platform::ConsentTo(chosenOutput_);
    Edit1->setText(Q(ExtractFilePath(chosenOutput_)));
    const std::string clash = OutputClash(chosenOutput_, RowPaths());
    if (!clash.empty()) {
      LogCannotConvert(clash);
      return;
    }
    AddLogLine("");
    AddLogLine("***Can do convert.");
    AddLogLine("");
    txtOutput->setText(file);
    btnOpen->setEnabled(false);
    btnSave->setEnabled(false);
    btnStart->setEnabled(true);
  } catch (...) {
    // The chosen file is only remembered here; Start checks it again.
  }
}

void TfrmJoiner::SetPictures(TPictureSet set)
{
  const bool running = set == TPictureSet::Running;
  const bool paused = set == TPictureSet::Paused;
  const bool stoppable = running || set == TPictureSet::Starting;
  Image15->setVisible(paused);
  Image16->setVisible(running);
  Image17->setVisible(stoppable);
  Image16->move(Image12->pos());
  Image17->move(Image13->pos());
  Image11->setVisible(!paused);
  Image12->setVisible(!running);
  Image13->setVisible(!stoppable);
}

void TfrmJoiner::btnStartClick()
{
  if (ListView1->topLevelItemCount() == 0 || stopAsked_ || preparing_)
    return;
  if (Edit1->text().trimmed().isEmpty()) {
    dialogs_.Message(this, "请选择视频保存路径！", NoticeCaption, TMessageIcon::Warning);
    return;
  }
  try {
    if (isPaused_) {
      Timer2->stop();
      engine_.Resume();
      isPaused_ = false;
      SetPictures(TPictureSet::Running);
      return;
    }
    // Typed settings become options: only a number and a size may.
    const std::string refused = SettingsError();
    if (!refused.empty()) {
      LogCannotConvert(refused);
      lblStatus->ShowStatus(Q(NotStartedLead) + Q(refused));
      dialogs_.Message(this, Q(refused), NoticeCaption, TMessageIcon::Warning);
      return;
    }
    Timer2->stop();
    if (!EnsureLibraries()) {
      ShowNotStarted(engine_.LastErrMsg());
      return;
    }
    // The rows are opened again off this thread; meanwhile the list and the
    // settings wait for the join, and Stop is offered.
    preparing_ = true;
    startWasEnabled_ = btnStart->isEnabled();
    btnStart->setEnabled(false);
    btnStop->setEnabled(true);
    btnPause->setEnabled(false);
    btnResume->setEnabled(false);
    SetPictures(TPictureSet::Starting);
    SetSettingsEnabled(false);
    // Files still being added are read first: the join takes their rows too.
    if (!reader_->Busy())
      QueuePrepare();
    else
      ShowHeldRead();
  } catch (...) {
    // Nothing began: the window stays as it was.
  }
}

void TfrmJoiner::ShowNotStarted(const std::string& failure)
{
  // Nothing would ever end this join: say so and stay idle.
  lblStatus->ShowStatus(Q(NotStartedLead) + Q(failure));
  SetPictures(TPictureSet::Idle);
  Timer2->start();
  dialogs_.Message(this, FailureText(failure), Q(JoinerAppTitle), TMessageIcon::Warning);
}

void TfrmJoiner::ShowPrepared(const TPreparedJoin& join)
{
  preparing_ = false;
  prepareQueued_ = false;
  AddLogLines(join.Log);
  if (!join.OutputBase.empty())
    txtout1->setText(Q(join.OutputBase));
  if (!join.OutputFile.empty()) {
    txtOutput->setText(Q(join.OutputFile));
    preparedOutput_ = join.OutputFile;
  }
  if (!join.Failure.empty()) {
    btnStop->setEnabled(false);
    btnStart->setEnabled(startWasEnabled_);
    SetSettingsEnabled(true);
    ShowNotStarted(join.Failure);
    return;
  }
  try {
    btnOpen->setEnabled(false);
    btnSave->setEnabled(false);
    btnReset->setEnabled(false);
    btnStart->setEnabled(false);
    btnStop->setEnabled(true);
    btnPause->setEnabled(true);
    btnResume->setEnabled(false);
    SetPictures(TPictureSet::Running);
    endLead_.clear();
    endPath_.clear();
    lblStatus->ShowStatus("正在合并到: ", txtOutput->text());
    engine_.SetPreview(chkPreview->isChecked());
    // On before the start: the run's end may come while it starts.
    runOn_ = true;
    stopAsked_ = false;
    engine_.Start(1);
  } catch (...) {
    // Start throws only when no run began (refused while one is on, or no
    // worker could be made): nothing runs that the settings would wait for.
    runOn_ = false;
    btnStop->setEnabled(false);
    btnPause->setEnabled(false);
    SetPictures(TPictureSet::Idle);
    SetSettingsEnabled(true);
  }
}

void TfrmJoiner::CancelStart()
{
  preparing_ = false;
  prepareQueued_ = false;
  // The reads of the Start let go: what they find is not shown, and the
  // task they build is cleared behind them.
  reader_->Cancel();
  // No run: what an earlier one ended with is not this stop's.
  endLead_.clear();
  endPath_.clear();
  EndStop(std::string());
}

void TfrmJoiner::btnPauseClick()
{
  isPaused_ = true;
  try {
    btnPause->setEnabled(false);
    btnResume->setEnabled(true);
    engine_.Pause();
    SetPictures(TPictureSet::Paused);
  } catch (...) {
    // A pause with nothing running holds nothing; Resume stays offered.
  }
}

void TfrmJoiner::btnResumeClick()
{
  try {
    btnPause->setEnabled(true);
    btnResume->setEnabled(false);
    engine_.Resume();
    isPaused_ = false;
  } catch (...) {
    // A resume with nothing paused has nothing to do.
  }
}

void TfrmJoiner::btnStopClick()
{
  if (stopAsked_)
    return;
  try {
    btnStop->setEnabled(false);
    if (preparing_) {
      // Not waited for either: a read the system holds ends on its own time.
      CancelStart();
      return;
    }
    if (runOn_) {
      // Never waited for here: the run ends on its own time (a write the
      // system holds), and its final notice brings the window back to idle.
      stopAsked_ = true;
      btnPause->setEnabled(false);
      btnResume->setEnabled(false);
      isPaused_ = false;
      SetPictures(TPictureSet::Idle);
      lblStatus->ShowStatus(Q(StoppingText));
      engine_.Stop(false);
      return;
    }
    engine_.Stop(false);
    EndStop();
  } catch (...) {
    // A stop that throws has already broken the run off; its final notice
    // brings the window back to idle.
  }
}

void TfrmJoiner::EndStop()
{
  std::string saved;
  try {
    // Read before the clear below takes the task away.
    saved = engine_.SavedFileName(0);
  } catch (...) {
    // No task to ask: nothing was saved.
  }
  EndStop(saved);
}

void TfrmJoiner::EndStop(const std::string& saved)
{
  stopAsked_ = false;
  isPaused_ = false;
  Timer2->start();
  SetPictures(TPictureSet::Idle);
  SetSettingsEnabled(true);
  btnResetClick();
  // The clear leaves what the stop kept in view; a notice still on its way says the same.
  if (endLead_.isEmpty())
    ShowStopped(saved);
  else
    lblStatus->ShowStatus(endLead_, Q(endPath_));
}

void TfrmJoiner::btnResetClick()
{
  if (!settingsEnabled_)
    return;
  try {
    btnOpen->setEnabled(true);
    btnSave->setEnabled(false);
    btnReset->setEnabled(false);
    btnStart->setEnabled(false);
    // What is still being read for the list goes with it.
    reader_->Cancel();
    rebuildDue_ = false;
    QueueClear();
    lstInput->clear();
    chosenOutput_.clear();
    chosenConsent_ = platform::TConsent();
    txtOutput->setText("Output");
    ProgressBar1->setValue(0);
    ListView1->clear();
    DragItem = nullptr;
    lbjdt->setText("0%");
    lblStatus->ShowStatus("状态");
  } catch (...) {
    // Only a failed allocation lands here.
  }
}

void TfrmJoiner::Timer2Timer()
{
  Image15->setVisible(ListView1->topLevelItemCount() > 1);
  Image11->setVisible(Image15->isHidden());
}

void TfrmJoiner::FFEncoderProgress(const TJoinProgress& info)
{
  if (stopAsked_)
    return;  // the status line says the join stops until its end comes
  try {
    lblStatus->ShowStatus(Q(ProgressText(info)));
    if (info.TotalDuration > 0) {
      // 100 % is the finished notice's: a join can still fail after its last report.
      const int64_t percent = std::clamp<int64_t>(info.CurrentDuration * 100 / info.TotalDuration, 0, 99);
      ProgressBar1->setValue(static_cast<int>(percent));
      lbjdt->setText(Q(Format("进度 %lld ", static_cast<long long>(percent)) + "%"));
    }
    if (info.FileIndex >= 0)
      lstInput->setCurrentRow(info.FileIndex);
  } catch (...) {
    dialogs_.Message(this, Q(ProgressFailedText), Q(JoinerAppTitle), TMessageIcon::Warning);
  }
}

void TfrmJoiner::FFEncoderTerminate(const TJoinTerminate& info)
{
  try {
    std::string reason = info.ExceptionMsg.empty() ? engine_.LastErrMsg() : info.ExceptionMsg;
    if (const std::string read = InputReadFailureText(reason); !read.empty())
      reason = read;
    if (info.TaskIndex < 0) {
      runOn_ = false;
      btnReset->setEnabled(true);
      btnStart->setEnabled(false);
      btnStop->setEnabled(false);
      btnPause->setEnabled(false);
      btnResume->setEnabled(false);
      SetPictures(TPictureSet::Idle);
      SetSettingsEnabled(true);
      isPaused_ = false;
      if (stopAsked_)
        EndStop();
      // Closed while the run ended: the window lets go of the engine and the
      // program may quit, once this notice has returned.
      if (endLock_)
        QTimer::singleShot(0, this, [this] {
          FormCloseQuery();
          // The list's clear may still be under way: the program waits for it.
          if (Reading() && !readLock_)
            readLock_ = std::make_unique<QEventLoopLocker>();
          endLock_.reset();
        });
    } else {
      if (info.Finished) {
        ProgressBar1->setValue(100);
        lbjdt->setText("进度 100 %");
      }
      // The engine may have saved the join beside the chosen name, which
      // another file took meanwhile: the name it used is the one shown.
      if (!info.SavedFileName.empty())
        txtOutput->setText(Q(info.SavedFileName));
      if (info.Exception)
        ShowFailure(reason);
      else if (info.Finished)
        ShowRunEnd(SavedLead(info.SavedFileName), info.SavedFileName);
      else
        ShowStopped(info.SavedFileName);
    }
    if (info.Exception)
      dialogs_.Message(this, FailureText(reason), Q(JoinerAppTitle), TMessageIcon::Warning);
  } catch (...) {
    // A notice must not throw back into the engine's delivery; the run has
    // ended whatever the window could show of it.
  }
}

void TfrmJoiner::ShowRunEnd(const QString& lead, const std::string& path)
{
  endLead_ = lead;
  endPath_ = path;
  lblStatus->ShowStatus(lead, Q(path));
}

QString TfrmJoiner::SavedLead(const std::string& saved) const
{
  // The name the join was set to holds another file, which was kept.
  if (PathTaken(preparedOutput_) && !platform::SameFile(saved, preparedOutput_))
    return Q(NameTakenLead);
  return "已保存到: ";
}

void TfrmJoiner::ShowStopped(const std::string& saved)
{
  // A stopped join keeps what it wrote; one that wrote nothing saves nothing.
  if (!saved.empty())
    ShowRunEnd("已停止，已合并的部分保存在: ", saved);
  else
    ShowRunEnd(Q(StoppedNothingText));
}

void TfrmJoiner::ShowFailure(const std::string& reason)
{
  ShowRunEnd(reason.empty() ? QString("合并失败") : "合并失败: " + Q(reason));
}

void TfrmJoiner::SetSettingsEnabled(bool enabled)
{
  if (enabled == settingsEnabled_)
    return;
  settingsEnabled_ = enabled;
  if (!enabled)
    saveButtonWasEnabled_ = SpeedButton1->isEnabled();
  for (QWidget* w : std::initializer_list<QWidget*>{Edit1, ComboBox1, cboFrameSize, ComboBox2, ComboBox3,
                                                   Edit2, ComboBox4, ComboBox5, ComboBox6})
    w->setEnabled(enabled);
  SpeedButton1->setEnabled(enabled && saveButtonWasEnabled_);
  // The rows are the join's inputs: none is added, removed, cleared or moved
  // while it runs, so the list shows what the file holds. It still scrolls.
  ListView1->SetRowsLocked(!enabled);
  Image8->setEnabled(enabled);
  Image8->setPixmap(artwork::ButtonFace(artwork::TFace::Add, enabled));
  Image10->setEnabled(enabled);
  Image10->setPixmap(artwork::ButtonFace(artwork::TFace::Clear, enabled));
}

void TfrmJoiner::SpeedButton2Click()
{
  dialogs_.OpenLocation(Edit1->text().trimmed());
}

void TfrmJoiner::Label7Click()
{
  dialogs_.OpenLocation(Q(JoinerWebAddress).toLower());
}

void TfrmJoiner::btnWebSiteClick()
{
  dialogs_.OpenLocation((Q(JoinerWebAddress) + Q(GetSiteQuery(places_.ProgramFileName))).toLower());
}

void TfrmJoiner::Label14Click()
{
  dialogs_.Message(this, "当前已经是最新版本,无需升级！版本:2025.06.08", Q(JoinerAppTitle),
                   TMessageIcon::Information);
}
