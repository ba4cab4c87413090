// Xft.dpi in the root window's resources, followed while the program runs
// where the desktop announces a new factor there alone, not in XSETTINGS.
#pragma once

namespace toolkit::x11 {

// Watches the resources from now on, once for the application; nothing on
// other platforms or where the user has set the factor for the toolkit.
void followResourceDpi();

} // namespace toolkit::x11
