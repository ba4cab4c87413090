// The raw-button watch: a press counts between two of the server's times
// whether it reaches the window, goes to another client's grab (as a window
// manager takes Alt with a button) or is a wheel's turn; no press, no count.
#include "childprocess.h"
#include "otherclient.h"
#include "x11/pointerbuttons.h"
#include "x11/windowsystem.h"

#include <QProcessEnvironment>
#include <QTest>
#include <QWidget>

namespace {

const QEvent::Type caughtUp = static_cast<QEvent::Type>(QEvent::registerEventType());

class Reply : public QObject {
public:
    bool event(QEvent *event) override
    {
        if (event->type() != caughtUp)
            return QObject::event(event);
        arrived = true;
        return true;
    }

    bool arrived = false;
};

} // namespace

class PointerButtonsTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        toolkit::x11::watchPointerButtons(&window_);
        window_.setGeometry(0, 0, 200, 200);
        window_.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window_));
    }

    void pressedBetween_data()
    {
        QTest::addColumn<int>("button");
        QTest::addColumn<bool>("grabbed");
        // No press first: a press of an earlier row in the same millisecond
        // would count for this one too.
        QTest::newRow("no press") << 0 << false;
        QTest::newRow("press on the window") << 1 << false;
        QTest::newRow("press another client grabbed") << 1 << true;
        QTest::newRow("third button grabbed") << 3 << true;
        QTest::newRow("wheel turn grabbed") << 4 << true;
    }

    void pressedBetween()
    {
        QFETCH(int, button);
        QFETCH(bool, grabbed);
        OtherClient other;
        QVERIFY(other.connected());
        const xcb_window_t clock = other.makeWindow(-10, -10, 1, 1);
        const quint32 since = other.serverTime(clock);
        if (grabbed) {
            const std::unique_ptr<xcb_grab_pointer_reply_t, decltype(&std::free)> grab{
                xcb_grab_pointer_reply(other.connection(),
                                       xcb_grab_pointer(other.connection(), 0, other.root(),
                                                        XCB_EVENT_MASK_BUTTON_PRESS | XCB_EVENT_MASK_BUTTON_RELEASE,
                                                        XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC, XCB_NONE, XCB_NONE,
                                                        XCB_CURRENT_TIME),
                                       nullptr),
                &std::free};
            QVERIFY(grab && grab->status == XCB_GRAB_STATUS_SUCCESS);
        }
        if (button != 0) {
            // Through the XTest extension, as a user's button.
            const testsupport::Finished xdotool =
                testsupport::runChild({"xdotool", "mousemove", "100", "100", "click", QString::number(button)},
                                      QProcessEnvironment::systemEnvironment().toStringList(), 30000);
            QVERIFY2(xdotool.exitedWith(0), qPrintable(xdotool.error + QString::fromLocal8Bit(xdotool.standardError)));
        }
        const quint32 until = other.serverTime(clock);
        xcb_ungrab_pointer(other.connection(), XCB_CURRENT_TIME);
        other.sync();
        // The raw events went out before the mark's message.
        Reply reply;
        toolkit::x11::afterWindowSystemCatchesUp(&reply, caughtUp);
        QTRY_VERIFY(reply.arrived);
        QCOMPARE(toolkit::x11::pointerButtonPressedBetween(since, until), button != 0);
    }

private:
    QWidget window_;
};

QTEST_MAIN(PointerButtonsTest)

#include "tst_pointerbuttons.moc"
