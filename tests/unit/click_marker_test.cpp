/*
 * Replays mouse events through handleMouse and checks where markerPoint ends up. The result
 * depends on the height of the global currentImage and lands in the global markerPoint, so each
 * case sets both before its first event and compares the point after its last one.
 */
#include "click_marker.h"
#include "preview_loop.h"

#include <gtest/gtest.h>
#include <opencv2/highgui.hpp>

namespace {

struct Click {
    int event;
    int x;
    int y;
};

struct Case {
    const char* name;
    int imageRows;
    std::vector<Click> clicks;
    cv::Point expected;
};

TEST(HandleMouse, LeftButtonDownPlacesTheDotCountingRowsFromTheBottom)
{
    // Away from the origin and from what the ignored clicks would give, so an event that wrongly
    // moves or zeroes the dot shows up: (50, 50) on 480 rows would give (50, 430).
    const cv::Point start(7, 9);
    const Case cases[] = {
        {"left click on a 480-row frame", 480, {{cv::EVENT_LBUTTONDOWN, 100, 50}}, {100, 430}},
        {"top row gives the height itself", 480, {{cv::EVENT_LBUTTONDOWN, 5, 0}}, {5, 480}},
        {"bottom row gives 1", 480, {{cv::EVENT_LBUTTONDOWN, 639, 479}}, {639, 1}},
        {"before the first frame: the placeholder's 240 rows", 240,
         {{cv::EVENT_LBUTTONDOWN, 10, 10}}, {10, 230}},
        {"not clamped to the image", 240, {{cv::EVENT_LBUTTONDOWN, 400, 300}}, {400, -60}},
        {"the last of several clicks wins", 480,
         {{cv::EVENT_LBUTTONDOWN, 1, 1}, {cv::EVENT_LBUTTONDOWN, 2, 2},
          {cv::EVENT_LBUTTONDOWN, 300, 200}},
         {300, 280}},
        {"a release after the press changes nothing", 480,
         {{cv::EVENT_LBUTTONDOWN, 20, 30}, {cv::EVENT_LBUTTONUP, 200, 300}}, {20, 450}},
        {"pointer movement", 480, {{cv::EVENT_MOUSEMOVE, 50, 50}}, start},
        {"left release", 480, {{cv::EVENT_LBUTTONUP, 50, 50}}, start},
        {"right click", 480, {{cv::EVENT_RBUTTONDOWN, 50, 50}, {cv::EVENT_RBUTTONUP, 50, 50}},
         start},
        {"middle click", 480, {{cv::EVENT_MBUTTONDOWN, 50, 50}, {cv::EVENT_MBUTTONUP, 50, 50}},
         start},
        {"double click", 480, {{cv::EVENT_LBUTTONDBLCLK, 50, 50}}, start},
        {"wheel", 480, {{cv::EVENT_MOUSEWHEEL, 50, 50}}, start},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected row is the height minus y, so row 300 on 240 rows gives -60.
        currentImage = cv::Mat::zeros(c.imageRows, 640, CV_8UC3);
        // Without this reset a case that expects no change would be compared with the dot the
        // previous case left.
        markerPoint = start;
        for (const Click& click : c.clicks)
            handleMouse(click.event, click.x, click.y, 0, nullptr);
        EXPECT_EQ(markerPoint, c.expected);
    }
}

} // namespace
