// End to end: a synthetic stereo pair of known geometry goes through the
// dialog's chain (semi-global matching with the form's defaults, reprojection
// with the automatic pose, read-back, automatic levelling) and the levelled
// ground must come out flat and at height zero.
#include "cloud/PclPointCloud.h"
#include "stereo/Stereo.h"
#include "sample_dataset.h"

#include <gtest/gtest.h>
#include <pcl/sample_consensus/method_types.h>
#include <pcl/sample_consensus/model_types.h>
#include <pcl/segmentation/sac_segmentation.h>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>
#include "temp_dir.h"

namespace fs = std::filesystem;

namespace {

constexpr double kRadToDeg = 57.29577951308232;


double median(std::vector<double> values) {
  const size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + mid, values.end());
  return values[mid];
}

// The rigs a recording may come from: the ideal rig of the generated
// recordings, and the dataset's real rig with rectified or raw frames.
enum class RigKind { Ideal, DatasetRectified, DatasetRaw };

struct Pose {
  double pitchDeg;
  double rollDeg;
  RigKind kind = RigKind::Ideal;
};

std::ostream& operator<<(std::ostream& out, const Pose& p) {
  static const char* const kinds[] = {"ideal", "dataset rectified", "dataset raw"};
  return out << kinds[static_cast<int>(p.kind)] << " pitch " << p.pitchDeg << " roll "
             << p.rollDeg;
}

sample::Rig rigOf(const Pose& pose) {
  if (pose.kind == RigKind::Ideal) return sample::makeRig(1242, 375, pose.pitchDeg, pose.rollDeg);
  return sample::makeDatasetRig(pose.pitchDeg, pose.rollDeg, pose.kind == RigKind::DatasetRaw);
}

// Renders the scene for the rig, matches and reprojects the pair as the
// dialog does (automatic pose, cloud saved) and reads the cloud into slot 0.
void reconstruct(const sample::Rig& rig, const TempDir& dir, sample::Frame* frame,
                 Stereo* stereo, PclPointCloud* store) {
  const sample::Scene scene = sample::makeScene("road", 7, 0.0);
  *frame = sample::renderFrame(scene, rig, sample::framePosition(rig, 0, 1.0), true);
  const std::string left = (dir.path() / "left.png").string();
  const std::string right = (dir.path() / "right.png").string();
  const std::string calib = (dir.path() / "calib_cam_to_cam.txt").string();
  ASSERT_TRUE(cv::imwrite(left, frame->leftGrey));
  ASSERT_TRUE(cv::imwrite(right, frame->rightGrey));
  std::ofstream(calib) << sample::calibrationText(rig);

  ASSERT_EQ(0, stereo->initSorvelStereo(calib, dir.path().string(), dir.path().string(),
                                        dir.path().string()));
  cv::Mat disparity;  // the form's defaults
  ASSERT_EQ(0, stereo->sgbmSorvel(left, right, &disparity, 5, 5, 3, 0, 128, 0, 64, 0, 164, 1));
  // Rectified raw frames leave corners of the rectified frame without scene
  // (black): the truth there has nothing to be compared with.
  const cv::Mat unseen = (stereo->getUndistLeft() == 0) | (stereo->getUndistRight() == 0);
  frame->labels.setTo(cv::Scalar(static_cast<int>(sample::Surface::Sky)), unseen);
  const std::string pcd = (dir.path() / "0000000000.pcd").string();
  ASSERT_EQ(0, stereo->compute3dSorvel(pcd, (dir.path() / "img25.yml").string(), true, 4.7, 0.0,
                                       0.0, 0.0, 0.0, 1.65, false));
  ASSERT_EQ(0, store->readCloudFromFile(pcd, 0));
  ASSERT_EQ(rig.width * rig.height, store->getPointCount(0));
}

// The nearest ground the form's search (disparities up to 84 px) reaches,
// with a margin, and at least 5 m: raw frames rectify to a longer focal length.
double nearestGround(const sample::Rig& rig) {
  return std::max(5.0, 1.05 * rig.focal * rig.baseline / 84.0);
}

