/*
 * Checks the terrain operations by calling them on small hand-made matrices and comparing return
 * codes, output matrices, printed text and open windows with exact expectations. Most tests walk a
 * table of cases, each traced by name so that a failure points at its row. Messages on standard
 * output are part of what is checked, so calls that print are wrapped in a capture that has to be
 * ended before the next one starts. Tests that open windows close them afterwards, because a
 * leftover window of the same name would satisfy a later check. The display is installed during
 * static initialisation, before a test body runs.
 */
#include "terrain/operations.h"
#include "verbose_suite.h"
#include "view/Display.h"

#include <gtest/gtest.h>

#include <opencv2/highgui.hpp>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// The pictures go to windows, as in the dialog.
const bool kDisplayInstalled = (installDisplay(), true);

// Gives a 1 x n matrix; its counterpart below gives n x 1, the layout in which histogram() returns
// its bins.
cv::Mat row(const std::vector<float>& values)
{
    // The copy flag matters: callers pass temporary vectors, and a matrix that merely pointed at
    // their storage would dangle once the call returns. The reshape shares the copied data and
    // turns the single column into a single row.
    return cv::Mat(values, true).reshape(1, 1);
}

cv::Mat column(const std::vector<float>& values)
{
    return cv::Mat(values, true);
}

// Exact equality, without tolerance. Size and type are compared first because cv::compare cannot
// take matrices that differ in them.
bool identical(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type())
        return false;
    cv::Mat diff;
    cv::compare(a, b, diff, cv::CMP_NE);
    // countNonZero accepts one channel only, so a colour difference image is first viewed as a
    // single-channel one three times as wide.
    return cv::countNonZero(diff.reshape(1)) == 0;
}

bool windowShown(const char* name)
{
    // The property reads -1 when there is no window of that name, so a window counts as shown
    // whatever its autosize setting is.
    return cv::getWindowProperty(name, cv::WND_PROP_AUTOSIZE) != -1.0;
}

// Samples amplitude * exp(-(x - mu)^2 / (2 sigma^2)) at the bin starts.
cv::Mat gaussianBins(float z_min, float bean, int bins, double amplitude, double mu, double sigma)
{
    cv::Mat hist(bins, 1, CV_32F);
    for (int i = 0; i < bins; ++i) {
        // Each position is computed from the index instead of by repeated addition, so rounding
        // does not build up. With z_min -1 and bean 0.25, bin 8 lies at exactly 1, the mean used
        // by several tests.
        const double x = z_min + i * static_cast<double>(bean);
        hist.at<float>(i) = static_cast<float>(amplitude * std::exp(-(x - mu) * (x - mu) / (2 * sigma * sigma)));
    }
    return hist;
}

}  // namespace

// ---------------------------------------------------------------- histogram

TEST(Histogram, CountsBinsAndReportsTheEndOfTheFullestBin)
{
    // `bins` holds the expected counts, `fullest` the expected return value (the largest count)
    // and `mode` the expected upper end of that bin.
    struct Case {
        const char* name;
        std::vector<float> values;
        float z_min, z_max, bean;
        std::vector<float> bins;
        int fullest;
        float mode;
    };
    // In the first case 0.05 falls into bin 0, two values into bin 1 and three into bin 2, whose
    // end is 0.3; 0.35 and -0.01 lie outside. In the third, 1.0 / 0.3 leaves three whole bins,
    // stretched to a width of 1/3 to fill the range: 0.5, 0.55 and 0.6 share the middle one. The
    // mode is still 2 * 0.3 = 0.6, not 0.667.
    const Case cases[] = {
        {"out-of-range values are not counted", {0.05f, 0.15f, 0.14f, 0.25f, 0.26f, 0.27f, 0.35f, -0.01f},
         0.0f, 0.3f, 0.1f, {1, 2, 3}, 3, 0.1f * 3},
        {"first of equal maxima", {0.05f, 0.06f, 0.25f, 0.26f, 0.15f},
         0.0f, 0.3f, 0.1f, {2, 1, 2}, 2, 0.1f},
        {"mode uses the bin width asked for, not the one used", {0.1f, 0.5f, 0.55f, 0.6f, 0.9f},
         0.0f, 1.0f, 0.3f, {1, 3, 1}, 3, 0.6f},
        {"range from minimum to maximum leaves the maximum out", {-0.2f, -0.15f, -0.05f, 0.02f, 0.1f},
         -0.2f, 0.1f, 0.1f, {2, 1, 1}, 2, -0.2f + 0.1f * 1},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // A value no case expects, so a mode that was never written cannot pass.
        float mode = -99.0f;
        cv::Mat hist;
        const int fullest = histogram(row(k.values), k.z_min, k.z_max, k.bean, &mode, cv::Mat(), &hist);
        EXPECT_EQ(fullest, k.fullest);
        EXPECT_FLOAT_EQ(mode, k.mode);
        ASSERT_EQ(hist.type(), CV_32F);
        EXPECT_TRUE(identical(hist, column(k.bins))) << hist;
    }
}

