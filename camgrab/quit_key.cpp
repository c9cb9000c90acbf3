/*
 * Judges a key symbol by itself when it is Latin-1, and otherwise by whether some key that types
 * it also types q or Q in another layout or level.
 */
#include "quit_key.h"

#include <algorithm>

namespace {

constexpr int QUIT_KEY = 'q';
constexpr int QUIT_KEY_SHIFTED = 'Q';
// Key symbols below this are Latin-1 characters, and say which letter the user typed.
constexpr int FIRST_NON_LATIN_SYMBOL = 0x100;

bool typesQuit(const std::vector<int>& symbols)
{
    return std::find(symbols.begin(), symbols.end(), QUIT_KEY) != symbols.end() ||
           std::find(symbols.begin(), symbols.end(), QUIT_KEY_SHIFTED) != symbols.end();
}

} // namespace

bool typedOnQuitKey(int key, const std::vector<std::vector<int>>& symbolsOfEachKey)
{
    // Needs no map, so q and Q are recognised even with an empty list.
    if (key == QUIT_KEY || key == QUIT_KEY_SHIFTED)
        return true;
    if (key < FIRST_NON_LATIN_SYMBOL)
        return false;
    for (const std::vector<int>& symbols : symbolsOfEachKey)
        if (std::find(symbols.begin(), symbols.end(), key) != symbols.end() && typesQuit(symbols))
            return true;
    return false;
}
