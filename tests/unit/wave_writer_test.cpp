#include "wave_writer.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// The header written out by hand, so that a wrong constant in the writer cannot hide here.
Bytes headerWithSizes(uint32_t riff, uint32_t dataBytes)
{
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

Bytes expectedHeader(uint32_t dataBytes) { return headerWithSizes(dataBytes + 38, dataBytes); }

Bytes block(int seed)
{
    Bytes bytes(BLOCK_BYTES);
    for (std::size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<unsigned char>(seed * 31 + i);
    return bytes;
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class WaveWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/wave_writer_test.XXXXXX";
        folder = mkdtemp(pattern);
        path = folder + "/Capture.wav";
        waveIo = systemWaveIo();
    }
    void TearDown() override
    {
        waveIo = systemWaveIo();
        unlink(path.c_str());
        rmdir(folder.c_str());
    }

    // Writes n blocks and finishes; returns the block contents in order.
    Bytes record(int blocks)
    {
        WaveHeader header;
        WaveFile file;
        EXPECT_TRUE(createWave(path.c_str(), header, file));
        Bytes samples;
        uint32_t dataBytes = 0;
        for (int i = 0; i < blocks; ++i) {
            Bytes next = block(i);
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

TEST_F(WaveWriterTest, CreationWritesThePlaceholderHeaderAndTheFieldsTheLoopReads)
{
    WaveHeader header;
    WaveFile file;
    ASSERT_TRUE(createWave(path.c_str(), header, file));
    EXPECT_EQ(readFile(path), headerWithSizes(0, 0));
    EXPECT_EQ(header.nBlockAlign, 2);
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
    std::ofstream(path, std::ios::binary) << std::string(100000, 'x');
    record(1);
    EXPECT_EQ(readFile(path).size(), 4456u);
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
        c.breakIo();
        errno = 0;
        EXPECT_FALSE(finishWave(file, 0));
        EXPECT_EQ(errno, c.reason);
        EXPECT_EQ(file.fd, -1);
        waveIo = systemWaveIo();
    }
}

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

TEST(WaveLimit, TheLastBlockIsTheOneThatStillFitsThirtyTwoBits)
{
    const uint64_t largestRiff = 0xFFFFFFFFull;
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
