#include "library_watchdog.h"

#include "console.h"
#include "report.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <unistd.h>

namespace {

// An OpenAL call that has not returned after this long is taken as hung (a lost audio server can
// leave one blocked for good).
constexpr auto LIBRARY_CALL_TIMEOUT = std::chrono::seconds(1);
constexpr auto WATCHDOG_TICK = std::chrono::milliseconds(100);

// A server that takes the connection and never answers holds the opening of the device up for
// half a minute, in silence; after this long the run says what it waits for.
constexpr auto OPENING_NOTICE_AFTER = std::chrono::seconds(2);
std::atomic<bool> opening{false};

// Odd while the loop is inside OpenAL; the watchdog ends the run if it stays at one odd value.
std::atomic<unsigned> libraryCalls{0};

// The blocks still on their way to the disk are let through before the watchdog ends the run.
std::atomic<BlockWriter*> watchedWriter{nullptr};
constexpr auto DRAIN_BEFORE_EXIT = std::chrono::milliseconds(500);

std::mutex watchdogLock;
std::condition_variable watchdogWake;
bool watchdogDone = false;

void watchLibraryCalls()
{
    unsigned lastSeen = 0;
    auto stuckFor = std::chrono::milliseconds(0);
    bool openingSeen = false;
    bool openingSaid = false;
    std::chrono::steady_clock::time_point openingSince;
    std::unique_lock<std::mutex> lock(watchdogLock);
    while (!watchdogWake.wait_for(lock, WATCHDOG_TICK, [] { return watchdogDone; })) {
        const auto tick = std::chrono::steady_clock::now();
        if (!opening) {
            openingSeen = false;
        } else if (!openingSeen) {
            openingSeen = true;
            openingSince = tick;
        } else if (!openingSaid && tick - openingSince >= OPENING_NOTICE_AFTER) {
            openingSaid = true;
            fail("still waiting for the audio server (PulseAudio or PipeWire) to answer; if it "
                 "is stopped or hung, restart it, or end micgrab with Ctrl-C");
        }
        unsigned now = libraryCalls.load(std::memory_order_relaxed);
        stuckFor = (now % 2 == 1 && now == lastSeen) ? stuckFor + WATCHDOG_TICK
                                                     : std::chrono::milliseconds(0);
        lastSeen = now;
        if (stuckFor >= LIBRARY_CALL_TIMEOUT) {
            // The sizes in the file are patched after every block, so what is on disk is complete.
            if (BlockWriter* writer = watchedWriter.load())
                drainBlockWriter(*writer, DRAIN_BEFORE_EXIT);
            consoleRestore();
            fail("the capture device stopped responding (was the audio server stopped?); "
                 "Capture.wav holds what was recorded until then");
            std::fflush(stdout);
            _exit(1);
        }
    }
}

} // namespace

void enterLibrary() { libraryCalls.fetch_add(1, std::memory_order_relaxed); }
void leaveLibrary() { libraryCalls.fetch_add(1, std::memory_order_relaxed); }

void watchBlockWriter(BlockWriter* writer) { watchedWriter = writer; }

void openingStarts() { opening = true; }
void openingDone() { opening = false; }

std::thread startWatchdog() { return std::thread(watchLibraryCalls); }

void stopWatchdog(std::thread& watchdog)
{
    {
        std::lock_guard<std::mutex> lock(watchdogLock);
        watchdogDone = true;
    }
    watchdogWake.notify_one();
    watchdog.join();
}
