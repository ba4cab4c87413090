// Line reading over real files and pipes, the failure texts the user sees,
// and unbuffered writing that survives short writes and full pipes.
#include "lineio.h"

#include <QByteArrayList>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

using namespace Qt::StringLiterals;

namespace {

// Bytes that differ from their neighbours, so that a lost, doubled or
// reordered block shows; never a line feed.
QByteArray pattern(qsizetype length, char first = 'a')
{
    // The bytes run through 23 letters from first. 4096 divided by 23 leaves 2, so the same place
    // in the next block holds another letter and swapped blocks show.
    QByteArray bytes(length, Qt::Uninitialized);
    for (qsizetype i = 0; i < length; ++i)
        bytes[i] = char(first + i % 23);
    return bytes;
}

// What a reader gave from start to end: the lines as copies, and the text it stopped with.
struct ReadResult {
    QByteArrayList lines;
    QString failure;
};

// Reads until nextLine() returns nothing, and only then asks for the failure text. Each line is
// copied at once, since the view it arrives in holds only until the next call.
ReadResult readLines(const lineio::File &file, const std::string &path)
{
    lineio::LineReader reader(file, path);
    ReadResult result;
    while (const auto line = reader.nextLine())
        result.lines.append(QByteArray(line->data(), qsizetype(line->size())));
    result.failure = QString::fromStdString(reader.failure());
    return result;
}

// Each end owns its descriptor, so either can be moved into a thread or closed early without
// touching the other.
struct Pipe {
    lineio::File readEnd;
    lineio::File writeEnd;
};

// A pipe that cannot be made ends the whole run, because the tests that ask for one have nothing
// to read or write without it.
Pipe makePipe()
{
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0)
        qFatal("pipe2: %s", lineio::errorText(errno).c_str());
    return {lineio::File(fds[0]), lineio::File(fds[1])};
}

// Closes the descriptor now rather than at the end of the scope.
void closeNow(lineio::File &file)
{
    // The move leaves file with -1, so its own destructor closes nothing later; the descriptor is
    // closed as this function returns.
    const lineio::File closing(std::move(file));
}

// Adds O_NONBLOCK to the flags already set, as F_SETFL replaces the old ones. The two ends of a
// pipe carry separate flags, so the other end stays as it was.
bool setNonBlocking(const lineio::File &file)
{
    const int flags = ::fcntl(file.fd(), F_GETFL);
    return flags != -1 && ::fcntl(file.fd(), F_SETFL, flags | O_NONBLOCK) == 0;
}

// A writer whose reader has gone sees EPIPE instead of dying of SIGPIPE; the
// signal stays pending on this thread only and is dropped with it.
void blockBrokenPipeSignalInThisThread()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// Writes bytes in pieces of 1, 2 and 3 bytes, so that the reader's reads
// return short counts, then closes its end.
std::thread trickle(QByteArray bytes, lineio::File writeEnd)
{
    // The thread owns both the bytes and the pipe's end, so neither depends on the caller's scope.
    // The lambda is mutable because closeNow() moves out of its captured File.
    return std::thread([bytes = std::move(bytes), out = std::move(writeEnd)]() mutable {
        blockBrokenPipeSignalInThisThread();
        qsizetype offset = 0;
        // The piece size goes 1, 2, 3, 1 and so on, cut to what is left: 4 bytes go out as 1, 2
        // and 1. An empty input skips the loop and just closes the end.
        for (int piece = 1; offset < bytes.size(); piece = piece % 3 + 1) {
            const ssize_t written = ::write(out.fd(), bytes.constData() + offset,
                                            std::size_t(qMin<qsizetype>(piece, bytes.size() - offset)));
            if (written < 0 && errno == EINTR)
                continue;
            // A reader that closed its end early leads here with EPIPE; stopping lets the caller's
            // join() return.
            if (written < 0)
                break;
            offset += written;
        }
        closeNow(out);
    });
}

