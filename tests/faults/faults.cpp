// Preloaded into the program to make the system calls of an echo fail on
// purpose: open (open64, openat, openat64), read and close of ./test.gcode and
// write to standard output.
// Every other descriptor, the toolkit's included, goes straight to the system.
//
// Set by the environment, read once:
//   FAULT_OPEN_ERRNO=E         opening ./test.gcode fails with error number E;
//   FAULT_OPEN_STREAK=N        ... N times in a row before each real open
//                              (without it: always).
//   FAULT_READ_ERRNO=E, FAULT_READ_STREAK=N
//                              the same for reads of the file;
//   FAULT_READ_AT=B            ... but only once B bytes have been read; reads
//                              before are cut short so as to end at B.
//   FAULT_READ_PAUSE_AFTER=N, FAULT_PAUSE_FILE=P
//                              after N reads of a file, create P and wait
//                              until it has been removed.
//   FAULT_WRITE_ERRNO=E, FAULT_WRITE_STREAK=N
//                              the same for writes to standard output;
//   FAULT_WRITE_MAX=B|half     such a write accepts at most B bytes, or half
//                              of them (at least one).
//   FAULT_LOG=P                append one line per call on these two
//                              descriptors to P: "open = 5", "read 4096 = 4096",
//                              "write 37 = -1 errno 28".
//
// It acts only in the process it was loaded into: it takes itself out of
// LD_PRELOAD, so that programs this one starts run without it, and a forked
// child that has not exec'd yet goes straight to the system as well.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

namespace {

// The name the program opens its input by.
constexpr std::string_view inputPath = "./test.gcode";

using OpenFunction = int (*)(const char *, int, ...);
using OpenAtFunction = int (*)(int, const char *, int, ...);
using ReadFunction = ssize_t (*)(int, void *, size_t);
using WriteFunction = ssize_t (*)(int, const void *, size_t);
using CloseFunction = int (*)(int);

template <typename Function> Function next(const char *name)
{
    return reinterpret_cast<Function>(::dlsym(RTLD_NEXT, name));
}

// Looked up on first use, as other libraries' initialisers may already do I/O
// before ours runs, and again from the initialiser below, so that no lookup is
// left for a signal handler's write.
OpenFunction realOpen()
{
    static const auto function = next<OpenFunction>("open");
    return function;
}

// On a 32-bit target open64 adds O_LARGEFILE, which open leaves out.
OpenFunction realOpen64()
{
    static const auto function = next<OpenFunction>("open64");
    return function;
}

OpenAtFunction realOpenAt()
{
    static const auto function = next<OpenAtFunction>("openat");
    return function;
}

OpenAtFunction realOpenAt64()
{
    static const auto function = next<OpenAtFunction>("openat64");
    return function;
}

ReadFunction realRead()
{
    static const auto function = next<ReadFunction>("read");
    return function;
}

WriteFunction realWrite()
{
    static const auto function = next<WriteFunction>("write");
    return function;
}

CloseFunction realClose()
{
    static const auto function = next<CloseFunction>("close");
    return function;
}

std::optional<long> numberFrom(const char *name)
{
    const char *value = std::getenv(name);
    if (!value || !*value)
        return std::nullopt;
    return std::strtol(value, nullptr, 10);
}

// An error injected into one kind of call.
struct Fault {
    int errorNumber = 0;
    // Failures in a row before each real call; none means every call fails.
    std::optional<long> streak;
    long failuresLeft = 0;

    Fault(const char *errorVariable, const char *streakVariable)
        : errorNumber(static_cast<int>(numberFrom(errorVariable).value_or(0))), streak(numberFrom(streakVariable)),
          failuresLeft(streak.value_or(0))
    {
    }

