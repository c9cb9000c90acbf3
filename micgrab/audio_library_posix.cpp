#include "audio_library.h"

#include <dlfcn.h>

namespace {

// alsa-lib's error handler: where its messages go instead of standard error.
using AlsaErrorHandler = void (*)(const char* file, int line, const char* function, int error,
                                  const char* format, ...);

void dropAlsaMessage(const char*, int, const char*, int, const char*, ...) {}

// Without a sound server OpenAL falls back to ALSA, whose library prints some ten lines of its
// own (no card, an unknown PCM) before micgrab's line saying what is wrong and what to do; on a
// headless machine they bury it. Its handler is set in the copy OpenAL will use: one library per
// name in a process. Where there is no libasound, OpenAL has no ALSA back end either.
void quietAlsa()
{
    void* alsa = dlopen("libasound.so.2", RTLD_NOW | RTLD_LOCAL);
    if (alsa == nullptr) {
        dlerror();
        return;
    }
    using SetHandler = int (*)(AlsaErrorHandler);
    auto setHandler = reinterpret_cast<SetHandler>(dlsym(alsa, "snd_lib_error_set_handler"));
    if (setHandler != nullptr)
        setHandler(dropAlsaMessage);
    dlerror();
}

} // namespace

void prepareAudioLibrary()
{
    // libsystemd 262 (Debian testing) looks itself up for keyctl when it is loaded, which glibc
    // does not have, and leaves that failure for dlerror(). OpenAL Soft 1.25 reads dlerror() after
    // loading libpulse.so.0 (which needs libsystemd) and gives up its PulseAudio back end: no
    // capture device at all. Loaded here first, libsystemd's look-up is over, and its error
    // cleared, before OpenAL loads anything; where there is no libsystemd nothing changes.
    dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    dlerror();
    quietAlsa();
}
