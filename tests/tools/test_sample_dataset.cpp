// The synthetic recordings: the tree they are written as, the calibration
// file as the stereo object reads it, the ground truth, the agreement of the
// rendered images with that truth, and the command line.
#include "stereo/Stereo.h"
#include "sample_dataset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>
#include "temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

constexpr double kPi = 3.14159265358979323846;


// Everything a caller of the command line could observe: the exit status and the two output
// streams, kept apart so that tests can require one of them to be empty.
struct RunResult {
  int status;
  std::string out;
  std::string err;
};

// Runs the tool inside the test process. Both streams are captured here, and gtest allows one
// capture per stream at a time, so callers must not hold a capture of their own around this call.
RunResult run(const std::vector<std::string>& args) {
  std::vector<const char*> argv{"make_sample_dataset"};
  // These pointers refer to the strings in args, which outlive the call below. The array ends at
  // the last argument, with no null pointer after it.
  for (const std::string& a : args) argv.push_back(a.c_str());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  const int status = sample::runMakeSampleDataset(static_cast<int>(argv.size()), argv.data());
  // A braced list is evaluated from left to right, and each Get call also ends its capture.
  RunResult r{status, ::testing::internal::GetCapturedStdout(),
              ::testing::internal::GetCapturedStderr()};
  return r;
}

// Lists names one level deep, files and directories alike. The order of a directory iterator is
// unspecified, so the sort is what makes the result comparable with a literal list. A path that
// does not exist throws and fails the test.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Ten digits with leading zeros, so frame 1 is 0000000001.png and sorting by name is sorting by
// frame. The 14 characters and the terminator fit easily in the buffer.
std::string frameName(int k) {
  char name[32];
  std::snprintf(name, sizeof name, "%010d.png", k);
  return name;
}

// Pixel of a world point in the left camera, by the convention the ground
// truth states: a cloud-frame point p lies at position + Rx(-roll) Ry(pitch) p.
cv::Point2d project(const sample::Rig& rig, const cv::Vec3d& position, const cv::Vec3d& world,
                    double* depth) {
  const double p = rig.pitchDeg * kPi / 180.0;
  const double r = rig.rollDeg * kPi / 180.0;
  // Takes the forward axis x to (cos p, 0, -sin p), so a positive pitch tilts the camera down
  // towards the ground.
  const cv::Matx33d ry(std::cos(p), 0, std::sin(p), 0, 1, 0, -std::sin(p), 0, std::cos(p));
  // This is Rx with the sign of the angle already turned, so r goes in as the rig states it.
  const cv::Matx33d rxNeg(1, 0, 0, 0, std::cos(r), std::sin(r), 0, -std::sin(r), std::cos(r));
  // The product turns camera axes into world axes. Its transpose is its inverse, so this brings
  // the world point into the camera, with x forward, y left and z up.
  const cv::Vec3d c = (rxNeg * ry).t() * (world - position);
  *depth = c[0];
  // Columns grow to the right and rows downward while y and z grow left and up, hence both minus
  // signs. With the angles at zero, a point 10 m ahead and 1 m to the left lands focal / 10 pixels
  // left of cx. The point must not lie in the plane of the camera, where c[0] is 0.
  return {rig.cx - rig.focal * c[1] / c[0], rig.cy - rig.focal * c[2] / c[0]};
}

// ------------------------------------------------------------ the tree

// A small dataset written once through the command line.
class GeneratedDataset : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, because rendering the dataset is the slow part.
  // The tests only read the result. A failed run is not reported here but stays in s_run, so each
  // test first asserts its status.
  static void SetUpTestSuite() {
    s_dir = new TempDir;
    s_root = s_dir->path() / "dataset";
    s_sheet = s_dir->path() / "sheet.png";
    // The rig given here, 320 by 120 with pitch 3 and roll -1, is repeated in the makeRig calls of
    // the tests below and has to change together with them. Values are passed both as a separate
    // argument and after an equals sign.
    s_run = new RunResult(run({s_root.string(), "--frames", "3", "--width", "320", "--height",
                               "120", "--pitch", "3", "--roll=-1", "--seed", "5",
                               "--contact-sheet", s_sheet.string()}));
  }
  static void TearDownTestSuite() {
    delete s_run;
    delete s_dir;
  }
  // Shared by the whole suite and owned by the set-up and tear-down pair. The two paths own
  // nothing and become valid once set-up has run.
  static TempDir* s_dir;
  static fs::path s_root;
  static fs::path s_sheet;
  static RunResult* s_run;
};
TempDir* GeneratedDataset::s_dir = nullptr;
fs::path GeneratedDataset::s_root;
fs::path GeneratedDataset::s_sheet;
RunResult* GeneratedDataset::s_run = nullptr;

