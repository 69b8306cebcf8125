// The file of a frame's range image: the matrix under the key "img25" in the
// image library's persistence text (cv::FileStorage), written whole or not at
// all. The YAML text of a float matrix is made here, byte for byte what the
// library writes and several times faster; the library writes every other
// kind itself.
#ifndef SORVEL_RANGEIMAGEFILE_H
#define SORVEL_RANGEIMAGEFILE_H

#include <string>

#include <opencv2/core.hpp>

// The compression level of the compressed files (gzip, written by
// libdeflate). The library wrote them with zlib at level 3; on a real frame's
// range image zlib's level 1 takes half that time for 4 % more bytes (a third
// of the plain text either way), and libdeflate's level 1 half of zlib's
// again, for 6 % fewer bytes than zlib's level 1; its level 2 takes as long as
// zlib's level 1 (bench/bench_rangeimage.cpp).
constexpr int kRangeImageGzipLevel = 1;

// What cv::FileStorage writes in YAML for `range` alone under "img25": the
// header, the matrix's rows, cols and dt, and its data list wrapped as the
// library wraps it. False, with *text untouched, for any matrix that is not a
// non-empty two-dimensional CV_32FC1 one.
bool rangeImageYaml(const cv::Mat& range, std::string* text);

// `text` as one gzip member compressed at `level` (libdeflate's 0 to 12); false
// when it cannot be compressed.
bool gzipText(const std::string& text, int level, std::string* packed);

// Writes `range` under "img25" to `fileName` in the format the library takes
// from that name: compressed with gzip when the name ends in ".yml.gz". The
// file is replaced whole or left as it was; false with the reason in *why.
bool writeRangeImage(const std::string& fileName, const cv::Mat& range, std::string* why);

#endif  // SORVEL_RANGEIMAGEFILE_H
