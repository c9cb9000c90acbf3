#include "live_status.h"

#include "console.h"
#include "status_line.h"

#include <algorithm>
#include <cstring>

namespace {

using Clock = std::chrono::steady_clock;

// A block is due every 100 passes or so; a redraw on the clock only comes when one is late.
constexpr unsigned PASSES_BETWEEN_CLOCK_REDRAWS = 150;
// Blocks arrive every 0.1 s (PipeWire: in 50 ms chunks); longer without one is worth saying.
constexpr auto NO_SOUND_AFTER = std::chrono::seconds(1);
constexpr uint32_t BYTES_PER_SECOND = 44100;

void draw(LiveStatus& status, uint32_t dataBytes)
{
    const Clock::time_point now = Clock::now();
    const auto quiet = now - (status.blockSeen ? status.lastBlock : status.started);
    MicStatus shown{};
    // The clock keeps the time moving while no sound comes; the sound recorded keeps it from
    // lagging when the server hands over at once what it held back at the start.
    const auto wallTenths =
        std::chrono::duration_cast<std::chrono::milliseconds>(now - status.started).count() / 100;
    const auto soundTenths = uint64_t{dataBytes} * 10 / BYTES_PER_SECOND;
    shown.elapsedTenths = static_cast<uint32_t>(
        std::max<uint64_t>(static_cast<uint64_t>(wallTenths), soundTenths));
    shown.dataBytes = dataBytes;
    shown.peak = status.peak;
    shown.silentBlocks = status.silentBlocks;
    shown.keyStops = consoleKeysFromTerminal();
    shown.noSoundSeconds =
        quiet > NO_SOUND_AFTER
            ? static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::seconds>(quiet).count())
            : 0;
    status.passesSinceDrawn = 0;
    // Before the first block there is no level to show, only the lack of one.
    if (!status.blockSeen && shown.noSoundSeconds == 0)
        return;
    char line[160];
    std::size_t length = formatStatusLine(line, sizeof line, shown, consoleColumns());
    // Too narrow for any form: the line is taken away rather than left wrapped.
    if (length == 0)
        consoleShowStatus(STATUS_LINE_ERASE, std::strlen(STATUS_LINE_ERASE));
    else
        consoleShowStatus(line, length);
}

} // namespace

void liveStatusStart(LiveStatus& status)
{
    status = LiveStatus{};
    status.started = Clock::now();
}

void liveStatusPass(LiveStatus& status, uint32_t dataBytes)
{
    if (!consoleShowsStatus())
        return;
    if (++status.passesSinceDrawn >= PASSES_BETWEEN_CLOCK_REDRAWS || consoleStatusStale())
        draw(status, dataBytes);
}

void liveStatusBlock(LiveStatus& status, const unsigned char* block, uint32_t bytes,
                     uint32_t dataBytes)
{
    if (!consoleShowsStatus())
        return;
    status.peak = blockPeak(block, bytes);
    status.silentBlocks = status.peak == 0 ? status.silentBlocks + 1 : 0;
    status.lastBlock = Clock::now();
    status.blockSeen = true;
    draw(status, dataBytes);
}
