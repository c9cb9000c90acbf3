#include "frame_gaps.h"

#include <cmath>
#include <cstdio>

namespace {

// Cameras' timestamps wobble by a fraction of a period; a dropped frame adds a whole one.
constexpr double MISSED_FRAME_GAP = 1.5;
// A stamp further than this from the monotonic clock's now is on another clock (some drivers
// stamp with the time of day): it still spaces the frames, but says nothing of their age.
constexpr double SAME_CLOCK_LIMIT_MS = 10000;

std::string recordingTime(double seconds)
{
    char text[32];
    const int minutes = static_cast<int>(seconds / 60);
    std::snprintf(text, sizeof text, "%d:%04.1f", minutes, seconds - 60.0 * minutes);
    return text;
}

} // namespace

FrameGaps startFrameGaps(double cameraFramesPerSecond)
{
    FrameGaps gaps;
    if (cameraFramesPerSecond > 0 && std::isfinite(cameraFramesPerSecond))
        gaps.periodMs = 1000.0 / cameraFramesPerSecond;
    return gaps;
}

bool noteFrameTaken(FrameGaps& gaps, double stampMs, double nowMs, double recordingSeconds)
{
    if (gaps.periodMs <= 0 || !(stampMs > 0))
        return true;
    if (gaps.lastStampMs > 0) {
        const double periods = (stampMs - gaps.lastStampMs) / gaps.periodMs;
        if (periods >= MISSED_FRAME_GAP) {
            if (gaps.missed == 0)
                gaps.firstMissSeconds = recordingSeconds;
            gaps.lastMissSeconds = recordingSeconds;
            gaps.missed += std::lround(periods) - 1;
        }
    }
    gaps.lastStampMs = stampMs;
    const double ageMs = nowMs - stampMs;
    return ageMs < gaps.periodMs || std::fabs(ageMs) > SAME_CLOCK_LIMIT_MS;
}

void noteFrameLeftOut(FrameGaps& gaps, double stampMs)
{
    if (stampMs > 0)
        gaps.lastStampMs = stampMs;
}

std::string framesMissedReport(const FrameGaps& gaps)
{
    if (gaps.missed == 0)
        return "";
    const std::string when =
        gaps.lastMissSeconds - gaps.firstMissSeconds < 0.05
            ? "at " + recordingTime(gaps.firstMissSeconds)
            : "between " + recordingTime(gaps.firstMissSeconds) + " and " +
                  recordingTime(gaps.lastMissSeconds);
    char text[400];
    std::snprintf(text, sizeof text,
                  "camgrab: %ld frame%s the camera delivered %s lost %s into the recording: "
                  "camgrab could not take them in time (is the window's display slow, or the "
                  "machine busy?); RadAruz.avi lacks them and plays that much shorter",
                  gaps.missed, gaps.missed == 1 ? "" : "s", gaps.missed == 1 ? "was" : "were",
                  when.c_str());
    return text;
}
