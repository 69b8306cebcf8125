/*
 * Drives a store of numbered cloud slots through its calls and checks points, index lists, printed
 * text and files. A typical test fills an input slot with setCloud, runs one operation into an
 * output slot, then reads the result back through getPoint, getCloud or a file. Output slots,
 * lists and target clouds are often filled with stale values first, so that an operation that
 * appends, or leaves its output alone, is noticed. Captured stdout has to be fetched before the
 * next capture starts, since Google Test allows one at a time. Tests that touch the disk run in
 * fixtures based on TempDir, each with its own directory.
 */
#include "cloud/PclPointCloud.h"
#include "terrain/operations.h"
#include "verbose_suite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <pcl/common/transforms.h>
#include <pcl/io/pcd_io.h>

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

// The default colour 10, 20, 30 is part of some expectations: the test for too few normals reads a
// blue of 30 as "not painted".
pcl::PointXYZRGB makePoint(float x, float y, float z, std::uint8_t r = 10, std::uint8_t g = 20,
                           std::uint8_t b = 30)
{
    pcl::PointXYZRGB p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.r = r;
    p.g = g;
    p.b = b;
    return p;
}

// push_back leaves the cloud as a single row, width = size and height = 1. Tests that need an
// organised cloud set width and height afterwards, and their product has to match the size.
Cloud::Ptr cloudOf(const std::vector<pcl::PointXYZRGB>& points)
{
    Cloud::Ptr cloud(new Cloud);
    for (const auto& p : points)
        cloud->push_back(p);
    return cloud;
}

// Coefficients of a*x + b*y + c*z + d = 0, stored as given: the normal (a, b, c) is not scaled to
// length 1, which the distance tests make use of.
pcl::ModelCoefficients plane(float a, float b, float c, float d)
{
    pcl::ModelCoefficients coeff;
    coeff.values = {a, b, c, d};
    return coeff;
}

pcl::PointIndices indicesOf(std::vector<int> list)
{
    pcl::PointIndices indices;
    indices.indices = std::move(list);
    return indices;
}

// The x coordinates serve as the identity of the points: tests give each point its own x and
// compare the list to see which points a slot holds and in what order. An empty slot gives an
// empty list. The exact comparison of floats works because the operations checked this way pass
// coordinates through unchanged.
std::vector<float> xsOf(PclPointCloud& store, int id)
{
    std::vector<float> xs;
    for (int i = 0; i < store.getPointCount(id); ++i)
        xs.push_back(store.getPoint(id, i).x);
    return xs;
}

// Coordinates may differ by a few units in the last place, colours not at all. NaN equals nothing
// here, so points without a position need a byte comparison instead.
void expectSamePoint(const pcl::PointXYZRGB& a, const pcl::PointXYZRGB& b)
{
    EXPECT_FLOAT_EQ(a.x, b.x);
    EXPECT_FLOAT_EQ(a.y, b.y);
    EXPECT_FLOAT_EQ(a.z, b.z);
    EXPECT_EQ(a.r, b.r);
    EXPECT_EQ(a.g, b.g);
    EXPECT_EQ(a.b, b.b);
}

// A temporary directory of its own for each test.
class TempDir : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp replaces the six X in place, so it needs a writable string that ends with them;
        // only after the call does the string name a directory that exists.
        std::string pattern = (fs::temp_directory_path() / "sorvel_pcl_XXXXXX").string();
        ASSERT_NE(mkdtemp(&pattern[0]), nullptr);
        dir = pattern;
    }
    // Takes the directory with everything the test wrote, so a test does not have to clean up
    // after itself, even when it stops at a failed assertion.
    void TearDown() override { fs::remove_all(dir); }
    std::string path(const std::string& name) const { return (dir / name).string(); }

    fs::path dir;
};

}  // namespace

// ---------------------------------------------------------------------------
// Slots

TEST(Slots, NewStoreHasTwentyEmptySlots)
{
    PclPointCloud store;
    // The number of slots is also the first slot number that is out of range;
    // PointAccessIsBoundsChecked relies on that.
    EXPECT_EQ(PclPointCloud::NUM_CLOUDS, 20);
    for (int id = 0; id < PclPointCloud::NUM_CLOUDS; ++id)
        EXPECT_EQ(store.getPointCount(id), 0) << "slot " << id;
}

TEST(Slots, CloudIdNamesTheFirstTwelveSlots)
{
    EXPECT_EQ(PclPointCloud::original, 0);
    EXPECT_EQ(PclPointCloud::cond_removal, 1);
    EXPECT_EQ(PclPointCloud::triangulation, 4);
    EXPECT_EQ(PclPointCloud::mls, 6);
    EXPECT_EQ(PclPointCloud::voxel_grid, 7);
    EXPECT_EQ(PclPointCloud::ror, 10);
    // tmp is the slot that the index-list form of conditionalRemoval writes its kept points to, so
    // its number decides which slot that call overwrites.
    EXPECT_EQ(PclPointCloud::tmp, 11);
}

TEST(Slots, SetCloudCopiesDeeplyAndGetCloudReturnsTheCopy)
{
    PclPointCloud store;
    Cloud::Ptr source = cloudOf({makePoint(1, 2, 3, 4, 5, 6), makePoint(7, 8, 9, 10, 11, 12),
                                 makePoint(-1, -2, -3), makePoint(0.5f, 0.25f, 0)});
    // Four points laid out as 2 x 2 and marked as not dense: shape and density have to survive the
    // copy along with the points.
    source->width = 2;
    source->height = 2;
    source->is_dense = false;
    const Cloud before = *source;

    ASSERT_EQ(store.setCloud(source, 3), 0);
    // One coordinate, one colour and the size are changed after the call. A store that kept the
    // pointer, or shared the point data, would show 99, 200 or a fifth point below.
    source->points[0].x = 99;
    source->points[1].r = 200;
    source->push_back(makePoint(5, 5, 5));

    Cloud::Ptr out(new Cloud);
    // A point already in the target shows that getCloud replaces the content: with appending, the
    // size would be 5 instead of 4.
    out->push_back(makePoint(42, 42, 42));
    ASSERT_EQ(store.getCloud(out, 3), 0);
    ASSERT_EQ(out->size(), before.size());
    EXPECT_EQ(out->width, 2u);
    EXPECT_EQ(out->height, 2u);
    EXPECT_FALSE(out->is_dense);
    for (std::size_t i = 0; i < before.size(); ++i)
        expectSamePoint((*out)[i], before[i]);

    // The copy handed out is not the slot either.
    out->points[2].x = 77;
    EXPECT_FLOAT_EQ(store.getPoint(3, 2).x, -1);
}

TEST(Slots, PointAccessIsBoundsChecked)
{
    PclPointCloud store;
    store.setCloud(cloudOf({makePoint(1, 2, 3), makePoint(4, 5, 6)}), 2);
    // The count is 2, so position 2 is the first one past the end; -1 covers the other side.
    const int count = store.getPointCount(2);

    EXPECT_THROW(store.getPoint(2, count), std::out_of_range);
    EXPECT_THROW(store.getPoint(2, -1), std::out_of_range);
    EXPECT_THROW(store.getPoint(5, 0), std::out_of_range);  // empty slot
    EXPECT_THROW(store.setPointColor(2, count, 1, 2, 3), std::out_of_range);
    EXPECT_THROW(store.setPointColor(2, -1, 1, 2, 3), std::out_of_range);
    // Slot numbers outside the store raise instead of reaching past it.
    EXPECT_THROW(store.getPointCount(PclPointCloud::NUM_CLOUDS), std::out_of_range);
    // The slot number is checked as well as the position: slot -1 raises, as slot 20 does.
    EXPECT_THROW(store.getPoint(-1, 0), std::out_of_range);

    // The refused calls before this have left the points and colours of the slot as they were.
    expectSamePoint(store.getPoint(2, 1), makePoint(4, 5, 6));
}

