// The per-cell statistic of the elevation map: the mean signed distance of a
// cell's points from the ground plane, with the count of the fullest bin of
// their distance histogram.
#include "cloud/PclPointCloud.h"

#include <cstdio>
#include <memory>
#include <vector>

#include <opencv2/core.hpp>
#include <pcl/segmentation/extract_polygonal_prism_data.h>

#include "util/CpuTime.h"
#include "util/Say.h"
#include "terrain/operations.h"

namespace {

// Mean and fullest-bin count of the signed distances of the listed points,
// and how many points the mean is of. A cell without points has value 0, n 0
// and count 0; so has every cell when there is no plane to measure from.
// Distances that are all equal (one point, a flat top) have no range to bin:
// they are one bin, and the value is their distance. A range narrower than
// one bin, or a bin width that is not positive, has no bin: n is 0 and the
// value is still the mean.
void cellStatistic(PclPointCloud& store, int idCloud, const std::vector<int>& indices,
                   const pcl::ModelCoefficients& coeff, float beanSize, float* value, int* n,
                   int* pointCount)
{
    *value = 0.0f;
    *n = 0;
    if (pointCount) *pointCount = 0;
    if (indices.empty() || coeff.values.size() < 4) return;

    cv::Mat distances(1, static_cast<int>(indices.size()), CV_32F);
    float* d = distances.ptr<float>(0);
    double sum = 0.0;
    for (std::size_t i = 0; i < indices.size(); ++i) {
        d[i] = static_cast<float>(store.distPtPlaneSigned(store.getPoint(idCloud, indices[i]), coeff));
        sum += d[i];
    }
    if (pointCount) *pointCount = static_cast<int>(indices.size());
    double minimum = 0.0, maximum = 0.0;
    cv::minMaxLoc(distances, &minimum, &maximum);
    if (!(maximum > minimum))
        *n = static_cast<int>(indices.size());
    else if (beanSize > 0.0f) {
        float mode = 0.0f;
        *n = histogram(distances, static_cast<float>(minimum), static_cast<float>(maximum), beanSize,
                       &mode, cv::Mat(), nullptr);
    }
    *value = static_cast<float>(sum / static_cast<double>(indices.size()));
}

}  // namespace

int PclPointCloud::modePolygonAreaEfficient(int idCloud, std::vector<int> ptInlierIndex,
                                            pcl::ModelCoefficients coeff, float beanSize,
                                            float* value, int* n, int* pointCount)
{
    cellStatistic(*this, idCloud, ptInlierIndex, coeff, beanSize, value, n, pointCount);
    return 0;
}

int PclPointCloud::modePolygonArea(int idCloud, int idCloudPolygon, pcl::ModelCoefficients coeff,
                                   float beanSize, float* value, int* n, int* pointCount)
{
    CpuTime watch;
    watch.start();
    const auto& polygon = slot(idCloudPolygon);
    pcl::PointIndices inside;
    // A prism needs a polygon with an area; a smaller one holds no point.
    if (polygon.size() >= 3 && !slot(idCloud).empty()) {
        pcl::ExtractPolygonalPrismData<pcl::PointXYZRGB> prism;
        prism.setInputCloud(m_cloud[idCloud]);
        prism.setInputPlanarHull(m_cloud[idCloudPolygon]);
        prism.setHeightLimits(-20.0, 20.0);
        prism.segment(inside);
    }
    watch.stop();
    chatter("\tsegmented %d points of %d in polygon of %d vertex = %s\n",
            static_cast<int>(inside.indices.size()), static_cast<int>(slot(idCloud).size()),
            static_cast<int>(polygon.size()), watch.getText().c_str());
    cellStatistic(*this, idCloud, inside.indices, coeff, beanSize, value, n, pointCount);
    return 0;
}
