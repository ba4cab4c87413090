// Catching up with the window system: its events reach the application
// through a reader thread of the toolkit's, so a round trip to the server
// alone does not tell that they have been handled.
#pragma once

#include <QEvent>
#include <QPoint>

#include <optional>

class QObject;
class QWidget;

namespace toolkit::x11 {

// Posts an event of type reply to receiver once the application has handled
// every event that the window system sent before this call, and the answers
// those brought; returns at once.
void afterWindowSystemCatchesUp(QObject *receiver, QEvent::Type reply);

// Where the X server has the window's top-left corner on the screen, in
// native pixels; nothing without an X window. A round trip: the toolkit's own
// idea of it goes stale under a window manager that moves a frame without
// the synthetic ConfigureNotify the ICCCM asks for (Weston's XWayland one).
std::optional<QPoint> positionOnScreen(const QWidget *window);

// Puts the window's X window at a position on the screen in native pixels,
// past the toolkit, which learns of the move from the ConfigureNotify as of
// any other; nothing without an X window.
void moveWindowTo(const QWidget *window, QPoint pixels);

} // namespace toolkit::x11
