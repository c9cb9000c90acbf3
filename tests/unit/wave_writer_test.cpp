/*
 * Runs the WAV writer against real files in a temporary folder and compares what is on disk with
 * bytes built independently of it. A recording is created, given blocks one at a time and
 * finished; the caller carries the running count of data bytes and passes the count before each
 * block. System calls go through the shared waveIo table, where tests swap in failing functions to
 * reach error paths. Such a swap stays in force until systemWaveIo() is assigned again, so the
 * order of swapping, calling and restoring matters.
 */
#include "wave_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The header written out by hand, so that a wrong constant in the writer cannot hide here.
Bytes headerWithSizes(uint32_t riff, uint32_t dataBytes)
{
    // Sizes are stored low byte first, each cast keeping the lowest 8 bits: 4410 is 0x113A and
    // gives 3A 11 00 00.
    return Bytes{
        'R', 'I', 'F', 'F',
        static_cast<unsigned char>(riff), static_cast<unsigned char>(riff >> 8),
        static_cast<unsigned char>(riff >> 16), static_cast<unsigned char>(riff >> 24),
        'W', 'A', 'V', 'E',
        'f', 'm', 't', ' ',
        18, 0, 0, 0,          // fmt chunk size: the 18-byte form with cbSize
        1, 0,                 // PCM
        1, 0,                 // mono
        0x22, 0x56, 0, 0,     // 22050 frames a second
        0x44, 0xAC, 0, 0,     // 44100 bytes a second
        2, 0,                 // block align
        16, 0,                // bits a sample
        0, 0,                 // cbSize
        'd', 'a', 't', 'a',
        static_cast<unsigned char>(dataBytes), static_cast<unsigned char>(dataBytes >> 8),
        static_cast<unsigned char>(dataBytes >> 16), static_cast<unsigned char>(dataBytes >> 24),
    };
}

// The RIFF size leaves out its own first 8 bytes, so the 46-byte header adds 38: one block of 4410
// bytes gives 4448 in a file of 4456.
Bytes expectedHeader(uint32_t dataBytes) { return headerWithSizes(dataBytes + 38, dataBytes); }

// Bytes count up from seed * 31 and wrap at 256, so block 0 starts with 0 and block 1 with 31.
// Blocks that are swapped or written twice therefore show in a comparison.
Bytes block(int seed)
{
    Bytes bytes(BLOCK_BYTES);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(seed * 31 + i);
    return bytes;
}

// A file that cannot be opened reads as empty, the same as a file of no bytes; tests that care
// about existence use access() instead.
Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WaveWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A writable array, because mkdtemp replaces the X's in place.
        char pattern[] = "/tmp/wave_writer_test.XXXXXX";
        folder = mkdtemp(pattern);
        path = folder + "/Capture.wav";
        waveIo = systemWaveIo();
    }
    void TearDown() override
    {
        // Restored here as well as in the tests, since a failed ASSERT leaves a test before its
        // own restore.
        waveIo = systemWaveIo();
        unlink(path.c_str());
        // Removes only an empty folder, so a test that makes files under other names has to delete
        // them itself.
        rmdir(folder.c_str());
    }

    // Writes n blocks and finishes; returns the block contents in order.
    Bytes record(int blocks)
    {
        WaveHeader header;
        WaveFile file;
        // EXPECT and not ASSERT in this helper: ASSERT returns without a value, which a function
        // returning Bytes cannot do.
        EXPECT_TRUE(createWave(path.c_str(), header, file));
        Bytes samples;
        uint32_t dataBytes = 0;
        for (int i = 0; i < blocks; ++i) {
            Bytes next = block(i);
            // dataBytes is still the count before this block here; it grows only once the block
            // has been appended.
            EXPECT_TRUE(appendWaveBlock(file, next.data(), BLOCK_BYTES, dataBytes));
            dataBytes += BLOCK_BYTES;
            samples.insert(samples.end(), next.begin(), next.end());
        }
        EXPECT_TRUE(finishWave(file, dataBytes));
        return samples;
    }

    std::string folder;
    std::string path;
};

