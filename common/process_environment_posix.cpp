#include "process_environment.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

// Descriptors past this are not looked at one by one: a limit this high leaves room whatever
// few are open above it.
constexpr long COUNTED_DESCRIPTORS = 4096;

long openDescriptorsBelow(long limit)
{
    const long counted = limit < COUNTED_DESCRIPTORS ? limit : COUNTED_DESCRIPTORS;
    std::vector<pollfd> all(static_cast<std::size_t>(counted));
    for (long fd = 0; fd < counted; ++fd)
        all[static_cast<std::size_t>(fd)] = pollfd{static_cast<int>(fd), 0, 0};
    // One call for all of them: a closed descriptor reports POLLNVAL.
    if (poll(all.data(), all.size(), 0) < 0)
        return 0;
    long open = 0;
    for (const pollfd& entry : all)
        if ((entry.revents & POLLNVAL) == 0)
            ++open;
    return open;
}

long asLong(rlim_t value, long ceiling)
{
    return value == RLIM_INFINITY || value > static_cast<rlim_t>(ceiling) ? ceiling
                                                                          : static_cast<long>(value);
}

constexpr long NO_LIMIT = 1L << 30;

} // namespace

void openClosedStandardDescriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // The lowest free number is fd itself: those below it are open by now.
        int opened = open("/dev/null", O_RDWR);
        if (opened >= 0 && opened != fd) {
            dup2(opened, fd);
            close(opened);
        }
    }
}

DescriptorRoom descriptorRoom()
{
    struct rlimit limit {};
    DescriptorRoom room;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0) {
        room.limit = room.free = NO_LIMIT;
        return room;
    }
    room.limit = asLong(limit.rlim_cur, NO_LIMIT);
    room.free = room.limit - openDescriptorsBelow(room.limit);
    return room;
}

DescriptorRoom raiseDescriptorLimit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    return descriptorRoom();
}

long long addressSpaceLimit()
{
    struct rlimit limit {};
    if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return -1;
    return static_cast<long long>(limit.rlim_cur);
}

bool addressSpaceLeft(unsigned long long bytes)
{
    void* probe = mmap(nullptr, bytes, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (probe == MAP_FAILED)
        return false;
    munmap(probe, bytes);
    return true;
}
