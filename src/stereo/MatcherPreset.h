// Matcher settings made for a rig rather than typed in: the preset for the
// dataset's rectified rig, its disparity range derived from the rig in force.
#ifndef SORVEL_MATCHERPRESET_H
#define SORVEL_MATCHERPRESET_H

#include <string>

#include "pipeline/BatchRun.h"

class Stereo;

// The nearest distance the dataset preset's disparity range reaches, metres.
constexpr double kPresetNearestM = 3.0;

// Sets the semi-global matcher's settings of `settings` (the pose is left as
// it is) for a rectified rig of `focal` pixels and `baseline` metres: from
// disparity 0 (the far field) to the multiple of 16 nearest to focal *
// baseline / kPresetNearestM (at least 16). Every value lies within the dialog's controls.
void applyDatasetPreset(double focal, double baseline, BatchRun::Settings* settings);

// What the preset set, for a rig of `focal` pixels and `baseline` metres,
// in words (no line end).
std::string presetDescription(double focal, double baseline, const BatchRun::Settings& settings);

// The focal length (pixels) and baseline (metres) of the rig the frame
// `left` of `recording` is matched with (its day's calibration, the grey pair
// or with `colour` the colour pair, rectified or raw as the frame's size
// says). Empty, or why there is none.
std::string rigOfFrame(const std::string& recording, const std::string& left, bool colour, double* focal,
                       double* baseline);
// The same for a rig already loaded from `calibration` (named in the
// reasons); the rig is then the one for the frame's size.
std::string rigOfFrame(Stereo& stereo, const std::string& calibration, const std::string& left, double* focal,
                       double* baseline);

#endif  // SORVEL_MATCHERPRESET_H
