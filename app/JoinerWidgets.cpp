/*
 * Implements the window's own controls. The picture button and the click label emit clicked only
 * on a left release inside them, and they accept presses so the borderless window does not take
 * them as a move. The pick box drops the activated signals that come from typing and reports the
 * rest as picked. The file list runs its own drag with an empty payload, accepts it back only from
 * itself onto a row, and leaves the swap to whoever hears dropped. The rest are a path-aware text
 * fitter for the status line, a row swap, and a digits-only key filter.
 */
#include "JoinerWidgets.h"

#include <QApplication>
#include <QDrag>
#include <QDragEnterEvent>
#include <QHeaderView>
#include <QKeyEvent>
#include <QMimeData>
#include <QPainter>
#include <QScopedValueRollback>
#include <QScrollBar>
#include <QStyledItemDelegate>

namespace {

// The drag carries no data: this format, together with the source check, only marks the drag as
// one of this list's own.
const char* const RowMime = "application/x-mediajoin-row";

// Draws the grid between the list's cells, below the text's descenders and
// underscores.
class TGridDelegate : public QStyledItemDelegate {
 public:
  using QStyledItemDelegate::QStyledItemDelegate;
  QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override
  {
    // The 4 extra pixels of height keep the grid line below descenders and underscores.
    return QStyledItemDelegate::sizeHint(option, index) + QSize(0, 4);
  }
  void paint(QPainter* painter, const QStyleOptionViewItem& option,
             const QModelIndex& index) const override
  {
    QStyledItemDelegate::paint(painter, option, index);
    painter->save();
    painter->setPen(QColor(192, 208, 192));
    const QRect r = option.rect;
    // Only the bottom and right edges are drawn; the neighbouring cells' lines close each cell's
    // top and left.
    painter->drawLine(r.bottomLeft(), r.bottomRight());
    painter->drawLine(r.topRight(), r.bottomRight());
    painter->restore();
  }
};

}  // namespace

TPictureButton::TPictureButton(QWidget* parent) : QWidget(parent) {}

void TPictureButton::setPixmap(const QPixmap& pixmap)
{
  pixmap_ = pixmap;
  update();
}

void TPictureButton::paintEvent(QPaintEvent*)
{
  QPainter p(this);
  p.drawPixmap(0, 0, pixmap_);
}

void TPictureButton::mousePressEvent(QMouseEvent* event)
{
  // A release counts as a click only after a left press on this button, so a press that began
  // elsewhere does nothing.
  pressed_ = event->button() == Qt::LeftButton;
  event->accept();  // a picture is not a handle for moving the window
}

void TPictureButton::mouseReleaseEvent(QMouseEvent* event)
{
  // Dragging off the picture before letting go cancels the click.
  const bool click = pressed_ && event->button() == Qt::LeftButton &&
                     rect().contains(event->position().toPoint());
  pressed_ = false;
  event->accept();
  if (click)
    emit clicked();
}

void TClickLabel::mousePressEvent(QMouseEvent* event)
{
  event->accept();
}

void TClickLabel::mouseReleaseEvent(QMouseEvent* event)
{
  event->accept();
  if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
    emit clicked();
}

void TClickLabel::enterEvent(QEnterEvent* event)
{
  QLabel::enterEvent(event);
  emit hovered(true);
}

void TClickLabel::leaveEvent(QEvent* event)
{
  QLabel::leaveEvent(event);
  emit hovered(false);
}

TPickBox::TPickBox(QWidget* parent) : QComboBox(parent)
{
  // activated also fires when typed text matching an entry is confirmed; typing_ is set around
  // exactly those paths, so they do not emit picked.
  connect(this, &QComboBox::activated, this, [this](int index) {
    if (!typing_)
      emit picked(index);
  });
}

void TPickBox::showPopup()
{
  QAbstractItemView* list = view();
  // The popup is at least as wide as the box, or wider: the longest entry plus both frame edges
  // plus the scroll bar.
  const int frame = 2 * list->frameWidth();
  const int scrollBar = list->verticalScrollBar()->sizeHint().width();
  list->setMinimumWidth(std::max(width(), list->sizeHintForColumn(0) + frame + scrollBar));
  QComboBox::showPopup();
}

void TPickBox::keyPressEvent(QKeyEvent* event)
{
  // The arrow keys step through the list; every other key edits the text.
  const int key = event->key();
  const bool step = key == Qt::Key_Up || key == Qt::Key_Down || key == Qt::Key_PageUp ||
                    key == Qt::Key_PageDown;
  // typing_ holds only during the base call and is restored afterwards. Enter's activation is
  // therefore dropped, while arrow and page keys emit picked; wheel events never set it.
  const QScopedValueRollback typing(typing_, !step);
  QComboBox::keyPressEvent(event);
}

void TPickBox::focusOutEvent(QFocusEvent* event)
{
  // Losing focus can activate a matching typed text, so that activation is marked as typing too.
  const QScopedValueRollback typing(typing_, true);
  QComboBox::focusOutEvent(event);
}

TFileListView::TFileListView(QWidget* parent) : QTreeWidget(parent)
{
  setRootIsDecorated(false);
  setItemsExpandable(false);
  setUniformRowHeights(true);
  setSelectionBehavior(QAbstractItemView::SelectRows);
  setSelectionMode(QAbstractItemView::SingleSelection);
  setAllColumnsShowFocus(true);
  setItemDelegate(new TGridDelegate(this));
  // Our own drag: rows swap, they are never moved or copied.
  setDragEnabled(false);
  setAcceptDrops(true);
  viewport()->setAcceptDrops(true);
  setDropIndicatorShown(false);
  setDragDropMode(QAbstractItemView::DropOnly);
}