TEST(Histogram, CountsOnlyMaskedPixelsOfAnImage)
{
    const cv::Mat heights = (cv::Mat_<float>(2, 3) << 0.05f, 0.05f, 0.05f,
                                                      0.15f, 0.16f, 0.05f);
    // The selected pixels carry 255 and 1, so a nonzero value of either size must select. They
    // pick one 0.05 and the pair 0.15 and 0.16, hence the bins {1, 2} and a mode of 0.2. The same
    // mask is then tried as floats.
    const cv::Mat mask8 = (cv::Mat_<uchar>(2, 3) << 0, 0, 255,
                                                    1, 1, 0);
    cv::Mat maskFloat;
    mask8.convertTo(maskFloat, CV_32F);
    for (const cv::Mat& mask : {mask8, maskFloat}) {
        float mode = 0;
        cv::Mat hist;
        EXPECT_EQ(histogram(heights, 0.0f, 0.2f, 0.1f, &mode, mask, &hist), 2);
        EXPECT_FLOAT_EQ(mode, 0.2f);
        EXPECT_TRUE(identical(hist, column({1, 2})));
    }

    // Without a mask the 0.05 values dominate.
    float mode = 0;
    cv::Mat hist;
    EXPECT_EQ(histogram(heights, 0.0f, 0.2f, 0.1f, &mode, cv::Mat(), &hist), 4);
    EXPECT_FLOAT_EQ(mode, 0.1f);
}

TEST(Histogram, AcceptsDoublePrecisionHeights)
{
    // 1.5 lands in bin 1, 2.5 and 2.6 in bin 2, and 9.0 is beyond the range, so the fullest bin
    // ends at 3.
    cv::Mat heights = (cv::Mat_<double>(1, 4) << 1.5, 2.5, 2.6, 9.0);
    float mode = 0;
    cv::Mat hist;
    EXPECT_EQ(histogram(heights, 0.0f, 4.0f, 1.0f, &mode, cv::Mat(), &hist), 2);
    EXPECT_FLOAT_EQ(mode, 3.0f);
    EXPECT_TRUE(identical(hist, column({0, 1, 2, 0})));
}

