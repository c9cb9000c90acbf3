#include "frame_gaps.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace {

// A stamp further than this from the monotonic clock's now is on another clock (some drivers
// stamp with the time of day): it still spaces the frames, but says nothing of their age.
constexpr double SAME_CLOCK_LIMIT_MS = 10000;
// Fewer buffers than this, and a frame can be dropped while the one before it was already taken.
constexpr double BUFFERS_TO_CLEAR_GAPS = 3;
// Gaps the camera's own period is learnt from: enough that a few late stamps or skipped frames
// among them do not move the median, few enough to follow a camera that slows down.
constexpr std::size_t CLEAR_GAPS_KEPT = 15;
constexpr std::size_t CLEAR_GAPS_FOR_A_PERIOD = 5;
// Frames taken after a frame before it is placed on the grid: the run of late stamps told from
// a drop can be this long.
constexpr std::size_t FRAMES_LOOKED_AHEAD = 8;
// How far before its grid point a stamp may lie (the period known only to a fraction), in
// periods; a stamp later than its grid point by up to the rest of a period is simply late.
constexpr double EARLY_STAMP = 0.25;
// The share of a frame's lateness by which the grid moves towards it: a camera's clock drifts
// from the period known, and a grid that fell behind would see every frame a little later.
constexpr double GRID_FOLLOWS = 1.0 / 8;
// The fewest frames, and the shortest time, a delivered rate is measured over.
constexpr long FRAMES_FOR_A_RATE = 5;
constexpr double TIME_FOR_A_RATE_MS = 1000;

std::string recordingTime(double seconds)
{
    char text[32];
    const int minutes = static_cast<int>(seconds / 60);
    std::snprintf(text, sizeof text, "%d:%04.1f", minutes, seconds - 60.0 * minutes);
    return text;
}

bool onTheSameClock(double stampMs, double nowMs)
{
    return std::fabs(nowMs - stampMs) <= SAME_CLOCK_LIMIT_MS;
}

// The grid points from the last placed frame's to the next undecided frame's; at least one.
long periodsToNext(const FrameGaps& gaps, double periodMs)
{
    long next = 0;
    for (auto frame = gaps.undecided.rbegin(); frame != gaps.undecided.rend(); ++frame) {
        const long own =
            static_cast<long>(std::floor((frame->stampMs - gaps.gridMs) / periodMs + EARLY_STAMP));
        // Each later frame needs a grid point of its own after this one's.
        next = frame == gaps.undecided.rbegin() ? own : std::min(own, next - 1);
    }
    return std::max(1L, next);
}

void placeNextFrame(FrameGaps& gaps)
{
    const TakenFrame frame = gaps.undecided.front();
    const double periodMs = cameraPeriodMs(gaps);
    if (gaps.gridMs > 0 && periodMs > 0) {
        const long periods = periodsToNext(gaps, periodMs);
        if (frame.mayFollowDrop && periods > 1) {
            if (gaps.missed == 0)
                gaps.firstMissSeconds = frame.recordingSeconds;
            gaps.lastMissSeconds = frame.recordingSeconds;
            gaps.missed += periods - 1;
        }
        // Never after the frame's own stamp: a stamp is never early.
        gaps.gridMs = std::min(gaps.gridMs + periods * periodMs, frame.stampMs);
        gaps.gridMs += (frame.stampMs - gaps.gridMs) * GRID_FOLLOWS;
    } else {
        gaps.gridMs = frame.stampMs;
    }
    gaps.undecided.pop_front();
}

void placeFrames(FrameGaps& gaps, std::size_t leaveUndecided)
{
    while (gaps.undecided.size() > leaveUndecided)
        placeNextFrame(gaps);
}

