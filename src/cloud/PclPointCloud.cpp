/*
 * Keeps point clouds and their normals in numbered slots and runs plane fits, transforms, crops
 * and file transfers on them. Operations reach a slot through slot() or normalSlot(), which throw
 * on a bad number. A viewer runs on its own thread: callers leave clouds, planes and tasks under
 * m_mutexVisualizer and wake it, and takeSceneUpdate collects them in one go. That mutex guards
 * the handover, not the slots. setViewerLoop has to come before startPclVisualizerThread, and work
 * is accepted only between viewerBuilt and the stop.
 */
#include "cloud/PclPointCloud.h"

#include "io/AtomicFile.h"
#include "io/PcdFile.h"
#include "util/Say.h"
#include "io/PclPointCloudFiles.h"

#include "util/BackgroundWriter.h"
#include "cloud/PlaneFit.h"
#include "cloud/RoadPlane.h"
#include "util/TwoHalves.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

#include <pcl/common/angles.h>
#include <pcl/common/centroid.h>
#include <pcl/common/io.h>
#include <pcl/common/transforms.h>
#include <pcl/exceptions.h>

namespace {

using pcd_files::copyInto;
using pcd_files::readPcdInto;
using pcd_files::writePcdReporting;
using pcd_files::kMaxPcdFileBytes;

const int kShapeContextBins = 1980;
const int kShapeContextFrame = 9;
// A record is the descriptor followed by the rf values, 1989 floats, or 7956 bytes with 4-byte
// floats. The reader and both writers keep this order, so changing either count changes the file
// format.
const int kShapeContextRecord = kShapeContextBins + kShapeContextFrame;

// Throws std::out_of_range unless every listed position exists in a cloud of
// `size` points.
void checkIndices(const std::vector<int>& indices, std::size_t size, const char* what)
{
    // An empty list passes; the callers take it to mean the whole cloud.
    for (int idx : indices) {
        if (idx < 0 || static_cast<std::size_t>(idx) >= size)
            throw std::out_of_range(std::string(what) + ": point index " + std::to_string(idx) +
                                    " outside a cloud of " + std::to_string(size) + " points");
    }
}

// Writes one record per point with writePoint into a file that replaces
// fileName only when every record was written: 0, or -1 with the error line.
int writeShapeContexts(const std::string& fileName,
                       const pcl::PointCloud<pcl::ShapeContext1980>::Ptr& cloud,
                       const std::function<bool(FILE*, const pcl::ShapeContext1980&)>& writePoint)
{
    std::string why;
    // A null cloud ends the expression before any file is touched; the failure is then reported
    // with an empty reason.
    const bool written = cloud && writeFileAtomically(
        fileName,
        [&](const std::string& path) {
            FILE* file = std::fopen(path.c_str(), "wb");
            if (file == nullptr) return false;
            bool ok = true;
            // After the first failed record the && keeps writePoint from being called again.
            for (const auto& point : cloud->points)
                ok = ok && writePoint(file, point);
            // fclose stands first so that the file is closed even after a failed record. Its own
            // result counts too, since buffered data may fail to reach the disk only at this
            // point.
            return (std::fclose(file) == 0) && ok;
        },
        &why);
    if (!written) {
        reportWriteFailure(fileName, why);
        return -1;
    }
    return 0;
}

// How long the idle viewer waits for work before it looks at the window's
// own events (mouse, keys, exposure) again.
constexpr std::chrono::milliseconds kViewerEventInterval(30);

// The viewer thread's body, once the display library has given it.
std::atomic<PclPointCloud::ViewerLoop>& viewerLoop()
{
    // A function-local static is built on first use, so setViewerLoop works even when called
    // during the start-up of another source file.
    static std::atomic<PclPointCloud::ViewerLoop> loop{nullptr};
    return loop;
}

}  // namespace

// ---------------------------------------------------------------------------
// Construction, destruction, slots

PclPointCloud::PclPointCloud() : m_stopVisualizer(false)
{
    // Each slot gets an empty cloud at once, which lets slot() and normalSlot() dereference the
    // pointers without a null test.
    for (int i = 0; i < NUM_CLOUDS; ++i) {
        m_cloud[i].reset(new pcl::PointCloud<pcl::PointXYZRGB>);
        m_cloudNormal[i].reset(new pcl::PointCloud<pcl::Normal>);
    }
}

PclPointCloud::~PclPointCloud()
{
    // Destroying a std::thread that is still joinable terminates the program, so the viewer is
    // joined before the members go.
    stopPclVisualizerThread(std::string());
}

pcl::PointCloud<pcl::PointXYZRGB>& PclPointCloud::slot(int cloudId)
{
    if (cloudId < 0 || cloudId >= NUM_CLOUDS)
        throw std::out_of_range("cloud slot " + std::to_string(cloudId) + " does not exist");
    return *m_cloud[cloudId];
}

pcl::PointCloud<pcl::Normal>& PclPointCloud::normalSlot(int cloudId)
{
    if (cloudId < 0 || cloudId >= NUM_CLOUDS)
        throw std::out_of_range("cloud slot " + std::to_string(cloudId) + " does not exist");
    return *m_cloudNormal[cloudId];
}

