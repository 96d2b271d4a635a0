// The daemon's own choice of nodes, beside VPNManager: the real node test, the automatic choice
// and the subscriptions' quotas. Each part is unavailable with an older daemon that lacks its
// route (404); the app then keeps its older behaviour.
#pragma once

#include "Models/Error.hpp"
#include "Models/Models.hpp"
#include "Models/NodeModels.hpp"

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>

#include <QCoroTask>

#include <optional>

namespace mirevo {

class VPNManager;

class NodeChoice : public QObject {
  Q_OBJECT

 public:
  // The node test's ids go in groups, so that one request stays well inside its time limit
  // (16 at once, each at most a few seconds) and the rows fill in as they come.
  static constexpr qsizetype kTestBatch = 64;

  // Reads the selection and the usage once the daemon is reached, again when its nodes or
  // settings change, and at the first poll a minute after the last read.
  explicit NodeChoice(VPNManager* vpn, QObject* parent = nullptr);

  // Absent until read, and with a daemon without the route.
  const std::optional<Selection>& selection() const { return selection_; }
  bool autoSelect() const { return selection_ && selection_->autoSelect; }
  const QList<SubscriptionUsage>& usage() const { return usage_; }
  const QList<Subscription>& subscriptions() const { return subscriptions_; }
  // False once the daemon answered 404 to the node test.
  bool testSupported() const { return testSupported_; }

  QCoro::Task<void> reload();
  // Turns the automatic choice on or off, keeping the interval and tolerance the daemon has.
  QCoro::Task<Result<>> setAutoSelect(bool on);
  // One group of the real test. A 404 also clears testSupported.
  QCoro::Task<Result<QList<NodeTestResult>>> test(QStringList ids);

  static bool routeMissing(const Error& e);

 signals:
  void selectionChanged();
  void usageChanged();

 private:
  void setSelection(std::optional<Selection> v);

  QPointer<VPNManager> vpn_;
  std::optional<Selection> selection_;
  QList<SubscriptionUsage> usage_;
  QList<Subscription> subscriptions_;
  bool testSupported_ = true;
  bool loaded_ = false;
  static constexpr qint64 kRereadMs = 60000;
  QElapsedTimer lastRead_;
  int reloadGeneration_ = 0;
};

}  // namespace mirevo
