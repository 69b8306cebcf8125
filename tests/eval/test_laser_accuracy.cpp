// The stereo chain measured against the laser and the truth of a generated
// recording: the laser's own ground against the exact pose, the levelling's
// ground against the laser's, the depth at the laser's pixels, and a wall in
// front.
#include "eval/Accuracy.h"
#include "pipeline/AccuracyRun.h"
#include "io/LaserScan.h"
#include "stereo/Stereo.h"
#include "sample_dataset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "temp_dir.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

constexpr double kRadToDeg = 180.0 / M_PI;

struct Evaluated {
    GroundPose laser;
    GroundPose stereo;
    DepthAccuracy depth;
    MapAccuracy map;
    std::string out;  // what the measurement said
};

std::vector<LaserPoint> asPoints(const std::vector<cv::Vec4f>& scan)
{
    std::vector<LaserPoint> points;
    for (const cv::Vec4f& p : scan) points.push_back({p[0], p[1], p[2], p[3]});
    return points;
}

// One frame of the scene laid out as a recording with its scan, through the
// dialog's chain (semi-global matching with the form's defaults, reprojection
// with the pose found on the ground), then measured as sorvel-eval does.
Evaluated evaluate(const sample::Rig& rig, const sample::Scene& scene, const TempDir& dir)
{
    Evaluated result;
    const fs::path recording = dir.path() / "road" / "2024_05_17_drive_0001";
    const fs::path calib = dir.path() / "road" / "2024_05_17_calib";
    for (const fs::path& d : {recording / "image_00" / "data", recording / "image_01" / "data",
                              recording / "velodyne_points" / "data", calib})
        fs::create_directories(d);
    const std::string left = (recording / "image_00" / "data" / "0000000000.png").string();
    const std::string right = (recording / "image_01" / "data" / "0000000000.png").string();
    const cv::Vec3d at = sample::framePosition(rig, 0, 1.0);
    const sample::Frame frame = sample::renderFrame(scene, rig, at, false);
    EXPECT_TRUE(cv::imwrite(left, frame.leftGrey));
    EXPECT_TRUE(cv::imwrite(right, frame.rightGrey));
    std::ofstream(calib / "calib_cam_to_cam.txt") << sample::calibrationText(rig);
    std::ofstream(calib / "calib_velo_to_cam.txt") << sample::laserCalibrationText(rig, sample::Laser());
    std::string problem;
    EXPECT_TRUE(writeLaserScan((recording / "velodyne_points" / "data" / "0000000000.bin").string(),
                               asPoints(sample::scanLaser(scene, rig, at, sample::Laser(), 11)), &problem))
        << problem;

    Stereo stereo;
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, stereo.initSorvelStereo((calib / "calib_cam_to_cam.txt").string(), "", "", ""));
    cv::Mat disparity;
    EXPECT_EQ(0, stereo.sgbmSorvel(left, right, &disparity, 5, 5, 3, 0, 128, 0, 64, 0, 164, 1));
    EXPECT_EQ(0, stereo.compute3dSorvel("", "", false, 0, 0, 0, 0, 0, 1.65, false));
    testing::internal::GetCapturedStdout();
    FrameAccuracy figures;
    testing::internal::CaptureStdout();
    EXPECT_EQ("", measureFrame(stereo, !stereo.groundRefused(), recording.string(), left, &figures));
    result.out = testing::internal::GetCapturedStdout();
    result.laser = figures.laser;
    result.stereo = figures.stereo;
    result.depth = figures.depth;
    result.map = figures.map;
    return result;
}

class LaserAgainstTruth : public ::testing::TestWithParam<std::pair<double, double>> {};