TEST(Slots, SetPointColorKeepsTheLowEightBits)
{
    struct Case {
        int r, g, b;
        std::uint8_t er, eg, eb;
    };
    // Only value modulo 256 is kept, with no clamping: 300 = 256 + 44 gives 44, 256 gives 0, 511 =
    // 256 + 255 gives 255, and -1 has all bits set and gives 255.
    const Case cases[] = {
        {300, 0, 255, 44, 0, 255},
        {-1, 256, 511, 255, 0, 255},
        {12, 34, 56, 12, 34, 56},
    };
    PclPointCloud store;
    store.setCloud(cloudOf({makePoint(1, 2, 3), makePoint(4, 5, 6)}), 7);
    // Point 1 is painted again in each round while its coordinates must stay; point 0 is never
    // painted and is checked once after the loop.
    for (const Case& c : cases) {
        store.setPointColor(7, 1, c.r, c.g, c.b);
        const pcl::PointXYZRGB p = store.getPoint(7, 1);
        EXPECT_EQ(p.r, c.er) << c.r;
        EXPECT_EQ(p.g, c.eg) << c.g;
        EXPECT_EQ(p.b, c.eb) << c.b;
        EXPECT_FLOAT_EQ(p.x, 4);
        EXPECT_FLOAT_EQ(p.y, 5);
        EXPECT_FLOAT_EQ(p.z, 6);
    }
    expectSamePoint(store.getPoint(7, 0), makePoint(1, 2, 3));
}

TEST(Slots, CurvaturesBeforeAnyRunGiveAnEmptyCloud)
{
    PclPointCloud store;
    pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr out(new pcl::PointCloud<pcl::PrincipalCurvatures>);
    // The target starts with one element, so the test also shows that the refused call empties it
    // instead of leaving old curvatures behind.
    out->push_back(pcl::PrincipalCurvatures());
    EXPECT_EQ(store.getCurvaturesCloud(out), -1);
    EXPECT_TRUE(out->empty());
}

TEST(Slots, InputDirectoryIsKept)
{
    PclPointCloud store;
    EXPECT_EQ(store.getInputDir(), "");
    // The path comes back exactly as given: no separator is added at the end.
    store.setInputDir("/data/set");
    EXPECT_EQ(store.getInputDir(), "/data/set");
}

// ---------------------------------------------------------------------------
// Box crop

// This suite never installs the display library, as the batch and the
// labelling command do not: asked to show something, the library says in one
// line that it does not, and shows nothing, whatever display there is.
TEST(WithoutDisplayLibrary, WindowsAndViewerAreRefusedInOneLine)
{
    const char* before = std::getenv("DISPLAY");
    // The text is copied because getenv returns a pointer into the environment, which the setenv
    // below may overwrite.
    const std::string saved = before != nullptr ? before : "";
    // A display name is set in any case, so the refusal cannot come from DISPLAY merely being
    // absent.
    setenv("DISPLAY", ":99", 1);

    testing::internal::CaptureStdout();
    showImageWindow("Disparity", cv::Mat(4, 4, CV_8U, cv::Scalar(9)));
    PclPointCloud store;
    const int started = store.startPclVisualizerThread("sorvel_no_viewer");
    const int stopped = store.stopPclVisualizerThread("sorvel_no_viewer");
    const std::string out = testing::internal::GetCapturedStdout();
    // An absent variable and an empty one are different states, so a variable that was not set
    // before is removed again instead of being set to an empty string.
    if (before != nullptr)
        setenv("DISPLAY", saved.c_str(), 1);
    else
        unsetenv("DISPLAY");

    EXPECT_EQ(started, -1);
    EXPECT_EQ(stopped, -1);  // no thread ever ran
    // Three calls, two lines: stopping a viewer that never started returns -1 but prints nothing.
    EXPECT_EQ(out,
              "Window \"Disparity\" not shown: this program shows no windows\n"
              "3D viewer not started: this program shows no windows\n");
    // Adding a plane without a viewer still returns 0, even for a plane without coefficients, so
    // the return value does not tell whether anything is shown.
    EXPECT_EQ(store.addPlaneToView(pcl::ModelCoefficients(), "p"), 0);
}

TEST(BoxCrop, BoundsAreStrictOnEveryAxis)
{
    struct Case {
        const char* name;
        std::vector<pcl::PointXYZRGB> points;
        // In the order of the arguments: lower and upper bound of x, then of y, then of z.
        double box[6];
        std::vector<float> keptX;
    };
    // Opens the two axes a case is not about, so that one axis alone decides which points stay.
    const double wide = 100;
    // Points exactly on a bound are dropped: with x between 0 and 2, the points at 0 and 2 go and
    // only 1 stays. On z, 5 goes and 4.99 stays. The fourth case lists x as 3, 1, 2 to show that
    // the result is not sorted.
    const Case cases[] = {
        {"x", {makePoint(0, 0, 0), makePoint(1, 0, 0), makePoint(2, 0, 0)},
         {0, 2, -wide, wide, -wide, wide}, {1}},
        {"y", {makePoint(1, -4, 0), makePoint(2, 0, 0), makePoint(3, 4, 0)},
         {-wide, wide, -4, 4, -wide, wide}, {2}},
        {"z", {makePoint(1, 0, -5), makePoint(2, 0, 5), makePoint(3, 0, 4.99f)},
         {-wide, wide, -wide, wide, -5, 5}, {3}},
        {"all inside keeps order", {makePoint(3, 0, 0), makePoint(1, 0, 0), makePoint(2, 0, 0)},
         {0, 10, -1, 1, -1, 1}, {3, 1, 2}},
        {"none inside", {makePoint(20, 0, 0), makePoint(-1, 0, 0)}, {0, 10, -1, 1, -1, 1}, {}},
    };
    for (const Case& c : cases) {
        PclPointCloud store;
        store.setCloud(cloudOf(c.points), 0);
        CaptureStdout();
        // An empty index list means the whole slot, not "no points". The last argument is a slot
        // number here; a pointer in its place selects the form that reports the removed positions.
        store.conditionalRemoval(c.box[0], c.box[1], c.box[2], c.box[3], c.box[4], c.box[5], 0,
                                 pcl::PointIndices(), 1);
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(xsOf(store, 1), c.keptX) << c.name;
        std::ostringstream expected;
        expected << "\nConditional Removal\ninput = " << c.points.size() << " pts\noutput = "
                 << c.keptX.size() << " pts\n";
        EXPECT_EQ(out, expected.str()) << c.name;
        // Cropping into another slot leaves the input slot at its full size.
        EXPECT_EQ(store.getPointCount(0), static_cast<int>(c.points.size())) << c.name;
    }
}

TEST(BoxCrop, DropsNonFinitePointsAndReplacesTheOutputSlot)
{
    // Every comparison with NaN is false and infinity is below no upper bound, so neither passes a
    // strict box test; one bad coordinate is enough to lose the point.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    PclPointCloud store;
    store.setCloud(cloudOf({makePoint(nan, 0, 0), makePoint(1, 0, 0, 7, 8, 9), makePoint(2, inf, 0),
                            makePoint(3, 0, nan)}),
                   0);
    // The output slot starts with more points than the crop yields, so leftovers of the old
    // content would show in the count.
    store.setCloud(cloudOf({makePoint(50, 50, 50), makePoint(51, 51, 51), makePoint(52, 52, 52)}),
                   5);
    CaptureStdout();
    store.conditionalRemoval(0, 10, -5, 5, -5, 5, 0, pcl::PointIndices(), 5);
    GetCapturedStdout();
    ASSERT_EQ(store.getPointCount(5), 1);
    expectSamePoint(store.getPoint(5, 0), makePoint(1, 0, 0, 7, 8, 9));
    Cloud::Ptr out(new Cloud);
    store.getCloud(out, 5);
    // The result is a single row whose width is the number of kept points.
    EXPECT_EQ(out->width, 1u);
    EXPECT_EQ(out->height, 1u);
}

