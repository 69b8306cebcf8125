#ifndef SORVEL_PCDFILE_H
#define SORVEL_PCDFILE_H

#include <cstddef>
#include <string>

#include <Eigen/Geometry>
#include <pcl/PCLPointCloud2.h>

// A PCD reader that checks everything it is given before it keeps anything.
//
// The whole header is validated first (one line of each kind, FIELDS (or its
// older name COLUMNS), SIZE, TYPE and COUNT of equal length, known types and
// sizes, WIDTH x HEIGHT = POINTS without overflow), then the body against it:
// an ascii body must hold exactly POINTS lines of well-formed numbers that fit
// their fields, a binary body at least POINTS x point size bytes, and a
// compressed body sizes that agree with the header and decompress to exactly
// what they claim.  What the library's writers leave after the points (zeros
// after a binary body, padding after a compressed one) is neither read nor
// kept.  POINTS 0 is an empty cloud.  Numbers are read as the library reads
// them, with an optional sign.  Nothing is allocated beyond what the file's
// own length can fill.  The parsed cloud keeps the file's field offsets
// (padding may step back in a binary file, as the library writes for fields
// out of memory order); is_dense is true when no float field holds a NaN or
// an infinity.
namespace pcdfile {

struct Parsed {
    pcl::PCLPointCloud2 cloud;
    Eigen::Vector4f origin = Eigen::Vector4f::Zero();
    Eigen::Quaternionf orientation = Eigen::Quaternionf::Identity();
};

// Parses a whole PCD file held in memory.  On failure returns false and says
// why in *why; *out is then unspecified.
bool parse(const char* data, std::size_t size, Parsed* out, std::string* why);

// Reads a regular file (never a directory, device or pipe) of at most
// maxBytes into *content.  False, with the reason in *why, otherwise.
bool readRegularFile(const std::string& fileName, std::size_t maxBytes, std::string* content,
                     std::string* why);

}  // namespace pcdfile

#endif  // SORVEL_PCDFILE_H
