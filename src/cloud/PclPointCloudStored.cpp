// The cloud store and stored results: curvature runs read back from their
// files, normals drawn in the viewer, the colour scale handed out.
#include "cloud/PclPointCloud.h"
#include "io/PclPointCloudFiles.h"
#include "util/Say.h"

#include <algorithm>

// Both files are read into fresh clouds and the members are switched only at the end, so any
// failure returns -1 and leaves the earlier results in place.
int PclPointCloud::readCurvatureResult(const std::string& normalsFile, const std::string& curvaturesFile)
{
    pcl::PointCloud<pcl::PointXYZRGBNormal>::Ptr normals(new pcl::PointCloud<pcl::PointXYZRGBNormal>);
    pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr curvatures(new pcl::PointCloud<pcl::PrincipalCurvatures>);
    if (pcd_files::readPcdInto(normalsFile, {"normal_x", "normal_y", "normal_z"}, *normals) != 0) return -1;
    if (pcd_files::readPcdInto(curvaturesFile, {"principal_curvature_x", "principal_curvature_y",
                                                "principal_curvature_z", "pc1", "pc2"},
                               *curvatures) != 0)
        return -1;
    // Normal i and curvature i are taken to describe the same point, so unequal counts can't be
    // paired.
    if (normals->size() != curvatures->size()) {
        say("%s holds %d normals for %d curvatures in %s; they are not read\n", normalsFile.c_str(),
            static_cast<int>(normals->size()), static_cast<int>(curvatures->size()), curvaturesFile.c_str());
        return -1;
    }
    m_xyzrgbnormalCloud = normals;
    m_curvaturesCloud = curvatures;
    return 0;
}

int PclPointCloud::showNormals(int idCloud, int every)
{
    // Full copies, so the overlay doesn't depend on later changes to the slots.
    const CloudPtr points(new pcl::PointCloud<pcl::PointXYZRGB>(slot(idCloud)));
    const pcl::PointCloud<pcl::Normal>::Ptr normals(new pcl::PointCloud<pcl::Normal>(normalSlot(idCloud)));
    // Having nothing to draw, or normals that don't match the points, is not treated as an error:
    // nothing is sent to the viewer.
    if (normals->size() != points->size() || points->empty()) return 0;
    NormalsOverlay overlay;
    overlay.points = points;
    overlay.normals = normals;
    // Zero and negative steps are raised to 1.
    overlay.every = std::max(every, 1);
    return runOnViewer(std::move(overlay), 0);
}

// Overwrites whatever the three vectors held; none of the pointers may be null.
void PclPointCloud::getColorScale(std::vector<int>* r, std::vector<int>* g, std::vector<int>* b) const
{
    *r = m_red;
    *g = m_green;
    *b = m_blue;
}
