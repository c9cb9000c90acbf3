#include "preview_loop.h"

#include "avi_index.h"
#include "camera_frames.h"
#include "click_marker.h"
#include "disk_watch.h"
#include "ending_report.h"
#include "file_syncer.h"
#include "frame_gaps.h"
#include "frame_rate.h"
#include "key_wait.h"
#include "output_file.h"
#include "platform.h"
#include "printable_text.h"
#include "quit_key.h"
#include "recording_guard.h"
#include "status_line.h"
#include "video_writer.h"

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

constexpr int FIRST_KEY_WAIT_MS = 1;
constexpr int FRAME_KEY_WAIT_MS = 20;

constexpr int MARKER_RADIUS = 3;
const cv::Scalar MARKER_COLOUR(0, 255, 0, 0); // blue, green, red order: pure green

void fail(const char* message)
{
    eraseStatus();
    std::fprintf(stderr, "camgrab: %s\n", message);
}

// Closing the window ends the run: the next imshow would open a new one without the mouse handler.
bool windowClosed() { return cv::getWindowProperty(WINDOW_NAME, cv::WND_PROP_VISIBLE) < 1; }

bool runEnds(int key) { return isQuitKey(key) || stopRequested() || windowClosed(); }

// The monotonic clock, which V4L2 buffer timestamps are on.
using Clock = std::chrono::steady_clock;
constexpr auto STATUS_PERIOD = std::chrono::milliseconds(500);

double millisecondsOf(Clock::time_point when)
{
    return std::chrono::duration<double, std::milli>(when.time_since_epoch()).count();
}

