#include "status_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

std::vector<unsigned char> samples(std::initializer_list<int> values)
{
    std::vector<unsigned char> bytes;
    for (int value : values) {
        auto raw = static_cast<uint16_t>(static_cast<int16_t>(value));
        bytes.push_back(static_cast<unsigned char>(raw & 0xFF));
        bytes.push_back(static_cast<unsigned char>(raw >> 8));
    }
    return bytes;
}

TEST(BlockPeak, IsTheLargestMagnitudeOfLittleEndianSignedSamples)
{
    struct Case {
        std::vector<unsigned char> block;
        int peak;
    } cases[] = {
        {samples({0, 0, 0}), 0},
        {samples({1, -2, 3}), 3},
        {samples({-300, 200}), 300},
        {samples({0x0102}), 0x0102}, // low byte first
        {samples({-32768, 5}), 32768},
        {samples({32767}), 32767},
    };
    for (const Case& c : cases)
        EXPECT_EQ(blockPeak(c.block.data(), c.block.size()), c.peak);
}

std::string statusLine(uint32_t dataBytes, int peak, uint32_t silentBlocks)
{
    char line[160];
    return std::string(line, formatStatusLine(line, sizeof line, dataBytes, peak, silentBlocks));
}

TEST(MicStatusLine, ShowsTimeSizeAndLevelAndRedrawsItsOwnLine)
{
    struct Case {
        uint32_t dataBytes;
        int peak;
        uint32_t silentBlocks;
        const char* expected;
    } cases[] = {
        {4410, 16384, 0, "\r\x1b[Krecording 0:00.1  4 KiB  [##################--]   -6.0 dBFS"},
        {44100 * 61, 328, 0, "\r\x1b[Krecording 1:01.0  2.6 MiB  [#######-------------]  -40.0 dBFS"},
        {4410 * 19, 0, 19, "\r\x1b[Krecording 0:01.9  81 KiB  [--------------------]   -inf dBFS"},
        {4410 * 20, 0, 20, "\r\x1b[Krecording 0:02.0  86 KiB  no signal: check the microphone"},
        {4410, 32768, 0, "\r\x1b[Krecording 0:00.1  4 KiB  [####################]    0.0 dBFS  CLIP"},
        {4410, 32766, 0, "\r\x1b[Krecording 0:00.1  4 KiB  [####################]    0.0 dBFS"},
        {4410, 10, 0, "\r\x1b[Krecording 0:00.1  4 KiB  [--------------------]  -70.3 dBFS"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(statusLine(c.dataBytes, c.peak, c.silentBlocks), c.expected);
}

TEST(MicStatusLine, IsCutToTheBufferItIsGiven)
{
    char line[12];
    std::size_t length = formatStatusLine(line, sizeof line, 4410, 100, 0);
    EXPECT_EQ(length, sizeof line - 1);
    EXPECT_EQ(line[length], '\0');
}

} // namespace
