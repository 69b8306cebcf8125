/*
 * Measures the stereo depth, ground pose and height map of recorded frames against their laser
 * scans, and against ground truth where a recording has it. AccuracyRun::run lists the frames and
 * starts workers, each with its own Stereo, that take the next index under a mutex, match the
 * frame, compute its cloud, call measureFrame and store an Outcome under that index. Meanwhile the
 * calling thread reports progress, then joins the workers. From there on one thread turns the
 * outcomes, in path order, into three CSV tables, the plot data and the closing line.
 */
#include "pipeline/AccuracyRun.h"

#include "io/AtomicFile.h"
#include "util/NumberText.h"
#include "cloud/PclPointCloud.h"
#include "util/Say.h"
#include "stereo/Stereo.h"

#include <opencv2/core/utility.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace fs = std::filesystem;

const char* const AccuracyRun::FRAMES_CSV = "accuracy_frames.csv";
const char* const AccuracyRun::DISTANCE_CSV = "accuracy_by_distance.csv";
const char* const AccuracyRun::SUMMARY_CSV = "accuracy_summary.csv";

// Derives a frame's companion files from the path of its left image. The last four characters of
// the name are taken as its extension: .../0000000012.png has the stem 0000000012 and the scan
// velodyne_points/data/0000000012.bin. A stem that is no integer leaves `index` at its default.
AccuracyFiles accuracyFiles(const std::string& recording, const std::string& left)
{
    AccuracyFiles files;
    const std::string name = fs::path(left).filename().string();
    const std::string stem = name.substr(0, name.size() >= 4 ? name.size() - 4 : 0);
    files.scan = recording + "/velodyne_points/data/" + stem + ".bin";
    files.camToCam = BatchRun::calibrationFile(recording);
    files.veloToCam = fs::path(files.camToCam).parent_path().string() + "/calib_velo_to_cam.txt";
    files.truth = recording + "/ground_truth.yml";
    int index = -1;
    if (parseInteger(stem, 0, 2147483647, &index)) files.index = index;
    return files;
}

// The pose Stereo works with, turned from radians into degrees (0.1 rad is about 5.73). It is
// marked found whatever its origin, so the caller must decide whether it counts as a measured
// pose.
GroundPose poseInForce(const Stereo& stereo)
{
    const Stereo::t_CalibParams& pose = stereo.getCalibParams();
    constexpr double kDegrees = 180.0 / M_PI;
    return {true, pose.pitch * kDegrees, pose.roll * kDegrees, pose.height, 0};
}

// Builds the height map from the cloud `stereo` already holds: the cloud goes into the store as 0,
// is levelled into 1, and 1 replaces it before the map is computed. `levelling` is in degrees and
// is converted back to radians here. An empty cloud or a failed computation gives an empty map.
cv::Mat stereoMap(Stereo& stereo, const GroundPose& levelling)
{
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZRGB>);
    stereo.getReprojectedCloud(cloud);
    if (cloud->empty()) return cv::Mat();
    PclPointCloud store;
    store.setCloud(cloud, 0);
    constexpr double kRadians = M_PI / 180.0;
    store.rotTransCloud(0, 1, levelling.pitchDeg * kRadians, levelling.rollDeg * kRadians, 0, 0, 0,
                        levelling.heightM);
    store.getCloud(cloud, 1);
    cv::Mat scratch, map;
    if (stereo.computeDEM_maxHistEfficientBinary(stereo.getUndistLeft(), stereo.getImg3D(), cloud, kEvalCellWidth,
                                                 kEvalCellHeight, kEvalBinSize, 0.0, &scratch, &map) != 0)
        return cv::Mat();
    return map;
}

