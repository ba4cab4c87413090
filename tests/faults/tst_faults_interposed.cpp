// The fault library, preloaded, catches ./test.gcode by every name a program
// may open it by: open, open64, openat and openat64, and the name that this
// build's own open() call binds to (open64 with 64-bit file offsets). Each
// goes on to the real call of its own name: on a 32-bit target only the 64
// forms add O_LARGEFILE, without which a file past 2 GiB fails with EOVERFLOW;
// that is checked where F_GETFL shows the flag.
//
// Run with LD_PRELOAD naming the library, FAULT_OPEN_ERRNO=ENOTTY and
// FAULT_OPEN_STREAK=1: every other open of ./test.gcode fails.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

namespace {

using OpenFunction = int (*)(const char *, int, ...);
using OpenAtFunction = int (*)(int, const char *, int, ...);

constexpr int injected = ENOTTY;

struct Case {
    const char *name;
    // How the case opens a path read-only.
    int (*open)(const char *path);
    bool largeFile;
};

int byName(const char *name, const char *path)
{
    const auto function = reinterpret_cast<OpenFunction>(::dlsym(RTLD_DEFAULT, name));
    return function ? function(path, O_RDONLY | O_CLOEXEC) : -1;
}

int byNameAt(const char *name, const char *path)
{
    const auto function = reinterpret_cast<OpenAtFunction>(::dlsym(RTLD_DEFAULT, name));
    return function ? function(AT_FDCWD, path, O_RDONLY | O_CLOEXEC) : -1;
}

const Case cases[] = {
    {"open", [](const char *path) { return byName("open", path); }, false},
    {"open64", [](const char *path) { return byName("open64", path); }, true},
    {"openat", [](const char *path) { return byNameAt("openat", path); }, false},
    {"openat64", [](const char *path) { return byNameAt("openat64", path); }, true},
    {"open as this build calls it", [](const char *path) { return ::open(path, O_RDONLY | O_CLOEXEC); },
     sizeof(off_t) == 8},
};

// Whether F_GETFL shows the O_LARGEFILE of the C library's own open64: not
// where O_LARGEFILE is 0 (64-bit targets, where every descriptor is large),
// nor under qemu-user, which leaves it out of the flags it hands back.
bool largeFileFlagShows()
{
    if (O_LARGEFILE == 0)
        return false;
    void *libc = ::dlopen("libc.so.6", RTLD_NOW | RTLD_NOLOAD);
    const auto open64 = libc ? reinterpret_cast<OpenFunction>(::dlsym(libc, "open64")) : nullptr;
    const int fd = open64 ? open64("other.gcode", O_RDONLY | O_CLOEXEC) : -1;
    const int flags = fd >= 0 ? ::fcntl(fd, F_GETFL) : 0;
    if (fd >= 0)
        ::close(fd);
    if (libc)
        ::dlclose(libc);
    return (flags & O_LARGEFILE) != 0;
}

// What is wrong with the case; empty when nothing is.
std::string check(const Case &test, bool largeFileFlagShows)
{
    errno = 0;
    const int refused = test.open("./test.gcode");
    if (refused >= 0) {
        ::close(refused);
        return "./test.gcode opened where the fault should strike";
    }
    if (errno != injected)
        return std::string("./test.gcode failed with \"") + std::strerror(errno) + "\", not the injected fault";
    const int fd = test.open("./test.gcode");
    if (fd < 0)
        return std::string("./test.gcode failed after the fault: ") + std::strerror(errno);
    const bool large = largeFileFlagShows && (::fcntl(fd, F_GETFL) & O_LARGEFILE) != 0;
    ::close(fd);
    if (largeFileFlagShows && large != test.largeFile)
        return test.largeFile ? "opened without O_LARGEFILE" : "opened with O_LARGEFILE";
    const int other = test.open("other.gcode");
    if (other < 0)
        return std::string("another file failed to open: ") + std::strerror(errno);
    ::close(other);
    return {};
}

} // namespace

int main()
{
    std::error_code error;
    std::string folder = (std::filesystem::temp_directory_path(error) / "faults-interposed.XXXXXX").string();
    if (error || !::mkdtemp(folder.data()) || ::chdir(folder.c_str()) != 0) {
        std::fprintf(stderr, "tst_faults_interposed: cannot make and enter a temporary folder %s\n", folder.c_str());
        return 1;
    }
    int status = 0;
    for (const char *name : {"test.gcode", "other.gcode"}) {
        const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) {
            std::fprintf(stderr, "tst_faults_interposed: cannot make %s: %s\n", name, std::strerror(errno));
            std::filesystem::remove_all(folder, error);
            return 1;
        }
        ::close(fd);
    }
    const bool flagShows = largeFileFlagShows();
    if (!flagShows)
        std::printf("O_LARGEFILE not checked: F_GETFL does not show it here (a 64-bit target, or qemu-user)\n");
    for (const Case &test : cases) {
        const std::string problem = check(test, flagShows);
        std::printf("%s %s%s%s\n", problem.empty() ? "PASS" : "FAIL", test.name, problem.empty() ? "" : ": ",
                    problem.c_str());
        if (!problem.empty())
            status = 1;
    }
    std::filesystem::remove_all(folder, error);
    return status;
}
