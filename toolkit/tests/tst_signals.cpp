// SIGINT and SIGTERM as a real process meets them: once the event loop runs
// they end it with status 0, also when the end in order hangs (on an X
// server that no longer answers, say); before it, or when no descriptor is
// left to watch them with, they keep their default action and end the process.
// A quit or the last window's close ends it so too, the end bounded alike.
// Exit handlers run wherever the end is not held up.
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
enum class Moment {
    InLoop,
    InLoopWithoutDescriptors,
    BeforeLoop,
    EndHangs,
    EndHangsUntilSecondSignal,
    Quit,
    QuitEndHangs,
    QuitEndHangsWithoutDescriptors,
    LastWindowClosed,
    LastWindowClosedEndHangs,
};

// What the probe's exit handler writes on its standard output.
constexpr char exitHandlerMark[] = "exit handlers ran\n";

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
    std::atexit([] { (void)!::write(STDOUT_FILENO, exitHandlerMark, std::strlen(exitHandlerMark)); });
    toolkit::Application application = toolkit::createApplication();
    if (moment == Moment::EndHangs || moment == Moment::EndHangsUntilSecondSignal) {
        const toolkit::Window window = toolkit::createWindow(application, "probe");
        new HangingTeardown(window.widget, moment == Moment::EndHangs ? 0 : signalNumber);
    }
    // Torn down with the application, after the closed window has gone.
    if (moment == Moment::QuitEndHangs || moment == Moment::QuitEndHangsWithoutDescriptors ||
        moment == Moment::LastWindowClosedEndHangs)
        new HangingTeardown(qApp, 0);
    if (moment == Moment::BeforeLoop)
        ::raise(signalNumber);
    // Once the loop runs; raise() returns only if a handler took the signal.
    QTimer ending;
    ending.setSingleShot(true);
    if (moment == Moment::LastWindowClosed || moment == Moment::LastWindowClosedEndHangs) {
        const toolkit::Window window = toolkit::createWindow(application, "probe");
        toolkit::show(window);
        QObject::connect(&ending, &QTimer::timeout, window.widget, &QWidget::close);
    } else if (signalNumber == 0) {
        QObject::connect(&ending, &QTimer::timeout, qApp, &QCoreApplication::quit);
    } else {
        QObject::connect(&ending, &QTimer::timeout, [signalNumber] { ::raise(signalNumber); });
    }
    ending.start(0);
    // Last: UBSan's check of an object's type reads memory through a pipe.
    if (moment == Moment::InLoopWithoutDescriptors || moment == Moment::QuitEndHangsWithoutDescriptors)
        takeEveryDescriptor();
    toolkit::runEventLoop(application);
    return EXIT_SUCCESS;
}

struct ProbeEnd {
    // As waitpid() reports it; -1 when the probe has not ended in time, and
    // then it is killed.
    int status = -1;
    bool exitHandlersRan = false;
};

ProbeEnd probeEnd(Moment moment, int signalNumber)
{
    std::string probe = "--probe";
    std::string momentArgument = std::to_string(int(moment));
    std::string signalArgument = std::to_string(signalNumber);
    char *argv[] = {program_invocation_name, probe.data(), momentArgument.data(), signalArgument.data(), nullptr};
    ProbeEnd end;
    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return end;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, "/proc/self/exe", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (spawned != 0) {
        ::close(output[0]);
        return end;
    }
    int status = 0;
    if (QTest::qWaitFor([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10000)) {
        end.status = status;
    } else {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    std::string written(64, '\0');
    const ssize_t size = ::read(output[0], written.data(), written.size());
    ::close(output[0]);
    end.exitHandlersRan = size > 0 && written.compare(0, size_t(size), exitHandlerMark) == 0;
    return end;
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
    // 0 for none: a quit or the window's close ends the loop.
    QTest::addColumn<int>("signalNumber");
    // 0 for an exit with status 0, otherwise the signal that kills the process.
    QTest::addColumn<int>("killedBy");
    QTest::addColumn<bool>("exitHandlersRun");

    QTest::newRow("SIGTERM in the loop") << Moment::InLoop << SIGTERM << 0 << true;
    QTest::newRow("SIGINT in the loop") << Moment::InLoop << SIGINT << 0 << true;
    QTest::newRow("SIGTERM, no descriptor to watch it")
        << Moment::InLoopWithoutDescriptors << SIGTERM << SIGTERM << false;
    QTest::newRow("SIGINT, no descriptor to watch it") << Moment::InLoopWithoutDescriptors << SIGINT << SIGINT << false;
    QTest::newRow("SIGTERM before the loop") << Moment::BeforeLoop << SIGTERM << SIGTERM << false;
    QTest::newRow("SIGTERM, the end in order hangs") << Moment::EndHangs << SIGTERM << 0 << false;
    QTest::newRow("SIGINT, the end in order hangs") << Moment::EndHangs << SIGINT << 0 << false;
    QTest::newRow("SIGTERM twice, the end in order hangs")
        << Moment::EndHangsUntilSecondSignal << SIGTERM << 0 << false;
    QTest::newRow("SIGINT twice, the end in order hangs") << Moment::EndHangsUntilSecondSignal << SIGINT << 0 << false;
    QTest::newRow("quit") << Moment::Quit << 0 << 0 << true;
    QTest::newRow("quit, the end in order hangs") << Moment::QuitEndHangs << 0 << 0 << false;
    QTest::newRow("quit, the end hangs, no descriptor for signals")
        << Moment::QuitEndHangsWithoutDescriptors << 0 << 0 << false;
    QTest::newRow("last window closed") << Moment::LastWindowClosed << 0 << 0 << true;
    QTest::newRow("last window closed, the end in order hangs") << Moment::LastWindowClosedEndHangs << 0 << 0 << false;
}

void SignalsTest::signalEndsProcess()
{
    QFETCH(Moment, moment);
    QFETCH(int, signalNumber);
    QFETCH(int, killedBy);
    QFETCH(bool, exitHandlersRun);

    const ProbeEnd end = probeEnd(moment, signalNumber);
    QVERIFY2(end.status != -1, "the probe went on running: its end was not bounded, or the signal was lost");
    if (killedBy == 0) {
        QVERIFY2(WIFEXITED(end.status), qPrintable(QStringLiteral("status %1").arg(end.status)));
        QCOMPARE(WEXITSTATUS(end.status), 0);
    } else {
        QVERIFY2(WIFSIGNALED(end.status), qPrintable(QStringLiteral("status %1").arg(end.status)));
        QCOMPARE(WTERMSIG(end.status), killedBy);
    }
    QCOMPARE(end.exitHandlersRan, exitHandlersRun);
}

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], "--probe") == 0)
        return runProbe(Moment(std::atoi(argv[2])), std::atoi(argv[3]));
    SignalsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_signals.moc"
