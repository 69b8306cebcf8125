// End to end: a generated road frame goes through the dialog's chain
// (semi-global matching with the form's defaults, reprojection with the
// automatic pose, automatic levelling) into the elevation map, and the map's
// heights are compared with the scene's truth: the road at 0, the pavement at
// the kerb's height, cars and walls above the ground.
#include "cloud/PclPointCloud.h"
#include "stereo/Stereo.h"
#include "sample_dataset.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

double median(std::vector<double> values)
{
    const size_t mid = values.size() / 2;
    std::nth_element(values.begin(), values.begin() + mid, values.end());
    return values[mid];
}

// The ground footprint of a cell: its centre give or take half the distance
// to the neighbouring centres.
struct Footprint {
    double x0, x1, y0, y1;
    bool overlaps(double ax0, double ax1, double ay0, double ay1) const
    {
        return x0 < ax1 && ax0 < x1 && y0 < ay1 && ay0 < y1;
    }
    bool within(double ax0, double ax1, double ay0, double ay1) const
    {
        return x0 > ax0 && x1 < ax1 && y0 > ay0 && y1 < ay1;
    }
};

Footprint footprint(const cv::Mat& dem, int r, int c)
{
    const cv::Vec6f e = dem.at<cv::Vec6f>(r, c);
    const double hx = std::max(std::fabs(dem.at<cv::Vec6f>(r - 1, c)[2] - e[2]),
                               std::fabs(dem.at<cv::Vec6f>(r + 1, c)[2] - e[2])) / 2;
    const double hy = std::max(std::fabs(dem.at<cv::Vec6f>(r, c - 1)[3] - e[3]),
                               std::fabs(dem.at<cv::Vec6f>(r, c + 1)[3] - e[3])) / 2;
    return {e[2] - hx, e[2] + hx, e[3] - hy, e[3] + hy};
}

