// The join program's main window: the file list, the output settings, the
// run control and the progress display.
#pragma once

#include <QStringList>
#include <QWidget>

#include <memory>
#include <string>
#include <vector>

#include "Dialogs.h"
#include "InputReader.h"
#include "JoinerEngine.h"
#include "JoinerJob.h"
#include "JoinerReads.h"

class QCheckBox;
class QComboBox;
class QEventLoopLocker;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QProgressBar;
class QPushButton;
class QLabel;
class QTimer;
class QTreeWidgetItem;
class TClickLabel;
class TFFLogger;
class TFileListView;
class TPictureButton;
class TPickBox;
class TStatusLabel;

// The title of the program's message boxes.
extern const char* const JoinerAppTitle;
// The project's web page, opened from the contact line.
extern const char* const JoinerWebAddress;

// The videos folder (else the home folder) + "/我的合并视频".
std::string DefaultOutputFolder();
// "/?from=exe_" + the program file's base name without "[" and "]", blanks as "_".
std::string GetSiteQuery(const std::string& programFileName);

struct TJoinerPlaces {
  std::string LibraryFolder;    // empty: the program's folder + "zaroz"
  std::string OutputFolder;     // empty: DefaultOutputFolder()
  std::string ProgramFolder;    // empty: the program's folder (watermark.png)
  std::string ProgramFileName;  // empty: the running program's file
};

class TfrmJoiner : public QWidget {
  Q_OBJECT
 public:
  TfrmJoiner(TJoinEngine& engine, TJoinerDialogs& dialogs, TJoinerPlaces places = {},
             QWidget* parent = nullptr);
  ~TfrmJoiner() override;

  // Starting: a Start reads the rows; only Stop is offered.
  enum class TPictureSet { Running, Paused, Idle, Starting };

  bool IsPaused() const { return isPaused_; }
  // The settings the controls hold now.
  TJoinSettings Settings() const;
  // The paths of the hidden input list, in order.
  std::vector<std::string> InputPaths() const;

  // Files are being opened or probed off the window's thread, or what was
  // found is on its way to the window.
  bool Reading() const { return reader_ && reader_->Busy(); }

 public slots:
  void btnOpenClick();
  void btnSaveClick();
  void btnStartClick();
  void btnPauseClick();
  void btnResumeClick();
  void btnStopClick();
  void btnResetClick();
  void btnWebSiteClick();
  void Timer2Timer();
  void SpeedButton2Click();
  void cboFrameSizeClick();
  void ListView1StartDrag();
  void ListView1DragDrop(QTreeWidgetItem* target);
  void ListView1DblClick();
  void Label7Click();
  void Label14Click();

  void FFEncoderProgress(const TJoinProgress& info);
  void FFEncoderTerminate(const TJoinTerminate& info);

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void closeEvent(QCloseEvent* event) override;

 private:
  void BuildControls();
  void FormCreate();
  void FormCloseQuery();
  bool EnsureLibraries();
  void AddLogLine(const QString& line);
  void AddLogLines(const TLogLines& lines);
  void LogFileOpenError(const QString& reason);
  void AddRow(const TAddedFile& file);
  // Queues a read: body opens files on the reader, then its replies show
  // here what it found; reading names each file in the status line first.
  void QueueRead(std::function<TInputReader::TReply(const TReadingNotice& reading,
                                                    const TInputReader::TPost& post)> body);
  void QueueAdd(const std::vector<std::string>& files);
  // Opens every listed file again, in the rows' order, as the inputs of a
  // new task. No output is set here: that is Start's, so no rebuild
  // touches a file.
  void QueueRebuild();
  // The task follows a cleared list.
  void QueueClear();
  // A Start's own read, once the reads before it have ended.
  void QueuePrepare();
  void ShowAddedFile(const TAddedFile& file);
  void ShowPrepared(const TPreparedJoin& join);
  // The status line names the file being read, until the reads end.
  void ShowReading(const std::string& path);
  // Behind a read the system holds: the status line says which file waits.
  void ShowHeldRead();
  void ReadsDone();
  // A Stop while the Start reads: nothing started, the list is cleared.
  void CancelStart();
  // The buttons and the output name after files were added.
  void ShowAdded();
  void RebuildInputList();
  void SetPictures(TPictureSet set);
  void UpdateOutputNames();
  std::vector<TPickBox*> PickBoxes() const;
  // The paths of the rows in their order.
  std::vector<std::string> RowPaths() const;
  void LogCannotConvert(const std::string& reason);
  // The controls whose value the job is built from, the file list and its
  // add and clear buttons among them: off while a join runs, so no pick
  // rebuilds it and none shows a setting or a file it does not use.
  void SetSettingsEnabled(bool enabled);
  // How the run ended, in the status line; recorded for the stop's clear.
  void ShowRunEnd(const QString& lead, const std::string& path = std::string());
  // saved: where the engine put what the join wrote, or "".
  void ShowStopped(const std::string& saved);
  // After a stop, once the run has ended (or when none ran): idle, the list
  // cleared, the status saying what the stop kept.
  void EndStop();
  void EndStop(const std::string& saved);
  // The status line's words before where a finished join was saved.
  QString SavedLead(const std::string& saved) const;
  void ShowFailure(const std::string& reason);
  // Empty when the typed frame rate and size may become options; else why not.
  std::string SettingsError() const;