// The kept points of a large cloud come in the order of the cloud, whichever
// part of it they were found in, and the crop is the index form's complement.
TEST(BoxCrop, LargeCloudKeepsItsOrder)
{
    Cloud::Ptr cloud(new Cloud);
    // Red and green together hold the position: i = red + 256 * green, so point 10000 gets red 16
    // and green 39. Comparing colours therefore tells which point was kept, even where coordinates
    // repeat. x runs from 0 to 9.99 and starts again every 1000 points, y takes seven steps from
    // -1.5 to 1.5, and z rises to 10.
    for (int i = 0; i < 10001; ++i)
        cloud->push_back(makePoint(0.01f * (i % 1000), 0.5f * (i % 7) - 1.5f, 0.001f * i,
                                   i % 256, i / 256 % 256, 0));
    PclPointCloud store;
    store.setCloud(cloud, 0);
    CaptureStdout();
    store.conditionalRemoval(1, 8, -1, 1, 0.5, 9, 0, pcl::PointIndices(), 2);
    GetCapturedStdout();
    pcl::PointIndices removed;
    // The same box once more, now asking for the positions that fall outside; this form puts its
    // kept points into the tmp slot and leaves slot 2 alone.
    store.conditionalRemoval(1, 8, -1, 1, 0.5, 9, 0, pcl::PointIndices(), &removed);

    // The expectation comes from a plain loop over the cloud with the same strict bounds, so its
    // positions are ascending and the comparison below checks the order as well as the set.
    std::vector<int> expected;
    for (int i = 0; i < 10001; ++i) {
        const pcl::PointXYZRGB& p = (*cloud)[i];
        if (p.x > 1 && p.x < 8 && p.y > -1 && p.y < 1 && p.z > 0.5 && p.z < 9)
            expected.push_back(i);
    }
    // Makes sure the box keeps enough points for the order to mean something; with an empty result
    // the loop below would check nothing.
    ASSERT_GT(expected.size(), 1000u);
    ASSERT_EQ(store.getPointCount(2), static_cast<int>(expected.size()));
    for (std::size_t k = 0; k < expected.size(); ++k)
        expectSamePoint(store.getPoint(2, static_cast<int>(k)), (*cloud)[expected[k]]);
    // Each point is either kept or reported as removed, so the two counts add up to all 10001.
    EXPECT_EQ(removed.indices.size() + expected.size(), cloud->size());
}

TEST(BoxCrop, IndexListFormReportsRemovedPositionsAndFillsTmp)
{
    PclPointCloud store;
    // positions:      0 (in)             1 (out)            2 (in)             3 (out)  4 (in)
    store.setCloud(cloudOf({makePoint(1, 0, 0), makePoint(20, 0, 0), makePoint(2, 0, 0),
                            makePoint(-3, 0, 0), makePoint(3, 0, 0)}),
                   0);
    struct Case {
        std::vector<int> listed;
        std::vector<int> removed;
        std::vector<float> keptX;
    };
    // Removed positions come in the order of the list, not of the slot: the list 3, 4, 1 reports 3
    // and then 1. Position 4 is inside the box and its x is 3, hence the kept x of 3. An empty
    // list stands for all five points.
    const Case cases[] = {
        {{}, {1, 3}, {1, 2, 3}},
        {{3, 4, 1}, {3, 1}, {3}},  // unlisted points are neither kept nor reported
        {{0, 2}, {}, {1, 2}},
    };
    for (const Case& c : cases) {
        // The stale 99 must be gone afterwards, also in the case where nothing is removed.
        pcl::PointIndices removed = indicesOf({99});
        CaptureStdout();
        EXPECT_EQ(store.conditionalRemoval(0, 10, -1, 1, -1, 1, 0, indicesOf(c.listed), &removed), 0);
        // Unlike the form that writes to a chosen slot, this one prints no summary.
        EXPECT_EQ(GetCapturedStdout(), "");
        EXPECT_EQ(removed.indices, c.removed);
        EXPECT_EQ(xsOf(store, PclPointCloud::tmp), c.keptX);
    }
    EXPECT_EQ(store.getPointCount(0), 5);
}

TEST(BoxCrop, ListedPositionOutsideTheSlotRaisesAndChangesNothing)
{
    PclPointCloud store;
    store.setCloud(cloudOf({makePoint(1, 0, 0)}), 0);
    // Marks the output slot. Position 0 of the list is valid and inside the box, so a crop that
    // wrote points before meeting the bad position 1 would have replaced this 5.
    store.setCloud(cloudOf({makePoint(5, 0, 0)}), 1);
    EXPECT_THROW(store.conditionalRemoval(0, 10, -1, 1, -1, 1, 0, indicesOf({0, 1}), 1),
                 std::out_of_range);
    EXPECT_EQ(xsOf(store, 1), std::vector<float>{5});
}

// ---------------------------------------------------------------------------
// Planes, distances, transforms

namespace {

// A 10 x 10 grid on the plane z = 0.5 (positions 0..99) followed by points
// well above it (positions 100..109).
Cloud::Ptr planeWithOutliers()
{
    Cloud::Ptr cloud(new Cloud);
    // The grid spans x from 0 to 1.8 and y from -1 to 0.8. The ten points after it start at z =
    // 1.5, which is 1 above the grid, and lie on one straight line, so no other plane comes near
    // the grid's 100 inliers.
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j)
            cloud->push_back(makePoint(i * 0.2f, j * 0.2f - 1, 0.5f));
    for (int k = 0; k < 10; ++k)
        cloud->push_back(makePoint(k * 0.1f, 0.3f * k - 1.0f, 1.5f + 0.37f * k));
    return cloud;
}

}  // namespace

TEST(PlaneDetection, FindsTheDominantPlaneOfTheWholeSlot)
{
    PclPointCloud store;
    store.setCloud(planeWithOutliers(), 1);
    // A position that does not exist in the cloud, to show that the list is replaced.
    pcl::PointIndices inliers = indicesOf({500});
    pcl::ModelCoefficients coeff;
    EXPECT_EQ(store.detectOnePlane(1, pcl::PointIndices(), &inliers, 0.03, &coeff), 0);

    // The inliers have to be exactly positions 0 to 99 in ascending order; none of the points
    // above the plane may be among them.
    std::vector<int> expected(100);
    for (int i = 0; i < 100; ++i)
        expected[i] = i;
    EXPECT_EQ(inliers.indices, expected);
    ASSERT_EQ(coeff.values.size(), 4u);
    // The plane z = 0.5, whatever the sign of its normal.
    const float s = coeff.values[2] > 0 ? 1.0f : -1.0f;
    // All four coefficients are multiplied by the same sign, which keeps the plane the same. A
    // result of (0, 0, -1, 0.5) becomes (0, 0, 1, -0.5), the form checked here.
    EXPECT_NEAR(s * coeff.values[0], 0, 1e-4);
    EXPECT_NEAR(s * coeff.values[1], 0, 1e-4);
    EXPECT_NEAR(s * coeff.values[2], 1, 1e-4);
    EXPECT_NEAR(s * coeff.values[3], -0.5, 1e-4);
}

TEST(PlaneDetection, SearchesOnlyAmongListedPositions)
{
    PclPointCloud store;
    store.setCloud(planeWithOutliers(), 1);
    // Every second grid point, 50 in all, and one point above the plane: position 105 has z = 1.5
    // + 0.37 * 5 = 3.35.
    std::vector<int> listed;
    for (int i = 0; i < 100; i += 2)
        listed.push_back(i);
    listed.push_back(105);
    pcl::PointIndices inliers;
    pcl::ModelCoefficients coeff;
    store.detectOnePlane(1, indicesOf(listed), &inliers, 0.03, &coeff);

    ASSERT_EQ(coeff.values.size(), 4u);
    // All listed positions but the last, which is 105. Inliers are positions in the slot and not
    // in the list: the last grid point is reported as 98, not as 49.
    std::vector<int> expected(listed.begin(), listed.end() - 1);
    EXPECT_EQ(inliers.indices, expected);
}

