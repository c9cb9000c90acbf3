#include "no_sound.h"

#include <cstdio>

namespace {

void closeStretch(NoSoundWatch& watch, double until)
{
    const double quiet = until - watch.arrivedAt;
    if (quiet < NO_SOUND_REPORTED_SECONDS)
        return;
    if (watch.stretches++ == 0)
        watch.firstAtFrame = watch.framesBy;
    watch.quietSeconds += quiet;
}

void restart(NoSoundWatch& watch, double seconds, uint64_t frames)
{
    watch.arrivedAt = seconds;
    watch.quietUntil = seconds;
    watch.framesBy = frames;
}

} // namespace

void startNoSoundWatch(NoSoundWatch& watch, double seconds) { restart(watch, seconds, 0); }

void noteSoundArrival(NoSoundWatch& watch, double seconds, uint64_t fetchedFrames, int32_t waiting,
                      bool counts)
{
    const uint64_t frames = fetchedFrames + static_cast<uint64_t>(waiting > 0 ? waiting : 0);
    if (frames > watch.framesBy) {
        // Sound came: the quiet seen until the last pass ends, whatever this count shows.
        closeStretch(watch, watch.quietUntil);
        restart(watch, seconds, frames);
    } else if (!counts) {
        restart(watch, seconds, frames);
    } else {
        watch.quietUntil = seconds;
    }
}

void endNoSoundWatch(NoSoundWatch& watch, double seconds)
{
    closeStretch(watch, seconds);
    restart(watch, seconds, watch.framesBy);
}

std::size_t formatNoSoundReport(char* out, std::size_t capacity, const NoSoundWatch& watch)
{
    if (watch.stretches == 0 || capacity == 0)
        return 0;
    const uint64_t tenths = watch.firstAtFrame * 10 / watch.framesPerSecond;
    char places[48] = "";
    if (watch.stretches > 1)
        std::snprintf(places, sizeof places, " in %u places, the first", watch.stretches);
    int length = std::snprintf(
        out, capacity,
        "no sound came from the capture device for %.1f s%s at %llu:%02llu.%llu into the "
        "recording (the source suspended, or nothing feeding it); Capture.wav lacks that time",
        watch.quietSeconds, places, static_cast<unsigned long long>(tenths / 600),
        static_cast<unsigned long long>(tenths / 10 % 60),
        static_cast<unsigned long long>(tenths % 10));
    if (length < 0)
        return 0;
    return static_cast<std::size_t>(length) < capacity ? static_cast<std::size_t>(length)
                                                       : capacity - 1;
}
