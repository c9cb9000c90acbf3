#include "ending_report.h"

#include <cstdio>

namespace {

std::string formatted(const char* format, long long number)
{
    char text[256];
    std::snprintf(text, sizeof text, format, number);
    return text;
}

std::string frames(long count)
{
    return formatted(count == 1 ? "%lld frame" : "%lld frames", count);
}

// "RadAruz.avi holds the 12 frames recorded until then"
std::string fileHolds(long framesRecorded)
{
    if (framesRecorded == 0)
        return "RadAruz.avi holds no frame";
    return "RadAruz.avi holds the " + frames(framesRecorded) + " recorded until then";
}

std::string stoppedAfter(long framesRecorded)
{
    return framesRecorded == 0 ? "before its first frame" : "after " + frames(framesRecorded);
}

std::string sizeLimitLine(const EndOfRun& run)
{
    const char* what = run.limit.kind == PROCESS_SIZE_LIMIT
                           ? "the file size limit camgrab runs under (ulimit -f)"
                       : run.limit.kind == FILE_SYSTEM_SIZE_LIMIT
                           ? "the largest file the file system holding it allows"
                           : "the largest file OpenCV's own MJPEG writer can make";
    return std::string("camgrab: RadAruz.avi came near ") + what + ", " +
           sizeLimitText(run.limit.bytes) + "; recording stopped at " +
           sizeLimitText(run.fileBytes) +
           ", with room left for what the writer still held and the index; " +
           fileHolds(run.framesRecorded);
}

} // namespace

std::string endingLine(const EndOfRun& run)
{
    switch (run.ending) {
    case ENDED_BY_USER:
    case WRITER_FAILED:
        return "";
    case SOURCE_ENDED:
        return "camgrab: the camera stopped delivering frames (unplugged?); " +
               fileHolds(run.framesRecorded);
    case CAMERA_STALLED:
        if (run.framesRecorded == 0)
            return formatted("camgrab: camera 0 delivered no frame in %lld s; is it in use by "
                             "another program?",
                             run.firstFrameSeconds);
        return formatted("camgrab: camera 0 delivered no frame for %lld s (stalled or "
                         "unplugged?); ",
                         run.stallSeconds) +
               fileHolds(run.framesRecorded);
    case DISK_NEARLY_FULL_ENDING:
        return formatted("camgrab: the disk holding RadAruz.avi is nearly full (%lld KiB left); "
                         "recording stopped, ",
                         run.freeBytes / 1024) +
               fileHolds(run.framesRecorded);
    case DISK_FAILING:
        return "camgrab: RadAruz.avi stopped growing although frames went into it (is the disk "
               "failing?); recording stopped " +
               stoppedAfter(run.framesRecorded) + ", the file may be incomplete";
    case SIZE_LIMIT_ENDING:
        return sizeLimitLine(run);
    }
    return "";
}

std::string writerFailedLine(const std::string& reason, long framesRecorded)
{
    return "camgrab: OpenCV's video writer failed (" + reason + "); recording stopped " +
           stoppedAfter(framesRecorded) + ", RadAruz.avi may be incomplete";
}

std::string shortIndexLine(long indexed, long framesRecorded)
{
    if (indexed < 0)
        return "camgrab: RadAruz.avi could not be completed: no index was written (is the disk "
               "full or failing?)";
    return formatted("camgrab: RadAruz.avi lists %lld of the ", indexed) +
           frames(framesRecorded) + " recorded (is the disk full or failing?)";
}

std::string displayLostLine(long framesRecorded)
{
    return "camgrab: the window's display went away; " + fileHolds(framesRecorded);
}
