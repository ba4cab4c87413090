// The floor for the program's echo: the same design with nothing around it.
// Reads FILE in 4096-byte blocks and writes each complete line with one write
// straight from the block; only a line that spans blocks is gathered first.
// With --idle-thread it first starts one thread that only waits, as the
// program's event task does: the threads of a process share its descriptor
// table, and the C library's write then makes itself a cancellation point.
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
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

static pthread_mutex_t idle_mutex = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t idle_wake = PTHREAD_COND_INITIALIZER;

// Waits for a wake-up that never comes; the process's end takes it.
static void *wait_forever(void *unused)
{
    (void)unused;
    pthread_mutex_lock(&idle_mutex);
    for (;;)
        pthread_cond_wait(&idle_wake, &idle_mutex);
    return NULL;
}

int main(int argc, char **argv)
{
    const int idle_thread = argc == 3 && strcmp(argv[1], "--idle-thread") == 0;
    if (argc != 2 && !idle_thread) {
        fprintf(stderr, "usage: %s [--idle-thread] FILE\n", argv[0]);
        return 2;
    }
    const char *const path = argv[argc - 1];
    if (idle_thread) {
        pthread_t thread = 0;
        const int error = pthread_create(&thread, NULL, wait_forever, NULL);
        if (error != 0) {
            fprintf(stderr, "echo-floor: pthread_create: %s\n", strerror(error));
            return 1;
        }
    }
    const int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        perror(path);
        return 1;
    }
    static char block[BLOCK_SIZE];
    struct gathered line = {NULL, 0, 0};
    for (;;) {
        const ssize_t count = read(fd, block, BLOCK_SIZE);
        if (count < 0 && errno == EINTR)
            continue;
        if (count < 0) {
            perror(path);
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
