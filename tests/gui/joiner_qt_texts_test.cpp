// Qt's own texts in the window's language: the file dialogs' labels and
// buttons and the edit boxes' menus are not left in English.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QMenu>
#include <QPushButton>

#include <memory>

#include "Dialogs.h"
#include "JoinerTestKit.h"

namespace {

// True when any character falls in the CJK block U+4E00 to U+9FFF; empty text, or Chinese
// punctuation alone, gives false.
bool HasChinese(const QString& text)
{
  for (const QChar c : text)
    if (c.unicode() >= 0x4E00 && c.unicode() <= 0x9FFF)
      return true;
  return false;
}

TEST(QtTexts, DialogsAndEditMenusSpeakTheWindowsLanguage)
{
  joiner_test::TestApp();
  // Installed before the menu and dialog below are built, since they take their texts when made.
  ASSERT_TRUE(InstallQtTranslations()) << "qtbase_zh_CN.qm is not installed";

  QLineEdit edit;
  std::unique_ptr<QMenu> menu(edit.createStandardContextMenu());
  // Separators are skipped and the entries counted, so a menu with no text entries cannot pass by
  // having nothing to check.
  int entries = 0;
  for (QAction* action : menu->actions()) {
    if (action->isSeparator())
      continue;
    ++entries;
    EXPECT_TRUE(HasChinese(action->text())) << action->text().toStdString();
  }
  EXPECT_GT(entries, 0);

  QFileDialog dialog;
  // Qt's own dialog, not the platform's, so its labels and button box are Qt widgets that can be
  // read.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  dialog.setAcceptMode(QFileDialog::AcceptOpen);
  for (const auto label : {QFileDialog::LookIn, QFileDialog::FileName, QFileDialog::FileType})
    EXPECT_TRUE(HasChinese(dialog.labelText(label))) << dialog.labelText(label).toStdString();
  auto* buttons = dialog.findChild<QDialogButtonBox*>();
  // Asserted, not expected, because buttons is dereferenced next.
  ASSERT_NE(buttons, nullptr);
  for (QAbstractButton* button : buttons->buttons())
    EXPECT_TRUE(HasChinese(button->text())) << button->text().toStdString();
}

}  // namespace
