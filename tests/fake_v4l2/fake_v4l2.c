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
 * Each frame is mid-gray, with a black square near its top left corner (where a screenshot
 * finds the picture), its sequence number in two rows of 16 blocks (bit 0 on the left; the
 * lower row is the complement, so a reader tells a bit from noise) and a band of one-pixel
 * stripes. Every edge lies on an 8x8 grid, so the MJPG frames, coded as one mean per block,
 * carry the same picture (the stripes become their mean).
 *
 * Settings come from FAKECAM_* variables, read at open; the tests' fakecam.py describes them.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <time.h>
#include <unistd.h>

#define DEVICE_PATH "/dev/video0"
/* Most buffers a client gets: request_buffers cuts a larger wish down to this, and the array in
   cam has exactly this many slots. */
#define MAX_BUFFERS 8
#define MAX_FPS 120

/* A buffer goes round in this order: VIDIOC_QBUF makes it QUEUED, produce_frame FILLED and dequeue
   WITH_CLIENT again, while stream_off hands all of them back at once. WITH_CLIENT must stay zero,
   since request_buffers sets up new buffers with a memset. */
enum { WITH_CLIENT, QUEUED, FILLED };

struct buffer {
    int state;
    unsigned long ticket; /* order of queueing, then of filling: both queues are FIFOs */
    /* Set by produce_frame and kept after the dequeue, until the next frame overwrites them. */
    uint32_t bytesused, sequence;
    struct timeval timestamp;
};

static struct {
    int fd; /* the eventfd; -1 while closed */
    int nonblocking, memfd, logfd;
    uint32_t pixelformat, width, height, fps;
    /* The camera refuses to change its rate: VIDIOC_S_PARM still succeeds but answers with the old
       one. */
    int fixed_rate;
    long stall_after, unplug_after; /* -1: never */
    uint32_t count;
    size_t buffer_size;
    /* buffers_memory is our own mapping of the memfd, all buffers end to end; luma is the picture
       in the making, one gray byte per pixel, redrawn for each frame and then encoded into a
       buffer. */
    unsigned char *buffers_memory, *luma;
    struct buffer buffers[MAX_BUFFERS];
    /* All three start at zero with each open and run on through STREAMOFF and STREAMON. filled is
       compared with stall_after and served with unplug_after; a dropped frame counts in neither. */
    unsigned long tickets, filled, served;
    uint32_t next_sequence;
    /* stop is set only while stream_off waits for the pacer to end; streaming means that there is
       a pacer to join. */
    int streaming, unplugged, stalled, stop;
    pthread_t pacer;
} cam = {.fd = -1, .memfd = -1, .logfd = -1};

/* Guards cam apart from the lock-free look at cam.fd in our_fd. handle and what it calls run with
   it held, and so does the pacer except while it waits. */
static pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t changed; /* on CLOCK_MONOTONIC: pacer stop, a frame filled, unplugged */
static pthread_once_t once = PTHREAD_ONCE_INIT;

/* The next definition of name after this library in lookup order, which is the C library's; a
   plain call from here would reach our own wrapper. There is no way to go on without it, hence the
   abort. */
static void *real(const char *name)
{
    void *function = dlsym(RTLD_NEXT, name);
    if (!function) {
        fprintf(stderr, "fake_v4l2: no %s in the C library\n", name);
        abort();
    }
    return function;
}

/* Asked for every descriptor the program uses, so it takes no lock. The test for fd >= 0 matters
   while the camera is closed: cam.fd is then -1, and a program's call with -1 would otherwise
   match it. */
static int our_fd(int fd) { return fd >= 0 && fd == __atomic_load_n(&cam.fd, __ATOMIC_ACQUIRE); }

/* Called with the lock held; does nothing when no log was asked for. The text must stay within 62
   characters, so that the newline put over its terminator still fits in line. */
static void log_event(const char *format, ...)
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

/* --- Pictures --------------------------------------------------------------------------- */

static void fill(uint32_t x, uint32_t y, uint32_t w, uint32_t h, unsigned char value)
{
    /* The rectangle is in pixels and must lie inside the picture, as nothing is clipped here. */
    for (uint32_t row = y; row < y + h; ++row)
        memset(cam.luma + row * cam.width + x, value, w);
}

/* The layout is in units of a 40x30 grid: 16x16 pixels at 640x480, 32x24 at 1280x720, 8x8
 * after scaling to 320x240. The tests' fakecam.py draws the same. */
static void draw(uint32_t sequence)
{
    /* At 640x480 both units are 16; at 1280x720 ux is 32 and uy 24. All are multiples of 8, which
       keeps the edges on the grid of JPEG blocks. */
    const uint32_t ux = cam.width / 40, uy = cam.height / 30;
    fill(0, 0, cam.width, cam.height, 128);
    fill(ux, uy, 2 * ux, 2 * uy, 16);
    /* Bit 0 starts 4 units from the left and bit 15 ends at unit 36. For sequence 5 the upper row
       is white at bits 0 and 2 and black elsewhere, and the lower row is the reverse. */
    for (int bit = 0; bit < 16; ++bit) {
        int one = sequence >> bit & 1;
        fill((4 + 2 * bit) * ux, 10 * uy, 2 * ux, 4 * uy, one ? 235 : 16);
        fill((4 + 2 * bit) * ux, 16 * uy, 2 * ux, 4 * uy, one ? 16 : 235);
    }
    /* Odd columns white here, even columns black in the next loop: an 8x8 block then holds 32
       pixels of each, and its mean is 125.5. */
    for (uint32_t x = 4 * ux; x < 36 * ux; x += 2)
        fill(x + 1, 23 * uy, 1, 3 * uy, 235);
    for (uint32_t x = 4 * ux; x < 36 * ux; x += 2)
        fill(x, 23 * uy, 1, 3 * uy, 16);
}

