#ifndef SORVEL_OPERATIONS_H
#define SORVEL_OPERATIONS_H

#include <opencv2/core.hpp>

#include <string>

// Image operations on disparity and height images.
//
// Histograms are single-column CV_32F matrices of counts, one row per bin.
// A histogram over [z_min, z_max) with bin width bean_size has
// nBins = (int)((z_max - z_min) / bean_size) equal bins; the range is spread
// evenly over them and values outside it are not counted.

// True when an image window can be opened, that is when some display is
// set; otherwise prints "No display: window "<window>" not shown" and
// returns false (the window system would end the process).
bool canShowImageWindows(const char* window);

// Shows `image` in the named window, which the user may resize (the picture
// keeps its shape in it). A window opened here starts at the picture's size;
// one already open keeps the size it has.
// Without the display library (a program that shows nothing) it says so in
// one line instead.
void showImageWindow(const std::string& window, const cv::Mat& image);
// How showImageWindow shows a picture: given once by the display library.
using ImageWindowShower = void (*)(const std::string& window, const cv::Mat& image);
void setImageWindowShower(ImageWindowShower shower);

// Cleans an 8-bit disparity image band by band: each band of N disparity
// levels is closed (two dilations, two erosions with a 3x3 square) and painted
// into the result from near to far, so farther bands win where they overlap.
// Shows the input in "Disparity" and the result in "pimienta".
// Returns 1; -1 when N is odd ("N tiene que ser par") or the input is not a
// non-empty 8-bit single-channel image, leaving *disparityMap untouched.
int filterDisparity(cv::Mat disparity, cv::Mat* disparityMap, int N);

// Coarse map of how peaked the height distribution of each cell is: the
// image is cut into v_div x u_div cells, each cell's histogram counts the
// pixels whose value scaled by 255 / (max - min) is not zero, and the count of
// its fullest bin, scaled to 8 bits and enlarged bilinearly to the image size,
// goes to *dst. *dst is empty when the image is empty or constant, when the
// range holds no bin, or when the cell grid does not fit the image.
void elevationMap(cv::Mat scr, cv::Mat* dst, int u_div, int v_div,
                  float z_min, float z_max, float bean_size);

// Histogram of channel 0 of scr over [z_min, z_max), counting only pixels
// where mask is non-zero (an empty mask counts every pixel). Returns the count
// of the fullest bin (the first of equal maxima) and sets
// *z_mode = z_min + bean_size * (index + 1). When there is no bin (empty
// image, range narrower than one bin, invalid range) the histogram is empty,
// *z_mode = z_min and the result is 0; nothing is thrown.
int histogram(cv::Mat scr, float z_min, float z_max, float bean_size,
              float* z_mode, cv::Mat mask, cv::Mat* histogram);

// Fits a Gaussian to a histogram through a least-squares parabola
// y = a x^2 + b x + c on the logarithm of the counts (empty bins count as
// 0.001), with x the start of each bin. Prints a, b and c. On success sets
// *peak = exp(c - b^2 / 4a), *mean = -b / 2a, *variance = sqrt(-1 / a)
// (sigma * sqrt(2)) and returns 0. The caller's histogram is not changed.
// Returns -1 with all three outputs 0 when the fit is degenerate: fewer than
// three bins, a singular system, or a parabola that does not open downward.
int gaussianFit(float z_min, cv::Mat hist, float bean_size,
                float* peak, float* mean, float* variance);

// The plot drawHistAndGaussian shows, before enlarging: an 8-bit 3-channel
// black image of H rows (H = integer part of the largest count) and one
// column per bin, with a red dot at row H - count of each bin (the fullest
// bin on row 0). Bins with a count below 1 or not finite get no dot.
// Empty when there is nothing to draw or either side would exceed 32000.
cv::Mat plotHistogram(cv::Mat hist);

// Shows plotHistogram(hist), enlarged 20 times bilinearly, in the window
// "HISTOGRAMA". The Gaussian parameters are not drawn. Returns 0; -1 with a
// message when the histogram is empty, all zero, or too large to show.
int drawHistAndGaussian(cv::Mat hist, float z_min, float bean_size,
                        float peak, float mean, float variance);

#endif