TEST(PlaneDetection, NoPlaneInAnEmptyOrTinySlot)
{
    PclPointCloud store;
    store.setCloud(cloudOf({makePoint(0, 0, 0), makePoint(1, 0, 0)}), 2);
    // Slot 0 is empty and slot 2 holds two points, one fewer than a plane needs.
    for (int id : {0, 2}) {
        pcl::PointIndices inliers = indicesOf({1, 2});
        pcl::ModelCoefficients coeff = plane(1, 2, 3, 4);
        // The return value is 0 although no plane was found. A caller has to look at the
        // coefficients, which are emptied together with the inliers, even when they held an
        // earlier plane.
        EXPECT_EQ(store.detectOnePlane(id, pcl::PointIndices(), &inliers, 0.03, &coeff), 0);
        EXPECT_TRUE(inliers.indices.empty()) << id;
        EXPECT_TRUE(coeff.values.empty()) << id;
    }
}

TEST(RemoveIndices, KeepsUnlistedPositionsInOrder)
{
    struct Case {
        std::vector<int> remove;
        std::vector<int> kept;
    };
    const Case cases[] = {
        {{}, {0, 1, 2, 3, 4}},
        {{0, 1, 2, 3, 4}, {}},
        {{3, 1}, {0, 2, 4}},
        {{4, 4, 17, -2}, {0, 1, 2, 3}},  // repeats and positions outside are harmless
    };
    PclPointCloud store;
    store.setCloud(cloudOf({makePoint(0, 0, 0), makePoint(1, 0, 0), makePoint(2, 0, 0),
                            makePoint(3, 0, 0), makePoint(4, 0, 0)}),
                   0);
    for (const Case& c : cases) {
        store.setCloud(cloudOf({makePoint(9, 9, 9)}), 11);
        // Receives the positions that were kept, not those that were removed; the 42 must be
        // replaced.
        pcl::PointIndices out = indicesOf({42});
        EXPECT_EQ(store.removeIndices(0, indicesOf(c.remove), &out, 11), 0);
        EXPECT_EQ(out.indices, c.kept);
        // Each point's x equals its position, so the list of kept positions is also the list of x
        // values expected in slot 11.
        std::vector<float> expectedX(c.kept.begin(), c.kept.end());
        EXPECT_EQ(xsOf(store, 11), expectedX);
    }
}

TEST(Distances, SignedAndAbsoluteDistanceFromAPlane)
{
    PclPointCloud store;
    // The plane 2z - 2 = 0, that is z = 1, with a normal of length 2. The distance has to be
    // divided by that length: for z = 3 it is (2 * 3 - 2) / 2 = 2, and for z = 0 it is -2 / 2 =
    // -1, negative on the side the normal points away from.
    const pcl::ModelCoefficients p = plane(0, 0, 2, -2);
    EXPECT_DOUBLE_EQ(store.distPtPlaneSigned(makePoint(0, 0, 3), p), 2.0);
    EXPECT_DOUBLE_EQ(store.distPtPlaneSigned(makePoint(0, 0, 0), p), -1.0);
    EXPECT_DOUBLE_EQ(store.distPtPlane(makePoint(0, 0, 0), p), 1.0);
    EXPECT_DOUBLE_EQ(store.distPtPlane(makePoint(5, -3, 3), p), 2.0);
    // (3 * 1 + 4 * 1) / 5 = 1.4, since the normal (3, 4, 0) has length 5.
    EXPECT_NEAR(store.distPtPlaneSigned(makePoint(1, 1, 0), plane(3, 4, 0, 0)), 7.0 / 5.0, 1e-6);
}

TEST(Distances, MissingCoefficientsRaise)
{
    PclPointCloud store;
    double x, y, z;
    EXPECT_THROW(store.distPtPlaneSigned(makePoint(0, 0, 0), pcl::ModelCoefficients()),
                 std::out_of_range);
    pcl::ModelCoefficients threeValues;
    // A normal without the offset d is one value short and raises just as an empty plane does.
    threeValues.values = {0, 0, 1};
    EXPECT_THROW(store.distPtPlane(makePoint(0, 0, 0), threeValues), std::out_of_range);
    EXPECT_THROW(store.getPlaneRadiansInclination(pcl::ModelCoefficients(), &x, &y, &z),
                 std::out_of_range);
    EXPECT_THROW(store.getPlaneDegreeInclination(pcl::ModelCoefficients(), &x, &y, &z),
                 std::out_of_range);
}

TEST(Inclination, DownwardPlaneIsTurnedUpBeforeLevelling)
{
    // A tilted ground plane as RANSAC may return it, with either sign.
    const std::vector<float> up = {0.08f, -0.03f, 0.996f, -1.65f};
    struct Case {
        std::vector<float> given;
        std::vector<float> expected;
    };
    // Negating all four values describes the same plane, so both signs of the ground lead to the
    // same result. The test on c decides: -0.996 is turned, 0.996 is left alone, and with c = 0
    // there is no upper side to choose.
    const Case cases[] = {
        {up, up},
        {{-0.08f, 0.03f, -0.996f, 1.65f}, up},
        {{1.0f, 0.0f, 0.0f, 2.0f}, {1.0f, 0.0f, 0.0f, 2.0f}},  // a wall: c = 0 stays
    };
    PclPointCloud store;
    for (const Case& c : cases) {
        pcl::ModelCoefficients plane;
        plane.values = c.given;
        orientPlaneUp(&plane);
        EXPECT_EQ(plane.values, c.expected);
        double pitch, roll, yaw;
        // The pitch comes from the first coefficient and the roll from the second. Without the
        // turn above, the second case would give a pitch of atan(-0.08), and levelling would tilt
        // the cloud the wrong way.
        store.getPlaneRadiansInclination(plane, &pitch, &roll, &yaw);
        EXPECT_NEAR(pitch, std::atan(c.expected[0]), 1e-9);
        EXPECT_NEAR(roll, std::atan(c.expected[1]), 1e-9);
    }
    pcl::ModelCoefficients empty;
    orientPlaneUp(&empty);  // no coefficients: nothing to turn
    EXPECT_TRUE(empty.values.empty());
    // A null pointer is accepted and nothing happens.
    orientPlaneUp(nullptr);
}

TEST(Inclination, ArcTangentsOfTheCoefficients)
{
    struct Case {
        pcl::ModelCoefficients plane;
        double rad[3];
        double deg[3];
    };
    // Each angle is the arc tangent of one coefficient on its own: c = 1 gives 45 degrees, and a =
    // 0.1 gives 0.0996687 rad or 5.7105932 degrees. The offset d has no influence, as the -7 in
    // the first case shows.
    const Case cases[] = {
        {plane(0, 0, 1, -7), {0, 0, 0.7853982}, {0, 0, 45}},
        {plane(-1, 1, 0, 0), {-0.7853982, 0.7853982, 0}, {-45, 45, 0}},
        {plane(0.1f, 0, 0.99f, 0), {0.0996687, 0, 0.7803730}, {5.7105932, 0, 44.7120857}},
    };
    PclPointCloud store;
    for (const Case& c : cases) {
        // Starting from 9, a value no case expects, an output that is never written cannot pass.
        double x = 9, y = 9, z = 9;
        store.getPlaneRadiansInclination(c.plane, &x, &y, &z);
        EXPECT_NEAR(x, c.rad[0], 1e-6);
        EXPECT_NEAR(y, c.rad[1], 1e-6);
        EXPECT_NEAR(z, c.rad[2], 1e-6);
        store.getPlaneDegreeInclination(c.plane, &x, &y, &z);
        EXPECT_NEAR(x, c.deg[0], 1e-4);
        EXPECT_NEAR(y, c.deg[1], 1e-4);
        EXPECT_NEAR(z, c.deg[2], 1e-4);
    }
}

