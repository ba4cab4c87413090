#include "accessibility.h"
#include "eventtask.h"
#include "menu.h"

#include <QAccessibleActionInterface>
#include <QAccessibleWidget>
#include <QAction>
#include <QCoreApplication>
#include <QPointer>
#include <QWindow>

namespace toolkit {

namespace {

// An item of a drop-down as the toolkit's own menu item interface shows it,
// except that pressing it goes through the menu's choice, in the window's
// input order. The toolkit's one triggers the action at once, leaving the
// menu open and jumping ahead of input still waiting.
class DropDownItemAccessible : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    DropDownItemAccessible(DropDownMenu *menu, QAction *action) : menu_(menu), action_(action) {}

    bool isValid() const override { return menu_ && action_; }
    QObject *object() const override { return action_.data(); }
    QAccessibleInterface *parent() const override { return QAccessible::queryAccessibleInterface(menu_.data()); }
    QAccessibleInterface *child(int) const override { return nullptr; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }

    QString text(QAccessible::Text kind) const override
    {
        if (kind != QAccessible::Name)
            return {};
        // The label as given: plainMenuText() doubled its "&".
        QString name = action_->text();
        return name.replace(QStringLiteral("&&"), QStringLiteral("&"));
    }
    void setText(QAccessible::Text, const QString &) override {}

    QRect rect() const override { return menu_->actionGeometry(action_).translated(menu_->mapToGlobal(QPoint())); }

    QAccessible::Role role() const override
    {
        return action_->isSeparator() ? QAccessible::Separator : QAccessible::MenuItem;
    }

    QAccessible::State state() const override
    {
        QAccessible::State state;
        state.invisible = !menu_->isVisible() || !action_->isVisible();
        state.focused = menu_->activeAction() == action_;
        state.disabled = action_->isSeparator() || !action_->isEnabled();
        return state;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }

    QStringList actionNames() const override
    {
        return action_->isSeparator() ? QStringList() : QStringList{pressAction()};
    }

    void doAction(const QString &name) override
    {
        if (name != pressAction() || action_->isSeparator() || !action_->isEnabled())
            return;
        // The drop-down is a window of its own; its menu bar's window is the one whose input it is.
        EventTask::of(menu_->parentWidget()->window())->handleInOrder([menu = menu_, action = action_] {
            if (menu && action)
                menu->choose(action);
        });
    }

    QStringList keyBindingsForAction(const QString &) const override { return {}; }

private:
    QPointer<DropDownMenu> menu_;
    QPointer<QAction> action_;
};

QAccessibleInterface *accessibleFor(const QString &className, QObject *object)
{
    if (className == u"QWidget") {
        auto *widget = static_cast<QWidget *>(object);
        // The toolkit's plain widget interface would make the window a "filler".
        if (widget->isWindow() && EventTask::of(widget))
            return new QAccessibleWidget(widget, QAccessible::Window);
    }
    if (className == u"QAction") {
        auto *action = static_cast<QAction *>(object);
        auto *menu = dynamic_cast<DropDownMenu *>(action->parent());
        // The menu's own entry in the menu bar is an action of the menu too, but not among its items.
        if (menu && menu->actions().contains(action))
            return new DropDownItemAccessible(menu, action);
    }
    return nullptr;
}

// Keeps a window's activation to the events that the toolkit sends once the
// activation has changed. When a window's native window gains or loses the
// input focus, the toolkit also reports a change of its "active" state, which
// AT-SPI passes on as window:activate or window:deactivate for a frame (a
// plain widget's "filler" is left out). That report comes before the
// activation itself has moved, so it names the state being left: a switch
// would send a reversed pair before the right one, and focus going to the
// drop-down and back, which leaves the activation as it is, would send
// window:activate twice. The focus events of a native window do nothing else
// here: the toolkit reads them only for Tab and Backtab, which window systems
// never give.
class WindowActivationFilter : public QObject {
public:
    // Watches the application's events, as the window's event task does, for
    // those of the window's native window. Made with the window rather than
    // with the application, it sees nothing while there is no window.
    explicit WindowActivationFilter(QWidget *window) : QObject(window)
    {
        QCoreApplication::instance()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if ((event->type() != QEvent::FocusIn && event->type() != QEvent::FocusOut) || !watched->isWindowType())
            return false;
        return QWidget::find(static_cast<QWindow *>(watched)->winId()) == parent();
    }
};

} // namespace

void installAccessibility()
{
    // The last factory installed is asked first, before the toolkit's own.
    QAccessible::installFactory(accessibleFor);
}

void reportActivationOnceChanged(QWidget *window)
{
    new WindowActivationFilter(window);
}

} // namespace toolkit
