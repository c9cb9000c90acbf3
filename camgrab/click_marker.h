#pragma once

// The HighGUI mouse handler: a left button press puts the dot there from the next frame on.
void handleMouse(int event, int x, int y, int flags, void* param);
