/*
 * How the camera keeps time, beyond the rate it reports (the FAKECAM_* variables of
 * fakecam.py):
 *   FAKECAM_DELIVER_FPS     the rate it really delivers, whatever it reports (a webcam in dim
 *                           light lengthens its exposure and slows down)
 *   FAKECAM_JITTER          each frame is stamped, and ready, up to this many percent of a
 *                           period late, by a fixed pseudo-random amount per frame (a driver
 *                           stamps a frame when its transfer ends)
 *   FAKECAM_MAX_BUFFERS     the most buffers REQBUFS grants
 *   FAKECAM_WITHHOLD_AT     from the frame of that sequence number on, filled buffers are kept
 *   FAKECAM_WITHHOLD_DROPS  from the program until this many frames were dropped for want of a
 *                           buffer: as if the program were held up that long
 */
#include "fake_v4l2.h"

#include <stdio.h>
#include <stdlib.h>

static long setting(const char *name, long absent, long least, long most)
{
    const char *text = getenv(name);
    char *end;
    if (!text || !*text)
        return absent;
    long value = strtol(text, &end, 10);
    if (*end || value < least || value > most) {
        fprintf(stderr, "fake_v4l2: %s must be a whole number from %ld to %ld, not '%s'\n", name,
                least, most, text);
        return -2;
    }
    return value;
}

int read_timing(void)
{
    cam.deliver_fps = setting("FAKECAM_DELIVER_FPS", 0, 1, MAX_FPS);
    cam.jitter_percent = setting("FAKECAM_JITTER", 0, 0, 99);
    cam.max_buffers = setting("FAKECAM_MAX_BUFFERS", MAX_BUFFERS, 2, MAX_BUFFERS);
    cam.withhold_at = setting("FAKECAM_WITHHOLD_AT", -1, 0, 1L << 30);
    cam.withhold_drops = setting("FAKECAM_WITHHOLD_DROPS", 2, 1, 1000);
    cam.withheld = cam.withhold_dropped = 0;
    return cam.deliver_fps < 0 || cam.jitter_percent < 0 || cam.max_buffers < 0 ||
                   cam.withhold_at < -1 || cam.withhold_drops < 0
               ? -1
               : 0;
}

long frame_period_ns(void)
{
    return 1000000000L / (cam.deliver_fps ? (uint32_t)cam.deliver_fps : cam.fps);
}

long lateness_ns(uint32_t sequence)
{
    if (!cam.jitter_percent)
        return 0;
    uint32_t hash = sequence * 2654435761u; /* Knuth's multiplicative hash */
    hash ^= hash >> 15;
    return (long)((double)(hash % 1000) / 1000 * cam.jitter_percent / 100 * frame_period_ns());
}

int withheld(uint32_t sequence)
{
    return cam.withheld && sequence >= (uint32_t)cam.withhold_at;
}

int withhold_filled(uint32_t sequence)
{
    if (cam.withhold_at >= 0 && sequence >= (uint32_t)cam.withhold_at && !cam.withheld &&
        !cam.withhold_dropped) {
        cam.withheld = 1;
        log_event("withholding");
    }
    return cam.withheld;
}

void dropped_while_withheld(void)
{
    if (!cam.withheld || ++cam.withhold_dropped < cam.withhold_drops)
        return;
    cam.withheld = 0;
    log_event("released");
    for (uint32_t i = 0; i < cam.count; ++i)
        if (cam.buffers[i].state == FILLED)
            signal_readable();
}
