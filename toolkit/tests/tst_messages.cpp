// What the toolkit's own messages turn into: the notices of an ordinary start,
// of a locale Qt has made UTF-8, of desktop themes that cannot follow the
// desktop, of a window system race, of a device pixel ratio that Qt put right
// itself and of a screen reader's unanswered call are dropped, other messages
// pass, and a window that cannot be made ends the program with a report. Each
// row runs in a child process, as a report ends it.
#include "childprocess.h"
#include "toolkit.h"

#include <QLoggingCategory>
#include <QProcessEnvironment>
#include <QTest>

#include <cstring>

#include <sys/wait.h>

namespace {

const char emitOption[] = "--emit";

} // namespace

class MessagesTest : public QObject {
    Q_OBJECT

private slots:
    void messages_data()
    {
        QTest::addColumn<QStringList>("environment");
        QTest::addColumn<QString>("category");
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("standardError");

        const QString runtimeNotice = "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'";
        const QString otherWarning = "Cannot open font";
        const QString windowFailure = "Failed to create platform window for QWidgetWindow(0x0) with flags 0x1";
        const QString menuShownEarly =
            "internal error:  void QXcbWindow::setNetWmStateOnUnmappedWindow() called on mapped window";
        const QString otherWindowSystemError = "internal error:  something else";
        // Qt's own words, as 6.8 and 6.11 put them.
        const QString localeSwitched =
            "Detected locale \"C\" with character encoding \"ANSI_X3.4-1968\", which is not UTF-8.\n"
            "Qt depends on a UTF-8 locale, and has switched to \"C.UTF-8\" instead.\n"
            "If this causes problems, reconfigure your locale. See the locale(1) manual\n"
            "for more information.";
        const QString localeNotSwitched =
            "Detected locale \"C\" with character encoding \"ANSI_X3.4-1968\", which is not UTF-8.\n"
            "Qt depends on a UTF-8 locale, but has failed to switch to one.\n"
            "If this causes problems, reconfigure your locale. See the locale(1) manual\n"
            "for more information.";
        const QString noSessionBus = "Session DBus not running.";
        const QString noPortal = "dbus reply error: [ \"org.freedesktop.DBus.Error.ServiceUnknown\" ] \"The name "
                                 "org.freedesktop.portal.Desktop was not provided by any .service files\"";
        const QStringList inherited = {};
        const QString nothing = {};
        QTest::newRow("runtime directory notice") << inherited << "default" << runtimeNotice << 0 << QString();
        QTest::newRow("any other warning") << inherited << "default" << otherWarning << 0 << otherWarning + "\n";
        QTest::newRow("window cannot be made") << inherited << "default" << windowFailure << 1
                                               << "tst_messages: window creation error: " + windowFailure + "\n";
        QTest::newRow("menu shown before hidden") << inherited << "qt.qpa.xcb" << menuShownEarly << 0 << QString();
        QTest::newRow("its text from elsewhere")
            << inherited << "default" << menuShownEarly << 0 << menuShownEarly + "\n";
        QTest::newRow("another window system error") << inherited << "qt.qpa.xcb" << otherWindowSystemError << 0
                                                     << "qt.qpa.xcb: " + otherWindowSystemError + "\n";
        const QString noXInput2 = "X server does not support XInput 2";
        QTest::newRow("server without XInput 2") << inherited << "qt.qpa.xcb" << noXInput2 << 0 << QString();
        QTest::newRow("XInput 2 notice from elsewhere")
            << inherited << "qt.qpa.input" << noXInput2 << 0 << "qt.qpa.input: " + noXInput2 + "\n";
        QTest::newRow("another XInput notice")
            << inherited << "qt.qpa.xcb" << noXInput2 + " 2.2" << 0 << "qt.qpa.xcb: " + noXInput2 + " 2.2\n";
        QTest::newRow("start in the C locale") << QStringList{"LANG=C"} << nothing << nothing << 0 << QString();
        QTest::newRow("locale switched to UTF-8") << inherited << "default" << localeSwitched << 0 << QString();
        QTest::newRow("locale left as it was")
            << inherited << "default" << localeNotSwitched << 0 << localeNotSwitched + "\n";
        QTest::newRow("locale notice from elsewhere")
            << inherited << "qt.core" << localeSwitched << 0 << "qt.core: " + localeSwitched + "\n";
        QTest::newRow("theme without a session bus")
            << inherited << "qt.qpa.theme.dbus" << noSessionBus << 0 << QString();
        QTest::newRow("theme without the desktop portal")
            << inherited << "qt.qpa.theme.gnome" << noPortal << 0 << QString();
        QTest::newRow("theme warnings asked for")
            << QStringList{"QT_LOGGING_RULES=qt.qpa.theme.dbus.warning=true"} << "qt.qpa.theme.dbus" << noSessionBus
            << 0 << "qt.qpa.theme.dbus: " + noSessionBus + "\n";
        QTest::newRow("another theme category")
            << inherited << "qt.qpa.theme" << noSessionBus << 0 << "qt.qpa.theme: " + noSessionBus + "\n";
        // Qt 6.8's words.
        const QString staleRatio = "The cached device pixel ratio value was stale on window expose.  Please file a "
                                   "QTBUG which explains how to reproduce.";
        QTest::newRow("ratio put right on an expose") << inherited << "default" << staleRatio << 0 << QString();
        QTest::newRow("its text from a category")
            << inherited << "qt.qpa.xcb" << staleRatio << 0 << "qt.qpa.xcb: " + staleRatio + "\n";
        const QString root = " \"/org/a11y/atspi/accessible/root\"";
        const QString noPrivateConnection =
            "AtSpiAdaptor::applicationInterface does not implement \"GetApplicationBusAddress\"" + root;
        const QString otherUnanswered = "AtSpiAdaptor::applicationInterface does not implement \"GetTheme\"" + root;
        QTest::newRow("screen reader's private connection")
            << inherited << "qt.accessibility.atspi" << noPrivateConnection << 0 << QString();
        QTest::newRow("another unanswered call") << inherited << "qt.accessibility.atspi" << otherUnanswered << 0
                                                 << "qt.accessibility.atspi: " + otherUnanswered + "\n";
    }

    void messages()
    {
        QFETCH(QStringList, environment);
        QFETCH(QString, category);
        QFETCH(QString, message);
        QFETCH(int, status);
        QFETCH(QString, standardError);

        QProcessEnvironment childEnvironment = QProcessEnvironment::systemEnvironment();
        for (const QString &setting : environment)
            childEnvironment.insert(setting.section(u'=', 0, 0), setting.section(u'=', 1));
        const testsupport::Finished child =
            testsupport::runChild({QCoreApplication::applicationFilePath(), emitOption, category, message},
                                  childEnvironment.toStringList(), 30000);
        QVERIFY2(child.error.isEmpty(), qPrintable(child.error));
        QVERIFY2(WIFEXITED(child.status), qPrintable(QString("wait status %1").arg(child.status)));
        QCOMPARE(WEXITSTATUS(child.status), status);
        QCOMPARE(QString::fromUtf8(child.standardError), standardError);
        QCOMPARE(child.standardOutput, QByteArray());
    }
};

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], emitOption) == 0) {
        const toolkit::Application application = toolkit::createApplication();
        // No category: the start alone, with whatever Qt says of its own.
        if (*argv[2] != '\0') {
            const QLoggingCategory category(argv[2]);
            qCWarning(category, "%s", argv[3]);
        }
        return 0;
    }
    QCoreApplication application(argc, argv);
    MessagesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_messages.moc"
