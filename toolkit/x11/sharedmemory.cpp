#include "sharedmemory_p.h"

#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

namespace toolkit::x11 {

namespace {

// Only an answer that never comes is waited for this long: the server hung
// before the toolkit ever asks it anything.
constexpr int answerTimeoutMs = 10000;

bool isUnixSocket(int fd)
{
    // Too small for most addresses, which getsockname() then cuts short; the family comes first.
    sockaddr address = {};
    socklen_t length = sizeof address;
    return ::getsockname(fd, &address, &length) == 0 && address.sa_family == AF_UNIX;
}

// Whether the next answer waiting on the socket is a reply that brought a
// descriptor. Peeked, not read: the connection is the probe's, and what
// libxcb would make of the rest no longer matters. Peeking installs copies of
// the descriptors, which are closed here.
bool nextReplyBringsDescriptor(int fd)
{
    pollfd readable = {fd, POLLIN, 0};
    if (::poll(&readable, 1, answerTimeoutMs) != 1)
        return false;
    std::array<unsigned char, 32> answer{};
    iovec data = {answer.data(), answer.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(4 * sizeof(int))> control{};
    msghdr message = {};
    message.msg_iov = &data;
    message.msg_iovlen = 1;
    message.msg_control = control.data();
    message.msg_controllen = control.size();
    if (::recvmsg(fd, &message, MSG_PEEK | MSG_DONTWAIT | MSG_CMSG_CLOEXEC) <= 0)
        return false;
    bool descriptor = false;
    for (cmsghdr *header = CMSG_FIRSTHDR(&message); header; header = CMSG_NXTHDR(&message, header)) {
        if (header->cmsg_level != SOL_SOCKET || header->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (header->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int passed = -1;
            std::memcpy(&passed, CMSG_DATA(header) + i * sizeof(int), sizeof passed);
            ::close(passed);
            descriptor = true;
        }
    }
    // An error, the server refusing the segment, has type 0; a reply 1.
    return answer[0] == 1 && descriptor;
}

} // namespace

bool sharedMemoryImagesWork(xcb_connection_t *connection)
{
    const int fd = xcb_get_file_descriptor(connection);
    // Descriptors pass only over a unix socket.
    if (!isUnixSocket(fd))
        return false;
    const xcb_query_extension_reply_t *extension = xcb_get_extension_data(connection, &xcb_shm_id);
    if (!extension || !extension->present)
        return true;
    const std::unique_ptr<xcb_shm_query_version_reply_t, decltype(&std::free)> version(
        xcb_shm_query_version_reply(connection, xcb_shm_query_version(connection), nullptr), &std::free);
    if (!version)
        return false;
    // Before 1.2 the toolkit uses System V segments alone, and checks them itself.
    if (version->major_version < 1 || (version->major_version == 1 && version->minor_version < 2))
        return true;
    constexpr std::uint32_t onePage = 4096;
    xcb_shm_create_segment(connection, xcb_generate_id(connection), onePage, 0);
    xcb_flush(connection);
    return nextReplyBringsDescriptor(fd);
}

} // namespace toolkit::x11
