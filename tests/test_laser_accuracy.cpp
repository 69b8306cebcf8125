// The stereo chain measured against the laser and the truth of a generated
// recording: the laser's own ground against the exact pose, the levelling's
// ground against the laser's, the depth at the laser's pixels, and a wall in
// front.
#include "Accuracy.h"
#include "AccuracyRun.h"
#include "LaserScan.h"
#include "Stereo.h"
#include "sample_dataset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

using ::testing::HasSubstr;
using ::testing::Not;
namespace fs = std::filesystem;

namespace {

constexpr double kRadToDeg = 180.0 / M_PI;

// Everything is held by value, because the Stereo object and the FrameAccuracy that these figures
// come from are local to evaluate and end with it.
struct Evaluated {
    GroundPose laser;
    GroundPose stereo;
    DepthAccuracy depth;
    MapAccuracy map;
    std::string out;  // what the measurement said
};

// The four floats go to LaserPoint's members by position, so reordering the members of LaserPoint
// would mix the values up without a compile error. The scan's order is kept.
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
    // Neither cv::imwrite nor std::ofstream creates missing directories, so all four must exist
    // before the first write.
    for (const fs::path& d : {recording / "image_00" / "data", recording / "image_01" / "data",
                              recording / "velodyne_points" / "data", calib})
        fs::create_directories(d);
    const std::string left = (recording / "image_00" / "data" / "0000000000.png").string();
    const std::string right = (recording / "image_01" / "data" / "0000000000.png").string();
    // One position serves both the rendered images and the laser scan below; the two can only be
    // compared when taken from the same place.
    const cv::Vec3d at = sample::framePosition(rig, 0, 1.0);
    const sample::Frame frame = sample::renderFrame(scene, rig, at, false);
    // The checks here are EXPECT, not ASSERT: a fatal assertion needs a function returning void,
    // and this one returns its result. After a failure it therefore carries on, and the caller
    // gets whatever was measured.
    EXPECT_TRUE(cv::imwrite(left, frame.leftGrey));
    EXPECT_TRUE(cv::imwrite(right, frame.rightGrey));
    // Each unnamed stream is closed at the end of its statement, so the calibration is complete on
    // disk before initSorvelStereo opens it.
    std::ofstream(calib / "calib_cam_to_cam.txt") << sample::calibrationText(rig);
    std::ofstream(calib / "calib_velo_to_cam.txt") << sample::laserCalibrationText(rig, sample::Laser());
    std::string problem;
    EXPECT_TRUE(writeLaserScan((recording / "velodyne_points" / "data" / "0000000000.bin").string(),
                               asPoints(sample::scanLaser(scene, rig, at, sample::Laser(), 11)), &problem))
        << problem;

    Stereo stereo;
    // What the chain prints is captured and dropped. This capture must end before the next one
    // starts, since gtest allows one capture of standard output at a time, and result.out is to
    // hold only what measureFrame prints.
    testing::internal::CaptureStdout();
    EXPECT_EQ(0, stereo.initSorvelStereo((calib / "calib_cam_to_cam.txt").string(), "", "", ""));
    cv::Mat disparity;
    EXPECT_EQ(0, stereo.sgbmSorvel(left, right, &disparity, 5, 5, 3, 0, 128, 0, 64, 0, 164, 1));
    EXPECT_EQ(0, stereo.compute3dSorvel("", "", false, 0, 0, 0, 0, 0, 1.65, false));
    testing::internal::GetCapturedStdout();
    FrameAccuracy figures;
    testing::internal::CaptureStdout();
    // An empty string means the frame was measured. A frame without laser ground also returns one
    // and tells of it in the output instead, which the wall test relies on.
    EXPECT_EQ("", measureFrame(stereo, !stereo.groundRefused(), recording.string(), left, &figures));
    result.out = testing::internal::GetCapturedStdout();
    result.laser = figures.laser;
    result.stereo = figures.stereo;
    result.depth = figures.depth;
    result.map = figures.map;
    return result;
}

// The parameter is the rig's true pitch and roll in degrees, in that order.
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
    // For the pose 6.0, -2.0 the laser's roll must lie between -2.02 and -1.98.
    EXPECT_NEAR(roll, e.laser.rollDeg, 0.02);
    EXPECT_NEAR(rig.cameraHeight, e.laser.heightM, 0.005);

    ASSERT_TRUE(e.stereo.found);
    // The levelling is held against the laser, not the truth, so the tolerances add up: it may be
    // up to 0.12 degrees and 5.5 cm off the exact pose and still pass.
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
    // A wrong size must stop the test here, because operator[] below does not check its index.
    ASSERT_EQ(kAccuracyBins, static_cast<int>(d.byDistance.size()));
    const AccuracyBin& near = d.byDistance[0];
    const AccuracyBin& far = d.byDistance[3];  // 30 to 40 m
    // Means over a handful of pixels would make the comparison of the two bins a matter of chance.
    ASSERT_GT(near.compared, 100);
    ASSERT_GT(far.compared, 20);
    // For a fixed disparity error the depth error grows with the square of the distance: 35 m
    // against 10 m gives about 12 times the error, so a factor of 4 leaves ample room.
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

// Each evaluate call renders, matches and measures with a Stereo object of its own. The figures
// are compared without tolerance, so even a sum taken in another order could fail the test.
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
    // A wall 1 m thick, 24 m wide and 12 m high, its face at 3.5 m ahead, hides the road that the
    // ground would be found on.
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
            // Nothing beyond the wall can be seen, so bins starting at 10 m or more must be empty.
            // Nearer bins are left unchecked.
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
    // The brackets are never closed, so the file exists but does not parse, unlike missing.yml.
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
        // The same pose is passed in again, still marked found by the successful read above, so
        // the first case shows that a failed read clears the mark.
        const std::string why = readTruthPose(dir.file(c.file), c.index, &pose);
        EXPECT_THAT(why, HasSubstr(dir.file(c.file))) << c.file;
        EXPECT_THAT(why, HasSubstr(c.reason)) << c.file;
        EXPECT_FALSE(pose.found) << c.file;
    }
}

}  // namespace
