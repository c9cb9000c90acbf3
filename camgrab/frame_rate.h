#pragma once

#include <opencv2/videoio.hpp>

#include <string>

// The rate RadAruz.avi declares; a camera running at another one makes the file play faster or
// slower than the scene was.
constexpr double RECORDED_FRAMES_PER_SECOND = 15.0;

// The stderr line for a camera that reports cameraRate (0 or less: none) instead of the file's
// rate, or "" when they agree.
std::string rateMismatchNote(double cameraRate);

// The stderr line for a camera that delivered deliveredRate frames a second over the run (0:
// not measured) where it reported reportedRate (0 or less: none), or "" when the two agree (or,
// with none reported, the camera delivered the file's rate).
std::string deliveredRateNote(double reportedRate, double deliveredRate);

// Asks the camera for the file's rate and prints the note when it runs at another one.
void askForRecordedRate(cv::VideoCapture& capture);
