/* Preloaded into micgrab ahead of the stand-in OpenAL (tests/fake_openal): the capture loop asks
 * for ALC_CAPTURE_SAMPLES on every pass, so the longest time between two such queries is the
 * worst hold-up of the loop. Written to LOOP_GAPS_LOG at exit: the longest gap in ms and the
 * number of queries, by the process that made them (a wrapper such as strace, which the library
 * is preloaded into too, makes none and writes nothing). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

typedef void (*GetIntegerv)(void*, int, int, int*);

static long long lastNs, longestNs, queries;

static long long nowNs(void)
{
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now.tv_sec * 1000000000LL + now.tv_nsec;
}

void alcGetIntegerv(void* device, int param, int size, int* values)
{
    static GetIntegerv next;
    if (next == NULL)
        next = (GetIntegerv)dlsym(RTLD_NEXT, "alcGetIntegerv");
    /* ALC_CAPTURE_SAMPLES: the loop's own query, once a pass. */
    if (param == 0x312) {
        const long long now = nowNs();
        if (lastNs != 0 && now - lastNs > longestNs)
            longestNs = now - lastNs;
        lastNs = now;
        ++queries;
    }
    next(device, param, size, values);
}

__attribute__((destructor)) static void report(void)
{
    const char* path = getenv("LOOP_GAPS_LOG");
    FILE* out = path != NULL && queries > 0 ? fopen(path, "w") : NULL;
    if (out == NULL)
        return;
    fprintf(out, "%.1f %lld\n", longestNs / 1e6, queries);
    fclose(out);
}
