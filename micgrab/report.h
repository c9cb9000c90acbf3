#pragma once

#include <string>

// What micgrab says: its report on standard output and its error lines on standard error.

// Writes text to standard output at once: each line of the report is out before the next step,
// which may end the program with _exit.
void report(const std::string& text);

// Whether standard output could not be written (a reader that went away, a full disk). Such a
// failure never ends the recording (SIGPIPE is ignored from the start); it is said once at the
// end, and nothing more is written after it. A terminal that hung up (its window closed) is no
// such failure: the report goes unheard, and the recording ends as it would have.
bool reportFailed();
int reportErrorNumber();

// One line on standard error, never on the status line.
void fail(const char* message);
void failWithReason(const char* what, int reason);
