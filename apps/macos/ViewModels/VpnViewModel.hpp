// Vpn (singleton): the daemon's state as the home tab, the nodes tab and the panel show it.
//   bool connected, isBusy, hasActiveNode, hasNodes, canConnect (home power button),
//        panelCanConnect (panel connect button: also enabled while connected without a node),
//        measuringLatency
//   string lastError, mode ("systemProxy" or "tun"), nodeLabel ("选择节点" when nothing), activeFlag
//          ("" without an active node), panelSubtitle, connectTitle ("断开连接"/"立即连接"),
//          heroAccessibleName ("断开连接"/"连接"), stateText ("已连接"/"未连接"),
//          activeLatencyText ("86 ms" or ""), activeLatencyLevel
//   bool routingAvailable (the daemon has rule routing: the "智能分流" switch and panel item show),
//        rulesRouting (the daemon routes by rules; off is global)
//   NodeListModel nodes
//   connectVpn(), disconnectVpn(), toggle(), switchMode(mode) (nothing when already stored),
//   setRulesRouting(on) (live, no reconnect; nothing when already so), selectProfile(id), deleteProfile(id), syncCloudSubscription(), measureActiveLatency() (call
//   when the home tab is shown; re-runs by itself when the active node changes),
//   NodeMenuModel nodeMenu (the rows of the panel's "切换节点" pop-up),
//   quit() (daemon shutdown awaited, then the application quits)
//   bool autoSelectAvailable (the daemon has the automatic choice: the "自动选择" entries show),
//        autoSelect (it is on: nodeLabel reads "自动选择 · <node>"); string autoSelectTitle;
//   chooseAutoSelect() (turns it on; selectProfile turns it off first);
//   SubscriptionUsageModel usage (the nodes tab's quota lines)
#pragma once

#include "Models/Error.hpp"
#include "Models/Models.hpp"
#include "NodeListModel.hpp"
#include "NodeMenuModel.hpp"
#include "SubscriptionUsageModel.hpp"

#include <QObject>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <optional>

class QQmlEngine;
class QJSEngine;

namespace mirevo {

class AccountManager;
class NodeChoice;
class Session;
class VPNManager;

class VpnViewModel : public QObject {
  Q_OBJECT
  QML_NAMED_ELEMENT(Vpn)
  QML_SINGLETON
  Q_PROPERTY(bool connected READ connected NOTIFY connectedChanged)
  Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
  Q_PROPERTY(QString lastError READ lastError NOTIFY lastErrorChanged)
  Q_PROPERTY(QString mode READ mode NOTIFY modeChanged)
  Q_PROPERTY(bool hasActiveNode READ hasActiveNode NOTIFY hasActiveNodeChanged)
  Q_PROPERTY(QString activeFlag READ activeFlag NOTIFY activeFlagChanged)
  Q_PROPERTY(QString nodeLabel READ nodeLabel NOTIFY nodeLabelChanged)
  Q_PROPERTY(bool canConnect READ canConnect NOTIFY canConnectChanged)
  Q_PROPERTY(bool panelCanConnect READ panelCanConnect NOTIFY panelCanConnectChanged)
  Q_PROPERTY(QString panelSubtitle READ panelSubtitle NOTIFY panelSubtitleChanged)
  Q_PROPERTY(QString connectTitle READ connectTitle NOTIFY connectedChanged)
  Q_PROPERTY(QString heroAccessibleName READ heroAccessibleName NOTIFY connectedChanged)
  Q_PROPERTY(QString stateText READ stateText NOTIFY connectedChanged)
  Q_PROPERTY(bool hasNodes READ hasNodes NOTIFY hasNodesChanged)
  Q_PROPERTY(QString activeLatencyText READ activeLatencyText NOTIFY activeLatencyChanged)
  Q_PROPERTY(QString activeLatencyLevel READ activeLatencyLevel NOTIFY activeLatencyChanged)
  Q_PROPERTY(bool measuringLatency READ measuringLatency NOTIFY activeLatencyChanged)
  Q_PROPERTY(bool routingAvailable READ routingAvailable NOTIFY routingChanged)
  Q_PROPERTY(bool rulesRouting READ rulesRouting NOTIFY routingChanged)
  Q_PROPERTY(mirevo::NodeListModel* nodes READ nodes CONSTANT)
  Q_PROPERTY(mirevo::NodeMenuModel* nodeMenu READ nodeMenu CONSTANT)
  Q_PROPERTY(bool autoSelectAvailable READ autoSelectAvailable NOTIFY autoSelectChanged)
  Q_PROPERTY(bool autoSelect READ autoSelect NOTIFY autoSelectChanged)
  Q_PROPERTY(QString autoSelectTitle READ autoSelectTitle CONSTANT)
  Q_PROPERTY(mirevo::SubscriptionUsageModel* usage READ usage CONSTANT)

