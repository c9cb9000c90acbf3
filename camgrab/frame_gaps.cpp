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
// The camera's own period is learnt from the gap of the line fitted to the stamps of this many
// gaps at a time, where a late stamp's long gap and the short one after it cancel out (a late
// stamp at either end moves the mean gap by its whole lateness over the run, and a period
// learnt 1 % short at 60 fps puts the grid a third of a period off within half a second)...
constexpr std::size_t GAPS_IN_A_SPAN = 32;
// ... and the median of this many such gaps: enough that a frame the camera skipped does not
// move it, few enough to follow a camera that slows down.
constexpr std::size_t SPANS_KEPT = 31;
constexpr std::size_t SPANS_FOR_A_PERIOD = 5;
// A fit over fewer gaps is rough: a stamp late by most of a period at the end of a run of nine
// stamps moves it by a fifteenth of one, and a grid a few percent too fine sees drops in every
// run of frames taken from a full queue. Rough means tell only a camera far off the rate it
// reports (one slowed to a half or a third in dim light); fewer than this many gaps tell nothing.
constexpr std::size_t GAPS_FOR_A_ROUGH_SPAN = 8;
constexpr double ROUGHLY_ANOTHER_PERIOD = 0.25;
// A shorter run measures the period as well as a whole span when its gaps differ so little that
// no stamp in it can be late by more than this share of a period over the run (a camera that
// stamps its frames steadily, slowed or not).
constexpr std::size_t GAPS_FOR_A_STEADY_SPAN = 4;
constexpr double STEADY_SPAN = 0.002;
// A learnt period this close to the reported one is the reported one, known more precisely; a
// camera a few percent off its rate is not, or the grid would drift from its frames.
constexpr double REPORTED_PERIOD_TOLERANCE = 0.005;
// Frames taken after a frame before it is placed on the grid: the run of late stamps told from
// a drop can be this long.
constexpr std::size_t FRAMES_LOOKED_AHEAD = 8;
// Frames kept unplaced at most while the camera's period is not yet measured: half a minute at
// 30 fps.
constexpr std::size_t FRAMES_WAITING_FOR_A_PERIOD = 900;
// How late a stamp may lie after its grid point, in periods: a frame stamped later than this
// cannot be told from one after a drop. Just under a period, as stamps up to 95 % of a period
// late are told apart then, with room for a period known to a fraction of a percent.
constexpr double LATEST_STAMP = 0.96;
// The frames placed last that tell where the grid lies, each no earlier than its grid point and
// no later than LATEST_STAMP after it; fewer when older ones disagree (a camera's clock drifts
// from the period known).
constexpr std::size_t FRAMES_SETTING_THE_GRID = 32;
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

// Where the grid may lie: the shifts of its points, in periods, that keep each of the frames
// placed from first on within its own period (no earlier than its point, no later than
// LATEST_STAMP after it); empty when least is not below most.
struct GridShifts {
    double least, most;
};

GridShifts gridShifts(const FrameGaps& gaps, double periodMs, std::size_t first)
{
    GridShifts shifts{-1e9, 1e9};
    for (std::size_t i = first; i < gaps.placed.size(); ++i) {
        const double late = (gaps.placed[i].stampMs - gaps.gridMs) / periodMs +
                            static_cast<double>(gaps.gridIndex - gaps.placed[i].gridIndex);
        shifts.least = std::max(shifts.least, late - LATEST_STAMP);
        shifts.most = std::min(shifts.most, late);
    }
    return shifts;
}

// The fewest periods after the last grid point that put a frame periodsAfter it within its own
// period somewhere in shifts.
long fewestPeriods(double periodsAfter, const GridShifts& shifts)
{
    return static_cast<long>(std::floor(periodsAfter - LATEST_STAMP - shifts.most)) + 1;
}

// Narrows shifts to where a frame periodsAfter the last grid point lies within its own period
// when it takes periods; false when none is left.
bool frameFits(double periodsAfter, long periods, GridShifts& shifts)
{
    shifts.least = std::max(shifts.least, periodsAfter - periods - LATEST_STAMP);
    shifts.most = std::min(shifts.most, periodsAfter - periods);
    return shifts.least < shifts.most;
}

