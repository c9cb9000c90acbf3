#include "output_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char* kindOf(mode_t mode)
{
    if (S_ISFIFO(mode))
        return "a FIFO (named pipe)";
    if (S_ISDIR(mode))
        return "a folder";
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return "a device";
    if (S_ISSOCK(mode))
        return "a socket";
    return "not a regular file";
}

std::string notAFile(const char* path, const char* kind)
{
    return std::string(path) + " in the current folder is " + kind +
           ", not a file camgrab can record into; remove or rename it";
}

// O_NONBLOCK: opening a FIFO must not wait for a reader; O_NOCTTY: a terminal device must not
// become ours. No O_TRUNC: whatever is there stays untouched until the checks have passed.
// Read as well as write, to check the finished file; write alone for a file we may not read.
constexpr int OPEN_FLAGS = O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

int openOutput(const char* path, int extraFlags)
{
    int fd = open(path, O_RDWR | OPEN_FLAGS | extraFlags, 0666);
    if (fd < 0 && errno == EACCES)
        fd = open(path, O_WRONLY | OPEN_FLAGS | extraFlags, 0666);
    return fd;
}

} // namespace

bool holdOutputFile(const char* path, HeldFile& held, std::string& why)
{
    held = HeldFile{};
    int fd = openOutput(path, O_CREAT | O_EXCL);
    bool created = fd >= 0;
    if (fd < 0 && errno == EEXIST)
        fd = openOutput(path, 0);
    if (fd < 0) {
        const int error = errno;
        if (error == ENXIO) // a FIFO that nobody reads, opened for writing only
            why = notAFile(path, "a FIFO (named pipe)");
        else if (error == EISDIR)
            why = notAFile(path, "a folder");
        else
            why = std::string("cannot create ") + path + " in the current folder: " +
                  std::strerror(error);
        return false;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        why = notAFile(path, kindOf(status.st_mode));
        close(fd);
        return false;
    }
    // flock, not fcntl: a process's fcntl locks vanish when any of its descriptors on the file is
    // closed, which the writer does at its release.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        why = error == EWOULDBLOCK
                  ? std::string("another camgrab is recording into ") + path +
                        " in this folder; end it first or start camgrab in another folder"
                  : std::string("cannot lock ") + path + ": " + std::strerror(error);
        // Even if this run made the file, the run that holds the lock now records into it.
        close(fd);
        return false;
    }
    int flags = fcntl(fd, F_GETFL);
    if (flags != -1)
        fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    held.fd = fd;
    held.created = created;
    return true;
}

bool outputFileUnlinked(const HeldFile& held)
{
    struct stat status {};
    return held.fd >= 0 && fstat(held.fd, &status) == 0 && status.st_nlink == 0;
}

void dropOutputFile(const char* path, HeldFile& held, bool keep)
{
    if (held.fd < 0)
        return;
    if (held.created && !keep)
        unlink(path);
    close(held.fd);
    held = HeldFile{};
}