TEST_P(LaserAgainstTruth, GroundPoseIsExactWithinTheNoiseAndTheLevellingAgrees)
{
    const auto [pitch, roll] = GetParam();
    const sample::Rig rig = sample::makeRig(1242, 375, pitch, roll);
    TempDir dir("accuracy");
    const Evaluated e = evaluate(rig, sample::makeScene("road", 7, 0.0), dir);

    ASSERT_TRUE(e.laser.found);
    EXPECT_GT(e.laser.points, 2000);
    // 1 cm of range noise over thousands of ground returns.
    EXPECT_NEAR(pitch, e.laser.pitchDeg, 0.02);
    EXPECT_NEAR(roll, e.laser.rollDeg, 0.02);
    EXPECT_NEAR(rig.cameraHeight, e.laser.heightM, 0.005);

    ASSERT_TRUE(e.stereo.found);
    EXPECT_NEAR(e.laser.pitchDeg, e.stereo.pitchDeg, 0.1);
    EXPECT_NEAR(e.laser.rollDeg, e.stereo.rollDeg, 0.1);
    EXPECT_NEAR(e.laser.heightM, e.stereo.heightM, 0.05);

    // The depth at the laser's pixels: dense, few outliers, the error
    // growing with the distance.
    const DepthAccuracy& d = e.depth;
    EXPECT_GT(d.laserPixels, 5000);
    EXPECT_GT(d.density, 0.6);
    EXPECT_LT(d.outlierShare, 0.1);
    EXPECT_LT(d.meanRelError, 0.05);
    ASSERT_EQ(kAccuracyBins, static_cast<int>(d.byDistance.size()));
    const AccuracyBin& near = d.byDistance[0];
    const AccuracyBin& far = d.byDistance[3];  // 30 to 40 m
    ASSERT_GT(near.compared, 100);
    ASSERT_GT(far.compared, 20);
    EXPECT_GT(far.meanAbsErrorM, 4 * near.meanAbsErrorM);
    EXPECT_EQ(static_cast<size_t>(d.compared), d.errors.size());

    // The stereo map against the laser's over the same cells: the road is
    // flat, so both agree within millimetres on most cells.
    ASSERT_TRUE(e.map.computed);
    EXPECT_GT(e.map.cells, 1000);
    EXPECT_LT(e.map.medianErrorM, 0.01);
    EXPECT_LT(e.map.p90ErrorM, 0.03);
    EXPECT_THAT(e.out, Not(HasSubstr("no laser ground")));
}

INSTANTIATE_TEST_SUITE_P(Poses, LaserAgainstTruth,
                         ::testing::Values(std::make_pair(4.7, 0.0), std::make_pair(3.0, 1.5),
                                           std::make_pair(6.0, -2.0)));

TEST(LaserAccuracy, TheSameFrameGivesTheSameFiguresEveryRun)
{
    const sample::Rig rig = sample::makeRig(621, 188, 4.7, 0.5);
    const sample::Scene scene = sample::makeScene("city", 3, 0.0);
    TempDir first("accuracy"), second("accuracy");
    const Evaluated a = evaluate(rig, scene, first);
    const Evaluated b = evaluate(rig, scene, second);
    EXPECT_EQ(a.laser.pitchDeg, b.laser.pitchDeg);
    EXPECT_EQ(a.laser.heightM, b.laser.heightM);
    EXPECT_EQ(a.depth.compared, b.depth.compared);
    EXPECT_EQ(a.depth.meanAbsErrorM, b.depth.meanAbsErrorM);
    EXPECT_EQ(a.depth.outlierShare, b.depth.outlierShare);
}

TEST(LaserAccuracy, AWallInFrontLeavesNoLaserGround)
{
    const sample::Rig rig = sample::makeRig(1242, 375, 4.7, 0.0);
    sample::Scene scene = sample::makeScene("road", 7, 0.0);
    scene.boxes.push_back({"car", {3.5, -12.0, 0.0}, {4.5, 12.0, 12.0}, cv::Vec3d(0.5, 0.6, 0.7)});
    TempDir dir("accuracy");
    const Evaluated e = evaluate(rig, scene, dir);
    EXPECT_FALSE(e.laser.found);
    EXPECT_THAT(e.out, HasSubstr("0000000000.png: no laser ground in front (a wall or a vehicle close ahead?); "
                                 "its ground is not compared\n"));
    // The wall is what the laser sees in the frame.
    EXPECT_GT(e.depth.laserPixels, 1000);
    for (const AccuracyBin& bin : e.depth.byDistance)
        if (bin.fromM >= 10) {
            EXPECT_EQ(0, bin.compared) << bin.fromM;
        }
}

