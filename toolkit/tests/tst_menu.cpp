// Windows built through the toolkit's face: the menu bar that setMainMenu()
// makes, the quit item it adds, how clicks choose items, where actions run,
// and the label and size of a window.
#include "eventtask.h"
#include "menu.h"
#include "toolkit.h"

#include <QAction>
#include <QHash>
#include <QLabel>
#include <QLayout>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScopeGuard>
#include <QTest>
#include <QWindow>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

using namespace Qt::StringLiterals;

namespace {

// A separator among a menu's rows.
const QString separator = QStringLiteral("-");

QStringList rowsOf(const QMenu *menu)
{
    QStringList rows;
    for (const QAction *action : menu->actions())
        rows << (action->isSeparator() ? separator : action->text());
    return rows;
}

QMenuBar *menuBarOf(const QWidget *window)
{
    return window->findChild<QMenuBar *>();
}

QMenu *firstMenuOf(const QWidget *window)
{
    const QMenuBar *bar = menuBarOf(window);
    if (!bar || bar->actions().isEmpty())
        return nullptr;
    return bar->actions().first()->menu();
}

QAction *rowLabelled(const QMenu *menu, const QString &text)
{
    for (QAction *action : menu->actions()) {
        if (!action->isSeparator() && action->text() == text)
            return action;
    }
    return nullptr;
}

// Menus written as lists: the menu's label, then its items' labels.
toolkit::MainMenu mainMenuOf(const QList<QStringList> &menus)
{
    std::vector<toolkit::Menu> records;
    for (const QStringList &menu : menus) {
        std::vector<toolkit::MenuItem> items;
        for (const QString &item : menu.sliced(1))
            items.push_back(toolkit::makeMenuItem(item.toStdString(), [] {}));
        records.push_back(toolkit::makeMenu(menu.first().toStdString(), std::move(items)));
    }
    return toolkit::makeMainMenu(std::move(records));
}

// What a job saw, shared with the worker that runs it.
struct JobProbe {
    std::mutex mutex;
    std::condition_variable released;
    bool release = false;
    QStringList log;
    std::vector<std::thread::id> threads;
    std::atomic<int> started = 0;
    std::atomic<int> finished = 0;

    void letGo()
    {
        const std::lock_guard lock(mutex);
        release = true;
        released.notify_all();
    }
};

// Waits for the window's task to finish everything queued before this call.
bool drainTask(QWidget *window)
{
    toolkit::EventTask *task = toolkit::EventTask::of(window);
    if (!task)
        return false;
    auto done = std::make_shared<std::atomic<bool>>(false);
    task->post([done] { *done = true; });
    return QTest::qWaitFor([&] { return done->load(); });
}

// Moves the pointer to a point on the screen as the window system reports a
// move over the window: Qt then takes it for where the pointer is.
void movePointer(QWidget *window, QPoint global)
{
    QTest::mouseMove(window->windowHandle(), window->mapFromGlobal(global));
}

// Where on the screen the centre of each of the menu's rows is, once it is
// open at position: by separator or label.
QHash<QString, QPoint> rowCentres(QMenu *menu, QPoint position)
{
    menu->popup(position);
    if (!QTest::qWaitForWindowExposed(menu))
        return {};
    QHash<QString, QPoint> centres;
    for (QAction *action : menu->actions()) {
        const QPoint centre = menu->mapToGlobal(menu->actionGeometry(action).center());
        centres.insert(action->isSeparator() ? separator : action->text(), centre);
    }
    menu->hide();
    return centres;
}

} // namespace

class MenuTest : public QObject {
    Q_OBJECT

public:
    explicit MenuTest(toolkit::Application &application) : application_(application) {}

private slots:
    void cleanup();

    void menuBarStructure_data();
    void menuBarStructure();
    void keysReachNoItem_data();
    void keysReachNoItem();
    void itemsShowOnlyTheirLabels();
    void windowWithoutMainMenuHasNoMenuBar();
    void labelIsPlainText();
    void setContentReplacesContent();
    void layoutAtRequestedSize_data();
    void layoutAtRequestedSize();

