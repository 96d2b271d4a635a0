// Vpn.usage: the subscriptions whose provider sends its quota, in the daemon's order.
//   roles: subscriptionId, name, usageText ("已用 1.3GB / 50.0GB · 到期 2030-03-17")
//   int count
#pragma once

#include <QAbstractListModel>
#include <QPointer>
#include <QtQml/qqmlregistration.h>

namespace mirevo {

class NodeChoice;

class SubscriptionUsageModel : public QAbstractListModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Vpn.usage")
  Q_PROPERTY(int count READ count NOTIFY countChanged)

 public:
  enum Role { SubscriptionIdRole = Qt::UserRole + 1, NameRole, UsageTextRole };

  explicit SubscriptionUsageModel(NodeChoice* choice, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QHash<int, QByteArray> roleNames() const override;
  int count() const { return int(rows_.size()); }

 signals:
  void countChanged();

 private:
  struct Row {
    QString id;
    QString name;
    QString usageText;
    bool operator==(const Row&) const = default;
  };
  void reload();

  QPointer<NodeChoice> choice_;
  QList<Row> rows_;
};

}  // namespace mirevo
