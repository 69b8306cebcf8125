// The accuracy run's plots, drawn off screen and written as PNG files.
#ifndef SORVEL_ACCURACYPLOTS_H
#define SORVEL_ACCURACYPLOTS_H

#include <string>
#include <vector>

#include "pipeline/AccuracyRun.h"

// File names of the plots, in the directory of the run's tables.
extern const char* const ERROR_BY_DISTANCE_PNG;  // "accuracy_error_by_distance.png"
extern const char* const POSE_SERIES_PNG;        // "accuracy_pose_series.png"
extern const char* const ERROR_MAP_PNG;          // "accuracy_error_map.png"

// Draws the three plots into `dir`: the mean depth error against the laser's
// depth with the pixels each band rests on and the quadratic growth fitted
// to it, the per-frame pitch, roll and height of the levelling, the laser and
// the truth with the recordings marked off, and the relative depth error over
// the frame. Needs a QApplication (an off-screen one will do). Each file is
// written whole or not at all; the names of those written go to *written
// (when given); false with the reasons in *problem when one could not be.
bool writeAccuracyPlots(const std::string& dir, const AccuracyPlotData& data, std::string* problem,
                        std::vector<std::string>* written = nullptr);

// The relative depth error over the frame as a picture: cells coloured from
// 0 to 10 % (and above), cells without laser points dark, pixel axes, a
// colour bar with its scale and unit beside it and a note of the frames and
// pixels it pools. *frameArea, when given, gets where the frame lies in the
// picture (the frame's pixels scaled evenly into it), *barArea the colour
// bar's (its top: 10 % and above). Needs a QApplication.
cv::Mat errorMapImage(const AccuracyPlotData& data, cv::Rect* frameArea = nullptr, cv::Rect* barArea = nullptr);

#endif  // SORVEL_ACCURACYPLOTS_H
