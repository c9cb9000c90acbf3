#pragma once

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>
#include <opencv2/videoio.hpp>

// Where the dot is drawn, in frame pixels. Written only by the mouse handler, which runs inside
// cv::waitKey on the loop's own thread, so neither needs a lock.
extern cv::Point markerPoint;
// The image last shown in the window; the mouse handler reads its height.
extern cv::Mat currentImage;

extern const char* const WINDOW_NAME;
// The picture alone: Qt's toolbar, status bar and context menu would open modal dialogs inside
// the key wait and stop the recording meanwhile.
constexpr int WINDOW_FLAGS = cv::WINDOW_AUTOSIZE | cv::WINDOW_GUI_NORMAL;
extern const char* const OUTPUT_FILE;
const cv::Size RECORDED_SIZE(320, 240);

// How long OpenCV's camera backend waits for a frame before read() gives up; main sets it, so a
// quiet camera hands the loop back its turn this often.
constexpr int CAMERA_WAIT_SECONDS = 1;

// Buffers asked of the camera, the most OpenCV's V4L2 backend takes (its own default is 4): at
// 15 frames a second they hold the 0.67 s of frames that come while a 640x480 frame crosses a
// 3 MB/s link to the display (0.27 s with four).
constexpr int CAMERA_BUFFERS = 10;

// Brings any frame to the 8-bit, 3-channel form the window and the writer both take.
cv::Mat toBgr8(const cv::Mat& frame);

void drawMarker(cv::Mat& frame);

// The recorded copy: the frame scaled to workImage's size and its rows reversed.
void makeRecordedFrame(const cv::Mat& frame, cv::Mat& workImage);

// The whole run on an open capture: window, recording, mouse and keys, until q, a closed window,
// a stop signal, the end of the frames, a stalled camera or a full disk. Returns the exit status.
int runPreview(cv::VideoCapture& capture);
