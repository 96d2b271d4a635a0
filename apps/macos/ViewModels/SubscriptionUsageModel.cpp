/*
 * Joins the subscriptions with their usage figures by id and lists those whose usage is known,
 * with the text ready to show. reload builds the new list aside and swaps it in only when it
 * differs, so a repeated usageChanged leaves the views alone.
 */
#include "SubscriptionUsageModel.hpp"

#include "Session/NodeChoice.hpp"
#include "ViewLogic.hpp"

namespace mirevo {

SubscriptionUsageModel::SubscriptionUsageModel(NodeChoice* choice, QObject* parent)
    : QAbstractListModel(parent), choice_(choice) {
  QObject::connect(choice, &NodeChoice::usageChanged, this, &SubscriptionUsageModel::reload);
  reload();
}

int SubscriptionUsageModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QHash<int, QByteArray> SubscriptionUsageModel::roleNames() const {
  return {{SubscriptionIdRole, "subscriptionId"}, {NameRole, "name"}, {UsageTextRole, "usageText"}};
}

QVariant SubscriptionUsageModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const Row& r = rows_[index.row()];
  switch (role) {
    case SubscriptionIdRole: return r.id;
    case Qt::DisplayRole:
    case NameRole: return r.name;
    case UsageTextRole: return r.usageText;
    default: return {};
  }
}

void SubscriptionUsageModel::reload() {
  if (!choice_) return;
  QList<Row> next;
  for (const Subscription& s : choice_->subscriptions()) {
    // The outer loop sets the order. The first known usage with a matching id is taken, so a
    // subscription gives one row at most, and none when its usage is unknown.
    for (const SubscriptionUsage& u : choice_->usage()) {
      if (u.id != s.id || !u.known()) continue;
      next.append(Row{s.id, s.name, view::usageText(u)});
      break;
    }
  }
  if (next == rows_) return;
  const int before = count();
  beginResetModel();
  rows_ = std::move(next);
  endResetModel();
  if (before != count()) emit countChanged();
}

}  // namespace mirevo
