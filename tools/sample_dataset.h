// Synthetic stereo recordings with known geometry.
//
// A scene of boxes, planes and procedural textures is ray cast from an ideal
// rectified stereo rig and written as a dataset tree: categories, recordings,
// the four camera frame directories, the date's calibration file and a
// ground-truth file per recording.
//
// World frame: x forward along the road, y to the left, z up, metres; the
// ground is the plane z = 0 and the rig starts above the origin. The rig's
// own "cloud frame" has the same axes (x forward, y left, z up) and a point p
// of it lies in the world at  position + Rx(-roll) * Ry(pitch) * p,  where
// Ry and Rx are right-handed rotations about y and x. Positive pitch tilts
// the optical axis down, positive roll lowers the left side of the rig.
#pragma once

#include <opencv2/core.hpp>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sample {

// What the ray through a pixel hit first.
enum class Surface : std::uint8_t {
  Sky = 0,
  Ground = 1,  // the plane z = 0 (road, markings, verge)
  Kerb = 2,    // the vertical face of the kerb
  Pavement = 3,
  Wall = 4,
  Box = 5,  // cars and posts
  Background = 6,
};

// An ideal rectified stereo rig: no distortion, identity rotation between the
// cameras, the right camera `baseline` metres to the right of the left one.
struct Rig {
  int width = 1242;
  int height = 375;
  double focal = 720.0;  // pixels, fx = fy
  double cx = 0.0;
  double cy = 0.0;
  double baseline = 0.54;
  double cameraHeight = 1.65;
  double pitchDeg = 0.0;
  double rollDeg = 0.0;

  // A rig as the dataset ships it (makeDatasetRig): its calibration file holds
  // a real raw rig (distortion, a small rotation between the cameras) and the
  // rectified cameras that belong to it. The numbers above are then those of
  // the rectified camera the frames and the truth images are in.
  bool datasetLayout = false;
  // Raw frames: the images are rendered through the raw cameras, distorted and
  // unrectified, at rawWidth x rawHeight; the truth images still follow the
  // rectified left camera, which is what the raw pair rectifies to.
  struct RawCamera {
    cv::Matx33d k;
    cv::Vec<double, 5> distortion;  // k1 k2 p1 p2 k3
    // Rotation from the raw camera's axes to those of the rig's rectified
    // left camera.
    cv::Matx33d rectFromRaw;
  };
  bool raw = false;
  int rawWidth = 0;
  int rawHeight = 0;
  RawCamera rawCameras[4];  // cameras 00 to 03
  // The colour pair of a dataset rig: cameras 02 and 03. With rectified
  // frames they are rendered exactly with P_rect_02 and P_rect_03, whose
  // projections K [I | t] share K with P_rect_00 and put each camera at -t in
  // camera 00's rectified frame (x right, y down, z ahead). With raw frames
  // they are rendered through the raw entries K_02 ... T_03, which place
  // them relative to camera 00. Without it the colour images are the grey
  // pair's in colour.
  bool colourPair = false;
  cv::Vec3d colourCentres[2];  // in the rig's rectified frame (x right, y down, z ahead)
  // The rectified camera of camera 02, whose frame the colour pair's cloud
  // is in: P_rect_02's with rectified frames (the axes of camera 00's
  // rectified camera), and with raw frames the one the rectification of the
  // raw entries of cameras 02 and 03, taken relative to each other, gives.
  struct RectifiedCamera {
    double focal = 0.0, cx = 0.0, cy = 0.0;
    cv::Matx33d fromRig = cv::Matx33d::eye();  // rotation from the rig's rectified axes to its own
  };
  RectifiedCamera colourLeft;
};

// The rig for an image size: focal length 720 px at 1242 columns (scaled with
// the width), principal point a little off the image centre. Every number is
// rounded to what the calibration file can hold, so the rendered images agree
// with the file exactly.
Rig makeRig(int width, int height, double pitchDeg, double rollDeg);