// Absolute heights in slot 4 of the ground pixels 5 to 20 m ahead, chosen by
// the truth; the point of pixel (u, v) is point v * width + u of the cloud.
// Points that did not land 5 to 20 m ahead (unmatched pixels) are left out.
std::vector<double> groundHeights(const sample::Rig& rig, const sample::Frame& frame,
                                  PclPointCloud& store, int* groundPixels) {
  std::vector<double> heights;
  *groundPixels = 0;
  for (int v = 0; v < rig.height; ++v)
    for (int u = 0; u < rig.width; ++u) {
      if (frame.labels.at<uchar>(v, u) != static_cast<uchar>(sample::Surface::Ground)) continue;
      const double ahead = frame.points.at<cv::Vec3f>(v, u)[0];
      if (ahead < nearestGround(rig) || ahead > 20.0) continue;
      ++*groundPixels;
      const pcl::PointXYZRGB p = store.getPoint(4, v * rig.width + u);
      if (!(p.x >= 5.0 && p.x <= 20.0)) continue;  // unmatched pixels have NaN points
      heights.push_back(std::abs(p.z));
    }
  return heights;
}

struct Angles {
  double pitchDeg;
  double rollDeg;
};

// The plane and inliers that the library's RANSAC segmentation (default
// iteration limit and probability, least-squares optimisation) finds among
// `listed` positions of `cloud` (empty: all of them).
struct LibraryPlane {
  pcl::PointIndices inliers;
  pcl::ModelCoefficients plane;
};

LibraryPlane librarySegmentation(const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& cloud,
                                 const std::vector<int>& listed) {
  pcl::SACSegmentation<pcl::PointXYZRGB> seg;
  seg.setOptimizeCoefficients(true);
  seg.setModelType(pcl::SACMODEL_PLANE);
  seg.setMethodType(pcl::SAC_RANSAC);
  seg.setDistanceThreshold(0.03);
  seg.setInputCloud(cloud);
  if (!listed.empty()) seg.setIndices(pcl::make_shared<pcl::Indices>(listed));
  LibraryPlane result;
  seg.segment(result.inliers, result.plane);
  return result;
}

// Inclination of the plane that the library's segmentation finds in slot 1,
// its normal turned up.
Angles libraryLevellingAngles(PclPointCloud& store) {
  pcl::PointCloud<pcl::PointXYZRGB>::Ptr crop(new pcl::PointCloud<pcl::PointXYZRGB>);
  store.getCloud(crop, 1);
  pcl::ModelCoefficients plane = librarySegmentation(crop, {}).plane;
  if (plane.values.size() != 4) return {NAN, NAN};
  orientPlaneUp(&plane);
  return {std::atan(plane.values[0]) * kRadToDeg, std::atan(plane.values[1]) * kRadToDeg};
}

// A frame of the rig reconstructed as the dialog does it.
class LevelledGround : public ::testing::TestWithParam<Pose> {
 protected:
  void SetUp() override {
    ASSERT_FALSE(dir.path().empty());
    reconstruct(rig, dir, &frame, &stereo, &store);
  }

  const Pose pose = GetParam();
  const sample::Rig rig = rigOf(pose);
  TempDir dir;
  sample::Frame frame;
  Stereo stereo;
  PclPointCloud store;
};

