// Catching up with the window system: its events reach the application
// through a reader thread of the toolkit's, so a round trip to the server
// alone does not tell that they have been handled.
#pragma once

namespace toolkit {

// Returns once the application has handled every event that the window
// system sent before the call; returns how many it handled meanwhile.
int catchUpWithWindowSystem();

} // namespace toolkit
