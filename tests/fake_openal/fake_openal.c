/* A scripted capture device standing in for OpenAL Soft (libopenal.so.1) in micgrab's black-box
 * tests. Everything it does comes from environment variables, read at the first call:
 *
 *   FAKE_OPENAL_LOG      file that gets one line per call, with its arguments (appended with
 *                        write(2), so nothing is lost when the program ends with _exit)
 *   FAKE_OPENAL_DEVICES  capture device names separated by newlines; unset: the list is NULL;
 *                        empty: a list whose first name is empty
 *   FAKE_OPENAL_SEPARATOR  the byte that separates those names instead of a newline, so that a
 *                        name can hold one
 *   FAKE_OPENAL_DEFAULT  default capture device name; unset: NULL
 *   FAKE_OPENAL_OPEN     "fail": alcCaptureOpenDevice returns NULL
 *   FAKE_OPENAL_DISCONNECT_EXT  "absent": ALC_EXT_disconnect is not offered
 *   FAKE_OPENAL_SYSTEM_EVENTS  "present": ALC_SOFT_system_events is offered (alcGetProcAddress
 *                        gives alcEventControlSOFT and alcEventCallbackSOFT)
 *   FAKE_OPENAL_COUNTS   what the successive ALC_CAPTURE_SAMPLES queries report, e.g.
 *                        "2205,2206,4410x3"; every query after the list reports 0 (the
 *                        microphone has gone quiet)
 *   FAKE_OPENAL_EVENTS   things done at the end of ALC_CAPTURE_SAMPLES query N, e.g. "key@3,INT@5":
 *                          key@N   write one byte to FAKE_OPENAL_KEY_FD (a key press)
 *                          eof@N   close FAKE_OPENAL_KEY_FD and answer once the end of input
 *                                  shows on standard input (the test's own copy of the write
 *                                  end is closed only just after the program has started)
 *                          INT@N, TERM@N, HUP@N, QUIT@N   send that signal to the process
 *                          lost@N  ALC_CONNECTED reads ALC_FALSE from then on
 *                          unplug@N  the default device leaves the device list, and a capture
 *                                    device removed event goes to the callback (when enabled)
 *                          removed@N  the same event, the list unchanged (another device went)
 *                          unlink@N  remove Capture.wav from the working directory
 *                          stall@N  query N answers only after FAKE_OPENAL_STALL_MS (default 300)
 *                                   milliseconds, as if the program had been held up before it
 *   FAKE_OPENAL_DLERROR  "read": at the program's first call, like OpenAL Soft 1.25 after loading
 *                        libpulse.so.0, an error dlerror() still holds means the back end failed
 *                        to load: no device list, and no device opens
 *   FAKE_OPENAL_KEY_FD   the write end of the program's standard input
 *   FAKE_OPENAL_HANG     a call that never returns: "query:N" (the Nth ALC_CAPTURE_SAMPLES query),
 *                        "connected:N", "fetch:N" (the Nth alcCaptureSamples), "stop", "close";
 *                        before the recording: "list" (the device list), "open", "start"
 *
 * Samples: the fetched frames are numbered from 0 across the whole run and frame k holds k mod
 * 65536 (16-bit little-endian), so the file shows any block that was dropped or written twice.
 * A fetch of more frames than the last query reported is refused like OpenAL Soft refuses it
 * (ALC_INVALID_VALUE, buffer untouched). */
#include <alc.h>
#include <alext.h>

#include "openal_system_events.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

enum { MAX_COUNTS = 4096, MAX_EVENTS = 64, NAMES_CAPACITY = 4096 };

struct event {
    char action[8];
    long atQuery;
};

static int configured = 0;
static int logFd = -1;
static int namesNull = 1;
static char names[NAMES_CAPACITY];
static const char* defaultName = NULL;
static int openFails = 0;
static int disconnectExt = 1;
static int systemEvents = 0;
static ALCEVENTPROCTYPESOFT eventCallback = NULL;
static void* eventUserParam = NULL;
static int removalsEnabled = 0;
static ALCint counts[MAX_COUNTS];
static long countCount = 0;
static struct event events[MAX_EVENTS];
static int eventCount = 0;
static int keyFd = -1;
static char hangIn[16] = "";
static long hangAt = 1;
static long stallMs = 300;

static struct fakeDevice {
    int open;
} device;

static long queries = 0;
static long connectedQueries = 0;
static long fetches = 0;
static long stops = 0;
static long closes = 0;
static int connected = 1;
static ALCint waiting = 0;
static unsigned long framesFetched = 0;