double secondsSince(Clock::time_point start)
{
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// A camera quiet this long after a frame has stopped; checked after each of OpenCV's waits, so
// the run ends within one more wait of it. The first frame may take longer: some cameras need a
// few seconds to start.
constexpr auto STALL_LIMIT = std::chrono::seconds(2);
constexpr auto FIRST_FRAME_LIMIT = std::chrono::seconds(10);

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

namespace {

// A wait for a frame that fails sooner than OpenCV's own limit was no wait: the source failed.
bool waitedTheFullLimit(Clock::duration waited)
{
    return waited >= std::chrono::milliseconds(CAMERA_WAIT_SECONDS * 900);
}

// Says why the run ended, if that was no success; returns the exit status.
int reportEnding(const EndOfRun& run)
{
    const std::string line = endingLine(run);
    if (!line.empty())
        std::fprintf(stderr, "%s\n", line.c_str());
    return run.ending == ENDED_BY_USER ? 0 : 1;
}

} // namespace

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
    // Before the window and the writer: a second camgrab here must leave the first one's file be.
    HeldFile held;
    if (!holdOutputFile(OUTPUT_FILE, held, why)) {
        fail(why.c_str());
        return 1;
    }

    currentImage = cv::Mat::zeros(RECORDED_SIZE, CV_8UC3);
    askForWholeKeyCodes();
    cv::namedWindow(WINDOW_NAME, WINDOW_FLAGS);
    cv::imshow(WINDOW_NAME, currentImage);

    cv::VideoWriter videoWriter;
    WriterKind writerKind;
    if (!openVideoWriter(videoWriter, currentImage.size(), writerKind)) {
        fail("cannot create RadAruz.avi in the current folder: this OpenCV build has no MJPG "
             "encoder for AVI");
        dropOutputFile(OUTPUT_FILE, held, false);
        cv::destroyAllWindows();
        return 1;
    }
    guardRecording(videoWriter);
    FileSyncer syncer;
    startFileSyncer(syncer, held.fd);
    const SizeLimit sizeLimit = fileSizeLimit(held.fd, writerSizeLimit(writerKind));
    const WriterReserve reserve = writerReserve(writerKind);
    cv::setMouseCallback(WINDOW_NAME, handleMouse, nullptr);
    watchStopSignals();

    cv::Mat frame;
    cv::Mat workImage(RECORDED_SIZE, CV_8UC3);
    cv::Mat writerImage;
    long framesRecorded = 0;
    Ending ending = ENDED_BY_USER;
    DiskWatch diskWatch;
    long long freeBytes = 0;
    std::string writerFailure;
    const bool showStatus = terminalShowsStatus();
    const Clock::time_point started = Clock::now();
    Clock::time_point lastShown = started;
    long framesAtLastShown = 0;
    capture.set(cv::CAP_PROP_BUFFERSIZE, CAMERA_BUFFERS);
    const double reportedRate = capture.get(cv::CAP_PROP_FPS);
    FrameGaps gaps = startFrameGaps(reportedRate, capture.get(cv::CAP_PROP_BUFFERSIZE));
    bool done = runEnds(cv::waitKey(FIRST_KEY_WAIT_MS));
    Clock::time_point lastFrameAt = Clock::now();
    while (!done) {
        const Clock::time_point askedAt = Clock::now();
        const FrameRead read = readCameraFrame(capture, frame, gaps);
        if (read == FRAME_LEFT_OUT) {
            // The camera is there and delivering; the window takes its events meanwhile.
            lastFrameAt = Clock::now();
            done = runEnds(cv::waitKey(FIRST_KEY_WAIT_MS));
            continue;
        }
        if (read == NO_FRAME || frame.empty()) {
            const Clock::time_point now = Clock::now();
            // A stop signal cuts OpenCV's wait for the frame short; the user ended the run.
            if (stopRequested())
                break;
            if (!waitedTheFullLimit(now - askedAt)) {
                ending = SOURCE_ENDED;
                break;
            }
            if (now - lastFrameAt >= (framesRecorded > 0 ? STALL_LIMIT : FIRST_FRAME_LIMIT)) {
                ending = CAMERA_STALLED;
                break;
            }
            // Between waits for a quiet camera the window takes its events, q among them.
            done = runEnds(cv::waitKey(FIRST_KEY_WAIT_MS));
            continue;
        }
        lastFrameAt = Clock::now();
        // A window the display cannot keep up with skips frames; the recording keeps them all.
        const bool show = noteFrameTaken(gaps, capture.get(cv::CAP_PROP_POS_MSEC),
                                         millisecondsOf(lastFrameAt), secondsSince(started));
        currentImage = toBgr8(frame);
        drawMarker(currentImage);
        if (show)
            cv::imshow(WINDOW_NAME, currentImage);
        makeRecordedFrame(currentImage, workImage);
        if (!writeRecordedFrame(frameForWriter(writerKind, workImage, writerImage),
                                writerFailure)) {
            ending = WRITER_FAILED;
            break;
        }
        ++framesRecorded;
        const DiskState disk =
            checkDisk(held.fd, framesRecorded, sizeLimit.bytes, reserve, diskWatch, freeBytes);
        if (disk != DISK_OK) {
            ending = disk == DISK_NEARLY_FULL ? DISK_NEARLY_FULL_ENDING
                     : disk == DISK_SIZE_LIMIT ? SIZE_LIMIT_ENDING
                                               : DISK_FAILING;
            break;
        }
        if (showStatus)
            updateStatus(framesRecorded, started, lastShown, framesAtLastShown);
        done = runEnds(waitForKey(FRAME_KEY_WAIT_MS));
    }

    eraseStatus();
    reportUndecodableFrames();
    finishRecording(writerFailure);
    if (framesRecorded == 0 && writerKind == GSTREAMER_WRITER && writerFailure.empty())
        completeEmptyRecording(RECORDED_SIZE);
    // After the index and the final header, so that what stays on the disk is the whole file.
    const int syncError = stopFileSyncer(syncer);
    const long indexed = aviIndexEntries(held.fd);
    const EndOfRun run{ending, framesRecorded, freeBytes, sizeLimit, fileBytes(held.fd),
                       static_cast<int>(STALL_LIMIT.count()),
                       static_cast<int>(FIRST_FRAME_LIMIT.count())};
    const bool unlinked = outputFileUnlinked(held);
    dropOutputFile(OUTPUT_FILE, held, true);
    cv::destroyAllWindows();
    capture.release();
    // Nothing else about the file matters then: it is gone.
    if (unlinked) {
        fail("RadAruz.avi was deleted while recording (the file removed, or its folder); the "
             "recording is lost");
        return 1;
    }
    if (!writerFailure.empty()) {
        std::fprintf(stderr, "%s\n",
                     writerFailedLine(printableText(writerFailure), framesRecorded).c_str());
        return 1;
    }
    // Whatever ended the run: a frame missing from the finished file is never a success, and
    // says more than why the run ended.
    if (indexed != CANNOT_TELL_INDEX && indexed != framesRecorded) {
        std::fprintf(stderr, "%s\n", shortIndexLine(indexed, framesRecorded).c_str());
        return 1;
    }
    if (syncError != 0) {
        std::fprintf(stderr,
                     "camgrab: RadAruz.avi could not be put on the disk (%s): the disk may be "
                     "failing; copy the recording to another disk\n",
                     std::strerror(syncError));
        return 1;
    }
    const std::string rate = deliveredRateNote(reportedRate, deliveredFramesPerSecond(gaps));
    if (!rate.empty())
        std::fprintf(stderr, "%s\n", rate.c_str());
    const std::string missed = framesMissedReport(gaps);
    if (!missed.empty()) {
        std::fprintf(stderr, "%s\n", missed.c_str());
        reportEnding(run);
        return 1;
    }
    return reportEnding(run);
}
