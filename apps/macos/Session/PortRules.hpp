// The rules of the proxy ports: which pair is usable, and what a save of the port sheet does.
#pragma once

#include "Models/CloudModels.hpp"
#include "Models/Models.hpp"

#include <QString>

#include <optional>

namespace mirevo {

// Both in 1024–65535 and different.
bool usablePorts(qint64 socksPort, qint64 httpPort);

// A decimal integer: optional sign, ASCII digits, within 64 bits.
std::optional<qint64> readDecimal(const QString& text);

// What the port sheet's save does with its two texts: nothing (unusable or unchanged), store them
// on the account (signed in), or straight into the daemon's settings (signed out).
struct PortCommit {
  enum class Kind { none, saveToAccount, updateSettings };
  Kind kind = Kind::none;
  qint64 socksPort = 0;
  qint64 httpPort = 0;
  bool operator==(const PortCommit&) const = default;
};
PortCommit planPortCommit(const QString& socksText, const QString& httpText, bool loggedIn,
                          const std::optional<CloudMe>& me, const Settings& settings);

}  // namespace mirevo
