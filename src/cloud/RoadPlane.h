// The road the vehicle stands on, rather than the widest plane in view: a
// pavement, a median, parked cars or a wall beside the road must not tilt
// the levelling.
#ifndef SORVEL_ROADPLANE_H
#define SORVEL_ROADPLANE_H

#include <vector>

#include <Eigen/Core>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

// Finds the road plane among the points `candidates` of `cloud` (the
// camera's cloud frame: x ahead, y left, z up; empty: the whole cloud), seen
// from `viewpoint`, which is expected about `height` metres above it. The
// plane is sought first in the vehicle's own lane close ahead (a consensus
// over planes no steeper than `maxTiltDeg` whose distance from the viewpoint
// is within kRoadHeightTolerance of `height`), then refitted by least squares
// over every candidate within tightening distances of it. On success
// `*plane` holds (a, b, c, d) with a unit normal pointing up (c > 0) and
// `*inliers` the candidates within the last distance; the result depends only
// on the input.
constexpr double kRoadHeightTolerance = 0.5;
bool fitRoadPlane(const pcl::PointCloud<pcl::PointXYZRGB>& cloud, const std::vector<int>& candidates,
                  const Eigen::Vector3f& viewpoint, double height, double maxTiltDeg, Eigen::Vector4f* plane,
                  std::vector<int>* inliers);

#endif  // SORVEL_ROADPLANE_H
