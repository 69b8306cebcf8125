// The elevation map over an image cell grid: the three map builders, the
// nearest-centre searches and the fixed-bin histogram of plane distances.
#include "stereo/Stereo.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "util/CpuTime.h"
#include "util/Say.h"

namespace {

// Image row where the grid starts; rows above it are never covered.
constexpr int kRowInitial = 225;
// Half height of the ground band around the levelled ground, metres.
constexpr double kBandHalfHeight = 0.5;
// The map builders' own copy of the cloud they are given: slot 0 holds the
// frame's reprojected cloud, which a map must leave as it is.
constexpr int kDemInputSlot = 2;
constexpr double kPlaneDistance = 0.03;
// The road is sought as the plane about this far below a point this high
// above the levelled ground under the camera: a plane through the ground
// there, within the road finder's tolerance.
constexpr float kRoadViewpointM = 1.0f;
// Most bins calcHistMaxValue builds; more means a wrong bin width or start.
constexpr double kMaxFixedBins = 1e6;

void stageLine(const char* format, CpuTime* stage)
{
    stage->stop();
    chatter(format, stage->getText().c_str());
    stage->start();
}

void setElement(cv::Mat* dem, int r, int c, int u, int v, float x, float y, float z, int pointCount)
{
    cv::Vec6f& e = dem->at<cv::Vec6f>(r, c);
    e[0] = static_cast<float>(u);
    e[1] = static_cast<float>(v);
    e[2] = x;
    e[3] = y;
    e[4] = z;
    e[Stereo::DEM_COUNT_CHANNEL] = static_cast<float>(pointCount);
}

pcl::PointXYZRGB colouredPoint(float x, float y, float z, std::uint8_t r, std::uint8_t g,
                               std::uint8_t b)
{
    pcl::PointXYZRGB p;
    p.x = x;
    p.y = y;
    p.z = z;
    p.r = r;
    p.g = g;
    p.b = b;
    return p;
}

// The cell along one direction of the grid that holds the pixel nearest to
// `pixel` (measured from the grid's first pixel); a position before the grid,
// or not a number, takes the first cell, one past it the last.
int cellAlong(double pixel, int cellSize, int count)
{
    const double cell = std::floor((pixel + 0.5) / cellSize);
    if (!(cell > 0.0)) return 0;
    return cell < count - 1 ? static_cast<int>(cell) : count - 1;
}

}  // namespace

int binarySearch(cv::Mat elements, float elem, int r, int c)
{
    // The line as a first element and a stride, read without per-element checks.
    const bool down = r == -1;
    const int length = down ? elements.rows : elements.cols;
    const float* first = down ? &elements.at<float>(0, c) : &elements.at<float>(r, 0);
    const std::size_t stride = down ? elements.step1() : 1;
    auto at = [first, stride](int i) { return first[static_cast<std::size_t>(i) * stride]; };
    int inf = 0, sup = length - 1;
    while (sup - inf > 1) {
        const int middle = (inf + sup) / 2;
        const float value = at(middle);
        if (value == elem) return middle;
        if (elem > value)
            sup = middle;
        else
            inf = middle;
    }
    const float d1 = std::fabs(elem - at(inf));
    const float d2 = std::fabs(elem - at(sup));
    return d2 < d1 ? sup : inf;
}

int getBeanIndex(double* beans, int count, double data, double range)
{
    for (int i = 0; i < count; ++i)
        if (beans[i] - range <= data && data <= beans[i] + range) return i;
    return -1;
}

// Cells per row and rows of cells of the grid over an image of `size`
// below row kRowInitial; false when there is no such grid.
static bool demCellCounts(cv::Size size, int cellWidth, int cellHeight, int* hCellCnt, int* vCellCnt)
{
    if (size.height <= kRowInitial || size.width < 1 || cellWidth < 1 || cellHeight < 1) return false;
    *hCellCnt = size.width / cellWidth + 1;
    *vCellCnt = (size.height - kRowInitial) / cellHeight + 1;
    return true;
}

