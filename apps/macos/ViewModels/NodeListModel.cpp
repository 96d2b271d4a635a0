/*
 * Lists the VPN manager's profiles as rows and gives each a latency from one of two sources:
 * connect probes or the daemon's test. reload copies the profiles and follows the active id.
 * Probes go through enqueue, a waiting queue and startProbes to measureTask, which starts the next
 * ones when it ends. A test runs batch by batch in testTask, and data shows its results ahead of
 * the probe's. Generation numbers let late answers from replaced probes and tests be ignored.
 */
#include "NodeListModel.hpp"

#include "Models/RegionFlag.hpp"
#include "Net/LatencyProbe.hpp"
#include "Session/NodeChoice.hpp"
#include "Session/VPNManager.hpp"
#include "ViewLogic.hpp"

#include <algorithm>
#include <utility>

namespace mirevo {

NodeListModel::NodeListModel(VPNManager* vpn, QObject* parent) : QAbstractListModel(parent), vpn_(vpn) {
  QObject::connect(vpn, &VPNManager::profilesChanged, this, &NodeListModel::reload);
  QObject::connect(vpn, &VPNManager::settingsChanged, this, &NodeListModel::reload);
  reload();
}

int NodeListModel::rowCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : count(); }

QHash<int, QByteArray> NodeListModel::roleNames() const {
  return {{NodeIdRole, "nodeId"},       {NameRole, "name"},
          {FlagRole, "flag"},           {MenuTitleRole, "menuTitle"},
          {IsCurrentRole, "isCurrent"},
          {MeasuringRole, "measuring"}, {LatencyTextRole, "latencyText"},
          {LatencyLevelRole, "latencyLevel"}};
}

QVariant NodeListModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid() || index.row() < 0 || index.row() >= count()) return {};
  const Profile& p = rows_[index.row()];
  const auto it = latency_.find(p.id);
  const Latency l = it == latency_.end() ? Latency{} : it->second;
  // A test result hides the probe's latency and measuring state; the other roles fall through to
  // the second switch. A row the test has still to answer reports measuring, while its text still
  // comes from the probe.
  const auto test = tested_.constFind(p.id);
  if (test != tested_.cend()) {
    switch (role) {
      case MeasuringRole: return false;
      case LatencyTextRole: return view::testResultText(*test);
      case LatencyLevelRole: return view::latencyLevelText(view::testResultLevel(*test));
      default: break;
    }
  } else if (role == MeasuringRole && testPending_.contains(p.id)) {
    return true;
  }
  switch (role) {
    case NodeIdRole: return p.id;
    case Qt::DisplayRole:
    case NameRole: return p.name;
    case FlagRole: return RegionFlag::emoji(p.name);
    case MenuTitleRole: return RegionFlag::menuTitle(p.name);
    case IsCurrentRole: return p.id == activeId_;
    case MeasuringRole: return l.measuring;
    case LatencyTextRole: return view::latencyText(l.ms);
    case LatencyLevelRole: return view::latencyLevelText(view::latencyLevel(l.ms));
    default: return {};
  }
}

int NodeListModel::activeRow() const {
  const auto row = rowOf_.constFind(activeId_);
  return row == rowOf_.cend() ? -1 : int(*row);
}

void NodeListModel::reload() {
  // The active row can move because another node became active or because rows shifted under the
  // same one, so it is compared around the whole update.
  const int before = activeRow();
  reloadRows();
  if (activeRow() != before) emit activeRowChanged();
}

