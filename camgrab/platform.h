#pragma once

#include <cstddef>
#include <string>

// False, with the reason, when no window could be opened: the GUI library would abort instead.
bool desktopReachable(std::string& why);

// Interrupt, terminate and hang-up only raise a flag; the loop ends at its next key wait.
void watchStopSignals();
bool stopRequested();

// Whether standard error is a terminal that can redraw a status line.
bool terminalShowsStatus();
void writeStatus(const char* line, std::size_t length);

// Cuts the camera backend's wait for a frame (10 s by its own default) to this many seconds.
void limitCameraWait(int seconds);
