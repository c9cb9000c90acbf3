#include "overrun.h"

#include <cstdio>

namespace {

void settle(OverrunWatch& watch)
{
    const double produced = (watch.askedAt - watch.since) * watch.framesPerSecond;
    const double arrived = static_cast<double>(watch.framesBy - watch.framesSince);
    if (produced > arrived)
        watch.lostFrames += static_cast<uint64_t>(produced - arrived + 0.5);
    watch.measuring = false;
}

// m:ss.s, as the status line shows the time recorded.
void formatPosition(char* out, std::size_t capacity, uint64_t frame, uint32_t framesPerSecond)
{
    const uint64_t tenths = frame * 10 / framesPerSecond;
    std::snprintf(out, capacity, "%llu:%02llu.%llu", static_cast<unsigned long long>(tenths / 600),
                  static_cast<unsigned long long>(tenths / 10 % 60),
                  static_cast<unsigned long long>(tenths % 10));
}

} // namespace

void startOverrunWatch(OverrunWatch& watch, double seconds)
{
    watch.asked = true;
    watch.askedAt = seconds;
    watch.framesBy = 0;
}

void noteCaptureCount(OverrunWatch& watch, double seconds, uint64_t fetchedFrames, int32_t waiting)
{
    const bool full = waiting >= watch.bufferFrames - FULL_BUFFER_MARGIN;
    if (full && !watch.measuring && watch.asked) {
        watch.measuring = true;
        watch.since = watch.askedAt;
        watch.framesSince = watch.framesBy;
        if (watch.overruns++ == 0)
            watch.firstLossAtFrame = watch.framesBy;
    }
    watch.asked = true;
    watch.askedAt = seconds;
    watch.framesBy = fetchedFrames + static_cast<uint64_t>(waiting > 0 ? waiting : 0);
    if (watch.measuring && !full && seconds - watch.since >= OVERRUN_SETTLE_SECONDS)
        settle(watch);
}

void endOverrunWatch(OverrunWatch& watch, double seconds, uint64_t fetchedFrames)
{
    if (watch.measuring) {
        settle(watch);
        return;
    }
    if (!watch.asked || watch.framesBy < fetchedFrames)
        return;
    const double waiting = static_cast<double>(watch.framesBy - fetchedFrames) +
                           (seconds - watch.askedAt) * watch.framesPerSecond;
    if (waiting < watch.bufferFrames)
        return;
    if (watch.overruns++ == 0)
        watch.firstLossAtFrame = watch.framesBy;
    watch.lostFrames += static_cast<uint64_t>(waiting - watch.bufferFrames + 0.5);
}

std::size_t formatOverrunReport(char* out, std::size_t capacity, const OverrunWatch& watch)
{
    if (watch.overruns == 0 || capacity == 0)
        return 0;
    char amount[32];
    const double seconds = static_cast<double>(watch.lostFrames) / watch.framesPerSecond;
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
        "%s of sound was lost%s at %s into the recording: micgrab was held up (a slow disk or a "
        "stopped process) for longer than the 0.2 s the capture device holds; Capture.wav has a "
        "gap there",
        amount, places, at);
    if (length < 0)
        return 0;
    return static_cast<std::size_t>(length) < capacity ? static_cast<std::size_t>(length)
                                                       : capacity - 1;
}
