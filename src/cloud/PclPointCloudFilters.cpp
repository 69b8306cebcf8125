// PclPointCloud: filters, surface reconstruction and 3-D shape contexts.
// Each operation reads one slot and writes its result into the slot named
// after it.
#include "cloud/PclPointCloud.h"

#include <pcl/common/io.h>
#include <pcl/features/normal_3d.h>
#include <pcl/features/3dsc.h>
#include <pcl/filters/radius_outlier_removal.h>
#include <pcl/filters/shadowpoints.h>
#include <pcl/filters/statistical_outlier_removal.h>
#include <pcl/filters/voxel_grid.h>
#include <pcl/search/kdtree.h>
#include <pcl/surface/gp3.h>
#include <pcl/surface/mls.h>

#include "util/Say.h"

namespace {

constexpr double kDegreesToRadians = M_PI / 180.0;
// fastTriangulation passes this as k, so its normals come from a fixed number of neighbours and
// the radius it hands over, 0.0, is never read.
constexpr int kTriangulationNormalNeighbours = 20;
// Spacing of the added samples in the cloud's own length unit. It matters only when
// movingLeastSquares samples the local plane; the other upsampling modes don't read it.
constexpr double kUpsamplingStep = 0.05;

int pointCount(const pcl::PointCloud<pcl::PointXYZRGB>& cloud)
{
    return static_cast<int>(cloud.size());
}

// Runs a PCL filter on a slot and leaves its output in another, with the
// input and output counts.
template <typename Filter>
void filterInto(Filter& filter, pcl::PointCloud<pcl::PointXYZRGB>::Ptr in,
                pcl::PointCloud<pcl::PointXYZRGB>& out)
{
    chatter("\ninput = %d pts\n", pointCount(*in));
    // The filter writes to a local cloud, so out keeps its old points until the run is over, even
    // when in and out are the same cloud.
    pcl::PointCloud<pcl::PointXYZRGB> result;
    filter.setInputCloud(in);
    filter.filter(result);
    out = result;
    chatter("output = %d pts\n", pointCount(out));
}

// Normals of the coordinates of a cloud from its k nearest neighbours, or
// from the neighbours within radius when k is not positive.
pcl::PointCloud<pcl::Normal>::Ptr estimateNormals(pcl::PointCloud<pcl::PointXYZ>::ConstPtr xyz,
                                                  int k, double radius)
{
    pcl::NormalEstimation<pcl::PointXYZ, pcl::Normal> estimation;
    pcl::search::KdTree<pcl::PointXYZ>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZ>(true));
    estimation.setInputCloud(xyz);
    estimation.setSearchMethod(tree);
    // PCL features refuse to compute when both a neighbour count and a radius are set, so exactly
    // one of them is passed on. With k = 10 and radius = 0.5, k wins and the radius is ignored.
    if (k > 0)
        estimation.setKSearch(k);
    else
        estimation.setRadiusSearch(radius);
    pcl::PointCloud<pcl::Normal>::Ptr normals(new pcl::PointCloud<pcl::Normal>);
    // One normal comes out per input point, in the same order, with NaN where the neighbourhood is
    // too small to fit a plane. Callers rely on this to pair normals and points by index.
    estimation.compute(*normals);
    return normals;
}

// Copies the shared fields only: colour is dropped, while count and order stay, so index i means
// the same point in both clouds.
pcl::PointCloud<pcl::PointXYZ>::Ptr coordinatesOf(const pcl::PointCloud<pcl::PointXYZRGB>& cloud)
{
    pcl::PointCloud<pcl::PointXYZ>::Ptr xyz(new pcl::PointCloud<pcl::PointXYZ>);
    pcl::copyPointCloud(cloud, *xyz);
    return xyz;
}

}  // namespace

// With calcNormals false, the normals stored under the same id are used and must match the points
// one to one. With it true they are computed for this call only and not stored back. Either
// refusal returns -1 before the shadow_pts slot is touched.
int PclPointCloud::shadowPoints(double threshold, bool calcNormals, double radius, int k,
                                int inCloudId)
{
    auto in = m_cloud.at(inCloudId);
    pcl::PointCloud<pcl::Normal>::Ptr normals = m_cloudNormal[inCloudId];
    if (calcNormals) {
        if (k <= 0 && radius <= 0.0) {
            say("shadowPoints: give a neighbour count or a radius for the normals\n");
            return -1;
        }
        normals = estimateNormals(coordinatesOf(*in), k, radius);
    } else if (normals->size() != in->size()) {
        say("shadowPoints: cloud %d has %d points and %d normals\n", inCloudId, pointCount(*in),
            static_cast<int>(normals->size()));
        return -1;
    }
    pcl::ShadowPoints<pcl::PointXYZRGB, pcl::Normal> filter;
    filter.setNormals(normals);
    // The filter compares this threshold with the absolute dot product of normal and position, so
    // it drops points whose surface is seen nearly edge-on from the origin.
    filter.setThreshold(static_cast<float>(threshold));
    // Rejected points are removed rather than kept as NaN placeholders, so the output count
    // printed by filterInto is the number of survivors.
    filter.setKeepOrganized(false);
    filterInto(filter, in, slot(shadow_pts));
    return 0;
}

