#include "file_syncer.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <unistd.h>

namespace {

constexpr std::chrono::seconds SYNC_INTERVAL{1};

// 0, or the errno of a sync that failed. A file that cannot be synced at all (EINVAL, EROFS: a
// special file; ENOSYS: some FUSE file systems) is no failure: it is recorded as it was before.
int syncFile(int fd)
{
    while (fdatasync(fd) != 0) {
        if (errno == EINTR)
            continue;
        return errno == EINVAL || errno == EROFS || errno == ENOSYS ? 0 : errno;
    }
    return 0;
}

void syncEverySecond(FileSyncer* syncer)
{
    std::unique_lock<std::mutex> lock(syncer->lock);
    while (!syncer->stop.wait_for(lock, SYNC_INTERVAL, [syncer] { return syncer->stopping; })) {
        lock.unlock();
        const int error = syncFile(syncer->fd);
        lock.lock();
        if (syncer->error == 0)
            syncer->error = error;
    }
}

} // namespace

void startFileSyncer(FileSyncer& syncer, int fd)
{
    syncer.fd = fd;
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    syncer.thread = std::thread(syncEverySecond, &syncer);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

int stopFileSyncer(FileSyncer& syncer)
{
    {
        std::lock_guard<std::mutex> lock(syncer.lock);
        syncer.stopping = true;
    }
    syncer.stop.notify_all();
    if (syncer.thread.joinable())
        syncer.thread.join();
    const int error = syncFile(syncer.fd);
    return syncer.error != 0 ? syncer.error : error;
}
