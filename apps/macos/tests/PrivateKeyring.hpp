// A secret store the test owns: a private D-Bus session bus and a gnome-keyring-daemon on it.
#pragma once

#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace testing {

// Call first thing in main(). Unless it already runs inside one, re-executes the test under
// dbus-run-session, whose bus ends with the test and takes everything started on it along.
// Returns only inside the private bus, or when dbus-run-session is missing (then
// privateSessionBus() is false).
void enterPrivateSessionBus(int argc, char** argv);
bool privateSessionBus();

// gnome-keyring-daemon with only the Secret Service, its login keyring created and unlocked in a
// temporary folder. start() fails with the reason in `why`.
class PrivateKeyring {
 public:
  PrivateKeyring() = default;
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  static bool available();
  bool start(QString* why);
  void stop();
  QProcess& process() { return proc_; }

 private:
  QTemporaryDir tmp_;
  QProcess proc_;
};

}  // namespace testing
