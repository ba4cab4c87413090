// The application's X connection as the rest of the toolkit meets it: the
// toolkit's report of its loss.
#pragma once

class QString;

namespace toolkit::x11 {

// Whether a message of the toolkit's says that the connection to the X server
// is gone; the toolkit would then go on to exit() by itself.
bool reportsLostConnection(const QString &message);

} // namespace toolkit::x11