std::vector<cv::Vec4i> Stereo::demGridLines(cv::Size imageSize, int cellWidth, int cellHeight)
{
    std::vector<cv::Vec4i> lines;
    int hCellCnt = 0, vCellCnt = 0;
    if (!demCellCounts(imageSize, cellWidth, cellHeight, &hCellCnt, &vCellCnt)) return lines;
    const int right = hCellCnt * cellWidth;
    const int bottom = kRowInitial + vCellCnt * cellHeight;
    for (int r = 0; r <= vCellCnt; ++r) {
        const int y = kRowInitial + r * cellHeight;
        lines.emplace_back(0, y, right, y);
    }
    for (int c = 0; c <= hCellCnt; ++c) {
        const int x = c * cellWidth;
        lines.emplace_back(x, kRowInitial, x, bottom);
    }
    return lines;
}

// The grid of cells over the image below row kRowInitial, and a zero map of
// its size in demFull; false, with a line, when there is no cloud or no grid.
bool Stereo::demGrid(const cv::Mat& imgIn, const pcl::PointCloud<pcl::PointXYZRGB>::Ptr& cloud,
                     int cellWidth, int cellHeight, int* hCellCnt, int* vCellCnt, cv::Mat* demFull)
{
    if (!cloud) {
        say("DEM: no cloud given\n");
        return false;
    }
    if (!demCellCounts(imgIn.size(), cellWidth, cellHeight, hCellCnt, vCellCnt)) {
        say("DEM: no cell grid for an image of %d x %d with cells of %d x %d pixels "
            "(the image needs more than %d rows)\n",
            imgIn.cols, imgIn.rows, cellWidth, cellHeight, kRowInitial);
        if (demFull) *demFull = cv::Mat();
        return false;
    }
    *demFull = cv::Mat::zeros(*vCellCnt, *hCellCnt, CV_32FC(6));
    return true;
}

// Visits the centre of every cell, row by row, then keeps in slot 1 the band
// of `cloud` around the ground that the centres span.
void Stereo::demCentresAndBand(int hCellCnt, int vCellCnt, int cellWidth, int cellHeight,
                               pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud, CpuTime* stage,
                               const std::function<void(int, int, float, float)>& visit)
{
    float xmax = -9999.0f, ymin = 9999.0f, ymax = -9999.0f;
    for (int r = 0; r < vCellCnt; ++r) {
        for (int c = 0; c < hCellCnt; ++c) {
            float x, y;
            demCentre(c * cellWidth + cellWidth / 2, r * cellHeight + kRowInitial + cellHeight / 2,
                      &x, &y);
            visit(r, c, x, y);
            if (x > xmax) xmax = x;
            if (y < ymin) ymin = y;
            if (y > ymax) ymax = y;
        }
    }
    stageLine("Calculate all centers = %s\n", stage);

    demGroundBand(cloud, xmax, ymin, ymax);
    stageLine("Cond removal = %s\n", stage);
}

void Stereo::demCentre(int u, int v, float* x, float* y)
{
    double xw = 0.0, zw = 0.0;
    Img2WorldY(&m_camOstrel, u, v, 0.0, &xw, &zw);
    float z = 0.0f;
    fromCam3D_to_cloud(static_cast<float>(xw), 0.0f, static_cast<float>(zw), x, y, &z);
}

void Stereo::demPixel(float x, float y, float z, int* u, int* v)
{
    float xc, yc, zc;
    fromCloud_to_cam3D(x, y, z, &xc, &yc, &zc);
    World2Img(&m_camOstrel, xc, yc, zc, u, v);
}

int Stereo::demCellOf(float x, float y, int cellWidth, int cellHeight, int hCellCnt, int vCellCnt)
{
    float xCam, yCam, zCam;
    fromCloud_to_cam3D(x, y, 0.0f, &xCam, &yCam, &zCam);
    double xc, yc, zc;
    World2Cam(&m_camOstrel, xCam, yCam, zCam, &xc, &yc, &zc);
    if (!(zc > 0.0)) return (vCellCnt - 1) * hCellCnt + (xc < 0.0 ? 0 : hCellCnt - 1);
    const double u = m_camOstrel.fx * xc / zc + m_camOstrel.cx;
    const double v = m_camOstrel.fy * yc / zc + m_camOstrel.cy;
    return cellAlong(v - kRowInitial, cellHeight, vCellCnt) * hCellCnt +
           cellAlong(u, cellWidth, hCellCnt);
}

