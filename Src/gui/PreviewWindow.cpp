/*
 * Gives the engine's previewer real Qt windows. InstallPreviewWindows hands it a process-wide
 * factory that builds a QtPreviewWindow per request, and RemovePreviewWindows takes it back. Each
 * window owns a PreviewWidget. Show sizes and centres it, SetCaption titles it, and Paint wraps
 * the bitmap's memory in a QImage, copies it into the widget and repaints at once. Closed reports
 * whether the user closed it. 8-bit bitmaps are drawn through a fixed 256-entry colour table that
 * follows their packed bit layout.
 */
#include "gui/PreviewWindow.h"

#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <vector>

#include "picture/Bitmap.h"

namespace gui {
namespace {

// The 8-bit bitmaps pack red in bits 0-2, green 3-5 and blue 6-7.
const QList<QRgb>& Rgb332Table()
{
  // Built once on first use. Each index is split into its 3-bit red, 3-bit green and 2-bit blue
  // fields, each scaled to 0-255; e.g. index 255 gives 7, 7, 3, which is white, and index 5 gives
  // red 5 * 255 / 7 = 182.
  static const QList<QRgb> table = [] {
    QList<QRgb> t;
    for (int i = 0; i < 256; ++i) {
      const int r = i & 7, g = (i >> 3) & 7, b = (i >> 6) & 3;
      t.push_back(qRgb(r * 255 / 7, g * 255 / 7, b * 255 / 3));
    }
    return t;
  }();
  return table;
}

// Wraps the bitmap's memory without copying.
QImage WrapBitmap(const Bitmap& bitmap)
{
  // Maps each bitmap format to the QImage format with the same memory layout; pf32bit and any
  // other value are read as RGB32.
  QImage::Format format;
  switch (bitmap.PixelFormat()) {
    case pf8bit: format = QImage::Format_Indexed8; break;
    case pf15bit: format = QImage::Format_RGB555; break;
    case pf16bit: format = QImage::Format_RGB16; break;
    case pf24bit: format = QImage::Format_BGR888; break;
    default: format = QImage::Format_RGB32; break;
  }
  // The image shares the bitmap's memory and stride, so it is valid only while the bitmap keeps
  // that memory; a change of size or format reallocates it.
  QImage image(bitmap.Bits(), bitmap.Width(), bitmap.Height(), bitmap.BytesPerLine(), format);
  // An indexed image needs a colour table before it can be drawn.
  if (format == QImage::Format_Indexed8)
    image.setColorTable(Rgb332Table());
  return image;
}

class PreviewWidget : public QWidget {
 public:
  // A parentless tool window that stays above other windows and offers only a close button.
  PreviewWidget() : QWidget(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint | Qt::WindowCloseButtonHint)
  {
    setObjectName("PreviewWindow");
    // paintEvent fills the whole rectangle itself, so Qt need not clear the background first.
    setAttribute(Qt::WA_OpaquePaintEvent);
  }
  // closed is set by closeEvent and read through Closed; picture is drawn at the top-left, with
  // black around it when it is smaller than the widget.
  bool closed = false;
  QImage picture;

 protected:
  void paintEvent(QPaintEvent*) override
  {
    QPainter painter(this);
    painter.fillRect(rect(), Qt::black);
    painter.drawImage(0, 0, picture);
  }
  void closeEvent(QCloseEvent* e) override
  {
    closed = true;
    e->accept();
  }
  // Pressing anywhere on the picture drags the window.
  void mousePressEvent(QMouseEvent* e) override
  {
    if (e->button() != Qt::LeftButton)
      return QWidget::mousePressEvent(e);
    // The window system's own move is preferred; without a native window, or when it refuses, the
    // window is moved by hand from the offset between the cursor and the frame's corner.
    if (windowHandle() && windowHandle()->startSystemMove())
      return;
    dragOffset_ = e->globalPosition().toPoint() - frameGeometry().topLeft();
    dragging_ = true;
  }
  void mouseMoveEvent(QMouseEvent* e) override
  {
    if (dragging_)
      move(e->globalPosition().toPoint() - dragOffset_);
  }
  void mouseReleaseEvent(QMouseEvent*) override { dragging_ = false; }

 private:
  QPoint dragOffset_;
  bool dragging_ = false;
};

class QtPreviewWindow : public TPreviewWindow {
 public:
  void Show(int width, int height) override
  {
    // A fixed size keeps the user from resizing; zero or negative sizes become 1 pixel.
    widget_.setFixedSize(std::max(width, 1), std::max(height, 1));
    // Centres on the primary screen; without one the window keeps Qt's default position.
    if (QScreen* screen = QGuiApplication::primaryScreen())
      widget_.move(screen->geometry().center() - widget_.rect().center());
    widget_.show();
  }
  void SetCaption(const std::string& caption) override
  {
    widget_.setWindowTitle(QString::fromStdString(caption));
  }
  void Paint(const Bitmap& bitmap) override
  {
    widget_.picture = WrapBitmap(bitmap).copy();  // the bitmap changes after we return
    // repaint paints synchronously rather than queuing an update, so each frame is on screen
    // before Paint returns.
    widget_.repaint();
  }
  bool Closed() const override { return widget_.closed; }

 private:
  PreviewWidget widget_;
};

class QtPreviewFactory : public TPreviewWindowFactory {
 public:
  std::unique_ptr<TPreviewWindow> CreatePreviewWindow() override
  {
    return std::make_unique<QtPreviewWindow>();
  }
};

// Its address is what Install passes, so it lives as long as the process.
QtPreviewFactory factory;

}  // namespace

void InstallPreviewWindows()
{
  SetPreviewWindowFactory(&factory);
}

void RemovePreviewWindows()
{
  SetPreviewWindowFactory(nullptr);
}

}  // namespace gui