TEST(RigidTransform, RotationsAndTranslation)
{
    const double halfPi = M_PI / 2;
    struct Case {
        const char* name;
        double pitch, roll, yaw, x, y, z;
        pcl::PointXYZRGB in;
        float out[3];
    };
    // Positive yaw turns x towards y and positive pitch turns x towards -z. Positive roll turns y
    // towards -z, opposite to a right-handed turn about x. In the last case pitch takes (0, 0, 1)
    // to (1, 0, 0), yaw takes that to (0, 1, 0), and only then is (1, 2, 3) added, giving (1, 3,
    // 3).
    const Case cases[] = {
        {"lift", 0, 0, 0, 0, 0, 1.65, makePoint(2, -1, 0.5f), {2, -1, 2.15f}},
        {"yaw", 0, 0, halfPi, 0, 0, 0, makePoint(1, 0, 0), {0, 1, 0}},
        {"pitch", halfPi, 0, 0, 0, 0, 0, makePoint(1, 0, 0), {0, 0, -1}},
        {"roll", 0, halfPi, 0, 0, 0, 0, makePoint(0, 1, 0), {0, 0, -1}},
        {"pitch then yaw", halfPi, 0, halfPi, 1, 2, 3, makePoint(0, 0, 1), {0 + 1, 1 + 2, 0 + 3}},
    };
    for (const Case& c : cases) {
        PclPointCloud store;
        store.setCloud(cloudOf({c.in}), 0);
        EXPECT_EQ(store.rotTransCloud(0, 4, c.pitch, c.roll, c.yaw, c.x, c.y, c.z), 0);
        ASSERT_EQ(store.getPointCount(4), 1) << c.name;
        const pcl::PointXYZRGB p = store.getPoint(4, 0);
        EXPECT_NEAR(p.x, c.out[0], 1e-6) << c.name;
        EXPECT_NEAR(p.y, c.out[1], 1e-6) << c.name;
        EXPECT_NEAR(p.z, c.out[2], 1e-6) << c.name;
        EXPECT_EQ(p.r, c.in.r) << c.name;
        // The input slot keeps the untransformed point when the output is another slot.
        expectSamePoint(store.getPoint(0, 0), c.in);
    }
}

TEST(RigidTransform, InPlaceKeepsColoursOrderAndShape)
{
    PclPointCloud store;
    Cloud::Ptr cloud = cloudOf({makePoint(1, 0, 0, 1, 2, 3), makePoint(0, 1, 0, 4, 5, 6),
                                makePoint(0, 0, 1, 7, 8, 9), makePoint(1, 1, 1, 10, 11, 12)});
    cloud->width = 2;
    cloud->height = 2;
    store.setCloud(cloud, 6);
    // Input and output are the same slot. A quarter turn of yaw maps (x, y) to (-y, x) and the
    // lift adds 1 to z, so (1, 1, 1) becomes (-1, 1, 2).
    store.rotTransCloud(6, 6, 0, 0, M_PI / 2, 0, 0, 1);

    Cloud::Ptr out(new Cloud);
    store.getCloud(out, 6);
    EXPECT_EQ(out->width, 2u);
    EXPECT_EQ(out->height, 2u);
    const float expected[4][3] = {{0, 1, 1}, {-1, 0, 1}, {0, 0, 2}, {-1, 1, 2}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_NEAR((*out)[i].x, expected[i][0], 1e-6) << i;
        EXPECT_NEAR((*out)[i].y, expected[i][1], 1e-6) << i;
        EXPECT_NEAR((*out)[i].z, expected[i][2], 1e-6) << i;
        EXPECT_EQ((*out)[i].r, (*cloud)[i].r);
        EXPECT_EQ((*out)[i].b, (*cloud)[i].b);
    }
}

// The transform is the library's cloud transform, bit for bit: the same
// coordinates, colours, shape and density, points without a position copied
// untouched, into another slot or in place.
TEST(RigidTransform, SameAsTheLibrarysCloudTransform)
{
    struct Case {
        const char* name;
        int points;
        std::uint32_t width;  // 0: one row
        bool withMissing;
        int out;              // 3: in place
    };
    // Covers one row, an organised cloud in place, a single point, and a width that does not fit
    // the size: 101 / 7 gives a height of 14, and 14 * 7 is only 98. The shape must then be
    // carried over as it is and not recalculated.
    const Case cases[] = {
        {"dense_other_slot", 1001, 0, false, 4},
        {"missing_points", 1001, 0, true, 4},
        {"organised_in_place", 40 * 25, 40, true, 3},
        {"width_not_dividing", 101, 7, false, 4},
        {"one_point", 1, 0, false, 4},
    };
    for (const Case& c : cases) {
        Cloud::Ptr cloud(new Cloud);
        for (int i = 0; i < c.points; ++i) {
            const float nan = std::numeric_limits<float>::quiet_NaN();
            // Every seventh point from position 3 on has no position but does have a colour, so
            // its bytes must arrive unchanged.
            const bool missing = c.withMissing && i % 7 == 3;
            cloud->push_back(missing ? makePoint(nan, nan, nan, 1, 2, 3)
                                     : makePoint(0.37f * i, 5.0f - 0.01f * i, -1.6f + 0.003f * i,
                                                 i % 256, (3 * i) % 256, (7 * i) % 256));
        }
        // The flag has to agree with the data: the library transforms every point of a dense cloud
        // and skips points that are not finite only when the cloud is marked as not dense.
        cloud->is_dense = !c.withMissing;
        if (c.width != 0) {
            cloud->width = c.width;
            cloud->height = static_cast<std::uint32_t>(c.points) / c.width;
        }
        PclPointCloud store;
        store.setCloud(cloud, 3);
        ASSERT_EQ(store.rotTransCloud(3, c.out, 0.083, -0.012, 0.4, 0.5, -0.25, 1.65), 0);

        Cloud expected;
        // The rotation applies pitch first, then roll with its sign reversed, then yaw. Entries
        // are calculated in double and rounded to float once, at the end; rounding in between
        // could change the last bit, which the byte comparison below would report.
        Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
        const double cy = std::cos(0.4), sy = std::sin(0.4), cr = std::cos(-0.012),
                     sr = std::sin(-0.012), cp = std::cos(0.083), sp = std::sin(0.083);
        transform << static_cast<float>(cy * cp + sy * sr * sp), static_cast<float>(-sy * cr),
            static_cast<float>(cy * sp - sy * sr * cp), 0.5f,
            static_cast<float>(sy * cp - cy * sr * sp), static_cast<float>(cy * cr),
            static_cast<float>(sy * sp + cy * sr * cp), -0.25f, static_cast<float>(-cr * sp),
            static_cast<float>(-sr), static_cast<float>(cr * cp), 1.65f, 0, 0, 0, 1;
        pcl::transformPointCloud(*cloud, expected, transform);

        Cloud::Ptr out(new Cloud);
        store.getCloud(out, c.out);
        // Stops here on a size mismatch, because the loop below indexes both clouds by the
        // expected size.
        ASSERT_EQ(out->size(), expected.size()) << c.name;
        EXPECT_EQ(out->width, expected.width) << c.name;
        EXPECT_EQ(out->height, expected.height) << c.name;
        EXPECT_EQ(out->is_dense, expected.is_dense) << c.name;
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_EQ(std::memcmp(&(*out)[i], &expected[i], sizeof(pcl::PointXYZRGB)), 0)
                << c.name << " point " << i;
    }
}

TEST(Centroid, OfListedPointsOrOfAllPoints)
{
    PclPointCloud store;
    // The fourth point lies far off, so including it by mistake moves the mean visibly: the first
    // three average to x = 6 / 3 = 2, all four to x = 106 / 4 = 26.5.
    store.setCloud(cloudOf({makePoint(0, 0, 0), makePoint(2, 4, 6), makePoint(4, 0, 0),
                            makePoint(100, 100, 100)}),
                   3);
    Eigen::Vector4f centroid;
    EXPECT_EQ(store.calcCentroid(3, indicesOf({0, 1, 2}), &centroid), 0);
    EXPECT_NEAR(centroid[0], 2, 1e-6);
    EXPECT_NEAR(centroid[1], 4.0 / 3, 1e-6);
    EXPECT_NEAR(centroid[2], 2, 1e-6);

    // An empty list again means all points of the slot.
    store.calcCentroid(3, pcl::PointIndices(), &centroid);
    EXPECT_NEAR(centroid[0], 106.0 / 4, 1e-5);
    EXPECT_NEAR(centroid[2], 106.0 / 4, 1e-5);

    // The slot has positions 0 to 3, so 4 is the first one outside; it raises instead of being
    // skipped.
    EXPECT_THROW(store.calcCentroid(3, indicesOf({4}), &centroid), std::out_of_range);
}

