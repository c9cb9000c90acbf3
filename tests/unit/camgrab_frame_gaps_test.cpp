#include "frame_gaps.h"
#include "frame_rate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// The camera reports 15 frames a second: a frame every 66.7 ms.
constexpr double PERIOD_MS = 1000.0 / 15;
// A monotonic clock reading well past its start, as the buffers' stamps are.
constexpr double START_MS = 5e6;

// A frame as camgrab sees it, both times in reported periods from the start: the camera's
// stamp, and how long after it camgrab had the frame in hand.
struct Frame {
    double stamp, age;
};

// Taken as they came (camgrab waiting for each), at these stamps.
std::vector<Frame> fresh(const std::vector<double>& stamps)
{
    std::vector<Frame> frames;
    for (double stamp : stamps)
        frames.push_back({stamp, 0.05});
    return frames;
}

// Taken from a full queue: camgrab behind by four frames, as many as the camera's buffers
// (taken() grants four unless told).
std::vector<Frame> behind(const std::vector<double>& stamps)
{
    std::vector<Frame> frames;
    for (double stamp : stamps)
        frames.push_back({stamp, 4});
    return frames;
}

// count stamps step periods apart, leaving out those numbered in skipped.
std::vector<double> grid(double step, int count, const std::vector<int>& skipped = {})
{
    std::vector<double> stamps;
    for (int i = 0; i < count; ++i)
        if (std::find(skipped.begin(), skipped.end(), i) == skipped.end())
            stamps.push_back(i * step);
    return stamps;
}

FrameGaps taken(const std::vector<Frame>& frames, double buffers = 4)
{
    FrameGaps gaps = startFrameGaps(15, buffers);
    for (const Frame& frame : frames) {
        const double stamp = START_MS + frame.stamp * PERIOD_MS;
        noteFrameTaken(gaps, stamp, stamp + frame.age * PERIOD_MS, frame.stamp / 15);
    }
    return gaps;
}

long missed(const FrameGaps& gaps)
{
    const std::string report = framesMissedReport(gaps);
    return report.empty() ? 0 : std::stol(report.substr(report.find(' ') + 1));
}

TEST(FrameGaps, CountsOnlyTheFramesDroppedWhileCamgrabWasBehind)
{
    // Stamps late by 0.6, 0.95 and 0.7 of a period, and two late ones in a row.
    std::vector<double> late = grid(1, 40);
    late[2] += 0.6, late[5] += 0.95, late[7] += 0.9, late[8] += 0.9, late[12] += 0.7;
    std::vector<double> lateAfterADrop = grid(1, 40, {20});
    lateAfterADrop[20] += 0.5; // the frame after the drop, stamped late too
    // From frame 20 on every stamp 0.7 of a period later: one gap of 1.7, none short after it.
    std::vector<double> shifted = grid(1, 60);
    for (std::size_t i = 20; i < shifted.size(); ++i)
        shifted[i] += 0.7;
    std::vector<Frame> caughtUp = fresh(grid(1, 20));
    for (const Frame& frame : behind(grid(1, 20, {4, 5, 9})))
        caughtUp.push_back({frame.stamp + 20, frame.age});

    struct Case {
        const char* what;
        std::vector<Frame> frames;
        long missed;
    };
    const Case cases[] = {
        {"every frame taken as it came", fresh(grid(1, 40)), 0},
        {"every frame taken from a full queue", behind(grid(1, 40)), 0},
        {"a camera delivering a third of the rate it reports", fresh(grid(3, 40)), 0},
        {"a camera that skipped frames itself", fresh(grid(1, 40, {10, 11, 30})), 0},
        {"late stamps, taken as they came", fresh(late), 0},
        {"late stamps, taken from a full queue", behind(late), 0},
        {"stamps later for good, taken from a full queue", behind(shifted), 0},
        {"one frame dropped", behind(grid(1, 40, {10})), 1},
        {"three drops, one of two frames", behind(grid(1, 40, {10, 11, 30})), 3},
        {"a drop, the frame after it late", behind(lateAfterADrop), 1},
        // But for the first two gaps: the stream started with every buffer free, and a drop
        // needs three frames waiting in the four buffers.
        {"every other frame dropped from the start", behind(grid(2, 30)), 27},
        {"a slowed camera that then fell behind", caughtUp, 3},
    };
    for (const Case& c : cases)
        EXPECT_EQ(missed(taken(c.frames)), c.missed) << c.what;
}

TEST(FrameGaps, ASlowedCameraLosesFramesOnItsOwnPeriod)
{
    // Delivering 5 frames a second: its frames learnt while camgrab keeps up, then two dropped
    // while it is held up, four of the camera's own frames behind.
    std::vector<Frame> frames = fresh(grid(3, 20));
    for (const Frame& frame : behind(grid(3, 20, {6, 7})))
        frames.push_back({frame.stamp + 60, 3 * frame.age});
    const FrameGaps gaps = taken(frames);
    EXPECT_EQ(missed(gaps), 2);
    EXPECT_NEAR(deliveredFramesPerSecond(gaps), 5, 0.01);
    EXPECT_NEAR(cameraPeriodMs(gaps), 3 * PERIOD_MS, 0.01);
}

