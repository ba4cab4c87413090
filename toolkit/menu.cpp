#include "menu.h"
#include "x11/pointerbuttons.h"
#include "x11/windowsystem.h"

#include <QAction>
#include <QApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QProxyStyle>
#include <QScreen>
#include <QWheelEvent>

#include <optional>

namespace toolkit {

namespace {

bool isChoosable(const QAction *action)
{
    return action && !action->isSeparator() && action->isEnabled();
}

// Whether this release of Alt ends a press on its own: no other key came
// between (altAlone) and no pointer button went down, not even one the
// window manager took for itself.
bool releasedAlone(bool altAlone, quint64 altPressTime, const QKeyEvent *release)
{
    return altAlone && !x11::pointerButtonPressedBetween(altPressTime, release->timestamp());
}

// Alt is handled by the menu bar itself, not by the toolkit's hidden keyboard mode.
class NoAltNavigationStyle : public QProxyStyle {
public:
    using QProxyStyle::QProxyStyle;

    int styleHint(StyleHint hint, const QStyleOption *option, const QWidget *widget,
                  QStyleHintReturn *returnData) const override
    {
        if (hint == SH_MenuBar_AltKeyNavigation)
            return 0;
        return QProxyStyle::styleHint(hint, option, widget, returnData);
    }
};

// Where, in the toolkit's units, a window of this size in units goes to have
// its top-left corner at these pixels. Each monitor keeps its top-left corner
// in both and scales its own pixels around it; the toolkit gives a window the
// monitor that holds its centre, and with it that monitor's factor.
QPoint unitsPlacing(QPoint pixels, QSize size)
{
    for (const QScreen *screen : QGuiApplication::screens()) {
        const QRect units = screen->geometry();
        const qreal factor = screen->devicePixelRatio();
        const QPointF centre = QPointF(pixels) + QPointF(size.width(), size.height()) * factor / 2;
        if (QRectF(units.topLeft(), QSizeF(units.size()) * factor).contains(centre))
            return units.topLeft() + (pixels - units.topLeft()) / factor;
    }
    return pixels;
}

} // namespace

QString plainMenuText(const QString &label)
{
    QString text = label;
    return text.replace(u'&', QStringLiteral("&&"));
}

DropDownMenu::DropDownMenu(const QString &title, QWidget *parent) : QMenu(plainMenuText(title), parent)
{
    // The drop-down takes the keyboard focus each time it opens, as the
    // toolkit has it do once keys have moved through its items: its closing
    // then always hands the focus back to the window, which tells a screen
    // reader so. Opened by Alt or a click and closed before, it would not, and
    // a screen reader would go on taking the last item highlighted for the focus.
    setFocus();
}

void DropDownMenu::mousePressEvent(QMouseEvent *event)
{
    altAlone_ = false;
    const QPoint at = event->position().toPoint();
    const bool inside = rect().contains(at);
    pressedAction_ = event->button() == Qt::LeftButton && inside ? actionAt(at) : nullptr;
    if (inside && qtClosesMenuOnUnmovedPress) {
        // As Qt 6.4's QMenu does with a press inside: the item under it is highlighted.
        setActiveAction(actionAt(at));
        return;
    }
    QMenu::mousePressEvent(event);
}

void DropDownMenu::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton)
        return;
    QAction *released = actionAt(event->position().toPoint());
    QAction *pressed = std::exchange(pressedAction_, nullptr);
    if (released == pressed && isChoosable(released))
        choose(released);
}

void DropDownMenu::keyPressEvent(QKeyEvent *event)
{
    if (!event->isAutoRepeat()) {
        altAlone_ = event->key() == Qt::Key_Alt;
        altPressTime_ = event->timestamp();
    }
    switch (event->key()) {
    case Qt::Key_Return:
    case Qt::Key_Enter:
    case Qt::Key_Space:
        if (isChoosable(activeAction()))
            choose(activeAction());
        else
            hide();
        return;
    case Qt::Key_Escape:
        hide();
        return;
    case Qt::Key_Alt:
        return;
    default:
        QMenu::keyPressEvent(event);
    }
}

