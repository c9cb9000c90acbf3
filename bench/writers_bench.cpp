// The writer camgrab opens (whichever OpenCV's backend priorities leave it: the bench turns
// them off one by one with OPENCV_VIDEOIO_PRIORITY_GSTREAMER=0 and _FFMPEG=0), fed the same
// recorded frames, in the current folder:
//
//   bench_writers quality IN.raw WIDTH HEIGHT
//       camera-like frames from IN.raw (bench_pipeline make-frames), then as many flat gray ones,
//       each made into camgrab's recorded frame and written; prints per kind the backend, bytes
//       per frame, PSNR of the file (read back through OpenCV's FFmpeg reader, or its own where
//       FFmpeg is off) against the frames
//       written, and CPU ms per frame of the writes and the release (every thread).
//   bench_writers big BYTES
//       writes noisy 320x240 frames until RadAruz.avi is past BYTES; prints the frames written.
#include "preview_loop.h"
#include "video_writer.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

double processSeconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return now.tv_sec + now.tv_nsec / 1e9;
}

long long fileSize(const char* path)
{
    struct stat status {};
    return stat(path, &status) == 0 ? status.st_size : -1;
}

// Mean squared error over the three channels of every frame, as PSNR; frames missing from the
// file count as all wrong.
double psnrOf(const std::vector<cv::Mat>& written)
{
    // OpenCV's own reader where the bench turned FFmpeg off.
    cv::VideoCapture file(OUTPUT_FILE, cv::CAP_FFMPEG);
    if (!file.isOpened())
        file.open(OUTPUT_FILE, cv::CAP_OPENCV_MJPEG);
    double squared = 0;
    cv::Mat frame;
    for (const cv::Mat& expected : written) {
        if (!file.read(frame) || frame.size() != expected.size()) {
            squared += 255.0 * 255.0;
            continue;
        }
        cv::Mat difference;
        cv::absdiff(frame, expected, difference);
        difference.convertTo(difference, CV_32F);
        const cv::Scalar mean = cv::mean(difference.mul(difference));
        squared += (mean[0] + mean[1] + mean[2]) / 3;
    }
    return 10 * std::log10(255.0 * 255.0 / (squared / written.size()));
}

bool record(const char* kind, const std::vector<cv::Mat>& frames)
{
    cv::VideoWriter writer;
    WriterKind writerKind;
    if (!openVideoWriter(writer, RECORDED_SIZE, writerKind)) {
        std::fprintf(stderr, "bench_writers: no writer opens\n");
        return false;
    }
    const std::string backend = writer.getBackendName();
    const double before = processSeconds();
    cv::Mat writerImage;
    for (const cv::Mat& frame : frames)
        writer.write(frameForWriter(writerKind, frame, writerImage));
    writer.release();
    const double cpu = processSeconds() - before;
    std::printf("%s backend=%s frames=%zu bytes_per_frame=%.0f psnr=%.2f cpu_ms=%.3f\n", kind,
                backend.c_str(), frames.size(),
                static_cast<double>(fileSize(OUTPUT_FILE)) / frames.size(), psnrOf(frames),
                cpu * 1000 / frames.size());
    return true;
}

int quality(const char* rawPath, int width, int height)
{
    std::ifstream in(rawPath, std::ios::binary);
    std::vector<cv::Mat> textured, flat;
    for (;;) {
        cv::Mat frame(height, width, CV_8UC3);
        if (!in.read(reinterpret_cast<char*>(frame.data),
                     static_cast<std::streamsize>(frame.total() * 3)))
            break;
        cv::Mat recorded(RECORDED_SIZE, CV_8UC3);
        drawMarker(frame);
        makeRecordedFrame(frame, recorded);
        textured.push_back(recorded);
        cv::Mat gray(height, width, CV_8UC3, cv::Scalar(128, 128, 128));
        drawMarker(gray);
        cv::Mat flatRecorded(RECORDED_SIZE, CV_8UC3);
        makeRecordedFrame(gray, flatRecorded);
        flat.push_back(flatRecorded);
    }
    if (textured.empty()) {
        std::fprintf(stderr, "bench_writers: no frames in %s\n", rawPath);
        return 1;
    }
    return record("textured", textured) && record("flat", flat) ? 0 : 1;
}

int big(long long bytes)
{
    cv::VideoWriter writer;
    WriterKind writerKind;
    if (!openVideoWriter(writer, RECORDED_SIZE, writerKind)) {
        std::fprintf(stderr, "bench_writers: no writer opens\n");
        return 1;
    }
    // A handful of noisy frames over and over: each is about 30 KB, so the file grows fast.
    std::vector<cv::Mat> frames;
    cv::RNG rng(443);
    for (int i = 0; i < 16; ++i) {
        cv::Mat frame(RECORDED_SIZE, CV_8UC3);
        rng.fill(frame, cv::RNG::UNIFORM, 0, 256);
        frames.push_back(frame);
    }
    const std::string backend = writer.getBackendName();
    cv::Mat writerImage;
    long written = 0;
    while (fileSize(OUTPUT_FILE) < bytes || written % 1000 != 0) {
        writer.write(frameForWriter(writerKind, frames[written % frames.size()], writerImage));
        ++written;
    }
    writer.release();
    std::printf("backend=%s frames=%ld bytes=%lld\n", backend.c_str(), written,
                fileSize(OUTPUT_FILE));
    return 0;
}

} // namespace

int main(int argc, char** argv)
{
    cv::setNumThreads(0);
    if (argc == 5 && std::string(argv[1]) == "quality")
        return quality(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
    if (argc == 3 && std::string(argv[1]) == "big")
        return big(std::atoll(argv[2]));
    std::fprintf(stderr, "usage: bench_writers quality IN.raw WIDTH HEIGHT\n"
                         "       bench_writers big BYTES\n");
    return 2;
}
