#pragma once

#include <condition_variable>
#include <mutex>
#include <thread>

// Puts RadAruz.avi on the disk about once a second while it is recorded, on a thread of its own:
// the writer leaves its frames to the page cache, which Linux may keep for 30 s or more before
// the disk gets them, and a sync that a slow disk holds up must not hold up the frames. The
// writer's file is synced through camgrab's own descriptor on it: a sync on any descriptor of a
// file puts all of its pages on the disk.

struct FileSyncer {
    int fd = -1;
    bool stopping = false;
    int error = 0; // errno of the first sync that failed
    std::mutex lock;
    std::condition_variable stop;
    std::thread thread;
};

// Starts syncing fd. The thread takes no signals: they stay the main thread's.
void startFileSyncer(FileSyncer& syncer, int fd);

// Ends the thread, waiting for a sync under way, then syncs once more what was written by now.
// Returns the errno of the first sync that failed, 0 when all went well.
int stopFileSyncer(FileSyncer& syncer);
