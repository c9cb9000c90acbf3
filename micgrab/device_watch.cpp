#include "device_watch.h"

#include "openal_system_events.h"

#include <atomic>
#include <cstring>

namespace {

// Waiting this long without sound before the sockets are looked at: longer than the servers'
// chunks (50 ms) and a graph cycle that comes late on a busy machine.
constexpr double QUIET_BEFORE_SOCKET_CHECK = 0.3;

// Set on the library's own thread; the loop looks at the device list when it finds it set.
std::atomic<bool> captureDeviceRemoved{false};

void ALC_APIENTRY noteEvent(ALCenum eventType, ALCenum deviceType, ALCdevice*, ALCsizei,
                            const ALCchar*, void*) noexcept
{
    if (eventType == ALC_EVENT_TYPE_DEVICE_REMOVED_SOFT && deviceType == ALC_CAPTURE_DEVICE_SOFT)
        captureDeviceRemoved = true;
}

bool listed(const ALCchar* names, const std::string& name)
{
    if (names == nullptr)
        return false;
    for (const ALCchar* entry = names; *entry != '\0'; entry += std::strlen(entry) + 1)
        if (name == entry)
            return true;
    return false;
}

bool watchRemovals()
{
    if (alcIsExtensionPresent(nullptr, "ALC_SOFT_system_events") != ALC_TRUE)
        return false;
    auto control = reinterpret_cast<LPALCEVENTCONTROLSOFT>(
        alcGetProcAddress(nullptr, "alcEventControlSOFT"));
    auto callback = reinterpret_cast<LPALCEVENTCALLBACKSOFT>(
        alcGetProcAddress(nullptr, "alcEventCallbackSOFT"));
    if (control == nullptr || callback == nullptr)
        return false;
    callback(noteEvent, nullptr);
    const ALCenum removed = ALC_EVENT_TYPE_DEVICE_REMOVED_SOFT;
    return control(1, &removed, ALC_TRUE) == ALC_TRUE;
}

} // namespace

bool deviceRemovalReported()
{
    return captureDeviceRemoved.load(std::memory_order_relaxed);
}

void startDeviceWatch(DeviceWatch& watch, ALCdevice* device, const std::string& name)
{
    watch.device = device;
    watch.name = name;
    watch.canTellConnected = alcIsExtensionPresent(device, "ALC_EXT_disconnect") == ALC_TRUE;
    watch.toldRemovals = watchRemovals();
    findServerSockets(watch.sockets);
}

bool deviceGone(DeviceWatch& watch, double quietSeconds)
{
    if (watch.canTellConnected) {
        ALCint connected = ALC_TRUE;
        alcGetIntegerv(watch.device, ALC_CONNECTED, 1, &connected);
        if (connected == ALC_FALSE)
            return true;
    }
    if (captureDeviceRemoved.exchange(false) &&
        !listed(alcGetString(nullptr, ALC_CAPTURE_DEVICE_SPECIFIER), watch.name))
        return true;
    return quietSeconds >= QUIET_BEFORE_SOCKET_CHECK && serverSocketGone(watch.sockets);
}
