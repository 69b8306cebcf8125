// Reading and writing PCD files for the cloud store's operations: atomic
// binary writes with the store's error lines, and reads that check the whole
// file first and replace their target only on success.
#ifndef SORVEL_PCLPOINTCLOUDFILES_H
#define SORVEL_PCLPOINTCLOUDFILES_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "AtomicFile.h"
#include "PcdFile.h"
#include "Say.h"

#include <pcl/common/io.h>
#include <pcl/conversions.h>
#include <pcl/exceptions.h>
#include <pcl/io/pcd_io.h>
#include <pcl/point_cloud.h>

#include "BackgroundWriter.h"

namespace pcd_files {

// Copies a cloud into an existing one: points, width, height, density flag,
// header and sensor pose.  The target object itself is kept.
template <typename PointT>
void copyInto(const pcl::PointCloud<PointT>& from, pcl::PointCloud<PointT>& to)
{
    if (&from != &to)
        to = from;
}

// The bytes of a binary PCD file as the cloud library writes it: its header,
// then each point's fields packed in the header's order (padding fields,
// named "_", left out).  Fields that lie side by side in the point (x, y, z)
// are copied as one.
template <typename PointT>
std::string binaryPcd(const pcl::PointCloud<PointT>& cloud)
{
    struct Run {
        std::size_t offset, bytes;
    };
    std::vector<Run> runs;
    std::size_t pointBytes = 0;
    for (const pcl::PCLPointField& field : pcl::getFields<PointT>()) {
        if (field.name == "_")
            continue;
        const std::size_t bytes = field.count * pcl::getFieldSize(field.datatype);
        if (!runs.empty() && runs.back().offset + runs.back().bytes == field.offset)
            runs.back().bytes += bytes;
        else
            runs.push_back({field.offset, bytes});
        pointBytes += bytes;
    }
    std::string bytes = pcl::PCDWriter::generateHeader(cloud) + "DATA binary\n";
    std::size_t at = bytes.size();
    bytes.resize(at + cloud.size() * pointBytes);
    char* out = &bytes[at];
    for (const PointT& point : cloud) {
        for (const Run& run : runs) {
            std::memcpy(out, reinterpret_cast<const char*>(&point) + run.offset, run.bytes);
            out += run.bytes;
        }
    }
    return bytes;
}

// The bytes of a compressed binary PCD file, the cloud library's own
// "binary_compressed" form: the fields of all points one after the other,
// compressed without loss.
template <typename PointT>
std::string compressedPcd(const pcl::PointCloud<PointT>& cloud)
{
    pcl::PCLPointCloud2 blob;
    pcl::toPCLPointCloud2(cloud, blob);
    std::ostringstream bytes;
    pcl::PCDWriter writer;
    if (writer.writeBinaryCompressed(bytes, blob, cloud.sensor_origin_, cloud.sensor_orientation_) != 0)
        throw pcl::IOException("[pcl::PCDWriter::writeBinaryCompressed] the cloud cannot be compressed");
    return bytes.str();
}

// Writes `cloud` as a binary PCD file, replacing `fileName` only once the
// new file is complete (see writeFileAtomically).  Throws pcl::IOException on
// failure, with the reason the system gave (a full disk, a missing
// directory).  The bytes are the library's, but written here: its writer
// reports a failed allocation on the disk with a stale reason on the error
// stream and keeps the true one to itself.
// With `compressed` the file is a compressed binary one.
template <typename PointT>
void writeBinaryPcd(const std::string& fileName, const pcl::PointCloud<PointT>& cloud, bool compressed = false)
{
    if (cloud.empty())
        throw pcl::IOException("[pcl::PCDWriter::writeBinary] Input point cloud has no data!");
    std::string why;
    if (!writeFileAtomically(fileName, compressed ? compressedPcd(cloud) : binaryPcd(cloud), &why))
        throw pcl::IOException("[pcl::PCDWriter::writeBinary] " + why);
}

// The reporting shared by the PCD writers: -1 with the two error lines, or 0.
template <typename PointT>
int writePcdReporting(const std::string& fileName, const pcl::PointCloud<PointT>& cloud, bool compressed = false)
{
    try {
        writeBinaryPcd(fileName, cloud, compressed);
    } catch (const pcl::IOException& e) {
        reportWriteFailure(fileName, e.detailedMessage());
        return -1;
    }
    return 0;
}

// Largest PCD file the readers take in: far beyond any cloud of a frame, and
// small enough that reading it cannot exhaust the machine.
inline constexpr std::size_t kMaxPcdFileBytes = std::size_t(1) << 30;

inline bool isColourField(const std::string& name) { return name == "rgb" || name == "rgba"; }

// Copies the fields of a checked PCD cloud into points of type PointT.  A
// field is taken by name (a packed colour as rgb or rgba) and only when it has
// the type and count of the point's field; the fields named in `required`
// must be there.  False, with the reason, when the file does not hold them.
template <typename PointT>
bool pointsFromPcd(const pcdfile::Parsed& parsed, const std::vector<std::string>& required,
                   pcl::PointCloud<PointT>* out, std::string* why)
{
    struct Copy {
        std::size_t from, to, bytes;
    };
    std::vector<Copy> copies;
    for (const pcl::PCLPointField& want : pcl::getFields<PointT>()) {
        const pcl::PCLPointField* have = nullptr;
        for (const pcl::PCLPointField& field : parsed.cloud.fields) {
            if (field.name == want.name || (isColourField(field.name) && isColourField(want.name))) {
                have = &field;
                break;
            }
        }
        const bool isRequired =
            std::find(required.begin(), required.end(), want.name) != required.end();
        if (have == nullptr) {
            if (isRequired) {
                *why = "no field " + want.name;
                return false;
            }
            continue;
        }
        const bool colourBits = isColourField(want.name) &&
                                have->datatype == pcl::PCLPointField::UINT32;
        if ((have->datatype != want.datatype && !colourBits) || have->count != want.count) {
            *why = "field " + have->name + " has the wrong type or count";
            return false;
        }
        copies.push_back({have->offset, want.offset, want.count * pcl::getFieldSize(want.datatype)});
    }

    const pcl::PCLPointCloud2& cloud = parsed.cloud;
    const std::size_t points = static_cast<std::size_t>(cloud.width) * cloud.height;
    out->resize(points);
    for (std::size_t i = 0; i < points; ++i) {
        const std::uint8_t* from = cloud.data.data() + i * cloud.point_step;
        auto* to = reinterpret_cast<std::uint8_t*>(&(*out)[i]);
        for (const Copy& copy : copies)
            std::memcpy(to + copy.to, from + copy.from, copy.bytes);
    }
    out->width = cloud.width;
    out->height = cloud.height;
    out->is_dense = cloud.is_dense;
    out->sensor_origin_ = parsed.origin;
    out->sensor_orientation_ = parsed.orientation;
    return true;
}

// Loads a PCD file into a fresh cloud; the target is replaced only when the
// whole file was read and holds the required fields.  Why a file is refused
// goes to the error stream, as the cloud library's own diagnostics do.
template <typename PointT>
int readPcdInto(const std::string& fileName, const std::vector<std::string>& required,
                pcl::PointCloud<PointT>& target)
{
    BackgroundWriter::waitUntilWritten(fileName);  // never a file still being written
    std::string content, why;
    pcdfile::Parsed parsed;
    pcl::PointCloud<PointT> loaded;
    bool ok = false;
    try {
        ok = pcdfile::readRegularFile(fileName, kMaxPcdFileBytes, &content, &why) &&
             pcdfile::parse(content.data(), content.size(), &parsed, &why) &&
             pointsFromPcd(parsed, required, &loaded, &why);
    } catch (const std::bad_alloc&) {
        why = "not enough memory";
    }
    if (!ok) {
        explain("PCD file %s refused: %s\n", fileName.c_str(), why.c_str());
        say("Error Reading File: %s\n", fileName.c_str());
        return -1;
    }
    copyInto(loaded, target);
    return 0;
}

}  // namespace pcd_files

#endif  // SORVEL_PCLPOINTCLOUDFILES_H
