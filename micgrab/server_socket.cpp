#include "server_socket.h"

#include <cstring>

namespace {

const char* nonEmpty(const char* value)
{
    return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string joined(const char* folder, const char* name)
{
    return std::string(folder) + "/" + name;
}

// PIPEWIRE_REMOTE names the socket (a path, or a name in the runtime folder); the runtime folder
// is PIPEWIRE_RUNTIME_DIR, else XDG_RUNTIME_DIR.
std::string pipewireSocket(const char* (*lookup)(const char*))
{
    const char* remote = nonEmpty(lookup("PIPEWIRE_REMOTE"));
    if (remote != nullptr && remote[0] == '/')
        return remote;
    const char* name = remote != nullptr ? remote : "pipewire-0";
    const char* folder = nonEmpty(lookup("PIPEWIRE_RUNTIME_DIR"));
    if (folder == nullptr)
        folder = nonEmpty(lookup("XDG_RUNTIME_DIR"));
    return folder != nullptr ? joined(folder, name) : std::string();
}

// PULSE_SERVER is a list of servers; only its first entry is looked at, and only when it is a
// local socket ("unix:/path" or "/path"). Without it: PULSE_RUNTIME_PATH, else
// XDG_RUNTIME_DIR/pulse, holds "native".
std::string pulseSocket(const char* (*lookup)(const char*))
{
    const char* server = nonEmpty(lookup("PULSE_SERVER"));
    if (server != nullptr) {
        std::string first(server, std::strcspn(server, " "));
        if (first.rfind("unix:", 0) == 0)
            first.erase(0, 5);
        return !first.empty() && first[0] == '/' ? first : std::string();
    }
    const char* runtime = nonEmpty(lookup("PULSE_RUNTIME_PATH"));
    if (runtime != nullptr)
        return joined(runtime, "native");
    const char* folder = nonEmpty(lookup("XDG_RUNTIME_DIR"));
    return folder != nullptr ? joined(folder, "pulse/native") : std::string();
}

} // namespace

std::size_t serverSocketPaths(const char* (*lookup)(const char* name),
                              std::string (&paths)[SERVER_SOCKETS_MAX])
{
    std::size_t count = 0;
    for (const std::string& path : {pipewireSocket(lookup), pulseSocket(lookup)})
        if (!path.empty())
            paths[count++] = path;
    return count;
}
