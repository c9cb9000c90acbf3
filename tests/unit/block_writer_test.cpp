/*
 * Checks that blocks handed to a BlockWriter end up on disk exactly as if they had been written
 * one after the other. The fixture puts holdableWrite in place of waveIo's write, so a test can
 * make the disk hang or fail. Each test creates a wave file, starts the writer, queues numbered
 * blocks, stops the writer and only then finishes the file with the byte count. The result is
 * compared with a file made by direct calls.
 */
#include "block_writer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A disk that can be held: every write waits while held is set.
std::atomic<bool> held{false};
// Negative means no failure. With 2, two writes pass and bring it to 0, the third fails with EIO
// and leaves -1, and later writes would succeed again. A writer that carried on after the error
// would therefore leave extra blocks in the file.
std::atomic<int> writesBeforeFailing{-1};
ssize_t holdableWrite(int fd, const void* bytes, size_t count)
{
    while (held)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (writesBeforeFailing >= 0 && writesBeforeFailing-- == 0) {
        errno = EIO;
        return -1;
    }
    return ::write(fd, bytes, count);
}

class BlockWriterTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/block_writer_test.XXXXXX";
        folder = mkdtemp(pattern);
        path = folder + "/Capture.wav";
        waveIo = systemWaveIo();
        // Replaced after the system's functions are filled in, so the other operations stay real.
        waveIo.write = holdableWrite;
        held = false;
        writesBeforeFailing = -1;
    }
    void TearDown() override
    {
        // waveIo outlives the fixture, so the real functions are put back for whatever test runs
        // next.
        held = false;
        waveIo = systemWaveIo();
        unlink(path.c_str());
        rmdir(folder.c_str());
    }

    // Queues blocks numbered from first; returns how many found a slot.
    int queue(BlockWriter& writer, int first, int count)
    {
        int queued = 0;
        for (int i = first; i < first + count; ++i) {
            // A null slot means all are taken, and ends the loop early. Otherwise the slot is
            // filled first and handed over by queueBlock.
            unsigned char* slot = nextBlockSlot(writer);
            if (slot == nullptr)
                break;
            // The pattern depends on the block number, so a lost, repeated or swapped block shows:
            // block 3 starts with 21, block 4 with 28. writtenInTheLoop must use the same formula.
            for (std::size_t b = 0; b < BLOCK_BYTES; ++b)
                slot[b] = static_cast<unsigned char>(i * 7 + b);
            queueBlock(writer);
            ++queued;
        }
        return queued;
    }

    // What writing blocks 0..n-1 one after the other in the loop leaves on disk.
    Bytes writtenInTheLoop(int blocks)
    {
        std::string other = folder + "/direct.wav";
        WaveHeader header;
        WaveFile file;
        EXPECT_TRUE(createWave(other.c_str(), header, file));
        for (int i = 0; i < blocks; ++i) {
            Bytes block(BLOCK_BYTES);
            for (std::size_t b = 0; b < BLOCK_BYTES; ++b)
                block[b] = static_cast<unsigned char>(i * 7 + b);
            EXPECT_TRUE(appendWaveBlock(file, block.data(), BLOCK_BYTES, i * BLOCK_BYTES));
        }
        EXPECT_TRUE(finishWave(file, blocks * BLOCK_BYTES));
        Bytes bytes = readFile(other);
        unlink(other.c_str());
        return bytes;
    }

    std::string folder;
    std::string path;
};

TEST_F(BlockWriterTest, ADiskHeldUpFillsTheSlotsAndThenTheFileIsAsIfWrittenInTheLoop)
{
    WaveHeader header;
    WaveFile file;
    ASSERT_TRUE(createWave(path.c_str(), header, file));
    BlockWriter writer;
    startBlockWriter(writer, file);
    EXPECT_EQ(queue(writer, 0, 3), 3);
    // Empties the slots of the first three blocks, so that the count taken under the held disk
    // starts from none.
    drainBlockWriter(writer, std::chrono::seconds(10));

    held = true;
    // One block may already be taken out for the held write; all the others wait in slots.
    const int waiting = queue(writer, 3, 2 * static_cast<int>(QUEUED_BLOCKS));
    EXPECT_GE(waiting, static_cast<int>(QUEUED_BLOCKS));
    EXPECT_LE(waiting, static_cast<int>(QUEUED_BLOCKS) + 1);
    EXPECT_EQ(nextBlockSlot(writer), nullptr);
    // Released before stopping: the byte count expected below includes the queued blocks, and none
    // of them can be written while the disk is held.
    held = false;

    const int blocks = 3 + waiting;
    EXPECT_EQ(stopBlockWriter(writer), blocks * BLOCK_BYTES);
    EXPECT_EQ(blockWriterError(writer), 0);
    ASSERT_TRUE(finishWave(file, blocks * BLOCK_BYTES));
    EXPECT_EQ(readFile(path), writtenInTheLoop(blocks));
}

TEST_F(BlockWriterTest, AFailedWriteStopsTheWritingAndKeepsTheBlocksBeforeIt)
{
    WaveHeader header;
    WaveFile file;
    ASSERT_TRUE(createWave(path.c_str(), header, file));
    BlockWriter writer;
    startBlockWriter(writer, file);
    // Set after createWave, so that no write made there can use up the count.
    writesBeforeFailing = 2;
    EXPECT_EQ(queue(writer, 0, 5), 5);
    // The count covers the two blocks written before the error, not the five queued. finishWave
    // gets this number, so the file must equal a finished one of two blocks.
    const uint32_t dataBytes = stopBlockWriter(writer);
    EXPECT_EQ(dataBytes, 2 * BLOCK_BYTES);
    EXPECT_EQ(blockWriterError(writer), EIO);
    ASSERT_TRUE(finishWave(file, dataBytes));
    EXPECT_EQ(readFile(path), writtenInTheLoop(2));
}

} // namespace
