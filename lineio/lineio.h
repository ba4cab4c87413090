// Byte-exact line input and unbuffered output on raw descriptors, with
// failures carried as the texts the user sees.
#pragma once

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <unistd.h>

namespace lineio {

// The system's description of an error number: lower case, no final period;
// "errno N" for a number without one.
std::string errorText(int errorNumber);

// "<operation> <path>: <error text>", as failure lines name a failed call.
std::string failureText(std::string_view operation, std::string_view path, int errorNumber);

// Owns a descriptor and closes it on every way out; the close's result is of no use.
class File {
public:
    explicit File(int fd) : fd_(fd) {}
    File(const File &) = delete;
    File &operator=(const File &) = delete;
    File(File &&other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    File &operator=(File &&) = delete;
    ~File();

    explicit operator bool() const { return fd_ >= 0; }
    int fd() const { return fd_; }

private:
    int fd_ = -1;
};

// Opens path read-only and close-on-exec. On failure the File is empty and
// failure holds "open <path>: <error text>".
File openForReading(const std::string &path, std::string &failure);

// Hands out a file's lines one at a time, each ending with its line feed,
// reading blocks of at most BlockSize bytes.
class LineReader {
public:
    static constexpr std::size_t BlockSize = 4096;

    LineReader(const File &file, std::string path);

    // The next complete line, valid until the next call; nothing once the
    // input has ended ("EOF") or a read has failed, and failure() says which.
    // An unterminated rest is dropped.
    std::optional<std::string_view> nextLine()
    {
        // Inline for the common case, a line that lies whole in the block
        // read already: the echo then costs little more than its write.
        if (gathered_.empty()) {
            if (const std::string_view line = takeLineFromBlock(); !line.empty())
                return line;
        }
        return nextLineReading();
    }
    const std::string &failure() const { return failure_; }

private:
    // The block's bytes up to and including its next line feed, taken out of
    // it; empty when the rest of the block holds no line feed.
    std::string_view takeLineFromBlock()
    {
        const char *start = block_.data() + begin_;
        const void *lineFeed = std::memchr(start, '\n', end_ - begin_);
        const std::size_t length = lineFeed ? static_cast<const char *>(lineFeed) - start + 1 : 0;
        begin_ += length;
        return {start, length};
    }
    std::optional<std::string_view> nextLineReading();
    std::optional<std::string_view> fail(std::string text);
    // False when memory runs out.
    bool gather(const char *bytes, std::size_t count);

    int fd_;
    std::string path_;
    std::array<char, BlockSize> block_{};
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    // A line that spans blocks is gathered here.
    std::string gathered_;
    std::string failure_;
};

// The rest of a write that came back short (written bytes) or failed (-1).
bool finishWrite(int fd, std::string_view bytes, ssize_t written);

// Writes all of bytes, continuing after partial writes and interruptions.
// Returns false when the descriptor refuses them; the rest is then lost.
inline bool writeAll(int fd, std::string_view bytes)
{
    if (bytes.empty())
        return true;
    // Inline for the common case: the whole line goes in one call.
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    return written == static_cast<ssize_t>(bytes.size()) || finishWrite(fd, bytes, written);
}

} // namespace lineio
