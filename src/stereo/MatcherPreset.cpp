/*
 * Derives semi-global matcher settings from a rig's focal length and baseline, and finds those two
 * numbers for a given frame. The path overload of rigOfFrame loads the calibration and hands over
 * to the other, which fits the rig to the image's size. Its results feed the preset, whose
 * settings presetDescription then words.
 */
#include "stereo/MatcherPreset.h"

#include <algorithm>
#include <cmath>

#include <opencv2/imgcodecs.hpp>

#include "util/Say.h"
#include "stereo/Stereo.h"

void applyDatasetPreset(double focal, double baseline, BatchRun::Settings* s)
{
    // Chosen on the real frames against their laser scans (tools/measure_real,
    // README "How right is it"): a 5-pixel window with the smoothness
    // penalties of 8 and 32 times its area, the 3-way mode and the matcher's
    // own pre-filter cap gave the fewest outliers at the highest density.
    const int window = 5;
    s->sgm = true;
    s->threeWay = true;
    s->minDisp = 0;
    const double nearest = focal * baseline / kPresetNearestM;
    // For 700 px and 0.5 m, 350 / 3 = 116.7 pixels, or 7.29 blocks of 16, gives 7; the cap of 32
    // stops at 512 disparities.
    s->nDisp = std::clamp(static_cast<int>(std::lround(nearest / 16.0)), 1, 32);
    s->sadWind = window;
    s->p1 = 8 * window * window;
    s->p2 = 32 * window * window;
    s->preFiltCap = 15;
    s->uniqueness = 10;
    s->speckleWind = 100;
    s->speckleRange = 2;
    s->disp12MaxDiff = 1;
}

std::string presetDescription(double focal, double baseline, const BatchRun::Settings& s)
{
    // The near limit follows the rounded count: 350 / (16 * 7) prints 3.1 m, not 3.0.
    return formatted("dataset preset for a rig of %.1f px and %.3f m: semi-global%s, %d x 16 disparities from %d "
                     "(%.1f m to the far field), block %d, P1 %d, P2 %d",
                     focal, baseline, s.threeWay ? " (3-way)" : "", s.nDisp, s.minDisp,
                     focal * baseline / (16.0 * s.nDisp), s.sadWind, s.p1, s.p2);
}

std::string rigOfFrame(const std::string& recording, const std::string& left, bool colour, double* focal,
                       double* baseline)
{
    const std::string calibration = BatchRun::calibrationFile(recording);
    Stereo stereo;
    stereo.setColourPair(colour);
    // The pair is chosen before loading, since the reader picks its camera entries by it.
    if (stereo.initSorvelStereo(calibration, "", "", "") != 0) return calibration + ": no rig in it";
    return rigOfFrame(stereo, calibration, left, focal, baseline);
}

std::string rigOfFrame(Stereo& stereo, const std::string& calibration, const std::string& left, double* focal,
                       double* baseline)
{
    const cv::Mat frame = cv::imread(left, cv::IMREAD_GRAYSCALE);
    if (frame.empty()) return left + ": not an image";
    // Must precede the reads below: it selects the rectified or raw rig they answer for.
    if (stereo.useFrameSize(frame.cols, frame.rows) != 0)
        return formatted("%s: the rig of %s has no cameras for frames of %d x %d", left.c_str(),
                         calibration.c_str(), frame.cols, frame.rows);
    *focal = stereo.getModelCamera().matrix[0];
    *baseline = stereo.getBaseline();
    // The negated tests also catch NaN; both outputs are already overwritten here.
    if (!(*focal > 0) || !(*baseline > 0)) return calibration + ": no focal length and baseline";
    return std::string();
}
