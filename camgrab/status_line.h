#pragma once

#include <cstddef>

// The live line on a terminal's standard error while recording: frames in the file, the rate the
// camera really delivers next to the 15 the file declares, and the time since the first frame.
std::size_t formatStatusLine(char* out, std::size_t capacity, long framesRecorded,
                             double cameraFramesPerSecond, double elapsedSeconds);

extern const char STATUS_LINE_ERASE[];
