#pragma once

#include "frame_gaps.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

// On a Motion-JPEG camera behind OpenCV's V4L2 backend, asks for each frame as the camera sent
// it and decodes it here: libjpeg-turbo straight into BGR costs about a quarter of the backend's
// own decoding. Any other camera or source is left to OpenCV's conversion.
void decodeCameraJpegHere(cv::VideoCapture& capture);

enum FrameRead {
    FRAME_TAKEN,
    // The camera delivered a frame that cannot be recorded (an empty buffer, a JPEG image that
    // cannot be decoded): left out, counted and noted in the gaps. Never replaced by another.
    FRAME_LEFT_OUT,
    NO_FRAME, // the capture gave none: its wait ran out, it failed or a signal cut it short
};

// The next frame in BGR, as capture.read() gives it, or what became of it.
FrameRead readCameraFrame(cv::VideoCapture& capture, cv::Mat& frame, FrameGaps& gaps);

// Says on stderr how many camera frames were left out as undecodable, if any.
void reportUndecodableFrames();
