#pragma once

#include <vector>

// The key that ends the recording is q: the letter q typed (Shift or Caps Lock on or not, held
// or not), or, in a layout that types no Latin letter there (Russian, Armenian...), the key that
// types q in another of the user's layouts. No other key ends it.
bool isQuitKey(int key);

// Whether key, a symbol from the key wait, is one of the keys that type q: symbolsOfEachKey lists,
// for every key of the keyboard, the symbols it types in each layout and shift level. A Latin-1
// symbol answers for itself: under a French layout the key that types a is not q, although it is
// in a US layout beside it.
bool typedOnQuitKey(int key, const std::vector<std::vector<int>>& symbolsOfEachKey);

// Before the window's first key wait: the key wait then returns the whole key symbol, not its low
// eight bits, which on a Russian layout turn the q key into 0xca and on an Armenian one the 2
// key into 'q'.
void askForWholeKeyCodes();
