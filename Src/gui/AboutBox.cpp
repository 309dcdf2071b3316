/*
 * Builds the about dialog and installs the hook that shows it. CreateAboutBox lays out an emblem,
 * the name and version, two texts chosen by the system language and a link label. It then widens
 * the dialog to fit and returns it without a parent; InstallAboutBox's hook runs it modally and
 * then deletes it.
 */
#include "gui/AboutBox.h"

#include <QDesktopServices>
#include <QDialog>
#include <QGuiApplication>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QUrl>

#include "binding/FFBaseComponent.h"

namespace gui {
namespace {

struct MakerTexts {
  const char* product;
  const char* notice;
  const char* address;
};

// Neutral texts of this project, one variant for Chinese locales.
const MakerTexts ChineseTexts = {"媒体组件库", "本组件库为本项目的一部分。", "https://example.org/mediajoin"};
const MakerTexts OtherTexts = {"Media component library", "This library is part of the Media Join project.",
                               "https://example.org/mediajoin"};

// A link label: blue, red under the mouse, hand cursor; opens the address.
class LinkLabel : public QLabel {
 public:
  LinkLabel(const QString& address, QWidget* parent) : QLabel(address, parent)
  {
    setCursor(Qt::PointingHandCursor);
    SetColour(Qt::blue);
  }
  // Appended to the opened address as the percent-encoded from parameter.
  QString query;

 protected:
  void enterEvent(QEnterEvent*) override { SetColour(Qt::red); }
  void leaveEvent(QEvent*) override { SetColour(Qt::blue); }
  void mouseReleaseEvent(QMouseEvent*) override
  {
    // On any mouse release over the label, opens its text lower-cased, with query appended.
    QDesktopServices::openUrl(QUrl(text().toLower() + "?from=" + QUrl::toPercentEncoding(query)));
  }

 private:
  void SetColour(Qt::GlobalColor colour)
  {
    QPalette p = palette();
    p.setColor(QPalette::WindowText, colour);
    setPalette(p);
  }
};

// A 24x24 emblem drawn at run time: a green rounded square with a white play triangle.
QPixmap Emblem()
{
  QPixmap pixmap(24, 24);
  pixmap.fill(Qt::transparent);
  QPainter painter(&pixmap);
  painter.setRenderHint(QPainter::Antialiasing);
  painter.setBrush(QColor(74, 117, 30));
  painter.setPen(Qt::NoPen);
  painter.drawRoundedRect(1, 1, 22, 22, 5, 5);
  painter.setBrush(Qt::white);
  const QPointF play[3] = {{8, 6}, {18, 12}, {8, 18}};
  painter.drawPolygon(play, 3);
  return pixmap;
}

}  // namespace

QDialog* CreateAboutBox(const QString& name, const QString& version)
{
  // Chinese system locales get the Chinese texts; every other language gets the others.
  const MakerTexts& texts =
      QLocale::system().language() == QLocale::Chinese ? ChineseTexts : OtherTexts;
  // No parent: the caller owns the dialog and must delete it.
  auto* dialog = new QDialog(nullptr, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint);
  dialog->setObjectName("frmAbout");
  dialog->setWindowTitle("About " + name);
  int width = 291;
  dialog->resize(width, 160);

  auto* image = new QLabel(dialog);
  image->setGeometry(14, 16, 24, 24);
  image->setPixmap(Emblem());

  auto* label1 = new QLabel(version.isEmpty() ? name : name + " - Version " + version, dialog);
  label1->setObjectName("Label1");
  label1->move(56, 16);
  auto* label2 = new QLabel(QString::fromUtf8(texts.product), dialog);
  label2->setObjectName("Label2");
  label2->move(56, 41);
  auto* label3 = new QLabel(QString::fromUtf8(texts.notice), dialog);
  label3->setObjectName("Label3");
  label3->move(56, 67);
  auto* label4 = new LinkLabel(QString::fromUtf8(texts.address), dialog);
  label4->setObjectName("Label4");
  label4->move(56, 93);
  label4->query = dialog->windowTitle();
  // Sized to their text before their right edges are read below.
  for (QLabel* l : {label1, label2, label3, static_cast<QLabel*>(label4)})
    l->adjustSize();

  auto* ok = new QPushButton("&Close", dialog);
  ok->setObjectName("btnOK");
  QObject::connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  // Escape closes the dialog through accept, like the button.
  new QShortcut(QKeySequence(Qt::Key_Escape), dialog, [dialog] { dialog->accept(); });

  // The dialog widens past 291 only when label1's or label3's right edge plus a 10-pixel margin
  // needs it; label2 and the link are not measured.
  width = std::max(width, label1->geometry().right() + 10);
  width = std::max(width, label3->geometry().right() + 10);
  dialog->resize(width, 160);
  ok->adjustSize();
  // Centred horizontally, 10 pixels above the bottom of the fixed 160-pixel height.
  ok->move((width - ok->width()) / 2, 160 - ok->height() - 10);
  // Centred on the primary screen when there is one; otherwise it stays where Qt places it.
  if (QScreen* screen = QGuiApplication::primaryScreen())
    dialog->move(screen->geometry().center() - dialog->rect().center());
  return dialog;
}

void InstallAboutBox()
{
  SetAboutHook([](const std::string& name, const std::string& version) {
    QDialog* dialog = CreateAboutBox(QString::fromStdString(name), QString::fromStdString(version));
    dialog->exec();
    delete dialog;
  });
}

}  // namespace gui
