#pragma once

#include <cstddef>
#include <string>

// False, with the reason, when no window could be opened: the GUI library would abort instead.
bool desktopReachable(std::string& why);

// A file size limit (ulimit -f) would otherwise kill camgrab with SIGXFSZ at the write that
// passes it, the file without its index; ignored, the write fails, and the run stops before.
void ignoreFileSizeSignal();

// Interrupt, terminate, hang-up and quit only raise a flag; the loop ends at its next key wait.
// A signal that was ignored when camgrab started (nohup, a background job) stays ignored.
void watchStopSignals();
bool stopRequested();

// Whether standard error is a terminal that can redraw a status line.
bool terminalShowsStatus();
// The width of that terminal in columns as it is now.
int terminalColumns();
// Draws the line only if the terminal takes it at once: a stopped or slow terminal (Ctrl-S)
// skips a redraw and never holds up the loop.
void writeStatus(const char* line, std::size_t length);
// Erases the status line if one is on the screen: at the end and before an error line.
void eraseStatus();

// Cuts the camera backend's wait for a frame (10 s by its own default) to this many seconds.
void limitCameraWait(int seconds);

// Before the first window: the window is drawn without OpenGL, so the GUI library is told not to
// set OpenGL up for it. A setting of the user's own is kept.
void leaveOpenGlUnused();
