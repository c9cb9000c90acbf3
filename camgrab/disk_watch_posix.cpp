/*
 * Compares the file's size and the frame count with those the caller's DiskWatch kept from the
 * last check, then the free space with what bytesToKeepFree asks for. Growth is judged first, so a
 * stalled file is reported as such even when space is short too.
 */
#include "disk_watch.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

namespace {

constexpr auto CHECK_PERIOD = std::chrono::seconds(1);

} // namespace

DiskState checkDisk(int fd, long framesRecorded, DiskWatch& watch, long long& freeBytes)
{
    const auto now = std::chrono::steady_clock::now();
    if (now - watch.lastCheck < CHECK_PERIOD)
        return DISK_OK;
    const bool firstCheck = !watch.checked;
    watch.checked = true;
    watch.lastCheck = now;

    struct stat status {};
    if (fstat(fd, &status) == 0) {
        const long long size = status.st_size;
        // The first check has no earlier size to compare with, so it records a growth of 0, for
        // which bytesToKeepFree uses its assumed first period.
        if (size > watch.sizeAtLastCheck || firstCheck) {
            watch.framesWhenLastGrown = framesRecorded;
            watch.grownLastPeriod = firstCheck ? 0 : size - watch.sizeAtLastCheck;
        } else {
            watch.grownLastPeriod = 0;
        }
        watch.sizeAtLastCheck = size;
        // With the last growth seen at frame 3000, frame 4000 still passes and 4001 does not.
        if (framesRecorded - watch.framesWhenLastGrown > FRAMES_WITHOUT_GROWTH)
            return DISK_NOT_GROWING;
    }
    const long framesLastPeriod = framesRecorded - watch.framesAtLastCheck;
    watch.framesAtLastCheck = framesRecorded;

    // Space an unprivileged user may take: stopping a little early on a disk whose reserve root
    // could still use is better than a file that cannot be completed.
    struct statvfs space {};
    // When the space cannot be read the run goes on, and freeBytes keeps the caller's value.
    if (fstatvfs(fd, &space) != 0)
        return DISK_OK;
    freeBytes = static_cast<long long>(space.f_bavail) * space.f_frsize;
    if (freeBytes < bytesToKeepFree(framesRecorded, framesLastPeriod, watch.grownLastPeriod,
                                    space.f_frsize))
        return DISK_NEARLY_FULL;
    return DISK_OK;
}
