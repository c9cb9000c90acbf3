/*
 * The driver's side of the ioctls: one input, one format at one size, a frame rate the
 * program may set, and up to MAX_BUFFERS mmap buffers that go from the program to the queue,
 * are filled by the pacing thread and dequeued, each queue first in, first out.
 */
#include "fake_v4l2.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

/* Each request enters through camera_ioctl, which takes the lock and has handle choose the case;
   all of them work on the shared cam. A buffer goes round three states: QBUF turns WITH_CLIENT
   into QUEUED, the pacing thread makes it FILLED, and dequeue gives it back as WITH_CLIENT.
   Tickets order both queues. Results are 0 or a positive errno value, which the caller turns into
   -1 and errno. REQBUFS has to come before QUERYBUF, QBUF, STREAMON and the program's mmap, as
   each checks cam.count. */
int pick(int state)
{
    int found = -1;
    /* The lowest ticket wins whatever the index: with tickets 7 and 5 in the wanted state, the
       buffer holding 5 is returned. With no buffers the loop does not run and -1 stays. */
    for (uint32_t i = 0; i < cam.count; ++i)
        if (cam.buffers[i].state == state &&
            (found < 0 || cam.buffers[i].ticket < cam.buffers[found].ticket))
            found = i;
    return found;
}

/* Two bytes a pixel whatever the format, so a change of format leaves the buffer size as it is;
   640x480 gives 614400. */
static uint32_t sizeimage(void) { return cam.width * cam.height * 2; }

/* What S_FMT or TRY_FMT would set for a program asking for pixelformat. */
static uint32_t answered_format(uint32_t pixelformat)
{
    return offers_format(pixelformat) ? pixelformat : cam.pixelformat;
}

static void describe_format(struct v4l2_pix_format *pix)
{
    memset(pix, 0, sizeof *pix);
    pix->width = cam.width;
    pix->height = cam.height;
    pix->pixelformat = cam.pixelformat;
    pix->field = V4L2_FIELD_NONE;
    /* Compressed formats have 0 bytes per pixel and so report a line length of 0; YUYV 640 wide
       gives 1280. cam.pixelformat must be in the formats table, or format_info returns NULL. */
    pix->bytesperline = cam.width * format_info(cam.pixelformat)->bytes_per_pixel;
    pix->sizeimage = sizeimage();
    pix->colorspace = cam.pixelformat == V4L2_PIX_FMT_YUYV ? V4L2_COLORSPACE_SRGB
                                                           : V4L2_COLORSPACE_JPEG;
}

static void describe_buffer(uint32_t index, struct v4l2_buffer *out)
{
    const struct buffer *buffer = &cam.buffers[index];
    /* index is passed by value because callers hand in out's own index field, which this clears. */
    memset(out, 0, sizeof *out);
    out->index = index;
    out->type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
    out->memory = V4L2_MEMORY_MMAP;
    out->flags = V4L2_BUF_FLAG_MAPPED | V4L2_BUF_FLAG_TIMESTAMP_MONOTONIC |
                 V4L2_BUF_FLAG_TSTAMP_SRC_EOF |
                 (buffer->state == QUEUED ? V4L2_BUF_FLAG_QUEUED : 0) |
                 (buffer->state == FILLED ? V4L2_BUF_FLAG_DONE : 0);
    out->field = V4L2_FIELD_NONE;
    /* A queued buffer may still hold the size of its previous frame, so 0 is reported until it is
       filled again. */
    out->bytesused = buffer->state == QUEUED ? 0 : buffer->bytesused;
    out->timestamp = buffer->timestamp;
    out->sequence = buffer->sequence;
    /* The program passes this offset back to mmap, where buffers_memfd checks it: buffer 2 of
       614400 bytes starts at 1228800. */
    out->m.offset = index * cam.buffer_size;
    out->length = cam.buffer_size;
}

void free_buffers(void)
{
    /* The length comes from the current count and buffer_size, so this must run before either is
       changed. Only the mapping made by request_buffers goes; the program unmaps its own. */
    if (cam.buffers_memory)
        munmap(cam.buffers_memory, cam.count * cam.buffer_size);
    cam.buffers_memory = NULL;
    cam.count = 0;
}

