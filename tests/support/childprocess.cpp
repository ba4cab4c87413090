#include "childprocess.h"

#include <QDeadlineTimer>

#include <array>
#include <cerrno>
#include <csignal>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

namespace {

// Strings as exec takes them: an array of pointers that ends with a null one, into storage of their own.
struct ExecStrings {
    explicit ExecStrings(const QStringList &strings)
    {
        storage.reserve(strings.size());
        for (const QString &string : strings)
            storage.push_back(string.toLocal8Bit());
        pointers.reserve(storage.size() + 1);
        for (QByteArray &string : storage)
            pointers.push_back(string.data());
        pointers.push_back(nullptr);
    }
    std::vector<QByteArray> storage;
    std::vector<char *> pointers;
};

} // namespace

bool Finished::exitedWith(int expected) const
{
    return error.isEmpty() && WIFEXITED(status) && WEXITSTATUS(status) == expected;
}

Finished runChild(const QStringList &command, const QStringList &environment, int timeoutMs)
{
    Finished result;
    ExecStrings argv(command);
    ExecStrings envp(environment);

    int output[2];
    int errors[2];
    if (pipe2(output, O_CLOEXEC) != 0) {
        result.error = "pipe2: " + qt_error_string(errno);
        return result;
    }
    if (pipe2(errors, O_CLOEXEC) != 0) {
        result.error = "pipe2: " + qt_error_string(errno);
        close(output[0]);
        close(output[1]);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errors[1], STDERR_FILENO);
    pid_t pid = 0;
    const int spawned =
        posix_spawnp(&pid, argv.pointers[0], &actions, nullptr, argv.pointers.data(), envp.pointers.data());
    posix_spawn_file_actions_destroy(&actions);
    close(output[1]);
    close(errors[1]);
    if (spawned != 0) {
        close(output[0]);
        close(errors[0]);
        result.error = "posix_spawnp " + command.first() + ": " + qt_error_string(spawned);
        return result;
    }

    std::array<pollfd, 2> readers = {{{output[0], POLLIN, 0}, {errors[0], POLLIN, 0}}};
    const std::array<QByteArray *, 2> sinks = {&result.standardOutput, &result.standardError};
    const QDeadlineTimer deadline(timeoutMs);
    int open = 2;
    while (open > 0) {
        const int ready = poll(readers.data(), readers.size(), int(deadline.remainingTime()));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0) {
            result.error = ready == 0 ? QString("%1 did not end within %2 ms").arg(command.first()).arg(timeoutMs)
                                      : "poll: " + qt_error_string(errno);
            kill(pid, SIGKILL);
            break;
        }
        for (std::size_t i = 0; i < readers.size(); ++i) {
            if (readers[i].fd < 0 || readers[i].revents == 0)
                continue;
            std::array<char, 4096> buffer{};
            const ssize_t size = read(readers[i].fd, buffer.data(), buffer.size());
            if (size > 0) {
                sinks[i]->append(buffer.data(), size);
            } else if (size == 0 || errno != EINTR) {
                readers[i].fd = -1;
                --open;
            }
        }
    }
    close(output[0]);
    close(errors[0]);
    while (waitpid(pid, &result.status, 0) < 0 && errno == EINTR) {
    }
    return result;
}

} // namespace testsupport
