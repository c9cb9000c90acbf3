#pragma once

#include <string>

// A device's name as micgrab prints it. Whoever names a device chooses its bytes (a Bluetooth
// headset advertises its own name to anyone nearby), and a terminal acts on some of them: a
// control character or an escape sequence can retitle the window, clear the screen or forge a
// line of the report. Each byte that is a control character (C0, DEL, or C1 written as UTF-8) or
// not part of valid UTF-8 is shown as \xHH; everything else, valid UTF-8 letters included, is
// kept byte for byte. A null name prints as nothing.
std::string printableDeviceName(const char* name);
