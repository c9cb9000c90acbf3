// camgrab's per-frame work (toBgr8, drawMarker, makeRecordedFrame and the MJPG write), timed on
// frames read from a raw BGR file, without the window and the key wait.
//
//   bench_pipeline make-frames WIDTH HEIGHT COUNT OUT.raw   writes COUNT synthetic frames
//   bench_pipeline run WIDTH HEIGHT IN.raw FRAMES OUT.avi [THREADS [yuyv]]
//       runs FRAMES frames (the file's frames over and over) and prints the figures. THREADS:
//       cv::setNumThreads(THREADS) first, or "default" to leave OpenCV's pool as it comes. yuyv:
//       the frames arrive as a YUYV camera's do, and each is first brought to BGR and copied
//       out as OpenCV's V4L2 backend does in read().
//   bench_pipeline window WIDTH HEIGHT IN.raw FRAMES THREADS WAIT_MS
//       shows FRAMES frames in a window as the loop does (imshow, then waitKey(WAIT_MS)) and
//       prints the CPU of each, apart; needs a display.
#include "preview_loop.h"
#include "video_writer.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/highgui.hpp>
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
    std::fprintf(stderr,
                 "usage: bench_pipeline make-frames WIDTH HEIGHT COUNT OUT.raw\n"
                 "       bench_pipeline run WIDTH HEIGHT IN.raw FRAMES OUT.avi [THREADS [yuyv]]\n"
                 "       bench_pipeline window WIDTH HEIGHT IN.raw FRAMES THREADS WAIT_MS\n");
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

std::vector<cv::Mat> readFrames(int width, int height, const char* rawPath)
{
    std::ifstream in(rawPath, std::ios::binary);
    const size_t frameBytes = static_cast<size_t>(width) * height * 3;
    std::vector<cv::Mat> frames;
    for (;;) {
        cv::Mat frame(height, width, CV_8UC3);
        if (!in.read(reinterpret_cast<char*>(frame.data), static_cast<std::streamsize>(frameBytes)))
            break;
        frames.push_back(frame);
    }
    return frames;
}

// What a YUYV camera would send for a BGR frame: Y for every pixel, U and V for each pair.
cv::Mat toYuyv(const cv::Mat& bgr)
{
    cv::Mat yuv;
    cv::cvtColor(bgr, yuv, cv::COLOR_BGR2YUV);
    cv::Mat yuyv(bgr.rows, bgr.cols, CV_8UC2);
    for (int y = 0; y < bgr.rows; ++y) {
        const auto* in = yuv.ptr<cv::Vec3b>(y);
        auto* out = yuyv.ptr<uchar>(y);
        for (int x = 0; x + 1 < bgr.cols; x += 2) {
            out[2 * x] = in[x][0];
            out[2 * x + 1] = static_cast<uchar>((in[x][1] + in[x + 1][1]) / 2);
            out[2 * x + 2] = in[x + 1][0];
            out[2 * x + 3] = static_cast<uchar>((in[x][2] + in[x + 1][2]) / 2);
        }
    }
    return yuyv;
}

