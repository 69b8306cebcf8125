// The disparity picture the dialog shows, with the legend of its greys.
#include "stereo/Stereo.h"

#include "util/ColourBar.h"

// Pixels that are not a number (the unmatched ones, as the dialog marks them)
// are black and left out of the range.
cv::Mat Stereo::disparityView(const cv::Mat& disparity)
{
    if (disparity.empty()) return cv::Mat();
    cv::Mat values;
    disparity.convertTo(values, CV_32F);
    const cv::Mat matched = values == values;
    double low = 0.0, high = 0.0;
    cv::Mat disp8(values.size(), CV_8U, cv::Scalar(0));
    if (cv::countNonZero(matched) > 0) {
        cv::minMaxLoc(values, &low, &high, nullptr, nullptr, matched);
        const double span = high > low ? high - low : 1.0;
        cv::Mat stretched;
        values.convertTo(stretched, CV_8U, 255.0 / span, -low * 255.0 / span);
        stretched.copyTo(disp8, matched);
    }
    return withColourBar(disp8, greyScale(), low, high, "px");
}
