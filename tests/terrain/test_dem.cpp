// Elevation map over an image cell grid: the searches, the fixed-bin
// histogram, the cell statistic and the map builders.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/highgui.hpp>

#include "cloud/PclPointCloud.h"
#include "stereo/Stereo.h"
#include "stereo/camera.h"
#include "sample_dataset.h"
#include "temp_dir.h"
#include "verbose_suite.h"

namespace {

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;
using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

// Sets the coordinates alone. The colour stays as the constructor leaves it, which matters where a
// test below finds added points by their pure red.
pcl::PointXYZRGB point(float x, float y, float z)
{
    pcl::PointXYZRGB p;
    p.x = x;
    p.y = y;
    p.z = z;
    return p;
}

// Coefficients of ax + by + cz + d = 0. Tests pass normals of length 2 or 3 on purpose, so the
// code under test has to divide by the length itself. Default-constructed coefficients hold no
// values and stand for a plane that was not found.
pcl::ModelCoefficients plane(float a, float b, float c, float d)
{
    pcl::ModelCoefficients coeff;
    coeff.values = {a, b, c, d};
    return coeff;
}

// The empty braces set the remaining fields to zero, so no test depends on uninitialised memory.
Stereo::t_Point tPoint(double x, double y, double z)
{
    Stereo::t_Point p{};
    p.x = x;
    p.y = y;
    p.z = z;
    return p;
}

TEST(DemSearch, BinarySearchFindsTheNearestOfADecreasingLine)
{
    struct Case {
        std::vector<float> line;
        float value;
        int expected;
    };
    const std::vector<Case> cases = {
        {{5}, 7.0f, 0},
        {{5}, -7.0f, 0},
        {{5, 3, 1}, 3.2f, 1},
        {{5, 3, 1}, -7.0f, 2},
        {{5, 3, 1}, 99.0f, 0},
        {{5, 3, 1}, 4.0f, 0},  // halfway: the lower index
        {{5, 3, 1}, 2.0f, 1},  // halfway: the lower index
        {{5, 3, 1}, 1.9f, 2},
        {{9, 7, 5, 3, 1, -1, -3}, 3.0f, 3},
        {{9, 7, 5, 3, 1, -1, -3}, -2.5f, 6},
        {{9, 7, 5, 3, 1, -1, -3}, 7.9f, 1},
    };
    for (const Case& c : cases) {
        const int n = static_cast<int>(c.line.size());
        // The same line is laid out as a row and as the second column of a matrix. The first
        // column is filled with 1000, so a search that reads the wrong column gives a wrong index.
        cv::Mat row(1, n, CV_32F), column(n, 2, CV_32F, cv::Scalar(1000));
        for (int i = 0; i < n; ++i) {
            row.at<float>(0, i) = c.line[i];
            column.at<float>(i, 1) = c.line[i];
        }
        // The two last arguments select a row and a column, and -1 marks the direction that is
        // searched: row 0 across its columns here, column 1 down its rows in the next call.
        EXPECT_EQ(binarySearch(row, c.value, 0, -1), c.expected) << "row, value " << c.value;
        EXPECT_EQ(binarySearch(column, c.value, -1, 1), c.expected) << "column, value " << c.value;
    }
}

TEST(DemSearch, BinSearchAndNearestCell)
{
    double beans[3] = {-0.5, -0.4, -0.3};
    struct BinCase {
        double data;
        int expected;
    };
    // A value belongs to a bin when it lies within half a width of 0.05 of the centre, edges
    // included. -0.45 touches the bins at -0.5 and -0.4 and goes to the first; -0.2499 is just
    // past the last edge at -0.25 and gives -1.
    for (const BinCase& c : std::vector<BinCase>{{-0.55, 0}, {-0.45, 0}, {-0.44, 1}, {-0.25, 2}, {-0.2499, -1}, {-0.56, -1}})
        EXPECT_EQ(getBeanIndex(beans, 3, c.data, 0.05), c.expected) << c.data;
    EXPECT_EQ(getBeanIndex(beans, 0, -0.5, 0.05), -1);

    Stereo stereo;
    std::vector<Stereo::t_Cell> cells(3);
    cells[0].center = tPoint(0, 0, 0);
    cells[1].center = tPoint(2, 0, 0);
    cells[2].center = tPoint(2, 2, 0);
    // The point is about 0.22 from the second centre and much further from the others. The next
    // call lies exactly 1 from the first two, where the earlier index wins, and an empty list
    // gives -1.
    EXPECT_EQ(stereo.getNearestCell(cells, 1.9f, 0.2f, 0.0f), 1);
    EXPECT_EQ(stereo.getNearestCell(cells, 1.0f, 0.0f, 0.0f), 0);  // tie: the first
    EXPECT_EQ(stereo.getNearestCell(cells, 2.0f, 5.0f, 1.0f), 2);
    EXPECT_EQ(stereo.getNearestCell({}, 1.0f, 1.0f, 1.0f), -1);
}

TEST(DemHistogram, FixedBinsCentredOnTheStart)
{
    Stereo stereo;
    const pcl::ModelCoefficients ground = plane(0, 0, 2, 0);  // distance = z
    struct Case {
        const char* what;
        std::vector<double> heights;
        double min, max;
        int count;
    };
    // The bins are 0.1 wide with centres from -0.5 to 0.4. In the second case 0.01, 0.02 and -0.03
    // share the bin centred on 0, so its edges -0.05 and 0.05 come back with a count of 3. In the
    // tie the bin at -0.2 holds two points after the third height, before the one at 0.2 does.
    const std::vector<Case> cases = {
        {"the first bin is centred on -0.5", {-0.46}, -0.55, -0.45, 1},
        {"the fullest bin", {0.01, 0.02, -0.03, 0.31, 0.29}, -0.05, 0.05, 3},
        {"the first bin to reach a tie keeps it", {0.2, -0.2, -0.2, 0.2}, -0.25, -0.15, 2},
        {"the last bin is centred on 0.4", {0.44}, 0.35, 0.45, 1},
        {"no distance in any bin", {0.46, -0.56, 3.0}, 0.0, 0.0, 0},
        {"no points", {}, 0.0, 0.0, 0},
    };
    for (const Case& c : cases) {
        std::vector<Stereo::t_Point> pts;
        for (double h : c.heights) pts.push_back(tPoint(1.0, 2.0, h));
        // The outputs start at -1, so the zeros expected for unmatched or absent points must have
        // been written by the call.
        double lo = -1, hi = -1;
        int count = -1;
        EXPECT_EQ(stereo.calcHistMaxValue(pts, ground, &lo, &hi, &count, 0.1, -0.5), 0) << c.what;
        EXPECT_NEAR(lo, c.min, 1e-9) << c.what;
        EXPECT_NEAR(hi, c.max, 1e-9) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
    }

    // A distance on the border of two bins counts for the lower one.
    double lo = 1, hi = 1;
    int count = 1;
    // With width 0.25 the edges are exact in binary, which allows exact comparison: the first bin
    // runs from -0.625 to -0.375, and the distance -0.375 is also the lower edge of the next.
    EXPECT_EQ(stereo.calcHistMaxValue({tPoint(0, 0, -0.375)}, ground, &lo, &hi, &count, 0.25, -0.5), 0);
    EXPECT_EQ(lo, -0.625);
    EXPECT_EQ(hi, -0.375);
    EXPECT_EQ(count, 1);

    CaptureStdout();
    // A bin width of zero and a plane without coefficients are refused with -1 and one printed
    // line each. The count, still 1 from the call above, has to be reset to 0.
    EXPECT_EQ(stereo.calcHistMaxValue({tPoint(0, 0, 0)}, ground, &lo, &hi, &count, 0.0, -0.5), -1);
    EXPECT_EQ(stereo.calcHistMaxValue({tPoint(0, 0, 0)}, pcl::ModelCoefficients(), &lo, &hi, &count, 0.1, -0.5), -1);
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2) << out;
    EXPECT_EQ(count, 0);
}