// Fills `result` for one frame and returns an empty string, or returns why the frame cannot be
// measured. `stereo` must already hold the frame's 3D points and pose. A map passed in is used as
// it is; an empty one is computed here. Missing laser ground or unusable truth is only reported,
// and the remaining figures still stand.
std::string measureFrame(Stereo& stereo, bool poseFound, const std::string& recording, const std::string& left,
                         FrameAccuracy* result, const cv::Mat& map)
{
    *result = FrameAccuracy();
    if (stereo.getRigFrames() == Stereo::RigFrames::Raw)
        return "its frames are raw: the laser is projected into the dataset's rectified camera, which they are "
               "not in";
    const AccuracyFiles files = accuracyFiles(recording, left);
    std::vector<LaserPoint> scan;
    std::string problem = readLaserScan(files.scan, &scan);
    if (!problem.empty()) return problem;
    LaserProjection projection;
    problem = projection.load(files.veloToCam, files.camToCam, stereo.colourPair());
    if (!problem.empty()) return problem;

    // The laser points are projected into an image of this size, so that each laser pixel can be
    // looked up in the stereo points.
    const cv::Mat points3d = stereo.getImg3D();
    const std::vector<LaserPixel> pixels = laserPixels(scan, projection, points3d.cols, points3d.rows);
    if (pixels.empty())
        return files.scan + ": no point of the scan falls in the frame (empty, or nothing in front of the camera)";
    result->depth = compareDepth(pixels, points3d, stereo.getModelCamera().matrix[0], stereo.getBaseline());
    result->laser = laserGroundPose(scan, projection);
    // The map is made with the pose in force, found or kept.
    const GroundPose levelling = poseInForce(stereo);
    // poseInForce marks its pose as found in any case. Without this test a pose merely kept from
    // before would enter the tables as if this frame had yielded it.
    if (poseFound) result->stereo = levelling;
    const cv::Mat dem = map.empty() ? stereoMap(stereo, levelling) : map;
    result->map = compareMaps(stereo, dem, kEvalCellWidth, kEvalCellHeight, levelling, scan, projection,
                              result->laser);
    if (!result->laser.found)
        say("Accuracy: %s: no laser ground in front (a wall or a vehicle close ahead?); its ground is not "
            "compared\n", left.c_str());
    // The truth file describes the scene from camera 00: the colour pair is
    // measured against its laser only.
    std::error_code ignored;
    // The overload with an error code does not throw; a path that cannot be examined counts as
    // having no truth.
    if (!stereo.colourPair() && fs::exists(files.truth, ignored)) {
        TruthScene scene;
        std::string why = readTruthPose(files.truth, files.index, &result->truth);
        if (why.empty()) why = readTruthScene(files.truth, files.index, &scene);
        // The truth is traced at the scene's own size and compared pixel by pixel, so both images
        // must agree in size.
        if (why.empty() && (scene.width != points3d.cols || scene.height != points3d.rows))
            why = formatted("%s: its images are %d x %d, the frame is %d x %d", files.truth.c_str(), scene.width,
                            scene.height, points3d.cols, points3d.rows);
        if (!why.empty()) {
            // readTruthPose may have filled the pose before the scene failed; clearing it keeps
            // half a truth out of the tables.
            result->truth = GroundPose();
            say("Accuracy: %s; the frame is measured without its truth\n", why.c_str());
        } else {
            const double focal = stereo.getModelCamera().matrix[0], baseline = stereo.getBaseline();
            result->hasTruthDepth = true;
            const TruthView view = traceTruthView(scene);
            result->truthDepth = compareDepth(truthPixels(view), points3d, focal, baseline);
            result->truthDepth.errors = std::vector<DepthError>();  // a frame's worth: not kept
            result->laserTruth = compareLaserWithTruth(scan, projection, scene, focal, baseline);
            // The depth errors against the laser, in result->depth, are kept, because
            // addToErrorMap needs them later. Replacing the vector, unlike clear(), also lets go
            // of its memory.
            result->laserTruth.errors = std::vector<DepthError>();
            if (!dem.empty()) {
                result->hasTruthMap = true;
                result->truthMap = compareMapWithTruth(dem, scene, view);
            }
        }
    }
    return std::string();
}

