// The keyboard map comes from the X server: the layouts the user set up (setxkbmap, the desktop's
// keyboard settings) are its groups.
#include "quit_key.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdlib>

namespace {

// Opened at the first key that needs the map, and kept: keys are rare, the map can change
// between them (a layout added while recording), so it is read afresh for each.
Display* keyboardDisplay = nullptr;

std::vector<std::vector<int>> symbolsOfEachKey()
{
    std::vector<std::vector<int>> keys;
    if (keyboardDisplay == nullptr)
        keyboardDisplay = XOpenDisplay(nullptr);
    if (keyboardDisplay == nullptr)
        return keys;
    XkbDescPtr keyboard = XkbGetMap(keyboardDisplay, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (keyboard == nullptr)
        return keys;
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
        std::vector<int> symbols;
        for (int group = 0; group < XkbKeyNumGroups(keyboard, code); ++group)
            for (int level = 0; level < XkbKeyGroupWidth(keyboard, code, group); ++level)
                symbols.push_back(static_cast<int>(XkbKeySymEntry(keyboard, code, level, group)));
        keys.push_back(symbols);
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return keys;
}

} // namespace

bool isQuitKey(int key)
{
    if (key < 0)
        return false;
    if (typedOnQuitKey(key, {}))
        return true;
    // A Latin-1 symbol says itself what was typed; only another one needs the map.
    return key > 0xFF && typedOnQuitKey(key, symbolsOfEachKey());
}

void askForWholeKeyCodes()
{
    // OpenCV's waitKey reads this once, at its first call, and then returns what the GUI library
    // reported whole; waitKeyEx would too, but the loop's waits stay as they are.
    setenv("OPENCV_LEGACY_WAITKEY", "1", 0);
}