 public:
  VpnViewModel(Session* session, VPNManager* vpn, QObject* parent = nullptr);
  static VpnViewModel* create(QQmlEngine*, QJSEngine*);
  // The latest one made (installViewModels makes one).
  static VpnViewModel* instance();

  bool connected() const { return connected_; }
  bool isBusy() const { return isBusy_; }
  QString lastError() const { return lastError_; }
  QString mode() const { return mode_; }
  bool hasActiveNode() const { return hasActiveNode_; }
  QString activeFlag() const { return activeFlag_; }
  QString nodeLabel() const { return nodeLabel_; }
  bool canConnect() const { return canConnect_; }
  bool panelCanConnect() const { return panelCanConnect_; }
  QString panelSubtitle() const { return panelSubtitle_; }
  QString connectTitle() const;
  QString heroAccessibleName() const;
  QString stateText() const;
  bool hasNodes() const { return hasNodes_; }
  QString activeLatencyText() const;
  QString activeLatencyLevel() const;
  bool measuringLatency() const { return measuringLatency_; }
  bool routingAvailable() const { return routingAvailable_; }
  bool rulesRouting() const { return rulesRouting_; }
  NodeListModel* nodes() const { return nodes_; }
  NodeMenuModel* nodeMenu() const { return nodeMenu_; }
  bool autoSelectAvailable() const { return autoSelectAvailable_; }
  bool autoSelect() const { return autoSelect_; }
  QString autoSelectTitle() const;
  SubscriptionUsageModel* usage() const { return usage_; }
  NodeChoice* nodeChoice() const { return choice_; }

  Q_INVOKABLE void connectVpn();
  Q_INVOKABLE void disconnectVpn();
  Q_INVOKABLE void toggle();
  Q_INVOKABLE void switchMode(const QString& mode);
  Q_INVOKABLE void setRulesRouting(bool on);
  Q_INVOKABLE void selectProfile(const QString& id);
  Q_INVOKABLE void deleteProfile(const QString& id);
  Q_INVOKABLE void syncCloudSubscription();
  Q_INVOKABLE void measureActiveLatency();
  Q_INVOKABLE void quit();
  Q_INVOKABLE void chooseAutoSelect();

  // Awaitable forms for C++ callers.
  QCoro::Task<void> selectProfileById(QString id);
  QCoro::Task<void> chooseAutoSelectTask();

 signals:
  void connectedChanged();
  void isBusyChanged();
  void lastErrorChanged();
  void modeChanged();
  void hasActiveNodeChanged();
  void activeFlagChanged();
  void nodeLabelChanged();
  void canConnectChanged();
  void panelCanConnectChanged();
  void panelSubtitleChanged();
  void hasNodesChanged();
  void activeLatencyChanged();
  void autoSelectChanged();
  void routingChanged();

 private:
  void recompute();
  void tellChoice(const Result<>& r);
  std::optional<Profile> profileById(const QString& id) const;
  static QCoro::Task<void> latencyTask(QPointer<VpnViewModel> self, QString host, qint64 port, int generation);

  QPointer<Session> session_;
  QPointer<VPNManager> vpn_;
  QPointer<AccountManager> account_;
  NodeChoice* choice_ = nullptr;
  NodeListModel* nodes_ = nullptr;
  SubscriptionUsageModel* usage_ = nullptr;
  bool autoSelectAvailable_ = false;
  bool autoSelect_ = false;
  // A failed change of the automatic choice, shown until the next one succeeds.
  QString choiceError_;
  NodeMenuModel* nodeMenu_ = nullptr;
  bool connected_ = false;
  bool isBusy_ = false;
  QString lastError_;
  QString mode_;
  bool hasActiveNode_ = false;
  QString activeFlag_;
  QString nodeLabel_;
  bool canConnect_ = false;
  bool panelCanConnect_ = false;
  QString panelSubtitle_;
  bool hasNodes_ = false;
  bool routingAvailable_ = false;
  bool rulesRouting_ = false;
  // The home tab's latency of the active node, keyed by that node's id.
  bool latencyWanted_ = false;
  QString latencyKey_;
  int latencyGeneration_ = 0;
  std::optional<int> activeLatency_;
  bool measuringLatency_ = false;
};

}  // namespace mirevo