namespace {

// A frame's outcome in the run.
struct Outcome {
    // Set for measured and skipped frames alike. A frame that a cancelled run did not reach keeps
    // it false and is left out of the tables.
    bool finished = false;
    bool measured = false;
    FrameAccuracy figures;
};

std::string number(double value, const char* format = "%.4f") { return formatted(format, value); }

// A pose difference, or empty fields when either side is missing.
std::string differences(const GroundPose& a, const GroundPose& b)
{
    // Two commas make three empty fields, so the columns after them stay in place.
    if (!a.found || !b.found) return ",,";
    return number(a.pitchDeg - b.pitchDeg) + "," + number(a.rollDeg - b.rollDeg) + "," +
           number(a.heightM - b.heightM);
}

std::string truthMapFields(const FrameAccuracy& f)
{
    // Nine commas for ten empty fields; the count must follow the fields written below.
    if (!f.hasTruthMap) return ",,,,,,,,,";
    const TruthMapAccuracy& m = f.truthMap;
    // No box in view has no box error: empty fields, not a perfect 0.
    const std::string boxErrors = m.boxes > 0 ? number(m.boxMedianM) + "," + number(m.boxP90M) : std::string(",");
    return std::to_string(m.roadCells) + "," + number(m.roadMedianM) + "," + number(m.roadP90M) + "," +
           std::to_string(m.pavementCells) + "," + number(m.pavementMedianM) + "," + number(m.pavementP90M) + "," +
           std::to_string(m.boxes) + "," + std::to_string(m.boxesRaised) + "," + boxErrors;
}

std::string truthDepthFields(const FrameAccuracy& f)
{
    // Seven commas for eight empty fields: five of the stereo depth and three of the laser against
    // the truth.
    if (!f.hasTruthDepth) return ",,,,,,,";
    const DepthAccuracy &d = f.truthDepth, &l = f.laserTruth;
    return std::to_string(d.compared) + "," + number(d.density) + "," + number(d.outlierShare) + "," +
           number(d.meanAbsErrorM) + "," + number(d.meanRelError) + "," + std::to_string(l.compared) + "," +
           number(l.meanAbsErrorM) + "," + number(l.outlierShare);
}

std::string poseFields(const GroundPose& p)
{
    if (!p.found) return ",,";
    return number(p.pitchDeg) + "," + number(p.rollDeg) + "," + number(p.heightM);
}

// The order must match the row put together in AccuracyRun::run, and the commas counted here set
// the length of a skipped frame's row. There are 49 columns, hence 48 commas.
const char* const kFrameColumns =
    "recording,frame,status,laser_pixels,compared,density,outlier_share,mean_abs_error_m,mean_rel_error,"
    "stereo_pitch_deg,stereo_roll_deg,stereo_height_m,laser_pitch_deg,laser_roll_deg,laser_height_m,"
    "laser_ground_points,stereo_minus_laser_pitch_deg,stereo_minus_laser_roll_deg,stereo_minus_laser_height_m,"
    "truth_pitch_deg,truth_roll_deg,truth_height_m,stereo_minus_truth_pitch_deg,stereo_minus_truth_roll_deg,"
    "stereo_minus_truth_height_m,laser_minus_truth_pitch_deg,laser_minus_truth_roll_deg,"
    "laser_minus_truth_height_m,map_cells,map_median_error_m,map_p90_error_m,truth_road_cells,"
    "truth_road_median_error_m,truth_road_p90_error_m,truth_pavement_cells,truth_pavement_median_error_m,"
    "truth_pavement_p90_error_m,truth_boxes,truth_boxes_raised,truth_box_median_error_m,truth_box_p90_error_m,"
    "truth_depth_compared,truth_depth_density,truth_depth_outlier_share,truth_depth_mean_abs_error_m,"
    "truth_depth_mean_rel_error,laser_truth_compared,laser_truth_mean_abs_error_m,laser_truth_outlier_share\n";

// Figures pooled over frames: depth errors weighted by compared pixels,
// pose differences as mean and largest magnitude.
struct Pool {
    // Except for the largest differences, these are plain sums and counts; row() does the
    // dividing. `poses` counts frames with both a stereo and a laser pose, `maps` frames with at
    // least one compared map cell.
    int frames = 0, measured = 0, laserPixels = 0, compared = 0;
    double outliers = 0, absError = 0, relError = 0;
    int poses = 0, maps = 0;
    double mapMedian = 0, mapP90 = 0;
    int truthFrames = 0, truthCompared = 0, laserTruthCompared = 0, boxes = 0, boxesRaised = 0;
    double truthOutliers = 0, truthAbsError = 0, laserTruthAbsError = 0;
    double pitch = 0, roll = 0, height = 0, maxPitch = 0, maxRoll = 0, maxHeight = 0;

