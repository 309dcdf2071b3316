/*
 * Builds and runs Qt file dialogs and message boxes from plain spec structures. FilterText turns
 * each TFileFilter into Qt's "Description (patterns)" name-filter form, and the list overload
 * joins those with ";;". OpenFiles and SaveFile give these strings to a modal QFileDialog and
 * return an empty result when it is cancelled.
 */
#include "Dialogs.h"

#include <QDesktopServices>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QUrl>

// Each pattern is listed in upper and lower case, once if both are the same, and "*.*" becomes
// "*". For example, {"Video", {"*.mp4", "*.*"}} gives "Video (*.MP4 *.mp4 *)". A filter with no
// patterns yields only its description.
QString FilterText(const TFileFilter& filter)
{
  if (filter.Patterns.isEmpty())
    return filter.Description;
  QStringList patterns;
  for (const QString& p : filter.Patterns) {
    if (p == "*.*") {
      patterns << "*";
      continue;
    }
    const QString upper = p.toUpper(), lower = p.toLower();
    patterns << upper;
    if (lower != upper)
      patterns << lower;
  }
  return filter.Description + " (" + patterns.join(' ') + ")";
}

QString FilterText(const QList<TFileFilter>& filters)
{
  QStringList parts;
  for (const TFileFilter& f : filters)
    parts << FilterText(f);
  return parts.join(";;");
}

QStringList TQtDialogs::OpenFiles(QWidget* parent, const TOpenDialogSpec& spec)
{
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  dialog.setFileMode(spec.MultiSelect ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
  QStringList filters;
  for (const TFileFilter& f : spec.Filters)
    filters << FilterText(f);
  dialog.setNameFilters(filters);
  // FilterIndex counts from 1; a value of 0, or one past the list, keeps the dialog's default
  // filter.
  if (spec.FilterIndex >= 1 && spec.FilterIndex <= filters.size())
    dialog.selectNameFilter(filters[spec.FilterIndex - 1]);
  if (dialog.exec() != QDialog::Accepted)
    return {};
  return dialog.selectedFiles();
}

QString TQtDialogs::SaveFile(QWidget* parent, const TSaveDialogSpec& spec)
{
  QFileDialog dialog(parent);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setFileMode(QFileDialog::AnyFile);
  QStringList filters;
  for (const TFileFilter& f : spec.Filters)
    filters << FilterText(f);
  dialog.setNameFilters(filters);
  dialog.setDefaultSuffix(spec.DefaultSuffix);
  dialog.selectFile(spec.FileName);
  // Checking for an empty selection keeps first() from being called on an empty list.
  if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
    return {};
  return dialog.selectedFiles().first();
}

std::unique_ptr<QMessageBox> CreateMessageBox(QWidget* parent, const QString& text,
                                              const QString& caption, TMessageIcon icon)
{
  QMessageBox::Icon qtIcon = QMessageBox::Information;
  if (icon == TMessageIcon::Warning)
    qtIcon = QMessageBox::Warning;
  else if (icon == TMessageIcon::Error)
    qtIcon = QMessageBox::Critical;
  // The OK button's label is replaced with fixed text. The box is returned unshown, so a caller
  // can adjust it before running it.
  auto box = std::make_unique<QMessageBox>(qtIcon, caption, text, QMessageBox::Ok, parent);
  box->button(QMessageBox::Ok)->setText(QStringLiteral("确定"));
  return box;
}

void TQtDialogs::Message(QWidget* parent, const QString& text, const QString& caption,
                         TMessageIcon icon)
{
  CreateMessageBox(parent, text, caption, icon)->exec();
}

bool TQtDialogs::OpenLocation(const QString& pathOrAddress)
{
  // Text containing "://" is taken as an address; anything else is taken as a local path and
  // turned into a file URL.
  const QUrl url = pathOrAddress.contains("://") ? QUrl(pathOrAddress)
                                                 : QUrl::fromLocalFile(pathOrAddress);
  return QDesktopServices::openUrl(url);
}