/* Spreads luma over the even bytes and returns the bytes written, two a pixel, which is exactly
   sizeimage(). */
static uint32_t to_yuyv(unsigned char *out)
{
    const size_t pixels = (size_t)cam.width * cam.height;
    for (size_t i = 0; i < pixels; ++i) {
        out[2 * i] = cam.luma[i];
        out[2 * i + 1] = 128; /* U and V in turn: no colour */
    }
    return pixels * 2;
}

/* A baseline JPEG, one gray component, each 8x8 block coded by its mean alone (DC, then end of
 * block): exact for pictures made of blocks of one value. Huffman tables: the luminance DC
 * table of ITU T.81 Annex K.3, and an AC table holding only end of block. */
static const unsigned char DC_BITS[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
/* One code of one bit. Canonical coding makes it 0, so to_jpeg can write end of block as a single
   0 bit. */
static const unsigned char AC_BITS[16] = {1};

/* Writes the entropy-coded data from the most significant bit on. The low npending bits of pending
   are not yet written; the bits above them are leftovers that have already gone out. */
struct bits {
    unsigned char *out;
    uint32_t used;
    uint32_t pending, npending;
};

static void put_bits(struct bits *b, uint32_t value, int count)
{
    /* The mask lets a caller pass a negative number and have only its low bits written. At most 7
       bits are left from the call before and count is at most 11 here, so the bits in use fit
       easily in 32. */
    b->pending = b->pending << count | (value & ((1u << count) - 1));
    b->npending += count;
    while (b->npending >= 8) {
        unsigned char byte = b->pending >> (b->npending - 8);
        b->out[b->used++] = byte;
        if (byte == 0xFF)
            b->out[b->used++] = 0; /* stuffed, so no marker shows up in the data */
        b->npending -= 8;
    }
}

/* Returns the length of the JPEG. It always fits in the buffer: a block takes at most 9 + 11 + 1 =
   21 bits, 42 if every byte had to be stuffed, while sizeimage() gives each block 128 bytes, and
   the headers take under 200 bytes in all. */
static uint32_t to_jpeg(unsigned char *out)
{
    static const unsigned char header[] = {
        0xFF, 0xD8,                                                 /* SOI */
        0xFF, 0xE0, 0, 16, 'J', 'F', 'I', 'F', 0, 1, 1, 0, 0, 1, 0, 1, 0, 0,
        0xFF, 0xDB, 0, 67, 0, /* DQT 0, all 64 steps 1, follow */
    };
    uint32_t n = 0;
    memcpy(out, header, sizeof header);
    n += sizeof header;
    memset(out + n, 1, 64);
    n += 64;
    /* Not static, unlike the other headers, as it holds the size of this open, high byte first.
       The DHT length covers its own 2 bytes, then for each of two tables a class byte, 16 counts
       and the symbols: 12 for DC, 1 for AC. The code below must write exactly those bytes. */
    const unsigned char frame[] = {
        0xFF, 0xC0, 0, 11, 8, cam.height >> 8, cam.height & 0xFF, cam.width >> 8,
        cam.width & 0xFF, 1, 1, 0x11, 0,                            /* SOF0, 1 component */
        0xFF, 0xC4, 0, 2 + 17 + 12 + 17 + 1, 0x00,                  /* DHT: DC 0, AC 0 */
    };
    memcpy(out + n, frame, sizeof frame);
    n += sizeof frame;
    memcpy(out + n, DC_BITS, 16);
    n += 16;
    /* The symbols are the categories 0 to 11, the number of bits a difference takes, in order of
       code length. */
    for (int symbol = 0; symbol < 12; ++symbol)
        out[n++] = symbol;
    /* Class 1, number 0: the AC table, in the same DHT segment. */
    out[n++] = 0x10;
    memcpy(out + n, AC_BITS, 16);
    n += 16;
    out[n++] = 0x00; /* end of block */
    static const unsigned char scan[] = {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 63, 0};
    memcpy(out + n, scan, sizeof scan);
    n += sizeof scan;

    /* Canonical codes from the code lengths (T.81 Annex C). */
    uint32_t codes[12], lengths[12], code = 0;
    /* Codes of one length count up, and a step to the next length appends a 0 bit. With DC_BITS,
       category 0 gets 00, categories 1 to 5 get 010 to 110, category 6 gets 1110, and so on to the
       9 bits of category 11. */
    for (int length = 1, symbol = 0; length <= 16; ++length, code <<= 1)
        for (int i = 0; i < DC_BITS[length - 1]; ++i, ++symbol, ++code)
            codes[symbol] = code, lengths[symbol] = length;

    struct bits b = {out + n, 0, 0, 0};
    int previous = 0;
    /* Blocks go left to right, then down. Both sizes that read_settings accepts are multiples of
       8, so no block reaches past the edge of luma. */
    for (uint32_t by = 0; by < cam.height; by += 8)
        for (uint32_t bx = 0; bx < cam.width; bx += 8) {
            int sum = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    sum += cam.luma[(by + y) * cam.width + bx + x];
            /* All quantization steps are 1, so this goes into the file undivided. Gray 128 gives
               0, black 16 gives -896, white 235 gives 856, and a block of stripes gives (8032 + 4)
               / 8 - 1024 = -20. */
            int dc = (sum + 4) / 8 - 1024; /* 8 x (mean - 128), the DCT's (0,0) term */
            /* Only the change from the block before is coded, starting from 0. The largest step
               here, between 16 and 235, is 1752 and needs 11 bits, the last category in the table. */
            int diff = dc - previous, magnitude = diff < 0 ? -diff : diff, category = 0;
            previous = dc;
            while (magnitude >> category)
                ++category;
            put_bits(&b, codes[category], lengths[category]);
            /* A negative difference is coded as the low bits of itself minus one. For -5 the
               category is 3, and -6 ends in 010; a reader knows the sign from the first of these
               bits, 0 for negative. Category 0 has no bits to follow. */
            if (category)
                put_bits(&b, diff < 0 ? diff - 1 : diff, category);
            put_bits(&b, 0, 1); /* end of block */
        }
    if (b.npending)
        put_bits(&b, 0x7F, 8 - b.npending); /* padded with ones */
    n += b.used;
    out[n++] = 0xFF;
    out[n++] = 0xD9; /* EOI */
    return n;
}

/* --- The pacing thread ------------------------------------------------------------------ */

static int pick(int state)
{
    /* The lowest ticket is the one longest in that state, as tickets come from one rising counter
       and a buffer gets a new one when queued and again when filled. Returns -1 if no buffer is in
       that state. The lock is held. */
    int found = -1;
    for (uint32_t i = 0; i < cam.count; ++i)
        if (cam.buffers[i].state == state &&
            (found < 0 || cam.buffers[i].ticket < cam.buffers[found].ticket))
            found = i;
    return found;
}

/* Adds one to the eventfd, for a client in select or poll, and wakes a client blocked in dequeue.
   The pacer waits on the same condition and simply goes back to sleep. The lock is held. */
static void signal_readable(void)
{
    uint64_t one = 1;
    if (write(cam.fd, &one, sizeof one) != sizeof one)
        fprintf(stderr, "fake_v4l2: eventfd: %s\n", strerror(errno));
    pthread_cond_broadcast(&changed);
}

/* One tick of the sensor, called by pace with the lock held: a frame is filled, dropped or, after
   a stall or an unplug, not made at all. */
static void produce_frame(void)
{
    if (cam.unplugged || cam.stalled)
        return;
    /* Counts filled frames, not ticks, so with a setting of 3 three frames reach the buffers
       however many were dropped between them; 0 stalls before the first. The stream stays on and a
       client just sees no more frames. */
    if (cam.stall_after >= 0 && cam.filled >= (unsigned long)cam.stall_after) {
        cam.stalled = 1;
        log_event("stalled");
        return;
    }
    /* Taken before a buffer is looked for, so a dropped frame uses up its number and the client
       sees a gap: 7 and then 9 if 8 was dropped. */
    uint32_t sequence = cam.next_sequence++;
    int index = pick(QUEUED);
    if (index < 0) {
        log_event("dropped %u", sequence);
        return;
    }
    struct buffer *buffer = &cam.buffers[index];
    unsigned char *memory = cam.buffers_memory + index * cam.buffer_size;
    struct timespec now;
    /* The picture has room for 16 bits, so frame 65536 shows 0, while buffer->sequence keeps the
       whole number. */
    draw(sequence & 0xFFFF);
    buffer->bytesused = cam.pixelformat == V4L2_PIX_FMT_YUYV ? to_yuyv(memory) : to_jpeg(memory);
    buffer->sequence = sequence;
    /* Read once the picture is complete, in keeping with the end-of-frame flag that
       describe_buffer reports. */
    clock_gettime(CLOCK_MONOTONIC, &now);
    buffer->timestamp.tv_sec = now.tv_sec;
    buffer->timestamp.tv_usec = now.tv_nsec / 1000;
    buffer->state = FILLED;
    /* A new ticket, so that dequeue hands out buffers in the order they were filled. */
    buffer->ticket = ++cam.tickets;
    ++cam.filled;
    signal_readable();
}

/* ns must not be negative. Adding 33333333 to 5 s 980000000 ns gives 6 s 13333333 ns. */
static void add_ns(struct timespec *t, long ns)
{
    t->tv_nsec += ns;
    t->tv_sec += t->tv_nsec / 1000000000;
    t->tv_nsec %= 1000000000;
}

/* The pacer. It holds the lock throughout, drawing included, and lets go of it only inside
   pthread_cond_timedwait; stream_off ends it through cam.stop. */
static void *pace(void *unused)
{
    (void)unused;
    struct timespec next, now;
    pthread_mutex_lock(&lock);
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!cam.stop) {
        /* Worked out anew for each frame, so a VIDIOC_S_PARM during the stream counts from the
           next period on. Deadlines are added up from the last deadline, not from the present
           time, so the time spent drawing does not slow the rate. */
        long period = 1000000000L / cam.fps;
        add_ns(&next, period);
        /* A sensor late for one frame does not catch up with a burst of them. */
        clock_gettime(CLOCK_MONOTONIC, &now);
        /* Up to one period late, the schedule is kept; beyond that it starts again from now. At 30
           frames a second that is reached once the new deadline is over 33 ms in the past. */
        struct timespec behind = next;
        add_ns(&behind, period);
        if (now.tv_sec > behind.tv_sec ||
            (now.tv_sec == behind.tv_sec && now.tv_nsec > behind.tv_nsec))
            next = now;
        /* Other wake-ups, such as a filled frame's broadcast, must not bring the next frame
           forward: the deadline is absolute, so waiting again loses no time. Only a timeout or a
           stop ends the loop. */
        while (!cam.stop && pthread_cond_timedwait(&changed, &lock, &next) != ETIMEDOUT)
            ;
        if (!cam.stop)
            produce_frame();
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

/* Called with the lock held, by VIDIOC_STREAMOFF and close. It gives the lock up while it waits
   for the pacer, so cam may have been changed by another thread in between. */
static int stream_off(void)
{
    if (cam.streaming) {
        cam.stop = 1;
        pthread_cond_broadcast(&changed);
        /* The pacer needs the lock to wake from its wait and see stop; joining it with the lock
           held would never end. */
        pthread_mutex_unlock(&lock);
        pthread_join(cam.pacer, NULL);
        pthread_mutex_lock(&lock);
        cam.streaming = cam.stop = 0;
    }
    /* Empties the eventfd so that select and poll no longer report frames that are being thrown
       away. The descriptor is non-blocking, so the read fails at zero instead of hanging. */
    uint64_t waiting;
    while (read(cam.fd, &waiting, sizeof waiting) > 0)
        ;
    /* Queued and filled buffers alike, and also when no stream was on: a client has to queue its
       buffers again before the next stream. */
    for (uint32_t i = 0; i < cam.count; ++i)
        cam.buffers[i].state = WITH_CLIENT;
    return 0;
}

/* --- ioctl ------------------------------------------------------------------------------ */

static uint32_t sizeimage(void) { return cam.width * cam.height * 2; }

static void describe_format(struct v4l2_pix_format *pix)
{
    memset(pix, 0, sizeof *pix);
    pix->width = cam.width;
    pix->height = cam.height;
    pix->pixelformat = cam.pixelformat;
    pix->field = V4L2_FIELD_NONE;
    pix->bytesperline = cam.pixelformat == V4L2_PIX_FMT_YUYV ? cam.width * 2 : 0;
    pix->sizeimage = sizeimage();
    pix->colorspace = cam.pixelformat == V4L2_PIX_FMT_YUYV ? V4L2_COLORSPACE_SRGB
                                                           : V4L2_COLORSPACE_JPEG;
}

/* index is passed by value because out is often the very structure the client's index came in, and
   the memset wipes it. */
static void describe_buffer(uint32_t index, struct v4l2_buffer *out)
{
    const struct buffer *buffer = &cam.buffers[index];
    memset(out, 0, sizeof *out);
    out->index = index;
    out->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    out->memory = V4L2_MEMORY_MMAP;
    out->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC |
                 V4L2_BUF_FLAG_TSTAMP_SRC_EOF |
                 (buffer->state == QUEUED ? V4L2_BUF_FLAG_QUEUED : 0) |
                 (buffer->state == FILLED ? V4L2_BUF_FLAG_DONE : 0);
    out->field = V4L2_FIELD_NONE;
    out->bytesused = buffer->state == QUEUED ? 0 : buffer->bytesused;
    out->timestamp = buffer->timestamp;
    out->sequence = buffer->sequence;
    /* The client passes this on to mmap, which accepts only such offsets. It is also the buffer's
       true place in the memfd, so it needs no translation there. */
    out->m.offset = index * cam.buffer_size;
    out->length = cam.buffer_size;
}

/* Replaces all buffers at once, so it is refused during a stream, when the pacer may write to
   them. A count of 0 just frees them, and STREAMON is then refused. */
static int request_buffers(struct v4l2_requestbuffers *request)
{
    if (request->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request->memory != V4L2_MEMORY_MMAP)
        return EINVAL;
    if (cam.streaming)
        return EBUSY;
    /* Uses the old count and buffer_size, so it must come before both are set anew. */
    if (cam.buffers_memory)
        munmap(cam.buffers_memory, cam.count * cam.buffer_size);
    cam.buffers_memory = NULL;
    cam.count = request->count > MAX_BUFFERS ? MAX_BUFFERS : request->count;
    memset(cam.buffers, 0, sizeof cam.buffers);
    const size_t page = sysconf(_SC_PAGESIZE);
    /* Rounded up to whole pages, as each buffer's offset must be one that mmap accepts. 640x480
       takes 614400 bytes, exactly 150 pages of 4096; with pages of 65536 it becomes 10 pages,
       655360 bytes. */
    cam.buffer_size = (sizeimage() + page - 1) / page * page;
    if (ftruncate(cam.memfd, cam.count * cam.buffer_size) != 0)
        return errno;
    if (cam.count) {
        /* This reaches the mmap defined below with the lock held. That works because the memfd is
           not the camera's descriptor, and mmap takes the lock for that one alone. MAP_SHARED
           makes the pacer's writes visible in the client's shared mappings. */
        void *memory = mmap(NULL, cam.count * cam.buffer_size, PROT_READ | PROT_WRITE,
                            MAP_SHARED, cam.memfd, 0);
        if (memory == MAP_FAILED)
            return errno;
        cam.buffers_memory = memory;
    }
    /* The client learns here how many buffers it really got. */
    request->count = cam.count;
    request->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
    return 0;
}

/* Serves both G_PARM and S_PARM, and always answers with the rate in force, which may differ from
   the one asked for. */
static int frame_rate(int set, struct v4l2_streamparm *parm)
{
    if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return EINVAL;
    const struct v4l2_fract asked = parm->parm.capture.timeperframe;
    if (set && !cam.fixed_rate && asked.numerator && asked.denominator) {
        /* The client asks for a time per frame, so the rate is its inverse, rounded to the
           nearest: 1001/30000 gives (30000 + 500) / 1001 = 30. 1/200 is cut to 120, and 10/1 gives
           0 and is raised to 1. A zero in either half leaves the rate alone. */
        unsigned long fps = (asked.denominator + asked.numerator / 2) / asked.numerator;
        cam.fps = fps < 1 ? 1 : fps > MAX_FPS ? MAX_FPS : fps;
    }
    memset(&parm->parm, 0, sizeof parm->parm);
    parm->parm.capture.capability = V4L2_CAP_TIMEPERFRAME;
    parm->parm.capture.timeperframe.numerator = 1;
    parm->parm.capture.timeperframe.denominator = cam.fps;
    parm->parm.capture.readbuffers = cam.count;
    if (set)
        log_event("s_parm 1/%u", cam.fps);
    return 0;
}

static int dequeue(struct v4l2_buffer *out)
{
    int index;
    if (out->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || out->memory != V4L2_MEMORY_MMAP)
        return EINVAL;
    /* Frames already filled are looked for first; only without one does it matter whether the
       client would wait. */
    while ((index = pick(FILLED)) < 0) {
        if (!cam.streaming)
            return EINVAL;
        if (cam.nonblocking)
            return EAGAIN;
        /* Gives up the lock while waiting, so the pacer can fill a buffer. The buffers are
           searched again after each wake-up, as another thread may have taken the frame. */
        pthread_cond_wait(&changed, &lock);
        if (cam.unplugged)
            return ENODEV;
    }
    /* Takes one off the eventfd for the one buffer leaving the queue, keeping its count equal to
       the number of FILLED buffers. */
    uint64_t waiting;
    if (read(cam.fd, &waiting, sizeof waiting) != sizeof waiting)
        fprintf(stderr, "fake_v4l2: eventfd out of step with the buffers\n");
    /* Described while still FILLED, then cleared of the DONE flag, since a buffer handed over is
       neither queued nor done. */
    describe_buffer(index, out);
    out->flags &= ~V4L2_BUF_FLAG_DONE;
    cam.buffers[index].state = WITH_CLIENT;
    ++cam.served;
    log_event("served %u", out->sequence);
    /* The frame that reaches the limit is still delivered; the ioctls after it fail. As the test
       follows a dequeue, a setting of 0 acts like 1. */
    if (cam.unplug_after >= 0 && cam.served >= (unsigned long)cam.unplug_after) {
        cam.unplugged = 1;
        log_event("unplugged");
        signal_readable(); /* as a gone device is: select and poll return at once */
    }
    return 0;
}

/* Returns 0 or a positive errno, which ioctl turns into -1 and errno. The lock is held; arg is
   taken to be of the type that belongs to request. */
static int handle(unsigned long request, void *arg)
{
    if (cam.unplugged)
        return ENODEV;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        struct v4l2_capability *cap = arg;
        memset(cap, 0, sizeof *cap);
        strcpy((char *)cap->driver, "fake_v4l2");
        strcpy((char *)cap->card, "Stand-in camera");
        strcpy((char *)cap->bus_info, "platform:fake_v4l2");
        /* 6.1.0, packed as the kernel's KERNEL_VERSION packs it. */
        cap->version = 6 << 16 | 1 << 8;
        cap->device_caps = V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING;
        cap->capabilities = cap->device_caps | V4L2_CAP_DEVICE_CAPS;
        return 0;
    }
    case VIDIOC_ENUMINPUT: {
        struct v4l2_input *input = arg;
        if (input->index != 0)
            return EINVAL;
        memset(input, 0, sizeof *input);
        strcpy((char *)input->name, "Camera");
        input->type = V4L2_INPUT_TYPE_CAMERA;
        return 0;
    }
    case VIDIOC_G_INPUT:
        *(int *)arg = 0;
        return 0;
    case VIDIOC_S_INPUT:
        return *(int *)arg == 0 ? 0 : EINVAL;
    case VIDIOC_ENUM_FMT: {
        struct v4l2_fmtdesc *desc = arg;
        if (desc->index != 0 || desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        memset(desc->description, 0, sizeof desc->description);
        strcpy((char *)desc->description,
               cam.pixelformat == V4L2_PIX_FMT_YUYV ? "YUYV 4:2:2" : "Motion-JPEG");
        desc->flags = cam.pixelformat == V4L2_PIX_FMT_MJPEG ? V4L2_FMT_FLAG_COMPRESSED : 0;
        desc->pixelformat = cam.pixelformat;
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        struct v4l2_frmsizeenum *size = arg;
        if (size->index != 0 || size->pixel_format != cam.pixelformat)
            return EINVAL;
        size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size->discrete.width = cam.width;
        size->discrete.height = cam.height;
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        struct v4l2_frmivalenum *interval = arg;
        if (interval->index != 0 || interval->pixel_format != cam.pixelformat ||
            interval->width != cam.width || interval->height != cam.height)
            return EINVAL;
        if (cam.fixed_rate) {
            interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            interval->discrete = (struct v4l2_fract){1, cam.fps};
        } else {
            /* These are times per frame, not rates: the shortest is the highest rate. The ends
               match the limits that frame_rate keeps to. */
            interval->type = V4L2_FRMIVAL_TYPE_CONTINUOUS;
            interval->stepwise.min = (struct v4l2_fract){1, MAX_FPS};
            interval->stepwise.max = (struct v4l2_fract){1, 1};
            interval->stepwise.step = (struct v4l2_fract){1, 1};
        }
        return 0;
    }
    case VIDIOC_G_FMT:
    case VIDIOC_TRY_FMT:
    case VIDIOC_S_FMT: {
        struct v4l2_format *format = arg;
        if (format->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        if (request == VIDIOC_S_FMT && cam.streaming)
            return EBUSY;
        /* One format, one size: whatever is asked, a driver answers with what it can do. */
        describe_format(&format->fmt.pix);
        return 0;
    }
    case VIDIOC_G_PARM:
    case VIDIOC_S_PARM:
        return frame_rate(request == VIDIOC_S_PARM, arg);
    case VIDIOC_REQBUFS:
        return request_buffers(arg);
    case VIDIOC_QUERYBUF: {
        struct v4l2_buffer *buffer = arg;
        if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->index >= cam.count)
            return EINVAL;
        describe_buffer(buffer->index, buffer);
        return 0;
    }
    case VIDIOC_QBUF: {
        struct v4l2_buffer *buffer = arg;
        /* A buffer that is already queued or filled is refused, so none can be in a queue twice.
           Queueing needs no stream: clients usually do it before STREAMON. */
        if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->memory != V4L2_MEMORY_MMAP ||
            buffer->index >= cam.count || cam.buffers[buffer->index].state != WITH_CLIENT)
            return EINVAL;
        cam.buffers[buffer->index].state = QUEUED;
        cam.buffers[buffer->index].ticket = ++cam.tickets;
        describe_buffer(buffer->index, buffer);
        return 0;
    }
    case VIDIOC_DQBUF:
        return dequeue(arg);
    case VIDIOC_STREAMON:
        if (*(int *)arg != V4L2_BUF_TYPE_VIDEO_CAPTURE || cam.count == 0)
            return EINVAL;
        /* A second STREAMON succeeds and starts nothing, as there must be only one pacer for
           stream_off to join. */
        if (!cam.streaming) {
            cam.streaming = 1;
            /* The new thread stops at once at the lock, held here until the ioctl is done. If it
               cannot be started, streaming has to be cleared, or stream_off would join a thread
               that does not exist. */
            if (pthread_create(&cam.pacer, NULL, pace, NULL) != 0) {
                cam.streaming = 0;
                return ENOMEM;
            }
        }
        return 0;
    case VIDIOC_STREAMOFF:
        if (*(int *)arg != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        return stream_off();
    case VIDIOC_QUERYCTRL:
    case VIDIOC_QUERY_EXT_CTRL:
    case VIDIOC_QUERYMENU:
    case VIDIOC_G_CTRL:
    case VIDIOC_S_CTRL:
    case VIDIOC_G_EXT_CTRLS:
    case VIDIOC_S_EXT_CTRLS:
    case VIDIOC_TRY_EXT_CTRLS:
    case VIDIOC_ENUMSTD:
    case VIDIOC_G_STD:
    case VIDIOC_S_STD:
    case VIDIOC_CROPCAP:
    case VIDIOC_G_CROP:
    case VIDIOC_S_CROP:
    case VIDIOC_G_SELECTION:
    case VIDIOC_S_SELECTION:
        return EINVAL; /* no controls, no standards, no cropping */
    default:
        return ENOTTY;
    }
}

int ioctl(int fd, unsigned long request, ...)
{
    static int (*real_ioctl)(int, unsigned long, ...);
    va_list args;
    va_start(args, request);
    void *arg = va_arg(args, void *);
    va_end(args);
    /* Other descriptors go straight to the C library without the lock, so a client waiting for
       frames never holds up the rest of the program's ioctls. */
    if (!our_fd(fd)) {
        if (!real_ioctl)
            real_ioctl = real("ioctl");
        return real_ioctl(fd, request, arg);
    }
    pthread_mutex_lock(&lock);
    /* Asked again under the lock: another thread may have closed the camera since the first look. */
    int error = our_fd(fd) ? handle(request, arg) : EBADF;
    pthread_mutex_unlock(&lock);
    if (error) {
        errno = error;
        return -1;
    }
    return 0;
}

/* --- open, mmap, close ------------------------------------------------------------------ */

static void init_clock(void)
{
    /* The pacer's deadlines are on CLOCK_MONOTONIC, while a condition variable goes by the
       realtime clock unless told otherwise. The static initializer cannot say so, hence this
       function, run once from open_camera. */
    pthread_condattr_t attributes;
    pthread_condattr_init(&attributes);
    pthread_condattr_setclock(&attributes, CLOCK_MONOTONIC);
    pthread_cond_init(&changed, &attributes);
    pthread_condattr_destroy(&attributes);
}

/* Unset and empty both give absent. Anything else must be digits to the end: "30x" and "-1" are
   refused. */
static long count_setting(const char *name, long absent)
{
    const char *text = getenv(name);
    char *end;
    if (!text || !*text)
        return absent;
    long value = strtol(text, &end, 10);
    if (*end || value < 0) {
        fprintf(stderr, "fake_v4l2: %s must be a whole number, not '%s'\n", name, text);
        /* Not -1, which read_settings uses for never; -2 fails each of its range checks. */
        return -2;
    }
    return value;
}

/* The settings of this open; 0, or an errno after saying what is wrong. */
static int read_settings(void)
{
    const char *format = getenv("FAKECAM_FORMAT"), *size = getenv("FAKECAM_SIZE");
    if (!format || !strcmp(format, "YUYV"))
        cam.pixelformat = V4L2_PIX_FMT_YUYV;
    else if (!strcmp(format, "MJPG"))
        cam.pixelformat = V4L2_PIX_FMT_MJPEG;
    else {
        fprintf(stderr, "fake_v4l2: FAKECAM_FORMAT must be YUYV or MJPG, not '%s'\n", format);
        return EINVAL;
    }
    /* A new size must be a multiple of 320 by 240 to keep draw's units on multiples of 8; 1280x720
       gives units of 32 and 24. */
    if (!size || !strcmp(size, "640x480"))
        cam.width = 640, cam.height = 480;
    else if (!strcmp(size, "1280x720"))
        cam.width = 1280, cam.height = 720;
    else {
        fprintf(stderr, "fake_v4l2: FAKECAM_SIZE must be 640x480 or 1280x720, not '%s'\n", size);
        return EINVAL;
    }
    long fps = count_setting("FAKECAM_FPS", 30), fixed = count_setting("FAKECAM_FIXED_RATE", 0);
    cam.stall_after = count_setting("FAKECAM_STALL_AFTER", -1);
    cam.unplug_after = count_setting("FAKECAM_UNPLUG_AFTER", -1);
    if (fps < 1 || fps > MAX_FPS || fixed < 0 || fixed > 1 || cam.stall_after < -1 ||
        cam.unplug_after < -1) {
        fprintf(stderr, "fake_v4l2: FAKECAM_FPS must be 1 to %d, FAKECAM_FIXED_RATE 0 or 1\n",
                MAX_FPS);
        return EINVAL;
    }
    cam.fps = fps;
    cam.fixed_rate = fixed;
    return 0;
}

/* Sets up cam for one open and returns the eventfd, or -1 with errno. There is one camera state,
   so a second open gets EBUSY until the first is closed. */
static int open_camera(int flags)
{
    pthread_once(&once, init_clock);
    pthread_mutex_lock(&lock);
    /* The settings are read only if the camera is closed, so a refused open cannot change a
       running one. */
    int error = cam.fd >= 0 ? EBUSY : read_settings();
    const char *log = getenv("FAKECAM_LOG");
    if (!error && log && *log) {
        static int (*real_open)(const char *, int, ...);
        if (!real_open)
            real_open = real("open");
        cam.logfd = real_open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
        if (cam.logfd < 0)
            error = errno;
    }
    if (!error) {
        cam.luma = malloc((size_t)cam.width * cam.height);
        cam.memfd = memfd_create("fake_v4l2 buffers", MFD_CLOEXEC);
        /* As a semaphore, each read takes one frame off instead of the whole count. It is
           non-blocking whatever the client asked for, because stream_off drains it; the client's
           own choice is kept in cam.nonblocking, which dequeue obeys. */
        int fd = eventfd(0, EFD_SEMAPHORE | EFD_NONBLOCK | (flags & O_CLOEXEC ? EFD_CLOEXEC : 0));
        if (!cam.luma || cam.memfd < 0 || fd < 0)
            error = cam.luma ? errno : ENOMEM;
        cam.nonblocking = (flags & O_NONBLOCK) != 0;
        cam.count = 0;
        cam.tickets = cam.filled = cam.served = cam.next_sequence = 0;
        cam.streaming = cam.unplugged = cam.stalled = cam.stop = 0;
        /* Last, after the rest of the state: from here on our_fd recognises the descriptor in
           other threads. */
        __atomic_store_n(&cam.fd, fd, __ATOMIC_RELEASE);
    }
    int fd = cam.fd;
    pthread_mutex_unlock(&lock);
    if (error) {
        errno = error;
        return -1;
    }
    return fd;
}

/* Compares the text alone: a link to the device or another spelling of the path goes to the C
   library. */
static int is_camera(const char *path) { return path && strcmp(path, DEVICE_PATH) == 0; }

int open(const char *path, int flags, ...)
{
    static int (*real_open)(const char *, int, ...);
    va_list args;
    va_start(args, flags);
    /* The mode is there only when the flags call for it, and must not be read otherwise. O_TMPFILE
       consists of several bits, one shared with O_DIRECTORY, so all of them are compared. */
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
    va_end(args);
    if (is_camera(path))
        return open_camera(flags);
    if (!real_open)
        real_open = real("open");
    return real_open(path, flags, mode);
}

int open64(const char *path, int flags, ...)
{
    static int (*real_open)(const char *, int, ...);
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
    va_end(args);
    if (is_camera(path))
        return open_camera(flags);
    if (!real_open)
        real_open = real("open64");
    return real_open(path, flags, mode);
}

/* dirfd plays no part for the camera, as its path is absolute. */
int openat(int dirfd, const char *path, int flags, ...)
{
    static int (*real_openat)(int, const char *, int, ...);
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
    va_end(args);
    if (is_camera(path))
        return open_camera(flags);
    if (!real_openat)
        real_openat = real("openat");
    return real_openat(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char *path, int flags, ...)
{
    static int (*real_openat)(int, const char *, int, ...);
    va_list args;
    va_start(args, flags);
    mode_t mode = (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? va_arg(args, int) : 0;
    va_end(args);
    if (is_camera(path))
        return open_camera(flags);
    if (!real_openat)
        real_openat = real("openat64");
    return real_openat(dirfd, path, flags, mode);
}

/* What a fortified build calls instead of open when it cannot check the flags at compile time. */
int __open_2(const char *path, int flags) { return open(path, flags); }
int __open64_2(const char *path, int flags) { return open64(path, flags); }
int __openat_2(int dirfd, const char *path, int flags) { return openat(dirfd, path, flags); }
int __openat64_2(int dirfd, const char *path, int flags) { return openat64(dirfd, path, flags); }

/* For the camera's descriptor, checks the offset that describe_buffer gave out and maps the memfd
   in its place; the eventfd has no memory to map. The program's other mappings pass straight
   through. */
void *mmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset)
{
    static void *(*real_mmap)(void *, size_t, int, int, int, off_t);
    if (!real_mmap)
        real_mmap = real("mmap");
    if (!our_fd(fd))
        return real_mmap(addr, length, prot, flags, fd, offset);
    pthread_mutex_lock(&lock);
    /* The offset must be the start of an existing buffer and the length no more than that buffer:
       with 4 buffers of 614400 bytes, 0, 614400, 1228800 and 1843200 will do. Before the first
       REQBUFS buffer_size may be 0, so that is tested ahead of the division. */
    int error = cam.unplugged ? ENODEV
                : offset < 0 || cam.buffer_size == 0 || offset % cam.buffer_size ||
                        (size_t)offset / cam.buffer_size >= cam.count ||
                        length > cam.buffer_size
                    ? EINVAL
                    : 0;
    int memfd = cam.memfd;
    pthread_mutex_unlock(&lock);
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

/* Closing the camera stops the stream, frees what open_camera and request_buffers set up and only
   then closes the eventfd. */
int close(int fd)
{
    static int (*real_close)(int);
    if (!real_close)
        real_close = real("close");
    if (!our_fd(fd))
        return real_close(fd);
    pthread_mutex_lock(&lock);
    /* Two threads may close at once; the one that comes second finds the camera gone and leaves
       its state alone. */
    if (!our_fd(fd)) {
        pthread_mutex_unlock(&lock);
        return real_close(fd);
    }
    /* First, as the pacer writes to luma and to the buffers, both released below. */
    stream_off();
    if (cam.buffers_memory)
        munmap(cam.buffers_memory, cam.count * cam.buffer_size);
    cam.buffers_memory = NULL;
    cam.count = 0;
    free(cam.luma);
    cam.luma = NULL;
    real_close(cam.memfd);
    cam.memfd = -1;
    if (cam.logfd >= 0)
        real_close(cam.logfd);
    cam.logfd = -1;
    /* Before the real close: once that is done, the kernel may give the same number to another
       file, which must not be taken for the camera. */
    __atomic_store_n(&cam.fd, -1, __ATOMIC_RELEASE);
    pthread_mutex_unlock(&lock);
    return real_close(fd);
}
