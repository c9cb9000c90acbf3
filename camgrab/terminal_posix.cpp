// The status line's side of the terminal: its width, and writes that never wait for it.
#include "platform.h"
#include "status_line.h"

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int UNKNOWN_WIDTH_COLUMNS = 80;
// How long the last erase may wait for a slow terminal before the line is left as it is.
constexpr int ERASE_WAIT_MS = 200;

// The terminal opened afresh, non-blocking. Not a dup of descriptor 2: a dup shares the open file
// with the shell, which would then find O_NONBLOCK set on its own terminal.
int statusFd = -1;
bool statusFdTried = false;
bool statusShown = false;

int openStatusTerminal()
{
    struct stat standardError {};
    struct stat reopened {};
    if (fstat(STDERR_FILENO, &standardError) != 0)
        return -1;
    int fd = open("/proc/self/fd/2", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (fstat(fd, &reopened) != 0 || !S_ISCHR(reopened.st_mode) ||
        reopened.st_rdev != standardError.st_rdev) {
        close(fd);
        return -1;
    }
    return fd;
}

// Bytes written, or -1 when the terminal would have made us wait (or failed).
ssize_t writeWithoutWaiting(const char* bytes, std::size_t length)
{
    if (!statusFdTried) {
        statusFd = openStatusTerminal();
        statusFdTried = true;
    }
    if (statusFd >= 0)
        return write(statusFd, bytes, length);
    // Where the terminal cannot be opened again (no /proc), ask first: a short line then fits.
    struct pollfd out = {STDERR_FILENO, POLLOUT, 0};
    if (poll(&out, 1, 0) != 1 || (out.revents & POLLOUT) == 0)
        return -1;
    return write(STDERR_FILENO, bytes, length);
}

} // namespace

bool terminalShowsStatus()
{
    const char* term = std::getenv("TERM");
    return isatty(STDERR_FILENO) && term != nullptr && *term != '\0' && std::strcmp(term, "dumb") != 0;
}

// Asked again at every redraw rather than on SIGWINCH: a handler for it would interrupt the
// camera's wait for a frame, and OpenCV's V4L2 capture takes that for a camera that stopped.
int terminalColumns()
{
    struct winsize size {};
    // A terminal that does not know its size (some serial lines, a bare pty) reports 0.
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) != 0 || size.ws_col == 0)
        return UNKNOWN_WIDTH_COLUMNS;
    return size.ws_col;
}

void writeStatus(const char* line, std::size_t length)
{
    // A redraw cut short leaves part of a line, which the next one's erase clears.
    if (writeWithoutWaiting(line, length) > 0)
        statusShown = true;
}

void eraseStatus()
{
    if (!statusShown)
        return;
    statusShown = false;
    struct pollfd out = {statusFd >= 0 ? statusFd : STDERR_FILENO, POLLOUT, 0};
    if (poll(&out, 1, ERASE_WAIT_MS) == 1 && (out.revents & POLLOUT) != 0)
        writeWithoutWaiting(STATUS_LINE_ERASE, std::strlen(STATUS_LINE_ERASE));
}
