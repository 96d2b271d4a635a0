// Tinted icons for the views: "image://icon/<name>/<rrggbb>" draws Views/icons/<name>.svg in that
// colour (the SVGs are drawn in black; only their shape counts).
#pragma once

#include <QQuickImageProvider>
#include <QStringList>

class QQmlEngine;

namespace mirevo {

class IconImageProvider : public QQuickImageProvider {
 public:
  // `dirs`: where the SVGs are looked for, in order.
  explicit IconImageProvider(QStringList dirs);
  QImage requestImage(const QString& id, QSize* size, const QSize& requestedSize) override;

 private:
  QStringList dirs_;
};

// Installs the provider under "icon" (the engine takes ownership); without `dirs`, the icons of the
// application's QML module resources.
void installIconProvider(QQmlEngine& engine, QStringList dirs = {});

}  // namespace mirevo
