// The probe of the X display that DISPLAY names, made before the toolkit
// opens it.
#pragma once

#include <optional>
#include <string>

namespace toolkit::x11 {

// Why the display cannot be opened, in one line ("cannot open display :1:
// connection refused"); nothing when it can.
std::optional<std::string> displayProblem();

} // namespace toolkit::x11
