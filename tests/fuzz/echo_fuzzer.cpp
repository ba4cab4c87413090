// The echo lives in main.cpp, where the program keeps it, so the fuzzer includes main.cpp.
// Fuzzes the program's own echo, readFileLBL from main.cpp, with lineio under
// it. The link wraps open (and open64), read, write, poll and close (see CMakeLists.txt), so
// that ./test.gcode is a file in memory and standard output a checker, both
// failing as the fuzz input schedules.
//
// The input: its last byte is the length of the schedule, which comes just
// before it; everything ahead of the schedule is the file. A plain G-code file
// is a valid input as well.
//
// What must come out: every complete line, each asked for by one write and
// continued after partial, interrupted and would-block writes; after a failed
// write the next line, with nothing said; after a failed read the lines
// completed before it and "Error reading file: read ./test.gcode: input/output
// error"; the file closed once.

// main() is the fuzzer's own; the program's is kept, under another name, and
// under that name may no longer end without a return.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wreturn-type"
#define main gcodeRendererMain
#include "main.cpp"
#undef main
#pragma GCC diagnostic pop

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>

#include <fcntl.h>
#include <poll.h>

extern "C" {
int __real_open(const char *path, int flags, ...);
int __real_open64(const char *path, int flags, ...);
ssize_t __real_read(int fd, void *buffer, size_t count);
ssize_t __real_write(int fd, const void *buffer, size_t count);
int __real_poll(pollfd *fds, nfds_t count, int timeout);
int __real_close(int fd);
}

namespace {

constexpr std::string_view filePath = "./test.gcode";
constexpr std::string_view readFailure = "Error reading file: read ./test.gcode: input/output error\n";
constexpr std::string_view openFailure = "open ./test.gcode: no such file or directory\n";

// Value 0 of each is a call that goes through as it would on a healthy file and terminal.
enum class OpenResult { Opened, Interrupted, Missing, kMaxValue = Missing };
enum class ReadResult { Complete, Short, Interrupted, Failed, kMaxValue = Failed };
enum class WriteResult { Complete, Partial, Interrupted, WouldBlock, Failed, kMaxValue = Failed };
enum class PollResult { Ready, Interrupted, kMaxValue = Interrupted };

// The results of the faked calls in the order they are made: a count of calls
// that go through, then the result of the next one, and so on. Past its end,
// every call goes through.
class Schedule {
public:
    Schedule(const std::uint8_t *data, std::size_t size) : entries_(data, size) {}

    template <typename Result> Result next()
    {
        if (!callsThrough_)
            callsThrough_ = entries_.ConsumeIntegral<std::uint8_t>();
        if (*callsThrough_ > 0) {
            --*callsThrough_;
            return Result{};
        }
        callsThrough_.reset();
        return entries_.ConsumeEnum<Result>();
    }

