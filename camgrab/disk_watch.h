#pragma once

#include <chrono>

// The video writer reports no failed write, so the run watches the file's file system itself,
// about once a second: it stops while the file can still be completed (index included), or when
// the file stops growing although frames go into it.
struct DiskWatch {
    std::chrono::steady_clock::time_point lastCheck{};
    bool checked = false;
    long framesAtLastCheck = 0;
    long long sizeAtLastCheck = 0;
    long long grownLastPeriod = 0;
    long framesWhenLastGrown = 0;
};

enum DiskState { DISK_OK, DISK_NEARLY_FULL, DISK_NOT_GROWING };

// Free bytes the file system must keep for the recording to be completed safely after another
// period like the last one: what the writer may hold unwritten, twice the last period's growth,
// and the index for every frame by then.
long long bytesToKeepFree(long framesRecorded, long framesLastPeriod, long long bytesLastPeriod,
                          long long blockSize);

// Frames written since the file last grew beyond which the writes must be failing: more than
// the writer can hold unwritten (it writes in blocks of 256 KiB) even if every frame were as
// small as a flat gray 320x240 JPEG (about 800 bytes).
constexpr long FRAMES_WITHOUT_GROWTH = 1000;

// Checks the file on fd when a period has passed since the last check (DISK_OK otherwise);
// freeBytes says what was found.
DiskState checkDisk(int fd, long framesRecorded, DiskWatch& watch, long long& freeBytes);