void Stereo::demGroundBand(pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud, float xmax, float ymin,
                           float ymax)
{
    m_cloud.setCloud(cloud, kDemInputSlot);
    m_cloud.conditionalRemoval(0.0, xmax, ymin, ymax, -kBandHalfHeight, kBandHalfHeight, kDemInputSlot,
                               pcl::PointIndices(), 1);
    m_cloud.getCloud(cloud, 1);
}

// The plane is turned to point up, so that heights above the ground come out
// positive whichever sign the detection gave its normal.
bool Stereo::demGroundPlane(pcl::ModelCoefficients* plane)
{
    pcl::PointIndices inliers;
    // The road under the vehicle, at about the levelled ground's height: the
    // widest plane of the band may be a pavement or tilted by one.
    m_cloud.detectRoadPlane(1, Eigen::Vector3f(0.0f, 0.0f, kRoadViewpointM), kRoadViewpointM, kMaxGroundTiltDeg,
                            &inliers, plane);
    if (plane->values.size() < 4)
        m_cloud.detectOnePlane(1, pcl::PointIndices(), &inliers, kPlaneDistance, plane);
    if (plane->values.size() < 4) {
        say("No ground plane found among the %d points of the band: every cell height is 0, "
            "none is measured\n",
            m_cloud.getPointCount(1));
        plane->values.clear();
        return false;
    }
    orientPlaneUp(plane);
    return true;
}

int Stereo::computeDEM_maxHistEfficientBinary(cv::Mat imgIn, cv::Mat img3d,
                                              pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud,
                                              int cellWidth, int cellHeight, double beansSize,
                                              double beanStart, cv::Mat* imgOut, cv::Mat* demFull)
{
    (void)img3d;
    (void)beanStart;
    (void)imgOut;
    CpuTime total, stage;
    total.start();
    stage.start();
    int hCellCnt = 0, vCellCnt = 0;
    if (!demGrid(imgIn, cloud, cellWidth, cellHeight, &hCellCnt, &vCellCnt, demFull)) return -1;
    chatter("dem(R%d C%d)\n", vCellCnt, hCellCnt);
    cv::Mat centersX = cv::Mat::zeros(vCellCnt, hCellCnt, CV_32F);
    cv::Mat centersY = cv::Mat::zeros(vCellCnt, hCellCnt, CV_32F);
    std::vector<t_VecInt> ptsIndex(static_cast<std::size_t>(vCellCnt) * hCellCnt);
    demCentresAndBand(hCellCnt, vCellCnt, cellWidth, cellHeight, cloud, &stage,
                      [&](int r, int c, float x, float y) {
                          centersX.at<float>(r, c) = x;
                          centersY.at<float>(r, c) = y;
                      });

    pcl::ModelCoefficients coeffPlane;
    demGroundPlane(&coeffPlane);
    stageLine("plane = %s\n", &stage);

    const int cnt = static_cast<int>(cloud->size());
    chatter("PointCount = %d\n", cnt);
    // Under any roll a grid row does not lie at one distance ahead: each point
    // goes to the cell whose pixels it is seen in.
    for (int p = 0; p < cnt; ++p) {
        const pcl::PointXYZRGB& point = (*cloud)[p];
        ptsIndex[demCellOf(point.x, point.y, cellWidth, cellHeight, hCellCnt, vCellCnt)].vect.push_back(p);
    }
    stageLine("associate each point to a cell = %s\n", &stage);

    for (int r = 0; r < vCellCnt; ++r) {
        for (int c = 0; c < hCellCnt; ++c) {
            float height = 0.0f;
            int n = 0, count = 0;
            m_cloud.modePolygonAreaEfficient(1, ptsIndex[static_cast<std::size_t>(r) * hCellCnt + c].vect,
                                             coeffPlane, static_cast<float>(beansSize), &height, &n, &count);
            const float x = centersX.at<float>(r, c), y = centersY.at<float>(r, c);
            int uh = 0, vh = 0;
            demPixel(x, y, height, &uh, &vh);
            setElement(demFull, r, c, uh, vh, x, y, height, count);
        }
    }
    stageLine("\tHistogram and Mode = %s\n", &stage);
    total.stop();
    chatter("\tTOTAL = %s\n", total.getText().c_str());
    return 0;
}

