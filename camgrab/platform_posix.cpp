#include "platform.h"

#include <csignal>
#include <cstdlib>
#include <string>

namespace {

volatile sig_atomic_t stopSignalled = 0;

void noteStop(int) { stopSignalled = 1; }

} // namespace

void ignoreFileSizeSignal() { signal(SIGXFSZ, SIG_IGN); }

void watchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = noteStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        // nohup, and a shell starting a job in the background, ignore these on purpose.
        struct sigaction inherited {};
        if (sigaction(signal, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN)
            continue;
        sigaction(signal, &action, nullptr);
    }
}

bool stopRequested() { return stopSignalled != 0; }

void limitCameraWait(int seconds)
{
    // Read by OpenCV's V4L2 backend at its first wait, so before the camera is opened is soon
    // enough.
    setenv("OPENCV_VIDEOIO_V4L_SELECT_TIMEOUT", std::to_string(seconds).c_str(), 1);
}

void leaveOpenGlUnused()
{
    // Qt's X platform otherwise loads an OpenGL driver for every window it makes; with Mesa's
    // software one that was a quarter of camgrab's start-up CPU (bench/README.md).
    setenv("QT_XCB_GL_INTEGRATION", "none", 0);
}