    void tooSmallRequestRaisedToMinimum();

    void loadRunsOnWindowTask();
    void plainMenuPressWherePointerRested_data();
    void plainMenuPressWherePointerRested();
    void clickChooses_data();
    void clickChooses();
    void clickHeldDuringLoadChoosesAfterIt();
    void ownQuitItemKeepsItsAction();
    void quitItemClosesEveryWindow_data();
    void quitItemClosesEveryWindow();

private:
    toolkit::Window newWindow(const std::string &title)
    {
        const toolkit::Window window = toolkit::createWindow(application_, title);
        windows_.emplace_back(window.widget);
        return window;
    }

    // A window at 640 by 480, asked to show, whose menu "File" holds "Load" with this action.
    toolkit::Window newLoadWindow(const std::string &title, std::function<void()> load)
    {
        const toolkit::Window window = newWindow(title);
        toolkit::setMainMenu(
            window,
            toolkit::makeMainMenu({toolkit::makeMenu("File", {toolkit::makeMenuItem("Load", std::move(load))})}));
        toolkit::requestSize(window, {640, 480});
        toolkit::show(window);
        return window;
    }

    toolkit::Application &application_;
    std::vector<QPointer<QWidget>> windows_;
};

void MenuTest::cleanup()
{
    for (const QPointer<QWidget> &window : windows_)
        delete window.data();
    windows_.clear();
}

void MenuTest::menuBarStructure_data()
{
    QTest::addColumn<QList<QStringList>>("menus");
    QTest::addColumn<QStringList>("entries");
    QTest::addColumn<QList<QStringList>>("rows");

    QTest::newRow("File with Load") << QList<QStringList>{{"File", "Load"}} << QStringList{"File"}
                                    << QList<QStringList>{{"Load", separator, "Quit"}};
    QTest::newRow("ampersands shown as written")
        << QList<QStringList>{{"File & Edit", "Save & Load"}} << QStringList{"File && Edit"}
        << QList<QStringList>{{"Save && Load", separator, "Quit"}};
    QTest::newRow("ends with Quit already")
        << QList<QStringList>{{"File", "Load", "Quit"}} << QStringList{"File"} << QList<QStringList>{{"Load", "Quit"}};
    QTest::newRow("Quit not last") << QList<QStringList>{{"File", "Quit", "Load"}} << QStringList{"File"}
                                   << QList<QStringList>{{"Quit", "Load", separator, "Quit"}};
    QTest::newRow("lower-case quit is no quit item")
        << QList<QStringList>{{"File", "Load", "quit"}} << QStringList{"File"}
        << QList<QStringList>{{"Load", "quit", separator, "Quit"}};
    QTest::newRow("empty first menu") << QList<QStringList>{{"File"}} << QStringList{"File"}
                                      << QList<QStringList>{{separator, "Quit"}};
    QTest::newRow("only the first menu completed")
        << QList<QStringList>{{"File", "Load"}, {"Edit", "Copy"}, {"Help"}} << QStringList{"File", "Edit", "Help"}
        << QList<QStringList>{{"Load", separator, "Quit"}, {"Copy"}, {}};
}

void MenuTest::menuBarStructure()
{
    QFETCH(QList<QStringList>, menus);
    QFETCH(QStringList, entries);
    QFETCH(QList<QStringList>, rows);

    const toolkit::Window window = newWindow("Menus");
    toolkit::setMainMenu(window, mainMenuOf(menus));

    const QList<QMenuBar *> bars = window.widget->findChildren<QMenuBar *>();
    QCOMPARE(bars.size(), 1);
    QMenuBar *bar = bars.first();
    QCOMPARE(window.widget->layout()->menuBar(), bar);
    // tst_globalmenu checks that the bar stays here under a global menu service.

    QStringList shownEntries;
    QList<QStringList> shownRows;
    for (const QAction *entry : bar->actions()) {
        QVERIFY(entry->menu());
        shownEntries << entry->text();
        shownRows << rowsOf(entry->menu());
    }
    QCOMPARE(shownEntries, entries);
    QCOMPARE(shownRows, rows);
}

