#include "camera_frames.h"

#include "preview_loop.h"

#include <opencv2/imgproc.hpp>
#include <turbojpeg.h>

#include <chrono>
#include <cstdio>

namespace {

bool cameraSendsJpeg = false;
bool decodedOne = false;
long undecodable = 0;
// Undecodable frames before any decoded one after which the backend decodes again: what it
// hands over is then not the camera's JPEG (another OpenCV may do otherwise).
constexpr long UNDECODABLE_BEFORE_GIVING_BACK = 3;
// The decoded frame; its pixels are reused for the next one.
cv::Mat decoded;
cv::Mat grayDecoded;

} // namespace

void decodeCameraJpegHere(cv::VideoCapture& capture)
{
    // The backend's number, not its name: getBackendName() throws for some backends.
    const int backend = static_cast<int>(capture.get(cv::CAP_PROP_BACKEND));
    const int fourcc = static_cast<int>(capture.get(cv::CAP_PROP_FOURCC));
    if (backend != cv::CAP_V4L2 || fourcc != cv::VideoWriter::fourcc('M', 'J', 'P', 'G'))
        return;
    tjhandle decoder = tjInitDecompress();
    if (decoder == nullptr)
        return;
    tjDestroy(decoder);
    cameraSendsJpeg = capture.set(cv::CAP_PROP_CONVERT_RGB, 0);
}

bool decodeJpegFrame(const unsigned char* data, std::size_t size, cv::Mat& frame)
{
    // A decompressor for each frame: one that has decoded a frame keeps its size, and libjpeg-turbo
    // 3 then reads a frame without any image header as that size and calls the failure to decode
    // it a warning. A new one costs well under a microsecond.
    tjhandle decoder = tjInitDecompress();
    if (decoder == nullptr)
        return false;
    int width = 0, height = 0, subsampling = 0, colourspace = 0;
    bool decodes = false;
    if (size != 0 &&
        tjDecompressHeader3(decoder, data, static_cast<unsigned long>(size), &width, &height,
                            &subsampling, &colourspace) == 0 &&
        width > 0 && height > 0) {
        // libjpeg-turbo expands gray to BGR without SIMD: a quarter slower than into one channel
        // and OpenCV's expansion after it.
        const bool gray = subsampling == TJSAMP_GRAY;
        cv::Mat& into = gray ? grayDecoded : frame;
        into.create(height, width, gray ? CV_8UC1 : CV_8UC3);
        // A warning (data missing or extraneous) still leaves a whole picture; only an error does
        // not.
        decodes = tjDecompress2(decoder, data, static_cast<unsigned long>(size), into.data, width,
                                static_cast<int>(into.step), height, gray ? TJPF_GRAY : TJPF_BGR,
                                0) == 0 ||
                  tjGetErrorCode(decoder) == TJERR_WARNING;
        if (decodes && gray)
            cv::cvtColor(grayDecoded, frame, cv::COLOR_GRAY2BGR);
    }
    tjDestroy(decoder);
    return decodes;
}

bool readCameraFrame(cv::VideoCapture& capture, cv::Mat& frame, FrameGaps& gaps)
{
    if (!cameraSendsJpeg)
        return capture.read(frame);
    // The backend gives the camera's bytes as one row.
    cv::Mat sent;
    const auto started = std::chrono::steady_clock::now();
    while (capture.read(sent) && !sent.empty()) {
        if (sent.type() == CV_8UC3) { // decoded by the backend after all
            frame = sent;
            return true;
        }
        if (decodeJpegFrame(sent.data, sent.total() * sent.elemSize(), decoded)) {
            decodedOne = true;
            frame = decoded;
            return true;
        }
        noteFrameLeftOut(gaps, capture.get(cv::CAP_PROP_POS_MSEC),
                         std::chrono::duration<double, std::milli>(
                             std::chrono::steady_clock::now().time_since_epoch())
                             .count());
        if (++undecodable >= UNDECODABLE_BEFORE_GIVING_BACK && !decodedOne) {
            cameraSendsJpeg = false;
            capture.set(cv::CAP_PROP_CONVERT_RGB, 1);
            return capture.read(frame);
        }
        if (std::chrono::steady_clock::now() - started >= std::chrono::seconds(CAMERA_WAIT_SECONDS))
            break;
    }
    frame.release();
    return false;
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
