/*
 * Renders synthetic stereo recordings of a street built from boxes by casting rays, and writes
 * them as a dataset tree with calibration, laser scans and ground truth. Command-line options end
 * up in one DatasetOptions, from which writeDataset derives the recording names, a single Rig for
 * the whole run and one Scene per recording. Images and laser points come from the same Tracer
 * over that Scene, and every pose comes from framePosition, so they agree with each other.
 * Recordings and calibration files are written under temporary names and renamed into place; paths
 * registered with CreatedPaths are deleted again unless the run reaches keep().
 */
#include "sample_dataset.h"

#include "io/LaserScan.h"
#include "util/NumberText.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/core/persistence.hpp>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <array>
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <set>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace sample {
namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr double kFar = 1.0e5;  // extent of the boxes that stand for endless strips
// Rays per pixel along each axis: 2 means 4 rays per pixel, and the rendering cost grows with the
// square of this number.
constexpr int kSupersample = 2;

double deg2rad(double deg) { return deg * kPi / 180.0; }

// A value as the calibration file holds it: printed with "%e" and read back
// in single precision.
double asStored(double value) {
  // "%e" keeps six digits after the point, so 0.54 becomes "5.400000e-01" and then the nearest
  // float, about 0.54000002. A rig built from such values renders with the numbers a
  // single-precision reader gets back from the text.
  char text[64];
  std::snprintf(text, sizeof text, "%e", value);
  return static_cast<double>(std::strtof(text, nullptr));
}

// ---------------------------------------------------------------- textures

std::uint32_t mix(std::uint32_t h) {
  // The 32-bit finaliser of MurmurHash3. Each xor-shift and each multiplication by an odd constant
  // can be undone, so different inputs give different outputs; unsigned overflow simply wraps.
  h ^= h >> 16;
  h *= 0x85ebca6bu;
  h ^= h >> 13;
  h *= 0xc2b2ae35u;
  h ^= h >> 16;
  return h;
}

// Uniform in [-1, 1] for an integer lattice point. Scene coordinates stay
// far below 2^31 lattice cells, so 32 bits of each index are enough.
double lattice(std::int64_t ix, std::int64_t iy, std::uint32_t salt) {
  // Casting a negative index to uint32_t wraps modulo 2^32, so cells left and right of zero still
  // hash differently. The salt gives independent patterns over the same cells.
  const std::uint32_t h = mix(static_cast<std::uint32_t>(ix) * 0x8da6b343u ^
                              static_cast<std::uint32_t>(iy) * 0xd8163841u ^ salt * 0xcb1ab31fu);
  // h runs from 0 to 2^32 - 1, so dividing by 4294967295 and doubling gives 0 to 2, and the shift
  // gives -1 to 1 with both ends reachable.
  return h * (2.0 / 4294967295.0) - 1.0;
}

// Smoothly interpolated value noise with cells of size `cell`.
double valueNoise(double x, double y, double cell, std::uint32_t salt) {
  const double fx = x / cell;
  const double fy = y / cell;
  // floor, not a cast: with a cell of 1, x = -0.3 must fall into cell -1 with tx = 0.7. Truncation
  // would put it into cell 0 and mirror the pattern around the origin.
  const double x0 = std::floor(fx);
  const double y0 = std::floor(fy);
  const double tx = fx - x0;
  const double ty = fy - y0;
  // The smoothstep weight has zero slope at 0 and 1, so neighbouring cells join without a visible
  // crease. A tx of 0.25, for example, becomes 0.0625 * 2.5 = 0.15625.
  const double sx = tx * tx * (3.0 - 2.0 * tx);
  const double sy = ty * ty * (3.0 - 2.0 * ty);
  const auto ix = static_cast<std::int64_t>(x0);
  const auto iy = static_cast<std::int64_t>(y0);
  const double a = lattice(ix, iy, salt);
  const double b = lattice(ix + 1, iy, salt);
  const double c = lattice(ix, iy + 1, salt);
  const double d = lattice(ix + 1, iy + 1, salt);
  // Interpolates along x on the lower and upper cell edge, then between the two along y. The
  // weights lie in 0 to 1, so the result stays within the range of the four corner values.
  return (a + (b - a) * sx) + ((c + (d - c) * sx) - (a + (b - a) * sx)) * sy;
}

// Sum of octaves from `finest` up, each `amplitude` times weaker than the
// one before it. Octaves finer than about two footprints fade out (a cheap
// prefilter against aliasing).
double fractalNoise(double x, double y, double finest, int octaves, double footprint,
                    std::uint32_t salt) {
  // The sum is not normalised: with six octaves at full weight the amplitudes add up to 1 + 0.7 +
  // 0.49 + ... = about 2.94. Callers scale it and clamp the colour they build from it.
  double sum = 0.0;
  double cell = finest;
  double amplitude = 1.0;
  for (int k = 0; k < octaves; ++k) {
    // A cell as small as the footprint weighs 0, one of twice the footprint weighs 1. With a
    // footprint of 0.01, a cell of 0.015 gets weight 0.5 and one of 0.02 or more counts fully.
    const double weight = std::clamp(cell / footprint - 1.0, 0.0, 1.0);
    // The salt differs per octave, otherwise the octaves would be scaled copies of one lattice
    // with their features lined up at the origin.
    if (weight > 0.0) sum += weight * amplitude * valueNoise(x, y, cell, salt + 101u * k);
    cell *= 2.0;
    amplitude *= 0.7;
  }
  return sum;
}

cv::Vec3d clamp01(const cv::Vec3d& c) {
  return {std::clamp(c[0], 0.0, 1.0), std::clamp(c[1], 0.0, 1.0), std::clamp(c[2], 0.0, 1.0)};
}

// ---------------------------------------------------------------- geometry

struct Aabb {
  cv::Vec3d lo;
  cv::Vec3d hi;
  Surface surface;
  int index;  // position in Scene::boxes for Surface::Box, else -1
};

// A default Hit means that nothing was met: the infinite t makes the first real intersection
// nearer, and the surface is Sky. `point` is meaningful only when the surface is not Sky, and
// `index` only for Surface::Box.
struct Hit {
  double t = std::numeric_limits<double>::infinity();
  Surface surface = Surface::Sky;
  int index = -1;
  int axis = 2;  // axis of the face normal
  cv::Vec3d point;
};

// Slab test; on a nearer hit than `hit.t` fills `hit`.
void intersect(const Aabb& box, const cv::Vec3d& origin, const cv::Vec3d& inv, Hit& hit) {
  // `inv` holds the reciprocals of the direction's components. A ray parallel to a slab has an
  // infinite reciprocal: outside the slab both bounds become infinities of one sign and the box is
  // missed, inside they are -inf and +inf and leave the range as it is. `hit.point` is not set
  // here; trace computes it once the nearest surface is known.
  double tNear = -std::numeric_limits<double>::infinity();
  double tFar = std::numeric_limits<double>::infinity();
  int axis = 0;
  for (int a = 0; a < 3; ++a) {
    double t0 = (box.lo[a] - origin[a]) * inv[a];
    double t1 = (box.hi[a] - origin[a]) * inv[a];
    if (t0 > t1) std::swap(t0, t1);
    // The slab entered last is the one whose face the ray meets, so its axis is the face normal.
    // On a tie, at an edge, the lower axis stays.
    if (t0 > tNear) {
      tNear = t0;
      axis = a;
    }
    tFar = std::min(tFar, t1);
  }
  // Rejects boxes behind the origin and boxes that contain it, for which tNear is not positive,
  // then rays that leave one slab before entering another. Because of the >=, of two faces at
  // equal distance the one tested first wins.
  if (tNear <= 1e-6 || tNear > tFar || tNear >= hit.t) return;
  hit.t = tNear;
  hit.surface = box.surface;
  hit.index = box.index;
  hit.axis = axis;
}

// Holds the scene as a list of axis-aligned boxes over an endless ground plane. It keeps a
// reference to the Scene, which must outlive it and stay unchanged. Its public methods are const
// and modify nothing, so the rendering threads share one Tracer without locking.
class Tracer {
 public:
  explicit Tracer(const Scene& scene) : m_scene(scene) {
    // The pavement fills the strip from wallY up to kerbY, so wallY has to be the smaller of the
    // two.
    m_boxes.push_back({{-kFar, scene.wallY, 0.0}, {kFar, scene.kerbY, scene.kerbHeight},
                       Surface::Pavement, -1});
    // The wall is half a metre thick and lies behind wallY, so the face seen from the road is
    // exactly at wallY, the value the ground truth reports. The left wall extends away from the
    // road in the same way, starting at leftWallY.
    m_boxes.push_back({{-kFar, scene.wallY - 0.5, 0.0}, {kFar, scene.wallY, scene.wallHeight},
                       Surface::Wall, -1});
    if (scene.leftWall)
      m_boxes.push_back({{-kFar, scene.leftWallY, 0.0},
                         {kFar, scene.leftWallY + 0.5, scene.wallHeight}, Surface::Wall, -1});
    m_boxes.push_back({{scene.backgroundX, -kFar, -1.0},
                       {scene.backgroundX + 1.0, kFar, scene.backgroundHeight},
                       Surface::Background, -1});
    // The index leads from a hit back to the SceneBox, whose kind and colour box() needs. The
    // street's own surfaces carry -1.
    for (size_t i = 0; i < scene.boxes.size(); ++i)
      m_boxes.push_back({scene.boxes[i].minCorner, scene.boxes[i].maxCorner, Surface::Box,
                         static_cast<int>(i)});
  }

  // `dir` is a unit vector.
  Hit trace(const cv::Vec3d& origin, const cv::Vec3d& dir) const {
    // The ground is the plane z = 0 and is settled first, so a box replaces it only when it is
    // nearer. From a height of 1.65 with a downward component of -0.1 the ground lies at t = 16.5.
    // The origin has to be above the ground, or t would come out negative.
    Hit hit;
    if (dir[2] < 0.0) {
      hit.t = -origin[2] / dir[2];
      hit.surface = Surface::Ground;
      hit.axis = 2;
    }
    // A zero component gives an infinity under IEEE arithmetic, which intersect relies on for rays
    // parallel to a face.
    const cv::Vec3d inv(1.0 / dir[0], 1.0 / dir[1], 1.0 / dir[2]);
    for (const Aabb& box : m_boxes) intersect(box, origin, inv, hit);
    // Done after all boxes, since the skyline test below needs the height and y of the final
    // point. A background hit above the skyline is replaced by an empty Hit, so that ray counts as
    // sky even if it would reach the ground further on.
    if (hit.surface != Surface::Sky) hit.point = origin + hit.t * dir;
    // The far plane ends in a skyline of trees and roofs.
    if (hit.surface == Surface::Background && hit.point[2] > skyline(hit.point[1])) hit = Hit();
    // The kerb is the side face of the pavement strip.
    if (hit.surface == Surface::Pavement && hit.axis != 2) hit.surface = Surface::Kerb;
    return hit;
  }

  // Both noise terms lie in -1 to 1, so the outline stays between 0.23 and 0.97 of the background
  // height, below the top of the slab. It depends on y alone, so every camera and the laser see
  // the same outline.
  double skyline(double y) const {
    const double h = m_scene.backgroundHeight;
    return h * (0.6 + 0.25 * valueNoise(y, 0.0, 25.0, m_scene.seed + 29u) +
                0.12 * valueNoise(y, 0.0, 6.0, m_scene.seed + 31u));
  }

  // Returns a colour in blue, green, red order with channels from 0 to 1. `footprint` is the width
  // in metres that one sample covers at the hit; it decides which details are fine enough to leave
  // out.
  cv::Vec3d shade(const Hit& hit, const cv::Vec3d& dir, double footprint) const {
    // Recordings of one run have consecutive seeds. The factor puts their salts 7919 apart, so the
    // small offsets that tell surfaces and octaves apart do not make one scene reuse a pattern of
    // the next.
    const std::uint32_t seed = m_scene.seed * 7919u;
    const cv::Vec3d& p = hit.point;
    switch (hit.surface) {
      case Surface::Sky: {
        // The gradient is complete once the upward component reaches 1/3, at about 19.5 degrees of
        // elevation; below the horizon the first colour is used alone.
        const double up = std::clamp(dir[2] * 3.0, 0.0, 1.0);
        return cv::Vec3d(0.93, 0.80, 0.62) * (1.0 - up) + cv::Vec3d(0.85, 0.62, 0.42) * up;
      }
      case Surface::Ground:
        return ground(p, footprint, seed);
      case Surface::Pavement: {
        const double n = fractalNoise(p[0], p[1], 0.02, 5, footprint, seed + 11u);
        // fmod keeps the sign of its first argument, and the pavement lies at negative y. Without
        // abs, each negative remainder would pass the grout test below and the slabs would vanish.
        const double slabX = std::fmod(std::abs(p[0]), 0.4);
        const double slabY = std::fmod(std::abs(p[1]), 0.4);
        // Grout is 12 mm wide and is dropped once a sample covers 20 mm, since lines thinner than
        // a pixel would flicker. At a focal length of 720 that happens from 0.02 * 720 = 14.4 m
        // on.
        const bool grout = (slabX < 0.012 || slabY < 0.012) && footprint < 0.02;
        const double v = grout ? 0.30 : 0.62 + 0.30 * n;
        return clamp01(cv::Vec3d(v * 1.02, v, v * 0.95));
      }
      case Surface::Kerb: {
        // The face is upright and runs along the road, so the texture is laid out in x and z.
        // Using y would smear it into streaks, because y is constant there.
        const double n = fractalNoise(p[0], p[2], 0.01, 4, footprint, seed + 13u);
        return clamp01(cv::Vec3d(0.70, 0.70, 0.72) * 0.85 * (1.0 + 0.45 * n));
      }
      case Surface::Wall:
        return wall(hit, footprint, seed);
      case Surface::Box:
        return box(hit, footprint, seed);
      case Surface::Background: {
        const double n = fractalNoise(p[1], p[2], 0.4, 6, footprint, seed + 17u);
        const double m = valueNoise(p[1], p[2], 12.0, seed + 19u);
        return clamp01(cv::Vec3d(0.22, 0.42 + 0.15 * m, 0.30) * (1.0 + 0.8 * n));
      }
    }
    return {0, 0, 0};
  }

 private:
  cv::Vec3d ground(const cv::Vec3d& p, double footprint, std::uint32_t seed) const {
    const double n = fractalNoise(p[0], p[1], 0.015, 6, footprint, seed + 1u);
    const double y = p[1];
    // Grass beyond the left edge of the road.
    if (y > 6.0) {
      const double g = fractalNoise(p[0], p[1], 0.02, 5, footprint, seed + 3u);
      return clamp01(cv::Vec3d(0.18, 0.42, 0.26) * (1.0 + 0.9 * g));
    }
    // The two edge lines are 0.15 m wide at y = -2 and y = 5.5, and the centre line at 1.75 is
    // midway, which makes two lanes of 3.75 m. makeScene places its cars to fit these numbers.
    const bool edgeRight = std::abs(y + 2.0) < 0.075;
    const bool edgeLeft = std::abs(y - 5.5) < 0.075;
    // Dashes are 3 m long and repeat every 9 m. Adding 1000 keeps the argument of fmod positive
    // for x above -1000; as 1000 leaves 1 when divided by 9, dashes cover x from -1 to 2, then
    // from 8 to 11, and so on.
    const bool centre = std::abs(y - 1.75) < 0.06 && std::fmod(p[0] + 1000.0, 9.0) < 3.0;
    if (edgeRight || edgeLeft || centre) return clamp01(cv::Vec3d(0.86, 0.88, 0.88) * (1.0 + 0.14 * n));
    const double v = 0.40 + 0.32 * n;
    return clamp01(cv::Vec3d(v, v * 0.98, v * 0.96));
  }

  cv::Vec3d wall(const Hit& hit, double footprint, std::uint32_t seed) const {
    const cv::Vec3d& p = hit.point;
    const double n = fractalNoise(p[0], p[2], 0.012, 5, footprint, seed + 5u);
    // The brick pattern is laid out in x and z, which fits the long faces alone. The top and the
    // ends get plain noise.
    if (hit.axis != 1) return clamp01(cv::Vec3d(0.5, 0.5, 0.5) * (1.0 + 0.4 * n));
    const double brickH = 0.075;
    const double brickL = 0.24;
    const double row = std::floor(p[2] / brickH);
    // Every second row is shifted by half a brick: at z = 0.10 the row is 1, so the joints move by
    // 0.12 m.
    const double along = p[0] + (static_cast<long>(row) % 2 ? brickL / 2 : 0.0) + 1000.0;
    const double col = std::floor(along / brickL);
    // The joints are 10 mm wide and lie along the lower and the starting edge of each brick. They
    // vanish when a sample covers 12 mm or more, which at a focal length of 720 is from about 8.6
    // m on.
    const bool mortar = (p[2] - row * brickH < 0.01 || along - col * brickL < 0.01) &&
                        footprint < 0.012;
    if (mortar) return clamp01(cv::Vec3d(0.70, 0.72, 0.74) * (1.0 + 0.2 * n));
    // The hash takes the brick's column and row rather than the point, so the tint is constant
    // across one brick and changes at the joints.
    const double tint = lattice(static_cast<std::int64_t>(col), static_cast<std::int64_t>(row),
                                seed + 7u);
    const cv::Vec3d brick(0.22, 0.28 + 0.06 * tint, 0.55 + 0.10 * tint);
    return clamp01(brick * (1.0 + 0.45 * n) * 0.85);
  }

  cv::Vec3d box(const Hit& hit, double footprint, std::uint32_t seed) const {
    // Valid for hits on Surface::Box alone, as the index is -1 for every other surface.
    const SceneBox& b = m_scene.boxes[hit.index];
    const cv::Vec3d& p = hit.point;
    const int a = hit.axis;
    // u and v are the two axes that span the face: y and z on the front and back, x and z on the
    // sides, x and y on the top.
    const double u = a == 0 ? p[1] : p[0];
    const double v = a == 2 ? p[1] : p[2];
    // The box index is part of the salt, so two cars differ in texture even where their
    // coordinates are alike.
    const double n = fractalNoise(u, v, 0.012, 5, footprint, seed + 23u + 31u * hit.index);
    // There is no light source; a fixed factor per face direction makes the top brightest, the
    // sides darker and the front and back darkest, so that edges stay visible.
    const double light = a == 2 ? 1.0 : (a == 1 ? 0.8 : 0.68);
    if (b.kind == "post") {
      // Bands of 0.2 m alternate from the ground up: red below 0.2 m, white up to 0.4 m, then red
      // again. The red has its large value in the third channel because the order is blue, green,
      // red.
      const bool red = std::fmod(p[2], 0.4) < 0.2;
      const cv::Vec3d c = red ? cv::Vec3d(0.15, 0.15, 0.8) : cv::Vec3d(0.9, 0.9, 0.9);
      return clamp01(c * light * (1.0 + 0.3 * n));
    }
    // Any kind other than "post" is painted as a car, in fractions of its own height. On a car 1.5
    // m high the windows lie between 0.93 m and 1.35 m and the dark band ends at 0.18 m; the roof
    // is excluded from both.
    const double z = p[2] - b.minCorner[2];
    const double height = b.maxCorner[2] - b.minCorner[2];
    if (a != 2 && z > 0.62 * height && z < 0.9 * height)  // windows
      return clamp01(cv::Vec3d(0.16, 0.14, 0.12) * (1.0 + 0.8 * n));
    if (a != 2 && z < 0.12 * height)  // tyres and shadow
      return clamp01(cv::Vec3d(0.08, 0.08, 0.08) * (1.0 + 0.8 * n));
    return clamp01(b.colour * light * (1.0 + 0.4 * n));
  }

  const Scene& m_scene;
  std::vector<Aabb> m_boxes;
};

// Rotation from the rig's cloud frame to the world.
cv::Matx33d rigRotation(const Rig& rig) {
  // Applies the pitch first, then the roll. A positive pitch turns the forward axis to (cos p, 0,
  // -sin p), which looks down; a positive roll turns the left axis to (0, cos r, -sin r), which
  // lowers the left side. The product is a pure rotation, so callers use its transpose as the
  // inverse. writeGroundTruth states the same formula in the file it writes, so the two must
  // change together.
  const double p = deg2rad(rig.pitchDeg);
  const double r = deg2rad(rig.rollDeg);
  const cv::Matx33d ry(std::cos(p), 0, std::sin(p), 0, 1, 0, -std::sin(p), 0, std::cos(p));
  const cv::Matx33d rxNeg(1, 0, 0, 0, std::cos(r), std::sin(r), 0, -std::sin(r), std::cos(r));
  return rxNeg * ry;
}

cv::Vec3d pixelRay(const Rig& rig, const cv::Matx33d& rot, double u, double v) {
  // The cloud frame has x forward, y left and z up, while pixels count to the right and down,
  // hence the two minus signs. The principal point of a level rig gives (1, 0, 0).
  const cv::Vec3d d = rot * cv::Vec3d(1.0, -(u - rig.cx) / rig.focal, -(v - rig.cy) / rig.focal);
  // Unit length is required: the t of a hit is used as a distance in metres for the footprint and
  // for the laser range.
  return d / cv::norm(d);
}

// The ray through (u, v) of a raw camera: the pixel is undistorted (the lens
// model inverted by fixed-point iteration), turned into the rectified camera's
// axes and from there into the world.
cv::Vec3d rawPixelRay(const Rig::RawCamera& cam, const cv::Matx33d& rot, double u, double v) {
  // First undoes the camera matrix, which leaves the distorted position at depth 1. Only the focal
  // lengths and the centre are used, so a skew term in k would have no effect.
  const double xd = (u - cam.k(0, 2)) / cam.k(0, 0);
  const double yd = (v - cam.k(1, 2)) / cam.k(1, 1);
  const double k1 = cam.distortion[0], k2 = cam.distortion[1], p1 = cam.distortion[2],
               p2 = cam.distortion[3], k3 = cam.distortion[4];
  double x = xd, y = yd;
  // Each round evaluates the distortion at the current estimate and removes it from the fixed
  // distorted position, starting with the distorted position itself. The number of rounds is fixed
  // and there is no test for convergence, so every pixel costs the same.
  for (int i = 0; i < 30; ++i) {
    const double r2 = x * x + y * y;
    const double radial = 1.0 + r2 * (k1 + r2 * (k2 + r2 * k3));
    const double dx = 2.0 * p1 * x * y + p2 * (r2 + 2.0 * x * x);
    const double dy = p1 * (r2 + 2.0 * y * y) + 2.0 * p2 * x * y;
    x = (xd - dx) / radial;
    y = (yd - dy) / radial;
  }
  const cv::Vec3d rect = cam.rectFromRaw * cv::Vec3d(x, y, 1.0);  // x right, y down, z ahead
  // Turns camera axes (right, down, ahead) into cloud axes (forward, left, up). rect[2] need not
  // be 1 after the rotation; only the direction counts, as the result is normalised below.
  const cv::Vec3d d = rot * cv::Vec3d(rect[2], -rect[0], -rect[1]);
  return d / cv::norm(d);
}

// World position of camera 02 (index 0) or 03 (1) with the rig's left camera
// at `position`.
cv::Vec3d colourOrigin(const Rig& rig, const cv::Matx33d& rot, const cv::Vec3d& position, int index) {
  // The centres are stored in the rectified camera's axes (right, down, ahead), so they are
  // reordered into the cloud frame before the rig's rotation applies.
  const cv::Vec3d& c = rig.colourCentres[index];
  return position + rot * cv::Vec3d(c[2], -c[0], -c[1]);
}

// The entries of the dataset calibration file of a real recording day: raw
// cameras 00 to 03 with their rectified cameras.
const char* const kDatasetCalibration[][2] = {
    {"S_00", "1.392000e+03 5.120000e+02"},
    {"K_00", "9.842439e+02 0.000000e+00 6.900000e+02 0.000000e+00 9.808141e+02 2.331966e+02 "
             "0.000000e+00 0.000000e+00 1.000000e+00"},
    {"D_00", "-3.728755e-01 2.037299e-01 2.219027e-03 1.383707e-03 -7.233722e-02"},
    {"R_00", "1.000000e+00 0.000000e+00 0.000000e+00 0.000000e+00 1.000000e+00 0.000000e+00 "
             "0.000000e+00 0.000000e+00 1.000000e+00"},
    {"T_00", "2.573699e-16 -1.059758e-16 1.614870e-16"},
    {"S_rect_00", "1.242000e+03 3.750000e+02"},
    {"R_rect_00", "9.999239e-01 9.837760e-03 -7.445048e-03 -9.869795e-03 9.999421e-01 "
                  "-4.278459e-03 7.402527e-03 4.351614e-03 9.999631e-01"},
    {"P_rect_00", "7.215377e+02 0.000000e+00 6.095593e+02 0.000000e+00 0.000000e+00 "
                  "7.215377e+02 1.728540e+02 0.000000e+00 0.000000e+00 0.000000e+00 "
                  "1.000000e+00 0.000000e+00"},
    {"S_01", "1.392000e+03 5.120000e+02"},
    {"K_01", "9.895267e+02 0.000000e+00 7.020000e+02 0.000000e+00 9.878386e+02 2.455590e+02 "
             "0.000000e+00 0.000000e+00 1.000000e+00"},
    {"D_01", "-3.644661e-01 1.790019e-01 1.148107e-03 -6.298563e-04 -5.314062e-02"},
    {"R_01", "9.993513e-01 1.860866e-02 -3.083487e-02 -1.887662e-02 9.997863e-01 "
             "-8.421873e-03 3.067156e-02 8.998467e-03 9.994890e-01"},
    {"T_01", "-5.370000e-01 4.822061e-03 -1.252488e-02"},
    {"S_rect_01", "1.242000e+03 3.750000e+02"},
    {"R_rect_01", "9.996878e-01 -8.976826e-03 2.331651e-02 8.876121e-03 9.999508e-01 "
                  "4.418952e-03 -2.335503e-02 -4.210612e-03 9.997184e-01"},
    {"P_rect_01", "7.215377e+02 0.000000e+00 6.095593e+02 -3.875744e+02 0.000000e+00 "
                  "7.215377e+02 1.728540e+02 0.000000e+00 0.000000e+00 0.000000e+00 "
                  "1.000000e+00 0.000000e+00"},
    {"S_02", "1.392000e+03 5.120000e+02"},
    {"K_02", "9.597910e+02 0.000000e+00 6.960217e+02 0.000000e+00 9.569251e+02 2.241806e+02 "
             "0.000000e+00 0.000000e+00 1.000000e+00"},
    {"D_02", "-3.691481e-01 1.968681e-01 1.353473e-03 5.677587e-04 -6.770705e-02"},
    {"R_02", "9.999758e-01 -5.267463e-03 -4.552439e-03 5.251945e-03 9.999804e-01 "
             "-3.413835e-03 4.570332e-03 3.389843e-03 9.999838e-01"},
    {"T_02", "5.956621e-02 2.900141e-04 2.577209e-03"},
    {"S_rect_02", "1.242000e+03 3.750000e+02"},
    {"R_rect_02", "9.998817e-01 1.511453e-02 -2.841595e-03 -1.511724e-02 9.998853e-01 "
                  "-9.338510e-04 2.827154e-03 9.766976e-04 9.999955e-01"},
    {"P_rect_02", "7.215377e+02 0.000000e+00 6.095593e+02 4.485728e+01 0.000000e+00 "
                  "7.215377e+02 1.728540e+02 2.163791e-01 0.000000e+00 0.000000e+00 "
                  "1.000000e+00 2.745884e-03"},
    {"S_03", "1.392000e+03 5.120000e+02"},
    {"K_03", "9.037596e+02 0.000000e+00 6.957519e+02 0.000000e+00 9.019653e+02 2.242509e+02 "
             "0.000000e+00 0.000000e+00 1.000000e+00"},
    {"D_03", "-3.639558e-01 1.788651e-01 6.029694e-04 -3.922424e-04 -5.382460e-02"},
    {"R_03", "9.995599e-01 1.699522e-02 -2.431313e-02 -1.704422e-02 9.998531e-01 "
             "-1.809756e-03 2.427880e-02 2.223358e-03 9.997028e-01"},
    {"T_03", "-4.731050e-01 5.551470e-03 -5.250882e-03"},
    {"S_rect_03", "1.242000e+03 3.750000e+02"},
    {"R_rect_03", "9.998321e-01 -7.193136e-03 1.685599e-02 7.232804e-03 9.999712e-01 "
                  "-2.293585e-03 -1.683901e-02 2.415116e-03 9.998553e-01"},
    {"P_rect_03", "7.215377e+02 0.000000e+00 6.095593e+02 -3.395242e+02 0.000000e+00 "
                  "7.215377e+02 1.728540e+02 2.199936e+00 0.000000e+00 0.000000e+00 "
                  "1.000000e+00 2.729905e-03"},
};

// The numbers of one entry of kDatasetCalibration, as the program's reader
// stores raw entries (single precision) or as written (rectified entries).
std::vector<double> datasetEntry(const std::string& key, bool asStoredRaw) {
  // An unknown key gives an empty vector. The callers index the result without checking its size,
  // so they have to ask for keys that are in the table.
  for (const auto& entry : kDatasetCalibration) {
    if (key != entry[0]) continue;
    std::vector<double> values;
    std::istringstream in(entry[1]);
    std::string number;
    while (in >> number)
      values.push_back(asStoredRaw ? static_cast<double>(std::strtof(number.c_str(), nullptr))
                                   : std::strtod(number.c_str(), nullptr));
    return values;
  }
  return {};
}

// The raw cameras `first` and first + 1 of the dataset's file as the program
// reads them (single precision), each with its R_0i and T_0i relative to
// camera 00, and the pair's rectification as the program computes it: the
// grey pair takes R_01 and T_01 as they are, the colour pair the right
// camera relative to the left, R = R_03 R_02^T and T = T_03 - R T_02.
struct RawPair {
  cv::Size size;  // of the right camera, which the file lists last
  cv::Matx33d k[2];
  cv::Vec<double, 5> d[2];
  cv::Matx33d r[2];  // R_0i
  cv::Vec3d t[2];    // T_0i
  // rect[i] turns the axes of raw camera i into the pair's common rectified axes, and p[i]
  // projects from those. For the right camera, p[1](0, 3) holds minus the focal length times the
  // baseline.
  cv::Matx33d rect[2];
  cv::Matx34d p[2];
};

// `first` is 0 for the grey pair or 2 for the colour pair. All inputs are taken in single
// precision, because rounding them differently would shift the rectification slightly.
RawPair rectifiedRawPair(int first) {
  RawPair pair;
  for (int cam = 0; cam < 2; ++cam) {
    char n[8];
    std::snprintf(n, sizeof n, "%02d", first + cam);
    const std::vector<double> size = datasetEntry(std::string("S_") + n, true);
    pair.size = cv::Size(static_cast<int>(size[0]), static_cast<int>(size[1]));
    pair.k[cam] = cv::Matx33d(datasetEntry(std::string("K_") + n, true).data());
    pair.d[cam] = cv::Vec<double, 5>(datasetEntry(std::string("D_") + n, true).data());
    pair.r[cam] = cv::Matx33d(datasetEntry(std::string("R_") + n, true).data());
    pair.t[cam] = cv::Vec3d(datasetEntry(std::string("T_") + n, true).data());
  }
  // From x_i = R_0i x_00 + T_0i follows x_right = R x_left + T with R = R_right R_left^T and T =
  // T_right - R T_left. For the grey pair the left camera is camera 00 itself, so R_01 and T_01
  // already are that relation.
  const cv::Matx33d r = first == 0 ? pair.r[1] : pair.r[1] * pair.r[0].t();
  const cv::Vec3d t = first == 0 ? pair.t[1] : pair.t[1] - r * pair.t[0];
  cv::Mat r1, r2, p1, p2, q;
  // The distortion vectors are reshaped from columns into rows. CALIB_ZERO_DISPARITY gives both
  // rectified views the same principal point, -1 selects the default scaling, and the empty size
  // keeps the input size for the rectified images.
  cv::stereoRectify(cv::Mat(pair.k[0]), cv::Mat(pair.d[0]).reshape(1, 1), cv::Mat(pair.k[1]),
                    cv::Mat(pair.d[1]).reshape(1, 1), pair.size, cv::Mat(r), cv::Mat(t), r1, r2,
                    p1, p2, q, cv::CALIB_ZERO_DISPARITY, -1, cv::Size(0, 0));
  pair.rect[0] = cv::Matx33d(r1);
  pair.rect[1] = cv::Matx33d(r2);
  pair.p[0] = cv::Matx34d(p1);
  pair.p[1] = cv::Matx34d(p2);
  return pair;
}

// saturate_cast rounds to the nearest integer and clips to 0 to 255, so a channel slightly outside
// 0 to 1 does not wrap around.
cv::Vec3b toBgr8(const cv::Vec3d& c) {
  return {cv::saturate_cast<uchar>(c[0] * 255.0), cv::saturate_cast<uchar>(c[1] * 255.0),
          cv::saturate_cast<uchar>(c[2] * 255.0)};
}

// ---------------------------------------------------------------- files

std::string formatE(const std::vector<double>& values) {
  std::string line;
  char text[64];
  for (double v : values) {
    // Negative zero compares equal to 0.0 and is replaced, so the text does not contain
    // "-0.000000e+00".
    std::snprintf(text, sizeof text, "%e", v == 0.0 ? 0.0 : v);
    if (!line.empty()) line += ' ';
    line += text;
  }
  return line;
}

// The order matters: categoryDate uses the position in this list as an index into its dates, and
// categoryIndex loops over exactly five entries. A new category has to be added in all three
// places and in the usage text.
const char* const kCategories[] = {"campus", "city", "person", "residential", "road"};

int categoryIndex(const std::string& name) {
  for (int i = 0; i < 5; ++i)
    if (name == kCategories[i]) return i;
  return -1;
}

// Recording date of a category: one calibration day each.
std::string categoryDate(const std::string& category) {
  // Parallel to kCategories, so the third category takes the third date. The form with ten
  // characters matters too: other functions cut the date off a recording name with substr(0, 10).
  static const char* const dates[] = {"2024_05_15", "2024_05_18", "2024_05_16", "2024_05_19",
                                      "2024_05_17"};
  // A name that is not in the list falls back to the first date instead of indexing with -1.
  const int i = categoryIndex(category);
  return dates[i < 0 ? 0 : i];
}

std::string calibTime(const std::string& date) {
  static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Reads year, month and day from fixed positions, so `date` must have the ten-character form of
  // categoryDate; substr throws if the text is too short for its start position.
  const int year = std::atoi(date.substr(0, 4).c_str());
  // Text that is not a number yields 0. The clamp keeps the index into months valid in that case
  // and for months above 12.
  const int month = std::clamp(std::atoi(date.substr(5, 2).c_str()), 1, 12);
  const int day = std::atoi(date.substr(8, 2).c_str());
  char text[64];
  std::snprintf(text, sizeof text, "%02d-%s-%04d 09:30:00", day, months[month - 1], year);
  return text;
}

bool writeTextFile(const fs::path& path, const std::string& text) {
  // Binary mode keeps line ends as they are and lets writeVideoPair pass raw bytes through the
  // same function.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  // Closing flushes the buffer, so an error that shows up only then, such as a full disk, is still
  // seen by the check below. A file that could not be opened also ends as false.
  out.close();
  return static_cast<bool>(out);
}

void writeGroundTruth(const fs::path& path, const RecordingName& rec, const DatasetOptions& opt,
                      const Rig& rig, const Scene& scene, std::uint32_t seed) {
  cv::FileStorage fsOut(path.string(), cv::FileStorage::WRITE);
  fsOut.writeComment(
      " World frame: x forward along the road, y left, z up, metres; ground z = 0.\n"
      " A point p of the left camera's cloud frame (x forward, y left, z up) lies at\n"
      " position + Rx(-roll) * Ry(pitch) * p. Positive pitch looks down, positive\n"
      " roll lowers the left side. Boxes are given by their min and max corners.",
      false);
  // The seed is written as a double because it can exceed the range of a signed 32-bit integer; a
  // double holds every 32-bit value exactly.
  fsOut << "category" << rec.category << "recording" << rec.name << "seed"
        << static_cast<double>(seed);
  fsOut << "image_width" << rig.width << "image_height" << rig.height;
  fsOut << "focal_length" << rig.focal << "principal_point" << std::vector<double>{rig.cx, rig.cy};
  fsOut << "baseline" << rig.baseline;
  fsOut << "frames" << "[";
  for (int k = 0; k < opt.frames; ++k) {
    // The same function places the camera when the frames are rendered, so the positions in the
    // file are the ones that were used.
    const cv::Vec3d pos = framePosition(rig, k, opt.step);
    fsOut << "{" << "index" << k << "camera_height" << rig.cameraHeight << "pitch_deg"
          << rig.pitchDeg << "roll_deg" << rig.rollDeg << "position"
          << std::vector<double>{pos[0], pos[1], pos[2]} << "}";
  }
  fsOut << "]";
  fsOut << "boxes" << "[";
  for (const SceneBox& b : scene.boxes) {
    fsOut << "{" << "kind" << b.kind << "min"
          << std::vector<double>{b.minCorner[0], b.minCorner[1], b.minCorner[2]} << "max"
          << std::vector<double>{b.maxCorner[0], b.maxCorner[1], b.maxCorner[2]} << "}";
  }
  fsOut << "]";
  fsOut << "kerb" << "{" << "y" << scene.kerbY << "height" << scene.kerbHeight << "}";
  fsOut << "pavement" << "{" << "y_min" << scene.wallY << "y_max" << scene.kerbY << "height"
        << scene.kerbHeight << "}";
  fsOut << "walls" << "[";
  // "faces" names the side that is seen from the road: the wall on the right shows its left face,
  // and the one on the left shows its right face.
  fsOut << "{" << "y" << scene.wallY << "height" << scene.wallHeight << "faces" << "left" << "}";
  if (scene.leftWall)
    fsOut << "{" << "y" << scene.leftWallY << "height" << scene.wallHeight << "faces" << "right"
          << "}";
  fsOut << "]";
  // Called max_height because the visible outline varies along y and stays below this value; see
  // Tracer::skyline.
  fsOut << "background" << "{" << "x" << scene.backgroundX << "max_height" << scene.backgroundHeight
        << "}";
  fsOut.release();
}

// Paths this run created, removed again if the run fails.
class CreatedPaths {
 public:
  // Runs on every early return of writeDataset. Paths are removed in reverse order of creation,
  // and a path that was renamed away in the meantime is no error for remove_all. The error code
  // overload is used so that the destructor does not throw.
  ~CreatedPaths() {
    if (m_keep) return;
    std::error_code ec;
    for (auto it = m_paths.rbegin(); it != m_paths.rend(); ++it) fs::remove_all(*it, ec);
  }
  bool createDirectories(const fs::path& dir, std::string* error) {
    // Climbs from `dir` to the nearest existing ancestor, then creates the missing levels from the
    // top down. If /a exists, /a/b/c collects c and b and creates b first. Directories found
    // existing on the way up are not recorded and so survive a cleanup.
    std::vector<fs::path> missing;
    for (fs::path p = dir; !p.empty(); p = p.parent_path()) {
      std::error_code ec;
      if (fs::exists(p, ec)) break;
      missing.push_back(p);
      // The parent of a root directory is the root itself, so without this test the loop would not
      // end when even the root cannot be found. A relative path ends with an empty parent instead.
      if (p == p.parent_path()) break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
      std::error_code ec;
      if (!fs::create_directory(*it, ec) && !fs::is_directory(*it)) {
        *error = "cannot create directory " + it->string() + ": " + ec.message();
        return false;
      }
      m_paths.push_back(*it);
    }
    // Catches a `dir` that exists as an ordinary file: the climb stops at once with nothing to
    // create, so no earlier step would have noticed.
    if (!fs::is_directory(dir)) {
      *error = dir.string() + " is not a directory";
      return false;
    }
    return true;
  }
  // Accepts paths that do not exist yet, so a path can be registered before the write that may
  // fail halfway.
  void add(const fs::path& p) { m_paths.push_back(p); }
  // To be called when nothing can fail any more, as it gives up the cleanup for all recorded paths
  // at once.
  void keep() { m_keep = true; }

 private:
  std::vector<fs::path> m_paths;
  bool m_keep = false;
};

bool writePng(const fs::path& path, const cv::Mat& image, std::string* error) {
  // imwrite reports trouble in two ways, by an exception or by returning false; both end up as a
  // message in `error` and a false result.
  bool ok = false;
  try {
    ok = cv::imwrite(path.string(), image);
  } catch (const cv::Exception& e) {
    *error = "cannot write " + path.string() + ": " + e.what();
    return false;
  }
  if (!ok) *error = "cannot write " + path.string();
  return ok;
}

// Renders and writes one recording into `dir` (which exists and is empty).
// The images of cameras 00 to 03 of a frame.
std::array<const cv::Mat*, 4> cameraImages(const Frame& frame) {
  // Without a colour pair, cameras 02 and 03 show the colour versions of the views of 00 and 01.
  // The pointers lead into `frame`, which has to outlive the returned array.
  const bool colourPair = !frame.colourPairLeft.empty();
  return {&frame.leftGrey, &frame.rightGrey, colourPair ? &frame.colourPairLeft : &frame.leftColour,
          colourPair ? &frame.colourPairRight : &frame.rightColour};
}

bool writeRecording(const fs::path& dir, const RecordingName& rec, const DatasetOptions& opt,
                    const Rig& rig, std::uint32_t seed, cv::Mat* sheet, std::string* error) {
  // The last argument is the distance from the first to the last frame: 8 frames with a step of 1
  // m give 7 m. makeScene uses it to keep the car ahead in front of the rig to the end.
  const Scene scene = makeScene(rec.category, seed, opt.step * (opt.frames - 1));
  for (const std::string sub : {"image_00", "image_01", "image_02", "image_03", "velodyne_points"}) {
    std::error_code ec;
    const fs::path data = dir / sub / "data";
    fs::create_directories(data, ec);
    if (ec) {
      *error = "cannot create directory " + data.string() + ": " + ec.message();
      return false;
    }
  }
  for (int k = 0; k < opt.frames; ++k) {
    const Frame frame = renderFrame(scene, rig, framePosition(rig, k, opt.step), false);
    char name[32];
    // Ten digits with leading zeros, so names sort in frame order. The same buffer is used again
    // below for the name of the laser file.
    std::snprintf(name, sizeof name, "%010d.png", k);
    const std::array<const cv::Mat*, 4> images = cameraImages(frame);
    for (int cam = 0; cam < 4; ++cam) {
      const fs::path file = dir / ("image_0" + std::to_string(cam)) / "data" / name;
      if (!writePng(file, *images[cam], error)) return false;
    }
    if (k == 0 && sheet) *sheet = contactSheet(frame);
    // A default Laser has to match the one writeDataset passes to laserCalibrationText, or the
    // points would not fit their calibration. Adding k to the seed gives each frame its own noise.
    const std::vector<cv::Vec4f> scan =
        scanLaser(scene, rig, framePosition(rig, k, opt.step), Laser(), seed * 7919u + static_cast<std::uint32_t>(k));
    std::vector<LaserPoint> points(scan.size());
    for (size_t i = 0; i < scan.size(); ++i) points[i] = {scan[i][0], scan[i][1], scan[i][2], scan[i][3]};
    std::snprintf(name, sizeof name, "%010d.bin", k);
    std::string problem;
    if (!writeLaserScan((dir / "velodyne_points" / "data" / name).string(), points, &problem)) {
      *error = "cannot write the laser scan: " + problem;
      return false;
    }
  }
  if (opt.videoChannels > 0) {
    // The video has its own image size and baseline but shares the scene, pitch, roll, step and
    // frame count, so it shows the same drive as the still images.
    const Rig videoRig = makeVideoRig(opt.pitchDeg, opt.rollDeg);
    if (!writeVideoPair((dir / "video").string(), scene, videoRig, opt.frames, opt.step,
                        opt.videoChannels, error))
      return false;
  }
  try {
    writeGroundTruth(dir / "ground_truth.yml", rec, opt, rig, scene, seed);
  } catch (const cv::Exception& e) {
    *error = "cannot write " + (dir / "ground_truth.yml").string() + ": " + e.what();
    return false;
  }
  return true;
}

// ---------------------------------------------------------------- options

std::vector<std::string> split(const std::string& text, char sep) {
  std::vector<std::string> parts;
  std::string part;
  std::istringstream in(text);
  while (std::getline(in, part, sep)) parts.push_back(part);
  // getline does not report an empty last field. Adding it turns "road," into "road" and "", and
  // the empty name is then refused as an unknown category. An empty text gives no parts at all.
  if (!text.empty() && text.back() == sep) parts.emplace_back();
  return parts;
}

// The ranges repeat the limits that runMakeSampleDataset checks, and the text is not generated
// from them, so both have to be changed together.
const char kUsage[] =
    "Usage: make_sample_dataset ROOT [options]\n"
    "Writes synthetic stereo recordings with ground truth under ROOT:\n"
    "ROOT/<category>/<date>_drive_NNNN/image_00..03/data/NNNNNNNNNN.png,\n"
    "ROOT/<category>/<date>_calib/calib_cam_to_cam.txt and a ground_truth.yml per recording.\n"
    "\n"
    "Options:\n"
    "  --frames N          frames per recording (1 to 10000, default 8)\n"
    "  --seed S            scene seed (0 to 4294967295, default 1)\n"
    "  --pitch DEG         camera pitch, positive looks down (-20 to 20, default 4.7)\n"
    "  --roll DEG          camera roll, positive lowers the left side (-20 to 20, default 0)\n"
    "  --width W           image width in pixels (160 to 4096, default 1242)\n"
    "  --height H          image height in pixels (120 to 4096, default 375)\n"
    "  --step M            metres the rig moves between frames (0 to 10, default 1)\n"
    "  --categories LIST   comma-separated categories, each optionally with a count,\n"
    "                      e.g. road:2,city:1 (the default); categories are campus,\n"
    "                      city, person, residential and road\n"
    "  --recordings N      recordings per listed category (1 to 99)\n"
    "  --contact-sheet F   also write F (a .png): the four images of the first frame\n"
    "  --video CHANNELS    also write a raw stereo video pair of 640 x 480 frames with\n"
    "                      1 (grey) or 3 (BGR) channels, its binary calibration and a\n"
    "                      mask into each recording's \"video\" directory\n"
    "  --dataset-rig       the dataset's own rig: a calibration file with a real raw\n"
    "                      rig (distortion, rotated cameras, 1392 x 512) and its\n"
    "                      rectified cameras; frames rectified, 1242 x 375, and the\n"
    "                      colour pair (image_02/03) on P_rect_02 and P_rect_03\n"
    "  --raw-frames        the same rig, with raw frames: distorted and unrectified,\n"
    "                      1392 x 512, as the raw cameras see the scene (the colour\n"
    "                      pair through the raw cameras 02 and 03)\n"
    "  --download-layout   lay the recordings out as the dataset is downloaded:\n"
    "                      ROOT/<date>/<date>_drive_NNNN_sync/... with the date's\n"
    "                      calibration files in ROOT/<date> (sorvel-import makes a\n"
    "                      dataset tree of it)\n"
    "  --force             replace recordings and calibration files that already exist\n"
    "  --help              show this help\n"
    "Without --force nothing that exists under ROOT is changed.\n";

// Returns 2, which sets a wrong command line apart from the 1 of a run that failed.
int usageError(const std::string& message) {
  std::fprintf(stderr,
               "make_sample_dataset: %s\nTry 'make_sample_dataset --help' for more information.\n",
               message.c_str());
  std::fflush(stderr);
  return 2;
}

}  // namespace