void NodeListModel::reloadRows() {
  if (!vpn_) return;
  const QList<Profile>& next = vpn_->profiles();
  const QString active = vpn_->settings().activeProfileId;
  auto sameIds = [](const QList<Profile>& x, const QList<Profile>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](const Profile& l, const Profile& r) { return l.id == r.id; });
  };
  // A change in the ids, their number or their order resets the model. Edits to nodes that keep
  // their place are told row by row further down.
  if (!sameIds(next, rows_)) {
    const int before = count();
    beginResetModel();
    rows_ = next;
    activeId_ = active;
    // Must come before endResetModel: views read the rows at once, and activeRow looks them up in
    // rowOf_.
    reindex();
    endResetModel();
    // Latencies of nodes still listed survive the reset. A probe running for an erased entry keeps
    // its slot in running_ until it ends.
    for (auto it = latency_.begin(); it != latency_.end();)
      it = rowOf_.contains(it->first) ? std::next(it) : latency_.erase(it);
    tested_.removeIf([this](const auto& item) { return !rowOf_.contains(item.key()); });
    // Off until measureMissing or refreshLatencies is first called, so merely loading the list
    // opens no sockets.
    if (measureNewRows_) measureRows(true);
    if (before != count()) emit countChanged();
    return;
  }
  // Views read the rows again while they are told of a change: the new current node first.
  const QString wasActive = std::exchange(activeId_, active);
  for (qsizetype i = 0; i < rows_.size(); ++i) {
    // Compared with both the old and the new active id, so the row that loses the mark and the one
    // that gains it are both told.
    const bool wasCurrent = rows_[i].id == wasActive;
    const bool isCurrent = next[i].id == active;
    if (rows_[i] != next[i] || wasCurrent != isCurrent) {
      // A latency belongs to an address, so a new server or port calls for a new probe. This has
      // to be worked out before the row is overwritten.
      const bool moved = rows_[i].server != next[i].server || rows_[i].port != next[i].port;
      rows_[i] = next[i];
      emit dataChanged(index(int(i)), index(int(i)));
      if (moved && measureNewRows_) enqueue(rows_[i]);
    }
  }
  startProbes();
}

void NodeListModel::reindex() {
  rowOf_.clear();
  rowOf_.reserve(rows_.size());
  // When an id occurs twice the first row wins, and lookups and change signals by id go to that
  // row.
  for (qsizetype i = 0; i < rows_.size(); ++i)
    if (!rowOf_.contains(rows_[i].id)) rowOf_.insert(rows_[i].id, i);
}

void NodeListModel::measureMissing() {
  measureNewRows_ = true;
  measureRows(true);
}

void NodeListModel::refreshLatencies() {
  measureNewRows_ = true;
  // The daemon's test takes the place of the probes when it is supported, and asking again while
  // one runs does nothing.
  if (choice_ && choice_->testSupported()) {
    if (!testing_) startTest();
    return;
  }
  measureRows(false);
}

void NodeListModel::setNodeChoice(NodeChoice* choice) { choice_ = choice; }

void NodeListModel::setTesting(bool v) {
  if (v == testing_) return;
  testing_ = v;
  emit testingChanged();
}

void NodeListModel::startTest() {
  QStringList ids;
  ids.reserve(rows_.size());
  if (rowOf_.contains(activeId_)) ids << activeId_;
  for (const Profile& p : rows_)
    if (p.id != activeId_) ids << p.id;
  // Results and pending ids are kept by id, so a repeated id is sent once.
  ids.removeDuplicates();
  if (ids.isEmpty()) return;
  // With the old results gone and every id pending, all rows turn to measuring in the one
  // dataChanged below.
  tested_.clear();
  testPending_ = QSet<QString>(ids.begin(), ids.end());
  setTesting(true);
  if (!rows_.isEmpty()) emit dataChanged(index(0), index(count() - 1));
  testTask(QPointer<NodeListModel>(this), ids, ++testGeneration_);
}

QCoro::Task<void> NodeListModel::testTask(QPointer<NodeListModel> self, QStringList ids, int generation) {
  // Batches run one after another: if kTestBatch were 10, 25 ids would go out as 10, 10 and 5.
  for (qsizetype first = 0; first < ids.size(); first += NodeChoice::kTestBatch) {
    if (!self || !self->choice_ || self->testGeneration_ != generation) co_return;
    QStringList batch;
    for (const QString& id : ids.mid(first, NodeChoice::kTestBatch))
      if (self->rowOf_.contains(id)) batch << id;  // rows gone meanwhile are left out
    if (batch.isEmpty()) continue;
    QPointer<NodeChoice> choice = self->choice_;
    auto r = co_await choice->test(batch);
    // During the wait the model may have gone or a newer test begun, and then this one must not
    // write anything.
    if (!self || self->testGeneration_ != generation) co_return;
    if (!r && NodeChoice::routeMissing(r.error())) {
      // An older daemon: the rows are probed as before.
      self->testPending_.clear();
      self->setTesting(false);
      self->measureRows(false);
      co_return;
    }
    QList<NodeTestResult> results;
    if (r) {
      results = std::move(*r);
    } else {
      // A failed call counts as a failure of each node in the batch, so those rows show the error
      // text. The loop still goes on to the next batch.
      for (const QString& id : batch) results.append(NodeTestResult{id, std::nullopt, r.error().description});
    }
    for (NodeTestResult& item : results) {
      // Takes only the first answer to an id that is still pending; repeated or unasked ids are
      // skipped.
      if (!self->testPending_.remove(item.id)) continue;
      // Copied first, because the next line moves item, its id included, into the hash.
      const QString id = item.id;
      self->tested_.insert(id, std::move(item));
      self->rowChanged(id);
    }
  }
  if (!self || self->testGeneration_ != generation) co_return;
  // Ids the daemon left unanswered show what the probe had.
  const QSet<QString> left = std::exchange(self->testPending_, {});
  // testPending_ is already empty here, so views that read these rows again no longer get
  // measuring from the test.
  for (const QString& id : left) self->rowChanged(id);
  self->setTesting(false);
}

