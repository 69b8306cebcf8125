// PclPointCloud: flood-fill segmentation of a slot, judged on a data cloud
// that runs parallel to it.
#include "cloud/PclPointCloud.h"

#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

#include <pcl/common/io.h>
#include <pcl/search/kdtree.h>

#include "util/Say.h"

// One fill for both similarity tests. Every position enters the stack at
// most once, so the iteration count is the number of positions pushed.
template <typename DataT, typename Similar>
int PclPointCloud::floodFill(const pcl::PointCloud<DataT>& dataCloud, int outCloudId,
                             int startNode, Similar similar, int replaceR, int replaceG,
                             int replaceB, double radius, const char* closingLine)
{
    // This slot supplies the positions and receives the paint, while similarity is read from
    // dataCloud at the same index. Each position is tested once, before its own paint goes on, so
    // dataCloud may even be the cloud being painted.
    auto& out = slot(outCloudId);
    const std::size_t size = out.size();
    if (startNode < 0 || static_cast<std::size_t>(startNode) >= size)
        throw std::out_of_range("floodFill: seed " + std::to_string(startNode) +
                                " outside a cloud of " + std::to_string(size) + " points");
    // Checked before the fill starts, so that a short data cloud never leaves
    // a partly painted slot.
    if (dataCloud.size() < size)
        throw std::out_of_range("floodFill: the data cloud has " +
                                std::to_string(dataCloud.size()) + " points, fewer than the " +
                                std::to_string(size) + " of cloud " +
                                std::to_string(outCloudId));

    pcl::PointCloud<pcl::PointXYZ>::Ptr xyz(new pcl::PointCloud<pcl::PointXYZ>);
    pcl::copyPointCloud(out, *xyz);
    // The tree is asked for sorted results, which the push order below relies on. Painting changes
    // colours only, so the tree stays valid throughout the fill.
    pcl::search::KdTree<pcl::PointXYZ> tree(true);
    tree.setInputCloud(xyz);

    std::vector<int> stack{startNode};
    std::vector<char> inqueue(size, 0), checked(size, 0);
    // Marks the seed as already queued; its neighbours would otherwise push it a second time.
    inqueue[startNode] = 1;
    pcl::Indices found;
    std::vector<float> sqrDistances;
    int iter = 0;
    while (!stack.empty()) {
        // Counts positions taken off the stack, not painted ones: a seed that spreads to three
        // dissimilar neighbours gives 4 iterations and 1 painted point.
        ++iter;
        const int i = stack.back();
        stack.pop_back();
        // A dissimilar point stays unpainted and doesn't spread, which forms the border of the
        // region. If the seed itself is dissimilar, the fill ends after one iteration with nothing
        // painted.
        if (checked[i] || !similar(dataCloud[i])) continue;

        pcl::PointXYZRGB& p = out[i];
        // Only the low byte is kept, so 256 becomes 0 and -1 becomes 255.
        p.r = static_cast<std::uint8_t>(replaceR & 0xFF);
        p.g = static_cast<std::uint8_t>(replaceG & 0xFF);
        p.b = static_cast<std::uint8_t>(replaceB & 0xFF);
        checked[i] = 1;

        // A point without coordinates has no neighbours to spread to.
        if (!std::isfinite(p.x) || !std::isfinite(p.y) || !std::isfinite(p.z)) continue;
        // The final 0 sets no limit on the number of neighbours. The point finds itself too, but
        // is already marked in inqueue.
        tree.radiusSearch(i, radius, found, sqrDistances, 0);
        // A point whose radius takes in the whole cloud doesn't spread: with five points all in
        // reach of the seed, only the seed is painted.
        if (found.empty() || found.size() >= size) continue;
        // Pushed nearest first, as the search returns them.
        for (const auto j : found)
            if (!inqueue[j]) {
                inqueue[j] = 1;
                // The last one pushed is popped first, so the fill goes on from the farthest
                // neighbour. The order doesn't change which points end up painted.
                stack.push_back(j);
            }
    }
    // closingLine is used as the format and must hold exactly one %d, for the iteration count.
    say(closingLine, iter);
    return 0;
}

int PclPointCloud::floodFill_curvCloud(pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr dataCloud,
                                       int outCloudId, int startNode, double targetCurv,
                                       double lowThres, double highThres, int replaceR,
                                       int replaceG, int replaceB, double radius)
{
    if (!dataCloud) {
        say("floodFillCurv: no curvature cloud given\n");
        return -1;
    }
    // The two thresholds are widths on either side of the target: 0.5 with 0.1 and 0.2 accepts 0.4
    // to 0.7, ends included.
    const double low = targetCurv - lowThres, high = targetCurv + highThres;
    auto similar = [low, high](const pcl::PrincipalCurvatures& c) {
        // The sign is dropped, so -0.6 is judged as 0.6. A NaN curvature fails both comparisons
        // and counts as dissimilar.
        const double value = std::fabs(c.principal_curvature_z);
        return low <= value && value <= high;
    };
    return floodFill(*dataCloud, outCloudId, startNode, similar, replaceR, replaceG, replaceB,
                     radius, "floodFillCurv finished after %d iterations\n");
}

int PclPointCloud::floodFill_rgbCloud(pcl::PointCloud<pcl::PointXYZRGB>::Ptr dataCloud,
                                      int outCloudId, int startNode, int targetR, int targetG,
                                      int targetB, int lowThres, int highThres, int replaceR,
                                      int replaceG, int replaceB, double radius)
{
    if (!dataCloud) {
        say("floodFillrgb: no colour cloud given\n");
        return -1;
    }
    // Works in int, so a limit may pass below 0 or above 255 without wrapping: target 10 with
    // lowThres 20 gives -10, and every dark value down to 0 passes.
    auto within = [lowThres, highThres](int value, int target) {
        return target - lowThres <= value && value <= target + highThres;
    };
    // All three channels must pass on their own, with the same two widths; one channel out of
    // range rejects the point.
    auto similar = [=](const pcl::PointXYZRGB& c) {
        return within(c.r, targetR) && within(c.g, targetG) && within(c.b, targetB);
    };
    return floodFill(*dataCloud, outCloudId, startNode, similar, replaceR, replaceG, replaceB,
                     radius, "floodFillrgb finished after %d iterations\n");
}
