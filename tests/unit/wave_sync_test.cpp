// The order in which the writer's calls reach the file: the sound synced before the sizes that
// count it, and what a failed sync leaves.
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

// Names of the file calls in the order they were made, failed ones included. The traced functions
// below append to it, and a test clears it to look at one step alone.
std::vector<std::string> calls;
int syncFailure = 0;       // errno the next syncs fail with, 0 for none
int writesBeforeFull = -1; // writes that succeed before the disk is full, -1 for no limit

// A limit of 1 lets one write through and drops to 0, after which each write fails with ENOSPC. At
// -1 neither branch applies and writes are unlimited. pwrite is not limited, so sizes can still be
// updated on a full disk.
ssize_t tracedWrite(int fd, const void* bytes, size_t count)
{
    calls.push_back("write");
    if (writesBeforeFull == 0) {
        errno = ENOSPC;
        return -1;
    }
    if (writesBeforeFull > 0)
        --writesBeforeFull;
    return ::write(fd, bytes, count);
}
ssize_t tracedPwrite(int fd, const void* bytes, size_t count, off_t offset)
{
    calls.push_back("pwrite");
    return ::pwrite(fd, bytes, count, offset);
}
int tracedFtruncate(int fd, off_t length)
{
    calls.push_back("ftruncate");
    return ::ftruncate(fd, length);
}
int tracedFdatasync(int fd)
{
    calls.push_back("fdatasync");
    // The failure stays in force until syncFailure is changed, so it also meets the sync in
    // finishWave. The real call is skipped.
    if (syncFailure != 0) {
        errno = syncFailure;
        return -1;
    }
    return ::fdatasync(fd);
}
int tracedClose(int fd)
{
    calls.push_back("close");
    return ::close(fd);
}

Bytes readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uint32_t little32(const Bytes& bytes, std::size_t at)
{
    // The top byte is widened first because shifting it by 24 as an int could reach the sign bit.
    return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24;
}

class WaveSyncTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char pattern[] = "/tmp/wave_sync_test.XXXXXX";
        folder = mkdtemp(pattern);
        path = folder + "/Capture.wav";
        // The header is written through the real calls and the traced ones go in afterwards, so
        // creating the file neither appears in calls nor meets a simulated failure.
        waveIo = systemWaveIo();
        ASSERT_TRUE(createWave(path.c_str(), header, file));
        // Each block is filled with its own value, 1, 2 or 3, so a lost or misplaced block shows
        // in the comparison.
        for (int i = 0; i < 3; ++i)
            blocks.insert(blocks.end(), BLOCK_BYTES, static_cast<unsigned char>(i + 1));
        calls.clear();
        syncFailure = 0;
        writesBeforeFull = -1;
        waveIo.write = tracedWrite;
        waveIo.pwrite = tracedPwrite;
        waveIo.ftruncate = tracedFtruncate;
        waveIo.fdatasync = tracedFdatasync;
        waveIo.close = tracedClose;
    }
    void TearDown() override
    {
        // waveIo is shared by the whole program, so the real calls go back before the next test.
        waveIo = systemWaveIo();
        if (file.fd >= 0)
            ::close(file.fd);
        unlink(path.c_str());
        rmdir(folder.c_str());
    }

    // The file holds the header and exactly the first n blocks, and its sizes count them.
    void expectBlocksCounted(uint32_t n)
    {
        const Bytes bytes = readFile(path);
        // The exact size matters: bytes of blocks that were written but not counted must be gone
        // from the file after a failure.
        ASSERT_EQ(bytes.size(), WAVE_HEADER_BYTES + n * BLOCK_BYTES);
        EXPECT_EQ(little32(bytes, 42), n * BLOCK_BYTES);
        // The RIFF size leaves out its own first 8 bytes. The data size at offset 42 ends the
        // header at 46, so the fixed part is 46 - 8 = 38.
        EXPECT_EQ(little32(bytes, 4), 38 + n * BLOCK_BYTES);
        EXPECT_TRUE(std::equal(bytes.begin() + WAVE_HEADER_BYTES, bytes.end(), blocks.begin()));
    }

    std::string folder;
    std::string path;
    WaveHeader header;
    WaveFile file;
    Bytes blocks;
};

