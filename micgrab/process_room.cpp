#include "process_room.h"

#include "process_environment.h"

#include <cstdio>

namespace {

// Descriptors micgrab must be free to open beyond those it starts with. Measured on Debian 12
// (OpenAL Soft 1.19): the device took five on PulseAudio (the server's socket, its cookie,
// shared-memory files) and four on PipeWire, and Capture.wav one more; below that the open or
// the file failed, and at three free OpenAL's JACK backend, tried last, never returned. OpenAL
// 1.24 and 1.25's own PipeWire backend (Debian 13 and testing) failed, or waited for ever, with
// 16 free. Three times that, for other versions of the libraries; the soft limit is raised to
// the hard one first, so only a hard limit this low is refused.
constexpr long NEEDED_DESCRIPTORS = 48;

// With the device open, micgrab held 370 MiB of address space on PulseAudio (the
// library's threads' stacks, the server's 64 MiB shared-memory pool), and failed under a limit of
// 350 MiB. When no block of this size can be mapped any more, the limit is what stopped it.
constexpr unsigned long long DEVICE_ADDRESS_SPACE = 256ull << 20;

} // namespace

std::string descriptorShortage()
{
    const DescriptorRoom room = raiseDescriptorLimit();
    if (room.free >= NEEDED_DESCRIPTORS)
        return "";
    const long wanted = room.limit - room.free + NEEDED_DESCRIPTORS;
    char text[320];
    std::snprintf(text, sizeof text,
                  "micgrab may have only %ld files open at once (ulimit -n), too few for the "
                  "audio library and Capture.wav; start it with a limit of %ld or more "
                  "(ulimit -n %ld)",
                  room.limit, wanted, wanted);
    return text;
}

std::string addressSpaceShortage()
{
    const long long limit = addressSpaceLimit();
    if (limit < 0 || addressSpaceLeft(DEVICE_ADDRESS_SPACE))
        return "";
    char text[320];
    std::snprintf(text, sizeof text,
                  "micgrab's address space is limited to %lld MiB (ulimit -v), too little for the "
                  "audio library; raise the limit (ulimit -v unlimited)",
                  limit >> 20);
    return text;
}