void MenuTest::keysReachNoItem_data()
{
    QTest::addColumn<int>("key");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::addColumn<bool>("menuOpen");

    // Mnemonics the labels would give if "&" marked one, and the shortcuts
    // desktop programs often give these items.
    QTest::newRow("Alt+F, menu closed") << int(Qt::Key_F) << Qt::KeyboardModifiers(Qt::AltModifier) << false;
    QTest::newRow("Alt+L, menu closed") << int(Qt::Key_L) << Qt::KeyboardModifiers(Qt::AltModifier) << false;
    QTest::newRow("Ctrl+L, menu closed") << int(Qt::Key_L) << Qt::KeyboardModifiers(Qt::ControlModifier) << false;
    QTest::newRow("Ctrl+Q, menu closed") << int(Qt::Key_Q) << Qt::KeyboardModifiers(Qt::ControlModifier) << false;
    QTest::newRow("L, menu open") << int(Qt::Key_L) << Qt::KeyboardModifiers() << true;
    QTest::newRow("Alt+L, menu open") << int(Qt::Key_L) << Qt::KeyboardModifiers(Qt::AltModifier) << true;
    QTest::newRow("Q, menu open") << int(Qt::Key_Q) << Qt::KeyboardModifiers() << true;
}

// No mnemonic and no shortcut: a key chooses no item and opens or closes no
// menu, even where a label holds "&".
void MenuTest::keysReachNoItem()
{
    QFETCH(int, key);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    QFETCH(bool, menuOpen);

    const auto loaded = std::make_shared<std::atomic<int>>(0);
    const toolkit::Window window = newWindow("Keys");
    toolkit::setMainMenu(
        window,
        toolkit::makeMainMenu({toolkit::makeMenu("&File", {toolkit::makeMenuItem("&Load", [loaded] { ++*loaded; })})}));
    toolkit::show(window);
    window.widget->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(window.widget));

    QMenu *file = firstMenuOf(window.widget);
    QVERIFY(file);
    QWidget *target = window.widget;
    if (menuOpen) {
        const QMenuBar *bar = menuBarOf(window.widget);
        file->popup(bar->mapToGlobal(bar->actionGeometry(bar->actions().first()).bottomLeft()));
        QVERIFY(QTest::qWaitForWindowExposed(file));
        target = file;
    }
    // Counted, since a menu opened and closed again within the click would not show afterwards.
    int shownOrHidden = 0;
    const QObject counting;
    connect(file, &QMenu::aboutToShow, &counting, [&shownOrHidden] { ++shownOrHidden; });
    connect(file, &QMenu::aboutToHide, &counting, [&shownOrHidden] { ++shownOrHidden; });
    QTest::keyClick(target, Qt::Key(key), modifiers);

    QCoreApplication::sendPostedEvents();
    QCOMPARE(shownOrHidden, 0);
    QCOMPARE(file->isVisible(), menuOpen);
    QVERIFY(window.widget->isVisible());
    QVERIFY(drainTask(window.widget));
    QCOMPARE(loaded->load(), 0);
}

// The drop-down looks as one of bare items with the same labels does: no
// icon, check box, shortcut text or submenu arrow shows in it.
void MenuTest::itemsShowOnlyTheirLabels()
{
    const toolkit::Window window = newWindow("Menus");
    toolkit::setMainMenu(window, mainMenuOf({{"File", "Load"}}));
    QMenu *file = firstMenuOf(window.widget);
    QVERIFY(file);

    QMenu bare;
    bare.setStyle(file->style());
    bare.setFont(file->font());
    for (const QAction *action : file->actions()) {
        if (action->isSeparator())
            bare.addSeparator();
        else
            bare.addAction(action->text());
    }
    QCOMPARE(file->sizeHint(), bare.sizeHint());
    file->resize(file->sizeHint());
    bare.resize(bare.sizeHint());
    QCOMPARE(file->grab().toImage(), bare.grab().toImage());
}

