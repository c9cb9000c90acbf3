#include "click_marker.h"

#include "preview_loop.h"

#include <opencv2/highgui.hpp>

void handleMouse(int event, int x, int y, int, void*)
{
    if (event != cv::EVENT_LBUTTONDOWN)
        return;
    // Rows count up from the bottom edge, like those of the flipped recording; the height itself,
    // not height - 1, is where that count starts.
    markerPoint.x = x;
    markerPoint.y = currentImage.rows - y;
}