TEST(DemCellStatistic, MeanOfTheSignedDistancesWithTheFullestBin)
{
    PclPointCloud store;
    Cloud::Ptr cloud(new Cloud);
    // The index lists below refer to positions in this cloud: 0 to 3 are the uneven heights, 4 to
    // 6 the flat top.
    for (float z : {0.10f, 0.12f, 0.125f, 0.30f, 0.2f, 0.2f, 0.2f}) cloud->push_back(point(1, 1, z));
    store.setCloud(cloud, 1);
    struct Case {
        const char* what;
        std::vector<int> indices;
        pcl::ModelCoefficients coeff;
        float value;
        int n, count;
    };
    // The value is the mean over all indexed points, (0.10 + 0.12 + 0.125 + 0.30) / 4 = 0.16125,
    // while n is the size of the fullest 0.1 bin. Turning the normal round flips the sign and also
    // shifts the points among the bins, so n drops from 3 to 2. A spread below one bin gives n = 0
    // with the mean kept.
    const std::vector<Case> cases = {
        {"mean, not the mode", {0, 1, 2, 3}, plane(0, 0, 1, 0), 0.16125f, 3, 4},
        {"sign as the plane gives it", {0, 1, 2, 3}, plane(0, 0, -3, 0), -0.16125f, 2, 4},
        {"one point keeps its height", {3}, plane(0, 0, 1, 0), 0.30f, 1, 1},
        {"a flat top keeps its height", {4, 5, 6}, plane(0, 0, 1, 0), 0.2f, 3, 3},
        {"no points", {}, plane(0, 0, 1, 0), 0.0f, 0, 0},
        {"a range narrower than a bin keeps the mean", {1, 2}, plane(0, 0, 1, 0), 0.1225f, 0, 2},
        {"no plane measures nothing", {0, 1, 2, 3}, pcl::ModelCoefficients(), 0.0f, 0, 0},
    };
    for (const Case& c : cases) {
        float value = -1;
        int n = -1, count = -1;
        // Cells without points or without a plane count as success and return 0, so the caller
        // must look at count to tell height 0 from nothing measured.
        EXPECT_EQ(store.modePolygonAreaEfficient(1, c.indices, c.coeff, 0.1f, &value, &n, &count), 0) << c.what;
        EXPECT_NEAR(value, c.value, 1e-6) << c.what;
        EXPECT_EQ(n, c.n) << c.what;
        EXPECT_EQ(count, c.count) << c.what;
    }
    float value = 0;
    int n = 0;
    // The cloud has seven points, so index 7 is the first one past the end. It must throw and not
    // read beyond the cloud.
    EXPECT_THROW(store.modePolygonAreaEfficient(1, {7}, plane(0, 0, 1, 0), 0.1f, &value, &n),
                 std::out_of_range);
}

