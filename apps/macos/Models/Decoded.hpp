// What every record reader gives: the value, or the first key that broke it; and the one enum the
// readers know by name.
#pragma once

#include <QString>

#include <expected>
#include <optional>

namespace mirevo {

// Why a record could not be read: the first key that broke it.
struct DecodeError {
  QString path;
  QString reason;
  QString text() const { return path.isEmpty() ? reason : path + ": " + reason; }
};

template <class T>
using Decoded = std::expected<T, DecodeError>;

enum class VPNMode { systemProxy, tun };

QString vpnModeText(VPNMode mode);
std::optional<VPNMode> vpnModeFromText(const QString& text);
// Display order of the mode choice.
inline constexpr VPNMode kAllModes[] = {VPNMode::systemProxy, VPNMode::tun};

}  // namespace mirevo
