#pragma once

#include "disk_watch.h"

#include <string>

// Why the recording loop ended; all but the user's own ending are failures.
enum Ending {
    ENDED_BY_USER,
    SOURCE_ENDED,
    CAMERA_STALLED,
    DISK_NEARLY_FULL_ENDING,
    DISK_FAILING,
    SIZE_LIMIT_ENDING,
    WRITER_FAILED,
};

// What the run knew when it ended, for the line that says so.
struct EndOfRun {
    Ending ending = ENDED_BY_USER;
    long framesRecorded = 0;
    long long freeBytes = 0; // on the disk, when it was nearly full
    SizeLimit limit;
    long long fileBytes = 0; // the completed file
    int stallSeconds = 0, firstFrameSeconds = 0;
};

// The "camgrab: ..." line for an ending that is no success; empty for the user's own, and for a
// writer that failed (writerFailedLine says that).
std::string endingLine(const EndOfRun& run);

// OpenCV's writer threw, with its reason.
std::string writerFailedLine(const std::string& reason, long framesRecorded);

// The completed file's index lists fewer frames than were recorded; indexed < 0: no index.
std::string shortIndexLine(long indexed, long framesRecorded);

// The window's display went away and the file was completed.
std::string displayLostLine(long framesRecorded);
