#include "disk_watch.h"

#include <cstdio>

namespace {

// What the writer may hold unwritten: it writes the file in blocks of 256 KiB.
constexpr long long UNWRITTEN_BYTES = 512 * 1024;
// An AVI index: an 8-byte chunk header, then 16 bytes for each frame.
constexpr long long INDEX_HEADER_BYTES = 8;
constexpr long long INDEX_ENTRY_BYTES = 16;
// What the first period is assumed to add before one has been measured: 30 frames a second of
// busy 320x240 JPEG.
constexpr long long FIRST_PERIOD_BYTES = 1024 * 1024;
// Blocks partly filled at the file's end and where the headers are patched at the finish.
constexpr long long SPARE_BLOCKS = 4;
// A busy 320x240 JPEG is under 64 KiB (36 KiB of noise from the GStreamer writer, 48 KiB from
// OpenCV's own).
constexpr long long FRAME_BYTES = 64 * 1024;
// Chunk headers and padding at the finish; the writers patch their headers in place.
constexpr long long FINISH_SPARE_BYTES = 8 * 1024;

} // namespace

long long bytesToKeepFree(long framesRecorded, long framesLastPeriod, long long bytesLastPeriod,
                          long long blockSize)
{
    if (blockSize <= 0)
        blockSize = 4096;
    const long long nextPeriod = bytesLastPeriod > 0 ? 2 * bytesLastPeriod : FIRST_PERIOD_BYTES;
    const long long framesAtFinish =
        framesRecorded + 2 * (framesLastPeriod > 0 ? framesLastPeriod : 30);
    const long long index = INDEX_HEADER_BYTES + INDEX_ENTRY_BYTES * framesAtFinish;
    const long long bytes = UNWRITTEN_BYTES + nextPeriod + index;
    return (bytes + blockSize - 1) / blockSize * blockSize + SPARE_BLOCKS * blockSize;
}

bool nextFramePassesLimit(long long size, long framesRecorded, long long limit,
                          const WriterReserve& writer)
{
    if (limit <= 0)
        return false;
    // The frames inside the writer and the next one, which is written before the next check.
    const long long frames = writer.framesInside + 1;
    const long long index =
        INDEX_HEADER_BYTES + writer.indexBytesPerFrame * (framesRecorded + frames);
    return size + writer.heldBytes + frames * FRAME_BYTES + index + FINISH_SPARE_BYTES > limit;
}

std::string sizeLimitText(long long bytes)
{
    constexpr long long KIB = 1024, MIB = 1024 * KIB, GIB = 1024 * MIB;
    char text[40];
    // A limit one byte short of a round size (FAT's 4 GiB - 1) is named by the round size.
    const long long rounded = bytes + 1;
    if (rounded >= GIB)
        std::snprintf(text, sizeof text, "%.1f GiB", static_cast<double>(rounded) / GIB);
    else if (bytes >= 10 * MIB)
        std::snprintf(text, sizeof text, "%.0f MiB", static_cast<double>(rounded) / MIB);
    else
        std::snprintf(text, sizeof text, "%lld KiB", rounded / KIB);
    return text;
}
