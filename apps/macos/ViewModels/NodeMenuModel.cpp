/*
 * Narrows the node list to one unbroken window of rows, from first_ up to but not including last_,
 * chosen by nodeMenuRange around the active row. The window is placed again when the source resets
 * or the active row moves.
 */
#include "NodeMenuModel.hpp"

#include "NodeListModel.hpp"
#include "ViewLogic.hpp"

namespace mirevo {

NodeMenuModel::NodeMenuModel(NodeListModel* nodes, QObject* parent) : QSortFilterProxyModel(parent), nodes_(nodes) {
  setSourceModel(nodes);
  connect(nodes, &QAbstractItemModel::modelReset, this, &NodeMenuModel::placeWindow);
  connect(nodes, &NodeListModel::activeRowChanged, this, &NodeMenuModel::placeWindow);
  // The number of listed rows can change in these three ways; tellCount compares it with the last
  // one told, so countChanged stays quiet when it is the same.
  connect(this, &QAbstractItemModel::modelReset, this, &NodeMenuModel::tellCount);
  connect(this, &QAbstractItemModel::rowsInserted, this, &NodeMenuModel::tellCount);
  connect(this, &QAbstractItemModel::rowsRemoved, this, &NodeMenuModel::tellCount);
  placeWindow();
}

void NodeMenuModel::tellCount() {
  if (count_ == rowCount()) return;
  count_ = rowCount();
  emit countChanged();
}

void NodeMenuModel::placeWindow() {
  const auto [first, last] = view::nodeMenuRange(nodes_->count(), nodes_->activeRow());
  // Both bounds are stored before invalidateFilter, which asks filterAcceptsRow again.
  if (first != first_ || last != last_) {
    first_ = first;
    last_ = last;
    invalidateFilter();
  }
  const bool more = last_ - first_ < nodes_->count();
  if (more != more_) {
    more_ = more;
    emit moreChanged();
  }
}

bool NodeMenuModel::filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const {
  return !sourceParent.isValid() && sourceRow >= first_ && sourceRow < last_;
}

}  // namespace mirevo
