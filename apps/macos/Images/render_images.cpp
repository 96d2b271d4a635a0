// Draws the application's pictures at build time: the app icon, the brand mark, the two tray
// pictures (1x and @2x) and the hicolor sizes of the desktop icon.
//   render_images <output dir>
#include <QDir>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>

#include <cstdio>

namespace {

// The mark: a loop of two lobes (an infinity sign) drawn in a 100 × 100 box.
QPainterPath loop() {
  QPainterPath p;
  p.moveTo(50, 50);
  p.cubicTo(42, 30, 16, 30, 16, 50);
  p.cubicTo(16, 70, 42, 70, 50, 50);
  p.cubicTo(58, 30, 84, 30, 84, 50);
  p.cubicTo(84, 70, 58, 70, 50, 50);
  return p;
}

void drawMark(QPainter& p, const QRectF& box, const QBrush& ink, bool withNode) {
  p.save();
  p.translate(box.topLeft());
  p.scale(box.width() / 100.0, box.height() / 100.0);
  p.setPen(QPen(ink, 10, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  p.setBrush(Qt::NoBrush);
  p.drawPath(loop());
  if (withNode) {
    // A node sitting where the loop crosses itself.
    p.setPen(Qt::NoPen);
    p.setBrush(ink);
    p.drawEllipse(QPointF(50, 50), 9, 9);
  }
  p.restore();
}

QImage canvas(int size) {
  QImage img(size, size, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  return img;
}

QLinearGradient brandGradient(int size) {
  QLinearGradient g(0, 0, size, size);
  g.setColorAt(0, QColor("#2fd3b5"));
  g.setColorAt(1, QColor("#3a6df0"));
  return g;
}

QImage appIcon(int size) {
  QImage img = canvas(size);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const qreal inset = size * 0.06;
  const QRectF tile(inset, inset, size - 2 * inset, size - 2 * inset);
  p.setPen(Qt::NoPen);
  p.setBrush(brandGradient(size));
  p.drawRoundedRect(tile, tile.width() * 0.22, tile.width() * 0.22);
  drawMark(p, tile.adjusted(tile.width() * 0.1, tile.width() * 0.1, -tile.width() * 0.1, -tile.width() * 0.1),
           Qt::white, true);
  return img;
}

QImage brandMark(int size) {
  QImage img = canvas(size);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  drawMark(p, QRectF(0, 0, size, size), brandGradient(size), true);
  return img;
}

// Tray pictures fill more of their box than the icon does: they are small.
QImage tray(int size, bool color) {
  QImage img = canvas(size);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  const QRectF box(-size * 0.08, -size * 0.08, size * 1.16, size * 1.16);
  drawMark(p, box, color ? QBrush(brandGradient(size)) : QBrush(Qt::black), color);
  return img;
}

bool save(const QImage& img, const QString& path) {
  QDir().mkpath(path.section('/', 0, -2));
  if (img.save(path)) return true;
  std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
  return false;
}

}  // namespace

int main(int argc, char* argv[]) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: render_images <output dir>\n");
    return 2;
  }
  const QString out = QString::fromLocal8Bit(argv[1]);
  bool ok = save(appIcon(512), out + "/AppIcon.png") && save(brandMark(256), out + "/BrandMark.png");
  for (int scale : {1, 2}) {
    const QString suffix = scale == 2 ? "@2x.png" : ".png";
    ok = ok && save(tray(22 * scale, false), out + "/TrayTemplate" + suffix) &&
         save(tray(22 * scale, true), out + "/TrayColor" + suffix);
  }
  for (int size : {16, 32, 48, 64, 128, 256, 512}) {
    ok = ok && save(appIcon(size), QStringLiteral("%1/hicolor/%2x%2/apps/mirevo.png").arg(out).arg(size));
  }
  // The macOS icon set (iconutil turns it into AppIcon.icns).
  for (int size : {16, 32, 128, 256, 512}) {
    ok = ok && save(appIcon(size), QStringLiteral("%1/AppIcon.iconset/icon_%2x%2.png").arg(out).arg(size)) &&
         save(appIcon(2 * size), QStringLiteral("%1/AppIcon.iconset/icon_%2x%2@2x.png").arg(out).arg(size));
  }
  return ok ? 0 : 1;
}
