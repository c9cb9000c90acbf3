#include "report.h"

#include "console.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace {

int reportError = 0;

} // namespace

void report(const std::string& text)
{
    if (reportError != 0)
        return;
    if (std::fputs(text.c_str(), stdout) == EOF || std::fflush(stdout) == EOF)
        reportError = errno != 0 ? errno : EIO;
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
    consoleClearStatus();
    std::fprintf(stderr, "micgrab: %s: %s\n", what, std::strerror(reason));
}
