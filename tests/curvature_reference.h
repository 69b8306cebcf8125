// Normals and principal curvatures computed the plain way in double
// precision, and the agreement the store's results owe them and PCL's
// estimators: shared by the feature tests and the normals benchmark.
//
// The reference: the neighbours within the radius (squared distance below
// the squared radius, both in single precision, as the k-d tree measures
// them), or the k nearest; their centroid; their covariance about it; its
// eigenvectors by Eigen's self-adjoint solver.  The normal is the
// eigenvector of the smallest eigenvalue turned towards the sensor origin,
// the surface variation that eigenvalue over the sum of the three.  The
// principal curvatures: the neighbours' normals projected into the tangent
// plane, their covariance about their centroid divided by their count, its
// two largest eigenvalues (pc1, pc2) and the eigenvector of the largest.
//
// Undefined (NaN): a normal with fewer than three neighbours, or neighbours
// on one line (their spread across it within 8 float steps of the point's
// largest coordinate, or within 1e-12 of the spread along it); curvatures
// of a point whose normal, or a neighbour's, is undefined.
//
// The agreement, per point and per value where the reference defines it:
//   * with the reference within 1e-5;
//   * with PCL within PCL's own rounding: |ours - PCL| <= |PCL - reference|
//     + tolerance, the tolerance 4 float steps of the value's scale (1 for
//     a normal's components and the surface variation; for pc1 and pc2,
//     variances of normals rounded to floats, 8 float steps of sqrt(pc1)
//     plus 4 of pc1 plus 4 of a float step; for the direction, 4 float steps
//     plus the turn below).
// Curvatures are not compared where a neighbour's normal is seen edge-on (its
// side, and so the curvatures, is a matter of rounding).  A principal
// direction is compared (up to its sign, which is arbitrary)
// only where the eigenvalues part far enough to fix it against the normals'
// rounding: the turn, 2 float steps of sqrt(pc1) over pc1 - pc2, no more than
// 1e-5.
// Where the reference defines nothing, the store's values are all NaN.
#ifndef SORVEL_TESTS_CURVATURE_REFERENCE_H
#define SORVEL_TESTS_CURVATURE_REFERENCE_H

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include <Eigen/Eigenvalues>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>
#include <pcl/search/kdtree.h>