void DropDownMenu::keyReleaseEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Alt && !event->isAutoRepeat() &&
        releasedAlone(std::exchange(altAlone_, false), altPressTime_, event)) {
        hide();
        return;
    }
    QMenu::keyReleaseEvent(event);
}

void DropDownMenu::wheelEvent(QWheelEvent *event)
{
    altAlone_ = false;
    QMenu::wheelEvent(event);
}

// The toolkit places a drop-down from where it believes the window lies, in
// its units. That is wrong wherever the belief is stale (see
// positionOnScreen), and where the window lies across monitors of different
// factors, whose units do not line up. Here the drop-down goes right below
// the entry in pixels: first in the units that put it on the monitor it will
// lie on, so that it is sized and drawn for that monitor's factor, then to
// the very pixel, which those units may miss by rounding; the toolkit learns
// of that move from the ConfigureNotify, as of any other.
void DropDownMenu::setVisible(bool visible)
{
    const std::optional<QPoint> below = visible && !isVisible() ? pixelsBelowEntry() : std::nullopt;
    if (below)
        move(unitsPlacing(*below, size()));
    QMenu::setVisible(visible);
    if (!below)
        return;
    x11::moveWindowTo(this, *below);
}

// Every shipped language runs left to right, so the entry's left edge is the drop-down's.
std::optional<QPoint> DropDownMenu::pixelsBelowEntry() const
{
    auto *bar = qobject_cast<QMenuBar *>(parentWidget());
    if (!bar)
        return std::nullopt;
    const QWidget *window = bar->window();
    const std::optional<QPoint> origin = x11::positionOnScreen(window);
    if (!origin)
        return std::nullopt;
    const QRect entry = bar->actionGeometry(menuAction());
    const QPoint corner = bar->mapTo(window, entry.bottomLeft() + QPoint(0, 1));
    const qreal factor = window->devicePixelRatio();
    return *origin + QPoint(qRound(corner.x() * factor), qRound(corner.y() * factor));
}

void DropDownMenu::hideEvent(QHideEvent *event)
{
    pressedAction_ = nullptr;
    altAlone_ = false;
    QMenu::hideEvent(event);
}

void DropDownMenu::choose(QAction *action)
{
    hide();
    action->trigger();
}

MenuBar::MenuBar(QWidget *window) : QMenuBar(window)
{
    x11::watchPointerButtons(window);
    auto *style = new NoAltNavigationStyle(QApplication::style()->name());
    style->setParent(this);
    setStyle(style);
    // QMenuBar's constructor installs its filter on the window too, but only
    // as an undocumented detail; installing it again (Qt keeps one entry per
    // filter) makes sure eventFilter() sees the window's keys for the Alt toggle.
    window->installEventFilter(this);
}

bool MenuBar::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::KeyPress: {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (!key->isAutoRepeat()) {
            altAlone_ = key->key() == Qt::Key_Alt;
            altPressTime_ = key->timestamp();
        }
        break;
    }
    case QEvent::KeyRelease: {
        const auto *key = static_cast<QKeyEvent *>(event);
        if (key->key() == Qt::Key_Alt && !key->isAutoRepeat() &&
            releasedAlone(std::exchange(altAlone_, false), altPressTime_, key)) {
            toggleFirstMenu();
            return true;
        }
        break;
    }
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::FocusOut:
    case QEvent::WindowDeactivate:
        altAlone_ = false;
        break;
    default:
        break;
    }
    return QMenuBar::eventFilter(watched, event);
}

void MenuBar::toggleFirstMenu()
{
    const QList<QAction *> entries = actions();
    if (entries.isEmpty())
        return;
    QMenu *first = entries.first()->menu();
    if (first->isVisible()) {
        first->hide();
        return;
    }
    // Opened this way, nothing is highlighted until the user moves to an item.
    setActiveAction(entries.first());
    first->setActiveAction(nullptr);
}

} // namespace toolkit
