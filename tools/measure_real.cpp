// measure_real ROOT [COLOUR_ROOT]: on every frame below ROOT that has a
// laser scan, our chain (the dataset preset, the pose found on the ground)
// against a plain semi-global matching script (128 disparities, window 5,
// P1 = 8 w^2, P2 = 32 w^2, uniqueness 10, speckle window 100 and range 2,
// left-right check 1, the 3-way mode, disparities from 0), both on the same
// laser pixels: outliers (disparity off by more than 3 px and 5 %) and
// density, per frame and overall; and the chain's pose against the laser's
// ground plane and its elevation map's median cell against the laser's map.
// A Markdown table on standard output.
// ROOT is the grey tree (cameras 00/01 the colour pair's grey, as
// make_grey_tree lays it out). With COLOUR_ROOT, a tree of the same frames
// with the colour pair (sorvel-import of the download), the chain also runs
// on the colour pair there, in the same run, and the table gives both paths.
#include <opencv2/calib3d.hpp>
#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <unistd.h>
#include <limits>
#include <string>
#include <vector>

#include "eval/Accuracy.h"
#include "pipeline/AccuracyRun.h"
#include "pipeline/BatchRun.h"
#include "io/LaserScan.h"
#include "stereo/MatcherPreset.h"
#include "util/Say.h"
#include "stereo/Stereo.h"

namespace {

// The plain script's disparity, reprojected as the chain's points are
// (x right, y down, z ahead; NaN where nothing was matched).
cv::Mat plainPoints(const std::string& left, const std::string& right, double focal, double cx, double cy,
                    double baseline)
{
    const cv::Mat l = cv::imread(left, cv::IMREAD_GRAYSCALE), r = cv::imread(right, cv::IMREAD_GRAYSCALE);
    if (l.empty() || r.empty() || l.size() != r.size()) return cv::Mat();
    const int w = 5;
    cv::Ptr<cv::StereoSGBM> sgbm = cv::StereoSGBM::create(0, 128, w, 8 * w * w, 32 * w * w, 1, 0, 10, 100, 2,
                                                          cv::StereoSGBM::MODE_SGBM_3WAY);
    cv::Mat fixed;
    sgbm->compute(l, r, fixed);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    cv::Mat points(fixed.size(), CV_32FC3, cv::Scalar(nan, nan, nan));
    for (int v = 0; v < fixed.rows; ++v)
        for (int u = 0; u < fixed.cols; ++u) {
            const double d = fixed.at<short>(v, u) / 16.0;
            if (!(d > 0)) continue;
            const double z = focal * baseline / d;
            points.at<cv::Vec3f>(v, u) = cv::Vec3f(static_cast<float>((u - cx) * z / focal),
                                                   static_cast<float>((v - cy) * z / focal), static_cast<float>(z));
        }
    return points;
}

struct Totals {
    int laserPixels = 0, compared = 0;
    double outliers = 0;
    void add(const DepthAccuracy& d)
    {
        laserPixels += d.laserPixels;
        compared += d.compared;
        outliers += d.outlierShare * d.compared;
    }
    double outlierShare() const { return compared ? outliers / compared : 0; }
    double density() const { return laserPixels ? static_cast<double>(compared) / laserPixels : 0; }
};

struct Spread {
    int count = 0;
    double sum = 0, worst = 0;
    void add(double value)
    {
        ++count;
        sum += std::fabs(value);
        worst = std::max(worst, std::fabs(value));
    }
    double mean() const { return count ? sum / count : 0; }
};

// What the plain script needs of a pair's cameras.
struct PairRig {
    double focal = 0, baseline = 0, cx = 0, cy = 0;
};

// The chain on one frame of a recording, on the grey pair or the colour one:
// its figures and the pair's rig, or why it could not measure them.
std::string measureChain(const std::string& recording, const std::string& left, bool colour, FrameAccuracy* figures,
                         PairRig* rig)
{
    std::string right = left;
    right.replace(recording.size() + 1, 8, Stereo::rightCameraDir(colour));
    double focal = 0, baseline = 0;
    std::string why = rigOfFrame(recording, left, colour, &focal, &baseline);
    if (!why.empty()) return why;
    Stereo stereo;
    stereo.setColourPair(colour);
    BatchRun::Settings s;
    s.manual = false;
    applyDatasetPreset(focal, baseline, &s);
    if (stereo.initSorvelStereo(BatchRun::calibrationFile(recording), "", "", "") != 0) return "no calibration";
    const Stereo::t_Camera camera = stereo.getModelCamera();
    *rig = PairRig{focal, baseline, camera.matrix[2], camera.matrix[5]};
    if (!BatchRun::match(stereo, s, left, right)) return "no disparity";
    if (stereo.compute3dSorvel("", "", false, 0, 0, 0, 0, 0, 0, false) != 0) return "no cloud";
    return measureFrame(stereo, !stereo.groundRefused(), recording, left, figures);
}

// The figures of one path over all frames.
struct Path {
    Totals depth;
    Spread pitch, roll, map;

