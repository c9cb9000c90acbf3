// The process's signals all go to one thread of ours that waits for them: library threads never
// see one, and what a signal does can be more than setting a flag (end the program before the
// recording, give the terminal back before a stop).
#include "console.h"
#include "console_posix.h"
#include "process_environment.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <ctime>
#include <pthread.h>
#include <unistd.h>

namespace {

const int STOP_SIGNALS[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT};
// Signals that only tell the console something.
const int CONSOLE_SIGNALS[] = {SIGIO, SIGWINCH, SIGCONT};

// How often a job in the background looks whether it was brought to the foreground.
constexpr long FOREGROUND_CHECK_NANOSECONDS = 100 * 1000 * 1000;

sigset_t waited;
// What the main thread itself takes once recording: a signal sent while it runs then acts before
// its next test, as a handler would (a stop flag, or a look at the input).
sigset_t takenWhileRecording;
std::atomic<bool> recording{false};
std::atomic<bool> stopRequested{false};
std::atomic<bool> hungUp{false};
std::atomic<unsigned> pauses{0};
std::atomic<const char*> removeOnEarlyStop{nullptr};

bool ignoredAtStart(int signal)
{
    struct sigaction current {};
    return sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

void noteStop(int signal)
{
    if (signal == SIGHUP)
        hungUp = true;
    stopRequested = true;
}

void install(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    sigaction(signal, &action, nullptr);
}

[[noreturn]] void endBeforeRecording(int signal)
{
    if (const char* path = removeOnEarlyStop.exchange(nullptr))
        unlink(path);
    consoleRestore();
    _exit(128 + signal);
}

// Stops the process as SIGTSTP's default would, after the terminal went back to the shell; returns
// once the process is continued.
void stopForJobControl()
{
    terminalBeforeStop();
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(SIGTSTP, &byDefault, nullptr);
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    // Only this thread lets it through, so the stop happens here, before raise returns. The shell
    // then sees a job stopped by SIGTSTP, as with any program.
    // The count is odd from before the stop until after the continue: the other threads, which
    // may run again before this one, already see the pause.
    pauses.fetch_add(1);
    pthread_sigmask(SIG_UNBLOCK, &stop, nullptr);
    raise(SIGTSTP);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    pauses.fetch_add(1);
    // An orphaned process group is not stopped at all: take the terminal again either way.
    terminalFollowJob();
}

void* receiveSignals(void*)
{
    // Also SIGTTOU: giving the terminal back from the background must not stop us.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    for (;;) {
        int signal;
        if (terminalAwaitingForeground()) {
            struct timespec wait {0, FOREGROUND_CHECK_NANOSECONDS};
            signal = sigtimedwait(&waited, nullptr, &wait);
            if (signal < 0) {
                terminalFollowJob();
                continue;
            }
        } else {
            signal = sigwaitinfo(&waited, nullptr);
            if (signal < 0)
                continue;
        }
        switch (signal) {
        case SIGIO:
            terminalNoteInput();
            break;
        case SIGWINCH:
            terminalNoteResize();
            terminalFollowJob();
            break;
        case SIGCONT:
            terminalFollowJob();
            break;
        case SIGTSTP:
            stopForJobControl();
            break;
        default:
            if (!recording)
                endBeforeRecording(signal);
            noteStop(signal);
            break;
        }
    }
    return nullptr;
}

pthread_t receiver;
bool receiving = false;

} // namespace

void consoleTakeSignals()
{
    openClosedStandardDescriptors();
    // A reader of standard output that goes away (micgrab | head) must not end the recording:
    // the write fails with EPIPE instead, and the program says so at the end.
    signal(SIGPIPE, SIG_IGN);
    // A file size limit (ulimit -f) must not kill it either: the audio library's shared memory,
    // sized with ftruncate, and Capture.wav at the limit fail with EFBIG instead, as a file
    // system's own largest file does, and the recording stops with the file whole.
    signal(SIGXFSZ, SIG_IGN);

    sigemptyset(&waited);
    // nohup and a shell's background job leave some of these ignored: they stay so.
    sigemptyset(&takenWhileRecording);
    sigaddset(&takenWhileRecording, SIGIO);
    for (int signal : STOP_SIGNALS)
        if (!ignoredAtStart(signal)) {
            sigaddset(&waited, signal);
            sigaddset(&takenWhileRecording, signal);
        }
    if (!ignoredAtStart(SIGTSTP))
        sigaddset(&waited, SIGTSTP);
    for (int signal : CONSOLE_SIGNALS)
        sigaddset(&waited, signal);
    // Threads started later, OpenAL's too, inherit this mask.
    pthread_sigmask(SIG_BLOCK, &waited, nullptr);
    receiving = pthread_create(&receiver, nullptr, receiveSignals, nullptr) == 0;
    if (receiving)
        pthread_detach(receiver);
    else
        // Nobody to receive them: their default actions are better than none.
        pthread_sigmask(SIG_UNBLOCK, &waited, nullptr);
}

void consoleRemoveOnEarlyStop(const char* path) { removeOnEarlyStop = path; }

void consoleRecordingStarts()
{
    recording = true;
    removeOnEarlyStop = nullptr;
    install(SIGIO, [](int) { terminalNoteInput(); });
    for (int signal : STOP_SIGNALS)
        if (sigismember(&takenWhileRecording, signal))
            install(signal, noteStop);
    pthread_sigmask(SIG_UNBLOCK, &takenWhileRecording, nullptr);
    // Wakes the receiver so that a job started in the background begins to watch for the
    // foreground.
    if (receiving)
        pthread_kill(receiver, SIGWINCH);
}

bool consoleStopRequested() { return stopRequested.load(std::memory_order_relaxed); }

bool consoleHungUp() { return hungUp.load(); }

unsigned consolePauses() { return pauses.load(); }
