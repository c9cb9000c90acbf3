#pragma once

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <string>

// The GUI library may end the process itself (Qt's X11 plugin calls exit() when the connection
// to the display breaks, from its own event thread too). While a recording is guarded, an exit
// hook then completes the file, says so and ends the process with status 1, instead of leaving
// RadAruz.avi without its index.

// Starts guarding writer, which must outlive finishRecording().
void guardRecording(cv::VideoWriter& writer);

// Appends the image as the next frame; never at the same time as the exit hook's release.
// False, with OpenCV's reason, when the writer threw.
bool writeRecordedFrame(const cv::Mat& image, std::string& why);

// Completes the file and ends the guard. Returns the frames written; why gets OpenCV's reason
// when the writer threw.
long finishRecording(std::string& why);