    void add(const Outcome& o)
    {
        // Counted before the return, so that `frames` less `measured` is the number of skipped
        // frames.
        ++frames;
        if (!o.measured) return;
        ++measured;
        const DepthAccuracy& d = o.figures.depth;
        laserPixels += d.laserPixels;
        compared += d.compared;
        // A share times its pixel count gives back the number of outliers. 1000 pixels at 0.10 and
        // 3000 at 0.02 pool to 160 of 4000, or 0.04, where a mean over the frames would say 0.06.
        outliers += d.outlierShare * d.compared;
        absError += d.meanAbsErrorM * d.compared;
        relError += d.meanRelError * d.compared;
        if (o.figures.hasTruthDepth) {
            const DepthAccuracy &t = o.figures.truthDepth, &l = o.figures.laserTruth;
            ++truthFrames;
            truthCompared += t.compared;
            truthOutliers += t.outlierShare * t.compared;
            truthAbsError += t.meanAbsErrorM * t.compared;
            laserTruthCompared += l.compared;
            laserTruthAbsError += l.meanAbsErrorM * l.compared;
        }
        if (o.figures.hasTruthMap) {
            boxes += o.figures.truthMap.boxes;
            boxesRaised += o.figures.truthMap.boxesRaised;
        }
        // Medians cannot be pooled from their values alone, so each frame with cells counts once,
        // whatever its number of cells.
        if (o.figures.map.cells > 0) {
            ++maps;
            mapMedian += o.figures.map.medianErrorM;
            mapP90 += o.figures.map.p90ErrorM;
        }
        const GroundPose &s = o.figures.stereo, &l = o.figures.laser;
        // Leaves the function, so figures that do not need both poses have to be added above this
        // line.
        if (!s.found || !l.found) return;
        ++poses;
        // Magnitudes, so that +0.2 and -0.2 degrees average to 0.2 and not to 0.
        const double dp = std::fabs(s.pitchDeg - l.pitchDeg), dr = std::fabs(s.rollDeg - l.rollDeg),
                     dh = std::fabs(s.heightM - l.heightM);
        pitch += dp;
        roll += dr;
        height += dh;
        maxPitch = std::max(maxPitch, dp);
        maxRoll = std::max(maxRoll, dr);
        maxHeight = std::max(maxHeight, dh);
    }