// Drops points whose mean distance to their k neighbours exceeds the cloud-wide mean by more than
// mulThres standard deviations. With a mean of 0.10, a deviation of 0.02 and mulThres = 2, the cut
// lies at 0.14.
int PclPointCloud::statOutlierRemoval(double mulThres, int k, int inCloudId)
{
    if (k <= 0) {
        say("statOutlierRemoval: the neighbour count must be positive, not %d\n", k);
        return -1;
    }
    pcl::StatisticalOutlierRemoval<pcl::PointXYZRGB> filter;
    filter.setMeanK(k);
    filter.setStddevMulThresh(mulThres);
    filterInto(filter, m_cloud.at(inCloudId), slot(sor));
    return 0;
}

int PclPointCloud::voxelGrid(double xSize, double ySize, double zSize, int inCloudId)
{
    pcl::VoxelGrid<pcl::PointXYZRGB> filter;
    filter.setLeafSize(static_cast<float>(xSize), static_cast<float>(ySize),
                       static_cast<float>(zSize));
    // Averages the colour along with the coordinates; otherwise only x, y and z would be carried
    // over to the centroids.
    filter.setDownsampleAllData(true);
    filterInto(filter, m_cloud.at(inCloudId), slot(voxel_grid));
    return 0;
}

int PclPointCloud::radiusOutlierRemoval(double radius, int minNeighbors, int inCloudId)
{
    pcl::RadiusOutlierRemoval<pcl::PointXYZRGB> filter;
    filter.setRadiusSearch(radius);
    // The point itself doesn't count: with minNeighbors = 2, a point with two others inside the
    // radius stays and one with a single other goes.
    filter.setMinNeighborsInRadius(minNeighbors);
    filterInto(filter, m_cloud.at(inCloudId), slot(ror));
    return 0;
}

int PclPointCloud::fastTriangulation(int maxNearest, double mu, double radius, int minAngle,
                                     int maxAngle, int maxAngleSurface, bool consistency,
                                     int inCloudId)
{
    const auto& in = slot(inCloudId);
    chatter("\ninput = %d pts\n", pointCount(in));
    // These are the triangles left from before this call; they are replaced below.
    chatter("input = %d triangles\n", static_cast<int>(m_triangles.polygons.size()));

    pcl::PointCloud<pcl::PointXYZ>::Ptr xyz = coordinatesOf(in);
    pcl::PointCloud<pcl::Normal>::Ptr normals =
        estimateNormals(xyz, kTriangulationNormalNeighbours, 0.0);
    pcl::PointCloud<pcl::PointNormal>::Ptr withNormals(new pcl::PointCloud<pcl::PointNormal>);
    // Joins by index, which works because estimateNormals returns exactly one normal per point.
    pcl::concatenateFields(*xyz, *normals, *withNormals);
    pcl::search::KdTree<pcl::PointNormal>::Ptr tree(
        new pcl::search::KdTree<pcl::PointNormal>(true));
    tree->setInputCloud(withNormals);

    pcl::GreedyProjectionTriangulation<pcl::PointNormal> gp3;
    gp3.setSearchRadius(radius);
    // Scales the reach with local density: with mu = 2.5 and a nearest neighbour at 0.1, points up
    // to 0.25 away are considered, but never beyond radius.
    gp3.setMu(mu);
    gp3.setMaximumNearestNeighbors(maxNearest);
    // The three angles arrive in whole degrees and PCL wants radians, so 45 becomes about 0.785.
    gp3.setMaximumSurfaceAngle(maxAngleSurface * kDegreesToRadians);
    gp3.setMinimumAngle(minAngle * kDegreesToRadians);
    gp3.setMaximumAngle(maxAngle * kDegreesToRadians);
    gp3.setNormalConsistency(consistency);
    gp3.setInputCloud(withNormals);
    gp3.setSearchMethod(tree);
    pcl::PolygonMesh mesh;
    gp3.reconstruct(mesh);
    m_triangles = mesh;
    chatter("output = %d triangles\n", static_cast<int>(m_triangles.polygons.size()));

    // The triangles name their corners by position in the input cloud, so the slot must hold the
    // same points in the same order. Copying the input also keeps the colours that the
    // coordinate-only working cloud lost.
    slot(triangulation) = in;
    showPointCloud(triangulation);
    return 0;
}