// The dataset's rig (the raw and rectified cameras of a real recording day).
// Without raw, frames of 1242 x 375 rendered exactly with the rectified
// cameras of P_rect_00 and P_rect_01 (and, once colourPair is set, a colour
// pair with those of P_rect_02 and P_rect_03); with raw, frames of 1392 x 512
// rendered through the raw cameras (00 and 01, and 02 and 03 once colourPair
// is set), whose rectification with the raw entries gives the rectified
// camera of the rig.
Rig makeDatasetRig(double pitchDeg, double rollDeg, bool raw);

// An axis-aligned box standing on the ground.
struct SceneBox {
  std::string kind;  // "car" or "post"
  cv::Vec3d minCorner;
  cv::Vec3d maxCorner;
  cv::Vec3d colour;  // BGR, 0 to 1
};

struct Scene {
  std::uint32_t seed = 1;
  std::vector<SceneBox> boxes;
  double kerbY = -4.0;         // the kerb face is the plane y = kerbY
  double kerbHeight = 0.15;    // pavement top above the road
  double wallY = -7.0;         // right wall face, pavement between kerb and wall
  double wallHeight = 4.0;
  bool leftWall = false;       // a second wall on the left (city scenes)
  double leftWallY = 9.0;
  double backgroundX = 220.0;  // far textured plane x = backgroundX
  double backgroundHeight = 40.0;  // highest point of its skyline
};

// A deterministic scene for a category ("road", "city", ...). `travel` is how
// far the rig moves over the recording; no box stands on the rig's lane
// closer than 12 m ahead of its last position.
Scene makeScene(const std::string& category, std::uint32_t seed, double travel);

// One rendered stereo frame. The truth images belong to the left camera and
// follow the ray through each pixel centre.
struct Frame {
  cv::Mat leftColour;   // CV_8UC3, BGR
  cv::Mat rightColour;  // CV_8UC3
  cv::Mat colourPairLeft;   // CV_8UC3 of camera 02 when the rig has a colour pair, else empty
  cv::Mat colourPairRight;  // CV_8UC3 of camera 03
  cv::Mat leftGrey;     // CV_8UC1
  cv::Mat rightGrey;    // CV_8UC1
  cv::Mat labels;       // CV_8UC1 of Surface, empty unless asked for
  cv::Mat points;       // CV_32FC3 world hit points (NaN for sky), empty unless asked for
};

// The rig's left camera at `position` (world frame).
Frame renderFrame(const Scene& scene, const Rig& rig, const cv::Vec3d& position,
                  bool withTruth);

// The truth of the colour pair with the rig's left camera at `position`: for
// each pixel of camera 02's rectified camera (Rig::colourLeft, rig.width x
// rig.height), the point its ray meets in that camera's cloud frame
// (x forward, y left, z up, metres; NaN for sky), which is where the colour
// pair's cloud should put it. CV_32FC3; no image is rendered.
cv::Mat colourPairTruth(const Scene& scene, const Rig& rig, const cv::Vec3d& position);

// World position of the left camera of a frame: x = frame * step, y = 0,
// z = camera height.
cv::Vec3d framePosition(const Rig& rig, int frame, double step);

// Text of "calib_cam_to_cam.txt" for the rig (cameras 00 to 03; 02 and 03,
// the colour cameras, share the poses of 00 and 01). `date` is "yyyy_mm_dd".
std::string calibrationText(const Rig& rig, const std::string& date = "2024_05_17");

// The laser scanner of the recordings: 64 beams spread evenly from
// lowestDeg to highestDeg of elevation, turning in azimuthStepDeg steps,
// mounted level `height` metres above the road and `behind` metres behind the
// left camera, returning ranges up to maxRange with Gaussian noise of
// rangeNoise (standard deviation, metres).
struct Laser {
  int beams = 64;
  double lowestDeg = -25.0;
  double highestDeg = 2.0;
  double azimuthStepDeg = 0.2;
  double height = 1.73;
  double behind = 0.27;
  double maxRange = 120.0;
  double rangeNoise = 0.01;
};

// One scan with the left camera at `position`: points (x forward, y left,
// z up, metres, in the laser's frame) and their reflectance, of every beam
// that hit something within range. `noiseSeed` makes the noise repeatable.
std::vector<cv::Vec4f> scanLaser(const Scene& scene, const Rig& rig, const cv::Vec3d& position,
                                 const Laser& laser, std::uint32_t noiseSeed);

