// Catching up with the window system: its events reach the application
// through a reader thread of the toolkit's, so a round trip to the server
// alone does not tell that they have been handled.
#pragma once

#include <QEvent>

class QObject;

namespace toolkit {

// Posts an event of type reply to receiver once the application has handled
// every event that the window system sent before this call, and the answers
// those brought; returns at once.
void afterWindowSystemCatchesUp(QObject *receiver, QEvent::Type reply);

} // namespace toolkit
