// Every text the window shows can be read: each character has a glyph in the
// font Qt draws it with, fallback fonts included. The texts are gathered from
// the window as a user meets it (set-up, adding, a run that finishes, one that
// is stopped, one that fails) and from every message box it showed meanwhile.
#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QComboBox>
#include <QGlyphRun>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QTextLayout>
#include <QToolTip>
#include <QTreeWidget>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "Dialogs.h"
#include "JoinerTestKit.h"

namespace {

using joiner_test::Settle;
using joiner_test::TTestDialogs;
using joiner_test::TTestEngine;
using testing_support::MakeMedia;
using testing_support::Quote;
using testing_support::TempDir;

// The characters of text that are drawn as no glyph (glyph 0, the empty box)
// in font, after Qt has tried the font's fallbacks for each of them.
QString MissingGlyphs(const QString& text, const QFont& font)
{
  QString missing;
  for (const QString& line : text.split('\n')) {
    QTextLayout layout(line, font);
    layout.beginLayout();
    while (layout.createLine().isValid()) {
    }
    layout.endLayout();
    for (qsizetype i = 0; i < line.size();) {
      const int length = line.at(i).isHighSurrogate() && i + 1 < line.size() ? 2 : 1;
      bool drawn = true;
      for (const QGlyphRun& run : layout.glyphRuns(int(i), length))
        for (quint32 glyph : run.glyphIndexes())
          drawn = drawn && glyph != 0;
      if (!drawn && !missing.contains(line.mid(i, length)))
        missing += line.mid(i, length);
      i += length;
    }
  }
  return missing;
}

bool HasHan(const QString& text)
{
  for (QChar c : text)
    if (c.script() == QChar::Script_Han)
      return true;
  return false;
}

struct TShownText {
  std::string where;
  QString text;
  QFont font;
};

std::string Describe(const QWidget* w)
{
  std::string name = w->objectName().toStdString();
  if (name.empty() && w->parentWidget())
    name = w->parentWidget()->objectName().toStdString() + "/" + w->metaObject()->className();
  return name;
}

// The texts of root and of its children that are shown, each with the font it
// is drawn in: labels, buttons, edit boxes, every entry of a drop-down, list
// heads and rows, and tooltips.
void CollectShown(QWidget* root, const std::string& when, std::vector<TShownText>& out)
{
  auto add = [&](const QWidget* w, const char* what, const QString& text, const QFont& font) {
    if (!text.trimmed().isEmpty())
      out.push_back({when + ", " + Describe(w) + " " + what, text, font});
  };
  for (QWidget* w : root->findChildren<QWidget*>()) {
    if (!w->isVisibleTo(root))
      continue;
    add(w, "tooltip", w->toolTip(), QToolTip::font());
    if (auto* label = qobject_cast<QLabel*>(w)) {
      add(w, "text", label->text(), label->font());
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
      add(w, "text", button->text(), button->font());
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      add(w, "text", edit->text(), edit->font());
    } else if (auto* box = qobject_cast<QComboBox*>(w)) {
      for (int i = 0; i < box->count(); ++i)
        add(w, "entry", box->itemText(i), box->view()->font());
    } else if (auto* list = qobject_cast<QTreeWidget*>(w)) {
      for (int c = 0; c < list->columnCount(); ++c) {
        add(w, "column head", list->headerItem()->text(c), list->header()->font());
        for (int r = 0; r < list->topLevelItemCount(); ++r)
          add(w, "row", list->topLevelItem(r)->text(c), list->font());
      }
    }
  }
}

// What a message box shows: its texts, its button and its caption.
void CollectMessage(QWidget* window, const joiner_test::TShownMessage& m, std::vector<TShownText>& out)
{
  std::unique_ptr<QMessageBox> box = CreateMessageBox(window, m.Text, m.Caption, m.Icon);
  const std::string when = "message \"" + m.Text.left(12).toStdString() + "\"";
  CollectShown(box.get(), when, out);
  out.push_back({when + " caption", m.Caption, box->font()});
}

class WindowGlyphs : public testing::Test {
 protected:
  static void SetUpTestSuite()
  {
    joiner_test::TestApp();
    media_ = new TempDir;
    MakeMedia("-f lavfi -i testsrc=size=64x48:rate=10:duration=0.2", media_->File("a.mp4"));
    MakeMedia("-f lavfi -i testsrc=size=64x48:rate=10:duration=0.2", media_->File("b.mp4"));
    std::ofstream(media_->File("broken.mp4")) << "not a media file";
  }
  static void TearDownTestSuite()
  {
    delete media_;
    media_ = nullptr;
  }
  static QString Media(const char* name) { return QString::fromStdString(media_->File(name)); }

