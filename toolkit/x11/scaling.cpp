#include "scaling.h"
#include "connection_p.h"
#include "resourcedpi.h"
#include "windowsystem.h"

#include <QAbstractNativeEventFilter>
#include <QApplication>
#include <QPointer>
#include <QScreen>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace toolkit::x11 {

namespace {

// Sizes come as single-precision floats, and most factors have no exact binary
// form: 640 by 1.1 comes out a hair above 704, which is not 705 pixels.
constexpr double tolerance = 1.0 / 1024;

int pixelsCovering(double units, qreal factor)
{
    return int(std::ceil(units * factor - tolerance));
}

// The toolkit's own conversions of a length, with its own rounding.
int toolkitPixels(int units, qreal factor)
{
    return (QSize(units, 0) * factor).width();
}

// The smallest logical length whose painting covers pixels: the toolkit
// paints the logical area times the factor, and leaves out a last pixel that
// this covers only half, even when its image of the window is large enough.
int unitsPainting(int pixels, qreal factor)
{
    return int(std::ceil(pixels / factor - tolerance));
}

// The native length the toolkit is told a window has: with a factor above 1,
// the toolkit's length back in units from the real one may paint a pixel
// short of it; this one converts to units that paint it all, and back to
// itself.
int pixelsToReport(int pixels, qreal factor)
{
    return toolkitPixels(unitsPainting(pixels, factor), factor);
}

// A window's size in units, which it keeps on a monitor of another factor:
// the size asked for until the window is resized, then its new size in
// pixels over the factor.
class SizeInUnits : public QObject {
    // For findChild(), which tells the classes apart by their meta-objects.
    Q_OBJECT

public:
    SizeInUnits(QWidget *window, QSizeF units) : QObject(window), units_(units) {}

    static SizeInUnits *of(const QWidget *window)
    {
        return window->findChild<SizeInUnits *>(QString(), Qt::FindDirectChildrenOnly);
    }

    QSizeF units() const { return units_; }

    // The factor the window's size in pixels was last set for.
    qreal sizedFor() const { return sizedFor_; }

    // Takes a new factor. A window manager that scales windows itself resizes
    // them for a new factor before the toolkit learns of it: kwin to its own
    // rounding, mutter (with Xwayland's native scaling) exactly, and then again
    // as its frame's title bar is measured anew at the old factor. The latest
    // resize since the last factor that came within a pixel of the size before
    // it at the new factor was the window manager's, and so were those after it:
    // the window keeps its size in units from before that one.
    //
    // Or it does so after the toolkit has taken the factor and the window
    // its size for it (kwin): the window manager then scales that size by the
    // same ratio, and a resize to within a pixel of that, until the next
    // factor, is given the size again (other sizes may come in between).
    void takeFactor(qreal factor)
    {
        rescale_ = sizedFor_ > 0 && factor != sizedFor_ ? std::optional<qreal>(factor / sizedFor_) : std::nullopt;
        sizedFor_ = factor;
        reasked_ = false;
        nudged_ = false;
        const std::vector<Resize> resizes = std::exchange(resizes_, {});
        const auto near = [factor](quint32 pixels, double units) {
            return std::abs(int(pixels) - pixelsCovering(units, factor)) <= 1;
        };
        // The toolkit drops a ConfigureNotify that another for the same window
        // follows, so mutter's resize for the factor may be seen only as merged
        // with the one for its title bar: when none came within a pixel, one
        // whose height is off by no more than the frame's extents stands for both.
        const auto scaledWithin = [&](int slack) {
            return std::find_if(resizes.rbegin(), resizes.rend(), [&](const Resize &resize) {
                const int off = int(resize.pixels[1]) - pixelsCovering(resize.before.height(), factor);
                return near(resize.pixels[0], resize.before.width()) && std::abs(off) <= slack;
            });
        };
        auto scaled = scaledWithin(1);
        if (scaled == resizes.rend() && frame_)
            scaled = scaledWithin(std::max(1, (*frame_)[1]));
        if (scaled != resizes.rend())
            units_ = scaled->before;
    }

