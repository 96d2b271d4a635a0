/*
 * Holds which main tab is shown, and a flag that sends the user back to home once a node has been
 * chosen. pickNode sets the flag and opens nodes; chooseNode and chooseAuto wait for the
 * VpnViewModel in a coroutine and then go home if the flag is still set. Tab changes pass through
 * setTab, which also decides whether the flag survives.
 */
#include "NavigationModel.hpp"

#include "AccountViewModel.hpp"
#include "Singleton.hpp"
#include "VpnViewModel.hpp"

namespace mirevo {

namespace {
QPointer<NavigationModel> gInstance;  // the one the singleton hands out
}  // namespace

NavigationModel* NavigationModel::instance() { return gInstance; }

NavigationModel::NavigationModel(VpnViewModel* vpn, AccountViewModel* account, QObject* parent)
    : QObject(parent), vpn_(vpn) {
  gInstance = this;
  if (account) QObject::connect(account, &AccountViewModel::signedIn, this, [this] { setTab(view::MainTab::home); });
}

NavigationModel* NavigationModel::create(QQmlEngine*, QJSEngine* engine) {
  return handOutSingleton(instance(), engine, "Navigation");
}

void NavigationModel::setTab(view::MainTab tab) {
  if (tab == tab_) return;
  const view::MainTab from = tab_;
  tab_ = tab;
  emit tabChanged();
  // Runs after tabChanged, so a directly connected slot that reads returnHomeAfterNodeSelect still
  // sees the old flag.
  setReturnHome(view::returnHomeAfterTabChange(from, tab, returnHome_));
}

void NavigationModel::setReturnHome(bool v) { returnHome_ = v; }

void NavigationModel::selectTab(const QString& tab) {
  if (const auto t = view::tabFromText(tab)) setTab(*t);
}

void NavigationModel::pickNode() {
  setReturnHome(true);
  setTab(view::MainTab::nodes);
}

void NavigationModel::chooseNode(const QString& id) { chooseTask(QPointer<NavigationModel>(this), id); }

QCoro::Task<void> NavigationModel::chooseTask(QPointer<NavigationModel> self, QString id) {
  if (!self || !self->vpn_) co_return;
  co_await self->vpn_->selectProfileById(id);
  // The model may be destroyed during the wait, so self is checked again.
  if (self) self->returnHomeIfPicking();
}

void NavigationModel::chooseAuto() { chooseAutoTask(QPointer<NavigationModel>(this)); }

QCoro::Task<void> NavigationModel::chooseAutoTask(QPointer<NavigationModel> self) {
  if (!self || !self->vpn_) co_return;
  co_await self->vpn_->chooseAutoSelectTask();
  if (self) self->returnHomeIfPicking();
}

void NavigationModel::returnHomeIfPicking() {
  if (!returnHome_) return;
  // Going from nodes to home keeps the flag, so without this a later choice would also jump home.
  setReturnHome(false);
  setTab(view::MainTab::home);
}

}  // namespace mirevo
