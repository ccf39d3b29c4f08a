/* A library that the end-to-end tests preload into Wine's loaders (Linux
 * programs, both the 32-bit and the 64-bit one) to make every read of one
 * file fail with EIO, as a device or network error would on Windows. Wine
 * refuses no read of a range that another handle has locked, so a lock
 * cannot show a failed read there; this can.
 *
 *   ACTIVATION_FAIL_READS      the file name (without folder) whose reads fail
 *   ACTIVATION_FAIL_READS_LOG  a file to which each failed read adds a line,
 *                              so that a test can tell the fault was met
 *
 * Wine's own code reads files through read, pread and pread64; each is
 * replaced here and passes every other descriptor on to the C library. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/types.h>
#include <unistd.h>

typedef ssize_t (*read_call)(int, void *, size_t);
typedef ssize_t (*pread_call)(int, void *, size_t, off_t);
typedef ssize_t (*pread64_call)(int, void *, size_t, off64_t);

static read_call real_read;
static pread_call real_pread;
static pread64_call real_pread64;
static const char *failing_name;
static const char *failure_log;

__attribute__((constructor)) static void find_the_real_calls(void) {
    real_read = (read_call)dlsym(RTLD_NEXT, "read");
    real_pread = (pread_call)dlsym(RTLD_NEXT, "pread");
    real_pread64 = (pread64_call)dlsym(RTLD_NEXT, "pread64");
    failing_name = getenv("ACTIVATION_FAIL_READS");
    failure_log = getenv("ACTIVATION_FAIL_READS_LOG");
}

/* Whether `fd` is open on the file whose reads fail; if so, notes the read
 * in the log. Keeps errno as it found it. */
static int fails(int fd) {
    char path[4096];
    const int saved = errno;
    int result = 0;
    if (failing_name != NULL && failing_name[0] != '\0') {
        char link[64];
        snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
        const ssize_t length = readlink(link, path, sizeof path - 1);
        if (length > 0) {
            path[length] = '\0';
            const char *slash = strrchr(path, '/');
            result = strcmp(slash != NULL ? slash + 1 : path, failing_name) == 0;
        }
    }
    if (result && failure_log != NULL) {
        const int log = open(failure_log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (log >= 0) {
            char line[4200];
            const int size = snprintf(line, sizeof line, "read failed: %s\n", path);
            if (size > 0) {
                const size_t length = (size_t)size < sizeof line ? (size_t)size : sizeof line - 1;
                /* A line that is not written shows as a fault not met. */
                (void)!write(log, line, length);
            }
            close(log);
        }
    }
    errno = saved;
    return result;
}

ssize_t read(int fd, void *buffer, size_t count) {
    if (fails(fd)) {
        errno = EIO;
        return -1;
    }
    return real_read(fd, buffer, count);
}

ssize_t pread(int fd, void *buffer, size_t count, off_t offset) {
    if (fails(fd)) {
        errno = EIO;
        return -1;
    }
    return real_pread(fd, buffer, count, offset);
}

ssize_t pread64(int fd, void *buffer, size_t count, off64_t offset) {
    if (fails(fd)) {
        errno = EIO;
        return -1;
    }
    return real_pread64(fd, buffer, count, offset);
}