// ---------------------------------------------------------------- public

Rig makeRig(int width, int height, double pitchDeg, double rollDeg) {
  Rig rig;
  // Everything scales with the width: 1242 pixels give a focal length of 720 and a centre column
  // of 623.5, and with a height of 375 the centre row is 186. The height moves the centre row but
  // leaves the focal length alone.
  const double scale = width / 1242.0;
  rig.width = width;
  rig.height = height;
  // Rounded as the calibration file will hold it, so that images and calibration agree.
  // calibrationText prints these same fields.
  rig.focal = asStored(720.0 * scale);
  rig.cx = asStored(0.5 * width + 2.5 * scale);
  rig.cy = asStored(0.5 * height - 1.5 * scale);
  rig.baseline = asStored(0.54);
  rig.cameraHeight = 1.65;
  rig.pitchDeg = pitchDeg;
  rig.rollDeg = rollDeg;
  return rig;
}

Rig makeDatasetRig(double pitchDeg, double rollDeg, bool raw) {
  Rig rig;
  rig.datasetLayout = true;
  rig.pitchDeg = pitchDeg;
  rig.rollDeg = rollDeg;
  rig.cameraHeight = 1.65;
  if (!raw) {
    const std::vector<double> size = datasetEntry("S_rect_00", false);
    const std::vector<double> p0 = datasetEntry("P_rect_00", false);
    const std::vector<double> p1 = datasetEntry("P_rect_01", false);
    rig.width = static_cast<int>(size[0]);
    rig.height = static_cast<int>(size[1]);
    // P_rect is a 3 x 4 matrix stored row by row, so entry 0 is the focal length, 2 and 6 are the
    // centre, and 3 is the x translation times the focal length.
    rig.focal = p0[0];
    rig.cx = p0[2];
    rig.cy = p0[6];
    // The right camera's entry is minus the focal length times the baseline: 387.5744 / 721.5377
    // gives about 0.537 m.
    rig.baseline = -p1[3] / p1[0];
    for (int cam = 0; cam < 2; ++cam) {
      const std::vector<double> p = datasetEntry(cam == 0 ? "P_rect_02" : "P_rect_03", false);
      double t[3];
      rectifiedTranslation(p.data(), t);
      // A camera that maps a point x to x + t has its own centre where that sum is zero, at -t.
      rig.colourCentres[cam] = -cv::Vec3d(t);
    }
    rig.colourLeft.focal = rig.focal;
    rig.colourLeft.cx = rig.cx;
    rig.colourLeft.cy = rig.cy;
    return rig;
  }
  // The raw entries as the program reads them, rectified as it rectifies them.
  const RawPair grey = rectifiedRawPair(0);
  // The colour pair is rectified on its own, so its axes differ slightly from the rig's, which
  // follow the grey pair. colourLeft.fromRig, set at the end, connects the two.
  const RawPair colour = rectifiedRawPair(2);
  rig.raw = true;
  // `width` and `height` describe the rectified images and rawWidth and rawHeight the rendered
  // ones. They are equal here because rectifiedRawPair keeps the input size.
  rig.width = rig.rawWidth = grey.size.width;
  rig.height = rig.rawHeight = grey.size.height;
  rig.focal = grey.p[0](0, 0);
  rig.cx = grey.p[0](0, 2);
  rig.cy = grey.p[0](1, 2);
  rig.baseline = -grey.p[1](0, 3) / grey.p[1](0, 0);
  // Camera i lies where R_0i and T_0i put it relative to camera 00
  // (x_i = R_0i x_00 + T_0i), whose axes the rig's rectification turns by
  // grey.rect[0]. The right grey camera's rotation is the rectification's own.
  const cv::Matx33d& rectFrom00 = grey.rect[0];
  for (int cam = 0; cam < 4; ++cam) {
    const RawPair& pair = cam < 2 ? grey : colour;
    Rig::RawCamera& c = rig.rawCameras[cam];
    c.k = pair.k[cam % 2];
    c.distortion = pair.d[cam % 2];
    // The grey cameras use their own rectification. For a colour camera the transpose of R_0i
    // leads back to camera 00, and rectFrom00 leads on to the rig's axes.
    c.rectFromRaw = cam < 2 ? pair.rect[cam] : rectFrom00 * pair.r[cam % 2].t();
    // Camera i sits where R_0i x + T_0i is zero, so at x = -R_0i^T T_0i in the axes of camera 00;
    // rectFrom00 then turns that into the rig's axes.
    if (cam >= 2) rig.colourCentres[cam - 2] = rectFrom00 * (-(pair.r[cam % 2].t() * pair.t[cam % 2]));
  }
  rig.colourLeft.focal = colour.p[0](0, 0);
  rig.colourLeft.cx = colour.p[0](0, 2);
  rig.colourLeft.cy = colour.p[0](1, 2);
  // Read from right to left: from the rig's axes back to camera 00, on to raw camera 02, and then
  // into the rectified axes of the colour pair.
  rig.colourLeft.fromRig = colour.rect[0] * colour.r[0] * rectFrom00.t();
  return rig;
}

