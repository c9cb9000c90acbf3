/*
 * Checks that printableText turns a C string into text that a terminal shows and does not act on.
 * One table pairs inputs with the exact text expected, from control bytes to valid and malformed
 * UTF-8. A second test feeds every non-zero byte value at once and checks the range of what comes
 * out.
 */
#include "printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
    const char* what;
    const char* name;
    const char* printed;
};

TEST(PrintableText, ControlBytesAndInvalidUtf8AreShownAsEscapesTheRestKept)
{
    // An escaped byte becomes a backslash, an x and two lowercase hex digits, while a backslash in
    // the input stays single. C1 controls are valid UTF-8 yet are escaped byte by byte: U+009B
    // gives \xc2\x9b. Literals such as "a\xC2\xA0" "b" are split because the hex escape would
    // otherwise take the b as a further digit.
    const NameCase cases[] = {
        {"plain ASCII, as today", "Monitor of Null Output", "Monitor of Null Output"},
        {"a backslash, as today", "Mic \\x1b", "Mic \\x1b"},
        {"Cyrillic", "Микрофон", "Микрофон"},
        {"French with a typographic apostrophe", "Casque d’écoute", "Casque d’écoute"},
        {"four-byte UTF-8 (an emoji)", "Mic \xF0\x9F\x8E\xA4", "Mic \xF0\x9F\x8E\xA4"},
        {"the last code point", "\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},
        {"U+00A0, the first after the C1 controls", "a\xC2\xA0" "b", "a\xC2\xA0" "b"},
        {"a window title (OSC ... BEL)", "\x1b]0;owned\x07Mic", "\\x1b]0;owned\\x07Mic"},
        {"clear screen, colour", "\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
        {"carriage return and backspace", "Mic\r\bX", "Mic\\x0d\\x08X"},
        {"a newline forging a report line", "Mic\nstart capturing ... ",
         "Mic\\x0astart capturing ... "},
        {"tab and DEL", "a\tb\x7f", "a\\x09b\\x7f"},
        {"C1 CSI written as UTF-8", "a\xC2\x9B" "31mb", "a\\xc2\\x9b31mb"},
        {"C1 NEL, the first", "\xC2\x80", "\\xc2\\x80"},
        {"C1 OSC, which opens a window title", "\xC2\x9D" "0;t", "\\xc2\\x9d0;t"},
        {"C1 APC, the last", "a\xC2\x9F" "b", "a\\xc2\\x9fb"},
        {"Latin-1, not UTF-8", "Caf\xE9", "Caf\\xe9"},
        {"a lone continuation byte", "a\x80z", "a\\x80z"},
        {"a sequence cut short by the end", "ab\xE2\x80", "ab\\xe2\\x80"},
        {"a sequence cut short by ASCII", "\xE2\x80z", "\\xe2\\x80z"},
        {"an overlong slash", "\xC0\xAF", "\\xc0\\xaf"},
        {"an overlong three-byte form", "\xE0\x80\xAF", "\\xe0\\x80\\xaf"},
        {"a surrogate", "\xED\xA0\x80", "\\xed\\xa0\\x80"},
        {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
        {"bytes that never start UTF-8", "\xF8\xFF", "\\xf8\\xff"},
        {"empty", "", ""},
    };
    for (const NameCase& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(printableText(c.name), std::string(c.printed));
    }
}

TEST(PrintableText, WhatIsPrintedHoldsNoByteATerminalActsOn)
{
    std::string every;
    // Starts at 1, since a zero byte would end the C string. In rising order no lead byte is
    // followed by a continuation byte, so everything from 0x80 up is malformed and must come out
    // as ASCII escapes.
    for (int byte = 1; byte < 256; ++byte)
        every += static_cast<char>(byte);
    const std::string printed = printableText(every.c_str());
    for (unsigned char byte : printed)
        EXPECT_TRUE(byte >= 0x20 && byte < 0x7f) << static_cast<int>(byte);
    EXPECT_EQ(printableText(nullptr), "");
}

} // namespace
