#include "NodeChoice.hpp"

#include "Session/VPNManager.hpp"

namespace mirevo {

NodeChoice::NodeChoice(VPNManager* vpn, QObject* parent) : QObject(parent), vpn_(vpn) {
  // The first successful read of the daemon's state; later ones follow its nodes and settings,
  // and a poll a minute after the last read catches a quota the daemon's own refresh brought.
  QObject::connect(vpn, &VPNManager::refreshed, this, [this] {
    if (!loaded_ || !lastRead_.isValid() || lastRead_.hasExpired(kRereadMs)) reload();
  });
  QObject::connect(vpn, &VPNManager::profilesChanged, this, [this] { reload(); });
  QObject::connect(vpn, &VPNManager::settingsChanged, this, [this] { reload(); });
}

bool NodeChoice::routeMissing(const Error& e) {
  return CoreAPIError::is(e, CoreAPIError::Kind::http) && e.httpStatus == 404;
}

void NodeChoice::setSelection(std::optional<Selection> v) {
  if (v == selection_) return;
  selection_ = std::move(v);
  emit selectionChanged();
}

QCoro::Task<void> NodeChoice::reload() {
  if (!vpn_) co_return;
  loaded_ = true;
  lastRead_.start();
  const int generation = ++reloadGeneration_;
  QPointer<NodeChoice> self(this);
  const CoreAPI api = vpn_->process().api();
  auto selectionTask = api.selection();
  auto usageTask = api.subscriptionUsage();
  auto subscriptionsTask = api.subscriptions();
  auto selection = co_await selectionTask;
  auto usage = co_await usageTask;
  auto subscriptions = co_await subscriptionsTask;
  if (!self || generation != reloadGeneration_) co_return;  // a later read supersedes this one
  // Another failure (the daemon restarting) keeps what was read; the next change reads again.
  if (selection) setSelection(*selection);
  else if (routeMissing(selection.error())) setSelection(std::nullopt);
  else loaded_ = false;
  if ((usage || routeMissing(usage.error())) && subscriptions) {
    QList<SubscriptionUsage> nextUsage = usage ? *usage : QList<SubscriptionUsage>{};
    if (nextUsage != usage_ || *subscriptions != subscriptions_) {
      usage_ = std::move(nextUsage);
      subscriptions_ = std::move(*subscriptions);
      emit usageChanged();
    }
  } else {
    loaded_ = false;
  }
}

QCoro::Task<Result<>> NodeChoice::setAutoSelect(bool on) {
  if (!vpn_ || !selection_) co_return Result<>{};
  QPointer<NodeChoice> self(this);
  const CoreAPI api = vpn_->process().api();
  // Read again just before: the interval and tolerance may have been set since the last read.
  auto fresh = co_await api.selection();
  if (!self) co_return Result<>{};
  if (!fresh) {
    if (routeMissing(fresh.error())) setSelection(std::nullopt);
    co_return fail(fresh.error());
  }
  Selection next = *fresh;
  next.autoSelect = on;
  auto r = co_await api.setSelection(next);
  if (!self) co_return Result<>{};
  if (!r) {
    if (routeMissing(r.error())) setSelection(std::nullopt);
    co_return fail(r.error());
  }
  setSelection(*r);
  co_return Result<>{};
}

QCoro::Task<Result<QList<NodeTestResult>>> NodeChoice::test(QStringList ids) {
  if (!vpn_) co_return QList<NodeTestResult>{};
  QPointer<NodeChoice> self(this);
  auto r = co_await vpn_->process().api().testProfiles(std::move(ids));
  if (self && !r && routeMissing(r.error())) testSupported_ = false;
  co_return r;
}

}  // namespace mirevo
