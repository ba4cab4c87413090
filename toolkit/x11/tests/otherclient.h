// A second client of the test's X server, as another program or the window
// manager would be: what it does reaches the application only through the
// server.
#pragma once

#include <QtGlobal>

#include <cstdlib>
#include <memory>

#include <xcb/xcb.h>

class OtherClient {
public:
    OtherClient() : connection_(xcb_connect(nullptr, nullptr)) {}
    Q_DISABLE_COPY_MOVE(OtherClient)
    ~OtherClient() { xcb_disconnect(connection_); }

    bool connected() const { return xcb_connection_has_error(connection_) == 0; }
    xcb_connection_t *connection() const { return connection_; }
    xcb_window_t root() const { return xcb_setup_roots_iterator(xcb_get_setup(connection_)).data->root; }

    // An override-redirect window of this client's, mapped: no window manager moves it.
    xcb_window_t makeWindow(qint16 x, qint16 y, quint16 width, quint16 height)
    {
        const xcb_window_t window = xcb_generate_id(connection_);
        const quint32 values[] = {1, XCB_EVENT_MASK_PROPERTY_CHANGE};
        xcb_create_window(connection_, XCB_COPY_FROM_PARENT, window, root(), x, y, width, height, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT,
                          XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(connection_, window);
        return window;
    }

    // Returns once the server has handled every request sent so far, and so
    // has sent every event they make.
    void sync()
    {
        const std::unique_ptr<xcb_get_input_focus_reply_t, decltype(&std::free)> reply{
            xcb_get_input_focus_reply(connection_, xcb_get_input_focus(connection_), nullptr), &std::free};
    }

    // The server's time now, from the PropertyNotify of a change to a window
    // of this client's (the ICCCM's way to get it).
    quint32 serverTime(xcb_window_t own)
    {
        xcb_change_property(connection_, XCB_PROP_MODE_APPEND, own, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 0, nullptr);
        xcb_flush(connection_);
        while (const std::unique_ptr<xcb_generic_event_t, decltype(&std::free)> event{xcb_wait_for_event(connection_),
                                                                                      &std::free}) {
            const void *message = event.get();
            if ((event->response_type & 0x7f) == XCB_PROPERTY_NOTIFY)
                return static_cast<const xcb_property_notify_event_t *>(message)->time;
        }
        return 0;
    }

private:
    xcb_connection_t *connection_;
};
