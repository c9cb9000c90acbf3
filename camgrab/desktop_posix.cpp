// Whether the window can be opened at all. OpenCV's Qt window aborts the whole process when no
// Qt platform plugin starts, so camgrab asks first what Qt would try: each platform in the order
// Qt 5 picks them, its plugin file, and for X11 and Wayland the server itself.
#include "display_refusal.h"
#include "platform.h"
#include "printable_text.h"

#include <X11/Xlib.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <link.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

bool isSet(const char* name)
{
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

const char* valueOr(const char* name, const char* fallback)
{
    return isSet(name) ? std::getenv(name) : fallback;
}

std::vector<std::string> splitAt(const std::string& list, char separator)
{
    std::vector<std::string> items;
    std::size_t start = 0;
    while (start <= list.size()) {
        std::size_t end = list.find(separator, start);
        if (end == std::string::npos)
            end = list.size();
        items.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return items;
}

std::string lowerCase(std::string text)
{
    for (char& c : text)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The QtCore library OpenCV's window loaded ("/usr/lib/x86_64-linux-gnu/libQt5Core.so.5"), or
// empty when that window is not Qt's.
std::string loadedQtCore()
{
    std::string path;
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* found) {
            const char* base = std::strrchr(info->dlpi_name, '/');
            if (base == nullptr || std::strncmp(base, "/libQt", 6) != 0 ||
                std::strncmp(base + 7, "Core.so", 7) != 0)
                return 0;
            *static_cast<std::string*>(found) = info->dlpi_name;
            return 1;
        },
        &path);
    return path;
}

// Qt's plugin folder as Debian, Fedora and others lay it out: qt5/plugins (qt6/plugins) beside
// QtCore. Empty when it is elsewhere; then no plugin file is looked for.
std::string qtPluginRoot(const std::string& qtCore)
{
    std::size_t base = qtCore.rfind('/');
    std::string root = qtCore.substr(0, base) + "/qt" + qtCore[base + 6] + "/plugins";
    return access((root + "/platforms").c_str(), F_OK) == 0 ? root : "";
}

// The platforms Qt 5 tries, in order: those QT_QPA_PLATFORM lists ("a;b", each maybe with
// ":options"), else Wayland first in a Wayland session other than GNOME's, then X11.
std::vector<std::string> qtPlatforms()
{
    std::string wanted = valueOr("QT_QPA_PLATFORM", "");
    if (wanted.empty()) {
        std::string desktops = lowerCase(std::string(valueOr("XDG_CURRENT_DESKTOP", "")) + ":" +
                                         valueOr("XDG_SESSION_DESKTOP", ""));
        bool waylandSession = std::strcmp(valueOr("XDG_SESSION_TYPE", ""), "wayland") == 0 &&
                              desktops.find("gnome") == std::string::npos;
        wanted = waylandSession ? "wayland;xcb" : "xcb";
    }
    std::vector<std::string> platforms;
    for (const std::string& entry : splitAt(lowerCase(wanted), ';')) {
        std::string name = entry.substr(0, entry.find(':'));
        if (!name.empty())
            platforms.push_back(name);
    }
    return platforms;
}

bool fileIn(const std::string& folder, const std::string& file)
{
    return !folder.empty() && access((folder + "/" + file).c_str(), R_OK) == 0;
}

// Qt names its platform plugins libq<platform>.so; the plain Wayland one is libqwayland-generic.
bool qtPluginInstalled(const std::string& root, const std::string& platform)
{
    std::vector<std::string> files = {"libq" + platform + ".so"};
    if (platform == "wayland")
        files.push_back("libqwayland-generic.so");
    std::vector<std::string> folders = {root + "/platforms",
                                        valueOr("QT_QPA_PLATFORM_PLUGIN_PATH", "")};
    for (const std::string& path : splitAt(valueOr("QT_PLUGIN_PATH", ""), ':'))
        if (!path.empty())
            folders.push_back(path + "/platforms");
    for (const std::string& folder : folders)
        for (const std::string& file : files)
            if (fileIn(folder, file))
                return true;
    return false;
}

// The connection that answered, kept open for the run: on a server with no other client (no
// window manager), closing it would reset the server and refuse the GUI library's own connection a
// moment later.
Display* answeringDisplay = nullptr;

bool x11Answers(std::string& why)
{
    if (answeringDisplay != nullptr)
        return true;
    if (!isSet("DISPLAY")) {
        why = "DISPLAY is not set";
        return false;
    }
    std::string refusal;
    answeringDisplay = openDisplayHearingRefusal(refusal);
    if (answeringDisplay == nullptr) {
        why = refusal.empty()
                  ? "cannot connect to the display \"" + printableText(std::getenv("DISPLAY")) + "\""
                  : describeRefusal(std::getenv("DISPLAY"), refusal);
        return false;
    }
    return true;
}

// Where the Wayland client library looks: WAYLAND_DISPLAY (default wayland-0) in XDG_RUNTIME_DIR,
// or the path itself when it is absolute.
bool waylandAnswers(std::string& why)
{
    if (isSet("WAYLAND_SOCKET"))
        return true;
    std::string path = valueOr("WAYLAND_DISPLAY", "wayland-0");
    if (path[0] != '/')
        path = std::string(valueOr("XDG_RUNTIME_DIR", "")) + "/" + path;
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    bool answers = false;
    if (path.size() < sizeof address.sun_path) {
        std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd >= 0) {
            answers = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
            close(fd);
        }
    }
    if (!answers)
        why = "no Wayland compositor answers at " + printableText(path);
    return answers;
}

bool platformStarts(const std::string& root, const std::string& platform, std::string& why)
{
    bool wayland = platform.compare(0, 7, "wayland") == 0;
    if (!root.empty() && !qtPluginInstalled(root, platform)) {
        why = wayland ? "Qt has no Wayland platform plugin (on Debian, the package qtwayland5)"
                      : "Qt has no platform plugin \"" + printableText(platform) + "\"";
        return false;
    }
    if (platform == "xcb")
        return x11Answers(why);
    if (wayland)
        return waylandAnswers(why);
    // offscreen, minimal, vnc, eglfs...: the plugin is all that can be checked beforehand.
    return true;
}

} // namespace

bool desktopReachable(std::string& why)
{
    std::vector<std::string> reasons;
    const std::string qtCore = loadedQtCore();
    if (qtCore.empty()) {
        // Another toolkit reaches a Wayland session on its own.
        if (isSet("WAYLAND_DISPLAY"))
            return true;
        std::string reason;
        if (x11Answers(reason))
            return true;
        reasons.push_back(reason);
    } else {
        const std::string root = qtPluginRoot(qtCore);
        for (const std::string& platform : qtPlatforms()) {
            std::string reason;
            if (platformStarts(root, platform, reason))
                return true;
            reasons.push_back(reason);
        }
        if (isSet("WAYLAND_DISPLAY") && !isSet("QT_QPA_PLATFORM") && reasons.size() == 1)
            reasons.push_back("Qt 5 takes WAYLAND_DISPLAY only with QT_QPA_PLATFORM=wayland, or "
                              "with XDG_SESSION_TYPE=wayland outside GNOME");
    }
    // No graphical session is missing then: the one there turned camgrab away.
    for (const std::string& reason : reasons)
        if (refusedForWantOfAuthorisation(reason)) {
            why = reason;
            return false;
        }
    why = "no desktop to show the window on: ";
    for (std::size_t i = 0; i < reasons.size(); ++i)
        why += (i > 0 ? ", and " : "") + reasons[i];
    why += "; run camgrab in a graphical session";
    return false;
}
