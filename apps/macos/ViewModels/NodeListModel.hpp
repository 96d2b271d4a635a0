// Vpn.nodes: the daemon's nodes in its order, with flags and latencies.
//   roles: nodeId, name, flag, menuTitle (the flag and the name, as the panel's menu lists it),
//          isCurrent, measuring, latencyText ("86 ms" or ""), latencyLevel ("", "signal", "teal"
//          or "danger": a Theme colour name)
//   int count; measureMissing() (call when the nodes tab is shown: the rows without a result, and
//   rows that appear later, are measured), refreshLatencies() ("测速": every row again)
//   At most 16 probes run at once; the others wait in row order, the active node first.
#pragma once

#include "Models/Models.hpp"

#include <QAbstractListModel>
#include <QHash>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

#include <QCoroTask>

#include <deque>
#include <map>
#include <optional>

namespace mirevo {

class VPNManager;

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
