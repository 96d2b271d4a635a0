// Starting at login: the autostart entry (Linux: an XDG autostart desktop file; macOS: a
// LaunchAgent with RunAtLoad) that opens Mirevo in the background, and the stored wish to
// reconnect at that start. The entry's file is the setting: one removed by hand reads as off.
#pragma once

#include "Daemon/Platform.hpp"
#include "Models/Error.hpp"

#include <QString>

namespace mirevo {

class StartAtLogin {
 public:
  static constexpr auto kBackgroundOption = "--background";
  static constexpr auto kLaunchAgentLabel = "com.tavrin.velarin";

  explicit StartAtLogin(Platform platform = currentPlatform());

  // Linux: $XDG_CONFIG_HOME/autostart/mirevo.desktop (~/.config when unset or not absolute);
  // macOS: ~/Library/LaunchAgents/<label>.plist.
  QString entryPath() const;
  bool isEnabled() const;
  // Writes the entry starting `program` (whole, or removes it); the old file stays whole on failure.
  Result<> setEnabled(bool on, const QString& program = launchProgram()) const;

  // This executable's absolute path, or "Mirevo" (found on PATH) when it cannot be told.
  static QString launchProgram();
  static QString desktopEntry(const QString& program);
  static QString launchAgent(const QString& program);
  // One Exec argument, quoted as the Desktop Entry format asks, before the string escapes.
  static QString execArgument(const QString& arg);

  // Set when quitting while connected, cleared when quitting disconnected (the app's settings).
  static bool reconnectAtStart();
  static void setReconnectAtStart(bool on);

 private:
  Platform platform_;
};

}  // namespace mirevo
