/*
 * Ties the main window, the tray item and its popup panel to one session. The main window's
 * visibility drives the rest: when it appears, the dock icon comes up and the session starts, and
 * when it goes, the activation policy is worked out again. The panel is built from QML on first
 * use and from then on only shown and hidden. With a screenshot directory set, visible steps queue
 * a picture that is taken after the window's next frame.
 */
#include "Shell/AppDelegate.hpp"

#include "Session/AccountManager.hpp"
#include "Session/Session.hpp"
#include "Session/VPNManager.hpp"
#include "Shell/AppDockController.hpp"
#include "Shell/MenuBarTrayIcon.hpp"

#include <QCoreApplication>
#include <QCursor>
#include <QDir>
#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QScreen>

#include <QCoroTask>

namespace mirevo {

AppDelegate::AppDelegate(QQmlEngine& engine, Session& session, Options options, QObject* parent)
    : QObject(parent),
      engine_(engine),
      session_(&session),
      vpn_(&session.vpn()),
      account_(&session.account()),
      options_(std::move(options)) {
  VPNManager& vpn = session.vpn();
  AccountManager& account = session.account();
  // Everything below serves the screenshots, so an ordinary run makes none of these connections.
  if (options_.screenshotDir.isEmpty()) return;
  QDir().mkpath(options_.screenshotDir);
  connect(&account, &AccountManager::loggedInChanged, this, [this] {
    screenshot(account_->isLoggedIn() ? QStringLiteral("signed-in") : QStringLiteral("signed-out"));
  });
  if (options_.navigation) {
    // Connected by name because the navigation object is known here only as a QObject; nodesStep
    // must therefore stay a declared slot, and a wrong name shows up only at run time.
    connect(options_.navigation, SIGNAL(tabChanged()), this, SLOT(nodesStep()));
    connect(&vpn, &VPNManager::profilesChanged, this, &AppDelegate::nodesStep);
  }
  connect(&vpn, &VPNManager::statusChanged, this, [this] {
    // The status can change without the connection flipping, and only a flip makes a picture. The
    // flag starts false, so a first status of "not connected" makes none.
    if (vpn_->connected() == lastConnected_) return;
    lastConnected_ = vpn_->connected();
    screenshot(lastConnected_ ? QStringLiteral("connected") : QStringLiteral("disconnected"));
  });
}

// The panel is created without a parent, so it is owned here; the QPointer is null if it was never
// built or is already gone.
AppDelegate::~AppDelegate() { delete panel_; }

void AppDelegate::applicationDidFinishLaunching() {
  dock::setActivationPolicyRegular(false);
  AppDockController::shared().start();
  if (auto icon = AppDockController::shared().dockIcon()) QGuiApplication::setWindowIcon(*icon);
  tray_ = new MenuBarTrayIcon(this);
  if (!tray_->available()) qInfo("no system tray here: the main window alone is the interface");
  connect(tray_, &MenuBarTrayIcon::panelRequested, this, [this] {
    // Clicking the item while the panel is open first takes the focus from it (which closes it):
    // that click means close, not open again.
    const bool justClosed = focusLostAt_.isValid() && focusLostAt_.elapsed() < 400;
    if (panelOpen()) closePanel();
    else if (!justClosed) openPanel();
  });
  // The signal reports only later changes, so the present state is set by hand first.
  tray_->setConnected(vpn_->connected());
  connect(vpn_, &VPNManager::statusChanged, tray_, [this] { tray_->setConnected(vpn_->connected()); });
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
  if (!hasVisibleWindows) showMainWindow();
  AppDockController::shared().showDock();
  if (hasVisibleWindows && main_) {
    main_->raise();
    main_->requestActivate();
  }
  return true;
}

void AppDelegate::attachMainWindow(QQuickWindow* window) {
  main_ = window;
  if (!window) return;
  followFrames(window);
  connect(window, &QWindow::visibleChanged, this, [this](bool visible) {
    if (visible) mainWindowAppeared();
    else mainWindowDisappeared();
  });
  // A window that is already showing emitted its signal before the connection above existed, so
  // the hook is run directly.
  if (window->isVisible()) mainWindowAppeared();
}

void AppDelegate::mainWindowAppeared() {
  if (!session_) return;
  AppDockController::shared().showDock();
  // This runs at each appearance, and also after a background start, so startup has to tolerate
  // repeated calls.
  session_->startup();
  screenshot(QStringLiteral("window"));
}

void AppDelegate::mainWindowDisappeared() { AppDockController::shared().syncActivationPolicy(); }

void AppDelegate::startInBackground() {
  // The tray exists only after applicationDidFinishLaunching, which therefore has to run before
  // this.
  if (!tray_ || !tray_->available()) {
    qInfo("started in the background, but no system tray here: the main window shows");
    showMainWindow();
    return;
  }
  if (session_) session_->startup();
}

void AppDelegate::showMainWindow() {
  if (!main_) return;
  AppDockController::shared().showDock();
  main_->show();
  main_->raise();
  main_->requestActivate();
}

bool AppDelegate::ensurePanel() {
  if (panel_) return true;
  QQmlComponent component(&engine_, QUrl(QString::fromLatin1(kPanelSource)));
  QObject* made = component.create();
  auto* window = qobject_cast<QQuickWindow*>(made);
  // The cast gives null both when creation failed and when the QML root is not a window; in the
  // second case the object still has to be deleted.
  if (!window) {
    qWarning("menu-bar panel: %s", qUtf8Printable(component.errorString()));
    delete made;
    return false;
  }
  // The mark keeps the dock controller from counting the panel as an application window, so
  // opening it does not by itself bring up the dock icon.
  window->setProperty(AppDockController::kPanelProperty, true);
  window->setFlags(window->flags() | Qt::FramelessWindowHint | Qt::Tool | Qt::WindowStaysOnTopHint);
  connect(window, &QWindow::visibleChanged, this, &AppDelegate::panelOpenChanged);
  followFrames(window);
  // Like a menu: it goes away when another window takes the focus.
  connect(window, &QWindow::activeChanged, this, [this] {
    if (panel_ && panel_->isVisible() && !panel_->isActive()) {
      // Started before the panel closes, so the tray click that took the focus can be told from a
      // fresh one.
      focusLostAt_.start();
      closePanel();
    }
  });
  panel_ = window;
  return true;
}

void AppDelegate::openPanel() {
  if (!ensurePanel()) return;
  const QPoint cursor = QCursor::pos();
  QScreen* screen = QGuiApplication::screenAt(cursor);
  // The cursor may lie on no screen; the primary one is used then, and a fixed 1024 by 768 area if
  // there is no screen at all.
  if (!screen) screen = QGuiApplication::primaryScreen();
  const QRect item = tray_ ? tray_->geometry() : QRect();
  const QRect area = screen ? screen->availableGeometry() : QRect(0, 0, 1024, 768);
  panel_->setPosition(panelOrigin(item, cursor, panel_->size(), area));
  panel_->show();
  panel_->raise();
  panel_->requestActivate();
  dock::installStatusItemRightClick();
  screenshot(QStringLiteral("panel"), true);
}

void AppDelegate::closePanel() {
  if (panel_) panel_->hide();
}

bool AppDelegate::panelOpen() const { return panel_ && panel_->isVisible(); }

void AppDelegate::quit() {
  if (quitting_) return;
  quitting_ = true;
  closePanel();
  if (session_) session_->quit();
}

void AppDelegate::screenshot(const QString& step, bool panel) {
  if (options_.screenshotDir.isEmpty()) return;
  QQuickWindow* w = panel ? panel_.data() : main_.data();
  if (!w || !w->isVisible()) return;
  // Counted only once a picture is really queued, so skipped steps leave no gaps. The third
  // picture, for the step "panel", is named 03-panel.png.
  const int n = ++shots_;
  const QString path = QStringLiteral("%1/%2-%3.png").arg(options_.screenshotDir).arg(n, 2, 10, QChar('0')).arg(step);
  pendingShots_.push_back({w, path});
  w->update();  // a frame comes even when the step changed nothing this window draws
}

void AppDelegate::followFrames(QQuickWindow* window) {
  if (options_.screenshotDir.isEmpty()) return;
  // Queued: the scene graph may swap on its own thread, and a grab renders anew.
  connect(window, &QQuickWindow::frameSwapped, this, [this, window] { takePendingShots(window); },
          Qt::QueuedConnection);
}

// The frame after a step has been drawn; the grab renders the window as it is now.
void AppDelegate::takePendingShots(QQuickWindow* window) {
  for (auto it = pendingShots_.begin(); it != pendingShots_.end();) {
    // Entries for another live window wait for that window's own frame; those whose window has
    // been destroyed fall through and are dropped.
    if (it->window && it->window != window) {
      ++it;
      continue;
    }
    // Steps queued before the same frame each get their own file, with the window as it looks now.
    // An entry is removed even if the window is hidden or saving fails, so nothing is retried.
    if (it->window && window->isVisible() && !window->grabWindow().save(it->path))
      qWarning("screenshot not saved: %s", qUtf8Printable(it->path));
    it = pendingShots_.erase(it);
  }
}

// One picture each time the nodes tab is opened with nodes in it (or they arrive while it is open).
void AppDelegate::nodesStep() {
  const bool onNodesTab = options_.navigation && options_.navigation->property("tab").toString() == QLatin1String("nodes");
  if (!onNodesTab) {
    nodesShot_ = false;
    return;
  }
  // Opening the tab with no nodes leaves the flag false, so the profilesChanged that brings, say,
  // five nodes takes the picture; later changes take none until the tab is left and opened again.
  if (nodesShot_ || !vpn_ || vpn_->profiles().isEmpty()) return;
  nodesShot_ = true;
  screenshot(QStringLiteral("nodes"));
}

}  // namespace mirevo
