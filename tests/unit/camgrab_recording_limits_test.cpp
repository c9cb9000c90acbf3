#include "disk_watch.h"
#include "frame_rate.h"
#include "video_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sys/resource.h>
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

TEST(SizeLimits, FatAndOpenCVsOwnWriterStopAt4GiBAndNothingElseDoes)
{
    constexpr long long FOUR_GIB_LESS_ONE = 0xFFFFFFFFLL;
    // statfs's f_type of each (linux/magic.h): only FAT keeps sizes in 32 bits.
    struct FileSystem {
        const char* what;
        long type;
        long long limit;
    };
    const FileSystem systems[] = {
        {"FAT", 0x4d44, FOUR_GIB_LESS_ONE},     {"ext4", 0xEF53, 0},
        {"exFAT", 0x2011BAB0, 0},               {"NTFS", 0x5346544e, 0},
        {"tmpfs", 0x01021994, 0},               {"an overlay", 0x794c7630, 0},
        {"btrfs", static_cast<long>(0x9123683EL), 0},
    };
    for (const FileSystem& system : systems)
        EXPECT_EQ(fileSystemTypeLimit(system.type), system.limit) << system.what;

    // OpenCV's own MJPEG writer keeps one RIFF part with 32-bit sizes; the others write OpenDML.
    struct Writer {
        const char* what;
        WriterKind kind;
        long long limit;
    };
    const Writer writers[] = {
        {"OpenCV's own", BUILT_IN_WRITER, FOUR_GIB_LESS_ONE},
        {"FFmpeg's", FFMPEG_WRITER, 0},
        {"GStreamer's", GSTREAMER_WRITER, 0},
    };
    for (const Writer& writer : writers)
        EXPECT_EQ(writerSizeLimit(writer.kind), writer.limit) << writer.what;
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

TEST(SizeLimit, StopsWhileTheWritersFinishStillFitsAndNoSoonerThanItMust)
{
    constexpr long long KIB = 1024, MIB = 1024 * KIB;
    // What each writer was measured to add at the finish, with busy frames (36 KiB from
    // GStreamer's encoder, 48 KiB from OpenCV's own): the frames still inside it, what it held
    // back, the index; and the next frame, written before the next check. A busy frame is taken
    // at 64 KiB.
    struct Writer {
        WriterKind kind;
        const char* name;
        long long mostHeld; // bytes held back, frames inside included
        long long indexPerFrame;
    };
    const Writer writers[] = {{GSTREAMER_WRITER, "GStreamer", 2 * 64 * KIB, 24},
                              {FFMPEG_WRITER, "FFmpeg", 256 * KIB, 24},
                              {BUILT_IN_WRITER, "OpenCV's own", 32 * KIB + 64 * KIB, 16}};
    struct Case {
        long long limit;
        long frames;
    };
    // ulimit -f 1024 and 4096; a FAT32 stick at 15 and 30 frames a second; 2 GiB.
    const Case cases[] = {{MIB, 300},
                          {4 * MIB, 2000},
                          {0xFFFFFFFFLL, 270000},
                          {0xFFFFFFFFLL, 540000},
                          {(1LL << 31) - 1, 100000}};
    for (const Writer& writer : writers) {
        const WriterReserve reserve = writerReserve(writer.kind);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(writer.name) + " " + std::to_string(c.limit));
            const long long finish = writer.mostHeld + 64 * KIB + 8 +
                                     writer.indexPerFrame * (c.frames + 3);
            long long size = 0;
            while (!nextFramePassesLimit(size, c.frames, c.limit, reserve))
                size += 1024;
            // The last size it records on leaves room for the finish...
            EXPECT_LE(size - 1024 + finish, c.limit);
            // ... and it records on until little more than that is left.
            EXPECT_GT(size + finish + 16 * KIB, c.limit);
        }
    }
    // No limit, no stop.
    EXPECT_FALSE(nextFramePassesLimit(1LL << 40, 1000000, 0, writerReserve(FFMPEG_WRITER)));
}

TEST(SizeLimit, NamedAsAPersonReadsIt)
{
    const std::pair<long long, const char*> cases[] = {
        {1024 * 1024, "1024 KiB"},      // ulimit -f 1024
        {700 * 1024, "700 KiB"},
        {100LL << 20, "100 MiB"},
        {0xFFFFFFFFLL, "4.0 GiB"},      // FAT: 4 GiB less one byte
        {(1LL << 31) - 1, "2.0 GiB"},  // FILESIZEBITS 32
    };
    for (const auto& c : cases)
        EXPECT_EQ(sizeLimitText(c.first), c.second) << c.first;
}

TEST(SizeLimit, TheLowestOfTheProcessLimitAndTheWritersOwn)
{
    struct rlimit before {};
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &before), 0);
    const auto lowerTo = [&before](rlim_t bytes) {
        struct rlimit lowered = before;
        lowered.rlim_cur = std::min(bytes, before.rlim_max);
        return setrlimit(RLIMIT_FSIZE, &lowered) == 0;
    };
    char path[] = "/tmp/size_limit_test_XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);

    ASSERT_TRUE(lowerTo(RLIM_INFINITY));
    const SizeLimit none = fileSizeLimit(fd, 0);
    // /tmp is no FAT stick here, whatever else it is (an overlay in a container, tmpfs, ext4).
    EXPECT_EQ(none.kind, NO_SIZE_LIMIT);
    const SizeLimit writer = fileSizeLimit(fd, 0xFFFFFFFFLL);
    EXPECT_EQ(writer.kind, WRITER_SIZE_LIMIT);
    EXPECT_EQ(writer.bytes, 0xFFFFFFFFLL);

    ASSERT_TRUE(lowerTo(1024 * 1024));
    const SizeLimit process = fileSizeLimit(fd, 0xFFFFFFFFLL);
    EXPECT_EQ(process.kind, PROCESS_SIZE_LIMIT);
    EXPECT_EQ(process.bytes, 1024 * 1024);
    EXPECT_EQ(fileSizeLimit(fd, 4096).kind, WRITER_SIZE_LIMIT);
    setrlimit(RLIMIT_FSIZE, &before);
    close(fd);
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
    DiskState after(long frames, off_t size, long long sizeLimit = 0)
    {
        EXPECT_EQ(ftruncate(fd, size), 0);
        watch.lastCheck = {};
        long long freeBytes = 0;
        return checkDisk(fd, frames, sizeLimit, writerReserve(GSTREAMER_WRITER), watch, freeBytes);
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

TEST(DiskWatch, ASizeLimitIsCheckedAtEveryFrameNotOnlyOnceAPeriod)
{
    GrowthWatch file;
    const long long limit = 1024 * 1024;
    EXPECT_EQ(file.after(10, 0, limit), DISK_OK);
    // Within the same period as the check before: the limit is still looked at.
    EXPECT_EQ(ftruncate(file.fd, 900 * 1024), 0);
    long long freeBytes = 0;
    EXPECT_EQ(checkDisk(file.fd, 11, limit, writerReserve(GSTREAMER_WRITER), file.watch, freeBytes),
              DISK_SIZE_LIMIT);
}

TEST(DiskWatch, NoFramesNoVerdict)
{
    // A camera that delivers nothing for a while leaves the file as it is.
    GrowthWatch file;
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(file.after(10, 4096), DISK_OK);
}

} // namespace