Scene makeScene(const std::string& category, std::uint32_t seed, double travel) {
  Scene scene;
  scene.seed = seed;
  // One generator feeds the whole scene in a fixed sequence of steps. An additional draw anywhere
  // shifts all values after it and so changes every scene from that point on.
  std::mt19937 rng(seed * 2654435761u + 12345u);
  auto uniform = [&rng](double lo, double hi) {
    return std::uniform_real_distribution<double>(lo, hi)(rng);
  };
  // All categories but "road" get the left wall, the high walls and four parked cars; the names
  // make no other difference to the scene.
  const bool city = category != "road";
  scene.leftWall = city;
  scene.wallHeight = city ? 9.0 : 2.5;

  // `x` is the end of the car nearest to the starting position, and the length extends forward
  // from there. The base is on the ground at z = 0.
  auto addCar = [&](double x, double yCentre) {
    const double length = uniform(3.9, 4.6);
    const double width = uniform(1.7, 1.9);
    const double height = uniform(1.4, 1.6);
    const cv::Vec3d colour(uniform(0.1, 0.9), uniform(0.1, 0.9), uniform(0.1, 0.9));
    scene.boxes.push_back({"car", {x, yCentre - width / 2, 0.0},
                           {x + length, yCentre + width / 2, height}, colour});
  };
  // A car ahead on the rig's lane, one on the other lane, parked cars on the
  // shoulder. The near ground in front of the rig stays free.
  addCar(travel + uniform(14.0, 24.0), uniform(-0.2, 0.2));
  // The car before this one is placed relative to `travel`, so it stays at least 14 m ahead even
  // of the last frame. This car and the parked ones have fixed places, and the rig may drive past
  // them. At up to 1.9 m wide, a centre at 3.6 stays between the centre line and the left edge
  // line.
  addCar(uniform(11.0, 30.0), 3.6);
  const int parked = city ? 4 : 2;
  // Parked cars start 6 to 14 m apart and are at most 4.6 m long, so at least 1.4 m stays free
  // between them. Centred at y = -3 they reach no further than -2.05 and leave the rig's lane
  // clear.
  double x = uniform(16.0, 22.0);
  for (int i = 0; i < parked; ++i) {
    addCar(x, -3.0);
    x += uniform(6.0, 14.0);
  }
  // Posts along the left edge of the road.
  for (double px = uniform(3.0, 8.0); px < 120.0; px += 10.0)
    scene.boxes.push_back(
        {"post", {px, 6.2, 0.0}, {px + 0.15, 6.35, 1.1}, cv::Vec3d(0.9, 0.9, 0.9)});
  return scene;
}

