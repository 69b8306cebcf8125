#ifndef SORVEL_PCLPOINTCLOUD_H
#define SORVEL_PCLPOINTCLOUD_H

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <Eigen/Core>
#include <pcl/ModelCoefficients.h>
#include <pcl/PointIndices.h>
#include <pcl/PolygonMesh.h>
#include <pcl/point_cloud.h>
#include <pcl/point_types.h>

class WorkProgress;
class PclViewerThread;

// A store of numbered point-cloud slots, the operations on them, and the
// scene of the interactive 3-D viewer that runs on a thread of its own.  The
// viewer itself is drawn by the display library (view/): a program that does
// not link it (the batch, the labelling command) has a scene and no window.
//
// Every slot cloud (and the normal cloud beside it) is allocated once, at
// construction; writes copy into the existing cloud, so a pointer to a slot
// stays valid for the life of the store.  The operations are called from one
// thread at a time (the dialog's GUI thread, or its worker while an action
// runs there and the GUI thread leaves the store alone); only the viewer runs
// beside them.
class PclPointCloud {
public:
    static constexpr int NUM_CLOUDS = 20;

    // Names of the first twelve slots; 12 to 19 are free for callers.
    enum Cloud_ID {
        original = 0,
        cond_removal,
        shadow_pts,
        sor,
        triangulation,
        difNormals,
        mls,
        voxel_grid,
        convolution,
        nss,
        ror,
        tmp
    };

    PclPointCloud();
    virtual ~PclPointCloud();

    PclPointCloud(const PclPointCloud&) = delete;
    PclPointCloud& operator=(const PclPointCloud&) = delete;

    // ---- slots ----------------------------------------------------------
    // Slot numbers and point positions are checked: std::out_of_range.
    int setCloud(pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud, int cloudId);
    int getCloud(pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud, int cloudId);
    int getPointCount(int idCloud);
    pcl::PointXYZRGB getPoint(int idCloud, int idxPoint);
    void setPointColor(int idCloud, int idxPoint, int r, int g, int b);
    // -1 and an empty cloud before any curvature run.
    int getCurvaturesCloud(pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr cloud);

    void setInputDir(std::string dir);
    std::string getInputDir();

    // ---- viewer ---------------------------------------------------------
    // Starts the viewer thread once per store and returns at once (0); -1
    // with a message (once per store) when there is no X display.  Calling
    // it again while the viewer runs keeps its one window, or brings back a
    // window the user has closed.  Stopping ends the loop, waits for the
    // thread and returns 0, or -1 when no viewer ran; a stopped viewer is not
    // started again.
    // The cloud and plane calls hand their work to the viewer thread and
    // return without waiting for it: the viewer draws the latest cloud it was
    // given (a slow display skips clouds, it never queues them) and the
    // planes as they stand, and a window the user closed comes back with the
    // next cloud.  Calls made before the first window exists return at once
    // without touching the viewer (0, and showPointCloud still prints).
    int startPclVisualizerThread(std::string windowName);
    int stopPclVisualizerThread(std::string windowName);
    int showPointCloud(int idCloud);
    int addPlaneToView(pcl::ModelCoefficients coeff, std::string name);
    int removePlaneFromView(std::string name);
    int removeAllObjects();
    // Where the viewer's next window opens (the top-left corner of its frame
    // on the screen) and its size (inside the frame), until the user has had
    // one: a window that closes leaves its place and size to the next one,
    // for as long as the store lives.
    void placeViewer(int x, int y, int width, int height);
    // How many times the viewer's windows have drawn their scene so far.
    long viewerRenders() const { return m_viewerRenders; }
    // The body of the viewer thread: it draws the scene of `store` in windows
    // named `windowName`, starting with `firstCloud`, until the store stops
    // it.  Given once by the display library; without it the viewer does not
    // start.
    using CloudPtr = pcl::PointCloud<pcl::PointXYZRGB>::Ptr;
    using ViewerLoop = void (*)(PclPointCloud& store, std::string windowName, CloudPtr firstCloud);
    static void setViewerLoop(ViewerLoop loop);