TEST_P(LevelledGround, IsFlatAtHeightZero) {
  // The automatic pose of the reprojection finds the rig's pitch and roll.
  EXPECT_NEAR(pose.pitchDeg, stereo.getCalibParams().pitch * kRadToDeg, 0.3);
  EXPECT_NEAR(pose.rollDeg, stereo.getCalibParams().roll * kRadToDeg, 0.3);

  // The automatic levelling of the dialog.
  store.conditionalRemoval(0, 10, -4, 4, -5, 5, 0, pcl::PointIndices(), 1);
  pcl::PointIndices inliers;
  pcl::ModelCoefficients plane;
  store.detectOnePlane(1, pcl::PointIndices(), &inliers, 0.03, &plane);
  ASSERT_EQ(4u, plane.values.size());
  double pitch = 0, roll = 0, yaw = 0;
  store.getPlaneRadiansInclination(plane, &pitch, &roll, &yaw);
  store.rotTransCloud(0, 4, -pitch, -roll, 0, 0, 0, 1.65);

  // The same levelling angles as the cloud library's own segmentation, which
  // scores every hypothesis on every point of the crop.
  const Angles library = libraryLevellingAngles(store);
  EXPECT_NEAR(library.pitchDeg, pitch * kRadToDeg, 0.05);
  EXPECT_NEAR(library.rollDeg, roll * kRadToDeg, 0.05);

  int groundPixels = 0;
  const std::vector<double> heights = groundHeights(rig, frame, store, &groundPixels);
  ASSERT_GT(groundPixels, 50000);
  EXPECT_GT(heights.size(), 0.8 * groundPixels) << "too few ground pixels were matched";
  ASSERT_FALSE(heights.empty());
  const double medianHeight = median(heights);
  std::printf("ground: %zu of %d pixels, median |z| %.4f m\n", heights.size(), groundPixels,
              medianHeight);
  EXPECT_LT(medianHeight, 0.05);

  // Residual inclination, measured as "Plane Detection" measures it.
  store.conditionalRemoval(0, 20, -4, 4, -5, 5, 4, pcl::PointIndices(), 1);
  pcl::ModelCoefficients residual;
  store.detectOnePlane(1, pcl::PointIndices(), &inliers, 0.03, &residual);
  ASSERT_EQ(4u, residual.values.size());
  double x = 0, y = 0, z = 0;
  store.getPlaneDegreeInclination(residual, &x, &y, &z);
  std::printf("residual inclination: X(%.3f) Y(%.3f)\n", x, y);
  EXPECT_NEAR(0.0, x, 0.3);
  EXPECT_NEAR(0.0, y, 0.3);

  // Metres in the levelled cloud: the road 5 to 20 m ahead at its true
  // distance and side offset (the rig stands over the origin).
  std::vector<double> distanceErrors, sideErrors;
  for (int v = 0; v < rig.height; ++v)
    for (int u = 0; u < rig.width; ++u) {
      if (frame.labels.at<uchar>(v, u) != static_cast<uchar>(sample::Surface::Ground)) continue;
      const cv::Vec3f truth = frame.points.at<cv::Vec3f>(v, u);
      if (truth[0] < nearestGround(rig) || truth[0] > 20.0) continue;
      const pcl::PointXYZRGB p = store.getPoint(4, v * rig.width + u);
      if (!std::isfinite(p.x)) continue;
      distanceErrors.push_back((p.x - truth[0]) / truth[0]);
      sideErrors.push_back((p.y - truth[1]) / truth[0]);
    }
  ASSERT_GT(distanceErrors.size(), 0.8 * groundPixels);
  const double distanceError = median(distanceErrors), sideError = median(sideErrors);
  std::printf("road 5-20 m: distance off by %.3f%%, side offset by %.3f%% of the distance\n",
              100 * distanceError, 100 * sideError);
  EXPECT_LT(std::abs(distanceError), 0.01);
  EXPECT_LT(std::abs(sideError), 0.01);
}

// Through the camera model, with the pose it was rebuilt with, a point of the
// cloud levelled by that pose projects onto the pixel it came from.
TEST_P(LevelledGround, CameraModelProjectsPointsOntoTheirPixels) {
  const Stereo::t_CalibParams& calib = stereo.getCalibParams();
  store.rotTransCloud(0, 4, calib.pitch, calib.roll, calib.yaw, 0, 0, calib.height);
  const t_CameraOstrel& camera = stereo.getCamOstrel();
  int checked = 0;
  double worst = 0.0;
  for (int v = 0; v < rig.height; v += 7)
    for (int u = 0; u < rig.width; u += 7) {
      const pcl::PointXYZRGB p = store.getPoint(4, v * rig.width + u);
      if (!std::isfinite(p.x)) continue;
      double xc, yc, zc;  // the model's world axes: x right, y down, z ahead
      World2Cam(&camera, -p.y, -p.z, p.x, &xc, &yc, &zc);
      const double du = camera.fx * xc / zc + camera.cx - u;
      const double dv = camera.fy * yc / zc + camera.cy - v;
      worst = std::max(worst, std::hypot(du, dv));
      ++checked;
    }
  ASSERT_GT(checked, 1000);
  EXPECT_LT(worst, 0.5) << "pixels off";
}

