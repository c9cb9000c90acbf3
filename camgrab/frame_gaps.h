#pragma once

#include <deque>
#include <string>
#include <vector>

// Frames the camera delivered that camgrab never took: the driver drops a frame that finds no
// free buffer, which happens only when camgrab has fallen behind (a display too slow for the
// window, a busy machine). OpenCV does not pass on the buffers' sequence numbers, so the
// buffers' timestamps and the moments camgrab took them tell:
// - A frame is dropped only when every buffer is filled or held. OpenCV holds at most one, and
//   camgrab asks for ten (with fewer than three granted this does not hold, and every gap
//   counts), so a drop after frame b means that b and the frames before it, one buffer short of
//   all of them, were still waiting when b was filled, which is no earlier than b's stamp. Where
//   camgrab took the earliest of those before b's stamp (or b had too few frames before it), no
//   frame after b can have been dropped for want of a buffer: a longer gap there is the
//   camera's own doing (a lower rate in dim light, a frame it skipped itself, a frame stamped
//   late), and is no loss.
// - The camera's own period is learnt from those gaps (the median of the gaps of lines fitted
//   over runs of frames, as one late stamp lengthens one gap and shortens the next), so a
//   camera that reports 15 fps but delivers 5 has gaps of one period, not three. A run of a few
//   gaps is no measure: one late stamp at its end moves its line by a large part of a period.
// - Where a frame may follow a drop, the frames are placed on the camera's grid of periods (once
//   the period is measured: on a start so slow that camgrab fell behind at once, the reported
//   rate may be three times the camera's). A stamp can be late (a driver stamps a frame when its
//   transfer ends), never early, and by less than a period: each frame's stamp lies within its
//   own period, from its grid point to just under the next, as do those of the frames placed
//   last, which pin the grid down, and those of the frames after it, which must each have a
//   grid point of their own. Of the places that leaves, the one with the fewest drops is taken:
//   a frame stamped almost a period late, after a run whose stamps all lie later in their
//   periods than the next one's, is the same to the stamps as a drop, and is taken for late.
// With stamps on another clock than camgrab's (some drivers use the time of day), no gap can be
// cleared that way, and every one is counted on the grid of the rate the camera reports.
struct TakenFrame {
    double stampMs, takenMs;
    double recordingSeconds;
    bool mayFollowDrop; // camgrab was behind: frames before it may have been dropped
};

struct PlacedFrame {
    double stampMs;
    long gridIndex; // its grid point, counted in periods
};

struct FrameGaps {
    double reportedPeriodMs = 0; // 0: the camera told no rate
    bool gapsCanBeCleared = true;
    std::size_t waitingForADrop = 2; // frames that must wait, b among them, for a drop after b
    // Frames joined by gaps that cannot hold a drop: the stamps of the latest run of them, and
    // the mean gap at each over as many of them as a span holds (or, rough, over fewer), the
    // latest last.
    std::vector<double> clearRunStampsMs, clearSpansMs, roughSpansMs;
    std::deque<TakenFrame> undecided; // taken, not yet placed on the grid
    std::deque<double> takenMs; // when the latest frames were taken, up to waitingForADrop
    double lastStampMs = 0;
    double gridMs = 0;   // the grid point of the frame placed last; 0 before the first
    long gridIndex = 0;
    std::deque<PlacedFrame> placed; // the latest frames placed
    double lastRecordingSeconds = 0;
    double placedSeconds = 0; // when the frame placed last was taken, into the recording
    double firstStampMs = 0;
    long taken = 0;
    long missed = 0;
    // Into the recording: where the first gap with a loss began (the frame before it was taken)
    // and where the last one ended.
    double firstMissSeconds = 0, lastMissSeconds = 0;
};

// cameraBuffers: as many as the camera granted, 0 when it does not tell.
FrameGaps startFrameGaps(double cameraFramesPerSecond, double cameraBuffers = 0);

// Notes a frame taken, stamped stampMs by the camera (OpenCV's CAP_PROP_POS_MSEC: the buffer's
// time on the monotonic clock, as nowMs, the moment the frame was in hand, is),
// recordingSeconds into the recording. Returns whether the window should show it: not when a
// whole frame period has passed since the camera filled it, as then the next frames are
// already waiting and showing it would make the camera drop them.
bool noteFrameTaken(FrameGaps& gaps, double stampMs, double nowMs, double recordingSeconds);

// Notes a frame taken that is not recorded (it could not be decoded, and is reported as such):
// it was delivered, so the frames on either side of it are no gap.
void noteFrameLeftOut(FrameGaps& gaps, double stampMs, double nowMs);

// The camera's period as known now: learnt from its frames, else the one it reports; 0: none.
double cameraPeriodMs(const FrameGaps& gaps);

// The frames a second the camera delivered over the run (taken and lost), or 0 when too few
// frames or too short a time tell.
double deliveredFramesPerSecond(const FrameGaps& gaps);

// "camgrab: 64 frames the camera delivered were lost ..."; empty when none was.
std::string framesMissedReport(const FrameGaps& gaps);
