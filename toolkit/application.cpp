// The application: opening the display, the event loop, and its end on the
// last window's close or on SIGINT and SIGTERM.
#include "accessibility.h"
#include "applicationstate.h"
#include "language.h"
#include "x11/connection.h"
#include "x11/display.h"

#include <QByteArray>
#include <QLoggingCategory>
#include <QSocketNotifier>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include <signal.h>
#include <sys/eventfd.h>
#include <unistd.h>

namespace toolkit {

namespace {

[[noreturn]] void fail(const std::string &message)
{
    const std::string line = std::string(program_invocation_short_name) + ": " + message + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    std::_Exit(1);
}

// Messages that tell the user nothing:
// - the notice of every ordinary start of a desktop session without a runtime
//   directory;
// - the window system's report of a menu shown again before the server
//   confirmed it hidden, which the toolkit only states for its own debugging
//   in later releases;
// - from Qt 6.5 on (6.4 never says it), the notice that LC_ALL, LC_CTYPE or
//   LANG name no UTF-8 locale ("C", none at all, or one that is not
//   installed) and that Qt has switched LC_CTYPE to a UTF-8 one itself, which
//   leaves nothing to be done; that Qt could not switch still reaches the user;
// - that the X server offers no XKB and no XRandR 1.2, as it tells an
//   untrusted client (ssh -X with ForwardX11Trusted no, whose X SECURITY
//   extension hides both): the toolkit then reads the keyboard's core map
//   and makes one screen of the root window, which serve these windows as
//   well;
// - that the X server has no XInput 2, as nxagent (x2go's server, XInput 1.3
//   only) tells every client: the toolkit then takes the core protocol's
//   pointer and key events, the wheel as buttons 4 to 7, which is all these
//   windows use (no touch, no tablet);
// - that a window's device pixel ratio was stale when it was exposed, which
//   Qt 6.8 says as it puts the ratio right itself before drawing: an expose
//   read from the X server ahead of a new Xft/DPI in XSETTINGS is handled
//   after the screen took the new dots per inch and before the windows were
//   told of it (plain Qt says so too, under GNOME with a scale changed);
// - Qt 6.11 reporting (6.8 is silent) that it leaves a screen reader's
//   GetApplicationBusAddress unanswered: the AT-SPI library asks every
//   application for a private connection, takes the error for "none" and
//   goes on through the accessibility bus, as with any Qt program.
bool isHarmless(const QMessageLogContext &context, const QString &message)
{
    const auto category = [&context](const char *name) { return qstrcmp(context.category, name) == 0; };
    return message.startsWith(u"QStandardPaths: XDG_RUNTIME_DIR not set") ||
           (category("qt.qpa.xcb") &&
            message == u"internal error:  void QXcbWindow::setNetWmStateOnUnmappedWindow() called on mapped window") ||
           (category("qt.qpa.xcb") && message == u"XKeyboard extension not present on the X server") ||
           (category("qt.qpa.xcb") && message == u"X server does not support XInput 2") ||
           (category("default") && message.startsWith(u"There is no XRandR 1.2 and later version available.")) ||
           (category("default") &&
            message.startsWith(u"The cached device pixel ratio value was stale on window expose.")) ||
           (category("default") && message.startsWith(u"Detected locale \"") &&
            message.contains(u"\nQt depends on a UTF-8 locale, and has switched to \"")) ||
           (category("qt.accessibility.atspi") &&
            message.startsWith(u"AtSpiAdaptor::applicationInterface does not implement \"GetApplicationBusAddress\" "));
}

// The desktop themes warn, each in a category of its own, when they cannot
// follow the desktop's settings: without a session bus, their watch on later
// changes (qt.qpa.theme.dbus, from Qt 6.4 under KDE and from 6.8 under GNOME
// and its kin too); without the desktop portal, or a bus to reach it on, their
// reading of the colour scheme (qt.qpa.theme.gnome, Qt 6.11). The windows then
// keep Qt's default look, which is no failure of this program. These rules
// come before QT_LOGGING_RULES, which can still turn the warnings on.
void quietenDesktopThemes()
{
    QLoggingCategory::setFilterRules(QStringLiteral("qt.qpa.theme.dbus.warning=false\n"
                                                    "qt.qpa.theme.gnome.warning=false"));
}

QtMessageHandler previousMessageHandler = nullptr;

void filterMessage(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    if (isHarmless(context, message))
        return;
    if (message.startsWith(u"Failed to create platform window"))
        fail("window creation error: " + message.toStdString());
    // The toolkit would go on to exit(), running exit handlers while a Load
    // may still be using the process on its worker.
    if (x11::reportsLostConnection(message))
        fail("lost the connection to display " + qgetenv("DISPLAY").toStdString());
    previousMessageHandler(type, context, message);
}

// The toolkit aborts with several lines when it finds no display; check first
// and say it in one.
void requireDisplay()
{
    const QByteArray platform = qgetenv("QT_QPA_PLATFORM");
    if (!platform.isEmpty() && !platform.startsWith("xcb"))
        return;
    if (const std::optional<std::string> problem = x11::probeDisplay())
        fail(*problem);
}

int signalEvents = -1;

// The orderly end makes round trips to the X server as the windows go, and a
// server that has stopped answering (stopped, hung, or behind a stalled
// network) would hold it for ever; the process ends without it after this.
constexpr unsigned orderlyEndSeconds = 2;

// Set by the first signal, which has started the bound on the end itself.
volatile sig_atomic_t stopRequested = 0;

void endNow(int)
{
    ::_exit(0);
}

// The first signal asks for the orderly end, a second one does not wait for it.
void requestStop(int)
{
    if (stopRequested)
        ::_exit(0);
    stopRequested = 1;
    const int savedErrno = errno;
    const eventfd_t one = 1;
    (void)!::write(signalEvents, &one, sizeof one);
    ::alarm(orderlyEndSeconds);
    errno = savedErrno;
}

void handle(int number, void (*handler)(int))
{
    struct sigaction action = {};
    action.sa_handler = handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    ::sigaction(number, &action, nullptr);
}

// From here on SIGINT and SIGTERM end the loop in order; before it they keep
// their default action. So they do when no descriptor is left for the
// eventfd: a handler would have nowhere to tell the loop, and the signals
// would be lost. (The notifier itself takes no descriptor.) The alarm that
// bounds the end is handled in any case: every end arms it.
void watchStopSignals(QObject *application)
{
    handle(SIGALRM, endNow);
    signalEvents = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (signalEvents < 0)
        return;
    auto *notifier = new QSocketNotifier(signalEvents, QSocketNotifier::Read, application);
    QObject::connect(notifier, &QSocketNotifier::activated, application, [] {
        eventfd_t count = 0;
        (void)!::eventfd_read(signalEvents, &count);
        QCoreApplication::exit(0);
    });
    handle(SIGINT, requestStop);
    handle(SIGTERM, requestStop);
}

} // namespace

ApplicationState::~ApplicationState()
{
    for (const QPointer<QWidget> &window : windows)
        delete window.data();
}

Application::Application(std::unique_ptr<ApplicationState> state) : state_(std::move(state))
{
}
// Once the display is closed nothing waits on the server any more: what is
// left of the end (exit handlers, a leak checker's report) is not cut short.
Application::~Application()
{
    state_.reset();
    ::alarm(0);
}

Application createApplication()
{
    previousMessageHandler = qInstallMessageHandler(filterMessage);
    quietenDesktopThemes();
    requireDisplay();
    // A global menu service on the session bus would otherwise take the menu bar out of the window.
    QCoreApplication::setAttribute(Qt::AA_DontUseNativeMenuBar);

    // The windows belong on the X11 display, in a Wayland session too (through
    // XWayland), where the toolkit would pick its Wayland plugin after
    // XDG_SESSION_TYPE, or complain that it has none. A platform named in
    // QT_QPA_PLATFORM stays the user's choice.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "xcb");

    // Command-line arguments are not the toolkit's to read.
    static int argc = 1;
    static char *argv[] = {program_invocation_name, nullptr};
    auto state = std::make_unique<ApplicationState>(argc, argv);
    installTranslation(messageLanguages(localeSettingsFromEnvironment()));
    installAccessibility();
    return Application(std::move(state));
}

void runEventLoop(Application &application)
{
    watchStopSignals(&application.state().application);
    const int status = QApplication::exec();
    // Qt's Wayland plugin can hang in its teardown (seen with 6.8): the
    // display's destructor stops its two event threads in turn, and the first
    // may quit with a read that the main thread prepared for it
    // (wl_display_prepare_read) never cancelled, so the second waits in
    // wl_display_read_events for ever. Every line of output has gone out with
    // a write() of its own, and the compositor and the session bus see the
    // sockets close: the process ends here, as it would after the teardown.
    if (QGuiApplication::platformName().startsWith(u"wayland"))
        ::_exit(status);
    // The end after the last window's close or a quit is bounded as a
    // signal's is. Rootless nxagent never delivers the client message that
    // Qt sends itself through the server to stop its XCB event reader, so
    // ~QXcbConnection would wait in QThread::wait() for ever.
    if (!stopRequested)
        ::alarm(orderlyEndSeconds);
}

} // namespace toolkit
