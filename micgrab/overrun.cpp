#include "overrun.h"

#include <cstdio>

namespace {

void countLoss(OverrunWatch& watch, uint64_t lostFrames, uint64_t atFrame)
{
    if (watch.overruns++ == 0)
        watch.firstLossAtFrame = atFrame;
    watch.lostFrames += lostFrames;
}

void settle(OverrunWatch& watch)
{
    const double produced = (watch.askedAt - watch.since) * watch.framesPerSecond;
    const double arrived = static_cast<double>(watch.framesBy - watch.framesSince);
    // Over 1 s at 22050 frames per second with 17050 arrived, 5000 are missing; a surplus of
    // arrivals counts as 0.
    const uint64_t missing =
        produced > arrived ? static_cast<uint64_t>(produced - arrived + 0.5) : 0;
    if (watch.certain || missing >= LOST_FRAMES_REPORTED) {
        countLoss(watch, missing, watch.framesSince);
    } else if (watch.heldUp && watch.countFull) {
        // The clock found too little missing to prove a loss, but the loop was away and the buffer
        // was seen full, so it counts as possible.
        countLoss(watch, missing, watch.framesSince);
        ++watch.possible;
    }
    watch.measuring = false;
}

// Frames that should be waiting at seconds, with fetchedFrames fetched by then: what the last
// whole count held, less what was fetched since, and what has been produced since.
double framesExpected(const OverrunWatch& watch, double seconds, uint64_t fetchedFrames)
{
    const double expected = static_cast<double>(watch.framesBy) -
                            static_cast<double>(fetchedFrames) +
                            (seconds - watch.askedAt) * watch.framesPerSecond;
    return expected > 0 ? expected : 0;
}

} // namespace

// m:ss.s, as the status line shows the time recorded.
void formatPosition(char* out, std::size_t capacity, uint64_t frame, uint32_t framesPerSecond)
{
    // Tenths are cut, not rounded: frame 1655955 at 22050 per second gives 751 tenths, shown as
    // 1:15.1.
    const uint64_t tenths = frame * 10 / framesPerSecond;
    std::snprintf(out, capacity, "%llu:%02llu.%llu", static_cast<unsigned long long>(tenths / 600),
                  static_cast<unsigned long long>(tenths / 10 % 60),
                  static_cast<unsigned long long>(tenths % 10));
}

void startOverrunWatch(OverrunWatch& watch, double seconds)
{
    // Set without a query, so that the first one is already measured against the start.
    watch.asked = true;
    watch.askedAt = seconds;
    watch.framesBy = 0;
}

void noteCaptureCount(OverrunWatch& watch, double seconds, uint64_t fetchedFrames, int32_t waiting)
{
    const int32_t full = watch.bufferFrames - FULL_BUFFER_MARGIN;
    // A chunk still fits under this, so none can have been thrown away: the count is whole.
    const bool whole = waiting <= watch.bufferFrames - CHUNK_FRAMES;
    if (watch.asked && !watch.measuring) {
        const double expected = framesExpected(watch, seconds, fetchedFrames);
        if (waiting >= full || expected >= full) {
            watch.measuring = true;
            watch.certain = expected >= watch.bufferFrames + CHUNK_FRAMES;
            watch.heldUp = expected >= full;
            watch.countFull = false;
            watch.since = watch.askedAt;
            watch.framesSince = watch.framesBy;
        }
    }
    // A count within a chunk of the top may be one that stopped growing while whole chunks were
    // thrown away, below the full count when the chunks do not fill the buffer exactly: while
    // that lasts, the clock runs on from the last count that was surely whole.
    if (!watch.measuring && watch.asked && !whole)
        return;
    watch.asked = true;
    watch.askedAt = seconds;
    watch.framesBy = fetchedFrames + static_cast<uint64_t>(waiting > 0 ? waiting : 0);
    if (!watch.measuring)
        return;
    if (waiting >= full)
        watch.countFull = true;
    if (whole && seconds - watch.since >= OVERRUN_SETTLE_SECONDS)
        settle(watch);
}

void pauseOverrunWatch(OverrunWatch& watch)
{
    watch.asked = false;
    watch.measuring = false;
}

void endOverrunWatch(OverrunWatch& watch, double seconds, uint64_t fetchedFrames)
{
    if (watch.measuring) {
        settle(watch);
        return;
    }
    if (!watch.asked)
        return;
    const double expected = framesExpected(watch, seconds, fetchedFrames);
    // With nothing left waiting and 0.5 s gone at 22050 frames per second, 11025 are expected; a
    // buffer of 4410 leaves 6615 lost.
    if (expected >= watch.bufferFrames + CHUNK_FRAMES)
        countLoss(watch, static_cast<uint64_t>(expected - watch.bufferFrames + 0.5),
                  watch.framesBy);
}

std::size_t formatOverrunReport(char* out, std::size_t capacity, const OverrunWatch& watch)
{
    if (watch.overruns == 0 || capacity == 0)
        return 0;
    char amount[32];
    const double seconds = static_cast<double>(watch.lostFrames) / watch.framesPerSecond;
    // A single confirmed loss makes the whole line say "was lost".
    const bool onlyPossible = watch.possible == watch.overruns;
    // Below this, %.1f would print 0.0 s.
    if (seconds < 0.05)
        std::snprintf(amount, sizeof amount, "up to 0.1 s");
    else
        std::snprintf(amount, sizeof amount, "about %.1f s", seconds);
    char at[32];
    formatPosition(at, sizeof at, watch.firstLossAtFrame, watch.framesPerSecond);
    char places[48] = "";
    if (watch.overruns > 1)
        std::snprintf(places, sizeof places, " in %u places, the first", watch.overruns);
    int length = std::snprintf(
        out, capacity,
        "%s of sound %s%s at %s into the recording: micgrab could not keep up (a disk that "
        "stalled for seconds, a stopped or starved process); Capture.wav %s a gap there",
        amount, onlyPossible ? "may have been lost" : "was lost", places, at,
        onlyPossible ? "may have" : "has");
    if (length < 0)
        return 0;
    return static_cast<std::size_t>(length) < capacity ? static_cast<std::size_t>(length)
                                                       : capacity - 1;
}