TEST_F(WaveWriterTest, CreationWritesAnEmptyRecordingAndTheFieldsTheLoopReads)
{
    WaveHeader header;
    WaveFile file;
    ASSERT_TRUE(createWave(path.c_str(), header, file));
    // Valid from the first moment: a run killed before its first block leaves an empty sound,
    // not a RIFF size of 0 that readers refuse.
    EXPECT_EQ(readFile(path), headerWithSizes(38, 0));
    EXPECT_EQ(header.nBlockAlign, 2);
    // 4410 bytes at 2 bytes a frame are 2205 frames, a tenth of a second at 22050 a second.
    EXPECT_EQ(BLOCK_BYTES / header.nBlockAlign, 2205u);
    EXPECT_TRUE(finishWave(file, 0));
}

TEST_F(WaveWriterTest, FinishedFileIsHeaderWithSizesThenEveryBlockInOrder)
{
    for (int blocks : {0, 1, 7}) {
        SCOPED_TRACE(blocks);
        Bytes samples = record(blocks);
        Bytes expected = expectedHeader(BLOCK_BYTES * blocks);
        expected.insert(expected.end(), samples.begin(), samples.end());
        Bytes written = readFile(path);
        EXPECT_EQ(written.size(), 46u + 4410u * blocks);
        EXPECT_EQ(written, expected);
    }
}

// The file is read while the writer still has it open, so both the block and the patched sizes
// must have reached it without help from finishWave.
TEST_F(WaveWriterTest, SizesOnDiskAreCurrentAfterEveryBlockBeforeFinishing)
{
    WaveHeader header;
    WaveFile file;
    ASSERT_TRUE(createWave(path.c_str(), header, file));
    Bytes first = block(0);
    ASSERT_TRUE(appendWaveBlock(file, first.data(), BLOCK_BYTES, 0));
    Bytes expected = expectedHeader(BLOCK_BYTES);
    expected.insert(expected.end(), first.begin(), first.end());
    EXPECT_EQ(readFile(path), expected);
    EXPECT_TRUE(finishWave(file, BLOCK_BYTES));
}

TEST_F(WaveWriterTest, AnExistingFileIsReplacedNotAppendedTo)
{
    // The temporary stream is flushed and closed at the end of this statement, before the writer
    // opens the file. The old content is longer than the new 4456 bytes, so a missing truncation
    // would leave a tail.
    std::ofstream(path, std::ios::binary) << std::string(100000, 'x');
    record(1);
    EXPECT_EQ(readFile(path).size(), 4456u);
}

int failingFstat(int, struct stat*)
{
    errno = EIO;
    return -1;
}
int failingSetFlags(int, int)
{
    errno = EBADF;
    return -1;
}
int lockUnsupported(int, int)
{
    errno = ENOLCK;
    return -1;
}
ssize_t failingWrite(int, const void*, size_t)
{
    errno = ENOSPC;
    return -1;
}
int failingTruncate(int, off_t)
{
    errno = EPERM;
    return -1;
}

// The file is new here, so a refused lock must remove it, and that cleanup must not disturb errno.
// A file that existed before is kept on the same failure, as a later test shows.
TEST_F(WaveWriterTest, AFileThisRunMadeIsNotLeftBehindWhenItCannotBeUsed)
{
    waveIo.flock = lockUnsupported;
    WaveHeader header;
    WaveFile file;
    EXPECT_FALSE(createWave(path.c_str(), header, file));
    EXPECT_EQ(errno, ENOLCK);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
}

TEST_F(WaveWriterTest, OpenFailureLeavesNoFileAndKeepsTheReason)
{
    std::string missing = folder + "/no/such/folder/Capture.wav";
    WaveHeader header;
    WaveFile file;
    EXPECT_FALSE(createWave(missing.c_str(), header, file));
    EXPECT_EQ(errno, ENOENT);
}

// A disk that fills up: the first call stores part of what was asked, the next one fails.
int writesLeft;
ssize_t shortThenFull(int fd, const void* bytes, size_t count)
{
    // Starting from 2, calls one and two write everything and leave 0. Call three leaves -1 and
    // stores 4410 / 3 = 1470 bytes of a whole block; call four leaves -2 and fails.
    if (writesLeft-- > 0)
        return ::write(fd, bytes, count);
    if (writesLeft == -1)
        return ::write(fd, bytes, count / 3);
    errno = ENOSPC;
    return -1;
}

