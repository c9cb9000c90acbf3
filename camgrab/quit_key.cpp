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

bool typedOnQuitKey(int key, const std::vector<std::vector<int>>& symbolsOfEachKey,
                    int quitKeyPlace)
{
    if (key == QUIT_KEY || key == QUIT_KEY_SHIFTED)
        return true;
    const bool someLayoutTypesQuit =
        std::any_of(symbolsOfEachKey.begin(), symbolsOfEachKey.end(), typesQuit);
    if (!someLayoutTypesQuit) {
        // No q to press: the user presses the key where q is on the keyboards shortcuts are
        // printed for, as desktop programs match their shortcuts there.
        if (quitKeyPlace < 0 || quitKeyPlace >= static_cast<int>(symbolsOfEachKey.size()))
            return false;
        const std::vector<int>& symbols = symbolsOfEachKey[quitKeyPlace];
        return std::find(symbols.begin(), symbols.end(), key) != symbols.end();
    }
    if (key < FIRST_NON_LATIN_SYMBOL)
        return false;
    for (const std::vector<int>& symbols : symbolsOfEachKey)
        if (std::find(symbols.begin(), symbols.end(), key) != symbols.end() && typesQuit(symbols))
            return true;
    return false;
}
