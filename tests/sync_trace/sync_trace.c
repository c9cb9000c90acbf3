/* Preloaded into a recorder, logs every change and every sync of one file, so that a test can
 * build what a power cut at any moment leaves on the disk (replay.py).
 *
 * SYNC_TRACE_FILE names the file (an absolute path); it is told apart by its device and inode,
 * looked up again while it does not exist yet, so any descriptor on it counts, however it was
 * opened. SYNC_TRACE_LOG is the log, one record a line, each stamped with CLOCK_MONOTONIC ns:
 *   W <ns> <offset> <length>   followed by the length bytes written there
 *   T <ns> <length>            the file cut to (or grown to) length
 *   B <ns> <call>              a sync of the file began (fsync, fdatasync)
 *   E <ns> <call> <result>     it ended, 0 or the errno
 *   R <ns> <flags>             sync_file_range, which puts no metadata on the disk: logged apart
 * A write's record comes after the call returned, so a write logged before a sync's B was in
 * the page cache before the sync began. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

static pthread_mutex_t logLock = PTHREAD_MUTEX_INITIALIZER;
static int logFd = -1;
static const char* tracedPath;
static dev_t tracedDevice;
static ino_t tracedInode;
static int tracedKnown;

static ssize_t (*realWrite)(int, const void*, size_t);
static ssize_t (*realPwrite)(int, const void*, size_t, off_t);
static ssize_t (*realWritev)(int, const struct iovec*, int);
static ssize_t (*realPwritev)(int, const struct iovec*, int, off_t);
static ssize_t (*realPwritev2)(int, const struct iovec*, int, off_t, int);
static int (*realFtruncate)(int, off_t);
static int (*realFallocate)(int, int, off_t, off_t);
static int (*realFsync)(int);
static int (*realFdatasync)(int);
static int (*realSyncFileRange)(int, off_t, off_t, unsigned int);

static void* next(const char* name)
{
    void* found = dlsym(RTLD_NEXT, name);
    if (found == NULL) {
        fprintf(stderr, "sync_trace: no %s to pass calls on to\n", name);
        abort();
    }
    return found;
}

__attribute__((constructor)) static void start(void)
{
    realWrite = next("write");
    realPwrite = next("pwrite");
    realWritev = next("writev");
    realPwritev = next("pwritev");
    realPwritev2 = next("pwritev2");
    realFtruncate = next("ftruncate");
    realFallocate = next("fallocate");
    realFsync = next("fsync");
    realFdatasync = next("fdatasync");
    realSyncFileRange = next("sync_file_range");
    tracedPath = getenv("SYNC_TRACE_FILE");
    const char* log = getenv("SYNC_TRACE_LOG");
    if (tracedPath != NULL && log != NULL)
        logFd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

static long long nowNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

/* Whether fd is on the traced file. Called with logLock held. */
static int traced(int fd)
{
    if (logFd < 0 || fd < 0)
        return 0;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode))
        return 0;
    if (!tracedKnown || status.st_ino != tracedInode || status.st_dev != tracedDevice) {
        struct stat file;
        if (stat(tracedPath, &file) != 0)
            return 0;
        tracedDevice = file.st_dev;
        tracedInode = file.st_ino;
        tracedKnown = 1;
    }
    return status.st_ino == tracedInode && status.st_dev == tracedDevice;
}

static void logAll(const void* bytes, size_t count)
{
    const char* at = bytes;
    while (count > 0) {
        ssize_t done = realWrite(logFd, at, count);
        if (done <= 0) {
            if (done < 0 && errno == EINTR)
                continue;
            return;
        }
        at += done;
        count -= (size_t)done;
    }
}

static void logLine(const char* format, ...)
{
    char line[160];
    va_list arguments;
    va_start(arguments, format);
    int length = vsnprintf(line, sizeof line, format, arguments);
    va_end(arguments);
    if (length > 0)
        logAll(line, (size_t)length);
}

/* The written bytes: count of them from iov, as the call stored them. */
static void logWrite(off_t offset, const struct iovec* iov, int iovcnt, size_t count)
{
    logLine("W %lld %lld %zu\n", nowNs(), (long long)offset, count);
    for (int i = 0; i < iovcnt && count > 0; ++i) {
        size_t part = iov[i].iov_len < count ? iov[i].iov_len : count;
        logAll(iov[i].iov_base, part);
        count -= part;
    }
}

/* Where a write at the current position lands, known before it moves the position. */
static off_t positionFor(int fd)
{
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1 && (flags & O_APPEND))
        return lseek(fd, 0, SEEK_END);
    return lseek(fd, 0, SEEK_CUR);
}

