#include "camera_formats.h"

#include <opencv2/core/version.hpp>

#include <algorithm>

namespace {

constexpr std::uint32_t fourcc(char a, char b, char c, char d)
{
    return static_cast<std::uint32_t>(a) | static_cast<std::uint32_t>(b) << 8 |
           static_cast<std::uint32_t>(c) << 16 | static_cast<std::uint32_t>(d) << 24;
}

// Those OpenCV's V4L2 backend converts: no compressed format but Motion-JPEG, and of the four
// orders of 8-bit Bayer BGGR and GBRG; GRBG too from 4.10 on (4.6 has not), RGGB in neither.
constexpr std::uint32_t BIG_ENDIAN_FLAG = 1u << 31;
constexpr bool CONVERTS_GRBG = CV_VERSION_MAJOR > 4 || (CV_VERSION_MAJOR == 4 && CV_VERSION_MINOR >= 10);
const std::uint32_t READABLE[] = {
    fourcc('B', 'G', 'R', '3'), fourcc('R', 'G', 'B', '3'), fourcc('Y', 'V', '1', '2'),
    fourcc('Y', 'U', '1', '2'), fourcc('4', '1', '1', 'P'), fourcc('Y', 'U', 'Y', 'V'),
    fourcc('U', 'Y', 'V', 'Y'), fourcc('N', 'V', '1', '2'), fourcc('N', 'V', '2', '1'),
    fourcc('B', 'A', '8', '1'), fourcc('G', 'B', 'R', 'G'), fourcc('X', 'R', '2', '4'),
    fourcc('A', 'R', '2', '4'), fourcc('S', '9', '1', '0'), fourcc('M', 'J', 'P', 'G'),
    fourcc('J', 'P', 'E', 'G'), fourcc('Y', '1', '6', ' '),
    fourcc('Y', '1', '6', ' ') | BIG_ENDIAN_FLAG, fourcc('Y', '1', '2', ' '),
    fourcc('Y', '1', '0', ' '), fourcc('G', 'R', 'E', 'Y'),
};

bool readable(std::uint32_t code)
{
    return std::find(std::begin(READABLE), std::end(READABLE), code) != std::end(READABLE) ||
           (CONVERTS_GRBG && code == fourcc('G', 'R', 'B', 'G'));
}

// The code as V4L2 tools print it: "H264", "Y16 " without its blank, "Y16 -BE".
std::string named(std::uint32_t code)
{
    std::string name;
    for (int shift = 0; shift < 32; shift += 8) {
        const char c = static_cast<char>(code >> shift & (shift == 24 ? 0x7F : 0xFF));
        name += c >= 0x20 && c < 0x7F ? c : '?';
    }
    name.erase(name.find_last_not_of(' ') + 1);
    return code & BIG_ENDIAN_FLAG ? name + "-BE" : name;
}

} // namespace

std::string unreadableFormatsReason(const std::vector<std::uint32_t>& offered)
{
    if (offered.empty())
        return "";
    if (std::any_of(offered.begin(), offered.end(), readable))
        return "";
    std::string names;
    for (std::size_t i = 0; i < offered.size(); ++i)
        names += (i == 0 ? "" : i + 1 == offered.size() ? " and " : ", ") + named(offered[i]);
    return "camera 0 offers only " + names +
           ", which camgrab cannot read; it needs a camera that offers YUYV, MJPG or another "
           "format OpenCV converts";
}
