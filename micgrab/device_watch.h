#pragma once

#include "server_socket.h"

#include <alc.h>

#include <string>

// Whether the capture device is still there, by every sign the audio library and the system
// give: ALC_CONNECTED (ALC_EXT_disconnect; OpenAL's pulse backend clears it when its server or
// stream fails), the device's name in the list of capture devices after the library reports a
// device removed (ALC_SOFT_system_events, OpenAL Soft 1.23 and newer; a session manager moves the
// stream of a removed device to another one, so sound may well keep coming), and, while no sound
// comes, the servers' sockets (OpenAL's PipeWire backend gives no sign at all when its server
// dies).
struct DeviceWatch {
    ALCdevice* device = nullptr;
    std::string name;
    bool canTellConnected = false;
    bool toldRemovals = false;
    ServerSockets sockets;
};

// Call after the device is opened by name, before capture starts.
void startDeviceWatch(DeviceWatch& watch, ALCdevice* device, const std::string& name);

// True when the library has reported a capture device removed since the last deviceGone: worth
// a look at once, before more of another device's sound is taken for this one's.
bool deviceRemovalReported();

// True when the device is gone. quietSeconds: how long no sound has come; only then are the
// servers' sockets looked at. Calls into the audio library.
bool deviceGone(DeviceWatch& watch, double quietSeconds);
