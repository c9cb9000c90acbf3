#include "console.h"
#include "console_posix.h"
#include "status_line.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Taking and giving back the terminal, and reading a key, never overlap: a read made after the
// terminal went back to line mode would wait for a whole line.
std::mutex terminalLock;
constexpr auto RESTORE_LOCK_WAIT = std::chrono::milliseconds(200);

// Set by consoleBegin on the main thread, read by the signal thread: what consoleBegin set before
// begun (inputIsTerminal, the saved flags) is seen by whoever sees begun.
std::atomic<bool> begun{false};
bool inputIsTerminal = false;
// The terminal whose foreground decides whether we may touch it; -1: none.
std::atomic<int> jobTerminal{-1};
std::atomic<bool> foreground{true};
std::atomic<bool> keysLive{false};
std::atomic<bool> ending{false};

std::atomic<bool> inputArrived{true};
bool inputSignals = false;
bool keySeen = false;

struct termios savedTerminal;
std::atomic<bool> terminalChanged{false};
int savedInputFlags = 0;
std::atomic<bool> inputFlagsChanged{false};

bool statusWanted = false;
// A file description of our own on the status terminal, non-blocking: stderr's is shared with the
// shell, which must never find O_NONBLOCK left on it. A stop before consoleBegin reads it too.
std::atomic<int> statusFd{-1};
std::atomic<bool> statusShowing{false};
std::atomic<unsigned> columns{DEFAULT_COLUMNS};
std::atomic<bool> statusStale{false};

bool inputReady()
{
    struct pollfd input {STDIN_FILENO, POLLIN, 0};
    // Data, end of input, an error or a closed descriptor all end the recording: none of them
    // can ever turn into a key press later.
    return poll(&input, 1, 0) > 0;
}

void readColumns()
{
    struct winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        columns = size.ws_col;
}

struct termios singleKeyMode(const struct termios& from)
{
    struct termios singleKey = from;
    singleKey.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
    singleKey.c_cc[VMIN] = 1;
    singleKey.c_cc[VTIME] = 0;
    return singleKey;
}

// With terminalLock held. Modes found are saved on the first take after each give-back; while
// taken, single-key mode is set again (a stop we could not see, SIGSTOP, lets the shell reset it).
void takeTerminal()
{
    if (!inputIsTerminal)
        return;
    if (!terminalChanged && tcgetattr(STDIN_FILENO, &savedTerminal) != 0)
        return;
    struct termios singleKey = singleKeyMode(savedTerminal);
    // TCSANOW, not TCSAFLUSH: a key typed ahead must still end the recording.
    if (tcsetattr(STDIN_FILENO, TCSANOW, &singleKey) == 0)
        terminalChanged = true;
}

void giveTerminal()
{
    if (terminalChanged.exchange(false))
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
}

// The lock, or after RESTORE_LOCK_WAIT none. Tried in a loop rather than through a timed mutex,
// whose timed lock (pthread_mutex_clocklock) ThreadSanitizer cannot follow.
std::unique_lock<std::mutex> lockWithinRestoreWait()
{
    std::unique_lock<std::mutex> lock(terminalLock, std::try_to_lock);
    const auto deadline = std::chrono::steady_clock::now() + RESTORE_LOCK_WAIT;
    while (!lock.owns_lock() && std::chrono::steady_clock::now() < deadline) {
        struct timespec oneMillisecond {0, 1000000};
        nanosleep(&oneMillisecond, nullptr);
        if (lock.try_lock())
            break;
    }
    return lock;
}

void eraseStatus(int fd)
{
    if (statusShowing.exchange(false)) {
        ssize_t ignored = write(fd, STATUS_LINE_ERASE, std::strlen(STATUS_LINE_ERASE));
        (void)ignored;
    }
}

} // namespace

void terminalNoteInput() { inputArrived = true; }

void terminalNoteResize()
{
    readColumns();
    statusStale = true;
}

void terminalFollowJob()
{
    if (!begun)
        return;
    const int terminal = jobTerminal;
    if (terminal < 0)
        return;
    const pid_t group = tcgetpgrp(terminal);
    // A terminal that is not our controlling one has no foreground to wait for.
    const bool front = group == -1 || group == getpgrp();
    std::lock_guard<std::mutex> lock(terminalLock);
    if (ending)
        return;
    foreground = front;
    if (front) {
        takeTerminal();
        keysLive = inputIsTerminal;
        // What was typed while we were away is looked at once.
        inputArrived = true;
        statusStale = true;
    } else {
        giveTerminal();
        keysLive = false;
    }
}

void terminalBeforeStop()
{
    std::lock_guard<std::mutex> lock(terminalLock);
    // Never wait here: with output stopped the stop itself would be held up.
    const int fd = statusFd;
    eraseStatus(fd >= 0 ? fd : STDERR_FILENO);
    giveTerminal();
    keysLive = false;
    foreground = false;
}

