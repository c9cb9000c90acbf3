#include "wave_writer.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

int openFile(const char* path, int flags, mode_t mode) { return ::open(path, flags, mode); }
int setFileFlags(int fd, int flags) { return ::fcntl(fd, F_SETFL, flags); }

void putTag(unsigned char* at, const char (&tag)[4]) { std::memcpy(at, tag, 4); }

void putLittle16(unsigned char* at, uint16_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
}

void putLittle32(unsigned char* at, uint32_t value)
{
    at[0] = static_cast<unsigned char>(value);
    at[1] = static_cast<unsigned char>(value >> 8);
    at[2] = static_cast<unsigned char>(value >> 16);
    at[3] = static_cast<unsigned char>(value >> 24);
}

constexpr off_t RIFF_SIZE_OFFSET = 4;
constexpr off_t DATA_SIZE_OFFSET = 42;

constexpr off_t AT_END = -1;

// write() may store fewer bytes than asked (a disk filling up does exactly that); only a whole
// count is success.
bool writeAll(int fd, const unsigned char* bytes, size_t count, off_t offset)
{
    while (count > 0) {
        ssize_t written = offset == AT_END ? waveIo.write(fd, bytes, count)
                                           : waveIo.pwrite(fd, bytes, count, offset);
        if (written < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        if (written == 0) {
            errno = ENOSPC;
            return false;
        }
        bytes += written;
        count -= static_cast<size_t>(written);
        if (offset != AT_END)
            offset += written;
    }
    return true;
}

bool patchSizes(int fd, uint32_t dataBytes)
{
    unsigned char field[4];
    putLittle32(field, static_cast<uint32_t>(riffSizeFor(dataBytes)));
    if (!writeAll(fd, field, sizeof field, RIFF_SIZE_OFFSET))
        return false;
    putLittle32(field, dataBytes);
    return writeAll(fd, field, sizeof field, DATA_SIZE_OFFSET);
}

// A file system that cannot sync (EINVAL, EROFS: a special file; ENOSYS: some FUSE file systems)
// gets the file unsynced: recording on is all that can be done there.
bool syncData(int fd)
{
    for (;;) {
        if (waveIo.fdatasync(fd) == 0)
            return true;
        if (errno == EINTR)
            continue;
        return errno == EINVAL || errno == EROFS || errno == ENOSYS;
    }
}

} // namespace

WaveIo systemWaveIo()
{
    return WaveIo{openFile, ::fstat, setFileFlags, ::flock, ::write, ::pwrite, ::ftruncate, ::close,
                  ::unlink, ::fdatasync};
}

WaveIo waveIo = systemWaveIo();

WaveHeader makeWaveHeader(const SampleFormat& format)
{
    const uint16_t blockAlign = static_cast<uint16_t>(format.channels * (format.bitsPerSample / 8));
    return WaveHeader{
        {'R', 'I', 'F', 'F'}, static_cast<uint32_t>(riffSizeFor(0)),
        {'W', 'A', 'V', 'E'},
        {'f', 'm', 't', ' '}, 18,
        1, format.channels, format.framesPerSecond, format.framesPerSecond * blockAlign,
        blockAlign, format.bitsPerSample, 0,
        {'d', 'a', 't', 'a'}, 0,
    };
}

void encodeWaveHeader(const WaveHeader& header, unsigned char (&bytes)[WAVE_HEADER_BYTES])
{
    putTag(bytes + 0, header.riffTag);
    putLittle32(bytes + 4, header.riffSize);
    putTag(bytes + 8, header.waveTag);
    putTag(bytes + 12, header.fmtTag);
    putLittle32(bytes + 16, header.fmtSize);
    putLittle16(bytes + 20, header.wFormatTag);
    putLittle16(bytes + 22, header.nChannels);
    putLittle32(bytes + 24, header.nSamplesPerSec);
    putLittle32(bytes + 28, header.nAvgBytesPerSec);
    putLittle16(bytes + 32, header.nBlockAlign);
    putLittle16(bytes + 34, header.wBitsPerSample);
    putLittle16(bytes + 36, header.cbSize);
    putTag(bytes + 38, header.dataTag);
    putLittle32(bytes + 42, header.dataSize);
}

bool waveHasRoomFor(uint32_t dataBytes, uint32_t blockBytes)
{
    return riffSizeFor(uint64_t{dataBytes} + blockBytes) <= WAVE_RIFF_SIZE_LIMIT;
}

const char* nonRegularKind(mode_t mode)
{
    switch (mode & S_IFMT) {
    case S_IFREG: return nullptr;
    case S_IFDIR: return "a directory";
    case S_IFIFO: return "a FIFO (named pipe)";
    case S_IFCHR: return "a character device";
    case S_IFBLK: return "a block device";
    case S_IFSOCK: return "a socket";
    default: return "not a file";
    }
}