// The earliest grid point the last frame looked ahead at can have when frame i takes periods,
// each frame after it one of its own after the one before; 0 when they cannot.
long fewestForTheLast(const FrameGaps& gaps, double periodMs, GridShifts shifts, std::size_t i,
                      long periods)
{
    if (!frameFits((gaps.undecided[i].stampMs - gaps.gridMs) / periodMs, periods, shifts))
        return 0;
    if (i + 1 == std::min(gaps.undecided.size(), FRAMES_LOOKED_AHEAD + 1))
        return periods;
    // The grid known to less than a period: one or two places for the next frame.
    const double after = (gaps.undecided[i + 1].stampMs - gaps.gridMs) / periodMs;
    long fewest = 0;
    const long fewestNext = std::max(periods + 1, fewestPeriods(after, shifts));
    for (long next = fewestNext; next < after - shifts.least; ++next) {
        const long last = fewestForTheLast(gaps, periodMs, shifts, i + 1, next);
        if (last > 0 && (fewest == 0 || last < fewest))
            fewest = last;
    }
    return fewest;
}

// The grid points from the last placed frame's to the next undecided frame's; at least one. As
// few drops over the frames looked ahead at as the stamps allow: where a late frame and a drop
// give the same stamps, it is taken for late. Of places with as few, the next frame's latest: a
// drop then a frame stamped early in its period, and a frame stamped most of a period late then
// a drop, give the same stamps, and a frame taken for a period late would hold the grid that far
// off for the frames after it.
long periodsToNext(const FrameGaps& gaps, double periodMs)
{
    const double after = (gaps.undecided.front().stampMs - gaps.gridMs) / periodMs;
    // All the frames placed last, else the later half of them, and so on down to none.
    for (std::size_t kept = gaps.placed.size() + 1; kept > 0; kept /= 2) {
        const GridShifts shifts = gridShifts(gaps, periodMs, gaps.placed.size() + 1 - kept);
        if (!(shifts.least < shifts.most))
            continue;
        // With the grid pinned down one or two places fit; with nothing to pin it, a few more.
        const long fewest = std::max(1L, fewestPeriods(after, shifts));
        const long most = static_cast<long>(std::min(std::ceil(after - shifts.least),
                                                     fewest + 2.0 + FRAMES_LOOKED_AHEAD));
        long best = 0, bestLast = 0;
        for (long periods = fewest; periods < most; ++periods) {
            const long last = fewestForTheLast(gaps, periodMs, shifts, 0, periods);
            if (last > 0 && (best == 0 || last <= bestLast))
                best = periods, bestLast = last;
        }
        if (best > 0)
            return best;
    }
    // Frames too far apart within their periods for any grid: a stamp never early.
    return std::max(1L, static_cast<long>(std::floor(after)));
}

void placeNextFrame(FrameGaps& gaps)
{
    const TakenFrame frame = gaps.undecided.front();
    const double periodMs = cameraPeriodMs(gaps);
    if (gaps.gridMs > 0 && periodMs > 0) {
        const long periods = periodsToNext(gaps, periodMs);
        if (frame.mayFollowDrop && periods > 1) {
            if (gaps.missed == 0)
                gaps.firstMissSeconds = gaps.placedSeconds;
            gaps.lastMissSeconds = frame.recordingSeconds;
            gaps.missed += periods - 1;
        }
        // Never after the frame's own stamp: a stamp is never early.
        gaps.gridMs = std::min(gaps.gridMs + periods * periodMs, frame.stampMs);
        gaps.gridIndex += periods;
    } else {
        gaps.gridMs = frame.stampMs;
    }
    gaps.placed.push_back({frame.stampMs, gaps.gridIndex});
    if (gaps.placed.size() > FRAMES_SETTING_THE_GRID)
        gaps.placed.pop_front();
    gaps.placedSeconds = frame.recordingSeconds;
    gaps.undecided.pop_front();
}

// Places frames until leaveUndecided are left; with none left, the run has ended.
void placeFrames(FrameGaps& gaps, std::size_t leaveUndecided)
{
    while (gaps.undecided.size() > leaveUndecided)
        placeNextFrame(gaps);
}

void keepSpan(std::vector<double>& spansMs, double spanMs)
{
    spansMs.push_back(spanMs);
    if (spansMs.size() > SPANS_KEPT)
        spansMs.erase(spansMs.begin());
}

double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

bool steadyRun(const std::vector<double>& stampsMs, double spanMs)
{
    double shortest = stampsMs[1] - stampsMs[0], longest = shortest;
    for (std::size_t i = 2; i < stampsMs.size(); ++i) {
        shortest = std::min(shortest, stampsMs[i] - stampsMs[i - 1]);
        longest = std::max(longest, stampsMs[i] - stampsMs[i - 1]);
    }
    return longest - shortest <= STEADY_SPAN * spanMs * (stampsMs.size() - 1);
}

