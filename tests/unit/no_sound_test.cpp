#include "no_sound.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr uint32_t RATE = 22050;
constexpr int32_t BLOCK = 2205;

// (seconds since the previous query, frames that arrived since it); the loop fetches a block
// whenever more than a block waits, as the recording flow does.
struct Step {
    double after;
    int32_t arrived;
    bool paused = false;
    bool canFetch = true; // false: every slot of the writer waits for the disk
};

NoSoundWatch run(const std::vector<Step>& steps, double stoppedAfter = 0.001)
{
    NoSoundWatch watch{RATE};
    double now = 100.0;
    uint64_t fetched = 0;
    int32_t waiting = 0;
    startNoSoundWatch(watch, now);
    for (const Step& step : steps) {
        now += step.after;
        waiting = std::min(waiting + step.arrived, 4410);
        noteSoundArrival(watch, now, fetched, waiting, !step.paused && waiting <= BLOCK);
        if (step.canFetch && waiting > BLOCK) {
            fetched += BLOCK;
            waiting -= BLOCK;
        }
    }
    endNoSoundWatch(watch, now + stoppedAfter);
    return watch;
}

// Sound as the servers hand it over: a chunk of `chunk` frames every `chunk` / RATE seconds,
// queried every millisecond in between.
std::vector<Step> sound(double seconds, int32_t chunk = 1102)
{
    // The passes share the chunk's time exactly: a server whose clock ran fast would show up
    // in what the file is said to lack after a stretch.
    std::vector<Step> steps;
    const int passes = static_cast<int>(chunk * 1000.0 / RATE);
    const double pass = chunk / double(RATE) / passes;
    for (double t = 0; t < seconds; t += chunk / double(RATE)) {
        steps.push_back({pass, chunk});
        for (int i = 1; i < passes; ++i)
            steps.push_back({pass, 0});
    }
    return steps;
}

std::vector<Step> quiet(double seconds)
{
    return std::vector<Step>(static_cast<std::size_t>(seconds * 1000 + 0.5), Step{0.001, 0});
}