int PclPointCloud::setCloud(pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud, int cloudId)
{
    if (!cloud) {
        say("setCloud: no cloud given\n");
        return -1;
    }
    copyInto(*cloud, slot(cloudId));
    return 0;
}

int PclPointCloud::getCloud(pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud, int cloudId)
{
    if (!cloud) {
        say("getCloud: no cloud given\n");
        return -1;
    }
    copyInto(slot(cloudId), *cloud);
    return 0;
}

int PclPointCloud::getPointCount(int idCloud)
{
    return static_cast<int>(slot(idCloud).size());
}

pcl::PointXYZRGB PclPointCloud::getPoint(int idCloud, int idxPoint)
{
    const auto& cloud = slot(idCloud);
    // Tested before the cast, which would turn -1 into a huge index and make the error misleading.
    // The upper end is left to at().
    if (idxPoint < 0)
        throw std::out_of_range("getPoint: negative point index");
    return cloud.points.at(static_cast<std::size_t>(idxPoint));
}

void PclPointCloud::setPointColor(int idCloud, int idxPoint, int r, int g, int b)
{
    auto& cloud = slot(idCloud);
    if (idxPoint < 0)
        throw std::out_of_range("setPointColor: negative point index");
    pcl::PointXYZRGB& pt = cloud.points.at(static_cast<std::size_t>(idxPoint));
    // Only the low eight bits count, so values wrap and are not clamped: 300 becomes 44 and -1
    // becomes 255.
    pt.r = static_cast<std::uint8_t>(r & 0xFF);
    pt.g = static_cast<std::uint8_t>(g & 0xFF);
    pt.b = static_cast<std::uint8_t>(b & 0xFF);
}

int PclPointCloud::getCurvaturesCloud(pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr cloud)
{
    if (!cloud)
        return -1;
    if (!m_curvaturesCloud) {
        // No curvature run yet: hand back an empty cloud.
        cloud->clear();
        return -1;
    }
    copyInto(*m_curvaturesCloud, *cloud);
    return 0;
}

void PclPointCloud::setInputDir(std::string dir)
{
    m_inputDir = std::move(dir);
}

std::string PclPointCloud::getInputDir()
{
    return m_inputDir;
}

// ---------------------------------------------------------------------------
// Viewer

int PclPointCloud::startPclVisualizerThread(std::string windowName)
{
    // One viewer per store, started once: neither a running viewer nor one
    // that has been stopped is started again; a running one whose window the
    // user closed opens a new window.
    if (m_stopVisualizer)
        return 0;
    // A started thread stays joinable until it is joined, so a repeated start lands here and only
    // asks for the window again. The flag is set under the lock because takeSceneUpdate reads and
    // clears it there.
    if (m_visualizerTh.joinable()) {
        {
            std::lock_guard<std::mutex> lock(m_mutexVisualizer);
            m_reopenViewer = true;
        }
        m_viewerWake.notify_one();
        return 0;
    }
    const char* display = std::getenv("DISPLAY");
    if (display == nullptr || *display == '\0') {
        // The message appears on the first failed attempt only; later calls still return -1. A
        // DISPLAY that is set but empty counts as no display.
        if (!m_displayMissing) {
            say("3D viewer not started: no display\n");
        }
        m_displayMissing = true;
        return -1;
    }
    const ViewerLoop loop = viewerLoop().load();
    if (loop == nullptr) {
        say("3D viewer not started: this program shows no windows\n");
        return -1;
    }
    // The copy is made on the calling thread, so the viewer draws its first picture from points
    // that later changes to the slot do not touch.
    CloudPtr firstCloud(new pcl::PointCloud<pcl::PointXYZRGB>(*m_cloud[original]));
    // The thread gets a reference to this object, which must therefore outlive it; the join in the
    // destructor ensures that.
    m_visualizerTh = std::thread(loop, std::ref(*this), windowName, firstCloud);
    return 0;
}

void PclPointCloud::setViewerLoop(ViewerLoop loop)
{
    viewerLoop() = loop;
}

// Ends the viewer loop and waits for the thread (and its window) to end.
// Returns 0 when a running viewer was stopped, -1 when none was running.
int PclPointCloud::stopPclVisualizerThread(std::string /*windowName*/)
{
    {
        // Set under the lock so that the change cannot fall between the viewer's test of its
        // condition and its going to sleep, where the wake-up would be lost. The flag stays set
        // even if no viewer ran, so a later start does nothing.
        std::lock_guard<std::mutex> lock(m_mutexVisualizer);
        m_stopVisualizer = true;
    }
    m_viewerWake.notify_one();
    if (!m_visualizerTh.joinable())
        return -1;
    // Joined with the lock released: the viewer takes the same mutex in takeSceneUpdate and could
    // never finish if it were held here.
    m_visualizerTh.join();
    return 0;
}

// Call it with m_mutexVisualizer held, as the callers here do. The answer is good only until the
// lock is released, after which the viewer may end.
bool PclPointCloud::viewerAcceptsWork() const
{
    return m_viewerBuilt && !m_stopVisualizer;
}

