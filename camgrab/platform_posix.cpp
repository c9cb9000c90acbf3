#include "platform.h"

#include <X11/Xlib.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t stopSignalled = 0;

void noteStop(int) { stopSignalled = 1; }

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

} // namespace

bool desktopReachable(std::string& why)
{
    // A platform chosen by hand, or a Wayland session, is the GUI library's to judge.
    if (isSet("QT_QPA_PLATFORM") || isSet("WAYLAND_DISPLAY"))
        return true;
    if (!isSet("DISPLAY")) {
        why = "no desktop to show the window on (DISPLAY is not set); run camgrab in a graphical "
              "session";
        return false;
    }
    Display* display = XOpenDisplay(nullptr);
    if (display == nullptr) {
        why = std::string("cannot connect to the display \"") + std::getenv("DISPLAY") +
              "\"; run camgrab in a graphical session";
        return false;
    }
    // Kept open for the run: on a server with no other client (no window manager), closing it
    // would reset the server and refuse the GUI library's own connection a moment later.
    return true;
}

int whyFileCannotBeCreated(const char* path)
{
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) {
        close(fd);
        unlink(path);
        return 0;
    }
    if (errno != EEXIST)
        return errno;
    return access(path, W_OK) == 0 ? 0 : errno;
}

void watchStopSignals()
{
    struct sigaction action {};
    action.sa_handler = noteStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int signal : {SIGINT, SIGTERM, SIGHUP})
        sigaction(signal, &action, nullptr);
}

bool stopRequested() { return stopSignalled != 0; }

bool terminalShowsStatus()
{
    const char* term = std::getenv("TERM");
    return isatty(STDERR_FILENO) && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

void writeStatus(const char* line, std::size_t length)
{
    ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
}

void leaveOpenGlUnused()
{
    // Qt's X platform otherwise loads an OpenGL driver for every window it makes; with Mesa's
    // software one that was a quarter of camgrab's start-up CPU (bench/README.md).
    setenv("QT_XCB_GL_INTEGRATION", "none", 0);
}