    QWindow *window() const { return static_cast<QWidget *>(parent())->windowHandle(); }

    std::array<quint32, 2> pixels(qreal factor) const
    {
        return {quint32(pixelsCovering(units_.width(), factor)), quint32(pixelsCovering(units_.height(), factor))};
    }

    struct Request {
        std::array<quint32, 2> pixels;
        // Whether to ask for another size first: the window manager told of
        // this size, which the window does not have. Mutter at times resizes
        // the frame for a new factor but not the window in it, and then takes
        // a request for the size it meant as done.
        bool byWayOfAnother;
    };

    // The size in pixels the window asks the window manager for, given the
    // size the X server has for it: the server tells of no resize to the size
    // a window has already.
    Request ask(qreal factor, std::array<quint32, 2> real)
    {
        const std::array<quint32, 2> wanted = pixels(factor);
        asked_ = real == wanted ? std::nullopt : std::optional(wanted);
        const bool byWayOfAnother = told_ == wanted && real != wanted && !std::exchange(nudged_, true);
        return {wanted, byWayOfAnother};
    }

    // A ConfigureNotify that the window manager sent itself: its word on the
    // window's geometry, taken as a resize. The toolkit drops a ConfigureNotify
    // that another for the same window follows, so this word may be all that
    // is left of a resize; it may also come before the resize (mutter with
    // Xwayland's native scaling, for a new factor), or stand for none. For the
    // size asked for, real() reads the size the X server has. Returns whether
    // the window is to ask for its size anew, as configured() does, or because
    // the window manager takes the request as done without having made it.
    template <typename Real> bool told(std::array<quint32, 2> pixels, qreal factor, Real real)
    {
        told_ = pixels;
        if (asked_ && pixels == *asked_ && real() != pixels)
            return !nudged_;
        return configured(pixels, factor);
    }

    // The size in pixels the X server gives the window. Only a change of it
    // is a resize: a move's ConfigureNotify may come in between the toolkit's
    // change of factor and the resize that follows it.
    // Returns whether the window is to be given its size again: the resize
    // was the window manager's, either keeping its frame's outer size as the
    // frame's extents changed (mutter, whose title bar grows with the factor),
    // or made before the window had the size it asked for. Mutter, with
    // Xwayland's native scaling, resizes a window for a new factor and for its
    // frame as measured at the old one and then at the new one, in either
    // order with the window's own request: a window left at one of those
    // sizes is a title bar's height taller or shorter than asked. Once the
    // window has asked again, the window manager's size stands.
    bool configured(std::array<quint32, 2> pixels, qreal factor)
    {
        const std::array<quint32, 2> previous = std::exchange(pixels_, pixels);
        if (asked_ && pixels == *asked_) {
            // A change of the frame's extents from here on is measured from this size.
            asked_.reset();
            reasked_ = false;
            nudged_ = false;
            previousPixels_ = pixels;
            return false;
        }
        if (previous == pixels)
            return false;
        const std::optional<std::array<int, 2>> change = std::exchange(frameChange_, std::nullopt);
        if (asked_) {
            if (!std::exchange(reasked_, true))
                return true;
            asked_.reset();
        }
        previousPixels_ = previous;
        if (change && shrunkBy(previous, *change))
            return true;
        if (pixels == this->pixels(factor))
            return false;
        if (rescale_) {
            const std::array<quint32, 2> own = this->pixels(factor);
            const auto near = [this](quint32 got, quint32 from) { return std::abs(got - from * *rescale_) <= 1.0; };
            if (near(pixels[0], own[0]) && near(pixels[1], own[1])) {
                rescale_.reset();
                return true;
            }
        }
        resizes_.push_back({pixels, std::exchange(units_, QSizeF(pixels[0] / factor, pixels[1] / factor))});
        return false;
    }