// Waits until callers hand over work (or the event interval ends) and takes it.
PclPointCloud::SceneUpdate PclPointCloud::takeSceneUpdate()
{
    SceneUpdate update;
    std::unique_lock<std::mutex> lock(m_mutexVisualizer);
    // The condition is tested before sleeping, so work left earlier is taken at once. When the
    // interval runs out with nothing waiting, the update comes back empty and the caller can turn
    // to window events.
    m_viewerWake.wait_for(lock, kViewerEventInterval, [this] {
        return m_stopVisualizer || m_sceneCloud || m_scenePlanesChanged || m_reopenViewer ||
               !m_viewerTasks.empty();
    });
    update.cloud = std::move(m_sceneCloud);
    // An empty pointer means that no cloud is waiting, both to the condition above and to
    // showPointCloud.
    m_sceneCloud.reset();
    update.planesChanged = m_scenePlanesChanged;
    // The viewer gets the complete set of planes, not the differences. It is copied, not moved,
    // because addPlaneToView and removePlaneFromView go on checking names against m_scenePlanes.
    if (m_scenePlanesChanged)
        update.planes = m_scenePlanes;
    m_scenePlanesChanged = false;
    update.reopen = m_reopenViewer;
    m_reopenViewer = false;
    // The swap takes all waiting tasks and leaves an empty queue. Whoever receives them has to
    // pass them to answerTasks, since viewerEnded reaches only tasks still in the queue and
    // runOnViewer waits without a time limit.
    update.tasks.swap(m_viewerTasks);
    return update;
}

void PclPointCloud::placeViewer(int x, int y, int width, int height)
{
    setViewerPlace(false, x, y, width, height);
}

// A place the dialog gives yields to one the user chose by moving the
// window (`kept`): the next window opens where the last one was.
void PclPointCloud::setViewerPlace(bool kept, int x, int y, int width, int height)
{
    std::lock_guard<std::mutex> lock(m_mutexVisualizer);
    // Once a kept place is stored, only another kept one replaces it. After placeViewer,
    // keepViewerPlace and placeViewer again, the values of the second call remain.
    if (m_viewerPlaceKept && !kept)
        return;
    m_viewerPlaced = true;
    m_viewerPlaceKept = m_viewerPlaceKept || kept;
    m_viewerX = x;
    m_viewerY = y;
    m_viewerWidth = width;
    m_viewerHeight = height;
}

// Hands `overlay` to the viewer thread and waits for its result: for the
// rare viewer calls whose caller needs the viewer's answer.
int PclPointCloud::runOnViewer(NormalsOverlay overlay, int resultWithoutViewer)
{
    std::unique_lock<std::mutex> lock(m_mutexVisualizer);
    if (!viewerAcceptsWork())
        return resultWithoutViewer;
    // Shared between this call and the queue, so the task stays alive for whichever side lets go
    // of it last.
    auto task = std::make_shared<ViewerTask>();
    task->overlay = std::move(overlay);
    // Preset because viewerEnded marks tasks done without filling in a result; the caller then
    // gets this value.
    task->result = resultWithoutViewer;
    m_viewerTasks.push_back(task);
    m_viewerWake.notify_one();
    // Waiting releases the mutex, so the viewer can fetch the task. Each waiter tests its own
    // task, because notify_all wakes all of them whichever task was finished.
    m_viewerTaskDone.wait(lock, [&task] { return task->done; });
    return task->result;
}

void PclPointCloud::viewerBuilt()
{
    std::lock_guard<std::mutex> lock(m_mutexVisualizer);
    m_viewerBuilt = true;
}

void PclPointCloud::answerTasks(std::deque<std::shared_ptr<ViewerTask>>& tasks)
{
    if (tasks.empty())
        return;
    {
        // Results must be in the tasks before this call: as soon as done is seen under the lock,
        // runOnViewer returns what the task holds.
        std::lock_guard<std::mutex> lock(m_mutexVisualizer);
        for (auto& task : tasks)
            task->done = true;
    }
    m_viewerTaskDone.notify_all();
}

// Withdraws the viewer; work handed in meanwhile is answered without it.
void PclPointCloud::viewerEnded()
{
    {
        std::lock_guard<std::mutex> lock(m_mutexVisualizer);
        // Flags and queue change under one lock. A runOnViewer call therefore either queued its
        // task before this and is answered below, or finds the viewer gone and returns without
        // waiting.
        m_viewerBuilt = false;
        m_stopVisualizer = true;
        for (auto& task : m_viewerTasks)
            task->done = true;
        m_viewerTasks.clear();
    }
    m_viewerTaskDone.notify_all();
}

void PclPointCloud::keepViewerPlace(int x, int y, int width, int height)
{
    setViewerPlace(true, x, y, width, height);
}

void PclPointCloud::recycleCloud(CloudPtr drawn)
{
    std::lock_guard<std::mutex> lock(m_mutexVisualizer);
    // Keeps the memory of a drawn cloud for the next showPointCloud, which writes into it without
    // the lock. The viewer must not read the cloud after handing it over.
    m_spareCloud = std::move(drawn);
}

bool PclPointCloud::viewerPlace(int* x, int* y, int* width, int* height)
{
    // One lock for all four values, so that they belong to the same placement. The result says
    // whether a place was ever set; the outputs are written either way.
    std::lock_guard<std::mutex> lock(m_mutexVisualizer);
    *x = m_viewerX;
    *y = m_viewerY;
    *width = m_viewerWidth;
    *height = m_viewerHeight;
    return m_viewerPlaced;
}

