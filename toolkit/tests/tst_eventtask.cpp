// A window's event task: the window's input held while a job runs and
// replayed in arrival order afterwards, handlers queued behind it, double
// clicks, a window closed during the replay, and a second window's input.
#include "eventtask.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPointer>
#include <QTest>
#include <QWidget>
#include <QWindow>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

namespace {

// Keeps a job running until the test lets it go.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    std::atomic<bool> entered = false;

    void pass()
    {
        entered = true;
        std::unique_lock lock(mutex);
        opened.wait(lock, [this] { return open; });
    }

    void release()
    {
        const std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

// A top-level window that writes down the input it handles.
class Recorder : public QWidget {
public:
    explicit Recorder(QString &log, std::function<void(QChar)> onKey = {}) : log_(log), onKey_(std::move(onKey))
    {
        setAttribute(Qt::WA_DeleteOnClose);
    }

protected:
    void keyPressEvent(QKeyEvent *event) override
    {
        const QChar key = event->text().isEmpty() ? QChar(u'?') : event->text().front();
        log_ += key;
        if (onKey_)
            onKey_(key);
    }
    void mousePressEvent(QMouseEvent *) override { log_ += u'p'; }
    void mouseReleaseEvent(QMouseEvent *) override { log_ += u'r'; }
    void mouseDoubleClickEvent(QMouseEvent *) override { log_ += u'd'; }

private:
    QString &log_;
    std::function<void(QChar)> onKey_;
};

// Enough turns of the event loop for every queued replay step to run, one a turn.
void runTurns(qsizetype steps)
{
    for (qsizetype turn = 0; turn < 2 * steps + 4; ++turn)
        QCoreApplication::processEvents();
}

} // namespace

class EventTaskTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void heldInputReplaysInOrder_data();
    void heldInputReplaysInOrder();
    void handlerRunsAtOnceWhenIdle();
    void doubleClick_data();
    void doubleClick();

private:
    // Starts a job that runs until its gate is released.
    void startJob()
    {
        auto gate = std::make_shared<Gate>();
        gates_.push_back(gate);
        task_->post([gate] { gate->pass(); });
    }

    QString log_;
    QString visualizerLog_;
    QPointer<Recorder> renderer_;
    QPointer<Recorder> visualizer_;
    QPointer<toolkit::EventTask> task_;
    std::vector<std::shared_ptr<Gate>> gates_;
};

void EventTaskTest::init()
{
    log_.clear();
    visualizerLog_.clear();
    // As the program's menu does: some keys start a job or close the window.
    renderer_ = new Recorder(log_, [this](QChar key) {
        if (key == u'j')
            startJob();
        else if (key == u'x')
            renderer_->close();
    });
    task_ = new toolkit::EventTask(renderer_);
    visualizer_ = new Recorder(visualizerLog_);
    new toolkit::EventTask(visualizer_);
    renderer_->show();
    visualizer_->show();
    QVERIFY(QTest::qWaitForWindowExposed(renderer_));
    QVERIFY(QTest::qWaitForWindowExposed(visualizer_));
}

void EventTaskTest::cleanup()
{
    for (const std::shared_ptr<Gate> &gate : gates_)
        gate->release();
    gates_.clear();
    delete renderer_.data();
    delete visualizer_.data();
}