TEST(DemCellStatistic, PolygonSelectsThePointsInsideIt)
{
    PclPointCloud store;
    Cloud::Ptr cloud(new Cloud), square(new Cloud);
    for (float z : {0.1f, 0.2f, 0.3f}) cloud->push_back(point(1.5f, 0.5f, z));
    // If this point were taken in, the mean would be (0.1 + 0.2 + 0.3 + 3.0) / 4 = 0.9 and not
    // 0.2.
    cloud->push_back(point(5.0f, 5.0f, 3.0f));  // outside the square
    for (auto xy : std::vector<std::pair<float, float>>{{1, 0}, {2, 0}, {2, 1}, {1, 1}})
        square->push_back(point(xy.first, xy.second, 0));
    store.setCloud(cloud, 1);
    // The polygon is stored as a cloud of its own under id 10, and the call names points and
    // polygon by their ids.
    store.setCloud(square, 10);
    float value = 0;
    int n = 0, count = 0;
    CaptureStdout();
    EXPECT_EQ(store.modePolygonArea(1, 10, plane(0, 0, 1, 0), 0.05f, &value, &n, &count), 0);
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("\tsegmented 3 points of 4 in polygon of 4 vertex = "));
    EXPECT_NEAR(value, 0.2f, 1e-6);
    // With bins of 0.05 the three heights fall into different bins, so the fullest one holds a
    // single point although three were counted.
    EXPECT_EQ(n, 1);
    EXPECT_EQ(count, 3);
}

// A rig of the sample recordings with its calibration loaded and the camera
// model of a levelled cloud: pitch 4.7 degrees down, 1.65 m above the ground.
class DemBuilder : public testing::Test {
protected:
    void SetUp() override
    {
        const sample::Rig rig = sample::makeRig(1242, 375, 4.7, 0.0);
        const std::string calib = dir.file("calib_cam_to_cam.txt");
        std::ofstream(calib) << sample::calibrationText(rig);
        CaptureStdout();
        // The capture is ended before the result is asserted. Leaving the function with it active
        // would make the next CaptureStdout fail.
        const int loaded = stereo.initSorvelStereo(calib, dir.str(), dir.str(), dir.str());
        GetCapturedStdout();
        ASSERT_EQ(loaded, 0);
        stereo.initOstrelCam(4.7 * M_PI / 180.0, 0.0, 0.0, 1.65);
        // The camera model must see the image rows of the grid on the ground.
        double xw = 0, zw = 0;
        // Projects a pixel near the top of the grid onto the ground plane. A distance between 5
        // and 60 m shows that pitch and camera height went in with the right sign and unit before
        // any test relies on them.
        Img2WorldY(&stereo.getCamOstrel(), 600, 230, 0.0, &xw, &zw);
        ASSERT_GT(zw, 5.0);
        ASSERT_LT(zw, 60.0);
    }