// ---------------------------------------------------------------------------
// Obstacle split

namespace {

// Slot 0 holds five points whose normals lean by different amounts; the
// normals come from a PCD file, the way the store receives them.
class ObstacleSplit : public TempDir {
protected:
    void SetUp() override
    {
        // Has to come first: path() below builds on the directory it creates.
        TempDir::SetUp();
        // The value 0.875 is a sum of powers of two and therefore the same in float and double, so
        // the test on an inclusive bound is exact. A value like 0.9 would differ slightly between
        // the two types.
        const float normals[][3] = {
            {0.95f, 0, 0.31f},      // leans to x
            {0.3f, 0.2f, 0.93f},    // nearly upright
            {0, -0.875f, 0.484f},   // leans to y by exactly 0.875
            {0.1f, 0.1f, 0.99f},    // nearly upright
            {-1.0f, 0, 0},          // lies along x
        };
        pcl::PointCloud<pcl::Normal> normalCloud;
        Cloud::Ptr points(new Cloud);
        for (int i = 0; i < 5; ++i) {
            normalCloud.push_back(pcl::Normal(normals[i][0], normals[i][1], normals[i][2]));
            // x repeats the position, so a result tells which points it holds, and the even colour
            // 200 makes paint on any channel visible.
            points->push_back(makePoint(static_cast<float>(i), 0, 0, 200, 200, 200));
        }
        normalsFile = path("normals.pcd");
        pcl::io::savePCDFileBinary(normalsFile, normalCloud);
        store.setCloud(points, 0);
        ASSERT_EQ(store.readCloudNormalFromFile(normalsFile, 0), 0);
    }

    std::string normalsFile;
    PclPointCloud store;
};

}  // namespace

TEST_F(ObstacleSplit, SteepNormalsAreObstaclesAndTheRestGoesToTheOutput)
{
    struct Case {
        double minXY;
        std::vector<int> obstacles;
        std::vector<float> freeX;
    };
    // The size of a component counts, not its sign, and one component within the bounds is enough:
    // at 0.9, point 0 qualifies with 0.95 and point 4 with -1.0. Lowering the bound to 0.875 adds
    // point 2 through its y component. At 0 every point qualifies and the output is empty.
    const Case cases[] = {
        {0.9, {0, 4}, {1, 2, 3}},
        {0.875, {0, 2, 4}, {1, 3}},  // bounds are inclusive
        {0.0, {0, 1, 2, 3, 4}, {}},
    };
    for (const Case& c : cases) {
        store.setCloud(cloudOf({makePoint(9, 9, 9), makePoint(9, 9, 9), makePoint(9, 9, 9)}), 6);
        pcl::PointIndices obstacles = indicesOf({77});
        // The two pairs of bounds are the same here, so x and y are treated alike; the last
        // argument switches painting off.
        store.removeObstacles(0, 6, c.minXY, 1.0, c.minXY, 1.0, &obstacles, false);

        EXPECT_EQ(obstacles.indices, c.obstacles) << c.minXY;
        EXPECT_EQ(xsOf(store, 6), c.freeX) << c.minXY;
        Cloud::Ptr out(new Cloud);
        store.getCloud(out, 6);
        // The output is one row, also when it is empty: width 0, height 1.
        EXPECT_EQ(out->width, c.freeX.size());
        EXPECT_EQ(out->height, 1u);
        EXPECT_EQ(store.getPointCount(0), 5);
        EXPECT_EQ(store.getPoint(0, 0).b, 200);  // not painted
    }
}

TEST_F(ObstacleSplit, PaintsObstaclesDarkBlueWhenAsked)
{
    pcl::PointIndices obstacles;
    store.removeObstacles(0, 6, 0.875, 1.0, 0.875, 1.0, &obstacles, true);
    for (int i = 0; i < 5; ++i) {
        const pcl::PointXYZRGB p = store.getPoint(0, i);
        // With the bound at 0.875 the obstacles are points 0, 2 and 4, which are the even
        // positions.
        const bool obstacle = (i % 2 == 0);
        EXPECT_EQ(p.r, obstacle ? 0 : 200) << i;
        EXPECT_EQ(p.g, obstacle ? 0 : 200) << i;
        EXPECT_EQ(p.b, obstacle ? 128 : 200) << i;
    }
    // The free points were copied before painting and keep their colour.
    EXPECT_EQ(store.getPoint(6, 0).b, 200);
}

