#include "status_line.h"

#include <cstdio>

const char STATUS_LINE_ERASE[] = "\r\x1b[K";

std::size_t formatStatusLine(char* out, std::size_t capacity, long framesRecorded,
                             double cameraFramesPerSecond, double elapsedSeconds)
{
    const long tenths = static_cast<long>(elapsedSeconds * 10);
    int length = std::snprintf(out, capacity,
                               "%srecording %ld:%02ld.%ld  %ld frames  camera %.1f fps, file 15 fps",
                               STATUS_LINE_ERASE, tenths / 600, tenths / 10 % 60, tenths % 10,
                               framesRecorded, cameraFramesPerSecond);
    if (length < 0)
        return 0;
    return static_cast<std::size_t>(length) < capacity ? static_cast<std::size_t>(length)
                                                       : capacity - 1;
}
