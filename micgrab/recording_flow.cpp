// micgrab: records the default capture device into Capture.wav until a key is pressed.
#include "audio_library.h"
#include "block_writer.h"
#include "console.h"
#include "device_watch.h"
#include "file_size_limit.h"
#include "library_watchdog.h"
#include "live_status.h"
#include "no_sound.h"
#include "overrun.h"
#include "printable_text.h"
#include "process_room.h"
#include "report.h"
#include "wave_writer.h"

#include <al.h>
#include <alc.h>
#include <alext.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

const char* const OUTPUT_FILE = "Capture.wav";
constexpr ALCsizei DEVICE_BUFFER_FRAMES = 4410;

// How often the loop asks whether the device is still there: about ten times a second.
constexpr unsigned CONNECTED_CHECK_PASSES = 100;

void usage()
{
    report("Usage: micgrab\n"
           "Records the default audio capture device into Capture.wav in the current folder\n"
           "(22050 Hz, mono, 16-bit PCM) until a key is pressed.\n"
           "\n"
           "  -h, --help     show this help and exit\n"
           "      --version  show the version and exit\n");
}

void printDeviceList(const ALCchar* names)
{
    report("\nAvailable Capture Devices are:-\n ");
    for (const ALCchar* name = names; *name != '\0'; name += std::strlen(name) + 1)
        report(printableText(name) + "\n");
}

// True when the arguments asked for the help or the version, which are then printed. Anything else
// is ignored: a stray argument must not keep the recording from starting.
bool answeredArguments(int argc, char** argv)
{
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) {
            usage();
            return true;
        }
        if (std::strcmp(argv[i], "--version") == 0) {
            report("micgrab " GRABBERS_VERSION "\n");
            return true;
        }
    }
    for (int i = 1; i < argc; ++i)
        std::fprintf(stderr, "micgrab: ignoring argument '%s' (micgrab takes none)\n",
                     printableText(argv[i]).c_str());
    return false;
}

// How the recording ended, and what it left in the file.
struct Recording {
    uint32_t dataBytes = 0;
    bool deviceLost = false;
    bool full = false;
    int writeError = 0;
    OverrunWatch overrun{DEVICE_BUFFER_FRAMES, SAMPLE_FORMAT.framesPerSecond};
    NoSoundWatch noSound{SAMPLE_FORMAT.framesPerSecond};
};

double monotonicSeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Ctrl-Z is a pause the user asked for: true from before micgrab stopped itself until the first
// pass after it was continued, so the sound the device dropped meanwhile is not taken for lost.
bool pausedByUser(unsigned& pausesSeen)
{
    const unsigned pauses = consolePauses();
    const bool paused = pauses != pausesSeen || pauses % 2 == 1;
    pausesSeen = pauses;
    return paused;
}

// Moves one block at a time from the device to the writer until a key, a stop signal, a lost
// device, a failed write or a full file ends it.
Recording recordUntilStopped(ALCdevice* device, const WaveHeader& header, BlockWriter& writer,
                             DeviceWatch& deviceWatch)
{
    Recording recording;
    ALCint available = 0;
    unsigned pass = 0;
    unsigned pausesSeen = consolePauses();
    LiveStatus status;
    liveStatusStart(status);
    const ALCsizei blockFrames = static_cast<ALCsizei>(BLOCK_BYTES / header.nBlockAlign);
    startOverrunWatch(recording.overrun, monotonicSeconds());
    startNoSoundWatch(recording.noSound, monotonicSeconds());
    while (!consoleKeyWaiting() && !consoleStopRequested()) {
        consoleSleepOneMillisecond();
        liveStatusPass(status, recording.dataBytes);
        enterLibrary();
        recording.deviceLost =
            (++pass % CONNECTED_CHECK_PASSES == 0 || deviceRemovalReported()) &&
            deviceGone(deviceWatch, recording.noSound.stretchSeconds);
        if (!recording.deviceLost)
            alcGetIntegerv(device, ALC_CAPTURE_SAMPLES, 1, &available);
        leaveLibrary();
        if (recording.deviceLost)
            break;
        recording.writeError = blockWriterError(writer);
        if (recording.writeError != 0)
            break;

        const double now = monotonicSeconds();
        const uint64_t fetchedFrames = uint64_t{recording.dataBytes} / header.nBlockAlign;
        const bool paused = pausedByUser(pausesSeen);
        if (paused)
            pauseOverrunWatch(recording.overrun);
        else
            noteCaptureCount(recording.overrun, now, fetchedFrames, available);
        // A count above a block stands still only while the loop cannot take it (every slot of
        // the writer waiting for a disk): the buffer is full then, which may read up to a chunk
        // below its size, and that is the loss report's business, not quiet.
        noteSoundArrival(recording.noSound, now, fetchedFrames, available,
                         !paused && available <= blockFrames);
        if (available <= blockFrames)
            continue;
        if (!waveHasRoomFor(recording.dataBytes, BLOCK_BYTES)) {
            recording.full = true;
            break;
        }
        // Every slot waiting for a disk held up for seconds: the frames stay in the device, and
        // what it cannot hold is reported as lost.
        unsigned char* block = nextBlockSlot(writer);
        if (block == nullptr)
            continue;
        enterLibrary();
        alcCaptureSamples(device, block, blockFrames);
        leaveLibrary();
        recording.dataBytes += BLOCK_BYTES;
        // Drawn from the slot before it is handed over, while it is still the loop's own.
        liveStatusBlock(status, block, BLOCK_BYTES, recording.dataBytes);
        queueBlock(writer);
    }
    endOverrunWatch(recording.overrun, monotonicSeconds(),
                    uint64_t{recording.dataBytes} / header.nBlockAlign);
    endNoSoundWatch(recording.noSound, monotonicSeconds());
    return recording;
}

