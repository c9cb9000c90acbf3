#pragma once

// How many frames the index of the AVI file open on fd lists: -1 when the file has no index
// (it could not be completed), -2 when it cannot tell (a file past the first 1 GB part of an
// OpenDML AVI, whose old-style index covers only that part). The writer says nothing when
// its last writes fail; the file it left says it all.
long aviIndexEntries(int fd);
constexpr long CANNOT_TELL_INDEX = -2;