    // Adds a frame; its table cells: outliers, density, pitch, roll, map cell.
    std::string add(const FrameAccuracy& figures)
    {
        depth.add(figures.depth);
        std::string cells = formatted("| %.2f %% | %.3f ", 100 * figures.depth.outlierShare, figures.depth.density);
        if (figures.stereo.found && figures.laser.found) {
            const double dp = figures.stereo.pitchDeg - figures.laser.pitchDeg;
            const double dr = figures.stereo.rollDeg - figures.laser.rollDeg;
            pitch.add(dp);
            roll.add(dr);
            cells += formatted("| %+.3f | %+.3f ", dp, dr);
        } else {
            cells += "| – | – ";
        }
        if (figures.map.cells > 0) {
            map.add(figures.map.medianErrorM);
            cells += formatted("| %.4f ", figures.map.medianErrorM);
        } else {
            cells += "| – ";
        }
        return cells;
    }
    std::string overall() const
    {
        return formatted("| **%.2f %%** | **%.3f** | mean %.3f, worst %.3f | mean %.3f, worst %.3f | "
                         "mean %.4f, worst %.4f ",
                         100 * depth.outlierShare(), depth.density(), pitch.mean(), pitch.worst, roll.mean(),
                         roll.worst, map.mean(), map.worst);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2 || argc > 3 || std::string(argv[1]) == "--help") {
        explain("usage: measure_real ROOT [COLOUR_ROOT]   (the grey tree with laser scans; the same frames "
                "with the colour pair)\n");
        return 2;
    }
    const std::string colourRoot = argc == 3 ? argv[2] : "";
    BatchRun walk;
    walk.scope = BatchRun::Scope::AllScenes;
    std::vector<BatchRun::FrameRef> frames = walk.frames(argv[1]);
    std::sort(frames.begin(), frames.end(),
              [](const BatchRun::FrameRef& a, const BatchRun::FrameRef& b) { return a.left < b.left; });
    if (frames.empty()) {
        explain("measure_real: no frames below %s\n", argv[1]);
        return 1;
    }
    // The libraries' chatter goes to standard error; the table alone to standard output.
    const int table = dup(fileno(stdout));
    dup2(fileno(stderr), fileno(stdout));
    FILE* out = fdopen(table, "w");

    const char* pathColumns = "| %s outliers | %s density | %s pitch diff (deg) | %s roll diff (deg) | "
                              "%s map median cell (m) ";
    std::string header = "| frame ";
    if (!colourRoot.empty()) header += formatted(pathColumns, "colour", "colour", "colour", "colour", "colour");
    header += formatted(pathColumns, "grey", "grey", "grey", "grey", "grey");
    header += "| plain outliers | plain density |\n|---|";
    for (int column = colourRoot.empty() ? 7 : 12; column > 0; --column) header += "---|";
    std::fprintf(out, "%s\n", header.c_str());
    Path colour, grey;
    Totals plain;
    int failures = 0;
    for (const BatchRun::FrameRef& frame : frames) {
        if (frame.recording.empty()) continue;
        const std::string drive = std::filesystem::path(frame.recording).filename().string();
        const std::string stem = std::filesystem::path(frame.left).stem().string();
        const std::string name = drive + "/" + stem;
        std::string right = frame.left;
        right.replace(frame.recording.size() + 1, 8, "image_01");
        FrameAccuracy greyFigures, colourFigures;
        PairRig rig, colourRig;
        std::string why = measureChain(frame.recording, frame.left, false, &greyFigures, &rig);
        if (why.empty() && !colourRoot.empty()) {
            const std::string recording = colourRoot + "/road/" + drive;
            why = measureChain(recording, recording + "/image_02/data/" + stem + ".png", true, &colourFigures,
                               &colourRig);
            if (!why.empty()) why = "colour pair: " + why;
        }
        cv::Mat points;
        if (why.empty()) {
            points = plainPoints(frame.left, right, rig.focal, rig.cx, rig.cy, rig.baseline);
            if (points.empty()) why = "the plain script found no disparity";
        }
        DepthAccuracy plainDepth;
        if (why.empty()) {
            const AccuracyFiles files = accuracyFiles(frame.recording, frame.left);
            std::vector<LaserPoint> scan;
            LaserProjection projection;
            why = readLaserScan(files.scan, &scan);
            if (why.empty()) why = projection.load(files.veloToCam, files.camToCam);
            if (why.empty())
                plainDepth = compareDepth(laserPixels(scan, projection, points.cols, points.rows), points, rig.focal,
                                          rig.baseline);
        }
        if (!why.empty()) {
            explain("measure_real: %s: %s\n", frame.left.c_str(), why.c_str());
            ++failures;
            continue;
        }
        std::string row = "| " + name + " ";
        if (!colourRoot.empty()) row += colour.add(colourFigures);
        row += grey.add(greyFigures);
        plain.add(plainDepth);
        row += formatted("| %.2f %% | %.3f |", 100 * plainDepth.outlierShare, plainDepth.density);
        std::fprintf(out, "%s\n", row.c_str());
    }
    std::string last = "| **all** ";
    if (!colourRoot.empty()) last += colour.overall();
    last += grey.overall();
    last += formatted("| **%.2f %%** | **%.3f** |", 100 * plain.outlierShare(), plain.density());
    std::fprintf(out, "%s\n", last.c_str());
    std::fclose(out);
    return failures == 0 ? 0 : 1;
}
