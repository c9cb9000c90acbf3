#include "recording_guard.h"

#include "platform.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <unistd.h>

namespace {

std::mutex writerMutex;
cv::VideoWriter* guardedWriter = nullptr;
long framesWritten = 0;
bool hookRegistered = false;

void completeOnUnexpectedExit()
{
    // Kept locked: the loop, still running on its own thread, must not write after the release.
    writerMutex.lock();
    if (guardedWriter == nullptr) {
        writerMutex.unlock();
        return;
    }
    guardedWriter->release();
    eraseStatus();
    std::fprintf(stderr,
                 "camgrab: the window's display went away; RadAruz.avi holds the %ld frames "
                 "recorded until then\n",
                 framesWritten);
    std::fflush(stderr);
    // The rest of exit() would tear down libraries under the loop's feet.
    _exit(1);
}

} // namespace

void guardRecording(cv::VideoWriter& writer)
{
    std::lock_guard<std::mutex> lock(writerMutex);
    guardedWriter = &writer;
    framesWritten = 0;
    if (!hookRegistered)
        hookRegistered = std::atexit(completeOnUnexpectedExit) == 0;
}

void writeRecordedFrame(const cv::Mat& image)
{
    std::lock_guard<std::mutex> lock(writerMutex);
    if (guardedWriter == nullptr)
        return;
    guardedWriter->write(image);
    ++framesWritten;
}

long finishRecording()
{
    std::lock_guard<std::mutex> lock(writerMutex);
    if (guardedWriter != nullptr)
        guardedWriter->release();
    guardedWriter = nullptr;
    return framesWritten;
}