// Everything that arrives on readEnd until its writers have all gone.
std::thread drain(lineio::File readEnd, QByteArray &received)
{
    // received belongs to the caller and is filled without a lock, so it must outlive the thread
    // and be read only after join().
    return std::thread([in = std::move(readEnd), &received] {
        char block[8192];
        for (;;) {
            const ssize_t count = ::read(in.fd(), block, sizeof block);
            if (count < 0 && errno == EINTR)
                continue;
            if (count <= 0)
                return;
            received.append(block, count);
        }
    });
}

// Ignores SIGPIPE for the life of the object, then puts back what was there.
class BrokenPipeIgnored {
public:
    // Signal actions belong to the whole process, unlike the per-thread mask above. The call that
    // sets the new action also saves the old one in previous_.
    BrokenPipeIgnored()
    {
        struct sigaction ignore = {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        ::sigaction(SIGPIPE, &ignore, &previous_);
    }
    ~BrokenPipeIgnored() { ::sigaction(SIGPIPE, &previous_, nullptr); }
    // A copy would put the old action back a second time, possibly while the other object still
    // needs SIGPIPE ignored.
    BrokenPipeIgnored(const BrokenPipeIgnored &) = delete;
    BrokenPipeIgnored &operator=(const BrokenPipeIgnored &) = delete;

private:
    struct sigaction previous_ = {};
};

} // namespace

// Qt Test runs the private slots as tests; a slot whose name ends in _data fills the table of rows
// for the slot named without that ending, which then runs once for each row. The tests use real
// descriptors and share no state through members.
class LineIoTest : public QObject {
    Q_OBJECT

private slots:
    void linesFromFile_data();
    void linesFromFile();
    // The same rows as for files, so short reads must give the same lines as full blocks.
    void linesFromTricklingPipe_data() { linesFromFile_data(); }
    void linesFromTricklingPipe();
    void readingDirectoryFails();
    void completeLinesComeBeforeReadFailure_data();
    void completeLinesComeBeforeReadFailure();

    void openForReadingFails_data();
    void openForReadingFails();
    void openForReadingWithoutPermission();
    void openForReadingIsReadOnlyAndCloseOnExec();
    void fileClosesItsDescriptor();

    void failureTextForEachErrorOfTheEcho_data();
    void failureTextForEachErrorOfTheEcho();
    void errorTextBeyondTheEcho_data();
    void errorTextBeyondTheEcho();

    void writeAllDeliversEverything_data();
    void writeAllDeliversEverything();
    void writeAllReportsRefusal_data();
    void writeAllReportsRefusal();
};