    // Whether this call fails; counts it.
    bool strikes()
    {
        if (!errorNumber)
            return false;
        if (!streak)
            return true;
        if (failuresLeft > 0) {
            --failuresLeft;
            return true;
        }
        failuresLeft = *streak;
        return false;
    }
};

struct Settings {
    Fault open{"FAULT_OPEN_ERRNO", "FAULT_OPEN_STREAK"};
    Fault read{"FAULT_READ_ERRNO", "FAULT_READ_STREAK"};
    Fault write{"FAULT_WRITE_ERRNO", "FAULT_WRITE_STREAK"};
    long readFaultAt = numberFrom("FAULT_READ_AT").value_or(0);
    std::optional<long> pauseAfterReads = numberFrom("FAULT_READ_PAUSE_AFTER");
    const char *pauseFile = std::getenv("FAULT_PAUSE_FILE");
    const char *writeMax = std::getenv("FAULT_WRITE_MAX");
    int log = -1;
    // Of the open input file.
    long bytesRead = 0;
    long reads = 0;

    Settings()
    {
        if (const char *path = std::getenv("FAULT_LOG"))
            log = realOpen()(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    }

    size_t writeLimit(size_t count) const
    {
        if (!writeMax)
            return count;
        if (std::string_view(writeMax) == "half")
            return count > 1 ? count / 2 : count;
        const size_t limit = std::strtoul(writeMax, nullptr, 10);
        return count < limit ? count : limit;
    }
};

// The program echoes on one thread at a time, but the state is shared with
// whatever thread happens to call.
std::mutex settingsLock;

Settings &settings()
{
    static Settings instance;
    return instance;
}

std::atomic<int> inputFd = -1;

pid_t loadedIn = 0;

bool inLoadedProcess()
{
    return ::getpid() == loadedIn;
}

// LD_PRELOAD without this library; its entries are separated by spaces or colons.
void leavePreloadToThisProcess()
{
    Dl_info self{};
    const char *preload = std::getenv("LD_PRELOAD");
    if (!preload || !::dladdr(reinterpret_cast<void *>(&leavePreloadToThisProcess), &self) || !self.dli_fname)
        return;
    const std::string_view ownPath = self.dli_fname;
    std::string others;
    const std::string_view entries = preload;
    size_t start = 0;
    while (start <= entries.size()) {
        const size_t end = std::min(entries.find_first_of(" :", start), entries.size());
        const std::string_view entry = entries.substr(start, end - start);
        if (!entry.empty() && entry != ownPath)
            others.append(others.empty() ? "" : " ").append(entry);
        start = end + 1;
    }
    if (others.empty())
        ::unsetenv("LD_PRELOAD");
    else
        ::setenv("LD_PRELOAD", others.c_str(), 1);
}

[[gnu::constructor]] void resolveEarly()
{
    loadedIn = ::getpid();
    leavePreloadToThisProcess();
    realOpen();
    realOpen64();
    realOpenAt();
    realOpenAt64();
    realRead();
    realWrite();
    realClose();
    const std::lock_guard lock(settingsLock);
    settings();
}

void record(const char *format, ...)
{
    const int log = settings().log;
    if (log < 0)
        return;
    char line[128];
    va_list arguments;
    va_start(arguments, format);
    const int length = std::vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length > 0)
        (void)!realWrite()(log, line, static_cast<size_t>(length));
}

// The result of a call, as a log line's end.
template <typename Result> void recordResult(const char *call, Result result, int errorNumber)
{
    if (result < 0)
        record("%s = -1 errno %d\n", call, errorNumber);
    else
        record("%s = %ld\n", call, static_cast<long>(result));
}

template <typename Result> Result failWith(int errorNumber)
{
    errno = errorNumber;
    return -1;
}

bool isInput(const char *path)
{
    return path && path == inputPath;
}

template <typename OpenCall> int openInput(OpenCall &&openForReal)
{
    const std::lock_guard lock(settingsLock);
    Settings &state = settings();
    int fd = -1;
    if (state.open.strikes()) {
        fd = failWith<int>(state.open.errorNumber);
    } else {
        fd = openForReal();
        if (fd >= 0) {
            inputFd = fd;
            state.bytesRead = 0;
            state.reads = 0;
        }
    }
    const int errorNumber = errno;
    recordResult("open", fd, errorNumber);
    errno = errorNumber;
    return fd;
}

// A mode is passed only when the call may create a file.
mode_t modeOf(int flags, va_list arguments)
{
    const bool creates = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE;
    return creates ? static_cast<mode_t>(va_arg(arguments, int)) : 0;
}

void pauseUntilRemoved(const char *marker)
{
    const int file = realOpen()(marker, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (file >= 0)
        realClose()(file);
    while (::access(marker, F_OK) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

ssize_t readInput(int fd, void *buffer, const size_t requested)
{
    std::unique_lock lock(settingsLock);
    Settings &state = settings();
    if (state.pauseFile && state.pauseAfterReads && state.reads == *state.pauseAfterReads) {
        lock.unlock();
        pauseUntilRemoved(state.pauseFile);
        lock.lock();
    }
    ssize_t result = -1;
    if (state.bytesRead >= state.readFaultAt && state.read.strikes()) {
        result = failWith<ssize_t>(state.read.errorNumber);
    } else {
        size_t count = requested;
        if (state.read.errorNumber && state.bytesRead < state.readFaultAt)
            count = std::min(count, static_cast<size_t>(state.readFaultAt - state.bytesRead));
        result = realRead()(fd, buffer, count);
        if (result >= 0) {
            state.bytesRead += result;
            ++state.reads;
        }
    }
    const int errorNumber = errno;
    char call[32];
    std::snprintf(call, sizeof call, "read %zu", requested);
    recordResult(call, result, errorNumber);
    errno = errorNumber;
    return result;
}

ssize_t writeOutput(const void *bytes, size_t count)
{
    const std::lock_guard lock(settingsLock);
    Settings &state = settings();
    ssize_t result = -1;
    if (state.write.strikes())
        result = failWith<ssize_t>(state.write.errorNumber);
    else
        result = realWrite()(STDOUT_FILENO, bytes, state.writeLimit(count));
    const int errorNumber = errno;
    char call[32];
    std::snprintf(call, sizeof call, "write %zu", count);
    recordResult(call, result, errorNumber);
    errno = errorNumber;
    return result;
}

int openPath(OpenFunction real, const char *path, int flags, mode_t mode)
{
    if (!isInput(path) || !inLoadedProcess())
        return real(path, flags, mode);
    return openInput([&] { return real(path, flags, mode); });
}

int openPathAt(OpenAtFunction real, int directory, const char *path, int flags, mode_t mode)
{
    if (!isInput(path) || !inLoadedProcess())
        return real(directory, path, flags, mode);
    return openInput([&] { return real(directory, path, flags, mode); });
}

} // namespace

// Each of open, open64, openat and openat64 under its own symbol, whatever
// _FILE_OFFSET_BITS is here: with 64-bit offsets glibc's headers give open the
// symbol open64 (on 64-bit targets too), so a program calls one or the other.
extern "C" {
int interposedOpen(const char *path, int flags, ...) __asm__("open");
int interposedOpen64(const char *path, int flags, ...) __asm__("open64");
int interposedOpenAt(int directory, const char *path, int flags, ...) __asm__("openat");
int interposedOpenAt64(int directory, const char *path, int flags, ...) __asm__("openat64");
}

int interposedOpen(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openPath(realOpen(), path, flags, mode);
}

int interposedOpen64(const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openPath(realOpen64(), path, flags, mode);
}

int interposedOpenAt(int directory, const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openPathAt(realOpenAt(), directory, path, flags, mode);
}

int interposedOpenAt64(int directory, const char *path, int flags, ...)
{
    va_list arguments;
    va_start(arguments, flags);
    const mode_t mode = modeOf(flags, arguments);
    va_end(arguments);
    return openPathAt(realOpenAt64(), directory, path, flags, mode);
}

extern "C" {

ssize_t read(int fd, void *buffer, size_t count)
{
    if (fd < 0 || fd != inputFd || !inLoadedProcess())
        return realRead()(fd, buffer, count);
    return readInput(fd, buffer, count);
}

ssize_t write(int fd, const void *bytes, size_t count)
{
    if (fd != STDOUT_FILENO || !inLoadedProcess())
        return realWrite()(fd, bytes, count);
    return writeOutput(bytes, count);
}

int close(int fd)
{
    // The number is free again, for descriptors of others.
    int closing = fd;
    inputFd.compare_exchange_strong(closing, -1);
    return realClose()(fd);
}
}
