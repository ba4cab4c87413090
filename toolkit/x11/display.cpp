#include "display.h"
#include "sharedmemory_p.h"

#include <QByteArray>

#include <cctype>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace toolkit::x11 {

namespace {

std::string describeConnectionError(int error)
{
    switch (error) {
    case XCB_CONN_CLOSED_PARSE_ERR:
        return "invalid display name";
    case XCB_CONN_CLOSED_INVALID_SCREEN:
        return "no such screen";
    case XCB_CONN_CLOSED_MEM_INSUFFICIENT:
        return "out of memory";
    default:
        return "connection refused";
    }
}

// Runs call with standard error going to memory; returns what was written there.
template <typename Call> std::string capturingStandardError(Call call)
{
    const int memory = ::memfd_create("captured-stderr", MFD_CLOEXEC);
    const int standardError = ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0);
    const bool capture = memory >= 0 && standardError >= 0;
    if (capture)
        ::dup2(memory, STDERR_FILENO);
    call();
    std::string captured;
    if (capture) {
        ::dup2(standardError, STDERR_FILENO);
        char text[512];
        const ssize_t length = ::pread(memory, text, sizeof text, 0);
        if (length > 0)
            captured.assign(text, std::size_t(length));
    }
    for (const int fd : {memory, standardError}) {
        if (fd >= 0)
            ::close(fd);
    }
    while (!captured.empty() && std::isspace(static_cast<unsigned char>(captured.back())))
        captured.pop_back();
    return captured;
}

} // namespace

// The X library writes a server's refusal straight to standard error, so
// that goes into the message instead.
std::optional<std::string> probeDisplay()
{
    const QByteArray display = qgetenv("DISPLAY");
    if (display.isEmpty())
        return "cannot open display: DISPLAY is not set";

    int error = 0;
    xcb_connection_t *connection = nullptr;
    const std::string refusal = capturingStandardError([&error, &connection] {
        connection = xcb_connect(nullptr, nullptr);
        error = xcb_connection_has_error(connection);
    });
    if (error) {
        xcb_disconnect(connection);
        return "cannot open display " + display.toStdString() + ": " +
               (refusal.empty() ? describeConnectionError(error) : refusal);
    }
    // Read by the toolkit as it connects; a value of the user's own stands.
    if (!qEnvironmentVariableIsSet("QT_XCB_NO_MITSHM") && !sharedMemoryImagesWork(connection))
        qputenv("QT_XCB_NO_MITSHM", "1");
    xcb_disconnect(connection);
    return std::nullopt;
}

} // namespace toolkit::x11
