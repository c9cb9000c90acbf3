// The floor for micgrab's CPU figures: the same device opened the same way and the same loop —
// a 1 ms sleep, one ALC_CAPTURE_SAMPLES query, one block copied when more than a block waits —
// with no key test, no file and no status. Copies the number of blocks asked for, then exits.
#include <al.h>
#include <alc.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace {

constexpr ALCuint FRAMES_PER_SECOND = 22050;
constexpr ALCsizei DEVICE_BUFFER_FRAMES = 4410;
constexpr ALCsizei BLOCK_FRAMES = 2205;

void usage() { std::fprintf(stderr, "usage: bench_bare_loop BLOCKS\n"); }

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        usage();
        return 2;
    }
    const long blocksWanted = std::strtol(argv[1], nullptr, 10);

    const ALCchar* defaultName = alcGetString(nullptr, ALC_CAPTURE_DEFAULT_DEVICE_SPECIFIER);
    ALCdevice* device = alcCaptureOpenDevice(defaultName, FRAMES_PER_SECOND, AL_FORMAT_MONO16,
                                             DEVICE_BUFFER_FRAMES);
    if (device == nullptr) {
        std::fprintf(stderr, "bench_bare_loop: cannot open the capture device\n");
        return 1;
    }
    alcCaptureStart(device);
    std::printf("start capturing ... \n");
    std::fflush(stdout);

    short block[BLOCK_FRAMES];
    ALCint available = 0;
    long blocks = 0;
    long passes = 0;
    while (blocks < blocksWanted) {
        struct timespec oneMillisecond {0, 1000000};
        nanosleep(&oneMillisecond, nullptr);
        ++passes;
        alcGetIntegerv(device, ALC_CAPTURE_SAMPLES, 1, &available);
        if (available <= BLOCK_FRAMES)
            continue;
        alcCaptureSamples(device, block, BLOCK_FRAMES);
        ++blocks;
    }

    alcCaptureStop(device);
    alcCaptureCloseDevice(device);
    std::printf("blocks %ld passes %ld\n", blocks, passes);
    return 0;
}