cv::Vec3d framePosition(const Rig& rig, int frame, double step) {
  // The rig drives straight along x at y = 0 and constant height; frame 0 is at x = 0.
  return {frame * step, 0.0, rig.cameraHeight};
}

// Renders every camera of the rig from `position`. With `withTruth` it also fills labels and
// points, which follow the rectified left camera and so have the rectified size even when the
// images are raw.
Frame renderFrame(const Scene& scene, const Rig& rig, const cv::Vec3d& position, bool withTruth) {
  const Tracer tracer(scene);
  const cv::Matx33d rot = rigRotation(rig);
  // Cameras 00 and 01, and 02 and 03 of a colour pair (its centres turned
  // from the rectified camera's axes into the rig's).
  const int cameras = rig.colourPair ? 4 : 2;
  // The baseline runs along the rig's own left axis, so it has to be rotated: with a roll the
  // right camera ends up higher or lower than the left. Entries 2 and 3 stay zero unless there is
  // a colour pair.
  cv::Vec3d origins[4] = {position, position + rot * cv::Vec3d(0.0, -rig.baseline, 0.0)};
  for (int cam = 2; cam < cameras; ++cam) origins[cam] = colourOrigin(rig, rot, position, cam - 2);
  Frame frame;
  const int width = rig.raw ? rig.rawWidth : rig.width;
  const int height = rig.raw ? rig.rawHeight : rig.height;
  frame.leftColour.create(height, width, CV_8UC3);
  frame.rightColour.create(height, width, CV_8UC3);
  if (rig.colourPair) {
    frame.colourPairLeft.create(height, width, CV_8UC3);
    frame.colourPairRight.create(height, width, CV_8UC3);
  }
  // Indexed by camera number. Without a colour pair the last two images are empty, and the loops
  // stop at `cameras` before reaching them.
  cv::Mat* const images[4] = {&frame.leftColour, &frame.rightColour, &frame.colourPairLeft,
                              &frame.colourPairRight};
  if (withTruth) {
    frame.labels.create(rig.height, rig.width, CV_8UC1);
    frame.points.create(rig.height, rig.width, CV_32FC3);
  }
  // At distance t one pixel covers t divided by the focal length: at 20 m with a focal length of
  // 720 that is about 28 mm. The texture functions use this to drop detail that is too fine.
  const double footprintPerMetre = 1.0 / rig.focal;
  const double sub = 1.0 / kSupersample;
  // Every pixel is independent: the rows are dealt out to one thread per core,
  // interleaved so that sky and road rows are shared alike.
  const int threads = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
  const auto ray = [&](int cam, double u, double v) {
    return rig.raw ? rawPixelRay(rig.rawCameras[cam], rot, u, v) : pixelRay(rig, rot, u, v);
  };
  const auto renderRows = [&](int first) {
    // Each worker handles the rows first, first + threads, first + 2 * threads and so on. No row
    // belongs to two workers, so they write into the shared images without a lock.
    for (int v = first; v < height; v += threads) {
      for (int u = 0; u < width; ++u) {
        for (int cam = 0; cam < cameras; ++cam) {
          const cv::Vec3d& origin = origins[cam];
          cv::Vec3d sum(0, 0, 0);
          for (int sy = 0; sy < kSupersample; ++sy)
            for (int sx = 0; sx < kSupersample; ++sx) {
              // Pixel centres lie at whole numbers. With two samples per axis the offsets are
              // -0.25 and +0.25, so the samples are spread evenly around the centre.
              const double su = u - 0.5 + (sx + 0.5) * sub;
              const double sv = v - 0.5 + (sy + 0.5) * sub;
              const cv::Vec3d dir = ray(cam, su, sv);
              const Hit hit = tracer.trace(origin, dir);
              // For sky the distance and so the footprint are infinite; shade returns the gradient
              // for that case without using the footprint.
              sum += tracer.shade(hit, dir, hit.t * footprintPerMetre);
            }
          // Averages in floating point and rounds once. Rounding each sample first would add up to
          // a visible error in smooth areas.
          images[cam]->at<cv::Vec3b>(v, u) = toBgr8(sum * (sub * sub));
        }
      }
    }
    // The truth follows the rectified left camera.
    for (int v = first; withTruth && v < rig.height; v += threads) {
      for (int u = 0; u < rig.width; ++u) {
        // One ray through the pixel centre instead of several: an average of labels or of points
        // on two different surfaces would describe nothing in the scene.
        const Hit hit = tracer.trace(position, pixelRay(rig, rot, u, v));
        frame.labels.at<uchar>(v, u) = static_cast<uchar>(hit.surface);
        const float nan = std::numeric_limits<float>::quiet_NaN();
        // The points are in world coordinates, unlike those of colourPairTruth, which are relative
        // to its camera. Sky has no position and is marked with NaN in all three channels.
        frame.points.at<cv::Vec3f>(v, u) =
            hit.surface == Surface::Sky ? cv::Vec3f(nan, nan, nan) : cv::Vec3f(hit.point);
      }
    }
  };
  std::vector<std::thread> workers;
  for (int k = 1; k < threads; ++k) {
    try {
      workers.emplace_back(renderRows, k);
    } catch (const std::system_error&) {
      // If the system refuses another thread, its share of rows is rendered right here, so no rows
      // are left out.
      renderRows(k);
    }
  }
  renderRows(0);
  // The workers refer to local variables of this function, among them `frame` and `tracer`, so all
  // of them have to finish before it goes on or returns.
  for (std::thread& worker : workers) worker.join();
  // Grey is derived from the finished colour image, so both show the same samples. The colour pair
  // gets no grey version.
  cv::cvtColor(frame.leftColour, frame.leftGrey, cv::COLOR_BGR2GRAY);
  cv::cvtColor(frame.rightColour, frame.rightGrey, cv::COLOR_BGR2GRAY);
  return frame;
}

