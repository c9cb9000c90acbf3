#pragma once

#include <cstddef>
#include <cstdint>

// Sound lost because the loop could not keep up: it was held up (a stopped or starved process)
// for longer than the device buffer lasts, or the blocks waiting for a stalled disk filled every
// slot the writer has. OpenAL keeps no count of what it drops: once
// its buffer is full the pulse backend throws away each new chunk that does not fit whole, and the
// count it reports stays at or a chunk below the buffer's size (4 410 frames on PulseAudio; 4 394
// on PipeWire, which can also hold frames back at that count and hand them over later). The
// capture clock tells how much: from the last pass before the hold-up, the frames that should
// have arrived by each later pass, less the frames that did. A chunk of 5 to 50 ms lost at the
// edge of what the buffer holds is within the clock's reach of error, so a count at the top after
// the loop was away for as long as the buffer lasts is reported too, as sound that may have been
// lost: never silence where there may be a gap. (A count at the top while the loop kept asking
// is the server handing over a burst: the clock alone tells whether any of it was lost.)

// A count this close to the buffer's size is a full buffer.
constexpr int32_t FULL_BUFFER_MARGIN = 64;
// The largest chunk the audio servers hand over at once (50 ms): frames the clock says were
// produced may still be on their way by that much.
constexpr int32_t CHUNK_FRAMES = 1102;
// Sound missing by the clock beyond this is lost, not late (10 ms).
constexpr uint32_t LOST_FRAMES_REPORTED = 220;
// How long after a hold-up the clock is read: long enough for frames the audio server had
// already sent to arrive.
constexpr double OVERRUN_SETTLE_SECONDS = 0.5;

struct OverrunWatch {
    int32_t bufferFrames;
    uint32_t framesPerSecond;

    // The last pass: when it asked, and the frames fetched by then plus those waiting.
    bool asked = false;
    double askedAt = 0;
    uint64_t framesBy = 0;

    // A hold-up being measured, from the last pass before it.
    bool measuring = false;
    bool certain = false; // more was produced than the buffer and a chunk in flight could hold
    bool heldUp = false;    // the loop was away for as long as the buffer lasts
    bool countFull = false; // a count reached the top of the buffer
    double since = 0;
    uint64_t framesSince = 0;

    unsigned overruns = 0;
    unsigned possible = 0; // of them, those the clock could not confirm
    uint64_t lostFrames = 0;
    uint64_t firstLossAtFrame = 0; // where in the recording the first gap lies
};

// Capture has just started: the clock runs from here, with nothing fetched or waiting.
void startOverrunWatch(OverrunWatch& watch, double seconds);

// One sample-count query of the loop: seconds on a monotonic clock, the frames fetched before it
// and the frames it reported waiting.
void noteCaptureCount(OverrunWatch& watch, double seconds, uint64_t fetchedFrames, int32_t waiting);

// The loop was paused on purpose (the user stopped the job): what the device dropped until the
// next query is no loss. Any measurement under way is dropped, and the clock starts again at the
// next query.
void pauseOverrunWatch(OverrunWatch& watch);

// The recording stops at seconds with fetchedFrames fetched: ends a measurement still under way,
// and counts a last pass held up so long (a key pressed during a stalled write) that the frames
// produced since could not all have fit, though no query came after it.
void endOverrunWatch(OverrunWatch& watch, double seconds, uint64_t fetchedFrames);

// The error line for what was lost (no "micgrab: " prefix, no line end), or 0 when nothing was.
std::size_t formatOverrunReport(char* out, std::size_t capacity, const OverrunWatch& watch);

// Where a frame lies in the recording, as the reports at the end say it.
void formatPosition(char* out, std::size_t capacity, uint64_t frame, uint32_t framesPerSecond);
