// Reading and writing PCD files for the cloud store's operations: atomic
// binary writes with the store's error lines, and reads that replace their
// target only on success.
#ifndef SORVEL_PCLPOINTCLOUDFILES_H
#define SORVEL_PCLPOINTCLOUDFILES_H

#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <pcl/exceptions.h>
#include <pcl/io/pcd_io.h>
#include <pcl/point_cloud.h>

namespace pcd_files {

// Copies a cloud into an existing one: points, width, height, density flag,
// header and sensor pose.  The target object itself is kept.
template <typename PointT>
void copyInto(const pcl::PointCloud<PointT>& from, pcl::PointCloud<PointT>& to)
{
    if (&from != &to)
        to = from;
}

// Writes `cloud` as a binary PCD file.  The data goes to a temporary file in
// the same directory first and replaces `fileName` only once it is complete,
// so a failed write never leaves a partial file nor destroys an older one.
// Throws pcl::IOException on failure.
template <typename PointT>
void writeBinaryPcd(const std::string& fileName, const pcl::PointCloud<PointT>& cloud)
{
    if (cloud.empty())
        throw pcl::IOException("[pcl::PCDWriter::writeBinary] Input point cloud has no data!");

    std::string tmpName = fileName + ".XXXXXX";
    int fd = mkstemp(&tmpName[0]);
    if (fd == -1)
        throw pcl::IOException("[pcl::PCDWriter::writeBinary] Error during open!");
    // mkstemp makes the file private; give it the mode of any other cloud file.
    const bool modeSet = fchmod(fd, S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH) == 0;
    close(fd);
    if (!modeSet) {
        std::remove(tmpName.c_str());
        throw pcl::IOException("[pcl::PCDWriter::writeBinary] Error during open!");
    }

    try {
        pcl::PCDWriter writer;
        if (writer.writeBinary(tmpName, cloud) != 0)
            throw pcl::IOException("[pcl::PCDWriter::writeBinary] Error writing the file!");
    } catch (...) {
        std::remove(tmpName.c_str());
        throw;
    }
    if (std::rename(tmpName.c_str(), fileName.c_str()) != 0) {
        std::remove(tmpName.c_str());
        throw pcl::IOException("[pcl::PCDWriter::writeBinary] Error during open!");
    }
}

// The reporting shared by the PCD writers: -1 with the two error lines, or 0.
template <typename PointT>
int writePcdReporting(const std::string& fileName, const pcl::PointCloud<PointT>& cloud)
{
    try {
        writeBinaryPcd(fileName, cloud);
    } catch (const pcl::IOException& e) {
        printf("Error Writing File: %s\n", fileName.c_str());
        printf("IOException: %s\n", e.detailedMessage());
        fflush(stdout);
        return -1;
    }
    return 0;
}

// True when the file starts with a PCD header that describes at least one
// well-formed field.  The PCD reader itself does not survive every malformed
// header (one without fields, for instance), so it only sees checked files.
inline bool hasUsablePcdHeader(const std::string& fileName)
{
    pcl::PCDReader reader;
    pcl::PCLPointCloud2 header;
    Eigen::Vector4f origin;
    Eigen::Quaternionf orientation;
    int version = 0;
    int dataType = 0;
    unsigned int dataIndex = 0;
    if (reader.readHeader(fileName, header, origin, orientation, version, dataType, dataIndex) < 0)
        return false;
    if (header.fields.empty())
        return false;
    for (const auto& field : header.fields) {
        if (field.count == 0 || field.datatype < pcl::PCLPointField::INT8 ||
            field.datatype > pcl::PCLPointField::FLOAT64)
            return false;
    }
    return true;
}

// Loads a PCD file into a fresh cloud; the target is replaced only on success.
template <typename PointT>
int readPcdInto(const std::string& fileName, pcl::PointCloud<PointT>& target)
{
    pcl::PointCloud<PointT> loaded;
    pcl::PCDReader reader;
    if (!hasUsablePcdHeader(fileName) || reader.read(fileName, loaded) < 0) {
        printf("Error Reading File: %s\n", fileName.c_str());
        fflush(stdout);
        return -1;
    }
    copyInto(loaded, target);
    return 0;
}

}  // namespace pcd_files

#endif  // SORVEL_PCLPOINTCLOUDFILES_H
