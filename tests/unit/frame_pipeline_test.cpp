/*
 * Checks the path a frame takes from capture to video writer: conversion to 8-bit BGR, the green
 * marker drawn on it, the scaled and flipped copy that is recorded, and the colour planes one kind
 * of writer needs. Most tests build a small synthetic image, call one stage and compare pixels
 * with values worked out here. Buffer addresses are compared too, because several stages must work
 * in place or reuse the caller's storage. The marker position is shared state outside the tests,
 * so a test sets it before drawing.
 */
#include "preview_loop.h"
#include "video_writer.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <set>
#include <vector>
#include <utility>

namespace {

const cv::Vec3b GREEN(0, 255, 0);

// Pairs are (x, y), while `at` takes (row, column). Only exact green counts, so a blended edge
// pixel would be left out.
std::set<std::pair<int, int>> greenPixels(const cv::Mat& image)
{
    std::set<std::pair<int, int>> found;
    for (int y = 0; y < image.rows; ++y)
        for (int x = 0; x < image.cols; ++x)
            if (image.at<cv::Vec3b>(y, x) == GREEN)
                found.insert({x, y});
    return found;
}

TEST(FramePipeline, TheDotBeforeAnyClickIsTheElevenPixelsOfARadiusThreeDiscAtTheOrigin)
{
    // drawMarker takes its position from this variable, not from an argument; without the
    // assignment the result would depend on which test ran before.
    markerPoint = cv::Point(0, 0);
    cv::Mat frame = cv::Mat::zeros(480, 640, CV_8UC3);
    drawMarker(frame);
    // The rows hold 4, 3, 3 and 1 pixels, 11 in all: the quarter of the disc that lies inside the
    // image. The rest is clipped at the top and left edges.
    std::set<std::pair<int, int>> expected = {{0, 0}, {1, 0}, {2, 0}, {3, 0}, {0, 1}, {1, 1},
                                              {2, 1}, {0, 2}, {1, 2}, {2, 2}, {0, 3}};
    EXPECT_EQ(greenPixels(frame), expected);
}

TEST(FramePipeline, TheDotIsDrawnWhereTheMarkerIs)
{
    markerPoint = cv::Point(100, 430);
    cv::Mat frame = cv::Mat::zeros(480, 640, CV_8UC3);
    drawMarker(frame);
    auto found = greenPixels(frame);
    // From the quarter above: the centre, 3 pixels along each of four arms and 4 between each pair
    // of arms give 1 + 12 + 16 = 29.
    EXPECT_EQ(found.size(), 29u); // a radius-3 disc away from the edges
    EXPECT_TRUE(found.count({100, 430}));
    EXPECT_TRUE(found.count({103, 430}));
    EXPECT_FALSE(found.count({104, 430}));
}

// Four flat quadrants tell a vertical flip from a horizontal one and from none.
cv::Mat quadrants(cv::Size size, int type)
{
    cv::Mat frame(size, type);
    const int w = size.width / 2, h = size.height / 2;
    frame(cv::Rect(0, 0, w, h)).setTo(cv::Scalar(0, 0, 200));
    frame(cv::Rect(w, 0, w, h)).setTo(cv::Scalar(0, 200, 0));
    frame(cv::Rect(0, h, w, h)).setTo(cv::Scalar(200, 0, 0));
    frame(cv::Rect(w, h, w, h)).setTo(cv::Scalar(200, 200, 200));
    return frame;
}

TEST(FramePipeline, TheRecordedCopyIsScaledTo320x240WithItsRowsReversed)
{
    // The sizes cover halving, a change of aspect ratio and enlarging. The far corners must still
    // match, so a wide frame is squeezed to fit, not cropped.
    for (cv::Size in : {cv::Size(640, 480), cv::Size(1280, 720), cv::Size(160, 120)}) {
        SCOPED_TRACE(in);
        cv::Mat frame = quadrants(in, CV_8UC3);
        // Allocated at the final size and type beforehand, so that the address check below can
        // show the pixels are written into this buffer and not into a new one.
        cv::Mat workImage(RECORDED_SIZE, CV_8UC3);
        const uchar* reused = workImage.data;
        makeRecordedFrame(frame, workImage);
        ASSERT_EQ(workImage.size(), cv::Size(320, 240));
        EXPECT_EQ(workImage.data, reused);
        // Output row 0 comes from the last input row, while left stays left. A half turn would put
        // the grey quadrant here instead of the blue one.
        EXPECT_EQ(workImage.at<cv::Vec3b>(0, 0), frame.at<cv::Vec3b>(in.height - 1, 0));
        EXPECT_EQ(workImage.at<cv::Vec3b>(0, 319), frame.at<cv::Vec3b>(in.height - 1, in.width - 1));
        EXPECT_EQ(workImage.at<cv::Vec3b>(239, 0), frame.at<cv::Vec3b>(0, 0));
        EXPECT_EQ(workImage.at<cv::Vec3b>(239, 319), frame.at<cv::Vec3b>(0, in.width - 1));
    }
}

TEST(FramePipeline, EachRecordedRowIsTheBilinearScaleOfTheMirroredRow)
{
    cv::Mat frame(480, 640, CV_8UC3);
    // The upper bound is exclusive, so 256 gives the whole range 0 to 255.
    cv::randu(frame, 0, 256);
    cv::Mat workImage(RECORDED_SIZE, CV_8UC3);
    makeRecordedFrame(frame, workImage);

    cv::Mat scaled;
    cv::resize(frame, scaled, cv::Size(320, 240), 0, 0, cv::INTER_LINEAR);
    for (int row = 0; row < 240; ++row)
        ASSERT_EQ(cv::norm(workImage.row(row), scaled.row(239 - row), cv::NORM_INF), 0) << row;
}

TEST(FramePipeline, FramesOfAnyFormatBecomeEightBitColourWithTheSamePicture)
{
    // Expected values follow from scaling to 8 bits: 257 * 128 of 65535 is 128, and 0.5 of full
    // scale is 127.5, which rounds to 128. Alpha is dropped, and a two-channel frame shows its
    // first channel as gray.
    struct Case {
        const char* name;
        cv::Mat frame;
        cv::Vec3b expectedPixel;
    } cases[] = {
        {"gray", cv::Mat(4, 4, CV_8UC1, cv::Scalar(77)), {77, 77, 77}},
        {"with alpha", cv::Mat(4, 4, CV_8UC4, cv::Scalar(1, 2, 3, 4)), {1, 2, 3}},
        {"16-bit", cv::Mat(4, 4, CV_16UC3, cv::Scalar(0, 257 * 128, 65535)), {0, 128, 255}},
        {"float", cv::Mat(4, 4, CV_32FC3, cv::Scalar(0, 0.5, 1.0)), {0, 128, 255}},
        {"two channels", cv::Mat(4, 4, CV_8UC2, cv::Scalar(9, 200)), {9, 9, 9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat colour = toBgr8(c.frame);
        ASSERT_EQ(colour.type(), CV_8UC3);
        EXPECT_EQ(colour.size(), c.frame.size());
        EXPECT_EQ(colour.at<cv::Vec3b>(2, 2), c.expectedPixel);
    }
}

TEST(FramePipeline, AColourFrameIsDrawnOnInPlaceNotCopied)
{
    cv::Mat frame = cv::Mat::zeros(480, 640, CV_8UC3);
    EXPECT_EQ(toBgr8(frame).data, frame.data);
}

// JPEG's own levels (JFIF), worked out apart from OpenCV: Y, Cb, Cr over the whole 0-255.
cv::Vec3d jfif(cv::Vec3b bgr)
{
    const double b = bgr[0], g = bgr[1], r = bgr[2];
    const double y = 0.299 * r + 0.587 * g + 0.114 * b;
    // The divisors are 2 * (1 - 0.114) and 2 * (1 - 0.299), which keep chroma within 127.5 of 128.
    // Pure blue has y = 29.07, so Cb = 128 + 225.93 / 1.772 = 255.5.
    return {y, 128 + (b - y) / 1.772, 128 + (r - y) / 1.402};
}

TEST(FramePipeline, TheGStreamerWritersFrameIsFullRangeI420WithEachChromaSampleTheMeanOfFour)
{
    // 2x2 cells: flat ones in colours whose studio levels (16-235) or swapped chroma planes
    // differ by tens, and mixed ones whose chroma is the mean of their four pixels.
    const std::vector<std::vector<cv::Vec3b>> cells = {
        {{255, 255, 255}}, {{0, 0, 0}},   {{0, 0, 255}}, {{255, 0, 0}},
        {{0, 255, 0}},     {{30, 90, 200}}, {{0, 0, 255}, {255, 0, 0}},
        {{255, 255, 255}, {0, 0, 0}},
    };
    const int columns = 4, rows = 2;
    cv::Mat bgr(2 * rows, 2 * columns, CV_8UC3);
    for (int cell = 0; cell < columns * rows; ++cell) {
        const auto& colours = cells[cell];
        // Cells fill the image row by row: cell 5 starts at x = 2, y = 2.
        const int x = 2 * (cell % columns), y = 2 * (cell / columns);
        // A two-colour cell has its colours on the diagonals, one in each row and column.
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx)
                bgr.at<cv::Vec3b>(y + dy, x + dx) = colours[(dx + dy) % colours.size()];
    }
    cv::Mat i420;
    toFullRangeI420(bgr, i420);
    ASSERT_EQ(i420.type(), CV_8UC1);
    ASSERT_EQ(i420.size(), cv::Size(bgr.cols, bgr.rows * 3 / 2));
    // The plane pointers below step through the buffer as one run of bytes, which holds only
    // without padding between rows.
    ASSERT_TRUE(i420.isContinuous());
    const uchar* luma = i420.data;
    // For this 8x4 image, 32 luma bytes come first, then 8 of U from offset 32 and 8 of V from
    // offset 40.
    const uchar* u = luma + bgr.total();
    const uchar* v = u + bgr.total() / 4;
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x)
            EXPECT_NEAR(luma[y * bgr.cols + x], jfif(bgr.at<cv::Vec3b>(y, x))[0], 1.0)
                << "Y at " << x << "," << y;
    for (int cell = 0; cell < columns * rows; ++cell) {
        SCOPED_TRACE(cell);
        const int x = 2 * (cell % columns), y = 2 * (cell / columns);
        cv::Vec3d mean;
        for (int dy = 0; dy < 2; ++dy)
            for (int dx = 0; dx < 2; ++dx)
                mean += jfif(bgr.at<cv::Vec3b>(y + dy, x + dx)) / 4;
        // Chroma rows are half as wide as the image, so the index equals the cell number: cell 6
        // at x = 4, y = 2 gives 1 * 4 + 2.
        const int at = (y / 2) * columns + x / 2;
        EXPECT_NEAR(u[at], mean[1], 1.0);
        EXPECT_NEAR(v[at], mean[2], 1.0);
    }
}

TEST(FramePipeline, OnlyTheGStreamerWriterGetsTheFrameAsI420)
{
    cv::Mat recorded(RECORDED_SIZE, CV_8UC3, cv::Scalar(10, 20, 30));
    cv::Mat i420;
    // Comparing addresses shows that the very same Mat comes back, with no conversion or copy.
    for (WriterKind kind : {FFMPEG_WRITER, BUILT_IN_WRITER})
        EXPECT_EQ(&frameForWriter(kind, recorded, i420), &recorded) << kind;
    const cv::Mat& planes = frameForWriter(GSTREAMER_WRITER, recorded, i420);
    EXPECT_EQ(&planes, &i420);
    // 240 rows of luma plus 120 rows' worth of chroma make 360.
    EXPECT_EQ(planes.size(), cv::Size(320, 360));
    const uchar* reused = i420.data;
    frameForWriter(GSTREAMER_WRITER, recorded, i420);
    EXPECT_EQ(i420.data, reused);
}

} // namespace
