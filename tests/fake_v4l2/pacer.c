/*
 * The sensor: while streaming, a thread of ours fills the longest-queued buffer every period
 * of the current rate on CLOCK_MONOTONIC; a frame that finds no queued buffer is dropped. The
 * eventfd the program holds counts the filled buffers, so its select and poll see them.
 * A hardware sensor keeps its own time whatever the machine's load: each frame is stamped with
 * the moment it was due, and frames that fell due while this thread was held up are made as
 * soon as it runs (into queued buffers, or dropped), as a camera's DMA would have made them.
 */
#include "fake_v4l2.h"

#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

void signal_readable(void)
{
    uint64_t one = 1;
    if (write(cam.fd, &one, sizeof one) != sizeof one)
        fprintf(stderr, "fake_v4l2: eventfd: %s\n", strerror(errno));
    pthread_cond_broadcast(&changed);
}

static void produce_frame(const struct timespec *due)
{
    if (cam.unplugged || cam.stalled)
        return;
    if (cam.stall_after >= 0 && cam.filled >= (unsigned long)cam.stall_after) {
        cam.stalled = 1;
        log_event("stalled");
        return;
    }
    uint32_t sequence = cam.next_sequence++;
    int index = pick(QUEUED);
    if (index < 0) {
        log_event("dropped %u", sequence);
        dropped_while_withheld();
        return;
    }
    struct buffer *buffer = &cam.buffers[index];
    unsigned char *memory = cam.buffers_memory + index * cam.buffer_size;
    buffer->bytesused = picture(sequence, memory);
    if (cam.pixelformat == V4L2_PIX_FMT_MJPEG && garbled(sequence)) {
        memset(memory + 2, 0, buffer->bytesused - 2); /* no frame header: undecodable */
        log_event("garbled %u", sequence);
    }
    if (cam.pixelformat == V4L2_PIX_FMT_MJPEG && sequence == cam.truncate_at) {
        buffer->bytesused /= 3; /* the top rows survive, the end of the image is missing */
        log_event("truncated %u", sequence);
    }
    buffer->bytesused = damage(sequence, memory, buffer->bytesused);
    buffer->sequence = sequence;
    buffer->timestamp.tv_sec = due->tv_sec;
    buffer->timestamp.tv_usec = due->tv_nsec / 1000;
    buffer->state = FILLED;
    buffer->ticket = ++cam.tickets;
    ++cam.filled;
    if (!withhold_filled(sequence))
        signal_readable();
}

static void add_ns(struct timespec *t, long ns)
{
    t->tv_nsec += ns;
    t->tv_sec += t->tv_nsec / 1000000000;
    t->tv_nsec %= 1000000000;
}

static int later(const struct timespec *a, const struct timespec *b)
{
    return a->tv_sec > b->tv_sec || (a->tv_sec == b->tv_sec && a->tv_nsec > b->tv_nsec);
}

static void *pace(void *unused)
{
    (void)unused;
    struct timespec next, now;
    pthread_setname_np(pthread_self(), "fake_v4l2");
    pthread_mutex_lock(&lock);
    clock_gettime(CLOCK_MONOTONIC, &next);
    while (!cam.stop) {
        /* A frame is ready, and stamped, when it is due and as late as it comes. */
        add_ns(&next, frame_period_ns());
        struct timespec ready = next;
        add_ns(&ready, lateness_ns(cam.next_sequence));
        while (!cam.stop && pthread_cond_timedwait(&changed, &lock, &ready) != ETIMEDOUT)
            ;
        if (cam.stop)
            break;
        produce_frame(&ready);
        /* Woken late: the frames due meanwhile, each at its own time. */
        for (;;) {
            struct timespec due = next;
            add_ns(&due, frame_period_ns());
            ready = due;
            add_ns(&ready, lateness_ns(cam.next_sequence));
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (later(&ready, &now) || cam.stop)
                break;
            next = due;
            produce_frame(&ready);
        }
    }
    pthread_mutex_unlock(&lock);
    return NULL;
}

int stream_on(void)
{
    if (cam.streaming)
        return 0;
    /* A kernel driver adds no thread to the program: signals must keep going to the program's
     * own threads, interrupting their waits as they would. */
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    int error = pthread_create(&cam.pacer, NULL, pace, NULL);
    pthread_sigmask(SIG_SETMASK, &before, NULL);
    if (error)
        return error;
    cam.streaming = 1;
    return 0;
}

int stream_off(void)
{
    if (cam.streaming) {
        cam.stop = 1;
        pthread_cond_broadcast(&changed);
        pthread_mutex_unlock(&lock);
        pthread_join(cam.pacer, NULL);
        pthread_mutex_lock(&lock);
        cam.streaming = cam.stop = 0;
    }
    uint64_t waiting;
    while (read(cam.fd, &waiting, sizeof waiting) > 0)
        ;
    for (uint32_t i = 0; i < cam.count; ++i)
        cam.buffers[i].state = WITH_CLIENT;
    return 0;
}
