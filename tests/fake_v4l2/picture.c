/*
 * What a frame shows. Mid-gray, with a black square near its top left corner (where a
 * screenshot finds the picture), its sequence number in two rows of 16 blocks (bit 0 on the
 * left; the lower row is the complement, so a reader tells a bit from noise) and a band of
 * one-pixel stripes. Every edge lies on an 8x8 grid, so the MJPG frames, coded as one mean per
 * block, carry the same picture (the stripes become their mean).
 */
#include "fake_v4l2.h"

#include <string.h>

static void fill(uint32_t x, uint32_t y, uint32_t w, uint32_t h, unsigned char value)
{
    for (uint32_t row = y; row < y + h; ++row)
        memset(cam.luma + row * cam.width + x, value, w);
}

/* The layout is in units of a 40x30 grid: 16x16 pixels at 640x480, 32x24 at 1280x720, 8x8
 * after scaling to 320x240. The tests' fakecam.py draws the same. */
static void draw(uint32_t sequence)
{
    const uint32_t ux = cam.width / 40, uy = cam.height / 30;
    fill(0, 0, cam.width, cam.height, 128);
    fill(ux, uy, 2 * ux, 2 * uy, 16);
    for (int bit = 0; bit < 16; ++bit) {
        int one = sequence >> bit & 1;
        fill((4 + 2 * bit) * ux, 10 * uy, 2 * ux, 4 * uy, one ? 235 : 16);
        fill((4 + 2 * bit) * ux, 16 * uy, 2 * ux, 4 * uy, one ? 16 : 235);
    }
    for (uint32_t x = 4 * ux; x < 36 * ux; x += 2)
        fill(x + 1, 23 * uy, 1, 3 * uy, 235);
    for (uint32_t x = 4 * ux; x < 36 * ux; x += 2)
        fill(x, 23 * uy, 1, 3 * uy, 16);
}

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
static const unsigned char AC_BITS[16] = {1};

struct bits {
    unsigned char *out;
    uint32_t used;
    uint32_t pending, npending;
};

static void put_bits(struct bits *b, uint32_t value, int count)
{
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
    const unsigned char frame[] = {
        0xFF, 0xC0, 0, 11, 8, cam.height >> 8, cam.height & 0xFF, cam.width >> 8,
        cam.width & 0xFF, 1, 1, 0x11, 0,                            /* SOF0, 1 component */
        0xFF, 0xC4, 0, 2 + 17 + 12 + 17 + 1, 0x00,                  /* DHT: DC 0, AC 0 */
    };
    memcpy(out + n, frame, sizeof frame);
    n += sizeof frame;
    memcpy(out + n, DC_BITS, 16);
    n += 16;
    for (int symbol = 0; symbol < 12; ++symbol)
        out[n++] = symbol;
    out[n++] = 0x10;
    memcpy(out + n, AC_BITS, 16);
    n += 16;
    out[n++] = 0x00; /* end of block */
    static const unsigned char scan[] = {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 63, 0};
    memcpy(out + n, scan, sizeof scan);
    n += sizeof scan;

    /* Canonical codes from the code lengths (T.81 Annex C). */
    uint32_t codes[12], lengths[12], code = 0;
    for (int length = 1, symbol = 0; length <= 16; ++length, code <<= 1)
        for (int i = 0; i < DC_BITS[length - 1]; ++i, ++symbol, ++code)
            codes[symbol] = code, lengths[symbol] = length;

    struct bits b = {out + n, 0, 0, 0};
    int previous = 0;
    for (uint32_t by = 0; by < cam.height; by += 8)
        for (uint32_t bx = 0; bx < cam.width; bx += 8) {
            int sum = 0;
            for (int y = 0; y < 8; ++y)
                for (int x = 0; x < 8; ++x)
                    sum += cam.luma[(by + y) * cam.width + bx + x];
            int dc = (sum + 4) / 8 - 1024; /* 8 x (mean - 128), the DCT's (0,0) term */
            int diff = dc - previous, magnitude = diff < 0 ? -diff : diff, category = 0;
            previous = dc;
            while (magnitude >> category)
                ++category;
            put_bits(&b, codes[category], lengths[category]);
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

uint32_t picture(uint32_t sequence, unsigned char *out)
{
    draw(sequence & 0xFFFF); /* the picture carries the number modulo 65536 */
    if (cam.pixelformat == V4L2_PIX_FMT_YUYV)
        return to_yuyv(out);
    if (cam.pixelformat == V4L2_PIX_FMT_MJPEG)
        return to_jpeg(out);
    /* Gray, or a Bayer mosaic of a gray picture; an H.264 frame is never decoded here. */
    memcpy(out, cam.luma, (size_t)cam.width * cam.height);
    return cam.width * cam.height;
}