static ssize_t tracedWrites(int fd, const struct iovec* iov, int iovcnt, off_t offset,
                            ssize_t (*call)(int, const struct iovec*, int, off_t, int), int flags)
{
    pthread_mutex_lock(&logLock);
    const int watched = traced(fd);
    if (!watched)
        pthread_mutex_unlock(&logLock);
    const off_t at = offset < 0 ? (watched ? positionFor(fd) : 0) : offset;
    const ssize_t done = call(fd, iov, iovcnt, offset, flags);
    const int saved = errno;
    if (watched) {
        if (done > 0)
            logWrite(at, iov, iovcnt, (size_t)done);
        pthread_mutex_unlock(&logLock);
    }
    errno = saved;
    return done;
}

static ssize_t callWritev(int fd, const struct iovec* iov, int iovcnt, off_t offset, int flags)
{
    if (flags != 0)
        return realPwritev2(fd, iov, iovcnt, offset, flags);
    return offset < 0 ? realWritev(fd, iov, iovcnt) : realPwritev(fd, iov, iovcnt, offset);
}

ssize_t write(int fd, const void* bytes, size_t count)
{
    struct iovec one = {(void*)bytes, count};
    return tracedWrites(fd, &one, 1, -1, callWritev, 0);
}
ssize_t pwrite(int fd, const void* bytes, size_t count, off_t offset)
{
    struct iovec one = {(void*)bytes, count};
    return tracedWrites(fd, &one, 1, offset, callWritev, 0);
}
ssize_t pwrite64(int fd, const void* bytes, size_t count, off_t offset)
    __attribute__((alias("pwrite")));
ssize_t writev(int fd, const struct iovec* iov, int iovcnt)
{
    return tracedWrites(fd, iov, iovcnt, -1, callWritev, 0);
}
ssize_t pwritev(int fd, const struct iovec* iov, int iovcnt, off_t offset)
{
    return tracedWrites(fd, iov, iovcnt, offset, callWritev, 0);
}
ssize_t pwritev64(int fd, const struct iovec* iov, int iovcnt, off_t offset)
    __attribute__((alias("pwritev")));
ssize_t pwritev2(int fd, const struct iovec* iov, int iovcnt, off_t offset, int flags)
{
    return tracedWrites(fd, iov, iovcnt, offset, callWritev, flags);
}

static int sizeChange(int fd, off_t length, int result)
{
    const int saved = errno;
    pthread_mutex_lock(&logLock);
    if (result == 0 && traced(fd))
        logLine("T %lld %lld\n", nowNs(), (long long)length);
    pthread_mutex_unlock(&logLock);
    errno = saved;
    return result;
}

int ftruncate(int fd, off_t length) { return sizeChange(fd, length, realFtruncate(fd, length)); }
int ftruncate64(int fd, off_t length) __attribute__((alias("ftruncate")));

int fallocate(int fd, int mode, off_t offset, off_t length)
{
    const int result = realFallocate(fd, mode, offset, length);
    struct stat status;
    if (result == 0 && !(mode & FALLOC_FL_KEEP_SIZE) && fstat(fd, &status) == 0)
        return sizeChange(fd, status.st_size, result);
    return result;
}

/* A sync: B before, E after, both under the lock only for the logging, so other threads write on
 * meanwhile as they would. */
static int tracedSync(int fd, const char* name, int (*call)(int))
{
    pthread_mutex_lock(&logLock);
    const int watched = traced(fd);
    if (watched)
        logLine("B %lld %s\n", nowNs(), name);
    pthread_mutex_unlock(&logLock);
    const int result = call(fd);
    const int saved = errno;
    if (watched) {
        pthread_mutex_lock(&logLock);
        logLine("E %lld %s %d\n", nowNs(), name, result == 0 ? 0 : saved);
        pthread_mutex_unlock(&logLock);
    }
    errno = saved;
    return result;
}

int fsync(int fd) { return tracedSync(fd, "fsync", realFsync); }
int fdatasync(int fd) { return tracedSync(fd, "fdatasync", realFdatasync); }
int sync_file_range(int fd, off_t offset, off_t count, unsigned int flags)
{
    const int result = realSyncFileRange(fd, offset, count, flags);
    const int saved = errno;
    pthread_mutex_lock(&logLock);
    if (traced(fd))
        logLine("R %lld %u\n", nowNs(), flags);
    pthread_mutex_unlock(&logLock);
    errno = saved;
    return result;
}