    // The frame's extents, left and right, top and bottom, added up. Returns
    // whether the window is to be given its size again, as above, when the
    // resize came first.
    bool framed(std::array<int, 2> extents)
    {
        const std::optional<std::array<int, 2>> previous = std::exchange(frame_, extents);
        if (!previous || *previous == extents)
            return false;
        const std::array<int, 2> change{extents[0] - (*previous)[0], extents[1] - (*previous)[1]};
        if (shrunkBy(previousPixels_, change)) {
            if (!resizes_.empty()) {
                units_ = resizes_.back().before;
                resizes_.pop_back();
            }
            return true;
        }
        frameChange_ = change;
        return false;
    }

    // Whether a change of monitor finds the window where the last one left
    // it: then the resize for that one took its centre, by which the toolkit
    // picks the monitor, back across the boundary, and another resize would
    // only take it back again.
    bool rescaledAt(QPoint position) { return std::exchange(rescaledAt_, position) == position; }

private:
    QSizeF units_;
    std::array<quint32, 2> pixels_{};
    // The size asked for, until the window has it.
    std::optional<std::array<quint32, 2>> asked_;
    // Whether the window asked again for that size already.
    bool reasked_ = false;
    // The size the window manager last told of itself.
    std::optional<std::array<quint32, 2>> told_;
    // Whether the request for that size went by way of another already.
    bool nudged_ = false;
    std::optional<QPoint> rescaledAt_;
    qreal sizedFor_ = 0;
    struct Resize {
        std::array<quint32, 2> pixels;
        // The size in units before it.
        QSizeF before;
    };
    // Each resize since the last factor that was taken for the user's.
    std::vector<Resize> resizes_;
    // The ratio of the last change of factor, until a resize by it.
    std::optional<qreal> rescale_;
    std::array<quint32, 2> previousPixels_{};
    std::optional<std::array<int, 2>> frame_;
    // A change of the frame's extents that no resize has followed yet.
    std::optional<std::array<int, 2>> frameChange_;

