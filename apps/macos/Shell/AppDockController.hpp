// Whether the application shows a dock icon: exactly while a real window of it is visible. The
// menu-bar panel, transient windows (sheets) and windows under 200 × 200 do not count. On
// platforms without a dock only the window test runs.
#pragma once

#include <QIcon>
#include <QObject>

#include <functional>
#include <optional>

class QWindow;

namespace mirevo {

class AppDockController : public QObject {
  Q_OBJECT
 public:
  // The dynamic property that marks the menu-bar panel's window.
  static constexpr auto kPanelProperty = "mirevoMenuBarPanel";

  static AppDockController& shared();

  // Evaluates once, then again after every window shows, hides, closes or changes activation.
  void start();
  void showDock();
  void syncActivationPolicy();
  bool hasVisibleAppWindow() const;
  static bool isAppWindow(const QWindow& w);
  std::optional<QIcon> dockIcon() const;
  bool isRegular() const { return regular_; }

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  using QObject::QObject;
  void setRegular(bool regular);
  // Evaluates once the current event has gone through, however many asked meanwhile.
  void scheduleSync();
  bool started_ = false;
  bool regular_ = false;
  bool scheduled_ = false;
};

// The platform's side; a no-op where there is no dock.
namespace dock {
void setActivationPolicyRegular(bool regular);
void setApplicationIcon(const QIcon& icon);
void redrawTile();
// Calls `changed` on the main thread after each window that becomes key or main, resigns main or
// is about to close, and each time the application becomes active, whatever window it concerns
// (native ones included, which the event filter does not see).
void observeWindowChanges(std::function<void()> changed);
// Makes a right click on the menu-bar item act as a left click; the first call installs it.
void installStatusItemRightClick();
}  // namespace dock

}  // namespace mirevo
