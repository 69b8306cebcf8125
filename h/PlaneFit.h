#ifndef SORVEL_PLANEFIT_H
#define SORVEL_PLANEFIT_H

#include <vector>

#include <Eigen/Core>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

// Dominant plane of a cloud by random sample consensus, with the same
// inlier distance and least-squares refinement as the cloud library's
// segmentation, at a fraction of its cost: plane hypotheses from three points
// are scored on a fixed random subset of the points, and only the winner is
// measured against every point and refined on all its inliers.
//
// `candidates` lists the positions to search (empty: the whole cloud);
// points with a non-finite coordinate are never used.  On success `*plane`
// holds (a, b, c, d) of a·x + b·y + c·z + d = 0 with a unit normal that
// points up (c >= 0) and `*inliers` the positions within `threshold` of it, in
// the order of the search; false (both emptied) when no plane exists, for
// instance with fewer than three usable points.  The result depends only on
// the input: the sampling is seeded.
bool fitDominantPlane(const pcl::PointCloud<pcl::PointXYZRGB>& cloud,
                      const std::vector<int>& candidates, double threshold,
                      std::vector<int>* inliers, Eigen::Vector4f* plane);

#endif  // SORVEL_PLANEFIT_H
