#pragma once

#include <cstddef>

// The live line on a terminal's standard error while recording: frames in the file, the rate the
// camera really delivers next to the 15 the file declares, the time since the first frame, and
// that q in the window stops the recording.
// It fits a terminal `columns` wide with the last column left free, so it never wraps: narrower
// terminals get shorter forms, down to the time and the frames; below that the line is only
// erased. The result starts with STATUS_LINE_ERASE.
std::size_t formatStatusLine(char* out, std::size_t capacity, int columns, long framesRecorded,
                             double cameraFramesPerSecond, double elapsedSeconds);

extern const char STATUS_LINE_ERASE[];
