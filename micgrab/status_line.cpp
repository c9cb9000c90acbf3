#include "status_line.h"

#include <cmath>
#include <cstdio>
#include <cstring>

const char STATUS_LINE_ERASE[] = "\r\x1b[K";

namespace {

constexpr int FULL_SCALE = 32768;
constexpr int METER_WIDTH = 20;
constexpr double METER_FLOOR_DB = -60.0;
constexpr uint32_t BYTES_PER_SECOND = 44100;

} // namespace

int blockPeak(const unsigned char* samples, std::size_t bytes)
{
    int peak = 0;
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        int value = static_cast<int16_t>(static_cast<uint16_t>(samples[i] | samples[i + 1] << 8));
        int magnitude = value < 0 ? -value : value;
        if (magnitude > peak)
            peak = magnitude;
    }
    return peak;
}

std::size_t formatStatusLine(char* out, std::size_t capacity, uint32_t dataBytes, int peak,
                             uint32_t silentBlocks)
{
    const uint32_t tenths = static_cast<uint32_t>(uint64_t{dataBytes} * 10 / BYTES_PER_SECOND);
    char size[16];
    if (dataBytes < 1024 * 1024)
        std::snprintf(size, sizeof size, "%u KiB", dataBytes / 1024);
    else
        std::snprintf(size, sizeof size, "%.1f MiB", dataBytes / (1024.0 * 1024.0));

    char level[64];
    if (silentBlocks >= SILENT_BLOCKS_FOR_HINT) {
        std::snprintf(level, sizeof level, "no signal: check the microphone");
    } else {
        const double db = peak > 0 ? 20.0 * std::log10(static_cast<double>(peak) / FULL_SCALE)
                                   : -INFINITY;
        int filled = db <= METER_FLOOR_DB
                         ? 0
                         : static_cast<int>(std::lround((db - METER_FLOOR_DB) / -METER_FLOOR_DB *
                                                        METER_WIDTH));
        char bar[METER_WIDTH + 1];
        for (int i = 0; i < METER_WIDTH; ++i)
            bar[i] = i < filled ? '#' : '-';
        bar[METER_WIDTH] = '\0';
        // Just under full scale would print as "-0.0".
        const double shown = db > -0.05 ? 0.0 : db;
        if (peak == 0)
            std::snprintf(level, sizeof level, "[%s]   -inf dBFS", bar);
        else
            std::snprintf(level, sizeof level, "[%s] %6.1f dBFS%s", bar, shown,
                          peak >= FULL_SCALE - 1 ? "  CLIP" : "");
    }

    int length = std::snprintf(out, capacity, "%srecording %u:%02u.%u  %s  %s", STATUS_LINE_ERASE,
                               tenths / 600, tenths / 10 % 60, tenths % 10, size, level);
    if (length < 0)
        return 0;
    return static_cast<std::size_t>(length) < capacity ? static_cast<std::size_t>(length)
                                                       : capacity - 1;
}
