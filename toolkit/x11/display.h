// The probe of the X display that DISPLAY names, made before the toolkit
// opens it.
#pragma once

#include <optional>
#include <string>

namespace toolkit::x11 {

// Opens the display as the toolkit will, and readies the toolkit for the
// connection: where shared-memory images cannot work on it, the toolkit is
// told to go without them (QT_XCB_NO_MITSHM). Returns why the display cannot
// be opened, in one line ("cannot open display :1: connection refused"), or
// nothing when it can.
std::optional<std::string> probeDisplay();

} // namespace toolkit::x11
