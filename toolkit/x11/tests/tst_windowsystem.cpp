// The window system's positions and catch-up marks against a second client
// of the same server: a position the toolkit was not told of, and events the
// server sent before a mark was asked for.
#include "otherclient.h"
#include "x11/windowsystem.h"

#include <QAbstractNativeEventFilter>
#include <QTest>
#include <QWidget>

#include <array>
#include <bit>
#include <climits>
#include <optional>
#include <utility>

namespace {

// Stands in for no position, which QCOMPARE cannot print.
const QPoint nowhere(INT_MIN, INT_MIN);

const QEvent::Type caughtUp = static_cast<QEvent::Type>(QEvent::registerEventType());

// What the test's own property changes and client messages name.
constexpr xcb_atom_t testAtom = XCB_ATOM_CUT_BUFFER0;

// Counts the events of one kind that reach the application's native filters
// for one window and the test's own atom (a window manager sends and sets its
// own on the window meanwhile); notes the count when the catch-up reply comes.
class EventCount : public QObject, public QAbstractNativeEventFilter {
public:
    EventCount(quint8 type, xcb_window_t window) : type_(type), window_(window)
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }
    Q_DISABLE_COPY_MOVE(EventCount)
    ~EventCount() override { QCoreApplication::instance()->removeNativeEventFilter(this); }

    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override
    {
        const auto *generic = static_cast<const xcb_generic_event_t *>(message);
        if ((generic->response_type & 0x7f) == type_ && windowAndAtomOf(message) == std::pair{window_, testAtom})
            ++count_;
        return false;
    }

    bool event(QEvent *event) override
    {
        if (event->type() != caughtUp)
            return QObject::event(event);
        countAtReply_ = count_;
        return true;
    }

    std::optional<int> countAtReply() const { return countAtReply_; }

private:
    static std::pair<xcb_window_t, xcb_atom_t> windowAndAtomOf(const void *message)
    {
        switch (static_cast<const xcb_generic_event_t *>(message)->response_type & 0x7f) {
        case XCB_PROPERTY_NOTIFY: {
            const auto *notify = static_cast<const xcb_property_notify_event_t *>(message);
            return {notify->window, notify->atom};
        }
        case XCB_CLIENT_MESSAGE: {
            const auto *client = static_cast<const xcb_client_message_event_t *>(message);
            return {client->window, client->type};
        }
        default:
            return {XCB_NONE, XCB_NONE};
        }
    }

    quint8 type_;
    xcb_window_t window_;
    int count_ = 0;
    std::optional<int> countAtReply_;
};

} // namespace

class WindowSystemTest : public QObject {
    Q_OBJECT

private slots:
    void positionWithoutWindow()
    {
        const QWidget unmade;
        QCOMPARE(toolkit::x11::positionOnScreen(&unmade), std::nullopt);
    }

    void positionOnScreen_data()
    {
        QTest::addColumn<QPoint>("frame");
        QTest::newRow("at the origin") << QPoint(0, 0);
        QTest::newRow("inside the screen") << QPoint(123, 45);
        QTest::newRow("partly off the screen") << QPoint(-30, 1900);
    }

    // The window inside a window of another client's, as a window manager's
    // frame holds it; that client moves the frame, which the toolkit's window
    // learns of by no event of its own.
    void positionOnScreen()
    {
        QFETCH(QPoint, frame);
        const QPoint offset(17, 29);
        OtherClient other;
        QVERIFY(other.connected());
        QWidget window;
        window.setWindowFlag(Qt::X11BypassWindowManagerHint);
        window.resize(100, 80);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const xcb_window_t holder = other.makeWindow(0, 0, 300, 300);
        xcb_reparent_window(other.connection(), xcb_window_t(window.winId()), holder, qint16(offset.x()),
                            qint16(offset.y()));
        other.sync();
        const quint32 position[] = {quint32(frame.x()), quint32(frame.y())};
        xcb_configure_window(other.connection(), holder, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, position);
        other.sync();
        QCOMPARE(toolkit::x11::positionOnScreen(&window).value_or(nowhere), frame + offset);
    }

    void moveWindowTo_data()
    {
        QTest::addColumn<QPoint>("target");
        QTest::newRow("at the origin") << QPoint(0, 0);
        QTest::newRow("inside the screen") << QPoint(311, 207);
    }

    void moveWindowTo()
    {
        QFETCH(QPoint, target);
        QWidget window;
        window.setWindowFlag(Qt::X11BypassWindowManagerHint);
        window.setGeometry(50, 60, 100, 80);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        toolkit::x11::moveWindowTo(&window, target);
        // The reply comes after the move, which went out before it.
        QCOMPARE(toolkit::x11::positionOnScreen(&window).value_or(nowhere), target);
        QTRY_COMPARE(window.pos(), target);
    }

    void afterWindowSystemCatchesUp_data()
    {
        QTest::addColumn<quint8>("type");
        QTest::addColumn<int>("count");
        // Property changes leave the input state as it was: one mark.
        QTest::newRow("one property change") << quint8(XCB_PROPERTY_NOTIFY) << 1;
        QTest::newRow("many property changes") << quint8(XCB_PROPERTY_NOTIFY) << 500;
        // Client messages may change it: more marks, until one finds no more.
        QTest::newRow("client messages") << quint8(XCB_CLIENT_MESSAGE) << 50;
    }

    // The events are all on their way before the call, and none handled yet.
    void afterWindowSystemCatchesUp()
    {
        QFETCH(quint8, type);
        QFETCH(int, count);
        OtherClient other;
        QVERIFY(other.connected());
        QWidget window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const auto id = xcb_window_t(window.winId());
        EventCount events(type, id);
        for (int i = 0; i < count; ++i) {
            if (type == XCB_PROPERTY_NOTIFY) {
                const quint32 value = i;
                xcb_change_property(other.connection(), XCB_PROP_MODE_REPLACE, id, testAtom, XCB_ATOM_CARDINAL, 32, 1,
                                    &value);
            } else {
                // Format 8: the toolkit reads no such message, and says nothing of it.
                xcb_client_message_event_t message = {};
                message.response_type = XCB_CLIENT_MESSAGE;
                message.format = 8;
                message.window = id;
                message.type = testAtom;
                const auto bytes = std::bit_cast<std::array<char, sizeof message>>(message);
                xcb_send_event(other.connection(), 0, id, XCB_EVENT_MASK_NO_EVENT, bytes.data());
            }
        }
        other.sync();
        toolkit::x11::afterWindowSystemCatchesUp(&events, caughtUp);
        QTRY_VERIFY(events.countAtReply().has_value());
        QCOMPARE(*events.countAtReply(), count);
    }
};

QTEST_MAIN(WindowSystemTest)

#include "tst_windowsystem.moc"
