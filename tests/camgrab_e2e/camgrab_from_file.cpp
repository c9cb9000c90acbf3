// Runs camgrab's loop on frames from a video file, where no camera can be had.
//
// With --hold, the window is put on screen first and the run starts only once a line arrives on
// standard input. A key sent to the window in between is still waiting when the run's first key
// wait looks, which no test could otherwise time reliably.
#include "platform.h"
#include "preview_loop.h"
#include "quit_key.h"

#include <opencv2/highgui.hpp>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

namespace {

// Long enough for the window to be mapped and drawn, so that it takes keys.
constexpr int SETTLE_WAITS = 5;
constexpr int SETTLE_WAIT_MS = 20;

void holdUntilToldToStart()
{
    // Before the first key wait, as in the run itself.
    askForWholeKeyCodes();
    cv::namedWindow(WINDOW_NAME, WINDOW_FLAGS);
    cv::imshow(WINDOW_NAME, cv::Mat::zeros(RECORDED_SIZE, CV_8UC3));
    for (int i = 0; i < SETTLE_WAITS; ++i)
        cv::waitKey(SETTLE_WAIT_MS);
    std::fprintf(stderr, "camgrab_from_file: holding\n");
    std::string line;
    std::getline(std::cin, line);
}

} // namespace

int main(int argc, char** argv)
{
    ignoreFileSizeSignal();
    bool hold = argc == 3 && std::strcmp(argv[1], "--hold") == 0;
    if (argc != 2 && !hold) {
        std::fprintf(stderr, "usage: camgrab_from_file [--hold] VIDEO\n");
        return 2;
    }
    cv::VideoCapture capture(argv[argc - 1]);
    if (hold)
        holdUntilToldToStart();
    return runPreview(capture);
}