bool terminalAwaitingForeground() { return begun && jobTerminal >= 0 && !foreground && !ending; }

void consoleBegin()
{
    const char* term = std::getenv("TERM");
    statusWanted = isatty(STDERR_FILENO) && term != nullptr && *term != '\0' &&
                   std::strcmp(term, "dumb") != 0;
    if (statusWanted) {
        readColumns();
        statusFd = open("/proc/self/fd/2", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    }
    inputIsTerminal = isatty(STDIN_FILENO);
    jobTerminal = inputIsTerminal ? STDIN_FILENO : isatty(STDERR_FILENO) ? STDERR_FILENO : -1;

    // Let the input raise SIGIO, so that a pass with nothing typed makes no system call.
    savedInputFlags = fcntl(STDIN_FILENO, F_GETFL);
    if (savedInputFlags >= 0 && fcntl(STDIN_FILENO, F_SETOWN, getpid()) == 0 &&
        fcntl(STDIN_FILENO, F_SETFL, savedInputFlags | O_ASYNC) == 0) {
        inputFlagsChanged = true;
        inputSignals = true;
    }

    begun = true;
    terminalFollowJob();
    // Input that is already there, or that can never raise a signal (a file, /dev/null), shows in
    // the first test. Where no signal can be had at all, every test polls.
    inputArrived = true;
}

bool consoleKeyWaiting()
{
    if (keySeen)
        return true;
    // SIGIO also comes when a terminal's output drains, so it only says: look.
    if (inputSignals && !inputArrived.load(std::memory_order_relaxed))
        return false;
    inputArrived = false;
    if (!inputIsTerminal) {
        keySeen = inputReady();
        return keySeen;
    }
    std::lock_guard<std::mutex> lock(terminalLock);
    // In the background the keys belong to the shell.
    if (!keysLive || !inputReady())
        return false;
    // The key is taken, so it neither runs into the next command nor (Ctrl-D) ends the shell.
    // One read takes all that arrived together: the bytes of an arrow key or a paste.
    char typed[64];
    ssize_t ignored = read(STDIN_FILENO, typed, sizeof typed);
    (void)ignored;
    keySeen = true;
    return true;
}

bool consoleKeysFromTerminal() { return inputIsTerminal; }

bool consoleTerminalGone(int fd, int error)
{
    // A terminal after its hang-up answers writes with EIO (ENXIO on some); a file or a pipe
    // that fails that way has really failed.
    if (error != EIO && error != ENXIO)
        return false;
    struct stat status;
    if (fstat(fd, &status) != 0 || !S_ISCHR(status.st_mode))
        return false;
    // Also where SIGHUP was ignored (nohup) or came to another process: the terminal says so.
    struct pollfd output {fd, POLLOUT, 0};
    return consoleHungUp() || (poll(&output, 1, 0) > 0 && (output.revents & POLLHUP));
}

void consoleSleepOneMillisecond()
{
    struct timespec oneMillisecond {0, 1000000};
    nanosleep(&oneMillisecond, nullptr);
}

bool consoleShowsStatus() { return statusWanted; }

unsigned consoleColumns() { return columns.load(std::memory_order_relaxed); }

bool consoleStatusStale()
{
    return statusStale.load(std::memory_order_relaxed) && statusStale.exchange(false);
}

void consoleShowStatus(const char* line, unsigned long length)
{
    if (!statusWanted || !foreground.load(std::memory_order_relaxed))
        return;
    ssize_t written = -1;
    const int fd = statusFd.load(std::memory_order_relaxed);
    if (fd >= 0) {
        written = write(fd, line, length);
    } else {
        // No descriptor of our own: write only what the terminal says it can take now.
        struct pollfd output {STDERR_FILENO, POLLOUT, 0};
        if (poll(&output, 1, 0) > 0 && (output.revents & POLLOUT))
            written = write(STDERR_FILENO, line, length);
    }
    // A part written still shows; the next redraw starts by erasing it.
    if (written > 0)
        statusShowing = true;
}

void consoleClearStatus() { eraseStatus(STDERR_FILENO); }

void consoleRestore()
{
    ending = true;
    // Whoever holds the lock gives it up at once; waiting is bounded all the same, for the
    // watchdog's sake.
    std::unique_lock<std::mutex> lock = lockWithinRestoreWait();
    consoleClearStatus();
    giveTerminal();
    keysLive = false;
    // The flags belong to the open file the shell shares with us: take back only our O_ASYNC,
    // whatever else the shell set meanwhile.
    if (inputFlagsChanged.exchange(false)) {
        int flags = fcntl(STDIN_FILENO, F_GETFL);
        if (flags >= 0)
            fcntl(STDIN_FILENO, F_SETFL, (flags & ~O_ASYNC) | (savedInputFlags & O_ASYNC));
    }
}