// Without a category option the run makes two road recordings and one city recording. The drive
// numbers run on across categories, so the city starts at 0003, while the date belongs to the
// category.
TEST_F(GeneratedDataset, WritesCategoriesRecordingsAndCalibrationDirectories) {
  ASSERT_EQ(0, s_run->status) << s_run->err;
  EXPECT_EQ("", s_run->err);
  EXPECT_THAT(s_run->out,
              HasSubstr("make_sample_dataset: wrote 3 recordings under " + s_root.string() + "\n"));
  EXPECT_EQ((std::vector<std::string>{"city", "road"}), entries(s_root));
  EXPECT_EQ((std::vector<std::string>{"2024_05_17_calib", "2024_05_17_drive_0001",
                                      "2024_05_17_drive_0002"}),
            entries(s_root / "road"));
  EXPECT_EQ((std::vector<std::string>{"2024_05_18_calib", "2024_05_18_drive_0003"}),
            entries(s_root / "city"));
  for (const char* category : {"road", "city"})
    for (const std::string& name : entries(s_root / category)) {
      // The calibration directory stands beside the recordings and has a layout of its own.
      if (name.find("drive") == std::string::npos) continue;
      // Has to stop the test, since the substr calls below rely on the fixed lengths:
      // "2024_05_17_" is 11 characters and "drive_0001" is 10.
      ASSERT_EQ(21u, name.size()) << name;  // 11-character date prefix and 10-character tail
      EXPECT_NE(std::string::npos, name.substr(11).find("drive"));
      // The date prefix alone leads from a recording to its calibration, so the recordings of one
      // date share a directory.
      const fs::path calib = s_root / category / (name.substr(0, 11) + "calib");
      EXPECT_EQ((std::vector<std::string>{"calib_cam_to_cam.txt", "calib_velo_to_cam.txt"}), entries(calib));
      EXPECT_EQ((std::vector<std::string>{"ground_truth.yml", "image_00", "image_01", "image_02",
                                          "image_03", "velodyne_points"}),
                entries(s_root / category / name));
      EXPECT_EQ((std::vector<std::string>{"0000000000.bin", "0000000001.bin", "0000000002.bin"}),
                entries(s_root / category / name / "velodyne_points" / "data"));
    }
}

TEST_F(GeneratedDataset, EveryCameraHoldsTheFramesAsGreyOrColourPng) {
  ASSERT_EQ(0, s_run->status) << s_run->err;
  const fs::path rec = s_root / "road" / "2024_05_17_drive_0002";
  for (int cam = 0; cam < 4; ++cam) {
    const fs::path data = rec / ("image_0" + std::to_string(cam)) / "data";
    ASSERT_EQ((std::vector<std::string>{frameName(0), frameName(1), frameName(2)}), entries(data));
    for (int k = 0; k < 3; ++k) {
      // Without this flag imread would turn grey files into three channels, and the type check
      // could not tell the cameras apart.
      const cv::Mat img = cv::imread((data / frameName(k)).string(), cv::IMREAD_UNCHANGED);
      ASSERT_EQ(cv::Size(320, 120), img.size());
      EXPECT_EQ(cam < 2 ? CV_8UC1 : CV_8UC3, img.type()) << "camera " << cam;
    }
  }
  // The grey cameras see what the colour cameras of the same pose see.
  const cv::Mat grey = cv::imread((rec / "image_01/data" / frameName(1)).string(), 0);
  const cv::Mat colour = cv::imread((rec / "image_03/data" / frameName(1)).string());
  cv::Mat converted;
  cv::cvtColor(colour, converted, cv::COLOR_BGR2GRAY);
  // NORM_INF is the largest difference at any pixel. PNG loses nothing, so 0 can be demanded,
  // provided the grey image is made by the same conversion as here.
  EXPECT_EQ(0, cv::norm(grey, converted, cv::NORM_INF));
}

TEST_F(GeneratedDataset, CalibrationFileHasEveryEntryInPrintfExponentForm) {
  ASSERT_EQ(0, s_run->status) << s_run->err;
  std::ifstream in(s_root / "road/2024_05_17_calib/calib_cam_to_cam.txt");
  std::string line;
  // The first line is taken off on its own, because its value is a date and would fail the number
  // pattern.
  ASSERT_TRUE(std::getline(in, line));
  EXPECT_EQ("calib_time: 17-May-2024 09:30:00", line);
  // One digit, six decimals and a two-digit exponent, so 0.54 has to appear as 5.400000e-01.
  const std::regex number("-?[0-9]\\.[0-9]{6}e[+-][0-9]{2}");
  std::vector<std::string> keys;
  while (std::getline(in, line)) {
    std::istringstream tokens(line);
    std::string key, value;
    tokens >> key;
    keys.push_back(key);
    int count = 0;
    while (tokens >> value) {
      EXPECT_TRUE(std::regex_match(value, number)) << key << " " << value;
      ++count;
    }
    // Cuts the two camera digits and the colon, so "S_rect_00:" becomes "S_rect_" and "S_00:"
    // becomes "S_".
    const std::string prefix = key.size() > 4 ? key.substr(0, key.size() - 3) : key;
    // The final 9 stands for the 3 by 3 matrices K_, R_ and R_rect_. An unknown key would get it
    // too, but the comparison of the whole key list below catches that.
    const int expected = key == "corner_dist:"                 ? 1
                         : prefix == "S_" || prefix == "S_rect_" ? 2
                         : prefix == "D_"                      ? 5
                         : prefix == "T_"                      ? 3
                         : prefix == "P_rect_"                 ? 12
                                                               : 9;
    EXPECT_EQ(expected, count) << key;
  }
  // Vectors compare in order, so this fixes the sequence in the file as well as the set of keys:
  // one leading entry and 4 * 8 camera entries, 33 in all.
  std::vector<std::string> expectedKeys{"corner_dist:"};
  for (const char* cam : {"00", "01", "02", "03"})
    for (const char* prefix : {"S_", "K_", "D_", "R_", "T_", "S_rect_", "R_rect_", "P_rect_"})
      expectedKeys.push_back(std::string(prefix) + cam + ":");
  EXPECT_EQ(expectedKeys, keys);
}