// A wall filling the box in front is no ground: the automatic pose of the
// reprojection keeps the pose in force and says so; the road of the next
// frame levels as usual.
TEST(AutomaticPose, AWallInFrontKeepsThePoseInForce) {
  TempDir dir;
  const sample::Rig rig = sample::makeRig(1242, 375, 4.7, 1.0);
  const sample::Scene road = sample::makeScene("road", 7, 0.0);
  sample::Scene wall = road;
  wall.boxes.push_back({"car", {6.0, -12.0, 0.0}, {7.0, 12.0, 12.0}, cv::Vec3d(0.5, 0.6, 0.7)});
  const std::string calib = dir.file("calib_cam_to_cam.txt");
  std::ofstream(calib) << sample::calibrationText(rig);
  Stereo stereo;
  testing::internal::CaptureStdout();
  ASSERT_EQ(0, stereo.initSorvelStereo(calib, "", "", ""));
  testing::internal::GetCapturedStdout();

  const sample::Scene* scenes[] = {&road, &wall, &road};
  for (int k = 0; k < 3; ++k) {
    const sample::Frame frame =
        sample::renderFrame(*scenes[k], rig, sample::framePosition(rig, 0, 1.0), false);
    ASSERT_TRUE(cv::imwrite(dir.file("l.png"), frame.leftGrey));
    ASSERT_TRUE(cv::imwrite(dir.file("r.png"), frame.rightGrey));
    cv::Mat disparity;
    testing::internal::CaptureStdout();
    ASSERT_EQ(0, stereo.sgbmSorvel(dir.file("l.png"), dir.file("r.png"), &disparity, 5, 5, 3, 0, 128,
                                   0, 64, 0, 164, 1));
    const double before = stereo.getCalibParams().pitch;
    ASSERT_EQ(0, stereo.compute3dSorvel("", "", false, 0, 0, 0, 0, 0, 1.65, false));
    const std::string out = testing::internal::GetCapturedStdout();
    const bool onWall = scenes[k] == &wall;
    EXPECT_EQ(onWall, stereo.groundRefused()) << "frame " << k;
    EXPECT_EQ(onWall, out.find(" degrees from the vertical, no ground: camera pose kept\n") !=
                          std::string::npos)
        << out;
    if (onWall)
      EXPECT_EQ(before, stereo.getCalibParams().pitch);
    else
      EXPECT_NEAR(4.7, stereo.getCalibParams().pitch * kRadToDeg, 0.3) << "frame " << k;
  }
}

// The samples' default rig (pitch 4.7, roll 0, 1.65 m) is what the dialog's
// manual angles and offsets assume: with them the ground lands at z = 0.
TEST(ManualLevelling, FormDefaultsLevelTheDefaultRig) {
  TempDir dir;
  ASSERT_FALSE(dir.path().empty());
  const sample::DatasetOptions defaults;
  const sample::Rig rig =
      sample::makeRig(defaults.width, defaults.height, defaults.pitchDeg, defaults.rollDeg);
  sample::Frame frame;
  Stereo stereo;
  PclPointCloud store;
  reconstruct(rig, dir, &frame, &stereo, &store);
  if (HasFatalFailure()) return;
  const double degToRad = 0.017453293;
  store.rotTransCloud(0, 4, 4.7 * degToRad, 0.0, 0.0, 0.0, 0.0, 1.65);
  int groundPixels = 0;
  const std::vector<double> heights = groundHeights(rig, frame, store, &groundPixels);
  ASSERT_GT(heights.size(), 0.8 * groundPixels);
  EXPECT_LT(median(heights), 0.05);
}

