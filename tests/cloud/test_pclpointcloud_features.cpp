// Normals and principal curvatures of the cloud store: agreement with a
// double-precision reference and with PCL's own single-thread estimators
// (see curvature_reference.h), the files and log line of the file forms,
// the colour scale and the colouring by curvature.
#include "cloud/PclPointCloud.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <pcl/features/normal_3d.h>
#include <pcl/features/principal_curvatures.h>
#include <pcl/io/pcd_io.h>
#include <pcl/search/kdtree.h>

#include <opencv2/imgcodecs.hpp>

#include "stereo/Stereo.h"
#include "curvature_reference.h"
#include "util/WorkProgress.h"
#include "file_size_limit.h"
#include "sample_dataset.h"
#include "temp_dir.h"
#include "verbose_suite.h"

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using NormalCloud = pcl::PointCloud<pcl::PointXYZRGBNormal>;
using CurvatureCloud = pcl::PointCloud<pcl::PrincipalCurvatures>;

// Splits at newlines and drops them, so text ending in a newline gives no empty last entry:
// "a\nb\n" gives two lines and an empty text gives none. That lets a test count log entries by the
// size of the result.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// A file that cannot be opened gives an empty string, just as an empty file does. Tests that
// compare two texts must therefore first make sure that one of them is not empty.
std::string fileText(const std::string& name)
{
    std::ifstream in(name);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// A square grid of points on the plane z = height, `step` apart.
Cloud::Ptr gridCloud(int side, float step, float height)
{
    Cloud::Ptr cloud(new Cloud);
    for (int i = 0; i < side; ++i) {
        for (int j = 0; j < side; ++j) {
            pcl::PointXYZRGB p;
            // The grid starts at x = 1, y = 0 and is stored row by row, so point (i, j) has index
            // i * side + j. Tests that pick a single point by index rely on this order.
            p.x = 1.0f + i * step;
            p.y = j * step;
            p.z = height;
            p.r = p.g = p.b = 100;
            cloud->push_back(p);
        }
    }
    return cloud;
}

// The surface points of a rendered street frame (ground, kerb, pavement,
// walls, cars) up to 20 m ahead: exact planes, so many neighbours lie at
// equal distances.
Cloud::Ptr streetCrop()
{
    const sample::Rig rig = sample::makeRig(320, 100, 4.7, 0.0);
    const sample::Scene scene = sample::makeScene("city", 3, 0.0);
    const sample::Frame frame = sample::renderFrame(scene, rig, sample::framePosition(rig, 0, 1.0),
                                                    true);
    Cloud::Ptr cloud(new Cloud);
    for (int v = 0; v < frame.points.rows; ++v) {
        for (int u = 0; u < frame.points.cols; ++u) {
            const cv::Vec3f w = frame.points.at<cv::Vec3f>(v, u);
            // The condition is written as a negated whole so that an undefined x or y, for which
            // every comparison is false, is skipped along with the points outside the range.
            if (!(w[0] > 0.0f && w[0] < 20.0f && std::fabs(w[1]) < 10.0f))
                continue;
            pcl::PointXYZRGB p;
            p.x = w[0];
            p.y = w[1];
            p.z = w[2] - 1.65f;
            p.r = p.g = p.b = frame.leftGrey.at<std::uint8_t>(v, u);
            cloud->push_back(p);
        }
    }
    return cloud;
}

// The batch run's crop (box 0..50, -50..50, -10..10) of a rendered street
// pair of 640 x 192 pixels after semi-global matching and reprojection.  The
// disparities come in steps, so that many neighbours of a point lie at the
// same distance from it, as in a real frame.
Cloud::Ptr matchedCrop()
{
    // Rendering and matching run once, on the first call, and later callers get the same shared
    // cloud. It must be treated as read-only, and the first call must not come while standard
    // output is already captured, since the block below starts a capture of its own.
    static const Cloud::Ptr crop = [] {
        const sample::Rig rig = sample::makeRig(480, 144, 4.7, 0.0);
        const sample::Frame frame = sample::renderFrame(sample::makeScene("city", 3, 0.0), rig,
                                                        sample::framePosition(rig, 0, 1.0), false);
        TempDir dir;
        // The matcher takes file names, so the rendered pair and its calibration go through a
        // temporary directory. The unnamed stream below is closed at the end of its statement,
        // before the calibration is read.
        cv::imwrite(dir.file("l.png"), frame.leftGrey);
        cv::imwrite(dir.file("r.png"), frame.rightGrey);
        std::ofstream(dir.file("calib.txt")) << sample::calibrationText(rig);
        Stereo stereo;
        cv::Mat disparity;
        PclPointCloud store;
        Cloud::Ptr matched(new Cloud);
        CaptureStdout();
        // The steps depend on each other and the chain stops at the first that returns something
        // other than 0. The cloud then stays empty, and the test using it fails at its check for
        // more than 3000 points.
        if (stereo.initSorvelStereo(dir.file("calib.txt"), "", "", "") == 0 &&
            stereo.sgbmSorvel(dir.file("l.png"), dir.file("r.png"), &disparity, 0, 3, 3, 0, 128, 0,
                              64, 0, 164, 1) == 0 &&
            stereo.compute3dSorvel("", "", false, 4.7, 0.0, 0.0, 0.0, 0.0, 1.65, true) == 0) {
            stereo.getReprojectedCloud(matched);
            store.setCloud(matched, 0);
            store.conditionalRemoval(0, 50, -50, 50, -10, 10, 0, pcl::PointIndices(), 1);
            store.getCloud(matched, 1);
        }
        GetCapturedStdout();
        return matched;
    }();
    return crop;
}

// PCL's estimators one after the other, on one thread: normals with a
// sorted k-d tree, then principal curvatures with the estimator's own tree.
struct Neighbours {
    int k;                   // 0: by radius
    // Both radii count only when k is 0; the nearest-neighbour cases leave them at 0.0.
    double normalRadius;
    double curvatureRadius;
};

// The reference run that the store's results are set beside. The normals are computed first
// because the curvature estimator takes them as input, matched to the points by index.
void plainPipeline(const Cloud::Ptr& input, const Neighbours& nb, NormalCloud* normals,
                   CurvatureCloud* curvatures)
{
    NormalCloud::Ptr estimated(new NormalCloud);
    // The normal estimator fills in only the normal and curvature fields, so coordinates and
    // colours have to be copied beforehand. The copy also gives the output its size.
    pcl::copyPointCloud(*input, *estimated);
    pcl::NormalEstimation<pcl::PointXYZRGB, pcl::PointXYZRGBNormal> ne;
    ne.setInputCloud(input);
    // Sorting fixes the order in which neighbours are summed. Single-precision sums depend on that
    // order in their last digits, which matters where the normal is hardly determined.
    ne.setSearchMethod(pcl::search::KdTree<pcl::PointXYZRGB>::Ptr(
        new pcl::search::KdTree<pcl::PointXYZRGB>(true)));
    // Exactly one of the two settings may be made: PCL's estimators refuse to run when both a
    // count and a radius are given.
    if (nb.k > 0)
        ne.setKSearch(nb.k);
    else
        ne.setRadiusSearch(nb.normalRadius);
    ne.compute(*estimated);

    pcl::PrincipalCurvaturesEstimation<pcl::PointXYZRGB, pcl::PointXYZRGBNormal,
                                       pcl::PrincipalCurvatures>
        pc;
    pc.setInputCloud(input);
    pc.setInputNormals(estimated);
    if (nb.k > 0)
        pc.setKSearch(nb.k);
    else
        pc.setRadiusSearch(nb.curvatureRadius);
    pc.compute(*curvatures);
    *normals = *estimated;
}

// Two NaNs count as equal, while a NaN on one side only fails, because its difference never
// compares as within 1e-5. The caller's counter is shared between fields and points, so at most
// five messages come out. Later mismatches are counted silently, the test having failed already.
void expectNear(float expected, float actual, const char* field, std::size_t i, int* reported)
{
    const bool same = (std::isnan(expected) && std::isnan(actual)) ||
                      std::fabs(expected - actual) <= 1e-5f;
    if (!same && (*reported)++ < 5)
        ADD_FAILURE() << field << " of point " << i << ": expected " << expected << ", got "
                      << actual;
}

// The size check returns from this helper only, not from the calling test, but it keeps the loop
// from reading past the shorter cloud. One counter serves all five fields, so five messages is the
// limit for the whole comparison.
void expectSameCurvatures(const CurvatureCloud& expected, const CurvatureCloud& actual)
{
    ASSERT_EQ(expected.size(), actual.size());
    int reported = 0;
    for (std::size_t i = 0; i < expected.size(); ++i) {
        expectNear(expected[i].principal_curvature_x, actual[i].principal_curvature_x, "pcx", i,
                   &reported);
        expectNear(expected[i].principal_curvature_y, actual[i].principal_curvature_y, "pcy", i,
                   &reported);
        expectNear(expected[i].principal_curvature_z, actual[i].principal_curvature_z, "pcz", i,
                   &reported);
        expectNear(expected[i].pc1, actual[i].pc1, "pc1", i, &reported);
        expectNear(expected[i].pc2, actual[i].pc2, "pc2", i, &reported);
    }
}

// ---------------------------------------------------------------------------
// Agreement with PCL's pipeline

// The street crop as it is, with every seventh point's coordinates undefined
// (as the pixels that found no match leave them), or every eighth point
// alone; or the matched crop.
enum class Input { whole, holes, sparse, matched };

// The name becomes part of the test's name, so it may hold only letters, digits and underscores
// and must be unique in its list.
struct AgreementCase {
    const char* name;
    Neighbours nb;
    Input input = Input::whole;
};

// The whole and matched variants are the shared clouds themselves, while the other two are new
// clouds. Changing a returned cloud in a test could therefore spoil the input of the tests after
// it.
Cloud::Ptr variantOf(const Cloud::Ptr& crop, Input input)
{
    Cloud::Ptr variant(new Cloud);
    switch (input) {
    case Input::whole:
        return crop;
    case Input::holes:
        *variant = *crop;
        // Starts at index 3 and so clears points 3, 10, 17 and so on, in the copy and not in the
        // shared crop.
        for (std::size_t i = 3; i < variant->size(); i += 7)
            (*variant)[i].x = (*variant)[i].y = (*variant)[i].z =
                std::numeric_limits<float>::quiet_NaN();
        // PCL skips its checks for undefined points in a cloud marked dense, so the flag has to be
        // cleared once NaNs are put in.
        variant->is_dense = false;
        return variant;
    case Input::sparse:
        // Keeps points 0, 8, 16 and so on. The caller wants more than 3000 points, so the crop
        // itself must hold more than 24000.
        for (std::size_t i = 0; i < crop->size(); i += 8)
            variant->push_back((*crop)[i]);
        return variant;
    case Input::matched:
        return matchedCrop();
    }
    // No enumerator gets here; the line gives a result for a value outside the enumeration.
    return crop;
}

// Renders the crop once per suite. The parameterised tests and the plain ones on this fixture form
// two suites, so it is rendered for each of them. The plain tests may use the fixture as long as
// they do not call GetParam().
class Agreement : public testing::TestWithParam<AgreementCase> {
protected:
    static void SetUpTestSuite() { s_crop = streetCrop(); }
    static void TearDownTestSuite() { s_crop.reset(); }
    // Shared by the tests of a suite and released after the last one; tests read it or work on a
    // variant.
    static Cloud::Ptr s_crop;
};
Cloud::Ptr Agreement::s_crop;

// The file form's normals and curvatures of `input`.
void fileFormResults(const Cloud::Ptr& input, const Neighbours& nb, NormalCloud* normals,
                     CurvatureCloud* curvatures)
{
    TempDir dir;
    const std::string name = dir.file("crop.pcd");
    PclPointCloud store;
    store.setCloud(input, 1);
    CaptureStdout();
    // The type of the fifth argument picks the overload: an integer asks for a count of
    // neighbours, a double for radii. The curvature radius comes before the normal radius, the
    // reverse of their order in Neighbours.
    const int result = nb.k > 0 ? store.principalCurvatures(1, name, "", dir.file("log"), nb.k)
                                : store.principalCurvatures(1, name, "", dir.file("log"),
                                                            nb.curvatureRadius, nb.normalRadius);
    const std::string out = GetCapturedStdout();
    // A fatal assertion leaves only this helper, so callers wrap the call in
    // ASSERT_NO_FATAL_FAILURE; otherwise they would go on to compare empty clouds.
    ASSERT_EQ(result, 0) << out;
    char suffix[16];
    // Builds the expected name ending: a count of 12 gives k12, a curvature radius of 0.25 gives
    // r25 and one of 0.01 gives r01. Both files carry the curvature radius, so normals taken with
    // 0.1 beside curvatures with 0.15 are found under r15.
    if (nb.k > 0)
        std::snprintf(suffix, sizeof suffix, "k%02d", nb.k);
    else
        std::snprintf(suffix, sizeof suffix, "r%02ld", std::lround(nb.curvatureRadius * 100));
    ASSERT_EQ(pcl::io::loadPCDFile(dir.file(std::string("crop_normals_") + suffix + ".pcd"),
                                   *normals),
              0);
    ASSERT_EQ(pcl::io::loadPCDFile(dir.file(std::string("crop_curvatures_") + suffix + ".pcd"),
                                   *curvatures),
              0);
}

// The results against the double-precision reference and PCL's pipeline (see
// curvature_reference.h), the points' coordinates and colours kept.
curvature_reference::Agreement expectAgreement(const Cloud::Ptr& input, const Neighbours& nb,
                                               const NormalCloud& normals,
                                               const CurvatureCloud& curvatures)
{
    // These are EXPECT checks because the function returns a value and the ASSERT forms work only
    // in void functions. The explicit return below does their job and keeps the loop within both
    // clouds.
    EXPECT_EQ(normals.size(), input->size());
    EXPECT_EQ(curvatures.size(), input->size());
    if (normals.size() != input->size() || curvatures.size() != input->size())
        return {};
    int reported = 0;
    for (std::size_t i = 0; i < input->size(); ++i) {
        // Compared with expectNear because an undefined point must come back undefined, and NaN
        // would fail an ordinary comparison.
        expectNear((*input)[i].x, normals[i].x, "x", i, &reported);
        // Colours are compared exactly, as packed values. The counter moves only on a mismatch and
        // shares the limit of five messages with the coordinates.
        if ((*input)[i].rgba != normals[i].rgba && reported++ < 5)
            ADD_FAILURE() << "colour of point " << i;
    }
    NormalCloud pclNormals;
    CurvatureCloud pclCurvatures;
    plainPipeline(input, nb, &pclNormals, &pclCurvatures);
    // The normal radius goes before the curvature radius here, unlike in the file form's call. A
    // swap would show only in the cases where the two differ.
    const auto reference =
        curvature_reference::compute(input, nb.k, nb.normalRadius, nb.curvatureRadius);
    // The comparison gets PCL's results as well as the reference. Its findings are checked here,
    // and the whole record is returned so that a caller can also look at how many points the
    // reference left undefined.
    const curvature_reference::Agreement agreement =
        curvature_reference::compare(reference, normals, curvatures, pclNormals, pclCurvatures);
    EXPECT_THAT(agreement.faults, testing::IsEmpty());
    return agreement;
}

TEST_P(Agreement, FileFormMatchesReferenceAndPclsSingleThreadPipeline)
{
    const Neighbours nb = GetParam().nb;
    const Cloud::Ptr input = variantOf(s_crop, GetParam().input);
    // Guards against a test that proves little: a rendering or matching step that went wrong would
    // leave a small or empty cloud.
    ASSERT_GT(input->size(), 3000u);
    NormalCloud normals;
    CurvatureCloud curvatures;
    ASSERT_NO_FATAL_FAILURE(fileFormResults(input, nb, &normals, &curvatures));
    expectAgreement(input, nb, normals, curvatures);
}

// The inner braces are count, normal radius, curvature radius. The two cases with unequal radii
// tell whether each radius reaches its own stage; with equal ones a swap would go unseen.
INSTANTIATE_TEST_SUITE_P(
    Neighbourhoods, Agreement,
    testing::Values(AgreementCase{"batch_radius", {0, 0.1, 0.1}},
                    AgreementCase{"wide_radius", {0, 0.25, 0.25}},
                    AgreementCase{"normals_narrower", {0, 0.1, 0.15}},
                    AgreementCase{"normals_wider", {0, 0.15, 0.1}},
                    AgreementCase{"nearest_12", {12, 0.0, 0.0}},
                    AgreementCase{"nearest_260_sparse", {260, 0.0, 0.0}, Input::sparse},
                    AgreementCase{"radius_too_small_for_a_plane", {0, 0.01, 0.01}},
                    AgreementCase{"batch_radius_with_holes", {0, 0.1, 0.1}, Input::holes},
                    AgreementCase{"nearest_12_with_holes", {12, 0.0, 0.0}, Input::holes},
                    AgreementCase{"wide_radius_matched", {0, 0.25, 0.25}, Input::matched}),
    [](const testing::TestParamInfo<AgreementCase>& info) { return info.param.name; });

// Small surfaces below the sensor, 2 cm between points, by radius 0.1: each
// where the normal or the curvature is plain, or where single-precision
// sums round.
using PointAt = pcl::PointXYZRGB (*)(int i, int j);

// Surfaces are worked out in double precision and rounded to float only here, so each coordinate
// is rounded once.
pcl::PointXYZRGB pointAt(double x, double y, double z)
{
    pcl::PointXYZRGB p;
    p.x = static_cast<float>(x);
    p.y = static_cast<float>(y);
    p.z = static_cast<float>(z);
    p.r = p.g = p.b = 90;
    return p;
}

// A small deterministic wobble in [-1, 1].
double wobble(int i, int j)
{
    // Depends on i and j alone, so every run builds the same surface. Where i or j is 0 the cosine
    // is fixed at cos(1), about 0.54, and the bumps stay below that.
    return std::sin(12.9898 * i + 78.233 * j) * std::cos(4.1414 * i * j + 1.0);
}

struct SurfaceCase {
    const char* name;
    // A plain function pointer, so the lambdas in the list of cases cannot capture anything and
    // must spell out the side length where they need it.
    PointAt at;
    int side;                     // side x side points
    bool someUndefined = false;   // holes, lone points or lines the reference leaves out
};

Cloud::Ptr surfaceCloud(const SurfaceCase& c)
{
    Cloud::Ptr cloud(new Cloud);
    for (int i = 0; i < c.side; ++i)
        for (int j = 0; j < c.side; ++j)
            cloud->push_back(c.at(i, j));
    // Adding points does not update the dense flag, so it is worked out from the finished cloud.
    // It comes out false for the surface with undefined points and true for the others.
    cloud->is_dense = std::all_of(cloud->begin(), cloud->end(),
                                  [](const pcl::PointXYZRGB& p) { return pcl::isFinite(p); });
    return cloud;
}

class SmallSurfaces : public testing::TestWithParam<SurfaceCase> {};

TEST_P(SmallSurfaces, MatchReferenceAndPclsPipeline)
{
    const Cloud::Ptr input = surfaceCloud(GetParam());
    const Neighbours nb{0, 0.1, 0.1};
    NormalCloud normals;
    CurvatureCloud curvatures;
    ASSERT_NO_FATAL_FAILURE(fileFormResults(input, nb, &normals, &curvatures));
    const auto agreement = expectAgreement(input, nb, normals, curvatures);
    // Checked in both directions: a flagged surface must have at least one point the reference
    // leaves undefined, and the others must have none. Without this, a reference that left out
    // everything could go unnoticed.
    EXPECT_EQ(agreement.undefinedByReference > 0, GetParam().someUndefined);
}

INSTANTIATE_TEST_SUITE_P(
    Surfaces, SmallSurfaces,
    testing::Values(
        SurfaceCase{"plane", [](int i, int j) { return pointAt(2 + 0.02 * i, 0.02 * j, -1.5); },
                    12},
        SurfaceCase{"tilted_plane",
                    [](int i, int j) {
                        // The slopes are 0.3 along x and -0.6 along y, so the normal is (-0.3,
                        // 0.6, 1) scaled to length 1, with no axis of the grid along it.
                        return pointAt(2 + 0.02 * i, 0.02 * j, -1.5 + 0.3 * 0.02 * i - 0.6 * 0.02 * j);
                    },
                    12},
        SurfaceCase{"sphere_cap",
                    [](int i, int j) {
                        // Indices 0 to 12 are centred on 6, so x and y run from -0.12 to 0.12. On
                        // a sphere of radius 0.5 the root's argument is then at least 0.25 -
                        // 0.0288 and stays positive.
                        const double x = 0.02 * (i - 6), y = 0.02 * (j - 6);
                        return pointAt(3 + x, y, -1.5 + std::sqrt(0.25 - x * x - y * y));
                    },
                    13},
        SurfaceCase{"cylinder",
                    [](int i, int j) {
                        // The angle runs from -0.3 to 0.3 radians on a radius of 0.3, which puts
                        // points 0.015 apart along the arc and 0.02 apart along the axis.
                        const double a = 0.05 * (i - 6);
                        return pointAt(3 + 0.3 * std::sin(a), 0.02 * j, -1.8 + 0.3 * std::cos(a));
                    },
                    13},
        // Far out, the bumps a few float steps of the coordinates.
        SurfaceCase{"nearly_flat",
                    [](int i, int j) {
                        // Near 40, neighbouring floats are about 3.8e-6 apart, so a bump of 2e-5
                        // is only some five steps of the x coordinate.
                        return pointAt(40 + 0.02 * i, 25 + 0.02 * j, -1.5 + 2e-5 * wobble(i, j));
                    },
                    12},
        // A ribbon 0.1 mm wide, leaning 30 degrees: single-precision sums
        // lose its width.
        SurfaceCase{"nearly_straight",
                    [](int i, int j) {
                        // The term i * 12 + j numbers the 144 points in one row 0.004 apart, so a
                        // radius of 0.1 reaches about 25 points to each side. The 12 must match
                        // the side length given below.
                        const double across = 1e-4 * wobble(i, j);
                        return pointAt(10 + 0.004 * (i * 12 + j), across * std::cos(0.5236),
                                       -1.5 + across * std::sin(0.5236));
                    },
                    12},
        SurfaceCase{"lone_point",
                    [](int i, int j) {
                        // The first point sits at y = -1, at least a metre from the rest of the
                        // grid. Within the radius of 0.1 it finds no neighbour but itself.
                        return i == 0 && j == 0 ? pointAt(2, -1, -1.5)
                                                : pointAt(2 + 0.02 * i, 0.02 * j, -1.5);
                    },
                    10, true},
        SurfaceCase{"undefined_points",
                    [](int i, int j) {
                        const float nan = std::numeric_limits<float>::quiet_NaN();
                        // The 10 must match the side length for i * 10 + j to be the point's
                        // index. Indices 3, 10, 17 up to 94 are undefined, 14 of the 100 points.
                        return (i * 10 + j) % 7 == 3 ? pointAt(nan, nan, nan)
                                                     : pointAt(2 + 0.02 * i, 0.02 * j, -1.5);
                    },
                    10, true},
        SurfaceCase{"line", [](int i, int j) { return pointAt(2 + 0.005 * (i * 8 + j), 0.5, -1.5); },
                    8, true}),
    [](const testing::TestParamInfo<SurfaceCase>& info) { return info.param.name; });

TEST_F(Agreement, InMemoryResultIsTheFileFormsAndIsPrinted)
{
    PclPointCloud store;
    store.setCloud(s_crop, 1);
    CaptureStdout();
    // The form with one radius uses it for both stages, which is why the file form is run below
    // with 0.25 twice.
    ASSERT_EQ(store.principalCurvatures(1, 0.25), 0);
    // The capture has to end here: fileFormResults starts its own, and GoogleTest allows only one
    // capture of standard output at a time.
    const std::string out = GetCapturedStdout();

    // The same results as the file form's.
    NormalCloud normals;
    CurvatureCloud expected;
    ASSERT_NO_FATAL_FAILURE(fileFormResults(s_crop, {0, 0.25, 0.25}, &normals, &expected));
    CurvatureCloud::Ptr curvatures(new CurvatureCloud);
    ASSERT_EQ(store.getCurvaturesCloud(curvatures), 0);
    expectSameCurvatures(expected, *curvatures);

    const std::string n = std::to_string(s_crop->size());
    const std::string time = R"(\d\d:\d\d:\d+\.\d{6})";
    // Takes both "0.53 s" and "1 min 05 s", so that the test also passes on a slow machine. The
    // outer brackets keep the alternatives together once the piece is put into a longer pattern.
    const std::string readable = R"((\d+\.\d\d s|\d+ min \d\d s))";
    EXPECT_TRUE(std::regex_search(out, std::regex("Normals \\(R 0\\.250\\) = " + readable + "\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("Curvatures \\(R 0\\.250\\) = " + readable + "\n")))
        << out;
    EXPECT_TRUE(std::regex_search(out, std::regex("TOTAL = " + time + "\n"))) << out;
    EXPECT_THAT(out, HasSubstr("Curvatures:ptsIn = " + n + "\nptsOut = " + n + "\n"));
}

TEST(CurvatureProgress, CountsTheBlocksOfBothStagesAndACancelledRunKeepsTheLastResult)
{
    const Cloud::Ptr grid = gridCloud(40, 0.05f, 0.0f);  // 1600 points: 7 blocks of 256
    PclPointCloud store;
    store.setCloud(grid, 1);
    WorkProgress whole;
    CaptureStdout();
    ASSERT_EQ(store.principalCurvatures(1, 0.2, &whole), 0);
    GetCapturedStdout();
    // 1600 / 256 is 6.25, which rounds up to 7 blocks, and the normals and the curvatures each go
    // through them once: 2 * 7 = 14.
    EXPECT_EQ(whole.total(), 14);
    EXPECT_EQ(whole.done(), 14);
    CurvatureCloud::Ptr first(new CurvatureCloud);
    ASSERT_EQ(store.getCurvaturesCloud(first), 0);
    ASSERT_EQ(first->size(), grid->size());

    // The slot now holds 400 points instead of 1600, so a result left by the cancelled run could
    // not pass for the earlier one.
    store.setCloud(gridCloud(20, 0.05f, 0.5f), 1);
    WorkProgress cancelled;
    cancelled.cancel();
    CaptureStdout();
    // Cancelled before the start, so not even one block is counted. The result 1 sets a cancelled
    // run apart from success (0) and from a failure of the file forms (-1).
    EXPECT_EQ(store.principalCurvatures(1, 0.2, &cancelled), 1);
    EXPECT_EQ(GetCapturedStdout(), "") << "a cancelled run prints nothing";
    EXPECT_EQ(cancelled.done(), 0);
    CurvatureCloud::Ptr kept(new CurvatureCloud);
    ASSERT_EQ(store.getCurvaturesCloud(kept), 0);
    expectSameCurvatures(*first, *kept);
    // The normals beside them stay too: the last result still colours a slot
    // of its size.
    TempDir dir;
    std::ofstream(dir.file("scale.txt")) << "0\t0\t255\n255\t0\t0\n";
    ASSERT_EQ(store.readColorScale(dir.file("scale.txt")), 0);
    // The slot needs the 1600 points of the kept result, because colouring a shorter one throws.
    // Quantity 3 is taken from the normals, so this call reads them and not the curvatures.
    store.setCloud(grid, 2);
    EXPECT_NO_THROW(store.showCurvatures(2, 3, 0.5));
}

TEST_F(Agreement, AnyNumberOfThreadsWritesTheSameFiles)
{
    TempDir dir;
    PclPointCloud store;
    store.setCloud(s_crop, 1);
    // Gives the bytes of one output file, such as t2_normals_r10.pcd for two threads. The name
    // must follow the one handed to the run below, with the radius of 0.1 as r10.
    const auto bytesOf = [&](int threads, const char* what) {
        return fileText(dir.file("t" + std::to_string(threads) + what + "_r10.pcd"));
    };
    CaptureStdout();
    for (int threads : {1, 2, 5, 0}) {
        store.setThreads(threads);
        ASSERT_EQ(store.principalCurvatures(1, dir.file("t" + std::to_string(threads) + ".pcd"), "",
                                            dir.file("log"), 0.1, 0.1),
                  0);
    }
    // Only the message is checked for a negative count; no run follows it.
    store.setThreads(-3);
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("setThreads: -3 is no number of threads; one per core is used\n"));

    // Missing files read as empty texts and would compare equal, so this first shows that there is
    // something to compare. Each point takes at least 32 bytes: eight four-byte values for
    // coordinates, colour, normal and curvature.
    ASSERT_GT(bytesOf(1, "_normals").size(), s_crop->size() * 32);
    for (int threads : {2, 5, 0}) {
        // Compared inside EXPECT_TRUE because EXPECT_EQ would print both binary files when they
        // differ.
        EXPECT_TRUE(bytesOf(threads, "_normals") == bytesOf(1, "_normals")) << threads;
        EXPECT_TRUE(bytesOf(threads, "_curvatures") == bytesOf(1, "_curvatures")) << threads;
    }
}

// ---------------------------------------------------------------------------
// File forms: names, log line, failures

TEST(CurvatureFiles, BatchFormLogsOneLinePerRunAndSavesBothClouds)
{
    TempDir dir;
    const std::string name = dir.file("0000000012_01.pcd");
    const std::string log = dir.file("principalCurvatures.log");
    PclPointCloud store;
    store.setCloud(gridCloud(10, 0.05f, -1.0f), 1);

    CaptureStdout();
    EXPECT_EQ(store.principalCurvatures(1, name, "", log, 0.1, 0.1), 0);
    // The same call again: the log must grow by a line while the two cloud files keep their names.
    EXPECT_EQ(store.principalCurvatures(1, name, "", log, 0.1, 0.1), 0);
    const std::string out = GetCapturedStdout();

    const std::string normals = dir.file("0000000012_01_normals_r10.pcd");
    const std::string curvatures = dir.file("0000000012_01_curvatures_r10.pcd");
    const std::vector<std::string> logLines = linesOf(fileText(log));
    ASSERT_EQ(logLines.size(), 2u);
    // The path goes into a pattern, so its special characters are escaped first; "a.pcd" becomes
    // "a\.pcd". After the name come the points read, the two radii with six decimals, a whole
    // number that varies from run to run, and the points written.
    const std::regex line(std::regex_replace(name, std::regex(R"([.^$|()\[\]{}*+?\\])"), R"(\$&)") +
                          R"( 100 0\.100000 0\.100000 \d+ 100)");
    for (const std::string& l : logLines)
        EXPECT_TRUE(std::regex_match(l, line)) << l;
    EXPECT_THAT(out, HasSubstr("Curvatures:ptsIn = 100\nptsOut = 100\nsaved: " + normals +
                               "\nsaved: " + curvatures + "\n"));

    NormalCloud savedNormals;
    CurvatureCloud savedCurvatures;
    ASSERT_EQ(pcl::io::loadPCDFile(normals, savedNormals), 0);
    ASSERT_EQ(pcl::io::loadPCDFile(curvatures, savedCurvatures), 0);
    // Fatal because point 55 is read next. That is i = 5, j = 5, well inside the grid.
    ASSERT_EQ(savedNormals.size(), 100u);
    EXPECT_EQ(savedCurvatures.size(), 100u);
    // A plane below the origin: every normal points up, towards the viewpoint.
    EXPECT_NEAR(savedNormals[55].normal_z, 1.0f, 1e-5f);
    EXPECT_NEAR(savedNormals[55].z, -1.0f, 1e-6f);
}

struct NameCase {
    double radius;
    const char* suffix;
};

class CurvatureFileNames : public testing::TestWithParam<NameCase> {};

TEST_P(CurvatureFileNames, CarryTheCurvatureRadiusInHundredths)
{
    TempDir dir;
    const std::string input = dir.file("a.pcd");
    // The input must exist on disk for this form, and the results are expected beside it under the
    // same base name.
    ASSERT_EQ(pcl::io::savePCDFileBinary(input, *gridCloud(6, 0.05f, -1.0f)), 0);
    PclPointCloud store;
    CaptureStdout();
    // The normal radius never shows in the names.
    EXPECT_EQ(store.principalCurvatures(input, "", dir.file("log"), GetParam().radius, 0.3), 0);
    GetCapturedStdout();
    EXPECT_TRUE(fs::exists(dir.file(std::string("a_normals_") + GetParam().suffix + ".pcd")));
    EXPECT_TRUE(fs::exists(dir.file(std::string("a_curvatures_") + GetParam().suffix + ".pcd")));
}

// The hundredths are rounded and padded to two digits: 0.125 gives 12.5 and so r13, 0.004 gives
// 0.4 and so r00, 0.05 gives r05. A radius of 1.5 takes three digits, r150.
INSTANTIATE_TEST_SUITE_P(Radii, CurvatureFileNames,
                         testing::Values(NameCase{0.125, "r13"}, NameCase{1.5, "r150"},
                                         NameCase{0.1, "r10"}, NameCase{0.05, "r05"},
                                         NameCase{0.004, "r00"}));

TEST(CurvatureFiles, NearestFormNamesTheCountAndLogsIt)
{
    TempDir dir;
    const std::string input = dir.file("b.pcd");
    ASSERT_EQ(pcl::io::savePCDFileBinary(input, *gridCloud(5, 0.05f, -1.0f)), 0);
    PclPointCloud store;
    CaptureStdout();
    EXPECT_EQ(store.principalCurvatures(input, "", dir.file("log"), 8), 0);
    GetCapturedStdout();
    EXPECT_TRUE(fs::exists(dir.file("b_normals_k08.pcd")));
    EXPECT_TRUE(fs::exists(dir.file("b_curvatures_k08.pcd")));
    // The count 8 takes the place of the two radii in the log line. Using at(0) makes an empty log
    // fail with an exception instead of reading past the end.
    EXPECT_TRUE(std::regex_match(linesOf(fileText(dir.file("log"))).at(0),
                                 std::regex(".*/b\\.pcd 25 8 \\d+ 25")));
}

TEST(CurvatureFiles, MissingInputIsReportedAndNothingIsWritten)
{
    TempDir dir;
    const std::string input = dir.file("missing.pcd");
    PclPointCloud store;
    CaptureStdout();
    EXPECT_EQ(store.principalCurvatures(input, "", dir.file("log"), 0.1, 0.1), -1);
    // The integer 10 selects the nearest-neighbour form, so both forms are covered.
    EXPECT_EQ(store.principalCurvatures(input, "", dir.file("log"), 10), -1);
    const std::string out = GetCapturedStdout();
    // The whole output is compared, so a line of counts or a "saved:" line would fail the test
    // too. The check below also rules out a log file.
    EXPECT_EQ(out, "Error Reading File: " + input + "\nError Reading File: " + input + "\n");
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(CurvatureFiles, EmptyInputLogsItsRunAndReportsTheFailedSaves)
{
    // An empty slot, and an empty cloud file as the library writes one.
    const struct {
        const char* input;
        // Function pointers hide which overload is called, so both kinds of input go through the
        // same checks.
        int (*run)(PclPointCloud&, const std::string& name, const std::string& log);
    } inputs[] = {
        {"slot", [](PclPointCloud& store, const std::string& name, const std::string& log) {
             return store.principalCurvatures(1, name, "", log, 0.1, 0.1);
         }},
        {"file", [](PclPointCloud& store, const std::string& name, const std::string& log) {
             return store.principalCurvatures(name, "", log, 0.1, 0.1);
         }},
    };
    for (const auto& in : inputs) {
        TempDir dir;
        const std::string name = dir.file("c.pcd");
        // The file is written for both inputs, but the slot form uses its path only to name the
        // results; its input is slot 1 of a new store, which was never filled.
        ASSERT_EQ(pcl::io::savePCDFileBinary(name, Cloud()), 0);
        PclPointCloud store;
        CaptureStdout();
        // The call fails because of the two saves alone. The log line is still written, with 0
        // points in and 0 out.
        EXPECT_EQ(in.run(store, name, dir.file("log")), -1) << in.input;
        const std::string out = GetCapturedStdout();
        EXPECT_TRUE(std::regex_match(fileText(dir.file("log")),
                                     std::regex(".*/c\\.pcd 0 0\\.100000 0\\.100000 \\d+ 0\n")))
            << in.input;
        EXPECT_THAT(out, HasSubstr("Error Writing File: " + dir.file("c_normals_r10.pcd"))) << in.input;
        EXPECT_THAT(out, HasSubstr("Error Writing File: " + dir.file("c_curvatures_r10.pcd"))) << in.input;
        EXPECT_THAT(out, testing::Not(HasSubstr("saved:"))) << in.input;
        EXPECT_FALSE(fs::exists(dir.file("c_normals_r10.pcd"))) << in.input;
    }
}

// What cannot be written is said in a line and fails the call; what can be
// written still is.
struct WriteFailureCase {
    const char* name;
    const char* input;         // beside it go the normals and curvatures
    const char* log;
    // Above 0, a log of this size exists before the call; at 0 there is none.
    std::size_t logBytesBefore;
    rlim_t largestFile;        // a smaller one stands for a full disk
    // Together with the next field this states what should happen: the call returns 0 only when
    // both are true.
    bool logWritten;
    bool cloudsWritten;
    const char* logMessage;    // the line said about the log, before its name; "" for none
};

class CurvatureWriteFailures : public testing::TestWithParam<WriteFailureCase> {};

TEST_P(CurvatureWriteFailures, FailTheCallWithTheirLine)
{
    const WriteFailureCase& c = GetParam();
    TempDir dir;
    const std::string input = dir.file(c.input);
    const std::string log = dir.file(c.log);
    // Cuts off the four characters of ".pcd", so every input name in the cases has to end that
    // way.
    const std::string base = input.substr(0, input.size() - 4);
    const std::string normals = base + "_normals_r10.pcd";
    const std::string curvatures = base + "_curvatures_r10.pcd";
    if (c.logBytesBefore > 0)
        std::ofstream(log) << std::string(c.logBytesBefore, 'x');
    PclPointCloud store;
    store.setCloud(gridCloud(20, 0.02f, -1.0f), 1);  // 400 points: files of 8 to 13 kB

    int result = 0;
    CaptureStdout();
    {
        // The block keeps the limit to this one call; the checks after it run outside it.
        FileSizeLimit limit(c.largestFile);
        result = store.principalCurvatures(1, input, "", log, 0.1, 0.1);
    }
    const std::string out = GetCapturedStdout();

    EXPECT_EQ(result, c.logWritten && c.cloudsWritten ? 0 : -1) << out;
    EXPECT_EQ(fs::exists(normals), c.cloudsWritten) << out;
    EXPECT_EQ(fs::exists(curvatures), c.cloudsWritten) << out;
    for (const std::string& file : {normals, curvatures}) {
        // Each file must have exactly one of the two lines, "saved:" or "Error Writing File:", in
        // agreement with whether it exists.
        EXPECT_EQ(out.find("saved: " + file + "\n") != std::string::npos, c.cloudsWritten) << out;
        EXPECT_EQ(out.find("Error Writing File: " + file + "\n") != std::string::npos,
                  !c.cloudsWritten)
            << out;
    }
    EXPECT_THAT(out, HasSubstr("Curvatures:ptsIn = 400\nptsOut = 400\n"));
    if (*c.logMessage != '\0') {
        EXPECT_THAT(out, HasSubstr(c.logMessage + log + "\n"));
    }
    const std::string logText = fileText(log);
    // Where the log could not be written, its text must be what it was before, so that no partial
    // line is left. This also fits a log that does not exist, since both sides are then empty.
    if (c.logWritten)
        EXPECT_TRUE(std::regex_match(logText, std::regex(".* 400 0\\.100000 0\\.100000 \\d+ 400\n")))
            << logText;
    else
        EXPECT_EQ(logText, std::string(c.logBytesBefore, 'x'));
}

// The limits are chosen against the cloud files of 8 to 13 kB. A log of 70000 bytes is already
// over 65536 and cannot grow, while the clouds still fit. At 4096 neither cloud fits, but a single
// log line does.
INSTANTIATE_TEST_SUITE_P(
    Cases, CurvatureWriteFailures,
    testing::Values(
        WriteFailureCase{"all_written", "d.pcd", "log", 0, RLIM_INFINITY, true, true, ""},
        WriteFailureCase{"log_directory_missing", "d.pcd", "no/such/dir/log", 0, RLIM_INFINITY,
                         false, true, "error opening log file: "},
        WriteFailureCase{"log_cannot_grow", "d.pcd", "log", 70000, 65536, false, true,
                         "Error Writing File: "},
        WriteFailureCase{"cloud_directory_missing", "no/such/dir/d.pcd", "log", 0, RLIM_INFINITY,
                         true, false, ""},
        WriteFailureCase{"disk_full_for_the_clouds", "d.pcd", "log", 0, 4096, true, false, ""}),
    [](const testing::TestParamInfo<WriteFailureCase>& info) { return info.param.name; });

TEST(CurvatureFiles, EveryFileFormReportsAFailedWrite)
{
    TempDir dir;
    const std::string input = dir.file("e.pcd");
    ASSERT_EQ(pcl::io::savePCDFileBinary(input, *gridCloud(20, 0.02f, -1.0f)), 0);
    PclPointCloud store;
    store.setCloud(gridCloud(20, 0.02f, -1.0f), 1);
    // With the log in a missing directory and the clouds in a good one, the first three calls can
    // fail only through the log.
    const std::string log = dir.file("no/such/dir/log");
    CaptureStdout();
    EXPECT_EQ(store.principalCurvatures(input, "", log, 0.1, 0.1), -1);
    EXPECT_EQ(store.principalCurvatures(input, "", log, 8), -1);
    EXPECT_EQ(store.principalCurvatures(1, input, "", log, 8), -1);
    int result = 0;
    {
        // The last call has a usable log path, so here the failure comes from the clouds, which do
        // not fit into 4096 bytes.
        FileSizeLimit limit(4096);
        result = store.principalCurvatures(input, "", dir.file("log"), 8);
    }
    const std::string out = GetCapturedStdout();
    EXPECT_EQ(result, -1) << out;
    EXPECT_THAT(out, HasSubstr("Error Writing File: " + dir.file("e_normals_k08.pcd") + "\n"));
}

// ---------------------------------------------------------------------------
// Normals of a slot and of a region

TEST(SlotNormals, NearestFormIsSilentAndRadiusFormCountsTheNormals)
{
    PclPointCloud store;
    store.setCloud(gridCloud(10, 0.05f, -1.0f), 2);

    CaptureStdout();
    EXPECT_EQ(store.computeNormals(2, 10), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    TempDir dir;
    CaptureStdout();
    // Written before the radius form runs, so that k.pcd holds the normals of the
    // nearest-neighbour form.
    ASSERT_EQ(store.writeCloudNormalToFile(dir.file("k.pcd"), 2), 0);
    EXPECT_EQ(store.computeNormals(2, 0.1), 0);
    ASSERT_EQ(store.writeCloudNormalToFile(dir.file("r.pcd"), 2), 0);
    // The output covers both writes and the radius run, so this also shows that writing the
    // normals prints nothing.
    EXPECT_EQ(GetCapturedStdout(), "100 normals\n");

    for (const char* name : {"k.pcd", "r.pcd"}) {
        pcl::PointCloud<pcl::Normal> normals;
        ASSERT_EQ(pcl::io::loadPCDFile(dir.file(name), normals), 0);
        ASSERT_EQ(normals.size(), 100u) << name;
        EXPECT_NEAR(normals[44].normal_z, 1.0f, 1e-5f) << name;
    }
}

TEST(RegionNormals, CountsTheNeighboursOfThePointAndTheirNormals)
{
    PclPointCloud store;
    store.setCloud(gridCloud(20, 0.02f, 0.0f), 4);
    // Grid points within 0.05 of (1.2, 0.2, 0): offsets (i, j) with i² + j² < 6.25.
    CaptureStdout();
    // The centre is grid point (10, 10), far enough from the edges for the full circle. The
    // squared offsets 0, 1, 2, 4 and 5 occur 1, 4, 4, 4 and 8 times, which makes 21 points.
    EXPECT_EQ(store.computeRegionNormals(4, 0.05, 1.2f, 0.2f, 0.0f), 0);
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, HasSubstr("21 neighbors found\n"));
    EXPECT_THAT(out, HasSubstr("\n21 normals\n"));
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(NN Computation = \d\d:\d\d:)"))) << out;
    EXPECT_TRUE(std::regex_search(out, std::regex(R"(Normal Computation of region = \d\d:)")))
        << out;
    // The slot keeps its 400 points; the region is not cut out of it.
    EXPECT_EQ(store.getPointCount(4), 400);
}

TEST(RegionNormals, PointWithoutNeighboursGivesNoNormals)
{
    PclPointCloud store;
    store.setCloud(gridCloud(10, 0.05f, -1.0f), 4);
    for (int id : {4, 5}) {  // a far point, an empty slot
        CaptureStdout();
        // Finding no neighbours is a valid result and not an error, so the call still returns 0.
        EXPECT_EQ(store.computeRegionNormals(id, 0.1, 15.0f, 0.0f, 0.0f), 0);
        const std::string out = GetCapturedStdout();
        EXPECT_THAT(out, HasSubstr("0 neighbors found\n")) << id;
        EXPECT_THAT(out, HasSubstr("\n0 normals\n")) << id;
    }
}

// ---------------------------------------------------------------------------
// Colour scale and colouring

// A scale whose colour i reads back as its own number: red i % 256, green i / 256.
void writeCountingScale(const std::string& name, int colours)
{
    std::ofstream out(name);
    for (int i = 0; i < colours; ++i)
        out << i % 256 << '\t' << i / 256 << '\t' << 7 << '\n';
}

// Reads back what writeCountingScale wrote: colour 500 is stored as red 244, green 1, and 244 +
// 256 gives 500 again. Blue plays no part.
int colourNumber(const pcl::PointXYZRGB& p)
{
    return p.r + 256 * p.g;
}

TEST(ColorScale, ReadsUpToTheFirstLineWithoutThreeNumbers)
{
    TempDir dir;
    struct Case {
        const char* text;
        int colours;
    };
    // Numbers are read in threes whatever the line breaks, so two colours on one line count as
    // two. Reading stops at the first text that is no number: "7 8 9" after the broken line is not
    // reached. Even a scale without colours returns 0.
    const Case cases[] = {{"1 2 3\n4 5 6\n\n", 2},
                          {"1\t2\t3\n4 5 x\n7 8 9\n", 1},
                          {"  1 2 3   4 5 6", 2},
                          {"", 0},
                          {"a b c\n1 2 3\n", 0}};
    for (const Case& c : cases) {
        std::ofstream(dir.file("scale.txt")) << c.text;
        PclPointCloud store;
        CaptureStdout();
        EXPECT_EQ(store.readColorScale(dir.file("scale.txt")), 0);
        EXPECT_EQ(GetCapturedStdout(),
                  std::to_string(c.colours) + " elements read in color scale file\n")
            << c.text;
    }
}

// The blank line at the end must not count as a further colour, which would give 1002 and shift
// every later choice of colour.
TEST(ColorScale, ThousandAndOneColoursFollowedByAnEmptyLine)
{
    TempDir dir;
    writeCountingScale(dir.file("scale.txt"), 1001);
    std::ofstream(dir.file("scale.txt"), std::ios::app) << "\n";
    PclPointCloud store;
    CaptureStdout();
    store.readColorScale(dir.file("scale.txt"));
    EXPECT_EQ(GetCapturedStdout(), "1001 elements read in color scale file\n");
}

class Colouring : public testing::Test {
protected:
    void SetUp() override
    {
        // With 1001 colours the indices run from 0 to 1000, so a test can read a share of the
        // limit directly from the colour number.
        writeCountingScale(m_dir.file("scale.txt"), 1001);
        CaptureStdout();
        m_store.readColorScale(m_dir.file("scale.txt"));
        // A plane z = -1: normals (0, 0, 1), so |normal_x| is 0 and |normal_z| 1.
        m_store.setCloud(gridCloud(8, 0.05f, -1.0f), 1);
        m_store.principalCurvatures(1, 0.1);
        GetCapturedStdout();
        // Slot 4 gets its own copy to be coloured, so the tests can take the uncoloured points
        // from slot 1 again.
        Cloud::Ptr copy(new Cloud);
        m_store.getCloud(copy, 1);
        m_store.setCloud(copy, 4);
    }

    // The colour numbers of slot 4 after colouring it.
    std::vector<int> coloured(int opc, double limit)
    {
        CaptureStdout();
        // If this call threw, the capture would stay open and the next one would abort the
        // program. Tests that expect an exception call showCurvatures directly instead.
        m_store.showCurvatures(4, opc, limit);
        GetCapturedStdout();
        std::vector<int> numbers;
        for (int i = 0; i < m_store.getPointCount(4); ++i)
            numbers.push_back(colourNumber(m_store.getPoint(4, i)));
        return numbers;
    }

    TempDir m_dir;
    PclPointCloud m_store;
};

TEST_F(Colouring, QuantityScaledAgainstTheLimitPicksTheColour)
{
    struct Case {
        int opc;
        double limit;
        int colour;
    };
    // The colour number is the value's share of the limit times 1000, held at 1000 from the limit
    // upwards: |normal_z| = 1 against a limit of 4 gives 250, against 2 gives 500.
    const Case cases[] = {
        {1, 0.05, 0},     // v = 0
        {3, 2.0, 500},    // v = limit / 2
        {3, 1.0, 1000},   // v = limit
        {3, 0.05, 1000},  // v above the limit
        {3, 4.0, 250},
        {0, 0.5, 0},      // no quantity: colour 0 throughout
        {11, 0.5, 0},
        {3, 0.0, 1000},   // a limit of 0 puts everything at the top
    };
    for (const Case& c : cases) {
        // Slot 4 is coloured again for every case, so each case also shows that the colours of the
        // one before are replaced.
        const std::vector<int> numbers = coloured(c.opc, c.limit);
        ASSERT_EQ(numbers.size(), 64u);
        EXPECT_EQ(numbers, std::vector<int>(64, c.colour)) << "opc " << c.opc << " limit "
                                                            << c.limit;
    }
}

// The slot has 65 points and the result 64. The added point's colour number is 11 + 256 * 22 =
// 5643, which no colour of the scale has, so it is clear that it was left alone.
TEST_F(Colouring, PointsBeyondTheResultKeepTheirColour)
{
    Cloud::Ptr longer(new Cloud);
    m_store.getCloud(longer, 1);
    pcl::PointXYZRGB extra = longer->back();
    extra.r = 11;
    extra.g = 22;
    extra.b = 33;
    longer->push_back(extra);
    m_store.setCloud(longer, 4);
    const std::vector<int> numbers = coloured(1, 0.05);
    EXPECT_EQ(numbers.front(), 0);
    EXPECT_EQ(numbers.back(), 11 + 256 * 22);
}

TEST_F(Colouring, MissingScaleFileKeepsTheLoadedScale)
{
    CaptureStdout();
    m_store.readColorScale(m_dir.file("none.txt"));
    EXPECT_EQ(GetCapturedStdout(),
              "error reading color scale file: " + m_dir.file("none.txt") + "\n");
    // Colour 1000 is the last of the loaded scale, so reaching it shows that all 1001 colours are
    // still there.
    EXPECT_EQ(coloured(3, 1.0), std::vector<int>(64, 1000));
}

TEST_F(Colouring, ShorterSlotOrEmptyScaleIsAnOutOfRangeError)
{
    Cloud::Ptr shorter(new Cloud);
    m_store.getCloud(shorter, 1);
    // Ten points against a result of 64: a slot shorter than the result throws, whereas a longer
    // one is coloured as far as the result goes.
    shorter->resize(10);
    m_store.setCloud(shorter, 4);
    EXPECT_THROW(m_store.showCurvatures(4, 7, 0.5), std::out_of_range);

    // An existing file without colours replaces the loaded scale, unlike a missing file, which
    // keeps it. Slot 1 has the full 64 points, so the exception now comes from the scale.
    std::ofstream(m_dir.file("empty.txt")) << "";
    CaptureStdout();
    m_store.readColorScale(m_dir.file("empty.txt"));
    GetCapturedStdout();
    EXPECT_THROW(m_store.showCurvatures(1, 7, 0.5), std::out_of_range);
}

// With no result to show, the call prints its line and returns without an exception, although this
// store has no colour scale either. The red value of 100 is the grey that gridCloud gives its
// points.
TEST(ColouringBeforeAnyRun, SaysSoAndLeavesTheSlotAlone)
{
    PclPointCloud store;
    store.setCloud(gridCloud(3, 0.05f, 0.0f), 4);
    CaptureStdout();
    store.showCurvatures(4, 7, 0.5);
    EXPECT_EQ(GetCapturedStdout(), "showCurvatures: no curvatures computed yet\n");
    EXPECT_EQ(store.getPoint(4, 0).r, 100);
}

}  // namespace