    // Ground points every 5 cm from 4 to 40 m ahead, 8 m to each side, with
    // the given height above the ground in the given region.
    static Cloud::Ptr ground(double slabHeight, double slabX0, double slabX1, double slabY0,
                             double slabY1, double tiltX = 0.0, double tiltY = 0.0, std::uint64_t seed = 1)
    {
        // Stereo noise of a few millimetres.
        cv::RNG noise(7);
        // The grid gives about 720 x 320 = 230,000 points.
        Cloud::Ptr cloud(new Cloud);
        for (double x = 4.0; x < 40.0; x += 0.05)
            for (double y = -8.0; y < 8.0; y += 0.05) {
                double z = tiltX * x + tiltY * y + noise.uniform(-0.005, 0.005);
                // The bounds are strict, so equal bounds contain no point: ground(0, 0, 0, 0, 0)
                // is plain ground without a slab.
                if (x > slabX0 && x < slabX1 && y > slabY0 && y < slabY1) z += slabHeight;
                cloud->push_back(point(static_cast<float>(x), static_cast<float>(y), static_cast<float>(z)));
            }
        // The order of the points decides which the plane search samples, and
        // so which way the normal it returns points.
        cv::RNG order(seed);
        // Fisher-Yates shuffle. The upper bound of uniform is exclusive, hence the + 1 that lets a
        // point stay where it is.
        for (std::size_t i = cloud->size() - 1; i > 0; --i)
            std::swap((*cloud)[i], (*cloud)[order.uniform(0, static_cast<int>(i) + 1)]);
        return cloud;
    }

    cv::Mat build(Cloud::Ptr cloud, int width, int height, int cellWidth, int cellHeight,
                  std::string* out = nullptr)
    {
        cv::Mat dem, scratch;
        CaptureStdout();
        // The builder changes the cloud it is given, so a test that needs its points again has to
        // pass a copy.
        const int result = stereo.computeDEM_maxHistEfficientBinary(
            cv::Mat::zeros(height, width, CV_8UC1), cv::Mat(), cloud, cellWidth, cellHeight, 0.01,
            0.0, &scratch, &dem);
        const std::string text = GetCapturedStdout();
        if (out) *out = text;
        // An assertion that returns cannot be used in a function with a return value, so a failure
        // is recorded and the map still handed back. Tests check its size before they index into
        // it.
        EXPECT_EQ(result, 0) << text;
        return dem;
    }

    TempDir dir;
    Stereo stereo;
};

TEST_F(DemBuilder, GridSizeAndCellCentres)
{
    struct Case {
        int width, height, cellWidth, cellHeight, rows, cols;
    };
    // The grid covers the image from row 225 down, with one more row and column than the whole
    // cells that fit: 1242 / 8 gives 155 + 1 and (375 - 225) / 8 gives 18 + 1. An exact fit gets
    // the extra one as well, so 1242 x 150 cells give 2 x 2.
    const std::vector<Case> cases = {
        {1242, 375, 8, 8, 19, 156},
        {1242, 375, 2000, 2000, 1, 1},
        {1242, 375, 1242, 150, 2, 2},
        {1242, 300, 40, 10, 8, 32},
    };
    for (const Case& c : cases) {
        std::string out;
        const cv::Mat dem = build(ground(0, 0, 0, 0, 0), c.width, c.height, c.cellWidth, c.cellHeight, &out);
        ASSERT_EQ(dem.type(), CV_32FC(6));
        ASSERT_EQ(dem.rows, c.rows);
        ASSERT_EQ(dem.cols, c.cols);
        EXPECT_THAT(out, HasSubstr("dem(R" + std::to_string(c.rows) + " C" + std::to_string(c.cols) + ")\n"));
        // The last cell's centre pixel may lie past the image border: it is used all the same.
        const int u = (c.cols - 1) * c.cellWidth + c.cellWidth / 2;
        // For 8 x 8 cells this is pixel (1244, 373), two columns past the width of 1242.
        const int v = (c.rows - 1) * c.cellHeight + 225 + c.cellHeight / 2;
        double xw = 0, zw = 0;
        Img2WorldY(&stereo.getCamOstrel(), u, v, 0.0, &xw, &zw);
        const cv::Vec6f last = dem.at<cv::Vec6f>(c.rows - 1, c.cols - 1);
        // Channel 2 is the distance ahead and channel 3 the distance to the left, hence the sign
        // change from the camera's x, which points right.
        EXPECT_FLOAT_EQ(last[2], static_cast<float>(zw));
        EXPECT_FLOAT_EQ(last[3], -static_cast<float>(xw));
        // Channel 5 counts each cell's points: together, the whole band.
        const std::size_t bandPoints = std::stoul(out.substr(out.find("PointCount = ") + 13));
        double counted = 0;
        for (int r = 0; r < dem.rows; ++r)
            for (int k = 0; k < dem.cols; ++k) {
                const cv::Vec6f e = dem.at<cv::Vec6f>(r, k);
                // The count is stored as a float but must be whole.
                EXPECT_EQ(e[5], std::floor(e[5]));
                if (e[5] == 0.0f) {
                    EXPECT_EQ(e[4], 0.0f) << "an empty cell has no height";
                }
                counted += e[5];
            }
        // Equal totals mean that no point of the band was dropped or counted in two cells.
        EXPECT_EQ(counted, static_cast<double>(bandPoints));
    }
}

