/*
 * Compares a camera's frame rate with the one the recording declares and words the difference as a
 * line for the user. The declared rate is fixed, so a mismatch changes playback speed: declared
 * rate divided by camera rate. One note judges the rate the driver reports, within 1%, the other
 * the rate measured over a run, within 10%. Both return an empty string when there is nothing to
 * tell.
 */
#include "frame_rate.h"

#include <cmath>
#include <cstdio>

namespace {

// Cameras report rates such as 14.985 for 15.
constexpr double SAME_RATE_TOLERANCE = 0.01;
// A measured rate this close to the reported one is that rate: the few frames around a start,
// a stop or a lost frame move the measure a little.
constexpr double MEASURED_RATE_TOLERANCE = 0.1;

// The format must take exactly one double; snprintf cuts the text at 31 characters.
std::string formatted(const char* format, double value)
{
    char text[32];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

std::string playbackSpeed(double speed)
{
    // Reached only from deliveredRateNote, for example with 30 fps reported but 15 delivered:
    // rateMismatchNote has returned by then.
    if (std::fabs(speed - 1.0) <= SAME_RATE_TOLERANCE)
        return "the speed it was taken at";
    if (std::fabs(speed - 0.5) < 0.005)
        return "half speed";
    if (std::fabs(speed - 0.25) < 0.005)
        return "quarter speed";
    if (std::fabs(speed - 2.0) < 0.02)
        return "twice the speed it was taken at";
    return formatted("%.3g", speed) + " times the speed it was taken at";
}

} // namespace

std::string rateMismatchNote(double cameraRate)
{
    const std::string declared = formatted("%g", RECORDED_FRAMES_PER_SECOND);
    // Negated so that NaN, which fails every comparison, also counts as no rate.
    if (!(cameraRate > 0) || !std::isfinite(cameraRate))
        return "camgrab: camera 0 does not report its frame rate; RadAruz.avi, declared at " +
               declared + " fps, plays at the speed it was taken only if the camera runs at " +
               declared;
    // A camera at 30 fps gives 15 / 30 = 0.5, half speed; one at 14.985 gives 1.001 and no note.
    const double speed = RECORDED_FRAMES_PER_SECOND / cameraRate;
    if (std::fabs(speed - 1.0) <= SAME_RATE_TOLERANCE)
        return "";
    return "camgrab: camera 0 runs at " + formatted("%.3g", cameraRate) +
           " fps; RadAruz.avi, declared at " + declared + ", will play at " +
           playbackSpeed(speed);
}

std::string deliveredRateNote(double reportedRate, double deliveredRate)
{
    if (!(deliveredRate > 0) || !std::isfinite(deliveredRate))
        return "";
    const bool reported = reportedRate > 0 && std::isfinite(reportedRate);
    const double expected = reported ? reportedRate : RECORDED_FRAMES_PER_SECOND;
    // With 15 expected, 14 delivered is 7% off and stays quiet; 5 delivered gets a note saying 3
    // times the speed.
    if (std::fabs(deliveredRate / expected - 1.0) <= MEASURED_RATE_TOLERANCE)
        return "";
    const std::string declared = formatted("%g", RECORDED_FRAMES_PER_SECOND);
    std::string note = "camgrab: camera 0 delivered " + formatted("%.3g", deliveredRate) + " fps";
    if (reported)
        note += ", not the " + formatted("%.3g", reportedRate) +
                " it reports (a camera lengthens its exposure in dim light)";
    return note + "; RadAruz.avi, declared at " + declared + ", plays at " +
           playbackSpeed(RECORDED_FRAMES_PER_SECOND / deliveredRate);
}

void askForRecordedRate(cv::VideoCapture& capture)
{
    capture.set(cv::CAP_PROP_FPS, RECORDED_FRAMES_PER_SECOND);
    // Read back after the request, as a driver may keep or choose another rate.
    const std::string note = rateMismatchNote(capture.get(cv::CAP_PROP_FPS));
    if (!note.empty())
        std::fprintf(stderr, "%s\n", note.c_str());
}
