#include "video_writer.h"

#include "frame_rate.h"
#include "preview_loop.h"

#include <opencv2/core/utils/logger.hpp>
#include <opencv2/imgproc.hpp>

#include <cstddef>
#include <cstdlib>
#include <string>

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
// comes to on a camera's frames (its floor of 3). OpenCV's writer takes only BGR or one-channel
// images: camgrab hands it the frame already in full-range 4:2:0, as JPEG takes it, as one plane
// of 1.5 times the height, and capssetter only relabels that as I420 (OpenCV's conversion costs
// less than videoconvert's from BGR did: bench/README.md).
std::string gstreamerPipeline(cv::Size size)
{
    return "appsrc ! capssetter caps=\"video/x-raw,format=I420,height=" +
           std::to_string(size.height) +
           ",colorimetry=1:4:0:0\" ! avenc_mjpeg pass=quant quantizer=3 threads=1 ! avimux ! "
           "filesink location=RadAruz.avi buffer-mode=unbuffered";
}

cv::Size i420PlaneSize(cv::Size size) { return cv::Size(size.width, size.height * 3 / 2); }

// The recorded frame in its three JFIF channels and at half size; reused from frame to frame.
cv::Mat ycrcb;
cv::Mat halfYcrcb;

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
// before it writes them; OpenCV's own MJPEG writer is there in every build. Both take BGR.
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
    const bool opened = videoWriter.open(gstreamerPipeline(size), cv::CAP_GSTREAMER, 0,
                                         RECORDED_FRAMES_PER_SECOND, i420PlaneSize(size), false) ||
                        openFileWriter(videoWriter, size, kind);
    if (!levelChosen)
        cv::utils::logging::setLogLevel(level);
    return opened;
}

void toFullRangeI420(const cv::Mat& bgr, cv::Mat& i420)
{
    const int width = bgr.cols, height = bgr.rows;
    i420.create(i420PlaneSize(bgr.size()), CV_8UC1);
    // OpenCV's YCrCb is JFIF's: Y = 0.299 R + 0.587 G + 0.114 B, Cr and Cb over the whole 0-255
    // centred on 128 (its YUV_I420 conversions give studio levels, 0.5 dB worse through JPEG).
    cv::cvtColor(bgr, ycrcb, cv::COLOR_BGR2YCrCb);
    cv::resize(ycrcb, halfYcrcb, cv::Size(width / 2, height / 2), 0, 0, cv::INTER_AREA);
    cv::Mat luma(height, width, CV_8UC1, i420.data);
    const std::size_t chromaBytes = static_cast<std::size_t>(width / 2) * (height / 2);
    cv::Mat chroma[] = {
        cv::Mat(height / 2, width / 2, CV_8UC1, i420.data + luma.total()),               // U: Cb
        cv::Mat(height / 2, width / 2, CV_8UC1, i420.data + luma.total() + chromaBytes), // V: Cr
    };
    const int lumaPair[] = {0, 0};
    cv::mixChannels(&ycrcb, 1, &luma, 1, lumaPair, 1);
    const int chromaPairs[] = {2, 0, 1, 1};
    cv::mixChannels(&halfYcrcb, 1, chroma, 2, chromaPairs, 2);
}

const cv::Mat& frameForWriter(WriterKind kind, const cv::Mat& recorded, cv::Mat& i420)
{
    if (kind != GSTREAMER_WRITER)
        return recorded;
    toFullRangeI420(recorded, i420);
    return i420;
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
