// Runs a child to its end and reads what it writes, for the tests that start
// programs of their own. posix_spawnp rather than QProcess: Qt's forkfd starts
// children with clone(CLONE_PIDFD), which qemu-user 7.2 and some sandboxes refuse.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

namespace testsupport {

struct Finished {
    QString error;  // why the child could not be started or read, empty when it could
    int status = 0; // as waitpid gives it
    QByteArray standardOutput;
    QByteArray standardError;

    // Started, read and ended by exit() with expected, rather than by a signal.
    bool exitedWith(int expected) const;
};

// command[0] is looked up in PATH as a shell would; the child gets environment as its whole
// environment ("NAME=value" each) and is killed when it has not ended after timeoutMs.
Finished runChild(const QStringList &command, const QStringList &environment, int timeoutMs);

} // namespace testsupport