    std::string row(const std::string& name) const
    {
        // With nothing counted the sums are 0 as well, and a divisor of at least 1 prints 0
        // instead of dividing by zero. The count columns tell such a 0 from a perfect result. The
        // fields follow kSummaryColumns.
        const double c = std::max(compared, 1), p = std::max(poses, 1);
        return csvField(name) + "," + std::to_string(frames) + "," + std::to_string(measured) + "," +
               std::to_string(compared) + "," + number(laserPixels ? double(compared) / laserPixels : 0) + "," +
               number(outliers / c) + "," + number(absError / c) + "," + number(relError / c) + "," +
               std::to_string(poses) + "," + number(pitch / p) + "," + number(maxPitch) + "," + number(roll / p) +
               "," + number(maxRoll) + "," + number(height / p) + "," + number(maxHeight) + "," +
               std::to_string(maps) + "," + number(mapMedian / std::max(maps, 1)) + "," +
               number(mapP90 / std::max(maps, 1)) + "," + std::to_string(truthFrames) + "," +
               number(truthOutliers / std::max(truthCompared, 1)) + "," +
               number(truthAbsError / std::max(truthCompared, 1)) + "," +
               number(laserTruthAbsError / std::max(laserTruthCompared, 1)) + "," + std::to_string(boxes) + "," +
               std::to_string(boxesRaised) + "\n";
    }
};

// Adds a frame's relative depth errors to the run's error map.
void addToErrorMap(const DepthAccuracy& depth, AccuracyPlotData* plots)
{
    if (depth.errors.empty()) return;
    const int cell = AccuracyPlotData::kErrorCell;
    // The first frame with errors fixes the image size of the map. A later frame of another size
    // is left out, as its pixels would fall into other cells.
    if (plots->errorSum.empty()) {
        plots->width = depth.width;
        plots->height = depth.height;
        // Rounded up, so that a partial cell at the right or lower edge has its place: a cell of 8
        // would split 1241 pixels into 156 columns.
        plots->errorSum = cv::Mat::zeros((depth.height + cell - 1) / cell, (depth.width + cell - 1) / cell, CV_64F);
        plots->errorCount = cv::Mat::zeros(plots->errorSum.size(), CV_64F);
    }
    if (depth.width != plots->width || depth.height != plots->height) return;
    ++plots->errorFrames;
    for (const DepthError& e : depth.errors) {
        const int row = e.v / cell, column = e.u / cell;
        if (row >= plots->errorSum.rows || column >= plots->errorSum.cols) continue;
        // Relative to the laser: 10.5 m against 10 m adds 0.05. Sum and count stay apart so that a
        // cell's mean can be formed over several frames.
        plots->errorSum.at<double>(row, column) += std::fabs(e.stereoDepth - e.laserDepth) / e.laserDepth;
        plots->errorCount.at<double>(row, column) += 1;
    }
}

const char* const kSummaryColumns =
    "recording,frames,measured,compared,density,outlier_share,mean_abs_error_m,mean_rel_error,"
    "pose_frames,mean_abs_pitch_diff_deg,max_abs_pitch_diff_deg,mean_abs_roll_diff_deg,max_abs_roll_diff_deg,"
    "mean_abs_height_diff_m,max_abs_height_diff_m,map_frames,mean_map_median_error_m,mean_map_p90_error_m,"
    "truth_frames,truth_depth_outlier_share,truth_depth_mean_abs_error_m,laser_truth_mean_abs_error_m,truth_boxes,"
    "truth_boxes_raised\n";

// Where the run's files went, for its closing line: "tables and plots in
// DIR: NAME, NAME, ...".
std::string whereWritten(const std::string& dir, const std::vector<std::string>& tables,
                         const std::vector<std::string>& plots)
{
    if (tables.empty() && plots.empty()) return "nothing written to " + dir;
    std::string names;
    for (const std::vector<std::string>* list : {&tables, &plots})
        for (const std::string& name : *list) names += (names.empty() ? "" : ", ") + name;
    const char* what = plots.empty() ? "tables" : tables.empty() ? "plots" : "tables and plots";
    return std::string(what) + " in " + dir + ": " + names;
}

}  // namespace

// Both check() and run() go through here, so the batch that is checked has the same settings as
// the batch that is run.
void AccuracyRun::configure(BatchRun* batch) const
{
    batch->settings = settings;
    batch->scope = scope;
    batch->jobs = jobs;
    batch->colour = colour;
}

int AccuracyRun::check(const std::string& root, std::string* problem) const
{
    BatchRun batch;
    configure(&batch);
    return batch.check(root, problem);
}