TEST(TruthPose, ReadsTheFramesPoseAndNamesWhatIsMissing)
{
    TempDir dir("truth");
    std::ofstream(dir.file("ground_truth.yml"))
        << "%YAML:1.0\n---\nframes:\n"
           "   -\n      index: 0\n      camera_height: 1.65\n      pitch_deg: 4.7\n      roll_deg: -1.\n"
           "   -\n      index: 1\n      camera_height: 1.65\n      roll_deg: 0\n";
    std::ofstream(dir.file("broken.yml")) << "frames: [ {\n";
    GroundPose pose;
    ASSERT_EQ("", readTruthPose(dir.file("ground_truth.yml"), 0, &pose));
    EXPECT_TRUE(pose.found);
    EXPECT_EQ(4.7, pose.pitchDeg);
    EXPECT_EQ(-1.0, pose.rollDeg);
    EXPECT_EQ(1.65, pose.heightM);
    struct Case {
        const char* file;
        int index;
        const char* reason;
    };
    const Case cases[] = {
        {"ground_truth.yml", 1, "frame 1 has no pitch_deg"},
        {"ground_truth.yml", 7, "no frame 7"},
        {"missing.yml", 0, "No such file"},
        {"broken.yml", 0, "cannot be read as a truth file"},
    };
    for (const Case& c : cases) {
        const std::string why = readTruthPose(dir.file(c.file), c.index, &pose);
        EXPECT_THAT(why, HasSubstr(dir.file(c.file))) << c.file;
        EXPECT_THAT(why, HasSubstr(c.reason)) << c.file;
        EXPECT_FALSE(pose.found) << c.file;
    }
}

// The truth file read back and traced gives, at every pixel, the surface and
// the depth the generator rendered there; the laser measured against it is
// exact but for its range noise.
struct TruthRig {
    const char* name;
    double pitch, roll;
    bool datasetRig;
};

class TruthTracing : public ::testing::TestWithParam<TruthRig> {};

