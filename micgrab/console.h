#pragma once

// The console as the recording loop needs it: a key test that does not block, a 1 ms sleep, the
// stop signals turned into a request to stop, job control, and a status line that never holds the
// recording up.

// Call as the first thing in main, before any library runs: closed standard descriptors are opened
// on /dev/null, and the stop signals (interrupt, terminate, hang-up, quit), job control and the
// window size go to one thread of our own, so no library thread ever receives them. A signal that
// was ignored when the program started stays ignored. SIGPIPE and SIGXFSZ are ignored: a write to a
// closed pipe or past a file size limit fails instead of killing the program. Until
// consoleRecordingStarts(), a stop signal ends the program at once with status 128 + the signal.
void consoleTakeSignals();

// Names a file this run has just created: a stop signal before the recording starts removes it
// before the program ends, so such a stop leaves nothing behind. Call right after the file exists.
void consoleRemoveOnEarlyStop(const char* path);

// From here on a stop signal asks the loop to stop (consoleStopRequested) instead of ending the
// program, and the file is no longer removed.
void consoleRecordingStarts();

// Prepares the key test. A terminal on standard input is put into single-key, no-echo mode while
// the program is in the foreground, and given back before every job-control stop; in the
// background the terminal is neither changed nor read.
void consoleBegin();

// A key press (read, so it goes no further), or any byte or the end of input when standard input
// is no terminal (left there). Costs no system call while nothing has arrived.
bool consoleKeyWaiting();

bool consoleStopRequested();

// Whether the stop came from a hang-up (SIGHUP): the terminal has closed.
bool consoleHungUp();

// Whether a write to fd that failed with error failed because fd is a terminal that has hung up
// (its window closed, the connection to it lost). Such a terminal cannot be told anything any
// more, and that is no failure of the recording.
bool consoleTerminalGone(int fd, int error);

// Whether the key that ends the recording is read from a terminal (standard input is one), so
// that the status line may say a key stops it. Valid after consoleBegin().
bool consoleKeysFromTerminal();

// Counts up as micgrab stops itself for Ctrl-Z and again once it is continued, so it is odd while
// such a pause is under way. The sound of a pause the user asked for is no lost sound; a stop
// micgrab did not perform (SIGSTOP from outside) does not count here.
unsigned consolePauses();

void consoleSleepOneMillisecond();

// Whether a live status line belongs on standard error: only on a terminal that can redraw one.
bool consoleShowsStatus();
// The terminal's width as last reported (it is read again when the window changes).
unsigned consoleColumns();
// True once after the line was lost or outgrown: a continue, a resize, a coming to the foreground.
bool consoleStatusStale();
// Replaces the status line with line, which starts by erasing the old one. Never waits: when the
// terminal cannot take the line now (output stopped, a slow terminal), this redraw is skipped.
// Nothing is drawn while the program is in the background.
void consoleShowStatus(const char* line, unsigned long length);
void consoleClearStatus();

// Gives the terminal back as it was found, status line erased. Idempotent, and safe from any
// thread, also from one that is about to _exit.
void consoleRestore();
