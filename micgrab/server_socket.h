#pragma once

#include <cstddef>
#include <string>
#include <ctime>
#include <sys/types.h>

// The local sockets of the audio servers that the audio library would reach from this process:
// PipeWire's and the PulseAudio protocol's (PulseAudio itself, or pipewire-pulse). OpenAL's
// PipeWire backend tells nothing when its server dies: the capture count only stands still. A
// socket that took a connection when the recording started and now refuses one, or is gone or
// replaced, tells that the server went away.

constexpr std::size_t SERVER_SOCKETS_MAX = 2;

struct ServerSockets {
    std::size_t count = 0;
    std::string paths[SERVER_SOCKETS_MAX];
    dev_t devices[SERVER_SOCKETS_MAX] = {};
    ino_t inodes[SERVER_SOCKETS_MAX] = {};
    // A file made in the place of a removed one can get its inode number again: its change time
    // tells it apart.
    timespec changed[SERVER_SOCKETS_MAX] = {};
};

// Where the servers' sockets would be, as their client libraries find them, given a lookup of the
// environment (nullptr for a variable that is not set). Fills at most SERVER_SOCKETS_MAX paths,
// PipeWire's first, and returns how many; a server reached otherwise (over TCP) has none.
std::size_t serverSocketPaths(const char* (*lookup)(const char* name),
                              std::string (&paths)[SERVER_SOCKETS_MAX]);

// The sockets of serverSocketPaths that take a connection now.
void findServerSockets(ServerSockets& sockets);

// True when one of the sockets found no longer takes a connection (refused, removed, or another
// file in its place). A socket whose server is only busy (a full queue of connections) is there.
bool serverSocketGone(const ServerSockets& sockets);