TEST_F(GeneratedDataset, StereoReadsTheCalibrationOfTheRenderedRig) {
  ASSERT_EQ(0, s_run->status) << s_run->err;
  // Must be given the same size and angles as the suite's run, since every expected number below
  // comes from this rig.
  const sample::Rig rig = sample::makeRig(320, 120, 3.0, -1.0);
  Stereo stereo;
  ::testing::internal::CaptureStdout();
  const int status = stereo.initSorvelStereo(
      (s_root / "city/2024_05_18_calib/calib_cam_to_cam.txt").string(), "", "", "");
  EXPECT_EQ("Calibration File Loaded.\n", ::testing::internal::GetCapturedStdout());
  ASSERT_EQ(0, status);
  EXPECT_EQ(320, stereo.getFrameWidth());
  EXPECT_EQ(120, stereo.getFrameHeight());
  const Stereo::t_CalibParams& calib = stereo.getCalibParams();
  // Row by row, as the calibration stores its matrices. The comparison is exact although the file
  // holds seven significant digits, so it passes only if the rig's focal length and centre survive
  // being printed and parsed again.
  const double k[9] = {rig.focal, 0, rig.cx, 0, rig.focal, rig.cy, 0, 0, 1};
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  for (int cam = 0; cam < 2; ++cam)
    for (int i = 0; i < 9; ++i) EXPECT_EQ(k[i], calib.camera[cam].matrix[i]) << cam << " " << i;
  for (int i = 0; i < 9; ++i) EXPECT_EQ(identity[i], calib.rot_matrix[i]);
  for (int cam = 0; cam < 2; ++cam)
    for (int i = 0; i < 5; ++i) EXPECT_EQ(0.0, calib.camera[cam].distortion[i]);
  // The translation takes points from the left camera's frame to the right one's. The right camera
  // sits one baseline to the right, so x is negative.
  EXPECT_EQ(-rig.baseline, calib.trans_vector[0]);
  EXPECT_NEAR(0.54, rig.baseline, 1e-7);
  EXPECT_EQ(0.0, calib.trans_vector[1]);
  EXPECT_EQ(0.0, calib.trans_vector[2]);

  // Rectifying this calibration gives the depth f * b / d of the rendered rig.
  cv::Mat r1, r2, p1, p2, q;
  // CALIB_ZERO_DISPARITY gives both rectified cameras the same principal point. Q then has no
  // offset in its last row, and the depth comes out as plain f * b / d.
  cv::stereoRectify(cv::Matx33d(k), cv::Mat::zeros(1, 5, CV_64F), cv::Matx33d(k),
                    cv::Mat::zeros(1, 5, CV_64F), cv::Size(320, 120), cv::Matx33d::eye(),
                    cv::Vec3d(-rig.baseline, 0, 0), r1, r2, p1, p2, q, cv::CALIB_ZERO_DISPARITY);
  const double d = 12.5;
  // Q maps (column, row, disparity, 1) to homogeneous coordinates, so each result is divided by
  // h[3]. Here h[3] is d / b and h[2] is f, and the quotient is f * b / d.
  const cv::Vec4d h = cv::Matx44d(q) * cv::Vec4d(100.0, 40.0, d, 1.0);
  EXPECT_NEAR(rig.focal * rig.baseline / d, h[2] / h[3], 1e-6);
  EXPECT_NEAR((100.0 - rig.cx) * rig.baseline / d, h[0] / h[3], 1e-6);
  EXPECT_NEAR((40.0 - rig.cy) * rig.baseline / d, h[1] / h[3], 1e-6);
}

