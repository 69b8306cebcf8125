#ifndef SORVEL_PLANEFIT_H
#define SORVEL_PLANEFIT_H

#include <vector>

#include <Eigen/Core>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

// Dominant plane of a cloud by random sample consensus, the same plane and
// inliers as the cloud library's segmentation (plane model, RANSAC with its
// default 50 hypotheses and 0.99 probability, coefficients optimised) gives,
// at a fraction of its cost: the library's model draws the same seeded
// samples and builds the same hypotheses, but their consensus is counted here
// in a tight loop that gives up on a hypothesis as soon as it can no longer
// beat the best one.
//
// `candidates` lists the positions to search (empty: the whole cloud).  On
// success `*plane` holds (a, b, c, d) of a·x + b·y + c·z + d = 0 with a unit
// normal whose sign is the library's (callers turn it as they need) and
// `*inliers` the positions within `threshold` of it, in the order of the
// search; false (inliers emptied) when no plane exists, for instance with
// fewer than three usable points.  The result depends only on the input.
bool fitDominantPlane(const pcl::PointCloud<pcl::PointXYZRGB>& cloud,
                      const std::vector<int>& candidates, double threshold,
                      std::vector<int>* inliers, Eigen::Vector4f* plane);

#endif  // SORVEL_PLANEFIT_H
