// The keyboard map comes from the X server: the layouts the user set up (setxkbmap, the desktop's
// keyboard settings) are its groups.
#include "quit_key.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include <cstdlib>
#include <cstring>

namespace {

// Opened at the first key that needs the map, and kept: keys are rare, the map can change
// between them (a layout added while recording), so it is read afresh for each.
Display* keyboardDisplay = nullptr;

// The XKB name of the key in q's place, whatever the layout: row D, first letter key.
const char QUIT_KEY_NAME[XkbKeyNameLength] = {'A', 'D', '0', '1'};

// Every key's symbols; quitKeyPlace, the number of the key named AD01 among them (-1: none).
std::vector<std::vector<int>> symbolsOfEachKey(int& quitKeyPlace)
{
    std::vector<std::vector<int>> keys;
    quitKeyPlace = -1;
    if (keyboardDisplay == nullptr)
        keyboardDisplay = XOpenDisplay(nullptr);
    if (keyboardDisplay == nullptr)
        return keys;
    XkbDescPtr keyboard = XkbGetMap(keyboardDisplay, XkbKeyTypesMask | XkbKeySymsMask, XkbUseCoreKbd);
    if (keyboard == nullptr)
        return keys;
    const bool named = XkbGetNames(keyboardDisplay, XkbKeyNamesMask, keyboard) == Success &&
                       keyboard->names != nullptr && keyboard->names->keys != nullptr;
    for (int code = keyboard->min_key_code; code <= keyboard->max_key_code; ++code) {
        std::vector<int> symbols;
        for (int group = 0; group < XkbKeyNumGroups(keyboard, code); ++group)
            for (int level = 0; level < XkbKeyGroupWidth(keyboard, code, group); ++level)
                symbols.push_back(static_cast<int>(XkbKeySymEntry(keyboard, code, level, group)));
        keys.push_back(symbols);
        if (named && std::memcmp(keyboard->names->keys[code].name, QUIT_KEY_NAME,
                                 XkbKeyNameLength) == 0)
            quitKeyPlace = code - keyboard->min_key_code;
    }
    XkbFreeKeyboard(keyboard, 0, True);
    return keys;
}

} // namespace

bool isQuitKey(int key)
{
    if (key < 0)
        return false;
    if (typedOnQuitKey(key, {}, -1))
        return true;
    int quitKeyPlace = -1;
    const std::vector<std::vector<int>> keys = symbolsOfEachKey(quitKeyPlace);
    return typedOnQuitKey(key, keys, quitKeyPlace);
}

void askForWholeKeyCodes()
{
    // OpenCV's waitKey reads this once, at its first call, and then returns what the GUI library
    // reported whole; waitKeyEx would too, but the loop's waits stay as they are.
    setenv("OPENCV_LEGACY_WAITKEY", "1", 0);
}