TEST_F(GeneratedDataset, GroundTruthDescribesTheRenderedImages) {
  ASSERT_EQ(0, s_run->status) << s_run->err;
  const fs::path rec = s_root / "road" / "2024_05_17_drive_0001";
  cv::FileStorage truth((rec / "ground_truth.yml").string(), cv::FileStorage::READ);
  ASSERT_TRUE(truth.isOpened());
  EXPECT_EQ("road", static_cast<std::string>(truth["category"]));
  EXPECT_EQ("2024_05_17_drive_0001", static_cast<std::string>(truth["recording"]));
  const sample::Rig rig = sample::makeRig(320, 120, 3.0, -1.0);
  EXPECT_EQ(320, static_cast<int>(truth["image_width"]));
  EXPECT_EQ(120, static_cast<int>(truth["image_height"]));
  EXPECT_EQ(rig.focal, static_cast<double>(truth["focal_length"]));

  const cv::FileNode frames = truth["frames"];
  // Stops here when the count is wrong, before the loop indexes the frames.
  ASSERT_EQ(3u, frames.size());
  for (int k = 0; k < 3; ++k) {
    const cv::FileNode f = frames[k];
    EXPECT_EQ(k, static_cast<int>(f["index"]));
    EXPECT_DOUBLE_EQ(1.65, static_cast<double>(f["camera_height"]));
    EXPECT_DOUBLE_EQ(3.0, static_cast<double>(f["pitch_deg"]));
    EXPECT_DOUBLE_EQ(-1.0, static_cast<double>(f["roll_deg"]));
    std::vector<double> position;
    f["position"] >> position;
    // The rig advances 1 m along x per frame at a height of 1.65 m, so frame 2 is at (2, 0, 1.65).
    EXPECT_EQ((std::vector<double>{1.0 * k, 0.0, 1.65}), position);
  }
  EXPECT_DOUBLE_EQ(0.15, static_cast<double>(truth["kerb"]["height"]));

  // The scene of the recording's seed has exactly the boxes listed, standing
  // on the ground, and renders frame 0 exactly as stored.
  const auto seed = static_cast<std::uint32_t>(static_cast<double>(truth["seed"]));
  // The last argument is how far the rig travels: three frames at 1 m steps end at x = 2. Another
  // value could place other boxes, and the comparison with the file would fail.
  const sample::Scene scene = sample::makeScene("road", seed, 2.0);
  const cv::FileNode boxes = truth["boxes"];
  ASSERT_EQ(scene.boxes.size(), boxes.size());
  ASSERT_GE(boxes.size(), 3u);
  std::set<std::string> kinds;
  for (size_t i = 0; i < boxes.size(); ++i) {
    std::vector<double> lo, hi;
    boxes[static_cast<int>(i)]["min"] >> lo;
    boxes[static_cast<int>(i)]["max"] >> hi;
    kinds.insert(static_cast<std::string>(boxes[static_cast<int>(i)]["kind"]));
    for (int a = 0; a < 3; ++a) {
      EXPECT_DOUBLE_EQ(scene.boxes[i].minCorner[a], lo[a]);
      EXPECT_DOUBLE_EQ(scene.boxes[i].maxCorner[a], hi[a]);
      EXPECT_LT(lo[a], hi[a]);
    }
    // The bottom face is exactly at z = 0, the height of the road surface.
    EXPECT_EQ(0.0, lo[2]);
  }
  EXPECT_EQ((std::set<std::string>{"car", "post"}), kinds);
  // The position is that of frame 0. Only the colour image is needed here, while the tests that
  // read labels and points pass true as the last argument.
  const sample::Frame frame = sample::renderFrame(scene, rig, {0.0, 0.0, 1.65}, false);
  const cv::Mat stored = cv::imread((rec / "image_02/data" / frameName(0)).string());
  EXPECT_EQ(0, cv::norm(frame.leftColour, stored, cv::NORM_INF));
  // The two road recordings are made by one run, so this shows that each has a seed of its own.
  const cv::Mat other = cv::imread(
      (s_root / "road/2024_05_17_drive_0002/image_02/data" / frameName(0)).string());
  EXPECT_GT(cv::norm(other, stored, cv::NORM_L1), 0.0) << "two recordings share one scene";
}

TEST_F(GeneratedDataset, ContactSheetHoldsTheFourImagesOfTheFirstFrame) {
  ASSERT_EQ(0, s_run->status) << s_run->err;
  const cv::Mat sheet = cv::imread(s_sheet.string());
  ASSERT_EQ(cv::Size(320, 120), sheet.size());
  const fs::path rec = s_root / "road" / "2024_05_17_drive_0001";
  for (int cam = 0; cam < 4; ++cam) {
    // The sheet is a colour image, so the grey cameras are loaded as three channels too. Otherwise
    // the types would not match in the comparison.
    cv::Mat img = cv::imread((rec / ("image_0" + std::to_string(cam)) / "data" / frameName(0))
                                 .string(),
                             cv::IMREAD_COLOR);
    cv::Mat half;
    // The same size and filter as the sheet are needed for a difference of 0. Any other
    // interpolation would round differently.
    cv::resize(img, half, cv::Size(160, 60), 0, 0, cv::INTER_AREA);
    // Cameras fill the sheet row by row, so camera 3 has its corner at (160, 60).
    const cv::Mat quadrant = sheet(cv::Rect((cam % 2) * 160, (cam / 2) * 60, 160, 60));
    EXPECT_EQ(0, cv::norm(half, quadrant, cv::NORM_INF)) << "camera " << cam;
  }
}

// ------------------------------------------------------------ rendering

struct RigCase {
  double pitchDeg;
  double rollDeg;
};

// gtest finds this operator when it prints the parameter of a failed case. It has to stay in the
// namespace of RigCase to be found.
std::ostream& operator<<(std::ostream& out, const RigCase& c) {
  return out << "pitch " << c.pitchDeg << " roll " << c.rollDeg;
}

class RenderedRig : public ::testing::TestWithParam<RigCase> {};

