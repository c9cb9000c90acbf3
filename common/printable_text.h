#pragma once

#include <string>

// Text from outside the program as micgrab and camgrab print it: a device's name, DISPLAY, a
// path, a server's reply. Whoever sets it chooses its bytes (a Bluetooth headset advertises its
// own name to anyone nearby), and a terminal acts on some of them: a control character or an
// escape sequence can retitle the window, clear the screen or forge a line of the report. Each byte that is a control character (C0, DEL, or C1 written as UTF-8) or
// not part of valid UTF-8 is shown as \xHH; everything else, valid UTF-8 letters included, is
// kept byte for byte. A null text prints as nothing.
std::string printableText(const char* text);
inline std::string printableText(const std::string& text) { return printableText(text.c_str()); }