int PclPointCloud::movingLeastSquares(double fitRadius, int polyOrder, double upRadius,
                                      int numPtsInRadius, double voxelSize, int inCloudId)
{
    auto in = m_cloud.at(inCloudId);
    chatter("\ninput = %d pts\n", pointCount(*in));

    using Mls = pcl::MovingLeastSquares<pcl::PointXYZRGB, pcl::PointXYZRGB>;
    Mls smoother;
    smoother.setSearchMethod(pcl::search::KdTree<pcl::PointXYZRGB>::Ptr(
        new pcl::search::KdTree<pcl::PointXYZRGB>(true)));
    smoother.setSearchRadius(fitRadius);
    smoother.setPolynomialOrder(polyOrder);
    smoother.setUpsamplingMethod(Mls::NONE);
    // At most one upsampling mode is chosen, the first non-zero argument winning: with upRadius =
    // 0.1 and voxelSize = 0.02 the local plane is sampled and voxelSize is ignored. With all three
    // at zero the cloud is only smoothed.
    if (upRadius != 0.0) {
        smoother.setUpsamplingRadius(upRadius);
        smoother.setUpsamplingStepSize(kUpsamplingStep);
        smoother.setUpsamplingMethod(Mls::SAMPLE_LOCAL_PLANE);
        chatter("localplane\n");
    } else if (numPtsInRadius != 0) {
        smoother.setPointDensity(numPtsInRadius);
        smoother.setUpsamplingMethod(Mls::RANDOM_UNIFORM_DENSITY);
        chatter("randomdensity\n");
    } else if (voxelSize != 0.0) {
        smoother.setDilationVoxelSize(static_cast<float>(voxelSize));
        smoother.setDilationIterations(1);
        smoother.setUpsamplingMethod(Mls::VOXEL_GRID_DILATION);
        chatter("voxeldilation\n");
    }

    auto& out = slot(mls);
    out.clear();
    pcl::PointCloud<pcl::PointXYZRGB> result;
    smoother.setInputCloud(in);
    smoother.process(result);
    // Every result point is painted pure red, so the input's colours don't reach the mls slot.
    for (auto& p : result) {
        p.r = 255;
        p.g = 0;
        p.b = 0;
    }
    out = result;
    chatter("output = %d pts\n", pointCount(out));
    return 0;
}

// cloudNormal must hold one normal per point of cloudIn, in the same order, and minRadius must
// stay below maxRadius, which is also the search radius. Earlier descriptors in cloudOut are
// discarded.
int PclPointCloud::shapeContext3DEstimation(pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloudIn,
                                            pcl::PointCloud<pcl::Normal>::Ptr cloudNormal,
                                            pcl::PointCloud<pcl::ShapeContext1980>::Ptr cloudOut,
                                            double minRadius, double maxRadius)
{
    if (!cloudIn || !cloudNormal || !cloudOut) {
        say("shapeContext3DEstimation: a cloud is missing\n");
        return -1;
    }
    cloudOut->clear();
    pcl::ShapeContext3DEstimation<pcl::PointXYZRGB, pcl::Normal, pcl::ShapeContext1980>
        estimation(false);
    estimation.setInputCloud(cloudIn);
    estimation.setInputNormals(cloudNormal);
    estimation.setMinimalRadius(minRadius);
    estimation.setRadiusSearch(maxRadius);
    estimation.compute(*cloudOut);
    return 0;
}

// Takes points and normals from the same id, prints the normals, and leaves the null check of
// cloudOut to the overload above.
int PclPointCloud::shapeContext3DEstimation(int cloudInId,
                                            pcl::PointCloud<pcl::ShapeContext1980>::Ptr cloudOut,
                                            double minRadius, double maxRadius)
{
    auto in = m_cloud.at(cloudInId);
    const auto& normals = normalSlot(cloudInId);
    for (std::size_t k = 0; k < normals.size(); ++k)
        chatter("%d normals = %f %f %f\n", static_cast<int>(k), normals[k].normal_x,
                normals[k].normal_y, normals[k].normal_z);
    return shapeContext3DEstimation(in, m_cloudNormal[cloudInId], cloudOut, minRadius, maxRadius);
}
