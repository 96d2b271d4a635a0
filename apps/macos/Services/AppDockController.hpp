// Whether the application shows a dock icon: exactly while a real window of it is visible. The
// menu-bar panel, transient windows (sheets) and windows under 200 × 200 do not count. On
// platforms without a dock only the window test runs.
#pragma once

#include <QIcon>
#include <QObject>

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
  bool started_ = false;
  bool regular_ = false;
  bool scheduled_ = false;
};

// The platform's side; a no-op where there is no dock.
namespace dock {
void setActivationPolicyRegular(bool regular);
void setApplicationIcon(const QIcon& icon);
void redrawTile();
}  // namespace dock

}  // namespace mirevo
