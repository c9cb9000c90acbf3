#pragma once

#include <cstddef>
#include <cstdint>
#include <sys/stat.h>
#include <sys/types.h>

// What the device is opened with and what the header declares.
struct SampleFormat {
    uint32_t framesPerSecond;
    uint16_t channels;
    uint16_t bitsPerSample;
};
constexpr SampleFormat SAMPLE_FORMAT{22050, 1, 16};

// Bytes moved from the device to the file at a time: 0.1 s of sound.
constexpr uint32_t BLOCK_BYTES = 4410;

constexpr std::size_t WAVE_HEADER_BYTES = 46;

struct WaveHeader {
    char riffTag[4];
    uint32_t riffSize;
    char waveTag[4];
    char fmtTag[4];
    uint32_t fmtSize;
    uint16_t wFormatTag;
    uint16_t nChannels;
    uint32_t nSamplesPerSec;
    uint32_t nAvgBytesPerSec;
    uint16_t nBlockAlign;
    uint16_t wBitsPerSample;
    uint16_t cbSize;
    char dataTag[4];
    uint32_t dataSize;
};

// The header as written at creation: an empty recording (RIFF size 38, data size 0), so the file
// is one that readers take from its first moment on.
WaveHeader makeWaveHeader(const SampleFormat& format);

void encodeWaveHeader(const WaveHeader& header, unsigned char (&bytes)[WAVE_HEADER_BYTES]);

// RIFF size for a data chunk of dataBytes: "WAVE", the fmt chunk (8 + 18) and the data chunk header.
constexpr uint64_t riffSizeFor(uint64_t dataBytes) { return dataBytes + 38; }

// The largest RIFF size a file may have: what 32 bits hold. Only a test build sets it lower, to
// reach the limit in a second rather than in 27 hours.
#ifndef WAVE_RIFF_SIZE_LIMIT
#define WAVE_RIFF_SIZE_LIMIT UINT32_MAX
#endif

// False once one more block would push the RIFF size past WAVE_RIFF_SIZE_LIMIT.
bool waveHasRoomFor(uint32_t dataBytes, uint32_t blockBytes);

// Every system call of the writer goes through here, so tests can make any of them fail.
struct WaveIo {
    int (*open)(const char* path, int flags, mode_t mode);
    int (*fstat)(int fd, struct stat* status);
    int (*setFlags)(int fd, int flags); // fcntl F_SETFL
    int (*flock)(int fd, int operation);
    ssize_t (*write)(int fd, const void* bytes, size_t count);
    ssize_t (*pwrite)(int fd, const void* bytes, size_t count, off_t offset);
    int (*ftruncate)(int fd, off_t length);
    int (*close)(int fd);
    int (*unlink)(const char* path);
    int (*fdatasync)(int fd);
};
extern WaveIo waveIo;
WaveIo systemWaveIo();

struct WaveFile {
    int fd = -1;
    // This run made the file (no file of that name was there before), so a run that ends before
    // recording may remove it again.
    bool created = false;
    // Why createWave refused the name, when it did for a reason of its own rather than errno's.
    // What is there instead of a regular file ("a FIFO (named pipe)", "a directory", ...).
    const char* notRegular = nullptr;
    // Another process holds the file's lock: it is recording into it right now.
    bool busy = false;
};

// What a file of this type is called in a message, or nullptr for a regular file.
const char* nonRegularKind(mode_t mode);

// Each operation returns false with errno set when the file could not be brought to the state it
// promises. The file on disk is always a valid WAV whose sizes claim only bytes that are there.

// Opens path for writing and writes the placeholder header, replacing an existing file. Nothing
// is truncated or blocked on before the name is known to be a regular file that no other process
// is recording into: anything else is refused (notRegular or busy set). The file stays locked
// (flock) until finishWave closes it. On failure no file is left behind if none could be opened.
bool createWave(const char* path, WaveHeader& header, WaveFile& file);

// Appends count blocks of blockBytes after dataBytesBefore bytes of samples, each with a write of
// its own, puts them on the disk (fdatasync) and only then patches both sizes to count them: a run
// that is killed leaves a playable file, and so does a power cut, since the sizes on the disk never
// count sound the disk may not have. dataBytes: the samples the sizes count afterwards. When a
// write fails, the whole blocks before it are kept and the rest cut off; when the sync fails, the
// file is cut back to dataBytesBefore.
bool appendWaveBlocks(WaveFile& file, const unsigned char* blocks, uint32_t count,
                      uint32_t blockBytes, uint32_t dataBytesBefore, uint32_t& dataBytes);

// One block, as appendWaveBlocks appends it; on failure the file is cut back to dataBytesBefore.
bool appendWaveBlock(WaveFile& file, const unsigned char* block, uint32_t blockBytes,
                     uint32_t dataBytesBefore);

// True when the open file no longer has a name: its folder was deleted or it was removed, so
// whatever is written into it is lost when it is closed.
bool waveUnlinked(const WaveFile& file);

// Writes the final sizes, puts the file on the disk and closes it; the file is closed even when
// this fails.
bool finishWave(WaveFile& file, uint32_t dataBytes);
