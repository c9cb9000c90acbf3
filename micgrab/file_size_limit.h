#pragma once

#include <cstdint>
#include <string>

// A write that fails with EFBIG ran into one of two limits: the largest file this process may
// write (RLIMIT_FSIZE, what `ulimit -f` sets) or the largest file the folder's file system can
// hold (4 GiB less a byte on FAT32). The kernel checks the process's limit first, so a write that
// would have ended past it was stopped by it; any other was stopped by the file system.

// No limit set for this process.
constexpr uint64_t NO_FILE_SIZE_LIMIT = UINT64_MAX;

// The process's own limit in bytes (the soft RLIMIT_FSIZE), or NO_FILE_SIZE_LIMIT.
uint64_t processFileSizeLimit();

// The line, without "micgrab: ", for a write to Capture.wav that failed with EFBIG and would have
// ended at attemptedEnd bytes. fileBytes is what the file kept; 0 when not even its header fit.
std::string fileSizeLimitReport(uint64_t fileBytes, uint64_t attemptedEnd, uint64_t processLimit);

// A size as a user reads it: "1000 bytes", "200 KiB", "58.6 MiB", "4 GiB".
std::string readableSize(uint64_t bytes);
