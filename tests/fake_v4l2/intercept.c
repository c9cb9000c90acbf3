/*
 * The C library's entry points a V4L2 client uses, defined again: on /dev/video0 and on the
 * descriptor its open handed out they go to the camera, on anything else to the C library's
 * own function, found past ours with RTLD_NEXT.
 */
#include "fake_v4l2.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/select.h>

void *real(const char *name)
{
    void *function = dlsym(RTLD_NEXT, name);
    if (!function) {
        fprintf(stderr, "fake_v4l2: no %s in the C library\n", name);
        abort();
    }
    return function;
}

/* --- open ------------------------------------------------------------------------------- */

enum open_call { OPEN, OPEN64, OPENAT, OPENAT64 };

static int next_open(enum open_call call, int dirfd, const char *path, int flags, mode_t mode)
{
    static const char *const names[] = {"open", "open64", "openat", "openat64"};
    /* One cached pointer for each enum open_call value, looked up on its first use. Both arrays
       are indexed by the enum, so names must keep its order. */
    static void *functions[4];
    if (!functions[call])
        functions[call] = real(names[call]);
    /* The at variants take dirfd first, so the untyped pointer needs a different function type
       here. The mode is passed on in both cases; it is 0 when the flags ask for none. */
    if (call == OPENAT || call == OPENAT64) {
        int (*at)(int, const char *, int, ...) = functions[call];
        return at(dirfd, path, flags, mode);
    }
    int (*plain)(const char *, int, ...) = functions[call];
    return plain(path, flags, mode);
}

/* Skips the comparison with DEVICE_PATH, so it reaches the C library whatever the path. Calling
   open instead would come back into open_any. */
int libc_open(const char *path, int flags, mode_t mode)
{
    return next_open(OPEN, AT_FDCWD, path, flags, mode);
}

/* The body of the four open calls; args holds the mode, there when the flags want one. */
static int open_any(enum open_call call, int dirfd, const char *path, int flags, va_list args)
{
    /* O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared. Testing for any
       common bit would take a plain O_DIRECTORY open for it and read an argument the caller never
       passed. */
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
    /* The match is on the exact string: another spelling of the same device, such as a relative
       path, goes to the C library. So does a null path, which strcmp could not take. */
    if (path && strcmp(path, DEVICE_PATH) == 0)
        return open_camera(flags);
    return next_open(call, dirfd, path, flags, mode);
}

int open(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = open_any(OPEN, AT_FDCWD, path, flags, args);
    va_end(args);
    return fd;
}

int open64(const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = open_any(OPEN64, AT_FDCWD, path, flags, args);
    va_end(args);
    return fd;
}

int openat(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = open_any(OPENAT, dirfd, path, flags, args);
    va_end(args);
    return fd;
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    va_list args;
    va_start(args, flags);
    int fd = open_any(OPENAT64, dirfd, path, flags, args);
    va_end(args);
    return fd;
}

/* What a fortified build calls instead of open when it cannot check the flags at compile time. */
int __open_2(const char *path, int flags) { return open(path, flags); }
int __open64_2(const char *path, int flags) { return open64(path, flags); }
int __openat_2(int dirfd, const char *path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char *path, int flags) { return openat64(dirfd, path, flags); }

/* --- ioctl, mmap, dup, close ------------------------------------------------------------ */

int ioctl(int fd, unsigned long request, ...)
{
    static int (*real_ioctl)(int, unsigned long, ...);
    va_list args;
    va_start(args, request);
    /* Read as a pointer whatever the request is, and handed on unchanged to either side. */
    void *arg = va_arg(args, void *);
    va_end(args);
    if (!our_fd(fd)) {
        if (!real_ioctl)
            real_ioctl = real("ioctl");
        return real_ioctl(fd, request, arg);
    }
    int error = camera_ioctl(fd, request, arg);
    /* camera_ioctl returns the error number itself, 0 for success; the caller expects the C
       convention of -1 with errno set. */
    if (error) {
        errno = error;
        return -1;
    }
    return 0;
}

void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    static void *(*real_mmap)(void *, size_t, int, int, int, off_t);
    /* Looked up before the descriptor is tested because both paths end in it: the camera's buffers
       are mapped by the real mmap too, from a memfd. */
    if (!real_mmap)
        real_mmap = real("mmap");
    if (!our_fd(fd))
        return real_mmap(addr, length, prot, flags, fd, offset);
    /* The camera's descriptor is an eventfd, which has no buffer memory to map, so the memfd takes
       its place. The offset is used unchanged as the position in that memfd. */
    int memfd, error = buffers_memfd(length, offset, &memfd);
    if (error) {
        errno = error;
        return MAP_FAILED;
    }
    return real_mmap(addr, length, prot, flags, memfd, offset);
}

void *mmap64(void *addr, size_t length, int prot, int flags, int fd, off64_t offset)
{
    return mmap(addr, length, prot, flags, fd, offset);
}

int libc_dup(int fd)
{
    static int (*real_dup)(int);
    if (!real_dup)
        real_dup = real("dup");
    return real_dup(fd);
}

/* A plain dup of the camera's descriptor would give a number the fake does not know, so dup_camera
   handles it; other descriptors go straight to the C library. */
int dup(int fd) { return our_fd(fd) ? dup_camera(fd) : libc_dup(fd); }

int libc_close(int fd)
{
    static int (*real_close)(int);
    if (!real_close)
        real_close = real("close");
    return real_close(fd);
}

/* close_camera runs while the number is still taken. After the real close, another thread's open
   could be given the same number. The descriptor is closed by the C library in both cases, and its
   result is returned. */
int close(int fd)
{
    if (our_fd(fd))
        close_camera(fd);
    return libc_close(fd);
}

/* --- select, poll ------------------------------------------------------------------------
 * The program's waits, passed on unchanged. The first wait on the camera that runs out its time
 * with no frame creates the file FAKECAM_WAITED names, when set: a test can then act only once
 * the program has waited a whole wait for a quiet camera, however slowly it started. */

static void note_quiet_wait(void)
{
    static int noted;
    const char *path = getenv("FAKECAM_WAITED");
    if (!path || __atomic_exchange_n(&noted, 1, __ATOMIC_ACQ_REL))
        return;
    int fd = libc_open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0)
        fprintf(stderr, "fake_v4l2: cannot create FAKECAM_WAITED %s: %s\n", path, strerror(errno));
    else
        libc_close(fd);
}

int select(int nfds, fd_set *readfds, fd_set *writefds, fd_set *exceptfds,
           struct timeval *timeout)
{
    static int (*real_select)(int, fd_set *, fd_set *, fd_set *, struct timeval *);
    if (!real_select)
        real_select = real("select");
    int camera = 0;
    for (int fd = 0; readfds && fd < nfds && fd < FD_SETSIZE && !camera; ++fd)
        camera = FD_ISSET(fd, readfds) && our_fd(fd);
    int ready = real_select(nfds, readfds, writefds, exceptfds, timeout);
    if (camera && ready == 0)
        note_quiet_wait();
    return ready;
}

int poll(struct pollfd *fds, nfds_t nfds, int timeout)
{
    static int (*real_poll)(struct pollfd *, nfds_t, int);
    if (!real_poll)
        real_poll = real("poll");
    int camera = 0;
    for (nfds_t i = 0; i < nfds && !camera; ++i)
        camera = our_fd(fds[i].fd);
    int ready = real_poll(fds, nfds, timeout);
    if (camera && ready == 0 && timeout != 0)
        note_quiet_wait();
    return ready;
}
