/*
 * Checks how the sound servers' Unix sockets are located from environment variables and how a
 * server that has gone is noticed. The path test touches no real environment: a map answers the
 * lookups. The watch tests use a real listening socket in a temporary folder, which
 * findServerSockets records before serverSocketGone is asked about it. They then close, replace or
 * stall that server and check the answer.
 */
#include "server_socket.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

std::map<std::string, std::string> environment;

// Answers as getenv does: nullptr for an unset name, an empty string for one set to nothing, so
// the code under test sees the difference. The pointer leads into the map and holds only until
// environment is next assigned.
const char* lookup(const char* name)
{
    auto found = environment.find(name);
    return found == environment.end() ? nullptr : found->second.c_str();
}

TEST(ServerSocket, PathsAreWhereTheClientLibrariesLook)
{
    struct Case {
        const char* what;
        std::map<std::string, std::string> variables;
        std::vector<std::string> paths;
    };
    // PipeWire's path comes before PulseAudio's, and each is derived separately:
    // PIPEWIRE_RUNTIME_DIR=/pw moves the first to /pw/pipewire-0 while the second stays under
    // XDG_RUNTIME_DIR. A PULSE_SERVER that names only TCP drops the second path instead of falling
    // back to the folder.
    const Case cases[] = {
        {"a desktop session", {{"XDG_RUNTIME_DIR", "/run/user/1000"}},
         {"/run/user/1000/pipewire-0", "/run/user/1000/pulse/native"}},
        {"nothing set", {}, {}},
        {"empty counts as unset", {{"XDG_RUNTIME_DIR", ""}, {"PULSE_SERVER", ""}}, {}},
        {"PipeWire's own folder first",
         {{"PIPEWIRE_RUNTIME_DIR", "/pw"}, {"XDG_RUNTIME_DIR", "/run"}},
         {"/pw/pipewire-0", "/run/pulse/native"}},
        {"a remote by name and by path",
         {{"PIPEWIRE_REMOTE", "pipewire-1"}, {"XDG_RUNTIME_DIR", "/run"},
          {"PULSE_SERVER", "/tmp/p/native"}},
         {"/run/pipewire-1", "/tmp/p/native"}},
        {"an absolute remote", {{"PIPEWIRE_REMOTE", "/srv/pw"}}, {"/srv/pw"}},
        {"PULSE_SERVER unix: and a list", {{"PULSE_SERVER", "unix:/a/native tcp:host"}},
         {"/a/native"}},
        {"PULSE_SERVER over TCP has no socket",
         {{"PULSE_SERVER", "tcp:host:4713"}, {"XDG_RUNTIME_DIR", "/run"}},
         {"/run/pipewire-0"}},
        {"PULSE_RUNTIME_PATH", {{"PULSE_RUNTIME_PATH", "/p"}}, {"/p/native"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        environment = c.variables;
        std::string paths[SERVER_SOCKETS_MAX];
        const std::size_t count = serverSocketPaths(lookup, paths);
        EXPECT_EQ(std::vector<std::string>(paths, paths + count), c.paths);
    }
}

// A server's socket in a folder of its own, named as XDG_RUNTIME_DIR/pulse/native.
struct Server {
    std::string folder;
    std::string path;
    int fd = -1;
};

// Binding creates the socket file and fails if one is already at the path, so a test unlinks the
// old file before listening again. The address is zeroed and the copy stops one byte short, which
// keeps the path terminated. EXPECT is used because ASSERT needs a function that returns void.
int listenOn(const std::string& path, int backlog)
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(listen(fd, backlog), 0);
    return fd;
}

class ServerSocketWatch : public ::testing::Test {
protected:
    void SetUp() override
    {
        char folder[] = "/tmp/micgrab-socket-XXXXXX";
        ASSERT_NE(mkdtemp(folder), nullptr);
        server.folder = folder;
        ASSERT_EQ(mkdir((server.folder + "/pulse").c_str(), 0700), 0);
        server.path = server.folder + "/pulse/native";
        // Has to listen before findServerSockets runs below, as only a socket that takes a
        // connection is recorded. Nothing here ever accepts, so connections stay queued.
        server.fd = listenOn(server.path, 8);
        setenv("XDG_RUNTIME_DIR", folder, 1);
        // If the session running the tests had one of these set, the search could be led away from
        // the temporary folder.
        for (const char* name : {"PULSE_SERVER", "PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE",
                                 "PIPEWIRE_RUNTIME_DIR"})
            unsetenv(name);
        findServerSockets(sockets);
    }
    void TearDown() override
    {
        // A test that leaves the server closed sets fd to -1, so the descriptor is not closed
        // twice. The file and the inner folder go first because rmdir removes only empty folders.
        if (server.fd >= 0)
            close(server.fd);
        unlink(server.path.c_str());
        rmdir((server.folder + "/pulse").c_str());
        rmdir(server.folder.c_str());
    }
    Server server;
    ServerSockets sockets;
};

TEST_F(ServerSocketWatch, OnlyASocketThatTookAConnectionIsWatched)
{
    // pipewire-0 is not there: only the listening one counts.
    ASSERT_EQ(sockets.count, 1u);
    // pipewire-0 comes first in the search, but a path without a server leaves no gap, so the
    // pulse socket is at index 0.
    EXPECT_EQ(sockets.paths[0], server.path);
    EXPECT_FALSE(serverSocketGone(sockets));
}

TEST_F(ServerSocketWatch, AServerThatDiedIsGone)
{
    // Killed: the file stays, nobody listens (connections refused).
    close(server.fd);
    server.fd = -1;
    EXPECT_TRUE(serverSocketGone(sockets));
    // Another server started in its place is another server: this stream is not on it.
    unlink(server.path.c_str());
    server.fd = listenOn(server.path, 8);
    // sockets still describes the server that SetUp found, since findServerSockets was not called
    // again. A listener answering at the same path is therefore not enough to pass the check.
    EXPECT_TRUE(serverSocketGone(sockets));
    // Stopped cleanly: the file removed.
    close(server.fd);
    server.fd = -1;
    unlink(server.path.c_str());
    EXPECT_TRUE(serverSocketGone(sockets));
}

TEST_F(ServerSocketWatch, AStoppedServerIsThereAndNeverHoldsTheCheckUp)
{
    // A frozen server accepts nothing: its queue of connections fills. Each check must return
    // at once and find it there.
    close(server.fd);
    unlink(server.path.c_str());
    server.fd = listenOn(server.path, 0);
    // The replacement has to be recorded afresh, or it would be reported gone as in the test
    // above.
    findServerSockets(sockets);
    std::vector<int> waiting;
    for (int i = 0; i < 8; ++i) {
        // Non-blocking, because connecting to a full queue would otherwise wait for an accept that
        // never comes. The results of connect are ignored: attempts beyond the queue are meant to
        // fail.
        const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, server.path.c_str(), sizeof address.sun_path - 1);
        connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
        waiting.push_back(fd);
    }
    EXPECT_FALSE(serverSocketGone(sockets));
    for (int fd : waiting)
        close(fd);
}

} // namespace
