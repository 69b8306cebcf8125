// Legends for the image windows: a strip below a picture that tells which
// value each colour stands for, with a few labelled ticks and the unit.
#ifndef SORVEL_COLOURBAR_H
#define SORVEL_COLOURBAR_H

#include <string>
#include <vector>

#include <opencv2/core.hpp>

// The colours of a scale, lowest value first, in BGR order.
using ColourScale = std::vector<cv::Vec3b>;

// 256 greys from black to white.
ColourScale greyScale();
// The jet scale of the image library (blue, cyan, yellow, red), 256 colours.
ColourScale jetScale();
// A scale from three lists of red, green and blue values, as the colour-scale
// file gives them; lists of unequal length are cut to the shortest.
ColourScale scaleFromRgb(const std::vector<int>& r, const std::vector<int>& g, const std::vector<int>& b);

// A two-colour scale over low to high: `below` under threshold, `above` from
// it on, in steps of a thousandth of the range.
ColourScale thresholdScale(double threshold, double low, double high, cv::Vec3b below, cv::Vec3b above);

// The colour of value on a scale spanning low to high: values at or below low
// take the first colour, at or above high the last; a value that is not a
// number, or an empty range, takes the first.
cv::Vec3b colourOf(const ColourScale& scale, double value, double low, double high);

// Height in pixels of the strip withColourBar adds.
constexpr int kColourBarHeight = 46;

// picture (8-bit grey or BGR) in BGR with a strip added below it: the scale
// from low (left) to high (right), five labelled ticks and `unit` after the
// last label. The picture's own pixels are kept as they are; the strip is at
// least wide enough for its labels. An empty picture gives an empty image.
cv::Mat withColourBar(const cv::Mat& picture, const ColourScale& scale, double low, double high,
                      const std::string& unit);

#endif