// Whatever the pitch and roll of the camera model, a point on a cell's centre
// goes to that cell: with roll, a grid row is not at one distance ahead.
TEST_F(DemBuilder, PointOnACellCentreLandsInThatCellForAnyPose)
{
    struct Pose {
        double pitchDeg, rollDeg;
    };
    const std::vector<Pose> poses = {{4.7, 0.0}, {4.7, 0.2}, {4.7, 0.5}, {4.7, 1.0}, {4.7, -1.0},
                                     {4.7, 3.0}, {4.7, -3.0}, {0.0, 0.0}, {0.0, 3.0}, {0.0, -3.0},
                                     {2.0, 1.5}, {6.0, -0.5}, {8.0, 0.0}, {8.0, 3.0}, {8.0, -3.0}};
    for (const Pose& pose : poses) {
        // Replaces the camera model of SetUp for each pose; the loaded calibration is kept.
        stereo.initOstrelCam(pose.pitchDeg * M_PI / 180.0, pose.rollDeg * M_PI / 180.0, 0.0, 1.65);
        // Cell centres follow from the camera model alone, so an empty cloud is enough to get
        // them. The grid is 16 rows by 125 columns, which makes 2000 cells.
        const cv::Mat dem = build(Cloud::Ptr(new Cloud), 1242, 375, 10, 10);
        ASSERT_EQ(dem.rows * dem.cols, 2000);
        int wrong = 0;
        for (int r = 0; r < dem.rows; ++r)
            for (int c = 0; c < dem.cols; ++c) {
                const cv::Vec6f e = dem.at<cv::Vec6f>(r, c);
                // The index is row times columns plus column, which the failure message takes
                // apart again by division and remainder.
                const int found = stereo.demCellOf(e[2], e[3], 10, 10, dem.cols, dem.rows);
                // The count rises with every mismatch because it is the right side of the &&, but
                // no more than three are reported per pose.
                if (found != r * dem.cols + c && ++wrong <= 3)
                    ADD_FAILURE() << "pitch " << pose.pitchDeg << " roll " << pose.rollDeg << ": cell " << r << ","
                                  << c << " went to " << found / dem.cols << "," << found % dem.cols;
            }
        EXPECT_EQ(wrong, 0) << "pitch " << pose.pitchDeg << " roll " << pose.rollDeg;

        // Through the builder: one point on each centre inside the band (the
        // band's bounds are the outermost centres, excluded) counts once.
        Cloud::Ptr centres(new Cloud);
        float xmax = -1e9f, ymin = 1e9f, ymax = -1e9f;
        for (int r = 0; r < dem.rows; ++r)
            for (int c = 0; c < dem.cols; ++c) {
                const cv::Vec6f e = dem.at<cv::Vec6f>(r, c);
                centres->push_back(point(e[2], e[3], 0.0f));
                xmax = std::max(xmax, e[2]);
                ymin = std::min(ymin, e[3]);
                ymax = std::max(ymax, e[3]);
            }
        const cv::Mat counted = build(centres, 1242, 375, 10, 10);
        int miscounted = 0;
        for (int r = 0; r < dem.rows; ++r)
            for (int c = 0; c < dem.cols; ++c) {
                const cv::Vec6f e = dem.at<cv::Vec6f>(r, c);
                // The bounds are taken from the same floats the map holds, so strict comparison
                // leaves out precisely the outermost centres. Distance ahead has an upper bound
                // here and no lower one.
                const float inBand = e[2] < xmax && e[3] > ymin && e[3] < ymax ? 1.0f : 0.0f;
                miscounted += counted.at<cv::Vec6f>(r, c)[5] != inBand;
            }
        EXPECT_EQ(miscounted, 0) << "pitch " << pose.pitchDeg << " roll " << pose.rollDeg;
    }
}