void EventTaskTest::heldInputReplaysInOrder_data()
{
    // While a first job runs: a lower-case letter is a key typed into the
    // window ("j" starts another job, "x" closes the window); an upper-case
    // one is typed into the other window; "*" is a handler queued in order,
    // "#" one that starts a job, "!" one that deletes the window.
    QTest::addColumn<QString>("input");
    // What the window has handled once each job in turn has been let go.
    QTest::addColumn<QStringList>("afterEachJob");
    QTest::addColumn<QString>("otherWindowAtOnce");
    QTest::addColumn<bool>("windowCloses");

    QTest::newRow("keys held, then replayed in order") << "abcdef" << QStringList{"abcdef"} << "" << false;
    QTest::newRow("a replayed key starts a job") << "ajbc" << QStringList{"aj", "ajbc"} << "" << false;
    QTest::newRow("jobs one after another") << "jajbj" << QStringList{"j", "jaj", "jajbj", "jajbj"} << "" << false;
    QTest::newRow("handlers among the keys") << "a*b*" << QStringList{"a*b*"} << "" << false;
    QTest::newRow("a handler starts a job") << "a#bc" << QStringList{"a#", "a#bc"} << "" << false;
    QTest::newRow("a handler behind a replayed job") << "j*a" << QStringList{"j", "j*a"} << "" << false;
    QTest::newRow("window closed during the replay") << "axbc" << QStringList{"ax"} << "" << true;
    QTest::newRow("window closed behind a replayed job") << "jax*b" << QStringList{"j", "jax"} << "" << true;
    QTest::newRow("window deleted by a handler") << "a!bc" << QStringList{"a!"} << "" << true;
    QTest::newRow("other window not held") << "aBcD" << QStringList{"ac"} << "bd" << false;
}

void EventTaskTest::heldInputReplaysInOrder()
{
    QFETCH(QString, input);
    QFETCH(QStringList, afterEachJob);
    QFETCH(QString, otherWindowAtOnce);
    QFETCH(bool, windowCloses);

    startJob();
    QTRY_VERIFY(gates_.front()->entered);
    for (const QChar step : input) {
        if (step == u'*') {
            task_->handleInOrder([this] { log_ += u'*'; });
        } else if (step == u'!') {
            task_->handleInOrder([this] {
                log_ += u'!';
                delete renderer_.data();
            });
        } else if (step == u'#') {
            task_->handleInOrder([this] {
                log_ += u'#';
                startJob();
            });
        } else {
            Recorder *target = step.isUpper() ? visualizer_ : renderer_;
            QTest::keyClick(target->windowHandle(), step.toLower().toLatin1());
        }
    }
    QCOMPARE(visualizerLog_, otherWindowAtOnce);
    runTurns(input.size());
    QCOMPARE(log_, QString());

    for (qsizetype job = 0; job < afterEachJob.size(); ++job) {
        gates_.at(job)->release();
        QTRY_COMPARE(log_, afterEachJob.at(job));
        // A job started by the replay holds back the rest until it returns.
        if (job + 1 < qsizetype(gates_.size()))
            QTRY_VERIFY(gates_.at(job + 1)->entered);
        runTurns(input.size());
        QCOMPARE(log_, afterEachJob.at(job));
    }
    if (windowCloses)
        QTRY_VERIFY(renderer_.isNull() && task_.isNull());
    runTurns(input.size());
    QCOMPARE(log_, afterEachJob.back());
    QCOMPARE(qsizetype(gates_.size()), afterEachJob.size());
    QCOMPARE(visualizerLog_, otherWindowAtOnce);
}

void EventTaskTest::handlerRunsAtOnceWhenIdle()
{
    task_->handleInOrder([this] { log_ += u'*'; });
    QCOMPARE(log_, QString(u'*'));
    QTest::keyClick(renderer_->windowHandle(), 'a');
    QCOMPARE(log_, QStringLiteral("*a"));
}

void EventTaskTest::doubleClick_data()
{
    QTest::addColumn<bool>("held");
    // Presses, releases and double clicks as the window gets them.
    QTest::addColumn<QString>("handled");

    // The toolkit gives the second press of a double click as the double click alone.
    QTest::newRow("at once") << false << "prdr";
    // Rebuilt, the second press is a plain press, and the double click is dropped.
    QTest::newRow("held during a job") << true << "prpr";
}

void EventTaskTest::doubleClick()
{
    QFETCH(bool, held);
    QFETCH(QString, handled);

    if (held) {
        startJob();
        QTRY_VERIFY(gates_.front()->entered);
    }
    QTest::mouseDClick(renderer_->windowHandle(), Qt::LeftButton, {}, QPoint(20, 20));
    if (held) {
        QCOMPARE(log_, QString());
        gates_.front()->release();
    }
    QTRY_COMPARE(log_, handled);
    runTurns(handled.size());
    QCOMPARE(log_, handled);
}

QTEST_MAIN(EventTaskTest)

#include "tst_eventtask.moc"