void NodeListModel::measureRows(bool onlyMissing) {
  auto wanted = [&](const Profile& p) {
    if (!onlyMissing) return true;
    const auto it = latency_.find(p.id);
    // A failed probe also counts as measured, so measureMissing does not try it again.
    return it == latency_.end() || (!it->second.measured && !it->second.measuring);
  };
  if (!onlyMissing) waiting_.clear();  // every row is queued again below
  const auto active = rowOf_.constFind(activeId_);
  if (active != rowOf_.cend() && wanted(rows_[*active])) enqueue(rows_[*active]);
  for (const Profile& p : rows_)
    if (p.id != activeId_ && wanted(p)) enqueue(p);
  startProbes();
}

void NodeListModel::enqueue(const Profile& p) {
  Latency& l = latency_[p.id];
  l.measuring = true;
  l.running = false;  // a probe still running for it is superseded
  l.ms.reset();
  // A queue entry counts only while its generation matches the node's. If a node queued as 5 is
  // queued again as 8, the entry with 5 is skipped when its turn comes, and a probe started as 5
  // cannot store its result.
  l.generation = ++generation_;
  waiting_.push_back({p.id, l.generation});
  rowChanged(p.id);
}

void NodeListModel::startProbes() {
  // A probe that ends at once (a bad address) comes back here from inside the loop below.
  if (starting_) return;
  starting_ = true;
  // The active node goes first, also when it became active while waiting.
  if (const auto row = rowOf_.constFind(activeId_); row != rowOf_.cend() && running_ < kMaxProbes) {
    auto it = latency_.find(activeId_);
    // The node's own entry stays in waiting_. The loop skips it later, as the probe is then
    // running, finished or superseded.
    if (it != latency_.end() && it->second.measuring && !it->second.running) startProbe(rows_[*row], it->second);
  }
  while (running_ < kMaxProbes && !waiting_.empty()) {
    const Waiting next = waiting_.front();
    waiting_.pop_front();
    const auto row = rowOf_.constFind(next.id);
    auto it = latency_.find(next.id);
    if (row == rowOf_.cend() || it == latency_.end()) continue;  // the row went away
    Latency& l = it->second;
    if (l.generation != next.generation || l.running || !l.measuring) continue;  // superseded or started
    startProbe(rows_[*row], l);
  }
  starting_ = false;
}

void NodeListModel::startProbe(const Profile& p, Latency& l) {
  l.running = true;
  // Both are set before the call, because the coroutine can finish inside it and then takes them
  // back.
  ++running_;
  measureTask(QPointer<NodeListModel>(this), p, l.generation);
}

// The profile is taken by value, since rows_ can be replaced while the probe waits.
QCoro::Task<void> NodeListModel::measureTask(QPointer<NodeListModel> self, Profile p, int generation) {
  const std::optional<int> ms = co_await LatencyProbe::measure(p.server, p.port);
  if (!self) co_return;
  // The slot is given back even when the result is out of date or the row has gone, or the limit
  // would slowly use itself up.
  --self->running_;
  auto it = self->latency_.find(p.id);
  if (it != self->latency_.end() && it->second.generation == generation) {
    it->second.measuring = false;
    it->second.running = false;
    it->second.measured = true;
    it->second.ms = ms;
    self->rowChanged(p.id);
  }
  self->startProbes();
}

void NodeListModel::rowChanged(const QString& id) {
  if (const auto row = rowOf_.constFind(id); row != rowOf_.cend()) emit dataChanged(index(int(*row)), index(int(*row)));
}

}  // namespace mirevo
