#pragma once

#include <string>

// When the process itself is what keeps micgrab from recording: too few descriptors left under
// its limit (ulimit -n), or too little address space (ulimit -v), for the audio library to reach
// its server. Each gives the reason, or "" when there is room.

// Asked before the library starts, after the soft limit is raised to the hard one: short of
// descriptors, one of its backends (JACK's, through Berkeley DB) retries its open for ever.
std::string descriptorShortage();

// Asked after the device failed to open: OpenAL says only that it failed, never why, so the
// process is looked at instead.
std::string addressSpaceShortage();
