// PclPointCloud: flood-fill segmentation, filters, surfaces and shape contexts.
#include "cloud/PclPointCloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <pcl/features/normal_3d.h>
#include <pcl/features/principal_curvatures.h>
#include <pcl/io/pcd_io.h>

#include "stereo/Stereo.h"
#include "sample_dataset.h"
#include "temp_dir.h"
#include "verbose_suite.h"

using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using Curvatures = pcl::PointCloud<pcl::PrincipalCurvatures>;

// Writes one grey level to red, green and blue, narrowed to a byte, so callers keep within 0 to
// 255. Equal channels matter to paintedIn: a grey point can never look like the paint (255, 0, 0).
pcl::PointXYZRGB point(float x, float y, float z, int grey = 100)
{
    pcl::PointXYZRGB p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.r = p.g = p.b = static_cast<std::uint8_t>(grey);
    return p;
}

// Ten points on the x axis 0.1 apart, all of colour 100.
Cloud::Ptr row()
{
    Cloud::Ptr cloud(new Cloud);
    for (int i = 0; i < 10; ++i) cloud->push_back(point(0.1f * i, 0.0f, 0.0f));
    return cloud;
}

// Recognises painted points by red 255 with green 0, so it only works for fills that paint (255,
// 0, 0). Indices come back ascending whatever order the fill visited them in, which lets callers
// compare with a plain sorted list.
std::vector<int> paintedIn(PclPointCloud& store, int id)
{
    std::vector<int> painted;
    for (int i = 0; i < store.getPointCount(id); ++i)
        if (store.getPoint(id, i).r == 255 && store.getPoint(id, i).g == 0) painted.push_back(i);
    return painted;
}

// Builds the exact closing line a fill is expected to print, newline included, so a comparison
// with it also rules out any other output.
std::string iterations(const char* name, int n)
{
    return std::string(name) + " finished after " + std::to_string(n) + " iterations\n";
}

// ---------------------------------------------------------------- flood fill