static void parseCounts(const char* text)
{
    while (text && *text && countCount < MAX_COUNTS) {
        char* end;
        long value = strtol(text, &end, 10);
        long repeat = 1;
        if (*end == 'x')
            repeat = strtol(end + 1, &end, 10);
        while (repeat-- > 0 && countCount < MAX_COUNTS)
            counts[countCount++] = (ALCint)value;
        text = *end == ',' ? end + 1 : NULL;
    }
}

static void parseEvents(const char* text)
{
    while (text && *text && eventCount < MAX_EVENTS) {
        const char* at = strchr(text, '@');
        if (!at)
            break;
        size_t length = (size_t)(at - text);
        struct event* event = &events[eventCount++];
        if (length >= sizeof event->action)
            length = sizeof event->action - 1;
        memcpy(event->action, text, length);
        event->action[length] = '\0';
        char* end;
        event->atQuery = strtol(at + 1, &end, 10);
        text = *end == ',' ? end + 1 : NULL;
    }
}

static void logCall(const char* format, ...);

static void configure(void)
{
    if (configured)
        return;
    configured = 1;
    const char* logPath = getenv("FAKE_OPENAL_LOG");
    if (logPath)
        logFd = open(logPath, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const char* list = getenv("FAKE_OPENAL_DEVICES");
    if (list) {
        namesNull = 0;
        /* Separators become the NUL after each name; the buffer's zeros end the list. */
        const char* separator = getenv("FAKE_OPENAL_SEPARATOR");
        const char between = separator && *separator ? *separator : '\n';
        strncpy(names, list, NAMES_CAPACITY - 2);
        for (char* c = names; *c; ++c)
            if (*c == between)
                *c = '\0';
    }
    defaultName = getenv("FAKE_OPENAL_DEFAULT");
    const char* openResult = getenv("FAKE_OPENAL_OPEN");
    openFails = openResult && strcmp(openResult, "fail") == 0;
    const char* ext = getenv("FAKE_OPENAL_DISCONNECT_EXT");
    disconnectExt = !(ext && strcmp(ext, "absent") == 0);
    const char* sysEvents = getenv("FAKE_OPENAL_SYSTEM_EVENTS");
    systemEvents = sysEvents && strcmp(sysEvents, "present") == 0;
    parseCounts(getenv("FAKE_OPENAL_COUNTS"));
    parseEvents(getenv("FAKE_OPENAL_EVENTS"));
    const char* fd = getenv("FAKE_OPENAL_KEY_FD");
    if (fd)
        keyFd = atoi(fd);
    const char* stall = getenv("FAKE_OPENAL_STALL_MS");
    if (stall)
        stallMs = atol(stall);
    const char* readsDlerror = getenv("FAKE_OPENAL_DLERROR");
    if (readsDlerror && strcmp(readsDlerror, "read") == 0) {
        const char* pending = dlerror();
        if (pending) {
            logCall("back end not loaded: %s", pending);
            namesNull = 1;
            openFails = 1;
        }
    }
    const char* hang = getenv("FAKE_OPENAL_HANG");
    if (hang) {
        size_t length = strcspn(hang, ":");
        if (length >= sizeof hangIn)
            length = sizeof hangIn - 1;
        memcpy(hangIn, hang, length);
        hangIn[length] = '\0';
        if (hang[length] == ':')
            hangAt = atol(hang + length + 1);
    }
}

static void logCall(const char* format, ...)
{
    if (logFd < 0)
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    int length = vsnprintf(line, sizeof line - 1, format, args);
    va_end(args);
    if (length < 0)
        return;
    if ((size_t)length > sizeof line - 2)
        length = (int)sizeof line - 2;
    line[length++] = '\n';
    ssize_t ignored = write(logFd, line, (size_t)length);
    (void)ignored;
}

static const char* describe(ALCdevice* handle)
{
    if (handle == NULL)
        return "NULL";
    if (handle != (ALCdevice*)&device)
        return "BAD";
    return device.open ? "DEV" : "CLOSED";
}

static int hangsHere(const char* where, long nth)
{
    return strcmp(hangIn, where) == 0 && nth == hangAt;
}

static void hangForever(void)
{
    for (;;)
        pause();
}

static void stallBefore(long query)
{
    for (int i = 0; i < eventCount; ++i) {
        if (events[i].atQuery == query && strcmp(events[i].action, "stall") == 0) {
            struct timespec wait = {stallMs / 1000, (stallMs % 1000) * 1000000L};
            while (nanosleep(&wait, &wait) != 0)
                ;
        }
    }
}

/* On a loaded machine the test may not yet have closed its copy of the pipe's write end; until
 * it has, the program cannot see the end of input, and the event would land queries late. */
static void waitForEndOfInput(void)
{
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        struct pollfd input = {STDIN_FILENO, POLLIN, 0};
        if (poll(&input, 1, 100) > 0 && (input.revents & (POLLHUP | POLLERR | POLLNVAL)))
            return;
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec > 10)
            return;
    }
}

