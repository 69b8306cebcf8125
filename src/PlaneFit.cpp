#include "PlaneFit.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>

#include <Eigen/Eigenvalues>

namespace {

// Points on which hypotheses are scored: enough that the best consensus on
// them is the best on the whole cloud, few enough to score many hypotheses.
constexpr std::size_t kScoringPoints = 4000;
// Hypotheses drawn at most, and the confidence at which drawing stops early.
constexpr int kMaxHypotheses = 400;
constexpr double kConfidence = 0.999;
// Least-squares refinements, each on the inliers of the previous plane.
constexpr int kRefinements = 2;
constexpr std::uint32_t kSeed = 12345;

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

Eigen::Vector3f position(const pcl::PointXYZRGB& p)
{
    return Eigen::Vector3f(p.x, p.y, p.z);
}

bool isFinite(const pcl::PointXYZRGB& p)
{
    return std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z);
}

// Plane through three points with a unit normal; false when they are (nearly)
// on one line.
bool planeThrough(const Eigen::Vector3f& a, const Eigen::Vector3f& b, const Eigen::Vector3f& c,
                  Eigen::Vector4f* plane)
{
    const Eigen::Vector3f normal = (b - a).cross(c - a);
    const float norm = normal.norm();
    const float scale = (b - a).norm() * (c - a).norm();
    if (!(norm > 1e-6f * scale) || norm == 0.0f)
        return false;
    const Eigen::Vector3f unit = normal / norm;
    *plane << unit, -unit.dot(a);
    return true;
}

float distance(const Eigen::Vector4f& plane, const pcl::PointXYZRGB& p)
{
    return std::fabs(plane[0] * p.x + plane[1] * p.y + plane[2] * p.z + plane[3]);
}

void selectInliers(const Cloud& cloud, const std::vector<int>& usable, const Eigen::Vector4f& plane,
                   float threshold, std::vector<int>* inliers)
{
    inliers->clear();
    for (int i : usable) {
        if (distance(plane, cloud[i]) <= threshold)
            inliers->push_back(i);
    }
}

// Least-squares plane of the listed points (smallest principal axis through
// their centroid); false when they do not span a plane.
bool leastSquaresPlane(const Cloud& cloud, const std::vector<int>& points, Eigen::Vector4f* plane)
{
    if (points.size() < 3)
        return false;
    Eigen::Vector3d centroid = Eigen::Vector3d::Zero();
    for (int i : points)
        centroid += position(cloud[i]).cast<double>();
    centroid /= static_cast<double>(points.size());
    Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
    for (int i : points) {
        const Eigen::Vector3d d = position(cloud[i]).cast<double>() - centroid;
        covariance += d * d.transpose();
    }
    Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
    if (solver.info() != Eigen::Success)
        return false;
    Eigen::Vector3d normal = solver.eigenvectors().col(0).normalized();
    if (!normal.allFinite())
        return false;
    // The solver's sign is arbitrary; the fit reports the normal that points up.
    if (normal.z() < 0.0)
        normal = -normal;
    *plane << normal.cast<float>(), static_cast<float>(-normal.dot(centroid));
    return true;
}

}  // namespace

bool fitDominantPlane(const Cloud& cloud, const std::vector<int>& candidates, double threshold,
                      std::vector<int>* inliers, Eigen::Vector4f* plane)
{
    inliers->clear();
    std::vector<int> usable;
    usable.reserve(candidates.empty() ? cloud.size() : candidates.size());
    auto consider = [&](int i) {
        if (isFinite(cloud[i]))
            usable.push_back(i);
    };
    if (candidates.empty()) {
        for (std::size_t i = 0; i < cloud.size(); ++i)
            consider(static_cast<int>(i));
    } else {
        for (int i : candidates)
            consider(i);
    }
    if (usable.size() < 3)
        return false;

    std::mt19937 rng(kSeed);
    std::uniform_int_distribution<std::size_t> anyPoint(0, usable.size() - 1);

    // The scoring subset: every point when there are few, a fixed draw otherwise.
    std::vector<Eigen::Vector3f> scoring;
    if (usable.size() <= kScoringPoints) {
        for (int i : usable)
            scoring.push_back(position(cloud[i]));
    } else {
        scoring.reserve(kScoringPoints);
        for (std::size_t k = 0; k < kScoringPoints; ++k)
            scoring.push_back(position(cloud[usable[anyPoint(rng)]]));
    }

    const float limit = static_cast<float>(threshold);
    Eigen::Vector4f best;
    std::size_t bestScore = 0;
    double needed = kMaxHypotheses;
    for (int drawn = 0; drawn < kMaxHypotheses && drawn < needed; ++drawn) {
        Eigen::Vector4f hypothesis;
        const Eigen::Vector3f a = position(cloud[usable[anyPoint(rng)]]);
        const Eigen::Vector3f b = position(cloud[usable[anyPoint(rng)]]);
        const Eigen::Vector3f c = position(cloud[usable[anyPoint(rng)]]);
        if (!planeThrough(a, b, c, &hypothesis))
            continue;
        std::size_t score = 0;
        for (const Eigen::Vector3f& p : scoring)
            score += std::fabs(hypothesis.head<3>().dot(p) + hypothesis[3]) <= limit;
        if (score > bestScore) {
            bestScore = score;
            best = hypothesis;
            // Draws needed to have met an all-inlier sample with the confidence.
            const double ratio = static_cast<double>(score) / static_cast<double>(scoring.size());
            const double allInliers = ratio * ratio * ratio;
            needed = allInliers >= 1.0 ? 1.0
                                       : std::log(1.0 - kConfidence) / std::log(1.0 - allInliers);
        }
    }
    if (bestScore < 3)
        return false;

    Eigen::Vector4f refined = best;
    selectInliers(cloud, usable, refined, limit, inliers);
    for (int round = 0; round < kRefinements; ++round) {
        Eigen::Vector4f next;
        if (!leastSquaresPlane(cloud, *inliers, &next))
            break;
        std::vector<int> nextInliers;
        selectInliers(cloud, usable, next, limit, &nextInliers);
        if (nextInliers.size() < 3)
            break;
        refined = next;
        inliers->swap(nextInliers);
    }
    *plane = refined;
    return true;
}
