#include "camera_formats.h"

#include <linux/videodev2.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

// More than any camera lists; a driver that never ends its list must not keep camgrab.
constexpr unsigned MOST_FORMATS = 64;

} // namespace

std::vector<std::uint32_t> offeredCameraFormats(int index)
{
    std::vector<std::uint32_t> formats;
    // As OpenCV opens it: non-blocking, so a camera busy elsewhere does not hold camgrab up.
    const std::string path = "/dev/video" + std::to_string(index);
    const int fd = open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return formats;
    for (unsigned i = 0; i < MOST_FORMATS; ++i) {
        v4l2_fmtdesc format;
        std::memset(&format, 0, sizeof format);
        format.index = i;
        format.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        int result;
        do
            result = ioctl(fd, VIDIOC_ENUM_FMT, &format);
        while (result < 0 && errno == EINTR);
        if (result < 0)
            break;
        formats.push_back(format.pixelformat);
    }
    close(fd);
    return formats;
}
