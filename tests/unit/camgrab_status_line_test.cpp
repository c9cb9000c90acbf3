#include "status_line.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

std::string statusLine(int columns, long frames, double rate, double seconds)
{
    char line[160];
    return std::string(line, formatStatusLine(line, sizeof line, columns, frames, rate, seconds));
}

// What the terminal shows: the line without the erase it starts with.
std::string shown(const std::string& line)
{
    EXPECT_EQ(line.compare(0, std::strlen(STATUS_LINE_ERASE), STATUS_LINE_ERASE), 0) << line;
    return line.substr(std::strlen(STATUS_LINE_ERASE));
}

TEST(CamStatusLine, ShowsFramesTheCameraRateBesideTheFileRateAndTheTime)
{
    struct Case {
        long frames;
        double rate;
        double seconds;
        const char* expected;
    } cases[] = {
        {15, 29.97, 0.52,
         "\r\x1b[Krecording 0:00.5  15 frames  camera 30.0 fps, file 15 fps  q in window: stop"},
        {4000, 8.04, 605.09,
         "\r\x1b[Krecording 10:05.0  4000 frames  camera 8.0 fps, file 15 fps  q in window: stop"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(statusLine(100, c.frames, c.rate, c.seconds), c.expected);
}

TEST(CamStatusLine, NarrowTerminalsGetShorterFormsThatNeverReachTheLastColumn)
{
    // The full line at 0:03.5, 52 frames, 30.0 fps is 57 characters, 76 with how to stop: an
    // 80-column terminal shows that.
    struct Case {
        int columns;
        const char* expected;
    } cases[] = {
        {200, "recording 0:03.5  52 frames  camera 30.0 fps, file 15 fps  q in window: stop"},
        {80, "recording 0:03.5  52 frames  camera 30.0 fps, file 15 fps  q in window: stop"},
        {77, "recording 0:03.5  52 frames  camera 30.0 fps, file 15 fps  q in window: stop"},
        {76, "recording 0:03.5  52 frames  camera 30.0 fps, file 15 fps"},
        {58, "recording 0:03.5  52 frames  camera 30.0 fps, file 15 fps"},
        {57, "recording 0:03.5  52 frames  camera 30.0 fps"},
        {50, "recording 0:03.5  52 frames  camera 30.0 fps"},
        {45, "recording 0:03.5  52 frames  camera 30.0 fps"},
        {44, "0:03.5  52 frames  30.0 fps"},
        {30, "0:03.5  52 frames  30.0 fps"},
        {28, "0:03.5  52 frames  30.0 fps"},
        {27, "0:03.5  52 frames"},
        {18, "0:03.5  52 frames"},
        // Below the time and the frames nothing reads: the line is only erased.
        {17, ""},
        {10, ""},
        {1, ""},
        {0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.columns);
        std::string text = shown(statusLine(c.columns, 52, 30.0, 3.5));
        EXPECT_EQ(text, c.expected);
        EXPECT_LT(static_cast<int>(text.size()), c.columns > 0 ? c.columns : 1);
    }
}

TEST(CamStatusLine, LongRunsStillFitAtEveryWidth)
{
    // Ten hours, a million frames: every width gets a line shorter than itself, or none, and a
    // shorter form only where the longer one would not fit.
    for (int columns = 0; columns <= 120; ++columns) {
        SCOPED_TRACE(columns);
        std::string text = shown(statusLine(columns, 1234567, 123.4, 36000.0));
        EXPECT_LT(static_cast<int>(text.size()), columns > 0 ? columns : 1);
        std::string wider = shown(statusLine(columns + 1, 1234567, 123.4, 36000.0));
        EXPECT_GE(wider.size(), text.size());
        if (!text.empty()) {
            EXPECT_NE(text.find("600:00.0  1234567 frames"), std::string::npos) << text;
        }
    }
}

TEST(CamStatusLine, ASmallBufferCutsTheLineButKeepsTheErase)
{
    char line[12];
    std::size_t length = formatStatusLine(line, sizeof line, 80, 52, 30.0, 3.5);
    EXPECT_LT(length, sizeof line);
    EXPECT_EQ(std::string(line, length).compare(0, 4, STATUS_LINE_ERASE), 0);
}

} // namespace
