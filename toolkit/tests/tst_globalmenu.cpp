// The menu bar on a desktop with a global menu service: on an X server, with
// a name owner for com.canonical.AppMenu.Registrar on the session bus, Qt
// would move a menu bar out of its window into that service. The toolkit's
// must stay in the window, where the program's users look for it.
#include "toolkit.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLayout>
#include <QMenuBar>
#include <QTest>

namespace {

const QString registrarService = QStringLiteral("com.canonical.AppMenu.Registrar");

} // namespace

class GlobalMenuTest : public QObject {
    Q_OBJECT

public:
    explicit GlobalMenuTest(toolkit::Application &application) : application_(application) {}

private slots:
    void initTestCase();
    void menuBarStaysInTheWindow();

private:
    toolkit::Application &application_;
};

void GlobalMenuTest::initTestCase()
{
    QDBusConnection registrar = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "registrar");
    QVERIFY2(registrar.isConnected(), "no session bus");
    QVERIFY(registrar.registerService(registrarService));
    QVERIFY(QDBusConnection::sessionBus().interface()->isServiceRegistered(registrarService));

    // The service is one that Qt uses: a menu bar that asks for it goes there.
    QMenuBar asking;
    asking.setNativeMenuBar(true);
    QVERIFY2(asking.isNativeMenuBar(), "Qt offers no global menu here, so the test would prove nothing");
}

void GlobalMenuTest::menuBarStaysInTheWindow()
{
    const toolkit::Window window = toolkit::createWindow(application_, "Global menu");
    toolkit::setMainMenu(window,
                         toolkit::makeMainMenu({toolkit::makeMenu("File", {toolkit::makeMenuItem("Load", {})})}));
    toolkit::setContent(window, toolkit::makeLabel("GCODE RENDER HERE"));
    toolkit::requestSize(window, {640, 480});
    toolkit::show(window);
    QVERIFY(QTest::qWaitForWindowExposed(window.widget));

    const QMenuBar *bar = window.widget->findChild<QMenuBar *>();
    QVERIFY(bar);
    QVERIFY(!bar->isNativeMenuBar());
    QVERIFY(bar->isVisible());
    QCOMPARE(window.widget->layout()->menuBar(), bar);
    QCOMPARE(bar->geometry().topLeft(), QPoint(0, 0));
    QVERIFY(bar->height() > 0);
    delete window.widget;
}

int main(int argc, char **argv)
{
    toolkit::Application application = toolkit::createApplication();
    GlobalMenuTest test(application);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_globalmenu.moc"
