// What the cloud library's own writer stores for a cloud in its compressed
// PCD form, for comparing our writer against it.
#ifndef SORVEL_TESTS_LIBRARY_COMPRESSED_PCD_H
#define SORVEL_TESTS_LIBRARY_COMPRESSED_PCD_H

#include <sstream>
#include <string>

#include <pcl/conversions.h>
#include <pcl/io/pcd_io.h>
#include <pcl/point_cloud.h>

// The bytes of pcl::PCDWriter::writeBinaryCompressed for `cloud`, written
// from its generic form as the batch once stored it; empty when the writer
// refuses.
template <typename PointT>
std::string libraryCompressedPcd(const pcl::PointCloud<PointT>& cloud)
{
    pcl::PCLPointCloud2 blob;
    pcl::toPCLPointCloud2(cloud, blob);
    std::ostringstream bytes;
    pcl::PCDWriter writer;
    if (writer.writeBinaryCompressed(bytes, blob, cloud.sensor_origin_, cloud.sensor_orientation_) != 0)
        return std::string();
    return bytes.str();
}

#endif  // SORVEL_TESTS_LIBRARY_COMPRESSED_PCD_H
