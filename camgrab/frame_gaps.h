#pragma once

#include <string>

// Frames the camera delivered that camgrab never took: the driver drops a frame that finds no
// free buffer, which happens when the loop falls behind (a display too slow for the window).
// The buffers' timestamps tell: two frames taken one after the other lie one frame period
// apart, or more periods when frames between them were dropped.
struct FrameGaps {
    double periodMs = 0;    // 0: the camera told no rate; nothing is counted
    double lastStampMs = 0; // of the frame taken last; 0 before the first
    long missed = 0;
    double firstMissSeconds = 0, lastMissSeconds = 0; // into the recording
};

FrameGaps startFrameGaps(double cameraFramesPerSecond);

// Notes a frame taken, stamped stampMs by the camera (OpenCV's CAP_PROP_POS_MSEC: the buffer's
// time on the monotonic clock, as nowMs is), recordingSeconds into the recording. Returns whether
// the window should show it: not when a whole frame period has passed since the camera filled
// it, as then the next frames are already waiting and showing it would make the camera drop them.
bool noteFrameTaken(FrameGaps& gaps, double stampMs, double nowMs, double recordingSeconds);

// Notes a frame taken that is not recorded (it could not be decoded, and is reported as such):
// it was delivered, so the frames on either side of it are no gap.
void noteFrameLeftOut(FrameGaps& gaps, double stampMs);

// "camgrab: 64 frames the camera delivered were lost ..."; empty when none was.
std::string framesMissedReport(const FrameGaps& gaps);