TEST_F(ObstacleSplit, SameSlotAsInputAndOutputKeepsTheFreePoints)
{
    pcl::PointIndices obstacles;
    store.removeObstacles(0, 0, 0.875, 1.0, 0.875, 1.0, &obstacles, false);
    // The positions refer to the slot as it was before the call. Afterwards it holds only two
    // points, so the list can no longer be used to index it.
    EXPECT_EQ(obstacles.indices, (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(xsOf(store, 0), (std::vector<float>{1, 3}));
}

TEST_F(ObstacleSplit, TooFewNormalsRaiseBeforeAnythingChanges)
{
    // Six points, while SetUp read only five normals, so at least one point has no normal to be
    // judged by.
    store.setCloud(cloudOf({makePoint(0, 0, 0), makePoint(1, 0, 0), makePoint(2, 0, 0),
                            makePoint(3, 0, 0), makePoint(4, 0, 0), makePoint(5, 0, 0)}),
                   0);
    store.setCloud(cloudOf({makePoint(9, 9, 9)}), 6);
    pcl::PointIndices obstacles = indicesOf({7});
    EXPECT_THROW(store.removeObstacles(0, 6, 0.9, 1.0, 0.9, 1.0, &obstacles, true),
                 std::out_of_range);
    // The list, the output slot and the colours are all as before, although painting was asked
    // for: the count is checked before the first write.
    EXPECT_EQ(obstacles.indices, std::vector<int>{7});
    EXPECT_EQ(xsOf(store, 6), std::vector<float>{9});
    EXPECT_EQ(store.getPoint(0, 0).b, 30);
}

// ---------------------------------------------------------------------------
// PCD files

using PcdFiles = TempDir;

TEST_F(PcdFiles, SlotRoundTripKeepsPointsColoursAndShape)
{
    PclPointCloud store;
    Cloud::Ptr cloud(new Cloud);
    // Coordinates are multiples of 1/8, which floats hold exactly, and each colour channel follows
    // its own formula, so swapped channels would show.
    for (int i = 0; i < 6; ++i)
        cloud->push_back(makePoint(i * 1.5f, -i * 0.25f, i + 0.125f, 10 * i, 255 - i, 3 * i));
    cloud->width = 3;
    cloud->height = 2;
    store.setCloud(cloud, 2);

    const std::string name = path("0000000012.pcd");
    CaptureStdout();
    EXPECT_EQ(store.writeCloudToFile(name, 2), 0);
    EXPECT_EQ(store.readCloudFromFile(name, 9), 0);
    // Both calls report on stdout: the writer names the file and the reader gives the number of
    // points.
    EXPECT_EQ(GetCapturedStdout(), "saved: " + name + "\ncloud read. 6 points\n");

    Cloud::Ptr back(new Cloud);
    store.getCloud(back, 9);
    EXPECT_EQ(back->width, 3u);
    EXPECT_EQ(back->height, 2u);
    ASSERT_EQ(back->size(), 6u);
    for (int i = 0; i < 6; ++i)
        expectSamePoint((*back)[i], (*cloud)[i]);

    // The header is checked as text: colour is stored as one packed rgb field, and the points
    // follow in binary. Binary mode keeps the bytes as they are on disk.
    std::ifstream file(name, std::ios::binary);
    std::string content((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_THAT(content, HasSubstr("FIELDS x y z rgb\n"));
    EXPECT_THAT(content, HasSubstr("DATA binary\n"));
}

// The PCD writers lay the bytes out themselves: the files are those of the
// cloud library's binary writer, header (shape, sensor pose) and padding left
// out of the points included.
TEST_F(PcdFiles, WrittenFilesAreTheLibrarysBinaryPcdByteForByte)
{
    Cloud::Ptr cloud(new Cloud);
    for (int i = 0; i < 6; ++i)
        cloud->push_back(makePoint(i * 1.5f, -i * 0.25f, i + 0.125f, 10 * i, 255 - i, 3 * i));
    cloud->width = 3;
    cloud->height = 2;
    cloud->is_dense = false;
    // The sensor pose goes into the VIEWPOINT line of the header. Values other than the defaults
    // show that it is taken from the cloud and not written as a constant.
    cloud->sensor_origin_ = Eigen::Vector4f(1, 2, 3, 0);
    cloud->sensor_orientation_ = Eigen::Quaternionf(0.5f, 0.5f, -0.5f, 0.5f);
    pcl::PointCloud<pcl::Normal> normals;
    for (int i = 0; i < 5; ++i) {
        normals.push_back(pcl::Normal(0.6f, 0, 0.8f));
        normals.back().curvature = 0.25f * i;
    }
    ASSERT_EQ(pcl::io::savePCDFileBinary(path("library.pcd"), *cloud), 0);
    ASSERT_EQ(pcl::io::savePCDFileBinary(path("library_normals.pcd"), normals), 0);

    PclPointCloud store;
    CaptureStdout();
    EXPECT_EQ(store.writeCloudToFile(path("ours.pcd"), cloud), 0);
    // The normals pass through slot 4 on their way to the second file, so this also shows that
    // reading them loses nothing, curvature included.
    EXPECT_EQ(store.readCloudNormalFromFile(path("library_normals.pcd"), 4), 0);
    EXPECT_EQ(store.writeCloudNormalToFile(path("ours_normals.pcd"), 4), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    // Stream-buffer iterators are used because they pass on every byte, where formatted reading
    // would skip white space.
    const auto bytesOf = [](const std::string& name) {
        std::ifstream file(name, std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    };
    EXPECT_EQ(bytesOf(path("ours.pcd")), bytesOf(path("library.pcd")));
    EXPECT_EQ(bytesOf(path("ours_normals.pcd")), bytesOf(path("library_normals.pcd")));
}

TEST_F(PcdFiles, FailedWritesReportTwoLinesAndLeaveNoFile)
{
    PclPointCloud store;
    store.setCloud(cloudOf({makePoint(1, 2, 3)}), 0);
    struct Case {
        const char* what;
        int slot;
        std::string name;
    };
    // One failure has no points to write, the other no place to write them; both have to end in
    // the same two-line report.
    const Case cases[] = {
        {"empty slot", 5, path("empty.pcd")},
        {"missing directory", 0, path("no/such/dir/cloud.pcd")},
    };
    for (const Case& c : cases) {
        CaptureStdout();
        EXPECT_EQ(store.writeCloudToFile(c.name, c.slot), -1) << c.what;
        const std::string out = GetCapturedStdout();
        const std::string first = "Error Writing File: " + c.name + "\n";
        // Must hold before the next step, since substr raises when the text is shorter than the
        // position asked for.
        ASSERT_EQ(out.compare(0, first.size(), first), 0) << out;
        const std::string rest = out.substr(first.size());
        EXPECT_THAT(rest, testing::StartsWith("IOException: ")) << c.what;
        // The reason ends with a single line break, which makes the whole report two lines.
        EXPECT_EQ(std::count(rest.begin(), rest.end(), '\n'), 1) << c.what;
        EXPECT_THAT(out, testing::Not(HasSubstr("saved:"))) << c.what;
        EXPECT_FALSE(fs::exists(c.name)) << c.what;
    }
    // The directory is completely empty, so no partial file is left under another name either.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), 0);
}

TEST_F(PcdFiles, FailedWriteKeepsTheOlderFile)
{
    PclPointCloud store;
    store.setCloud(cloudOf({makePoint(1, 2, 3), makePoint(4, 5, 6)}), 0);
    const std::string name = path("kept.pcd");
    CaptureStdout();
    ASSERT_EQ(store.writeCloudToFile(name, 0), 0);
    // The write has to fail before it opens the existing file for writing; otherwise the two
    // points saved just above would be lost.
    EXPECT_EQ(store.writeCloudToFile(name, 1), -1);  // slot 1 is empty
    EXPECT_EQ(store.readCloudFromFile(name, 3), 0);
    GetCapturedStdout();
    EXPECT_EQ(store.getPointCount(3), 2);
}

TEST_F(PcdFiles, CallersCloudAndNormalCloudWritersPrintNothingOnSuccess)
{
    PclPointCloud store;
    Cloud::Ptr cloud = cloudOf({makePoint(1, 2, 3, 4, 5, 6)});
    const std::string cloudName = path("caller.pcd");
    const std::string normalsName = path("normals.pcd");
    const std::string normalsBack = path("normals_back.pcd");

    pcl::PointCloud<pcl::Normal> normals;
    normals.push_back(pcl::Normal(0.6f, 0, 0.8f));
    normals.back().curvature = 0.25f;
    // Written as text here, while other tests write binary: the reader of normals takes both
    // kinds.
    pcl::io::savePCDFileASCII(normalsName, normals);

    CaptureStdout();
    EXPECT_EQ(store.writeCloudToFile(cloudName, cloud), 0);
    EXPECT_EQ(store.readCloudNormalFromFile(normalsName, 4), 0);
    EXPECT_EQ(store.writeCloudNormalToFile(normalsBack, 4), 0);
    // Slot 5 never received normals. This is the one call here that prints, so the captured text
    // has to start with its error.
    EXPECT_EQ(store.writeCloudNormalToFile(path("none.pcd"), 5), -1);
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, testing::StartsWith("Error Writing File: " + path("none.pcd") + "\nIOException: "));

    Cloud readBack;
    // Reads back with the library and not with the store, so a mistake made the same way in the
    // store's writer and reader could not hide.
    ASSERT_EQ(pcl::io::loadPCDFile(cloudName, readBack), 0);
    ASSERT_EQ(readBack.size(), 1u);
    expectSamePoint(readBack[0], (*cloud)[0]);

    pcl::PointCloud<pcl::Normal> normalsRead;
    ASSERT_EQ(pcl::io::loadPCDFile(normalsBack, normalsRead), 0);
    ASSERT_EQ(normalsRead.size(), 1u);
    EXPECT_FLOAT_EQ(normalsRead[0].normal_x, 0.6f);
    EXPECT_FLOAT_EQ(normalsRead[0].normal_z, 0.8f);
    EXPECT_FLOAT_EQ(normalsRead[0].curvature, 0.25f);
}

TEST_F(PcdFiles, NormalsAreTakenByFieldNameFromAWiderFile)
{
    pcl::PointCloud<pcl::PointXYZRGBNormal> wide;
    pcl::PointXYZRGBNormal p;
    // The position differs clearly from the normal: a reader that took the first three fields of
    // each point instead of looking up their names would return 5, 6, 7.
    p.x = 5;
    p.y = 6;
    p.z = 7;
    p.normal_x = 0;
    p.normal_y = 0.6f;
    p.normal_z = 0.8f;
    p.curvature = 0.5f;
    wide.push_back(p);
    const std::string name = path("0000000012_01_normals_r10.pcd");
    pcl::io::savePCDFileBinary(name, wide);

    PclPointCloud store;
    store.setCloud(cloudOf({makePoint(1, 0, 0)}), 0);
    ASSERT_EQ(store.readCloudNormalFromFile(name, 0), 0);
    const std::string out = path("n.pcd");
    // The normals are inspected by writing them out again and loading that file with the library.
    ASSERT_EQ(store.writeCloudNormalToFile(out, 0), 0);
    pcl::PointCloud<pcl::Normal> normals;
    ASSERT_EQ(pcl::io::loadPCDFile(out, normals), 0);
    ASSERT_EQ(normals.size(), 1u);
    EXPECT_FLOAT_EQ(normals[0].normal_y, 0.6f);
    EXPECT_FLOAT_EQ(normals[0].normal_z, 0.8f);
    EXPECT_FLOAT_EQ(normals[0].curvature, 0.5f);
}

TEST_F(PcdFiles, FailedReadsReportAndKeepTheTarget)
{
    // Announces four points of 16 bytes, 64 in all. The short binary file supplies 20, one point
    // and four bytes of the next; the short text file breaks off in the second point, after two of
    // four values.
    const std::string header = "# .PCD v0.7\nVERSION 0.7\nFIELDS x y z rgb\nSIZE 4 4 4 4\n"
                               "TYPE F F F F\nCOUNT 1 1 1 1\nWIDTH 4\nHEIGHT 1\n"
                               "VIEWPOINT 0 0 0 1 0 0 0\nPOINTS 4\n";
    const std::pair<const char*, std::string> malformed[] = {
        {"empty.pcd", ""},
        {"text.pcd", "this is not a point cloud\n"},
        {"no_fields.pcd", "VERSION 0.7\nWIDTH 2\nHEIGHT 1\nPOINTS 2\nDATA ascii\n1 2\n"},
        {"short_binary.pcd", header + "DATA binary\n" + std::string(20, '\1')},
        {"short_ascii.pcd", header + "DATA ascii\n1 2 3 4\n5 6\n"},
    };
    std::vector<std::string> names = {path("missing.pcd")};
    for (const auto& file : malformed) {
        names.push_back(path(file.first));
        // The temporary stream closes the file at the end of the statement, so the content is on
        // disk before the loop below reads it.
        std::ofstream(names.back(), std::ios::binary) << file.second;
    }
    PclPointCloud store;
    store.setCloud(cloudOf({makePoint(1, 2, 3)}), 0);
    for (const std::string& name : names) {
        CaptureStdout();
        // Each file goes through both readers, so its error line appears twice in the captured
        // text.
        EXPECT_EQ(store.readCloudFromFile(name, 0), -1);
        EXPECT_EQ(store.readCloudNormalFromFile(name, 0), -1);
        EXPECT_EQ(GetCapturedStdout(),
                  "Error Reading File: " + name + "\nError Reading File: " + name + "\n");
        // The point stored before the loop survives every failed read: the slot is replaced only
        // once a file has been read completely.
        ASSERT_EQ(store.getPointCount(0), 1);
        expectSamePoint(store.getPoint(0, 0), makePoint(1, 2, 3));
    }
}

// ---------------------------------------------------------------------------
// Shape-context files

namespace {

using ShapeCloud = pcl::PointCloud<pcl::ShapeContext1980>;

ShapeCloud::Ptr shapeCloud(int points)
{
    ShapeCloud::Ptr cloud(new ShapeCloud);
    // Values are multiples of 1/8, exact in float, so they can be compared without tolerance and
    // print without rounding. The terms with k make each point different, so points in the wrong
    // order are noticed.
    for (int k = 0; k < points; ++k) {
        pcl::ShapeContext1980 p;
        for (int i = 0; i < 1980; ++i)
            p.descriptor[i] = 0.5f * i - 3.25f * k;
        for (int i = 0; i < 9; ++i)
            p.rf[i] = 0.125f * i + k;
        cloud->push_back(p);
    }
    return cloud;
}

void expectSameShapes(const ShapeCloud& a, const ShapeCloud& b)
{
    // Guards the indexing of b below. It ends only this helper; the calling test goes on.
    ASSERT_EQ(a.size(), b.size());
    for (std::size_t k = 0; k < a.size(); ++k) {
        EXPECT_TRUE(std::equal(a[k].descriptor, a[k].descriptor + 1980, b[k].descriptor)) << k;
        EXPECT_TRUE(std::equal(a[k].rf, a[k].rf + 9, b[k].rf)) << k;
    }
}

}  // namespace

using ShapeContextFiles = TempDir;

TEST_F(ShapeContextFiles, BinaryRoundTripAndTrailingBytes)
{
    PclPointCloud store;
    const ShapeCloud::Ptr written = shapeCloud(3);
    const std::string name = path("shape.bin");
    EXPECT_EQ(store.writeCloudToFile(name, written), 0);
    // One point is 1980 descriptor values and 9 frame values, 1989 floats or 7956 bytes, and 3 *
    // 7956 = 23868. The file is nothing but these records, with no header.
    EXPECT_EQ(fs::file_size(name), 23868u);

    ShapeCloud::Ptr read(new ShapeCloud);
    read->push_back(pcl::ShapeContext1980());
    CaptureStdout();
    EXPECT_EQ(store.readCloudFromFile(name, read), 0);
    EXPECT_EQ(GetCapturedStdout(), "cloud shape = 3 points\n");
    expectSameShapes(*read, *written);

    // Adds 100 bytes, less than one record. The reader goes by whole records, 23968 / 7956 = 3,
    // and ignores the rest.
    std::ofstream(name, std::ios::binary | std::ios::app) << std::string(100, 'x');
    ASSERT_EQ(fs::file_size(name), 23968u);
    ShapeCloud::Ptr again(new ShapeCloud);
    CaptureStdout();
    EXPECT_EQ(store.readCloudFromFile(name, again), 0);
    EXPECT_EQ(GetCapturedStdout(), "cloud shape = 3 points\n");
    expectSameShapes(*again, *written);
}

TEST_F(ShapeContextFiles, ShortFileYieldsNoPoints)
{
    const std::string name = path("short.bin");
    // One byte short of a single record of 7956 bytes.
    std::ofstream(name, std::ios::binary) << std::string(7955, '\0');
    PclPointCloud store;
    ShapeCloud::Ptr read = shapeCloud(2);
    CaptureStdout();
    // Too short is not an error: the call returns 0 and reports no points, and the two points the
    // target held are gone. A file that cannot be opened is treated differently, as the last test
    // shows.
    EXPECT_EQ(store.readCloudFromFile(name, read), 0);
    EXPECT_EQ(GetCapturedStdout(), "cloud shape = 0 points\n");
    EXPECT_TRUE(read->empty());
}

TEST_F(ShapeContextFiles, TextFileHasOneLineOfValuesPerPoint)
{
    PclPointCloud store;
    const std::string name = path("shape.txt");
    EXPECT_EQ(store.writeCloudToFileTxt(name, shapeCloud(2)), 0);

    std::ifstream file(name);
    std::string line;
    std::vector<std::string> lines;
    while (std::getline(file, line))
        lines.push_back(line);
    ASSERT_EQ(lines.size(), 2u);
    for (int k = 0; k < 2; ++k) {
        std::ostringstream expected;
        char value[64];
        for (int i = 0; i < 1980; ++i) {
            // Every value is followed by a space, the last one included, so each line ends with
            // one. The second point starts with 0.5 * 0 - 3.25 = -3.250000.
            std::snprintf(value, sizeof value, "%f ", 0.5f * i - 3.25f * k);
            expected << value;
        }
        // The nine frame values follow the descriptor on the same line.
        for (int i = 0; i < 9; ++i) {
            std::snprintf(value, sizeof value, "%f ", 0.125f * i + k);
            expected << value;
        }
        EXPECT_EQ(lines[k], expected.str()) << k;
    }
}

TEST_F(ShapeContextFiles, UnopenableFilesAreNeitherReadNorWritten)
{
    PclPointCloud store;
    const std::string missing = path("missing.bin");
    const std::string badDir = path("no/dir/shape.bin");
    ShapeCloud::Ptr target = shapeCloud(1);

    CaptureStdout();
    EXPECT_EQ(store.readCloudFromFile(missing, target), -1);
    EXPECT_EQ(store.writeCloudToFile(badDir, shapeCloud(1)), -1);
    EXPECT_EQ(store.writeCloudToFileTxt(badDir, shapeCloud(1)), -1);
    // The reason names the directory that is missing and not the file, followed by the system's
    // text for the error.
    const std::string whyNot = "IOException: " + path("no/dir") + ": No such file or directory\n";
    EXPECT_EQ(GetCapturedStdout(), "Error Reading File: " + missing + "\nError Writing File: " + badDir + "\n" +
                                       whyNot + "Error Writing File: " + badDir + "\n" + whyNot);
    // After a failed open the target keeps its point, and trying to read has not created the file.
    EXPECT_EQ(target->size(), 1u);
    EXPECT_FALSE(fs::exists(missing));
}
