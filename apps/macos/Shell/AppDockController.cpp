/*
 * Keeps the application's dock presence in step with its windows: regular while a visible window
 * counts as an application window, accessory otherwise. Qt events and the platform's window
 * changes both end in scheduleSync, which folds a burst of them into one recalculation. Outside
 * macOS the dock functions do nothing.
 */
#include "Shell/AppDockController.hpp"

#include "Shell/AppImages.hpp"

#include <QEvent>
#include <QGuiApplication>
#include <QTimer>
#include <QWindow>

#include <algorithm>

namespace mirevo {

AppDockController& AppDockController::shared() {
  // Owned by the application object, which must exist before the first call.
  static auto* controller = new AppDockController(qApp);
  return *controller;
}

void AppDockController::start() {
  syncActivationPolicy();
  // The filter and the observer are installed once; a repeated start only refreshes the policy and
  // the icon.
  if (!started_) {
    started_ = true;
    qApp->installEventFilter(this);
    dock::observeWindowChanges([this] { scheduleSync(); });
  }
  if (auto icon = dockIcon()) dock::setApplicationIcon(*icon);
}

void AppDockController::showDock() {
  setRegular(true);
  if (auto icon = dockIcon()) dock::setApplicationIcon(*icon);
  dock::redrawTile();
}

void AppDockController::syncActivationPolicy() {
  if (hasVisibleAppWindow()) showDock();
  else setRegular(false);
}

void AppDockController::setRegular(bool regular) {
  regular_ = regular;
  dock::setActivationPolicyRegular(regular);
}

bool AppDockController::isAppWindow(const QWindow& w) {
  // Dialogs with a transient parent, the marked panel and small helper windows do not count: 200
  // by 200 does, 199 by 600 does not.
  return w.isVisible() && !w.transientParent() && !w.property(kPanelProperty).toBool() &&
         w.width() >= 200 && w.height() >= 200;
}

bool AppDockController::hasVisibleAppWindow() const {
  const auto windows = QGuiApplication::topLevelWindows();
  return std::any_of(windows.begin(), windows.end(), [](const QWindow* w) { return isAppWindow(*w); });
}

std::optional<QIcon> AppDockController::dockIcon() const { return images::dockIcon(); }

void AppDockController::scheduleSync() {
  // Run after the event has gone through, so a closing window no longer counts.
  if (scheduled_) return;
  scheduled_ = true;
  QTimer::singleShot(0, this, [this] {
    // Cleared before the sync, so a change the sync itself causes can schedule another pass.
    scheduled_ = false;
    syncActivationPolicy();
  });
}

bool AppDockController::eventFilter(QObject* watched, QEvent* event) {
  switch (event->type()) {
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::Close:
    case QEvent::FocusIn:
    case QEvent::ApplicationActivate:
      // A filter on the application sees the events of its objects in general, so those of
      // anything but windows and the application are ignored.
      if (watched == qApp || watched->isWindowType()) scheduleSync();
      break;
    default:
      break;
  }
  return false;
}

#ifndef Q_OS_MACOS
namespace dock {
void setActivationPolicyRegular(bool) {}
void setApplicationIcon(const QIcon&) {}
void redrawTile() {}
void observeWindowChanges(std::function<void()>) {}
void installStatusItemRightClick() {}
}  // namespace dock
#endif

}  // namespace mirevo
