// How right a frame's stereo measurement is: its depth at the pixels the
// recording's laser scan lands on, and the ground plane its levelling found
// against the plane of the laser's ground points (and, for a generated
// recording, against the exact pose of its truth file).
#ifndef SORVEL_ACCURACY_H
#define SORVEL_ACCURACY_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

#include "io/LaserScan.h"

// A laser point as the left camera sees it: its pixel and its depth (metres
// ahead of the rectified left camera), the nearest one of each pixel.
struct LaserPixel {
    int u, v;
    float depth;
};

// The laser points that land inside a frame of width x height pixels, one per
// pixel (the nearest: the laser sits apart from the camera and may see what
// the camera sees behind a nearer surface), in row order.
std::vector<LaserPixel> laserPixels(const std::vector<LaserPoint>& scan, const LaserProjection& projection,
                                    int width, int height);

// Depth errors over one band of laser depth.
struct AccuracyBin {
    double fromM = 0, toM = 0;
    int compared = 0;
    double meanAbsErrorM = 0;
    double meanRelError = 0;
    double outlierShare = 0;
};

// One compared pixel: where, the laser's depth and the stereo depth.
struct DepthError {
    int u, v;
    float laserDepth, stereoDepth;
};

struct DepthAccuracy {
    int width = 0, height = 0;  // of the frame
    int laserPixels = 0;  // pixels of the frame a laser point lands on
    int compared = 0;     // of those, with a stereo depth
    double density = 0;   // compared / laserPixels
    // Share of the compared pixels whose disparity is off by more than 3 px
    // and more than 5 % of the laser's disparity.
    double outlierShare = 0;
    double meanAbsErrorM = 0;
    double meanRelError = 0;  // mean of |stereo - laser| / laser depth
    std::vector<AccuracyBin> byDistance;  // 10-m bands of laser depth, nearest first
    std::vector<DepthError> errors;       // every compared pixel, in row order
};

// Band width and count of DepthAccuracy::byDistance.
constexpr double kAccuracyBinM = 10.0;
constexpr int kAccuracyBins = 8;

// Compares the laser's depth at its pixels with the stereo depth there:
// `points3d` is the frame's reprojection (CV_32FC3, x right, y down, z ahead,
// NaN where nothing was matched) and focal and baseline those of the rig the
// disparity belongs to (for the disparity errors).
DepthAccuracy compareDepth(const std::vector<LaserPixel>& pixels, const cv::Mat& points3d, double focal,
                           double baseline);

// A ground pose: the camera's pitch (positive looks down) and roll (positive
// lowers its left side) in degrees over the ground, and its height above it.
struct GroundPose {
    bool found = false;
    double pitchDeg = 0, rollDeg = 0, heightM = 0;
    int points = 0;  // points the plane was fitted to (laser ground)
};

// The pose of the camera over the plane the laser's ground points in front
// of the vehicle lie on (4 to 20 m ahead, within 3.5 m of the camera's
// axis). Not found when fewer than 50 points support a plane whose normal is
// within 20 degrees of the camera's vertical (a wall or a lorry in front).
GroundPose laserGroundPose(const std::vector<LaserPoint>& scan, const LaserProjection& projection);

// The stereo elevation map against the map of the laser's points over the
// same cell grid: each cell with at least kMapMinLaserPoints laser points and
// stereo points compares its stereo height with the median height of its
// laser points (above the laser's own ground when it has one, else above the
// levelled frame's ground).
struct MapAccuracy {
    bool computed = false;
    int cells = 0;         // cells compared
    double medianErrorM = 0;  // of |stereo - laser| over those cells
    double p90ErrorM = 0;     // 90th percentile of the same
};
constexpr int kMapMinLaserPoints = 3;

// `dem` is the stereo map of the frame in `stereo` (vCellCnt x hCellCnt
// CV_32FC6 of u, v, x, y, height, point count, from
// computeDEM_maxHistEfficientBinary with cells of cellWidth x cellHeight
// pixels), whose camera model holds the pose `levelling` the map's cloud was
// levelled with (angles in degrees, height in metres).
class Stereo;
MapAccuracy compareMaps(Stereo& stereo, const cv::Mat& dem, int cellWidth, int cellHeight,
                        const GroundPose& levelling, const std::vector<LaserPoint>& scan,
                        const LaserProjection& projection, const GroundPose& laserGround);

