#include "disk_watch.h"

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

namespace {

constexpr auto CHECK_PERIOD = std::chrono::seconds(1);

constexpr long MSDOS_SUPER_MAGIC_TYPE = 0x4d44; // FAT12, FAT16 and FAT32

long long fileSystemLimit(int fd)
{
    struct statfs system {};
    if (fstatfs(fd, &system) != 0)
        return 0;
    return fileSystemTypeLimit(system.f_type);
}

} // namespace

long long fileSystemTypeLimit(long type)
{
    // FAT stores a file's size in 32 bits. FILESIZEBITS cannot say so: glibc answers it from a
    // list of file systems, and 32 for any it does not know (an overlay, as in a container), which
    // would stop a recording at 2 GiB where nothing limits it.
    return type == MSDOS_SUPER_MAGIC_TYPE ? 0xFFFFFFFFLL : 0;
}

SizeLimit fileSizeLimit(int fd, long long writerLimit)
{
    SizeLimit limit;
    const auto lower = [&limit](SizeLimitKind kind, long long bytes) {
        if (bytes > 0 && (limit.kind == NO_SIZE_LIMIT || bytes < limit.bytes))
            limit = SizeLimit{kind, bytes};
    };
    struct rlimit process {};
    if (getrlimit(RLIMIT_FSIZE, &process) == 0 && process.rlim_cur != RLIM_INFINITY)
        lower(PROCESS_SIZE_LIMIT, static_cast<long long>(process.rlim_cur));
    lower(FILE_SYSTEM_SIZE_LIMIT, fileSystemLimit(fd));
    lower(WRITER_SIZE_LIMIT, writerLimit);
    return limit;
}

long long fileBytes(int fd)
{
    struct stat status {};
    return fstat(fd, &status) == 0 ? static_cast<long long>(status.st_size) : 0;
}

DiskState checkDisk(int fd, long framesRecorded, long long sizeLimit, const WriterReserve& writer,
                    DiskWatch& watch, long long& freeBytes)
{
    // At every frame: a file size limit is reached within a frame, and one frame more than it
    // allows costs the file its index.
    struct stat current {};
    if (sizeLimit > 0 && fstat(fd, &current) == 0 &&
        nextFramePassesLimit(current.st_size, framesRecorded, sizeLimit, writer))
        return DISK_SIZE_LIMIT;
    const auto now = std::chrono::steady_clock::now();
    if (now - watch.lastCheck < CHECK_PERIOD)
        return DISK_OK;
    const bool firstCheck = !watch.checked;
    watch.checked = true;
    watch.lastCheck = now;

    struct stat status {};
    if (fstat(fd, &status) == 0) {
        const long long size = status.st_size;
        if (size > watch.sizeAtLastCheck || firstCheck) {
            watch.framesWhenLastGrown = framesRecorded;
            watch.grownLastPeriod = firstCheck ? 0 : size - watch.sizeAtLastCheck;
        } else {
            watch.grownLastPeriod = 0;
        }
        watch.sizeAtLastCheck = size;
        if (framesRecorded - watch.framesWhenLastGrown > FRAMES_WITHOUT_GROWTH)
            return DISK_NOT_GROWING;
    }
    const long framesLastPeriod = framesRecorded - watch.framesAtLastCheck;
    watch.framesAtLastCheck = framesRecorded;

    // Space an unprivileged user may take: stopping a little early on a disk whose reserve root
    // could still use is better than a file that cannot be completed.
    struct statvfs space {};
    if (fstatvfs(fd, &space) != 0)
        return DISK_OK;
    freeBytes = static_cast<long long>(space.f_bavail) * space.f_frsize;
    if (freeBytes < bytesToKeepFree(framesRecorded, framesLastPeriod, watch.grownLastPeriod,
                                    space.f_frsize))
        return DISK_NEARLY_FULL;
    return DISK_OK;
}
