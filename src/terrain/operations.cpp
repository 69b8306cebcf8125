#include "terrain/operations.h"

#include "util/Say.h"

#include <opencv2/imgproc.hpp>

#include <atomic>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace {

// Most bins a histogram may have (64 MB of counts): more than any height
// range needs, and far less than a caller's slip can ask for.
constexpr int kMaxBins = 1 << 24;

// Largest side, in pixels, of an image this module puts in a window.
constexpr int kMaxWindowSide = 32000;
constexpr int kPlotEnlargement = 20;

// How image windows are shown, once the display library has said.
std::atomic<ImageWindowShower>& imageWindowShower()
{
    static std::atomic<ImageWindowShower> shower{nullptr};
    return shower;
}

void showImage(const char* window, const cv::Mat& image)
{
    if (canShowImageWindows(window))
        showImageWindow(window, image);
}

// Number of bins of [z_min, z_max) at bin width bean_size, computed in single
// precision and truncated; 0 when the range holds no bin or is not a number,
// -1 when the width is not positive or the count exceeds kMaxBins.
int binCount(float z_min, float z_max, float bean_size)
{
    if (!(bean_size > 0.0f) || !std::isfinite(bean_size))
        return -1;
    const float bins = (z_max - z_min) / bean_size;
    if (!(bins >= 1.0f))
        return 0;
    if (!(bins <= static_cast<float>(kMaxBins)))
        return -1;
    return static_cast<int>(bins);
}

// calcHist of channel 0 of image over [z_min, z_max) with nBins bins.
// mask is empty or an 8-bit single-channel image of the same size.
cv::Mat countBins(const cv::Mat& image, const cv::Mat& mask, float z_min, float z_max, int nBins)
{
    cv::Mat source = image;
    const int depth = image.depth();
    if (depth != CV_8U && depth != CV_16U && depth != CV_32F)
        image.convertTo(source, CV_MAKETYPE(CV_32F, image.channels()));

    const int channels[] = {0};
    const int histSize[] = {nBins};
    const float range[] = {z_min, z_max};
    const float* ranges[] = {range};
    cv::Mat hist;
    cv::calcHist(&source, 1, channels, mask, hist, 1, histSize, ranges, true, false);
    return hist;
}

// Index of the first largest bin; -1 for an empty histogram.
int fullestBin(const cv::Mat& hist)
{
    int best = -1;
    float bestCount = 0.0f;
    for (int i = 0; i < hist.rows; ++i) {
        const float count = hist.at<float>(i, 0);
        if (best < 0 || count > bestCount) {
            best = i;
            bestCount = count;
        }
    }
    return best;
}

// The bins of a histogram as a continuous single-column CV_32F copy.
cv::Mat binsAsColumn(const cv::Mat& hist)
{
    if (hist.empty())
        return cv::Mat();
    cv::Mat bins;
    hist.convertTo(bins, CV_32F);
    bins = bins.reshape(1, static_cast<int>(bins.total() * bins.channels()));
    return bins.isContinuous() ? bins : bins.clone();
}

}  // namespace

bool canShowImageWindows(const char* window)
{
    // Without any display the window system aborts the process: skip the
    // window and say so instead.
    if (std::getenv("DISPLAY") == nullptr && std::getenv("WAYLAND_DISPLAY") == nullptr
        && std::getenv("QT_QPA_PLATFORM") == nullptr) {
        say("No display: window \"%s\" not shown\n", window);
        return false;
    }
    return true;
}

void setImageWindowShower(ImageWindowShower shower)
{
    imageWindowShower() = shower;
}

void showImageWindow(const std::string& window, const cv::Mat& image)
{
    const ImageWindowShower shower = imageWindowShower().load();
    if (shower == nullptr) {
        say("Window \"%s\" not shown: this program shows no windows\n", window.c_str());
        return;
    }
    shower(window, image);
}

int filterDisparity(cv::Mat disparity, cv::Mat* disparityMap, int N)
{
    if (N % 2 != 0) {
        say("filterDisparity: the filter size %d must be even\n", N);
        return -1;
    }
    if (disparityMap == nullptr || disparity.empty() || disparity.type() != CV_8UC1) {
        say("filterDisparity: the disparity must be a non-empty 8-bit single-channel image\n");
        return -1;
    }

    showImage("Disparity", disparity);

    cv::Mat result = cv::Mat::zeros(disparity.size(), CV_8UC1);
    // A band holds the values in (level - half, level + half]: with N <= 0 every
    // band is empty, whatever the levels, and the result stays all 0.
    const int half = N > 0 ? N / 2 : 0;
    const cv::Mat element = cv::getStructuringElement(cv::MORPH_RECT, cv::Size(3, 3), cv::Point(1, 1));
    const cv::Point anchor(-1, -1);
    const cv::Scalar border = cv::morphologyDefaultBorderValue();

    cv::Mat below, band;
    for (int level = 255 - half; level >= half + 1; --level) {
        // Keep the values in (level - half, level + half].
        cv::threshold(disparity, below, level + half, 0, cv::THRESH_TOZERO_INV);
        cv::threshold(below, band, level - half, 0, cv::THRESH_TOZERO);

        cv::dilate(band, band, element, anchor, 1, cv::BORDER_CONSTANT, border);
        cv::dilate(band, band, element, anchor, 1, cv::BORDER_CONSTANT, border);
        cv::erode(band, band, element, anchor, 1, cv::BORDER_CONSTANT, border);
        cv::erode(band, band, element, anchor, 1, cv::BORDER_CONSTANT, border);

        band.copyTo(result, band);
    }

    showImage("pimienta", result);
    *disparityMap = result;
    return 1;
}