/* Takes the default device's name out of the list (the NUL-separated names, ended by an empty
 * one). */
static void unplugDefault(void)
{
    if (namesNull || defaultName == NULL)
        return;
    char kept[NAMES_CAPACITY] = {0};
    size_t used = 0;
    for (const char* name = names; *name; name += strlen(name) + 1) {
        if (strcmp(name, defaultName) == 0)
            continue;
        size_t length = strlen(name) + 1;
        memcpy(kept + used, name, length);
        used += length;
    }
    memcpy(names, kept, sizeof names);
}

static void reportRemoval(void)
{
    if (eventCallback && removalsEnabled) {
        static const char message[] = "Device removed: Mic A";
        eventCallback(ALC_EVENT_TYPE_DEVICE_REMOVED_SOFT, ALC_CAPTURE_DEVICE_SOFT, NULL,
                      (ALCsizei)(sizeof message - 1), message, eventUserParam);
    }
}

static void runEvents(long query)
{
    for (int i = 0; i < eventCount; ++i) {
        const struct event* event = &events[i];
        if (event->atQuery != query)
            continue;
        if (strcmp(event->action, "key") == 0) {
            ssize_t ignored = write(keyFd, "k", 1);
            (void)ignored;
        } else if (strcmp(event->action, "eof") == 0) {
            close(keyFd);
            waitForEndOfInput();
        } else if (strcmp(event->action, "INT") == 0) {
            kill(getpid(), SIGINT);
        } else if (strcmp(event->action, "TERM") == 0) {
            kill(getpid(), SIGTERM);
        } else if (strcmp(event->action, "HUP") == 0) {
            kill(getpid(), SIGHUP);
        } else if (strcmp(event->action, "QUIT") == 0) {
            kill(getpid(), SIGQUIT);
        } else if (strcmp(event->action, "unlink") == 0) {
            unlink("Capture.wav");
        } else if (strcmp(event->action, "lost") == 0) {
            connected = 0;
        } else if (strcmp(event->action, "unplug") == 0) {
            unplugDefault();
            reportRemoval();
        } else if (strcmp(event->action, "removed") == 0) {
            reportRemoval();
        }
    }
}

ALC_API const ALCchar* ALC_APIENTRY alcGetString(ALCdevice* handle, ALCenum param)
{
    configure();
    if (handle == NULL && param == ALC_CAPTURE_DEVICE_SPECIFIER && hangsHere("list", 1)) {
        logCall("alcGetString(%s, 0x%x) hangs", describe(handle), (unsigned)param);
        hangForever();
    }
    logCall("alcGetString(%s, 0x%x)", describe(handle), (unsigned)param);
    if (handle == NULL && param == ALC_CAPTURE_DEVICE_SPECIFIER)
        return namesNull ? NULL : names;
    if (handle == NULL && param == ALC_CAPTURE_DEFAULT_DEVICE_SPECIFIER)
        return defaultName;
    return "";
}

ALC_API ALCboolean ALC_APIENTRY alcIsExtensionPresent(ALCdevice* handle, const ALCchar* name)
{
    configure();
    logCall("alcIsExtensionPresent(%s, \"%s\")", describe(handle), name ? name : "(null)");
    if (name && strcmp(name, "ALC_SOFT_system_events") == 0)
        return handle == NULL && systemEvents ? ALC_TRUE : ALC_FALSE;
    return (name && strcmp(name, "ALC_EXT_disconnect") == 0 && disconnectExt) ? ALC_TRUE : ALC_FALSE;
}

static ALCboolean ALC_APIENTRY fakeEventControl(ALCsizei count, const ALCenum* types,
                                                ALCboolean enable)
{
    for (ALCsizei i = 0; i < count; ++i) {
        logCall("alcEventControlSOFT(0x%x, %d)", (unsigned)types[i], enable);
        if (types[i] == ALC_EVENT_TYPE_DEVICE_REMOVED_SOFT)
            removalsEnabled = enable == ALC_TRUE;
    }
    return ALC_TRUE;
}

static void ALC_APIENTRY fakeEventCallback(ALCEVENTPROCTYPESOFT callback, void* userParam)
{
    logCall("alcEventCallbackSOFT(%s)", callback ? "set" : "NULL");
    eventCallback = callback;
    eventUserParam = userParam;
}

