#include "server_socket.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace {

std::map<std::string, std::string> environment;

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

} // namespace