TEST_F(DemBuilder, StageLinesInOrder)
{
    std::string out;
    build(ground(0, 0, 0, 0, 0), 1242, 375, 8, 8, &out);
    const char* stages[] = {"dem(R19 C156)\n", "Calculate all centers = ", "Cond removal = ", "plane = ",
                            "PointCount = ", "associate each point to a cell = ",
                            "\tHistogram and Mode = ", "\tTOTAL = "};
    // Each search starts where the last label was found, so a label that is printed but out of
    // order fails just as an absent one does.
    std::size_t at = 0;
    for (const char* stage : stages) {
        const std::size_t found = out.find(stage, at);
        ASSERT_NE(found, std::string::npos) << stage << " in\n" << out;
        at = found;
    }
}

// A slab 15 cm high stands on the ground: the cells wholly on it read +0.15
// and those wholly on the ground 0, whichever way the ground is tilted.
TEST_F(DemBuilder, HeightsAboveTheGroundArePositive)
{
    struct Tilt {
        double x, y;
        std::uint64_t order;
    };
    // Each case has its own shuffle seed, so that the fitted plane's normal may point either way;
    // heights taken without regard to that would turn negative. A tilt of 0.01 lifts the ground by
    // 0.4 m at 40 m, far more than the slab, so heights have to be measured from the fitted plane.
    const std::vector<Tilt> cases = {{0, 0, 1}, {0, 0, 2}, {0, 0, 3}, {0.002, 0, 4}, {-0.002, 0, 5},
                                     {0.01, 0, 6}, {0, 0.003, 7}, {0.004, -0.004, 8}};
    for (const Tilt& t : cases) {
        // The messages name a case by its seed, 1 to 8, and not by its slope.
        const double tilt = t.order;
        Cloud::Ptr cloud = ground(0.15, 7.0, 9.0, -3.0, 1.0, t.x, t.y, t.order);
        const cv::Mat dem = build(cloud, 1242, 375, 8, 8);
        ASSERT_EQ(dem.rows, 19);
        int slabCells = 0, groundCells = 0;
        // The outermost rows and columns are left out, since the band ends at their centres and
        // they hold only part of their points.
        for (int r = 1; r + 1 < dem.rows; ++r)
            for (int c = 1; c + 1 < dem.cols; ++c) {
                const cv::Vec6f e = dem.at<cv::Vec6f>(r, c);
                const float x = e[2], y = e[3];
                // Staying 0.3 m inside the slab along x and 0.5 m along y selects cells that do
                // not straddle its edge, where a mean would lie between 0 and 0.15. The ground
                // cells below keep a similar distance.
                if (x > 7.3 && x < 8.7 && y > -2.5 && y < 0.5) {
                    ++slabCells;
                    EXPECT_NEAR(e[4], 0.15, 0.01) << "tilt " << tilt << " cell " << r << "," << c;
                } else if ((x < 6.5 || x > 9.5) && std::fabs(y) < 5.0) {
                    ++groundCells;
                    EXPECT_NEAR(e[4], 0.0, 0.01) << "tilt " << tilt << " cell " << r << "," << c;
                }
            }
        // Minimum counts keep the test from passing because no cell met the conditions above.
        EXPECT_GT(slabCells, 20) << tilt;
        EXPECT_GT(groundCells, 100) << tilt;
    }
}

TEST_F(DemBuilder, EmptyCloudGivesZeroHeightsAndSaysNothingWasMeasured)
{
    std::string out;
    // An empty cloud is not an error: build expects a return of 0, and the grid has its full size.
    // The printed lines are what tells such a map from flat ground.
    const cv::Mat dem = build(Cloud::Ptr(new Cloud), 1242, 375, 8, 8, &out);
    ASSERT_EQ(dem.rows, 19);
    std::vector<cv::Mat> channels;
    cv::split(dem, channels);
    EXPECT_EQ(cv::countNonZero(channels[4]), 0);
    EXPECT_THAT(out, HasSubstr("PointCount = 0\n"));
    EXPECT_THAT(out, HasSubstr("No ground plane found"));
}

