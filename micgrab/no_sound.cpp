#include "no_sound.h"
#include "overrun.h"

#include <cstdio>

namespace {

void countStretch(NoSoundWatch& watch, double seconds, double lacking, uint64_t atFrame)
{
    if (lacking > seconds)
        lacking = seconds;
    if (lacking < NO_SOUND_LACKING_REPORTED_SECONDS)
        return;
    if (watch.stretches++ == 0)
        watch.firstAtFrame = atFrame;
    watch.quietSeconds += seconds;
    watch.lackingSeconds += lacking;
}

void settle(NoSoundWatch& watch)
{
    countStretch(watch, watch.settledStretch, watch.leastLacking, watch.framesFrom);
    watch.settling = false;
}

// What the file lacks since the stretch began, by the clock, at a pass at seconds.
double lackingAt(const NoSoundWatch& watch, double seconds, uint64_t frames)
{
    const double came = frames > watch.framesFrom ? static_cast<double>(frames - watch.framesFrom)
                                                  : 0.0;
    return (seconds - watch.quietFrom) - came / watch.framesPerSecond;
}

// Sound came at seconds after quiet: a stretch long enough is measured on until the next one or
// the end, the rest dropped.
void closeStretch(NoSoundWatch& watch, double seconds, uint64_t frames)
{
    if (watch.stretchSeconds >= NO_SOUND_REPORTED_SECONDS) {
        if (watch.settling)
            settle(watch);
        watch.settling = true;
        watch.settledStretch = watch.stretchSeconds;
        watch.quietFrom = watch.arrivedAt;
        watch.framesFrom = watch.framesBy;
        watch.leastLacking = lackingAt(watch, seconds, frames);
    }
    watch.stretchSeconds = 0;
}

// The time since the last pass, when the loop was there to see it.
double seenSince(const NoSoundWatch& watch, double seconds)
{
    const double since = seconds - watch.lastPassAt;
    // Passes at 5.00 s and 5.02 s add 0.02 s; passes at 5.00 s and 5.30 s add nothing.
    return since <= LOOP_AWAY_SECONDS ? since : 0;
}

} // namespace

void startNoSoundWatch(NoSoundWatch& watch, double seconds)
{
    watch.lastPassAt = seconds;
    watch.framesBy = 0;
    watch.arrivedAt = seconds;
    watch.stretchSeconds = 0;
    watch.settling = false;
}

void noteSoundArrival(NoSoundWatch& watch, double seconds, uint64_t fetchedFrames, int32_t waiting,
                      bool counts)
{
    const uint64_t frames = fetchedFrames + static_cast<uint64_t>(waiting > 0 ? waiting : 0);
    if (watch.settling) {
        const double lacking = lackingAt(watch, seconds, frames);
        if (lacking < watch.leastLacking)
            watch.leastLacking = lacking;
    }
    if (frames > watch.framesBy) {
        // Sound came: the quiet seen until the last pass ends, whatever this count shows.
        closeStretch(watch, seconds, frames);
        watch.framesBy = frames;
        watch.arrivedAt = seconds;
    } else if (!counts) {
        watch.stretchSeconds = 0;
    } else {
        watch.stretchSeconds += seenSince(watch, seconds);
    }
    watch.lastPassAt = seconds;
}

void endNoSoundWatch(NoSoundWatch& watch, double seconds)
{
    if (watch.settling)
        settle(watch);
    // Quiet until the end: nothing of it came.
    watch.stretchSeconds += seenSince(watch, seconds);
    if (watch.stretchSeconds >= NO_SOUND_REPORTED_SECONDS)
        countStretch(watch, watch.stretchSeconds, watch.stretchSeconds, watch.framesBy);
    watch.stretchSeconds = 0;
    watch.lastPassAt = seconds;
}

std::size_t formatNoSoundReport(char* out, std::size_t capacity, const NoSoundWatch& watch)
{
    if (watch.stretches == 0 || capacity == 0)
        return 0;
    char at[32];
    formatPosition(at, sizeof at, watch.firstAtFrame, watch.framesPerSecond);
    char places[48] = "";
    if (watch.stretches > 1)
        std::snprintf(places, sizeof places, " in %u places, the first", watch.stretches);
    // Some of the time came late, in a burst: the file lacks only the rest. (The chunk that ends
    // a stretch may hold sound of its last 50 ms: that much is no burst.)
    char lacks[48] = "that time";
    if (watch.quietSeconds - watch.lackingSeconds >= 0.1)
        std::snprintf(lacks, sizeof lacks, "%.1f s of it", watch.lackingSeconds);
    int length = std::snprintf(
        out, capacity,
        "no sound came from the capture device for %.1f s%s at %s into the recording (the "
        "source suspended, or nothing feeding it); Capture.wav lacks %s",
        watch.quietSeconds, places, at, lacks);
    if (length < 0)
        return 0;
    return static_cast<std::size_t>(length) < capacity ? static_cast<std::size_t>(length)
                                                       : capacity - 1;
}
