#pragma once

#include <string>

// RadAruz.avi as this run holds it: open on our own descriptor, under an advisory lock that keeps
// a second camgrab in the same folder out of it for as long as the run lasts.
struct HeldFile {
    int fd = -1;
    // The run made the file, so a run that fails before recording takes it away again.
    bool created = false;
};

// Opens (creating if need be, never truncating, never blocking) and locks path, before the video
// writer touches it. False, with the reason, for a file another camgrab holds, or that is no
// regular file (a FIFO, a device, a folder), or that cannot be created or written.
bool holdOutputFile(const char* path, HeldFile& held, std::string& why);

// Lets go of the file; removes it when this run made it and keep is false.
void dropOutputFile(const char* path, HeldFile& held, bool keep);

// Whether the held file has lost its last name (removed, or its folder removed): whatever is
// written into it goes when it is let go.
bool outputFileUnlinked(const HeldFile& held);
