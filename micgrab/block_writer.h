#pragma once

#include "wave_writer.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// Appends the blocks to Capture.wav on a thread of its own, so that a write held up by a slow
// disk (a USB stick, a network folder) does not keep the loop from emptying the device, whose
// buffer lasts only 0.2 s. The blocks are written in the order they were handed over, as
// appendWaveBlocks writes them, so the file is byte for byte what writing them in the loop makes.
// Each turn takes what is waiting, up to a second of it, and syncs it before the sizes count it:
// on a disk that keeps up that is every block, on a slow one the blocks that piled up meanwhile.

// Blocks that can wait for the disk: 6.4 s of sound, 276 KiB.
constexpr std::size_t QUEUED_BLOCKS = 64;

// The most blocks one turn writes before its sync, when the disk has fallen behind: what a kill
// during the sync leaves past the sizes, and what a power cut then takes besides the waiting ones.
constexpr std::size_t SYNCED_BLOCKS = 10;

struct BlockWriter {
    WaveFile* file = nullptr;
    std::vector<unsigned char> blocks; // QUEUED_BLOCKS slots of BLOCK_BYTES, used in turn
    uint64_t queued = 0;  // blocks handed over since the start
    uint64_t written = 0; // of them, those in the file, on the disk and counted by its sizes
    int error = 0;        // errno of the append that failed; nothing is written after it
    bool closing = false;
    std::mutex lock;
    std::condition_variable changed;
    std::thread thread;
};

// Starts the thread. Signals blocked in the caller stay blocked in it.
void startBlockWriter(BlockWriter& writer, WaveFile& file);

// Where the next block goes, or nullptr while every slot still waits for the disk.
unsigned char* nextBlockSlot(BlockWriter& writer);

// Hands over the block filled in at nextBlockSlot.
void queueBlock(BlockWriter& writer);

// The errno of a failed append, 0 while all is well.
int blockWriterError(BlockWriter& writer);

// Waits up to timeout for the blocks handed over to reach the file (or for writing to fail).
void drainBlockWriter(BlockWriter& writer, std::chrono::milliseconds timeout);

// Writes what is still waiting, ends the thread, and returns the bytes of samples in the file.
uint32_t stopBlockWriter(BlockWriter& writer);