// Every pixel's truth agrees with the scene and projects back onto the pixel.
TEST_P(RenderedRig, TruthPointsLieOnTheirSurfacesAndProjectOntoTheirPixels) {
  const sample::Rig rig = sample::makeRig(400, 150, GetParam().pitchDeg, GetParam().rollDeg);
  const sample::Scene scene = sample::makeScene("city", 3, 0.0);
  // Frame 2 at 1.5 m per frame is at x = 3.0, and the height comes from the rig.
  const cv::Vec3d position = sample::framePosition(rig, 2, 1.5);
  EXPECT_EQ(cv::Vec3d(3.0, 0.0, 1.65), position);
  const sample::Frame frame = sample::renderFrame(scene, rig, position, true);
  // Collects the labels that occur, so the check after the loops can tell a correct image from one
  // that lacks whole surfaces.
  std::set<int> seen;
  for (int v = 0; v < rig.height; ++v)
    for (int u = 0; u < rig.width; ++u) {
      const auto surface = static_cast<sample::Surface>(frame.labels.at<uchar>(v, u));
      seen.insert(static_cast<int>(surface));
      const cv::Vec3f pf = frame.points.at<cv::Vec3f>(v, u);
      // Sky has no point. Its coordinates are NaN and would fail the checks below, so the pixel is
      // left here.
      if (surface == sample::Surface::Sky) {
        EXPECT_TRUE(std::isnan(pf[0]));
        continue;
      }
      const cv::Vec3d p(pf);
      double depth = 0;
      const cv::Point2d px = project(rig, position, p, &depth);
      // ASSERT ends the test at the first bad pixel, which avoids up to 60000 messages from a 400
      // by 150 image.
      ASSERT_NEAR(u, px.x, 0.01) << v << " " << u;
      ASSERT_NEAR(v, px.y, 0.01) << v << " " << u;
      // Needed besides the pixel check: a point mirrored through the camera has all signs turned,
      // which leaves both quotients and so the pixel unchanged.
      ASSERT_GT(depth, 0.0);
      switch (surface) {
        case sample::Surface::Ground:
          ASSERT_NEAR(0.0, p[2], 1e-4);
          // The kerb divides the flat surfaces. y grows to the left, so the road lies above kerbY
          // and the pavement below it, raised by kerbHeight.
          ASSERT_GT(p[1], scene.kerbY - 1e-4);
          break;
        case sample::Surface::Pavement:
          ASSERT_NEAR(scene.kerbHeight, p[2], 1e-4);
          ASSERT_LT(p[1], scene.kerbY + 1e-4);
          break;
        case sample::Surface::Kerb:
          // The kerb is the upright face between the two levels, so its y is fixed and its z stays
          // at or below the pavement.
          ASSERT_NEAR(scene.kerbY, p[1], 1e-4);
          ASSERT_LT(p[2], scene.kerbHeight + 1e-4);
          break;
        case sample::Surface::Wall:
          ASSERT_TRUE(std::abs(p[1] - scene.wallY) < 1e-3 ||
                      std::abs(p[1] - scene.leftWallY) < 1e-3)
              << p;
          break;
        case sample::Surface::Box: {
          // Any box will do, since the label does not say which one was hit. Each box is widened
          // by 1 mm on every side, because the points are stored as floats and lie right on the
          // faces.
          const bool onABox = std::any_of(
              scene.boxes.begin(), scene.boxes.end(), [&](const sample::SceneBox& b) {
                for (int a = 0; a < 3; ++a)
                  if (p[a] < b.minCorner[a] - 1e-3 || p[a] > b.maxCorner[a] + 1e-3) return false;
                return true;
              });
          ASSERT_TRUE(onABox) << p;
          break;
        }
        case sample::Surface::Background:
          ASSERT_NEAR(scene.backgroundX, p[0], 1e-3);
          break;
        // Reached by a label value that is not a listed surface, which the cast from a byte would
        // let through unnoticed.
        default:
          FAIL() << "unknown label " << static_cast<int>(surface);
      }
    }
  // Without this the loops would also pass on an image of nothing but sky. Sky and background are
  // left out, so a pose need not show them.
  for (auto s : {sample::Surface::Ground, sample::Surface::Pavement, sample::Surface::Kerb,
                 sample::Surface::Wall, sample::Surface::Box})
    EXPECT_TRUE(seen.count(static_cast<int>(s))) << "no pixel of surface " << static_cast<int>(s);
}

// The right image shows the ground point of a left pixel at the disparity
// f * b / depth on the same row: the texture belongs to the world, and the
// right camera sits where the calibration says.
TEST_P(RenderedRig, RightImageMatchesTheLeftAtTheTrueDisparity) {
  const sample::Rig rig = sample::makeRig(620, 188, GetParam().pitchDeg, GetParam().rollDeg);
  const sample::Scene scene = sample::makeScene("road", 11, 0.0);
  const cv::Vec3d position = sample::framePosition(rig, 0, 1.0);
  const sample::Frame frame = sample::renderFrame(scene, rig, position, true);
  cv::Mat right;
  // As floats, the interpolated samples below keep their fractions instead of being rounded to
  // whole grey levels.
  frame.rightGrey.convertTo(right, CV_32F);
  double errTrue = 0, errShifted = 0;
  int count = 0;
  for (int v = 0; v < rig.height; ++v)
    for (int u = 0; u < rig.width; ++u) {
      if (frame.labels.at<uchar>(v, u) != static_cast<uchar>(sample::Surface::Ground)) continue;
      const cv::Vec3d p(frame.points.at<cv::Vec3f>(v, u));
      // Keeps to ground from 5 to 15 m along the world's x axis, leaving out the pixels nearest to
      // and farthest from the rig.
      if (p[0] < 5.0 || p[0] > 15.0) continue;
      double depth = 0;
      project(rig, position, p, &depth);
      // Depth is measured along the camera's axis, not along world x, which is why it is taken
      // from project. With a baseline of 0.54 m and a depth of 10 m, d is 0.054 times the focal
      // length.
      const double d = rig.focal * rig.baseline / depth;
      // The control sample lies 1.5 pixels further left, so this keeps it at column 1.5 or more.
      // Samples past the edge would only repeat the border.
      if (u - d < 3.0) continue;
      cv::Mat sample1, sample2;
      cv::getRectSubPix(right, cv::Size(1, 1), cv::Point2f(float(u - d), float(v)), sample1);
      // The control: the same row at a disparity that is wrong by 1.5 pixels.
      cv::getRectSubPix(right, cv::Size(1, 1), cv::Point2f(float(u - d - 1.5), float(v)), sample2);
      const double l = frame.leftGrey.at<uchar>(v, u);
      errTrue += std::abs(l - sample1.at<float>(0, 0));
      errShifted += std::abs(l - sample2.at<float>(0, 0));
      ++count;
    }
  // Also guards the divisions below and keeps the two means from resting on a handful of pixels.
  ASSERT_GT(count, 5000);
  errTrue /= count;
  errShifted /= count;
  EXPECT_LT(errTrue, 6.0);
  // A low error alone would also come from a flat, featureless ground. Demanding three times the
  // error at the wrong disparity shows that the texture is rich enough for the first check to mean
  // something.
  EXPECT_GT(errShifted, 3.0 * errTrue);
}