// The heights of the map of a road frame rendered by the rig, checked against
// the scene's truth.
void expectMapOfTheTruth(const sample::Rig& rig)
{
    TempDir dir;
    const sample::Scene scene = sample::makeScene("road", 7, 0.0);
    const sample::Frame frame = sample::renderFrame(scene, rig, sample::framePosition(rig, 0, 1.0), false);
    const std::string left = dir.file("left.png"), right = dir.file("right.png");
    ASSERT_TRUE(cv::imwrite(left, frame.leftGrey));
    ASSERT_TRUE(cv::imwrite(right, frame.rightGrey));
    std::ofstream(dir.file("calib_cam_to_cam.txt")) << sample::calibrationText(rig);

    Stereo stereo;
    PclPointCloud store;
    CaptureStdout();
    ASSERT_EQ(0, stereo.initSorvelStereo(dir.file("calib_cam_to_cam.txt"), dir.str(), dir.str(), dir.str()));
    cv::Mat disparity;
    ASSERT_EQ(0, stereo.sgbmSorvel(left, right, &disparity, 5, 5, 3, 0, 128, 0, 64, 0, 164, 1));
    ASSERT_EQ(0, stereo.compute3dSorvel(dir.file("f.pcd"), dir.file("img25.yml"), false, 4.7, 0.0, 0.0, 0.0, 0.0,
                                        1.65, false));
    // The dialog's automatic levelling.
    Cloud::Ptr cloud(new Cloud);
    stereo.getReprojectedCloud(cloud);
    store.setCloud(cloud, 0);
    store.conditionalRemoval(0, 10, -4, 4, -5, 5, 0, pcl::PointIndices(), 1);
    pcl::PointIndices inliers;
    pcl::ModelCoefficients plane;
    store.detectOnePlane(1, pcl::PointIndices(), &inliers, 0.03, &plane);
    ASSERT_EQ(4u, plane.values.size());
    orientPlaneUp(&plane);
    double pitch = 0, roll = 0, yaw = 0;
    store.getPlaneRadiansInclination(plane, &pitch, &roll, &yaw);
    store.rotTransCloud(0, 4, -pitch, -roll, 0, 0, 0, 1.65);
    Cloud::Ptr levelled(new Cloud);
    store.getCloud(levelled, 4);

    // The map of the dialog's defaults: 8 x 8 pixel cells, bins of 1 cm.
    cv::Mat dem, scratch;
    Cloud::Ptr band(new Cloud(*levelled));
    // The grid lies over the frame the cloud belongs to: the rectified one.
    ASSERT_EQ(0, stereo.computeDEM_maxHistEfficientBinary(stereo.getUndistLeft(), cv::Mat(), band, 8, 8, 0.01,
                                                          0.0, &scratch, &dem));
    GetCapturedStdout();
    ASSERT_EQ(dem.rows, (rig.height - 225) / 8 + 1);

    // Band points in each footprint: a cell must have seen enough of its ground.
    auto pointsIn = [&](const Footprint& f) {
        int n = 0;
        for (const auto& p : *band) n += p.x > f.x0 && p.x < f.x1 && p.y > f.y0 && p.y < f.y1;
        return n;
    };
    const double margin = 0.3;
    std::vector<double> roadErrors, pavementErrors, obstacleHeights;
    for (int r = 1; r + 1 < dem.rows; ++r)
        for (int c = 1; c + 1 < dem.cols; ++c) {
            const Footprint f = footprint(dem, r, c);
            const float height = dem.at<cv::Vec6f>(r, c)[4];
            bool nearBox = false, onBoxFace = false;
            for (const sample::SceneBox& box : scene.boxes) {
                nearBox = nearBox || f.overlaps(box.minCorner[0] - margin, box.maxCorner[0] + margin,
                                                box.minCorner[1] - margin, box.maxCorner[1] + margin);
                onBoxFace = onBoxFace || (f.x0 < box.minCorner[0] && f.x1 > box.minCorner[0] + 0.05 &&
                                          f.within(-1e9, 1e9, box.minCorner[1], box.maxCorner[1]));
            }
            if (pointsIn(f) < 10) continue;
            if (!nearBox && f.within(0, 1e9, scene.kerbY + margin, 1e9))
                roadErrors.push_back(std::fabs(height));
            else if (!nearBox && f.within(0, 1e9, scene.wallY + margin, scene.kerbY - margin))
                pavementErrors.push_back(std::fabs(height - scene.kerbHeight));
            else if (onBoxFace || (f.y0 < scene.wallY && f.y1 > scene.wallY))
                obstacleHeights.push_back(height);
        }

    ASSERT_GT(roadErrors.size(), 200u);
    ASSERT_GT(pavementErrors.size(), 10u);
    ASSERT_GT(obstacleHeights.size(), 3u);
    const auto within = [](const std::vector<double>& errors, double tolerance) {
        return static_cast<double>(std::count_if(errors.begin(), errors.end(),
                                                 [&](double e) { return e <= tolerance; })) /
               errors.size();
    };
    std::printf("%d x %d frames, roll %.1f deg\n", rig.width, rig.height, rig.rollDeg);
    std::printf("road: %zu cells, median |h| %.4f m, %.1f%% within 3 cm\n", roadErrors.size(),
                median(roadErrors), 100 * within(roadErrors, 0.03));
    std::printf("pavement: %zu cells, median |h - %.2f| %.4f m, %.1f%% within 2 cm\n", pavementErrors.size(),
                scene.kerbHeight, median(pavementErrors), 100 * within(pavementErrors, 0.02));
    std::printf("cars and walls: %zu cells, median height %.3f m, smallest %.3f m\n", obstacleHeights.size(),
                median(obstacleHeights), *std::min_element(obstacleHeights.begin(), obstacleHeights.end()));
    EXPECT_LT(median(roadErrors), 0.03);
    EXPECT_GT(within(roadErrors, 0.03), 0.9);
    EXPECT_LT(median(pavementErrors), 0.02);
    EXPECT_GT(within(pavementErrors, 0.02), 0.8);
    EXPECT_GT(median(obstacleHeights), 0.1);
}

TEST(DemAccuracy, GeneratedRoadFrameAgainstItsTruth)
{
    // With roll the grid's rows are not at one distance ahead across the image.
    for (double rollDeg : {0.0, 1.0}) {
        SCOPED_TRACE("roll " + std::to_string(rollDeg));
        expectMapOfTheTruth(sample::makeRig(1242, 375, 4.7, rollDeg));
    }
}

// Recordings as the dataset ships them, with rectified and with raw frames.
TEST(DemAccuracy, DatasetLayoutFrameAgainstItsTruth)
{
    for (bool raw : {false, true}) {
        SCOPED_TRACE(raw ? "raw frames" : "rectified frames");
        expectMapOfTheTruth(sample::makeDatasetRig(4.7, 0.0, raw));
    }
}

}  // namespace