TEST(FloodFill, ColourFillPaintsTheReachablePointsInTheBand)
{
    struct Case {
        const char* what;
        // Index of the starting point, which is judged against the band like the others.
        int seed;
        std::vector<int> others;  // positions given colour 200, which fails the band
        double radius;
        std::vector<int> painted;
        // Expected count of points examined, rejected ones included: from seed 0 with point 5
        // failing, five painted points and the refused one make 6.
        int iterations;
    };
    // The radii are chosen against the 0.1 spacing. 0.05 reaches no neighbour, 0.15 reaches only
    // the adjacent point, so one failing point cuts the chain, 0.25 reaches two points along, and
    // 5.0 covers the whole 0.9 long row.
    const Case cases[] = {
        {"seed fails the test", 3, {3}, 0.15, {}, 1},
        {"isolated seed", 3, {}, 0.05, {3}, 1},
        {"chain stopped by a failing point", 0, {5}, 0.15, {0, 1, 2, 3, 4}, 6},
        {"chain around a failing seed's neighbour", 9, {5}, 0.15, {6, 7, 8, 9}, 5},
        {"wide radius: the seed's search returns the whole slot", 0, {}, 5.0, {0}, 1},
        {"every point reachable", 4, {}, 0.25, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PclPointCloud store;
        // The slot supplies positions and receives the paint, while a separate cloud supplies the
        // colours that are judged. Both are built anew for each case, so paint from one case
        // cannot show up in the next.
        Cloud::Ptr geometry = row(), data = row();
        for (int i : c.others) (*data)[i].r = (*data)[i].g = (*data)[i].b = 200;
        store.setCloud(geometry, 12);
        CaptureStdout();
        // Target 100 with 10 either way accepts 90 to 110 in each channel, so the points set to
        // 200 fail. The next three values are the paint colour that paintedIn looks for.
        EXPECT_EQ(store.floodFill_rgbCloud(data, 12, c.seed, 100, 100, 100, 10, 10, 255, 0, 0,
                                           c.radius),
                  0);
        EXPECT_EQ(GetCapturedStdout(), iterations("floodFillrgb", c.iterations));
        EXPECT_EQ(paintedIn(store, 12), c.painted);
    }
}

TEST(FloodFill, BandsAreAsymmetricAndInclusive)
{
    struct Case {
        int value;
        bool accepted;
    };
    // Target 100, 10 below, 0 above.
    const Case cases[] = {{90, true}, {89, false}, {100, true}, {101, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        // One channel at a time leaves the target value while the other two stay at 100, so the
        // outcome depends on that channel alone and a check missing on a single channel would
        // show.
        for (int channel = 0; channel < 3; ++channel) {
            PclPointCloud store;
            store.setCloud(row(), 0);
            Cloud::Ptr data = row();
            // Pointers into the first point of the data cloud, valid as long as that cloud is not
            // resized.
            std::uint8_t* bytes[] = {&(*data)[0].r, &(*data)[0].g, &(*data)[0].b};
            *bytes[channel] = static_cast<std::uint8_t>(c.value);
            testing::internal::CaptureStdout();
            // A radius of 0.01 is a tenth of the spacing, so the seed is the only point judged and
            // the painted count is 1 or 0.
            store.floodFill_rgbCloud(data, 0, 0, 100, 100, 100, 10, 0, 255, 0, 0, 0.01);
            GetCapturedStdout();
            EXPECT_EQ(paintedIn(store, 0).size(), c.accepted ? 1u : 0u) << "channel " << channel;
        }
    }

    // The curvature fill judges the magnitude of the principal direction's z.
    struct CurvCase {
        float z;
        bool accepted;
    };
    // With target 0.5 and 0.25 on each side the accepted magnitudes run from 0.25 to 0.75. Those
    // limits are exact in binary floating point, so the inclusive ends can be tested without a
    // tolerance; 0.24 and 0.76 lie just outside.
    const CurvCase curvCases[] = {{0.5f, true},  {-0.5f, true}, {0.25f, true}, {0.24f, false},
                                  {0.75f, true}, {-0.75f, true}, {0.76f, false}};
    for (const CurvCase& c : curvCases) {
        SCOPED_TRACE(c.z);
        PclPointCloud store;
        store.setCloud(row(), 0);
        Curvatures::Ptr data(new Curvatures);
        // The data cloud must cover the slot's ten points even though only point 0 is judged; a
        // shorter one raises, as the next test shows.
        data->resize(10);
        (*data)[0].principal_curvature_z = c.z;
        CaptureStdout();
        store.floodFill_curvCloud(data, 0, 0, 0.5, 0.25, 0.25, 255, 0, 0, 0.01);
        EXPECT_EQ(GetCapturedStdout(), iterations("floodFillCurv", 1));
        EXPECT_EQ(paintedIn(store, 0).size(), c.accepted ? 1u : 0u);
    }
}

TEST(FloodFill, BadSeedOrShortDataRaisesBeforeAnythingIsPainted)
{
    struct Case {
        const char* what;
        int seed;
        int dataPoints;
    };
    // The row has valid indices 0 to 9, so -1 and 10 are the nearest bad seeds. In the case with 9
    // data points seed 0 is itself valid, so the exception has to come from comparing the cloud
    // sizes.
    const Case cases[] = {
        {"negative seed", -1, 10},
        {"seed past the end", 10, 10},
        {"data cloud shorter than the slot", 0, 9},
        {"empty data cloud", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PclPointCloud store;
        store.setCloud(row(), 5);
        Cloud::Ptr data = row();
        data->resize(c.dataPoints);
        Curvatures::Ptr curv(new Curvatures);
        curv->resize(c.dataPoints);
        // The colour band has zero width but still accepts the row's exact 100, and radius 1.0
        // spans the row. A fill that began from a valid seed would therefore leave paint behind,
        // which gives the emptiness check below its meaning.
        EXPECT_THROW(store.floodFill_rgbCloud(data, 5, c.seed, 100, 100, 100, 0, 0, 255, 0, 0, 1.0),
                     std::out_of_range);
        EXPECT_THROW(store.floodFill_curvCloud(curv, 5, c.seed, 0.0, 1.0, 1.0, 255, 0, 0, 1.0),
                     std::out_of_range);
        EXPECT_TRUE(paintedIn(store, 5).empty());
    }
    PclPointCloud store;
    store.setCloud(row(), 5);
    CaptureStdout();
    // A null colour cloud is reported through the return value and a message, unlike the bad sizes
    // and seeds above, which throw.
    EXPECT_EQ(store.floodFill_rgbCloud(nullptr, 5, 0, 100, 100, 100, 0, 0, 255, 0, 0, 1.0), -1);
    EXPECT_EQ(GetCapturedStdout(), "floodFillrgb: no colour cloud given\n");
}

// A generated frame's cloud, levelled on the known pose, with the surface
// each point belongs to; only the points from 4.5 to 14 m ahead are kept.
struct LevelledFrame {
    // Runs parallel to surfaces: entry k of one describes entry k of the other, so points must be
    // added to or dropped from both together.
    Cloud::Ptr cloud{new Cloud};
    std::vector<sample::Surface> surfaces;
    // Index into the kept points, not a pixel number. It stays -1 if the frame could not be built
    // or the chosen pixel's point was filtered out.
    int seed = -1;
};

// Renders a stereo pair, sends it through files and the real stereo pipeline, then rotates the
// resulting cloud level and labels each kept point from the rendered frame. If any stereo step
// fails it returns an empty cloud with seed -1, and the caller's assertions stop the test.
LevelledFrame levelledFrame()
{
    // The pitch of 4.7 degrees appears again in the compute3dSorvel and rotTransCloud calls. All
    // three must change together, or the cloud would not come out level.
    const sample::Rig rig = sample::makeRig(1242, 375, 4.7, 0.0);
    const sample::Scene scene = sample::makeScene("road", 5, 0.0);
    const sample::Frame frame =
        sample::renderFrame(scene, rig, sample::framePosition(rig, 0, 1.0), true);
    TempDir dir("sorvel_fill");
    cv::imwrite(dir.file("l.png"), frame.leftGrey);
    cv::imwrite(dir.file("r.png"), frame.rightGrey);
    std::ofstream(dir.file("calib.txt")) << sample::calibrationText(rig);

    LevelledFrame levelled;
    Stereo stereo;
    cv::Mat disparity;
    CaptureStdout();
    // The steps depend on one another in this order, and the short circuit keeps a later one from
    // running on the results of a failed one.
    const bool built =
        stereo.initSorvelStereo(dir.file("calib.txt"), "", "", "") == 0 &&
        stereo.sgbmSorvel(dir.file("l.png"), dir.file("r.png"), &disparity, 0, 6, 5, 200, 800, 1,
                          63, 10, 100, 2) == 0 &&
        stereo.compute3dSorvel("", "", false, 4.7, 0.0, 0.0, 0.0, 0.0, 1.65, true) == 0;
    // Ends the capture before the early return, because GoogleTest allows only one stdout capture
    // at a time and the next CaptureStdout would abort.
    GetCapturedStdout();
    if (!built) return levelled;

    PclPointCloud store;
    Cloud::Ptr camera(new Cloud);
    stereo.getReprojectedCloud(camera);
    store.setCloud(camera, 0);
    // The angle is converted from degrees to radians here, whereas compute3dSorvel above takes the
    // plain 4.7.
    store.rotTransCloud(0, 0, 4.7 * M_PI / 180.0, 0.0, 0.0, 0.0, 0.0, 1.65);
    Cloud::Ptr all(new Cloud);
    store.getCloud(all, 0);
    // Row-major index of the centre column, 30 rows above the bottom edge: (375 - 30) * 1242 + 621
    // = 429111. This and the label lookup below rely on the cloud holding one point per pixel in
    // image order.
    const int seedPixel = (rig.height - 30) * rig.width + rig.width / 2;
    for (int k = 0; k < static_cast<int>(all->size()); ++k) {
        const pcl::PointXYZRGB& p = (*all)[k];
        // Written as a negated conjunction so that a point with NaN coordinates, for which every
        // comparison is false, is dropped as well.
        if (!(p.x > 4.5f && p.x < 14.0f && std::fabs(p.y) < 9.0f)) continue;
        // Taken before the push_back, when the size equals the index this point is about to
        // receive.
        if (k == seedPixel) levelled.seed = static_cast<int>(levelled.cloud->size());
        levelled.cloud->push_back(p);
        levelled.surfaces.push_back(
            static_cast<sample::Surface>(frame.labels.at<uchar>(k / rig.width, k % rig.width)));
    }
    return levelled;
}

TEST(FloodFill, CurvatureFillSeededOnTheRoadStaysOnTheRoad)
{
    const LevelledFrame frame = levelledFrame();
    // Also catches a failed stereo run, which yields an empty cloud.
    ASSERT_GT(frame.cloud->size(), 10000u);
    ASSERT_GE(frame.seed, 0);
    ASSERT_EQ(frame.surfaces[frame.seed], sample::Surface::Ground);

    pcl::NormalEstimation<pcl::PointXYZRGB, pcl::Normal> normalEstimation;
    pcl::PointCloud<pcl::Normal>::Ptr normals(new pcl::PointCloud<pcl::Normal>);
    normalEstimation.setInputCloud(frame.cloud);
    // Normals, curvatures and the fill itself use the same 0.15 radius, so each point is described
    // over the neighbourhood the fill searches.
    normalEstimation.setRadiusSearch(0.15);
    normalEstimation.compute(*normals);
    pcl::PrincipalCurvaturesEstimation<pcl::PointXYZRGB, pcl::Normal, pcl::PrincipalCurvatures>
        curvatureEstimation;
    Curvatures::Ptr curvatures(new Curvatures);
    curvatureEstimation.setInputCloud(frame.cloud);
    curvatureEstimation.setInputNormals(normals);
    curvatureEstimation.setRadiusSearch(0.15);
    curvatureEstimation.compute(*curvatures);
    // The fill needs a curvature for each slot point and pairs them by index.
    ASSERT_EQ(curvatures->size(), frame.cloud->size());

    PclPointCloud store;
    store.setCloud(frame.cloud, 12);
    CaptureStdout();
    // Target 0 with nothing below and 0.3 above accepts magnitudes from 0 to 0.3. The principal
    // direction lies in the surface's tangent plane, so on level road its z is near zero, while on
    // upright surfaces it can be large. This is why the cloud has to be levelled first.
    ASSERT_EQ(store.floodFill_curvCloud(curvatures, 12, frame.seed, 0.0, 0.0, 0.3, 255, 0, 0, 0.15),
              0);
    // Only the start of the line is fixed, since the count depends on the reconstructed cloud.
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("floodFillCurv finished after "));

    int road = 0, roadPainted = 0, other = 0, otherPainted = 0;
    const std::vector<int> painted = paintedIn(store, 12);
    // A set makes the membership test in the loop cheap for a cloud of more than 10000 points.
    const std::set<int> paintedSet(painted.begin(), painted.end());
    for (std::size_t k = 0; k < frame.surfaces.size(); ++k) {
        const bool isRoad = frame.surfaces[k] == sample::Surface::Ground;
        const bool isPainted = paintedSet.count(static_cast<int>(k)) > 0;
        (isRoad ? road : other) += 1;
        if (isPainted) (isRoad ? roadPainted : otherPainted) += 1;
    }
    // The road count cannot be zero, because the seed was asserted to be a ground point. The other
    // count can be, hence the guard on the next line.
    const double roadShare = double(roadPainted) / road;
    const double otherShare = other ? double(otherPainted) / other : 0.0;
    std::printf("road points %d, painted %.1f %%; other points %d, painted %.1f %%\n", road,
                100.0 * roadShare, other, 100.0 * otherShare);
    // The limits are loose on purpose of the comparison: more than half of the road must be
    // reached and less than a tenth of everything else, since curvatures from matched disparities
    // are noisy.
    EXPECT_GT(roadShare, 0.5);
    EXPECT_LT(otherShare, 0.1);
}

// ---------------------------------------------------------------- filters

// A square patch of the plane z = 0 with 0.02 m spacing, 31 x 31 points,
// and four points planted well away from it.
Cloud::Ptr patchWithOutliers(int* patchPoints)
{
    Cloud::Ptr cloud(new Cloud);
    // Gives 31 * 31 = 961 points over 0.6 by 0.6 m. The count is stored before the outliers are
    // appended, so it covers the patch alone.
    for (int i = 0; i <= 30; ++i)
        for (int j = 0; j <= 30; ++j) cloud->push_back(point(0.02f * i, 0.02f * j, 0.0f));
    *patchPoints = static_cast<int>(cloud->size());
    // The closest of these is 0.5 m from the patch and they are at least 0.5 m from each other, so
    // a 0.05 search around one finds no neighbour.
    for (float z : {0.5f, 1.0f, -0.7f, 2.0f}) cloud->push_back(point(0.3f, 0.3f, z, 7));
    return cloud;
}

TEST(Filters, OutlierFiltersDropPlantedOutliersIntoTheirSlots)
{
    struct Case {
        const char* what;
        int slot;
        // Wraps each filter with its own parameters so that both go through the same checks; all
        // of them read slot 0.
        std::function<int(PclPointCloud&)> run;
    };
    const Case cases[] = {
        {"radius outlier removal", PclPointCloud::ror,
         [](PclPointCloud& s) { return s.radiusOutlierRemoval(0.05, 3, 0); }},
        {"statistical outlier removal", PclPointCloud::sor,
         [](PclPointCloud& s) { return s.statOutlierRemoval(1.0, 8, 0); }},
    };
    int patch = 0;
    const Cloud::Ptr input = patchWithOutliers(&patch);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PclPointCloud store;
        store.setCloud(input, 0);
        CaptureStdout();
        EXPECT_EQ(c.run(store), 0);
        const int kept = store.getPointCount(c.slot);
        EXPECT_EQ(GetCapturedStdout(), "\ninput = " + std::to_string(input->size()) +
                                           " pts\noutput = " + std::to_string(kept) + " pts\n");
        // Integer arithmetic: 961 * 95 / 100 = 912. The allowance is there because a statistical
        // filter may also drop some genuine patch points.
        EXPECT_GE(kept, patch * 95 / 100);
        // Patch points have z exactly 0 and each outlier does not, so this proves that none of the
        // four survived.
        for (int i = 0; i < kept; ++i) EXPECT_EQ(store.getPoint(c.slot, i).z, 0.0f);
        // The source slot must keep all 965 points, as the result goes to the filter's own slot.
        EXPECT_EQ(store.getPointCount(0), static_cast<int>(input->size()));
    }
}

TEST(Filters, ShadowPointsAreTheOnesSeenEdgeOn)
{
    // A wall facing the origin at x = 5 and a veil of points behind its edge
    // whose normals are perpendicular to the line of sight.
    Cloud::Ptr cloud(new Cloud);
    // Filled in step with the cloud, one normal per point, since the two are matched by index.
    pcl::PointCloud<pcl::Normal> normals;
    for (int i = 0; i < 10; ++i)
        for (int j = 0; j < 10; ++j) {
            // Position times normal gives -5 for every wall point and 0 for every veil point, so
            // the threshold of 0.1 used below separates them clearly.
            cloud->push_back(point(5.0f, 0.1f * i, 0.1f * j));
            normals.push_back(pcl::Normal(-1.0f, 0.0f, 0.0f));
        }
    for (int i = 1; i <= 8; ++i) {
        cloud->push_back(point(5.0f + 0.1f * i, 0.0f, 0.0f));
        normals.push_back(pcl::Normal(0.0f, 0.0f, 1.0f));
    }
    TempDir dir("sorvel_shadow");
    pcl::io::savePCDFileBinary(dir.file("normals.pcd"), normals);

    PclPointCloud store;
    store.setCloud(cloud, 0);
    CaptureStdout();
    // The slot holds 100 wall and 8 veil points but no normals, and the call has to refuse the
    // mismatch.
    EXPECT_EQ(store.shadowPoints(0.1, false, 0.0, 0, 0), -1);  // no normals yet
    EXPECT_EQ(GetCapturedStdout(), "shadowPoints: cloud 0 has 108 points and 0 normals\n");
    ASSERT_EQ(store.readCloudNormalFromFile(dir.file("normals.pcd"), 0), 0);
    CaptureStdout();
    EXPECT_EQ(store.shadowPoints(0.1, false, 0.0, 0, 0), 0);
    EXPECT_EQ(GetCapturedStdout(), "\ninput = 108 pts\noutput = 100 pts\n");
    // Fatal on a wrong count, so that the loop below never asks for a point that is not there.
    // Veil points start at x = 5.1, so x equal to 5 identifies the wall.
    ASSERT_EQ(store.getPointCount(PclPointCloud::shadow_pts), 100);
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(store.getPoint(PclPointCloud::shadow_pts, i).x, 5.0f);
}

TEST(Filters, VoxelGridHasItsOwnSizeAlongEachAxisAndAveragesColour)
{
    // 20 x 20 x 20 points 0.05 apart in the unit cube.
    Cloud::Ptr cube(new Cloud);
    // The 0.025 offset centres the points in their 0.05 cells, which keeps them off the voxel
    // borders where rounding could move them to a neighbour.
    for (int i = 0; i < 20; ++i)
        for (int j = 0; j < 20; ++j)
            for (int k = 0; k < 20; ++k)
                cube->push_back(point(0.025f + 0.05f * i, 0.025f + 0.05f * j, 0.025f + 0.05f * k,
                                      i % 2 ? 200 : 0));
    PclPointCloud store;
    store.setCloud(cube, 3);
    CaptureStdout();
    // Voxel sizes 0.1, 0.2 and 0.3 cut the unit cube into 10, 5 and 4 cells, hence 200 points. The
    // fourth z cell starts at 0.9 and holds only the layers at 0.925 and 0.975.
    EXPECT_EQ(store.voxelGrid(0.1, 0.2, 0.3, 3), 0);
    EXPECT_EQ(GetCapturedStdout(), "\ninput = 8000 pts\noutput = 200 pts\n");
    std::set<float> xs, ys, zs;
    for (int n = 0; n < store.getPointCount(PclPointCloud::voxel_grid); ++n) {
        const pcl::PointXYZRGB p = store.getPoint(PclPointCloud::voxel_grid, n);
        // Rounding to whole millimetres merges centroids that differ only by floating-point noise,
        // so each set counts distinct voxel positions along its axis.
        xs.insert(std::round(p.x * 1000.0f));
        ys.insert(std::round(p.y * 1000.0f));
        zs.insert(std::round(p.z * 1000.0f));
        EXPECT_EQ(p.r, 100);  // two columns of 0 and 200 in every voxel
    }
    EXPECT_EQ(xs.size(), 10u);
    EXPECT_EQ(ys.size(), 5u);
    EXPECT_EQ(zs.size(), 4u);
}

// ---------------------------------------------------------------- surfaces

Cloud::Ptr gently_curved_patch()
{
    // Point (i, j) is stored at index 25 * i + j, which later tests rely on when they cut a strip
    // or pick the centre. The height rises to only about 0.07 over the 0.48 wide patch.
    Cloud::Ptr cloud(new Cloud);
    for (int i = 0; i < 25; ++i)
        for (int j = 0; j < 25; ++j) {
            const float x = 0.02f * i, y = 0.02f * j;
            cloud->push_back(point(x, y, 0.2f * x * x + 0.1f * y * y, 50));
        }
    return cloud;
}

TEST(Surfaces, MovingLeastSquaresPicksTheFirstUpsamplingGiven)
{
    struct Case {
        double upRadius;
        int density;
        double voxel;
        // The method's expected output line, empty when no upsampling is used. Cases that set
        // several parameters show the precedence: radius first, then density, then voxel size.
        std::string word;
        bool grows;  // more points out than in
    };
    // The local plane is sampled in steps of 0.05: a radius of 0.03 adds no
    // points, one of 0.12 does.
    const Case cases[] = {
        {0.03, 5, 0.01, "localplane\n", false},
        {0.12, 0, 0.0, "localplane\n", true},
        {0.0, 5, 0.01, "randomdensity\n", false},
        {0.0, 0, 0.01, "voxeldilation\n", false},
        {0.0, 0, 0.0, "", false},
    };
    const Cloud::Ptr patch = gently_curved_patch();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.word);
        PclPointCloud store;
        store.setCloud(patch, 0);
        CaptureStdout();
        // A 0.06 radius spans three grid steps, and order 2 matches the patch, whose height is
        // itself quadratic in x and y.
        EXPECT_EQ(store.movingLeastSquares(0.06, 2, c.upRadius, c.density, c.voxel, 0), 0);
        const int out = store.getPointCount(PclPointCloud::mls);
        EXPECT_EQ(GetCapturedStdout(),
                  "\ninput = 625 pts\n" + c.word + "output = " + std::to_string(out) + " pts\n");
        EXPECT_GT(out, 0);
        if (c.word.empty()) {
            // Without upsampling each input point yields exactly one output point.
            EXPECT_EQ(out, 625);
        } else if (c.grows) {
            EXPECT_GT(out, 625);
        }
        for (int i = 0; i < out; ++i) {
            const pcl::PointXYZRGB p = store.getPoint(PclPointCloud::mls, i);
            // The input is grey 50, so red shows that the method colours its result itself.
            ASSERT_EQ(p.r, 255);
            ASSERT_EQ(p.g, 0);
            ASSERT_EQ(p.b, 0);
            // Compares z with the formula at the point's own x and y, so points added or shifted
            // by upsampling can be checked too, within 5 mm.
            EXPECT_NEAR(p.z, 0.2f * p.x * p.x + 0.1f * p.y * p.y, 0.005);
        }
    }
}

