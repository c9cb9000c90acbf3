#include "file_size_limit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

const char* const PROCESS_LIMIT =
    "Capture.wav reached this process's file size limit of 200 KiB (ulimit -f); recording "
    "stopped, and Capture.wav holds what was recorded until then; raise the limit "
    "(ulimit -f unlimited) to record longer";

std::string fileSystemLimit(const char* size)
{
    return std::string("Capture.wav reached the largest file the file system of this folder can "
                       "hold (") +
           size + "); recording stopped, and Capture.wav holds what was recorded until then; "
                  "record in a folder on another file system to record longer";
}

struct LimitCase {
    const char* what;
    uint64_t fileBytes;
    uint64_t attemptedEnd;
    uint64_t processLimit;
    std::string line;
};

// A write past the process's limit is stopped by it (the kernel looks there first); any other
// EFBIG comes from the file system. 46 + 46 blocks = 202906 bytes.
TEST(FileSizeLimit, NamesTheLimitTheFailedWriteRanInto)
{
    const LimitCase cases[] = {
        {"ulimit -f 200, the block cut short", 202906, 207316, 204800, PROCESS_LIMIT},
        {"a limit a byte short of the block's end", 202906, 207316, 207315,
         "Capture.wav reached this process's file size limit of 202.5 KiB (ulimit -f); "
         "recording stopped, and Capture.wav holds what was recorded until then; raise the "
         "limit (ulimit -f unlimited) to record longer"},
        {"a limit the block just fits under: not it", 202906, 207316, 207316,
         fileSystemLimit("198.2 KiB")},
        {"no limit for the process", 202906, 207316, NO_FILE_SIZE_LIMIT,
         fileSystemLimit("198.2 KiB")},
        {"a file system's 2 GiB", 2147482666, 2147487076, NO_FILE_SIZE_LIMIT,
         fileSystemLimit("2 GiB")},
        {"not even the header under ulimit -f 0", 0, 46, 0,
         "cannot create Capture.wav in the current folder: this process's file size limit of "
         "0 bytes (ulimit -f) leaves no room for it; raise the limit (ulimit -f unlimited) and "
         "start micgrab again"},
        {"not even the header, no limit", 0, 46, NO_FILE_SIZE_LIMIT,
         "cannot create Capture.wav in the current folder: its file system takes no file that "
         "large; record in a folder on another file system"},
    };
    for (const LimitCase& c : cases)
        EXPECT_EQ(c.line, fileSizeLimitReport(c.fileBytes, c.attemptedEnd, c.processLimit))
            << c.what;
}

TEST(FileSizeLimit, SizesReadAsAUserSetsThem)
{
    const std::pair<uint64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {1023, "1023 bytes"},
        {1024, "1 KiB"},
        {204800, "200 KiB"},      // ulimit -f 200
        {61440000, "58.6 MiB"},   // ulimit -f 60000
        {1048575, "1 MiB"},       // never "1024 KiB"
        {4294967295, "4 GiB"},    // FAT32's largest file
    };
    for (const auto& [bytes, shown] : cases)
        EXPECT_EQ(shown, readableSize(bytes)) << bytes;
}

} // namespace
