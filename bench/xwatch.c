// Reports, with CLOCK_MONOTONIC times, what happens to the top-level windows
// of an X display, and acts on them on request, so that a benchmark can time
// the span from an action to its effect on screen.
//
// Every window created on the root window is watched. Output lines:
//   <time> map <window> <WM_NAME>      mapped; windows without a name are left out
//   <time> damage <window> <x> <y> <width> <height>
//   <time> configure <window> <width> <height>
//   <time> unmap <window> | <time> destroy <window>
//   <time> sent <command>              the request left for the server
// Commands on standard input, one a line, windows in hex:
//   key <keysym>                       press and release through XTEST
//   resize <window> <width> <height>   as a client asks, through the window manager
//   close <window>                     the window manager's close, as a pager asks for it
//
// Damage is sound as a paint signal here: Qt's windows have no background of
// their own, so the server draws nothing into them; every damage is the
// program's own drawing.
#include <errno.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xtest.h>

static xcb_connection_t *connection;
static xcb_window_t root;
static uint8_t damage_event_base;

// Windows mapped with a name: the clients' own. The window manager's frames
// have none, and their drawing is not of interest.
enum { MAX_NAMED = 256 };
static xcb_window_t named[MAX_NAMED];
static int named_count;

static int is_named(xcb_window_t window)
{
    for (int index = 0; index < named_count; ++index) {
        if (named[index] == window)
            return 1;
    }
    return 0;
}

static double now(void)
{
    struct timespec time;
    clock_gettime(CLOCK_MONOTONIC, &time);
    return (double)time.tv_sec + (double)time.tv_nsec * 1e-9;
}

static void fail(const char *message)
{
    fprintf(stderr, "xwatch: %s\n", message);
    exit(1);
}

static xcb_atom_t atom(const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, (uint16_t)strlen(name), name), NULL);
    if (!reply)
        fail("cannot intern an atom");
    const xcb_atom_t result = reply->atom;
    free(reply);
    return result;
}

static void watch(xcb_window_t window)
{
    const uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, window, XCB_CW_EVENT_MASK, &mask);
    xcb_damage_create(connection, xcb_generate_id(connection), window, XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
    xcb_flush(connection);
}

static void report_map(double time, xcb_window_t window)
{
    xcb_get_property_reply_t *name = xcb_get_property_reply(
        connection, xcb_get_property(connection, 0, window, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 256), NULL);
    const int length = name ? xcb_get_property_value_length(name) : 0;
    if (length == 0) {
        free(name);
        return;
    }
    if (!is_named(window) && named_count < MAX_NAMED)
        named[named_count++] = window;
    printf("%.6f map 0x%x %.*s\n", time, window, length, name ? (const char *)xcb_get_property_value(name) : "");
    free(name);
}

static void handle_event(xcb_generic_event_t *event)
{
    const double time = now();
    const uint8_t type = event->response_type & 0x7f;
    if (type == damage_event_base + XCB_DAMAGE_NOTIFY) {
        const xcb_damage_notify_event_t *damage = (const xcb_damage_notify_event_t *)event;
        if (!is_named(damage->drawable))
            return;
        printf("%.6f damage 0x%x %d %d %u %u\n", time, damage->drawable, damage->area.x, damage->area.y,
               damage->area.width, damage->area.height);
        return;
    }
    switch (type) {
    case XCB_CREATE_NOTIFY:
        watch(((const xcb_create_notify_event_t *)event)->window);
        break;
    case XCB_MAP_NOTIFY: {
        const xcb_map_notify_event_t *map = (const xcb_map_notify_event_t *)event;
        if (map->event == map->window)
            report_map(time, map->window);
        break;
    }
    case XCB_CONFIGURE_NOTIFY: {
        const xcb_configure_notify_event_t *configure = (const xcb_configure_notify_event_t *)event;
        if (configure->event == configure->window && is_named(configure->window))
            printf("%.6f configure 0x%x %u %u\n", time, configure->window, configure->width, configure->height);
        break;
    }
    case XCB_UNMAP_NOTIFY: {
        const xcb_unmap_notify_event_t *unmap = (const xcb_unmap_notify_event_t *)event;
        if (unmap->event == unmap->window && is_named(unmap->window))
            printf("%.6f unmap 0x%x\n", time, unmap->window);
        break;
    }
    case XCB_DESTROY_NOTIFY: {
        const xcb_destroy_notify_event_t *destroy = (const xcb_destroy_notify_event_t *)event;
        if (destroy->event == destroy->window && is_named(destroy->window))
            printf("%.6f destroy 0x%x\n", time, destroy->window);
        break;
    }
    default:
        break;
    }
}