    // ---- planes, distances, rigid transforms ----------------------------
    int detectOnePlane(int cloudIdIn, pcl::PointIndices indices, pcl::PointIndices* inliers,
                       double threshold, pcl::ModelCoefficients* coeff);
    // The road of slot `cloudIdIn` under `viewpoint`, expected `height`
    // metres below it (see fitRoadPlane); coeff left empty when none is found.
    int detectRoadPlane(int cloudIdIn, const Eigen::Vector3f& viewpoint, double height, double maxTiltDeg,
                        pcl::PointIndices* inliers, pcl::ModelCoefficients* coeff);
    int removeIndices(int idCloud, pcl::PointIndices indicesRem, pcl::PointIndices* indicesOut,
                      int idCloudOut);
    double distPtPlaneSigned(pcl::PointXYZRGB pt, pcl::ModelCoefficients coeff);
    double distPtPlane(pcl::PointXYZRGB pt, pcl::ModelCoefficients coeff);
    void getPlaneDegreeInclination(pcl::ModelCoefficients plane, double* x, double* y, double* z);
    void getPlaneRadiansInclination(pcl::ModelCoefficients plane, double* x, double* y, double* z);
    int rotTransCloud(int idCloudIn, int idCloudOut, double pitch, double roll, double yaw,
                      double x, double y, double z);
    int calcCentroid(int idCloudIn, pcl::PointIndices indicesIn, Eigen::Vector4f* centroid);
    // The colour removeObstacles paints obstacles with (red, green, blue).
    static constexpr std::uint8_t OBSTACLE_RGB[3] = {0, 0, 128};
    void removeObstacles(int idCloudIn, int idCloudOut, double minX, double maxX, double minY,
                         double maxY, pcl::PointIndices* indObst, bool color);

    // ---- elevation-map cell statistic -------------------------------------
    // *value: the mean signed distance from coeff of the listed points of
    // slot idCloud; *n: the count of the fullest bin of their distance
    // histogram with bin width beanSize over [smallest, largest), or all of
    // them when their distances are equal (a single point, a flat top).
    // *pointCount, when given: how many points *value is the mean of. A cell
    // without points, or without a plane (fewer than four coefficients),
    // gives 0, 0 and 0. Indices are checked: std::out_of_range.
    int modePolygonAreaEfficient(int idCloud, std::vector<int> ptInlierIndex,
                                 pcl::ModelCoefficients coeff, float beanSize, float* value, int* n,
                                 int* pointCount = nullptr);
    // The same statistic of the points of slot idCloud inside the prism from
    // height -20 to 20 over the polygon in slot idCloudPolygon.
    int modePolygonArea(int idCloud, int idCloudPolygon, pcl::ModelCoefficients coeff,
                        float beanSize, float* value, int* n, int* pointCount = nullptr);

    // ---- box crop -------------------------------------------------------
    int conditionalRemoval(double xmin, double xmax, double ymin, double ymax, double zmin,
                           double zmax, int inCloudId, pcl::PointIndices indIn, int outCloudId);
    int conditionalRemoval(double xmin, double xmax, double ymin, double ymax, double zmin,
                           double zmax, int inCloudId, pcl::PointIndices indIn,
                           pcl::PointIndices* indOut);

