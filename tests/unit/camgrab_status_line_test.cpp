#include "status_line.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(CamStatusLine, ShowsFramesTheCameraRateBesideTheFileRateAndTheTime)
{
    struct Case {
        long frames;
        double rate;
        double seconds;
        const char* expected;
    } cases[] = {
        {15, 29.97, 0.52, "\r\x1b[Krecording 0:00.5  15 frames  camera 30.0 fps, file 15 fps"},
        {4000, 8.04, 605.09, "\r\x1b[Krecording 10:05.0  4000 frames  camera 8.0 fps, file 15 fps"},
    };
    for (const Case& c : cases) {
        char line[160];
        EXPECT_EQ(std::string(line, formatStatusLine(line, sizeof line, c.frames, c.rate, c.seconds)),
                  c.expected);
    }
}

} // namespace
