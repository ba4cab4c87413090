// The display probe's answer for each way DISPLAY can fail to lead to a
// server, and none where it leads to one (the test's own server).
#include "x11/display.h"

#include <QFile>
#include <QTest>

#include <optional>
#include <string>

namespace {

// A display number that no server on this machine has taken.
QByteArray unservedDisplay()
{
    int number = 1000;
    while (QFile::exists(QString("/tmp/.X11-unix/X%1").arg(number)) ||
           QFile::exists(QString("/tmp/.X%1-lock").arg(number)))
        ++number;
    return ':' + QByteArray::number(number);
}

} // namespace

class DisplayTest : public QObject {
    Q_OBJECT

private slots:
    void problem_data()
    {
        QTest::addColumn<QByteArray>("display");
        QTest::addColumn<QString>("problem");

        const QByteArray served = qgetenv("DISPLAY");
        const QByteArray unserved = unservedDisplay();
        QTest::newRow("unset") << QByteArray() << QString("cannot open display: DISPLAY is not set");
        QTest::newRow("nobody serves it")
            << unserved << QString("cannot open display " + unserved + ": connection refused");
        QTest::newRow("no display number")
            << QByteArray("localhost") << QString("cannot open display localhost: invalid display name");
        QTest::newRow("served") << served << QString();
    }

    void problem()
    {
        QFETCH(QByteArray, display);
        QFETCH(QString, problem);
        QVERIFY2(qEnvironmentVariableIsSet("DISPLAY"), "runs on the X server that tests/with-x-server starts");
        const QByteArray served = qgetenv("DISPLAY");
        if (display.isEmpty())
            qunsetenv("DISPLAY");
        else
            qputenv("DISPLAY", display);
        const std::optional<std::string> found = toolkit::x11::probeDisplay();
        qputenv("DISPLAY", served);
        QCOMPARE(found ? QString::fromStdString(*found) : QString(), problem);
        QCOMPARE(found.has_value(), !problem.isEmpty());
    }
};

QTEST_APPLESS_MAIN(DisplayTest)

#include "tst_display.moc"