int PclPointCloud::showPointCloud(int idCloud)
{
    const auto& source = slot(idCloud);
    const int count = static_cast<int>(source.size());
    CloudPtr spare;
    bool accepted = false;
    {
        std::lock_guard<std::mutex> lock(m_mutexVisualizer);
        accepted = viewerAcceptsWork();
        if (accepted) {
            // A cloud handed over earlier and not yet drawn is skipped.
            spare = m_sceneCloud ? std::move(m_sceneCloud) : std::move(m_spareCloud);
            // Taking the waiting cloud out of the member keeps the viewer from fetching it while
            // it is being refilled below. At most one buffer is reused; a second one is let go
            // here.
            m_sceneCloud.reset();
            m_spareCloud.reset();
        }
    }
    // Without a viewer no points are copied, yet the call still succeeds with 0.
    if (accepted) {
        // The copy is made outside the lock, into recycled memory when there is some.
        if (!spare)
            spare.reset(new pcl::PointCloud<pcl::PointXYZRGB>);
        copyInto(source, *spare);
        {
            // The lock was free during the copy, so another call may have left its cloud
            // meanwhile; the last handover wins. If the viewer has ended by now, the cloud simply
            // stays undrawn.
            std::lock_guard<std::mutex> lock(m_mutexVisualizer);
            m_sceneCloud = std::move(spare);
        }
        m_viewerWake.notify_one();
    }
    chatter("showPointCloud.%d points\n", count);
    return 0;
}

int PclPointCloud::addPlaneToView(pcl::ModelCoefficients coeff, std::string name)
{
    {
        std::lock_guard<std::mutex> lock(m_mutexVisualizer);
        // The viewer refuses a plane without four coefficients or whose name is taken.
        if (!viewerAcceptsWork() || coeff.values.size() != 4 || m_scenePlanes.count(name) != 0)
            return 0;
        // The map records which planes the scene holds, so the caller gets its answer at once
        // instead of waiting for the viewer to draw.
        m_scenePlanes.emplace(std::move(name), std::move(coeff));
        m_scenePlanesChanged = true;
    }
    m_viewerWake.notify_one();
    return 1;
}

int PclPointCloud::removePlaneFromView(std::string name)
{
    {
        std::lock_guard<std::mutex> lock(m_mutexVisualizer);
        // The order matters: erase runs only when the viewer accepts work, so a refused call
        // leaves the map as it was.
        if (!viewerAcceptsWork() || m_scenePlanes.erase(name) == 0)
            return 0;
        m_scenePlanesChanged = true;
    }
    m_viewerWake.notify_one();
    return 1;
}

int PclPointCloud::removeAllObjects()
{
    {
        std::lock_guard<std::mutex> lock(m_mutexVisualizer);
        if (!viewerAcceptsWork())
            return 0;
        // Only the planes go; a cloud waiting to be drawn stays in place.
        m_scenePlanes.clear();
        m_scenePlanesChanged = true;
    }
    m_viewerWake.notify_one();
    return 1;
}

// ---------------------------------------------------------------------------
// Planes, distances, rigid transforms

int PclPointCloud::detectOnePlane(int cloudIdIn, pcl::PointIndices indices,
                                  pcl::PointIndices* inliers, double threshold,
                                  pcl::ModelCoefficients* coeff)
{
    const auto& cloud = slot(cloudIdIn);
    // Needed before the fit, which reads the listed points without a range check. An empty list
    // makes it consider all points.
    checkIndices(indices.indices, cloud.size(), "detectOnePlane");
    inliers->indices.clear();

    pcl::ModelCoefficients fresh;
    Eigen::Vector4f plane;
    // Finding no plane is not an error: the method still returns 0 and leaves the coefficients
    // empty, so callers have to look at coeff->values. A plane found has a unit normal followed by
    // its offset.
    if (fitDominantPlane(cloud, indices.indices, threshold, &inliers->indices, &plane))
        fresh.values = {plane[0], plane[1], plane[2], plane[3]};
    *coeff = fresh;
    return 0;
}

int PclPointCloud::detectRoadPlane(int cloudIdIn, const Eigen::Vector3f& viewpoint, double height,
                                   double maxTiltDeg, pcl::PointIndices* inliers, pcl::ModelCoefficients* coeff)
{
    inliers->indices.clear();
    pcl::ModelCoefficients fresh;
    Eigen::Vector4f plane;
    // As in detectOnePlane, empty coefficients and not the return value tell that no plane was
    // found.
    if (fitRoadPlane(slot(cloudIdIn), {}, viewpoint, height, maxTiltDeg, &plane, &inliers->indices))
        fresh.values = {plane[0], plane[1], plane[2], plane[3]};
    *coeff = fresh;
    return 0;
}

