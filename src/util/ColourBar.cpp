/*
 * Builds colour scales as BGR lists and draws one as a labelled legend under a picture. The scale
 * builders fill the list lowest value first, and colourOf maps a value to the nearest entry by its
 * position in the range. withColourBar calls colourOf for each column of the bar, so a legend
 * matches a picture coloured through the same scale and limits.
 */
#include "util/ColourBar.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgproc.hpp>

#include "util/Say.h"

namespace {

const int kMinStripWidth = 320;
const int kMargin = 16;
const int kBarTop = 6;
const int kBarBottom = 20;
const int kTickEnd = 25;
const int kLabelBaseline = 39;
const int kTicks = 5;
const int kFont = cv::FONT_HERSHEY_SIMPLEX;
const double kFontScale = 0.4;
const cv::Scalar kStripBackground(40, 40, 40);
const cv::Scalar kText(255, 255, 255);

ColourScale fromColourMap(int map)
{
    // A one-row image holding 0 to 255 goes through the colour map, so entry i of the scale is the
    // colour the map gives to grey i.
    cv::Mat ramp(1, 256, CV_8UC1);
    for (int i = 0; i < 256; ++i) ramp.at<uchar>(0, i) = static_cast<uchar>(i);
    cv::Mat coloured;
    cv::applyColorMap(ramp, coloured, map);
    ColourScale scale;
    for (int i = 0; i < 256; ++i) scale.push_back(coloured.at<cv::Vec3b>(0, i));
    return scale;
}

// Enough decimals to tell neighbouring ticks apart, and no more.
std::string tickText(double value, double step)
{
    // A step of 0.25 gives ceil(0.602) + 1 = 2 decimals, a step of 2.5 gives one, and steps of 10
    // or more give none.
    int decimals = 0;
    if (step > 0 && step < 1)
        decimals = std::min(4, static_cast<int>(std::ceil(-std::log10(step))) + 1);
    else if (step > 0 && step < 10)
        decimals = 1;
    if (std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0.0;  // no "-0.00"
    return formatted("%.*f", decimals, value);
}

int textWidth(const std::string& text)
{
    int baseline = 0;
    return cv::getTextSize(text, kFont, kFontScale, 1, &baseline).width;
}

}  // namespace

ColourScale greyScale()
{
    ColourScale scale;
    for (int i = 0; i < 256; ++i) scale.emplace_back(i, i, i);
    return scale;
}

ColourScale jetScale()
{
    return fromColourMap(cv::COLORMAP_JET);
}

ColourScale scaleFromRgb(const std::vector<int>& r, const std::vector<int>& g, const std::vector<int>& b)
{
    ColourScale scale;
    const size_t n = std::min({r.size(), g.size(), b.size()});
    for (size_t i = 0; i < n; ++i)
        scale.emplace_back(cv::saturate_cast<uchar>(b[i]), cv::saturate_cast<uchar>(g[i]),
                           cv::saturate_cast<uchar>(r[i]));
    return scale;
}

ColourScale thresholdScale(double threshold, double low, double high, cv::Vec3b below, cv::Vec3b above)
{
    const int steps = 1000;
    ColourScale scale;
    // Both ends are included, giving 1001 entries, so colourOf's size - 1 spans exactly 1000 steps
    // and entry i stands for the value computed here.
    for (int i = 0; i <= steps; ++i) {
        const double value = low + (high - low) * i / steps;
        scale.push_back(value >= threshold ? above : below);
    }
    return scale;
}

cv::Vec3b colourOf(const ColourScale& scale, double value, double low, double high)
{
    if (scale.empty()) return cv::Vec3b(0, 0, 0);
    // Written as a negated comparison so that a NaN limit also ends here, before the division.
    if (!(high > low) || !std::isfinite(value)) return scale.front();
    const double position = (value - low) / (high - low) * static_cast<double>(scale.size() - 1);
    // On 256 colours over 0 to 10, the value 5 lies at 127.5 and takes entry 128. Clamping comes
    // before the cast because converting a negative or huge double to size_t is undefined.
    const double index = std::clamp(std::round(position), 0.0, static_cast<double>(scale.size() - 1));
    return scale[static_cast<size_t>(index)];
}

cv::Mat withColourBar(const cv::Mat& picture, const ColourScale& scale, double low, double high,
                      const std::string& unit)
{
    if (picture.empty()) return cv::Mat();
    cv::Mat colour;
    if (picture.channels() == 1)
        cv::cvtColor(picture, colour, cv::COLOR_GRAY2BGR);
    else
        colour = picture;

    const int width = std::max(colour.cols, kMinStripWidth);
    cv::Mat shown(colour.rows + kColourBarHeight, width, CV_8UC3, kStripBackground);
    colour.copyTo(shown(cv::Rect(0, 0, colour.cols, colour.rows)));
    // A view into shown, not a copy: everything drawn on the strip, in its own coordinates, lands
    // in the returned image.
    cv::Mat strip = shown(cv::Rect(0, colour.rows, width, kColourBarHeight));

    const int unitWidth = textWidth(unit);
    const int left = kMargin;
    // Leaves room for the unit and a gap of 8 pixels. With a width of 320 and a unit 20 pixels
    // wide, the bar runs from 16 to 276 and the ticks fall at 16, 81, 146, 211 and 276.
    const int right = width - kMargin - unitWidth - 8;
    for (int x = left; x <= right; ++x) {
        const double value = low + (high - low) * (x - left) / std::max(1, right - left);
        const cv::Vec3b c = colourOf(scale, value, low, high);
        cv::line(strip, cv::Point(x, kBarTop), cv::Point(x, kBarBottom - 1), cv::Scalar(c[0], c[1], c[2]));
    }
    cv::putText(strip, unit, cv::Point(right + 8, kBarBottom - 2), kFont, kFontScale, kText, 1, cv::LINE_AA);

    const double step = (high - low) / (kTicks - 1);
    // An empty or reversed range gets a single tick, labelled with low.
    const int ticks = high > low ? kTicks : 1;
    for (int i = 0; i < ticks; ++i) {
        const int x = left + (right - left) * i / (kTicks - 1);
        cv::line(strip, cv::Point(x, kBarBottom), cv::Point(x, kTickEnd), kText);
        const std::string text = tickText(low + step * i, std::fabs(step));
        const int w = textWidth(text);
        // Centres the label under its tick but keeps it 2 pixels inside the strip, which shifts
        // the outer labels inward when they are wide.
        const int at = std::clamp(x - w / 2, 2, width - w - 2);
        cv::putText(strip, text, cv::Point(at, kLabelBaseline), kFont, kFontScale, kText, 1, cv::LINE_AA);
    }
    return shown;
}
