// The legends of the image windows, the pictures they are drawn on, and the
// cell grid of the elevation map.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include "pipeline/BatchRun.h"
#include "util/ColourBar.h"
#include "stereo/Stereo.h"

namespace {

// Background of the strip. The search for the bar's end below relies on this exact colour to tell
// empty strip from drawing.
const cv::Vec3b kStrip(40, 40, 40);

// The bar's row inside the strip below a picture of `rows` rows.
int barRow(int rows) { return rows + 12; }

// Grey rises from 0 in the first column to 255 in the last, in whole numbers: with 40 columns,
// column 20 is 20 * 255 / 39 = 130. The max() keeps a single column from dividing by zero.
cv::Mat greyRamp(int rows, int cols) {
    cv::Mat image(rows, cols, CV_8UC1);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) image.at<uchar>(r, c) = static_cast<uchar>((c * 255) / std::max(1, cols - 1));
    return image;
}

TEST(ColourBar, PictureKeepsItsPixelsAndGetsAStripBelow) {
    struct Case {
        const char* what;
        cv::Mat picture;
        int expectedWidth;
    };
    cv::Mat colour(30, 500, CV_8UC3, cv::Scalar(10, 200, 30));
    // A picture of 40 columns comes back 320 wide to make room for the labels; wider pictures keep
    // their width.
    const Case cases[] = {
        {"grey, wide", greyRamp(20, 600), 600},
        {"colour, wide", colour, 500},
        {"grey, narrower than the labels need", greyRamp(8, 40), 320},
    };
    for (const Case& c : cases) {
        const cv::Mat shown = withColourBar(c.picture, jetScale(), -0.5, 0.5, "m");
        ASSERT_EQ(shown.type(), CV_8UC3) << c.what;
        EXPECT_EQ(shown.rows, c.picture.rows + kColourBarHeight) << c.what;
        EXPECT_EQ(shown.cols, c.expectedWidth) << c.what;
        cv::Mat expected;
        if (c.picture.channels() == 1)
            cv::cvtColor(c.picture, expected, cv::COLOR_GRAY2BGR);
        else
            expected = c.picture;
        // Only the picture's own rectangle is compared, so the columns added beside a narrow
        // picture are not checked.
        EXPECT_EQ(cv::norm(shown(cv::Rect(0, 0, c.picture.cols, c.picture.rows)), expected, cv::NORM_INF), 0.0)
            << c.what;
    }
    EXPECT_TRUE(withColourBar(cv::Mat(), jetScale(), 0, 1, "m").empty());
}

TEST(ColourBar, BarRunsFromTheFirstColourToTheLastWithLabelsBelow) {
    const ColourScale jet = jetScale();
    const cv::Mat shown = withColourBar(greyRamp(10, 640), jet, 0.0, 2.0, "m");
    const int y = barRow(10);
    EXPECT_EQ(shown.at<cv::Vec3b>(y, 16), jet.front());
    // The bar ends before the unit.
    int last = shown.cols - 1;
    while (last > 0 && shown.at<cv::Vec3b>(y, last) == kStrip) --last;
    // The unit is drawn after the bar, in white: step back over it and the gap.
    while (last > 0 && shown.at<cv::Vec3b>(y, last) != jet.back()) --last;
    EXPECT_GT(last, shown.cols / 2);
    EXPECT_EQ(shown.at<cv::Vec3b>(y, last), jet.back());
    // The labels are drawn in the lower part of the strip.
    const cv::Mat labels = shown(cv::Rect(0, 10 + 28, shown.cols, 12));
    int lit = 0;
    for (int r = 0; r < labels.rows; ++r)
        for (int c = 0; c < labels.cols; ++c) lit += labels.at<cv::Vec3b>(r, c)[1] > 150;
    EXPECT_GT(lit, 20);
}