static int request_buffers(struct v4l2_requestbuffers *request)
{
    if (request->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || request->memory != V4L2_MEMORY_MMAP)
        return EINVAL;
    if (cam.streaming)
        return EBUSY;
    free_buffers();
    cam.count = request->count > cam.max_buffers ? cam.max_buffers : request->count;
    /* Zero is WITH_CLIENT, so each new buffer belongs to the program until it queues it. */
    memset(cam.buffers, 0, sizeof cam.buffers);
    const size_t page = sysconf(_SC_PAGESIZE);
    /* Rounded up to whole pages, since mmap takes only page-aligned offsets and each buffer is
       mapped at its own: with 4096-byte pages, 20000 becomes 20480. */
    cam.buffer_size = (sizeimage() + page - 1) / page * page;
    /* A request for 0 buffers empties the memfd and maps nothing, which is how a program gives its
       buffers back. */
    if (ftruncate(cam.memfd, cam.count * cam.buffer_size) != 0)
        return errno;
    if (cam.count) {
        void *memory = mmap(NULL, cam.count * cam.buffer_size, PROT_READ | PROT_WRITE,
                            MAP_SHARED, cam.memfd, 0);
        if (memory == MAP_FAILED)
            return errno;
        cam.buffers_memory = memory;
    }
    /* Logged before the count is overwritten, so the log holds what was asked and the program gets
       what was granted. */
    log_event("reqbufs %u", request->count);
    request->count = cam.count;
    request->capabilities = V4L2_BUF_CAP_SUPPORTS_MMAP;
    return 0;
}