void MenuTest::windowWithoutMainMenuHasNoMenuBar()
{
    const toolkit::Window window = newWindow("No menu");
    toolkit::setContent(window, toolkit::makeLabel("GCODE TO BE RENDERED HERE"));
    toolkit::requestSize(window, {480, 640});
    toolkit::show(window);
    QVERIFY(QTest::qWaitForWindowExposed(window.widget));

    QVERIFY(window.widget->findChildren<QMenuBar *>().isEmpty());
    QVERIFY(!window.widget->layout()->menuBar());
}

void MenuTest::labelIsPlainText()
{
    const QString text = QStringLiteral("<b>GCODE</b> & <i>RENDER</i> HERE");
    const toolkit::Window window = newWindow("Label");
    const toolkit::Label label = toolkit::makeLabel(text.toStdString());
    toolkit::setContent(window, label);

    QCOMPARE(label.label->parentWidget(), window.widget);
    QCOMPARE(label.label->text(), text);
    QCOMPARE(label.label->textFormat(), Qt::PlainText);
    QCOMPARE(label.label->alignment(), Qt::AlignLeft | Qt::AlignTop);
    QVERIFY(!label.label->wordWrap());
}

void MenuTest::setContentReplacesContent()
{
    const toolkit::Window window = newWindow("Content");
    toolkit::setMainMenu(window, mainMenuOf({{"File", "Load"}}));
    const QPointer<QLabel> first = toolkit::makeLabel("first").label;
    toolkit::setContent(window, {first});
    const toolkit::Label second = toolkit::makeLabel("second");
    toolkit::setContent(window, second);

    QVERIFY(!first);
    QCOMPARE(window.widget->findChildren<QLabel *>(), QList<QLabel *>{second.label});
    QVERIFY(menuBarOf(window.widget));
}

void MenuTest::layoutAtRequestedSize_data()
{
    QTest::addColumn<bool>("withMenu");
    QTest::addColumn<QSize>("size");

    QTest::newRow("landscape with menu") << true << QSize(640, 480);
    QTest::newRow("portrait without menu") << false << QSize(480, 640);
}

// The menu bar spans the top of the client area; the label fills what lies
// below it, inside the layout's margins; neither makes the window larger.
void MenuTest::layoutAtRequestedSize()
{
    QFETCH(bool, withMenu);
    QFETCH(QSize, size);

    const toolkit::Window window = newWindow("Layout");
    if (withMenu)
        toolkit::setMainMenu(window, mainMenuOf({{"File", "Load"}}));
    const toolkit::Label label = toolkit::makeLabel("GCODE RENDER HERE");
    toolkit::setContent(window, label);
    toolkit::requestSize(window, {float(size.width()), float(size.height())});
    toolkit::show(window);
    QVERIFY(QTest::qWaitForWindowExposed(window.widget));

    QCOMPARE(window.widget->size(), size);
    int barHeight = 0;
    if (withMenu) {
        const QMenuBar *bar = menuBarOf(window.widget);
        QVERIFY(bar);
        QCOMPARE(bar->geometry().topLeft(), QPoint(0, 0));
        QCOMPARE(bar->width(), size.width());
        QVERIFY(bar->height() >= bar->fontMetrics().height());
        barHeight = bar->height();
    }
    const QMargins margins = window.widget->layout()->contentsMargins();
    QCOMPARE(label.label->geometry(), QRect(0, barHeight, size.width(), size.height() - barHeight) - margins);

    const int minimumHeight = barHeight + margins.top() + label.label->minimumSizeHint().height() + margins.bottom();
    QVERIFY(window.widget->minimumSizeHint().height() >= minimumHeight);
}

// The menu bar's height counts towards the smallest size a window takes.
void MenuTest::tooSmallRequestRaisedToMinimum()
{
    const toolkit::Window window = newWindow("Small");
    toolkit::setMainMenu(window, mainMenuOf({{"File", "Load"}}));
    const toolkit::Label label = toolkit::makeLabel("GCODE RENDER HERE");
    toolkit::setContent(window, label);
    toolkit::requestSize(window, {1, 1});
    toolkit::show(window);
    QVERIFY(QTest::qWaitForWindowExposed(window.widget));

    const QMargins margins = window.widget->layout()->contentsMargins();
    const QSize labelMinimum = label.label->minimumSizeHint();
    QVERIFY(window.widget->width() >= margins.left() + labelMinimum.width() + margins.right());
    QVERIFY(window.widget->height() >=
            menuBarOf(window.widget)->height() + margins.top() + labelMinimum.height() + margins.bottom());
}