TEST_F(WaveWriterTest, AFailingBlockIsCutOffAndTheSizesClaimOnlyWholeBlocks)
{
    WaveHeader header;
    WaveFile file;
    ASSERT_TRUE(createWave(path.c_str(), header, file));
    Bytes samples;
    uint32_t dataBytes = 0;
    // Set after creation, so the header does not use up a write. Two full writes then cover two
    // blocks only if each block is asked for in a single call.
    writesLeft = 2;
    waveIo.write = shortThenFull;
    for (int i = 0; i < 2; ++i) {
        Bytes next = block(i);
        ASSERT_TRUE(appendWaveBlock(file, next.data(), BLOCK_BYTES, dataBytes));
        dataBytes += BLOCK_BYTES;
        samples.insert(samples.end(), next.begin(), next.end());
    }
    Bytes third = block(2);
    EXPECT_FALSE(appendWaveBlock(file, third.data(), BLOCK_BYTES, dataBytes));
    EXPECT_EQ(errno, ENOSPC);
    // Finishing still succeeds with the count of the two whole blocks, 8820, and the 1470 stray
    // bytes of the third must be gone from the file.
    EXPECT_TRUE(finishWave(file, dataBytes));

    Bytes expected = expectedHeader(2 * BLOCK_BYTES);
    expected.insert(expected.end(), samples.begin(), samples.end());
    EXPECT_EQ(readFile(path), expected);
}

ssize_t failingPwrite(int, const void*, size_t, off_t)
{
    errno = EIO;
    return -1;
}
// Really closes the descriptor, so that nothing leaks, and sets errno afterwards because the real
// close could change it.
int failingClose(int fd)
{
    ::close(fd);
    errno = EDQUOT;
    return -1;
}