void LineIoTest::linesFromFile_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArrayList>("lines");

    // block is exactly 4096 bytes with its line feed, and longLine is 20488, which no single read
    // can hold.
    const QByteArray block = pattern(lineio::LineReader::BlockSize - 1) + '\n';
    const QByteArray longLine = pattern(5 * 4096 + 7, 'A') + '\n';

    QTest::newRow("line feeds") << QByteArray("G28\nG1 X10 Y10\n") << QByteArrayList{"G28\n", "G1 X10 Y10\n"};
    QTest::newRow("carriage return and line feed kept")
        << QByteArray("G28\r\nG1 X10\r\n") << QByteArrayList{"G28\r\n", "G1 X10\r\n"};
    QTest::newRow("lone carriage return ends no line")
        << QByteArray("G28\rG1 X10\n") << QByteArrayList{"G28\rG1 X10\n"};
    QTest::newRow("unterminated last line dropped") << QByteArray("G28\nG1 X10 Y10") << QByteArrayList{"G28\n"};
    QTest::newRow("empty") << QByteArray() << QByteArrayList{};
    QTest::newRow("no line feed at all") << QByteArray("G1 X10 Y10") << QByteArrayList{};
    QTest::newRow("long input without line feed") << pattern(10000) << QByteArrayList{};
    QTest::newRow("only line feeds") << QByteArray("\n\n\n") << QByteArrayList{"\n", "\n", "\n"};
    // This row and the next two set the line feed around the block's edge: on the last byte of the
    // first block, one byte before it, and on the first byte of the second, where the line is 4097
    // bytes long.
    QTest::newRow("line filling a block exactly") << block + "G28\n" << QByteArrayList{block, "G28\n"};
    QTest::newRow("line one short of a block") << block.sliced(1) + "G28\n" << QByteArrayList{block.sliced(1), "G28\n"};
    QTest::newRow("line feed first in second block") << 'x' + block + "G28\n" << QByteArrayList{'x' + block, "G28\n"};
    // 4 and 4100 bytes make 4104, so the rest has been gathered from two reads when the end of
    // input drops it.
    QTest::newRow("unterminated rest across a block boundary") << "G28\n" + pattern(4100) << QByteArrayList{"G28\n"};
    QTest::newRow("ten thousand bytes") << pattern(9999) + '\n' << QByteArrayList{pattern(9999) + '\n'};
    // Five full blocks take 20480 bytes; the sixth read brings the last 12 bytes of longLine
    // together with both short lines, which must then come out without any of the gathered bytes.
    QTest::newRow("line over many blocks, then short lines") << "G28\n" + longLine + "G1 X1\nG1 X2\n"
                                                             << QByteArrayList{"G28\n", longLine, "G1 X1\n", "G1 X2\n"};
    // The first line ends 5001 bytes in, inside the second block, so the second line starts while
    // the reader's string still holds the first. That string must be emptied in between.
    QTest::newRow("two long lines in a row") << pattern(5000) + '\n' + pattern(6000, 'B') + '\n'
                                             << QByteArrayList{pattern(5000) + '\n', pattern(6000, 'B') + '\n'};
    // The length is given because the text contains a NUL, at which a plain C string would end: 7
    // bytes for the first line and 3 for the second.
    QTest::newRow("NUL and invalid UTF-8") << QByteArray("G1\0X\xff\xfe\n\xc3\x28\n", 10)
                                           << QByteArrayList{QByteArray("G1\0X\xff\xfe\n", 7), "\xc3\x28\n"};

    // These lines vary in length and fill several blocks, so the block edges cut them at different
    // places.
    QByteArray manyLines;
    QByteArrayList manyLinesSplit;
    for (int i = 0; i < 3000; ++i) {
        const QByteArray line = "G1 X" + QByteArray::number(i) + " Y" + QByteArray::number(i * 7 % 1000) + '\n';
        manyLines += line;
        manyLinesSplit += line;
    }
    QTest::newRow("short lines over many blocks") << manyLines << manyLinesSplit;
}

void LineIoTest::linesFromFile()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArrayList, lines);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString path = dir.filePath("input.gcode");
    QFile out(path);
    QVERIFY(out.open(QIODevice::WriteOnly));
    // QFile buffers what it writes, so the close that follows has to come before the file is read.
    QCOMPARE(out.write(input), input.size());
    out.close();

    std::string failure;
    const lineio::File file = lineio::openForReading(path.toStdString(), failure);
    QVERIFY2(file, failure.c_str());
    const ReadResult result = readLines(file, path.toStdString());
    QCOMPARE(result.lines, lines);
    QCOMPARE(result.failure, QStringLiteral("EOF"));
}

void LineIoTest::linesFromTricklingPipe()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArrayList, lines);

    Pipe pipe = makePipe();
    // The thread takes the only writing end. If this scope kept one open, the reader would wait
    // for more and never see the end of the input.
    std::thread writer = trickle(input, std::move(pipe.writeEnd));
    const ReadResult result = readLines(pipe.readEnd, "pipe");
    // Should the reader stop early, the writer must not wait for room forever.
    closeNow(pipe.readEnd);
    // The join comes before the comparisons: a failed QCOMPARE leaves the test, and destroying a
    // std::thread that is still joinable ends the process.
    writer.join();

    QCOMPARE(result.lines, lines);
    QCOMPARE(result.failure, QStringLiteral("EOF"));
}

