// A flag emoji guessed from a node's name.
#pragma once

#include <QString>

namespace mirevo {

class RegionFlag {
 public:
  // 🌐 when nothing in the name points to a region.
  static QString emoji(const QString& name);
  // The name begins with two regional-indicator scalars.
  static bool startsWithFlag(const QString& name);
  // A node's title in the node menu: the trimmed name with its flag in front, unless it has one.
  static QString menuTitle(const QString& name);

  static inline const QString kFallback = QStringLiteral("\U0001F310");
};

}  // namespace mirevo