// The laser-to-camera transform of the rig: x_cam00 = r * x_laser + t, camera
// 00's unrectified frame (x right, y down, z ahead).
void laserToCamera(const Rig& rig, const Laser& laser, cv::Matx33d* r, cv::Vec3d* t);

// Text of "calib_velo_to_cam.txt": the lines "R:" and "T:" of laserToCamera.
std::string laserCalibrationText(const Rig& rig, const Laser& laser);

// The rig of the raw stereo video pair: 640 x 480 pixels (the size a binary
// calibration file stands for) and a baseline of 0.12 m, so that the ground
// from the bottom of the image to the horizon lies within 29 pixels of
// disparity.
Rig makeVideoRig(double pitchDeg, double rollDeg);

// The 37 doubles of a binary stereo calibration file for the rig: fx fy cx cy
// of the left and the right camera, the fundamental matrix, four distortion
// coefficients of each camera, the rotation and the translation.
std::vector<double> binaryCalibration(const Rig& rig);

// 8-bit mask of the raw video pair: 255 from a few rows below the horizon
// down to the bottom of the image, 0 above.
cv::Mat videoMask(const Rig& rig);

// Renders `frames` frames of the scene with the rig and writes into `dir`
// "left.raw" and "right.raw" (headerless frames of width x height pixels of
// `channels` bytes, 1 grey or 3 BGR), "calib.bin" (binaryCalibration) and
// "mask.png" (videoMask). Returns false with a message in *error.
bool writeVideoPair(const std::string& dir, const Scene& scene, const Rig& rig, int frames,
                    double step, int channels, std::string* error);

// 2 x 2 sheet of a frame's four images (00 01 / 02 03), each halved.
cv::Mat contactSheet(const Frame& frame);

struct DatasetOptions {
  std::string root;
  int frames = 8;
  std::uint32_t seed = 1;
  double pitchDeg = 4.7;
  double rollDeg = 0.0;
  int width = 1242;
  int height = 375;
  double step = 1.0;  // metres the rig moves between frames
  bool force = false;
  // Categories and how many recordings each gets.
  std::vector<std::pair<std::string, int>> categories = {{"road", 2}, {"city", 1}};
  std::string contactSheet;  // PNG of frame 0 of the first recording, if set
  // With 1 or 3, every recording also gets a raw stereo video pair of that
  // many channels in its "video" directory (writeVideoPair); 0 writes none.
  int videoChannels = 0;
  // The dataset's own rig and calibration layout (makeDatasetRig), with
  // rectified or raw frames; width and height then come from the rig.
  bool datasetRig = false;
  bool rawFrames = false;
  // The recordings laid out as the dataset is downloaded (recordingPath,
  // calibrationPath) instead of as the dataset tree.
  bool downloadLayout = false;
  // With the dataset's rig, image_02/image_03 rendered as its colour pair
  // (Rig::colourPair: P_rect_02/P_rect_03, or the raw entries of cameras 02
  // and 03 with raw frames); without it they are the grey pair's frames in
  // colour (half the rendering).
  bool colourPair = true;
};

// A recording as written: its category, its name and the date's calibration
// directory name.
struct RecordingName {
  std::string category;
  std::string name;
  std::string calibDir;
};

std::vector<RecordingName> recordingNames(const DatasetOptions& options);

// The scene seed of recording `index` of recordingNames(options).
std::uint32_t recordingSeed(const DatasetOptions& options, size_t index);

// Where a recording and its date's calibration files are written: in the
// dataset tree ROOT/<category>/<name> and ROOT/<category>/<calibDir>, or with
// downloadLayout ROOT/<date>/<name>_sync and ROOT/<date>.
std::string recordingPath(const DatasetOptions& options, const RecordingName& recording);
std::string calibrationPath(const DatasetOptions& options, const RecordingName& recording);

// Writes the whole dataset. Returns 0, or 1 with a message in *error and
// nothing existing under the root changed.
int writeDataset(const DatasetOptions& options, std::string* error);

// The command line of make_sample_dataset: usage on stdout, errors on stderr,
// the exit status as result (0 success, 1 failure, 2 bad usage).
int runMakeSampleDataset(int argc, const char* const* argv);

}  // namespace sample
