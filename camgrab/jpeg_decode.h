#pragma once

#include <opencv2/core.hpp>

#include <cstddef>

// Decodes a camera's JPEG frame into 8-bit BGR at the size the camera agreed to, reusing frame's
// pixels while that size stays. The header is read before anything is allocated for the
// picture: a frame claiming another size is damaged, so nothing it says makes more memory be
// taken than the agreed frame. A frame the decoder could finish only after a warning (cut short,
// its missing rows gray; bytes in excess) counts as decoded, as OpenCV's own decoder counts it;
// false on any error, also one after a warning, and then frame holds nothing to show.
bool decodeJpegFrame(const unsigned char* data, std::size_t size, cv::Size agreed,
                     cv::Mat& frame);