void TFileListView::mousePressEvent(QMouseEvent* event)
{
  // The base call runs first so the pressed row is already current when a drag starts and
  // dragStarted's listener reads it.
  QTreeWidget::mousePressEvent(event);
  armed_ = !locked_ && event->button() == Qt::LeftButton && itemAt(event->position().toPoint()) != nullptr;
  pressPos_ = event->position().toPoint();
}

void TFileListView::mouseMoveEvent(QMouseEvent* event)
{
  // Until the pointer has moved startDragDistance (Manhattan length) from the press, moves keep
  // their normal selection behaviour.
  if (!armed_ || !(event->buttons() & Qt::LeftButton) ||
      (event->position().toPoint() - pressPos_).manhattanLength() < QApplication::startDragDistance()) {
    QTreeWidget::mouseMoveEvent(event);
    return;
  }
  // Disarming means one press starts at most one drag. dragStarted fires before exec, because exec
  // blocks until the drop, and dropEvent runs inside it.
  armed_ = false;
  emit dragStarted();
  auto* drag = new QDrag(this);
  auto* mime = new QMimeData;
  mime->setData(RowMime, QByteArray());
  drag->setMimeData(mime);
  drag->exec(Qt::MoveAction);
}

void TFileListView::mouseDoubleClickEvent(QMouseEvent* event)
{
  QTreeWidget::mouseDoubleClickEvent(event);
  if (!locked_)
    emit doubleClicked();
}

void TFileListView::dragEnterEvent(QDragEnterEvent* event)
{
  // Drops from outside the list, files included, are refused.
  if (event->source() == this && event->mimeData()->hasFormat(RowMime))
    event->acceptProposedAction();
  else
    event->ignore();
}

void TFileListView::dragMoveEvent(QDragMoveEvent* event)
{
  // Only a row takes the drop.
  if (event->source() == this && itemAt(event->position().toPoint()))
    event->acceptProposedAction();
  else
    event->ignore();
}

void TFileListView::dropEvent(QDropEvent* event)
{
  QTreeWidgetItem* target = itemAt(event->position().toPoint());
  // A drop on empty space below the rows changes nothing.
  if (event->source() != this || !target) {
    event->ignore();
    return;
  }
  event->acceptProposedAction();
  emit dropped(target);
}

QString FitStatus(const QFontMetrics& metrics, int width, const QString& lead, const QString& path)
{
  const QString whole = lead + path;
  if (metrics.horizontalAdvance(whole) <= width)
    return whole;
  if (path.isEmpty())
    return metrics.elidedText(lead, Qt::ElideRight, width);
  // With no '/' in the path, slash is -1: the folder is empty and the name is the whole path. For
  // "/v/a+b (2).3GP", slash is 2, giving folder "/v/" and name "a+b (2).3GP".
  const qsizetype slash = path.lastIndexOf('/');
  const QString folder = path.left(slash + 1);
  const QString name = path.mid(slash + 1);
  const QString gone = QStringLiteral("\u2026/");
  const int folderRoom = width - metrics.horizontalAdvance(lead + name);
  // The folder is middle-elided only when there is a folder and the room left after lead and name
  // fits at least "…/". Otherwise the folder becomes "…/" and the name itself is middle-elided.
  if (!folder.isEmpty() && folderRoom >= metrics.horizontalAdvance(gone))
    return lead + metrics.elidedText(folder, Qt::ElideMiddle, folderRoom) + name;
  const QString head = folder.isEmpty() ? lead : lead + gone;
  return head + metrics.elidedText(name, Qt::ElideMiddle, width - metrics.horizontalAdvance(head));
}

void TStatusLabel::ShowStatus(const QString& lead, const QString& path)
{
  lead_ = lead;
  path_ = path;
  setToolTip(path);
  Fit();
}

void TStatusLabel::resizeEvent(QResizeEvent* event)
{
  QLabel::resizeEvent(event);
  Fit();
}

void TStatusLabel::Fit()
{
  // The width is contentsRect's, so margins and indent are left out.
  const QString shown = FitStatus(fontMetrics(), contentsRect().width(), lead_, path_);
  setText(shown);
  // A shortened text without a path is whole in its tooltip.
  if (path_.isEmpty())
    setToolTip(shown == lead_ ? QString() : lead_);
}

void SwapRows(QTreeWidgetItem* a, QTreeWidgetItem* b)
{
  if (!a || !b || a == b)
    return;
  // Using the larger column count lets a row with fewer columns take the other's extra texts,
  // handing back empty ones.
  const int columns = std::max(a->columnCount(), b->columnCount());
  for (int c = 0; c < columns; ++c) {
    const QString t = a->text(c);
    a->setText(c, b->text(c));
    b->setText(c, t);
  }
}

void NumericKeyFilter(QChar& key)
{
  const char16_t c = key.unicode();
  if (c == u'\b' || c == u'.' || (c >= u'0' && c <= u'9'))
    return;
  // The null character is how callers learn that the key was rejected.
  key = QChar(0);
}

bool TNumericKeyFilter::eventFilter(QObject* watched, QEvent* event)
{
  if (event->type() != QEvent::KeyPress)
    return QObject::eventFilter(watched, event);
  auto* key = static_cast<QKeyEvent*>(event);
  // Shortcuts and keys without a character (arrows, Delete, Tab) pass.
  if (key->modifiers() & (Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier))
    return false;
  const QString text = key->text();
  for (QChar c : text) {
    // Control characters other than Backspace (Enter, Tab, Escape) pass unfiltered.
    if (c.unicode() < 0x20 && c != QChar(u'\b'))
      return false;
    QChar filtered = c;
    NumericKeyFilter(filtered);
    if (filtered.isNull())
      return true;  // not entered
  }
  return false;
}