// Gives, for each pixel of the rectified left colour camera, the point it sees in that camera's
// own cloud frame (x forward, y left, z up), with NaN for sky. This is the frame in which a
// reconstruction from the colour pair would be expressed.
cv::Mat colourPairTruth(const Scene& scene, const Rig& rig, const cv::Vec3d& position) {
  const Tracer tracer(scene);
  const cv::Matx33d rot = rigRotation(rig);
  const cv::Vec3d origin = colourOrigin(rig, rot, position, 0);
  const Rig::RectifiedCamera& camera = rig.colourLeft;
  cv::Mat points(rig.height, rig.width, CV_32FC3);
  // Each call covers its own range of rows, so the bodies can write into `points` at the same
  // time.
  cv::parallel_for_(cv::Range(0, rig.height), [&](const cv::Range& rows) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (int v = rows.start; v < rows.end; ++v)
      for (int u = 0; u < rig.width; ++u) {
        // The pixel's ray in the camera's axes, in the rig's, in the world's.
        const cv::Vec3d inCamera((u - camera.cx) / camera.focal, (v - camera.cy) / camera.focal, 1.0);
        // fromRig is a rotation, so its transpose leads back from the camera's axes to the rig's.
        const cv::Vec3d inRig = camera.fromRig.t() * inCamera;
        const cv::Vec3d dir = rot * cv::Vec3d(inRig[2], -inRig[0], -inRig[1]);
        const Hit hit = tracer.trace(origin, dir / cv::norm(dir));
        cv::Vec3f& point = points.at<cv::Vec3f>(v, u);
        if (hit.surface == Surface::Sky) {
          point = cv::Vec3f(nan, nan, nan);
          continue;
        }
        const cv::Vec3d onRig = rot.t() * (hit.point - origin);  // x forward, y left, z up
        // Reorders cloud axes into camera axes (right, down, ahead) before turning them into those
        // of the colour camera. The line below reorders back, so with fromRig as identity the
        // point comes out equal to onRig.
        const cv::Vec3d p = camera.fromRig * cv::Vec3d(-onRig[1], -onRig[2], onRig[0]);
        point = cv::Vec3f(static_cast<float>(p[2]), static_cast<float>(-p[0]), static_cast<float>(-p[1]));
      }
  });
  return points;
}