    // ---- normals and principal curvatures -----------------------------
    // Threads the principal-curvature runs use: n, or one per core for 0
    // (the default; a negative n is refused with a line and counts as 0).
    // The results do not depend on it.
    void setThreads(int n);
    // Normals of a slot into its normal cloud (k nearest or within a radius).
    int computeNormals(int idCloud, int kSearch);
    int computeNormals(int idCloud, double radius);
    // Normals and principal directions of the points within `radius` of
    // (x, y, z), drawn in the viewer; nothing is stored.
    int computeRegionNormals(int idCloud, double radius, float x, float y, float z);
    // Normals and principal curvatures of a slot, kept as the last curvature
    // result (see getCurvaturesCloud and showCurvatures). With a progress:
    // its steps are the blocks of points of both stages, and once it is
    // cancelled the run stops, keeps nothing, prints nothing more and
    // returns 1; the store is then as it was. The progress may be cancelled
    // from another thread.
    int principalCurvatures(int inPcdId, double radNormal, WorkProgress* progress = nullptr);
    // File forms: the input is read from inPcdFile or taken from a slot; the
    // normals and curvatures are saved beside inPcdFile and one line is
    // appended to logFile.  outTxtFile is not used.  -1 when inPcdFile
    // cannot be read, and -1 when the log line, the normals or the
    // curvatures could not be written (each failure with its line; what can
    // be written still is).
    int principalCurvatures(std::string inPcdFile, std::string outTxtFile, std::string logFile,
                            int kNN);
    // The files the file forms save beside "<base>.pcd": "<base>_<kind>_rNN.pcd"
    // for a curvature radius of NN hundredths of a metre (rounded), or
    // "<base>_<kind>_kNN.pcd" for NN nearest neighbours; kind is "normals"
    // or "curvatures".
    static std::string featuresFile(const std::string& base, const char* kind, double radius);
    static std::string featuresFile(const std::string& base, const char* kind, int kNN);
    int principalCurvatures(int inPcdId, std::string inPcdFile, std::string outTxtFile,
                            std::string logFile, int kNN);
    int principalCurvatures(std::string inPcdFile, std::string outTxtFile, std::string logFile,
                            double radius, double radNormal);
    int principalCurvatures(int inPcdId, std::string inPcdFile, std::string outTxtFile,
                            std::string logFile, double radius, double radNormal);
    // Colours slot cloudId by one quantity (opc 1 to 10) of the last
    // curvature result through the colour scale, 0 to limit, and shows it.
    // std::out_of_range for a slot shorter than that result or an empty scale.
    void showCurvatures(int cloudId, int opc, double limit);
    // Lines "r g b", one colour a line; a file that cannot be opened leaves
    // the loaded scale as it is.
    int readColorScale(std::string colorFile);

    // ---- stored results ---------------------------------------------------
    // Makes the normals and curvatures stored by a curvature run (the files
    // written beside its input) the last curvature result, as if computed
    // now. 0, or -1 with the reader's line when either file cannot be read
    // or they differ in length; the result in force is then kept.
    int readCurvatureResult(const std::string& normalsFile, const std::string& curvaturesFile);
    // Draws the normals beside slot idCloud as short lines at its points (one
    // in `every`), replacing any normals drawn before; the cloud shown stays.
    int showNormals(int idCloud, int every);
    // The colour scale loaded by readColorScale, red, green and blue.
    void getColorScale(std::vector<int>* r, std::vector<int>* g, std::vector<int>* b) const;

    // ---- cloud files ----------------------------------------------------
    int readCloudFromFile(std::string fileName, int cloudId);
    int readCloudNormalFromFile(std::string fileName, int cloudId);
    // Clouds, normals and curvatures written from now on are compressed
    // binary PCD files (the cloud library's "binary_compressed", read by its
    // tools and by our readers) instead of plain binary ones.
    void setCompressedFiles(bool compressed) { m_compressedFiles = compressed; }
    int writeCloudToFile(std::string fileName, int cloudId);
    int writeCloudToFile(std::string fileName, pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud);
    int writeCloudNormalToFile(std::string fileName, int cloudId);
    int readCloudFromFile(std::string fileName, pcl::PointCloud<pcl::ShapeContext1980>::Ptr cloud);
    int writeCloudToFile(std::string fileName, pcl::PointCloud<pcl::ShapeContext1980>::Ptr cloud);
    int writeCloudToFileTxt(std::string fileName,
                            pcl::PointCloud<pcl::ShapeContext1980>::Ptr cloud);

