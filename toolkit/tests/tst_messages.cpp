// What the toolkit's own messages turn into: the notices of an ordinary start
// are dropped, other messages pass, and a window that cannot be made ends the
// program with a report. Each row runs in a child process, as a report ends it.
#include "toolkit/toolkit.h"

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
        QTest::addColumn<QString>("message");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("standardError");

        const QString runtimeNotice = "QStandardPaths: XDG_RUNTIME_DIR not set, defaulting to '/tmp/runtime-root'";
        const QString windowFailure = "Failed to create platform window for QWidgetWindow(0x0) with flags 0x1";
        QTest::newRow("runtime directory notice") << runtimeNotice << 0 << QString();
        QTest::newRow("any other warning") << "Cannot open font" << 0 << "Cannot open font\n";
        QTest::newRow("window cannot be made")
            << windowFailure << 1 << "tst_messages: window creation error: " + windowFailure + "\n";
    }

    void messages()
    {
        QFETCH(QString, message);
        QFETCH(int, status);
        QFETCH(QString, standardError);

        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {emitOption, message});
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), status);
        QCOMPARE(QString::fromUtf8(child.readAllStandardError()), standardError);
        QCOMPARE(child.readAllStandardOutput(), QByteArray());
    }
};

int main(int argc, char **argv)
{
    if (argc == 3 && std::strcmp(argv[1], emitOption) == 0) {
        const toolkit::Application application = toolkit::createApplication();
        qWarning("%s", argv[2]);
        return 0;
    }
    QCoreApplication application(argc, argv);
    MessagesTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_messages.moc"
