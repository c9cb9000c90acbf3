// Every camgrab line that counts frames reads right for none, one and many.
#include "ending_report.h"
#include "frame_gaps.h"
#include "status_line.h"

#include <gtest/gtest.h>

#include <functional>
#include <regex>
#include <string>
#include <vector>

namespace {

// Fills in the figures an ending may quote, whichever ending is asked for, so that between cases
// only the ending and the frame count vary.
EndOfRun endedBy(Ending ending, long frames)
{
    EndOfRun run;
    run.ending = ending;
    run.framesRecorded = frames;
    run.freeBytes = 300 * 1024;
    run.limit = SizeLimit{PROCESS_SIZE_LIMIT, 1024 * 1024};
    run.fileBytes = 800 * 1024;
    run.stallSeconds = 2;
    run.firstFrameSeconds = 10;
    return run;
}

// Sets the count and times directly instead of feeding stamped frames, so the wording is tested
// apart from the gap detection.
std::string missedReport(long missed)
{
    FrameGaps gaps = startFrameGaps(15);
    gaps.missed = missed;
    gaps.firstMissSeconds = 6.2;
    gaps.lastMissSeconds = 16.0;
    return framesMissedReport(gaps);
}

std::string statusLine(long frames)
{
    char line[160];
    // The return value of formatStatusLine serves as the text's length, so just that many
    // characters of the buffer are taken.
    return std::string(line, formatStatusLine(line, sizeof line, 200, frames, 15.0, 3.5));
}

TEST(CountWords, EveryLineWithACountReadsRightForOneAndForMany)
{
    struct Case {
        const char* line;
        std::function<std::string(long)> text;
        std::vector<long> counts; // those the line can be said with
        // Null where zero is not among the counts tried.
        const char* forNone;      // what it says for none, if it can
    };
    const Case cases[] = {
        {"camera ended", [](long n) { return endingLine(endedBy(SOURCE_ENDED, n)); }, {0, 1, 7},
         "RadAruz.avi holds no frame"},
        {"camera stalled", [](long n) { return endingLine(endedBy(CAMERA_STALLED, n)); },
         {1, 7}, nullptr},
        {"disk nearly full",
         [](long n) { return endingLine(endedBy(DISK_NEARLY_FULL_ENDING, n)); }, {1, 7}, nullptr},
        {"disk failing", [](long n) { return endingLine(endedBy(DISK_FAILING, n)); }, {1, 1001},
         nullptr},
        {"size limit", [](long n) { return endingLine(endedBy(SIZE_LIMIT_ENDING, n)); }, {1, 7},
         nullptr},
        {"writer failed", [](long n) { return writerFailedLine("full", n); }, {0, 1, 7},
         "stopped before its first frame"},
        {"index short", [](long n) { return shortIndexLine(n - 1, n); }, {1, 7}, nullptr},
        {"display lost", displayLostLine, {0, 1, 7}, "RadAruz.avi holds no frame"},
        {"frames lost", missedReport, {1, 290}, nullptr},
        {"status line", statusLine, {0, 1, 7}, "0 frames"},
    };
    for (const Case& c : cases) {
        for (long n : c.counts) {
            const std::string text = c.text(n);
            SCOPED_TRACE(std::string(c.line) + ", " + std::to_string(n) + ": " + text);
            // A line for no frames may hold no number at all, so its phrase is looked for and the
            // count patterns are skipped.
            if (n == 0 && c.forNone != nullptr) {
                EXPECT_NE(text.find(c.forNone), std::string::npos);
                continue;
            }
            // The word boundary keeps a count of 1 from matching the end of a longer number such
            // as 21.
            const std::string count = "\\b" + std::to_string(n);
            const std::string right = n == 1 ? " frame( was)?\\b" : " frames( were)?\\b";
            // Searched over the whole line, so a second mention of the count with the wrong noun
            // or verb fails even when the first is right: for 7, "7 frame" or "7 frames was".
            const std::string wrong = n == 1 ? " frames| frame were" : " frame\\b| frames was";
            EXPECT_TRUE(std::regex_search(text, std::regex(count + right)));
            EXPECT_FALSE(std::regex_search(text, std::regex(count + "(" + wrong + ")")));
        }
    }
}

// Compares the full sentence, where the table above looks only at the words beside the count. The
// sizes come from endedBy: a limit of 1024 * 1024 bytes reads as 1024 KiB, and a file of 800 *
// 1024 bytes as 800 KiB.
TEST(CountWords, TheSizeLimitLineSaysWhereItStoppedAndWhatStoppedIt)
{
    // Not "reached": the file stops short of the limit by what the writer may still add.
    EXPECT_EQ(endingLine(endedBy(SIZE_LIMIT_ENDING, 412)),
              "camgrab: RadAruz.avi came near the file size limit camgrab runs under (ulimit -f), "
              "1024 KiB; recording stopped at 800 KiB, with room left for what the writer still "
              "held and the index; RadAruz.avi holds the 412 frames recorded until then");
}

} // namespace
