/*
 * The one open of the camera: its state, the settings it took from the FAKECAM_* variables at
 * open (the tests' fakecam.py describes them), and the log of what it did.
 */
#include "fake_v4l2.h"

#include <dlfcn.h>

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h> /* memfd_create */
#include <time.h>
#include <unistd.h>

/* Opens and closes the one camera, with a non-blocking eventfd as the descriptor the program holds
   and a memfd behind its buffers. open_camera runs init_clock once, reads the settings, makes
   these resources and publishes the descriptor last. dup_camera adds copies, and close_camera
   hands the camera on to a copy or, when none is left, stops the stream and frees everything.
   These calls change cam under lock, while our_fd takes no lock and depends on atomic loads of the
   descriptors. */
struct camera cam = {.fd = -1, .dups = {-1, -1, -1, -1}, .memfd = -1, .logfd = -1};
pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t changed;
static pthread_once_t once = PTHREAD_ONCE_INIT;

/* Free slots hold -1, so a negative descriptor has to be turned away first or it would match one.
   The acquire loads pair with the release stores in this file, which lets a caller test a
   descriptor without holding the lock. */
int our_fd(int fd)
{
    if (fd < 0)
        return 0;
    if (fd == __atomic_load_n(&cam.fd, __ATOMIC_ACQUIRE))
        return 1;
    for (int i = 0; i < MAX_DUPS; ++i)
        if (fd == __atomic_load_n(&cam.dups[i], __ATOMIC_ACQUIRE))
            return 1;
    return 0;
}

void log_event(const char *format, ...)
{
    char line[64];
    va_list args;
    if (cam.logfd < 0)
        return;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    line[length++] = '\n';
    /* One write per line on an O_APPEND file: lines never interleave. */
    if (write(cam.logfd, line, length) != length)
        fprintf(stderr, "fake_v4l2: cannot write the log: %s\n", strerror(errno));
}

/* The monotonic clock keeps timed waits on the condition unaffected by changes to the wall clock;
   a static initializer could not select it. */
static void init_clock(void)
{
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&changed, &attributes);
    pthread_condattr_destroy(&attributes);
}

/* Unset or empty gives the absent value. Text that is not wholly a number, such as "12x", or is
   negative gives -2, kept apart from the -1 that callers pass as an absent value. */
static long count_setting(const char *name, long absent)
{
    const char *text = getenv(name);
    char *end;
    if (!text || !*text)
        return absent;
    long value = strtol(text, &end, 10);
    if (*end || value < 0) {
        fprintf(stderr, "fake_v4l2: %s must be a whole number, not '%s'\n", name, text);
        return -2;
    }
    return value;
}

/* FAKECAM_GARBLE_AT: the sequence numbers of the frames to spoil, parted by commas; 0, or -1
 * after saying what is wrong. */
static int read_garbled(void)
{
    const char *text = getenv("FAKECAM_GARBLE_AT");
    cam.garbled_frames = 0;
    while (text && *text) {
        char *end;
        long number = strtol(text, &end, 10);
        if (end == text || number < 0 || (*end && *end != ',') ||
            cam.garbled_frames == MAX_GARBLED) {
            fprintf(stderr, "fake_v4l2: FAKECAM_GARBLE_AT must be up to %d whole numbers parted "
                    "by commas, not '%s'\n", MAX_GARBLED, getenv("FAKECAM_GARBLE_AT"));
            return -1;
        }
        cam.garble_at[cam.garbled_frames++] = number;
        text = *end ? end + 1 : end;
    }
    return 0;
}

int garbled(uint32_t sequence)
{
    for (int i = 0; i < cam.garbled_frames; ++i)
        if (cam.garble_at[i] == (long)sequence)
            return 1;
    return 0;
}

/* The camera streams only after the program has opened it: what OpenCV will print of its own
 * errors from then on is set by now. Logged as "opencv_log_level N", OpenCV's number (0 silent,
 * 2 errors, 3 warnings...); nothing in a program without OpenCV. */
void log_opencv_level(void)
{
    /* cv::utils::logging::getLogLevel() */
    int (*get_level)(void) =
        (int (*)(void))dlsym(RTLD_DEFAULT, "_ZN2cv5utils7logging11getLogLevelEv");
    if (get_level)
        log_event("opencv_log_level %d", get_level());
}