    bool shrunkBy(std::array<quint32, 2> from, std::array<int, 2> change) const
    {
        return int(pixels_[0]) == int(from[0]) - change[0] && int(pixels_[1]) == int(from[1]) - change[1];
    }
};

// The window's size, when it is one of ours with a requested size.
SizeInUnits *scaledWindow(xcb_window_t id)
{
    const QWidget *widget = QWidget::find(id);
    return widget && widget->isWindow() && widget->windowHandle() ? SizeInUnits::of(widget) : nullptr;
}

const QEvent::Type fixEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

// WM_SIZE_HINTS: flags, x, y, width, height, minimum, maximum and increment
// width and height, aspects, base size, gravity.
constexpr int sizeHintsFields = 18;

// The smallest base size in units from which the toolkit's resize steps
// reach pixels: a window manager holds a window to its base size plus whole
// steps.
int baseInStep(int pixels, int step, qreal factor)
{
    int units = 1;
    while (units < 4 * step && (pixels - toolkitPixels(units, factor)) % step != 0)
        ++units;
    return units;
}

// The window manager may read the toolkit's hints before the filter below
// fixes them, and hold the window to them; a base size keeps the toolkit's
// steps in step with these pixels.
void keepInStep(QWidget *window, std::array<quint32, 2> pixels, qreal factor)
{
    const int step = toolkitPixels(1, factor);
    if (step > 1)
        window->setBaseSize(baseInStep(int(pixels[0]), step, factor), baseInStep(int(pixels[1]), step, factor));
}

// The toolkit writes the minimum size into the size hints rounded to the
// nearest pixel, and a resize increment of one unit in pixels, rounded: at
// 2.5, steps of 3 pixels. In pixels the window takes any size, and the
// toolkit is told of one it paints all of; without steps, the base size that
// kept them in step with the requested size goes too. Returns the write, when
// the hints as read needed one.
std::optional<xcb_void_cookie_t> fixSizeHints(xcb_connection_t *x11, xcb_window_t id, const QWindow *window,
                                              const xcb_get_property_reply_t *reply)
{
    constexpr quint32 minimumSizeFlag = 1U << 4;
    constexpr quint32 resizeIncrementFlag = 1U << 6;
    constexpr quint32 baseSizeFlag = 1U << 8;
    if (!reply || reply->format != 32 || xcb_get_property_value_length(reply) != int(sizeHintsFields * sizeof(quint32)))
        return std::nullopt;
    std::array<quint32, sizeHintsFields> hints{};
    std::memcpy(hints.data(), xcb_get_property_value(reply), sizeof hints);
    const std::array<quint32, sizeHintsFields> given = hints;
    if (hints[0] & minimumSizeFlag) {
        const QSize minimum = window->minimumSize();
        const qreal factor = window->devicePixelRatio();
        hints[5] = quint32(pixelsCovering(minimum.width(), factor));
        hints[6] = quint32(pixelsCovering(minimum.height(), factor));
    }
    if (hints[0] & resizeIncrementFlag) {
        hints[9] = 1;
        hints[10] = 1;
    }
    if (hints[0] & baseSizeFlag) {
        hints[0] &= ~baseSizeFlag;
        hints[15] = 0;
        hints[16] = 0;
    }
    if (hints == given)
        return std::nullopt;
    return xcb_change_property(x11, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 32,
                               sizeHintsFields, hints.data());
}

using PropertyReply = std::unique_ptr<xcb_get_property_reply_t, decltype(&std::free)>;

xcb_get_property_cookie_t readSizeHints(xcb_connection_t *x11, xcb_window_t id)
{
    return xcb_get_property(x11, 0, id, XCB_ATOM_WM_NORMAL_HINTS, XCB_ATOM_WM_SIZE_HINTS, 0, sizeHintsFields);
}

// The window's size as the X server has it, with a round trip.
std::array<quint32, 2> serverSize(xcb_window_t id)
{
    xcb_connection_t *x11 = applicationConnection();
    const std::unique_ptr<xcb_get_geometry_reply_t, decltype(&std::free)> reply(
        xcb_get_geometry_reply(x11, xcb_get_geometry(x11, id), nullptr), std::free);
    return reply ? std::array<quint32, 2>{reply->width, reply->height} : std::array<quint32, 2>{};
}

void askSize(xcb_window_t id, SizeInUnits *size, qreal factor)
{
    xcb_connection_t *x11 = applicationConnection();
    const SizeInUnits::Request request = size->ask(factor, serverSize(id));
    if (request.byWayOfAnother) {
        const std::array<quint32, 2> taller{request.pixels[0], request.pixels[1] + 1};
        xcb_configure_window(x11, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, taller.data());
    }
    xcb_configure_window(x11, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, request.pixels.data());
}

class ScaledWindowFilter : public QObject, public QAbstractNativeEventFilter {
public:
    ScaledWindowFilter() : QObject(QCoreApplication::instance())
    {
        QCoreApplication::instance()->installNativeEventFilter(this);
    }

    bool nativeEventFilter(const QByteArray &, void *message, qintptr *) override
    {
        const auto *event = static_cast<const xcb_generic_event_t *>(message);
        switch (event->response_type & 0x7f) {
        case XCB_CONFIGURE_NOTIFY: {
            // Changed in place, before the toolkit reads it.
            auto *configure = static_cast<xcb_configure_notify_event_t *>(message);
            if (SizeInUnits *size = scaledWindow(configure->window)) {
                const qreal factor = size->window()->devicePixelRatio();
                const std::array<quint32, 2> pixels{configure->width, configure->height};
                const xcb_window_t id = configure->window;
                if (configure->response_type & 0x80 ? size->told(pixels, factor, [id] { return serverSize(id); })
                                                    : size->configured(pixels, factor))
                    askSize(id, size, factor);
                configure->width = quint16(pixelsToReport(configure->width, factor));
                configure->height = quint16(pixelsToReport(configure->height, factor));
            }
            break;
        }
        case XCB_PROPERTY_NOTIFY: {
            const auto *property = static_cast<const xcb_property_notify_event_t *>(message);
            if (property->atom == frameExtents() && property->state == XCB_PROPERTY_NEW_VALUE) {
                readFrame(property->window);
                break;
            }
            if (property->atom != XCB_ATOM_WM_NORMAL_HINTS || property->state != XCB_PROPERTY_NEW_VALUE)
                break;
            // Events carry the sequence number of the last of our requests that
            // the server had handled: the change our own fix made comes back
            // with the fix's, and needs no other.
            const auto own = ownWrites_.find(property->window);
            if (own != ownWrites_.end() && own->second == property->sequence) {
                ownWrites_.erase(own);
                break;
            }
            if (scaledWindow(property->window))
                fixLater(property->window);
            break;
        }
        default:
            break;
        }
        return false;
    }

private:
    xcb_atom_t frameExtents()
    {
        if (frameExtents_ == XCB_ATOM_NONE) {
            xcb_connection_t *x11 = applicationConnection();
            const QByteArray name = "_NET_FRAME_EXTENTS";
            const std::unique_ptr<xcb_intern_atom_reply_t, decltype(&std::free)> reply(
                xcb_intern_atom_reply(x11, xcb_intern_atom(x11, 0, quint16(name.size()), name.constData()), nullptr),
                std::free);
            if (reply)
                frameExtents_ = reply->atom;
        }
        return frameExtents_;
    }

