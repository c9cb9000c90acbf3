#pragma once

#include <cstddef>
#include <cstdint>

// Time in which the capture device gave no sound at all: a suspended source, a server source that
// nobody feeds, a server that stopped sending. PulseAudio then sends no frames, so the file holds
// less time than was recorded and the sound on either side of the quiet is joined in it. (PipeWire
// sends silence for a suspended source instead: that is sound, and the file keeps its time.)
// The count of frames that have arrived (fetched plus waiting) tells it: while it stands still
// with no more than a block waiting (so the loop has had nothing to take), nothing comes. A stretch is measured from the pass that last
// saw frames arrive to the last pass that saw none, so the loop being held up itself (a stopped
// process, whose frames wait in the buffer) is no quiet of the device's.

// Quiet shorter than this is how the servers hand sound over (in chunks of up to 50 ms) or start
// a stream; the status line says "no sound from the device" from the same moment on.
constexpr double NO_SOUND_REPORTED_SECONDS = 1.0;

struct NoSoundWatch {
    uint32_t framesPerSecond;

    double arrivedAt = 0;  // the pass that last saw frames arrive, or the start
    double quietUntil = 0; // the last pass since then that saw none
    uint64_t framesBy = 0; // frames arrived by then

    unsigned stretches = 0;
    double quietSeconds = 0;
    uint64_t firstAtFrame = 0; // where in the recording the first quiet stretch lies
};

// Capture has just started at seconds (a monotonic clock), with nothing arrived.
void startNoSoundWatch(NoSoundWatch& watch, double seconds);

// One sample-count query: the frames fetched before it and those it reported waiting. counts is
// false for a query that cannot tell quiet from a loop that is behind (more than a block waits,
// which the loop would have taken if it could) or a pause the user made (Ctrl-Z): the stretch
// then starts again.
void noteSoundArrival(NoSoundWatch& watch, double seconds, uint64_t fetchedFrames, int32_t waiting,
                      bool counts);

// The recording stops at seconds: a quiet stretch still under way ends here.
void endNoSoundWatch(NoSoundWatch& watch, double seconds);

// The error line (no "micgrab: " prefix, no line end), or 0 when no stretch was long enough.
std::size_t formatNoSoundReport(char* out, std::size_t capacity, const NoSoundWatch& watch);
