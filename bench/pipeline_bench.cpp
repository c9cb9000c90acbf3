// camgrab's per-frame work (toBgr8, drawMarker, makeRecordedFrame and the MJPG write), timed on
// frames read from a raw BGR file, without the window and the key wait.
//
//   bench_pipeline make-frames WIDTH HEIGHT COUNT OUT.raw   writes COUNT synthetic frames
//   bench_pipeline run WIDTH HEIGHT IN.raw FRAMES OUT.avi    runs FRAMES frames (the file's frames
//                                                           over and over) and prints the figures
#include "preview_loop.h"

#include <opencv2/imgproc.hpp>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace {

void usage()
{
    std::fprintf(stderr, "usage: bench_pipeline make-frames WIDTH HEIGHT COUNT OUT.raw\n"
                         "       bench_pipeline run WIDTH HEIGHT IN.raw FRAMES OUT.avi\n");
}

double seconds(clockid_t clock)
{
    struct timespec now;
    clock_gettime(clock, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

long residentKilobytes(const char* field)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const size_t length = std::strlen(field);
    while (std::getline(status, line))
        if (line.compare(0, length, field) == 0)
            return std::strtol(line.c_str() + length, nullptr, 10);
    return -1;
}

// A camera-like picture: smooth gradients, a bright disc that moves, and sensor noise.
int makeFrames(int width, int height, int count, const char* path)
{
    std::ofstream out(path, std::ios::binary);
    cv::RNG rng(443);
    cv::Mat frame(height, width, CV_8UC3);
    cv::Mat noise(height, width, CV_8UC3);
    for (int t = 0; t < count; ++t) {
        for (int y = 0; y < height; ++y) {
            auto* row = frame.ptr<cv::Vec3b>(y);
            for (int x = 0; x < width; ++x)
                row[x] = cv::Vec3b(static_cast<uchar>((x * 200 / width + 3 * t) & 255),
                                   static_cast<uchar>(40 + y * 160 / height),
                                   static_cast<uchar>(((x + y) * 120 / (width + height) + 5 * t) & 255));
        }
        cv::circle(frame, cv::Point((t * 17) % width, height / 2 + (t * 11) % (height / 3)),
                   height / 8, cv::Scalar(230, 230, 250), cv::FILLED, cv::LINE_AA);
        cv::rectangle(frame, cv::Rect(width / 10, height / 10, width / 5, height / 6),
                      cv::Scalar(20, 90, 160), cv::FILLED);
        rng.fill(noise, cv::RNG::NORMAL, 0, 6);
        cv::add(frame, noise, frame);
        out.write(reinterpret_cast<const char*>(frame.data), static_cast<std::streamsize>(frame.total() * 3));
    }
    return out ? 0 : 1;
}

int run(int width, int height, const char* rawPath, long frames, const char* outPath)
{
    std::ifstream in(rawPath, std::ios::binary);
    const size_t frameBytes = static_cast<size_t>(width) * height * 3;
    std::vector<cv::Mat> source;
    for (;;) {
        cv::Mat frame(height, width, CV_8UC3);
        if (!in.read(reinterpret_cast<char*>(frame.data), static_cast<std::streamsize>(frameBytes)))
            break;
        source.push_back(frame);
    }
    if (source.empty()) {
        std::fprintf(stderr, "bench_pipeline: no %dx%d frame in %s\n", width, height, rawPath);
        return 1;
    }

    // Opened as camgrab opens it: the FFmpeg backend first, OpenCV's own MJPEG writer otherwise.
    cv::VideoWriter writer;
    const int fourcc = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
    if (!writer.open(outPath, cv::CAP_FFMPEG, fourcc, 15.0, RECORDED_SIZE, true) &&
        !writer.open(outPath, cv::CAP_OPENCV_MJPEG, fourcc, 15.0, RECORDED_SIZE, true)) {
        std::fprintf(stderr, "bench_pipeline: cannot open a writer for %s\n", outPath);
        return 1;
    }

    cv::Mat workImage(RECORDED_SIZE, CV_8UC3);
    const long warmUp = frames > 200 ? 100 : 0;
    double cpuStart = 0, wallStart = 0;
    long rssStart = 0;
    double stage[4] = {0, 0, 0, 0};
    for (long i = 0; i < frames; ++i) {
        if (i == warmUp) {
            rssStart = residentKilobytes("VmRSS:");
            cpuStart = seconds(CLOCK_PROCESS_CPUTIME_ID);
            wallStart = seconds(CLOCK_MONOTONIC);
        }
        const double t0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        // Drawn into the stored frame, as the loop draws into the one it read: the dot lands on the
        // same pixels every time, so the frames stay the same.
        cv::Mat image = toBgr8(source[static_cast<size_t>(i) % source.size()]);
        const double t1 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        drawMarker(image);
        const double t2 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        makeRecordedFrame(image, workImage);
        const double t3 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        writer.write(workImage);
        const double t4 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        if (i >= warmUp) {
            stage[0] += t1 - t0;
            stage[1] += t2 - t1;
            stage[2] += t3 - t2;
            stage[3] += t4 - t3;
        }
    }
    const double cpu = seconds(CLOCK_PROCESS_CPUTIME_ID) - cpuStart;
    const double wall = seconds(CLOCK_MONOTONIC) - wallStart;
    const long rssEnd = residentKilobytes("VmRSS:");
    writer.release();
    const double timed = static_cast<double>(frames - warmUp);
    std::printf("frames %ld\ncpu_ms_per_frame %.4f\nwall_ms_per_frame %.4f\n"
                "to_bgr8_ms %.4f\nmarker_ms %.4f\nresize_flip_ms %.4f\nwrite_ms %.4f\n"
                "rss_start_kb %ld\nrss_end_kb %ld\nrss_peak_kb %ld\n",
                frames, 1000 * cpu / timed, 1000 * wall / timed, 1000 * stage[0] / timed,
                1000 * stage[1] / timed, 1000 * stage[2] / timed, 1000 * stage[3] / timed,
                rssStart, rssEnd, residentKilobytes("VmHWM:"));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "make-frames") == 0)
        return makeFrames(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    if (argc == 7 && std::strcmp(argv[1], "run") == 0)
        return run(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atol(argv[5]), argv[6]);
    usage();
    return 2;
}