int run(int width, int height, const char* rawPath, long frames, const char* outPath,
        bool yuyvSource)
{
    std::vector<cv::Mat> source = readFrames(width, height, rawPath);
    if (yuyvSource)
        for (cv::Mat& frame : source)
            frame = toYuyv(frame);
    if (source.empty()) {
        std::fprintf(stderr, "bench_pipeline: no %dx%d frame in %s\n", width, height, rawPath);
        return 1;
    }

    // camgrab's own writer, which records into RadAruz.avi in the current folder; moved to
    // outPath at the end. Its encoding runs on GStreamer's thread, whose CPU the process clock
    // counts too: into whichever stage it falls in, and into the total.
    cv::VideoWriter writer;
    WriterKind writerKind;
    if (!openVideoWriter(writer, RECORDED_SIZE, writerKind)) {
        std::fprintf(stderr, "bench_pipeline: cannot open a writer for %s\n", OUTPUT_FILE);
        return 1;
    }

    cv::Mat workImage(RECORDED_SIZE, CV_8UC3), writerImage;
    const long warmUp = frames > 200 ? 100 : 0;
    double cpuStart = 0, wallStart = 0;
    long rssStart = 0;
    double stage[5] = {0, 0, 0, 0, 0};
    cv::Mat converted(height, width, CV_8UC3), delivered;
    for (long i = 0; i < frames; ++i) {
        if (i == warmUp) {
            rssStart = residentKilobytes("VmRSS:");
            cpuStart = seconds(CLOCK_PROCESS_CPUTIME_ID);
            wallStart = seconds(CLOCK_MONOTONIC);
        }
        const double tc = seconds(CLOCK_PROCESS_CPUTIME_ID);
        const cv::Mat& stored = source[static_cast<size_t>(i) % source.size()];
        if (yuyvSource) {
            cv::cvtColor(stored, converted, cv::COLOR_YUV2BGR_YUYV);
            converted.copyTo(delivered);
        }
        const double t0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        // Drawn into the stored frame, as the loop draws into the one it read: the dot lands on the
        // same pixels every time, so the frames stay the same.
        cv::Mat image = toBgr8(yuyvSource ? delivered : stored);
        const double t1 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        drawMarker(image);
        const double t2 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        makeRecordedFrame(image, workImage);
        const double t3 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        writer.write(frameForWriter(writerKind, workImage, writerImage));
        const double t4 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        if (i >= warmUp) {
            stage[4] += t0 - tc;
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
    if (std::rename(OUTPUT_FILE, outPath) != 0) {
        std::perror(outPath);
        return 1;
    }
    const double timed = static_cast<double>(frames - warmUp);
    std::printf("frames %ld\ncpu_ms_per_frame %.4f\nwall_ms_per_frame %.4f\n"
                "camera_convert_ms %.4f\nto_bgr8_ms %.4f\nmarker_ms %.4f\nresize_flip_ms %.4f\n"
                "write_ms %.4f\n"
                "rss_start_kb %ld\nrss_end_kb %ld\nrss_peak_kb %ld\n",
                frames, 1000 * cpu / timed, 1000 * wall / timed, 1000 * stage[4] / timed,
                1000 * stage[0] / timed,
                1000 * stage[1] / timed, 1000 * stage[2] / timed, 1000 * stage[3] / timed,
                rssStart, rssEnd, residentKilobytes("VmHWM:"));
    return 0;
}

// The window's share of the loop: imshow of each frame and the key wait after it.
int window(int width, int height, const char* rawPath, long frames, int waitMs)
{
    const std::vector<cv::Mat> source = readFrames(width, height, rawPath);
    if (source.empty()) {
        std::fprintf(stderr, "bench_pipeline: no %dx%d frame in %s\n", width, height, rawPath);
        return 1;
    }
    cv::namedWindow(WINDOW_NAME, cv::WINDOW_AUTOSIZE);
    const long warmUp = frames > 60 ? 30 : 0;
    double shown = 0, waited = 0, wall = 0;
    for (long i = 0; i < frames; ++i) {
        const double w0 = seconds(CLOCK_MONOTONIC);
        const double t0 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        cv::imshow(WINDOW_NAME, source[static_cast<size_t>(i) % source.size()]);
        const double t1 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        cv::waitKey(waitMs);
        const double t2 = seconds(CLOCK_PROCESS_CPUTIME_ID);
        if (i >= warmUp) {
            shown += t1 - t0;
            waited += t2 - t1;
            wall += seconds(CLOCK_MONOTONIC) - w0;
        }
    }
    cv::destroyAllWindows();
    const double timed = static_cast<double>(frames - warmUp);
    std::printf("frames %ld\nimshow_ms %.4f\nwait_key_ms %.4f\nwall_ms_per_frame %.4f\n", frames,
                1000 * shown / timed, 1000 * waited / timed, 1000 * wall / timed);
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc == 6 && std::strcmp(argv[1], "make-frames") == 0)
        return makeFrames(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), argv[5]);
    if (argc >= 7 && argc <= 9 && std::strcmp(argv[1], "run") == 0) {
        if (argc >= 8 && std::strcmp(argv[7], "default") != 0)
            cv::setNumThreads(std::atoi(argv[7]));
        const bool yuyv = argc == 9 && std::strcmp(argv[8], "yuyv") == 0;
        return run(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atol(argv[5]), argv[6],
                   yuyv);
    }
    if (argc == 8 && std::strcmp(argv[1], "window") == 0) {
        if (std::strcmp(argv[6], "default") != 0)
            cv::setNumThreads(std::atoi(argv[6]));
        return window(std::atoi(argv[2]), std::atoi(argv[3]), argv[4], std::atol(argv[5]),
                      std::atoi(argv[7]));
    }
    usage();
    return 2;
}
