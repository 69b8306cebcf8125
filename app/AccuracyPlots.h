// The accuracy run's plots, drawn off screen and written as PNG files.
#ifndef SORVEL_ACCURACYPLOTS_H
#define SORVEL_ACCURACYPLOTS_H

#include <string>

#include "AccuracyRun.h"

// File names of the plots, in the directory of the run's tables.
extern const char* const ERROR_BY_DISTANCE_PNG;  // "accuracy_error_by_distance.png"
extern const char* const POSE_SERIES_PNG;        // "accuracy_pose_series.png"
extern const char* const ERROR_MAP_PNG;          // "accuracy_error_map.png"

// Draws the three plots into `dir`: the mean depth error against the laser's
// depth with the quadratic growth fitted to it, the per-frame pitch, roll and
// height of the levelling, the laser (and the truth), and the relative depth
// error over the frame. Needs a QApplication (an off-screen one will do).
// Each file is written whole or not at all; false with the reasons in
// *problem when one could not be.
bool writeAccuracyPlots(const std::string& dir, const AccuracyPlotData& data, std::string* problem);

// The relative depth error over the frame as a picture: cells coloured from
// 0 to 10 % (and above), cells without laser points dark, a colour bar with
// its scale beside it.
cv::Mat errorMapImage(const AccuracyPlotData& data);

#endif  // SORVEL_ACCURACYPLOTS_H
