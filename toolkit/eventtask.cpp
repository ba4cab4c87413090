#include "eventtask.h"
#include "x11/windowsystem.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace toolkit {

namespace {

const QEvent::Type jobDone = static_cast<QEvent::Type>(QEvent::registerEventType());
const QEvent::Type caughtUp = static_cast<QEvent::Type>(QEvent::registerEventType());

// The replay of an input event that is held, or nothing for any other event.
// A held event is rebuilt from copied values: a clone would share its point
// data with the toolkit's live pointer state and move under us.
std::function<void()> replayOf(QWindow *window, const QEvent *event)
{
    const QPointer<QWindow> target(window);
    const auto deliver = [target](QEvent &replayed) {
        if (target)
            QCoreApplication::sendEvent(target, &replayed);
    };
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseMove: {
        const auto *mouse = static_cast<const QMouseEvent *>(event);
        return [=, type = mouse->type(), local = mouse->position(), scene = mouse->scenePosition(),
                global = mouse->globalPosition(), button = mouse->button(), buttons = mouse->buttons(),
                modifiers = mouse->modifiers(), device = mouse->pointingDevice(), timestamp = mouse->timestamp()] {
            QMouseEvent replayed(type, local, scene, global, button, buttons, modifiers, device);
            replayed.setTimestamp(timestamp);
            deliver(replayed);
        };
    }
    case QEvent::Wheel: {
        const auto *wheel = static_cast<const QWheelEvent *>(event);
        return [=, local = wheel->position(), global = wheel->globalPosition(), pixels = wheel->pixelDelta(),
                angle = wheel->angleDelta(), buttons = wheel->buttons(), modifiers = wheel->modifiers(),
                phase = wheel->phase(), inverted = wheel->inverted(), device = wheel->pointingDevice(),
                timestamp = wheel->timestamp()] {
            QWheelEvent replayed(local, global, pixels, angle, buttons, modifiers, phase, inverted,
                                 Qt::MouseEventNotSynthesized, device);
            replayed.setTimestamp(timestamp);
            deliver(replayed);
        };
    }
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        const auto *key = static_cast<const QKeyEvent *>(event);
        return [=, type = key->type(), code = key->key(), modifiers = key->modifiers(),
                scanCode = key->nativeScanCode(), virtualKey = key->nativeVirtualKey(),
                nativeModifiers = key->nativeModifiers(), text = key->text(), autoRepeat = key->isAutoRepeat(),
                count = key->count(), device = key->device(), timestamp = key->timestamp()] {
            QKeyEvent replayed(type, code, modifiers, scanCode, virtualKey, nativeModifiers, text, autoRepeat,
                               static_cast<quint16>(count), device);
            replayed.setTimestamp(timestamp);
            deliver(replayed);
        };
    }
    case QEvent::MouseButtonDblClick:
        // A rebuilt press cannot carry the mark by which the toolkit turns the
        // second press of a double click into the double click alone, so it
        // presses by itself; the double click would press a second time.
        return [] {};
    default:
        // Enter and Leave among them: they tell where the pointer is now, and
        // many come from the grabs of menus that replayed input opens and
        // closes; held, they would reach a menu opened later.
        return {};
    }
}

} // namespace

// Shared with the worker thread, which may outlive the task: a window closed
// during a job leaves the job to finish or to be cut short by the process's end.
struct EventTask::Worker {
    struct Job {
        std::function<void()> run;
        // Made on the window's thread and posted back to it: the toolkit's event queue synchronises
        // with locks that a thread checker cannot see, so nothing the worker allocates crosses over.
        std::unique_ptr<QEvent> done;
    };

    std::mutex mutex;
    std::condition_variable wake;
    std::deque<Job> jobs;
    QObject *receiver; // null once the task is gone

    explicit Worker(QObject *task) : receiver(task) {}

    static void run(const std::shared_ptr<Worker> &self)
    {
        std::unique_lock lock(self->mutex);
        for (;;) {
            self->wake.wait(lock, [&] { return !self->jobs.empty() || !self->receiver; });
            if (!self->receiver)
                return;
            Job job = std::move(self->jobs.front());
            self->jobs.pop_front();
            lock.unlock();
            job.run();
            lock.lock();
            if (self->receiver)
                QCoreApplication::postEvent(self->receiver, job.done.release());
        }
    }
};

EventTask::EventTask(QWidget *window) : QObject(window), worker_(std::make_shared<Worker>(this))
{
    QCoreApplication::instance()->installEventFilter(this);
}

EventTask::~EventTask()
{
    const std::lock_guard lock(worker_->mutex);
    worker_->receiver = nullptr;
    worker_->jobs.clear();
    worker_->wake.notify_one();
}

EventTask *EventTask::of(const QWidget *window)
{
    return window->findChild<EventTask *>(QString(), Qt::FindDirectChildrenOnly);
}

void EventTask::post(std::function<void()> job)
{
    ++pendingJobs_;
    if (!workerStarted_) {
        // Detached: the process must be able to end while a job is blocked.
        std::thread(Worker::run, worker_).detach();
        workerStarted_ = true;
    }
    const std::lock_guard lock(worker_->mutex);
    worker_->jobs.push_back({std::move(job), std::make_unique<QEvent>(jobDone)});
    worker_->wake.notify_one();
}

void EventTask::handleInOrder(std::function<void()> handler)
{
    if (isHolding()) {
        heldInput_.push_back(std::move(handler));
        return;
    }
    handler();
}

bool EventTask::belongsToWindow(QWindow *window) const
{
    // Popups such as the drop-down menu are windows of their own; they belong
    // to the top-level window of the widget that opened them.
    const QWidget *widget = QWidget::find(window->winId());
    while (widget && widget->parentWidget())
        widget = widget->parentWidget()->window();
    return widget == parent();
}

bool EventTask::eventFilter(QObject *watched, QEvent *event)
{
    // Replayed input is sent, not spontaneous, and passes.
    if (!isHolding() || !event->spontaneous() || !watched->isWindowType())
        return false;
    auto *window = static_cast<QWindow *>(watched);
    std::function<void()> replay = replayOf(window, event);
    if (!replay || !belongsToWindow(window))
        return false;
    heldInput_.push_back(std::move(replay));
    return true;
}

void EventTask::customEvent(QEvent *event)
{
    if (event->type() == jobDone)
        --pendingJobs_;
    else if (event->type() == caughtUp)
        stepUnderway_ = false;
    else
        return;
    // A replayed event may have started another job; the rest then waits for that one.
    if (!isBusy() && !stepUnderway_)
        replayNext();
}

void EventTask::replayNext()
{
    if (heldInput_.empty()) {
        replaying_ = false;
        return;
    }
    replaying_ = true;
    stepUnderway_ = true;
    const std::function<void()> replay = std::move(heldInput_.front());
    heldInput_.pop_front();
    const QPointer<EventTask> self(this);
    replay();
    // A replayed quit or close may have taken the window, and this task, with it.
    if (self.isNull())
        return;
    // The window system catches up with each event before the next, as it
    // does between the user's own keys and clicks; the next event waits for
    // that in the event loop, not in a loop of its own. Late answers would
    // land on a later state: crossing events left over from a menu's last
    // closing clear the item that keys chose when it opened again, and focus
    // coming back from it can fall between the press and the release of the
    // next key. Input arriving meanwhile is held behind the rest.
    x11::afterWindowSystemCatchesUp(this, caughtUp);
}

} // namespace toolkit