TEST(Surfaces, SecondTriangulationStartsFromTheFirstOnesPolygons)
{
    // One store serves both runs because the triangles belong to the store and not to a slot,
    // which is what carries them from the first call to the second.
    PclPointCloud store;
    store.setCloud(gently_curved_patch(), 0);
    CaptureStdout();
    EXPECT_EQ(store.fastTriangulation(100, 2.5, 0.1, 10, 120, 45, false, 0), 0);
    const std::string first = GetCapturedStdout();
    const int polygons = static_cast<int>(store.getTriangles().polygons.size());
    EXPECT_GT(polygons, 625);  // about two triangles per grid cell
    EXPECT_EQ(first, "\ninput = 625 pts\ninput = 0 triangles\noutput = " +
                         std::to_string(polygons) + " triangles\nshowPointCloud.625 points\n");
    EXPECT_EQ(store.getPointCount(PclPointCloud::triangulation), 625);

    Cloud::Ptr corner = gently_curved_patch();
    // Keeps the first 100 points, that is the four grid lines i = 0 to 3 of 25 points each, still
    // a connected strip.
    corner->resize(100);
    store.setCloud(corner, 1);
    CaptureStdout();
    store.fastTriangulation(100, 2.5, 0.1, 10, 120, 45, false, 1);
    EXPECT_THAT(GetCapturedStdout(),
                HasSubstr("\ninput = 100 pts\ninput = " + std::to_string(polygons) +
                          " triangles\n"));
    EXPECT_EQ(store.getPointCount(PclPointCloud::triangulation), 100);
    // The strip has at most 3 * 24 cells, so a smaller count shows that the new mesh replaced the
    // earlier one and was not added to it.
    EXPECT_LT(store.getTriangles().polygons.size(), static_cast<std::size_t>(polygons));
}