void LineIoTest::readingDirectoryFails()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const std::string path = dir.path().toStdString();

    std::string failure;
    const lineio::File file = lineio::openForReading(path, failure);
    // Opening a directory read-only succeeds on Linux; it is the read that fails, with EISDIR, so
    // failure is still empty here.
    QVERIFY(file);
    QCOMPARE(QString::fromStdString(failure), QString());

    const ReadResult result = readLines(file, path);
    QCOMPARE(result.lines, QByteArrayList{});
    QCOMPARE(result.failure, QString::fromStdString("read " + path + ": is a directory"));
}

// A non-blocking pipe with nothing more to give fails its read with EAGAIN
// while its writer is still there: a read failure on demand.
void LineIoTest::completeLinesComeBeforeReadFailure_data()
{
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArrayList>("lines");

    QTest::newRow("nothing to read") << QByteArray() << QByteArrayList{};
    QTest::newRow("lines then an unterminated rest")
        << QByteArray("G28\nG1 X10\nG1 Y") << QByteArrayList{"G28\n", "G1 X10\n"};
    QTest::newRow("lines then a rest over several blocks") << "G28\n" + pattern(9000) << QByteArrayList{"G28\n"};
}

void LineIoTest::completeLinesComeBeforeReadFailure()
{
    QFETCH(QByteArray, input);
    QFETCH(QByteArrayList, lines);

    Pipe pipe = makePipe();
    QVERIFY(setNonBlocking(pipe.readEnd));
    // Everything is written before reading starts, on the same thread, so the input has to fit the
    // pipe's buffer; the largest row is 9004 bytes. The writing end stays open in pipe, as closing
    // it would turn the failure into "EOF".
    QCOMPARE(::write(pipe.writeEnd.fd(), input.constData(), std::size_t(input.size())), ssize_t(input.size()));

    const ReadResult result = readLines(pipe.readEnd, "./test.gcode");
    QCOMPARE(result.lines, lines);
    // EAGAIN is not in lineio's own table, so this text is the C library's with its first letter
    // lowered.
    QCOMPARE(result.failure, QStringLiteral("read ./test.gcode: resource temporarily unavailable"));
}

void LineIoTest::openForReadingFails_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("errorText");

    QTest::newRow("missing file") << u"missing.gcode"_s << "no such file or directory";
    QTest::newRow("missing directory") << u"nowhere/test.gcode"_s << "no such file or directory";
    QTest::newRow("link to nothing") << u"dangling.gcode"_s << "no such file or directory";
    QTest::newRow("link loop") << u"loop.gcode"_s << "too many levels of symbolic links";
    QTest::newRow("file used as directory") << u"plain.gcode/test.gcode"_s << "not a directory";
}

