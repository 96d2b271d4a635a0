// What the QML views bind to: the managers' state as properties, formed texts, and operations that
// start the managers' tasks. Views draw; every rule and text lives here or in ViewLogic.
//
// QML interface (import Mirevo). Properties notify only when their value really changes.
// Latencies are ints, -1 when absent; latencyLevel is "", "signal", "teal" or "danger" (a Theme
// colour name); modes are "systemProxy" and "tun"; tabs are "home", "nodes" and "me".
//
// Vpn (singleton)
//   bool connected, isBusy, hasActiveNode, hasNodes, canConnect (home power button),
//        panelCanConnect (panel connect button: also enabled while connected without a node)
//   string lastError, mode, activeProfileId, nodeLabel ("选择节点" when nothing), activeFlag
//        ("" without an active node), panelSubtitle, connectTitle ("断开连接"/"立即连接"),
//        heroAccessibleName ("断开连接"/"连接"), stateText ("已连接"/"未连接")
//   int localPort, httpPort, nodeCount
//   int activeLatencyMs; string activeLatencyText ("86 ms" or ""), activeLatencyLevel;
//   bool measuringLatency
//   NodeListModel nodes
//   connectVpn(), disconnectVpn(), toggle(), switchMode(mode) (nothing when already stored),
//   selectProfile(id), deleteProfile(id), syncCloudSubscription(), measureActiveLatency() (call
//   when the home tab is shown; re-runs by itself when the active node changes),
//   nodeMenu() -> [{ nodeId, title, checked, more }] (the panel's "切换节点" pop-up; empty: show
//   none): at most 30 nodes around the active one in list order, then, when that is not all of
//   them, one entry with `more` true titled "更多节点…" (it opens the nodes tab),
//   quit() (daemon shutdown awaited, then the application quits)
//
// Vpn.nodes (NodeListModel, a list model in the order of the daemon's nodes)
//   roles: nodeId, name, flag, server, port, isCurrent, measuring, latencyMs, latencyText,
//          latencyLevel
//   int count; measureMissing() (call when the nodes tab is shown: the rows without a result, and
//   rows that appear later, are measured), refreshLatencies() ("测速": every row again)
//   At most 16 probes run at once; the others wait in row order, the active node first.
//
// Account (singleton)
//   bool isLoggedIn, isBusy, hasToken, hasRecord, updateAvailable,
//        isRestoring (a stored sign-in waits for its account record: show the restore screen)
//   string lastError, email, trafficText, portsLine ("127.0.0.1 · SOCKS 1080 · HTTP 1087"),
//          updateTitle ("有新版本 1.2"), updateNotes (notes or "点击下载更新"), copyHint
//   int displaySocksPort, displayHttpPort
//   signal signedIn()            a token arrived: show the home tab
//   signal authFinished(bool ok) after login/registerAccount and, on success, applying the
//                                 account's ports and importing its nodes
//   signal portsSaveFinished()    after savePorts, whatever its outcome: close the sheet
//   login(email, password), registerAccount(email, password), clearError(), signOut(),
//   retryRestore() (the restore screen's button; also done each time the main window is shown),
//   syncCloudSubscription(), copySubscriptionURL(), openDownload() (http/https links only),
//   applyProxySettings() (call when the main window is first shown),
//   canLogin(email, password), canRegister(email, password, confirm),
//   showConfirmMismatch(registering, password, confirm), isNewer(candidate, current),
//   cleanPort(text) (the port fields' cleaning), sheetSocksText(), sheetHttpText() (the sheet's
//   initial texts), savePorts(socksText, httpText)
//   The account's proxy ports follow into the local settings on their own (no view needed).
//
// Navigation (singleton): the main window's tab state
//   string tab; bool returnHomeAfterNodeSelect
//   selectTab(tab) (clears the flag when leaving "nodes" for "me"), pickNode() (flag set, tab
//   "nodes"), chooseNode(id) (selects; back to "home" when the flag was set); a sign-in sets "home"
//
// RegionFlag (singleton)
//   emoji(name), menuTitle(name), startsWithFlag(name)
//
// The application calls installViewModels(vpn, account) before loading any QML.
#pragma once