TEST_F(DemBuilder, UnusableGridIsRefused)
{
    struct Case {
        int width, height, cellWidth, cellHeight;
    };
    // An image of 225 rows ends where the grid would begin, so no row is left. The others have no
    // image, a zero cell width or a negative cell height.
    for (const Case& c : std::vector<Case>{{1242, 225, 8, 8}, {0, 0, 8, 8}, {1242, 375, 0, 8}, {1242, 375, 8, -1}}) {
        // The map starts filled, so an empty one afterwards shows that a refusal clears the
        // earlier contents and leaves nothing a caller could take for a result.
        cv::Mat dem = cv::Mat::ones(2, 2, CV_32F), scratch;
        Cloud::Ptr cloud = ground(0, 0, 0, 0, 0);
        CaptureStdout();
        EXPECT_EQ(stereo.computeDEM_maxHistEfficientBinary(cv::Mat::zeros(c.height, c.width, CV_8UC1), cv::Mat(),
                                                           cloud, c.cellWidth, c.cellHeight, 0.01, 0.0,
                                                           &scratch, &dem),
                  -1);
        EXPECT_THAT(GetCapturedStdout(), HasSubstr("DEM: no cell grid"));
        EXPECT_TRUE(dem.empty());
    }
}

// The all-centres variant and the polygon variant measure the same slab.
TEST_F(DemBuilder, OtherVariantsAgreeOnAWellInsideCell)
{
    Cloud::Ptr slab = ground(0.15, 10.0, 14.0, -3.0, 1.0);
    // Every builder gets its own copy of the slab because points are appended to the cloud. Cells
    // of 200 x 40 give 4 rows of 7, the 28 that the counts below refer to.
    const cv::Mat reference = build(Cloud::Ptr(new Cloud(*slab)), 1242, 375, 200, 40);
    ASSERT_EQ(reference.rows, 4);

    Cloud::Ptr efficient(new Cloud(*slab));
    cv::Mat dem, scratch;
    CaptureStdout();
    ASSERT_EQ(stereo.computeDEM_maxHistEfficient(cv::Mat::zeros(375, 1242, CV_8UC1), cv::Mat(), efficient, 200,
                                                 40, 0.01, 0.0, &scratch, &dem), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("\thistogram and mode = "));
    EXPECT_THAT(out, testing::Not(HasSubstr("dem(R")));
    ASSERT_EQ(dem.size(), reference.size());
    for (int r = 0; r < dem.rows; ++r)
        for (int c = 0; c < dem.cols; ++c) {
            // Positions come from the camera model and not from the points, so the variants have
            // to agree on them exactly.
            EXPECT_EQ(dem.at<cv::Vec6f>(r, c)[2], reference.at<cv::Vec6f>(r, c)[2]);
            EXPECT_EQ(dem.at<cv::Vec6f>(r, c)[3], reference.at<cv::Vec6f>(r, c)[3]);
        }
    // One red point per cell is appended to the band.
    int red = 0;
    for (const auto& p : *efficient) red += p.r == 255 && p.g == 0 && p.b == 0;
    EXPECT_EQ(red, dem.rows * dem.cols);

    Cloud::Ptr polygonal(new Cloud(*slab));
    CaptureStdout();
    ASSERT_EQ(stereo.computeDEM_maxHist(cv::Mat::zeros(375, 1242, CV_8UC1), cv::Mat(), polygonal, 200, 40, 0.01,
                                        0.0, &scratch, &dem), 0);
    // The progress counter starts at 0, so 27 is the last of the 28 cells.
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("Computing Cell 27 / 28\n"));
    // This variant adds two points per cell and keeps the others, 56 more in total.
    EXPECT_EQ(polygonal->size(), slab->size() + 2u * 28u);
    // The cell whose centre lies on the slab reads its height in every variant.
    bool found = false;
    for (int r = 0; r < dem.rows; ++r)
        for (int c = 0; c < dem.cols; ++c) {
            const cv::Vec6f e = reference.at<cv::Vec6f>(r, c);
            // By now dem holds the map of the polygon variant, so this compares it with the binary
            // one. Staying 1 m inside the slab keeps the centre clear of its edges.
            if (e[2] > 11.0 && e[2] < 13.0 && e[3] > -2.0 && e[3] < 0.0) {
                found = true;
                EXPECT_NEAR(dem.at<cv::Vec6f>(r, c)[4], e[4], 0.03);
            }
        }
    (void)found;
}

