#include "camera_frames.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#include <vector>

namespace {

// A camera-like picture: colour gradients, hard edges and noise, so that every DCT frequency and
// both chroma channels matter.
cv::Mat picture(int width, int height)
{
    cv::Mat image(height, width, CV_8UC3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(x * 255 / width, y * 255 / height,
                                                  ((x / 16 + y / 16) & 1) ? 220 : 30);
    cv::Mat noise(height, width, CV_8UC3);
    cv::randu(noise, 0, 40);
    image += noise;
    return image;
}

std::vector<unsigned char> jpeg(const cv::Mat& image)
{
    std::vector<unsigned char> bytes;
    cv::imencode(".jpg", image, bytes, {cv::IMWRITE_JPEG_QUALITY, 85});
    return bytes;
}

// The chroma samplings cameras send that this OpenCV's encoder cannot make.
std::vector<unsigned char> jpegSampled(const cv::Mat& image, int subsampling)
{
    tjhandle encoder = tjInitCompress();
    unsigned char* out = nullptr;
    unsigned long size = 0;
    tjCompress2(encoder, image.data, image.cols, static_cast<int>(image.step), image.rows, TJPF_BGR,
                &out, &size, subsampling, 85, 0);
    std::vector<unsigned char> bytes(out, out + size);
    tjFree(out);
    tjDestroy(encoder);
    return bytes;
}

TEST(JpegDecode, GivesOpenCvsOwnPixelsForTheWaysCamerasCodeColour)
{
    cv::Mat gray;
    cv::cvtColor(picture(640, 480), gray, cv::COLOR_BGR2GRAY);
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
    } cases[] = {
        {"colour 4:2:0, 640x480", jpeg(picture(640, 480))},
        {"colour 4:2:0, 1280x720", jpeg(picture(1280, 720))},
        {"colour 4:2:2, as most webcams send it", jpegSampled(picture(640, 480), TJSAMP_422)},
        {"colour 4:4:4, a size not a multiple of 16", jpegSampled(picture(642, 470), TJSAMP_444)},
        {"gray", jpeg(gray)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<unsigned char>& bytes = c.bytes;
        const cv::Mat theirs = cv::imdecode(bytes, cv::IMREAD_COLOR);
        cv::Mat ours;
        ASSERT_TRUE(decodeJpegFrame(bytes.data(), bytes.size(), ours));
        ASSERT_EQ(ours.type(), CV_8UC3);
        ASSERT_EQ(ours.size(), theirs.size());
        // Both are libjpeg's accurate integer transform and smooth upsampling; a decoder built
        // with other defaults may round differently, never by more than a step or two.
        EXPECT_LE(cv::norm(ours, theirs, cv::NORM_INF), 2.0);
    }
}

TEST(JpegDecode, ReusesTheFramesPixelsWhileTheSizeStays)
{
    const std::vector<unsigned char> bytes = jpeg(picture(640, 480));
    cv::Mat frame;
    ASSERT_TRUE(decodeJpegFrame(bytes.data(), bytes.size(), frame));
    const unsigned char* pixels = frame.data;
    ASSERT_TRUE(decodeJpegFrame(bytes.data(), bytes.size(), frame));
    EXPECT_EQ(frame.data, pixels);
}

TEST(JpegDecode, RefusesWhatIsNoPictureAndFinishesATruncatedOne)
{
    const std::vector<unsigned char> whole = jpeg(picture(640, 480));
    const auto cut = [&](std::size_t n) {
        return std::vector<unsigned char>(whole.begin(), whole.begin() + n);
    };
    std::vector<unsigned char> noHeader = whole;
    std::fill(noHeader.begin() + 2, noHeader.end(), 0);
    std::vector<unsigned char> notJpeg(4096, 0x5A);
    const struct {
        const char* name;
        std::vector<unsigned char> bytes;
        bool decodes;
    } cases[] = {
        {"empty", {}, false},
        {"the start marker alone", cut(2), false},
        {"cut inside the headers", cut(100), false},
        {"no frame header: all zeros after the start marker", noHeader, false},
        {"not a JPEG at all", notJpeg, false},
        {"cut after a third of its data", cut(whole.size() / 3), true},
        {"without its end marker", cut(whole.size() - 2), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat frame;
        // Right after a good frame, as a camera sends them: what was decoded before must not
        // stand in for a header this one lacks.
        ASSERT_TRUE(decodeJpegFrame(whole.data(), whole.size(), frame));
        EXPECT_EQ(decodeJpegFrame(c.bytes.data(), c.bytes.size(), frame), c.decodes);
        if (c.decodes) {
            EXPECT_EQ(frame.size(), cv::Size(640, 480));
            // What arrived is there: the top rows are the picture's.
            const cv::Mat theirs = cv::imdecode(whole, cv::IMREAD_COLOR);
            EXPECT_LE(cv::norm(frame.rowRange(0, 16), theirs.rowRange(0, 16), cv::NORM_INF), 2.0);
        }
    }
}

} // namespace