void LineIoTest::openForReadingFails()
{
    QFETCH(QString, name);
    QFETCH(QString, errorText);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    // The directory gets a plain file, a link to a missing target and a link to itself, the same
    // for each row; name picks what is opened.
    QFile plain(dir.filePath("plain.gcode"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    plain.close();
    QVERIFY(QFile::link(dir.filePath("nothing-here"), dir.filePath("dangling.gcode")));
    QVERIFY(QFile::link(dir.filePath("loop.gcode"), dir.filePath("loop.gcode")));

    // The path stands in the text exactly as passed, doubled slash included.
    const std::string path = (dir.path() + "//" + name).toStdString();
    std::string failure;
    const lineio::File file = lineio::openForReading(path, failure);
    QVERIFY(!file);
    QCOMPARE(file.fd(), -1);
    QCOMPARE(QString::fromStdString(failure), QString::fromStdString("open " + path + ": ") + errorText);
    // exists() follows links, so the dangling link counts as missing unless the open created its
    // target.
    QVERIFY2(!QFileInfo::exists(dir.filePath(name)), "an open for reading creates nothing");
}

void LineIoTest::openForReadingWithoutPermission()
{
    if (::geteuid() == 0)
        QSKIP("root overrides file permissions");
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile locked(dir.filePath("locked.gcode"));
    QVERIFY(locked.open(QIODevice::WriteOnly));
    locked.close();
    // Only the owner's write bit is left, so an open for reading by that same owner is refused
    // with EACCES.
    QVERIFY(locked.setPermissions(QFileDevice::WriteOwner));

    const std::string path = locked.fileName().toStdString();
    std::string failure;
    QVERIFY(!lineio::openForReading(path, failure));
    QCOMPARE(QString::fromStdString(failure), QString::fromStdString("open " + path + ": permission denied"));
}

void LineIoTest::openForReadingIsReadOnlyAndCloseOnExec()
{
    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    QFile plain(dir.filePath("plain.gcode"));
    QVERIFY(plain.open(QIODevice::WriteOnly));
    QCOMPARE(plain.write("G28\n"), 4);
    plain.close();

    std::string failure;
    const lineio::File file = lineio::openForReading(plain.fileName().toStdString(), failure);
    QVERIFY2(file, failure.c_str());
    const int descriptorFlags = ::fcntl(file.fd(), F_GETFD);
    QVERIFY(descriptorFlags != -1);
    QVERIFY(descriptorFlags & FD_CLOEXEC);
    const int statusFlags = ::fcntl(file.fd(), F_GETFL);
    // O_RDONLY is 0 on Linux and cannot be tested as a bit; the access mode has to be masked out
    // and compared.
    QCOMPARE(statusFlags & O_ACCMODE, O_RDONLY);
    QCOMPARE(statusFlags & (O_APPEND | O_NONBLOCK), 0);
    // Still the 4 bytes written above, so the open has not truncated the file.
    QCOMPARE(QFileInfo(plain.fileName()).size(), 4);
}

void LineIoTest::fileClosesItsDescriptor()
{
    Pipe pipe = makePipe();
    // The number is noted while the pipe still owns it, to be asked about after the close.
    const int fd = pipe.readEnd.fd();

    {
        const lineio::File taken(std::move(pipe.readEnd));
        QCOMPARE(taken.fd(), fd);
        QVERIFY(!pipe.readEnd);
        QCOMPARE(pipe.readEnd.fd(), -1);
    }
    // Closed by its new owner; the emptied one has nothing left to close.
    QCOMPARE(::fcntl(fd, F_GETFD), -1);
    // EBADF says that the number refers to no open descriptor, which tells the close apart from
    // another failure of fcntl.
    QCOMPARE(errno, EBADF);
}

void LineIoTest::failureTextForEachErrorOfTheEcho_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("text");
    // False marks a row whose text must differ from the library's, not one that goes unchecked.
    QTest::addColumn<bool>("asTheCLibrarySaysIt");

    // The documented meanings of the errors an open or a read of the file can
    // meet, as the user reads them: lower case, no final period.
    QTest::newRow("ENOENT") << ENOENT << u"no such file or directory"_s << true;
    QTest::newRow("EIO") << EIO << u"input/output error"_s << true;
    QTest::newRow("ENXIO") << ENXIO << u"no such device or address"_s << true;
    QTest::newRow("ENOMEM") << ENOMEM << u"cannot allocate memory"_s << true;
    QTest::newRow("EACCES") << EACCES << u"permission denied"_s << true;
    QTest::newRow("ENODEV") << ENODEV << u"no such device"_s << true;
    QTest::newRow("EISDIR") << EISDIR << u"is a directory"_s << true;
    QTest::newRow("ENFILE") << ENFILE << u"too many open files in system"_s << true;
    QTest::newRow("EMFILE") << EMFILE << u"too many open files"_s << true;
    QTest::newRow("ELOOP") << ELOOP << u"too many levels of symbolic links"_s << true;
    // The C library now says "Stale file handle"; the user reads the older words.
    QTest::newRow("ESTALE") << ESTALE << u"stale NFS file handle"_s << false;
}

// The failure line as the user reads it, for an open and for a read; and the
// table above checked against the C library's own words.
void LineIoTest::failureTextForEachErrorOfTheEcho()
{
    QFETCH(int, number);
    QFETCH(QString, text);
    QFETCH(bool, asTheCLibrarySaysIt);

    for (const std::string operation : {"open", "read"}) {
        QCOMPARE(QString::fromStdString(lineio::failureText(operation, "./test.gcode", number)),
                 QString::fromStdString(operation) + " ./test.gcode: " + text);
    }

    // Lowering the first letter is enough for these rows: "Input/output error" becomes
    // "input/output error". The comparison must come out as the row says, so a change in the
    // library's words shows in either direction.
    QString libraryText = QString::fromUtf8(strerrordesc_np(number));
    QVERIFY(!libraryText.isEmpty());
    libraryText[0] = libraryText[0].toLower();
    QCOMPARE(libraryText == text, asTheCLibrarySaysIt);
}

void LineIoTest::errorTextBeyondTheEcho_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("text");

    QTest::newRow("EPERM") << EPERM << u"operation not permitted"_s;
    QTest::newRow("EAGAIN") << EAGAIN << u"resource temporarily unavailable"_s;
    // "RFS specific error": an acronym keeps its capitals.
    QTest::newRow("EDOTDOT") << EDOTDOT << u"RFS specific error"_s;
    // The C library describes neither this number nor the next, so the number itself is shown,
    // sign included.
    QTest::newRow("unknown number") << 9999 << u"errno 9999"_s;
    QTest::newRow("negative number") << -1 << u"errno -1"_s;
}

