/*
 * Words the error line for a write refused with EFBIG: the end it attempted picks the limit to
 * blame, and an empty file turns the message into one about creation.
 */
#include "file_size_limit.h"

#include <cstdio>

std::string readableSize(uint64_t bytes)
{
    char text[32];
    if (bytes < 1024) {
        std::snprintf(text, sizeof text, "%llu %s", static_cast<unsigned long long>(bytes),
                      bytes == 1 ? "byte" : "bytes");
        return text;
    }
    static const char* const UNITS[] = {"KiB", "MiB", "GiB", "TiB", "PiB", "EiB"};
    double value = static_cast<double>(bytes) / 1024;
    unsigned unit = 0;
    // From 1023.95 up, %.1f would print 1024.0, so 1048575 bytes is divided once more and reads 1
    // MiB; EiB, the last unit, stops the loop.
    while (value >= 1023.95 && unit + 1 < sizeof UNITS / sizeof UNITS[0]) {
        value /= 1024;
        ++unit;
    }
    std::snprintf(text, sizeof text, "%.1f", value);
    std::string shown = text;
    // Whole units read as such: "200 KiB", not "200.0 KiB".
    if (shown.size() > 2 && shown.compare(shown.size() - 2, 2, ".0") == 0)
        shown.resize(shown.size() - 2);
    return shown + " " + UNITS[unit];
}

std::string fileSizeLimitReport(uint64_t fileBytes, uint64_t attemptedEnd, uint64_t processLimit)
{
    // Ending exactly at the limit is allowed, hence the strict comparison; NO_FILE_SIZE_LIMIT, the
    // largest uint64_t, can never be exceeded, so that case falls to the file system.
    if (attemptedEnd > processLimit) {
        const std::string limit = readableSize(processLimit);
        if (fileBytes == 0)
            return "cannot create Capture.wav in the current folder: this process's file size "
                   "limit of " + limit + " (ulimit -f) leaves no room for it; raise the limit "
                   "(ulimit -f unlimited) and start micgrab again";
        return "Capture.wav reached this process's file size limit of " + limit +
               " (ulimit -f); recording stopped, and Capture.wav holds what was recorded until "
               "then; raise the limit (ulimit -f unlimited) to record longer";
    }
    if (fileBytes == 0)
        return "cannot create Capture.wav in the current folder: its file system takes no file "
               "that large; record in a folder on another file system";
    // The size kept is quoted as the file system's maximum, which is not queried: 4294967295 bytes
    // reads 4 GiB.
    return "Capture.wav reached the largest file the file system of this folder can hold (" +
           readableSize(fileBytes) + "); recording stopped, and Capture.wav holds what was "
           "recorded until then; record in a folder on another file system to record longer";
}
