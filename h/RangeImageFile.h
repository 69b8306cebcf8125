// The file of a frame's range image: the matrix under the key "img25" in the
// image library's persistence text (cv::FileStorage), written whole or not at
// all. The YAML text of a float matrix is made here, byte for byte what the
// library writes and several times faster; the library writes every other
// kind itself.
#ifndef SORVEL_RANGEIMAGEFILE_H
#define SORVEL_RANGEIMAGEFILE_H

#include <string>

#include <opencv2/core.hpp>

// The zlib level of the compressed files. The library wrote them at level 3;
// on a real frame's range image level 1 takes half that time for 4 % more
// bytes (a third of the plain text either way), and is the cheapest level
// (bench/bench_rangeimage.cpp); zlib's strategies without string matching
// save a fifth of its time but leave half as many bytes again.
constexpr int kRangeImageGzipLevel = 1;

// What cv::FileStorage writes in YAML for `range` alone under "img25": the
// header, the matrix's rows, cols and dt, and its data list wrapped as the
// library wraps it. False, with *text untouched, for any matrix that is not a
// non-empty two-dimensional CV_32FC1 one.
bool rangeImageYaml(const cv::Mat& range, std::string* text);

// `text` as one gzip member compressed at `level` (zlib's 0 to 9); false when
// zlib fails.
bool gzipText(const std::string& text, int level, std::string* packed);

// Writes `range` under "img25" to `fileName` in the format the library takes
// from that name: compressed with gzip when the name ends in ".yml.gz". The
// file is replaced whole or left as it was; false with the reason in *why.
bool writeRangeImage(const std::string& fileName, const cv::Mat& range, std::string* why);

#endif  // SORVEL_RANGEIMAGEFILE_H
