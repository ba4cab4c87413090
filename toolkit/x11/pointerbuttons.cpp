#include "pointerbuttons.h"
#include "connection_p.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QPointer>
#include <QWidget>

#include <algorithm>
#include <deque>
#include <utility>

#include <xcb/xinput.h>

namespace toolkit::x11 {

namespace {

// X server time is a 32-bit count of milliseconds that wraps around.
using ServerTime = quint32;

class PointerButtonWatch : public QObject, public QAbstractNativeEventFilter {
public:
    explicit PointerButtonWatch(xcb_connection_t *connection)
        : QObject(QCoreApplication::instance()), connection_(connection)
    {
        // Asked now, read when the window is shown: the answer comes with the
        // toolkit's own round trips in between, and the show waits for none.
        xcb_prefetch_extension_data(connection, &xcb_input_id);
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    // Selected ahead of the window's first map request: no press on it can come sooner.
    void selectBeforeShow(QWidget *window)
    {
        if (window->isVisible())
            select();
        else if (!selected_)
            window->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // The toolkit sends a window's Show event after making its native window and just before mapping it.
        if (event->type() == QEvent::Show) {
            watched->removeEventFilter(this);
            select();
        }
        return false;
    }

    bool nativeEventFilter(const QByteArray &eventType, void *message, qintptr *) override
    {
        if (eventType != "xcb_generic_event_t")
            return false;
        const auto *event = static_cast<const xcb_ge_generic_event_t *>(message);
        if ((event->response_type & 0x7f) == XCB_GE_GENERIC && event->extension == inputOpcode_ &&
            event->event_type == XCB_INPUT_RAW_BUTTON_PRESS)
            remember(static_cast<const xcb_input_raw_button_press_event_t *>(message)->time);
        // Passed on: the toolkit ignores raw events, and other filters count every event.
        return false;
    }

    bool pressedBetween(ServerTime since, ServerTime until) const
    {
        return std::any_of(presses_.begin(), presses_.end(),
                           [&](ServerTime press) { return ServerTime(press - since) <= ServerTime(until - since); });
    }

private:
    // Raw events are handled as they arrive, key events may be handled much later (held while a
    // Load runs), so the presses since are kept too; as many as a user makes in minutes.
    static constexpr std::size_t keptPresses = 4096;

    void select()
    {
        if (std::exchange(selected_, true))
            return;
        const xcb_query_extension_reply_t *input = xcb_get_extension_data(connection_, &xcb_input_id);
        if (!input || !input->present)
            return;
        inputOpcode_ = input->major_opcode;
        // Raw events come only through the root window, whatever window or grab the press goes to.
        // The selection is per window and device: the toolkit's own one on the root is for all
        // devices, this one for the master devices, so neither replaces the other.
        struct {
            xcb_input_event_mask_t header;
            // cppcheck-suppress unusedStructMember ; the request carries it after the header
            quint32 mask;
        } selection = {{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
        const xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(connection_)).data;
        xcb_input_xi_select_events(connection_, screen->root, 1, &selection.header);
    }

    void remember(ServerTime press)
    {
        if (presses_.size() == keptPresses)
            presses_.pop_front();
        presses_.push_back(press);
    }

    xcb_connection_t *connection_;
    bool selected_ = false;
    quint8 inputOpcode_ = 0;
    std::deque<ServerTime> presses_;
};

// Made once for the application, and gone with it.
QPointer<PointerButtonWatch> watch;

} // namespace

void watchPointerButtons(QWidget *window)
{
    if (!watch) {
        xcb_connection_t *connection = applicationConnection();
        if (!connection)
            return;
        watch = new PointerButtonWatch(connection);
    }
    watch->selectBeforeShow(window);
}

bool pointerButtonPressedBetween(quint64 since, quint64 until)
{
    return watch && watch->pressedBetween(ServerTime(since), ServerTime(until));
}

} // namespace toolkit::x11
