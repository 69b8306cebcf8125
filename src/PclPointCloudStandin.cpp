// Stand-in for the file-writing curvature run until the real one lands.
#include "PclPointCloud.h"

#include <cmath>
#include <cstdio>
#include <ctime>

#include <pcl/features/normal_3d.h>
#include <pcl/features/principal_curvatures.h>
#include <pcl/io/pcd_io.h>
#include <pcl/search/kdtree.h>

// Fits normals to the slot's cloud within radNormal, derives curvatures from those normals within
// radius, and writes both as binary PCD files. The points come from slot inPcdId; inPcdFile only
// names the outputs and the log entry.
int PclPointCloud::principalCurvatures(int inPcdId, std::string inPcdFile, std::string /*outTxtFile*/,
                                       std::string logFile, double radius, double radNormal)
{
    auto input = m_cloud.at(inPcdId);
    const std::time_t start = std::time(nullptr);
    pcl::PointCloud<pcl::PointXYZRGBNormal>::Ptr normals(new pcl::PointCloud<pcl::PointXYZRGBNormal>);
    // Carries coordinates and colours over first, because the normal estimation fills in only the
    // normal and curvature fields.
    pcl::copyPointCloud(*input, *normals);
    pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr curv(new pcl::PointCloud<pcl::PrincipalCurvatures>);
    pcl::search::KdTree<pcl::PointXYZRGB>::Ptr tree(new pcl::search::KdTree<pcl::PointXYZRGB>(true));
    pcl::NormalEstimation<pcl::PointXYZRGB, pcl::PointXYZRGBNormal> ne;
    ne.setInputCloud(input);
    ne.setSearchMethod(tree);
    ne.setRadiusSearch(radNormal);
    ne.compute(*normals);
    pcl::PrincipalCurvaturesEstimation<pcl::PointXYZRGB, pcl::PointXYZRGBNormal, pcl::PrincipalCurvatures> pc;
    pc.setInputCloud(input);
    pc.setInputNormals(normals);
    pc.setRadiusSearch(radius);
    pc.compute(*curv);
    const std::time_t end = std::time(nullptr);
    // A log that cannot be opened is skipped and the run goes on.
    if (FILE* log = std::fopen(logFile.c_str(), "a")) {
        std::fprintf(log, "%s %d %f %f %d %d\n", inPcdFile.c_str(), static_cast<int>(input->size()), radNormal,
                     radius, static_cast<int>(end - start), static_cast<int>(curv->size()));
        std::fclose(log);
    }
    std::printf("Curvatures:ptsIn = %d\nptsOut = %d\n", static_cast<int>(input->size()),
                static_cast<int>(curv->size()));
    const std::string base = inPcdFile.substr(0, inPcdFile.size() - 4);
    char suffix[64];
    // The radius enters the name in rounded hundredths: 0.29 * 100 falls just below 29, so a plain
    // cast would give 28. Radii 0.05 and 0.051 both give "_r05.pcd" and so share their files.
    std::snprintf(suffix, sizeof suffix, "_r%02d.pcd", static_cast<int>(std::lround(radius * 100)));
    pcl::io::savePCDFileBinary(base + "_normals" + suffix, *normals);
    std::printf("saved: %s\n", (base + "_normals" + suffix).c_str());
    pcl::io::savePCDFileBinary(base + "_curvatures" + suffix, *curv);
    std::printf("saved: %s\n", (base + "_curvatures" + suffix).c_str());
    std::fflush(stdout);
    return 0;
}