std::string calibrationText(const Rig& rig, const std::string& date) {
  // The dataset's rig prints the table as it stands, and makeDatasetRig takes its numbers from the
  // same table, so the images fit the file.
  if (rig.datasetLayout) {
    std::string text = "calib_time: " + calibTime(date) + "\n";
    text += "corner_dist: " + formatE({0.0995}) + "\n";
    for (const auto& entry : kDatasetCalibration)
      text += std::string(entry[0]) + ": " + entry[1] + "\n";
    return text;
  }
  const double f = rig.focal;
  const std::vector<double> size{double(rig.width), double(rig.height)};
  const std::vector<double> k{f, 0, rig.cx, 0, f, rig.cy, 0, 0, 1};
  const std::vector<double> distortion(5, 0.0);
  const std::vector<double> identity{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::string text = "calib_time: " + calibTime(date) + "\n";
  text += "corner_dist: " + formatE({0.0995}) + "\n";
  // The ideal rig has no distortion and identity rotations. Cameras 02 and 03 get the same places
  // as 00 and 01, which fits cameraImages handing out the colour versions of those views.
  for (int cam = 0; cam < 4; ++cam) {
    const bool right = cam % 2 == 1;
    const double tx = right ? -rig.baseline : 0.0;
    char id[8];
    std::snprintf(id, sizeof id, "%02d", cam);
    const std::string n = id;
    text += "S_" + n + ": " + formatE(size) + "\n";
    text += "K_" + n + ": " + formatE(k) + "\n";
    text += "D_" + n + ": " + formatE(distortion) + "\n";
    text += "R_" + n + ": " + formatE(identity) + "\n";
    text += "T_" + n + ": " + formatE({tx, 0, 0}) + "\n";
    text += "S_rect_" + n + ": " + formatE(size) + "\n";
    text += "R_rect_" + n + ": " + formatE(identity) + "\n";
    // The fourth number is the focal length times the x translation: 720 and a baseline of 0.54
    // give about -388.8 for the right cameras and 0 for the left ones.
    text += "P_rect_" + n + ": " + formatE({f, 0, rig.cx, f * tx, 0, f, rig.cy, 0, 0, 0, 1, 0}) +
            "\n";
  }
  return text;
}

namespace {

// The rectified camera's axes (x right, y down, z ahead) from the rig's cloud
// frame (x forward, y left, z up).
const cv::Matx33d kCameraFromCloud(0, -1, 0, 0, 0, -1, 1, 0, 0);

// R_rect_00: camera 00's unrectified axes to the rectified ones.
cv::Matx33d rectFromCamera00(const Rig& rig) {
  // Without the dataset's layout calibrationText writes an identity for R_rect_00, so here the
  // unrectified and the rectified axes of camera 00 are the same.
  if (!rig.datasetLayout) return cv::Matx33d::eye();
  const std::vector<double> r = datasetEntry("R_rect_00", false);
  return cv::Matx33d(r.data());
}

// Where the laser sits relative to the left camera, in the world's axes.
cv::Vec3d laserOffset(const Rig& rig, const Laser& laser) {
  // The laser stays level however the cameras are pitched or rolled, so the offset is not turned
  // by the rig's rotation: it is behind the camera along the road and above or below it by the
  // difference in height.
  return {-laser.behind, 0.0, laser.height - rig.cameraHeight};
}

}  // namespace

// Computes r and t such that a laser point p lies at r * p + t in the unrectified axes of camera
// 00. The steps lead from the world's axes to the rig's cloud frame, to the rectified camera and
// back through R_rect_00; t is the laser's own position sent the same way.
void laserToCamera(const Rig& rig, const Laser& laser, cv::Matx33d* r, cv::Vec3d* t) {
  // The laser is level and faces along the road: its axes are the world's.
  const cv::Matx33d toRectified = kCameraFromCloud * rigRotation(rig).t();
  const cv::Matx33d toCamera00 = rectFromCamera00(rig).t();
  *r = toCamera00 * toRectified;
  *t = toCamera00 * (toRectified * laserOffset(rig, laser));
}

std::string laserCalibrationText(const Rig& rig, const Laser& laser) {
  cv::Matx33d r;
  cv::Vec3d t;
  laserToCamera(rig, laser, &r, &t);
  auto numbers = [](const double* values, int count) {
    std::string line;
    char text[64];
    for (int i = 0; i < count; ++i) {
      // Puts a space before every number but the first, and prints a negative zero as plain zero.
      std::snprintf(text, sizeof text, "%s%.9e", i ? " " : "", values[i] == 0.0 ? 0.0 : values[i]);
      line += text;
    }
    return line;
  };
  return "R: " + numbers(r.val, 9) + "\nT: " + numbers(t.val, 3) + "\n";
}

std::vector<cv::Vec4f> scanLaser(const Scene& scene, const Rig& rig, const cv::Vec3d& position,
                                 const Laser& laser, std::uint32_t noiseSeed) {
  const Tracer tracer(scene);
  const cv::Vec3d origin = position + laserOffset(rig, laser);
  std::mt19937 rng(noiseSeed);
  std::normal_distribution<double> noise(0.0, laser.rangeNoise);
  // The turn is divided into a whole number of steps; a step of 0.2 degrees gives 1800 columns.
  const int steps = static_cast<int>(std::lround(360.0 / laser.azimuthStepDeg));
  std::vector<cv::Vec4f> points;
  // An upper bound, as beams that return nothing add no point. It avoids growing the vector during
  // the scan.
  points.reserve(static_cast<size_t>(steps) * laser.beams);
  for (int s = 0; s < steps; ++s) {
    // Starts straight ahead and turns to the left, because y points to the left.
    const double azimuth = deg2rad(s * laser.azimuthStepDeg);
    for (int b = 0; b < laser.beams; ++b) {
      // Beams are spread evenly from lowestDeg to highestDeg with both ends included. The max
      // avoids a division by zero when there is a single beam, which then gets lowestDeg.
      const double elevation =
          deg2rad(laser.lowestDeg + (laser.highestDeg - laser.lowestDeg) * b / std::max(1, laser.beams - 1));
      const cv::Vec3d dir(std::cos(elevation) * std::cos(azimuth),
                          std::cos(elevation) * std::sin(azimuth), std::sin(elevation));
      const Hit hit = tracer.trace(origin, dir);
      // Drawn for every beam, so that the noise of a point does not depend
      // on which other beams returned.
      const double error = noise(rng);
      // The range limit applies to the true distance, before noise is added, so a point close to
      // the limit can end up slightly beyond it.
      if (hit.surface == Surface::Sky || hit.t > laser.maxRange) continue;
      // The point is relative to the laser, so the origin is not added. The noise acts along the
      // beam and leaves its direction exact.
      const cv::Vec3d p = dir * (hit.t + error);
      // Uses a footprint of 3 mm per metre of distance, more than a camera pixel with a focal
      // length of 720 covers, so fine texture fades out sooner in the reflectance.
      const cv::Vec3d colour = tracer.shade(hit, dir, hit.t * 0.003);
      const double reflectance = std::clamp((colour[0] + colour[1] + colour[2]) / 3.0, 0.0, 1.0);
      points.emplace_back(static_cast<float>(p[0]), static_cast<float>(p[1]),
                          static_cast<float>(p[2]), static_cast<float>(reflectance));
    }
  }
  return points;
}

Rig makeVideoRig(double pitchDeg, double rollDeg) {
  Rig rig = makeRig(640, 480, pitchDeg, rollDeg);
  // Needs no rounding to text precision, because the binary calibration stores it as a double.
  rig.baseline = 0.12;
  return rig;
}

std::vector<double> binaryCalibration(const Rig& rig) {
  // Identity rotation, the right camera `baseline` to the right: the
  // translation is (-baseline, 0, 0) and F = K^-T [t]x K^-1.
  const cv::Matx33d k(rig.focal, 0, rig.cx, 0, rig.focal, rig.cy, 0, 0, 1);
  const double tx = -rig.baseline;
  // The matrix form of the cross product with (tx, 0, 0), so that tCross * v equals t x v.
  const cv::Matx33d tCross(0, 0, 0, 0, 0, -tx, 0, tx, 0);
  const cv::Matx33d kInv = k.inv();
  const cv::Matx33d f = kInv.t() * tCross * kInv;
  // The layout is fixed and has no markers: focal lengths and centre of the left and the right
  // camera (8 numbers), F by rows (9), distortion (8), rotation (9), translation (3). That makes
  // 37 doubles or 296 bytes; a change in order or count breaks every reader of the file.
  std::vector<double> values = {rig.focal, rig.focal, rig.cx, rig.cy,
                                rig.focal, rig.focal, rig.cx, rig.cy};
  values.insert(values.end(), f.val, f.val + 9);
  values.insert(values.end(), 8, 0.0);  // four distortion coefficients per camera
  const double identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
  values.insert(values.end(), identity, identity + 9);
  values.insert(values.end(), {tx, 0.0, 0.0});
  return values;
}

cv::Mat videoMask(const Rig& rig) {
  // Looking down moves the horizon up in the image. For the 640 x 480 video rig at 4.7 degrees it
  // lies at 239.2 - 371.0 * 0.0822, about row 208.7.
  const double horizon = rig.cy - rig.focal * std::tan(deg2rad(rig.pitchDeg));
  // Rounds down the image and leaves a margin of 8 rows: a horizon at 208.7 makes the mask start
  // at row 217. The clamp keeps the row range valid when the horizon is outside the image; at
  // rig.height the mask stays entirely zero.
  const int top = std::clamp(static_cast<int>(std::ceil(horizon)) + 8, 0, rig.height);
  cv::Mat mask(rig.height, rig.width, CV_8UC1, cv::Scalar(0));
  mask.rowRange(top, rig.height).setTo(255);
  return mask;
}

// Writes calib.bin, mask.png, left.raw and right.raw into `dirName`, creating it if needed.
// `channels` is 3 for colour, and any other value gives grey. On failure the files written so far
// stay; the caller's cleanup removes them with the recording.
bool writeVideoPair(const std::string& dirName, const Scene& scene, const Rig& rig, int frames,
                    double step, int channels, std::string* error) {
  const fs::path dir(dirName);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) {
    *error = "cannot create directory " + dir.string() + ": " + ec.message();
    return false;
  }
  const std::vector<double> calib = binaryCalibration(rig);
  // Copies the doubles byte for byte, so the file has the byte order of the machine that wrote it.
  const std::string calibBytes(reinterpret_cast<const char*>(calib.data()),
                               calib.size() * sizeof(double));
  if (!writeTextFile(dir / "calib.bin", calibBytes)) {
    *error = "cannot write " + (dir / "calib.bin").string();
    return false;
  }
  if (!writePng(dir / "mask.png", videoMask(rig), error)) return false;

  std::ofstream left(dir / "left.raw", std::ios::binary | std::ios::trunc);
  std::ofstream right(dir / "right.raw", std::ios::binary | std::ios::trunc);
  // Both streams are tested before each frame, so a failed write ends the loop instead of
  // rendering the remaining frames for nothing.
  for (int k = 0; k < frames && left && right; ++k) {
    const Frame frame = renderFrame(scene, rig, framePosition(rig, k, step), false);
    const cv::Mat& l = channels == 3 ? frame.leftColour : frame.leftGrey;
    const cv::Mat& r = channels == 3 ? frame.rightColour : frame.rightGrey;
    // The images own their memory without gaps between rows, so one write covers a whole frame.
    // There is no header: a colour frame is 640 * 480 * 3 = 921600 bytes, and a reader must know
    // size and channels beforehand.
    left.write(reinterpret_cast<const char*>(l.data),
               static_cast<std::streamsize>(l.total() * l.elemSize()));
    right.write(reinterpret_cast<const char*>(r.data),
                static_cast<std::streamsize>(r.total() * r.elemSize()));
  }
  // Closed before the test, so that an error on flushing the last buffer is reported as well.
  left.close();
  right.close();
  if (!left || !right) {
    *error = "cannot write the video pair in " + dir.string();
    return false;
  }
  return true;
}

