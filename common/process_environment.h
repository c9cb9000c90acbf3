#pragma once

// What the process was started with, as micgrab and camgrab both need to see it.

// Call before anything opens a file: each of standard input, output and error that is closed is
// opened on /dev/null. Otherwise the next file opened (a library's socket, the recording itself)
// takes its number, and whatever is written to standard error lands in it.
void openClosedStandardDescriptors();

// The limit on open descriptors (ulimit -n) and how many more the process can open under it.
struct DescriptorRoom {
    long limit = 0;
    long free = 0;
};

// Raises the soft limit on open descriptors to the hard one, as far as it goes; the room after.
DescriptorRoom raiseDescriptorLimit();
// The room as it is, the limit left alone.
DescriptorRoom descriptorRoom();

// The limit on the process's address space (ulimit -v) in bytes, or -1 when there is none.
long long addressSpaceLimit();
// Whether the process could still map this many bytes of address space (mapped and let go at
// once, never touched).
bool addressSpaceLeft(unsigned long long bytes);