namespace {

// O_NONBLOCK: a FIFO or a device must not hold the program in open() before it has been looked
// at. No O_TRUNC: a file another micgrab is recording into must survive being opened.
constexpr int OPEN_FLAGS = O_WRONLY | O_NONBLOCK | O_CLOEXEC;

// Opens path without truncating it; created tells whether this call made the file.
int openUntruncated(const char* path, bool& created)
{
    created = false;
    int fd = waveIo.open(path, OPEN_FLAGS | O_CREAT | O_EXCL, 0666);
    if (fd >= 0) {
        created = true;
        return fd;
    }
    if (errno != EEXIST)
        return -1;
    fd = waveIo.open(path, OPEN_FLAGS, 0);
    // A dangling symbolic link: create what it points to. Not counted as created, since the name
    // itself (the link) was there before.
    if (fd < 0 && errno == ENOENT)
        fd = waveIo.open(path, OPEN_FLAGS | O_CREAT, 0666);
    return fd;
}

// Why opening path failed when the kernel's reason would mislead: a FIFO with no reader answers
// ENXIO ("No such device or address"), as does a socket.
void explainOpenFailure(const char* path, WaveFile& file)
{
    struct stat status;
    if (errno == ENXIO && ::stat(path, &status) == 0)
        file.notRegular = nonRegularKind(status.st_mode);
    else if (errno == EISDIR)
        file.notRegular = nonRegularKind(S_IFDIR);
}

// Closes the file, removing it when this run made it, and fails with reason.
bool giveUp(const char* path, WaveFile& file, int reason)
{
    waveIo.close(file.fd);
    if (file.created)
        waveIo.unlink(path);
    file.fd = -1;
    errno = reason;
    return false;
}

} // namespace

bool createWave(const char* path, WaveHeader& header, WaveFile& file)
{
    file = WaveFile{};
    file.fd = openUntruncated(path, file.created);
    if (file.fd < 0) {
        explainOpenFailure(path, file);
        return false;
    }
    struct stat status;
    if (waveIo.fstat(file.fd, &status) != 0)
        return giveUp(path, file, errno);
    file.notRegular = nonRegularKind(status.st_mode);
    if (file.notRegular != nullptr)
        return giveUp(path, file, EINVAL);
    if (waveIo.setFlags(file.fd, O_WRONLY) != 0)
        return giveUp(path, file, errno);
    // One recording per file: the lock lasts as long as the descriptor, so until finishWave.
    if (waveIo.flock(file.fd, LOCK_EX | LOCK_NB) != 0) {
        file.busy = errno == EWOULDBLOCK;
        return giveUp(path, file, errno);
    }
    if (waveIo.ftruncate(file.fd, 0) != 0)
        return giveUp(path, file, errno);
    header = makeWaveHeader(SAMPLE_FORMAT);
    unsigned char bytes[WAVE_HEADER_BYTES];
    encodeWaveHeader(header, bytes);
    if (writeAll(file.fd, bytes, sizeof bytes, AT_END))
        return true;
    // A header that does not fit is no WAV file at all: leave nothing behind.
    file.created = true;
    return giveUp(path, file, errno);
}

bool waveUnlinked(const WaveFile& file)
{
    struct stat status;
    return waveIo.fstat(file.fd, &status) == 0 && status.st_nlink == 0;
}

bool appendWaveBlocks(WaveFile& file, const unsigned char* blocks, uint32_t count,
                      uint32_t blockBytes, uint32_t dataBytesBefore, uint32_t& dataBytes)
{
    dataBytes = dataBytesBefore;
    uint32_t whole = 0;
    while (whole < count &&
           writeAll(file.fd, blocks + std::size_t{whole} * blockBytes, blockBytes, AT_END))
        ++whole;
    const int writeError = whole < count ? errno : 0;
    const uint32_t written = dataBytesBefore + whole * blockBytes;
    // The sizes on disk still say dataBytesBefore; cutting the partial block keeps the file exact.
    if (writeError != 0)
        waveIo.ftruncate(file.fd, static_cast<off_t>(WAVE_HEADER_BYTES + written));
    if (whole > 0) {
        // The sound first, then the sizes that count it: the kernel puts dirty pages on the disk
        // in an order of its own, and the header's page must never get there ahead of the sound.
        if (!syncData(file.fd) || !patchSizes(file.fd, written)) {
            const int reason = errno;
            // Should the cut fail the header still claims only bytes that are there.
            waveIo.ftruncate(file.fd, static_cast<off_t>(WAVE_HEADER_BYTES + dataBytesBefore));
            patchSizes(file.fd, dataBytesBefore);
            errno = reason;
            return false;
        }
        dataBytes = written;
    }
    errno = writeError;
    return writeError == 0;
}

bool appendWaveBlock(WaveFile& file, const unsigned char* block, uint32_t blockBytes,
                     uint32_t dataBytesBefore)
{
    uint32_t dataBytes = 0;
    return appendWaveBlocks(file, block, 1, blockBytes, dataBytesBefore, dataBytes);
}

bool finishWave(WaveFile& file, uint32_t dataBytes)
{
    bool patched = patchSizes(file.fd, dataBytes) && syncData(file.fd);
    int reason = errno;
    // close() reports what a delayed write-back could not store, so it counts as much as the writes.
    bool closed = waveIo.close(file.fd) == 0;
    if (patched && !closed)
        reason = errno;
    file.fd = -1;
    errno = reason;
    return patched && closed;
}
