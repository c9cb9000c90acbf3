#include "video_writer.h"

#include "frame_rate.h"
#include "preview_loop.h"

#include <opencv2/core/utils/logger.hpp>

#include <cstdlib>

namespace {

#ifdef _WIN32
// Lets the user pick the compressor from the platform's own dialog.
const int RECORDED_FOURCC = -1;
#else
// No backend here offers a compressor dialog: asked for one, the writer never opens.
const int RECORDED_FOURCC = cv::VideoWriter::fourcc('M', 'J', 'P', 'G');
#endif

// OpenCV's own MJPEG writer keeps a single RIFF part, whose sizes and offsets are 32 bits: it
// throws past 4 GiB.
constexpr long long BUILT_IN_WRITER_LIMIT = 0xFFFFFFFFLL;

// Each frame reaches the file as it is written (filesink unbuffered), so a killed run loses at
// most the frame in hand; FFmpeg's JPEG encoder at the constant quantizer OpenCV's FFmpeg writer
// comes to on a camera's frames (its floor of 3), from full-range 4:2:0 as JPEG takes it.
const char* const GSTREAMER_PIPELINE =
    "appsrc ! videoconvert ! video/x-raw,format=I420,colorimetry=1:4:0:0 ! "
    "avenc_mjpeg pass=quant quantizer=3 threads=1 ! avimux ! "
    "filesink location=RadAruz.avi buffer-mode=unbuffered";

bool openFileWriter(cv::VideoWriter& videoWriter, cv::Size size, WriterKind& kind)
{
    kind = FFMPEG_WRITER;
    if (videoWriter.open(OUTPUT_FILE, cv::CAP_FFMPEG, RECORDED_FOURCC, RECORDED_FRAMES_PER_SECOND,
                         size, true))
        return true;
    kind = BUILT_IN_WRITER;
    return videoWriter.open(OUTPUT_FILE, cv::CAP_OPENCV_MJPEG,
                            cv::VideoWriter::fourcc('M', 'J', 'P', 'G'),
                            RECORDED_FRAMES_PER_SECOND, size, true);
}

} // namespace

// Without GStreamer's plugins, OpenCV's FFmpeg writer, which holds up to 256 KiB of frames
// before it writes them; OpenCV's own MJPEG writer is there in every build.
bool openVideoWriter(cv::VideoWriter& videoWriter, cv::Size size, WriterKind& kind)
{
    // A writer that cannot open has OpenCV log why at ERROR (GStreamer's without its plugins:
    // three lines ending in "Assertion failed"), though the next one records; camgrab says
    // itself when none opens. A level the user chose is theirs.
    const bool levelChosen = std::getenv("OPENCV_LOG_LEVEL") != nullptr;
    const cv::utils::logging::LogLevel level = cv::utils::logging::getLogLevel();
    if (!levelChosen)
        cv::utils::logging::setLogLevel(cv::utils::logging::LOG_LEVEL_SILENT);
    kind = GSTREAMER_WRITER;
    const bool opened = videoWriter.open(GSTREAMER_PIPELINE, cv::CAP_GSTREAMER, 0,
                                         RECORDED_FRAMES_PER_SECOND, size, true) ||
                        openFileWriter(videoWriter, size, kind);
    if (!levelChosen)
        cv::utils::logging::setLogLevel(level);
    return opened;
}

long long writerSizeLimit(WriterKind kind)
{
    return kind == BUILT_IN_WRITER ? BUILT_IN_WRITER_LIMIT : 0;
}

// Measured at the finish of 100 and 1000 frames, flat and noisy: GStreamer's pipeline holds up
// to two frames on their way to the muxer and writes the rest at once; FFmpeg's writer holds up
// to 256 KiB; OpenCV's own up to 32 KiB and the frame that passed them. Each writes an idx1
// index of 16 bytes a frame; past 1 GiB GStreamer's and FFmpeg's also index each OpenDML part, 8
// bytes a frame, while OpenCV's own keeps a single part.
WriterReserve writerReserve(WriterKind kind)
{
    switch (kind) {
    case GSTREAMER_WRITER:
        return WriterReserve{0, 2, 24};
    case FFMPEG_WRITER:
        return WriterReserve{256 * 1024, 0, 24};
    case BUILT_IN_WRITER:
        return WriterReserve{32 * 1024, 1, 16};
    }
    return WriterReserve{};
}

void completeEmptyRecording(cv::Size size)
{
    cv::VideoWriter videoWriter;
    WriterKind kind;
    if (openFileWriter(videoWriter, size, kind))
        videoWriter.release();
}
