#include "console.h"

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <termios.h>
#include <unistd.h>

namespace {

volatile sig_atomic_t inputArrived = 0;
volatile sig_atomic_t stopRequested = 0;
bool keySeen = false;

struct termios savedTerminal;
std::atomic<bool> terminalChanged{false};
int savedInputFlags = 0;
std::atomic<bool> inputFlagsChanged{false};
bool inputSignals = false;

bool statusWanted = false;
std::atomic<bool> statusShowing{false};
const char ERASE_LINE[] = "\r\x1b[K";

const int HANDLED_SIGNALS[] = {SIGIO, SIGINT, SIGTERM, SIGHUP};

void noteInput(int) { inputArrived = 1; }
void noteStop(int) { stopRequested = 1; }

sigset_t handledSignals()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : HANDLED_SIGNALS)
        sigaddset(&set, signal);
    return set;
}

void install(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

bool inputReady()
{
    struct pollfd input {STDIN_FILENO, POLLIN, 0};
    // Data, end of input, an error or a closed descriptor all end the recording: none of them
    // can ever turn into a key press later.
    return poll(&input, 1, 0) > 0;
}

bool inForeground() { return tcgetpgrp(STDIN_FILENO) == getpgrp(); }

} // namespace

void consoleBlockSignals()
{
    sigset_t set = handledSignals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void consoleBegin()
{
    const char* term = std::getenv("TERM");
    statusWanted = isatty(STDERR_FILENO) && term != nullptr && *term != '\0' &&
                   std::strcmp(term, "dumb") != 0;

    install(SIGIO, noteInput);
    install(SIGINT, noteStop);
    install(SIGTERM, noteStop);
    install(SIGHUP, noteStop);

    // A background job touching the terminal's modes would be stopped by SIGTTOU.
    if (isatty(STDIN_FILENO) && inForeground() && tcgetattr(STDIN_FILENO, &savedTerminal) == 0) {
        struct termios singleKey = savedTerminal;
        singleKey.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO));
        singleKey.c_cc[VMIN] = 1;
        singleKey.c_cc[VTIME] = 0;
        // TCSANOW, not TCSAFLUSH: a key typed ahead must still end the recording.
        if (tcsetattr(STDIN_FILENO, TCSANOW, &singleKey) == 0)
            terminalChanged = true;
    }

    // Let the input raise SIGIO, so that a pass with nothing typed makes no system call.
    savedInputFlags = fcntl(STDIN_FILENO, F_GETFL);
    if (savedInputFlags >= 0 && fcntl(STDIN_FILENO, F_SETOWN, getpid()) == 0 &&
        fcntl(STDIN_FILENO, F_SETFL, savedInputFlags | O_ASYNC) == 0) {
        inputFlagsChanged = true;
        inputSignals = true;
    }

    sigset_t set = handledSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);

    // Input that is already there, or that can never raise a signal (a file, /dev/null), shows in
    // the first test. Where no signal can be had at all, every test polls.
    inputArrived = 1;
}

bool consoleKeyWaiting()
{
    if (keySeen)
        return true;
    // SIGIO also comes when a terminal's output drains, so it only says: look.
    if (!inputArrived && inputSignals)
        return false;
    inputArrived = 0;
    keySeen = inputReady();
    return keySeen;
}

bool consoleStopRequested() { return stopRequested != 0; }

void consoleSleepOneMillisecond()
{
    struct timespec oneMillisecond {0, 1000000};
    nanosleep(&oneMillisecond, nullptr);
}

bool consoleShowsStatus() { return statusWanted; }

void consoleShowStatus(const char* line, unsigned long length)
{
    if (!statusWanted)
        return;
    statusShowing = true;
    ssize_t ignored = write(STDERR_FILENO, line, length);
    (void)ignored;
}

void consoleClearStatus()
{
    if (statusShowing.exchange(false)) {
        ssize_t ignored = write(STDERR_FILENO, ERASE_LINE, sizeof ERASE_LINE - 1);
        (void)ignored;
    }
}

void consoleRestore()
{
    consoleClearStatus();
    if (terminalChanged.exchange(false))
        tcsetattr(STDIN_FILENO, TCSANOW, &savedTerminal);
    // The flags belong to the open file the shell shares with us: give O_ASYNC back too.
    if (inputFlagsChanged.exchange(false))
        fcntl(STDIN_FILENO, F_SETFL, savedInputFlags);
}
