#include "resourcedpi.h"
#include "connection_p.h"

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QtEndian>
#include <QtGui/private/qhighdpiscaling_p.h>
#include <qpa/qplatformscreen.h>
#include <qpa/qwindowsysteminterface.h>

#include <cstdlib>
#include <memory>
#include <optional>

namespace toolkit::x11 {

namespace {

using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>;

// Large enough for any desktop's resources; the toolkit reads them in the same way.
constexpr quint32 propertyLength = 1 << 16;

QByteArray readProperty(xcb_connection_t *x11, xcb_window_t window, xcb_atom_t property)
{
    const PropertyReply reply(
        xcb_get_property_reply(
            x11, xcb_get_property(x11, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, propertyLength / 4), nullptr),
        std::free);
    if (!reply || reply->format != 8)
        return {};
    return {static_cast<const char *>(xcb_get_property_value(reply.get())), xcb_get_property_value_length(reply.get())};
}

xcb_atom_t atom(xcb_connection_t *x11, const QByteArray &name)
{
    const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
        xcb_intern_atom_reply(x11, xcb_intern_atom(x11, 0, quint16(name.size()), name.constData()), nullptr),
        std::free);
    return reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
}

// Xft.dpi as the resources have it, as the toolkit reads it at start.
std::optional<int> resourceDpi(const QByteArray &resources)
{
    for (const QByteArray &line : resources.split('\n')) {
        if (line.startsWith("Xft.dpi:\t")) {
            bool ok = false;
            const int dpi = line.mid(9).trimmed().toInt(&ok);
            if (ok && dpi > 0)
                return dpi;
        }
    }
    return std::nullopt;
}

// Whether the XSETTINGS manager's settings (the freedesktop.org XSETTINGS
// format: byte order, serial, count, then each setting's type, name, serial
// and value) hold Xft/DPI, which the toolkit follows itself.
bool xsettingsHoldDpi(const QByteArray &settings)
{
    if (settings.size() < 12)
        return false;
    const bool bigEndian = settings[0] == 'B';
    const auto card = [&](qsizetype at, int bytes) -> quint32 {
        if (at + bytes > settings.size())
            return 0;
        const auto *data = settings.constData() + at;
        if (bytes == 2)
            return bigEndian ? qFromBigEndian<quint16>(data) : qFromLittleEndian<quint16>(data);
        return bigEndian ? qFromBigEndian<quint32>(data) : qFromLittleEndian<quint32>(data);
    };
    const auto padded = [](quint32 length) { return qsizetype((length + 3) & ~3U); };
    qsizetype at = 12;
    for (quint32 count = card(8, 4); count > 0 && at + 8 <= settings.size(); --count) {
        const auto type = quint8(settings[at]);
        const quint32 nameLength = card(at + 2, 2);
        if (settings.mid(at + 4, nameLength) == "Xft/DPI")
            return true;
        at += 4 + padded(nameLength) + 4;
        switch (type) {
        case 0: // an integer
            at += 4;
            break;
        case 1: // a string: its length, then its bytes
            at += 4 + padded(card(at, 4));
            break;
        case 2: // a colour: four 16-bit values
            at += 8;
            break;
        default:
            return false;
        }
    }
    return false;
}

bool announcedInXSettings(xcb_connection_t *x11, int screenNumber)
{
    const QByteArray selection = "_XSETTINGS_S" + QByteArray::number(screenNumber);
    const std::unique_ptr<xcb_get_selection_owner_reply_t, decltype(&std::free)> owner(
        xcb_get_selection_owner_reply(x11, xcb_get_selection_owner(x11, atom(x11, selection)), nullptr), std::free);
    return owner && owner->owner != XCB_WINDOW_NONE &&
           xsettingsHoldDpi(readProperty(x11, owner->owner, atom(x11, "_XSETTINGS_SETTINGS")));
}

// Where the user has set the factor for the toolkit, or has it take the
// monitors' physical size, it does not take Xft.dpi at start either.
bool factorFromDisplaySettings()
{
    for (const char *variable : {"QT_SCREEN_SCALE_FACTORS", "QT_USE_PHYSICAL_DPI", "QT_FONT_DPI"}) {
        if (!qEnvironmentVariableIsEmpty(variable))
            return false;
    }
    return !qEnvironmentVariableIsSet("QT_ENABLE_HIGHDPI_SCALING") ||
           qEnvironmentVariableIntValue("QT_ENABLE_HIGHDPI_SCALING") != 0;
}

// The toolkit takes Xft.dpi from the root window's resources at start, and
// after that follows only Xft/DPI in XSETTINGS: a desktop that announces a
// new factor in the resources alone (Plasma) leaves it at the old one. This
// applies a new Xft.dpi as the toolkit applies a new Xft/DPI: a factor for
// each screen, and the change of dots per inch that updates windows and fonts.
class ResourceDpiFilter : public QObject, public QAbstractNativeEventFilter {
public:
    ResourceDpiFilter() : QObject(QCoreApplication::instance())
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override
    {
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        if ((event->response_type & 0x7f) != XCB_PROPERTY_NOTIFY)
            return false;
        const auto *property = static_cast<const xcb_property_notify_event_t *>(message);
        if (property->atom == XCB_ATOM_RESOURCE_MANAGER)
            follow(property->window);
        return false;
    }

private:
    void follow(xcb_window_t root)
    {
        xcb_connection_t *x11 = applicationConnection();
        int screenNumber = 0;
        for (auto roots = xcb_setup_roots_iterator(xcb_get_setup(x11)); roots.rem; xcb_screen_next(&roots)) {
            if (roots.data->root == root)
                break;
            ++screenNumber;
        }
        const QScreen *primary = QGuiApplication::primaryScreen();
        if (!primary || announcedInXSettings(x11, screenNumber))
            return;
        // Resources without Xft.dpi leave the toolkit at its base dots per inch, as at a start without
        // one: Plasma's display settings take the entry out for a factor of 1 rather than set 96.
        const int dpi = resourceDpi(readProperty(x11, root, XCB_ATOM_RESOURCE_MANAGER))
                            .value_or(qRound(primary->handle()->logicalBaseDpi().first));
        for (QScreen *screen : QGuiApplication::screens()) {
            const int current = applied_.value_or(int(screen->handle()->logicalDpi().first));
            if (current == dpi)
                continue;
            // The toolkit's factor for a screen is its dots per inch over its base ones.
            const qreal base = screen->handle()->logicalBaseDpi().first;
            QHighDpiScaling::setScreenFactor(screen, QHighDpiScaling::roundScaleFactor(dpi / base));
            QWindowSystemInterface::handleScreenLogicalDotsPerInchChange(screen, dpi, dpi);
        }
        applied_ = dpi;
    }

    std::optional<int> applied_;
};

} // namespace

void followResourceDpi()
{
    static QPointer<ResourceDpiFilter> filter;
    if (!filter && applicationConnection() && factorFromDisplaySettings())
        filter = new ResourceDpiFilter;
}

} // namespace toolkit::x11
