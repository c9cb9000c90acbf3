#pragma once

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

// Where the dot is drawn, in frame pixels. Written only by the mouse handler, which runs inside
// cv::waitKey on the loop's own thread, so neither needs a lock.
extern cv::Point markerPoint;
// The image last shown in the window; the mouse handler reads its height.
extern cv::Mat currentImage;

extern const char* const WINDOW_NAME;
extern const char* const OUTPUT_FILE;
const cv::Size RECORDED_SIZE(320, 240);

// Brings any frame to the 8-bit, 3-channel form the window and the writer both take.
cv::Mat toBgr8(const cv::Mat& frame);

void drawMarker(cv::Mat& frame);

// The recorded copy: the frame scaled to workImage's size and its rows reversed.
void makeRecordedFrame(const cv::Mat& frame, cv::Mat& workImage);

// The whole run on an open capture: window, recording, mouse and keys, until q, a closed window,
// a stop signal or the end of the frames. Returns the exit status.
int runPreview(cv::VideoCapture& capture);