// A level camera, one with pitch alone, and one with pitch and a negative roll, so that a wrong
// sign or order of the rotations shows up in at least one pose.
INSTANTIATE_TEST_SUITE_P(Poses, RenderedRig,
                         ::testing::Values(RigCase{0.0, 0.0}, RigCase{4.7, 0.0},
                                           RigCase{2.0, -3.0}));

TEST(SampleScene, IsDeterministicFromTheSeedAndKeepsTheNearLaneFree) {
  const sample::Scene a = sample::makeScene("road", 42, 7.0);
  const sample::Scene b = sample::makeScene("road", 42, 7.0);
  const sample::Scene c = sample::makeScene("road", 43, 7.0);
  ASSERT_EQ(a.boxes.size(), b.boxes.size());
  // A different number of boxes is already a difference. The loop then looks for one among the
  // corners.
  bool differs = a.boxes.size() != c.boxes.size();
  for (size_t i = 0; i < a.boxes.size(); ++i) {
    EXPECT_EQ(a.boxes[i].minCorner, b.boxes[i].minCorner);
    // Scene c may have fewer boxes than a, so the index is checked before it is used.
    if (i < c.boxes.size() && a.boxes[i].minCorner != c.boxes[i].minCorner) differs = true;
    // Nothing stands on the rig's lane within 12 m of its last position.
    const bool onLane = a.boxes[i].minCorner[1] < 1.75 && a.boxes[i].maxCorner[1] > -1.75;
    if (onLane) {
      // The scene is made for a last position of x = 7, so a box on the lane has to begin beyond
      // 19 m.
      EXPECT_GT(a.boxes[i].minCorner[0], 7.0 + 12.0);
    }
  }
  EXPECT_TRUE(differs);
}

// ------------------------------------------------------------ command line

TEST(MakeSampleDataset, HelpPrintsUsage) {
  const RunResult r = run({"--help"});
  EXPECT_EQ(0, r.status);
  EXPECT_THAT(r.out, ::testing::StartsWith("Usage: make_sample_dataset ROOT [options]\n"));
  for (const char* option : {"--frames", "--seed", "--pitch", "--roll", "--width", "--height",
                             "--force", "--categories", "--recordings", "--contact-sheet",
                             "--dataset-rig", "--raw-frames"})
    EXPECT_THAT(r.out, HasSubstr(option));
}

// In the table, status 2 goes with a command line that is refused as it stands, and status 1 with
// one that fails on what is on the disk.
struct BadCase {
  std::vector<std::string> args;  // "@ROOT" is a fresh path, "@FILE" an existing file
  int status;
  std::string message;
};

std::ostream& operator<<(std::ostream& out, const BadCase& c) {
  for (const std::string& a : c.args) out << a << " ";
  return out;
}

class BadOptions : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadOptions, FailWithAMessageAndWriteNothing) {
  // A new directory for each case, so that the listing at the end shows exactly what this run left
  // behind.
  TempDir dir;
  const fs::path root = dir.path() / "root";
  const fs::path file = dir.path() / "file";
  std::ofstream(file) << "keep";
  std::vector<std::string> args;
  // Taken by value, because the marks are replaced in the copy while the table entry stays as it
  // is.
  for (std::string a : GetParam().args) {
    for (const auto& [mark, path] : {std::pair{"@ROOT", root}, std::pair{"@FILE", file}}) {
      const size_t at = a.find(mark);
      // Both marks are 5 characters long. Only the mark is replaced, so "@FILE/sheet.png" becomes
      // a path below a regular file, where nothing can be created.
      if (at != std::string::npos) a.replace(at, 5, path.string());
    }
    args.push_back(a);
  }
  const RunResult r = run(args);
  EXPECT_EQ(GetParam().status, r.status);
  EXPECT_THAT(r.err, ::testing::StartsWith("make_sample_dataset: "));
  EXPECT_THAT(r.err, HasSubstr(GetParam().message));
  // The root must not even exist after a failure. For the contact sheet that cannot be written,
  // this means the tool has to find out before it creates the dataset.
  EXPECT_EQ((std::vector<std::string>{"file"}), entries(dir.path()));
  // The existing file is also named as root or parent in some cases, so its content is checked as
  // well as its name.
  std::ifstream in(file);
  std::string content;
  in >> content;
  EXPECT_EQ("keep", content);
}

