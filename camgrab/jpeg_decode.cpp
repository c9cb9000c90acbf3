#include "jpeg_decode.h"

#include <csetjmp>
#include <cstdio> // jpeglib.h needs FILE

#include <jpeglib.h>

namespace {

struct DecodeErrors {
    jpeg_error_mgr library; // first: libjpeg's handlers are given a pointer to it
    std::jmp_buf fatal;
};

// libjpeg's documented way out of a fatal error: its own handler would exit the process.
[[noreturn]] void leaveOnError(j_common_ptr decoder)
{
    std::longjmp(reinterpret_cast<DecodeErrors*>(decoder->err)->fatal, 1);
}

// A warning leaves every row decoded (missing data as gray); libjpeg's own handler prints it.
void ignoreWarning(j_common_ptr, int) {}

// A progressive frame may hold any number of scans, each a pass over the whole picture: a
// camera's have about ten. Beyond this one frame of bytes costs seconds of work.
constexpr int MOST_SCANS = 100;

void limitScans(j_common_ptr decoder)
{
    if (reinterpret_cast<j_decompress_ptr>(decoder)->input_scan_number > MOST_SCANS)
        leaveOnError(decoder);
}

constexpr int ROWS_AT_ONCE = 16;

// Whether every row was decoded; a fatal error leaves by longjmp, past anything here.
bool decodeRows(jpeg_decompress_struct& decoder, const unsigned char* data, std::size_t size,
                cv::Mat& frame)
{
    // Both the const and the older non-const declaration take it.
    jpeg_mem_src(&decoder, const_cast<unsigned char*>(data), static_cast<unsigned long>(size));
    if (jpeg_read_header(&decoder, TRUE) != JPEG_HEADER_OK ||
        decoder.image_width != static_cast<JDIMENSION>(frame.cols) ||
        decoder.image_height != static_cast<JDIMENSION>(frame.rows))
        return false;
    decoder.out_color_space = JCS_EXT_BGR;
    jpeg_start_decompress(&decoder);
    if (decoder.output_width != static_cast<JDIMENSION>(frame.cols) ||
        decoder.output_height != static_cast<JDIMENSION>(frame.rows) ||
        decoder.output_components != 3)
        return false;
    while (decoder.output_scanline < decoder.output_height) {
        JSAMPROW rows[ROWS_AT_ONCE];
        const JDIMENSION first = decoder.output_scanline;
        int count = 0;
        while (count < ROWS_AT_ONCE && first + count < decoder.output_height) {
            rows[count] = frame.ptr(static_cast<int>(first + count));
            ++count;
        }
        if (jpeg_read_scanlines(&decoder, rows, static_cast<JDIMENSION>(count)) == 0)
            return false; // only a suspending source returns no row, and this one never does
    }
    jpeg_finish_decompress(&decoder);
    return true;
}

} // namespace

bool decodeJpegFrame(const unsigned char* data, std::size_t size, cv::Size agreed,
                     cv::Mat& frame)
{
    if (size == 0 || agreed.width <= 0 || agreed.height <= 0)
        return false;
    frame.create(agreed, CV_8UC3);
    // A decompressor for each frame: one that has decoded a frame keeps its tables, and would
    // decode a frame that lacks them with the last frame's (libjpeg-turbo 3 also its size).
    // Zeroed, so that it can be destroyed whatever point its creation failed at.
    jpeg_decompress_struct decoder{};
    DecodeErrors errors;
    decoder.err = jpeg_std_error(&errors.library);
    errors.library.error_exit = leaveOnError;
    errors.library.emit_message = ignoreWarning;
    jpeg_progress_mgr progress{};
    progress.progress_monitor = limitScans;
    // Nothing from here to the end has a destructor that a longjmp back here would skip.
    volatile bool decoded = false;
    if (setjmp(errors.fatal) == 0) {
        jpeg_create_decompress(&decoder);
        decoder.progress = &progress;
        decoded = decodeRows(decoder, data, size, frame);
    }
    jpeg_destroy_decompress(&decoder);
    return decoded;
}