// The action runs on a worker of the window's, one job at a time, while the
// GUI thread goes on handling events; triggering returns at once.
void MenuTest::loadRunsOnWindowTask()
{
    const std::thread::id guiThread = std::this_thread::get_id();
    const auto probe = std::make_shared<JobProbe>();
    const auto guard = qScopeGuard([probe] { probe->letGo(); });
    const auto load = [probe, guiThread] {
        std::unique_lock lock(probe->mutex);
        const int number = ++probe->started;
        probe->threads.push_back(std::this_thread::get_id());
        probe->log << QStringLiteral("start %1").arg(number);
        // On the GUI thread nobody could let it go.
        if (std::this_thread::get_id() != guiThread)
            probe->released.wait(lock, [&] { return probe->release; });
        probe->log << QStringLiteral("end %1").arg(number);
        ++probe->finished;
    };

    const toolkit::Window window = newWindow("Task");
    toolkit::setMainMenu(window,
                         toolkit::makeMainMenu({toolkit::makeMenu("File", {toolkit::makeMenuItem("Load", load)})}));
    QAction *loadAction = rowLabelled(firstMenuOf(window.widget), "Load");
    QVERIFY(loadAction);

    loadAction->trigger();
    loadAction->trigger();
    // The first job is held until let go; meanwhile this thread runs the event loop.
    QTRY_COMPARE(probe->started.load(), 1);
    QCOMPARE(probe->finished.load(), 0);
    {
        const std::lock_guard lock(probe->mutex);
        QCOMPARE(probe->threads.size(), std::size_t(1));
        QVERIFY(probe->threads.front() != guiThread);
    }

    probe->letGo();
    QTRY_COMPARE(probe->finished.load(), 2);
    const std::lock_guard lock(probe->mutex);
    QCOMPARE(probe->log, (QStringList{"start 1", "end 1", "start 2", "end 2"}));
    QCOMPARE(probe->threads.back(), probe->threads.front());
}

void MenuTest::plainMenuPressWherePointerRested_data()
{
    QTest::addColumn<bool>("pointerRests"); // on the item as the menu opens, or moves onto it afterwards

    QTest::newRow("pointer resting on the item") << true;
    QTest::newRow("pointer moved onto the item") << false;
}

// What Qt's own menu does with a press on an item where the pointer rested
// as the menu opened: the drop-down handles such presses itself where Qt
// closes the menu, and this fails once Qt does otherwise than the toolkit
// expects (toolkit::qtClosesMenuOnUnmovedPress).
void MenuTest::plainMenuPressWherePointerRested()
{
    QFETCH(bool, pointerRests);

    const toolkit::Window window = newWindow("Plain menu");
    toolkit::requestSize(window, {640, 480});
    toolkit::show(window);
    QVERIFY(QTest::qWaitForWindowExposed(window.widget));
    QMenu menu;
    menu.addAction(QStringLiteral("Load"));
    menu.addAction(QStringLiteral("Quit"));
    const QPoint position = window.widget->mapToGlobal(QPoint(20, 40));
    const QHash<QString, QPoint> centres = rowCentres(&menu, position);
    QVERIFY(centres.contains("Load"));
    const QPoint load = centres.value("Load");

    movePointer(window.widget, pointerRests ? load : load + QPoint(0, 200));
    menu.popup(position);
    QVERIFY(QTest::qWaitForWindowExposed(&menu));
    if (!pointerRests)
        QTest::mouseMove(menu.windowHandle(), menu.mapFromGlobal(load));
    QTest::mousePress(menu.windowHandle(), Qt::LeftButton, {}, menu.mapFromGlobal(load));
    const bool closed = !menu.isVisible();
    QTest::mouseRelease(menu.windowHandle(), Qt::LeftButton, {}, menu.mapFromGlobal(load));
    QCOMPARE(closed, pointerRests && toolkit::qtClosesMenuOnUnmovedPress);
}

