#pragma once

#include <chrono>
#include <string>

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

enum DiskState { DISK_OK, DISK_NEARLY_FULL, DISK_NOT_GROWING, DISK_SIZE_LIMIT };

// The largest file the recording may become, and what sets it.
enum SizeLimitKind { NO_SIZE_LIMIT, PROCESS_SIZE_LIMIT, FILE_SYSTEM_SIZE_LIMIT, WRITER_SIZE_LIMIT };
struct SizeLimit {
    SizeLimitKind kind = NO_SIZE_LIMIT;
    long long bytes = 0;
};

// The lowest of the file size limit the process runs under (ulimit -f), the largest file the
// file system holding fd allows (4 GiB on FAT) and the writer's own (0: none).
SizeLimit fileSizeLimit(int fd, long long writerLimit);

// What a writer may still add to the file beyond what it has written: the bytes it holds back,
// the frames given to it that it has not encoded yet, and its index, written at the finish.
struct WriterReserve {
    long long heldBytes = 0;
    int framesInside = 0;
    long long indexBytesPerFrame = 0;
};

// The largest file a file system of that type (statfs's f_type) holds; 0: no limit known.
long long fileSystemTypeLimit(long type);

// Whether the file, now size bytes long with framesRecorded frames, might pass the limit once
// the next frame, what the writer still holds and the index at the finish are written.
bool nextFramePassesLimit(long long size, long framesRecorded, long long limit,
                          const WriterReserve& writer);

// The file's size now, 0 when it cannot be told.
long long fileBytes(int fd);

// The limit as a person reads it: "1024 KiB", "4.0 GiB".
std::string sizeLimitText(long long bytes);

// Free bytes the file system must keep for the recording to be completed safely after another
// period like the last one: what the writer may hold unwritten, twice the last period's growth,
// and the index for every frame by then.
long long bytesToKeepFree(long framesRecorded, long framesLastPeriod, long long bytesLastPeriod,
                          long long blockSize);

// Frames written since the file last grew beyond which the writes must be failing: more than
// the writer can hold unwritten (it writes in blocks of 256 KiB) even if every frame were as
// small as a flat gray 320x240 JPEG (about 800 bytes).
constexpr long FRAMES_WITHOUT_GROWTH = 1000;

// Checks the file on fd against its size limit at every frame, and its disk when a period has
// passed since the last check; freeBytes says what was found.
DiskState checkDisk(int fd, long framesRecorded, long long sizeLimit, const WriterReserve& writer,
                    DiskWatch& watch, long long& freeBytes);
