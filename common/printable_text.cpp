#include "printable_text.h"

#include <cstddef>

namespace {

void appendEscaped(std::string& out, unsigned char byte)
{
    static const char HEX[] = "0123456789abcdef";
    out += "\\x";
    out += HEX[byte >> 4];
    out += HEX[byte & 0x0f];
}

bool continuation(unsigned char byte) { return (byte & 0xc0) == 0x80; }

// The length of the well-formed UTF-8 sequence at text (RFC 3629: no overlong forms, no
// surrogates, nothing past U+10FFFF), or 0 when none starts there.
std::size_t sequenceLength(const unsigned char* text)
{
    const unsigned char lead = text[0];
    if (lead < 0x80)
        return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xbf; // the range of the second byte
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        if (lead == 0xe0)
            low = 0xa0;
        else if (lead == 0xed)
            high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0)
            low = 0x90;
        else if (lead == 0xf4)
            high = 0x8f;
    } else {
        return 0;
    }
    if (text[1] < low || text[1] > high)
        return 0;
    // A NUL ends the text, and is no continuation byte, so this never reads past it.
    for (std::size_t i = 2; i < length; ++i)
        if (!continuation(text[i]))
            return 0;
    return length;
}

bool controlCharacter(const unsigned char* text, std::size_t length)
{
    if (length == 1)
        return text[0] < 0x20 || text[0] == 0x7f;
    // U+0080 to U+009F: a terminal may take them as CSI, OSC and the like.
    return length == 2 && text[0] == 0xc2 && text[1] <= 0x9f;
}

} // namespace

std::string printableText(const char* from)
{
    std::string out;
    if (from == nullptr)
        return out;
    const unsigned char* text = reinterpret_cast<const unsigned char*>(from);
    while (*text != '\0') {
        const std::size_t length = sequenceLength(text);
        if (length == 0) {
            appendEscaped(out, *text++);
        } else if (controlCharacter(text, length)) {
            for (std::size_t i = 0; i < length; ++i)
                appendEscaped(out, *text++);
        } else {
            out.append(reinterpret_cast<const char*>(text), length);
            text += length;
        }
    }
    return out;
}
