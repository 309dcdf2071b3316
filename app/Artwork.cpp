/*
 * Paints the window's artwork with QPainter from fixed colours. PaintFrame fills a client
 * rectangle with the background, gradient bands and borders. ButtonFace, ExitFace and Watermark
 * each paint a fresh transparent picture and return it. ButtonFace draws a rounded plate and hands
 * a 30-unit square at its centre to DrawGlyph, which scales every shape from that square. No state
 * is shared between calls.
 */
#include "Artwork.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPolygonF>

namespace artwork {
namespace {

const QColor Leaf(74, 117, 30);       // the progress colour
const QColor LeafDark(40, 66, 16);
const QColor Body(44, 50, 56);
const QColor BandUnder(56, 64, 72);
const QColor Edge(28, 32, 36);

// s is half the box width, so each glyph stays inside the box: Add's frame is 2s by 1.5s, and
// Clear's cross and Stop's square reach 0.7s from the centre. The pen and brush set first serve
// the filled faces; Add and Clear replace them with stroked pens.
void DrawGlyph(QPainter& p, TFace face, const QRectF& box, const QColor& ink)
{
  p.setPen(Qt::NoPen);
  p.setBrush(ink);
  const QPointF c = box.center();
  const qreal s = box.width() / 2;
  switch (face) {
    case TFace::Add: {
      // A film frame with a plus.
      QPen pen(ink, 3);
      p.setPen(pen);
      p.setBrush(Qt::NoBrush);
      p.drawRoundedRect(QRectF(c.x() - s, c.y() - s * 0.75, 2 * s, 1.5 * s), 3, 3);
      p.setPen(QPen(ink, 4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(c.x() - s * 0.45, c.y()), QPointF(c.x() + s * 0.45, c.y()));
      p.drawLine(QPointF(c.x(), c.y() - s * 0.45), QPointF(c.x(), c.y() + s * 0.45));
      break;
    }
    case TFace::Clear: {
      p.setPen(QPen(ink, 4, Qt::SolidLine, Qt::RoundCap));
      p.drawLine(QPointF(c.x() - s * 0.7, c.y() - s * 0.7), QPointF(c.x() + s * 0.7, c.y() + s * 0.7));
      p.drawLine(QPointF(c.x() + s * 0.7, c.y() - s * 0.7), QPointF(c.x() - s * 0.7, c.y() + s * 0.7));
      break;
    }
    case TFace::Start: {
      QPolygonF tri;
      tri << QPointF(c.x() - s * 0.6, c.y() - s * 0.8) << QPointF(c.x() + s * 0.8, c.y())
          << QPointF(c.x() - s * 0.6, c.y() + s * 0.8);
      p.drawPolygon(tri);
      break;
    }
    // The bars are 0.45s wide and run from -0.65s to -0.2s and from 0.2s to 0.65s, leaving a 0.4s
    // gap around the centre.
    case TFace::Pause:
      p.drawRect(QRectF(c.x() - s * 0.65, c.y() - s * 0.75, s * 0.45, s * 1.5));
      p.drawRect(QRectF(c.x() + s * 0.2, c.y() - s * 0.75, s * 0.45, s * 1.5));
      break;
    case TFace::Stop:
      p.drawRect(QRectF(c.x() - s * 0.7, c.y() - s * 0.7, s * 1.4, s * 1.4));
      break;
  }
}

}  // namespace

void PaintFrame(QPainter& p, const QRect& r)
{
  p.fillRect(r, Body);

  QLinearGradient title(0, 0, 0, TitleBandHeight);
  title.setColorAt(0, Leaf);
  title.setColorAt(1, LeafDark);
  p.fillRect(QRect(r.left(), r.top(), r.width(), TitleBandHeight), title);

  QLinearGradient under(0, TitleBandHeight, 0, 2 * TitleBandHeight);
  under.setColorAt(0, BandUnder);
  under.setColorAt(1, Body);
  p.fillRect(QRect(r.left(), r.top() + TitleBandHeight, r.width(), TitleBandHeight), under);

  // QRect::right() is left + width - 1, hence the + 1. With left 0 and width 400, the right border
  // covers x 383 to 399, which is exactly SideBorderWidth pixels. The bottom band, drawn after the
  // borders, covers their lower ends.
  p.fillRect(QRect(r.left(), r.top() + TitleBandHeight, SideBorderWidth, r.height() - TitleBandHeight),
             Edge);
  p.fillRect(QRect(r.right() - SideBorderWidth + 1, r.top() + TitleBandHeight, SideBorderWidth,
                   r.height() - TitleBandHeight),
             Edge);

  const QRect bottom(r.left(), r.bottom() - BottomBandHeight + 1, r.width(), BottomBandHeight);
  QLinearGradient foot(0, bottom.top(), 0, bottom.bottom());
  foot.setColorAt(0, LeafDark);
  foot.setColorAt(1, Edge);
  p.fillRect(bottom, foot);
  p.setPen(Leaf);
  p.drawLine(bottom.topLeft(), bottom.topRight());

  // A thin light line under the title band.
  p.setPen(QColor(255, 255, 255, 60));
  p.drawLine(r.left(), r.top() + TitleBandHeight, r.right(), r.top() + TitleBandHeight);
}

QPixmap ButtonFace(TFace face, bool active)
{
  QPixmap pixmap(FaceWidth, FaceHeight);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);