    void readFrame(xcb_window_t id)
    {
        SizeInUnits *size = scaledWindow(id);
        if (!size)
            return;
        xcb_connection_t *x11 = applicationConnection();
        const PropertyReply reply(
            xcb_get_property_reply(x11, xcb_get_property(x11, 0, id, frameExtents(), XCB_ATOM_CARDINAL, 0, 4), nullptr),
            std::free);
        if (!reply || reply->format != 32 || xcb_get_property_value_length(reply.get()) != int(4 * sizeof(quint32)))
            return;
        std::array<quint32, 4> extents{};
        std::memcpy(extents.data(), xcb_get_property_value(reply.get()), sizeof extents);
        if (size->framed({int(extents[0] + extents[1]), int(extents[2] + extents[3])}))
            askSize(id, size, size->window()->devicePixelRatio());
    }

    xcb_atom_t frameExtents_ = XCB_ATOM_NONE;

    // The toolkit writes the hints several times as it makes and shows a
    // window; fixed once the events at hand are handled, they are read once,
    // and the reads of all windows wait for a single round trip.
    void fixLater(xcb_window_t id)
    {
        if (std::find(pending_.begin(), pending_.end(), id) != pending_.end())
            return;
        pending_.push_back(id);
        if (pending_.size() == 1)
            QCoreApplication::postEvent(this, new QEvent(fixEvent));
    }

    void customEvent(QEvent *event) override
    {
        if (event->type() == fixEvent)
            fixPending();
    }

    void fixPending()
    {
        xcb_connection_t *x11 = applicationConnection();
        std::vector<std::pair<xcb_window_t, xcb_get_property_cookie_t>> reads;
        for (const xcb_window_t id : std::exchange(pending_, {})) {
            if (scaledWindow(id))
                reads.emplace_back(id, readSizeHints(x11, id));
        }
        for (const auto &[id, cookie] : reads) {
            const PropertyReply reply(xcb_get_property_reply(x11, cookie, nullptr), std::free);
            if (const SizeInUnits *size = scaledWindow(id)) {
                if (const auto written = fixSizeHints(x11, id, size->window(), reply.get()))
                    ownWrites_[id] = quint16(written->sequence);
            }
        }
    }

