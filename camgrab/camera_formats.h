#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Why OpenCV could not open a camera that is there, when its formats are the reason: OpenCV's
// V4L2 backend takes a camera only in a format it can convert to BGR.

// The formats camera number index offers (VIDIOC_ENUM_FMT), as V4L2 four-character codes;
// none when it cannot be opened (missing, or not this user's to use) or offers none.
std::vector<std::uint32_t> offeredCameraFormats(int index);

// "camera 0 offers only H264, which camgrab cannot read; ..." when none of offered is a format
// OpenCV converts; "" when one is, or none is offered (the camera failed for another reason).
std::string unreadableFormatsReason(const std::vector<std::uint32_t>& offered);
