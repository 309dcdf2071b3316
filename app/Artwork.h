// The window's pictures, drawn by our own code: the frame (title band,
// borders, background), the button faces and the corner logo.
#pragma once

#include <QImage>
#include <QPixmap>

class QPainter;
class QRect;

namespace artwork {

enum class TFace { Add, Clear, Start, Pause, Stop };

constexpr int FaceWidth = 80;
constexpr int FaceHeight = 75;
constexpr int TitleBandHeight = 47;
constexpr int SideBorderWidth = 17;
constexpr int BottomBandHeight = 22;

// Background, title band, the band under it, side borders and bottom band.
void PaintFrame(QPainter& painter, const QRect& client);
// A picture button's face, 80 x 75; inactive faces are greyed.
QPixmap ButtonFace(TFace face, bool active);
// The exit picture, 35 x 35.
QPixmap ExitFace();
// The corner logo laid over joined videos (watermark.png); needs no
// application object.
QImage Watermark();

}  // namespace artwork
