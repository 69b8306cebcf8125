#include "cloud/PlaneFit.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <memory>
#include <numeric>

#include <pcl/sample_consensus/sac_model_plane.h>

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;

// The cloud library's segmentation defaults: at most 50 hypotheses, and
// drawing stops once an all-inlier sample has been met with probability 0.99.
constexpr int kMaxIterations = 50;
constexpr double kProbability = 0.99;

// The largest float below `threshold`: a float distance d is an inlier, as in
// the library (d < threshold, compared in double), exactly when d <= limit.
float inlierLimit(double threshold)
{
    float limit = static_cast<float>(threshold);
    if (static_cast<double>(limit) >= threshold)
        limit = std::nextafter(limit, -std::numeric_limits<float>::infinity());
    return limit;
}

// |a·x + b·y + c·z + d| summed in the order of the library's four-element dot
// product, so that every point falls on the same side of the threshold.
inline float distance(const Eigen::VectorXf& plane, const pcl::PointXYZRGB& p)
{
    return std::fabs((plane[0] * p.x + plane[2] * p.z) + (plane[1] * p.y + plane[3]));
}

// Number of inliers of `plane`, or any number <= `atMost` as soon as the
// points left can no longer bring it above `atMost`.
std::size_t countAbove(const Cloud& cloud, const pcl::Indices& indices,
                       const Eigen::VectorXf& plane, float limit, std::size_t atMost)
{
    std::size_t count = 0;
    std::size_t left = indices.size();
    constexpr std::size_t kBlock = 4096;
    for (std::size_t start = 0; start < indices.size(); start += kBlock) {
        if (count + left <= atMost)
            return count;
        const std::size_t end = std::min(indices.size(), start + kBlock);
        for (std::size_t k = start; k < end; ++k)
            count += distance(plane, cloud[indices[k]]) <= limit;
        left -= end - start;
    }
    return count;
}

void selectInliers(const Cloud& cloud, const pcl::Indices& indices, const Eigen::VectorXf& plane,
                   float limit, std::vector<int>* inliers)
{
    inliers->clear();
    for (int i : indices) {
        if (distance(plane, cloud[i]) <= limit)
            inliers->push_back(i);
    }
}

}  // namespace

bool fitDominantPlane(const Cloud& cloud, const std::vector<int>& candidates, double threshold,
                      std::vector<int>* inliers, Eigen::Vector4f* plane)
{
    inliers->clear();
    pcl::Indices indices = candidates;
    if (indices.empty()) {
        indices.resize(cloud.size());
        std::iota(indices.begin(), indices.end(), 0);
    }
    // The library's model draws the samples and builds the hypotheses, from
    // its own seeded generator; only the consensus is counted here.
    const Cloud::ConstPtr view(&cloud, [](const Cloud*) {});
    pcl::SampleConsensusModelPlane<pcl::PointXYZRGB> model(view, indices, false);
    const float limit = inlierLimit(threshold);

    const double logProbability = std::log(1.0 - kProbability);
    const double perPoint = 1.0 / static_cast<double>(indices.size());
    const unsigned maxSkipped = kMaxIterations * 10;
    unsigned skipped = 0;
    int iterations = 0;
    double needed = std::numeric_limits<double>::max();
    std::size_t bestCount = 0;
    bool found = false;
    pcl::Indices sample;
    Eigen::VectorXf hypothesis(4), best(4);
    for (;;) {
        int ignored = iterations;
        model.getSamples(ignored, sample);
        if (sample.empty())
            break;
        if (!model.computeModelCoefficients(sample, hypothesis)) {
            if (++skipped < maxSkipped)
                continue;
            break;
        }
        const std::size_t count = countAbove(cloud, indices, hypothesis, limit, bestCount);
        if (count > bestCount) {
            bestCount = count;
            best = hypothesis;
            found = true;
            const double w = static_cast<double>(bestCount) * perPoint;
            double outlierSample = 1.0 - std::pow(w, static_cast<double>(sample.size()));
            outlierSample = std::max(std::numeric_limits<double>::epsilon(), outlierSample);
            outlierSample = std::min(1.0 - std::numeric_limits<double>::epsilon(), outlierSample);
            needed = logProbability / std::log(outlierSample);
        }
        ++iterations;
        if (iterations > needed || iterations > kMaxIterations)
            break;
    }
    if (!found)
        return false;

    // One least-squares optimisation on the winner's inliers, then the
    // inliers of the optimised plane.
    selectInliers(cloud, indices, best, limit, inliers);
    Eigen::VectorXf optimised(4);
    model.optimizeModelCoefficients(*inliers, best, optimised);
    selectInliers(cloud, indices, optimised, limit, inliers);
    *plane = optimised.head<4>();
    return true;
}
