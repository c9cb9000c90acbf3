/*
 * Builds the text that redraws a one-line recording status in place: an erase sequence, then the
 * longest wording that fits both the terminal's width and the caller's buffer. Each wording is
 * printed over the previous try until one fits. The returned length leaves out the terminating
 * zero.
 */
#include "status_line.h"

#include <cstdio>
#include <cstring>

// Back to the first column, then clear to the end of the line, so a shorter redraw leaves no tail
// of a longer one.
const char STATUS_LINE_ERASE[] = "\r\x1b[K";

namespace {

// Longest first; each keeps the time and the frames, the last is the least that still reads.
// How to stop goes first: the window says it no less.
enum StatusForm { WITH_KEY, FULL, NO_FILE_RATE, NUMBERS, FRAMES_ONLY, FORM_COUNT };

int format(char* out, std::size_t capacity, StatusForm form, const char* time, long frames,
           double rate)
{
    const char* unit = frames == 1 ? "frame" : "frames";
    switch (form) {
    case WITH_KEY:
        return std::snprintf(out, capacity,
                             "recording %s  %ld %s  camera %.1f fps, file 15 fps  "
                             "q in window: stop",
                             time, frames, unit, rate);
    case FULL:
        return std::snprintf(out, capacity, "recording %s  %ld %s  camera %.1f fps, file 15 fps",
                             time, frames, unit, rate);
    case NO_FILE_RATE:
        return std::snprintf(out, capacity, "recording %s  %ld %s  camera %.1f fps", time,
                             frames, unit, rate);
    case NUMBERS:
        return std::snprintf(out, capacity, "%s  %ld %s  %.1f fps", time, frames, unit, rate);
    default:
        return std::snprintf(out, capacity, "%s  %ld %s", time, frames, unit);
    }
}

} // namespace

std::size_t formatStatusLine(char* out, std::size_t capacity, int columns, long framesRecorded,
                             double cameraFramesPerSecond, double elapsedSeconds)
{
    const std::size_t erase = sizeof STATUS_LINE_ERASE - 1;
    if (capacity <= erase)
        return 0;
    std::memcpy(out, STATUS_LINE_ERASE, erase + 1);

    // Tenths are cut, not rounded, and minutes run on past 59: 75.27 s gives 752 tenths, shown as
    // 1:15.2.
    const long tenths = static_cast<long>(elapsedSeconds * 10);
    char time[32];
    std::snprintf(time, sizeof time, "%ld:%02ld.%ld", tenths / 600, tenths / 10 % 60, tenths % 10);
    for (int form = WITH_KEY; form < FORM_COUNT; ++form) {
        int length = format(out + erase, capacity - erase, static_cast<StatusForm>(form), time,
                            framesRecorded, cameraFramesPerSecond);
        // snprintf returns the length the whole text needs, so a cut-off form is rejected here;
        // staying below columns leaves the last column free.
        if (length >= 0 && length < columns &&
            static_cast<std::size_t>(length) < capacity - erase)
            return erase + static_cast<std::size_t>(length);
    }
    // Drops what the last try left behind, so only the erase sequence goes out.
    out[erase] = '\0';
    return erase;
}
