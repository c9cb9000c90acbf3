#include "disk_watch.h"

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
