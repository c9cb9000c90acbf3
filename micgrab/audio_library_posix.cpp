#include "audio_library.h"

#include <dlfcn.h>

void prepareAudioLibrary()
{
    // libsystemd 262 (Debian testing) looks itself up for keyctl when it is loaded, which glibc
    // does not have, and leaves that failure for dlerror(). OpenAL Soft 1.25 reads dlerror() after
    // loading libpulse.so.0 (which needs libsystemd) and gives up its PulseAudio back end: no
    // capture device at all. Loaded here first, libsystemd's look-up is over, and its error
    // cleared, before OpenAL loads anything; where there is no libsystemd nothing changes.
    dlopen("libsystemd.so.0", RTLD_NOW | RTLD_LOCAL);
    dlerror();
}