  // The controls' part of a Start: the rows, the settings, the output's.
  TJoinRequest JoinRequest() const;
  // How a Start that did not begin ends: said, idle, the settings back.
  void ShowNotStarted(const std::string& failure);

  TJoinEngine& engine_;
  TJoinerDialogs& dialogs_;
  TJoinerPlaces places_;
  std::unique_ptr<TFFLogger> FFLogger;
  TOpenDialogSpec OpenDialog1;
  TSaveDialogSpec SaveDialog1;

  bool isPaused_ = false;
  bool closed_ = false;
  // From Start until the join begins or does not: the rows are read.
  bool preparing_ = false;
  bool prepareQueued_ = false;
  bool rebuildDue_ = false;  // a pick came while files were read
  bool startWasEnabled_ = false;  // btnStart before the Start
  bool runOn_ = false;      // from Start until the run's final notice
  bool stopAsked_ = false;  // a stop waits for the run's end
  // Closed while the run ended: holds the program open until that end came.
  std::unique_ptr<QEventLoopLocker> endLock_;
  // Closed while files were read: the same, until the reads ended.
  std::unique_ptr<QEventLoopLocker> readLock_;
  // The status line before it named a file being read.
  QString beforeReadingLead_, beforeReadingPath_;
  std::string readingPath_;  // the file read last, until the reads end
  std::string chosenOutput_;  // the save dialog's file, until the list is cleared
  // What was at chosenOutput_ when the dialog returned: a free name, or the
  // file the user agreed to replace there.
  platform::TConsent chosenConsent_;
  std::string preparedOutput_;  // the file the join started last was set to
  QString endLead_;           // how the join started last ended, empty while it runs
  std::string endPath_;
  bool settingsEnabled_ = true;
  bool saveButtonWasEnabled_ = true;  // SpeedButton1's state before a run
  QTreeWidgetItem* DragItem = nullptr;
  QStringList DragItemTexts;
  bool manualMove_ = false;
  QPoint moveOffset_;

  TClickLabel* lblcaption = nullptr;
  QLabel* Label13 = nullptr;
  TPictureButton* Image19 = nullptr;
  TPictureButton *Image8 = nullptr, *Image10 = nullptr;
  TPictureButton *Image11 = nullptr, *Image12 = nullptr, *Image13 = nullptr;
  TPictureButton *Image15 = nullptr, *Image16 = nullptr, *Image17 = nullptr;
  TFileListView* ListView1 = nullptr;
  QLabel* Label11 = nullptr;
  QLineEdit* Edit1 = nullptr;
  QPushButton *SpeedButton1 = nullptr, *SpeedButton2 = nullptr;
  TPickBox *ComboBox1 = nullptr, *cboFrameSize = nullptr, *ComboBox2 = nullptr,
           *ComboBox3 = nullptr, *ComboBox4 = nullptr, *ComboBox5 = nullptr,
           *ComboBox6 = nullptr;
  QLineEdit* Edit2 = nullptr;
  TStatusLabel* lblStatus = nullptr;
  QProgressBar* ProgressBar1 = nullptr;
  QLabel* lbjdt = nullptr;
  TClickLabel* Label7 = nullptr;
  QListWidget* lstInput = nullptr;
  QLabel* txtOutput = nullptr;
  QLabel* txtout1 = nullptr;
  QPlainTextEdit* mmoLog = nullptr;
  QComboBox* cboLogLevel = nullptr;
  QCheckBox* chkPreview = nullptr;
  QPushButton *btnOpen = nullptr, *btnSave = nullptr, *btnReset = nullptr, *btnStart = nullptr,
              *btnStop = nullptr, *btnPause = nullptr, *btnResume = nullptr,
              *btnWebSite = nullptr;
  TClickLabel* Label14 = nullptr;
  QTimer* Timer2 = nullptr;

  // Last: gone first, so no read outlives what its replies touch.
  std::unique_ptr<TInputReader> reader_;
};