// The gap of the straight line closest to the stamps of a run of frames one period apart: one
// stamp late at either end moves it by less than it moves the mean gap.
double fittedGapMs(const std::vector<double>& stampsMs)
{
    const double count = static_cast<double>(stampsMs.size()), middle = (count - 1) / 2;
    double mean = 0;
    for (double stampMs : stampsMs)
        mean += stampMs / count;
    double along = 0, spread = 0;
    for (std::size_t i = 0; i < stampsMs.size(); ++i) {
        along += (i - middle) * (stampsMs[i] - mean);
        spread += (i - middle) * (i - middle);
    }
    return along / spread;
}

void noteFrame(FrameGaps& gaps, double stampMs, double nowMs, double recordingSeconds)
{
    gaps.lastRecordingSeconds = recordingSeconds;
    if (!(stampMs > 0) || stampMs <= gaps.lastStampMs)
        return;
    const bool cleared = gaps.gapsCanBeCleared && onTheSameClock(stampMs, nowMs);
    TakenFrame frame{stampMs, nowMs, recordingSeconds, !cleared};
    if (gaps.lastStampMs > 0 && cleared) {
        // Too few frames before the last for a drop after it: the stream started with every
        // buffer free.
        frame.mayFollowDrop = gaps.takenMs.size() >= gaps.waitingForADrop &&
                              gaps.takenMs.front() >= gaps.lastStampMs;
        std::vector<double>& run = gaps.clearRunStampsMs;
        if (!frame.mayFollowDrop) {
            if (run.empty())
                run.push_back(gaps.lastStampMs);
            run.push_back(stampMs);
            if (run.size() > GAPS_IN_A_SPAN + 1)
                run.erase(run.begin());
            const std::size_t gapsInRun = run.size() - 1;
            const double spanMs = fittedGapMs(run);
            if (gapsInRun == GAPS_IN_A_SPAN ||
                (gapsInRun >= GAPS_FOR_A_STEADY_SPAN && steadyRun(run, spanMs)))
                keepSpan(gaps.clearSpansMs, spanMs);
            else if (gapsInRun >= GAPS_FOR_A_ROUGH_SPAN || gaps.reportedPeriodMs <= 0)
                keepSpan(gaps.roughSpansMs, spanMs);
        } else {
            run.clear();
        }
    }
    if (gaps.taken++ == 0)
        gaps.firstStampMs = stampMs;
    gaps.lastStampMs = stampMs;
    gaps.takenMs.push_back(nowMs);
    if (gaps.takenMs.size() > gaps.waitingForADrop)
        gaps.takenMs.pop_front();
    gaps.undecided.push_back(frame);
    // Until the camera's period is measured, frames wait: on a start so slow that camgrab fell
    // behind before the period showed, a camera slower than it reports would have every gap
    // counted on the reported rate.
    const bool measured = gaps.clearSpansMs.size() >= SPANS_FOR_A_PERIOD;
    placeFrames(gaps, measured ? FRAMES_LOOKED_AHEAD : FRAMES_WAITING_FOR_A_PERIOD);
}

} // namespace

FrameGaps startFrameGaps(double cameraFramesPerSecond, double cameraBuffers)
{
    FrameGaps gaps;
    gaps.gapsCanBeCleared = !(cameraBuffers > 0 && cameraBuffers < BUFFERS_TO_CLEAR_GAPS);
    // One buffer held by OpenCV, the others waiting; not told, as few as clear any gap.
    if (cameraBuffers >= BUFFERS_TO_CLEAR_GAPS && cameraBuffers <= 1000)
        gaps.waitingForADrop = static_cast<std::size_t>(cameraBuffers) - 1;
    else
        gaps.waitingForADrop = static_cast<std::size_t>(BUFFERS_TO_CLEAR_GAPS) - 1;
    if (cameraFramesPerSecond > 0 && std::isfinite(cameraFramesPerSecond))
        gaps.reportedPeriodMs = 1000.0 / cameraFramesPerSecond;
    return gaps;
}

double cameraPeriodMs(const FrameGaps& gaps)
{
    const double reported = gaps.reportedPeriodMs;
    if (gaps.clearSpansMs.size() >= SPANS_FOR_A_PERIOD || (reported <= 0 && !gaps.clearSpansMs.empty())) {
        const double learnt = median(gaps.clearSpansMs);
        if (reported > 0 && std::fabs(learnt / reported - 1) <= REPORTED_PERIOD_TOLERANCE)
            return reported;
        return learnt;
    }
    if (gaps.roughSpansMs.size() >= SPANS_FOR_A_PERIOD || (reported <= 0 && !gaps.roughSpansMs.empty())) {
        const double rough = median(gaps.roughSpansMs);
        if (reported <= 0 || std::fabs(rough / reported - 1) > ROUGHLY_ANOTHER_PERIOD)
            return rough;
    }
    return reported;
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
