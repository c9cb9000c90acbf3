#include "recording_guard.h"

#include "ending_report.h"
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
    try {
        guardedWriter->release();
    } catch (const cv::Exception&) {
        // The line below says what the file holds; a failed finish shows in the file.
    }
    eraseStatus();
    std::fprintf(stderr, "%s\n", displayLostLine(framesWritten).c_str());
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

bool writeRecordedFrame(const cv::Mat& image, std::string& why)
{
    std::lock_guard<std::mutex> lock(writerMutex);
    if (guardedWriter == nullptr)
        return false;
    try {
        guardedWriter->write(image);
    } catch (const cv::Exception& error) {
        why = error.err;
        return false;
    }
    ++framesWritten;
    return true;
}

long finishRecording(std::string& why)
{
    std::lock_guard<std::mutex> lock(writerMutex);
    if (guardedWriter != nullptr) {
        try {
            guardedWriter->release();
        } catch (const cv::Exception& error) {
            why = error.err;
        }
    }
    guardedWriter = nullptr;
    return framesWritten;
}