int Stereo::computeDEM_maxHistEfficient(cv::Mat imgIn, cv::Mat img3d,
                                        pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud, int cellWidth,
                                        int cellHeight, double beansSize, double beanStart,
                                        cv::Mat* imgOut, cv::Mat* demFull)
{
    (void)img3d;
    (void)beanStart;
    (void)imgOut;
    CpuTime total, stage;
    total.start();
    stage.start();
    int hCellCnt = 0, vCellCnt = 0;
    if (!demGrid(imgIn, cloud, cellWidth, cellHeight, &hCellCnt, &vCellCnt, demFull)) return -1;
    std::vector<t_Cell> cells(static_cast<std::size_t>(vCellCnt) * hCellCnt);
    demCentresAndBand(hCellCnt, vCellCnt, cellWidth, cellHeight, cloud, &stage,
                      [&](int r, int c, float x, float y) {
                          t_Point& centre = cells[static_cast<std::size_t>(r) * hCellCnt + c].center;
                          centre = t_Point();
                          centre.x = x;
                          centre.y = y;
                      });

    // Every point of the band goes to its nearest centre, however far.
    std::vector<t_VecInt> ptsIndex(cells.size());
    const int cnt = static_cast<int>(cloud->size());
    for (int p = 0; p < cnt; ++p) {
        const pcl::PointXYZRGB& point = (*cloud)[p];
        const int found = nearestCentre(cells, point.x, point.y, point.z);
        if (found >= 0) ptsIndex[found].vect.push_back(p);
    }
    stageLine("associate each point to a cell = %s\n", &stage);

    pcl::ModelCoefficients coeffPlane;
    demGroundPlane(&coeffPlane);
    stageLine("plane = %s\n", &stage);

    for (int r = 0; r < vCellCnt; ++r) {
        for (int c = 0; c < hCellCnt; ++c) {
            const std::size_t i = static_cast<std::size_t>(r) * hCellCnt + c;
            float height = 0.0f;
            int n = 0, count = 0;
            m_cloud.modePolygonAreaEfficient(1, ptsIndex[i].vect, coeffPlane,
                                             static_cast<float>(beansSize), &height, &n, &count);
            const float x = static_cast<float>(cells[i].center.x);
            const float y = static_cast<float>(cells[i].center.y);
            int uh = 0, vh = 0;
            demPixel(x, y, height, &uh, &vh);
            setElement(demFull, r, c, uh, vh, x, y, height, count);
            cloud->push_back(
                colouredPoint(x, y, static_cast<float>(cells[i].center.z) + height, 255, 0, 0));
        }
    }
    stageLine("\thistogram and mode = %s\n", &stage);
    total.stop();
    chatter("\tTOTAL = %s\n", total.getText().c_str());
    return 0;
}

