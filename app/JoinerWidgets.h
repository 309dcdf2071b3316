// The window's own kinds of control: picture buttons, clickable labels, the
// drop-downs that report picks from their list, the file list that swaps
// rows by dragging, and the frame-rate box's key filter.
#pragma once

#include <QComboBox>
#include <QLabel>
#include <QObject>
#include <QPixmap>
#include <QTreeWidget>
#include <QWidget>

// A picture that acts as a button when something listens to clicked().
class TPictureButton : public QWidget {
  Q_OBJECT
 public:
  explicit TPictureButton(QWidget* parent = nullptr);
  void setPixmap(const QPixmap& pixmap);
  const QPixmap& pixmap() const { return pixmap_; }

 signals:
  void clicked();

 protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;

 private:
  QPixmap pixmap_;
  bool pressed_ = false;
};

// A label with click and hover signals; presses on it do not move the window.
class TClickLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;

 signals:
  void clicked();
  void hovered(bool inside);

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void enterEvent(QEnterEvent* event) override;
  void leaveEvent(QEvent* event) override;
};

// An editable drop-down that tells a pick from its list (in the popup, with
// the arrow keys or the wheel) from typing: Qt also activates an entry when
// typed text matching it is confirmed by Enter or by the box losing focus,
// and that is no pick. Its popup is wide enough for its longest entry.
class TPickBox : public QComboBox {
  Q_OBJECT
 public:
  explicit TPickBox(QWidget* parent = nullptr);
  void showPopup() override;

 signals:
  void picked(int index);

 protected:
  void keyPressEvent(QKeyEvent* event) override;
  void focusOutEvent(QFocusEvent* event) override;

 private:
  bool typing_ = false;
};

// The file list: a left-button drag from one row onto another reports the
// drop; a double click anywhere reports itself.
class TFileListView : public QTreeWidget {
  Q_OBJECT
 public:
  explicit TFileListView(QWidget* parent = nullptr);
  // Locked rows are not dragged and a double click asks nothing of them;
  // the list still scrolls and selects, so it can be read.
  void SetRowsLocked(bool locked) { locked_ = locked; }
  bool RowsLocked() const { return locked_; }

 signals:
  void dragStarted();
  void dropped(QTreeWidgetItem* target);
  void doubleClicked();

 protected:
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseDoubleClickEvent(QMouseEvent* event) override;
  void dragEnterEvent(QDragEnterEvent* event) override;
  void dragMoveEvent(QDragMoveEvent* event) override;
  void dropEvent(QDropEvent* event) override;

 private:
  QPoint pressPos_;
  bool armed_ = false;  // left button went down on a row
  bool locked_ = false;
};

// A status line of one row: a text that does not fit gives way at its end,
// a path after the lead text in its folder's middle first and then in the
// file name's middle, so the name's end (" (2).3GP") stays in view; the
// whole text is the tooltip.
class TStatusLabel : public QLabel {
  Q_OBJECT
 public:
  using QLabel::QLabel;
  void ShowStatus(const QString& lead, const QString& path = QString());
  const QString& Lead() const { return lead_; }
  const QString& Path() const { return path_; }

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  void Fit();
  QString lead_, path_;
};

// lead + path within width pixels of the font, shortened as TStatusLabel does.
QString FitStatus(const QFontMetrics& metrics, int width, const QString& lead, const QString& path);

// Swaps the caption and column texts of two rows.
void SwapRows(QTreeWidgetItem* a, QTreeWidgetItem* b);

// Lets only Backspace, "." and the digits through; any other character
// becomes the null character.
void NumericKeyFilter(QChar& key);

// Applies NumericKeyFilter to the key presses of the line edit it watches.
class TNumericKeyFilter : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};
