// What the window asks of the desktop: file dialogs, message boxes, opening
// a folder or a web page. Tests put answers of their own behind it.
#pragma once

#include <QString>
#include <QStringList>

#include <memory>

class QMessageBox;
class QWidget;

// One entry of a file dialog's type list.
struct TFileFilter {
  QString Description;
  QStringList Patterns;  // "*.MP4" style, as designed; "*.*" for all
};

struct TOpenDialogSpec {
  QList<TFileFilter> Filters;
  int FilterIndex = 1;  // 1-based, as the window designs it
  bool MultiSelect = true;
};

struct TSaveDialogSpec {
  QList<TFileFilter> Filters;
  QString FileName;       // suggested name
  QString DefaultSuffix;  // added when the chosen name has none
};

enum class TMessageIcon { Information, Warning, Error };

class TJoinerDialogs {
 public:
  virtual ~TJoinerDialogs() = default;
  // The chosen files in the dialog's order; empty when cancelled.
  virtual QStringList OpenFiles(QWidget* parent, const TOpenDialogSpec& spec) = 0;
  // The chosen file name; empty when cancelled. Asks before overwriting.
  virtual QString SaveFile(QWidget* parent, const TSaveDialogSpec& spec) = 0;
  // A modal message box.
  virtual void Message(QWidget* parent, const QString& text, const QString& caption,
                       TMessageIcon icon) = 0;
  // Opens a folder (a local path) or a web page (an address) in the desktop.
  virtual bool OpenLocation(const QString& pathOrAddress) = 0;
};

// The file dialog's filter text: each pattern in upper and lower case (file
// names are case-sensitive here) and "*.*" as "*".
QString FilterText(const TFileFilter& filter);
QString FilterText(const QList<TFileFilter>& filters);

// The message box that Message shows, its button in the window's language.
std::unique_ptr<QMessageBox> CreateMessageBox(QWidget* parent, const QString& text,
                                              const QString& caption, TMessageIcon icon);

// The desktop's own dialogs and shell.
class TQtDialogs : public TJoinerDialogs {
 public:
  QStringList OpenFiles(QWidget* parent, const TOpenDialogSpec& spec) override;
  QString SaveFile(QWidget* parent, const TSaveDialogSpec& spec) override;
  void Message(QWidget* parent, const QString& text, const QString& caption,
               TMessageIcon icon) override;
  bool OpenLocation(const QString& pathOrAddress) override;
};
