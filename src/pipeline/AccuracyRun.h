// The accuracy of a stereo run over a scope of the dataset: every frame goes
// through the batch's stereo chain (matcher, reprojection, pose) without
// storing anything, and is measured against its laser scan (and its truth,
// for a generated recording). One CSV row per frame, its depth errors by
// distance, and a summary per recording and for the run, in the scan root.
#ifndef SORVEL_ACCURACYRUN_H
#define SORVEL_ACCURACYRUN_H

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "eval/Accuracy.h"
#include "pipeline/BatchRun.h"

class Stereo;

// A frame's figures, with what they were measured against.
struct FrameAccuracy {
    DepthAccuracy depth;
    GroundPose stereo;  // the pose the chain found or was given (not found: ground refused, pose kept)
    GroundPose laser;   // the laser's ground in front
    GroundPose truth;   // from the recording's truth file, when it has one
    MapAccuracy map;    // the stereo elevation map against the laser's
    bool hasTruthMap = false;
    TruthMapAccuracy truthMap;  // the stereo map against the truth's surfaces
    bool hasTruthDepth = false;
    DepthAccuracy truthDepth;   // stereo against the truth at every pixel (without its errors list)
    DepthAccuracy laserTruth;   // the laser against the truth
};

// The pose the frame `stereo` holds is levelled with (found on its ground or
// given), in degrees and metres.
GroundPose poseInForce(const Stereo& stereo);

// The elevation map's cells the evaluation uses: the dialog's defaults.
constexpr int kEvalCellWidth = 8, kEvalCellHeight = 8;
constexpr double kEvalBinSize = 0.01;

// The stereo elevation map of the frame `stereo` holds, its cloud levelled
// with `levelling` (kEvalCellWidth x kEvalCellHeight cells); empty when none
// can be made.
cv::Mat stereoMap(Stereo& stereo, const GroundPose& levelling);

// The files of a frame beside its left image "R/image_00/data/N.png": the
// scan "R/velodyne_points/data/N.bin", the day's "calib_velo_to_cam.txt"
// beside its "calib_cam_to_cam.txt", and "R/ground_truth.yml".
struct AccuracyFiles {
    std::string scan, veloToCam, camToCam, truth;
    int index = -1;  // N
};
AccuracyFiles accuracyFiles(const std::string& recording, const std::string& left);

// Measures the frame `stereo` holds (its reprojection and pose, from the
// frame's left image `left` of `recording`). An empty string, or why the frame
// cannot be measured (a missing or broken scan or laser calibration, raw
// frames); a truth file that cannot be read is said in a line and leaves the
// truth out. `map` is the frame's stereoMap when the caller made it already.
std::string measureFrame(Stereo& stereo, bool poseFound, const std::string& recording, const std::string& left,
                         FrameAccuracy* result, const cv::Mat& map = cv::Mat());

// What the run's plots are drawn from.
struct AccuracyPlotData {
    std::vector<AccuracyBin> byDistance;  // pooled over the measured frames
    struct FramePose {
        std::string recording, frame;
        GroundPose stereo, laser, truth;
    };
    std::vector<FramePose> poses;  // measured frames, in the tables' order
    // Relative depth error pooled over the frames per cell of kErrorCell x
    // kErrorCell pixels (CV_64F sums and counts), for frames of the first
    // measured frame's size.
    static constexpr int kErrorCell = 8;
    cv::Mat errorSum, errorCount;
    int width = 0, height = 0;
    int errorFrames = 0;  // frames pooled into the error map
    // The levelling's pitch and roll were given (no --auto-pose) rather than
    // found on the ground; its height is given either way (--z, or the
    // camera height --auto-pose keeps).
    bool poseGiven = false;
    bool colour = false;  // of a colour run: the plots' names are BatchRun::logName's
};

class AccuracyRun {
public:
    static const char* const FRAMES_CSV;    // "accuracy_frames.csv"
    static const char* const DISTANCE_CSV;  // "accuracy_by_distance.csv"
    static const char* const SUMMARY_CSV;   // "accuracy_summary.csv"

    BatchRun::Settings settings;
    BatchRun::Scope scope = BatchRun::Scope::CurrentSequence;
    int jobs = 0;  // frames at once; 0: one per core given
    // The colour pair (see BatchRun::colour): its files are named by
    // BatchRun::logName, so that a grey run's are kept; the truth file, which
    // describes the scene from camera 00, is left out.
    bool colour = false;
    // Called on the run's own thread after each frame and once at the start.
    std::function<void(const BatchRun::Progress&)> onProgress;
    // Draws the run's plots into the scan root once the tables are written,
    // before the closing line: the names of the files written go to
    // *written; false with the reasons in *problem when one could not be.
    std::function<bool(const std::string& dir, const AccuracyPlotData& data, std::string* problem,
                       std::vector<std::string>* written)>
        drawPlots;

    // The batch's checks: settings, scan root, frames, disparity search.
    int check(const std::string& root, std::string* problem) const;
    // Returns 0 when every frame was measured, 1 when some were skipped or the
    // run was cancelled, -1 when it could not start or its files could not be
    // written (said on standard output). The closing line gives the figures
    // of the run and where its tables and plots went.
    int run(const std::string& root);
    const std::string& closingLine() const { return m_closingLine; }
    // The figures the plots show, once run has returned.
    const AccuracyPlotData& plotData() const { return m_plots; }
    void cancel() { m_cancel = true; }

private:
    void configure(BatchRun* batch) const;
    std::atomic<bool> m_cancel{false};
    std::string m_closingLine;
    AccuracyPlotData m_plots;
};

#endif  // SORVEL_ACCURACYRUN_H
