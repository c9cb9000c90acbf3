#pragma once

#include <cstddef>
#include <cstdint>

// Time in which the capture device gave no sound at all: a suspended source, a server source that
// nobody feeds, a server that stopped sending. PulseAudio then sends no frames, so the file holds
// less time than was recorded and the sound on either side of the quiet is joined in it. (PipeWire
// sends silence in time for a suspended source or an unfed pipe source: that is sound, and the
// file keeps its length.)
// The count of frames that have arrived (fetched plus waiting) tells it: while it stands still
// with no more than a block waiting (so the loop has had nothing to take), nothing comes. Only the
// time the loop saw is counted, pass by pass: a loop held up itself (its process stopped or
// starved, the audio library's thread with it) finds nothing new for a while after it, and that
// is sound lost, which the loss report tells, not quiet of the device's.
// A server that was stalled (stopped, or starved) hands over some of the held-up sound in a burst
// once it runs again (OpenAL's PipeWire backend 8192 frames at once, and more over the next
// seconds; its pulse backend a full buffer), so what the file lacks is read from the capture
// clock after the stretch: the frames produced since the last ones before it, less those that
// came, at the least until the next stretch or the end. (A server clock that runs fast by 50 ppm
// would take 0.2 s off an hour's reading: never more than the file lacks.)

// Quiet shorter than this is how the servers hand sound over (in chunks of up to 50 ms) or start
// a stream; the status line says "no sound from the device" from the same moment on.
constexpr double NO_SOUND_REPORTED_SECONDS = 1.0;
// Passes further apart than this mean the loop itself was held up: that time is not counted.
constexpr double LOOP_AWAY_SECONDS = 0.1;

// A stretch shorter than this that the file lacks after a burst is no stretch worth a word.
constexpr double NO_SOUND_LACKING_REPORTED_SECONDS = 0.05;

struct NoSoundWatch {
    uint32_t framesPerSecond;

    double lastPassAt = 0;
    uint64_t framesBy = 0;     // frames arrived by the last pass
    double arrivedAt = 0;      // when they last grew
    double stretchSeconds = 0; // quiet seen since frames last arrived

    // The last stretch that ended, its lack still being read from the clock.
    bool settling = false;
    double settledStretch = 0;
    double quietFrom = 0; // the last arrival before the stretch
    uint64_t framesFrom = 0;
    double leastLacking = 0;

    unsigned stretches = 0;
    double quietSeconds = 0;
    double lackingSeconds = 0; // of the quiet, what the file lacks
    uint64_t firstAtFrame = 0; // where in the recording the first quiet stretch lies
};

// Capture has just started at seconds (a monotonic clock), with nothing arrived.
void startNoSoundWatch(NoSoundWatch& watch, double seconds);

// One sample-count query: the frames fetched before it and those it reported waiting. counts is
// false for a query that cannot tell quiet from a loop that is behind (more than a block waits,
// which the loop would have taken if it could) or from a pause the user made (Ctrl-Z): the
// stretch then starts again.
void noteSoundArrival(NoSoundWatch& watch, double seconds, uint64_t fetchedFrames, int32_t waiting,
                      bool counts);

// The recording stops at seconds: a quiet stretch still under way ends here.
void endNoSoundWatch(NoSoundWatch& watch, double seconds);

// The error line (no "micgrab: " prefix, no line end), or 0 when no stretch was long enough or
// the file lacks nothing of it.
std::size_t formatNoSoundReport(char* out, std::size_t capacity, const NoSoundWatch& watch);
