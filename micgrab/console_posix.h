#pragma once

// Between the console (console_posix.cpp) and the thread that receives its signals
// (signals_posix.cpp). All of these are called from that thread.

// Input may have arrived on standard input.
void terminalNoteInput();
// The window changed size.
void terminalNoteResize();
// After a continue, or now and then while in the background: in the foreground the terminal is
// taken (single-key mode) and read; in the background it is left to the shell.
void terminalFollowJob();
// Before the process stops for job control: the terminal as it was found, no status line.
void terminalBeforeStop();
// Whether the job's coming to the foreground has to be watched for (a shell's fg sends no signal
// to a job that is already running).
bool terminalAwaitingForeground();