namespace curvature_reference {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using NormalCloud = pcl::PointCloud<pcl::PointXYZRGBNormal>;
using CurvatureCloud = pcl::PointCloud<pcl::PrincipalCurvatures>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kFloatStep = std::numeric_limits<float>::epsilon();

// Per point: normal (x, y, z), surface variation, direction (x, y, z), pc1,
// pc2; NaN where undefined.
struct Values {
    double v[9] = {kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN, kNaN};
    bool edgeOn = false;  // the normal across the line of sight: either side will do
    bool curvatureSigned = false;  // a neighbour's normal edge-on: the curvatures turn on its side
};

inline std::vector<std::vector<int>> neighbourhoods(const Cloud::ConstPtr& cloud, int k,
                                                    double radius)
{
    std::vector<std::vector<int>> all(cloud->size());
    Cloud::Ptr finite(new Cloud);
    std::vector<int> position;
    for (std::size_t i = 0; i < cloud->size(); ++i)
        if (pcl::isFinite((*cloud)[i])) {
            finite->push_back((*cloud)[i]);
            position.push_back(static_cast<int>(i));
        }
    if (finite->empty())
        return all;
    pcl::search::KdTree<pcl::PointXYZRGB> tree(false);
    tree.setInputCloud(finite);
    pcl::Indices found;
    std::vector<float> distances;
    for (std::size_t i = 0; i < cloud->size(); ++i) {
        if (!pcl::isFinite((*cloud)[i]))
            continue;
        if (k > 0)
            tree.nearestKSearch((*cloud)[i], k, found, distances);
        else
            tree.radiusSearch((*cloud)[i], radius, found, distances);
        for (auto j : found)
            all[i].push_back(position[j]);
    }
    return all;
}

// The reference for radii (k = 0) or the k nearest.
inline std::vector<Values> compute(const Cloud::ConstPtr& cloud, int k, double normalRadius,
                                   double curvatureRadius)
{
    const auto forNormals = neighbourhoods(cloud, k, normalRadius);
    const auto forCurvatures =
        k > 0 || curvatureRadius == normalRadius ? forNormals
                                                 : neighbourhoods(cloud, k, curvatureRadius);
    std::vector<Values> out(cloud->size());
    std::vector<Eigen::Vector3d> normals(cloud->size(), Eigen::Vector3d::Constant(kNaN));
    const Eigen::Vector3d origin = cloud->sensor_origin_.head<3>().cast<double>();
    for (std::size_t i = 0; i < cloud->size(); ++i) {
        const auto& near = forNormals[i];
        if (near.size() < 3)
            continue;
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (int j : near)
            mean += (*cloud)[j].getVector3fMap().cast<double>();
        mean /= static_cast<double>(near.size());
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
        for (int j : near) {
            const Eigen::Vector3d d = (*cloud)[j].getVector3fMap().cast<double>() - mean;
            covariance += d * d.transpose();
        }
        covariance /= static_cast<double>(near.size());
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
        const Eigen::Vector3d values = solver.eigenvalues();
        const Eigen::Vector3d p = (*cloud)[i].getVector3fMap().cast<double>();
        const double step = 8.0 * kFloatStep * p.cwiseAbs().maxCoeff();
        if (!(values[1] > std::max(step * step, 1e-12 * values[2])))
            continue;
        Eigen::Vector3d normal = solver.eigenvectors().col(0);
        if ((origin - p).dot(normal) < 0.0)
            normal = -normal;
        out[i].edgeOn = (origin - p).dot(normal) <= 1e-5 * (origin - p).norm();
        normals[i] = normal;
        out[i].v[0] = normal[0];
        out[i].v[1] = normal[1];
        out[i].v[2] = normal[2];
        out[i].v[3] = values[0] / values.sum();
    }
    for (std::size_t i = 0; i < cloud->size(); ++i) {
        const auto& near = forCurvatures[i];
        if (near.empty() || std::isnan(normals[i][0]))
            continue;
        const Eigen::Matrix3d projection =
            Eigen::Matrix3d::Identity() - normals[i] * normals[i].transpose();
        std::vector<Eigen::Vector3d> projected;
        Eigen::Vector3d mean = Eigen::Vector3d::Zero();
        for (int j : near) {
            projected.push_back(projection * normals[j]);
            mean += projected.back();
            out[i].curvatureSigned = out[i].curvatureSigned || out[j].edgeOn;
        }
        if (std::isnan(mean[0]))
            continue;
        mean /= static_cast<double>(near.size());
        Eigen::Matrix3d covariance = Eigen::Matrix3d::Zero();
        for (const auto& q : projected)
            covariance += (q - mean) * (q - mean).transpose();
        covariance /= static_cast<double>(near.size());
        const Eigen::SelfAdjointEigenSolver<Eigen::Matrix3d> solver(covariance);
        for (int c = 0; c < 3; ++c)
            out[i].v[4 + c] = solver.eigenvectors()(c, 2);
        out[i].v[7] = solver.eigenvalues()[2];
        out[i].v[8] = solver.eigenvalues()[1];
    }
    return out;
}

inline Values valuesOf(const pcl::PointXYZRGBNormal& n, const pcl::PrincipalCurvatures& c)
{
    Values v;
    const float all[9] = {n.normal_x, n.normal_y, n.normal_z, n.curvature,
                          c.principal_curvature_x, c.principal_curvature_y,
                          c.principal_curvature_z, c.pc1, c.pc2};
    std::copy(all, all + 9, v.v);
    return v;
}

// The largest differences found, per kind of value, and the first faults.
struct Agreement {
    static constexpr int kKinds = 4;  // normal, surface variation, direction, pc1/pc2
    double oursVsReference[kKinds] = {0, 0, 0, 0};
    double oursVsPcl[kKinds] = {0, 0, 0, 0};
    double pclVsReference[kKinds] = {0, 0, 0, 0};
    long compared = 0;
    long directionsCompared = 0;
    long undefinedByReference = 0;
    long faultCount = 0;
    std::vector<std::string> faults;  // the first five