int PclPointCloud::removeIndices(int idCloud, pcl::PointIndices indicesRem,
                                 pcl::PointIndices* indicesOut, int idCloudOut)
{
    const auto& cloud = slot(idCloud);
    auto& out = slot(idCloudOut);

    std::vector<bool> removed(cloud.size(), false);
    for (int idx : indicesRem.indices) {
        // Positions outside the cloud are passed over here instead of throwing, and order and
        // repeats do not matter. With five points, removing {3, 1, 3, 9} keeps {0, 2, 4}.
        if (idx >= 0 && static_cast<std::size_t>(idx) < cloud.size())
            removed[idx] = true;
    }
    std::vector<int> kept;
    kept.reserve(cloud.size());
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        if (!removed[i])
            kept.push_back(static_cast<int>(i));
    }

    // Built apart from both slots, so the output may be the input slot.
    pcl::PointCloud<pcl::PointXYZRGB> result;
    pcl::copyPointCloud(cloud, kept, result);
    copyInto(result, out);
    // Reports the positions that were kept, in the input's numbering, not the removed ones. The
    // pointer may be null.
    if (indicesOut)
        indicesOut->indices = std::move(kept);
    return 0;
}

// Positive on the side the normal points to, negative on the other. Dividing by the normal's
// length admits unscaled coefficients: for (0, 0, 2, -4), a point at z = 5 gives 6 / 2 = 3 and one
// at z = 1 gives -1. Fewer than four coefficients throw std::out_of_range.
double PclPointCloud::distPtPlaneSigned(pcl::PointXYZRGB pt, pcl::ModelCoefficients coeff)
{
    const float a = coeff.values.at(0);
    const float b = coeff.values.at(1);
    const float c = coeff.values.at(2);
    const float d = coeff.values.at(3);
    const float numerator = a * pt.x + b * pt.y + c * pt.z + d;
    const float norm = std::sqrt(a * a + b * b + c * c);
    return static_cast<double>(numerator) / static_cast<double>(norm);
}

// Same calculation as distPtPlaneSigned without the side: with the plane (0, 0, 2, -4), a point at
// z = 1 gives 1.
double PclPointCloud::distPtPlane(pcl::PointXYZRGB pt, pcl::ModelCoefficients coeff)
{
    const float a = coeff.values.at(0);
    const float b = coeff.values.at(1);
    const float c = coeff.values.at(2);
    const float d = coeff.values.at(3);
    const float numerator = std::fabs(a * pt.x + b * pt.y + c * pt.z + d);
    const float norm = std::sqrt(a * a + b * b + c * c);
    return static_cast<double>(numerator) / static_cast<double>(norm);
}

void PclPointCloud::getPlaneRadiansInclination(pcl::ModelCoefficients plane, double* x, double* y,
                                               double* z)
{
    const float a = plane.values.at(0);
    const float b = plane.values.at(1);
    const float c = plane.values.at(2);
    *x = std::atan(a);
    *y = std::atan(b);
    *z = std::atan(c);
}

void PclPointCloud::getPlaneDegreeInclination(pcl::ModelCoefficients plane, double* x, double* y,
                                              double* z)
{
    const float a = plane.values.at(0);
    const float b = plane.values.at(1);
    const float c = plane.values.at(2);
    *x = pcl::rad2deg(std::atan(a));
    *y = pcl::rad2deg(std::atan(b));
    *z = pcl::rad2deg(std::atan(c));
}

// Angles are in radians. A point is turned by pitch, then roll, then yaw, and moved last: with a
// yaw of 90 degrees and x = 2, the point (1, 0, 0) goes to (0, 1, 0) and ends at (2, 1, 0).
int PclPointCloud::rotTransCloud(int idCloudIn, int idCloudOut, double pitch, double roll,
                                 double yaw, double x, double y, double z)
{
    const auto& in = slot(idCloudIn);
    auto& out = slot(idCloudOut);

    const double cy = std::cos(yaw), sy = std::sin(yaw);
    const double cr = std::cos(roll), sr = std::sin(roll);
    const double cp = std::cos(pitch), sp = std::sin(pitch);

    // Rz(yaw) * Rx(-roll) * Ry(pitch), then the translation.
    Eigen::Matrix4f transform = Eigen::Matrix4f::Identity();
    transform(0, 0) = static_cast<float>(cy * cp + sy * sr * sp);
    transform(0, 1) = static_cast<float>(-sy * cr);
    transform(0, 2) = static_cast<float>(cy * sp - sy * sr * cp);
    transform(1, 0) = static_cast<float>(sy * cp - cy * sr * sp);
    transform(1, 1) = static_cast<float>(cy * cr);
    transform(1, 2) = static_cast<float>(sy * sp + cy * sr * cp);
    // This bottom row is repeated in double precision in tiltFromVertical; a change to the angle
    // convention has to be made in both places.
    transform(2, 0) = static_cast<float>(-cr * sp);
    transform(2, 1) = static_cast<float>(-sr);
    transform(2, 2) = static_cast<float>(cr * cp);
    transform(0, 3) = static_cast<float>(x);
    transform(1, 3) = static_cast<float>(y);
    transform(2, 3) = static_cast<float>(z);

    // What the library's cloud transform gives (the same fields, the same
    // arithmetic point by point), with the points split between two cores.
    const bool copying = &in != &out;
    if (copying) {
        out.header = in.header;
        out.is_dense = in.is_dense;
        // Sized before the work is split, because the two halves write to existing elements by
        // index and must not make the vector grow.
        out.points.resize(in.size());
        out.width = in.width;
        out.height = in.width == 0 ? 1 : static_cast<std::uint32_t>(in.size() / in.width);
        // The layout is kept only if it accounts for every point. Width 4 with 10 points gives
        // height 2 and 8 places, so the output becomes a single row of 10.
        if (in.width == 0 || static_cast<std::size_t>(out.width) * out.height != in.size()) {
            out.width = static_cast<std::uint32_t>(in.size());
            out.height = 1;
        }
        out.sensor_orientation_ = in.sensor_orientation_;
        out.sensor_origin_ = in.sensor_origin_;
    }
    const pcl::detail::Transformer<float> tf(transform);
    const bool dense = in.is_dense;
    overTwoHalves(static_cast<int>(in.size()), [&](int begin, int end, int) {
        // Each half touches only its own positions, so the two need no lock, even when the cloud
        // is transformed in place.
        for (int i = begin; i < end; ++i) {
            const pcl::PointXYZRGB& p = in[i];
            if (copying)
                out[i] = p;
            // In a cloud not marked dense, points with a NaN or infinite coordinate keep their
            // coordinates unchanged.
            if (dense || (std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)))
                tf.se3(p.data, out[i].data);
        }
    });
    return 0;
}

