#include "windowsystem.h"
#include "connection_p.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

#include <array>
#include <bit>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string_view>

namespace toolkit::x11 {

namespace {

// Answers bring answers of their own: a menu shown or hidden brings its map
// or unmap, then the crossing events of its popup grab and focus coming back.
// Under a storm of held keys and clicks no replayed event took more than two
// rounds of marks; four leave room for a loaded machine, and past them only a
// pointer that keeps moving would still be holding the replay back.
constexpr int maxRounds = 4;

// A message the application sends itself through the server, to a window of
// its own that is never shown: it arrives after every event the server sent
// before it.
class WindowSystemMark : public QObject, public QAbstractNativeEventFilter {
public:
    explicit WindowSystemMark(xcb_connection_t *connection)
        : QObject(QCoreApplication::instance()), connection_(connection), window_(xcb_generate_id(connection))
    {
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
        xcb_create_window(connection, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0,
                          XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
        // The toolkit takes pointer input and crossing events through the X input extension.
        const std::string_view extension = "XInputExtension";
        const xcb_query_extension_cookie_t cookie = xcb_query_extension(connection, extension.size(), extension.data());
        const std::unique_ptr<xcb_query_extension_reply_t, decltype(&std::free)> reply(
            xcb_query_extension_reply(connection, cookie, nullptr), &std::free);
        if (reply && reply->present)
            inputOpcode_ = reply->major_opcode;
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    void send(QObject *receiver, QEvent::Type reply, int round = 1)
    {
        xcb_client_message_event_t mark = {};
        mark.response_type = XCB_CLIENT_MESSAGE;
        mark.format = 32;
        mark.window = window_;
        mark.data.data32[0] = ++sent_;
        waiting_[sent_] = {receiver, reply, round, answers_};
        // With no event mask, the server gives the message to the window's own client: us.
        const auto bytes = std::bit_cast<std::array<char, sizeof mark>>(mark);
        xcb_send_event(connection_, 0, window_, XCB_EVENT_MASK_NO_EVENT, bytes.data());
        xcb_flush(connection_);
    }

    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override
    {
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        // The top bit of the type tells an event that a client sent.
        const auto type = event->response_type & 0x7f;
        const auto *client = static_cast<const xcb_client_message_event_t *>(message);
        if (type == XCB_CLIENT_MESSAGE && client->window == window_) {
            arrived(client->data.data32[0]);
            return true;
        }
        if (changesInputState(message))
            ++answers_;
        return false;
    }

private:
    struct Waiter {
        QPointer<QObject> receiver;
        QEvent::Type reply = QEvent::None;
        int round = 0;
        quint64 answersBefore = 0;
    };

    // Drawing and configuring leave the state that the next input meets as
    // it was; input, crossing, focus, mapping and the window manager's
    // messages do not.
    bool changesInputState(const void *message) const
    {
        switch (static_cast<const xcb_generic_event_t *>(message)->response_type & 0x7f) {
        case XCB_KEY_PRESS:
        case XCB_KEY_RELEASE:
        case XCB_BUTTON_PRESS:
        case XCB_BUTTON_RELEASE:
        case XCB_MOTION_NOTIFY:
        case XCB_ENTER_NOTIFY:
        case XCB_LEAVE_NOTIFY:
        case XCB_FOCUS_IN:
        case XCB_FOCUS_OUT:
        case XCB_MAP_NOTIFY:
        case XCB_UNMAP_NOTIFY:
        case XCB_CLIENT_MESSAGE:
            return true;
        case XCB_GE_GENERIC:
            return inputOpcode_ != 0 && static_cast<const xcb_ge_generic_event_t *>(message)->extension == inputOpcode_;
        default:
            return false;
        }
    }

    void arrived(quint32 serial)
    {
        const auto found = waiting_.find(serial);
        if (found == waiting_.end())
            return;
        Waiter waiter = std::move(found->second);
        waiting_.erase(found);
        if (!waiter.receiver)
            return;
        if (answers_ != waiter.answersBefore && waiter.round < maxRounds) {
            send(waiter.receiver, waiter.reply, waiter.round + 1);
            return;
        }
        // Posted: the events handled before the mark reach their widgets once this filter returns.
        QCoreApplication::postEvent(waiter.receiver, new QEvent(waiter.reply));
    }

    xcb_connection_t *connection_;
    xcb_window_t window_;
    quint8 inputOpcode_ = 0;
    quint32 sent_ = 0;
    quint64 answers_ = 0;
    std::map<quint32, Waiter> waiting_;
};

} // namespace

void afterWindowSystemCatchesUp(QObject *receiver, QEvent::Type reply)
{
    xcb_connection_t *connection = applicationConnection();
    // Without an X connection the next turn of the event loop is all there is to wait for.
    if (!connection) {
        QCoreApplication::postEvent(receiver, new QEvent(reply));
        return;
    }
    // Made once for the application, and gone with it.
    static QPointer<WindowSystemMark> mark;
    if (!mark)
        mark = new WindowSystemMark(connection);
    mark->send(receiver, reply);
}

std::optional<QPoint> positionOnScreen(const QWidget *window)
{
    xcb_connection_t *connection = applicationConnection();
    if (!connection || !window->testAttribute(Qt::WA_WState_Created))
        return std::nullopt;
    const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection)).data;
    const xcb_translate_coordinates_cookie_t cookie =
        xcb_translate_coordinates(connection, xcb_window_t(window->winId()), screen->root, 0, 0);
    const std::unique_ptr<xcb_translate_coordinates_reply_t, decltype(&std::free)> reply(
        xcb_translate_coordinates_reply(connection, cookie, nullptr), &std::free);
    if (!reply)
        return std::nullopt;
    return QPoint(reply->dst_x, reply->dst_y);
}

void moveWindowTo(const QWidget *window, QPoint pixels)
{
    xcb_connection_t *connection = applicationConnection();
    if (!connection || !window->testAttribute(Qt::WA_WState_Created))
        return;
    const std::array<quint32, 2> position = {quint32(pixels.x()), quint32(pixels.y())};
    xcb_configure_window(connection, xcb_window_t(window->winId()), XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y,
                         position.data());
}

} // namespace toolkit::x11
