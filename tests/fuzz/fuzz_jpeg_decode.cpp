// The frame decode against any bytes a camera may send, at a camera's agreed size: whatever the
// bytes, no crash, no read or write outside memory, no more memory than the agreed frame, and a
// frame that decodes is of the agreed size.
#include "jpeg_decode.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const cv::Size AGREED(640, 480);
    cv::Mat frame;
    if (decodeJpegFrame(data, size, AGREED, frame) && frame.size() != AGREED)
        std::abort();
    return 0;
}