TEST_P(TruthTracing, TheTruthFileTracesToTheGeneratorsOwnSurfacesAndTheLaserMatchesIt)
{
    const TruthRig& c = GetParam();
    TempDir dir("truth");
    sample::DatasetOptions options;
    options.root = dir.str();
    options.frames = 2;
    options.pitchDeg = c.pitch;
    options.rollDeg = c.roll;
    options.datasetRig = c.datasetRig;
    options.colourPair = false;  // camera 00's truth only
    options.categories = {{"city", 1}};  // boxes and a wall on either side
    std::string error;
    ASSERT_EQ(0, sample::writeDataset(options, &error)) << error;
    const sample::RecordingName name = sample::recordingNames(options).front();
    const fs::path recording = dir.path() / "city" / name.name;
    const std::string truthFile = (recording / "ground_truth.yml").string();
    TruthScene truth;
    ASSERT_EQ("", readTruthScene(truthFile, 1, &truth));

    // The generator's scene again, from the seed its truth file names.
    std::ifstream in(truthFile);
    std::string line;
    double seed = -1;
    while (std::getline(in, line))
        if (line.rfind("seed:", 0) == 0) seed = std::stod(line.substr(5));
    ASSERT_GE(seed, 0);
    const sample::Scene scene = sample::makeScene("city", static_cast<std::uint32_t>(seed), options.step);
    const sample::Rig rig = c.datasetRig ? sample::makeDatasetRig(c.pitch, c.roll, false)
                                         : sample::makeRig(options.width, options.height, c.pitch, c.roll);
    const cv::Vec3d at = sample::framePosition(rig, 1, options.step);
    const sample::Frame frame = sample::renderFrame(scene, rig, at, true);
    ASSERT_EQ(rig.width, truth.width);
    ASSERT_EQ(rig.height, truth.height);

    using S = TruthHit::Surface;
    const std::map<sample::Surface, S> surfaces = {
        {sample::Surface::Sky, S::None},        {sample::Surface::Ground, S::Road}, {sample::Surface::Kerb, S::Kerb},
        {sample::Surface::Pavement, S::Pavement}, {sample::Surface::Wall, S::Wall},   {sample::Surface::Box, S::Box},
        {sample::Surface::Background, S::Background}};
    // The camera's axis in the world (the truth file's convention), for the
    // rendered points' depths.
    const double pitch = c.pitch / kRadToDeg, roll = c.roll / kRadToDeg;
    const cv::Vec3d axis(std::cos(pitch), -std::sin(roll) * std::sin(pitch), -std::cos(roll) * std::sin(pitch));
    int compared = 0, boxes = 0, disagreeing = 0;
    for (int v = 0; v < truth.height; v += 3)
        for (int u = 0; u < truth.width; u += 3) {
            const auto rendered = static_cast<sample::Surface>(frame.labels.at<uchar>(v, u));
            const TruthHit hit = traceTruth(truth, u, v);
            // The far plane's skyline is the generator's alone.
            if (rendered == sample::Surface::Sky || rendered == sample::Surface::Background) continue;
            if (hit.surface != surfaces.at(rendered)) {
                ++disagreeing;
                continue;
            }
            const cv::Vec3f p = frame.points.at<cv::Vec3f>(v, u);
            EXPECT_NEAR(p[2], hit.height, 1e-3) << u << "," << v;
            EXPECT_NEAR((cv::Vec3d(p) - at).dot(axis), hit.depth, 2e-3) << u << "," << v;
            ++compared;
            boxes += hit.surface == S::Box;
        }
    EXPECT_GT(compared, 30000);
    EXPECT_GT(boxes, 100);
    EXPECT_EQ(0, disagreeing);

    // Depths along the same rays: the truth's against the laser's returns.
    std::vector<LaserPoint> scan;
    ASSERT_EQ("", readLaserScan((recording / "velodyne_points" / "data" / "0000000001.bin").string(), &scan));
    LaserProjection projection;
    const fs::path calib = dir.path() / "city" / name.calibDir;
    ASSERT_EQ("", projection.load((calib / "calib_velo_to_cam.txt").string(),
                                  (calib / "calib_cam_to_cam.txt").string()));
    const DepthAccuracy laser = compareLaserWithTruth(scan, projection, truth, rig.focal, rig.baseline);
    EXPECT_GT(laser.compared, 5000);
    EXPECT_EQ(0.0, laser.outlierShare);
    // Range noise of 1 cm: a mean absolute error of about 8 mm.
    EXPECT_LT(laser.meanAbsErrorM, 0.012);
    EXPECT_GT(laser.meanAbsErrorM, 0.004);
}

INSTANTIATE_TEST_SUITE_P(Rigs, TruthTracing,
                         ::testing::Values(TruthRig{"ideal", 4.7, 0.0, false}, TruthRig{"rolled", 3.0, 1.5, false},
                                           TruthRig{"dataset", 4.7, -0.5, true}),
                         [](const ::testing::TestParamInfo<TruthRig>& info) { return info.param.name; });

// A box 8 to 10 m ahead on the camera's lane, 1.5 m high, against a map of
// one cell on the road and one cell that may lie on the box's footprint.
struct BoxCase {
    const char* name;
    float cellX;       // where the second cell's centre lies ahead
    float cellHeight;  // and what it holds
    float cellPoints;
    int boxes, raised;
    double error;
    int roadCells;  // a cell off the box is the road's
};

class BoxesInTheMap : public ::testing::TestWithParam<BoxCase> {};

TEST_P(BoxesInTheMap, TheHighestCellOverTheFootprintAgainstTheTopTheMapCanHold)
{
    const BoxCase& c = GetParam();
    TruthScene scene;
    scene.cameraZ = 1.65;
    scene.pitchDeg = 4.7;
    scene.width = 1242;
    scene.height = 375;
    scene.focal = 720;
    scene.cx = 621;
    scene.cy = 187;
    scene.kerbY = -4;
    scene.kerbHeight = 0.15;
    scene.pavementYMin = -7;
    scene.pavementYMax = -4;
    scene.walls = {{-7, 4}};
    scene.backgroundX = 220;
    TruthScene::Box box{8, -1, 10, 1, 1.5};
    scene.boxes = {box};
    cv::Mat dem(1, 2, CV_32FC(6), cv::Scalar::all(0));
    dem.at<cv::Vec<float, 6>>(0, 0) = {0, 0, 5, 2, 0.01f, 20};
    dem.at<cv::Vec<float, 6>>(0, 1) = {0, 0, c.cellX, 0.5f, c.cellHeight, c.cellPoints};
    const TruthMapAccuracy m = compareMapWithTruth(dem, scene, traceTruthView(scene));
    EXPECT_EQ(c.roadCells, m.roadCells);
    EXPECT_NEAR(0.01, m.roadMedianM, 1e-6);
    EXPECT_EQ(c.boxes, m.boxes);
    EXPECT_EQ(c.raised, m.boxesRaised);
    EXPECT_NEAR(c.error, m.boxMedianM, 1e-6);
}

