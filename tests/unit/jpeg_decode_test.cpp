#include "jpeg_decode.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#include <cstring>
#include <vector>

namespace {

const cv::Size AGREED(640, 480);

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
    // The addition saturates, so 240 + 39 becomes 255 and does not wrap round to a dark pixel.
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
    // A null output pointer and zero size let the library allocate the buffer itself. It must
    // therefore be released with tjFree, and only after the bytes have been copied into the
    // vector.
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
        ASSERT_TRUE(decodeJpegFrame(bytes.data(), bytes.size(), theirs.size(), ours));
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
    ASSERT_TRUE(decodeJpegFrame(bytes.data(), bytes.size(), AGREED, frame));
    const unsigned char* pixels = frame.data;
    ASSERT_TRUE(decodeJpegFrame(bytes.data(), bytes.size(), AGREED, frame));
    EXPECT_EQ(frame.data, pixels);
}

// The offset of the first marker of that kind (0xFFC0: the frame header) in a JPEG image.
std::size_t markerAt(const std::vector<unsigned char>& jpeg, unsigned char kind)
{
    for (std::size_t i = 0; i + 1 < jpeg.size(); ++i)
        if (jpeg[i] == 0xFF && jpeg[i + 1] == kind)
            return i;
    return jpeg.size();
}

std::vector<unsigned char> claimingSize(std::vector<unsigned char> jpeg, int width, int height)
{
    const std::size_t header = markerAt(jpeg, 0xC0);
    jpeg.at(header + 5) = static_cast<unsigned char>(height >> 8);
    jpeg.at(header + 6) = static_cast<unsigned char>(height);
    jpeg.at(header + 7) = static_cast<unsigned char>(width >> 8);
    jpeg.at(header + 8) = static_cast<unsigned char>(width);
    return jpeg;
}

// Its segments of that kind renamed to an application segment, which a decoder skips.
std::vector<unsigned char> without(std::vector<unsigned char> jpeg, unsigned char kind)
{
    for (std::size_t i = markerAt(jpeg, kind); i < jpeg.size(); i = markerAt(jpeg, kind))
        jpeg[i + 1] = 0xEF;
    return jpeg;
}

// A progressive image on which the decoder first warns (its first scan ends long before its
// blocks do) and then fails (its second scan names a Huffman table never defined): libjpeg-turbo
// 2.1's TurboJPEG still calls that failure a warning.
std::vector<unsigned char> warnsThenFails()
{
    std::vector<unsigned char> bytes = {0xFF, 0xD8, 0xFF, 0xDB, 0, 67, 0};
    bytes.insert(bytes.end(), 64, 1);
    const unsigned char rest[] = {
        0xFF, 0xC2, 0, 11, 8, 480 >> 8, 480 & 0xFF, 640 >> 8, 640 & 0xFF, 1, 1, 0x11, 0,
        0xFF, 0xC4, 0, 20, 0x00, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,
        0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0, 0, 0, 0, 0,
        0xFF, 0xDA, 0, 8, 1, 1, 0x03, 1, 63, 0, 0, 0, 0xFF, 0xD9,
    };
    bytes.insert(bytes.end(), std::begin(rest), std::end(rest));
    return bytes;
}

// A progressive image of that many scans, each the same first pass over the picture's means (the
// decoder warns about such a progression and goes on), cut short.
std::vector<unsigned char> progressiveOfScans(int scans)
{
    std::vector<unsigned char> bytes = warnsThenFails();
    bytes.resize(markerAt(bytes, 0xDA));
    const unsigned char scan[] = {0xFF, 0xDA, 0, 8, 1, 1, 0x00, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 0; i < scans; ++i)
        bytes.insert(bytes.end(), std::begin(scan), std::end(scan));
    bytes.insert(bytes.end(), {0xFF, 0xD9});
    return bytes;
}

// What a frame that decodes shows: all of the picture, its start and then gray, or gray alone.
enum Shown { PICTURE, GRAY_END, GRAY, NOTHING }; // NOTHING: refused

