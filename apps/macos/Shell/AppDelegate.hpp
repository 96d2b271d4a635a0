// The application shell: the main window's hooks and start-up task, the tray item and its panel,
// reopening, and quitting (from the panel or on SIGTERM/SIGINT).
#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QQuickWindow>
#include <QString>

#include <vector>

class QQmlEngine;

namespace mirevo {

class AccountManager;
class MenuBarTrayIcon;
class Session;
class VPNManager;

class AppDelegate : public QObject {
  Q_OBJECT
  Q_PROPERTY(bool panelOpen READ panelOpen NOTIFY panelOpenChanged)

 public:
  static constexpr auto kPanelSource = "qrc:/Mirevo/Views/MenuBarPanel.qml";

  struct Options {
    // Development: a PNG of the main window (or the panel) once each visible step is drawn.
    QString screenshotDir;
    // The main window's tab state (its `tab` property and tabChanged signal): the nodes picture
    // is taken when the nodes tab shows nodes.
    QObject* navigation;  // null when left out
  };

  AppDelegate(QQmlEngine& engine, Session& session, Options options = {}, QObject* parent = nullptr);
  ~AppDelegate() override;

  // Accessory until a real window shows, the dock controller, the application icon, the tray.
  void applicationDidFinishLaunching();
  // A second launch or a dock click: the main window comes back when none is visible.
  bool applicationShouldHandleReopen(bool hasVisibleWindows);
  // Takes the engine's loaded window as the main window and runs its appear hook if it is shown.
  void attachMainWindow(QQuickWindow* window);

  // Started at login: the tray item only, and the start-up without a window. Where no tray
  // exists the main window shows after all, as it is then the only way in.
  void startInBackground();

  Q_INVOKABLE void showMainWindow();
  Q_INVOKABLE void openPanel();
  Q_INVOKABLE void closePanel();
  // Stops the daemon (bounded) and ends the application; later calls do nothing.
  Q_INVOKABLE void quit();

  QQuickWindow* mainWindow() const { return main_; }
  QQuickWindow* panel() const { return panel_; }
  MenuBarTrayIcon* tray() const { return tray_; }
  bool panelOpen() const;
  bool isQuitting() const { return quitting_; }

 signals:
  void panelOpenChanged();

 private:
  void mainWindowAppeared();
  void mainWindowDisappeared();
  bool ensurePanel();
  void screenshot(const QString& step, bool panel = false);
  void takePendingShots(QQuickWindow* window);
  void followFrames(QQuickWindow* window);

 private slots:
  void nodesStep();

 private:
  struct PendingShot {
    QPointer<QQuickWindow> window;
    QString path;
  };

  QQmlEngine& engine_;
  QPointer<Session> session_;
  QPointer<VPNManager> vpn_;
  QPointer<AccountManager> account_;
  Options options_;
  QPointer<QQuickWindow> main_;
  QPointer<QQuickWindow> panel_;
  MenuBarTrayIcon* tray_ = nullptr;
  QElapsedTimer focusLostAt_;
  bool quitting_ = false;
  bool lastConnected_ = false;
  int shots_ = 0;
  std::vector<PendingShot> pendingShots_;
  bool nodesShot_ = false;
};

}  // namespace mirevo