ALC_API ALCvoid* ALC_APIENTRY alcGetProcAddress(ALCdevice* handle, const ALCchar* name)
{
    configure();
    logCall("alcGetProcAddress(%s, \"%s\")", describe(handle), name ? name : "(null)");
    if (!systemEvents || name == NULL)
        return NULL;
    if (strcmp(name, "alcEventControlSOFT") == 0)
        return (ALCvoid*)fakeEventControl;
    if (strcmp(name, "alcEventCallbackSOFT") == 0)
        return (ALCvoid*)fakeEventCallback;
    return NULL;
}

ALC_API ALCdevice* ALC_APIENTRY alcCaptureOpenDevice(const ALCchar* name, ALCuint frequency,
                                                     ALCenum format, ALCsizei bufferSize)
{
    configure();
    if (name)
        logCall("alcCaptureOpenDevice(\"%s\", %u, 0x%x, %d)", name, frequency, (unsigned)format,
                bufferSize);
    else
        logCall("alcCaptureOpenDevice(NULL, %u, 0x%x, %d)", frequency, (unsigned)format, bufferSize);
    if (hangsHere("open", 1)) {
        logCall("alcCaptureOpenDevice hangs");
        hangForever();
    }
    if (openFails)
        return NULL;
    device.open = 1;
    return (ALCdevice*)&device;
}

ALC_API ALCboolean ALC_APIENTRY alcCaptureCloseDevice(ALCdevice* handle)
{
    configure();
    if (hangsHere("close", ++closes)) {
        logCall("alcCaptureCloseDevice(%s) hangs", describe(handle));
        hangForever();
    }
    logCall("alcCaptureCloseDevice(%s)", describe(handle));
    if (handle != (ALCdevice*)&device || !device.open)
        return ALC_FALSE;
    device.open = 0;
    return ALC_TRUE;
}

ALC_API void ALC_APIENTRY alcCaptureStart(ALCdevice* handle)
{
    configure();
    if (hangsHere("start", 1)) {
        logCall("alcCaptureStart(%s) hangs", describe(handle));
        hangForever();
    }
    logCall("alcCaptureStart(%s)", describe(handle));
}

ALC_API void ALC_APIENTRY alcCaptureStop(ALCdevice* handle)
{
    configure();
    if (hangsHere("stop", ++stops)) {
        logCall("alcCaptureStop(%s) hangs", describe(handle));
        hangForever();
    }
    logCall("alcCaptureStop(%s)", describe(handle));
}

ALC_API void ALC_APIENTRY alcGetIntegerv(ALCdevice* handle, ALCenum param, ALCsizei size,
                                         ALCint* values)
{
    configure();
    const char* who = describe(handle);
    if (param == ALC_CAPTURE_SAMPLES) {
        long query = ++queries;
        if (hangsHere("query", query)) {
            logCall("alcGetIntegerv(%s, 0x%x, %d) hangs", who, (unsigned)param, size);
            hangForever();
        }
        stallBefore(query);
        ALCint value = query <= countCount ? counts[query - 1] : 0;
        waiting = value;
        logCall("alcGetIntegerv(%s, 0x%x, %d) = %d", who, (unsigned)param, size, value);
        if (values && size >= 1)
            *values = value;
        runEvents(query);
        return;
    }
    if (param == ALC_CONNECTED) {
        long query = ++connectedQueries;
        if (hangsHere("connected", query)) {
            logCall("alcGetIntegerv(%s, 0x%x, %d) hangs", who, (unsigned)param, size);
            hangForever();
        }
        logCall("alcGetIntegerv(%s, 0x%x, %d) = %d", who, (unsigned)param, size, connected);
        if (values && size >= 1)
            *values = connected ? ALC_TRUE : ALC_FALSE;
        return;
    }
    logCall("alcGetIntegerv(%s, 0x%x, %d)", who, (unsigned)param, size);
    if (values && size >= 1)
        *values = 0;
}

ALC_API void ALC_APIENTRY alcCaptureSamples(ALCdevice* handle, ALCvoid* buffer, ALCsizei frames)
{
    configure();
    long fetch = ++fetches;
    if (hangsHere("fetch", fetch)) {
        logCall("alcCaptureSamples(%s, %d) hangs", describe(handle), frames);
        hangForever();
    }
    if (frames < 0 || frames > waiting || buffer == NULL) {
        logCall("alcCaptureSamples(%s, %d) refused", describe(handle), frames);
        return;
    }
    logCall("alcCaptureSamples(%s, %d)", describe(handle), frames);
    unsigned char* bytes = buffer;
    for (ALCsizei i = 0; i < frames; ++i, ++framesFetched) {
        bytes[2 * i] = (unsigned char)(framesFetched & 0xff);
        bytes[2 * i + 1] = (unsigned char)((framesFetched >> 8) & 0xff);
    }
    waiting -= frames;
}
