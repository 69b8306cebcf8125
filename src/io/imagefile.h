#ifndef SORVEL_IMAGEFILE_H
#define SORVEL_IMAGEFILE_H

#include <string>

#include <opencv2/core.hpp>

// Why an image file that the image library did not read cannot be read, in a
// few words for a message: the system's reason when it cannot be opened,
// "it is a directory", "it is empty", or that the image library does not know
// or cannot decode its content.
std::string imageFileProblem(const std::string& path);

// The largest frame image read: no side beyond kFrameMaxSide pixels and no
// more than kFrameMaxPixels pixels in all (a 4096 x 4096 camera fits).
constexpr int kFrameMaxSide = 16384;
constexpr long long kFrameMaxPixels = 1LL << 24;

// What keeps a frame image from being decoded, judged from its header alone
// before the image library allocates anything: that it is not a PNG, JPEG,
// BMP or Netpbm (P1 to P6) image, that its header is cut short or declares no
// size, or that the size it declares is larger than any frame. Empty when the
// header declares a frame's size, or when the file cannot be read at all
// (imageFileProblem says why).
std::string frameHeaderProblem(const std::string& path);

// Why a frame image did not read: the header's problem, or else the file's.
std::string frameImageProblem(const std::string& path);

// A frame image as cv::imread(path, flags) reads it, or an empty image when its
// header shows it is no frame (frameHeaderProblem).
cv::Mat readFrameImage(const std::string& path, int flags);

#endif  // SORVEL_IMAGEFILE_H
