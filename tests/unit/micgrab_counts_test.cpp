// Every line of micgrab's that carries a count, at a count of 1 and of many: the words agree.
#include "file_size_limit.h"
#include "no_sound.h"
#include "overrun.h"
#include "status_line.h"

#include <gtest/gtest.h>

#include <regex>
#include <string>

namespace {

constexpr uint32_t RATE = 22050;

// Fills in the totals directly instead of running the watch. The position of the first loss is
// left unset, which is why the expected text says 0:00.0.
std::string overrunLine(unsigned places)
{
    OverrunWatch watch{4410, RATE};
    watch.overruns = places;
    watch.lostFrames = 2205 * places;
    char out[400];
    // The string is built after the formatter has run, from the length it returns, so it holds
    // just the text written to the buffer.
    return std::string(out, formatOverrunReport(out, sizeof out, watch));
}

// Three stretches give 3 * 1.5 = 4.5 s, the figure expected below. The lacking time equals the
// quiet time, so the recording is reported as missing all of it.
std::string noSoundLine(unsigned stretches)
{
    NoSoundWatch watch{RATE};
    watch.stretches = stretches;
    watch.quietSeconds = 1.5 * stretches;
    watch.lackingSeconds = watch.quietSeconds;
    char out[400];
    return std::string(out, formatNoSoundReport(out, sizeof out, watch));
}

// The width picks the wording: the cases below expect the long form at 100 columns and the short
// one at 40.
std::string statusLine(uint32_t noSoundSeconds, unsigned columns)
{
    MicStatus status{52, 4410 * 20, 0, 0, noSoundSeconds};
    char out[160];
    return std::string(out, formatStatusLine(out, sizeof out, status, columns));
}

// The size passed in is 4410 above the limit, so even a limit of one byte is exceeded.
std::string processLimitLine(uint64_t limit)
{
    return fileSizeLimitReport(46, limit + 4410, limit);
}

TEST(MicgrabCounts, EveryCountedLineReadsRightForOneAndForMany)
{
    struct Case {
        const char* what;
        std::string line;
        const char* says;
    } cases[] = {
        {"sound lost once", overrunLine(1), "of sound was lost at 0:00.0 into"},
        {"sound lost in places", overrunLine(2), "of sound was lost in 2 places, the first at"},
        {"no sound once", noSoundLine(1), "for 1.5 s at 0:00.0 into"},
        {"no sound in places", noSoundLine(3), "for 4.5 s in 3 places, the first at"},
        {"the status line's second", statusLine(1, 100), "no sound from the device for 1 s"},
        {"the status line's seconds", statusLine(7, 100), "no sound from the device for 7 s"},
        {"the short form's second", statusLine(1, 40), "no sound for 1 s"},
        {"a limit of a byte", processLimitLine(1), "file size limit of 1 byte (ulimit -f)"},
        {"a limit of bytes", processLimitLine(2), "file size limit of 2 bytes (ulimit -f)"},
        {"a limit of a KiB", processLimitLine(1024), "file size limit of 1 KiB (ulimit -f)"},
        {"a size of a byte", readableSize(1), "1 byte"},
        {"a size of no bytes", readableSize(0), "0 bytes"},
    };
    // A count of one before a plural, or of anything else before a singular.
    const std::regex disagreeing(
        R"((^|[^0-9.])1 (bytes|places|blocks|frames|seconds|stretches)\b|)"
        R"((^|[^0-9.])([02-9]|[0-9]{2,}) (byte|place|block|frame|second|stretch)\b)");
    for (const Case& c : cases) {
        // The first check pins the expected phrase; the second searches the whole line, so a wrong
        // plural elsewhere in it fails too. The pattern skips a digit that follows another digit
        // or a point: the 1 of "21 bytes" is not taken for a count of one, nor the 5 of "1.5" for
        // a count of five.
        EXPECT_NE(c.line.find(c.says), std::string::npos) << c.what << ": " << c.line;
        EXPECT_FALSE(std::regex_search(c.line, disagreeing)) << c.what << ": " << c.line;
    }
}

} // namespace