/* The settings of this open; 0, or an errno after saying what is wrong. */
static int read_settings(void)
{
    const char *size = getenv("FAKECAM_SIZE");
    if (read_formats(getenv("FAKECAM_FORMAT")) || read_timing())
        return EINVAL;
    if (!size || !strcmp(size, "640x480"))
        cam.width = 640, cam.height = 480;
    else if (!strcmp(size, "1280x720"))
        cam.width = 1280, cam.height = 720;
    else {
        fprintf(stderr, "fake_v4l2: FAKECAM_SIZE must be 640x480 or 1280x720, not '%s'\n", size);
        return EINVAL;
    }
    long fps = count_setting("FAKECAM_FPS", 30), fixed = count_setting("FAKECAM_FIXED_RATE", 0),
         busy = count_setting("FAKECAM_BUSY", 0);
    cam.stall_after = count_setting("FAKECAM_STALL_AFTER", -1);
    cam.unplug_after = count_setting("FAKECAM_UNPLUG_AFTER", -1);
    cam.truncate_at = count_setting("FAKECAM_TRUNCATE_AT", -1);
    if (read_garbled() != 0 || read_damage() != 0)
        return EINVAL;
    if (fps < 1 || fps > MAX_FPS || fixed < 0 || fixed > 1 || busy < 0 || busy > 1 ||
        cam.stall_after < -1 || cam.unplug_after < -1 || cam.truncate_at < -1) {
        fprintf(stderr, "fake_v4l2: FAKECAM_FPS must be 1 to %d, FAKECAM_FIXED_RATE and "
                "FAKECAM_BUSY 0 or 1\n", MAX_FPS);
        return EINVAL;
    }
    cam.fps = fps;
    cam.fixed_rate = fixed;
    cam.busy = busy;
    return 0;
}

/* Frees what an open set up; the lock is held and the stream is off. */
static void release_camera(void)
{
    free_buffers();
    free(cam.luma);
    cam.luma = NULL;
    if (cam.memfd >= 0)
        libc_close(cam.memfd);
    if (cam.logfd >= 0)
        libc_close(cam.logfd);
    /* With -1 here and NULL in luma, this can run after a half-finished open and again later
       without closing or freeing anything twice. */
    cam.memfd = cam.logfd = -1;
}

int open_camera(int flags)
{
    pthread_once(&once, init_clock);
    pthread_mutex_lock(&lock);
    /* One open at a time: a second gets EBUSY before any setting of the running camera is
       overwritten. */
    int fd = -1, error = cam.fd >= 0 ? EBUSY : read_settings();
    if (error) {
        pthread_mutex_unlock(&lock);
        errno = error;
        return -1;
    }
    const char *log = getenv("FAKECAM_LOG");
    if (log && *log) {
        cam.logfd = libc_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (cam.logfd < 0) {
            int why = errno;
            fprintf(stderr, "fake_v4l2: cannot open FAKECAM_LOG %s: %s\n", log, strerror(why));
            errno = why;
        }
    }
    cam.luma = malloc((size_t)cam.width * cam.height);
    cam.memfd = memfd_create("fake_v4l2 buffers", MFD_CLOEXEC);
    /* As a semaphore, the eventfd gives up one count per read and stays readable while any are
       left, so select and poll work on it. It must not block, because dequeue reads it with the
       lock held. */
    if ((log && *log && cam.logfd < 0) || cam.memfd < 0 ||
        (fd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | (flags & O_CLOEXEC ? EFD_CLOEXEC : 0))) < 0)
        error = errno;
    else if (!cam.luma)
        error = ENOMEM;
    if (error) {
        release_camera();
        pthread_mutex_unlock(&lock);
        errno = error;
        return -1;
    }
    cam.nonblocking = (flags & O_NONBLOCK) != 0;
    cam.tickets = cam.filled = cam.served = cam.next_sequence = 0;
    cam.streaming = cam.unplugged = cam.stalled = cam.stop = 0;
    /* Stored last, with release order, so that a thread which finds the descriptor through our_fd
       also sees the state set up above. */
    __atomic_store_n(&cam.fd, fd, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&lock);
    return fd;
}

/* GStreamer's v4l2src streams on a dup() of the descriptor it opened. */
int dup_camera(int fd)
{
    pthread_mutex_lock(&lock);
    /* EMFILE stands unless a free slot is found; then the errno of libc_dup replaces it, saved
       before later calls can change it. */
    int copy = -1, error = EMFILE;
    for (int i = 0; i < MAX_DUPS && our_fd(fd); ++i)
        if (cam.dups[i] < 0) {
            copy = libc_dup(fd);
            error = errno;
            if (copy >= 0)
                __atomic_store_n(&cam.dups[i], copy, __ATOMIC_RELEASE);
            break;
        }
    pthread_mutex_unlock(&lock);
    if (copy < 0)
        errno = error;
    return copy;
}

/* The camera closes with the last of its descriptors. */
void close_camera(int fd)
{
    pthread_mutex_lock(&lock);
    for (int i = 0; i < MAX_DUPS; ++i)
        if (cam.dups[i] == fd) {
            __atomic_store_n(&cam.dups[i], -1, __ATOMIC_RELEASE);
            pthread_mutex_unlock(&lock);
            return;
        }
    if (our_fd(fd)) {
        /* When the main descriptor goes first, a copy takes its place, since dequeue reads through
           cam.fd. With 5 opened and 7 its copy, closing 5 makes 7 the main one and frees its slot;
           closing 7 then finds no heir and ends the camera. */
        int heir = -1;
        for (int i = 0; i < MAX_DUPS && heir < 0; ++i)
            if (cam.dups[i] >= 0) {
                heir = cam.dups[i];
                __atomic_store_n(&cam.dups[i], -1, __ATOMIC_RELEASE);
            }
        if (heir < 0) {
            stream_off();
            release_camera();
        }
        __atomic_store_n(&cam.fd, heir, __ATOMIC_RELEASE);
    }
    pthread_mutex_unlock(&lock);
}
