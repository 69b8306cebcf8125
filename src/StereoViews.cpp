// The disparity picture the dialog shows, with the legend of its greys.
#include "Stereo.h"

#include "ColourBar.h"

cv::Mat Stereo::disparityView(const cv::Mat& disparity)
{
    if (disparity.empty()) return cv::Mat();
    cv::Mat disp8;
    disparity.convertTo(disp8, CV_8U, 1, 0);
    double low = 0.0, high = 0.0;
    cv::minMaxLoc(disp8, &low, &high);
    cv::normalize(disp8, disp8, 0, 255, cv::NORM_MINMAX);
    return withColourBar(disp8, greyScale(), low, high, "px");
}