TEST(Histogram, WithoutAnyBinGivesAnEmptyResult)
{
    // `message` is the whole text expected on standard output. An empty one means that the case is
    // an ordinary empty result, reported by the return value alone, while invalid arguments also
    // print a line.
    struct Case {
        const char* name;
        cv::Mat values;
        float z_min, z_max, bean;
        cv::Mat mask;
        std::string message;
    };
    const cv::Mat some = row({0.1f, 0.2f, 0.3f});
    // A range of 0.05 with bins of 0.1 holds no whole bin, which is why it counts as empty and not
    // as an error. Sizes in the mask message are printed as width x height, so a matrix of 1 row
    // and 2 columns reads 2 x 1.
    const Case cases[] = {
        {"single value range", row({0.4f}), 0.4f, 0.4f, 0.1f, cv::Mat(), ""},
        {"constant values from minimum to maximum", row({0.4f, 0.4f, 0.4f}), 0.4f, 0.4f, 0.1f, cv::Mat(), ""},
        {"range narrower than a bin", some, 0.1f, 0.15f, 0.1f, cv::Mat(), ""},
        {"reversed range", some, 0.3f, 0.0f, 0.1f, cv::Mat(), ""},
        {"no values", cv::Mat(), 0.0f, 1.0f, 0.1f, cv::Mat(), ""},
        {"zero bin width", some, 0.0f, 1.0f, 0.0f, cv::Mat(),
         "histogram: invalid bin width 0.000000 for the range [0.000000, 1.000000)\n"},
        {"negative bin width", some, 0.0f, 1.0f, -0.1f, cv::Mat(),
         "histogram: invalid bin width -0.100000 for the range [0.000000, 1.000000)\n"},
        {"not-a-number bin width", some, 0.0f, 1.0f, NAN, cv::Mat(),
         "histogram: invalid bin width nan for the range [0.000000, 1.000000)\n"},
        {"two billion bins", some, 0.0f, 2e9f, 1.0f, cv::Mat(),
         "histogram: invalid bin width 1.000000 for the range [0.000000, 2000000000.000000)\n"},
        {"endless range", some, 0.0f, INFINITY, 0.1f, cv::Mat(),
         "histogram: invalid bin width 0.100000 for the range [0.000000, inf)\n"},
        {"mask of another size", some, 0.0f, 1.0f, 0.1f, cv::Mat::ones(1, 2, CV_8U),
         "histogram: the mask (2 x 1) does not match the image (3 x 1)\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        float mode = -99.0f;
        // Starts out filled, so that the emptiness checked below proves the call cleared it and
        // did not just leave it untouched.
        cv::Mat hist = cv::Mat::ones(2, 1, CV_32F);
        testing::internal::CaptureStdout();
        EXPECT_EQ(histogram(k.values, k.z_min, k.z_max, k.bean, &mode, k.mask, &hist), 0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), k.message);
        EXPECT_TRUE(hist.empty());
        // With no bin to report, the mode falls back to the lower bound exactly as passed, even
        // for the reversed range, where it is 0.3.
        EXPECT_EQ(mode, k.z_min);
    }
}

// ---------------------------------------------------------------- gaussianFit

TEST(GaussianFit, RecoversSampledGaussians)
{
    struct Case {
        float z_min, bean;
        int bins;
        double amplitude, mu, sigma;
    };
    // Ranges are centred on the mean: 17 bins of 0.25 from -1 end at 3, with the mean 1 in the
    // middle. In the last case the logarithm of the curve is -x^2 / 2, so its constant term
    // vanishes.
    const Case cases[] = {
        {-1.0f, 0.25f, 17, 1.0, 1.0, 1.0},
        {0.0f, 1.0f, 3, 1.0, 1.0, 1.0},     // three bins fix the parabola exactly
        {0.5f, 0.1f, 31, 40.0, 2.0, 0.5},
        {-2.0f, 0.25f, 17, 1.0, 0.0, 1.0},  // centred on 0: the constant term is 0
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(cv::format("amplitude %g mean %g sigma %g", k.amplitude, k.mu, k.sigma));
        float peak = -1, mean = -1, variance = -1;
        // The fit prints its coefficients even on success; capturing them keeps the test log
        // readable.
        testing::internal::CaptureStdout();
        EXPECT_EQ(gaussianFit(k.z_min, gaussianBins(k.z_min, k.bean, k.bins, k.amplitude, k.mu, k.sigma),
                              k.bean, &peak, &mean, &variance), 0);
        testing::internal::GetCapturedStdout();
        EXPECT_NEAR(peak, k.amplitude, 1e-3 * k.amplitude);
        EXPECT_NEAR(mean, k.mu, 1e-3);
        // The output called variance is neither sigma nor its square but sigma * sqrt(2), the
        // distance from the mean at which the curve drops to 1/e of its peak. For sigma 0.5 that
        // is about 0.707.
        EXPECT_NEAR(variance, k.sigma * std::sqrt(2.0), 1e-3);
    }
}