int PclPointCloud::calcCentroid(int idCloudIn, pcl::PointIndices indicesIn,
                                Eigen::Vector4f* centroid)
{
    const auto& cloud = slot(idCloudIn);
    checkIndices(indicesIn.indices, cloud.size(), "calcCentroid");
    *centroid = Eigen::Vector4f(0.0f, 0.0f, 0.0f, 1.0f);
    // No indices means the whole cloud. If that has no points, the library leaves the centroid
    // alone and the preset (0, 0, 0, 1) is the answer.
    if (indicesIn.indices.empty())
        pcl::compute3DCentroid(cloud, *centroid);
    else
        pcl::compute3DCentroid(cloud, indicesIn.indices, *centroid);
    return 0;
}

void PclPointCloud::removeObstacles(int idCloudIn, int idCloudOut, double minX, double maxX,
                                    double minY, double maxY, pcl::PointIndices* indObst,
                                    bool color)
{
    auto& in = slot(idCloudIn);
    auto& out = slot(idCloudOut);
    const auto& normals = normalSlot(idCloudIn);
    // The loop below reads one normal for each point by position. Surplus normals are ignored.
    if (normals.size() < in.size())
        throw std::out_of_range("removeObstacles: slot " + std::to_string(idCloudIn) + " has " +
                                std::to_string(in.size()) + " points but only " +
                                std::to_string(normals.size()) + " normals");

    // Work from the input as it stands, so that the output may be the same slot.
    std::vector<int> obstacles;
    pcl::PointCloud<pcl::PointXYZRGB> freePoints;
    freePoints.header = out.header;
    freePoints.sensor_origin_ = out.sensor_origin_;
    freePoints.sensor_orientation_ = out.sensor_orientation_;
    for (std::size_t i = 0; i < in.size(); ++i) {
        // Absolute values make the test independent of which way a normal points. With both ranges
        // 0.5 to 1, the normal (0, -0.8, 0.6) marks an obstacle and (0.1, 0.1, 0.99) does not. The
        // bounds are inclusive, and a NaN normal fails every comparison, so its point counts as
        // free.
        const double nx = std::fabs(normals[i].normal_x);
        const double ny = std::fabs(normals[i].normal_y);
        const bool steep = (minX <= nx && nx <= maxX) || (minY <= ny && ny <= maxY);
        if (steep)
            obstacles.push_back(static_cast<int>(i));
        else
            freePoints.push_back(in[i]);
    }

    if (color) {
        // Recolours the points in the input slot itself. The free points were copied out
        // beforehand, so the output is not affected.
        for (int i : obstacles) {
            in[i].r = OBSTACLE_RGB[0];
            in[i].g = OBSTACLE_RGB[1];
            in[i].b = OBSTACLE_RGB[2];
        }
    }
    freePoints.width = static_cast<std::uint32_t>(freePoints.size());
    freePoints.height = 1;
    copyInto(freePoints, out);
    indObst->indices = std::move(obstacles);
}

// ---------------------------------------------------------------------------
// Box crop

