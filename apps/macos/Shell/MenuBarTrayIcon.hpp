// The menu-bar (tray) item: the colour picture while connected, the monochrome one otherwise;
// a left or a right click asks for the drop-down panel.
#pragma once

#include <QIcon>
#include <QObject>
#include <QPoint>
#include <QRect>
#include <QSize>

class QSystemTrayIcon;

namespace mirevo {

class MenuBarTrayIcon : public QObject {
  Q_OBJECT
 public:
  // Without a tray host there is no item; the application runs on with its main window.
  explicit MenuBarTrayIcon(QObject* parent = nullptr);

  bool available() const { return tray_ != nullptr; }
  bool connected() const { return connected_; }
  void setConnected(bool connected);
  // Empty when the tray does not tell where its item is (StatusNotifierItem).
  QRect geometry() const;
  const QIcon& currentIcon() const { return connected_ ? color_ : template_; }

 signals:
  void panelRequested();

 private:
  QSystemTrayIcon* tray_ = nullptr;
  bool connected_ = false;
  QIcon color_;
  QIcon template_;
};

// Where the panel's top-left corner goes: centred under the item (above it when the item sits at
// the bottom of the screen), or under the cursor when the item's place is unknown; kept on screen.
QPoint panelOrigin(const QRect& item, const QPoint& cursor, const QSize& panel, const QRect& screen);

}  // namespace mirevo