cv::Mat contactSheet(const Frame& frame) {
  const std::array<const cv::Mat*, 4> images = cameraImages(frame);
  // Half the image size rounded up, so 1242 x 375 gives tiles of 621 x 188 and a sheet of 1242 x
  // 376.
  const int w = (frame.leftColour.cols + 1) / 2;
  const int h = (frame.leftColour.rows + 1) / 2;
  cv::Mat sheet(2 * h, 2 * w, CV_8UC3, cv::Scalar(0, 0, 0));
  for (int i = 0; i < 4; ++i) {
    cv::Mat colour;
    // The tile must have the sheet's type and size. Otherwise copyTo would allocate a new matrix
    // for the temporary view and the sheet would stay black.
    if (images[i]->channels() == 1)
      cv::cvtColor(*images[i], colour, cv::COLOR_GRAY2BGR);
    else
      colour = *images[i];
    cv::Mat half;
    cv::resize(colour, half, cv::Size(w, h), 0, 0, cv::INTER_AREA);
    // Cameras 00 and 01 form the upper row, 02 and 03 the lower one.
    half.copyTo(sheet(cv::Rect((i % 2) * w, (i / 2) * h, w, h)));
  }
  return sheet;
}

std::string recordingPath(const DatasetOptions& options, const RecordingName& rec) {
  // The download layout groups by date instead of category. The date is the first ten characters
  // of the recording name, which recordingNames puts there.
  if (options.downloadLayout)
    return (fs::path(options.root) / rec.name.substr(0, 10) / (rec.name + "_sync")).string();
  return (fs::path(options.root) / rec.category / rec.name).string();
}

std::string calibrationPath(const DatasetOptions& options, const RecordingName& rec) {
  if (options.downloadLayout) return (fs::path(options.root) / rec.name.substr(0, 10)).string();
  return (fs::path(options.root) / rec.category / rec.calibDir).string();
}

std::vector<RecordingName> recordingNames(const DatasetOptions& options) {
  std::vector<RecordingName> names;
  // The number runs on across categories and is not reset: road:2,city:1 gives drive_0001 and
  // drive_0002 for road and drive_0003 for city.
  int number = 1;
  for (const auto& [category, count] : options.categories) {
    const std::string date = categoryDate(category);
    for (int i = 0; i < count; ++i) {
      char tail[32];
      std::snprintf(tail, sizeof tail, "drive_%04d", number++);
      names.push_back({category, date + "_" + tail, date + "_calib"});
    }
  }
  return names;
}

std::uint32_t recordingSeed(const DatasetOptions& options, size_t index) {
  // Recordings of a run get consecutive seeds, and runs whose seeds differ by 1 are 1000003 apart,
  // so neighbouring seeds do not share scenes. The arithmetic wraps at 2^32.
  return options.seed * 1000003u + static_cast<std::uint32_t>(index);
}

