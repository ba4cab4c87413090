/*
 * Supplies the slow paths behind the header's inline reading and writing, and the wording of
 * failures. A line that lies whole in the reader's block is handed out from there; otherwise its
 * pieces are gathered across reads into a string, and the caller's view points into that. A failed
 * open or read, the end of input and a lack of memory all end as text for the caller. Output
 * starts with one write in the header, and the loop here takes over when that came back short or
 * failed.
 */
#include "lineio.h"

#include <cctype>
#include <cerrno>
#include <cstring>
#include <new>

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace lineio {

namespace {

// Texts the user sees for the errors an echo meets. The C library's own words
// are capitalised; lower-cased, they agree with these except for ESTALE,
// which it calls "Stale file handle".
struct KnownError {
    int number;
    const char *text;
};
constexpr KnownError knownErrors[] = {
    {ENOENT, "no such file or directory"},
    {EIO, "input/output error"},
    {ENXIO, "no such device or address"},
    {ENOMEM, "cannot allocate memory"},
    {EACCES, "permission denied"},
    {ENODEV, "no such device"},
    {EISDIR, "is a directory"},
    {ENFILE, "too many open files in system"},
    {EMFILE, "too many open files"},
    {ELOOP, "too many levels of symbolic links"},
    {ESTALE, "stale NFS file handle"},
};

} // namespace

// The table is searched first, so its wording wins over the C library's; other numbers get the
// library's text, reshaped below. 9999 has no description and gives "errno 9999".
std::string errorText(int errorNumber)
{
    for (const KnownError &known : knownErrors) {
        if (known.number == errorNumber)
            return known.text;
    }
    const char *description = strerrordesc_np(errorNumber);
    if (!description)
        return "errno " + std::to_string(errorNumber);
    std::string text = description;
    // Keep acronyms such as "RPC" as they are.
    if (text.size() > 1 && std::islower(static_cast<unsigned char>(text[1])))
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    return text;
}

std::string failureText(std::string_view operation, std::string_view path, int errorNumber)
{
    std::string text;
    text.append(operation).append(" ").append(path).append(": ").append(errorText(errorNumber));
    return text;
}

File::~File()
{
    if (fd_ >= 0)
        ::close(fd_);
}

File openForReading(const std::string &path, std::string &failure)
{
    int fd = -1;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0)
        failure = failureText("open", path, errno);
    return File(fd);
}

// Keeps the descriptor's number and not the File, which must therefore stay open for as long as
// lines are read.
LineReader::LineReader(const File &file, std::string path) : fd_(file.fd()), path_(std::move(path))
{
}

// Returns nothing in every case, so that a caller can record a failure and leave in one statement.
// Gathered bytes are dropped, as no line will come of them.
std::optional<std::string_view> LineReader::fail(std::string text)
{
    failure_ = std::move(text);
    gathered_.clear();
    gathered_.shrink_to_fit();
    return std::nullopt;
}

bool LineReader::gather(const char *bytes, std::size_t count)
{
    try {
        gathered_.append(bytes, count);
        return true;
    } catch (const std::bad_alloc &) {
        return false;
    }
}

std::optional<std::string_view> LineReader::nextLineReading()
{
    // Between calls gathered_ holds nothing or the line handed out last.
    gathered_.clear();
    for (;;) {
        if (const std::string_view piece = takeLineFromBlock(); !piece.empty()) {
            if (gathered_.empty())
                return piece;
            if (!gather(piece.data(), piece.size()))
                return fail(failureText("read", path_, ENOMEM));
            return std::string_view(gathered_);
        }
        // The rest of the block has to be saved before the next read overwrites it. With begin_
        // 4090 and end_ 4096, six bytes move to gathered_.
        if (!gather(block_.data() + begin_, end_ - begin_))
            return fail(failureText("read", path_, ENOMEM));
        begin_ = end_ = 0;

        ssize_t count = 0;
        do {
            count = ::read(fd_, block_.data(), block_.size());
        } while (count < 0 && errno == EINTR);
        if (count < 0)
            return fail(failureText("read", path_, errno));
        if (count == 0)
            return fail("EOF");
        end_ = static_cast<std::size_t>(count);
    }
}

// Takes up after a first write, whose errno must still stand when written is -1. Of 10 bytes with
// 4 written, the loop drops those 4 and writes the other 6, until none is left.
bool finishWrite(int fd, std::string_view bytes, ssize_t written)
{
    for (;; written = ::write(fd, bytes.data(), bytes.size())) {
        if (written >= 0) {
            bytes.remove_prefix(static_cast<std::size_t>(written));
            if (bytes.empty())
                return true;
            continue;
        }
        if (errno == EINTR)
            continue;
        // A descriptor inherited in non-blocking mode: wait for room, as a blocking write would.
        if (errno == EAGAIN) {
            pollfd ready{fd, POLLOUT, 0};
            if (::poll(&ready, 1, -1) >= 0 || errno == EINTR)
                continue;
        }
        return false;
    }
}

} // namespace lineio
