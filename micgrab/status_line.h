#pragma once

#include <cstddef>
#include <cstdint>

// The live line under "start capturing ... ": time and size recorded, and the level of the last
// block. Shown only on a terminal; it goes to standard error so standard output stays the report.

// Peak magnitude of a block of 16-bit little-endian samples, 0 to 32768.
int blockPeak(const unsigned char* samples, std::size_t bytes);

// Blocks of digital silence in a row before the line says so: 2 s.
constexpr uint32_t SILENT_BLOCKS_FOR_HINT = 20;

// Formats the line, starting with a carriage return and erase-to-end-of-line, into out;
// returns its length. No allocation: it runs ten times a second beside the capture.
std::size_t formatStatusLine(char* out, std::size_t capacity, uint32_t dataBytes, int peak,
                             uint32_t silentBlocks);

// Erases the line so the terminal reads as if it had never been there.
extern const char STATUS_LINE_ERASE[];
