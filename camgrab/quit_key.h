#pragma once

#include <vector>

// The key that ends the recording is q: the letter q typed (Shift or Caps Lock on or not, held
// or not), or, in a layout that types no Latin letter there (Russian, Armenian...), the key that
// types q in another of the user's layouts; where none of them types q (Russian alone), the key
// in q's place, the one that types q on a US keyboard. No other key ends it.
bool isQuitKey(int key);

// Whether key, a symbol from the key wait, is one of the keys that type q: symbolsOfEachKey lists,
// for every key of the keyboard, the symbols it types in each layout and shift level, and
// quitKeyPlace is the number in that list of the key in q's place (-1: not known). Where a layout
// types q, a Latin-1 symbol answers for itself: under a French layout the key that types a is
// not q, although it is in a US layout beside it.
bool typedOnQuitKey(int key, const std::vector<std::vector<int>>& symbolsOfEachKey,
                    int quitKeyPlace);

// Before the window's first key wait: the key wait then returns the whole key symbol, not its low
// eight bits, which on a Russian layout turn the q key into 0xca and on an Armenian one the 2
// key into 'q'.
void askForWholeKeyCodes();
