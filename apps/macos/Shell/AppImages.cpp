/*
 * Finds pictures by name and turns them into icons. Both icon builders go through loadPNG, which
 * tries a fixed list of paths in order; loadTrayImage falls back to a drawn glyph, while dockIcon
 * tries a second name, then a file near the executable, and may come back empty. Pixmaps and text
 * drawing need the QGuiApplication to exist first.
 */
#include "Shell/AppImages.hpp"

#include <QCoreApplication>
#include <QFileInfo>
#include <QImageReader>
#include <QPainter>
#include <QPixmap>

namespace mirevo::images {

namespace {

// A file that exists but does not decode counts as missing, so callers move on to their next
// candidate.
std::optional<QImage> readImage(const QString& path) {
  if (!QFileInfo::exists(path)) return std::nullopt;
  QImage img = QImageReader(path).read();
  if (img.isNull()) return std::nullopt;
  return img;
}

QImage infinitySign() {
  QImage img(2 * kTraySize, 2 * kTraySize, QImage::Format_ARGB32_Premultiplied);
  img.fill(Qt::transparent);
  QPainter p(&img);
  p.setRenderHint(QPainter::Antialiasing);
  QFont f;
  f.setPixelSize(2 * kTraySize - 6);
  p.setFont(f);
  p.setPen(Qt::black);
  p.drawText(img.rect(), Qt::AlignCenter, QString(QChar(0x221E)));
  return img;
}

// Only macOS tints template pictures; elsewhere a mid grey reads on light and dark panels.
QImage tintedTemplate(QImage img) {
#ifdef Q_OS_MACOS
  return img;
#else
  img = img.convertToFormat(QImage::Format_ARGB32_Premultiplied);
  QPainter p(&img);
  // SourceIn keeps the picture's alpha and replaces its colour, so only the shape survives.
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(img.rect(), QColor(0x9a, 0xa0, 0xa6));
  return img;
#endif
}

}  // namespace

std::optional<QImage> loadPNG(const QString& name, const QString& root) {
  const QString set = root + QStringLiteral("/Assets.xcassets/") + name + QStringLiteral(".imageset/");
  const QString candidates[] = {
      root + '/' + name + QStringLiteral(".png"),
      root + '/' + name + QStringLiteral("@2x.png"),
      set + name + QStringLiteral(".png"),
      set + name + QStringLiteral("@2x.png"),
  };
  for (const QString& c : candidates) {
    if (auto img = readImage(c)) return img;
  }
  return std::nullopt;
}

QIcon loadTrayImage(const QString& base, bool isTemplate, const QString& root) {
  // The drawn fallback is 44 × 44, so it also gets the high-resolution version below.
  QImage img = loadPNG(base, root).value_or(infinitySign());
  if (isTemplate) img = tintedTemplate(std::move(img));
  QIcon icon;
  icon.addPixmap(QPixmap::fromImage(img.scaled(kTraySize, kTraySize, Qt::KeepAspectRatio, Qt::SmoothTransformation)));
  // A 44-pixel picture gives a 22 and a 44 pixel version; one 22 wide or narrower gives only the
  // first.
  if (img.width() > kTraySize) {
    QPixmap hi = QPixmap::fromImage(
        img.scaled(2 * kTraySize, 2 * kTraySize, Qt::KeepAspectRatio, Qt::SmoothTransformation));
    // With ratio 2 the 44 pixels cover 22 logical ones, so both versions show at the same size.
    hi.setDevicePixelRatio(2);
    icon.addPixmap(hi);
  }
  icon.setIsMask(isTemplate);
  return icon;
}

std::optional<QIcon> dockIcon(const QString& root) {
  for (const char* name : {"AppIcon", "BrandMark"}) {
    if (auto img = loadPNG(QString::fromLatin1(name), root)) return QIcon(QPixmap::fromImage(*img));
  }
  if (QCoreApplication::instance()) {
    const QString icns = QCoreApplication::applicationDirPath() + QStringLiteral("/../Resources/AppIcon.icns");
    if (auto img = readImage(icns)) return QIcon(QPixmap::fromImage(*img));
  }
  return std::nullopt;
}

}  // namespace mirevo::images
