#pragma once

#include <cstddef>
#include <cstdint>

// The live line under "start capturing ... ": time and size recorded, and the level of the last
// block. Shown only on a terminal; it goes to standard error so standard output stays the report.

// Peak magnitude of a block of 16-bit little-endian samples, 0 to 32768.
int blockPeak(const unsigned char* samples, std::size_t bytes);

// Blocks of digital silence in a row before the line says so: 2 s.
constexpr uint32_t SILENT_BLOCKS_FOR_HINT = 20;

// What the line tells.
struct MicStatus {
    uint32_t elapsedTenths; // since capture started, and never less than the sound recorded
    uint32_t dataBytes;
    int peak;               // of the last block
    uint32_t silentBlocks;  // digital silence in a row up to the last block
    uint32_t noSoundSeconds; // 0 while blocks arrive; else how long none has
    bool keyStops = false;   // a key on the terminal ends the recording: the line says so
};

// What the line says of the key, while the terminal is wide enough.
extern const char STATUS_KEY_HINT[];

// A terminal whose width is not known is taken to be this wide.
constexpr unsigned DEFAULT_COLUMNS = 80;

// Formats the line, starting with a carriage return and erase-to-end-of-line, into out; returns
// its length. The visible part stays narrower than columns, so the terminal never wraps it: the
// longest form that fits is chosen, and 0 (nothing to draw) when even the shortest does not. The
// key hint is the first thing left out.
// No allocation: it runs ten times a second beside the capture.
std::size_t formatStatusLine(char* out, std::size_t capacity, const MicStatus& status,
                             unsigned columns);

// Erases the line so the terminal reads as if it had never been there.
extern const char STATUS_LINE_ERASE[];
