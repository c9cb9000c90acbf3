#pragma once

// The console as the recording loop needs it: a key test that neither blocks nor consumes the key,
// a 1 ms sleep, and the stop signals (interrupt, terminate, hang-up) turned into a request to stop.

// Call first in main, before any library can start threads: the signals handled here are then
// delivered to the main thread only.
void consoleBlockSignals();

// Prepares the key test and the stop signals for the calling thread. A terminal on standard input
// is put into single-key, no-echo mode until consoleRestore().
void consoleBegin();

// A key press, or any byte or the end of input when standard input is no terminal. Costs no system
// call while nothing has arrived.
bool consoleKeyWaiting();

bool consoleStopRequested();

void consoleSleepOneMillisecond();

// Whether a live status line belongs on standard error: only on a terminal that can redraw one.
bool consoleShowsStatus();
// Replaces the status line with line, which starts by erasing the old one.
void consoleShowStatus(const char* line, unsigned long length);
void consoleClearStatus();

// Gives the terminal back as it was found, status line erased. Idempotent, and safe from any thread, also from one
// that is about to _exit.
void consoleRestore();