    void fault(std::size_t i, const char* what, double ours, double other)
    {
        char line[160];
        std::snprintf(line, sizeof line, "point %zu: %s %.9g against %.9g", i, what, ours, other);
        if (faultCount++ < 5)
            faults.push_back(line);
    }
};

inline Agreement compare(const std::vector<Values>& reference, const NormalCloud& normals,
                         const CurvatureCloud& curvatures, const NormalCloud& pclNormals,
                         const CurvatureCloud& pclCurvatures)
{
    Agreement a;
    static const char* const names[9] = {"normal_x", "normal_y", "normal_z", "curvature",
                                         "pcx",      "pcy",      "pcz",      "pc1",
                                         "pc2"};
    for (std::size_t i = 0; i < reference.size(); ++i) {
        const Values& ref = reference[i];
        const Values ours = valuesOf(normals[i], curvatures[i]);
        const Values pcl = valuesOf(pclNormals[i], pclCurvatures[i]);
        const double pc1 = ref.v[7], pc2 = ref.v[8];
        // How far the normals' rounding to floats may turn the direction.
        const double turn = 2.0 * kFloatStep * std::sqrt(pc1) / (pc1 - pc2);
        const bool directionFixed = pc1 > 0.0 && turn <= 1e-5;
        // The direction's sign is arbitrary, and so is the normal's seen
        // edge-on: ours and PCL's taken to the reference's side.
        double sign[2][2] = {{1.0, 1.0}, {1.0, 1.0}};  // [normal, direction][ours, PCL's]
        for (int which = 0; which < 2; ++which) {
            const Values& v = which == 0 ? ours : pcl;
            for (int first : {0, 4})
                if ((first == 4 || ref.edgeOn) &&
                    v.v[first] * ref.v[first] + v.v[first + 1] * ref.v[first + 1] +
                            v.v[first + 2] * ref.v[first + 2] <
                        0.0)
                    sign[first / 4][which] = -1.0;
        }
        for (int f = 0; f < 9; ++f) {
            if (std::isnan(ref.v[f])) {
                ++a.undefinedByReference;
                if (!std::isnan(ours.v[f]))
                    a.fault(i, names[f], ours.v[f], ref.v[f]);
                continue;
            }
            const bool direction = f >= 4 && f <= 6;
            if ((direction && !directionFixed) || (f >= 4 && ref.curvatureSigned))
                continue;
            const int kind = f < 3 ? 0 : f == 3 ? 1 : direction ? 2 : 3;
            const int vector = f < 3 ? 0 : 1;
            const double o = f != 3 && f < 7 ? sign[vector][0] * ours.v[f] : ours.v[f];
            const double p = f != 3 && f < 7 ? sign[vector][1] * pcl.v[f] : pcl.v[f];
            const double tolerance = kind == 3   ? kFloatStep * (8.0 * std::sqrt(pc1) + 4.0 * pc1 + 4.0 * kFloatStep)
                                     : kind == 2 ? 4.0 * kFloatStep + turn
                                                 : 4.0 * kFloatStep;
            ++(direction ? a.directionsCompared : a.compared);
            const double vsRef = std::fabs(o - ref.v[f]);
            if (!(vsRef <= 1e-5))
                a.fault(i, names[f], o, ref.v[f]);
            a.oursVsReference[kind] = std::max(a.oursVsReference[kind], vsRef);
            if (std::isnan(p))
                continue;  // PCL's own fault: a plane it could have found
            const double pclVsRef = std::fabs(p - ref.v[f]);
            const double vsPcl = std::fabs(o - p);
            if (!(vsPcl <= pclVsRef + tolerance))
                a.fault(i, (std::string(names[f]) + " (against PCL's)").c_str(), o, p);
            a.oursVsPcl[kind] = std::max(a.oursVsPcl[kind], vsPcl);
            a.pclVsReference[kind] = std::max(a.pclVsReference[kind], pclVsRef);
        }
    }
    return a;
}

}  // namespace curvature_reference

#endif  // SORVEL_TESTS_CURVATURE_REFERENCE_H
