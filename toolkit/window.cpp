// Windows, their content and their main menu.
#include "accessibility.h"
#include "applicationstate.h"
#include "eventtask.h"
#include "language.h"
#include "menu.h"
#include "x11/scaling.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QLabel>
#include <QVBoxLayout>
#include <QWindow>

namespace toolkit {

namespace {

QString toQString(const std::string &text)
{
    return QString::fromStdString(text);
}

// Asks every window to close, as the window manager's close control does, and
// returns without waiting for them.
void closeAllWindows()
{
    for (QWindow *window : QGuiApplication::topLevelWindows()) {
        if (window->type() == Qt::Window)
            QCoreApplication::postEvent(window, new QCloseEvent);
    }
}

void addItem(QMenu *menu, const MenuItem &item, EventTask *task)
{
    QAction *action = menu->addAction(plainMenuText(toQString(item.label)));
    if (item.action)
        QObject::connect(action, &QAction::triggered, menu, [task, job = item.action] { task->post(job); });
}

// The first menu ends with a separator and a quit item, unless it ends with a
// quit item already; a quit item without an action of its own closes every window.
void completeWithQuitItem(QMenu *menu, const Menu &record)
{
    const QString quit = quitLabel();
    const bool endsWithQuit = !record.items.empty() && toQString(record.items.back().label) == quit;
    if (!endsWithQuit) {
        menu->addSeparator();
        menu->addAction(plainMenuText(quit));
    }
    if (!endsWithQuit || !record.items.back().action)
        QObject::connect(menu->actions().last(), &QAction::triggered, menu, closeAllWindows);
}

} // namespace

Window createWindow(Application &application, const std::string &title)
{
    auto *widget = new QWidget;
    // The event task first: it is what the accessibility factory knows a
    // window by. Qt 6.8's setWindowTitle() asks for the window's accessible
    // interface at once (6.4 and 6.11 wait for a screen reader to ask), and
    // Qt keeps the first one made for the window's whole life: made before
    // the task, it would show the window as a filler.
    new EventTask(widget);
    reportActivationOnceChanged(widget);
    widget->setWindowTitle(toQString(title));
    widget->setAttribute(Qt::WA_DeleteOnClose);
    // Nothing in a window takes the keyboard focus, so the window holds it
    // itself: the toolkit then gives it to the window whenever the window is
    // activated, and back to it when a drop-down closes. With no widget to
    // return it to, a closed drop-down would keep it, and screen readers would
    // take the hidden menu for the focus.
    widget->setFocus();
    new QVBoxLayout(widget);
    application.state().windows.emplace_back(widget);
    return {widget};
}

MenuItem makeMenuItem(const std::string &label, std::function<void()> action)
{
    return {label, std::move(action)};
}

Menu makeMenu(const std::string &label, std::vector<MenuItem> items)
{
    return {label, std::move(items)};
}

MainMenu makeMainMenu(std::vector<Menu> menus)
{
    return {std::move(menus)};
}

void setMainMenu(Window window, const MainMenu &mainMenu)
{
    auto *bar = new MenuBar(window.widget);
    EventTask *task = EventTask::of(window.widget);
    for (const Menu &record : mainMenu.menus) {
        auto *menu = new DropDownMenu(toQString(record.label), bar);
        for (const MenuItem &item : record.items)
            addItem(menu, item, task);
        if (&record == &mainMenu.menus.front())
            completeWithQuitItem(menu, record);
        bar->addMenu(menu);
    }
    window.widget->layout()->setMenuBar(bar);
}

Label makeLabel(const std::string &text)
{
    auto *label = new QLabel(toQString(text));
    label->setTextFormat(Qt::PlainText);
    label->setAlignment(Qt::AlignLeading | Qt::AlignTop);
    return {label};
}

void setContent(Window window, Label label)
{
    QLayout *layout = window.widget->layout();
    while (QLayoutItem *previous = layout->takeAt(0)) {
        delete previous->widget();
        delete previous;
    }
    layout->addWidget(label.label);
}

void requestSize(Window window, Size size)
{
    x11::requestScaledSize(window.widget, QSizeF(size.width, size.height));
}

void show(Window window)
{
    x11::makeAtRequestedSize(window.widget);
    window.widget->show();
}

} // namespace toolkit