static xcb_keycode_t keycode_of(xcb_keysym_t keysym)
{
    const xcb_setup_t *setup = xcb_get_setup(connection);
    const uint8_t count = (uint8_t)(setup->max_keycode - setup->min_keycode + 1);
    xcb_get_keyboard_mapping_reply_t *mapping = xcb_get_keyboard_mapping_reply(
        connection, xcb_get_keyboard_mapping(connection, setup->min_keycode, count), NULL);
    if (!mapping)
        fail("cannot read the keyboard mapping");
    const xcb_keysym_t *keysyms = xcb_get_keyboard_mapping_keysyms(mapping);
    xcb_keycode_t found = 0;
    for (int index = 0; index < count * mapping->keysyms_per_keycode && !found; ++index) {
        if (keysyms[index] == keysym)
            found = (xcb_keycode_t)(setup->min_keycode + index / mapping->keysyms_per_keycode);
    }
    free(mapping);
    return found;
}

static void press(xcb_keysym_t keysym)
{
    const xcb_keycode_t keycode = keycode_of(keysym);
    if (!keycode)
        fail("no key for that keysym");
    xcb_test_fake_input(connection, XCB_KEY_PRESS, keycode, XCB_CURRENT_TIME, root, 0, 0, 0);
    xcb_test_fake_input(connection, XCB_KEY_RELEASE, keycode, XCB_CURRENT_TIME, root, 0, 0, 0);
}

static void close_window(xcb_window_t window)
{
    xcb_client_message_event_t message = {0};
    message.response_type = XCB_CLIENT_MESSAGE;
    message.format = 32;
    message.window = window;
    message.type = atom("_NET_CLOSE_WINDOW");
    message.data.data32[1] = 2;
    xcb_send_event(connection, 0, root, XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY | XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT,
                   (const char *)&message);
}

static void run_command(const char *command)
{
    unsigned keysym = 0;
    unsigned window = 0;
    unsigned width = 0;
    unsigned height = 0;
    if (sscanf(command, "key %x", &keysym) == 1) {
        press(keysym);
    } else if (sscanf(command, "resize %x %u %u", &window, &width, &height) == 3) {
        const uint32_t size[] = {width, height};
        xcb_configure_window(connection, window, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, size);
    } else if (sscanf(command, "close %x", &window) == 1) {
        close_window(window);
    } else {
        fail("unknown command");
    }
    xcb_flush(connection);
    printf("%.6f sent %s\n", now(), command);
}

int main(void)
{
    setvbuf(stdout, NULL, _IOLBF, 0);
    int screen_number = 0;
    connection = xcb_connect(NULL, &screen_number);
    if (xcb_connection_has_error(connection))
        fail("cannot open the display");
    xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(connection));
    for (int index = 0; index < screen_number; ++index)
        xcb_screen_next(&screens);
    root = screens.data->root;

    const xcb_query_extension_reply_t *damage = xcb_get_extension_data(connection, &xcb_damage_id);
    if (!damage || !damage->present)
        fail("the server has no DAMAGE extension");
    damage_event_base = damage->first_event;
    free(xcb_damage_query_version_reply(connection, xcb_damage_query_version(connection, 1, 1), NULL));
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(connection, root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(connection);
    printf("%.6f ready\n", now());

    char pending[4096];
    size_t pending_length = 0;
    struct pollfd sources[] = {{xcb_get_file_descriptor(connection), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    for (;;) {
        xcb_generic_event_t *event = NULL;
        while ((event = xcb_poll_for_event(connection))) {
            handle_event(event);
            free(event);
        }
        if (xcb_connection_has_error(connection))
            return 0;
        if (poll(sources, 2, -1) < 0 && errno != EINTR)
            fail("poll failed");
        if (!(sources[1].revents & (POLLIN | POLLHUP)))
            continue;
        const ssize_t count = read(STDIN_FILENO, pending + pending_length, sizeof pending - 1 - pending_length);
        if (count <= 0)
            return 0;
        pending_length += (size_t)count;
        char *line_feed = NULL;
        while ((line_feed = memchr(pending, '\n', pending_length))) {
            *line_feed = '\0';
            run_command(pending);
            pending_length -= (size_t)(line_feed + 1 - pending);
            memmove(pending, line_feed + 1, pending_length);
        }
    }
}
