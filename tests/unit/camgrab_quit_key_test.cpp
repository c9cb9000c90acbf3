#include "quit_key.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Key symbols as the X server names them.
constexpr int CYRILLIC_SHORTI = 0x6ca, CYRILLIC_SHORTI_CAPITAL = 0x6ea;
constexpr int CYRILLIC_EF = 0x6c6, CYRILLIC_EF_CAPITAL = 0x6e6;
constexpr int ARMENIAN_JA = 0x1000571, ARMENIAN_JA_CAPITAL = 0x1000541; // its low byte is 'q'
constexpr int ARMENIAN_CHE = 0x1000573, ARMENIAN_CHE_CAPITAL = 0x1000543;
constexpr int SHIFT_L = 0xffe1, CAPS_LOCK = 0xffe5;

using Keyboard = std::vector<std::vector<int>>;

// The keys marked Q, 2 and A on a US keyboard, and Shift and Caps Lock, each with what it types
// in every layout of the map and every shift level.
const Keyboard US_RU = {{'q', 'Q', CYRILLIC_SHORTI, CYRILLIC_SHORTI_CAPITAL},
                        {'2', '@', '2', '"'},
                        {'a', 'A', CYRILLIC_EF, CYRILLIC_EF_CAPITAL},
                        {SHIFT_L},
                        {CAPS_LOCK}};
const Keyboard RU_ALONE = {{CYRILLIC_SHORTI, CYRILLIC_SHORTI_CAPITAL},
                           {'2', '"'},
                           {CYRILLIC_EF, CYRILLIC_EF_CAPITAL}};
const Keyboard AM_US = {{ARMENIAN_CHE, ARMENIAN_CHE_CAPITAL, 'q', 'Q'},
                        {ARMENIAN_JA, ARMENIAN_JA_CAPITAL, '2', '@'},
                        {'a', 'A', 'a', 'A'}};
// French (AZERTY) beside US: the key marked A types q, the one marked Q types a.
const Keyboard FR_US = {{'a', 'A', 'q', 'Q'}, {0xe9, '2', '2', '@'}, {'q', 'Q', 'a', 'A'}};
// Greek alone: its q place types ; and :, which other keys do not.
const Keyboard GR_ALONE = {{';', ':'}, {'2', '@'}, {0x7e1, 0x7c1}};
// The keys' numbers in these maps.
constexpr int Q_PLACE = 0, A_PLACE = 2;

TEST(QuitKey, IsTheLetterQOrTheKeyThatTypesItInAnotherLayout)
{
    struct Case {
        const char* what;
        int key;
        const Keyboard& keyboard;
        int quitKeyPlace;
        bool ends;
    };
    const Case cases[] = {
        {"q", 'q', US_RU, Q_PLACE, true},
        {"Q (Shift or Caps Lock)", 'Q', US_RU, Q_PLACE, true},
        {"q with no map at hand", 'q', {}, -1, true},
        {"the q key in Russian", CYRILLIC_SHORTI, US_RU, Q_PLACE, true},
        {"the q key in Russian, shifted", CYRILLIC_SHORTI_CAPITAL, US_RU, Q_PLACE, true},
        {"the a key in Russian", CYRILLIC_EF, US_RU, Q_PLACE, false},
        {"the q key in Russian with no map at hand", CYRILLIC_SHORTI, {}, -1, false},
        {"the 2 key in Armenian (low byte 'q')", ARMENIAN_JA, AM_US, Q_PLACE, false},
        {"the 2 key in Armenian, shifted", ARMENIAN_JA_CAPITAL, AM_US, Q_PLACE, false},
        {"the q key in Armenian", ARMENIAN_CHE, AM_US, Q_PLACE, true},
        {"q typed on French's A key", 'q', FR_US, Q_PLACE, true},
        {"a typed on French's Q key", 'a', FR_US, Q_PLACE, false},
        {"2", '2', US_RU, Q_PLACE, false},
        {"Shift alone", SHIFT_L, US_RU, Q_PLACE, false},
        {"Caps Lock alone", CAPS_LOCK, US_RU, Q_PLACE, false},
        {"Caps Lock's low byte", CAPS_LOCK & 0xFF, US_RU, Q_PLACE, false},
        {"a symbol no key types", 0x1000000 + 'q', US_RU, Q_PLACE, false},
        // No layout types q: the key in q's place does.
        {"the q place in Russian alone", CYRILLIC_SHORTI, RU_ALONE, Q_PLACE, true},
        {"the q place in Russian alone, shifted", CYRILLIC_SHORTI_CAPITAL, RU_ALONE, Q_PLACE,
         true},
        {"the a place in Russian alone", CYRILLIC_EF, RU_ALONE, Q_PLACE, false},
        {"2 in Russian alone", '2', RU_ALONE, Q_PLACE, false},
        {"Russian alone, the q place not known", CYRILLIC_SHORTI, RU_ALONE, -1, false},
        {"the q place in Greek alone (a Latin-1 ;)", ';', GR_ALONE, Q_PLACE, true},
        {"the a place in Greek alone", 0x7e1, GR_ALONE, Q_PLACE, false},
        // A layout that types q: the place counts for nothing.
        {"a typed on French's Q key, its place known", 'a', FR_US, Q_PLACE, false},
        {"the a key in Russian, the place taken for it", CYRILLIC_EF, US_RU, A_PLACE, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(typedOnQuitKey(c.key, c.keyboard, c.quitKeyPlace), c.ends) << c.what;
}

} // namespace
