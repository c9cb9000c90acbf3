// Preloaded into camgrab: OpenCV's video writer throws, as it does on a failed write, from the
// frame numbered FAILING_WRITER_AT on (counted from 1). Every other call is OpenCV's own.
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>

#include <dlfcn.h>

#include <cstdlib>

namespace {

long framesWritten = 0;

bool failsAtFrame(long frame)
{
    const char* at = std::getenv("FAILING_WRITER_AT");
    return at != nullptr && frame >= std::atol(at);
}

template <typename Function> Function opencvs(const char* name)
{
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

void cv::VideoWriter::write(cv::InputArray image)
{
    if (failsAtFrame(++framesWritten))
        CV_Error(cv::Error::StsError, "the stand-in writer failed");
    using Write = void (*)(cv::VideoWriter*, cv::InputArray);
    static const Write write = opencvs<Write>("_ZN2cv11VideoWriter5writeERKNS_11_InputArrayE");
    write(this, image);
}