void LineIoTest::errorTextBeyondTheEcho()
{
    QFETCH(int, number);
    QFETCH(QString, text);

    QCOMPARE(QString::fromStdString(lineio::errorText(number)), text);
}

void LineIoTest::writeAllDeliversEverything_data()
{
    QTest::addColumn<bool>("nonBlocking");

    QTest::newRow("blocking pipe") << false;
    QTest::newRow("non-blocking pipe") << true;
}

// One line far bigger than the pipe's buffer: the writes come back short and
// the non-blocking ones with EAGAIN.
void LineIoTest::writeAllDeliversEverything()
{
    QFETCH(bool, nonBlocking);

    // 1048577 bytes with the line feed. The draining thread has to be started before writeAll(),
    // which would otherwise wait for room that nobody makes.
    const QByteArray line = pattern(1 << 20) + '\n';
    Pipe pipe = makePipe();
    // Only the writing end changes, so the draining thread's reads still block. The check stands
    // before the thread starts, because leaving the test with it unjoined would end the process.
    if (nonBlocking)
        QVERIFY(setNonBlocking(pipe.writeEnd));
    QByteArray received;
    std::thread reader = drain(std::move(pipe.readEnd), received);

    const bool written = lineio::writeAll(pipe.writeEnd.fd(), std::string_view(line.constData(), line.size()));
    // Closing the last writing end lets the draining thread finish, and after join() received is
    // complete and can be read here.
    closeNow(pipe.writeEnd);
    reader.join();

    QVERIFY(written);
    QCOMPARE(received.size(), line.size());
    QVERIFY(received == line);
}

void LineIoTest::writeAllReportsRefusal_data()
{
    QTest::addColumn<QString>("target");

    // Each target refuses in its own way: a pipe with no reader gives EPIPE, and /dev/full gives
    // ENOSPC. finishWrite() retries neither, so writeAll() returns false.
    QTest::newRow("pipe without reader") << "pipe";
    QTest::newRow("full device") << "/dev/full";
}

void LineIoTest::writeAllReportsRefusal()
{
    QFETCH(QString, target);

    // The pipe's reading end closes as soon as the pipe goes.
    const lineio::File file = target == "pipe" ? std::move(makePipe().writeEnd)
                                               : lineio::File(::open(qPrintable(target), O_WRONLY | O_CLOEXEC));
    QVERIFY(file);

    // Without this the write to the broken pipe would raise SIGPIPE and end the process before
    // writeAll() could return.
    const BrokenPipeIgnored ignored;
    QVERIFY(!lineio::writeAll(file.fd(), "G28\n"));
}

// Supplies a main() with a QCoreApplication, so the tests need no display.
QTEST_GUILESS_MAIN(LineIoTest)
#include "tst_lineio.moc"