// A wall of 2 000 boxes, each a metre square, tiling the plane 30 m ahead:
// every pixel that sees it must find the very box its ray crosses there,
// whichever way the boxes are grouped for the search.
TEST(TruthTracing, AWallOfManyBoxesIsTracedBoxByBox)
{
    TruthScene scene;
    scene.cameraZ = 1.65;
    scene.width = 400;
    scene.height = 300;
    scene.focal = 200;
    scene.cx = 200;
    scene.cy = 150;
    scene.kerbY = -60;
    scene.pavementYMin = scene.pavementYMax = -70;
    scene.backgroundX = 220;
    constexpr int kAcross = 100, kUp = 20;
    constexpr double kWallX = 30.0;
    for (int up = 0; up < kUp; ++up)
        for (int across = 0; across < kAcross; ++across)
            scene.boxes.push_back({kWallX, across - kAcross / 2.0, kWallX + 1, across + 1 - kAcross / 2.0,
                                   up + 1.0, double(up)});
    const TruthView view = traceTruthView(scene);
    int checked = 0;
    for (int v = 0; v < scene.height; v += 7)
        for (int u = 0; u < scene.width; u += 7) {
            // The ray reaches the wall's face at the height and side it points to.
            const double y = -(u - scene.cx) / scene.focal * kWallX, z = 1.65 - (v - scene.cy) / scene.focal * kWallX;
            if (z <= 0.01 || z >= kUp - 0.01 || std::fabs(y - std::round(y)) < 0.01 || std::fabs(z - std::round(z)) < 0.01) continue;
            const int expected = static_cast<int>(std::floor(z)) * kAcross + static_cast<int>(std::floor(y + kAcross / 2.0));
            ASSERT_EQ(expected, view.box.at<short>(v, u)) << u << ", " << v;
            ASSERT_NEAR(kWallX, view.depth.at<float>(v, u), 1e-3);
            ++checked;
        }
    EXPECT_GT(checked, 1000);
}

TEST(TruthScene, AFileWithMoreBoxesThanAnySceneIsRefused)
{
    TempDir dir("truth");
    std::ofstream file(dir.file("ground_truth.yml"));
    file << "%YAML:1.0\n---\nboxes:\n";
    for (int i = 0; i <= kTruthMostSolids; ++i) file << "   -\n      min: [ 1, 1, 0 ]\n      max: [ 2, 2, 1 ]\n";
    file.close();
    TruthScene scene;
    EXPECT_THAT(readTruthScene(dir.file("ground_truth.yml"), 0, &scene),
                HasSubstr("more than 10000 boxes, which no scene has"));
}

INSTANTIATE_TEST_SUITE_P(
    Cells, BoxesInTheMap,
    ::testing::Values(BoxCase{"raised", 9.0f, 0.45f, 30, 1, 1, 0.05, 1},  // the map's band ends at 0.5 m
                      BoxCase{"flat", 9.0f, 0.02f, 30, 1, 0, 0.48, 1},    // the mode stayed on the road
                      BoxCase{"empty", 7.8f, 0.0f, 0, 1, 0, 0.5, 1},      // a cell within 0.3 m, no points
                      BoxCase{"beside", 12.0f, 0.01f, 30, 0, 0, 0.0, 2}), // no cell on the footprint
    [](const ::testing::TestParamInfo<BoxCase>& info) { return info.param.name; });

}  // namespace