// Returns 0 when each frame was measured, 1 when some were skipped or not reached, and -1 when the
// check fails or an output cannot be written. The closing line stays empty after a failed check.
// onProgress is called on the thread that called run().
int AccuracyRun::run(const std::string& root)
{
    m_closingLine.clear();
    std::string problem;
    if (check(root, &problem) != 0) {
        say("Accuracy: %s; nothing measured\n", problem.c_str());
        return -1;
    }
    BatchRun batch;
    configure(&batch);
    // Rows in the order of the frames' paths: recording by recording, frame
    // by frame, whatever order the directories list them in.
    std::vector<BatchRun::FrameRef> frames = batch.frames(root, true);
    std::sort(frames.begin(), frames.end(),
              [](const BatchRun::FrameRef& a, const BatchRun::FrameRef& b) { return a.left < b.left; });

    BatchRun::Progress progress;
    progress.total = static_cast<int>(frames.size());
    if (onProgress) onProgress(progress);

    const int cores = BatchRun::coresGiven();
    // No more workers than frames, and at least one even for an empty list. With 8 cores, no job
    // limit and 3 frames there are 3 workers, and OpenCV's thread count becomes 8 / 3 = 2, so that
    // the two levels of threads do not crowd the cores.
    const int workers = std::max(1, std::min(jobs > 0 ? std::min(jobs, cores) : cores, progress.total));
    const int savedImageThreads = cv::getNumThreads();
    cv::setNumThreads(std::max(1, cores / workers));

    // Sized before the workers start, because they write by index and the vector must not grow
    // under them. Access is under `mutex` until they are joined.
    std::vector<Outcome> outcomes(frames.size());
    std::mutex mutex;
    std::condition_variable changed;
    size_t next = 0;
    // Captures the locals by reference, so the threads must be joined before run() returns.
    auto work = [&] {
        Stereo stereo;
        stereo.setColourPair(colour);
        // The calibration this worker's Stereo has loaded; consecutive frames of one recording
        // then load it once.
        std::string calibration;
        for (;;) {
            size_t k;
            {
                std::lock_guard<std::mutex> lock(mutex);
                // Cancelling takes effect between frames: one that has been taken is still carried
                // through and stored.
                if (m_cancel || next >= frames.size()) return;
                k = next++;
                progress.current = frames[k].left;
            }
            const BatchRun::FrameRef& frame = frames[k];
            Outcome outcome;
            std::string why;
            try {
                if (frame.recording.empty()) {
                    why = "it lies in no recording";
                } else if (BatchRun::calibrationFile(frame.recording) != calibration &&
                           stereo.initSorvelStereo(BatchRun::calibrationFile(frame.recording), "", "", "") != 0) {
                    why = "the calibration " + BatchRun::calibrationFile(frame.recording) + " cannot be loaded";
                    // Forgets the former calibration, so that the next frame loads its own instead
                    // of relying on what a failed load left behind.
                    calibration.clear();
                } else {
                    calibration = BatchRun::calibrationFile(frame.recording);
                    std::string right = frame.left;
                    // Swaps the eight characters of the camera directory behind the recording and
                    // its slash, such as image_00, for the right camera's; the file name is the
                    // same for both.
                    right.replace(frame.recording.size() + 1, 8, Stereo::rightCameraDir(colour));
                    const BatchRun::Settings& s = settings;
                    // The order matters: the 3D points come from the disparity, and measureFrame
                    // reads both points and pose. A pose given by hand counts as found, otherwise
                    // a refused ground means that none was found.
                    if (!BatchRun::match(stereo, s, frame.left, right))
                        why = "no disparity";
                    else if (stereo.compute3dSorvel("", "", false, s.pitch, s.roll, s.yaw, s.transX, s.transY,
                                                    s.transZ, s.manual) != 0)
                        why = "no cloud";
                    else
                        why = measureFrame(stereo, s.manual || !stereo.groundRefused(), frame.recording,
                                           frame.left, &outcome.figures);
                }
            } catch (const std::exception& error) {
                // An exception leaving a thread's function would end the whole program; here it
                // costs one frame.
                why = error.what();
            }
            // Set on failure too: the waiting loop below counts finished frames and would not end
            // if a skipped one were missing.
            outcome.finished = true;
            outcome.measured = why.empty();
            if (!why.empty())
                say("Accuracy: frame %d (%s): %s; skipped\n", accuracyFiles(frame.recording, frame.left).index,
                    frame.left.c_str(), why.c_str());
            {
                std::lock_guard<std::mutex> lock(mutex);
                outcomes[k] = std::move(outcome);
            }
            changed.notify_all();
        }
    };

    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> pool;
    for (int i = 0; i < workers; ++i) {
        try {
            pool.emplace_back(work);
        } catch (const std::system_error&) {
            // If the system grants no more threads, those already started share the frames. With
            // none at all the calling thread does the work itself, and progress comes when it is
            // done.
            break;
        }
    }
    if (pool.empty()) work();
    {
        std::unique_lock<std::mutex> lock(mutex);
        for (;;) {
            // The time limit covers a notification sent before this wait began, and a cancel,
            // which need not notify. It also ends the wait when there are no frames: 0 of 0 are
            // done.
            changed.wait_for(lock, std::chrono::milliseconds(200));
            int done = 0, skipped = 0;
            for (const Outcome& o : outcomes) {
                done += o.finished;
                skipped += o.finished && !o.measured;
            }
            const bool moved = done != progress.done;
            progress.done = done;
            progress.failed = skipped;
            const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            // Mean time per finished frame times the frames left: 10 of 40 after 20 s leave 60 s.
            // -1 stands for not known yet.
            progress.secondsLeft = done > 0 ? elapsed / done * (progress.total - done) : -1;
            // After a cancel, `next` is the number of frames taken; once as many are finished, no
            // worker holds one.
            const bool over = done == progress.total || (m_cancel && next == static_cast<size_t>(done));
            if (moved && onProgress) {
                // Workers write progress.current under the lock, so the callback gets a copy, and
                // the lock is released meanwhile so that a slow callback does not hold them up.
                const BatchRun::Progress copy = progress;
                lock.unlock();
                onProgress(copy);
                lock.lock();
            }
            if (over) break;
        }
    }
    // From here on the outcomes are read without the lock.
    for (std::thread& t : pool) t.join();
    // OpenCV's thread count applies to the whole process, so the caller's value is put back.
    cv::setNumThreads(savedImageThreads);

    // The files, whole or not at all, once every frame is in.
    const std::string header = "# accuracy of " + root +
                               " against the laser scans; depths and heights in metres, angles in degrees; "
                               "outliers: disparity off by more than 3 px and 5 %\n";
    std::string framesCsv = header + kFrameColumns, distanceCsv = header +
        "recording,frame,from_m,to_m,compared,mean_abs_error_m,mean_rel_error,outlier_share\n";
    std::string summaryCsv = header + kSummaryColumns;
    m_plots = AccuracyPlotData();
    m_plots.colour = colour;
    m_plots.poseGiven = settings.manual;
    // Sums per distance band, weighted by compared pixels as in Pool, so that a frame with few
    // pixels in a band hardly moves its mean.
    std::vector<double> bandAbs(kAccuracyBins, 0.0), bandRel(kAccuracyBins, 0.0), bandOutliers(kAccuracyBins, 0.0);
    std::vector<int> bandCount(kAccuracyBins, 0);
    std::map<std::string, Pool> byRecording;
    // The map sorts by name; this list keeps the order in which the recordings appear among the
    // sorted frames.
    std::vector<std::string> recordingOrder;
    Pool all;
    for (size_t k = 0; k < frames.size(); ++k) {
        const Outcome& o = outcomes[k];
        if (!o.finished) continue;
        const std::string recordingName =
            frames[k].recording.empty() ? std::string() : fs::path(frames[k].recording).filename().string();
        const std::string frameName = fs::path(frames[k].left).stem().string();
        const std::string key = csvField(recordingName) + "," + csvField(frameName);
        // Has to come before the next line, where operator[] creates the entry.
        if (!byRecording.count(recordingName)) recordingOrder.push_back(recordingName);
        byRecording[recordingName].add(o);
        all.add(o);
        if (!o.measured) {
            // The key brings one comma and ",skipped" another, so 48 - 2 = 46 more fill the 49
            // columns.
            const size_t commas = std::count(kFrameColumns, kFrameColumns + std::strlen(kFrameColumns), ',');
            framesCsv += key + ",skipped" + std::string(commas - 2, ',') + "\n";
            continue;
        }
        const FrameAccuracy& f = o.figures;
        const DepthAccuracy& d = f.depth;
        // Fields in the order of kFrameColumns. A pose, map or truth that is missing gives empty
        // fields, so the row keeps its length.
        framesCsv += key + ",measured," + std::to_string(d.laserPixels) + "," + std::to_string(d.compared) + "," +
                     number(d.density) + "," + number(d.outlierShare) + "," + number(d.meanAbsErrorM) + "," +
                     number(d.meanRelError) + "," + poseFields(f.stereo) + "," + poseFields(f.laser) + "," +
                     (f.laser.found ? std::to_string(f.laser.points) : std::string()) + "," +
                     differences(f.stereo, f.laser) + "," + poseFields(f.truth) + "," +
                     differences(f.stereo, f.truth) + "," + differences(f.laser, f.truth) + "," +
                     (f.map.computed ? std::to_string(f.map.cells) + "," + number(f.map.medianErrorM) + "," +
                                           number(f.map.p90ErrorM)
                                     : std::string(",,")) +
                     "," + truthMapFields(f) + "," + truthDepthFields(f) + "\n";
        m_plots.poses.push_back({recordingName, frameName, f.stereo, f.laser, f.truth});
        addToErrorMap(d, &m_plots);
        // Bounded by both sizes, as the frame's bins come from compareDepth and the sums from
        // kAccuracyBins.
        for (size_t i = 0; i < d.byDistance.size() && i < bandAbs.size(); ++i) {
            const AccuracyBin& bin = d.byDistance[i];
            bandAbs[i] += bin.meanAbsErrorM * bin.compared;
            bandRel[i] += bin.meanRelError * bin.compared;
            bandOutliers[i] += bin.outlierShare * bin.compared;
            bandCount[i] += bin.compared;
        }
        for (const AccuracyBin& b : d.byDistance)
            distanceCsv += key + "," + number(b.fromM, "%.0f") + "," + number(b.toM, "%.0f") + "," +
                           std::to_string(b.compared) + "," + number(b.meanAbsErrorM) + "," +
                           number(b.meanRelError) + "," + number(b.outlierShare) + "\n";
    }
    for (int i = 0; i < kAccuracyBins; ++i) {
        AccuracyBin bin;
        bin.fromM = i * kAccuracyBinM;
        bin.toM = (i + 1) * kAccuracyBinM;
        bin.compared = bandCount[i];
        // A band without pixels is still added, with a count of 0, so that the list has
        // kAccuracyBins entries.
        if (bin.compared > 0) {
            bin.meanAbsErrorM = bandAbs[i] / bin.compared;
            bin.meanRelError = bandRel[i] / bin.compared;
            bin.outlierShare = bandOutliers[i] / bin.compared;
        }
        m_plots.byDistance.push_back(bin);
    }
    for (const std::string& name : recordingOrder) summaryCsv += byRecording[name].row(name);
    summaryCsv += all.row("all");

    bool written = true;
    std::vector<std::string> tables, plots;
    const std::pair<const char*, const std::string*> files[] = {
        {FRAMES_CSV, &framesCsv}, {DISTANCE_CSV, &distanceCsv}, {SUMMARY_CSV, &summaryCsv}};
    // A table that fails does not stop the next one; the failure is remembered for the return
    // value, and the closing line names just the files that were written.
    for (const auto& [name, content] : files) {
        std::string why;
        const std::string path = root + "/" + BatchRun::logName(name, colour);
        if (!writeFileAtomically(path, *content, &why)) {
            reportWriteFailure(path, why);
            written = false;
        } else {
            tables.push_back(BatchRun::logName(name, colour));
        }
    }
    // Drawing is optional: without a drawPlots function the run is not a failure, and m_plots is
    // filled all the same.
    if (drawPlots) {
        std::string why;
        if (!drawPlots(root, m_plots, &why, &plots)) {
            explain("Accuracy: the plots cannot be written: %s\n", why.c_str());
            written = false;
        }
    }
    const int skipped = all.frames - all.measured;
    const double c = std::max(all.compared, 1);
    // Frames that were not reached count as skipped: of 100 frames, 60 finished and 57 measured
    // before a cancel give 3 + 40 = 43.
    m_closingLine = formatted("Accuracy: %d frames, %d measured, %d skipped; %.1f %% outliers, mean depth error "
                              "%.3f m (%.2f %%)",
                              progress.total, all.measured, skipped + (progress.total - all.frames),
                              100.0 * all.outliers / c, all.absError / c, 100.0 * all.relError / c);
    if (all.poses > 0)
        m_closingLine += formatted("; ground against the laser: pitch %.3f deg, roll %.3f deg, height %.3f m "
                                   "(mean absolute differences)",
                                   all.pitch / all.poses, all.roll / all.poses, all.height / all.poses);
    m_closingLine += "; " + whereWritten(root, tables, plots);
    say("%s\n", m_closingLine.c_str());
    // A failed write outranks skipped frames in the result.
    if (!written) return -1;
    return all.measured == progress.total ? 0 : 1;
}
