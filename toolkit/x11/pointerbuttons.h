// Pointer buttons pressed anywhere on the display, the wheel's turns among
// them. A window manager that binds a button with a modifier (Alt+drag to
// move a window) keeps the press from the window, so the toolkit's own mouse
// events do not tell of it; the X server's raw input events still do.
#pragma once

#include <QtGlobal>

class QWidget;

namespace toolkit::x11 {

// Starts the watch, once per application, by the time window is first shown;
// without an X11 display it does nothing.
void watchPointerButtons(QWidget *window);

// Whether a pointer button was pressed from one event's timestamp to another's,
// both included, in the window system's milliseconds.
bool pointerButtonPressedBetween(quint64 since, quint64 until);

} // namespace toolkit::x11