// A hole in the cloud leaves its cells empty in every builder: channel 5 tells
// them from the cells on the ground, which read height 0 too.
TEST_F(DemBuilder, EveryBuilderCountsThePointsOfEachCell)
{
    const Cloud::Ptr whole = ground(0, 0, 0, 0, 0);
    Cloud::Ptr holed(new Cloud);
    // Cuts a hole of 4 by 6 m, large enough for whole cells of 40 x 20 pixels to lie inside it.
    for (const auto& p : *whole)
        if (!(p.x > 6.0f && p.x < 10.0f && std::fabs(p.y) < 3.0f)) holed->push_back(p);
    using Builder = int (Stereo::*)(cv::Mat, cv::Mat, Cloud::Ptr, int, int, double, double, cv::Mat*, cv::Mat*);
    struct Case {
        const char* what;
        Builder builder;
    };
    // The three builders share one signature, so a pointer to member runs the same checks on each
    // of them.
    const std::vector<Case> cases = {{"binary", &Stereo::computeDEM_maxHistEfficientBinary},
                                     {"nearest centre", &Stereo::computeDEM_maxHistEfficient},
                                     {"prism", &Stereo::computeDEM_maxHist}};
    for (const Case& k : cases) {
        cv::Mat dem, scratch;
        CaptureStdout();
        ASSERT_EQ((stereo.*k.builder)(cv::Mat::zeros(375, 1242, CV_8UC1), cv::Mat(), Cloud::Ptr(new Cloud(*holed)),
                                      40, 20, 0.01, 0.0, &scratch, &dem), 0);
        GetCapturedStdout();
        int inHole = 0, onGround = 0;
        for (int r = 0; r < dem.rows; ++r)
            for (int c = 0; c < dem.cols; ++c) {
                const cv::Vec6f e = dem.at<cv::Vec6f>(r, c);
                // Centres are taken at least 1 m inside the hole, so that points from outside it
                // do not fall into the cell. The ground cells in the next branch lie more than 1 m
                // beside it.
                if (e[2] > 7.0f && e[2] < 9.0f && std::fabs(e[3]) < 2.0f) {
                    ++inHole;
                    EXPECT_EQ(e[5], 0.0f) << k.what << " cell " << r << "," << c;
                } else if (e[2] > 5.0f && std::fabs(e[3]) > 4.0f && std::fabs(e[3]) < 7.0f) {
                    ++onGround;
                    EXPECT_GT(e[5], 10.0f) << k.what << " cell " << r << "," << c;
                    EXPECT_NEAR(e[4], 0.0f, 0.01) << k.what << " cell " << r << "," << c;
                }
            }
        // Both kinds of cell must have been met, or the expectations in the loop would prove
        // nothing.
        EXPECT_GT(inHole, 2) << k.what;
        EXPECT_GT(onGround, 4) << k.what;
    }
}

TEST_F(DemBuilder, UpdateRecomputesThePositionsFromNewHeights)
{
    cv::Mat dem = build(ground(0, 0, 0, 0, 0), 1242, 375, 8, 8);
    cv::Mat heights(dem.rows, dem.cols, CV_32F, cv::Scalar(1.0));
    cv::Mat before = dem.clone();
    ASSERT_EQ(stereo.updateDEM(heights, &dem), 0);
    // Raising the cell by 1 m moves its image position, channels 0 and 1, and leaves its place on
    // the ground, channels 2 and 3, as it was. Image rows count downwards, so a higher point has a
    // smaller row.
    const cv::Vec6f e = dem.at<cv::Vec6f>(5, 70), b = before.at<cv::Vec6f>(5, 70);
    EXPECT_EQ(e[4], 1.0f);
    EXPECT_EQ(e[2], b[2]);
    EXPECT_EQ(e[3], b[3]);
    EXPECT_LT(e[1], b[1]) << "a point one metre up is seen higher in the image";
    int u = 0, v = 0;
    // The camera's y axis points down and its x axis right, so a height of 1 m goes in as -1.0 and
    // the leftward channel 3 with its sign changed.
    World2Img(&stereo.getCamOstrel(), -e[3], -1.0, e[2], &u, &v);
    EXPECT_EQ(e[0], static_cast<float>(u));
    EXPECT_EQ(e[1], static_cast<float>(v));

    CaptureStdout();
    // Heights of another size than the map cannot be matched to its cells and are refused with -1
    // and a printed line.
    EXPECT_EQ(stereo.updateDEM(cv::Mat::zeros(2, 2, CV_32F), &dem), -1);
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("updateDEM"));
}

}  // namespace