void MenuTest::clickChooses_data()
{
    QTest::addColumn<QString>("pressOn");
    QTest::addColumn<QString>("releaseOn");
    // The row the pointer rests on as the menu opens (opened with Alt, say), or beside the menu.
    QTest::addColumn<QString>("restingOn");
    QTest::addColumn<int>("loads");
    QTest::addColumn<bool>("quits");
    QTest::addColumn<QString>("menuAfter"); // "open", "closed", or empty where it does not matter

    const auto beside = QString();
    QTest::newRow("Load") << u"Load"_s << u"Load"_s << beside << 1 << false << "closed";
    QTest::newRow("Quit") << u"Quit"_s << u"Quit"_s << beside << 0 << true << "closed";
    QTest::newRow("separator") << separator << separator << beside << 0 << false << "open";
    QTest::newRow("press on Load, release on Quit") << u"Load"_s << u"Quit"_s << beside << 0 << false << "";
    QTest::newRow("press on Quit, release on Load") << u"Quit"_s << u"Load"_s << beside << 0 << false << "";
    QTest::newRow("Load under the resting pointer") << u"Load"_s << u"Load"_s << u"Load"_s << 1 << false << "closed";
    QTest::newRow("Quit under the resting pointer") << u"Quit"_s << u"Quit"_s << u"Quit"_s << 0 << true << "closed";
    QTest::newRow("separator under the resting pointer") << separator << separator << separator << 0 << false << "open";
    QTest::newRow("press on Load under the resting pointer, release on Quit")
        << u"Load"_s << u"Quit"_s << u"Load"_s << 0 << false << "";
}

void MenuTest::clickChooses()
{
    QFETCH(QString, pressOn);
    QFETCH(QString, releaseOn);
    QFETCH(QString, restingOn);
    QFETCH(int, loads);
    QFETCH(bool, quits);
    QFETCH(QString, menuAfter);

    const auto loaded = std::make_shared<std::atomic<int>>(0);
    const toolkit::Window window = newLoadWindow("Clicks", [loaded] { ++*loaded; });
    QVERIFY(QTest::qWaitForWindowExposed(window.widget));

    QMenu *file = firstMenuOf(window.widget);
    QVERIFY(file);
    const QMenuBar *bar = menuBarOf(window.widget);
    const QPoint position = bar->mapToGlobal(bar->actionGeometry(bar->actions().first()).bottomLeft());
    const QHash<QString, QPoint> centres = rowCentres(file, position);
    QVERIFY(centres.contains(pressOn) && centres.contains(releaseOn));
    movePointer(window.widget,
                restingOn.isEmpty() ? centres.value(pressOn) + QPoint(200, 0) : centres.value(restingOn));
    file->popup(position);
    QVERIFY(QTest::qWaitForWindowExposed(file));

    QTest::mousePress(file, Qt::LeftButton, {}, file->mapFromGlobal(centres.value(pressOn)));
    QTest::mouseRelease(file, Qt::LeftButton, {}, file->mapFromGlobal(centres.value(releaseOn)));

    if (menuAfter == "open")
        QVERIFY(file->isVisible());
    else if (menuAfter == "closed")
        QVERIFY(!file->isVisible());

    // A chosen quit item has asked the window to close by now.
    QCoreApplication::sendPostedEvents();
    QCOMPARE(window.widget->isVisible(), !quits);
    if (quits)
        return;
    QVERIFY(drainTask(window.widget));
    QCOMPARE(loaded->load(), loads);
}

