#include "camera_frames.h"

#include "jpeg_decode.h"
#include "preview_loop.h"

#include <chrono>
#include <cstdio>

namespace {

bool fromV4l2 = false;
bool cameraSendsJpeg = false;
cv::Size agreedSize; // the frame size the camera and OpenCV settled on
long undecodable = 0;
// The stamp of the last buffer OpenCV took from the camera, whatever became of it.
double lastStampMs = 0;
// The decoded frame; its pixels are reused for the next one.
cv::Mat decoded;

double nowMs()
{
    return std::chrono::duration<double, std::milli>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

FrameRead leftOut(FrameGaps& gaps, double stampMs)
{
    ++undecodable;
    noteFrameLeftOut(gaps, stampMs, nowMs());
    return FRAME_LEFT_OUT;
}

} // namespace

void decodeCameraJpegHere(cv::VideoCapture& capture)
{
    // The backend's number, not its name: getBackendName() throws for some backends.
    const int backend = static_cast<int>(capture.get(cv::CAP_PROP_BACKEND));
    const int fourcc = static_cast<int>(capture.get(cv::CAP_PROP_FOURCC));
    fromV4l2 = backend == cv::CAP_V4L2;
    agreedSize = cv::Size(static_cast<int>(capture.get(cv::CAP_PROP_FRAME_WIDTH)),
                          static_cast<int>(capture.get(cv::CAP_PROP_FRAME_HEIGHT)));
    if (!fromV4l2 || fourcc != cv::VideoWriter::fourcc('M', 'J', 'P', 'G') ||
        agreedSize.width <= 0 || agreedSize.height <= 0)
        return;
    cameraSendsJpeg = capture.set(cv::CAP_PROP_CONVERT_RGB, 0);
}

FrameRead readCameraFrame(cv::VideoCapture& capture, cv::Mat& frame, FrameGaps& gaps)
{
    cv::Mat sent;
    const double askedMs = nowMs();
    const bool read = capture.read(cameraSendsJpeg ? sent : frame);
    const double stampMs = capture.get(cv::CAP_PROP_POS_MSEC);
    // OpenCV's V4L2 backend fails the read of a buffer the camera left empty, after taking it:
    // its stamp is new. A camera that is gone, quiet or interrupted gave no new buffer. Nor
    // did a first read whose wait ran out: the backend throws the stream's first frame away
    // and then waits for the next, and that thrown-away frame's stamp is the one it gives.
    const bool waitRanOut = nowMs() - askedMs >= CAMERA_WAIT_SECONDS * 900.0;
    const bool newBuffer = fromV4l2 && stampMs > 0 && stampMs != lastStampMs &&
                           !(lastStampMs == 0 && waitRanOut);
    lastStampMs = stampMs;
    const cv::Mat& got = cameraSendsJpeg ? sent : frame;
    if (!read || got.empty()) {
        frame.release();
        return newBuffer ? leftOut(gaps, stampMs) : NO_FRAME;
    }
    if (!cameraSendsJpeg)
        return FRAME_TAKEN;
    // The backend gives the camera's bytes as one row; anything else it decoded after all.
    if (sent.rows != 1 || sent.type() != CV_8UC1) {
        frame = sent;
        return FRAME_TAKEN;
    }
    if (!decodeJpegFrame(sent.data, sent.total(), agreedSize, decoded)) {
        frame.release();
        return leftOut(gaps, stampMs);
    }
    frame = decoded;
    return FRAME_TAKEN;
}

void reportUndecodableFrames()
{
    if (undecodable == 1)
        std::fprintf(stderr, "camgrab: one frame from camera 0 could not be decoded (a damaged "
                             "JPEG image) and was left out of RadAruz.avi\n");
    else if (undecodable > 1)
        std::fprintf(stderr, "camgrab: %ld frames from camera 0 could not be decoded (damaged "
                             "JPEG images) and were left out of RadAruz.avi\n",
                     undecodable);
}
