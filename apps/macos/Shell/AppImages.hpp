// The application's pictures, looked up by name among the bundled resources with the fallbacks
// the menu bar and the dock rely on.
#pragma once

#include <QIcon>
#include <QImage>
#include <QString>

#include <optional>

namespace mirevo::images {

inline constexpr auto kRoot = ":/Mirevo/Images";
inline constexpr int kTraySize = 22;

// The first of <name>.png, <name>@2x.png, Assets.xcassets/<name>.imageset/<name>.png and
// …/<name>@2x.png under `root` that exists and reads as an image.
std::optional<QImage> loadPNG(const QString& name, const QString& root = QString::fromLatin1(kRoot));
// loadPNG of the base name, else a drawn infinity sign; never empty. A template icon is a mask
// the platform tints (macOS); elsewhere it is drawn as it is.
QIcon loadTrayImage(const QString& base, bool isTemplate, const QString& root = QString::fromLatin1(kRoot));
// "AppIcon", else "BrandMark", else the bundle's AppIcon.icns; none when nothing is found.
std::optional<QIcon> dockIcon(const QString& root = QString::fromLatin1(kRoot));

}  // namespace mirevo::images
