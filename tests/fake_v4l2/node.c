/*
 * The device node: the C library's stat family answers for /dev/video0 as for a V4L2 camera's
 * character device (major 81, minor 0), so a program that checks the path before it opens it
 * (GStreamer's v4l2src stat()s it and wants a character device) finds the camera as on a real
 * machine. Any other path goes to the C library's own function.
 *
 * Since glibc 2.33 programs call stat, stat64, fstatat, fstatat64 and statx themselves, which
 * is what Debian's libraries are built against; the older __xstat entry points are called only
 * by programs built before that, and are left alone.
 */
#include "fake_v4l2.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <time.h>

#define NODE_MAJOR 81
#define NODE_MINOR 0
#define NODE_MODE (S_IFCHR | 0660)

static int is_node(const char *path) { return path && strcmp(path, DEVICE_PATH) == 0; }

/* struct stat and struct stat64 differ on 32-bit systems: the same fields, filled by name. */
#define FILL_NODE(st)                                                                          \
    do {                                                                                       \
        struct timespec now;                                                                   \
        clock_gettime(CLOCK_REALTIME, &now);                                                   \
        memset((st), 0, sizeof *(st));                                                         \
        (st)->st_dev = makedev(0, 5); /* devtmpfs */                                           \
        (st)->st_ino = 1000 + NODE_MINOR;                                                      \
        (st)->st_mode = NODE_MODE;                                                             \
        (st)->st_nlink = 1;                                                                    \
        (st)->st_rdev = makedev(NODE_MAJOR, NODE_MINOR);                                       \
        (st)->st_blksize = 4096;                                                               \
        (st)->st_atim = (st)->st_mtim = (st)->st_ctim = now;                                   \
    } while (0)

int stat(const char *path, struct stat *st)
{
    static int (*real_stat)(const char *, struct stat *);
    if (is_node(path)) {
        FILL_NODE(st);
        return 0;
    }
    if (!real_stat)
        real_stat = real("stat");
    return real_stat(path, st);
}

int stat64(const char *path, struct stat64 *st)
{
    static int (*real_stat64)(const char *, struct stat64 *);
    if (is_node(path)) {
        FILL_NODE(st);
        return 0;
    }
    if (!real_stat64)
        real_stat64 = real("stat64");
    return real_stat64(path, st);
}

/* /dev/video0 is absolute, so the directory does not matter; it is no symbolic link either. */
int fstatat(int dirfd, const char *path, struct stat *st, int flags)
{
    static int (*real_fstatat)(int, const char *, struct stat *, int);
    if (is_node(path)) {
        FILL_NODE(st);
        return 0;
    }
    if (!real_fstatat)
        real_fstatat = real("fstatat");
    return real_fstatat(dirfd, path, st, flags);
}

int fstatat64(int dirfd, const char *path, struct stat64 *st, int flags)
{
    static int (*real_fstatat64)(int, const char *, struct stat64 *, int);
    if (is_node(path)) {
        FILL_NODE(st);
        return 0;
    }
    if (!real_fstatat64)
        real_fstatat64 = real("fstatat64");
    return real_fstatat64(dirfd, path, st, flags);
}

int statx(int dirfd, const char *path, int flags, unsigned int mask, struct statx *stx)
{
    static int (*real_statx)(int, const char *, int, unsigned int, struct statx *);
    if (is_node(path)) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        const struct statx_timestamp stamp = {.tv_sec = now.tv_sec, .tv_nsec = now.tv_nsec};
        memset(stx, 0, sizeof *stx);
        stx->stx_mask = STATX_BASIC_STATS;
        stx->stx_blksize = 4096;
        stx->stx_nlink = 1;
        stx->stx_mode = NODE_MODE;
        stx->stx_ino = 1000 + NODE_MINOR;
        stx->stx_atime = stx->stx_ctime = stx->stx_mtime = stamp;
        stx->stx_rdev_major = NODE_MAJOR;
        stx->stx_rdev_minor = NODE_MINOR;
        stx->stx_dev_major = 0;
        stx->stx_dev_minor = 5;
        return 0;
    }
    if (!real_statx)
        real_statx = real("statx");
    return real_statx(dirfd, path, flags, mask, stx);
}