void noteFrame(FrameGaps& gaps, double stampMs, double nowMs, double recordingSeconds)
{
    gaps.lastRecordingSeconds = recordingSeconds;
    if (!(stampMs > 0) || stampMs <= gaps.lastStampMs)
        return;
    const bool cleared = gaps.gapsCanBeCleared && onTheSameClock(stampMs, nowMs);
    TakenFrame frame{stampMs, nowMs, recordingSeconds, !cleared};
    if (gaps.lastStampMs > 0 && cleared) {
        // The first gap cannot hold a drop either: the stream started with every buffer free.
        frame.mayFollowDrop = gaps.beforeLastTakenMs > 0 && gaps.beforeLastTakenMs >= gaps.lastStampMs;
        if (!frame.mayFollowDrop) {
            gaps.clearGapsMs.push_back(stampMs - gaps.lastStampMs);
            if (gaps.clearGapsMs.size() > CLEAR_GAPS_KEPT)
                gaps.clearGapsMs.erase(gaps.clearGapsMs.begin());
        }
    }
    if (gaps.taken++ == 0)
        gaps.firstStampMs = stampMs;
    gaps.beforeLastTakenMs = gaps.lastTakenMs;
    gaps.lastStampMs = stampMs;
    gaps.lastTakenMs = nowMs;
    gaps.undecided.push_back(frame);
    placeFrames(gaps, FRAMES_LOOKED_AHEAD);
}

} // namespace

FrameGaps startFrameGaps(double cameraFramesPerSecond, double cameraBuffers)
{
    FrameGaps gaps;
    gaps.gapsCanBeCleared = !(cameraBuffers > 0 && cameraBuffers < BUFFERS_TO_CLEAR_GAPS);
    if (cameraFramesPerSecond > 0 && std::isfinite(cameraFramesPerSecond))
        gaps.reportedPeriodMs = 1000.0 / cameraFramesPerSecond;
    return gaps;
}

double cameraPeriodMs(const FrameGaps& gaps)
{
    if (gaps.clearGapsMs.empty() ||
        (gaps.clearGapsMs.size() < CLEAR_GAPS_FOR_A_PERIOD && gaps.reportedPeriodMs > 0))
        return gaps.reportedPeriodMs;
    std::vector<double> sorted = gaps.clearGapsMs;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    return sorted[sorted.size() / 2];
}

bool noteFrameTaken(FrameGaps& gaps, double stampMs, double nowMs, double recordingSeconds)
{
    noteFrame(gaps, stampMs, nowMs, recordingSeconds);
    const double periodMs = cameraPeriodMs(gaps);
    if (periodMs <= 0 || !(stampMs > 0))
        return true;
    const double ageMs = nowMs - stampMs;
    return ageMs < periodMs || !onTheSameClock(stampMs, nowMs);
}

void noteFrameLeftOut(FrameGaps& gaps, double stampMs, double nowMs)
{
    noteFrame(gaps, stampMs, nowMs, gaps.lastRecordingSeconds);
}

double deliveredFramesPerSecond(const FrameGaps& gaps)
{
    FrameGaps placed = gaps;
    placeFrames(placed, 0);
    const double spanMs = placed.lastStampMs - placed.firstStampMs;
    if (placed.taken < FRAMES_FOR_A_RATE || spanMs < TIME_FOR_A_RATE_MS)
        return 0;
    return (placed.taken - 1 + placed.missed) * 1000.0 / spanMs;
}

std::string framesMissedReport(const FrameGaps& gaps)
{
    FrameGaps placed = gaps;
    placeFrames(placed, 0);
    if (placed.missed == 0)
        return "";
    const std::string when =
        placed.lastMissSeconds - placed.firstMissSeconds < 0.05
            ? "at " + recordingTime(placed.firstMissSeconds)
            : "between " + recordingTime(placed.firstMissSeconds) + " and " +
                  recordingTime(placed.lastMissSeconds);
    char text[400];
    std::snprintf(text, sizeof text,
                  "camgrab: %ld frame%s the camera delivered %s lost %s into the recording: "
                  "camgrab could not take them in time (is the window's display slow, or the "
                  "machine busy?); RadAruz.avi lacks them and plays that much shorter",
                  placed.missed, placed.missed == 1 ? "" : "s", placed.missed == 1 ? "was" : "were",
                  when.c_str());
    return text;
}
