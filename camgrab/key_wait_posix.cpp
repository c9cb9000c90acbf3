#include "key_wait.h"

#include <opencv2/highgui.hpp>

#include <dlfcn.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>

// Qt (and GTK) dispatch the main thread's events from GLib's default main context: blocking in
// one pass of it sleeps until an event, a timer or the wake-up of Qt's X reader thread comes.
// GLib is looked up in what the GUI library loaded, so camgrab does not link it; without it, or
// with Qt told not to use it, OpenCV's own wait is used.
namespace {

using Context = void*;
using SourceFunction = int (*)(void*);
struct Glib {
    Context (*contextDefault)();
    int (*iteration)(Context, int mayBlock);
    unsigned (*timeoutAdd)(unsigned milliseconds, SourceFunction, void* data);
    int (*sourceRemove)(unsigned id);
};

bool findGlib(Glib& glib)
{
    if (std::getenv("QT_NO_GLIB") != nullptr)
        return false;
    glib.contextDefault =
        reinterpret_cast<Context (*)()>(dlsym(RTLD_DEFAULT, "g_main_context_default"));
    glib.iteration = reinterpret_cast<int (*)(Context, int)>(
        dlsym(RTLD_DEFAULT, "g_main_context_iteration"));
    glib.timeoutAdd = reinterpret_cast<unsigned (*)(unsigned, SourceFunction, void*)>(
        dlsym(RTLD_DEFAULT, "g_timeout_add"));
    glib.sourceRemove = reinterpret_cast<int (*)(unsigned)>(dlsym(RTLD_DEFAULT, "g_source_remove"));
    return glib.contextDefault && glib.iteration && glib.timeoutAdd && glib.sourceRemove;
}

int expire(void* expired)
{
    *static_cast<bool*>(expired) = true;
    return 0; // G_SOURCE_REMOVE
}

} // namespace

int waitForKey(int delayMs)
{
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(delayMs);
    static Glib glib;
    static const bool haveGlib = findGlib(glib);
    // Draws the frame just shown and takes whatever input already waits.
    int key = cv::waitKeyEx(1);
    if (key != -1)
        return key;
    if (!haveGlib)
        return cv::waitKeyEx(std::max(1, delayMs - 1));
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0)
            return -1;
        bool expired = false;
        const unsigned timer = glib.timeoutAdd(static_cast<unsigned>(left.count()), expire,
                                               &expired);
        glib.iteration(glib.contextDefault(), 1);
        if (expired)
            return -1;
        glib.sourceRemove(timer);
        // Something came for the window: OpenCV's wait hands over a key it brought.
        if ((key = cv::waitKeyEx(1)) != -1)
            return key;
    }
}