TEST(GaussianFit, PrintsTheParabolaCoefficients)
{
    float peak = 0, mean = 0, variance = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(gaussianFit(-1.0f, gaussianBins(-1.0f, 0.25f, 17, 1.0, 1.0, 1.0), 0.25f, &peak, &mean, &variance), 0);
    const std::string out = testing::internal::GetCapturedStdout();
    float a = 0, b = 0, c = 0;
    char rest = 0;
    // Four conversions mean that a character was read right after the third number. %c does not
    // skip white space, so the next check really sees whether the line ends there.
    ASSERT_EQ(std::sscanf(out.c_str(), "a: %f\nb: %f\nc: %f%c", &a, &b, &c, &rest), 4) << out;
    EXPECT_EQ(rest, '\n');
    // The logarithm of the sampled curve is -(x - 1)^2 / 2 = -0.5 x^2 + x - 0.5, which gives the
    // three coefficients.
    EXPECT_NEAR(a, -0.5f, 1e-4);
    EXPECT_NEAR(b, 1.0f, 1e-4);
    EXPECT_NEAR(c, -0.5f, 1e-4);
    // The first line break after the third coefficient must be the last character, so nothing may
    // be printed after it.
    EXPECT_EQ(out.find('\n', out.find("c: ")), out.size() - 1);
}

