/*
 * Checks the peak measured from a block of 16-bit samples and the one-line recording status built
 * from it. The status tests fill a MicStatus, format it for a given terminal width and compare the
 * whole string, including the return and erase sequence that redraws the line. They fix which
 * message wins, which parts are dropped as the terminal narrows, and how the text is cut to a
 * small buffer.
 */
#include "status_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Lays the values out as the bytes of a capture block, low byte first. Going through int16_t and
// uint16_t gives the two's complement pattern: -2 becomes 0xFFFE and is stored as FE FF.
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
    // The peak is an int because the magnitude of -32768 is 32768, one more than a signed 16-bit
    // sample can hold. The length handed to blockPeak is in bytes, two per sample.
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

// Time and size are given separately because they can drift apart when the device stops
// delivering. At the 44100 bytes per second used here, 4410 bytes make a tenth of a second.
// keyStops is not set, so tests that want the key hint switch it on themselves.
MicStatus recorded(uint32_t tenths, uint32_t dataBytes, int peak, uint32_t silentBlocks = 0,
                   uint32_t noSoundSeconds = 0)
{
    return MicStatus{tenths, dataBytes, peak, silentBlocks, noSoundSeconds};
}

std::string statusLine(const MicStatus& status, unsigned columns = 100)
{
    char line[160];
    // The string is built from the returned length, so a wrong length shows up as missing or extra
    // characters.
    return std::string(line, formatStatusLine(line, sizeof line, status, columns));
}

