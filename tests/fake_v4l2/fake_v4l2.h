/*
 * A camera that exists only in user space: preloaded (LD_PRELOAD) into a program, it answers
 * the calls a V4L2 client makes on /dev/video0 as a streaming capture driver would, so the
 * unmodified camgrab records frames whose content the tests know.
 *
 * The descriptor handed out is an eventfd, counting the filled buffers that wait to be
 * dequeued: select and poll on it work unchanged. The buffers live in a memfd that the client's
 * own mmap and munmap handle. A pacing thread produces a frame every period of the current rate
 * on CLOCK_MONOTONIC; a frame that finds no queued buffer is dropped, as a driver drops it.
 *
 * The pieces, one a file:
 *   intercept.c  the C library's open, ioctl, mmap, dup and close, diverted for /dev/video0
 *   node.c       the stat family, which finds /dev/video0 a character device
 *   camera.c     the state of the one open, its settings (FAKECAM_* variables) and its log
 *   device.c     the ioctls: formats, rates, buffers and their queue
 *   pacer.c      the thread that fills a queued buffer every frame period
 *   timing.c     the rate it really delivers, late stamps, frames kept from the program
 *   formats.c    the formats it offers
 *   picture.c    what a frame shows, as YUYV, JPEG or one byte a pixel (gray or Bayer)
 *   damage.c     the broken frames a hostile or failing camera sends instead (FAKECAM_DAMAGE)
 */
#ifndef FAKE_V4L2_H
#define FAKE_V4L2_H

#include <linux/videodev2.h>
#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <sys/time.h>
#include <sys/types.h>

/* Preloaded libraries come first in every lookup: only the functions intercept.c defines for
 * the C library's callers may be seen outside, or a program's own "lock" or "draw" would be
 * ours. */
#pragma GCC visibility push(hidden)

#define DEVICE_PATH "/dev/video0"
#define MAX_BUFFERS 32
#define MAX_FPS 120
#define MAX_DUPS 4
#define MAX_FORMATS 4
#define MAX_GARBLED 16
#define MAX_DAMAGED 16

enum { WITH_CLIENT, QUEUED, FILLED };

struct buffer {
    int state;
    unsigned long ticket; /* order of queueing, then of filling: both queues are FIFOs */
    uint32_t bytesused, sequence;
    struct timeval timestamp;
};

struct camera {
    int fd; /* the eventfd; -1 while closed */
    int dups[MAX_DUPS]; /* the program's dup()s of it, -1 where none; they share its eventfd */
    int nonblocking, memfd, logfd;
    uint32_t pixelformat, width, height, fps;
    uint32_t formats[MAX_FORMATS], format_count;
    long deliver_fps, jitter_percent, max_buffers; /* timing.c */
    long withhold_at, withhold_drops, withhold_dropped;
    int withheld;
    int fixed_rate;
    int busy; /* another program streams from it */
    long stall_after, unplug_after; /* -1: never */
    long truncate_at; /* the JPEG frame of that sequence number cut short; -1: none */
    long garble_at[MAX_GARBLED]; /* the JPEG frames of these sequence numbers made undecodable */
    int garbled_frames;
    uint32_t count;
    size_t buffer_size;
    unsigned char *buffers_memory, *luma;
    struct buffer buffers[MAX_BUFFERS];
    unsigned long tickets, filled, served;
    uint32_t next_sequence;
    int streaming, unplugged, stalled, stop;
    pthread_t pacer;
};

/* camera.c */
extern struct camera cam;
/* Guards cam and the log: the program's calls and the pacing thread both take it. */
extern pthread_mutex_t lock;
extern pthread_cond_t changed; /* on CLOCK_MONOTONIC: pacer stop, a frame filled, unplugged */
int our_fd(int fd);
void log_event(const char *format, ...) __attribute__((format(printf, 1, 2)));
int open_camera(int flags); /* the descriptor, or -1 with errno */
void close_camera(int fd);  /* if fd is still the camera's; the caller closes fd itself */
int dup_camera(int fd);     /* a second descriptor of the camera, or -1 with errno */
int garbled(uint32_t sequence); /* whether that frame is one of FAKECAM_GARBLE_AT */
void log_opencv_level(void); /* OpenCV's log level in the program, if it has OpenCV */

/* device.c: camera_ioctl and buffers_memfd take the lock and return 0 or an errno. */
int camera_ioctl(int fd, unsigned long request, void *arg);
int buffers_memfd(size_t length, off_t offset, int *memfd); /* what an mmap of fd maps */
void free_buffers(void); /* the lock is held */
int pick(int state);     /* the buffer longest in that state, or -1; the lock is held */

/* pacer.c: the lock is held. */
int stream_on(void);
int stream_off(void);
void signal_readable(void);

/* timing.c: read_timing at open, 0 or -1 after saying what is wrong; the rest with the lock
 * held. */
int read_timing(void);
long frame_period_ns(void);            /* of the rate the camera really runs at */
long lateness_ns(uint32_t sequence);   /* how late that frame is stamped and ready */
int withheld(uint32_t sequence);       /* that frame, filled, is kept from the program */
int withhold_filled(uint32_t sequence); /* whether that frame, just filled, is kept */
void dropped_while_withheld(void);

/* formats.c */
struct format_info {
    const char *name;
    uint32_t pixelformat;
    const char *description;
    uint32_t flags, bytes_per_pixel; /* 0: compressed */
};
const struct format_info *format_info(uint32_t pixelformat);
int offers_format(uint32_t pixelformat);
int read_formats(const char *text); /* FAKECAM_FORMAT; 0, or -1 after saying what is wrong */

/* picture.c */
uint32_t picture(uint32_t sequence, unsigned char *out); /* the bytes it wrote */

/* damage.c: read_damage at open, 0 or -1 after saying what is wrong; damage spoils the frame of
 * that sequence number in place if it is to be damaged, and returns its bytesused. */
int read_damage(void);
uint32_t damage(uint32_t sequence, unsigned char *frame, uint32_t bytesused);

/* intercept.c: the C library's own functions, past ours; real aborts where there is none. */
void *real(const char *name);
int libc_open(const char *path, int flags, mode_t mode);
int libc_close(int fd);
int libc_dup(int fd);

#pragma GCC visibility pop

#endif
