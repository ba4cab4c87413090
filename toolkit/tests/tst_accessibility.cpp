// What a screen reader is given for the toolkit's windows: each one, with a
// menu bar or without, is a frame named by its title, whenever Qt first made
// the window's accessible interface.
#include "toolkit.h"

#include <QAccessible>
#include <QScopeGuard>
#include <QTest>
#include <QWidget>

class AccessibilityTest : public QObject {
    Q_OBJECT

public:
    explicit AccessibilityTest(toolkit::Application &application) : application_(application) {}

private slots:
    void windowIsAFrameNamedByItsTitle_data();
    void windowIsAFrameNamedByItsTitle();

private:
    toolkit::Application &application_;
};

void AccessibilityTest::windowIsAFrameNamedByItsTitle_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<bool>("withMenu");

    QTest::newRow("with a menu bar") << "GCode Renderer" << true;
    QTest::newRow("without") << "GCode Visualizer" << false;
}

void AccessibilityTest::windowIsAFrameNamedByItsTitle()
{
    QFETCH(QString, title);
    QFETCH(bool, withMenu);

    const toolkit::Window window = toolkit::createWindow(application_, title.toStdString());
    const auto guard = qScopeGuard([&window] { delete window.widget; });
    if (withMenu)
        toolkit::setMainMenu(window, toolkit::makeMainMenu({toolkit::makeMenu("File", {})}));
    toolkit::setContent(window, toolkit::makeLabel("GCODE RENDER HERE"));
    toolkit::show(window);
    QVERIFY(QTest::qWaitForWindowExposed(window.widget));

    const QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(window.widget);
    QVERIFY(accessible);
    QCOMPARE(accessible->role(), QAccessible::Window);
    QCOMPARE(accessible->text(QAccessible::Name), title);
}

int main(int argc, char **argv)
{
    toolkit::Application application = toolkit::createApplication();
    AccessibilityTest test(application);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_accessibility.moc"
