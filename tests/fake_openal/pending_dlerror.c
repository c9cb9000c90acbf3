/*
 * Stands in for libsystemd.so.0 as Debian testing's (systemd 262 with glibc 2.43) behaves when it
 * is loaded: a look-up of its own fails and leaves that failure pending in dlerror(). A
 * folder holding only this library, on LD_LIBRARY_PATH, puts the pending error wherever a program
 * loads libsystemd.so.0 on a release that has none of it.
 */
#include <dlfcn.h>

__attribute__((constructor)) static void lookUpWhatGlibcLacks(void)
{
    /* A failed dlsym() here crashes glibc 2.36 (the loader's lock is held); a failed dlopen()
     * leaves the same kind of pending error. */
    (void)dlopen("libgrabbers-stand-in-absent.so.0", RTLD_NOW | RTLD_LOCAL);
}