namespace {

// Whether the point is strictly inside the box (a point with a non-finite
// coordinate never is).
inline bool insideBox(const pcl::PointXYZRGB& p, double xmin, double xmax, double ymin,
                      double ymax, double zmin, double zmax)
{
    const double x = p.x, y = p.y, z = p.z;
    // The limits are exclusive: a point lying exactly on the face shared by two adjoining boxes
    // falls into neither.
    return std::isfinite(x) && std::isfinite(y) && std::isfinite(z) && z > zmin && z < zmax &&
           x > xmin && x < xmax && y > ymin && y < ymax;
}

// Appends the positions of the considered points strictly inside the box to
// `kept` and, when given, of those that are not to `removed`.
void splitByBox(const pcl::PointCloud<pcl::PointXYZRGB>& cloud, const std::vector<int>& indices,
                double xmin, double xmax, double ymin, double ymax, double zmin, double zmax,
                std::vector<int>* kept, std::vector<int>* removed)
{
    auto consider = [&](int i) {
        if (insideBox(cloud[i], xmin, xmax, ymin, ymax, zmin, zmax))
            kept->push_back(i);
        else if (removed)
            removed->push_back(i);
    };
    if (indices.empty()) {
        for (std::size_t i = 0; i < cloud.size(); ++i)
            consider(static_cast<int>(i));
    } else {
        // List order is kept and a position listed twice is added twice. Points not listed end up
        // in neither result.
        for (int i : indices)
            consider(i);
    }
}

void copyKept(const pcl::PointCloud<pcl::PointXYZRGB>& in, const std::vector<int>& kept,
              pcl::PointCloud<pcl::PointXYZRGB>& out)
{
    // Straight into the memory the output slot already holds, unless it is
    // the input.
    if (&in != &out) {
        pcl::copyPointCloud(in, kept, out);
        // Holds because insideBox admits only points with finite coordinates.
        out.is_dense = true;
        return;
    }
    // Copying selected points of a cloud onto itself would resize and overwrite points still to be
    // read, so they are gathered in a separate cloud first.
    pcl::PointCloud<pcl::PointXYZRGB> result;
    pcl::copyPointCloud(in, kept, result);
    result.is_dense = true;
    out = result;
}

}  // namespace

int PclPointCloud::conditionalRemoval(double xmin, double xmax, double ymin, double ymax,
                                      double zmin, double zmax, int inCloudId,
                                      pcl::PointIndices indIn, int outCloudId)
{
    const auto& in = slot(inCloudId);
    auto& out = slot(outCloudId);
    // The crop below indexes the cloud unchecked, so bad positions have to throw here, before the
    // output slot is changed.
    checkIndices(indIn.indices, in.size(), "conditionalRemoval");

    chatter("\nConditional Removal\ninput = %d pts\n", static_cast<int>(in.size()));
    // The positions kept, found in the two halves of the cloud on two cores
    // and joined in order, in memory that serves call after call (frame after
    // frame the crop is about the same size).
    thread_local std::vector<int> kept, keptUpper;
    // The vectors still hold the positions of this thread's previous call. Clearing drops those
    // but keeps the allocated memory.
    kept.clear();
    keptUpper.clear();
    if (indIn.indices.empty()) {
        // The addresses are taken on the calling thread on purpose. A thread_local name used
        // inside the lambda would, on another thread, mean that thread's own vector, and its
        // positions would be lost.
        std::vector<int>* halves[2] = {&kept, &keptUpper};
        overTwoHalves(static_cast<int>(in.size()), [&](int begin, int end, int part) {
            for (int i = begin; i < end; ++i)
                if (insideBox(in[i], xmin, xmax, ymin, ymax, zmin, zmax))
                    halves[part]->push_back(i);
        });
        // Appending the upper half after the lower one leaves the positions in ascending order, as
        // a single pass would.
        kept.insert(kept.end(), keptUpper.begin(), keptUpper.end());
    } else {
        splitByBox(in, indIn.indices, xmin, xmax, ymin, ymax, zmin, zmax, &kept, nullptr);
    }
    copyKept(in, kept, out);
    chatter("output = %d pts\n", static_cast<int>(out.size()));
    return 0;
}

// Unlike the overload above, this one puts the cropped cloud into slot tmp, and indOut receives
// the considered positions that were not kept. indOut may be null.
int PclPointCloud::conditionalRemoval(double xmin, double xmax, double ymin, double ymax,
                                      double zmin, double zmax, int inCloudId,
                                      pcl::PointIndices indIn, pcl::PointIndices* indOut)
{
    const auto& in = slot(inCloudId);
    checkIndices(indIn.indices, in.size(), "conditionalRemoval");

    std::vector<int> kept, removed;
    splitByBox(in, indIn.indices, xmin, xmax, ymin, ymax, zmin, zmax, &kept, &removed);
    copyKept(in, kept, slot(tmp));
    if (indOut)
        indOut->indices = std::move(removed);
    return 0;
}

// ---------------------------------------------------------------------------
// Cloud files

int PclPointCloud::readCloudFromFile(std::string fileName, int cloudId)
{
    // Looked up first, so a bad slot number throws before the file is opened.
    auto& target = slot(cloudId);
    if (readPcdInto(fileName, {"x", "y", "z"}, target) != 0)
        return -1;
    chatter("cloud read. %d points\n", static_cast<int>(target.size()));
    return 0;
}

int PclPointCloud::readCloudNormalFromFile(std::string fileName, int cloudId)
{
    return readPcdInto(fileName, {"normal_x", "normal_y", "normal_z"}, normalSlot(cloudId));
}

int PclPointCloud::writeCloudToFile(std::string fileName, int cloudId)
{
    if (writePcdReporting(fileName, slot(cloudId), m_compressedFiles) != 0)
        return -1;
    say("saved: %s\n", fileName.c_str());
    return 0;
}

int PclPointCloud::writeCloudToFile(std::string fileName,
                                    pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud)
{
    if (!cloud) {
        say("Error Writing File: %s\n", fileName.c_str());
        return -1;
    }
    // Adds no "saved" line of its own, unlike the overload that takes a slot number.
    return writePcdReporting(fileName, *cloud, m_compressedFiles);
}