TEST(GaussianFit, LeavesTheCallersHistogramAlone)
{
    cv::Mat hist = gaussianBins(-1.0f, 0.25f, 17, 30.0, 1.0, 1.0);
    // An empty bin is the one the fit treats as 0.001, so a replacement made in the caller's
    // matrix would show up here.
    hist.at<float>(0) = 0.0f;
    // A plain assignment would share the data and change along with it, making the comparison pass
    // regardless.
    const cv::Mat before = hist.clone();
    float peak = 0, mean = 0, variance = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(gaussianFit(-1.0f, hist, 0.25f, &peak, &mean, &variance), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(identical(hist, before));
}

TEST(GaussianFit, EmptyBinsCountAsOneThousandth)
{
    const cv::Mat withZeros = column({0, 5, 9, 5, 0});
    const cv::Mat withThousandths = column({0.001f, 5, 9, 5, 0.001f});
    float p1 = 0, m1 = 0, v1 = 0, p2 = 0, m2 = 0, v2 = 0;
    testing::internal::CaptureStdout();
    EXPECT_EQ(gaussianFit(0.0f, withZeros, 1.0f, &p1, &m1, &v1), 0);
    EXPECT_EQ(gaussianFit(0.0f, withThousandths, 1.0f, &p2, &m2, &v2), 0);
    testing::internal::GetCapturedStdout();
    EXPECT_FLOAT_EQ(p1, p2);
    EXPECT_FLOAT_EQ(m1, m2);
    EXPECT_FLOAT_EQ(v1, v2);
    EXPECT_NEAR(m1, 2.0f, 1e-4);  // symmetric about the middle bin
}

TEST(GaussianFit, DegenerateFitsReportFailureWithZeroOutputs)
{
    struct Case {
        const char* name;
        cv::Mat hist;
        float bean;
    };
    // Fewer than three points do not determine a parabola, a zero width puts all bins at one
    // position, and 9, 5, 1, 5, 9 has a minimum where a Gaussian needs a maximum.
    const Case cases[] = {
        {"no bins", cv::Mat(), 0.1f},
        {"one bin", column({4}), 0.1f},
        {"two bins", column({4, 7}), 0.1f},
        {"zero bin width", column({1, 4, 1}), 0.0f},
        {"parabola opening upward", column({9, 5, 1, 5, 9}), 1.0f},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Preset to -1 so that the zeros below must have been written by the failing call.
        float peak = -1, mean = -1, variance = -1;
        testing::internal::CaptureStdout();
        EXPECT_EQ(gaussianFit(0.0f, k.hist, k.bean, &peak, &mean, &variance), -1);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(peak, 0.0f);
        EXPECT_EQ(mean, 0.0f);
        EXPECT_EQ(variance, 0.0f);
    }
}

// ---------------------------------------------------------------- plotting

TEST(PlotHistogram, MarksTheTopOfEachBarInRed)
{
    // The image has one column per bin and as many rows as the largest count, here 5. A count n is
    // marked in row 5 - n: 2 goes to row 3, 5 to row 0, and 0 would need row 5, which does not
    // exist.
    const cv::Mat plot = plotHistogram(column({2, 5, 0, 3, 2.7f, 0.5f}));
    ASSERT_EQ(plot.rows, 5);
    ASSERT_EQ(plot.cols, 6);
    ASSERT_EQ(plot.type(), CV_8UC3);

    // Pixels are in BGR order, so red is (0, 0, 255).
    cv::Mat expected = cv::Mat::zeros(5, 6, CV_8UC3);
    expected.at<cv::Vec3b>(3, 0) = cv::Vec3b(0, 0, 255);
    expected.at<cv::Vec3b>(0, 1) = cv::Vec3b(0, 0, 255);  // the fullest bin on the top row
    expected.at<cv::Vec3b>(2, 3) = cv::Vec3b(0, 0, 255);
    expected.at<cv::Vec3b>(3, 4) = cv::Vec3b(0, 0, 255);  // 2.7 truncates to 2
    // Bins holding less than one count would fall below the image: no dot.
    EXPECT_TRUE(identical(plot, expected)) << plot;
}

TEST(DrawHistAndGaussian, ShowsThePlotTwentyTimesLarger)
{
    // Passes the bins as a row, where the other drawing tests use a column. Four bins with a
    // largest count of 5 make a 4 x 5 plot, shown as 80 x 100.
    EXPECT_EQ(drawHistAndGaussian(row({2, 5, 0, 3}), 0.0f, 0.1f, 1.0f, 2.0f, 3.0f), 0);
    // Lets the window system handle its events; the size of the window is only meaningful after
    // that.
    cv::waitKey(50);
    ASSERT_TRUE(windowShown("HISTOGRAMA"));
    const cv::Rect shown = cv::getWindowImageRect("HISTOGRAMA");
    EXPECT_EQ(shown.height, 100);
    EXPECT_EQ(shown.width, 80);
    cv::destroyAllWindows();
}

TEST(DrawHistAndGaussian, RefusesWhatItCannotDraw)
{
    // `plotted` tells whether plotHistogram alone still gives an image for the same bins.
    struct Case {
        const char* name;
        cv::Mat hist;
        std::string message;
        bool plotted;
    };
    // 2000 counts or bins would become 40000 pixels after enlarging by twenty, so the window is
    // refused although the plain plot exists. With 40000 counts the plain plot is refused too.
    const Case cases[] = {
        {"empty", cv::Mat(), "drawHistAndGaussian: empty histogram, nothing to draw\n", false},
        {"all bins empty", column({0, 0, 0}), "drawHistAndGaussian: every bin is empty, nothing to draw\n", false},
        {"too tall", column({3, 2000}),
         "drawHistAndGaussian: a histogram of 2 bins with 2000 counts is too large to draw\n", true},
        {"too wide", cv::Mat::ones(2000, 1, CV_32F),
         "drawHistAndGaussian: a histogram of 2000 bins with 1 counts is too large to draw\n", true},
        {"too tall even before enlarging", column({1, 40000}),
         "drawHistAndGaussian: a histogram of 2 bins with 40000 counts is too large to draw\n", false},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        testing::internal::CaptureStdout();
        EXPECT_EQ(drawHistAndGaussian(k.hist, 0.0f, 0.1f, 0.0f, 0.0f, 0.0f), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), k.message);
        EXPECT_EQ(plotHistogram(k.hist).empty(), !k.plotted);
    }
}

