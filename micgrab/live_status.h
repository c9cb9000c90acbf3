#pragma once

#include <chrono>
#include <cstdint>

// The status line as the recording loop draws it: after every block, and on a clock when blocks
// stop coming, so the time keeps moving and the line can say that no sound arrives.
struct LiveStatus {
    std::chrono::steady_clock::time_point started;
    std::chrono::steady_clock::time_point lastBlock;
    bool blockSeen = false;
    int peak = 0;
    uint32_t silentBlocks = 0;
    unsigned passesSinceDrawn = 0;
};

void liveStatusStart(LiveStatus& status);

// Once per pass of the loop; reads the clock only every so many passes.
void liveStatusPass(LiveStatus& status, uint32_t dataBytes);

void liveStatusBlock(LiveStatus& status, const unsigned char* block, uint32_t bytes,
                     uint32_t dataBytes);
