#include "overrun.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr int32_t BUFFER = 4410;
constexpr uint32_t RATE = 22050;
constexpr uint64_t BLOCK = 2205;

// A loop run as the recording flow runs it: a query each pass, a block fetched when more than a
// block waits. Each step is (seconds since the previous query, frames waiting).
struct Step {
    double after;
    int32_t waiting;
    bool canFetch = true; // false: the loop has nowhere to put a block
    bool paused = false;  // the pass comes right after a pause the user asked for (Ctrl-Z)
};

OverrunWatch run(const std::vector<Step>& steps, double stoppedAfter = 0.001)
{
    OverrunWatch watch{BUFFER, RATE};
    double now = 100.0;
    uint64_t fetched = 0;
    startOverrunWatch(watch, now);
    for (const Step& step : steps) {
        now += step.after;
        if (step.paused)
            pauseOverrunWatch(watch);
        else
            noteCaptureCount(watch, now, fetched, step.waiting);
        if (step.canFetch && step.waiting > static_cast<int32_t>(BLOCK))
            fetched += BLOCK;
    }
    endOverrunWatch(watch, now + stoppedAfter, fetched);
    return watch;
}

// Steady capture: one block every 0.1 s, the count just over a block when it is fetched.
std::vector<Step> steady(int seconds)
{
    std::vector<Step> steps;
    for (int blocks = 0; blocks < 10 * seconds; ++blocks) {
        steps.push_back({0.05, 1102});
        steps.push_back({0.05, 2206});
    }
    return steps;
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST(Overrun, APauseTheUserAskedForIsNoLoss)
{
    // Stopped 2 s: the pass after the continue is taken as a pause, and the burst the server
    // hands over then fills the buffer without counting as lost.
    const std::vector<Step> pause{{2.0, 4410, true, true}, {0.001, 4410}, {0.001, 2205 + 20}};
    // A stall being measured when the pause began is given up, not blamed on the pause.
    const std::vector<Step> stallThenPause{{0.3, 4410}, {2.0, 4410, true, true}, {0.001, 4410},
                                           {0.001, 2205 + 20}};
    for (const auto& steps : {steady(1) + pause + steady(1), steady(1) + stallThenPause + steady(1),
                              steady(1) + pause})
        EXPECT_EQ(0u, run(steps).overruns);
    // Without the pause the same 2 s is lost sound.
    std::vector<Step> unpaused = steady(1) + pause + steady(1);
    unpaused[20].paused = false;
    EXPECT_EQ(1u, run(unpaused).overruns);
}

TEST(Overrun, AHoldUpCountsWhatTheClockSaysNeverArrived)
{
    // Held up 0.3 s right after a fetch: 6615 frames produced, room for 4409, about 0.1 s lost.
    // The catch-up passes then take the two blocks that did fit.
    const std::vector<Step> stall{{0.3, 4410}, {0.001, 2205 + 20}};
    struct Case {
        const char* name;
        std::vector<Step> steps;
        unsigned overruns;
        uint64_t lostAtLeast, lostAtMost;
        unsigned possible = 0;
    } cases[] = {
        {"steady", steady(3), 0, 0, 0},
        {"a count just under full", steady(1) + std::vector<Step>{{0.15, 3308}} + steady(1), 0, 0,
         0},
        {"one stall", steady(1) + stall + steady(1), 1, 2205 - 100, 2205 + 100},
        // Under load the count stays a chunk below the top while chunks are thrown away.
        {"a count a chunk below full", steady(1) + std::vector<Step>{{0.4, 4311}, {0.001, 2206}} +
                                           steady(1),
         1, 4410 - 100, 4410 + 100},
        {"PipeWire's full count", steady(1) + std::vector<Step>{{0.3, 4394}, {0.001, 2205 + 10}} +
                                      steady(1),
         1, 2205 - 100, 2205 + 100},
        // PipeWire may hold frames back at its top count and hand them over later, or a chunk
        // may have been dropped: the clock cannot tell, so it is a loss that may have been.
        {"a full count the clock accounts for",
         steady(1) + std::vector<Step>{{0.05, 1102}, {0.15, 4394}, {0.001, 2189}, {0.02, 2655},
                                       {0.03, 1111}, {0.05, 2213}} +
             steady(1),
         1, 0, 100, 1},
        // Held up as long, but the count never reached the top: late, not lost.
        {"a hold-up the buffer rode out",
         steady(1) + std::vector<Step>{{0.05, 1102}, {0.15, 4300}, {0.001, 2095}, {0.02, 2645},
                                       {0.03, 1105}, {0.05, 2207}} +
             steady(1),
         0, 0, 0},
        {"two stalls", steady(1) + stall + steady(1) + stall + steady(1), 2, 2 * 2205 - 200,
         2 * 2205 + 200},
        // Stopped for 2 s (SIGSTOP): nearly all of it is gone.
        {"a frozen process", steady(1) + std::vector<Step>{{2.0, 4410}, {0.001, 2205 + 20}} +
                                 steady(1),
         1, 44100 - 4410 - 100, 44100 - 4410 + 100},
        // The recording ends while the loss is still being measured.
        {"a stall at the very end", steady(1) + stall, 1, 2205 - 100, 2205 + 100},
        // Right at the start: the clock runs from the start of capture.
        {"a stall before the first pass", stall + steady(1), 1, 2205 - 100, 2205 + 100},
        // Every slot for blocks waiting for the disk taken: the loop goes on asking but cannot
        // fetch for 1 s; what the full buffer could not take is gone.
        {"nowhere to put a block",
         steady(1) + std::vector<Step>(1000, {0.001, 4410, false}) +
             std::vector<Step>{{0.001, 4410}, {0.001, 2205 + 45}} + steady(1),
         1, 22050 - 4409 - 100, 22050 - 4409 + 200},
        // The same, with chunks that do not fill the buffer exactly (two of 2000 frames): the
        // count stops growing well below the top, while every chunk after them is thrown away.
        {"nowhere to put a block, the count stuck below the top",
         steady(1) + std::vector<Step>(1000, {0.001, 4000, false}) +
             std::vector<Step>{{0.001, 4000}, {0.001, 1795 + 45}} + steady(1),
         1, 22050 - 4000 - 100, 22050 - 4000 + 200},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        OverrunWatch watch = run(c.steps);
        EXPECT_EQ(watch.overruns, c.overruns);
        EXPECT_EQ(watch.possible, c.possible);
        EXPECT_GE(watch.lostFrames, c.lostAtLeast);
        EXPECT_LE(watch.lostFrames, c.lostAtMost);
    }
}

TEST(Overrun, APassHeldUpUntilTheRecordingStopsCountsToo)
{
    // A key pressed during a stalled write: no query after it, the clock alone tells.
    OverrunWatch stopped = run(steady(1), 0.5);
    EXPECT_EQ(stopped.overruns, 1u);
    EXPECT_NEAR(static_cast<double>(stopped.lostFrames), 0.5 * RATE + 1 - BUFFER, 100);
    // Stopped 0.1 s after the last pass: the buffer still had room.
    EXPECT_EQ(run(steady(1), 0.1).overruns, 0u);
}

TEST(Overrun, TheFirstGapIsPlacedAfterTheSoundThatArrivedBeforeIt)
{
    // After 1 s of steady capture (9 blocks fetched, 2206 waiting at the last pass) then a stall.
    OverrunWatch watch = run(steady(1) + std::vector<Step>{{0.3, 4410}, {0.001, 2300}});
    EXPECT_EQ(watch.firstLossAtFrame, 9 * BLOCK + 2206);
}

TEST(Overrun, TheReportSaysHowMuchWhereAndHowOften)
{
    struct Case {
        unsigned overruns, possible;
        uint64_t lost, at;
        const char* starts;
        const char* ends;
    } cases[] = {
        {0, 0, 0, 0, "", ""},
        {1, 0, 2205, 22050, "about 0.1 s of sound was lost at 0:01.0 into the recording: ",
         "Capture.wav has a gap there"},
        {1, 1, 10, 22050 * 75 + 2205 * 3,
         "up to 0.1 s of sound may have been lost at 1:15.3 into the recording: ",
         "Capture.wav may have a gap there"},
        {3, 1, 22050 * 2, 22050 * 3600,
         "about 2.0 s of sound was lost in 3 places, the first at 60:00.0 into the recording: ",
         "Capture.wav has a gap there"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.starts);
        OverrunWatch watch{BUFFER, RATE};
        watch.overruns = c.overruns;
        watch.possible = c.possible;
        watch.lostFrames = c.lost;
        watch.firstLossAtFrame = c.at;
        char out[400];
        std::size_t length = formatOverrunReport(out, sizeof out, watch);
        std::string line(out, length);
        EXPECT_EQ(line.substr(0, std::string(c.starts).size()), c.starts);
        const std::string ends(c.ends);
        ASSERT_GE(line.size(), ends.size());
        EXPECT_EQ(line.substr(line.size() - ends.size()), ends);
    }
}

} // namespace