    // ---- flood-fill segmentation ------------------------------------------
    // Paints, in slot outCloudId, the points reachable from startNode through
    // chains of points within `radius` of each other whose data (point k of
    // dataCloud describes point k of the slot) lies within the band from
    // target - lowThres to target + highThres. Prints the iteration count and
    // returns 0; -1 without a data cloud. A seed outside the slot or a data
    // cloud with fewer points than the slot raises std::out_of_range before
    // anything is painted.
    int floodFill_curvCloud(pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr dataCloud,
                            int outCloudId, int startNode, double targetCurv, double lowThres,
                            double highThres, int replaceR, int replaceG, int replaceB,
                            double radius);
    int floodFill_rgbCloud(pcl::PointCloud<pcl::PointXYZRGB>::Ptr dataCloud, int outCloudId,
                           int startNode, int targetR, int targetG, int targetB, int lowThres,
                           int highThres, int replaceR, int replaceG, int replaceB,
                           double radius);

    // ---- filters and surfaces -------------------------------------------
    // Each reads slot inCloudId and writes the slot named after it; all
    // return 0, or -1 with a line when they have nothing to work on.
    int shadowPoints(double threshold, bool calcNormals, double radius, int k, int inCloudId);
    int statOutlierRemoval(double mulThres, int k, int inCloudId);
    int fastTriangulation(int maxNearest, double mu, double radius, int minAngle, int maxAngle,
                          int maxAngleSurface, bool consistency, int inCloudId);
    int movingLeastSquares(double fitRadius, int polyOrder, double upRadius, int numPtsInRadius,
                           double voxelSize, int inCloudId);
    int voxelGrid(double xSize, double ySize, double zSize, int inCloudId);
    int radiusOutlierRemoval(double radius, int minNeighbors, int inCloudId);
    // The last triangulation.
    const pcl::PolygonMesh& getTriangles() const { return m_triangles; }

    // 3-D shape contexts of 1980 values per point into *cloudOut.
    int shapeContext3DEstimation(pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloudIn,
                                 pcl::PointCloud<pcl::Normal>::Ptr cloudNormal,
                                 pcl::PointCloud<pcl::ShapeContext1980>::Ptr cloudOut,
                                 double minRadius, double maxRadius);
    // The same on slot cloudInId with the normals kept beside it.
    int shapeContext3DEstimation(int cloudInId,
                                 pcl::PointCloud<pcl::ShapeContext1980>::Ptr cloudOut,
                                 double minRadius, double maxRadius);

private:
    friend class PclViewerThread;

    template <typename DataT, typename Similar>
    int floodFill(const pcl::PointCloud<DataT>& dataCloud, int outCloudId, int startNode,
                  Similar similar, int replaceR, int replaceG, int replaceB, double radius,
                  const char* closingLine);

    // The viewer and its render window are used only on the viewer thread.
    // Callers change the scene below (under the lock) and wake the thread,
    // which brings its window up to date on its next turn.
    // Normals drawn over the scene, the one kind of work a caller waits for:
    // those of `points` (every `every`-th); for a region, the region's points
    // beside them, and the normals and curvatures drawn before taken away.
    struct NormalsOverlay {
        CloudPtr points;
        pcl::PointCloud<pcl::Normal>::Ptr normals;
        int every = 1;
        bool region = false;
    };
    struct ViewerTask {
        NormalsOverlay overlay;
        int result = 0;
        bool done = false;
    };
    // What the viewer thread takes from the scene in one turn.
    struct SceneUpdate {
        CloudPtr cloud;  // null when no new cloud was handed over
        bool planesChanged = false;
        std::map<std::string, pcl::ModelCoefficients> planes;
        bool reopen = false;
        std::deque<std::shared_ptr<ViewerTask>> tasks;
    };
    int runOnViewer(NormalsOverlay overlay, int resultWithoutViewer);
    bool viewerAcceptsWork() const;  // with the lock held
    SceneUpdate takeSceneUpdate();   // viewer thread
    // The viewer thread's own steps: its first window is up; a task is
    // answered; a window closed here, the place it had; the thread ends.
    void viewerBuilt();
    void answerTasks(std::deque<std::shared_ptr<ViewerTask>>& tasks);
    void keepViewerPlace(int x, int y, int width, int height);
    void setViewerPlace(bool kept, int x, int y, int width, int height);
    void recycleCloud(CloudPtr drawn);  // a drawn cloud no window holds any more
    bool viewerPlace(int* x, int* y, int* width, int* height);
    void viewerEnded();

