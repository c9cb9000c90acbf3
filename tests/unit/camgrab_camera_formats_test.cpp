/*
 * Hands lists of V4L2 pixel formats to unreadableFormatsReason and compares the whole returned
 * sentence. One convertible format among those offered is enough for an empty result, and so is an
 * empty list.
 */
#include "camera_formats.h"

#include <gtest/gtest.h>

#include <linux/videodev2.h>

namespace {

TEST(CameraFormats, OnlyACameraWithNoFormatOpenCvConvertsIsToldSo)
{
    // Every refusal ends alike, so the cases differ only in how names are joined: three read
    // "H264, HEVC and RGGB".
    const std::string CANNOT = ", which camgrab cannot read; it needs a camera that offers YUYV, "
                               "MJPG or another format OpenCV converts";
    struct Case {
        std::vector<std::uint32_t> offered;
        std::string expected;
    };
    const Case cases[] = {
        {{V4L2_PIX_FMT_H264}, "camera 0 offers only H264" + CANNOT},
        {{V4L2_PIX_FMT_SRGGB8}, "camera 0 offers only RGGB" + CANNOT},
        {{V4L2_PIX_FMT_H264, V4L2_PIX_FMT_HEVC, V4L2_PIX_FMT_SRGGB8},
         "camera 0 offers only H264, HEVC and RGGB" + CANNOT},
        {{V4L2_PIX_FMT_HEVC, V4L2_PIX_FMT_Y16_BE}, ""}, // big-endian Y16 is converted
        // Another reason, then: busy, or no format at all to tell.
        {{V4L2_PIX_FMT_H264, V4L2_PIX_FMT_MJPEG}, ""},
        {{V4L2_PIX_FMT_SBGGR8}, ""},
        {{V4L2_PIX_FMT_GREY}, ""},
        {{}, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(unreadableFormatsReason(c.offered), c.expected) << c.expected;
}

} // namespace
