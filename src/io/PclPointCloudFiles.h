// Reading and writing PCD files for the cloud store's operations: atomic
// binary writes with the store's error lines, and reads that check the whole
// file first and replace their target only on success.
#ifndef SORVEL_PCLPOINTCLOUDFILES_H
#define SORVEL_PCLPOINTCLOUDFILES_H

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <sstream>
#include <string>
#include <vector>

#include "io/AtomicFile.h"
#include "io/Lzf.h"
#include "io/PcdFile.h"
#include "util/Say.h"

#include <pcl/common/io.h>
#include <pcl/conversions.h>
#include <pcl/exceptions.h>
#include <pcl/io/pcd_io.h>
#include <pcl/point_cloud.h>

#include "util/BackgroundWriter.h"

namespace pcd_files {

// Copies a cloud into an existing one: points, width, height, density flag,
// header and sensor pose.  The target object itself is kept.
template <typename PointT>
void copyInto(const pcl::PointCloud<PointT>& from, pcl::PointCloud<PointT>& to)
{
    if (&from != &to)
        to = from;
}

// Where each field a PCD file stores lies in a point of type PointT: the
// point's fields in the header's order, padding fields (named "_") left out.
struct StoredField {
    std::size_t offset, bytes;
};

template <typename PointT>
std::vector<StoredField> storedFields()
{
    std::vector<StoredField> fields;
    for (const pcl::PCLPointField& field : pcl::getFields<PointT>()) {
        if (field.name != "_")
            fields.push_back({field.offset, field.count * pcl::getFieldSize(field.datatype)});
    }
    return fields;
}

inline std::size_t bytesPerPoint(const std::vector<StoredField>& fields)
{
    std::size_t bytes = 0;
    for (const StoredField& field : fields)
        bytes += field.bytes;
    return bytes;
}

// The bytes of a binary PCD file as the cloud library writes it: its header,
// then each point's fields packed in the header's order.  Fields that lie
// side by side in the point (x, y, z) are copied as one.
template <typename PointT>
std::string binaryPcd(const pcl::PointCloud<PointT>& cloud)
{
    std::vector<StoredField> runs;
    for (const StoredField& field : storedFields<PointT>()) {
        if (!runs.empty() && runs.back().offset + runs.back().bytes == field.offset)
            runs.back().bytes += field.bytes;
        else
            runs.push_back(field);
    }
    const std::size_t pointBytes = bytesPerPoint(runs);
    std::string bytes = pcl::PCDWriter::generateHeader(cloud) + "DATA binary\n";
    std::size_t at = bytes.size();
    bytes.resize(at + cloud.size() * pointBytes);
    char* out = &bytes[at];
    for (const PointT& point : cloud) {
        for (const StoredField& run : runs) {
            std::memcpy(out, reinterpret_cast<const char*>(&point) + run.offset, run.bytes);
            out += run.bytes;
        }
    }
    return bytes;
}

// The header the library's writer gives a compressed file of `cloud`.  It
// writes from the cloud's generic form, unlike its typed header: every
// field's own type (a packed colour "F", not "U"), and a cloud of 0 x 0 as a
// row of its points.
template <typename PointT>
std::string compressedHeader(const pcl::PointCloud<PointT>& cloud)
{
    std::uint32_t width = cloud.width, height = cloud.height;
    if (width == 0 && height == 0) {
        width = static_cast<std::uint32_t>(cloud.size());
        height = 1;
    }
    std::ostringstream header, sizes, types, counts;
    for (std::ostringstream* text : {&header, &sizes, &types, &counts})
        text->imbue(std::locale::classic());
    header << "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS";
    for (const pcl::PCLPointField& field : pcl::getFields<PointT>()) {
        if (field.name == "_")
            continue;
        header << " " << field.name;
        sizes << " " << pcl::getFieldSize(field.datatype);
        types << " " << pcl::getFieldType(field.datatype);
        counts << " " << std::max<std::uint32_t>(field.count, 1);
    }
    const Eigen::Vector4f& origin = cloud.sensor_origin_;
    const Eigen::Quaternionf& orientation = cloud.sensor_orientation_;
    header << "\nSIZE" << sizes.str() << "\nTYPE" << types.str() << "\nCOUNT" << counts.str()
           << "\nWIDTH " << width << "\nHEIGHT " << height << "\nVIEWPOINT " << origin[0] << " " << origin[1]
           << " " << origin[2] << " " << orientation.w() << " " << orientation.x() << " " << orientation.y()
           << " " << orientation.z() << "\nPOINTS " << width * height << "\nDATA binary_compressed\n";
    return header.str();
}

// Two buffers of the calling thread's own, for every point type alike: they
// keep the size of the largest file the thread wrote.
inline std::vector<std::uint8_t>& threadBuffer(int which)
{
    thread_local std::vector<std::uint8_t> buffers[2];
    return buffers[which];
}

// The bytes of a compressed binary PCD file, the cloud library's own
// "binary_compressed" form: its header, the compressed and the uncompressed
// size (32 bits each), then the LZF stream of the fields of all points one
// field after the other (all x, then all y, ...), which compresses far better
// than points one after the other.  Throws pcl::IOException for a cloud
// whose sizes do not fit the two numbers.
template <typename PointT>
std::string compressedPcd(const pcl::PointCloud<PointT>& cloud)
{
    const std::vector<StoredField> fields = storedFields<PointT>();
    const std::size_t pointBytes = bytesPerPoint(fields);
    const std::size_t rawBytes = cloud.size() * pointBytes;
    if (lzf::compressBound(rawBytes) > UINT32_MAX)
        throw pcl::IOException("[pcl::PCDWriter::writeBinaryCompressed] the cloud is too large for a compressed file");

    // The field columns and their compressed form go to buffers of the
    // writing thread's own, kept from file to file: a frame's files need no
    // fresh memory (page faults and clearing cost as much as the copies).
    std::vector<std::uint8_t>& columns = threadBuffer(0);
    std::vector<std::uint8_t>& packed = threadBuffer(1);
    if (columns.size() < rawBytes) columns.resize(rawBytes);
    if (packed.size() < lzf::compressBound(rawBytes)) packed.resize(lzf::compressBound(rawBytes));
    std::uint8_t* column = columns.data();
    for (const StoredField& field : fields) {
        const auto* points = reinterpret_cast<const std::uint8_t*>(cloud.points.data()) + field.offset;
        if (field.bytes == 4) {  // nearly every field: a copy of known size
            for (std::size_t i = 0; i < cloud.size(); ++i, column += 4)
                std::memcpy(column, points + i * sizeof(PointT), 4);
        } else {
            for (std::size_t i = 0; i < cloud.size(); ++i, column += field.bytes)
                std::memcpy(column, points + i * sizeof(PointT), field.bytes);
        }
    }

    const auto packedBytes = static_cast<std::uint32_t>(lzf::compress(columns.data(), rawBytes, packed.data()));
    const auto raw = static_cast<std::uint32_t>(rawBytes);
    std::string bytes = compressedHeader(cloud);
    bytes.reserve(bytes.size() + 8 + packedBytes);
    bytes.append(reinterpret_cast<const char*>(&packedBytes), 4);
    bytes.append(reinterpret_cast<const char*>(&raw), 4);
    bytes.append(reinterpret_cast<const char*>(packed.data()), packedBytes);
    return bytes;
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
