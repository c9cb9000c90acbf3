#pragma once

#include <cstddef>
#include <string>

// False, with the reason, when no window could be opened: the GUI library would abort instead.
bool desktopReachable(std::string& why);

// errno of creating path for writing, 0 if it can be created. Leaves no new file behind.
int whyFileCannotBeCreated(const char* path);

// Interrupt, terminate and hang-up only raise a flag; the loop ends at its next key wait.
void watchStopSignals();
bool stopRequested();

// Whether standard error is a terminal that can redraw a status line.
bool terminalShowsStatus();
void writeStatus(const char* line, std::size_t length);

// Before the first window: the window is drawn without OpenGL, so the GUI library is told not to
// set OpenGL up for it. A setting of the user's own is kept.
void leaveOpenGlUnused();
