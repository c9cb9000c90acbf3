#pragma once

#include "disk_watch.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

enum WriterKind { GSTREAMER_WRITER, FFMPEG_WRITER, BUILT_IN_WRITER };

// Opens the first of OpenCV's writers that this machine has on RadAruz.avi, MJPG in AVI at the
// file's rate: GStreamer's (needs gstreamer1.0-libav and gstreamer1.0-plugins-good), else
// FFmpeg's, else OpenCV's own.
bool openVideoWriter(cv::VideoWriter& videoWriter, cv::Size size, WriterKind& kind);

// A BGR frame of even width and height as I420 with JPEG's full-range levels, its three planes
// one after another in one 8-bit plane of 1.5 times the height: the form the GStreamer writer
// takes. Reuses i420's pixels when the size stays.
void toFullRangeI420(const cv::Mat& bgr, cv::Mat& i420);

// The recorded frame as the writer of that kind takes it: BGR as it is, or in i420 above.
const cv::Mat& frameForWriter(WriterKind kind, const cv::Mat& recorded, cv::Mat& i420);

// The largest file the writer can make, 0 for no limit of its own.
long long writerSizeLimit(WriterKind kind);

// What the writer may still add to the file at the finish.
WriterReserve writerReserve(WriterKind kind);

// GStreamer's AVI muxer leaves a recording of no frame without its stream's format and without
// an index; this writes RadAruz.avi again as an empty recording with both.
void completeEmptyRecording(cv::Size size);