int PclPointCloud::writeCloudNormalToFile(std::string fileName, int cloudId)
{
    return writePcdReporting(fileName, normalSlot(cloudId), m_compressedFiles);
}

int PclPointCloud::readCloudFromFile(std::string fileName,
                                     pcl::PointCloud<pcl::ShapeContext1980>::Ptr cloud)
{
    std::string content, why;
    if (!cloud || !pcdfile::readRegularFile(fileName, kMaxPcdFileBytes, &content, &why)) {
        // A null cloud skips the reading and leaves no reason, so only the general line below is
        // printed.
        if (!why.empty()) explain("%s refused: %s\n", fileName.c_str(), why.c_str());
        say("Error Reading File: %s\n", fileName.c_str());
        return -1;
    }
    const std::size_t recordBytes = kShapeContextRecord * sizeof(float);
    // Cleared only after the file has been read, so a failed read leaves the caller's cloud as it
    // was.
    cloud->clear();
    cloud->reserve(content.size() / recordBytes);
    // The position never passes the end, so the unsigned subtraction cannot wrap. An incomplete
    // record at the end is dropped: with 7956-byte records, 16000 bytes give two points and leave
    // 88 bytes unused.
    for (std::size_t at = 0; content.size() - at >= recordBytes; at += recordBytes) {
        pcl::ShapeContext1980 point;
        // The bytes are copied because the text buffer promises no alignment for floats. They are
        // taken in the machine's own float format, as the binary writer stores them.
        std::memcpy(point.descriptor, content.data() + at, kShapeContextBins * sizeof(float));
        std::memcpy(point.rf, content.data() + at + kShapeContextBins * sizeof(float),
                    kShapeContextFrame * sizeof(float));
        cloud->push_back(point);
    }
    chatter("cloud shape = %d points\n", static_cast<int>(cloud->size()));
    return 0;
}

int PclPointCloud::writeCloudToFile(std::string fileName,
                                    pcl::PointCloud<pcl::ShapeContext1980>::Ptr cloud)
{
    // A short write makes the lambda return false, and the existing file then stays in place.
    return writeShapeContexts(fileName, cloud, [](FILE* file, const pcl::ShapeContext1980& point) {
        return std::fwrite(point.descriptor, sizeof(float), kShapeContextBins, file) ==
                   static_cast<std::size_t>(kShapeContextBins) &&
               std::fwrite(point.rf, sizeof(float), kShapeContextFrame, file) ==
                   static_cast<std::size_t>(kShapeContextFrame);
    });
}

int PclPointCloud::writeCloudToFileTxt(std::string fileName,
                                       pcl::PointCloud<pcl::ShapeContext1980>::Ptr cloud)
{
    // One line per point, each number followed by a space. "%f" keeps six decimals, so 0.0000001
    // is written as 0.000000; readCloudFromFile reads the binary form, not this one.
    return writeShapeContexts(fileName, cloud, [](FILE* file, const pcl::ShapeContext1980& point) {
        bool ok = true;
        for (int i = 0; i < kShapeContextBins && ok; ++i)
            ok = std::fprintf(file, "%f ", point.descriptor[i]) > 0;
        for (int i = 0; i < kShapeContextFrame && ok; ++i)
            ok = std::fprintf(file, "%f ", point.rf[i]) > 0;
        return ok && std::fputc('\n', file) != EOF;
    });
}

void orientPlaneUp(pcl::ModelCoefficients* plane)
{
    // Written as a negated comparison so that a z of zero or NaN also leaves the plane alone.
    if (plane == nullptr || plane->values.size() < 3 || !(plane->values[2] < 0.0f))
        return;
    // Changing all signs, the offset included, describes the same plane with the opposite normal:
    // (0, 0, -1, 2) becomes (0, 0, 1, -2). Signed distances to it change sign as well.
    for (float& value : plane->values)
        value = -value;
}

// Angle in degrees between the plane's normal and the levelled vertical, from 0 to 90 because the
// normal's sign is ignored. With pitch 0.1 and roll 0, the plane (0, 0, 1) has a cosine of about
// 0.995 and a tilt of about 5.73 degrees.
double tiltFromVertical(const pcl::ModelCoefficients& plane, double pitch, double roll)
{
    if (plane.values.size() < 3) return 90.0;
    const Eigen::Vector3d normal(plane.values[0], plane.values[1], plane.values[2]);
    // A zero or non-finite normal gets 90, the largest tilt possible, so it can never pass for a
    // level plane.
    if (!(normal.norm() > 0.0) || !normal.allFinite()) return 90.0;
    // The levelled frame's z axis seen from the cloud: the last row of the
    // levelling rotation, which does not depend on the yaw.
    const Eigen::Vector3d vertical(-std::cos(roll) * std::sin(pitch), -std::sin(roll),
                                   std::cos(roll) * std::cos(pitch));
    // Rounding can lift the product slightly above 1, for which acos would return NaN.
    const double cosine = std::min(1.0, std::abs(normal.normalized().dot(vertical)));
    return std::acos(cosine) * 180.0 / M_PI;
}