// Messages are matched as substrings, so an entry may give only the telling part. The values
// include a number with trailing text (3x), one too large for 64 bits, and "nan", which number
// parsers may accept and which passes a range check written as two rejecting comparisons.
INSTANTIATE_TEST_SUITE_P(
    Table, BadOptions,
    ::testing::Values(
        BadCase{{}, 2, "no dataset root given"},
        BadCase{{"@ROOT", "other"}, 2, "more than one dataset root given"},
        BadCase{{"@ROOT", "--frames", "0"}, 2, "--frames must be a whole number from 1 to 10000"},
        BadCase{{"@ROOT", "--frames", "3x"}, 2, "--frames must be a whole number"},
        BadCase{{"@ROOT", "--frames"}, 2, "option '--frames' needs a value"},
        BadCase{{"@ROOT", "--width", "100"}, 2, "--width must be a whole number of pixels"},
        BadCase{{"@ROOT", "--height=-375"}, 2, "--height must be a whole number of pixels"},
        BadCase{{"@ROOT", "--height", "99999999999999999999"}, 2, "--height must be"},
        BadCase{{"@ROOT", "--pitch", "45"}, 2, "--pitch must be a number of degrees"},
        BadCase{{"@ROOT", "--roll", "nan"}, 2, "--roll must be a number of degrees"},
        BadCase{{"@ROOT", "--seed", "-1"}, 2, "--seed must be a whole number"},
        BadCase{{"@ROOT", "--categories", "road,forest"}, 2, "unknown category 'forest'"},
        BadCase{{"@ROOT", "--categories", "road:0"}, 2, "count of category 'road'"},
        BadCase{{"@ROOT", "--categories", "city,city"}, 2, "category 'city' given twice"},
        BadCase{{"@ROOT", "--recordings", "0"}, 2, "--recordings must be"},
        BadCase{{"@ROOT", "--contact-sheet", "sheet.jpg"}, 2, "needs a file name ending in .png"},
        BadCase{{"@ROOT", "--contact-sheet", "@FILE/sheet.png"}, 1, "cannot write"},
        BadCase{{"@ROOT", "--bogus"}, 2, "unknown option '--bogus'"},
        BadCase{{"@ROOT", "--video", "2"}, 2, "--video takes 1 (grey) or 3 (colour) channels"},
        BadCase{{"@ROOT", "--dataset-rig", "--width", "640"}, 2,
                "--width and --height do not apply to the dataset's rig"},
        BadCase{{"@FILE"}, 1, "exists and is not a directory"},
        BadCase{{"@FILE/sub", "--frames", "1", "--width", "160", "--height", "120"}, 1,
                "cannot create directory"}));

TEST(MakeSampleDataset, KeepsExistingRecordingsUnlessForced) {
  TempDir dir;
  const std::string root = (dir.path() / "data").string();
  const std::vector<std::string> small{root, "--categories", "road", "--width", "160",
                                       "--height", "120"};
  // Builds each command from a copy of the common part, so the three runs differ only in the frame
  // count and the force flag.
  auto withFrames = [&](const char* n, bool force) {
    std::vector<std::string> args = small;
    args.insert(args.end(), {"--frames", n});
    if (force) args.push_back("--force");
    return args;
  };
  ASSERT_EQ(0, run(withFrames("2", false)).status);
  const fs::path rec = dir.path() / "data/road/2024_05_17_drive_0001";
  // A file the tool does not write itself. Its presence later shows whether the recording was left
  // alone or replaced.
  std::ofstream(rec / "notes.txt") << "mine";

  const RunResult refused = run(withFrames("1", false));
  EXPECT_EQ(1, refused.status);
  EXPECT_THAT(refused.err, HasSubstr("already exists (use --force to replace it)"));
  EXPECT_TRUE(fs::exists(rec / "notes.txt"));
  // The refused run asked for one frame, so two frames here mean that the old images were neither
  // removed nor cut down.
  EXPECT_EQ(2u, entries(rec / "image_00/data").size());

  const RunResult forced = run(withFrames("1", true));
  ASSERT_EQ(0, forced.status) << forced.err;
  EXPECT_FALSE(fs::exists(rec / "notes.txt"));
  // Force replaces the whole recording. Writing over it in place would leave frame 1 of the first
  // run behind, along with the notes.
  EXPECT_EQ((std::vector<std::string>{frameName(0)}), entries(rec / "image_00/data"));
  // Nothing else may remain beside the recording, such as a renamed old copy.
  EXPECT_EQ((std::vector<std::string>{"2024_05_17_calib", "2024_05_17_drive_0001"}),
            entries(dir.path() / "data/road"));
}

TEST(MakeSampleDataset, RecordingsOptionSetsTheCountOfEveryCategory) {
  TempDir dir;
  const RunResult r = run({(dir.path() / "d").string(), "--categories", "campus,person",
                           "--recordings", "2", "--frames", "1", "--width", "160", "--height",
                           "120"});
  ASSERT_EQ(0, r.status) << r.err;
  EXPECT_EQ((std::vector<std::string>{"campus", "person"}), entries(dir.path() / "d"));
  for (const char* category : {"campus", "person"}) {
    int recordings = 0;
    // The comparison is a bool and adds 1 for each recording, so the calibration directory adds
    // nothing.
    for (const std::string& name : entries(dir.path() / "d" / category))
      recordings += name.find("drive") != std::string::npos;
    EXPECT_EQ(2, recordings) << category;
  }
}