TEST_F(WaveSyncTest, TheBlocksReachTheDiskBeforeTheSizesThatCountThemAndTheFileAtTheEnd)
{
    uint32_t dataBytes = 0;
    ASSERT_TRUE(appendWaveBlocks(file, blocks.data(), 3, BLOCK_BYTES, 0, dataBytes));
    EXPECT_EQ(dataBytes, 3 * BLOCK_BYTES);
    // One sync serves all three blocks and comes before both size updates. Were the sizes written
    // first, a crash in between could leave them counting sound that never reached the disk.
    EXPECT_EQ(calls, (std::vector<std::string>{"write", "write", "write", "fdatasync", "pwrite",
                                               "pwrite"}));
    calls.clear();
    ASSERT_TRUE(finishWave(file, dataBytes));
    // Here the sync follows the sizes, so that they too are on the disk before the file is closed.
    EXPECT_EQ(calls, (std::vector<std::string>{"pwrite", "pwrite", "fdatasync", "close"}));
    expectBlocksCounted(3);
}

TEST_F(WaveSyncTest, WhatAFailedSyncOrAFullDiskLeaves)
{
    struct Case {
        const char* name;
        int syncFailure;
        int writesBeforeFull;
        bool appended;
        int reason;
        uint32_t counted; // blocks of the three the sizes count afterwards
    } cases[] = {
        {"the disk cannot store what was written", EIO, -1, false, EIO, 1},
        {"a network folder out of space only at the sync", ENOSPC, -1, false, ENOSPC, 1},
        {"a file system that cannot sync records on", EINVAL, -1, true, 0, 4},
        {"nor can a FUSE one without fsync", ENOSYS, -1, true, 0, 4},
        {"full at the second block: the first is kept", 0, 1, false, ENOSPC, 2},
        {"full at the first block: nothing new", 0, 0, false, ENOSPC, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The framework has already run SetUp once, so each case first releases that file and then
        // starts on a new one with the failures switched off.
        TearDown();
        SetUp();
        // One block already on the disk and counted, then three in one turn.
        uint32_t dataBytes = 0;
        ASSERT_TRUE(appendWaveBlock(file, blocks.data(), BLOCK_BYTES, 0));
        blocks.insert(blocks.begin(), blocks.begin(), blocks.begin() + BLOCK_BYTES);
        syncFailure = c.syncFailure;
        writesBeforeFull = c.writesBeforeFull;
        // Cleared so that a reason left by an earlier call cannot pass for the one expected here.
        errno = 0;
        EXPECT_EQ(appendWaveBlocks(file, blocks.data() + BLOCK_BYTES, 3, BLOCK_BYTES, BLOCK_BYTES,
                                   dataBytes),
                  c.appended);
        if (!c.appended) {
            EXPECT_EQ(errno, c.reason);
        }
        // The count includes the block stored beforehand: full success gives 1 + 3 = 4, and a disk
        // full at the second write gives 1 + 1 = 2. A failed sync returns to 1, since none of the
        // three new blocks is known to be stored.
        EXPECT_EQ(dataBytes, c.counted * BLOCK_BYTES);
        expectBlocksCounted(c.counted);
        // The end of a run whose disk failed says so too.
        const bool finished = finishWave(file, dataBytes);
        // Finishing fails only where the sync itself reports a real error. After a full disk it
        // succeeds, as it writes no new blocks, and EINVAL or ENOSYS from a file system without
        // sync is tolerated here as well.
        EXPECT_EQ(finished, c.syncFailure == 0 || c.appended);
        expectBlocksCounted(c.counted);
    }
}

} // namespace