static int frame_rate(int set, struct v4l2_streamparm *parm)
{
    if (parm->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
        return EINVAL;
    /* Copied first, because the memset below clears the union it lies in. */
    const struct v4l2_fract asked = parm->parm.capture.timeperframe;
    /* A zero in either part keeps the current rate, and keeps the division below from dividing by
       zero. */
    if (set && !cam.fixed_rate && asked.numerator && asked.denominator) {
        /* Rounds the interval to the nearest whole rate: 1001/30000 gives 30500 / 1001 = 30. An
           interval of 10/1 gives 0, which is raised to 1. */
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
    /* Only the oldest filled buffer is considered, so a withheld one also holds back those filled
       after it. */
    while ((index = pick(FILLED)) < 0 || withheld(cam.buffers[index].sequence)) {
        if (!cam.streaming)
            return EINVAL;
        if (cam.nonblocking)
            return EAGAIN;
        /* The wait releases the lock, letting the pacing thread fill a buffer and other ioctls
           run. The loop then picks afresh, as the buffers may have changed meanwhile. */
        pthread_cond_wait(&changed, &lock);
        if (cam.unplugged)
            return ENODEV;
    }
    uint64_t waiting;
    /* Keeps the eventfd's count, which select and poll watch, in step with the buffer leaving the
       queue. A failed read is only reported; the frame is still delivered. */
    if (read(cam.fd, &waiting, sizeof waiting) != sizeof waiting)
        fprintf(stderr, "fake_v4l2: eventfd out of step with the buffers\n");
    describe_buffer(index, out);
    /* The buffer was described while still FILLED, which set DONE; once handed out it is in
       neither queue. */
    out->flags &= ~V4L2_BUF_FLAG_DONE;
    cam.buffers[index].state = WITH_CLIENT;
    ++cam.served;
    log_event("served %u", out->sequence);
    /* The frame that reaches the limit is still delivered: with unplug_after 3 the third dequeue
       succeeds and the next ioctl gets ENODEV. */
    if (cam.unplug_after >= 0 && cam.served >= (unsigned long)cam.unplug_after) {
        cam.unplugged = 1;
        log_event("unplugged");
        signal_readable(); /* as a gone device is: select and poll return at once */
    }
    return 0;
}

static int handle(unsigned long request, void *arg)
{
    if (cam.unplugged)
        return ENODEV;
    /* Like a UVC camera another program streams from: it opens, but taking it over is refused. */
    if (cam.busy && (request == VIDIOC_S_FMT || request == VIDIOC_S_PARM ||
                     request == VIDIOC_REQBUFS || request == VIDIOC_STREAMON))
        return EBUSY;
    switch (request) {
    case VIDIOC_QUERYCAP: {
        struct v4l2_capability *cap = arg;
        memset(cap, 0, sizeof *cap);
        strcpy((char *)cap->driver, "fake_v4l2");
        strcpy((char *)cap->card, "Stand-in camera");
        strcpy((char *)cap->bus_info, "platform:fake_v4l2");
        /* V4L2 packs the version as major, minor and patch, so this reads as 6.1.0. */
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
        /* EINVAL past the last index is how a program enumerating formats learns that it has them
           all. */
        if (desc->index >= cam.format_count || desc->type != V4L2_BUF_TYPE_VIDEO_CAPTURE)
            return EINVAL;
        const struct format_info *info = format_info(cam.formats[desc->index]);
        memset(desc->description, 0, sizeof desc->description);
        strcpy((char *)desc->description, info->description);
        desc->flags = info->flags;
        desc->pixelformat = info->pixelformat;
        return 0;
    }
    case VIDIOC_ENUM_FRAMESIZES: {
        struct v4l2_frmsizeenum *size = arg;
        if (size->index != 0 || !offers_format(size->pixel_format))
            return EINVAL;
        size->type = V4L2_FRMSIZE_TYPE_DISCRETE;
        size->discrete.width = cam.width;
        size->discrete.height = cam.height;
        return 0;
    }
    case VIDIOC_ENUM_FRAMEINTERVALS: {
        struct v4l2_frmivalenum *interval = arg;
        if (interval->index != 0 || !offers_format(interval->pixel_format) ||
            interval->width != cam.width || interval->height != cam.height)
            return EINVAL;
        if (cam.fixed_rate) {
            interval->type = V4L2_FRMIVAL_TYPE_DISCRETE;
            interval->discrete = (struct v4l2_fract){1, cam.fps};
        } else {
            /* These are intervals, not rates, so the minimum is the fastest: from 1/120 of a
               second up to one second. */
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
        /* One size, and a format offered: whatever is asked, a driver answers with what it can
         * do. */
        const uint32_t set = cam.pixelformat, asked = answered_format(format->fmt.pix.pixelformat);
        /* describe_format reads cam.pixelformat, so TRY_FMT also stores its answer there for a
           moment. With YUYV set and MJPG offered, trying MJPG describes MJPG and leaves YUYV set;
           the lock hides the step in between. */
        if (request != VIDIOC_G_FMT)
            cam.pixelformat = asked;
        describe_format(&format->fmt.pix);
        if (request == VIDIOC_TRY_FMT)
            cam.pixelformat = set;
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
        /* The state test refuses a buffer that is already queued, or filled and not yet dequeued. */
        if (buffer->type != V4L2_BUF_TYPE_VIDEO_CAPTURE || buffer->memory != V4L2_MEMORY_MMAP ||
            buffer->index >= cam.count || cam.buffers[buffer->index].state != WITH_CLIENT)
            return EINVAL;
        cam.buffers[buffer->index].state = QUEUED;
        /* A number above those given out before puts the buffer at the tail of the queue. */
        cam.buffers[buffer->index].ticket = ++cam.tickets;
        describe_buffer(buffer->index, buffer);
        return 0;
    }
    case VIDIOC_DQBUF:
        return dequeue(arg);
    case VIDIOC_STREAMON:
        if (*(int *)arg != V4L2_BUF_TYPE_VIDEO_CAPTURE || cam.count == 0)
            return EINVAL;
        log_opencv_level();
        return stream_on();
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

int camera_ioctl(int fd, unsigned long request, void *arg)
{
    pthread_mutex_lock(&lock);
    /* Checked again under the lock, since the descriptor may have been closed after ioctl looked
       at it. */
    int error = our_fd(fd) ? handle(request, arg) : EBADF;
    pthread_mutex_unlock(&lock);
    return error;
}

int buffers_memfd(size_t length, off_t offset, int *memfd)
{
    pthread_mutex_lock(&lock);
    /* The order matters: a zero buffer_size is ruled out before the division. With three buffers
       of 614400 bytes, offset 1228800 is accepted and 1000 refused. A mapping may not be longer
       than one buffer, and the same offset then serves in the memfd. */
    int error = cam.unplugged ? ENODEV
                : offset < 0 || cam.buffer_size == 0 || offset % cam.buffer_size ||
                        (size_t)offset / cam.buffer_size >= cam.count ||
                        length > cam.buffer_size
                    ? EINVAL
                    : 0;
    *memfd = cam.memfd;
    pthread_mutex_unlock(&lock);
    return error;
}
