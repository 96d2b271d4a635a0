// Vpn.nodes: the daemon's nodes in its order, with flags and latencies.
//   roles: nodeId, name, flag, menuTitle (the flag and the name, as the panel's menu lists it),
//          isCurrent, measuring, latencyText ("86 ms" or ""), latencyLevel ("", "signal", "teal"
//          or "danger": a Theme colour name)
//   int count; measureMissing() (call when the nodes tab is shown: the rows without a result, and
//   rows that appear later, are measured), refreshLatencies() ("测速": every row again)
//   At most 16 probes run at once; the others wait in row order, the active node first.
//   bool testing: "测速" runs the daemon's real test of every node (in groups, the active node
//   first); its result ("123 ms" or the daemon's error text) is what a row shows until the next
//   测速. A daemon without the test route gets the connect probe of every row instead.
#pragma once

#include "Models/Models.hpp"
#include "Models/NodeModels.hpp"

#include <QAbstractListModel>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <deque>
#include <map>
#include <optional>

namespace mirevo {

class NodeChoice;
class VPNManager;

class NodeListModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Vpn.nodes")
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(bool testing READ testing NOTIFY testingChanged)

 public:
  enum Role {
    NodeIdRole = Qt::UserRole + 1,
    NameRole,
    FlagRole,
    MenuTitleRole,
    IsCurrentRole,
    MeasuringRole,
    LatencyTextRole,
    LatencyLevelRole,
  };

  explicit NodeListModel(VPNManager* vpn, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return int(rows_.size()); }
  bool testing() const { return testing_; }
  // The daemon's real test for "测速"; without it 测速 probes the rows itself.
  void setNodeChoice(NodeChoice* choice);
  // The active node's row, -1 when none is.
  int activeRow() const;

  Q_INVOKABLE void measureMissing();
  Q_INVOKABLE void refreshLatencies();

  // Each probe holds a socket; a subscription may list thousands of nodes.
  static constexpr int kMaxProbes = 16;
  int runningProbes() const { return running_; }

 signals:
  void countChanged();
  void activeRowChanged();
  void testingChanged();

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
  void reloadRows();
  void reindex();
  // Queues the rows in row order, the active one first, and starts what the limit allows.
  void measureRows(bool onlyMissing);
  void enqueue(const Profile& p);
  void startProbes();
  void startProbe(const Profile& p, Latency& l);
  static QCoro::Task<void> measureTask(QPointer<NodeListModel> self, Profile p, int generation);
  void rowChanged(const QString& id);
  void startTest();
  void setTesting(bool v);
  static QCoro::Task<void> testTask(QPointer<NodeListModel> self, QStringList ids, int generation);

  QPointer<NodeChoice> choice_;
  // The last real test's results by node id, and the ids it has still to answer.
  QHash<QString, NodeTestResult> tested_;
  QSet<QString> testPending_;
  bool testing_ = false;
  int testGeneration_ = 0;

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

}  // namespace mirevo
