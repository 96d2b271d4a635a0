// The macOS side of the dock controller.
#include "Services/AppDockController.hpp"

#include <QGuiApplication>
#include <QPixmap>

#import <AppKit/AppKit.h>

namespace mirevo::dock {

void setActivationPolicyRegular(bool regular) {
  [NSApp setActivationPolicy:regular ? NSApplicationActivationPolicyRegular
                                     : NSApplicationActivationPolicyAccessory];
}

void setApplicationIcon(const QIcon& icon) {
  QGuiApplication::setWindowIcon(icon);
  const QPixmap pm = icon.pixmap(512, 512);
  if (pm.isNull()) return;
  CGImageRef cg = pm.toImage().toCGImage();
  NSImage* image = [[[NSImage alloc] initWithCGImage:cg size:NSZeroSize] autorelease];
  CGImageRelease(cg);
  [NSApp setApplicationIconImage:image];
}

void redrawTile() { [[NSApp dockTile] display]; }

}  // namespace mirevo::dock
