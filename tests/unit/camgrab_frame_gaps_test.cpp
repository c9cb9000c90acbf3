/*
 * Feeds made-up frame stamps to a FrameGaps and checks how many frames it counts as missed, how it
 * reports them and whether a frame is worth showing. Each test starts from startFrameGaps with a
 * rate, then notes frames in order of time. A call passes the frame's stamp, the time it was
 * taken, both in milliseconds, and the seconds into the recording. Steps are given in periods of
 * the rate, so the expected counts can be worked out by hand.
 */
#include "frame_gaps.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// 15 frames a second: a frame every 66.7 ms.
constexpr double PERIOD_MS = 1000.0 / 15;
// A monotonic clock reading well past its start, as the buffers' stamps are.
constexpr double START_MS = 5e6;

TEST(FrameGaps, CountsTheFramesBetweenTwoTakenOnesAndWhenThatWas)
{
    struct Case {
        const char* what;
        std::vector<double> periodsBetweenFrames;
        long missed;
    };
    const Case cases[] = {
        {"every frame taken", {1, 1, 1, 1}, 0},
        {"stamps that wobble by a third", {1.33, 0.67, 1.3, 0.7}, 0},
        {"one frame dropped", {1, 2, 1}, 1},
        {"two gaps", {1, 3, 1, 5.1, 1}, 6},
        {"a gap at the first frame after the start", {4}, 3},
    };
    for (const Case& c : cases) {
        FrameGaps gaps = startFrameGaps(15);
        double stamp = START_MS;
        // The first frame has nothing before it to be compared with; it only sets the point from
        // which the next distance is measured.
        noteFrameTaken(gaps, stamp, stamp, 0);
        for (std::size_t i = 0; i < c.periodsBetweenFrames.size(); ++i) {
            stamp += c.periodsBetweenFrames[i] * PERIOD_MS;
            noteFrameTaken(gaps, stamp, stamp, static_cast<double>(i + 1));
        }
        EXPECT_EQ(gaps.missed, c.missed) << c.what;
        EXPECT_EQ(framesMissedReport(gaps).empty(), c.missed == 0) << c.what;
    }
}

TEST(FrameGaps, AFrameTakenButLeftOutIsNoGap)
{
    FrameGaps gaps = startFrameGaps(15);
    noteFrameTaken(gaps, START_MS, START_MS, 0);
    // Moves the last known stamp on by a period, so the next frame is one period away and not two.
    // Without this call it would count as one missed.
    noteFrameLeftOut(gaps, START_MS + PERIOD_MS);
    noteFrameTaken(gaps, START_MS + 2 * PERIOD_MS, START_MS + 2 * PERIOD_MS, 0.2);
    EXPECT_EQ(gaps.missed, 0);
    // One dropped by the driver after it still counts.
    noteFrameTaken(gaps, START_MS + 4 * PERIOD_MS, START_MS + 4 * PERIOD_MS, 0.3);
    EXPECT_EQ(gaps.missed, 1);
}

TEST(FrameGaps, ReportsHowManyAndWhen)
{
    FrameGaps gaps = startFrameGaps(15);
    noteFrameTaken(gaps, START_MS, START_MS, 1.0);
    noteFrameTaken(gaps, START_MS + 3 * PERIOD_MS, START_MS + 3 * PERIOD_MS, 1.25);
    // rfind with position 0 matches only at the start of the text. Three periods between the
    // frames make 2 missed, and the time 1.25 s is printed as 0:01.2.
    EXPECT_EQ(framesMissedReport(gaps).rfind("camgrab: 2 frames the camera delivered were lost at "
                                             "0:01.2 into the recording", 0),
              0u)
        << framesMissedReport(gaps);
    // Two more periods add one missed frame, 3 in all. With a second gap the report names the
    // first and the last time; 75.5 s reads 1:15.5.
    noteFrameTaken(gaps, START_MS + 5 * PERIOD_MS, START_MS + 5 * PERIOD_MS, 75.5);
    EXPECT_NE(framesMissedReport(gaps).find("3 frames the camera delivered were lost between "
                                            "0:01.2 and 1:15.5 into"),
              std::string::npos)
        << framesMissedReport(gaps);
}

TEST(FrameGaps, TheWindowSkipsAFrameThatWaitedAWholePeriod)
{
    struct Case {
        const char* what;
        double ageMs;
        bool shown;
    };
    // The limit lies between 0.9 and 1.1 periods, that is between 60 and 73.3 ms at this rate.
    // Ages of a billion milliseconds either way cannot be real waits, so those frames are shown.
    const Case cases[] = {
        {"taken as it came", 2, true},
        {"taken after most of a period", 0.9 * PERIOD_MS, true},
        {"waited a period: the next one is due", 1.1 * PERIOD_MS, false},
        {"waited while the window was drawn", 400, false},
        // Some drivers stamp with the time of day: no age can be told then.
        {"on another clock", -1e9, true},
        {"on another clock, later", 1e9, true},
    };
    for (const Case& c : cases) {
        FrameGaps gaps = startFrameGaps(15);
        EXPECT_EQ(noteFrameTaken(gaps, START_MS, START_MS + c.ageMs, 0), c.shown) << c.what;
    }
}

TEST(FrameGaps, ACameraWithNoRateOrNoStampsCountsNothing)
{
    // Without a usable rate there is no period to measure by. At 15 frames a second the 5000 ms
    // between these two stamps would be 75 periods, or 74 missed frames.
    for (double fps : {0.0, -1.0}) {
        FrameGaps gaps = startFrameGaps(fps);
        EXPECT_TRUE(noteFrameTaken(gaps, START_MS, START_MS + 1000, 0));
        EXPECT_TRUE(noteFrameTaken(gaps, START_MS + 5000, START_MS + 6000, 1));
        EXPECT_EQ(gaps.missed, 0);
    }
    // A stamp of 0 stands for no stamp. Taken as a time, it would make the frame 5,000,000 ms old
    // and keep it from being shown.
    FrameGaps gaps = startFrameGaps(15);
    EXPECT_TRUE(noteFrameTaken(gaps, 0, START_MS, 0));
    EXPECT_TRUE(noteFrameTaken(gaps, 0, START_MS + 1000, 1));
    EXPECT_EQ(gaps.missed, 0);
}

} // namespace
