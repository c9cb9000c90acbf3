/*
 * The first failed write to standard output is kept in one of two variables, and either silences
 * report() from then on, while error lines still go out.
 */
#include "report.h"

#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>

namespace {

int reportError = 0;
// Standard output is a terminal that hung up: nothing more is written, and nothing failed.
bool reportUnheard = false;

} // namespace

void report(const std::string& text)
{
    if (reportError != 0 || reportUnheard)
        return;
    if (std::fputs(text.c_str(), stdout) != EOF && std::fflush(stdout) != EOF)
        return;
    // 0 in reportError means no failure, so an errno of 0 becomes EIO.
    const int reason = errno != 0 ? errno : EIO;
    if (consoleTerminalGone(STDOUT_FILENO, reason))
        reportUnheard = true;
    else
        reportError = reason;
}

bool reportFailed() { return reportError != 0; }

int reportErrorNumber() { return reportError; }

void fail(const char* message)
{
    consoleClearStatus();
    std::fprintf(stderr, "micgrab: %s\n", message);
}

void failWithReason(const char* what, int reason)
{
    // reason is a copy, so an errno changed while clearing cannot alter the text.
    consoleClearStatus();
    std::fprintf(stderr, "micgrab: %s: %s\n", what, std::strerror(reason));
}
