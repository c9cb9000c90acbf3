#pragma once

#include <X11/Xlib.h>

#include <string>

// XOpenDisplay, with what the X server said when it refused the connection: the X library writes
// the server's reason straight to standard error, where it would stand apart from camgrab's own
// line. refusal is empty when no server answered at all, or when the display opened.
Display* openDisplayHearingRefusal(std::string& refusal);

// The line for a display that refused camgrab: for want of authorisation (a user without the
// session's cookie, as under sudo) it names that cause and what to do.
std::string describeRefusal(const std::string& display, const std::string& refusal);
bool refusedForWantOfAuthorisation(const std::string& refusal);
