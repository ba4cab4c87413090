#include "eventtask.h"
#include "windowsystem.h"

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

#include <sched.h>

namespace toolkit {

namespace {

// Bounds the catching up after a replayed event, should the window system never fall quiet.
constexpr int maxCatchUpRounds = 8;

const QEvent::Type jobDone = static_cast<QEvent::Type>(QEvent::registerEventType());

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
        // A descriptor table of its own: while a table is shared between
        // threads, the kernel counts references on every read and write, a
        // fifth of the time a short line's echo takes. Jobs open and close
        // their descriptors for themselves.
        ::unshare(CLONE_FILES);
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
    if (isBusy() || replaying_ || !heldInput_.empty()) {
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
    if (!(isBusy() || replaying_) || !event->spontaneous() || !watched->isWindowType())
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
    if (event->type() != jobDone)
        return;
    --pendingJobs_;
    replayHeldInput();
}

void EventTask::replayHeldInput()
{
    if (replaying_)
        return;
    replaying_ = true;
    const QPointer<EventTask> self(this);
    // A replayed event may start another job; the rest then waits for that one.
    while (!isBusy() && !heldInput_.empty()) {
        const std::function<void()> replay = std::move(heldInput_.front());
        heldInput_.pop_front();
        replay();
        // The window system catches up with each event before the next, as
        // it does between the user's own keys and clicks. Its late answers
        // would land on a later state: a crossing left over from a menu's
        // last closing clears the item that keys chose when it opened again,
        // and focus coming back from it can fall between the press and the
        // release of the next key. Answers can take another round of their
        // own. Input arriving meanwhile is held behind the rest.
        for (int round = 0; round < maxCatchUpRounds; ++round) {
            const int answers = catchUpWithWindowSystem();
            // A replayed quit or close may have taken the window, and this task, with it.
            if (self.isNull())
                return;
            if (answers == 0)
                break;
        }
    }
    replaying_ = false;
}

} // namespace toolkit