// ---------------------------------------------------------------- filterDisparity

TEST(FilterDisparity, OddBandWidthIsRejected)
{
    const cv::Mat disparity(8, 8, CV_8U, cv::Scalar(100));
    // Negative odd sizes are included because in C++ -3 % 2 is -1, so a test for a remainder of 1
    // would let them through.
    for (int N : {1, 3, 255, -1, -3, INT_MAX}) {
        SCOPED_TRACE(N);
        cv::Mat result(2, 2, CV_8U, cv::Scalar(7));
        // The data pointer is compared as well as a pixel, so a rejected call may neither write
        // into the caller's result nor reallocate it.
        const uchar* before = result.data;
        testing::internal::CaptureStdout();
        EXPECT_EQ(filterDisparity(disparity, &result, N), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "filterDisparity: the filter size " + std::to_string(N) + " must be even\n");
        EXPECT_EQ(result.data, before);
        EXPECT_EQ(result.at<uchar>(0, 0), 7);
    }
}

TEST(FilterDisparity, RejectsWhatIsNotAnEightBitImage)
{
    // The colour image is left uninitialised on purpose of the check: it must be turned down by
    // its type, before its pixels matter.
    const cv::Mat inputs[] = {cv::Mat(), cv::Mat(4, 4, CV_32F, cv::Scalar(10)), cv::Mat(4, 4, CV_8UC3)};
    for (const cv::Mat& input : inputs) {
        cv::Mat result;
        testing::internal::CaptureStdout();
        EXPECT_EQ(filterDisparity(input, &result, 2), -1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "filterDisparity: the disparity must be a non-empty 8-bit single-channel image\n");
        EXPECT_TRUE(result.empty());
    }
}

TEST(FilterDisparity, ClosesHolesInsideABand)
{
    cv::Mat disparity(9, 9, CV_8U, cv::Scalar(100));
    disparity.at<uchar>(4, 4) = 0;
    // Kept to show that the filter works on its own data and leaves the input, hole included, as
    // it was.
    const cv::Mat input = disparity.clone();
    cv::Mat result;
    EXPECT_EQ(filterDisparity(disparity, &result, 2), 1);
    EXPECT_TRUE(identical(result, cv::Mat(9, 9, CV_8U, cv::Scalar(100))));
    EXPECT_TRUE(identical(disparity, input));
    cv::waitKey(1);
    EXPECT_TRUE(windowShown("Disparity"));
    EXPECT_TRUE(windowShown("pimienta"));
    cv::destroyAllWindows();
}

TEST(FilterDisparity, BandsCoverTwoLevelsFromTwoUpToTheTop)
{
    // With N = 2 the lowest band holds 2 and 3 and the highest 254 and 255:
    // lone pixels of 1 are dropped, every other value stays. The pixels lie
    // far enough from each other and from the border for a closing to keep
    // each of them alone.
    cv::Mat disparity = cv::Mat::zeros(19, 19, CV_8U);
    const int values[] = {1, 2, 3, 128, 254, 255};
    // Places the values in two rows of three, at rows 3 and 15 and columns 3, 9 and 15. Value 1
    // comes first and so sits at (3, 3), the pixel cleared in the expected map.
    for (int i = 0; i < 6; ++i)
        disparity.at<uchar>(3 + (i / 3) * 12, 3 + (i % 3) * 6) = static_cast<uchar>(values[i]);
    cv::Mat expected = disparity.clone();
    expected.at<uchar>(3, 3) = 0;

    cv::Mat result;
    EXPECT_EQ(filterDisparity(disparity, &result, 2), 1);
    EXPECT_TRUE(identical(result, expected)) << result;
    cv::destroyAllWindows();
}

