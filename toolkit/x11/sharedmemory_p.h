// Whether the toolkit's shared-memory images (MIT-SHM) can work on an X
// connection. The toolkit checks only that the server can attach a System V
// segment of the client's; from MIT-SHM 1.2 on it then asks the server for
// segments of the server's own, which come back as a descriptor passed along
// the socket (SCM_RIGHTS). Where the connection cannot carry one (TCP, or a
// relay of the socket that copies bytes only: ssh -X, socat, container and
// VM guest agents), the reply comes without it, and the toolkit waits for it
// for ever under its first paint.
#pragma once

struct xcb_connection_t;

namespace toolkit::x11 {

// Asks the server over connection as the toolkit would, and waits for its
// answer: no round trip at all over TCP, three over a unix socket.
bool sharedMemoryImagesWork(xcb_connection_t *connection);

} // namespace toolkit::x11