    int readColorScale(std::string colorFile, std::vector<int>* r, std::vector<int>* g,
                       std::vector<int>* b);

    pcl::PointCloud<pcl::PointXYZRGB>& slot(int cloudId);
    pcl::PointCloud<pcl::Normal>& normalSlot(int cloudId);

    pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr m_curvaturesCloud;
    pcl::PointCloud<pcl::PointXYZRGBNormal>::Ptr m_xyzrgbnormalCloud;
    int m_threads = 0;  // of the curvature runs; 0: one per core
    std::vector<int> m_red;
    std::vector<int> m_green;
    std::vector<int> m_blue;
    std::string m_inputDir;
    std::array<pcl::PointCloud<pcl::PointXYZRGB>::Ptr, NUM_CLOUDS> m_cloud;
    std::array<pcl::PointCloud<pcl::Normal>::Ptr, NUM_CLOUDS> m_cloudNormal;
    pcl::PolygonMesh m_triangles;
    std::thread m_visualizerTh;
    std::mutex m_mutexVisualizer;
    std::atomic<bool> m_stopVisualizer;
    std::atomic<long> m_viewerRenders{0};
    // Guarded by m_mutexVisualizer: the scene the viewer is to show.
    bool m_compressedFiles = false;  // see setCompressedFiles
    bool m_viewerBuilt = false;      // the first window has been made
    bool m_displayMissing = false;   // "no display" already reported
    CloudPtr m_sceneCloud;           // latest cloud handed over, not yet drawn
    CloudPtr m_spareCloud;           // a drawn cloud's buffer, for the next hand-over
    std::map<std::string, pcl::ModelCoefficients> m_scenePlanes;
    bool m_scenePlanesChanged = false;
    bool m_reopenViewer = false;
    std::deque<std::shared_ptr<ViewerTask>> m_viewerTasks;
    std::condition_variable m_viewerWake;
    std::condition_variable m_viewerTaskDone;
    // Guarded by m_mutexVisualizer: where the next window opens.
    bool m_viewerPlaced = false;       // a place is given
    bool m_viewerPlaceKept = false;    // it is where the last window was
    int m_viewerX = 0, m_viewerY = 0, m_viewerWidth = 0, m_viewerHeight = 0;
};

// RANSAC returns a plane's normal with either sign. Levelling by the
// inclination angles needs the normal that points up (c >= 0): flips the
// four coefficients of a downward plane, which stays the same plane.
void orientPlaneUp(pcl::ModelCoefficients* plane);

// A plane whose normal lies further than this from the vertical is no ground
// (a wall, a lorry's side): the levelling keeps the pose in force.
constexpr double kMaxGroundTiltDeg = 25.0;

// Angle in degrees between a plane's normal (either sign) and the vertical of
// the pose (pitch and roll in radians, as the levelling turns a cloud by
// them): 0 for the ground that pose levels, 90 for a wall; 90 for a plane
// without a normal.
double tiltFromVertical(const pcl::ModelCoefficients& plane, double pitch, double roll);


#endif  // SORVEL_PCLPOINTCLOUD_H