void elevationMap(cv::Mat scr, cv::Mat* dst, int u_div, int v_div,
                  float z_min, float z_max, float bean_size)
{
    if (dst == nullptr)
        return;
    *dst = cv::Mat();
    if (scr.empty())
        return;
    if (u_div <= 0 || v_div <= 0 || scr.cols / u_div == 0 || scr.rows / v_div == 0) {
        say("elevationMap: a grid of %d x %d cells does not fit an image of %d x %d\n",
            u_div, v_div, scr.cols, scr.rows);
        return;
    }
    const int nBins = binCount(z_min, z_max, bean_size);
    if (nBins < 0) {
        say("elevationMap: invalid bin width %f for the range [%f, %f)\n",
            bean_size, z_min, z_max);
        return;
    }
    if (nBins == 0)
        return;

    cv::Mat heights = scr;
    if (scr.channels() != 1)
        cv::extractChannel(scr, heights, 0);
    double minValue = 0.0, maxValue = 0.0;
    cv::minMaxLoc(heights, &minValue, &maxValue);
    const double spread = maxValue - minValue;
    if (!(spread > 0.0) || !std::isfinite(spread))
        return;

    cv::Mat mask;
    heights.convertTo(mask, CV_8U, 255.0 / spread, 0.0);

    const int width = scr.cols / u_div;
    const int height = scr.rows / v_div;
    cv::Mat counts(v_div, u_div, CV_32F);
    for (int u = 0; u < u_div; ++u) {
        for (int v = 0; v < v_div; ++v) {
            const cv::Rect cell(u * width, v * height, width, height);
            const cv::Mat hist = countBins(heights(cell).clone(), mask(cell).clone(),
                                           z_min, z_max, nBins);
            const int best = fullestBin(hist);
            counts.at<float>(v, u) = best < 0 ? 0.0f : hist.at<float>(best, 0);
        }
    }

    double minCount = 0.0, maxCount = 0.0;
    cv::minMaxLoc(counts, &minCount, &maxCount);
    cv::Mat scaled;
    if (maxCount > minCount) {
        counts.convertTo(scaled, CV_8U, 255.0 / (maxCount - minCount), 0.0);
    } else {
        // Every cell holds the same count: full scale where it is not zero.
        scaled = cv::Mat(counts.size(), CV_8U, cv::Scalar(maxCount > 0.0 ? 255 : 0));
    }

    cv::Mat map;
    cv::resize(scaled, map, scr.size(), 0.0, 0.0, cv::INTER_LINEAR);
    *dst = map;
}

int histogram(cv::Mat scr, float z_min, float z_max, float bean_size,
              float* z_mode, cv::Mat mask, cv::Mat* histogram)
{
    if (z_mode != nullptr)
        *z_mode = z_min;
    if (histogram != nullptr)
        *histogram = cv::Mat();

    const int nBins = binCount(z_min, z_max, bean_size);
    if (nBins < 0) {
        say("histogram: invalid bin width %f for the range [%f, %f)\n",
            bean_size, z_min, z_max);
        return 0;
    }
    if (nBins == 0 || scr.empty())
        return 0;

    cv::Mat counted = mask;
    if (!mask.empty()) {
        if (mask.size() != scr.size() || mask.channels() != 1) {
            say("histogram: the mask (%d x %d) does not match the image (%d x %d)\n",
                mask.cols, mask.rows, scr.cols, scr.rows);
            return 0;
        }
        if (mask.type() != CV_8UC1)
            counted = mask != 0;
    }

    const cv::Mat hist = countBins(scr, counted, z_min, z_max, nBins);
    const int best = fullestBin(hist);
    if (z_mode != nullptr)
        *z_mode = z_min + bean_size * static_cast<float>(best + 1);
    if (histogram != nullptr)
        *histogram = hist;
    return static_cast<int>(hist.at<float>(best, 0));
}

