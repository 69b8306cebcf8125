/*
 * Finds the road surface in a point cloud as a plane with an upward normal. Finite candidates are
 * gathered first, and those in a strip ahead of the viewpoint form the search set if there are
 * enough of them. Random triples from that set propose planes, which must be level enough and at
 * the expected height below the viewpoint before their support is counted. The winner is then
 * refitted by least squares over all candidates, and the points close to the last fit become the
 * inliers.
 */
#include "cloud/RoadPlane.h"

#include <algorithm>
#include <cmath>
#include <random>

#include <Eigen/Eigenvalues>

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

// The vehicle's lane close ahead, where the consensus looks first: near
// enough for precise stereo, narrow enough to leave pavements and parked
// cars out.
constexpr float kLaneAheadMin = 3.0f, kLaneAheadMax = 15.0f, kLaneHalfWidth = 1.75f;
// Fewest lane points the consensus needs; with fewer it looks at every candidate.
constexpr std::size_t kLaneMinPoints = 200;
// Counts every draw, including triples rejected before scoring.
constexpr int kHypotheses = 200;
// Points the consensus counts (an even spread of the lane's).
constexpr std::size_t kScoredPoints = 6000;
constexpr float kConsensusDistance = 0.02f;
// The least-squares refits over every candidate, each within a tighter
// distance of the plane before (the last twice, to settle).
constexpr float kRefitDistances[] = {0.05f, 0.03f, 0.03f};

// The result is a true distance only for a unit normal, which both the hypotheses and the
// least-squares planes have.
float distanceTo(const Eigen::Vector4f& plane, const Eigen::Vector3f& p)
{
    return std::fabs(plane.head<3>().dot(p) + plane[3]);
}

// Least-squares plane of the points (the normal of least spread), pointing up.
bool leastSquaresPlane(const std::vector<Eigen::Vector3f>& points, Eigen::Vector4f* plane)
{
    if (points.size() < 3) return false;
    // Sums in double, since float would lose digits over many points.
    Eigen::Vector3d mean = Eigen::Vector3d::Zero();
    for (const Eigen::Vector3f& p : points) mean += p.cast<double>();
    mean /= static_cast<double>(points.size());
    Eigen::Matrix3d scatter = Eigen::Matrix3d::Zero();
    for (const Eigen::Vector3f& p : points) {
        const Eigen::Vector3d q = p.cast<double>() - mean;
        scatter += q * q.transpose();
    }
    const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(scatter);
    if (solver.info() != Eigen::Success) return false;
    // The solver sorts eigenvalues in increasing order, so column 0 is the direction of least
    // spread.
    Eigen::Vector3d normal = solver.eigenvectors().col(0);
    if (normal.z() < 0) normal = -normal;
    *plane << normal.cast<float>(), static_cast<float>(-normal.dot(mean));
    return plane->allFinite();
}

}  // namespace

// An empty candidates list means the whole cloud. On success inliers holds positions in cloud, not
// in the candidate list; on failure *plane is left untouched.
bool fitRoadPlane(const Cloud& cloud, const std::vector<int>& candidates, const Eigen::Vector3f& viewpoint,
                  double height, double maxTiltDeg, Eigen::Vector4f* plane, std::vector<int>* inliers)
{
    inliers->clear();
    std::vector<int> all;
    std::vector<Eigen::Vector3f> points, lane;
    // Appends to all and points together, so all[k] is the cloud position of points[k]; the inlier
    // loop at the end depends on that.
    auto consider = [&](int i) {
        const pcl::PointXYZRGB& q = cloud[i];
        if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.z)) return;
        const Eigen::Vector3f p(q.x, q.y, q.z);
        all.push_back(i);
        points.push_back(p);
        const Eigen::Vector3f seen = p - viewpoint;
        if (seen.x() >= kLaneAheadMin && seen.x() <= kLaneAheadMax && std::fabs(seen.y()) <= kLaneHalfWidth)
            lane.push_back(p);
    };
    if (candidates.empty())
        for (int i = 0; i < static_cast<int>(cloud.size()); ++i) consider(i);
    else
        for (int i : candidates)
            if (i >= 0 && i < static_cast<int>(cloud.size())) consider(i);
    if (points.size() < 3) return false;
    const std::vector<Eigen::Vector3f>& search = lane.size() >= kLaneMinPoints ? lane : points;

    std::vector<Eigen::Vector3f> scored;
    // Whole-number division: 20000 points give a stride of 3 and 6667 scored points, while 11999
    // still give 1 and are all scored.
    const std::size_t stride = std::max<std::size_t>(1, search.size() / kScoredPoints);
    for (std::size_t k = 0; k < search.size(); k += stride) scored.push_back(search[k]);

    // For a unit normal, z is the cosine of its tilt: a limit of 10 degrees requires z of at least
    // about 0.985.
    const float minUp = static_cast<float>(std::cos(maxTiltDeg * M_PI / 180.0));
    // The fixed seed makes repeated runs on the same input try the same triples.
    std::mt19937 random(20261217u);
    std::uniform_int_distribution<std::size_t> pick(0, search.size() - 1);
    Eigen::Vector4f best;
    std::size_t bestCount = 0;
    for (int trial = 0; trial < kHypotheses; ++trial) {
        const Eigen::Vector3f &a = search[pick(random)], &b = search[pick(random)], &c = search[pick(random)];
        Eigen::Vector3f normal = (b - a).cross(c - a);
        // Repeated or nearly collinear points give a cross product close to zero and no usable
        // direction; the negated test also rejects NaN.
        if (!(normal.norm() > 1e-6f)) continue;
        normal.normalize();
        if (normal.z() < 0) normal = -normal;
        if (normal.z() < minUp) continue;
        const Eigen::Vector4f hypothesis(normal.x(), normal.y(), normal.z(), -normal.dot(a));
        // The viewpoint stands above the road at about the expected height.
        const float above = normal.dot(viewpoint) + hypothesis[3];
        if (std::fabs(above - height) > kRoadHeightTolerance) continue;
        std::size_t count = 0;
        for (const Eigen::Vector3f& p : scored) count += distanceTo(hypothesis, p) <= kConsensusDistance;
        // Ties keep the earlier plane. best is first set here, and the check after the loop
        // ensures it is never read unset.
        if (count > bestCount) {
            bestCount = count;
            best = hypothesis;
        }
    }
    if (bestCount < 3) return false;

    std::vector<Eigen::Vector3f> near;
    for (float distance : kRefitDistances) {
        near.clear();
        // Selects from all points, not just the lane, and measures against the plane of the
        // previous round.
        for (const Eigen::Vector3f& p : points)
            if (distanceTo(best, p) <= distance) near.push_back(p);
        Eigen::Vector4f refitted;
        if (!leastSquaresPlane(near, &refitted)) return false;
        best = refitted;
    }
    for (std::size_t k = 0; k < points.size(); ++k)
        if (distanceTo(best, points[k]) <= kRefitDistances[std::size(kRefitDistances) - 1]) inliers->push_back(all[k]);
    if (inliers->size() < 3) return false;
    *plane = best;
    return true;
}