  // On the 80 x 75 face the plate is 68 x 61, which leaves 12 pixels free below it. Its centre
  // (40, 32.5) puts the glyph box at (25, 17.5), so DrawGlyph's s is 15.
  const QRectF plate(6, 2, FaceWidth - 12, FaceHeight - 14);
  QLinearGradient fill(plate.topLeft(), plate.bottomLeft());
  if (active) {
    fill.setColorAt(0, Leaf.lighter(140));
    fill.setColorAt(1, LeafDark);
  } else {
    fill.setColorAt(0, QColor(120, 126, 132));
    fill.setColorAt(1, QColor(70, 76, 82));
  }
  p.setPen(QPen(active ? Leaf.lighter(170) : QColor(140, 146, 152), 1.5));
  p.setBrush(fill);
  p.drawRoundedRect(plate, 10, 10);

  const QColor ink = active ? QColor(255, 255, 255) : QColor(176, 180, 184);
  const qreal glyph = 30;
  DrawGlyph(p, face, QRectF(plate.center().x() - glyph / 2, plate.center().y() - glyph / 2, glyph, glyph),
            ink);
  return pixmap;
}

QPixmap ExitFace()
{
  // The 31-unit circle sits 2 units in from each edge. The cross runs from 11.5 to 23.5 on both
  // axes, so it is centred at 17.5, as the circle is.
  QPixmap pixmap(35, 35);
  pixmap.fill(Qt::transparent);
  QPainter p(&pixmap);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(255, 255, 255, 200), 1.5));
  p.setBrush(QColor(150, 40, 30));
  p.drawEllipse(QRectF(2, 2, 31, 31));
  p.setPen(QPen(Qt::white, 3, Qt::SolidLine, Qt::RoundCap));
  p.drawLine(QPointF(11.5, 11.5), QPointF(23.5, 23.5));
  p.drawLine(QPointF(23.5, 11.5), QPointF(11.5, 23.5));
  return pixmap;
}

QImage Watermark()
{
  // ARGB32 keeps the alpha of the transparent fill and of the translucent brushes.
  QImage image(64, 40, QImage::Format_ARGB32);
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  // Two overlapping film frames: two clips made one.
  p.setPen(QPen(QColor(255, 255, 255, 220), 2));
  p.setBrush(QColor(74, 117, 30, 170));
  p.drawRoundedRect(QRectF(3, 3, 34, 24), 4, 4);
  p.setBrush(QColor(255, 255, 255, 90));
  // The second frame is offset by (22, 10) and overlaps the first between x 25 and 37. The play
  // triangle, from x 37 to 49, lies inside it, just past the first frame's edge.
  p.drawRoundedRect(QRectF(25, 13, 34, 24), 4, 4);
  p.setPen(Qt::NoPen);
  p.setBrush(QColor(255, 255, 255, 230));
  QPolygonF play;
  play << QPointF(37, 19) << QPointF(49, 25) << QPointF(37, 31);
  p.drawPolygon(play);
  return image;
}

}  // namespace artwork
