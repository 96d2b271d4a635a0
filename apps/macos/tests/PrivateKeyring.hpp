// A secret store the test owns: a private D-Bus session bus and a gnome-keyring-daemon on it.
#pragma once

#include <QDBusObjectPath>
#include <QObject>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>
#include <QVariantMap>

#include <memory>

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
  // Locks the default collection, as a screen lock or a fresh login does; unlock() opens it again
  // with the keyring's password, without a prompt.
  bool lock();
  bool unlock();

 private:
  QTemporaryDir tmp_;
  QProcess proc_;
};

// The desktop's prompter as seen from a locked keyring whose prompt never shows: while it exists,
// gnome-keyring hands it every unlock prompt, and none is ever answered. Going away dismisses them.
class NeverAnsweringPrompter : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.gnome.keyring.internal.Prompter")
 public:
  NeverAnsweringPrompter();
  ~NeverAnsweringPrompter() override;
  bool registered() const { return registered_; }
  int prompts() const { return prompts_; }

 public slots:
  void BeginPrompting(const QDBusObjectPath& callback) {
    Q_UNUSED(callback);
    ++prompts_;
  }
  void PerformPrompt(const QDBusObjectPath& callback, const QString& type, const QVariantMap& properties,
                     const QString& exchange) {
    Q_UNUSED(callback);
    Q_UNUSED(type);
    Q_UNUSED(properties);
    Q_UNUSED(exchange);
  }
  void StopPrompting(const QDBusObjectPath& callback) { Q_UNUSED(callback); }

 private:
  bool registered_ = false;
  int prompts_ = 0;
};

// The default collection locked, with a prompter that never answers; undone when it goes.
class LockedKeyring {
 public:
  explicit LockedKeyring(PrivateKeyring& keyring);
  ~LockedKeyring();
  LockedKeyring(const LockedKeyring&) = delete;
  LockedKeyring& operator=(const LockedKeyring&) = delete;
  bool ok() const { return locked_; }
  int prompts() const { return prompter_ ? prompter_->prompts() : 0; }

 private:
  PrivateKeyring& keyring_;
  std::unique_ptr<NeverAnsweringPrompter> prompter_;
  bool locked_ = false;
};

}  // namespace testing
