// Before any library initialiser runs, closed standard descriptors are opened
// on /dev/null, so that no connection or file the process opens later takes
// their numbers and receives what is meant for standard output or error.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

void openClosedStandardDescriptors(int, char **, char **)
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1)
            continue;
        // The lowest free number is fd, as the ones below it are open by now.
        if (::open("/dev/null", O_RDWR) != fd) {
            static const char message[] = "cannot open standard fds\n";
            (void)!::write(STDERR_FILENO, message, sizeof message - 1);
            ::_exit(1);
        }
    }
}

// An entry of .preinit_array runs before every shared library's constructors.
[[gnu::section(".preinit_array"),
  gnu::used]] void (*const openStandardDescriptorsEarly)(int, char **, char **) = openClosedStandardDescriptors;

} // namespace