int Stereo::computeDEM_maxHist(cv::Mat imgIn, cv::Mat img3d,
                               pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud, int cellWidth,
                               int cellHeight, double beansSize, double beanStart, cv::Mat* imgOut,
                               cv::Mat* demFull)
{
    (void)img3d;
    (void)beanStart;
    (void)imgOut;
    CpuTime total, stage;
    total.start();
    stage.start();
    int hCellCnt = 0, vCellCnt = 0;
    if (!demGrid(imgIn, cloud, cellWidth, cellHeight, &hCellCnt, &vCellCnt, demFull)) return -1;
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr input(new pcl::PointCloud<pcl::PointXYZRGB>(*cloud));
    stageLine("copycloud = %s\n", &stage);

    m_cloud.setCloud(input, kDemInputSlot);
    m_cloud.conditionalRemoval(0, 10, -4, 4, -5, 5, kDemInputSlot, pcl::PointIndices(), 1);
    stageLine("Cond removal gral = %s\n", &stage);
    pcl::ModelCoefficients coeffPlane;
    demGroundPlane(&coeffPlane);
    stageLine("plano = %s\n", &stage);
    m_cloud.conditionalRemoval(0, 20, -10, 10, -kBandHalfHeight, kBandHalfHeight, kDemInputSlot,
                               pcl::PointIndices(), 1);
    stageLine("Cond removal +-0.5metros = %s\n", &stage);

    const int cellCount = hCellCnt * vCellCnt;
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr polygon(new pcl::PointCloud<pcl::PointXYZRGB>);
    for (int r = 0; r < vCellCnt; ++r) {
        for (int c = 0; c < hCellCnt; ++c) {
            chatter("Computing Cell %d / %d\n", r * hCellCnt + c, cellCount);
            const int u0 = c * cellWidth, v0 = kRowInitial + r * cellHeight;
            float x, y;
            demCentre(u0 + cellWidth / 2, v0 + cellHeight / 2, &x, &y);
            cloud->push_back(colouredPoint(x, y, 0.0f, 0, 255, 0));

            const int du[4] = {0, cellWidth, cellWidth, 0};
            const int dv[4] = {0, 0, cellHeight, cellHeight};
            polygon->clear();
            for (int k = 0; k < 4; ++k) {
                float cornerX, cornerY;
                demCentre(u0 + du[k], v0 + dv[k], &cornerX, &cornerY);
                polygon->push_back(colouredPoint(cornerX, cornerY, 0.0f, 0, 0, 255));
            }
            m_cloud.setCloud(polygon, 10);

            float height = 0.0f;
            int n = 0, count = 0;
            m_cloud.modePolygonArea(1, 10, coeffPlane, static_cast<float>(beansSize), &height, &n, &count);
            stageLine("\tHistograma y Moda.DEM = %s\n", &stage);

            cloud->push_back(colouredPoint(x, y, height, 255, 0, 0));
            int uh = 0, vh = 0;
            demPixel(x, y, height, &uh, &vh);
            setElement(demFull, r, c, uh, vh, x, y, height, count);
        }
    }
    total.stop();
    chatter("\tTOTAL = %s\n", total.getText().c_str());
    return 0;
}

int Stereo::nearestCentre(const std::vector<t_Cell>& cells, float x, float y, float z)
{
    int best = -1;
    float bestDistance = std::numeric_limits<float>::max();
    for (std::size_t i = 0; i < cells.size(); ++i) {
        const float dx = x - static_cast<float>(cells[i].center.x);
        const float dy = y - static_cast<float>(cells[i].center.y);
        const float dz = z - static_cast<float>(cells[i].center.z);
        const float d = dx * dx + dy * dy + dz * dz;
        if (d < bestDistance) {
            bestDistance = d;
            best = static_cast<int>(i);
        }
    }
    return best;
}

int Stereo::getNearestCell(std::vector<t_Cell> cells, float x, float y, float z)
{
    return nearestCentre(cells, x, y, z);
}

int Stereo::calcHistMaxValue(std::vector<t_Point> pts, pcl::ModelCoefficients coeff,
                             double* beanMin, double* beanMax, int* beanCnt, const double beanSize,
                             const double beanStart)
{
    *beanMin = 0.0;
    *beanMax = 0.0;
    *beanCnt = 0;
    const double bins = std::fabs(2.0 * beanStart) / beanSize;
    if (!(beanSize > 0.0) || !(bins < kMaxFixedBins)) {
        say("calcHistMaxValue: no bins of width %g from %g\n", beanSize, beanStart);
        return -1;
    }
    if (coeff.values.size() < 4) {
        say("calcHistMaxValue: no plane to measure from\n");
        return -1;
    }
    const int totalBeans = static_cast<int>(bins);
    std::vector<double> beans(static_cast<std::size_t>(totalBeans));
    std::vector<int> counts(beans.size(), 0);
    for (int i = 0; i < totalBeans; ++i) beans[i] = i * beanSize + beanStart;
    const double range = beanSize / 2.0;

    for (const t_Point& pt : pts) {
        pcl::PointXYZRGB p;
        p.x = static_cast<float>(pt.x);
        p.y = static_cast<float>(pt.y);
        p.z = static_cast<float>(pt.z);
        const int idx = getBeanIndex(beans.data(), totalBeans, distPtPlaneSigned(p, coeff), range);
        if (idx == -1) continue;
        if (++counts[idx] > *beanCnt) {
            *beanCnt = counts[idx];
            *beanMin = beans[idx] - range;
            *beanMax = beans[idx] + range;
        }
    }
    return 0;
}
