#include "windowsystem.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>

#include <array>
#include <bit>

#include <xcb/xcb.h>

namespace toolkit {

namespace {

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
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    int reach()
    {
        handled_ = 0;
        xcb_client_message_event_t mark = {};
        mark.response_type = XCB_CLIENT_MESSAGE;
        mark.format = 32;
        mark.window = window_;
        mark.data.data32[0] = ++sent_;
        // With no event mask, the server gives the message to the window's own client: us.
        const auto bytes = std::bit_cast<std::array<char, sizeof mark>>(mark);
        xcb_send_event(connection_, 0, window_, XCB_EVENT_MASK_NO_EVENT, bytes.data());
        xcb_flush(connection_);
        while (reached_ != sent_)
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        return handled_;
    }

    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override
    {
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        const auto *client = static_cast<const xcb_client_message_event_t *>(message);
        // The top bit of the type tells an event that a client sent.
        if ((event->response_type & 0x7f) == XCB_CLIENT_MESSAGE && client->window == window_) {
            reached_ = client->data.data32[0];
            return true;
        }
        ++handled_;
        return false;
    }

private:
    xcb_connection_t *connection_;
    xcb_window_t window_;
    quint32 sent_ = 0;
    quint32 reached_ = 0;
    int handled_ = 0;
};

} // namespace

int catchUpWithWindowSystem()
{
    const auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11) {
        QGuiApplication::sync();
        return 0;
    }
    // Made once for the application, and gone with it.
    static QPointer<WindowSystemMark> mark;
    if (!mark)
        mark = new WindowSystemMark(x11->connection());
    return mark->reach();
}

} // namespace toolkit
