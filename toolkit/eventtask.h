// A window's event task: runs the window's menu actions one at a time, in
// order, on a worker of its own, and holds the window's input back while one
// runs, so that the window's handlers keep their order while drawing goes on.
#pragma once

#include <QObject>

#include <deque>
#include <functional>
#include <memory>

class QWidget;
class QWindow;

namespace toolkit {

class EventTask : public QObject {
    Q_OBJECT

public:
    // Becomes a child of window and watches the input of the window and of its popups.
    explicit EventTask(QWidget *window);
    Q_DISABLE_COPY_MOVE(EventTask)
    ~EventTask() override;

    static EventTask *of(const QWidget *window);

    // Queues job and returns at once.
    void post(std::function<void()> job);

    // Runs handler now when the window's input is not held back; otherwise
    // after the input held so far, in its turn, as a held event would run.
    void handleInOrder(std::function<void()> handler);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void customEvent(QEvent *event) override;

private:
    struct Worker;

    bool isBusy() const { return pendingJobs_ > 0; }
    bool belongsToWindow(QWindow *window) const;
    void replayHeldInput();

    std::shared_ptr<Worker> worker_;
    bool workerStarted_ = false;
    int pendingJobs_ = 0;
    bool replaying_ = false;
    std::deque<std::function<void()>> heldInput_;
};

} // namespace toolkit
