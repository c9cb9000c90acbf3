#include "server_socket.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

const char* environment(const char* name)
{
    return std::getenv(name);
}

// Whether a server listens on path. Non-blocking, so a stopped server whose queue of connections
// is full cannot hold the recording up: that server is still there.
bool listening(const std::string& path)
{
    sockaddr_un address{};
    if (path.size() >= sizeof address.sun_path)
        return false;
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return true; // out of descriptors says nothing about the server
    const int result = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    const int reason = errno;
    close(fd);
    return result == 0 || reason == EAGAIN || reason == EINPROGRESS;
}

} // namespace

void findServerSockets(ServerSockets& sockets)
{
    std::string paths[SERVER_SOCKETS_MAX];
    const std::size_t found = serverSocketPaths(environment, paths);
    sockets.count = 0;
    for (std::size_t i = 0; i < found; ++i) {
        struct stat status;
        if (stat(paths[i].c_str(), &status) != 0 || !S_ISSOCK(status.st_mode) ||
            !listening(paths[i]))
            continue;
        sockets.paths[sockets.count] = paths[i];
        sockets.devices[sockets.count] = status.st_dev;
        sockets.inodes[sockets.count] = status.st_ino;
        sockets.changed[sockets.count] = status.st_ctim;
        ++sockets.count;
    }
}

bool serverSocketGone(const ServerSockets& sockets)
{
    for (std::size_t i = 0; i < sockets.count; ++i) {
        struct stat status;
        if (stat(sockets.paths[i].c_str(), &status) != 0 ||
            status.st_dev != sockets.devices[i] || status.st_ino != sockets.inodes[i] ||
            status.st_ctim.tv_sec != sockets.changed[i].tv_sec ||
            status.st_ctim.tv_nsec != sockets.changed[i].tv_nsec || !listening(sockets.paths[i]))
            return true;
    }
    return false;
}