    std::vector<xcb_window_t> pending_;
    // Each window's last fix, by the low 16 bits of its sequence number, as events carry it.
    std::map<xcb_window_t, quint16> ownWrites_;
};

// The toolkit (to Qt 6.11 at least) keeps a window's size in pixels when its
// factor changes, and draws it at the new one: 480 pixels are 240 units at a
// factor of 2. So it does when the window moves onto a monitor of another
// factor, and when the desktop changes the factor while the program runs
// (Xft/DPI in XSETTINGS). The window is given its size in units back, in
// pixels of the new factor, and a minimum size in them too.
void resizeForFactor(QWidget *widget)
{
    QWindow *window = widget->windowHandle();
    SizeInUnits *size = SizeInUnits::of(widget);
    xcb_connection_t *x11 = applicationConnection();
    if (!x11)
        return;
    const auto id = xcb_window_t(widget->winId());
    const qreal factor = window->devicePixelRatio();
    size->takeFactor(factor);
    // The hints the toolkit wrote for the old factor would hold the new size
    // to their steps: without steps first, then the resize, and only then the
    // toolkit's hints for the new factor, which a window manager applies to
    // the size the window has when they come.
    const PropertyReply hints(xcb_get_property_reply(x11, readSizeHints(x11, id), nullptr), std::free);
    fixSizeHints(x11, id, window, hints.get());
    askSize(id, size, factor);
    keepInStep(widget, size->pixels(factor), factor);
}

void rescaleOnNewMonitor(QWidget *widget)
{
    const std::optional<QPoint> position = positionOnScreen(widget);
    if (position && !SizeInUnits::of(widget)->rescaledAt(*position))
        resizeForFactor(widget);
}

// Every scaled window whose factor is no longer the one its size is for.
void followFactorChanges()
{
    for (QWidget *widget : QApplication::topLevelWidgets()) {
        const SizeInUnits *size = SizeInUnits::of(widget);
        if (size && widget->windowHandle() && widget->windowHandle()->devicePixelRatio() != size->sizedFor())
            resizeForFactor(widget);
    }
}

// A new factor shows as a change of the screen's logical size or dots per
// inch. Queued: Qt 6.8 updates its windows' factors only after these signals.
void watchScreen(QScreen *screen)
{
    QObject *application = QCoreApplication::instance();
    QObject::connect(screen, &QScreen::geometryChanged, application, followFactorChanges, Qt::QueuedConnection);
    QObject::connect(screen, &QScreen::logicalDotsPerInchChanged, application, followFactorChanges,
                     Qt::QueuedConnection);
}

void watchScaledWindows()
{
    // Made once for the application, and gone with it.
    static QPointer<ScaledWindowFilter> filter;
    if (filter)
        return;
    filter = new ScaledWindowFilter;
    for (QScreen *screen : QGuiApplication::screens())
        watchScreen(screen);
    QObject::connect(qApp, &QGuiApplication::screenAdded, filter, watchScreen);
    followResourceDpi();
}

} // namespace

void requestScaledSize(QWidget *window, QSizeF size)
{
    new SizeInUnits(window, size);
    // What the toolkit does with the request on its own, where there is no X11 window to size.
    window->resize(int(std::ceil(size.width())), int(std::ceil(size.height())));
}

void makeAtRequestedSize(QWidget *window)
{
    SizeInUnits *size = SizeInUnits::of(window);
    xcb_connection_t *x11 = applicationConnection();
    if (!size || !x11)
        return;
    watchScaledWindows();
    const auto id = xcb_window_t(window->winId());
    QObject::connect(window->windowHandle(), &QWindow::screenChanged, window,
                     [window] { rescaleOnNewMonitor(window); });
    const qreal factor = window->windowHandle()->devicePixelRatio();
    const QSizeF units = size->units();
    const std::array<quint32, 2> pixels = size->pixels(factor);
    size->takeFactor(factor);
    const QSize logical(unitsPainting(int(pixels[0]), factor), unitsPainting(int(pixels[1]), factor));
    keepInStep(window, pixels, factor);
    // Where the toolkit's own rounding gives these pixels already (at every
    // whole factor), it sizes the window itself.
    const QSize asked(int(std::ceil(units.width())), int(std::ceil(units.height())));
    if (logical == asked && toolkitPixels(asked.width(), factor) == int(pixels[0]) &&
        toolkitPixels(asked.height(), factor) == int(pixels[1]))
        return;
    window->resize(logical);
    // A hidden widget would pass its size to the native window only when it
    // is shown, after the size set here; this passes it now.
    window->windowHandle()->resize(logical);
    // The toolkit sized the native window to its rounding of those units; the
    // filter above reports this size to it as that one.
    xcb_configure_window(x11, id, XCB_CONFIG_WINDOW_WIDTH | XCB_CONFIG_WINDOW_HEIGHT, pixels.data());
}

} // namespace toolkit::x11

#include "scaling.moc"
