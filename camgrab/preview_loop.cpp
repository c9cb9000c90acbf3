#include "preview_loop.h"

#include "click_marker.h"
#include "platform.h"
#include "status_line.h"

#include <opencv2/highgui.hpp>
#include <opencv2/imgproc.hpp>

#include <chrono>
#include <cstdio>
#include <cstring>

cv::Point markerPoint(0, 0);
cv::Mat currentImage;

const char* const WINDOW_NAME = "RadAruz";
const char* const OUTPUT_FILE = "RadAruz.avi";

namespace {

constexpr double RECORDED_FRAMES_PER_SECOND = 15.0;
constexpr int FIRST_KEY_WAIT_MS = 1;
constexpr int FRAME_KEY_WAIT_MS = 20;
constexpr int QUIT_KEY = 'q';

constexpr int MARKER_RADIUS = 3;
const cv::Scalar MARKER_COLOUR(0, 255, 0, 0); // blue, green, red order: pure green

#ifdef _WIN32
// Lets the user pick the compressor from the platform's own dialog.
const int RECORDED_FOURCC = -1;
#else
// No backend here offers a compressor dialog: asked for one, the writer never opens.
const int RECORDED_FOURCC = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
#endif

void fail(const char* message)
{
    eraseStatus();
    std::fprintf(stderr, "camgrab: %s\n", message);
}

// The FFmpeg backend gives files less than half the size; OpenCV's own MJPEG writer is there in
// every build.
bool openVideoWriter(cv::VideoWriter& videoWriter, cv::Size size)
{
    if (videoWriter.open(OUTPUT_FILE, cv::CAP_FFMPEG, RECORDED_FOURCC, RECORDED_FRAMES_PER_SECOND,
                         size, true))
        return true;
    return videoWriter.open(OUTPUT_FILE, cv::CAP_OPENCV_MJPEG,
                            cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                            RECORDED_FRAMES_PER_SECOND, size, true);
}

// Closing the window ends the run: the next imshow would open a new one without the mouse handler.
bool windowClosed() { return cv::getWindowProperty(WINDOW_NAME, cv::WND_PROP_VISIBLE) < 1; }

bool runEnds(int key) { return (key & 0xFF) == QUIT_KEY || stopRequested() || windowClosed(); }

using Clock = std::chrono::steady_clock;
constexpr auto STATUS_PERIOD = std::chrono::milliseconds(500);

// Redraws the status line every half second, with the camera's rate over that half second.
void updateStatus(long framesRecorded, Clock::time_point started, Clock::time_point& lastShown,
                  long& framesAtLastShown)
{
    const Clock::time_point now = Clock::now();
    if (now - lastShown < STATUS_PERIOD)
        return;
    const double period = std::chrono::duration<double>(now - lastShown).count();
    const double rate = (framesRecorded - framesAtLastShown) / period;
    char line[160];
    writeStatus(line, formatStatusLine(line, sizeof line, terminalColumns(), framesRecorded, rate,
                                       std::chrono::duration<double>(now - started).count()));
    lastShown = now;
    framesAtLastShown = framesRecorded;
}

} // namespace

cv::Mat toBgr8(const cv::Mat& frame)
{
    cv::Mat eightBit = frame;
    if (frame.depth() == CV_16U)
        frame.convertTo(eightBit, CV_8U, 1.0 / 257);
    else if (frame.depth() == CV_32F || frame.depth() == CV_64F)
        frame.convertTo(eightBit, CV_8U, 255.0);
    else if (frame.depth() != CV_8U)
        frame.convertTo(eightBit, CV_8U);

    cv::Mat colour;
    switch (eightBit.channels()) {
    case 3:
        return eightBit;
    case 4:
        cv::cvtColor(eightBit, colour, cv::COLOR_BGRA2BGR);
        return colour;
    case 1:
        cv::cvtColor(eightBit, colour, cv::COLOR_GRAY2BGR);
        return colour;
    default:
        cv::extractChannel(eightBit, colour, 0);
        cv::cvtColor(colour, colour, cv::COLOR_GRAY2BGR);
        return colour;
    }
}

void drawMarker(cv::Mat& frame)
{
    cv::circle(frame, markerPoint, MARKER_RADIUS, MARKER_COLOUR, cv::FILLED, cv::LINE_8, 0);
}

void makeRecordedFrame(const cv::Mat& frame, cv::Mat& workImage)
{
    cv::resize(frame, workImage, workImage.size(), 0, 0, cv::INTER_LINEAR);
    cv::flip(workImage, workImage, 0);
}

int runPreview(cv::VideoCapture& capture)
{
    if (!capture.isOpened()) {
        fail("no frame source is open");
        return 1;
    }
    std::string why;
    if (!desktopReachable(why)) {
        fail(why.c_str());
        return 1;
    }

    currentImage = cv::Mat::zeros(RECORDED_SIZE, CV_8UC3);
    cv::namedWindow(WINDOW_NAME, cv::WINDOW_AUTOSIZE);
    cv::imshow(WINDOW_NAME, currentImage);

    cv::VideoWriter videoWriter;
    if (!openVideoWriter(videoWriter, currentImage.size())) {
        int reason = whyFileCannotBeCreated(OUTPUT_FILE);
        std::fprintf(stderr, "camgrab: cannot create RadAruz.avi in the current folder: %s\n",
                     reason != 0 ? std::strerror(reason)
                                 : "this OpenCV build has no MJPG encoder for AVI");
        cv::destroyAllWindows();
        return 1;
    }
    cv::setMouseCallback(WINDOW_NAME, handleMouse, nullptr);
    watchStopSignals();

    cv::Mat frame;
    cv::Mat workImage(RECORDED_SIZE, CV_8UC3);
    long framesRecorded = 0;
    bool framesEnded = false;
    const bool showStatus = terminalShowsStatus();
    const Clock::time_point started = Clock::now();
    Clock::time_point lastShown = started;
    long framesAtLastShown = 0;
    bool done = runEnds(cv::waitKey(FIRST_KEY_WAIT_MS));
    while (!done) {
        if (!capture.read(frame) || frame.empty()) {
            framesEnded = true;
            break;
        }
        currentImage = toBgr8(frame);
        drawMarker(currentImage);
        cv::imshow(WINDOW_NAME, currentImage);
        makeRecordedFrame(currentImage, workImage);
        videoWriter.write(workImage);
        ++framesRecorded;
        if (showStatus)
            updateStatus(framesRecorded, started, lastShown, framesAtLastShown);
        done = runEnds(cv::waitKey(FRAME_KEY_WAIT_MS));
    }

    eraseStatus();
    videoWriter.release();
    cv::destroyAllWindows();
    capture.release();
    if (framesEnded) {
        std::fprintf(stderr,
                     "camgrab: the camera stopped delivering frames (unplugged?); RadAruz.avi "
                     "holds the %ld frames recorded until then\n",
                     framesRecorded);
        return 1;
    }
    return 0;
}
