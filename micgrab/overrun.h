#pragma once

#include <cstddef>
#include <cstdint>

// Sound lost because the loop was held up (a write that stalls on a slow disk, a stopped
// process) for longer than the device buffer lasts. OpenAL keeps no count of what it drops: once
// its buffer is full the pulse backend reports the buffer's size (4 410 frames on PulseAudio,
// 4 394 on PipeWire) and throws frames away. So a count that reaches the top of the buffer says
// that sound was lost, and the capture clock says how much: the frames that should have arrived
// since the last pass that saw a buffer with room, less the frames that did.

// A count this close to the buffer's size is a full buffer.
constexpr int32_t FULL_BUFFER_MARGIN = 64;
// How long after a full buffer the clock is read: long enough that frames the audio server had
// already sent are counted as arrived, not lost (it sends them 50 ms at a time).
constexpr double OVERRUN_SETTLE_SECONDS = 0.5;

struct OverrunWatch {
    int32_t bufferFrames;
    uint32_t framesPerSecond;

    // The last pass: when it asked, and the frames fetched by then plus those waiting.
    bool asked = false;
    double askedAt = 0;
    uint64_t framesBy = 0;

    // A full buffer being measured, from the last pass before it that still had room.
    bool measuring = false;
    double since = 0;
    uint64_t framesSince = 0;

    unsigned overruns = 0;
    uint64_t lostFrames = 0;
    uint64_t firstLossAtFrame = 0; // where in the recording the first gap lies
};

// Capture has just started: the clock runs from here, with nothing fetched or waiting.
void startOverrunWatch(OverrunWatch& watch, double seconds);

// One sample-count query of the loop: seconds on a monotonic clock, the frames fetched before it
// and the frames it reported waiting.
void noteCaptureCount(OverrunWatch& watch, double seconds, uint64_t fetchedFrames, int32_t waiting);

// The recording stops at seconds with fetchedFrames fetched: ends a measurement still under way,
// and counts a last pass held up so long (a key pressed during a stalled write) that the frames
// left waiting could not all have fit, though no query saw the full buffer.
void endOverrunWatch(OverrunWatch& watch, double seconds, uint64_t fetchedFrames);

// The error line for what was lost (no "micgrab: " prefix, no line end), or 0 when nothing was.
std::size_t formatOverrunReport(char* out, std::size_t capacity, const OverrunWatch& watch);
