// camgrab's run on camera 0 with OpenCV's thread pool set by the argument, for choosing camgrab's
// own setting by measurement: "default" leaves the pool as OpenCV comes, a number N calls
// cv::setNumThreads(N) first. Otherwise camgrab's main, minus its arguments.
#include "platform.h"
#include "preview_loop.h"

#include <opencv2/core/utility.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: bench_camgrab_threads default|N\n");
        return 2;
    }
    if (std::strcmp(argv[1], "default") != 0)
        cv::setNumThreads(std::atoi(argv[1]));
    leaveOpenGlUnused();
    cv::VideoCapture capture(0);
    if (!capture.isOpened()) {
        std::fprintf(stderr, "bench_camgrab_threads: cannot open camera 0\n");
        return 1;
    }
    return runPreview(capture);
}