TEST(ColourBar, ColourOfAValue) {
    // Each colour carries its own index, so channel 0 of the answer tells which entry was chosen.
    const ColourScale scale = {cv::Vec3b(0, 0, 0), cv::Vec3b(1, 1, 1), cv::Vec3b(2, 2, 2)};
    struct Case {
        double value, low, high;
        int expected;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The position on the scale goes to the nearest entry: 0.74 * 2 = 1.48 gives 1 and 0.76 * 2 =
    // 1.52 gives 2. Values outside the range take the end colours; a NaN and a range of zero width
    // give the first.
    const Case cases[] = {
        {0.0, 0.0, 1.0, 0},  {1.0, 0.0, 1.0, 2},  {0.5, 0.0, 1.0, 1}, {-3.0, 0.0, 1.0, 0},
        {7.0, 0.0, 1.0, 2},  {nan, 0.0, 1.0, 0},  {0.3, 0.3, 0.3, 0}, {0.74, 0.0, 1.0, 1},
        {0.76, 0.0, 1.0, 2},
    };
    for (const Case& c : cases)
        EXPECT_EQ(colourOf(scale, c.value, c.low, c.high)[0], c.expected) << c.value << " in " << c.low << ".." << c.high;
}

TEST(ColourBar, ThresholdScaleChangesColourAtTheThreshold) {
    const cv::Vec3b below(1, 1, 1), above(9, 9, 9);
    const ColourScale scale = thresholdScale(0.25, 0.0, 1.0, below, above);
    EXPECT_EQ(colourOf(scale, 0.249, 0.0, 1.0), below);
    // The threshold itself already belongs to the upper colour.
    EXPECT_EQ(colourOf(scale, 0.25, 0.0, 1.0), above);
    EXPECT_EQ(colourOf(scale, 1.0, 0.0, 1.0), above);
}

TEST(ColourBar, ScaleFromTheColourFileIsCutToTheShortestList) {
    // The lists are red, green and blue. Green has two entries, so the third red and blue values
    // are dropped.
    const ColourScale scale = scaleFromRgb({255, 0, 7}, {0, 255}, {10, 20, 30});
    ASSERT_EQ(scale.size(), 2u);
    EXPECT_EQ(scale[0], cv::Vec3b(10, 0, 255));  // BGR
    EXPECT_EQ(scale[1], cv::Vec3b(20, 255, 0));
}

TEST(DemGridLines, CellBordersFromRow225) {
    struct Case {
        cv::Size image;
        int cellWidth, cellHeight;
        size_t horizontal, vertical;  // 0, 0: no grid
        int right, bottom;
    };
    // Cells per direction are the whole cells that fit plus one, and borders are one more: 320 / 8
    // = 40 gives 41 cells and 42 lines, even where the division is exact. The grid may thus reach
    // past the picture. No row below 225, or a cell size of zero or less, gives no lines.
    const Case cases[] = {
        {{1242, 375}, 8, 8, 20, 157, 156 * 8, 225 + 19 * 8},
        {{320, 250}, 8, 8, 5, 42, 41 * 8, 225 + 4 * 8},
        {{320, 250}, 40, 10, 4, 10, 9 * 40, 225 + 3 * 10},
        {{320, 225}, 8, 8, 0, 0, 0, 0},
        {{320, 250}, 0, 8, 0, 0, 0, 0},
        {{320, 250}, 8, -1, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::vector<cv::Vec4i> lines = Stereo::demGridLines(c.image, c.cellWidth, c.cellHeight);
        const std::string what = std::to_string(c.image.width) + "x" + std::to_string(c.image.height) + " cells " +
                                 std::to_string(c.cellWidth) + "x" + std::to_string(c.cellHeight);
        ASSERT_EQ(lines.size(), c.horizontal + c.vertical) << what;
        if (lines.empty()) continue;
        size_t horizontal = 0;
        for (const cv::Vec4i& l : lines) {
            // Equal rows at both ends mark a horizontal line; the rest must be vertical. The two
            // kinds share the outer corner, so the grid closes at the right and the bottom.
            if (l[1] == l[3]) {
                ++horizontal;
                EXPECT_EQ(l[0], 0) << what;
                EXPECT_EQ(l[2], c.right) << what;
                EXPECT_EQ((l[1] - 225) % c.cellHeight, 0) << what;
            } else {
                EXPECT_EQ(l[0], l[2]) << what;
                EXPECT_EQ(l[1], 225) << what;
                EXPECT_EQ(l[3], c.bottom) << what;
                EXPECT_EQ(l[0] % c.cellWidth, 0) << what;
            }
        }
        EXPECT_EQ(horizontal, c.horizontal) << what;
    }
}

// A map of rows x cols cells of 8 x 8 pixels below row 225, each counting a
// point, with the given heights row by row.
cv::Mat mapWithHeights(int rows, int cols, const std::vector<float>& heights) {
    cv::Mat map(rows, cols, CV_32FC(6), cv::Scalar::all(0));
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            // Channels 0 and 1 hold the cell's centre as column and row, 4 the height and 5 the
            // number of points. Cell (1, 2) is centred at column 20, row 237. at() throws if the
            // list of heights is too short.
            cv::Vec6f& e = map.at<cv::Vec6f>(r, c);
            e[0] = static_cast<float>(c * 8 + 4);
            e[1] = static_cast<float>(225 + r * 8 + 4);
            e[4] = heights.at(r * cols + c);
            e[5] = 1;
        }
    return map;
}

TEST(DemView, CellsAreDotsColouredByHeightWithTheScaleBelow) {
    const cv::Mat image(260, 400, CV_8UC1, cv::Scalar(77));
    cv::Mat map = mapWithHeights(2, 3, {-0.1f, 0.0f, 0.1f, 0.2f, 0.3f, 0.05f});
    map.at<cv::Vec6f>(1, 2)[5] = 0;  // a cell without points has no dot and no say in the range
    map.at<cv::Vec6f>(1, 2)[4] = 9.0f;

    double low = 0, high = 0;
    // Were the empty cell counted, the upper end would be 9.0 and not 0.3.
    ASSERT_TRUE(Stereo::demHeightRange(map, &low, &high));
    EXPECT_FLOAT_EQ(low, -0.1f);
    EXPECT_FLOAT_EQ(high, 0.3f);

    const cv::Mat shown = Stereo::demView(map, image);
    ASSERT_EQ(shown.rows, image.rows + kColourBarHeight);
    const ColourScale jet = jetScale();
    // Pixels are addressed row first: (229, 4) is the centre of cell (0, 0) with -0.1, and (237,
    // 12) that of cell (1, 1) with 0.3.
    EXPECT_EQ(shown.at<cv::Vec3b>(229, 4), jet.front());  // the lowest cell
    EXPECT_EQ(shown.at<cv::Vec3b>(237, 12), jet.back());  // the highest
    EXPECT_EQ(shown.at<cv::Vec3b>(237, 20), cv::Vec3b(77, 77, 77));  // the empty cell
    EXPECT_EQ(shown.at<cv::Vec3b>(100, 200), cv::Vec3b(77, 77, 77));  // the picture away from the map

    // On a scale given, heights take its colours: the middle of -0.5..0.5
    // m is 0, and 0.3 m lies above the middle's colour, short of the top.
    const cv::Mat scaled = Stereo::demView(map, image, -0.5, 0.5);
    EXPECT_EQ(scaled.at<cv::Vec3b>(229, 12), colourOf(jet, 0.0, -0.5, 0.5));
    EXPECT_EQ(scaled.at<cv::Vec3b>(237, 12), colourOf(jet, 0.3, -0.5, 0.5));
    // 0.3 lies at (0.3 + 0.5) / 1.0 = 0.8 of the given scale, so the highest cell no longer gets
    // the top colour.
    EXPECT_NE(scaled.at<cv::Vec3b>(237, 12), jet.back());
}

TEST(DemView, MapWithoutCellsIsThePlainPicture) {
    const cv::Mat image(260, 400, CV_8UC1, cv::Scalar(77));
    double low = 0, high = 0;
    EXPECT_FALSE(Stereo::demHeightRange(cv::Mat(), &low, &high));
    const cv::Mat shown = Stereo::demView(cv::Mat(), image);
    // Equal sizes mean that no strip is added when there are no heights to explain.
    EXPECT_EQ(shown.size(), image.size());
}

TEST(DisparityView, MatchedPixelsStretchedAboveTheirScaleAndUnmatchedBlack) {
    // Matchers from 5 and from -35 px; an unmatched pixel is not a number.
    for (const int minDisparity : {5, -35}) {
        SCOPED_TRACE(minDisparity);
        // The background is the smallest match and the stretch runs over 40 px above it: 10 / 40 *
        // 255 = 63.75, shown as 64. From -35 the matches include negative values, so the sign
        // cannot mark unmatched pixels; NaN does.
        cv::Mat disparity(20, 400, CV_32F, cv::Scalar(minDisparity + 10.0f));
        disparity.at<float>(0, 0) = std::numeric_limits<float>::quiet_NaN();
        disparity.at<float>(0, 1) = minDisparity + 50.0f;
        disparity.at<float>(0, 2) = minDisparity + 20.0f;
        const cv::Mat shown = Stereo::disparityView(disparity);
        ASSERT_EQ(shown.rows, 20 + kColourBarHeight);
        EXPECT_EQ(shown.at<cv::Vec3b>(0, 0), cv::Vec3b(0, 0, 0));
        EXPECT_EQ(shown.at<cv::Vec3b>(0, 1), cv::Vec3b(255, 255, 255));
        EXPECT_EQ(shown.at<cv::Vec3b>(0, 2), cv::Vec3b(64, 64, 64));  // 10 of the 40 px from the smallest
        EXPECT_EQ(shown.at<cv::Vec3b>(5, 5), cv::Vec3b(0, 0, 0));     // the smallest matched
        EXPECT_EQ(shown.at<cv::Vec3b>(barRow(20), 16), cv::Vec3b(0, 0, 0));
    }
    EXPECT_TRUE(Stereo::disparityView(cv::Mat()).empty());
}

TEST(CurvatureView, PaintedRangeFromTheThresholdOn) {
    const cv::Mat picture(30, 600, CV_8UC3, cv::Scalar(5, 5, 5));
    // The colour is passed as red, green, blue, while the pixels are read in B, G, R order, so red
    // appears as (0, 0, 255).
    const cv::Mat shown = Stereo::curvatureView(picture, 0.5f, 255, 0, 0);
    ASSERT_EQ(shown.rows, 30 + kColourBarHeight);
    const int y = barRow(30);
    EXPECT_NE(shown.at<cv::Vec3b>(y, 16), cv::Vec3b(0, 0, 255));
    int firstRed = -1;
    for (int x = 16; x < shown.cols && firstRed < 0; ++x)
        if (shown.at<cv::Vec3b>(y, x) == cv::Vec3b(0, 0, 255)) firstRed = x;
    ASSERT_GT(firstRed, 0);
    // The bar spans 0 to 1; red starts halfway along it.
    int last = firstRed;
    while (shown.at<cv::Vec3b>(y, last + 1) == cv::Vec3b(0, 0, 255)) ++last;
    // With the threshold at 0.5 of the range the parts before and after the change are equally
    // long, give or take two pixels for rounding.
    EXPECT_NEAR(firstRed - 16, last - firstRed, 2);
}

TEST(StoredFrame, NamesOfTheFilesABatchRunStores) {
    const BatchRun::StoredFrame files = BatchRun::storedFrame("/data/road/2024_05_17_drive_0001", 7);
    const std::string dir = "/data/road/2024_05_17_drive_0001/pcdStereo/";
    // The frame number is padded with zeros to ten digits, and the folder pcdStereo is put below
    // the given directory. The three derived clouds add their suffixes to the same stem.
    EXPECT_EQ(files.cloud, dir + "0000000007.pcd");
    EXPECT_EQ(files.crop, dir + "0000000007_01.pcd");
    EXPECT_EQ(files.normals, dir + "0000000007_01_normals_r10.pcd");
    EXPECT_EQ(files.curvatures, dir + "0000000007_01_curvatures_r10.pcd");
}

}  // namespace
