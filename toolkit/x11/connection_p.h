// The application's X connection, for the X11 layer's own sources: the rest
// of the toolkit sees no xcb type.
#pragma once

#include <xcb/xcb.h>

namespace toolkit::x11 {

// None on other platforms, the offscreen one included, which answers for X11
// too but has no connection.
xcb_connection_t *applicationConnection();

} // namespace toolkit::x11
