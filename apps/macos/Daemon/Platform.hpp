// The one switch between the macOS and the Linux set of paths and system programs.
#pragma once

#include <QString>

namespace mirevo {

enum class Platform { Darwin, Linux };

// The set this host uses: VELARIN_PLATFORM=darwin forces the macOS set, "linux" the Linux one;
// without it, the system the application was built for.
Platform currentPlatform();

namespace platform {

QString homeDir();
// macOS: ~/Library/Application Support; Linux: $XDG_CONFIG_HOME, else ~/.config.
QString configBaseDir(Platform p);
// A folder only this user can use, ending in '/': macOS the per-user temporary folder; Linux
// $XDG_RUNTIME_DIR when it is a private folder of ours, else ~/.cache/Mirevo created with mode 0700.
QString privateTempDir(Platform p);
// A system program by its absolute path. On a host that is not macOS, the macOS set's programs
// that do not exist there are looked up on PATH by their name (the test fakes).
QString systemProgram(const QString& absolutePath);
// A program looked up on PATH, or the fallback when PATH has none.
QString programOnPath(const QString& name, const QString& fallback);
bool isExecutableFile(const QString& path);

}  // namespace platform

}  // namespace mirevo
