// A file past 2 GiB, read through to its last line, which starts past the
// 2 GiB mark. A 32-bit build without 64-bit file offsets fails here: open
// gives EOVERFLOW on a 32-bit kernel and on an amd64 one, and qemu-user, whose
// host process is 64-bit, hides that at open but not at fstat or lseek.
//
// The file is sparse: line feeds every 32 MiB with holes of NUL bytes between
// them, so that it takes no room on disk and no line outgrows a 32-bit address
// space. Exit status 77 (a skip) when the file system has no room for it.
#include "lineio.h"

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long long lineSpacing = 32LL << 20;
constexpr long long pastTwoGiB = (2LL << 30) + lineSpacing;
constexpr std::string_view firstLine = "G28\n";
constexpr std::string_view lastLine = "G1 X10 Y20 ; past 2 GiB\n";

// Thrown, so that the temporary folder is removed on the way out.
struct Outcome {
    int status;
    std::string text;
};

[[noreturn]] void fail(const std::string &what)
{
    throw Outcome{1, what};
}

[[noreturn]] void skip(const std::string &why)
{
    throw Outcome{77, "skipped: " + why};
}

// Written with the 64-bit calls by name, whatever this build's file offsets,
// so that what fails in a build without 64-bit offsets is lineio's reading.
bool writeAt(int fd, std::string_view bytes, long long offset)
{
    return ::pwrite64(fd, bytes.data(), bytes.size(), static_cast<off64_t>(offset)) ==
           static_cast<ssize_t>(bytes.size());
}

// The file's lines: firstLine, NULs up to each line feed at every multiple of
// lineSpacing (minus one) up to pastTwoGiB, then lastLine at pastTwoGiB.
void writeSparseFile(const std::string &path)
{
    const int fd = ::open64(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(lineio::failureText("open", path, errno));
    bool written = writeAt(fd, firstLine, 0);
    for (long long end = lineSpacing; written && end <= pastTwoGiB; end += lineSpacing)
        written = writeAt(fd, "\n", end - 1);
    written = written && writeAt(fd, lastLine, pastTwoGiB);
    const int errorNumber = errno;
    ::close(fd);
    if (!written && (errorNumber == ENOSPC || errorNumber == EDQUOT))
        skip("no room for a sparse file of " + std::to_string(pastTwoGiB + lastLine.size()) + " bytes in " + path +
             ": " + lineio::errorText(errorNumber));
    if (!written)
        fail(lineio::failureText("write", path, errorNumber));
}

void readThrough(const std::string &path)
{
    std::string failure;
    const lineio::File file = lineio::openForReading(path, failure);
    if (!file)
        fail(failure);
    struct stat status {};
    if (::fstat(file.fd(), &status) != 0)
        fail(lineio::failureText("fstat", path, errno));
    const long long size = pastTwoGiB + static_cast<long long>(lastLine.size());
    if (status.st_size != size)
        fail("fstat gives " + std::to_string(status.st_size) + " bytes, not " + std::to_string(size));

    lineio::LineReader reader(file, path);
    long long lines = 0;
    long long bytes = 0;
    std::string last;
    while (const auto line = reader.nextLine()) {
        if (lines == 0 && *line != firstLine)
            fail("the first line is not " + std::string(firstLine));
        ++lines;
        bytes += static_cast<long long>(line->size());
        last = *line;
    }
    if (reader.failure() != "EOF")
        fail("after " + std::to_string(lines) + " lines, " + std::to_string(bytes) + " bytes: " + reader.failure());
    // The first line, one for each line feed every lineSpacing, the last.
    const long long expectedLines = 1 + pastTwoGiB / lineSpacing + 1;
    if (lines != expectedLines || bytes != size || last != lastLine)
        fail(std::to_string(lines) + " lines of " + std::to_string(bytes) + " bytes ending in \"" + last + "\", not " +
             std::to_string(expectedLines) + " of " + std::to_string(size) + " ending in \"" + std::string(lastLine) +
             "\"");
}

} // namespace

int main()
{
    std::error_code error;
    std::string folder = (std::filesystem::temp_directory_path(error) / "lineio-large.XXXXXX").string();
    if (error || !::mkdtemp(folder.data())) {
        std::fprintf(stderr, "tst_lineio_large_file: cannot make a temporary folder %s\n", folder.c_str());
        return 1;
    }
    const std::string path = folder + "/big.gcode";
    Outcome outcome{0, "read " + std::to_string(pastTwoGiB + static_cast<long long>(lastLine.size())) +
                           " bytes through the 2 GiB mark"};
    try {
        writeSparseFile(path);
        readThrough(path);
    } catch (const Outcome &thrown) {
        outcome = thrown;
    }
    std::filesystem::remove_all(folder, error);
    std::fprintf(outcome.status ? stderr : stdout, "tst_lineio_large_file: %s\n", outcome.text.c_str());
    return outcome.status;
}
