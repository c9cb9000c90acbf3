#include "disk_watch.h"
#include "frame_rate.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <limits>
#include <string>
#include <unistd.h>

namespace {

// At the finish the writer flushes what it holds (it writes in blocks of 256 KiB) and appends
// the index: an 8-byte header and 16 bytes for each frame.
long long neededAtLeast(long frames, long long periodBytes)
{
    return 256 * 1024 + 2 * periodBytes + 8 + 16LL * frames;
}

TEST(DiskMargin, KeepsRoomForTheIndexOfEveryFrameAndTwiceTheLastPeriodsGrowth)
{
    struct Case {
        long frames, framesLastPeriod;
        long long bytesLastPeriod;
    };
    const Case cases[] = {
        {100, 15, 150 * 1024},
        // An hour and a half at 15 a second: the index alone is 1.3 MB.
        {81000, 15, 150 * 1024},
        // A busy scene: the next second may be as big again.
        {100, 30, 2 * 1024 * 1024},
        {100, 60, 10 * 1024 * 1024},
    };
    for (const Case& c : cases)
        EXPECT_GE(bytesToKeepFree(c.frames, c.framesLastPeriod, c.bytesLastPeriod, 4096),
                  neededAtLeast(c.frames + 2 * c.framesLastPeriod, c.bytesLastPeriod))
            << c.frames << " " << c.bytesLastPeriod;
}

TEST(DiskMargin, IsWholeBlocksOfTheFileSystem)
{
    for (long long block : {512LL, 4096LL, 65536LL}) {
        const long long bytes = bytesToKeepFree(1234, 17, 123457, block);
        EXPECT_EQ(bytes % block, 0) << block;
        EXPECT_GT(bytes, 123457 * 2);
    }
    // A file system that reports no block size still gets a margin.
    EXPECT_GT(bytesToKeepFree(10, 15, 0, 0), 0);
}

TEST(DiskMargin, BeforeAnyGrowthWasMeasuredAssumesABusySecond)
{
    // The writer may not have flushed anything yet: growth 0 must not mean "no room needed".
    EXPECT_GE(bytesToKeepFree(0, 0, 0, 4096), 1024 * 1024);
    EXPECT_GE(bytesToKeepFree(40, 15, 0, 4096), 1024 * 1024);
}

TEST(RateNote, NamesTheRateAndThePlaybackSpeed)
{
    struct Case {
        double rate;
        const char* expected;
    };
    const Case cases[] = {
        {15.0, ""},
        {14.985, ""},
        {30.0, "camgrab: camera 0 runs at 30 fps; RadAruz.avi, declared at 15, will play at "
               "half speed"},
        {60.0, "camgrab: camera 0 runs at 60 fps; RadAruz.avi, declared at 15, will play at "
               "quarter speed"},
        {7.5, "camgrab: camera 0 runs at 7.5 fps; RadAruz.avi, declared at 15, will play at "
              "twice the speed it was taken at"},
        {25.0, "camgrab: camera 0 runs at 25 fps; RadAruz.avi, declared at 15, will play at "
               "0.6 times the speed it was taken at"},
        {29.97, "camgrab: camera 0 runs at 30 fps; RadAruz.avi, declared at 15, will play at "
                "half speed"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(rateMismatchNote(c.rate), c.expected) << c.rate;
}

TEST(RateNote, ACameraThatReportsNoRateIsSaidSo)
{
    for (double rate : {0.0, -1.0, std::numeric_limits<double>::quiet_NaN()}) {
        const std::string note = rateMismatchNote(rate);
        EXPECT_EQ(note.rfind("camgrab: camera 0 does not report its frame rate", 0), 0u) << rate;
    }
}

} // namespace

namespace {

// checkDisk on a real file whose size the test sets; each call counts as a new period.
struct GrowthWatch {
    GrowthWatch() { fd = mkstemp(path); }
    ~GrowthWatch()
    {
        close(fd);
        unlink(path);
    }
    DiskState after(long frames, off_t size)
    {
        EXPECT_EQ(ftruncate(fd, size), 0);
        watch.lastCheck = {};
        long long freeBytes = 0;
        return checkDisk(fd, frames, watch, freeBytes);
    }
    char path[32] = "/tmp/disk_watch_test_XXXXXX";
    int fd = -1;
    DiskWatch watch;
};

TEST(DiskWatch, AFileThatStopsGrowingWhileFramesGoInIsAFailingDisk)
{
    GrowthWatch file;
    EXPECT_EQ(file.after(1, 0), DISK_OK);
    // The writer holds its first blocks: nothing on disk yet for a while is normal.
    EXPECT_EQ(file.after(FRAMES_WITHOUT_GROWTH, 0), DISK_OK);
    EXPECT_EQ(file.after(FRAMES_WITHOUT_GROWTH + 50, 256 * 1024), DISK_OK);
    EXPECT_EQ(file.after(2 * FRAMES_WITHOUT_GROWTH + 50, 256 * 1024), DISK_OK);
    EXPECT_EQ(file.after(2 * FRAMES_WITHOUT_GROWTH + 51, 256 * 1024), DISK_NOT_GROWING);
}

TEST(DiskWatch, NoFramesNoVerdict)
{
    // A camera that delivers nothing for a while leaves the file as it is.
    GrowthWatch file;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(file.after(10, 4096), DISK_OK);
}

} // namespace
