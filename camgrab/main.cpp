// camgrab: shows camera 0 in a window with a click-placed dot and records it into RadAruz.avi.
#include "camera_formats.h"
#include "camera_frames.h"
#include "frame_rate.h"
#include "platform.h"
#include "preview_loop.h"
#include "printable_text.h"
#include "process_environment.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/core/utils/logger.hpp>
#include <opencv2/videoio.hpp>
#include <opencv2/videoio/registry.hpp>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

constexpr int CAMERA_INDEX = 0;

// Descriptors camgrab must be free to open beyond those it starts with. A run on the stand-in
// camera under Xvfb (Debian 12: Qt 5's xcb window, GLib, the camera, the GStreamer writer) held
// up to 16 at once, three of them from the start, and ran cleanly from a limit of 18 on; at 12 to
// 17 most runs hung with Qt waiting for the X server, ignoring q and SIGTERM, and GStreamer failed
// its own checks, and below that GLib aborts. Other versions of those libraries, GStreamer's
// plugin scan on a first run, and a desktop's fonts and input methods take more: three times what
// was measured leaves room for them, and is still far below the limit systems set (1024).
constexpr long NEEDED_DESCRIPTORS = 48;

const char USAGE[] =
    "Usage: camgrab\n"
    "Shows camera 0 in the window \"RadAruz\" and records it, 320x240 at 15 frames a\n"
    "second, into RadAruz.avi in the current folder. A left click places the green dot;\n"
    "q in the window ends the recording.\n"
    "\n"
    "  -h, --help     show this help and exit\n"
    "      --version  show the version and exit\n";

// The help or the version, written out to the end: a full disk or a closed reader is a failure.
int answer(const char* text)
{
    if (std::fputs(text, stdout) != EOF && std::fflush(stdout) != EOF)
        return 0;
    const int reason = errno != 0 ? errno : EIO;
    std::fprintf(stderr, "camgrab: could not write to standard output: %s\n", std::strerror(reason));
    return 1;
}

// True when the arguments asked for the help or the version, which are then printed (status:
// how that went). Anything else is ignored: a stray argument must not keep the recording from
// starting.
bool answeredArguments(int argc, char** argv, int& status)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            status = answer(USAGE);
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            status = answer("camgrab " GRABBERS_VERSION "\n");
            return true;
        }
    }
    for (int i = 1; i < argc; ++i)
        std::fprintf(stderr, "camgrab: ignoring argument '%s' (camgrab takes none)\n",
                     printableText(argv[i]).c_str());
    return false;
}

// Refused before anything starts: with too few descriptors the window hangs or a library aborts,
// neither of which a q or a stop signal ends.
bool enoughDescriptors()
{
    const DescriptorRoom room = raiseDescriptorLimit();
    if (room.free >= NEEDED_DESCRIPTORS)
        return true;
    const long wanted = room.limit - room.free + NEEDED_DESCRIPTORS;
    std::fprintf(stderr,
                 "camgrab: camgrab may have only %ld files open at once (ulimit -n), too few for "
                 "the camera, the window and the recording; start it with a limit of %ld or more "
                 "(ulimit -n %ld)\n",
                 room.limit, wanted, wanted);
    return false;
}

// For a camera index OpenCV tries GStreamer's v4l2src before its own V4L2 backend. Through
// GStreamer the frames come decoded and without the buffers' stamps, so camgrab's own decode of
// a camera's JPEG frames, the frame-loss rule and the buffers it asks for would not apply; and
// its camera source reads only the raw formats the V4L2 backend reads too, so it is tried only
// where this OpenCV has no V4L2 backend (a pipeline it fails to start may keep the camera open).
// An order the user set, or a priority given to the V4L2 backend, is theirs.
bool openCamera(cv::VideoCapture& capture)
{
    const char* order = std::getenv("OPENCV_VIDEOIO_PRIORITY_LIST");
    const bool chosen = (order != nullptr && *order != '\0') ||
                        std::getenv("OPENCV_VIDEOIO_PRIORITY_V4L2") != nullptr;
    if (!chosen && cv::videoio_registry::hasBackend(cv::CAP_V4L2))
        return capture.open(CAMERA_INDEX, cv::CAP_V4L2);
    return capture.open(CAMERA_INDEX, cv::CAP_ANY);
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything opens a file, so that no line of camgrab's or a library's lands in one.
    openClosedStandardDescriptors();
    ignoreFileSizeSignal();
    // Each frame's work comes in pieces too small to share: OpenCV's pool spread them over every
    // core and its workers spun between them, which cost twice the CPU or more for no frame
    // gained. On this thread alone a 1280x720 frame takes under 2 ms of the 33 it has at 30 fps,
    // and none is missed (bench/RESULTS.md, "camgrab's OpenCV thread setting").
    cv::setNumThreads(0);
    int answered = 0;
    if (answeredArguments(argc, argv, answered))
        return answered;
    if (!enoughDescriptors())
        return 1;
    leaveOpenGlUnused();

    // The backends' warnings (a missing camera, each wait for a frame that timed out, a camera
    // unplugged) would bury the one line that says what happened and what to do; a level the
    // user chose is theirs. While camera 0 is looked for, each backend that finds none may say
    // so, some at ERROR (OpenCV 4.10's Orbbec backend: "Camera index out of range").
    const bool levelChosen = std::getenv("OPENCV_LOG_LEVEL") != nullptr;
    if (!levelChosen)
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    limitCameraWait(CAMERA_WAIT_SECONDS);
    cv::VideoCapture capture;
    const bool opened = openCamera(capture);
    if (!levelChosen)
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_ERROR);
    if (!opened) {
        // Asked only now: a camera that opens is left to OpenCV alone.
        const std::string formats = unreadableFormatsReason(offeredCameraFormats(CAMERA_INDEX));
        if (!formats.empty())
            std::fprintf(stderr, "camgrab: %s\n", formats.c_str());
        else
            std::fprintf(stderr, "camgrab: cannot open camera 0: is a camera connected, and may "
                                 "this user use it (the video group)?\n");
        // A machine that lacks the desktop too is told so now, not on the run after a camera
        // is found.
        std::string why;
        if (!desktopReachable(why))
            std::fprintf(stderr, "camgrab: %s\n", why.c_str());
        return 1;
    }
    askForRecordedRate(capture);
    decodeCameraJpegHere(capture);
    return runPreview(capture);
}