#include "Session/AccountManager.hpp"
#include "Session/VPNManager.hpp"
#include "ViewModels/ViewLogic.hpp"

#include <QAbstractListModel>
#include <QObject>
#include <QPointer>
#include <QVariantList>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <deque>
#include <map>
#include <optional>

class QQmlEngine;
class QJSEngine;

namespace mirevo {

class VpnViewModel;
class AccountViewModel;
class NavigationModel;

// Builds the QML singletons over the managers the application made (which outlive them).
void installViewModels(VPNManager* vpn, AccountManager* account);
VpnViewModel* vpnViewModel();
AccountViewModel* accountViewModel();
NavigationModel* navigationModel();

class NodeListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Vpn.nodes")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role {
    NodeIdRole = Qt::UserRole + 1,
    NameRole,
    FlagRole,
    ServerRole,
    PortRole,
    IsCurrentRole,
    MeasuringRole,
    LatencyMsRole,
    LatencyTextRole,
    LatencyLevelRole,
  };

  explicit NodeListModel(VPNManager* vpn, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return int(rows_.size()); }

  Q_INVOKABLE void measureMissing();
  Q_INVOKABLE void refreshLatencies();

  // Each probe holds a socket; a subscription may list thousands of nodes.
  static constexpr int kMaxProbes = 16;
  int runningProbes() const { return running_; }

 signals:
  void countChanged();

 private:
  struct Latency {
    bool measuring = false;  // waiting or running
    bool running = false;
    bool measured = false;   // a result, possibly a failure, is shown
    std::optional<int> ms;
    int generation = 0;
  };
  struct Waiting {
    QString id;
    int generation = 0;
  };
  void reload();
  void reindex();
  // Queues the rows in row order, the active one first, and starts what the limit allows.
  void measureRows(bool onlyMissing);
  void enqueue(const Profile& p);
  void startProbes();
  void startProbe(const Profile& p, Latency& l);
  static QCoro::Task<void> measureTask(QPointer<NodeListModel> self, Profile p, int generation);
  void rowChanged(const QString& id);

  QPointer<VPNManager> vpn_;
  QList<Profile> rows_;
  QHash<QString, qsizetype> rowOf_;
  QString activeId_;
  std::map<QString, Latency> latency_;
  std::deque<Waiting> waiting_;
  int running_ = 0;
  bool starting_ = false;
  bool measureNewRows_ = false;
  int generation_ = 0;
};

class VpnViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Vpn)
  QML_SINGLETON
  Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
  Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
  Q_PROPERTY(QString mode READ mode NOTIFY modeChanged)
  Q_PROPERTY(int localPort READ localPort NOTIFY localPortChanged)
  Q_PROPERTY(int httpPort READ httpPort NOTIFY httpPortChanged)
  Q_PROPERTY(QString activeProfileId READ activeProfileId NOTIFY activeProfileIdChanged)
  Q_PROPERTY(bool hasActiveNode READ hasActiveNode NOTIFY hasActiveNodeChanged)
  Q_PROPERTY(QString activeFlag READ activeFlag NOTIFY activeFlagChanged)
  Q_PROPERTY(QString nodeLabel READ nodeLabel NOTIFY nodeLabelChanged)
  Q_PROPERTY(bool canConnect READ canConnect NOTIFY canConnectChanged)
  Q_PROPERTY(bool panelCanConnect READ panelCanConnect NOTIFY panelCanConnectChanged)
  Q_PROPERTY(QString panelSubtitle READ panelSubtitle NOTIFY panelSubtitleChanged)
  Q_PROPERTY(QString connectTitle READ connectTitle NOTIFY connectedChanged)
  Q_PROPERTY(QString heroAccessibleName READ heroAccessibleName NOTIFY connectedChanged)
  Q_PROPERTY(QString stateText READ stateText NOTIFY connectedChanged)
  Q_PROPERTY(int nodeCount READ nodeCount NOTIFY nodeCountChanged)
  Q_PROPERTY(bool hasNodes READ hasNodes NOTIFY nodeCountChanged)
  Q_PROPERTY(int activeLatencyMs READ activeLatencyMs NOTIFY activeLatencyChanged)
  Q_PROPERTY(QString activeLatencyText READ activeLatencyText NOTIFY activeLatencyChanged)
  Q_PROPERTY(QString activeLatencyLevel READ activeLatencyLevel NOTIFY activeLatencyChanged)
  Q_PROPERTY(bool measuringLatency READ measuringLatency NOTIFY activeLatencyChanged)
  Q_PROPERTY(mirevo::NodeListModel* nodes READ nodes CONSTANT)

 public:
  VpnViewModel(VPNManager* vpn, AccountManager* account, QObject* parent = nullptr);
  static VpnViewModel* create(QQmlEngine*, QJSEngine*);

  bool connected() const { return connected_; }
  bool isBusy() const { return isBusy_; }
  QString lastError() const { return lastError_; }
  QString mode() const { return mode_; }
  int localPort() const { return localPort_; }
  int httpPort() const { return httpPort_; }
  QString activeProfileId() const { return activeProfileId_; }
  bool hasActiveNode() const { return hasActiveNode_; }
  QString activeFlag() const { return activeFlag_; }
  QString nodeLabel() const { return nodeLabel_; }
  bool canConnect() const { return canConnect_; }
  bool panelCanConnect() const { return panelCanConnect_; }
  QString panelSubtitle() const { return panelSubtitle_; }
  QString connectTitle() const;
  QString heroAccessibleName() const;
  QString stateText() const;
  int nodeCount() const { return nodeCount_; }
  bool hasNodes() const { return nodeCount_ > 0; }
  int activeLatencyMs() const { return activeLatency_.value_or(-1); }
  QString activeLatencyText() const { return view::latencyText(activeLatency_); }
  QString activeLatencyLevel() const { return view::latencyLevelText(view::latencyLevel(activeLatency_)); }
  bool measuringLatency() const { return measuringLatency_; }
  NodeListModel* nodes() const { return nodes_; }
  VPNManager* manager() const { return vpn_; }

  Q_INVOKABLE void connectVpn();
  Q_INVOKABLE void disconnectVpn();
  Q_INVOKABLE void toggle();
  Q_INVOKABLE void switchMode(const QString& mode);
  Q_INVOKABLE void selectProfile(const QString& id);
  Q_INVOKABLE void deleteProfile(const QString& id);
  Q_INVOKABLE void syncCloudSubscription();
  Q_INVOKABLE void measureActiveLatency();
  Q_INVOKABLE QVariantList nodeMenu() const;
  Q_INVOKABLE void quit();

  // Awaitable forms for C++ callers.
  QCoro::Task<void> selectProfileById(QString id);

 signals:
  void connectedChanged();
  void isBusyChanged();
  void lastErrorChanged();
  void modeChanged();
  void localPortChanged();
  void httpPortChanged();
  void activeProfileIdChanged();
  void hasActiveNodeChanged();
  void activeFlagChanged();
  void nodeLabelChanged();
  void canConnectChanged();
  void panelCanConnectChanged();
  void panelSubtitleChanged();
  void nodeCountChanged();
  void activeLatencyChanged();

 private:
  void recompute();
  std::optional<Profile> profileById(const QString& id) const;
  static QCoro::Task<void> latencyTask(QPointer<VpnViewModel> self, QString host, qint64 port, int generation);
  static QCoro::Task<void> quitTask(QPointer<VPNManager> vpn);

  QPointer<VPNManager> vpn_;
  QPointer<AccountManager> account_;
  NodeListModel* nodes_ = nullptr;
  bool connected_ = false;
  bool isBusy_ = false;
  QString lastError_;
  QString mode_;
  int localPort_ = 0;
  int httpPort_ = 0;
  QString activeProfileId_;
  bool hasActiveNode_ = false;
  QString activeFlag_;
  QString nodeLabel_;
  bool canConnect_ = false;
  bool panelCanConnect_ = false;
  QString panelSubtitle_;
  int nodeCount_ = 0;
  // The home tab's latency of the active node, keyed by that node's id.
  bool latencyWanted_ = false;
  QString latencyKey_;
  int latencyGeneration_ = 0;
  std::optional<int> activeLatency_;
  bool measuringLatency_ = false;
};

class AccountViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Account)
  QML_SINGLETON
  Q_PROPERTY(bool isLoggedIn READ isLoggedIn NOTIFY isLoggedInChanged)
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
  Q_PROPERTY(bool hasToken READ hasToken NOTIFY hasTokenChanged)
  Q_PROPERTY(bool hasRecord READ hasRecord NOTIFY hasRecordChanged)
  Q_PROPERTY(bool isRestoring READ isRestoring NOTIFY isRestoringChanged)
  Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
  Q_PROPERTY(QString email READ email NOTIFY emailChanged)
  Q_PROPERTY(QString trafficText READ trafficText NOTIFY trafficTextChanged)
  Q_PROPERTY(int displaySocksPort READ displaySocksPort NOTIFY portsChanged)
  Q_PROPERTY(int displayHttpPort READ displayHttpPort NOTIFY portsChanged)
  Q_PROPERTY(QString portsLine READ portsLine NOTIFY portsChanged)
  Q_PROPERTY(bool updateAvailable READ updateAvailable NOTIFY updateChanged)
  Q_PROPERTY(QString updateTitle READ updateTitle NOTIFY updateChanged)
  Q_PROPERTY(QString updateNotes READ updateNotes NOTIFY updateChanged)
  Q_PROPERTY(QString copyHint READ copyHint NOTIFY copyHintChanged)

 public:
  AccountViewModel(AccountManager* account, VPNManager* vpn, QObject* parent = nullptr);
  static AccountViewModel* create(QQmlEngine*, QJSEngine*);

  bool isLoggedIn() const { return isLoggedIn_; }
  bool isBusy() const { return isBusy_; }
  bool hasToken() const { return hasToken_; }
  bool hasRecord() const { return hasRecord_; }
  bool isRestoring() const { return isRestoring_; }
  QString lastError() const { return lastError_; }
  QString email() const { return email_; }
  QString trafficText() const { return trafficText_; }
  int displaySocksPort() const { return int(socksPort_); }
  int displayHttpPort() const { return int(httpPort_); }
  QString portsLine() const { return view::portsLine(socksPort_, httpPort_); }
  bool updateAvailable() const { return updateAvailable_; }
  QString updateTitle() const { return updateTitle_; }
  QString updateNotes() const { return updateNotes_; }
  QString copyHint() const { return copyHint_; }
  AccountManager* manager() const { return account_; }

  // The running application's version, "1.0.0" when it has none.
  static QString appVersion();

  Q_INVOKABLE void login(const QString& email, const QString& password);
  Q_INVOKABLE void registerAccount(const QString& email, const QString& password);
  Q_INVOKABLE void clearError();
  Q_INVOKABLE void signOut();
  Q_INVOKABLE void retryRestore();
  Q_INVOKABLE void syncCloudSubscription();
  Q_INVOKABLE void copySubscriptionURL();
  Q_INVOKABLE bool openDownload();
  Q_INVOKABLE void applyProxySettings();
  Q_INVOKABLE bool canLogin(const QString& email, const QString& password) const;
  Q_INVOKABLE bool canRegister(const QString& email, const QString& password, const QString& confirm) const;
  Q_INVOKABLE bool showConfirmMismatch(bool registering, const QString& password, const QString& confirm) const;
  Q_INVOKABLE bool isNewer(const QString& candidate, const QString& current) const;
  Q_INVOKABLE QString cleanPort(const QString& text) const;
  Q_INVOKABLE QString sheetSocksText() const;
  Q_INVOKABLE QString sheetHttpText() const;
  Q_INVOKABLE void savePorts(const QString& socksText, const QString& httpText);

  // Awaitable forms for C++ callers.
  QCoro::Task<void> authenticate(bool registering, QString email, QString password);
  QCoro::Task<void> commitPorts(QString socksText, QString httpText);
  QCoro::Task<void> copySubscriptionURLTask();

 signals:
  void isLoggedInChanged();
  void isBusyChanged();
  void hasTokenChanged();
  void hasRecordChanged();
  void isRestoringChanged();
  void lastErrorChanged();
  void emailChanged();
  void trafficTextChanged();
  void portsChanged();
  void updateChanged();
  void copyHintChanged();
  void signedIn();
  void authFinished(bool ok);
  void portsSaveFinished();

 private:
  void recompute();
  void setCopyHint(const QString& v);
  static QCoro::Task<void> authTask(QPointer<AccountViewModel> self, bool registering, QString email, QString password);
  static QCoro::Task<void> commitTask(QPointer<AccountViewModel> self, QString socksText, QString httpText);
  static QCoro::Task<void> copyTask(QPointer<AccountViewModel> self);
  static QCoro::Task<void> applyTask(QPointer<AccountManager> account, QPointer<VPNManager> vpn);

  QPointer<AccountManager> account_;
  QPointer<VPNManager> vpn_;
  bool isLoggedIn_ = false;
  bool isBusy_ = false;
  bool hasToken_ = false;
  bool hasRecord_ = false;
  bool isRestoring_ = false;
  QString lastError_;
  QString email_;
  QString trafficText_;
  qint64 socksPort_ = 0;
  qint64 httpPort_ = 0;
  bool updateAvailable_ = false;
  QString updateTitle_;
  QString updateNotes_;
  QString copyHint_;
  std::optional<CloudProxySettings> proxy_;
};

class NavigationModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Navigation)
  QML_SINGLETON
  Q_PROPERTY(QString tab READ tab NOTIFY tabChanged)
  Q_PROPERTY(bool returnHomeAfterNodeSelect READ returnHomeAfterNodeSelect NOTIFY returnHomeAfterNodeSelectChanged)

 public:
  NavigationModel(VpnViewModel* vpn, AccountViewModel* account, QObject* parent = nullptr);
  static NavigationModel* create(QQmlEngine*, QJSEngine*);

  QString tab() const { return view::tabText(tab_); }
  view::MainTab mainTab() const { return tab_; }
  bool returnHomeAfterNodeSelect() const { return returnHome_; }

  Q_INVOKABLE void selectTab(const QString& tab);
  Q_INVOKABLE void pickNode();
  Q_INVOKABLE void chooseNode(const QString& id);

  void setTab(view::MainTab tab);

 signals:
  void tabChanged();
  void returnHomeAfterNodeSelectChanged();

 private:
  void setReturnHome(bool v);
  static QCoro::Task<void> chooseTask(QPointer<NavigationModel> self, QString id);

  QPointer<VpnViewModel> vpn_;
  view::MainTab tab_ = view::MainTab::home;
  bool returnHome_ = false;
};

class RegionFlagView : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(RegionFlag)
  QML_SINGLETON

 public:
  using QObject::QObject;
  Q_INVOKABLE QString emoji(const QString& name) const;
  Q_INVOKABLE QString menuTitle(const QString& name) const;
  Q_INVOKABLE bool startsWithFlag(const QString& name) const;
};

}  // namespace mirevo