// A click on "File" and one on "Load" made while a Load runs are held, then
// replayed once it has returned: the menu opens, with the pointer already
// resting where the second click pressed, and that click chooses Load again.
void MenuTest::clickHeldDuringLoadChoosesAfterIt()
{
    const auto probe = std::make_shared<JobProbe>();
    const auto guard = qScopeGuard([probe] { probe->letGo(); });
    const auto load = [probe] {
        std::unique_lock lock(probe->mutex);
        ++probe->started;
        probe->released.wait(lock, [&] { return probe->release; });
    };
    const toolkit::Window window = newLoadWindow("Held click", load);
    QVERIFY(QTest::qWaitForWindowExposed(window.widget));

    QMenu *file = firstMenuOf(window.widget);
    QVERIFY(file);
    const QMenuBar *bar = menuBarOf(window.widget);
    const QRect entry = bar->actionGeometry(bar->actions().first());
    const QHash<QString, QPoint> centres = rowCentres(file, bar->mapToGlobal(entry.bottomLeft()));
    QVERIFY(centres.contains("Load"));
    const QPoint loadRow = window.widget->mapFromGlobal(centres.value("Load"));

    rowLabelled(file, "Load")->trigger();
    QTRY_COMPARE(probe->started.load(), 1);
    QWindow *input = window.widget->windowHandle();
    QTest::mouseClick(input, Qt::LeftButton, {}, bar->mapTo(window.widget, entry.center()));
    QTest::mouseMove(input, loadRow);
    QTest::mouseClick(input, Qt::LeftButton, {}, loadRow);
    QCoreApplication::processEvents();
    QVERIFY(!file->isVisible());

    probe->letGo();
    QTRY_COMPARE(probe->started.load(), 2);
    QVERIFY(!file->isVisible());
}

void MenuTest::ownQuitItemKeepsItsAction()
{
    const auto quitRan = std::make_shared<std::atomic<bool>>(false);
    const toolkit::Window window = newWindow("Own quit");
    toolkit::setMainMenu(window, toolkit::makeMainMenu({toolkit::makeMenu(
                                     "File", {toolkit::makeMenuItem("Load", [] {}),
                                              toolkit::makeMenuItem("Quit", [quitRan] { *quitRan = true; })})}));
    toolkit::show(window);
    QVERIFY(QTest::qWaitForWindowExposed(window.widget));

    QAction *quit = rowLabelled(firstMenuOf(window.widget), "Quit");
    QVERIFY(quit);
    quit->trigger();
    QCoreApplication::sendPostedEvents();
    QVERIFY(window.widget->isVisible());
    QVERIFY(drainTask(window.widget));
    QVERIFY(quitRan->load());
}

void MenuTest::quitItemClosesEveryWindow_data()
{
    QTest::addColumn<bool>("ownQuitItem");

    QTest::newRow("added quit item") << false;
    QTest::newRow("own quit item without action") << true;
}

void MenuTest::quitItemClosesEveryWindow()
{
    QFETCH(bool, ownQuitItem);

    std::vector<toolkit::MenuItem> items{toolkit::makeMenuItem("Load", [] {})};
    if (ownQuitItem)
        items.push_back(toolkit::makeMenuItem("Quit", {}));
    const toolkit::Window renderer = newWindow("Renderer");
    toolkit::setMainMenu(renderer, toolkit::makeMainMenu({toolkit::makeMenu("File", items)}));
    toolkit::setContent(renderer, toolkit::makeLabel("GCODE RENDER HERE"));
    toolkit::show(renderer);
    const toolkit::Window visualizer = newWindow("Visualizer");
    toolkit::setContent(visualizer, toolkit::makeLabel("GCODE TO BE RENDERED HERE"));
    toolkit::show(visualizer);
    QVERIFY(QTest::qWaitForWindowExposed(renderer.widget));
    QVERIFY(QTest::qWaitForWindowExposed(visualizer.widget));

    QMenu *file = firstMenuOf(renderer.widget);
    QVERIFY(file);
    const QStringList rows = ownQuitItem ? QStringList{"Load", "Quit"} : QStringList{"Load", separator, "Quit"};
    QCOMPARE(rowsOf(file), rows);
    QAction *quit = file->actions().last();

    const QPointer<QWidget> first = renderer.widget;
    const QPointer<QWidget> second = visualizer.widget;
    quit->trigger();
    // Closed windows delete themselves at the loop's next pass.
    QTRY_VERIFY(first.isNull() && second.isNull());
}

int main(int argc, char **argv)
{
    toolkit::Application application = toolkit::createApplication();
    MenuTest test(application);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_menu.moc"
