#include "Views/IconImageProvider.hpp"

#include <QColor>
#include <QFile>
#include <QPainter>
#include <QQmlEngine>
#include <QSvgRenderer>

namespace mirevo {

IconImageProvider::IconImageProvider(QStringList dirs)
    : QQuickImageProvider(QQuickImageProvider::Image), dirs_(std::move(dirs)) {}

QImage IconImageProvider::requestImage(const QString& id, QSize* size, const QSize& requestedSize) {
  const qsizetype slash = id.lastIndexOf(u'/');
  const QString name = slash < 0 ? id : id.left(slash);
  const QColor color(slash < 0 ? QStringLiteral("#000000") : u'#' + id.mid(slash + 1));
  const QSize out = requestedSize.isValid() && !requestedSize.isEmpty() ? requestedSize : QSize(24, 24);
  if (size) *size = out;

  QImage image(out, QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  QSvgRenderer svg;
  for (const QString& dir : dirs_) {
    const QString file = QStringLiteral("%1/%2.svg").arg(dir, name);
    if (QFile::exists(file) && svg.load(file)) break;
  }
  if (!svg.isValid()) return image;
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  svg.render(&p);
  p.setCompositionMode(QPainter::CompositionMode_SourceIn);
  p.fillRect(image.rect(), color.isValid() ? color : QColor(Qt::black));
  return image;
}

void installIconProvider(QQmlEngine& engine, QStringList dirs) {
  if (dirs.isEmpty()) dirs = QStringList{QStringLiteral(":/Mirevo/Views/icons"), QStringLiteral(":/Views/icons")};
  engine.addImageProvider(QStringLiteral("icon"), new IconImageProvider(std::move(dirs)));
}

}  // namespace mirevo
