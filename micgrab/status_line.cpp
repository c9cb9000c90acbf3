#include "status_line.h"

#include <cmath>
#include <cstdio>
#include <cstring>

const char STATUS_LINE_ERASE[] = "\r\x1b[K";
const char STATUS_KEY_HINT[] = "any key stops";

namespace {

constexpr int FULL_SCALE = 32768;
constexpr int METER_WIDTH = 20;
constexpr double METER_FLOOR_DB = -60.0;

struct Level {
    char wide[64];   // with the meter and the whole hint
    char narrow[32]; // the figure or the hint in a few words
};

Level describeLevel(const MicStatus& status)
{
    Level level;
    // The order sets the priority: missing blocks outrank digital silence, and both replace the
    // meter, since peak then says nothing useful.
    if (status.noSoundSeconds > 0) {
        std::snprintf(level.wide, sizeof level.wide, "no sound from the device for %u s",
                      status.noSoundSeconds);
        std::snprintf(level.narrow, sizeof level.narrow, "no sound for %u s",
                      status.noSoundSeconds);
        return level;
    }
    if (status.silentBlocks >= SILENT_BLOCKS_FOR_HINT) {
        std::snprintf(level.wide, sizeof level.wide, "no signal: check the microphone");
        std::snprintf(level.narrow, sizeof level.narrow, "no signal");
        return level;
    }
    const int peak = status.peak;
    const double db =
        peak > 0 ? 20.0 * std::log10(static_cast<double>(peak) / FULL_SCALE) : -INFINITY;
    // The floor test also catches minus infinity, which must not reach lround. Each cell spans 3
    // dB: a peak of 16384 is about -6.0 dB, so 54 / 60 * 20 rounds to 18 cells.
    int filled = db <= METER_FLOOR_DB
                     ? 0
                     : static_cast<int>(
                           std::lround((db - METER_FLOOR_DB) / -METER_FLOOR_DB * METER_WIDTH));
    char bar[METER_WIDTH + 1];
    for (int i = 0; i < METER_WIDTH; ++i)
        bar[i] = i < filled ? '#' : '-';
    bar[METER_WIDTH] = '\0';
    // Just under full scale would print as "-0.0".
    const double shown = db > -0.05 ? 0.0 : db;
    // 32767 is the highest positive sample and 32768 the magnitude of the lowest negative one, so
    // both count as clipped.
    const char* clip = peak >= FULL_SCALE - 1 ? "  CLIP" : "";
    if (peak == 0) {
        std::snprintf(level.wide, sizeof level.wide, "[%s]   -inf dBFS", bar);
        std::snprintf(level.narrow, sizeof level.narrow, "-inf dBFS");
    } else {
        std::snprintf(level.wide, sizeof level.wide, "[%s] %6.1f dBFS%s", bar, shown, clip);
        std::snprintf(level.narrow, sizeof level.narrow, "%.1f dBFS%s", shown, clip);
    }
    return level;
}

} // namespace

int blockPeak(const unsigned char* samples, std::size_t bytes)
{
    int peak = 0;
    // An odd last byte is left out, and an empty block gives 0.
    for (std::size_t i = 0; i + 1 < bytes; i += 2) {
        // The cast to int16_t restores the sign: bytes 00 80 become -32768, whose magnitude fits
        // only because it is held in an int.
        int value = static_cast<int16_t>(static_cast<uint16_t>(samples[i] | samples[i + 1] << 8));
        int magnitude = value < 0 ? -value : value;
        if (magnitude > peak)
            peak = magnitude;
    }
    return peak;
}

std::size_t formatStatusLine(char* out, std::size_t capacity, const MicStatus& status,
                             unsigned columns)
{
    if (capacity == 0)
        return 0;
    const uint32_t tenths = status.elapsedTenths;
    char time[24];
    std::snprintf(time, sizeof time, "%u:%02u.%u", tenths / 600, tenths / 10 % 60, tenths % 10);
    char size[16];
    if (status.dataBytes < 1024 * 1024)
        std::snprintf(size, sizeof size, "%u KiB", status.dataBytes / 1024);
    else
        std::snprintf(size, sizeof size, "%.1f MiB", status.dataBytes / (1024.0 * 1024.0));
    const Level level = describeLevel(status);

    // Longest first. The last column stays free: a terminal may wrap as soon as it is written.
    char form[160];
    for (int shape = status.keyStops ? -1 : 0; shape < 4; ++shape) {
        int visible = 0;
        switch (shape) {
        case -1:
            visible = std::snprintf(form, sizeof form, "recording %s  %s  %s  %s", time, size,
                                    level.wide, STATUS_KEY_HINT);
            break;
        case 0:
            visible = std::snprintf(form, sizeof form, "recording %s  %s  %s", time, size,
                                    level.wide);
            break;
        case 1:
            visible = std::snprintf(form, sizeof form, "recording %s  %s  %s", time, size,
                                    level.narrow);
            break;
        case 2:
            visible = std::snprintf(form, sizeof form, "%s  %s  %s", time, size, level.narrow);
            break;
        default:
            visible = std::snprintf(form, sizeof form, "%s  %s", time, level.narrow);
            break;
        }
        if (visible < 0 || static_cast<unsigned>(visible) >= columns)
            continue;
        int length = std::snprintf(out, capacity, "%s%s", STATUS_LINE_ERASE, form);
        if (length < 0)
            break;
        return static_cast<std::size_t>(length) < capacity ? static_cast<std::size_t>(length)
                                                           : capacity - 1;
    }
    out[0] = '\0';
    return 0;
}