TEST(JpegDecode, RefusesWhatIsNoPictureOfTheAgreedSizeAndFinishesATruncatedOne)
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
        Shown shown;
    } cases[] = {
        {"empty", {}, NOTHING},
        {"the start marker alone", cut(2), NOTHING},
        {"cut inside the headers", cut(100), NOTHING},
        {"no frame header: all zeros after the start marker", noHeader, NOTHING},
        {"not a JPEG at all", notJpeg, NOTHING},
        {"a header claiming 16384x16384", claimingSize(whole, 16384, 16384), NOTHING},
        {"a header claiming 65500x65500", claimingSize(whole, 65500, 65500), NOTHING},
        {"a header claiming one row more", claimingSize(whole, 640, 481), NOTHING},
        {"a smaller picture", jpeg(picture(320, 240)), NOTHING},
        {"a warning, then a fatal error", warnsThenFails(), NOTHING},
        // Each scan is a pass over the whole picture; a camera's buffer has room for tens of
        // thousands.
        {"a progressive image of 1000 scans", progressiveOfScans(1000), NOTHING},
        {"a progressive image of 10 scans", progressiveOfScans(10), GRAY},
        {"cut after a third of its data", cut(whole.size() / 3), GRAY_END},
        {"without its end marker", cut(whole.size() - 2), PICTURE},
    };
    const cv::Mat theirs = cv::imdecode(whole, cv::IMREAD_COLOR);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat frame;
        // Right after a good frame, as a camera sends them: what was decoded before must not
        // stand in for a header this one lacks.
        ASSERT_TRUE(decodeJpegFrame(whole.data(), whole.size(), AGREED, frame));
        // Memory the decoder does not write must not reach the picture.
        frame.setTo(cv::Scalar(7, 77, 177));
        EXPECT_EQ(decodeJpegFrame(c.bytes.data(), c.bytes.size(), AGREED, frame),
                  c.shown != NOTHING);
        if (c.shown != NOTHING) {
            EXPECT_EQ(frame.size(), AGREED);
            // What arrived is there, and what is missing gray.
            const cv::Mat gray(16, 640, CV_8UC3, cv::Scalar::all(128));
            EXPECT_LE(cv::norm(frame.rowRange(0, 16),
                               c.shown == GRAY ? gray : theirs.rowRange(0, 16), cv::NORM_INF),
                      2.0);
            EXPECT_LE(cv::norm(frame.rowRange(464, 480),
                               c.shown == PICTURE ? theirs.rowRange(464, 480) : gray,
                               cv::NORM_INF),
                      2.0);
        }
    }
}

TEST(JpegDecode, TakesNothingFromTheFrameBefore)
{
    // A decompressor kept from frame to frame keeps the tables it read: a frame that lacks its
    // quantization tables would be decoded with the last frame's, and one without Huffman
    // tables, which must get the standard ones (as Motion-JPEG cameras send them), with the
    // last frame's own optimized ones.
    const cv::Mat first = picture(640, 480), second = picture(640, 480) * 0.5;
    std::vector<unsigned char> optimized;
    cv::imencode(".jpg", first, optimized, {cv::IMWRITE_JPEG_QUALITY, 85,
                                            cv::IMWRITE_JPEG_OPTIMIZE, 1});
    const std::vector<unsigned char> standard = jpeg(second);
    const cv::Mat expected = cv::imdecode(standard, cv::IMREAD_COLOR);
    cv::Mat frame;
    ASSERT_TRUE(decodeJpegFrame(optimized.data(), optimized.size(), AGREED, frame));
    const std::vector<unsigned char> noQuantization = without(standard, 0xDB);
    EXPECT_FALSE(decodeJpegFrame(noQuantization.data(), noQuantization.size(), AGREED, frame));

    ASSERT_TRUE(decodeJpegFrame(optimized.data(), optimized.size(), AGREED, frame));
    const std::vector<unsigned char> noHuffman = without(standard, 0xC4);
    ASSERT_TRUE(decodeJpegFrame(noHuffman.data(), noHuffman.size(), AGREED, frame));
    EXPECT_LE(cv::norm(frame, expected, cv::NORM_INF), 2.0);
}

} // namespace
