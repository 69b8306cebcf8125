// Image windows of the image library, and the installation of the display.
#include "view/Display.h"

#include "terrain/operations.h"
#include "view/CloudViewer.h"

#include <opencv2/highgui.hpp>

namespace {

// See showImageWindow.
void showInWindow(const std::string& window, const cv::Mat& image)
{
    bool open = false;
    try {
        open = cv::getWindowProperty(window, cv::WND_PROP_AUTOSIZE) >= 0;
    } catch (const cv::Exception&) {
        open = false;
    }
    // Without the image library's toolbar and status bar: the toolbar's
    // buttons would set the window's least width (about 1500 px), and both
    // would take height from the picture.
    if (!open)
        cv::namedWindow(window, cv::WINDOW_NORMAL | cv::WINDOW_KEEPRATIO | cv::WINDOW_GUI_NORMAL);
    cv::imshow(window, image);
    if (!open)
        cv::resizeWindow(window, image.cols, image.rows);
}

}  // namespace

void installDisplay()
{
    setImageWindowShower(&showInWindow);
    installCloudViewer();
}
