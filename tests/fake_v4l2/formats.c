/*
 * The formats the camera offers (FAKECAM_FORMAT: one name, or several separated by commas, the
 * first one set at open): a program sets one of them with S_FMT, and is answered with the one
 * set when it asks for one not offered, as a driver does.
 */
#include "fake_v4l2.h"

#include <stdio.h>
#include <string.h>

static const struct format_info FORMATS[] = {
    {"YUYV", V4L2_PIX_FMT_YUYV, "YUYV 4:2:2", 0, 2},
    {"MJPG", V4L2_PIX_FMT_MJPEG, "Motion-JPEG", V4L2_FMT_FLAG_COMPRESSED, 0},
    {"H264", V4L2_PIX_FMT_H264, "H.264", V4L2_FMT_FLAG_COMPRESSED, 0},
    {"GREY", V4L2_PIX_FMT_GREY, "8-bit Greyscale", 0, 1},
    {"BA81", V4L2_PIX_FMT_SBGGR8, "8-bit Bayer BGBG/GRGR", 0, 1},
    {"GBRG", V4L2_PIX_FMT_SGBRG8, "8-bit Bayer GBGB/RGRG", 0, 1},
    {"GRBG", V4L2_PIX_FMT_SGRBG8, "8-bit Bayer GRGR/BGBG", 0, 1},
    {"RGGB", V4L2_PIX_FMT_SRGGB8, "8-bit Bayer RGRG/GBGB", 0, 1},
};

const struct format_info *format_info(uint32_t pixelformat)
{
    for (size_t i = 0; i < sizeof FORMATS / sizeof FORMATS[0]; ++i)
        if (FORMATS[i].pixelformat == pixelformat)
            return &FORMATS[i];
    return NULL;
}

int offers_format(uint32_t pixelformat)
{
    for (uint32_t i = 0; i < cam.format_count; ++i)
        if (cam.formats[i] == pixelformat)
            return 1;
    return 0;
}

int read_formats(const char *text)
{
    cam.format_count = 0;
    if (!text || !*text)
        text = "YUYV";
    while (*text) {
        size_t length = strcspn(text, ",");
        const struct format_info *found = NULL;
        for (size_t i = 0; i < sizeof FORMATS / sizeof FORMATS[0]; ++i)
            if (strlen(FORMATS[i].name) == length && !strncmp(FORMATS[i].name, text, length))
                found = &FORMATS[i];
        if (!found || cam.format_count == MAX_FORMATS) {
            fprintf(stderr, "fake_v4l2: FAKECAM_FORMAT must be up to %d of YUYV, MJPG, H264, "
                    "GREY, BA81, GBRG, GRBG, RGGB separated by commas, not '%s'\n", MAX_FORMATS,
                    text);
            return -1;
        }
        cam.formats[cam.format_count++] = found->pixelformat;
        text += length + (text[length] == ',');
    }
    cam.pixelformat = cam.formats[0];
    return 0;
}