TEST(FilterDisparity, FartherBandWinsWhereClosedBandsOverlap)
{
    // The hole at the centre is closed by the near band (200, above and below
    // it) and, when present, by the far band (50, left and right of it).
    struct Case { bool farPair; uchar centre; };
    // The smaller disparity is the farther one, so 50 must replace 200 at the centre once both
    // pairs are there.
    for (const Case k : {Case{false, 200}, Case{true, 50}}) {
        SCOPED_TRACE(k.farPair);
        cv::Mat disparity = cv::Mat::zeros(9, 9, CV_8U);
        disparity.at<uchar>(3, 4) = 200;
        disparity.at<uchar>(5, 4) = 200;
        if (k.farPair) {
            disparity.at<uchar>(4, 3) = 50;
            disparity.at<uchar>(4, 5) = 50;
        }
        cv::Mat result;
        EXPECT_EQ(filterDisparity(disparity, &result, 2), 1);
        EXPECT_EQ(result.at<uchar>(4, 4), k.centre);
        // The far band wins only where it has a value: the near pixel above the centre keeps its
        // 200 in both cases. Without the far pair, closing the vertical pair must not spill
        // sideways into (4, 3).
        EXPECT_EQ(result.at<uchar>(3, 4), 200);
        EXPECT_EQ(result.at<uchar>(4, 3), k.farPair ? 50 : 0);
    }
    cv::destroyAllWindows();
}

TEST(FilterDisparity, EmptyBandsGiveAnEmptyMap)
{
    cv::Mat disparity(6, 6, CV_8U, cv::Scalar(90));
    // All of these are even and so pass the size check, yet none yields a band that holds 90. That
    // is a valid call: it returns 1 with an all-zero map of the input's size. The extremes also
    // exercise the band arithmetic near the limits of int.
    for (int N : {0, -2, -2000000, INT_MIN, 600, INT_MAX - 1}) {
        SCOPED_TRACE(N);
        cv::Mat result;
        EXPECT_EQ(filterDisparity(disparity, &result, N), 1);
        EXPECT_TRUE(identical(result, cv::Mat::zeros(6, 6, CV_8U)));
    }
    cv::destroyAllWindows();
}

// ---------------------------------------------------------------- elevationMap

TEST(ElevationMap, MapsTheFullestBinCountOfEachCell)
{
    // Two 20 x 20 cells: the left one holds a single height, the right one
    // spreads evenly over ten bins.
    cv::Mat heights(20, 40, CV_32F);
    // Each row of the right cell runs twice through ten heights from 0.05 to 0.95, so its 20 rows
    // put 40 pixels into each bin. The left cell puts all 400 into one.
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 40; ++x)
            heights.at<float>(y, x) = x < 20 ? 0.55f : 0.05f + 0.1f * ((y * 20 + x) % 10);
    cv::Mat map;
    elevationMap(heights, &map, 2, 1, 0.0f, 1.0f, 0.1f);
    ASSERT_EQ(map.size(), heights.size());
    ASSERT_EQ(map.type(), CV_8U);
    // Counts 400 and 40 scaled by 255 / 360 (saturating): 255 and 28.
    EXPECT_EQ(map.at<uchar>(0, 0), 255);
    // 360 is the spread between the two counts, 400 - 40. So 400 * 255 / 360 = 283 is cut to 255,
    // and 40 * 255 / 360 = 28.3 becomes 28.
    EXPECT_EQ(map.at<uchar>(19, 9), 255);
    EXPECT_EQ(map.at<uchar>(0, 30), 28);
    EXPECT_EQ(map.at<uchar>(19, 39), 28);
    // The map has the size of the image though the grid has two cells. How the values change
    // between the cells is left open; they just may not rise from left to right.
    for (int x = 1; x < 40; ++x)
        EXPECT_LE(map.at<uchar>(10, x), map.at<uchar>(10, x - 1)) << x;
}

TEST(ElevationMap, PixelsScaledToZeroAreNotCounted)
{
    // Negative heights scale below zero and saturate to 0: the left cell
    // counts nothing although its values lie in the range.
    cv::Mat heights(20, 40, CV_32F, cv::Scalar(0.5f));
    // The sub-matrix shares its data with `heights`, so this fills the left half in place.
    heights(cv::Rect(0, 0, 20, 20)).setTo(-0.5f);
    cv::Mat map;
    elevationMap(heights, &map, 2, 1, -1.0f, 1.0f, 0.5f);
    ASSERT_EQ(map.size(), heights.size());
    EXPECT_EQ(map.at<uchar>(5, 5), 0);
    EXPECT_EQ(map.at<uchar>(5, 35), 255);
}