int gaussianFit(float z_min, cv::Mat hist, float bean_size,
                float* peak, float* mean, float* variance)
{
    if (peak == nullptr || mean == nullptr || variance == nullptr)
        return -1;
    *peak = 0.0f;
    *mean = 0.0f;
    *variance = 0.0f;

    // Work on a copy: the caller keeps its counts.
    const cv::Mat bins = binsAsColumn(hist);
    if (bins.rows < 3 || !(bean_size > 0.0f) || !std::isfinite(bean_size) || !std::isfinite(z_min))
        return -1;

    float sx4 = 0.0f, sx3 = 0.0f, sx2 = 0.0f, sx1 = 0.0f;
    float sx2y = 0.0f, sxy = 0.0f, sy = 0.0f;
    for (int i = 0; i < bins.rows; ++i) {
        float count = bins.at<float>(i, 0);
        if (count == 0.0f)
            count = 0.001f;
        const float y = std::log(count);
        const float x = z_min + static_cast<float>(i) * bean_size;
        const float x2 = x * x;
        sx4 += x2 * x2;
        sx3 += x2 * x;
        sx2 += x2;
        sx1 += x;
        sx2y += x2 * y;
        sxy += x * y;
        sy += y;
    }
    const float n = static_cast<float>(bins.rows);

    float M[3][4] = {
        {sx4, sx3, sx2, sx2y},
        {sx3, sx2, sx1, sxy},
        {sx2, sx1, n, sy},
    };

    // Gaussian elimination without pivoting; the system is singular when a
    // pivot vanishes.
    if (M[0][0] == 0.0f)
        return -1;
    const float f1 = M[2][0];
    const float f2 = M[1][0];
    for (int k = 0; k < 4; ++k) {
        M[2][k] -= M[0][k] * f1 / M[0][0];
        M[1][k] -= M[0][k] * f2 / M[0][0];
    }
    if (M[1][1] == 0.0f)
        return -1;
    const float f3 = M[2][1];
    for (int k = 0; k < 4; ++k)
        M[2][k] -= M[1][k] * f3 / M[1][1];
    if (M[2][2] == 0.0f)
        return -1;

    const float c = M[2][3] / M[2][2];
    const float b = (M[1][3] - M[1][2] * c) / M[1][1];
    const float a = (M[0][3] - M[0][2] * c - M[0][1] * b) / M[0][0];
    chatter("a: %f\nb: %f\nc: %f\n", a, b, c);

    // Only a parabola that opens downward is the logarithm of a Gaussian.
    if (!(a < 0.0f) || !std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c))
        return -1;

    const float fittedPeak = std::exp(c - b * b / (4.0f * a));
    const float fittedMean = -b / (2.0f * a);
    const float fittedVariance = std::sqrt(-1.0f / a);
    if (!std::isfinite(fittedPeak) || !std::isfinite(fittedMean) || !std::isfinite(fittedVariance))
        return -1;

    *peak = fittedPeak;
    *mean = fittedMean;
    *variance = fittedVariance;
    return 0;
}

cv::Mat plotHistogram(cv::Mat hist)
{
    const cv::Mat bins = binsAsColumn(hist);
    if (bins.empty())
        return cv::Mat();

    double maxCount = 0.0;
    cv::minMaxLoc(bins, nullptr, &maxCount);
    if (!(maxCount >= 1.0) || !(maxCount <= kMaxWindowSide) || bins.rows > kMaxWindowSide)
        return cv::Mat();
    const int H = static_cast<int>(maxCount);

    cv::Mat plot = cv::Mat::zeros(H, bins.rows, CV_8UC3);
    for (int i = 0; i < bins.rows; ++i) {
        const float count = bins.at<float>(i, 0);
        if (!(count >= 1.0f))
            continue;  // its dot would fall below the image
        const int row = H - static_cast<int>(count);
        plot.at<cv::Vec3b>(row, i)[2] = 255;
    }
    return plot;
}

int drawHistAndGaussian(cv::Mat hist, float z_min, float bean_size,
                        float peak, float mean, float variance)
{
    (void)z_min;
    (void)bean_size;
    (void)peak;
    (void)mean;
    (void)variance;

    const cv::Mat bins = binsAsColumn(hist);
    if (bins.empty()) {
        say("drawHistAndGaussian: empty histogram, nothing to draw\n");
        return -1;
    }
    double maxCount = 0.0;
    cv::minMaxLoc(bins, nullptr, &maxCount);
    const double tallest = std::floor(maxCount) * kPlotEnlargement;
    const double widest = static_cast<double>(bins.rows) * kPlotEnlargement;
    if (!(maxCount >= 1.0)) {
        say("drawHistAndGaussian: every bin is empty, nothing to draw\n");
        return -1;
    }
    if (!(tallest <= kMaxWindowSide) || !(widest <= kMaxWindowSide)) {
        say("drawHistAndGaussian: a histogram of %d bins with %.0f counts is too large to draw\n",
            bins.rows, std::floor(maxCount));
        return -1;
    }

    const cv::Mat plot = plotHistogram(bins);
    cv::Mat enlarged;
    cv::resize(plot, enlarged, cv::Size(), kPlotEnlargement, kPlotEnlargement, cv::INTER_LINEAR);
    showImage("HISTOGRAMA", enlarged);
    return 0;
}