// A road seen from a pitched and rolled camera, 0 to 10 m ahead: cambered
// (`camber` m of rise per m² across), bent along (`bend` per m²), with
// Gaussian noise of `noise` m, a share of obstacle points anywhere in the box
// and a share of points without a position. On such a road the plane depends
// on which hypothesis wins and how it is refined, not only on the points.
struct RoadCase {
  const char* name;
  double camber, bend, noise, obstacleShare, missingShare;
  bool everyOtherListed;
};

std::ostream& operator<<(std::ostream& out, const RoadCase& c) { return out << c.name; }

pcl::PointCloud<pcl::PointXYZRGB>::Ptr roughRoad(const RoadCase& c) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> ahead(0.5f, 10.0f), across(-4.0f, 4.0f), up(-1.5f, 1.5f),
      unit(0.0f, 1.0f);
  std::normal_distribution<float> noise(0.0f, static_cast<float>(c.noise));
  pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZRGB>);
  for (int i = 0; i < 60000; ++i) {
    pcl::PointXYZRGB p;
    p.x = ahead(rng);
    p.y = across(rng);
    const float kind = unit(rng);
    if (kind < c.missingShare) {
      p.x = p.y = p.z = std::numeric_limits<float>::quiet_NaN();
    } else if (kind < c.missingShare + c.obstacleShare) {
      p.z = up(rng);
    } else {
      p.z = static_cast<float>(-1.6 + 0.085 * p.x - 0.015 * p.y + c.camber * p.y * p.y +
                               c.bend * p.x * p.x) + noise(rng);
    }
    cloud->push_back(p);
  }
  return cloud;
}

class DominantPlane : public ::testing::TestWithParam<RoadCase> {};

// The plane fit finds what the library's segmentation finds: the same
// inliers, the same coefficients, so the same levelling angles.
TEST_P(DominantPlane, IsTheLibrarySegmentation) {
  const RoadCase c = GetParam();
  const pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud = roughRoad(c);
  std::vector<int> listed;
  if (c.everyOtherListed)
    for (int i = 0; i < static_cast<int>(cloud->size()); i += 2) listed.push_back(i);
  const LibraryPlane library = librarySegmentation(cloud, listed);
  ASSERT_EQ(4u, library.plane.values.size());

  PclPointCloud store;
  store.setCloud(cloud, 1);
  pcl::PointIndices inliers;
  pcl::ModelCoefficients plane;
  pcl::PointIndices given;
  given.indices = listed;
  store.detectOnePlane(1, given, &inliers, 0.03, &plane);
  ASSERT_EQ(4u, plane.values.size());
  for (int k = 0; k < 4; ++k) EXPECT_NEAR(library.plane.values[k], plane.values[k], 1e-6) << k;
  EXPECT_EQ(library.inliers.indices, inliers.indices);

  pcl::ModelCoefficients ours = plane, theirs = library.plane;
  orientPlaneUp(&ours);
  orientPlaneUp(&theirs);
  for (int axis : {0, 1})
    EXPECT_NEAR(std::atan(theirs.values[axis]) * kRadToDeg, std::atan(ours.values[axis]) * kRadToDeg,
                0.05)
        << (axis == 0 ? "pitch" : "roll");
}

INSTANTIATE_TEST_SUITE_P(
    Roads, DominantPlane,
    ::testing::Values(RoadCase{"flat", 0.0, 0.0, 0.005, 0.1, 0.0, false},
                      RoadCase{"cambered_noisy", 0.004, 0.0, 0.02, 0.3, 0.0, false},
                      RoadCase{"bent_noisy_obstacles", 0.002, 0.002, 0.025, 0.45, 0.0, false},
                      RoadCase{"holes_listed", 0.004, 0.001, 0.02, 0.3, 0.2, true}),
    [](const ::testing::TestParamInfo<RoadCase>& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(RigPoses, LevelledGround,
                         ::testing::Values(Pose{4.7, 0.0}, Pose{2.0, 1.0}, Pose{1.0, -1.5},
                                           Pose{4.7, 0.0, RigKind::DatasetRectified},
                                           Pose{2.0, 1.0, RigKind::DatasetRaw}));

}  // namespace