TEST_F(WaveWriterTest, FailuresToPatchOrCloseAreReportedWithTheirReason)
{
    struct Case {
        const char* name;
        void (*breakIo)();
        int reason;
    } cases[] = {
        {"patching the sizes", [] { waveIo.pwrite = failingPwrite; }, EIO},
        {"closing", [] { waveIo.close = failingClose; }, EDQUOT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaveHeader header;
        WaveFile file;
        ASSERT_TRUE(createWave(path.c_str(), header, file));
        // Broken only after creation has succeeded, so the failure belongs to finishWave.
        c.breakIo();
        errno = 0;
        EXPECT_FALSE(finishWave(file, 0));
        EXPECT_EQ(errno, c.reason);
        // The descriptor is given up even on failure; a caller must not try to finish the same
        // file again.
        EXPECT_EQ(file.fd, -1);
        waveIo = systemWaveIo();
    }
}

// Here the samples can be written but the header cannot be patched. The append must report
// failure, and after finishing, the file holds the 46 header bytes and none of the block.
TEST_F(WaveWriterTest, ABlockWhoseSizesCannotBePatchedIsNotKept)
{
    WaveHeader header;
    WaveFile file;
    ASSERT_TRUE(createWave(path.c_str(), header, file));
    waveIo.pwrite = failingPwrite;
    Bytes first = block(0);
    EXPECT_FALSE(appendWaveBlock(file, first.data(), BLOCK_BYTES, 0));
    waveIo = systemWaveIo();
    EXPECT_TRUE(finishWave(file, 0));
    EXPECT_EQ(readFile(path), expectedHeader(0));
}

TEST_F(WaveWriterTest, TellsWhetherThisRunMadeTheFile)
{
    // The link below names its target relative to its own folder, so this is the file that
    // creation makes through it.
    std::string target = folder + "/elsewhere.wav";
    struct Case {
        const char* name;
        std::function<void()> before;
        bool created;
    } cases[] = {
        {"no file yet", [] {}, true},
        {"an earlier recording", [&] { std::ofstream(path) << "old"; }, false},
        // The link was there before; what it names is made, but removing the name would not
        // remove it.
        {"a dangling link", [&] { ASSERT_EQ(symlink("elsewhere.wav", path.c_str()), 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.before();
        WaveHeader header;
        WaveFile file;
        ASSERT_TRUE(createWave(path.c_str(), header, file));
        EXPECT_EQ(file.created, c.created);
        EXPECT_TRUE(finishWave(file, 0));
        EXPECT_EQ(readFile(path), expectedHeader(0));
        unlink(path.c_str());
        // Only the link case makes this file; in the other rounds the call fails without effect.
        // Left in place, it would keep the folder from being removed.
        unlink(target.c_str());
    }
}

// Opening a FIFO for writing normally waits for a reader, so a blocking open would hang the second
// case. With a reader present the open can succeed, and the type has to be found out from the
// opened file.
TEST_F(WaveWriterTest, ANameThatIsNoRegularFileIsRefusedUntouchedAndWithoutBlocking)
{
    int reader = -1;
    struct Case {
        const char* name;
        std::function<void()> make;
        const char* kind;
    } cases[] = {
        {"a directory", [&] { mkdir(path.c_str(), 0755); }, "a directory"},
        {"a FIFO with no reader", [&] { mkfifo(path.c_str(), 0644); }, "a FIFO (named pipe)"},
        {"a FIFO with a reader",
         [&] {
             mkfifo(path.c_str(), 0644);
             // O_NONBLOCK lets the read end open at once although no writer exists yet.
             reader = open(path.c_str(), O_RDONLY | O_NONBLOCK);
         },
         "a FIFO (named pipe)"},
        {"a link to /dev/null", [&] { symlink("/dev/null", path.c_str()); }, "a character device"},
        {"a link to a directory", [&] { symlink("/", path.c_str()); }, "a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // lstat looks at the name itself and not at what a link points to, so equal inode numbers
        // before and after show that the link was not replaced.
        struct stat before;
        ASSERT_EQ(lstat(path.c_str(), &before), 0);
        WaveHeader header;
        WaveFile file;
        EXPECT_FALSE(createWave(path.c_str(), header, file));
        ASSERT_NE(file.notRegular, nullptr);
        EXPECT_STREQ(file.notRegular, c.kind);
        EXPECT_FALSE(file.busy);
        EXPECT_EQ(file.fd, -1);
        struct stat after;
        ASSERT_EQ(lstat(path.c_str(), &after), 0);
        EXPECT_EQ(after.st_ino, before.st_ino);
        if (reader >= 0) {
            char byte;
            // 0 means end of file: the FIFO is empty and no writer holds it open. A descriptor
            // left open by createWave would give -1 with EAGAIN instead.
            EXPECT_EQ(read(reader, &byte, 1), 0) << "something was written into the FIFO";
            close(reader);
            reader = -1;
        }
        // rmdir succeeds only for the real directory. For a link to a directory it fails, and
        // unlink then removes the link and not its target.
        if (rmdir(path.c_str()) != 0)
            unlink(path.c_str());
    }
}

// Both writers live in one process, which works because flock locks belong to the open file and
// not to the process. The refusal must come before any truncation, or the first block would be
// lost.
TEST_F(WaveWriterTest, ASecondWriterIsRefusedAndTheFirstRecordingGoesOnUnharmed)
{
    WaveHeader header;
    WaveFile first;
    ASSERT_TRUE(createWave(path.c_str(), header, first));
    Bytes samples = block(0);
    ASSERT_TRUE(appendWaveBlock(first, samples.data(), BLOCK_BYTES, 0));

    WaveHeader otherHeader;
    WaveFile second;
    EXPECT_FALSE(createWave(path.c_str(), otherHeader, second));
    EXPECT_TRUE(second.busy);
    EXPECT_EQ(second.notRegular, nullptr);
    EXPECT_EQ(second.fd, -1);

    Bytes more = block(1);
    ASSERT_TRUE(appendWaveBlock(first, more.data(), BLOCK_BYTES, BLOCK_BYTES));
    ASSERT_TRUE(finishWave(first, 2 * BLOCK_BYTES));
    samples.insert(samples.end(), more.begin(), more.end());
    Bytes expected = expectedHeader(2 * BLOCK_BYTES);
    expected.insert(expected.end(), samples.begin(), samples.end());
    EXPECT_EQ(readFile(path), expected);

    // Finished, the file is free for the next recording.
    WaveFile next;
    ASSERT_TRUE(createWave(path.c_str(), otherHeader, next));
    EXPECT_TRUE(finishWave(next, 0));
}

// Each round lets one later step of creation fail on a file of 100000 bytes. Up to and including a
// failed truncation the old content must survive whole; after it there is nothing left to keep.
TEST_F(WaveWriterTest, NothingIsTruncatedUntilTheFileIsCheckedAndLocked)
{
    struct Case {
        const char* name;
        void (*breakIo)();
        int reason;
        bool kept;
    } cases[] = {
        {"looking at the file", [] { waveIo.fstat = failingFstat; }, EIO, true},
        {"clearing O_NONBLOCK", [] { waveIo.setFlags = failingSetFlags; }, EBADF, true},
        {"locking it", [] { waveIo.flock = lockUnsupported; }, ENOLCK, true},
        {"truncating it", [] { waveIo.ftruncate = failingTruncate; }, EPERM, true},
        // Truncated, a file whose header cannot be written is no WAV at all: not left behind.
        {"writing the header", [] { waveIo.write = failingWrite; }, ENOSPC, false},
    };
    const std::string earlier(100000, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path, std::ios::binary) << earlier;
        c.breakIo();
        WaveHeader header;
        WaveFile file;
        // Cleared so that a reason left over from an earlier call cannot pass for the one
        // expected.
        errno = 0;
        EXPECT_FALSE(createWave(path.c_str(), header, file));
        EXPECT_EQ(errno, c.reason);
        EXPECT_FALSE(file.busy);
        EXPECT_EQ(file.fd, -1);
        // Restored before the checks, so the next round starts with working calls.
        waveIo = systemWaveIo();
        if (c.kept)
            EXPECT_EQ(readFile(path), Bytes(earlier.begin(), earlier.end()));
        else
            EXPECT_NE(access(path.c_str(), F_OK), 0);
        unlink(path.c_str());
    }
}

// The answer must concern the open file and not its path: after the rename nothing is found under
// the old path, yet the recording is not lost.
TEST_F(WaveWriterTest, AFileRemovedWhileOpenIsToldApart)
{
    struct Case {
        const char* name;
        std::function<void()> remove;
        bool unlinked;
    } cases[] = {
        {"still there", [] {}, false},
        {"removed", [&] { unlink(path.c_str()); }, true},
        {"its folder removed", [&] {
             unlink(path.c_str());
             rmdir(folder.c_str());
         }, true},
        // Renamed is not lost: the recording is still on disk under the new name.
        {"renamed", [&] { rename(path.c_str(), (folder + "/kept.wav").c_str()); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Makes the folder again after the round that removed it; in the other rounds it exists
        // and the call fails harmlessly.
        mkdir(folder.c_str(), 0700);
        WaveHeader header;
        WaveFile file;
        ASSERT_TRUE(createWave(path.c_str(), header, file));
        c.remove();
        EXPECT_EQ(waveUnlinked(file), c.unlinked);
        // Finishing succeeds even for a removed file, since its open descriptor stays usable until
        // it is closed.
        EXPECT_TRUE(finishWave(file, 0));
        unlink((folder + "/kept.wav").c_str());
        unlink(path.c_str());
    }
}

TEST(WaveLimit, TheLastBlockIsTheOneThatStillFitsThirtyTwoBits)
{
    const uint64_t largestRiff = 0xFFFFFFFFull;
    // The largest count before a block that still fits: 4294962847 + 4410 + 38 is exactly
    // 4294967295. One more would wrap a 32-bit sum to 0, and a count of 0xFFFFFFFF would wrap to
    // 4447, which looks as if it fitted. At 0xFFFFFFFF - 4410 the data size alone would fit, but
    // not the RIFF size with its extra 38.
    const uint32_t lastFitting = static_cast<uint32_t>(largestRiff - 38 - 4410);
    struct Case {
        uint32_t dataBytes;
        bool fits;
    } cases[] = {
        {0, true},
        {4410u * 100000u, true},
        {lastFitting, true},
        {lastFitting + 1, false},
        {0xFFFFFFFFu - 4410u, false},
        {0xFFFFFFFFu, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dataBytes);
        EXPECT_EQ(waveHasRoomFor(c.dataBytes, BLOCK_BYTES), c.fits);
    }
}

} // namespace
