#pragma once

#include "frame_gaps.h"

#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <cstddef>

// On a Motion-JPEG camera behind OpenCV's V4L2 backend, asks for each frame as the camera sent
// it and decodes it here: libjpeg-turbo straight into BGR costs about a quarter of the backend's
// own decoding. Any other camera or source is left to OpenCV's conversion.
void decodeCameraJpegHere(cv::VideoCapture& capture);

// The next frame in BGR, as capture.read() gives it. A JPEG frame from the camera that cannot
// be decoded is left out, counted and noted in gaps, and the next one is taken; false, with frame
// empty, when the capture gave no frame (or only undecodable ones for as long as it waits for
// one).
bool readCameraFrame(cv::VideoCapture& capture, cv::Mat& frame, FrameGaps& gaps);

// Decodes a JPEG image into 8-bit BGR, reusing frame's pixels when the size stays. A damaged
// image the decoder can still finish (a truncated one, its missing rows gray) counts as decoded,
// as OpenCV's own decoder counts it; false when it cannot be decoded at all.
bool decodeJpegFrame(const unsigned char* data, std::size_t size, cv::Mat& frame);

// Says on stderr how many camera frames were left out as undecodable, if any.
void reportUndecodableFrames();
