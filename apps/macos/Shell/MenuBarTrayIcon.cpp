/*
 * Keeps a tray item whose picture follows the connection state, turns clicks on it into
 * panelRequested, and works out where the panel opens. The item may be absent, so each use of
 * tray_ after construction checks it for null.
 */
#include "Shell/MenuBarTrayIcon.hpp"

#include "Shell/AppImages.hpp"

#include <QSystemTrayIcon>

#include <algorithm>

namespace mirevo {

// Both icons load before the tray check, so currentIcon() works even without an item.
MenuBarTrayIcon::MenuBarTrayIcon(QObject* parent)
    : QObject(parent),
      color_(images::loadTrayImage(QStringLiteral("TrayColor"), false)),
      template_(images::loadTrayImage(QStringLiteral("TrayTemplate"), true)) {
  if (!QSystemTrayIcon::isSystemTrayAvailable()) return;
  tray_ = new QSystemTrayIcon(currentIcon(), this);
  tray_->setToolTip(QStringLiteral("Mirevo"));
  connect(tray_, &QSystemTrayIcon::activated, this, [this](QSystemTrayIcon::ActivationReason reason) {
    // No context menu is set, so a right click arrives here as Context and opens the panel too.
    if (reason != QSystemTrayIcon::Unknown) emit panelRequested();
  });
  tray_->show();
}

void MenuBarTrayIcon::setConnected(bool connected) {
  if (connected_ == connected) return;
  connected_ = connected;
  if (tray_) tray_->setIcon(currentIcon());
}

QRect MenuBarTrayIcon::geometry() const { return tray_ ? tray_->geometry() : QRect(); }

QPoint panelOrigin(const QRect& item, const QPoint& cursor, const QSize& panel, const QRect& screen) {
  const QRect anchor = item.isValid() ? item : QRect(cursor, QSize(1, 1));
  int x = anchor.x() + anchor.width() / 2 - panel.width() / 2;
  // QRect::bottom() is the last row inside the item: for top 0 and height 22 it is 21, so the
  // panel starts at 22.
  int y = anchor.bottom() + 1;
  // Flips above only if the panel overflows below and fits above.
  if (y + panel.height() > screen.bottom() + 1 && anchor.top() - panel.height() >= screen.top()) {
    y = anchor.top() - panel.height();
  }
  // The inner max keeps clamp's bounds in order when the panel is wider than the screen; it then
  // sticks to the left edge.
  x = std::clamp(x, screen.left(), std::max(screen.left(), screen.right() + 1 - panel.width()));
  y = std::clamp(y, screen.top(), std::max(screen.top(), screen.bottom() + 1 - panel.height()));
  return {x, y};
}

}  // namespace mirevo
