// Runs camgrab's loop on frames from a video file, where no camera can be had.
#include "preview_loop.h"

#include <cstdio>

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: camgrab_from_file VIDEO\n");
        return 2;
    }
    cv::VideoCapture capture(argv[1]);
    return runPreview(capture);
}