    std::size_t count(std::size_t least, std::size_t most) { return entries_.ConsumeIntegralInRange(least, most); }

private:
    FuzzedDataProvider entries_;
    std::optional<unsigned> callsThrough_;
};

[[noreturn]] void fault(const char *what)
{
    std::fprintf(stderr, "echo fault: %s\n", what);
    std::abort();
}

void require(bool holds, const char *what)
{
    if (!holds)
        fault(what);
}

std::string_view completeLines(std::string_view bytes)
{
    return bytes.substr(0, bytes.rfind('\n') + 1);
}

// One echo: the file in memory, and what standard output must receive.
struct Run {
    std::string_view content;
    Schedule schedule;
    int fd;
    bool open = false;
    bool opened = false;
    bool readFailed = false;
    std::size_t delivered = 0;
    std::string expected{completeLines(content)};
    // expected up to here has been written, or lost with a failed write.
    std::size_t accepted = 0;
};

Run *run = nullptr;

// A descriptor number of our own stands for the file, so that it cannot be
// mistaken for one that something else opened.
int fakeDescriptor()
{
    static const int fd = __real_open("/dev/null", O_RDONLY | O_CLOEXEC);
    return fd;
}

int openFake()
{
    switch (run->schedule.next<OpenResult>()) {
    case OpenResult::Opened:
        require(!run->opened, "the file is opened twice");
        run->open = run->opened = true;
        return run->fd;
    case OpenResult::Interrupted:
        errno = EINTR;
        return -1;
    case OpenResult::Missing:
        run->expected = openFailure;
        errno = ENOENT;
        return -1;
    }
    fault("unknown open result");
}

ssize_t readFake(char *buffer, std::size_t count)
{
    require(run->open, "a read of a closed file");
    require(!run->readFailed, "a read after a failed one");
    require(count == lineio::LineReader::BlockSize, "a read of other than a block");
    std::size_t length = std::min(count, run->content.size() - run->delivered);
    switch (run->schedule.next<ReadResult>()) {
    case ReadResult::Complete:
        break;
    case ReadResult::Short:
        if (length > 1)
            length = run->schedule.count(1, length - 1);
        break;
    case ReadResult::Interrupted:
        errno = EINTR;
        return -1;
    case ReadResult::Failed:
        run->readFailed = true;
        run->expected = completeLines(run->content.substr(0, run->delivered));
        run->expected += readFailure;
        errno = EIO;
        return -1;
    }
    std::memcpy(buffer, run->content.data() + run->delivered, length);
    run->delivered += length;
    return static_cast<ssize_t>(length);
}

ssize_t writeFake(const char *bytes, std::size_t count)
{
    const std::string_view asked(bytes, count);
    const std::string_view due = std::string_view(run->expected).substr(run->accepted);
    require(!asked.empty(), "an empty write");
    require(due.starts_with(asked), "a write of other bytes than the rest of the line due");
    require(asked.find('\n') == asked.size() - 1, "a write of other than the whole rest of one line");
    switch (run->schedule.next<WriteResult>()) {
    case WriteResult::Complete:
        run->accepted += count;
        return static_cast<ssize_t>(count);
    case WriteResult::Partial: {
        const std::size_t taken = count > 1 ? run->schedule.count(1, count - 1) : count;
        run->accepted += taken;
        return static_cast<ssize_t>(taken);
    }
    case WriteResult::Interrupted:
        errno = EINTR;
        return -1;
    case WriteResult::WouldBlock:
        errno = EAGAIN;
        return -1;
    case WriteResult::Failed:
        run->accepted += count;
        errno = EIO;
        return -1;
    }
    fault("unknown write result");
}

int pollFake(pollfd &ready)
{
    switch (run->schedule.next<PollResult>()) {
    case PollResult::Ready:
        ready.revents = POLLOUT;
        return 1;
    case PollResult::Interrupted:
        errno = EINTR;
        return -1;
    }
    fault("unknown poll result");
}

// A mode is passed only when the call may create a file.
mode_t modeOf(int flags, va_list arguments)
{
    return (flags & (O_CREAT | O_TMPFILE)) != 0 ? va_arg(arguments, mode_t) : 0;
}

} // namespace

extern "C" {

int __wrap_open(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return run && path == filePath ? openFake() : __real_open(path, flags, mode);
}

// The name open has with 64-bit file offsets, as the project builds.
int __wrap_open64(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return run && path == filePath ? openFake() : __real_open64(path, flags, mode);
}

ssize_t __wrap_read(int fd, void *buffer, size_t count)
{
    if (run && fd == run->fd)
        return readFake(static_cast<char *>(buffer), count);
    return __real_read(fd, buffer, count);
}

ssize_t __wrap_write(int fd, const void *buffer, size_t count)
{
    if (run && fd == STDOUT_FILENO)
        return writeFake(static_cast<const char *>(buffer), count);
    return __real_write(fd, buffer, count);
}

int __wrap_poll(pollfd *fds, nfds_t count, int timeout)
{
    if (run && count == 1 && fds[0].fd == STDOUT_FILENO && fds[0].events == POLLOUT)
        return pollFake(fds[0]);
    return __real_poll(fds, count, timeout);
}

int __wrap_close(int fd)
{
    if (run && fd == run->fd) {
        require(run->open, "the file is closed twice");
        run->open = false;
        return 0;
    }
    return __real_close(fd);
}

int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const std::size_t scheduleSize = size > 0 ? std::min<std::size_t>(data[size - 1], size - 1) : 0;
    const std::size_t contentSize = size > 0 ? size - 1 - scheduleSize : 0;
    Run echo{std::string_view(reinterpret_cast<const char *>(data), contentSize),
             Schedule(data + contentSize, scheduleSize), fakeDescriptor()};
    run = &echo;
    readFileLBL(std::string(filePath));
    run = nullptr;
    require(!echo.open, "the file is left open");
    require(echo.accepted == echo.expected.size(), "lines missing from standard output");
    return 0;
}

} // extern "C"
