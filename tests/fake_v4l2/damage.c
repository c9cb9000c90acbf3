/*
 * Frames a broken or hostile camera sends (FAKECAM_DAMAGE): ranges of sequence numbers and what
 * becomes of those frames, as "FIRST[-LAST]:KIND" parted by commas, for instance
 * "12:huge,20-44:random". The kinds:
 *   empty     a buffer with bytesused 0
 *   huge      the frame's own JPEG with its header claiming 16384x16384
 *   giant     a 38-byte JPEG header claiming 65500x65500, and nothing else
 *   warnfail  a progressive JPEG on which the decoder first warns (a scan cut short), then
 *             fails (a scan naming a Huffman table that was never defined)
 *   random    bytes of no format, as many as the frame had
 *   cut       the frame's JPEG cut to a third, its end missing
 * Only MJPG frames are damaged but for empty, which any format may be.
 */
#include "fake_v4l2.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static const char *const KINDS[] = {"", "empty", "huge", "giant", "warnfail", "random", "cut"};
enum { NO_DAMAGE, EMPTY, HUGE_HEADER, GIANT_HEADER, WARN_THEN_FAIL, RANDOM_BYTES, CUT_SHORT,
       KIND_COUNT };

static struct {
    long first, last;
    int kind;
} ranges[MAX_DAMAGED];
static int range_count;

int read_damage(void)
{
    const char *text = getenv("FAKECAM_DAMAGE");
    range_count = 0;
    while (text && *text) {
        char *end;
        long first = strtol(text, &end, 10), last = first;
        if (end != text && *end == '-')
            last = strtol(end + 1, &end, 10);
        int kind = 0;
        if (*end == ':')
            for (kind = KIND_COUNT - 1; kind > 0; --kind) {
                size_t length = strlen(KINDS[kind]);
                if (!strncmp(end + 1, KINDS[kind], length) &&
                    (end[1 + length] == ',' || !end[1 + length]))
                    break;
            }
        if (end == text || first < 0 || last < first || kind == 0 ||
            range_count == MAX_DAMAGED) {
            fprintf(stderr, "fake_v4l2: FAKECAM_DAMAGE must be up to %d of FIRST[-LAST]:KIND "
                    "parted by commas (kinds empty, huge, giant, warnfail, random, cut), not "
                    "'%s'\n", MAX_DAMAGED, getenv("FAKECAM_DAMAGE"));
            return -1;
        }
        ranges[range_count].first = first;
        ranges[range_count].last = last;
        ranges[range_count++].kind = kind;
        text = end + 1 + strlen(KINDS[kind]);
        if (*text == ',')
            ++text;
    }
    return 0;
}

static int damage_of(uint32_t sequence)
{
    for (int i = 0; i < range_count; ++i)
        if (ranges[i].first <= (long)sequence && (long)sequence <= ranges[i].last)
            return ranges[i].kind;
    return NO_DAMAGE;
}

/* The frame header (SOF0) of a frame picture.c coded; -1 if there is none. */
static long frame_header(const unsigned char *jpeg, uint32_t size)
{
    for (uint32_t i = 0; i + 9 < size; ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == 0xC0)
            return i;
    return -1;
}

static uint32_t giant_header(unsigned char *out)
{
    static const unsigned char giant[38] = {
        0xFF, 0xD8,                                                   /* SOI */
        0xFF, 0xC0, 0, 17, 8, 0xFF, 0xDC, 0xFF, 0xDC, 3,              /* SOF0 65500x65500 */
        1, 0x22, 0, 2, 0x11, 0, 3, 0x11, 0,
        0xFF, 0xDA, 0, 12, 3, 1, 0x00, 2, 0x11, 3, 0x11, 0, 63, 0,    /* SOS */
        0x00, 0xFF, 0xD9,                                             /* one byte, EOI */
    };
    memcpy(out, giant, sizeof giant);
    return sizeof giant;
}

static uint32_t warn_then_fail(unsigned char *out)
{
    uint32_t n = 0;
    static const unsigned char start[] = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    memcpy(out, start, sizeof start);
    n += sizeof start;
    memset(out + n, 1, 64);
    n += 64;
    const unsigned char sof[] = {
        0xFF, 0xC2, 0, 11, 8, cam.height >> 8, cam.height & 0xFF, cam.width >> 8,
        cam.width & 0xFF, 1, 1, 0x11, 0,                              /* SOF2, 1 component */
        0xFF, 0xC4, 0, 2 + 17 + 1, 0x00, 1, 0, 0, 0, 0, 0, 0, 0,      /* DHT DC 0: one code */
        0, 0, 0, 0, 0, 0, 0, 0, 0,
        0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0,                        /* SOS: DC first scan */
        0x00, 0x00, 0x00, 0x00,                                      /* far too little data */
        0xFF, 0xDA, 0, 8, 1, 1, 0x03, 1, 63, 0,                       /* SOS: AC table 3 */
        0x00, 0x00, 0xFF, 0xD9,
    };
    memcpy(out + n, sof, sizeof sof);
    return n + sizeof sof;
}

uint32_t damage(uint32_t sequence, unsigned char *frame, uint32_t bytesused)
{
    int kind = damage_of(sequence);
    if (kind == NO_DAMAGE || (kind != EMPTY && cam.pixelformat != V4L2_PIX_FMT_MJPEG))
        return bytesused;
    log_event("damaged %u %s", sequence, KINDS[kind]);
    switch (kind) {
    case EMPTY:
        return 0;
    case HUGE_HEADER: {
        long sof = frame_header(frame, bytesused);
        if (sof >= 0)
            frame[sof + 5] = frame[sof + 7] = 0x40, frame[sof + 6] = frame[sof + 8] = 0;
        return bytesused;
    }
    case GIANT_HEADER:
        return giant_header(frame);
    case WARN_THEN_FAIL:
        return warn_then_fail(frame);
    case RANDOM_BYTES: {
        uint32_t state = sequence * 2654435761u + 1;
        for (uint32_t i = 0; i < bytesused; ++i) {
            state ^= state << 13, state ^= state >> 17, state ^= state << 5; /* xorshift32 */
            frame[i] = state >> 24;
        }
        return bytesused;
    }
    default:
        return bytesused / 3;
    }
}
