// SIGINT and SIGTERM as a real process meets them: once the event loop runs
// they end it with status 0, also when the end in order hangs (on an X
// server that no longer answers, say); before it, or when no descriptor is
// left to watch them with, they keep their default action and end the process.
#include "toolkit.h"

#include <QObject>
#include <QTest>
#include <QTimer>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// How the probe, a second run of this program, meets the signal.
enum class Moment { InLoop, InLoopWithoutDescriptors, BeforeLoop, EndHangs, EndHangsUntilSecondSignal };

// Stands for a window whose teardown waits on a server that never answers.
class HangingTeardown : public QObject {
public:
    HangingTeardown(QObject *parent, int secondSignal) : QObject(parent), secondSignal_(secondSignal) {}
    Q_DISABLE_COPY_MOVE(HangingTeardown)

    ~HangingTeardown() override
    {
        if (secondSignal_ != 0) {
            // Only the second signal can end the wait now.
            sigset_t alarm;
            sigemptyset(&alarm);
            sigaddset(&alarm, SIGALRM);
            ::pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
            ::raise(secondSignal_);
        }
        for (;;)
            ::pause();
    }

private:
    int secondSignal_;
};

// Opens /dev/null until the process may open nothing more, under a limit low
// enough for that to be quick.
void takeEveryDescriptor()
{
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        std::_Exit(EXIT_FAILURE);
    limit.rlim_cur = std::min<rlim_t>(limit.rlim_cur, 256);
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
        std::_Exit(EXIT_FAILURE);
    while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
    }
    if (errno != EMFILE)
        std::_Exit(EXIT_FAILURE);
}

int runProbe(Moment moment, int signalNumber)
{
    toolkit::Application application = toolkit::createApplication();
    if (moment == Moment::EndHangs || moment == Moment::EndHangsUntilSecondSignal) {
        const toolkit::Window window = toolkit::createWindow(application, "probe");
        new HangingTeardown(window.widget, moment == Moment::EndHangs ? 0 : signalNumber);
    }
    if (moment == Moment::BeforeLoop)
        ::raise(signalNumber);
    // Once the loop runs; raise() returns only if a handler took the signal.
    QTimer raising;
    raising.setSingleShot(true);
    QObject::connect(&raising, &QTimer::timeout, [signalNumber] { ::raise(signalNumber); });
    raising.start(0);
    // Last: UBSan's check of an object's type reads memory through a pipe.
    if (moment == Moment::InLoopWithoutDescriptors)
        takeEveryDescriptor();
    toolkit::runEventLoop(application);
    return EXIT_SUCCESS;
}

// The probe's end as waitpid() reports it; -1 when it has not ended in time,
// and then it is killed.
int probeStatus(Moment moment, int signalNumber)
{
    std::string probe = "--probe";
    std::string momentArgument = std::to_string(int(moment));
    std::string signalArgument = std::to_string(signalNumber);
    char *argv[] = {program_invocation_name, probe.data(), momentArgument.data(), signalArgument.data(), nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, argv, environ) != 0)
        return -1;
    int status = 0;
    if (QTest::qWaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000))
        return status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    return -1;
}

} // namespace

Q_DECLARE_METATYPE(Moment)

class SignalsTest : public QObject {
    Q_OBJECT

private slots:
    void signalEndsProcess_data();
    void signalEndsProcess();
};

void SignalsTest::signalEndsProcess_data()
{
    QTest::addColumn<Moment>("moment");
    QTest::addColumn<int>("signalNumber");
    // 0 for an exit with status 0, otherwise the signal that kills the process.
    QTest::addColumn<int>("killedBy");

    QTest::newRow("SIGTERM in the loop") << Moment::InLoop << SIGTERM << 0;
    QTest::newRow("SIGINT in the loop") << Moment::InLoop << SIGINT << 0;
    QTest::newRow("SIGTERM, no descriptor to watch it") << Moment::InLoopWithoutDescriptors << SIGTERM << SIGTERM;
    QTest::newRow("SIGINT, no descriptor to watch it") << Moment::InLoopWithoutDescriptors << SIGINT << SIGINT;
    QTest::newRow("SIGTERM before the loop") << Moment::BeforeLoop << SIGTERM << SIGTERM;
    QTest::newRow("SIGTERM, the end in order hangs") << Moment::EndHangs << SIGTERM << 0;
    QTest::newRow("SIGINT, the end in order hangs") << Moment::EndHangs << SIGINT << 0;
    QTest::newRow("SIGTERM twice, the end in order hangs") << Moment::EndHangsUntilSecondSignal << SIGTERM << 0;
    QTest::newRow("SIGINT twice, the end in order hangs") << Moment::EndHangsUntilSecondSignal << SIGINT << 0;
}

void SignalsTest::signalEndsProcess()
{
    QFETCH(Moment, moment);
    QFETCH(int, signalNumber);
    QFETCH(int, killedBy);

    const int status = probeStatus(moment, signalNumber);
    QVERIFY2(status != -1, "the probe went on running: the signal was lost");
    if (killedBy == 0) {
        QVERIFY2(WIFEXITED(status), qPrintable(QStringLiteral("status %1").arg(status)));
        QCOMPARE(WEXITSTATUS(status), 0);
    } else {
        QVERIFY2(WIFSIGNALED(status), qPrintable(QStringLiteral("status %1").arg(status)));
        QCOMPARE(WTERMSIG(status), killedBy);
    }
}

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--probe") == 0)
        return runProbe(Moment(std::atoi(argv[2])), std::atoi(argv[3]));
    SignalsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_signals.moc"