  static TempDir* media_;
};

TempDir* WindowGlyphs::media_ = nullptr;

TEST_F(WindowGlyphs, EveryTextTheWindowShowsHasAGlyph)
{
  TempDir out;
  TTestEngine engine;
  TTestDialogs dialogs;
  TJoinerPlaces places;
  places.LibraryFolder = "/nowhere/zaroz";
  places.OutputFolder = out.Path() + "/我的合并视频";
  places.ProgramFolder = out.Path();
  TfrmJoiner window(engine, dialogs, places);
  window.show();
  std::vector<TShownText> shown;
  auto add = [&](const QStringList& files) {
    dialogs.OpenAnswer = files;
    window.btnOpenClick();
    EXPECT_TRUE(Settle(window));
  };
  auto start = [&] {
    window.btnStartClick();
    EXPECT_TRUE(Settle(window));
  };

  CollectShown(&window, "after the set-up", shown);
  add({Media("a.mp4"), Media("broken.mp4"), Media("b.mp4")});
  CollectShown(&window, "after adding", shown);

  // Starts that are refused.
  auto* rate = window.findChild<QLineEdit*>("Edit2");
  rate->setText("0");
  start();
  CollectShown(&window, "after a refused rate", shown);
  rate->setText("30");
  auto* folder = window.findChild<QLineEdit*>("Edit1");
  const QString folderText = folder->text();
  folder->setText(" ");
  start();
  folder->setText(folderText);

  // A run that finishes, with a pick that comes while it runs.
  start();
  CollectShown(&window, "while joining", shown);
  engine.Report(0, 420000, 1000000);
  window.cboFrameSizeClick();
  EXPECT_TRUE(Settle(window));
  window.btnPauseClick();
  CollectShown(&window, "while paused", shown);
  start();
  engine.End(true, false, "");
  CollectShown(&window, "after a finished join", shown);

  // A run that is stopped, and one that fails.
  window.btnResetClick();
  add({Media("a.mp4"), Media("b.mp4")});
  start();
  window.btnStopClick();
  CollectShown(&window, "after a stop", shown);
  add({Media("a.mp4"), Media("b.mp4")});
  start();
  engine.End(false, true, "无法写入文件");
  CollectShown(&window, "after a failed join", shown);
  window.Label14Click();

  ASSERT_GE(dialogs.Messages.size(), 6u);
  for (const joiner_test::TShownMessage& m : dialogs.Messages)
    CollectMessage(&window, m, shown);

  int han = 0;
  for (const TShownText& t : shown) {
    han += HasHan(t.text) ? 1 : 0;
    const QString missing = MissingGlyphs(t.text, t.font);
    EXPECT_TRUE(missing.isEmpty()) << t.where << " in \"" << t.font.family().toStdString()
                                   << "\": no glyph for \"" << missing.toStdString() << "\" of \""
                                   << t.text.toStdString() << "\"";
  }
  // The check saw the window's Chinese texts: captions, heads, entries, boxes.
  EXPECT_GT(han, 60);
}

// The check itself: on a machine whose fonts are DejaVu's alone (what a stock
// Debian has), the window's Chinese texts have no glyphs, and the test above
// says so. It runs in a process of its own, with a font configuration that
// names only that folder.
TEST_F(WindowGlyphs, OnADejaVuOnlyMachineTheCheckFails)
{
  TempDir dir;
  const std::string config = dir.File("fonts.conf");
  std::ofstream(config) << "<?xml version=\"1.0\"?>\n"
                           "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                           "<fontconfig>\n"
                           "  <dir>/usr/share/fonts/truetype/dejavu</dir>\n"
                           "  <cachedir>"
                        << dir.File("cache") << "</cachedir>\n</fontconfig>\n";
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const testing_support::CommandResult r =
      testing_support::Run("FONTCONFIG_FILE=" + Quote(config) + " " + Quote(self) +
          " --gtest_filter=WindowGlyphs.EveryTextTheWindowShowsHasAGlyph 2>&1");
  EXPECT_NE(r.exitCode, 0) << r.output;
  EXPECT_NE(r.output.find("no glyph for \"添加视"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ListView1 column head"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("ComboBox3 entry"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("message"), std::string::npos) << r.output;
}

}  // namespace
