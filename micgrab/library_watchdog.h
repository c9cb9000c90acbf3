#pragma once

#include "block_writer.h"

#include <thread>

// A lost audio server can leave an OpenAL call blocked for good. The loop marks each call; a
// thread of its own ends the run with one line when one has not returned after a second.

void enterLibrary();
void leaveLibrary();

// The writer whose blocks still on their way to the disk are let through before the run is ended
// (nullptr: none).
void watchBlockWriter(BlockWriter* writer);

// Around the opening of the device, which waits for the audio server's answer: when it takes
// longer than two seconds, the watchdog says once on standard error what micgrab is waiting for.
void openingStarts();
void openingDone();

std::thread startWatchdog();
void stopWatchdog(std::thread& watchdog);