// Lists the devices, names the default one and opens it; says why when it cannot. name: the
// name it was opened by.
ALCdevice* openDefaultDevice(std::string& name)
{
    const ALCchar* deviceNames = alcGetString(nullptr, ALC_CAPTURE_DEVICE_SPECIFIER);
    if (deviceNames != nullptr)
        printDeviceList(deviceNames);

    // A null name asks the library for its own default device.
    const ALCchar* defaultName = alcGetString(nullptr, ALC_CAPTURE_DEFAULT_DEVICE_SPECIFIER);
    report("\nDefault Capture Device is \n" + printableText(defaultName) + "\n");

    name = defaultName != nullptr ? defaultName : "";
    ALCdevice* device = alcCaptureOpenDevice(defaultName, SAMPLE_FORMAT.framesPerSecond,
                                             AL_FORMAT_MONO16, DEVICE_BUFFER_FRAMES);
    if (device == nullptr) {
        // An empty name is how the library says it knows of no device at all.
        const bool named = defaultName != nullptr && *defaultName != '\0';
        const std::string what = named ? "the capture device \"" + printableText(defaultName) + "\""
                                       : std::string("the default capture device");
        const std::string shortOf = addressSpaceShortage();
        if (!shortOf.empty())
            std::fprintf(stderr, "micgrab: cannot open %s: %s\n", what.c_str(), shortOf.c_str());
        else
            std::fprintf(stderr,
                         "micgrab: cannot open %s: is an audio server (PulseAudio or PipeWire) "
                         "running, and a microphone connected?\n",
                         what.c_str());
    }
    return device;
}

// Creates Capture.wav, or says why it cannot be recorded into.
bool createOutput(WaveHeader& header, WaveFile& file)
{
    if (createWave(OUTPUT_FILE, header, file))
        return true;
    const int reason = errno;
    if (file.busy)
        fail("another micgrab is recording into Capture.wav in this folder; let it finish, "
             "or start this one in another folder");
    else if (file.notRegular != nullptr)
        std::fprintf(stderr,
                     "micgrab: cannot record into Capture.wav in the current folder: it is %s, "
                     "not a regular file; remove or rename it, or record in another folder\n",
                     file.notRegular);
    else if (reason == EFBIG)
        fail(fileSizeLimitReport(0, WAVE_HEADER_BYTES, processFileSizeLimit()).c_str());
    else
        failWithReason("cannot create Capture.wav in the current folder", reason);
    return false;
}

// How the file was left at the end.
struct Finish {
    bool finished = false;
    int finishError = 0;
    bool unlinked = false;
};

// Stops the writer, completes the file and ends the report on standard output.
Finish finishRecording(Recording& recording, BlockWriter& writer, WaveFile& file)
{
    // What reached the file is what the sizes say: a failed write ends the writing.
    recording.dataBytes = stopBlockWriter(writer);
    recording.writeError = writer.error;
    watchBlockWriter(nullptr);

    Finish end;
    // A file without a name (its folder deleted, or removed) vanishes as it is closed.
    end.unlinked = waveUnlinked(file);
    end.finished = finishWave(file, recording.dataBytes);
    end.finishError = errno;
    if (end.finished && !end.unlinked)
        report("audio file saved\n");
    consoleRestore();
    return end;
}

