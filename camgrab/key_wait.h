#pragma once

// What cv::waitKeyEx(delayMs) does, the key code or -1 once delayMs have passed, but asleep
// between the window's events: Qt's own wait spends the whole delay in 1 ms sleeps and event
// passes by turns. A key, a click or a closed window is handled as soon as it comes, as there.
int waitForKey(int delayMs);