std::vector<Step> operator+(std::vector<Step> a, const std::vector<Step>& b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string reportOf(const NoSoundWatch& watch)
{
    char line[320];
    return formatNoSoundReport(line, sizeof line, watch) > 0 ? std::string(line) : "";
}

TEST(NoSound, QuietStretchesAreMeasuredWhereTheyLie)
{
    struct Case {
        const char* what;
        std::vector<Step> steps;
        unsigned stretches;
        double seconds;      // quiet reported, to within the 50 ms chunk before each stretch
        uint64_t firstAt;    // frames before the first stretch
    };
    const Case cases[] = {
        {"steady 50 ms chunks", sound(5), 0, 0, 0},
        {"a 0.2 s start-up, then sound", quiet(0.2) + sound(3), 0, 0, 0},
        {"0.9 s without sound", sound(1) + quiet(0.9) + sound(1), 0, 0, 0},
        {"nothing at all for 4 s", quiet(4), 1, 4.0, 0},
        {"suspended 5 s in the middle", sound(2) + quiet(5) + sound(2), 1, 5.0, 2 * 22040},
        {"two stretches", sound(1) + quiet(1.5) + sound(1) + quiet(2) + sound(1), 2, 3.5, 22040},
        {"quiet until the end", sound(1) + quiet(3), 1, 3.0, 22040},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const NoSoundWatch watch = run(c.steps);
        EXPECT_EQ(watch.stretches, c.stretches);
        EXPECT_NEAR(watch.quietSeconds, c.seconds + 0.025 * c.stretches,
                    0.03 * c.stretches + 0.001);
        if (c.stretches > 0) {
            EXPECT_NEAR(static_cast<double>(watch.firstAtFrame), c.firstAt, 1200.0);
        }
    }
}

TEST(NoSound, AFullBufferOrAPauseIsNoQuiet)
{
    // The loop held up (its own process stopped): the frames are there when it comes back, or
    // (the audio library's thread stopped with it) they come only some passes later.
    EXPECT_EQ(run(sound(1) + std::vector<Step>{{3.0, 4410}} + sound(1)).stretches, 0u);
    EXPECT_EQ(run(sound(1) + std::vector<Step>{{3.0, 0}} + quiet(0.05) + sound(1)).stretches, 0u);
    // Held up now and then in a quiet that goes on: what the loop saw still adds up.
    std::vector<Step> starved = sound(1);
    for (int i = 0; i < 20; ++i)
        starved = starved + quiet(0.1) + std::vector<Step>{{0.5, 0}};
    const NoSoundWatch seen = run(starved + sound(1));
    EXPECT_EQ(seen.stretches, 1u);
    EXPECT_NEAR(seen.quietSeconds, 2.0, 0.1);
    // Every slot of the writer taken: the count stands at the top while the loop keeps asking.
    std::vector<Step> stuck = sound(1) + std::vector<Step>(3000, Step{0.001, 1102, false, false});
    EXPECT_EQ(run(stuck).stretches, 0u);
    // The same on PipeWire, whose full buffer can read a chunk below its size: 3760 frames.
    std::vector<Step> chunkBelow{{0.001, 3760, false, false}};
    chunkBelow = chunkBelow + std::vector<Step>(3000, Step{0.001, 0, false, false});
    EXPECT_EQ(run(chunkBelow).stretches, 0u);
    // Ctrl-Z: no query while stopped, and the first one after it does not count.
    std::vector<Step> paused = sound(1) + std::vector<Step>{{4.0, 0, true}} + sound(1);
    EXPECT_EQ(run(paused).stretches, 0u);
}

TEST(NoSound, SoundHandedOverLateAfterAStallIsNotLacking)
{
    // A stalled server hands some of the held-up sound over at once when it runs again: 8192
    // frames (OpenAL's PipeWire backend) or a full buffer (its pulse backend), in one query.
    struct Case {
        const char* what;
        int32_t burst;
        double lacking; // of the 3 s stretch and the 50 ms chunk before it, less the chunk
                        // that ends it
    };
    const Case cases[] = {
        {"no burst (a suspended source)", 0, 3.0},
        {"a full buffer", 4410, 3.0 - 4410.0 / RATE},
        {"8192 frames", 8192, 3.0 - 8192.0 / RATE},
        {"all of it", 3 * RATE, 0.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Step> steps = sound(2) + quiet(3);
        // Handed over a block a millisecond, which the loop takes as it comes.
        for (int32_t left = c.burst; left > 0; left -= BLOCK + 1)
            steps.push_back({0.001, std::min(left, BLOCK + 1)});
        const NoSoundWatch watch = run(steps + sound(2));
        if (c.lacking < 0.05) {
            EXPECT_EQ(watch.stretches, 0u);
            EXPECT_EQ(reportOf(watch), "");
            continue;
        }
        EXPECT_EQ(watch.stretches, 1u);
        EXPECT_NEAR(watch.quietSeconds, 3.0 + 0.025, 0.03);
        EXPECT_LE(watch.lackingSeconds, watch.quietSeconds);
        EXPECT_NEAR(watch.lackingSeconds, c.lacking, 0.03);
    }
    // More of the held-up sound a second later (OpenAL's PipeWire backend goes on catching up
    // for seconds): the file lacks that much less again.
    std::vector<Step> twice = sound(2) + quiet(3) + std::vector<Step>(4, Step{0.001, BLOCK + 1});
    twice = twice + sound(1) + std::vector<Step>{{0.001, BLOCK + 1}} + sound(1);
    EXPECT_NEAR(run(twice).lackingSeconds, 3.0 - 5.0 * (BLOCK + 1) / RATE, 0.03);
    // Said only when the file lacks less than the stretch lasted.
    EXPECT_EQ(reportOf(run(sound(2) + quiet(3) + std::vector<Step>(3, Step{0.001, BLOCK + 1}) +
                           sound(2))),
              "no sound came from the capture device for 3.0 s at 0:02.0 into the recording "
              "(the source suspended, or nothing feeding it); Capture.wav lacks 2.7 s of it");
}

TEST(NoSound, TheReportSaysHowLongAndWhere)
{
    EXPECT_EQ(reportOf(run(sound(2))), "");
    EXPECT_EQ(reportOf(run(quiet(4))),
              "no sound came from the capture device for 4.0 s at 0:00.0 into the recording "
              "(the source suspended, or nothing feeding it); Capture.wav lacks that time");
    // Each stretch counts from the last chunk that came, 49 ms before the quiet here.
    EXPECT_EQ(reportOf(run(sound(65) + quiet(1.5) + sound(1) + quiet(2.4))),
              "no sound came from the capture device for 4.0 s in 2 places, the first at 1:05.0 "
              "into the recording (the source suspended, or nothing feeding it); Capture.wav "
              "lacks that time");
}

} // namespace