// A fixed pseudo-random part of a period, for frame number i.
double lateness(int i)
{
    unsigned hash = static_cast<unsigned>(i) * 2654435761u;
    hash ^= hash >> 15;
    return (hash % 1000) / 1000.0;
}

TEST(FrameGaps, LongRunsKeepToTheCamerasOwnPeriod)
{
    // Five minutes at 30 fps in ten-second turns of camgrab keeping up and falling behind: the
    // period learnt from the gaps must be precise, or the grid drifts from the frames.
    struct Case {
        const char* what;
        double period, late; // in reported periods
        long dropped;        // one in each turn behind
    };
    const Case cases[] = {
        {"stamps up to 90 % of a period late", 1, 0.9, 0},
        {"the same, frames dropped", 1, 0.9, 15},
        {"a camera 3 % slower than it reports, frames dropped", 1.03, 0.1, 15},
        {"a camera 3 % faster than it reports, frames dropped", 0.97, 0.1, 15},
    };
    for (const Case& c : cases) {
        std::vector<Frame> frames;
        long dropped = 0;
        for (int i = 0; i < 9000; ++i) {
            const bool behind = i / 300 % 2 == 1;
            if (c.dropped && behind && i % 600 == 450) {
                ++dropped;
                continue;
            }
            frames.push_back({(i + lateness(i) * c.late) * c.period, behind ? 4.0 : 0.05});
        }
        ASSERT_EQ(dropped, c.dropped);
        EXPECT_EQ(missed(taken(frames)), c.dropped) << c.what;
    }
}

TEST(FrameGaps, ASlowStartLosesOnlyWhatTheCameraDropped)
{
    // Ten buffers, as camgrab asks for. A start slowed by a sanitizer or a busy machine: a few
    // frames taken as they came, the first stamped late, then camgrab behind by up to the whole
    // queue (nine frames: one buffer held, nine filled) while the stamps are up to 95 % of a
    // period late.
    // step: the camera's own period (2: half the rate it reports, with steady stamps); from
    // frame behindUntil on, camgrab keeps up again.
    auto start = [](int fresh, double age, const std::vector<int>& dropped, double step = 1,
                    int behindUntil = 120) {
        std::vector<Frame> frames;
        for (int i = 0; i < 120; ++i) {
            if (std::find(dropped.begin(), dropped.end(), i) != dropped.end())
                continue;
            const double late = step != 1 ? 0 : i == 0 ? 0.9 : lateness(i) * 0.95;
            const bool behind = i >= fresh && i < behindUntil;
            // Behind: taken that long after the frame was due, whenever it was stamped.
            frames.push_back({i * step + late, behind ? age * step - late : 0.05});
        }
        return frames;
    };
    struct Case {
        const char* what;
        std::vector<Frame> frames;
        long missed;
    };
    const Case cases[] = {
        {"behind from the first frame, by less than the queue", start(0, 7, {}), 0},
        {"behind from the first frame, by the whole queue", start(0, 9, {}), 0},
        {"six frames as they came, then behind by less than the queue", start(6, 7, {}), 0},
        {"six frames as they came, then behind by the whole queue", start(6, 9, {}), 0},
        {"the same, two frames dropped", start(6, 9, {30, 70}), 2},
        {"behind by the whole queue from the first frame, three dropped", start(0, 9, {20, 21, 90}),
         3},
        // Its period shows only once camgrab has caught up.
        {"a camera at half its rate, behind from the first frame, then caught up",
         start(0, 9, {}, 2, 30), 0},
        {"the same, four dropped", start(0, 9, {15, 16, 17, 45}, 2, 60), 4},
    };
    for (const Case& c : cases)
        EXPECT_EQ(missed(taken(c.frames, 10)), c.missed) << c.what;
}

// A run recorded in tests/unit/frame_gaps_runs: what camgrab passed on of each frame it took.
FrameGaps recorded(const std::string& run)
{
    std::ifstream file(std::string(FRAME_GAPS_RUNS) + "/" + run + ".txt");
    EXPECT_TRUE(file.is_open()) << run;
    FrameGaps gaps = startFrameGaps(0);
    std::string line, what;
    while (std::getline(file, line)) {
        std::istringstream fields(line);
        double first = 0, second = 0, seconds = 0;
        fields >> what >> first >> second >> seconds;
        if (what == "start")
            gaps = startFrameGaps(first, second);
        else if (what == "taken")
            noteFrameTaken(gaps, START_MS + first, START_MS + second, seconds);
        else if (what == "left")
            noteFrameLeftOut(gaps, START_MS + first, START_MS + second);
    }
    return gaps;
}

