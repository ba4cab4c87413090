// The decision on shared-memory images, on the X server DISPLAY names: kept
// on its own socket, left out behind relays that copy bytes only, over TCP
// and over another unix socket, as ssh -X and container agents do.
#include "x11/sharedmemory_p.h"

#include <QTest>

#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <xcb/xcb.h>

namespace {

enum class Link { ServerSocket, TcpRelay, UnixRelay };

int connectToServer()
{
    const QByteArray display = qgetenv("DISPLAY");
    const std::string path =
        "/tmp/.X11-unix/X" + display.mid(display.indexOf(':') + 1).split('.').first().toStdString();
    sockaddr_un address = {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Copies bytes both ways with read() and write(), as a plain relay does:
// descriptors passed along with them are dropped. Ends when either side does.
class Relay {
public:
    Relay(int client, int server) : thread_([client, server] { copy(client, server); }) {}
    Q_DISABLE_COPY_MOVE(Relay)
    ~Relay() { thread_.join(); }

private:
    static void copy(int client, int server)
    {
        std::array<pollfd, 2> ends = {pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
        std::array<char, 65536> buffer{};
        for (bool open = true; open && ::poll(ends.data(), ends.size(), -1) > 0;) {
            for (std::size_t from = 0; from < ends.size() && open; ++from) {
                if (ends[from].revents == 0)
                    continue;
                const ssize_t length = ::read(ends[from].fd, buffer.data(), buffer.size());
                open = length > 0 && ::write(ends[1 - from].fd, buffer.data(), std::size_t(length)) == length;
            }
        }
        ::close(client);
        ::close(server);
    }

    std::thread thread_;
};

// The client's end of a TCP connection on the loopback, and the relay's end;
// -1 for both, with errno set, when it cannot be made.
std::array<int, 2> tcpPair()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address = {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    std::array<int, 2> pair = {-1, -1};
    if (listener >= 0 && ::bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 &&
        ::listen(listener, 1) == 0 && ::getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) == 0) {
        pair[0] = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (::connect(pair[0], reinterpret_cast<sockaddr *>(&address), sizeof address) == 0)
            pair[1] = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
    const int errorNumber = errno;
    if (pair[1] < 0 && pair[0] >= 0) {
        ::close(pair[0]);
        pair[0] = -1;
    }
    if (listener >= 0)
        ::close(listener);
    errno = errorNumber;
    return pair;
}

// Errors of a loopback that is down or has no 127.0.0.1, as in a network
// namespace of its own (unshare --net) before "ip link set lo up".
bool loopbackIsDown(int errorNumber)
{
    return errorNumber == ENETUNREACH || errorNumber == EADDRNOTAVAIL;
}

} // namespace

Q_DECLARE_METATYPE(Link)

class SharedMemoryTest : public QObject {
    Q_OBJECT

private slots:
    void decidedByWhatTheLinkCarries_data();
    void decidedByWhatTheLinkCarries();
};

void SharedMemoryTest::decidedByWhatTheLinkCarries_data()
{
    QTest::addColumn<Link>("link");
    QTest::addColumn<bool>("works");

    QTest::newRow("the server's own socket") << Link::ServerSocket << true;
    QTest::newRow("a relay over TCP") << Link::TcpRelay << false;
    QTest::newRow("a relay over a unix socket") << Link::UnixRelay << false;
}

void SharedMemoryTest::decidedByWhatTheLinkCarries()
{
    QFETCH(Link, link);
    QFETCH(bool, works);

    std::array<int, 2> ends = {connectToServer(), -1};
    QVERIFY2(ends[0] >= 0, "cannot reach the X server's socket");
    std::unique_ptr<Relay> relay;
    if (link != Link::ServerSocket) {
        const int server = ends[0];
        ends = {-1, -1};
        if (link == Link::TcpRelay) {
            ends = tcpPair();
            if (ends[0] < 0 && loopbackIsDown(errno)) {
                const QString reason = "no TCP on the loopback (lo down?): " + qt_error_string(errno);
                ::close(server);
                QSKIP(qPrintable(reason));
            }
        } else {
            ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends.data());
        }
        QVERIFY2(ends[0] >= 0 && ends[1] >= 0, "cannot make the relay's sockets");
        relay = std::make_unique<Relay>(ends[1], server);
    }
    // The server on the test's display takes any local client.
    xcb_connection_t *connection = xcb_connect_to_fd(ends[0], nullptr);
    QVERIFY(!xcb_connection_has_error(connection));
    const bool decided = toolkit::x11::sharedMemoryImagesWork(connection);
    // Closes ends[0] too, which ends the relay.
    xcb_disconnect(connection);
    relay.reset();
    QCOMPARE(decided, works);
}

QTEST_GUILESS_MAIN(SharedMemoryTest)

#include "tst_sharedmemory.moc"