TEST(MicStatusLine, ShowsTimeSizeAndLevelAndRedrawsItsOwnLine)
{
    // The level is 20*log10(peak/32768): 16384 gives -6.0 and 328 gives -40.0. The bars fit 3 dB
    // per cell over 60 dB, (60-6)/3 = 18 and (60-40)/3 = 6.7, rounded to 7. Peak 32766 also rounds
    // to 0.0 but is not marked CLIP. Silence turns into the no signal message at 20 blocks, two
    // seconds here; 19 still show the meter.
    struct Case {
        MicStatus status;
        const char* expected;
    } cases[] = {
        {recorded(1, 4410, 16384), "\r\x1b[Krecording 0:00.1  4 KiB  [##################--]   -6.0 dBFS"},
        {recorded(610, 44100 * 61, 328), "\r\x1b[Krecording 1:01.0  2.6 MiB  [#######-------------]  -40.0 dBFS"},
        {recorded(19, 4410 * 19, 0, 19), "\r\x1b[Krecording 0:01.9  81 KiB  [--------------------]   -inf dBFS"},
        {recorded(20, 4410 * 20, 0, 20), "\r\x1b[Krecording 0:02.0  86 KiB  no signal: check the microphone"},
        {recorded(1, 4410, 32768), "\r\x1b[Krecording 0:00.1  4 KiB  [####################]    0.0 dBFS  CLIP"},
        {recorded(1, 4410, 32766), "\r\x1b[Krecording 0:00.1  4 KiB  [####################]    0.0 dBFS"},
        {recorded(1, 4410, 10), "\r\x1b[Krecording 0:00.1  4 KiB  [--------------------]  -70.3 dBFS"},
        // The time is the time since capture started, not the sound in the file.
        {recorded(52, 4410 * 20, 9000, 0, 3), "\r\x1b[Krecording 0:05.2  86 KiB  no sound from the device for 3 s"},
        // No sound outranks digital silence: the silence counted ended with the last block.
        {recorded(52, 4410 * 20, 0, 20, 3), "\r\x1b[Krecording 0:05.2  86 KiB  no sound from the device for 3 s"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(statusLine(c.status), c.expected);
}

TEST(MicStatusLine, TakesTheLongestFormNarrowerThanTheTerminalAndNoneBelowReadable)
{
    // A form is used only if it is narrower than the terminal. As columns shrink, the meter goes
    // first, then the word "recording", then the size; time and level or message stay to the last.
    // The shortest form here, "0:00.1  -6.0 dBFS", is 17 wide, so 18 columns show it and 17 show
    // nothing.
    struct Case {
        MicStatus status;
        unsigned columns;
        const char* expected;
    } cases[] = {
        // The full line is 59 wide; the last column stays free.
        {recorded(1, 4410, 16384), 60, "recording 0:00.1  4 KiB  [##################--]   -6.0 dBFS"},
        {recorded(1, 4410, 16384), 59, "recording 0:00.1  4 KiB  -6.0 dBFS"},
        {recorded(1, 4410, 32768), 50, "recording 0:00.1  4 KiB  0.0 dBFS  CLIP"},
        {recorded(52, 4410 * 20, 0, 20), 50, "recording 0:05.2  86 KiB  no signal"},
        {recorded(52, 4410 * 20, 0, 0, 3), 50, "recording 0:05.2  86 KiB  no sound for 3 s"},
        {recorded(1, 4410, 16384), 34, "0:00.1  4 KiB  -6.0 dBFS"},
        {recorded(52, 4410 * 20, 0, 0, 13), 34, "0:05.2  86 KiB  no sound for 13 s"},
        {recorded(52, 4410 * 20, 0, 0, 13), 30, "0:05.2  no sound for 13 s"},
        {recorded(6000, 44100 * 600, 16384), 30, "10:00.0  25.2 MiB  -6.0 dBFS"},
        {recorded(6000, 44100 * 600, 16384), 20, "10:00.0  -6.0 dBFS"},
        {recorded(1, 4410, 16384), 18, "0:00.1  -6.0 dBFS"},
        {recorded(1, 4410, 16384), 17, ""},
        {recorded(1, 4410, 16384), 0, ""},
    };
    for (const Case& c : cases) {
        std::string line = statusLine(c.status, c.columns);
        // When no form fits, even the return and erase sequence is left out, so nothing at all
        // would be written.
        if (*c.expected == '\0') {
            EXPECT_EQ(line, "") << c.columns;
        } else {
            EXPECT_EQ(line, std::string("\r\x1b[K") + c.expected) << c.columns;
            // The leading return and ESC [ K are 4 bytes that take up no columns, so they are not
            // counted in the width.
            EXPECT_LT(line.size() - 4, c.columns);
        }
    }
}

TEST(MicStatusLine, SaysThatAKeyStopsItWhileThereIsRoomAndLeavesThatOutFirst)
{
    MicStatus tone = recorded(1, 4410, 16384);
    tone.keyStops = true;
    MicStatus quiet = recorded(52, 4410 * 20, 0, 0, 3);
    quiet.keyStops = true;
    // The longest line of a recording that fits a WAV file, clipping.
    MicStatus longest = recorded(35999, 0xFFFFFFFF - 4410, 32768);
    longest.keyStops = true;
    // The hint adds 15 columns, two spaces and 13 letters and blanks: 59 + 15 = 74, which needs a
    // terminal of 75. The longest line is 71 wide without it and 86 with it, so it keeps the hint
    // at 100 columns and loses it at 80.
    struct Case {
        MicStatus status;
        unsigned columns;
        const char* expected;
    } cases[] = {
        {tone, 80, "recording 0:00.1  4 KiB  [##################--]   -6.0 dBFS  any key stops"},
        {tone, 75, "recording 0:00.1  4 KiB  [##################--]   -6.0 dBFS  any key stops"},
        // One column less and the hint goes before the meter does.
        {tone, 74, "recording 0:00.1  4 KiB  [##################--]   -6.0 dBFS"},
        {tone, 50, "recording 0:00.1  4 KiB  -6.0 dBFS"},
        {quiet, 80, "recording 0:05.2  86 KiB  no sound from the device for 3 s  any key stops"},
        {longest, 100, "recording 59:59.9  4096.0 MiB  [####################]    0.0 dBFS  CLIP  "
                       "any key stops"},
        {longest, 80, "recording 59:59.9  4096.0 MiB  [####################]    0.0 dBFS  CLIP"},
        // Where a key does not end it (standard input no terminal) the line never says so.
        {recorded(1, 4410, 16384), 200, "recording 0:00.1  4 KiB  [##################--]   -6.0 dBFS"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(statusLine(c.status, c.columns), std::string("\r\x1b[K") + c.expected)
            << c.columns;
}

TEST(MicStatusLine, IsCutToTheBufferItIsGiven)
{
    char line[12];
    std::size_t length = formatStatusLine(line, sizeof line, recorded(1, 4410, 100), 100);
    // The result is the length actually stored, not the length the full text would need as
    // snprintf reports it, so callers can write that many bytes straight from the buffer.
    EXPECT_EQ(length, sizeof line - 1);
    EXPECT_EQ(line[length], '\0');
}

} // namespace