// One error line for each way the recording went wrong; returns the exit status.
int reportFailures(const Recording& recording, const Finish& end)
{
    char overrunReport[320];
    const bool soundLost =
        formatOverrunReport(overrunReport, sizeof overrunReport, recording.overrun) > 0;
    if (soundLost)
        fail(overrunReport);
    if (end.unlinked)
        fail("Capture.wav was deleted while recording (the file removed, or its folder); "
             "the recording is lost");
    else if (recording.writeError == EFBIG)
        fail(fileSizeLimitReport(WAVE_HEADER_BYTES + recording.dataBytes,
                                 WAVE_HEADER_BYTES + recording.dataBytes + BLOCK_BYTES,
                                 processFileSizeLimit())
                 .c_str());
    else if (recording.writeError != 0)
        failWithReason("writing Capture.wav failed; it holds the blocks recorded until then",
                       recording.writeError);
    else if (!end.finished)
        failWithReason("completing Capture.wav failed", end.finishError);
    if (recording.full)
        fail("Capture.wav reached the largest size a WAV file can hold; recording stopped");
    if (recording.deviceLost)
        fail("lost the capture device (audio server stopped or microphone unplugged); "
             "Capture.wav holds what was recorded until then");
    char noSoundReport[320];
    const bool noSound =
        formatNoSoundReport(noSoundReport, sizeof noSoundReport, recording.noSound) > 0;
    if (noSound)
        fail(noSoundReport);
    if (reportFailed()) {
        // "audio file saved" may be what did not get out: the line says it instead.
        const bool saved = end.finished && !end.unlinked;
        consoleClearStatus();
        std::fprintf(stderr, "micgrab: could not write the report to standard output (%s); %s\n",
                     std::strerror(reportErrorNumber()),
                     saved ? "the recording went on, and Capture.wav was saved"
                           : "the recording went on");
    }
    const bool failed = soundLost || end.unlinked || recording.writeError != 0 || !end.finished ||
                        recording.full || recording.deviceLost || noSound || reportFailed();
    return failed ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    // Before anything else, also the arguments: a stop signal must work from the first moment.
    consoleTakeSignals();
    if (answeredArguments(argc, argv)) {
        if (!reportFailed())
            return 0;
        failWithReason("could not write to standard output", reportErrorNumber());
        return 1;
    }

    const std::string shortOf = descriptorShortage();
    if (!shortOf.empty()) {
        fail(shortOf.c_str());
        return 1;
    }
    // The watchdog and, later, the writer start while the stop signals are still blocked here, so
    // they never receive one.
    std::thread watchdog = startWatchdog();
    openingStarts();
    prepareAudioLibrary();
    std::string deviceName;
    ALCdevice* device = openDefaultDevice(deviceName);
    openingDone();
    if (device == nullptr) {
        stopWatchdog(watchdog);
        return 1;
    }
    WaveHeader header;
    WaveFile file;
    if (!createOutput(header, file)) {
        alcCaptureCloseDevice(device);
        stopWatchdog(watchdog);
        return 1;
    }
    // A stop signal before the recording starts leaves no file that was not there.
    if (file.created)
        consoleRemoveOnEarlyStop(OUTPUT_FILE);

    DeviceWatch deviceWatch;
    startDeviceWatch(deviceWatch, device, deviceName);
    // From the writer's start on, every path goes through finishRecording.
    BlockWriter writer;
    startBlockWriter(writer, file);
    watchBlockWriter(&writer);
    consoleBegin();

    alcCaptureStart(device);
    report("start capturing ... \n");
    consoleRecordingStarts();
    Recording recording = recordUntilStopped(device, header, writer, deviceWatch);

    // A lost device is not stopped or closed: OpenAL can hang in either once its server is gone.
    if (!recording.deviceLost) {
        enterLibrary();
        alcCaptureStop(device);
        leaveLibrary();
    }
    consoleClearStatus();
    report("Stop capturing ... \n");

    const Finish end = finishRecording(recording, writer, file);
    const int status = reportFailures(recording, end);
    if (recording.deviceLost) {
        std::fflush(stdout);
        // Unloading OpenAL would try to close the lost device and hang the same way.
        _exit(status);
    }
    enterLibrary();
    alcCaptureCloseDevice(device);
    leaveLibrary();
    stopWatchdog(watchdog);
    return status;
}
