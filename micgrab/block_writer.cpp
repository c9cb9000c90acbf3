/*
 * Passes audio blocks from the recording loop to a disk thread through a ring of slots. The loop
 * takes a slot, fills it without the lock and queues it; the thread appends runs of queued slots
 * and then advances the written count, which frees them. This relies on one producer, since a slot
 * is not reserved until queued.
 */
#include "block_writer.h"

#include <algorithm>
#include <cerrno>

namespace {

void writeBlocks(BlockWriter* writer)
{
    std::unique_lock<std::mutex> lock(writer->lock);
    for (;;) {
        writer->changed.wait(lock, [writer] {
            return writer->closing || (writer->queued > writer->written && writer->error == 0);
        });
        // Closing alone does not end the thread: blocks still queued are written first, unless an
        // append has failed.
        if (writer->error != 0 || writer->queued == writer->written) {
            if (writer->closing)
                return;
            continue;
        }
        // A turn never wraps around the slots, so its blocks lie one after the other.
        const std::size_t first = writer->written % QUEUED_BLOCKS;
        // With 60 written and 70 queued, this turn takes slots 60 to 63 and the next takes 0 to 5.
        const std::size_t count = std::min<uint64_t>(
            {writer->queued - writer->written, QUEUED_BLOCKS - first, SYNCED_BLOCKS});
        const unsigned char* blocks = writer->blocks.data() + first * BLOCK_BYTES;
        const uint32_t dataBytesBefore = static_cast<uint32_t>(writer->written * BLOCK_BYTES);
        lock.unlock();
        uint32_t dataBytes = 0;
        const bool appended =
            appendWaveBlocks(*writer->file, blocks, static_cast<uint32_t>(count), BLOCK_BYTES,
                             dataBytesBefore, dataBytes);
        // Saved before locking, which could change errno.
        const int reason = errno;
        lock.lock();
        // The append reports the total so far, so this replaces the count.
        writer->written = dataBytes / BLOCK_BYTES;
        if (!appended)
            writer->error = reason;
        writer->changed.notify_all();
    }
}

} // namespace

void startBlockWriter(BlockWriter& writer, WaveFile& file)
{
    writer.file = &file;
    writer.blocks.assign(QUEUED_BLOCKS * BLOCK_BYTES, 0);
    // The thread keeps this pointer, so writer must stay in place until stopBlockWriter has joined
    // it.
    writer.thread = std::thread(writeBlocks, &writer);
}

unsigned char* nextBlockSlot(BlockWriter& writer)
{
    std::lock_guard<std::mutex> lock(writer.lock);
    if (writer.queued - writer.written >= QUEUED_BLOCKS)
        return nullptr;
    return writer.blocks.data() + (writer.queued % QUEUED_BLOCKS) * BLOCK_BYTES;
}

void queueBlock(BlockWriter& writer)
{
    {
        std::lock_guard<std::mutex> lock(writer.lock);
        ++writer.queued;
    }
    writer.changed.notify_all();
}

int blockWriterError(BlockWriter& writer)
{
    std::lock_guard<std::mutex> lock(writer.lock);
    return writer.error;
}

void drainBlockWriter(BlockWriter& writer, std::chrono::milliseconds timeout)
{
    std::unique_lock<std::mutex> lock(writer.lock);
    // Returns alike on success, failure and timeout.
    writer.changed.wait_for(lock, timeout, [&writer] {
        return writer.error != 0 || writer.written == writer.queued;
    });
}

uint32_t stopBlockWriter(BlockWriter& writer)
{
    {
        std::lock_guard<std::mutex> lock(writer.lock);
        writer.closing = true;
    }
    writer.changed.notify_all();
    if (writer.thread.joinable())
        writer.thread.join();
    // Needs no lock once the thread has been joined.
    return static_cast<uint32_t>(writer.written * BLOCK_BYTES);
}
