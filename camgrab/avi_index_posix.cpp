/*
 * Reads the RIFF structure of an open AVI with pread, so the descriptor's own offset stays put.
 * The checks narrow step by step: whether the file can be read, whether it is an AVI, whether its
 * declared size fits the real one. A walk over the chunks then looks for idx1, whose size gives
 * the count.
 */
#include "avi_index.h"

#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr long NO_INDEX = -1;
constexpr long CANNOT_TELL = CANNOT_TELL_INDEX;
constexpr long long INDEX_ENTRY_BYTES = 16;

std::uint32_t littleEndian32(const unsigned char* bytes)
{
    // Only the top byte needs the cast: 128 or more shifted by 24 would not fit in an int.
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

bool readAt(int fd, long long offset, unsigned char* out, std::size_t length)
{
    std::size_t done = 0;
    while (done < length) {
        ssize_t got = pread(fd, out + done, length - done, offset + done);
        if (got <= 0)
            return false;
        done += got;
    }
    return true;
}

} // namespace

long aviIndexEntries(int fd)
{
    struct stat status {};
    const int flags = fcntl(fd, F_GETFL);
    if (fstat(fd, &status) != 0 || flags == -1 || (flags & O_ACCMODE) == O_WRONLY)
        return CANNOT_TELL;
    unsigned char header[12];
    if (!readAt(fd, 0, header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0 ||
        std::memcmp(header + 8, "AVI ", 4) != 0)
        return NO_INDEX;
    // The first part ends where its RIFF size says; a file that goes on past it is OpenDML.
    const long long partEnd = 8 + static_cast<long long>(littleEndian32(header + 4));
    if (partEnd > status.st_size)
        return NO_INDEX; // cut short
    // One byte beyond the part is let through, as room for the pad byte after an odd size.
    if (partEnd + 1 < status.st_size) {
        // Either OpenDML's next part, or a size the writer never came back to patch in.
        unsigned char next[12];
        const long long nextAt = partEnd + (partEnd & 1);
        if (readAt(fd, nextAt, next, sizeof next) && std::memcmp(next, "RIFF", 4) == 0 &&
            std::memcmp(next + 8, "AVIX", 4) == 0)
            return CANNOT_TELL;
        return NO_INDEX;
    }
    long long offset = 12;
    unsigned char chunk[8];
    while (offset + 8 <= partEnd && readAt(fd, offset, chunk, sizeof chunk)) {
        const long long size = littleEndian32(chunk + 4);
        // An idx1 of 1600 bytes gives 100 entries; one that runs past the part's end counts as no
        // index.
        if (std::memcmp(chunk, "idx1", 4) == 0)
            return offset + 8 + size <= partEnd ? static_cast<long>(size / INDEX_ENTRY_BYTES)
                                                : NO_INDEX;
        // Chunks are padded to even length: size 5 at offset 12 leads to 12 + 8 + 5 + 1 = 26.
        offset += 8 + size + (size & 1);
    }
    return NO_INDEX;
}
