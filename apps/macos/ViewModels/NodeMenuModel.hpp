// Vpn.nodeMenu: the rows of Vpn.nodes the panel's "切换节点" pop-up lists: all of them up to 30,
// else 30 in list order around the active one. Same roles as Vpn.nodes, menuTitle among them.
//   int count; bool more (not every node is listed: the pop-up ends with "更多节点…", which opens
//   the nodes tab)
#pragma once

#include <QSortFilterProxyModel>
#include <QtQml/qqmlregistration.h>

namespace mirevo {

class NodeListModel;

class NodeMenuModel : public QSortFilterProxyModel {
  Q_OBJECT
  QML_ELEMENT
  QML_UNCREATABLE("Vpn.nodeMenu")
  Q_PROPERTY(int count READ count NOTIFY countChanged)
  Q_PROPERTY(bool more READ more NOTIFY moreChanged)

 public:
  explicit NodeMenuModel(NodeListModel* nodes, QObject* parent = nullptr);

  int count() const { return rowCount(); }
  bool more() const { return more_; }

 signals:
  void countChanged();
  void moreChanged();

 protected:
  bool filterAcceptsRow(int sourceRow, const QModelIndex& sourceParent) const override;

 private:
  // The window moves with the active row and the number of rows.
  void placeWindow();
  void tellCount();

  NodeListModel* nodes_;
  qsizetype first_ = 0;
  qsizetype last_ = 0;
  bool more_ = false;
  int count_ = 0;
};

}  // namespace mirevo