TEST(ElevationMap, CellsWithEqualCountsGiveAFullScaleMap)
{
    cv::Mat heights(10, 10, CV_32F, cv::Scalar(0.2f));
    // One differing pixel keeps the image from being constant, which would give an empty map. With
    // a single cell the largest and smallest counts are equal, so there is no spread to scale by,
    // and the map is expected at 255 throughout.
    heights.at<float>(0, 0) = 0.9f;
    cv::Mat map;
    elevationMap(heights, &map, 1, 1, 0.0f, 1.0f, 0.1f);
    EXPECT_TRUE(identical(map, cv::Mat(10, 10, CV_8U, cv::Scalar(255))));
}

TEST(ElevationMap, DegenerateInputGivesAnEmptyMap)
{
    struct Case {
        const char* name;
        cv::Mat heights;
        int u_div, v_div;
        float z_min, z_max, bean;
        std::string message;
    };
    cv::Mat varied(20, 40, CV_32F);
    // Varied heights make sure that these cases end empty for the reason in their name and not
    // because the image is constant.
    cv::randu(varied, 0.0f, 1.0f);
    const Case cases[] = {
        {"constant image", cv::Mat(20, 40, CV_32F, cv::Scalar(0.3f)), 2, 1, 0.0f, 1.0f, 0.1f, ""},
        {"empty image", cv::Mat(), 2, 1, 0.0f, 1.0f, 0.1f, ""},
        {"range narrower than a bin", varied, 2, 1, 0.0f, 0.05f, 0.1f, ""},
        {"no columns of cells", varied, 0, 1, 0.0f, 1.0f, 0.1f,
         "elevationMap: a grid of 0 x 1 cells does not fit an image of 40 x 20\n"},
        {"cells thinner than a pixel", varied, 2, 21, 0.0f, 1.0f, 0.1f,
         "elevationMap: a grid of 2 x 21 cells does not fit an image of 40 x 20\n"},
        {"zero bin width", varied, 2, 1, 0.0f, 1.0f, 0.0f,
         "elevationMap: invalid bin width 0.000000 for the range [0.000000, 1.000000)\n"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        // Filled beforehand, so an empty map afterwards shows that the call released the old
        // content.
        cv::Mat map = cv::Mat::ones(3, 3, CV_8U);
        testing::internal::CaptureStdout();
        elevationMap(k.heights, &map, k.u_div, k.v_div, k.z_min, k.z_max, k.bean);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), k.message);
        EXPECT_TRUE(map.empty());
    }
}

// ---------------------------------------------------------------- windows

TEST(Windows, WithoutADisplayTheWindowIsSkippedWithAMessage)
{
    const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    std::vector<std::string> saved;
    // Remembered apart from the value, because a variable set to an empty string must come back as
    // set, while an absent one must stay absent.
    std::vector<bool> had;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        had.push_back(value != nullptr);
        // The text is copied before the variable is removed, since the pointer from getenv may not
        // outlive that.
        saved.emplace_back(value ? value : "");
        unsetenv(name);
    }
    testing::internal::CaptureStdout();
    const int result = drawHistAndGaussian(column({1, 2}), 0.0f, 0.1f, 0.0f, 0.0f, 0.0f);
    const std::string out = testing::internal::GetCapturedStdout();
    // The environment is put back before the checks, so that later tests in this process find
    // their display again.
    for (size_t i = 0; i < 3; ++i)
        if (had[i])
            setenv(names[i], saved[i].c_str(), 1);
    // A missing display is not an error: the call succeeds and only says which window it left out.
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "No display: window \"HISTOGRAMA\" not shown\n");
}
