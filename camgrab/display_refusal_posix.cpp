#include "display_refusal.h"

#include "printable_text.h"

#include <cstdio>
#include <unistd.h>

namespace {

constexpr std::size_t MAX_REFUSAL_CHARS = 200;

std::string withoutTrailingSpace(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' '))
        text.pop_back();
    return text;
}

} // namespace

Display* openDisplayHearingRefusal(std::string& refusal)
{
    refusal.clear();
    std::FILE* heard = std::tmpfile();
    // Without a temporary file or a spare descriptor the display is still opened, with refusal
    // left empty.
    int savedError = heard != nullptr ? dup(STDERR_FILENO) : -1;
    if (savedError < 0) {
        if (heard != nullptr)
            std::fclose(heard);
        return XOpenDisplay(nullptr);
    }
    std::fflush(stderr);
    dup2(fileno(heard), STDERR_FILENO);
    Display* display = XOpenDisplay(nullptr);
    dup2(savedError, STDERR_FILENO);
    close(savedError);
    if (display == nullptr) {
        char text[MAX_REFUSAL_CHARS + 1];
        // Both descriptors share one file offset, which the library's writes left at the end.
        std::rewind(heard);
        std::size_t length = std::fread(text, 1, MAX_REFUSAL_CHARS, heard);
        refusal = withoutTrailingSpace(std::string(text, length));
        // Inner line breaks become spaces, so the reason fits in a one-line message.
        for (char& c : refusal)
            if (c == '\n' || c == '\r')
                c = ' ';
    }
    std::fclose(heard);
    return display;
}

// "uthoriz" lacks its first letter to match either case; an empty refusal matches nothing.
bool refusedForWantOfAuthorisation(const std::string& refusal)
{
    // The X server's own words: "Authorization required, but no authorization protocol
    // specified", "Invalid MIT-MAGIC-COOKIE-1 key", and on older servers "No protocol specified".
    for (const char* sign : {"uthoriz", "MIT-MAGIC-COOKIE", "No protocol specified"})
        if (refusal.find(sign) != std::string::npos)
            return true;
    return false;
}

std::string describeRefusal(const std::string& rawDisplay, const std::string& rawRefusal)
{
    const std::string display = printableText(rawDisplay);
    const std::string refusal = printableText(rawRefusal);
    if (refusedForWantOfAuthorisation(refusal))
        return "the display \"" + display + "\" refused the window for want of authorisation (\"" +
               refusal + "\"): this user lacks the desktop session's X cookie, as under sudo or "
               "su; run camgrab as the desktop's own user, or set XAUTHORITY to that user's "
               "cookie file";
    return "the display \"" + display + "\" refused the connection (\"" + refusal + "\")";
}
