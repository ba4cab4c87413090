// What the toolkit's own messages turn into: the notices of an ordinary start,
// of a window system race, of a desktop without a portal and of a screen
// reader's unanswered call are dropped, other messages pass, and a window
// that cannot be made ends the program with a report. Each row runs in a child
// process, as a report ends it.
#include "toolkit.h"

#include <QLoggingCategory>
#include <QProcess>
#include <QTest>

#include <cstring>

namespace {

const char emitOption[] = "--emit";

} // namespace

class MessagesTest : public QObject {
    Q_OBJECT

private slots:
    void messages_data()
    {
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
        QTest::newRow("runtime directory notice") << "default" << runtimeNotice << 0 << QString();
        QTest::newRow("any other warning") << "default" << otherWarning << 0 << otherWarning + "\n";
        QTest::newRow("window cannot be made")
            << "default" << windowFailure << 1 << "tst_messages: window creation error: " + windowFailure + "\n";
        QTest::newRow("menu shown before hidden") << "qt.qpa.xcb" << menuShownEarly << 0 << QString();
        QTest::newRow("its text from elsewhere") << "default" << menuShownEarly << 0 << menuShownEarly + "\n";
        QTest::newRow("another window system error")
            << "qt.qpa.xcb" << otherWindowSystemError << 0 << "qt.qpa.xcb: " + otherWindowSystemError + "\n";
        const QString noPortal = "dbus reply error: [ \"org.freedesktop.DBus.Error.ServiceUnknown\" ] \"The name "
                                 "org.freedesktop.portal.Desktop was not provided by any .service files\"";
        const QString themeWithoutBus = R"(dbus connection failed. Last error:  QDBusError("", ""))";
        QTest::newRow("no desktop portal") << "qt.qpa.theme.gnome" << noPortal << 0 << QString();
        QTest::newRow("the theme without a bus")
            << "qt.qpa.theme.gnome" << themeWithoutBus << 0 << "qt.qpa.theme.gnome: " + themeWithoutBus + "\n";
        const QString root = " \"/org/a11y/atspi/accessible/root\"";
        const QString noPrivateConnection =
            "AtSpiAdaptor::applicationInterface does not implement \"GetApplicationBusAddress\"" + root;
        const QString otherUnanswered = "AtSpiAdaptor::applicationInterface does not implement \"GetTheme\"" + root;
        QTest::newRow("screen reader's private connection")
            << "qt.accessibility.atspi" << noPrivateConnection << 0 << QString();
        QTest::newRow("another unanswered call")
            << "qt.accessibility.atspi" << otherUnanswered << 0 << "qt.accessibility.atspi: " + otherUnanswered + "\n";
    }

    void messages()
    {
        QFETCH(QString, category);
        QFETCH(QString, message);
        QFETCH(int, status);
        QFETCH(QString, standardError);

        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {emitOption, category, message});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), status);
        QCOMPARE(QString::fromUtf8(child.readAllStandardError()), standardError);
        QCOMPARE(child.readAllStandardOutput(), QByteArray());
    }
};

int main(int argc, char **argv)
{
    if (argc == 4 && std::strcmp(argv[1], emitOption) == 0) {
        const toolkit::Application application = toolkit::createApplication();
        const QLoggingCategory category(argv[2]);
        qCWarning(category, "%s", argv[3]);
        return 0;
    }
    QCoreApplication application(argc, argv);
    MessagesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_messages.moc"
