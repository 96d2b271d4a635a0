// The macOS side of the dock controller.
#include "Shell/AppDockController.hpp"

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

void observeWindowChanges(std::function<void()> changed) {
  NSNotificationCenter* centre = [NSNotificationCenter defaultCenter];
  for (NSNotificationName name : {NSWindowDidBecomeKeyNotification, NSWindowDidBecomeMainNotification,
                                  NSWindowWillCloseNotification, NSWindowDidResignMainNotification,
                                  NSApplicationDidBecomeActiveNotification}) {
    // Kept for the life of the application, like the controller itself.
    [[centre addObserverForName:name
                         object:nil
                          queue:[NSOperationQueue mainQueue]
                     usingBlock:^(NSNotification*) { changed(); }] retain];
  }
}

namespace {

bool isStatusBarWindow(NSWindow* w) {
  NSString* cls = NSStringFromClass([w class]);
  return [cls containsString:@"StatusBar"] || [cls containsString:@"MenuBarExtra"];
}

NSStatusBarButton* findButton(NSView* view) {
  if (!view) return nil;
  if ([view isKindOfClass:[NSStatusBarButton class]]) return (NSStatusBarButton*)view;
  for (NSView* sub in [view subviews])
    if (NSStatusBarButton* b = findButton(sub)) return b;
  return nil;
}

NSStatusBarButton* statusItemButton(NSPoint at) {
  for (NSWindow* w in [NSApp windows]) {
    if (!isStatusBarWindow(w) || !NSPointInRect(at, [w frame])) continue;
    if (NSStatusBarButton* b = findButton([w contentView])) return b;
  }
  return nil;
}

}  // namespace

void installStatusItemRightClick() {
  static id monitor = nil;
  if (monitor) return;
  monitor = [[NSEvent addLocalMonitorForEventsMatchingMask:NSEventMaskRightMouseDown
                                                   handler:^NSEvent*(NSEvent* event) {
                                                     NSStatusBarButton* b = statusItemButton([NSEvent mouseLocation]);
                                                     if (!b) return event;
                                                     [b performClick:nil];
                                                     return nil;
                                                   }] retain];
}

}  // namespace mirevo::dock