TEST(FrameGaps, RecordedRunsCountWhatTheCameraDropped)
{
    // Runs of bench/frame_loss_runs.py, each with what the camera's log says it dropped. Stamps
    // late by most of a period, and camgrab behind for most of the run: each once miscounted.
    struct Case {
        const char* run;
        long dropped;
    };
    const Case cases[] = {
        // The first stamps all late in their periods: a grid set by them alone is late too,
        // and the frames after the drops seemed to be on time.
        {"15fps_80_late_held_back", 2},
        {"15fps_80_late_stopped_held_back", 6},
        // Dropping all along: a frame stamped over three quarters of a period late after a
        // drop was taken for one after two, or the frame after a drop for one on time.
        {"60fps_95_late_behind", 24},
        {"60fps_80_late_behind", 22},
        // Behind from the start: the period learnt from a few short runs was 1.3 % short.
        {"60fps_80_late_stopped_at_once", 20},
        // A slowed camera, its period learnt 0.3 % long, and a drop in its first second.
        {"10_of_30fps_50_late_stopped_held_back", 1},
        // Behind by the whole queue, stamps up to 95 % late, nothing dropped.
        {"30fps_95_late_stopped", 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(missed(recorded(c.run)), c.dropped) << c.run;
}

TEST(FrameGaps, WhereNoGapCanBeClearedEachCountsOnTheReportedRate)
{
    // Stamped with the time of day: no age can be told.
    std::vector<Frame> frames = fresh(grid(1, 30, {10, 20, 21}));
    for (Frame& frame : frames)
        frame.age = -1e6;
    EXPECT_EQ(missed(taken(frames)), 3);
    // Two buffers: one filled, one held, and the next frame has none.
    EXPECT_EQ(missed(taken(fresh(grid(1, 30, {10, 20, 21})), 2)), 3);
    EXPECT_EQ(missed(taken(fresh(grid(1, 30, {10, 20, 21})), 0)), 0); // not told: ten
}

TEST(FrameGaps, AFrameTakenButLeftOutIsNoGap)
{
    FrameGaps gaps = startFrameGaps(15);
    for (int i = 0; i < 12; ++i) {
        const double stamp = START_MS + i * PERIOD_MS, now = stamp + 4 * PERIOD_MS;
        if (i == 5)
            noteFrameLeftOut(gaps, stamp, now);
        else if (i != 9)
            noteFrameTaken(gaps, stamp, now, i / 15.0);
    }
    EXPECT_EQ(missed(gaps), 1); // the one at 9
}

TEST(FrameGaps, ReportsHowManyAndFromTheGapsStartToItsEnd)
{
    struct Case {
        std::vector<int> skipped;
        int count;
        const char* said;
    };
    // Frame n is taken n/15 s into the recording: a gap begins where the frame before it was.
    const Case cases[] = {
        {{18, 19}, 30, "camgrab: 2 frames the camera delivered were lost between 0:01.1 and "
                       "0:01.3 into the recording"},
        {{18, 19, 1140}, 1200, "camgrab: 3 frames the camera delivered were lost between 0:01.1 "
                               "and 1:16.1 into the recording"},
    };
    for (const Case& c : cases) {
        const std::string report = framesMissedReport(taken(behind(grid(1, c.count, c.skipped))));
        EXPECT_EQ(report.rfind(c.said, 0), 0u) << report;
    }
    // A stalled camera: one long gap, named by both its ends.
    std::vector<double> stamps = grid(1, 94);
    for (int i = 384; i < 400; ++i)
        stamps.push_back(i);
    const std::string stalled = framesMissedReport(taken(behind(stamps)));
    EXPECT_NE(stalled.find("290 frames the camera delivered were lost between 0:06.2 and 0:25.6"),
              std::string::npos)
        << stalled;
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
    for (double fps : {0.0, -1.0}) {
        FrameGaps gaps = startFrameGaps(fps);
        EXPECT_TRUE(noteFrameTaken(gaps, START_MS, START_MS + 1000, 0));
        EXPECT_TRUE(noteFrameTaken(gaps, START_MS + 5000, START_MS + 6000, 1));
        EXPECT_EQ(missed(gaps), 0);
    }
    FrameGaps gaps = startFrameGaps(15);
    EXPECT_TRUE(noteFrameTaken(gaps, 0, START_MS, 0));
    EXPECT_TRUE(noteFrameTaken(gaps, 0, START_MS + 1000, 1));
    EXPECT_EQ(missed(gaps), 0);
}

TEST(DeliveredRate, IsNamedWhenItIsNotTheReportedOne)
{
    struct Case {
        double reported, delivered;
        const char* expected;
    };
    const Case cases[] = {
        {15, 15, ""},
        {15, 14.2, ""},
        {30, 0, ""}, // not measured
        {15, 5,
         "camgrab: camera 0 delivered 5 fps, not the 15 it reports (a camera lengthens its "
         "exposure in dim light); RadAruz.avi, declared at 15, plays at 3 times the speed it was "
         "taken at"},
        {30, 15,
         "camgrab: camera 0 delivered 15 fps, not the 30 it reports (a camera lengthens its "
         "exposure in dim light); RadAruz.avi, declared at 15, plays at the speed it was taken "
         "at"},
        {0, 15, ""},
        {0, 30, "camgrab: camera 0 delivered 30 fps; RadAruz.avi, declared at 15, plays at half "
                "speed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(deliveredRateNote(c.reported, c.delivered), c.expected)
            << c.reported << " " << c.delivered;
}

} // namespace