TEST(MakeSampleDataset, VideoOptionWritesARawPairItsCalibrationAndMask) {
  TempDir dir;
  const RunResult r = run({(dir.path() / "d").string(), "--categories", "road", "--frames", "2",
                           "--width", "160", "--height", "120", "--video", "3"});
  ASSERT_EQ(0, r.status) << r.err;
  const fs::path video = dir.path() / "d/road/2024_05_17_drive_0001/video";
  EXPECT_EQ((std::vector<std::string>{"calib.bin", "left.raw", "mask.png", "right.raw"}),
            entries(video));
  // Two frames of 640 * 480 pixels with 3 bytes each make 1843200 bytes, so the file has no header
  // or padding. The size belongs to the video rig and does not follow the --width and --height
  // given above.
  EXPECT_EQ(2u * 640 * 480 * 3, fs::file_size(video / "left.raw"));
  EXPECT_EQ(2u * 640 * 480 * 3, fs::file_size(video / "right.raw"));

  // The calibration is the video rig's, in the order of the binary format.
  const sample::Rig rig = sample::makeVideoRig(4.7, 0.0);
  std::vector<double> calib(37);
  // Checked before the read, so that exactly 37 doubles, 296 bytes, are there to fill the vector.
  ASSERT_EQ(37u * sizeof(double), fs::file_size(video / "calib.bin"));
  std::ifstream(video / "calib.bin", std::ios::binary)
      .read(reinterpret_cast<char*>(calib.data()), 37 * sizeof(double));
  EXPECT_EQ(rig.focal, calib[0]);
  EXPECT_EQ(rig.cx, calib[2]);
  EXPECT_EQ(rig.cy, calib[7]);
  // Binary doubles lose no digits, so exact equality is right here. The sign is the one the text
  // calibration uses for its translation.
  EXPECT_EQ(-rig.baseline, calib[34]);
  EXPECT_EQ(1.0, calib[25]);

  // The mask lets the ground through and keeps the sky out.
  const cv::Mat mask = cv::imread((video / "mask.png").string(), cv::IMREAD_UNCHANGED);
  ASSERT_EQ(CV_8UC1, mask.type());
  ASSERT_EQ(cv::Size(640, 480), mask.size());
  // The row comes first: row 100 is above the horizon and row 470 is close to the bottom edge,
  // both in the middle column.
  EXPECT_EQ(0, mask.at<uchar>(100, 320));
  EXPECT_EQ(255, mask.at<uchar>(470, 320));

  // Frames are the rendered images of the rig, BGR interleaved.
  const sample::Frame first = sample::renderFrame(
      sample::makeScene("road", 1000003u, 1.0), rig, sample::framePosition(rig, 0, 1.0), false);
  std::vector<char> bytes(640 * 480 * 3);
  std::ifstream(video / "left.raw", std::ios::binary).read(bytes.data(), bytes.size());
  // Compares one frame of 921600 bytes in a single pass, which relies on the image's rows lying in
  // memory without gaps. Should the read fall short, the rest of the buffer stays zero and the
  // comparison fails.
  EXPECT_EQ(0, std::memcmp(bytes.data(), first.leftColour.data, bytes.size()));
}

// The dataset's layout: its calibration file, with frames rectified or raw
// at the size of its rectified or raw cameras, which the program tells apart.
struct LayoutCase {
  // The option alone decides the frame size. The expected rig is what the stereo object should
  // conclude from that size.
  const char* option;
  cv::Size frames;
  Stereo::RigFrames rig;
};

class DatasetLayout : public ::testing::TestWithParam<LayoutCase> {};

TEST_P(DatasetLayout, FramesHaveTheSizeOfTheirCameraAndTheFileIsTheDatasets) {
  const LayoutCase c = GetParam();
  TempDir dir;
  const RunResult r = run({(dir.path() / "d").string(), "--categories", "road", "--frames", "1",
                           c.option});
  ASSERT_EQ(0, r.status) << r.err;
  const fs::path recording = dir.path() / "d/road/2024_05_17_drive_0001";
  for (const char* camera : {"image_00", "image_01", "image_02", "image_03"}) {
    const cv::Mat image =
        cv::imread((recording / camera / "data" / frameName(0)).string(), cv::IMREAD_UNCHANGED);
    EXPECT_EQ(c.frames, image.size()) << camera;
  }
  const std::string calib = (dir.path() / "d/road/2024_05_17_calib/calib_cam_to_cam.txt").string();
  std::ifstream in(calib);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The calibration text is the same for both options and states two sizes, 1392 by 512 for the
  // raw cameras and 1242 by 375 for the rectified ones. The file alone therefore cannot tell which
  // kind of frames was written.
  EXPECT_THAT(text, HasSubstr("S_00: 1.392000e+03 5.120000e+02\n"));
  EXPECT_THAT(text, HasSubstr("D_00: -3.728755e-01 "));
  EXPECT_THAT(text, HasSubstr("S_rect_00: 1.242000e+03 3.750000e+02\n"));

  Stereo stereo;
  ::testing::internal::CaptureStdout();
  ASSERT_EQ(0, stereo.initSorvelStereo(calib, "", "", ""));
  // Comes after the calibration is loaded, because the frame size is matched against the sizes
  // read from it.
  EXPECT_EQ(0, stereo.useFrameSize(c.frames.width, c.frames.height));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(c.rig, stereo.getRigFrames());
}

INSTANTIATE_TEST_SUITE_P(Options, DatasetLayout,
                         ::testing::Values(LayoutCase{"--dataset-rig", cv::Size(1242, 375),
                                                      Stereo::RigFrames::Rectified},
                                           LayoutCase{"--raw-frames", cv::Size(1392, 512),
                                                      Stereo::RigFrames::Raw}),
                         [](const ::testing::TestParamInfo<LayoutCase>& info) {
                           // Skips the two dashes, and the std::string makes this a comparison of
                           // text and not of pointers. The option cannot serve as the name itself,
                           // since gtest allows no hyphens in test names.
                           return std::string(info.param.option + 2) == "dataset-rig" ? "rectified"
                                                                                     : "raw";
                         });

}  // namespace