// ---------------------------------------------------------------- shape contexts

TEST(ShapeContext, DescriptorsOfASlotRoundTripThroughTheirFile)
{
    Cloud::Ptr cloud = gently_curved_patch();
    pcl::NormalEstimation<pcl::PointXYZRGB, pcl::Normal> estimation;
    pcl::PointCloud<pcl::Normal> normals;
    estimation.setInputCloud(cloud);
    estimation.setRadiusSearch(0.05);
    estimation.compute(normals);
    TempDir dir("sorvel_shape");
    pcl::io::savePCDFileBinary(dir.file("normals.pcd"), normals);

    PclPointCloud store;
    store.setCloud(cloud, 2);
    ASSERT_EQ(store.readCloudNormalFromFile(dir.file("normals.pcd"), 2), 0);
    pcl::PointCloud<pcl::ShapeContext1980>::Ptr descriptors(
        new pcl::PointCloud<pcl::ShapeContext1980>);
    descriptors->resize(3);  // replaced, not appended to
    CaptureStdout();
    EXPECT_EQ(store.shapeContext3DEstimation(2, descriptors, 0.01, 0.2), 0);
    const std::string out = GetCapturedStdout();
    char first[128];
    // Uses the same %f format as the expected output, so the comparison does not depend on how
    // many digits the normal really has.
    std::snprintf(first, sizeof first, "0 normals = %f %f %f\n", normals[0].normal_x,
                  normals[0].normal_y, normals[0].normal_z);
    EXPECT_EQ(out.substr(0, std::strlen(first)), first);
    EXPECT_THAT(out, HasSubstr("\n624 normals = "));
    ASSERT_EQ(descriptors->size(), 625u);
    // Index 312 is the grid's middle point at x = y = 0.24. Its 0.2 neighbourhood lies wholly
    // inside the patch, so its descriptor should have points to count.
    const pcl::ShapeContext1980& centre = (*descriptors)[12 * 25 + 12];
    ASSERT_EQ(sizeof(centre.descriptor) / sizeof(float), 1980u);
    float sum = 0.0f;
    for (float v : centre.descriptor) sum += v;
    // Fails for an all-zero descriptor and also for one containing NaN, since a NaN sum is not
    // greater than zero.
    EXPECT_GT(sum, 0.0f);

    ASSERT_EQ(store.writeCloudToFile(dir.file("shape.bin"), descriptors), 0);
    // Each record is 1980 descriptor floats plus the 9 of the reference frame, at 4 bytes each,
    // giving 4972500 bytes with no room for a header.
    EXPECT_EQ(std::filesystem::file_size(dir.file("shape.bin")), 625u * 1989u * 4u);
    pcl::PointCloud<pcl::ShapeContext1980>::Ptr back(new pcl::PointCloud<pcl::ShapeContext1980>);
    CaptureStdout();
    ASSERT_EQ(store.readCloudFromFile(dir.file("shape.bin"), back), 0);
    EXPECT_EQ(GetCapturedStdout(), "cloud shape = 625 points\n");
    ASSERT_EQ(back->size(), 625u);
    // A step of 52 samples 13 points and lands on the first, the centre at 312 and the last at
    // 624. Values are compared exactly, because a binary file should lose nothing.
    for (std::size_t k = 0; k < back->size(); k += 52) {
        EXPECT_TRUE(std::equal(std::begin((*back)[k].descriptor), std::end((*back)[k].descriptor),
                               std::begin((*descriptors)[k].descriptor)))
            << k;
        EXPECT_TRUE(std::equal(std::begin((*back)[k].rf), std::end((*back)[k].rf),
                               std::begin((*descriptors)[k].rf)))
            << k;
    }
}

}  // namespace
