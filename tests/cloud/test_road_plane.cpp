// The automatic levelling finds the road the vehicle stands on: a raised
// pavement beside the road, wider in the ground box than the road itself,
// does not lift or tilt it.
#include "cloud/PclPointCloud.h"
#include "cloud/RoadPlane.h"
#include "stereo/Stereo.h"
#include "sample_dataset.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <string>

#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRadToDeg = 180.0 / M_PI;

// The road with a pavement 15 cm high beginning `kerbY` metres beside the
// left camera (negative: on the right), no boxes, the wall far off.
sample::Scene pavementScene(double kerbY)
{
    sample::Scene scene = sample::makeScene("road", 7, 0.0);
    scene.boxes.clear();
    scene.kerbY = kerbY;
    scene.kerbHeight = 0.15;
    scene.wallY = -30.0;
    return scene;
}

// Kerbs close beside the camera: a plane bridging road and pavement, or the
// pavement's, holds many of the ground box's points.
class RoadLevelling : public ::testing::TestWithParam<double> {};

TEST_P(RoadLevelling, ARaisedPavementBesideTheRoadDoesNotTiltIt)
{
    const double pitch = 4.7, roll = 1.0;
    const sample::Rig rig = sample::makeRig(1242, 375, pitch, roll);
    const sample::Frame frame =
        sample::renderFrame(pavementScene(GetParam()), rig, sample::framePosition(rig, 0, 1.0), false);
    TempDir dir("road_plane");
    const fs::path calib = dir.path() / "calib_cam_to_cam.txt";
    std::ofstream(calib) << sample::calibrationText(rig);
    const std::string left = (dir.path() / "left.png").string(), right = (dir.path() / "right.png").string();
    ASSERT_TRUE(cv::imwrite(left, frame.leftGrey));
    ASSERT_TRUE(cv::imwrite(right, frame.rightGrey));

    Stereo stereo;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, stereo.initSorvelStereo(calib.string(), "", "", ""));
    cv::Mat disparity;
    ASSERT_EQ(0, stereo.sgbmSorvel(left, right, &disparity, 5, 5, 3, 0, 128, 0, 64, 0, 164, 1));
    ASSERT_EQ(0, stereo.compute3dSorvel("", "", false, 0, 0, 0, 0, 0, 1.65, false));
    testing::internal::GetCapturedStdout();
    ASSERT_FALSE(stereo.groundRefused());
    const Stereo::t_CalibParams& pose = stereo.getCalibParams();
    EXPECT_NEAR(pitch, pose.pitch * kRadToDeg, 0.1);
    EXPECT_NEAR(roll, pose.roll * kRadToDeg, 0.1);

    // The road plane of the same cloud stands at the camera's height.
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZRGB>);
    stereo.getReprojectedCloud(cloud);
    PclPointCloud store;
    store.setCloud(cloud, 0);
    store.conditionalRemoval(0, 20, -4, 4, -5, 5, 0, pcl::PointIndices(), 1);
    pcl::PointIndices inliers;
    pcl::ModelCoefficients road;
    store.detectRoadPlane(1, Eigen::Vector3f::Zero(), 1.65, 25.0, &inliers, &road);
    ASSERT_EQ(4u, road.values.size());
    EXPECT_NEAR(rig.cameraHeight, road.values[3], 0.02);
}

INSTANTIATE_TEST_SUITE_P(Kerbs, RoadLevelling, ::testing::Values(-0.5, -1.5));

// Bad input: too few points, or no plane flat enough at the height asked.
TEST(RoadPlane, NoRoadWithoutAPlaneAtTheHeightAsked)
{
    pcl::PointCloud<pcl::PointXYZRGB> cloud;
    for (int i = 0; i < 40; ++i)
        for (int j = 0; j < 40; ++j) {
            pcl::PointXYZRGB p;
            p.x = 4.0f + 0.25f * i;
            p.y = -2.0f + 0.1f * j;
            p.z = -0.5f;  // a plane 0.5 m below the viewpoint
            cloud.push_back(p);
        }
    Eigen::Vector4f plane;
    std::vector<int> inliers;
    const struct {
        const char* what;
        std::vector<int> candidates;
        double height;
        bool found;
    } cases[] = {
        {"the plane at its height", {}, 0.5, true},
        {"a height 1.15 m away", {}, 1.65, false},
        {"two points", {0, 1}, 0.5, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.found, fitRoadPlane(cloud, c.candidates, Eigen::Vector3f::Zero(), c.height, 25.0, &plane, &inliers))
            << c.what;
        if (c.found) {
            EXPECT_NEAR(0.5, plane[3], 1e-4) << c.what;
        }
    }
}

}  // namespace
