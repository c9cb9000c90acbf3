/*
 * Adds up the time in which the count of arrived frames stands still, and words the total as one
 * error line. Passes extend a stretch of quiet until new frames or the end of the recording close
 * it; the totals take in only closed stretches of at least NO_SOUND_REPORTED_SECONDS. The watch is
 * started, fed on each pass, ended, and only then formatted.
 */
#include "no_sound.h"
#include "overrun.h"

#include <cstdio>

namespace {

void closeStretch(NoSoundWatch& watch)
{
    if (watch.stretchSeconds >= NO_SOUND_REPORTED_SECONDS) {
        // framesBy still holds the count at which the quiet began, so a stretch is closed before a
        // new count is stored.
        if (watch.stretches++ == 0)
            watch.firstAtFrame = watch.framesBy;
        watch.quietSeconds += watch.stretchSeconds;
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
    watch.stretchSeconds = 0;
}

void noteSoundArrival(NoSoundWatch& watch, double seconds, uint64_t fetchedFrames, int32_t waiting,
                      bool counts)
{
    const uint64_t frames = fetchedFrames + static_cast<uint64_t>(waiting > 0 ? waiting : 0);
    if (frames > watch.framesBy) {
        // Sound came: the quiet seen until the last pass ends, whatever this count shows.
        closeStretch(watch);
        watch.framesBy = frames;
    } else if (!counts) {
        // Quiet gathered so far is dropped unreported, even when it was already long enough.
        watch.stretchSeconds = 0;
    } else {
        watch.stretchSeconds += seenSince(watch, seconds);
    }
    watch.lastPassAt = seconds;
}

void endNoSoundWatch(NoSoundWatch& watch, double seconds)
{
    watch.stretchSeconds += seenSince(watch, seconds);
    closeStretch(watch);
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
    int length = std::snprintf(
        out, capacity,
        "no sound came from the capture device for %.1f s%s at %s into the recording (the "
        "source suspended, or nothing feeding it); Capture.wav lacks that time",
        watch.quietSeconds, places, at);
    if (length < 0)
        return 0;
    // snprintf returns the untruncated length, so a cut line is reported as capacity - 1.
    return static_cast<std::size_t>(length) < capacity ? static_cast<std::size_t>(length)
                                                       : capacity - 1;
}
