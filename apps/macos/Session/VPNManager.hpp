// The application's one controller of the daemon: its copy of the daemon's state, the poll
// loop, and every user operation that changes the daemon.
#pragma once

#include "Models/Models.hpp"
#include "Daemon/CoreProcess.hpp"
#include "Models/Error.hpp"

#include <QObject>
#include <QPointer>

#include <chrono>
#include <functional>
#include <optional>

namespace mirevo {

// The settings fields one operation changes; every other field keeps the daemon's value.
struct SettingsPatch {
  std::optional<QString> activeProfileId;
  std::optional<qint64> localPort;
  std::optional<qint64> httpPort;
  std::optional<VPNMode> mode;
  std::optional<QString> tunDevice;
  std::optional<QString> dns;
  std::optional<bool> bypassLAN;

  Settings appliedTo(Settings base) const;
};

// What one import of several links brought: the nodes that came in, and the first refusal.
struct LinkImportOutcome {
  qint64 nodes = 0;
  std::optional<Error> firstError;
};

class VPNManager : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
  Q_PROPERTY(QString lastError READ lastErrorText NOTIFY lastErrorChanged)
  Q_PROPERTY(bool connected READ connected NOTIFY statusChanged)

 public:
  static constexpr std::chrono::milliseconds kPollInterval{2000};
  static constexpr std::chrono::milliseconds kQuitBound{5000};

  // Creating the manager starts or adopts the daemon in the background.
  explicit VPNManager(QObject* parent = nullptr);
  explicit VPNManager(CoreProcess::Options launcher, QObject* parent = nullptr);
  ~VPNManager() override;

  const QList<Profile>& profiles() const { return profiles_; }
  const Settings& settings() const { return settings_; }
  const VPNStatus& status() const { return status_; }
  bool isBusy() const { return isBusy_; }
  const std::optional<QString>& lastError() const { return lastError_; }
  QString lastErrorText() const { return lastError_.value_or(QString()); }
  bool connected() const { return status_.connected; }
  bool isPolling() const { return polling_; }
  // The daemon's rule routing as last read (with every read of the configuration); absent with
  // an older daemon that has no routing route, and before the first read.
  const std::optional<RoutingRecord>& routing() const { return routing_; }

  // Operations that need an account (connect, mode switch, node choice) are refused with "请先登录"
  // while no sign-in is known.
  bool signedIn() const { return signedIn_; }
  void setSignedIn(bool v) { signedIn_ = v; }
  CoreProcess& process() { return process_; }

  // Fetches the account's subscription link when the sync asks for it.
  using LinkSource = std::function<QCoro::Task<Result<QString>>()>;

  // Reads the whole state: the configuration, the status and the store's revision.
  QCoro::Task<Result<>> refresh();
  QCoro::Task<void> connect();
  QCoro::Task<void> disconnect();
  QCoro::Task<void> switchMode(VPNMode mode);
  // Rules on or global routing, live: the daemon applies it to new connections without a
  // reconnect. A custom rule list the daemon holds is sent back with the new mode, so it stays.
  QCoro::Task<void> setRulesRouting(bool on);
  QCoro::Task<void> selectProfile(Profile profile);
  QCoro::Task<void> deleteProfile(Profile profile);
  // Posts the daemon's current settings with only the patched fields changed.
  QCoro::Task<void> updateSettings(SettingsPatch patch);
  QCoro::Task<void> updatePorts(qint64 localPort, qint64 httpPort);
  // Imports the link as the account's subscription; the account's earlier one goes once it is in.
  QCoro::Task<void> syncCloudSubscription(LinkSource link);
  // Removes the account's subscription and its nodes (disconnecting first); the user's own
  // nodes and subscriptions stay.
  QCoro::Task<void> clearCloudNodes();
  // Imports each link on its own through the daemon; a refused one does not stop the rest.
  QCoro::Task<LinkImportOutcome> importLinks(QStringList links);
  // The name the account's subscription is imported under: what tells it from the user's own.
  static QString cloudSubscriptionName();
  // Stops polling and starts the disconnect and the daemon's quiet shutdown without waiting.
  void shutdown();
  // The same, awaited for at most `bound`; quitting the application waits on this.
  QCoro::Task<void> shutdownAndWait(std::chrono::milliseconds bound = kQuitBound);

 signals:
  void profilesChanged();
  void settingsChanged();
  void statusChanged();
  void routingChanged();
  void isBusyChanged();
  void lastErrorChanged();
  // After every successful refresh (tests and the views' timers use it).
  void refreshed();
  void shutdownFinished();
  // An operation ended and the next in line may start.
  void turnChanged();

 private:
  QCoro::Task<void> bootstrap();
  // Finds or starts the daemon and reads its state; false, with the reason shown, when it could not.
  QCoro::Task<bool> reachDaemon();
  // The poll's read: the status and the revision, the configuration only when the revision moved.
  QCoro::Task<Result<>> pollState();
  QCoro::Task<Result<>> readState(bool always);
  static QCoro::Task<void> pollLoop(QPointer<VPNManager> self, int generation);
  static QCoro::Task<void> quitSequence(QPointer<VPNManager> self);
  static QCoro::Task<void> restartDead(QPointer<VPNManager> self);
  QCoro::Task<Result<>> connectBody();
  QCoro::Task<Result<>> disconnectBody();
  QCoro::Task<Result<>> switchModeBody(VPNMode mode);
  QCoro::Task<Result<>> setRulesRoutingBody(bool on);
  QCoro::Task<Result<>> syncBody(LinkSource link);
  QCoro::Task<Result<>> updateSettingsBody(SettingsPatch patch);
  QCoro::Task<Result<>> clearCloudNodesUnlocked();
  Result<> requireSignedIn() const;
  // Operations run one at a time, in the order they were asked for: each waits for its turn
  // (isBusy is true while any is queued or running), and fails at once while the daemon does
  // not answer.
  QCoro::Task<Result<>> takeTurn();
  void endTurn(const Result<>& result);
  void releaseTurn();
  void setUnresponsive(bool v);

  void setProfiles(QList<Profile> v);
  void setSettings(Settings v);
  void setStatus(VPNStatus v);
  void setRouting(std::optional<RoutingRecord> v);
  void setBusy(bool v);
  void setLastError(std::optional<QString> v);
  void stopPolling();

  CoreProcess process_;
  QList<Profile> profiles_;
  Settings settings_;
  VPNStatus status_;
  std::optional<RoutingRecord> routing_;
  bool isBusy_ = false;
  std::optional<QString> lastError_;
  // The application's own message (a failed operation, the restart notice): it stays until the
  // user's next operation or until the daemon reports a new error of its own.
  std::optional<QString> notice_;
  std::optional<Error> noticeCause_;  // the failed operation's error behind notice_, if any
  void setNotice(std::optional<QString> text, std::optional<Error> cause = std::nullopt);
  std::optional<QString> daemonError_;
  // The revision of the configuration last read; absent before the first read or with an older
  // daemon that has no revision route.
  std::optional<qint64> revision_;
  // Reached once, by the start or by an operation; until then the poll keeps trying, and this is
  // why it could not.
  bool reached_ = false;
  std::optional<Error> unreachable_;
  // Listening but not answering: the poll asks only the status until it answers again.
  bool unresponsive_ = false;
  quint64 nextTicket_ = 0;
  quint64 servingTicket_ = 0;
  int missedPolls_ = 0;
  bool signedIn_ = false;
  bool polling_ = false;
  int pollGeneration_ = 0;
  bool quitDone_ = false;
  bool quitStarted_ = false;
};

}  // namespace mirevo
