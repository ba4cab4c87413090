// The floor for the program's echo: the same design with nothing around it.
// Reads FILE in 4096-byte blocks and writes each complete line with one write
// straight from the block; only a line that spans blocks is gathered first.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

enum { BLOCK_SIZE = 4096 };

static void write_all(const char *bytes, size_t count)
{
    while (count > 0) {
        const ssize_t written = write(STDOUT_FILENO, bytes, count);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        bytes += written;
        count -= (size_t)written;
    }
}

struct gathered {
    char *bytes;
    size_t length;
    size_t capacity;
};

static void gather(struct gathered *line, const char *bytes, size_t count)
{
    if (count == 0)
        return;
    if (line->length + count > line->capacity) {
        line->capacity = 2 * (line->length + count);
        char *grown = realloc(line->bytes, line->capacity);
        if (!grown) {
            perror("echo-floor");
            exit(1);
        }
        line->bytes = grown;
    }
    memcpy(line->bytes + line->length, bytes, count);
    line->length += count;
}

int main(int argc, char **argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: %s FILE\n", argv[0]);
        return 2;
    }
    const int fd = open(argv[1], O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(argv[1]);
        return 1;
    }
    static char block[BLOCK_SIZE];
    struct gathered line = {NULL, 0, 0};
    for (;;) {
        const ssize_t count = read(fd, block, BLOCK_SIZE);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            perror(argv[1]);
            free(line.bytes);
            return 1;
        }
        if (count == 0)
            break;
        const char *start = block;
        const char *const end = block + count;
        const char *line_feed = NULL;
        while ((line_feed = memchr(start, '\n', (size_t)(end - start)))) {
            const size_t length = (size_t)(line_feed + 1 - start);
            if (line.length > 0) {
                gather(&line, start, length);
                write_all(line.bytes, line.length);
                line.length = 0;
            } else {
                write_all(start, length);
            }
            start = line_feed + 1;
        }
        gather(&line, start, (size_t)(end - start));
    }
    free(line.bytes);
    return 0;
}
