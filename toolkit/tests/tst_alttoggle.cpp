// The menu bar's Alt toggle as the window's own events drive it: Alt pressed
// and released on its own opens the first menu and closes it again; another
// key, a pointer button or a wheel turn while Alt is down cancels the toggle.
#include "toolkit.h"

#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QTest>
#include <QWheelEvent>
#include <QWindow>

#include <functional>

namespace {

QMenu *firstMenuOf(const QWidget *window)
{
    return window->findChild<QMenuBar *>()->actions().first()->menu();
}

// Where the gestures point at: inside the window, below its menu bar, or on the open menu's items.
QPointF insideOf(const QWidget *window)
{
    return {window->width() / 2.0, window->height() * 2.0 / 3.0};
}

void sendMouse(QWidget *window, QEvent::Type type, Qt::MouseButton button)
{
    const QPointF inside = insideOf(window);
    QMouseEvent event(type, inside, window->mapToGlobal(inside), button, button, Qt::AltModifier);
    QApplication::sendEvent(window, &event);
}

void sendWheel(QWidget *window, int steps)
{
    const QPointF inside = insideOf(window);
    QWheelEvent event(inside, window->mapToGlobal(inside), QPoint(), QPoint(0, 120 * steps), Qt::NoButton,
                      Qt::AltModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(window, &event);
}

} // namespace

using Between = std::function<void(QWidget *)>;
Q_DECLARE_METATYPE(Between)

class AltToggleTest : public QObject {
    Q_OBJECT

public:
    explicit AltToggleTest(toolkit::Application &application) : application_(application) {}

private slots:
    void init()
    {
        const toolkit::Window window = toolkit::createWindow(application_, "Alt");
        toolkit::setMainMenu(window, toolkit::makeMainMenu({toolkit::makeMenu("File", {})}));
        toolkit::show(window);
        QVERIFY(QTest::qWaitForWindowExposed(window.widget));
        window_ = window.widget;
    }

    void cleanup() { delete window_.data(); }

    void toggle_data()
    {
        QTest::addColumn<Between>("between");
        QTest::addColumn<bool>("toggles");

        QTest::newRow("nothing") << Between([](QWidget *) {}) << true;
        QTest::newRow("another key") << Between([](QWidget *window) { QTest::keyClick(window, Qt::Key_A); }) << false;
        // Presses without their release: on the open menu, a release on an item would choose it.
        for (const Qt::MouseButton button : {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton}) {
            QTest::addRow("press of button %d", int(button))
                << Between([button](QWidget *window) { sendMouse(window, QEvent::MouseButtonPress, button); }) << false;
        }
        // The second press of a double click comes as a double-click event alone.
        QTest::newRow("second press of a double click")
            << Between([](QWidget *window) { sendMouse(window, QEvent::MouseButtonDblClick, Qt::LeftButton); })
            << false;
        QTest::newRow("wheel up") << Between([](QWidget *window) { sendWheel(window, 1); }) << false;
        QTest::newRow("wheel down") << Between([](QWidget *window) { sendWheel(window, -1); }) << false;
    }

    // From closed to open, and from open to closed: the open menu has the keyboard then.
    void toggle()
    {
        QFETCH(Between, between);
        QFETCH(bool, toggles);
        QMenu *menu = firstMenuOf(window_);
        for (const bool open : {false, true}) {
            QWidget *target = open ? static_cast<QWidget *>(menu) : window_.data();
            if (open) {
                // The menu opens under a pointer that rests where the gesture points, as a menu
                // opened with Alt may: the last pointer position that Qt saw is that point.
                QTest::keyClick(window_, Qt::Key_Alt);
                QTRY_VERIFY(menu->isVisible());
                const QPoint pointed = menu->mapToGlobal(insideOf(menu).toPoint());
                menu->hide();
                QTest::mouseMove(window_->windowHandle(), window_->mapFromGlobal(pointed));
                QTest::keyClick(window_, Qt::Key_Alt);
                QTRY_VERIFY(menu->isVisible());
            }
            QTest::keyPress(target, Qt::Key_Alt);
            between(target);
            QTest::keyRelease(target, Qt::Key_Alt);
            QCoreApplication::processEvents();
            QCOMPARE(menu->isVisible(), toggles != open);
            menu->hide();
        }
    }

private:
    toolkit::Application &application_;
    QPointer<QWidget> window_;
};

int main(int argc, char **argv)
{
    toolkit::Application application = toolkit::createApplication();
    AltToggleTest test(application);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_alttoggle.moc"