// The camera pose of frame `index` in a generated recording's truth file;
// an empty string or why it cannot be read.
std::string readTruthPose(const std::string& truthFile, int index, GroundPose* pose);

// The scene of a generated recording's truth file around one frame (world x
// ahead along the road, y left, z up, metres; the road is z = 0): the left
// camera's pose and pinhole, the kerb, the pavement between kerb and wall,
// the walls and the boxes (cars, posts).
struct TruthScene {
    double cameraX = 0, cameraY = 0, cameraZ = 0;
    double pitchDeg = 0, rollDeg = 0;  // as GroundPose's
    int width = 0, height = 0;         // of the frame
    double focal = 0, cx = 0, cy = 0;  // pixels
    double kerbY = 0, kerbHeight = 0;
    double pavementYMin = 0, pavementYMax = 0;
    struct Wall {
        double y, height;
    };
    std::vector<Wall> walls;
    struct Box {
        double minX, minY, maxX, maxY, top;
        double bottom = 0;
    };
    std::vector<Box> boxes;
    double backgroundX = 0;  // the far plane, whose skyline the file does not hold
};
// A truth file with more walls or boxes than this is refused: no scene has
// them, and tracing them would only waste time.
constexpr int kTruthMostSolids = 10000;
std::string readTruthScene(const std::string& truthFile, int index, TruthScene* scene);

// What the left camera's ray through pixel (u, v) meets first in the truth
// scene: its depth (metres ahead of the camera) and its height above the
// road. Sky: none; the far plane: Background (its depth is right only below
// a skyline the file does not hold).
struct TruthHit {
    enum class Surface { None, Road, Pavement, Kerb, Wall, Box, Background };
    Surface surface = Surface::None;
    double depth = 0, height = 0;
    int box = -1;  // index in TruthScene::boxes for Surface::Box
};
TruthHit traceTruth(const TruthScene& scene, double u, double v);

// The truth traced at every pixel of the frame (rows in parallel): the depth
// (CV_32F; 0 where the ray meets nothing or the far plane) and the box met
// (CV_16S index into TruthScene::boxes, -1 for none).
struct TruthView {
    cv::Mat depth, box;
};
TruthView traceTruthView(const TruthScene& scene);

// The truth's depth at every pixel of the view that has one, in row order.
std::vector<LaserPixel> truthPixels(const TruthView& view);

// The laser's own depths against the truth: each laser point (the nearest of
// its pixel) against the depth of what the laser's ray to it meets in the
// truth scene; the laser's depth stands in DepthError::stereoDepth. Exact but
// for the laser's range noise.
DepthAccuracy compareLaserWithTruth(const std::vector<LaserPoint>& scan, const LaserProjection& projection,
                                    const TruthScene& scene, double focal, double baseline);

// The stereo map's cells against the truth's surface heights: road cells
// (height 0) and pavement cells (the kerb's height), each kept 0.3 m clear of
// the kerb, the walls and the boxes; median and 90th percentile of the cell
// errors. And the boxes the map sees (at least kTruthBoxMinPixels pixels of
// the map's rows show the box, and a cell's centre lies on its footprint,
// grown by 0.3 m): the highest map cell over that footprint against the
// box's top (or the top of the map's band, kMapBandM, for a taller box; no
// cell with points counts as height 0); a box is raised when that cell
// stands at least half as high. The map holds each cell's most common
// height, so a thin post among road points stays at the road's.
struct TruthMapAccuracy {
    int roadCells = 0, pavementCells = 0;
    double roadMedianM = 0, roadP90M = 0;
    double pavementMedianM = 0, pavementP90M = 0;
    int boxes = 0, boxesRaised = 0;
    double boxMedianM = 0, boxP90M = 0;  // of |highest cell - top| over the boxes
};
constexpr int kTruthBoxMinPixels = 20;
// The first row of the map builders' cell grid, and the height above the
// ground up to which the map keeps points.
constexpr int kMapFirstRow = 225;
constexpr double kMapBandM = 0.5;
TruthMapAccuracy compareMapWithTruth(const cv::Mat& dem, const TruthScene& scene, const TruthView& view);

#endif  // SORVEL_ACCURACY_H