int writeDataset(const DatasetOptions& opt, std::string* error) {
  std::string message;
  // Lets the rest of the function write a message without testing the pointer each time.
  if (!error) error = &message;
  if (opt.root.empty()) {
    *error = "no dataset root given";
    return 1;
  }
  const fs::path root(opt.root);
  const std::vector<RecordingName> recordings = recordingNames(opt);
  if (recordings.empty()) {
    *error = "no recordings to write";
    return 1;
  }
  // Refuse before anything is written.
  std::error_code ec;
  if (fs::exists(root, ec) && !fs::is_directory(root, ec)) {
    *error = root.string() + " exists and is not a directory";
    return 1;
  }
  // Calibration files already written in this run; recordings of one category share a single file.
  std::set<std::string> calibFiles;
  for (const RecordingName& rec : recordings) {
    const fs::path recDir = recordingPath(opt, rec);
    const fs::path calibDir = calibrationPath(opt, rec);
    for (const fs::path& p :
         {recDir, calibDir / "calib_cam_to_cam.txt", calibDir / "calib_velo_to_cam.txt"}) {
      // symlink_status does not follow links, so a dangling link counts as existing. A path whose
      // status cannot be read is refused as well, since its type is then not not_found.
      if (fs::symlink_status(p, ec).type() != fs::file_type::not_found && !opt.force) {
        *error = p.string() + " already exists (use --force to replace it)";
        return 1;
      }
    }
  }

  // From here on each early return deletes what has been registered.
  CreatedPaths created;
  if (!created.createDirectories(root, error)) return 1;
  Rig rig = opt.datasetRig || opt.rawFrames
                      ? makeDatasetRig(opt.pitchDeg, opt.rollDeg, opt.rawFrames)
                      : makeRig(opt.width, opt.height, opt.pitchDeg, opt.rollDeg);
  // The colour pair on its own cameras costs two more views per frame.
  rig.colourPair = (opt.datasetRig || opt.rawFrames) && opt.colourPair;
  cv::Mat sheet;
  for (size_t i = 0; i < recordings.size(); ++i) {
    const RecordingName& rec = recordings[i];
    const fs::path calibDir = calibrationPath(opt, rec);
    if (!created.createDirectories(calibDir, error)) return 1;
    const fs::path calib = calibDir / "calib_cam_to_cam.txt";
    // insert reports true the first time a path appears, so the files are written once, with the
    // first recording that needs them.
    if (calibFiles.insert(calib.string()).second) {
      const std::pair<fs::path, std::string> files[] = {
          {calib, calibrationText(rig, rec.name.substr(0, 10))},
          {calibDir / "calib_velo_to_cam.txt", laserCalibrationText(rig, Laser())}};
      for (const auto& [file, text] : files) {
        // Written beside the target and then renamed, so a reader does not find a half-written
        // file under the final name. It is registered before the write so that a partial file is
        // removed too.
        const fs::path staged = file.string() + ".partial";
        created.add(staged);
        if (!writeTextFile(staged, text)) {
          *error = "cannot write " + staged.string();
          return 1;
        }
        fs::rename(staged, file, ec);
        if (ec) {
          *error = "cannot write " + file.string() + ": " + ec.message();
          return 1;
        }
      }
    }
    // Render into a staging directory, then move it into place.
    const fs::path recDir = recordingPath(opt, rec);
    if (!created.createDirectories(recDir.parent_path(), error)) return 1;
    // Staged in the same parent directory, because a rename works only within one file system.
    const fs::path staged = recDir.parent_path() / ("." + rec.name + ".partial");
    // Removes what an interrupted earlier run may have left behind, so the recording starts in an
    // empty directory.
    fs::remove_all(staged, ec);
    created.add(staged);
    if (!created.createDirectories(staged, error)) return 1;
    std::printf("make_sample_dataset: writing %s/%s (%d frames)\n", rec.category.c_str(),
                rec.name.c_str(), opt.frames);
    std::fflush(stdout);
    const std::uint32_t seed = recordingSeed(opt, i);
    if (!writeRecording(staged, rec, opt, rig, seed, i == 0 ? &sheet : nullptr, error))
      return 1;
    // A rename cannot replace a directory that has contents, so the old recording has to go first.
    // This is done after the new one is complete, so a failure while rendering leaves the old one
    // in place.
    if (opt.force) fs::remove_all(recDir, ec);
    fs::rename(staged, recDir, ec);
    if (ec) {
      *error = "cannot move " + staged.string() + " to " + recDir.string() + ": " + ec.message();
      return 1;
    }
    // The staged path no longer exists now; registering the final one means that a failure in a
    // later recording removes this one too.
    created.add(recDir);
  }
  // The sheet was filled by the first recording. It is written before keep(), so a failure here
  // still undoes the recordings.
  if (!opt.contactSheet.empty() && !writePng(opt.contactSheet, sheet, error)) return 1;
  created.keep();
  return 0;
}

// Returns 0 on success and for --help, 1 when the run fails and 2 for a wrong command line.
// Options and the root may come in any order, and a repeated option with a single value overrides
// the earlier one.
int runMakeSampleDataset(int argc, const char* const* argv) {
  DatasetOptions opt;
  std::vector<std::string> roots;
  // 0 means that the option was not given, as the parser accepts 1 to 99. It is applied after the
  // loop, so its place relative to --categories does not matter.
  long recordingsPerCategory = 0;
  bool sizeGiven = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      std::fflush(stdout);
      return 0;
    }
    if (arg == "--force") {
      opt.force = true;
      continue;
    }
    if (arg == "--download-layout") {
      opt.downloadLayout = true;
      continue;
    }
    if (arg == "--dataset-rig" || arg == "--raw-frames") {
      opt.datasetRig = true;
      // Raw frames imply the dataset's rig. The || keeps them on when --dataset-rig follows
      // --raw-frames.
      opt.rawFrames = opt.rawFrames || arg == "--raw-frames";
      continue;
    }
    if (arg.size() < 2 || arg.compare(0, 2, "--") != 0 || arg == "--") {
      if (arg == "--") {
        // After a lone "--" every argument is taken as a root, so a directory whose name starts
        // with dashes can be given.
        for (++i; i < argc; ++i) roots.emplace_back(argv[i]);
        break;
      }
      // Refuses options with a single dash, while a lone "-" passes as a directory name.
      if (arg.size() > 1 && arg[0] == '-') return usageError("unknown option '" + arg + "'");
      roots.push_back(arg);
      continue;
    }
    std::string value;
    // Accepts both "--frames=8" and "--frames 8". The split is at the first "=", so the value
    // itself may contain more of them.
    const size_t eq = arg.find('=');
    if (eq != std::string::npos) {
      value = arg.substr(eq + 1);
      arg = arg.substr(0, eq);
    }
    static const std::set<std::string> withValue = {
        "--frames", "--seed", "--pitch", "--roll", "--width", "--height",
        "--step", "--categories", "--recordings", "--contact-sheet", "--video"};
    if (!withValue.count(arg)) return usageError("unknown option '" + arg + "'");
    if (eq == std::string::npos) {
      if (i + 1 >= argc) return usageError("option '" + arg + "' needs a value");
      // The next argument is taken whatever it looks like, which is what makes "--pitch -3" work.
      value = argv[++i];
    }
    long n = 0;
    double r = 0.0;
    if (arg == "--frames") {
      if (!parseInteger(value, 1, 10000, &n))
        return usageError("--frames must be a whole number from 1 to 10000, not '" + value + "'");
      opt.frames = static_cast<int>(n);
    } else if (arg == "--seed") {
      if (!parseInteger(value, 0, 4294967295L, &n))
        return usageError("--seed must be a whole number from 0 to 4294967295, not '" + value +
                          "'");
      opt.seed = static_cast<std::uint32_t>(n);
    } else if (arg == "--pitch" || arg == "--roll") {
      if (!parseReal(value, -20.0, 20.0, &r))
        return usageError(arg + " must be a number of degrees from -20 to 20, not '" + value +
                          "'");
      (arg == "--pitch" ? opt.pitchDeg : opt.rollDeg) = r;
    } else if (arg == "--width") {
      if (!parseInteger(value, 160, 4096, &n))
        return usageError("--width must be a whole number of pixels from 160 to 4096, not '" +
                          value + "'");
      opt.width = static_cast<int>(n);
      sizeGiven = true;
    } else if (arg == "--height") {
      if (!parseInteger(value, 120, 4096, &n))
        return usageError("--height must be a whole number of pixels from 120 to 4096, not '" +
                          value + "'");
      opt.height = static_cast<int>(n);
      sizeGiven = true;
    } else if (arg == "--step") {
      if (!parseReal(value, 0.0, 10.0, &r))
        return usageError("--step must be a number of metres from 0 to 10, not '" + value + "'");
      opt.step = r;
    } else if (arg == "--recordings") {
      if (!parseInteger(value, 1, 99, &n))
        return usageError("--recordings must be a whole number from 1 to 99, not '" + value +
                          "'");
      recordingsPerCategory = n;
    } else if (arg == "--categories") {
      // A given list replaces the default instead of adding to it.
      opt.categories.clear();
      std::set<std::string> seen;
      for (const std::string& item : split(value, ',')) {
        const size_t colon = item.find(':');
        const std::string name = item.substr(0, colon);
        long count = 1;
        if (categoryIndex(name) < 0)
          return usageError("unknown category '" + name +
                            "' (use campus, city, person, residential or road)");
        // "city" alone keeps the count of 1, and "city:3" parses the part after the colon. "city:"
        // passes an empty text to the parser.
        if (colon != std::string::npos && !parseInteger(item.substr(colon + 1), 1, 99, &count))
          return usageError("the count of category '" + name +
                            "' must be a whole number from 1 to 99");
        if (!seen.insert(name).second) return usageError("category '" + name + "' given twice");
        opt.categories.emplace_back(name, static_cast<int>(count));
      }
    } else if (arg == "--video") {
      if (value != "1" && value != "3")
        return usageError("--video takes 1 (grey) or 3 (colour) channels, not '" + value + "'");
      opt.videoChannels = value == "1" ? 1 : 3;
    } else if (arg == "--contact-sheet") {
      // The lowercase copy serves the comparison only, so F.PNG is accepted and the file keeps the
      // name as typed. The minimum of five characters asks for something before ".png".
      std::string lower = value;
      std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
      if (lower.size() < 5 || lower.compare(lower.size() - 4, 4, ".png") != 0)
        return usageError("--contact-sheet needs a file name ending in .png, not '" + value +
                          "'");
      opt.contactSheet = value;
    }
  }
  if (roots.empty()) return usageError("no dataset root given");
  // Tested after the loop, because --width may come before or after --dataset-rig.
  if (opt.datasetRig && sizeGiven)
    return usageError("--width and --height do not apply to the dataset's rig");
  if (roots.size() > 1) return usageError("more than one dataset root given");
  opt.root = roots.front();
  // --recordings sets the count of every category, listed or default.
  if (recordingsPerCategory > 0)
    for (auto& c : opt.categories) c.second = static_cast<int>(recordingsPerCategory);
  if (!opt.contactSheet.empty()) {
    // The sheet is written at the very end, so a missing directory is reported here, before any
    // rendering. An empty parent means the current directory.
    const fs::path parent = fs::path(opt.contactSheet).parent_path();
    std::error_code ec;
    if (!parent.empty() && !fs::is_directory(parent, ec)) {
      std::fprintf(stderr, "make_sample_dataset: cannot write %s: no directory %s\n",
                   opt.contactSheet.c_str(), parent.string().c_str());
      std::fflush(stderr);
      return 1;
    }
  }
  std::string error;
  if (writeDataset(opt, &error) != 0) {
    std::fprintf(stderr, "make_sample_dataset: %s\n", error.c_str());
    std::fflush(stderr);
    return 1;
  }
  std::printf("make_sample_dataset: wrote %zu recordings under %s\n", recordingNames(opt).size(),
              opt.root.c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace sample
