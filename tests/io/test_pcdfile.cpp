// Cloud files as an attacker would hand them over: every malformed file is
// refused with one line and the target slot kept; every well-formed one, in
// any encoding, reads back what was written.
#include "io/Lzf.h"
#include "cloud/PclPointCloud.h"
#include "io/PclPointCloudFiles.h"
#include "library_compressed_pcd.h"
#include "temp_dir.h"
#include "verbose_suite.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <pcl/conversions.h>
#include <pcl/io/pcd_io.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using Normals = pcl::PointCloud<pcl::Normal>;

// The parts are strings, not numbers, so that a case can write what no integer holds, such as a
// POINTS of 10^20 or a COUNT of -1, and can let WIDTH, HEIGHT and POINTS contradict each other.
// The text ends right after the DATA line, so a caller appends the body directly.
std::string header(const std::string& fields, const std::string& sizes, const std::string& types,
                   const std::string& counts, const std::string& width, const std::string& height,
                   const std::string& points, const std::string& data)
{
    return "# .PCD v0.7 - Point Cloud Data file format\nVERSION 0.7\nFIELDS " + fields +
           "\nSIZE " + sizes + "\nTYPE " + types + "\nCOUNT " + counts + "\nWIDTH " + width +
           "\nHEIGHT " + height + "\nVIEWPOINT 0 0 0 1 0 0 0\nPOINTS " + points + "\nDATA " +
           data + "\n";
}

// The header of n points x y z rgb, all floats.
std::string xyzrgb(const std::string& n, const std::string& data)
{
    // n goes into both WIDTH and POINTS, with HEIGHT 1, so the counts agree. A point takes 4 * 4 =
    // 16 bytes in a binary body.
    return header("x y z rgb", "4 4 4 4", "F F F F", "1 1 1 1", n, "1", n, data);
}

// The raw bytes of the values in the machine's own order, for use as a binary body. Four values
// make one xyzrgb point.
std::string floats(std::initializer_list<float> values)
{
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(&bytes[0], values.begin(), bytes.size());
    return bytes;
}

// The two sizes that open a compressed body: first the length of the LZF stream, then the length
// after decompression.
std::string uint32s(std::uint32_t a, std::uint32_t b)
{
    std::string bytes(8, '\0');
    std::memcpy(&bytes[0], &a, 4);
    std::memcpy(&bytes[4], &b, 4);
    return bytes;
}

struct Shape {
    const char* name;
    std::uint32_t width, height;
    // Needs a shape of at least six points, because sampleCloud writes to index 5 without a check.
    bool withNan;
};

// A cloud of the shape's width x height points with values of their own in
// every field of PointT; the point at 5 has no coordinates (NaN) when asked.
// 0 x 0 is the empty cloud.
template <typename PointT>
pcl::PointCloud<PointT> sampleCloud(const Shape& shape)
{
    pcl::PointCloud<PointT> cloud(shape.width, shape.height);
    for (std::size_t i = 0; i < cloud.size(); ++i) {
        PointT& p = cloud[i];
        const float f = static_cast<float>(i);
        // The branch is dropped at compile time for types without these members, so one template
        // serves pcl::Normal, which has no x, as well as the coloured types.
        if constexpr (pcl::traits::has_xyz_v<PointT>) {
            p.x = 0.5f * f;
            p.y = -1.25f * f;
            p.z = 3.0f + f;
        }
        if constexpr (pcl::traits::has_color_v<PointT>) {
            // The cast wraps on purpose-built small clouds too: in the 4 x 3 shape i reaches 11,
            // and 330 is stored as 74. Comparisons are made against what was stored, so this does
            // no harm.
            p.r = static_cast<std::uint8_t>(30 * i);
            p.g = static_cast<std::uint8_t>(255 - i);
            p.b = static_cast<std::uint8_t>(7 * i);
        }
        if constexpr (pcl::traits::has_normal_v<PointT>) {
            p.normal_x = 0.125f * f;
            p.normal_y = -0.25f;
            p.normal_z = 1.0f / (1.0f + f);
        }
        if constexpr (pcl::traits::has_curvature_v<PointT>) p.curvature = 0.01f * f;
    }
    if (shape.withNan) {
        const float nan = std::numeric_limits<float>::quiet_NaN();
        if constexpr (pcl::traits::has_xyz_v<PointT>) cloud[5].x = cloud[5].y = cloud[5].z = nan;
        // This branch also sets the curvature, so a type used here that has normals must have a
        // curvature as well.
        if constexpr (pcl::traits::has_normal_v<PointT>)
            cloud[5].normal_x = cloud[5].normal_y = cloud[5].normal_z = cloud[5].curvature = nan;
        cloud.is_dense = false;
    }
    // The origin ends up in the file's VIEWPOINT line, so the files carry more than the default
    // one.
    cloud.sensor_origin_ = Eigen::Vector4f(1, 2, 3, 0);
    return cloud;
}

// `cloud` written by each of the library's writers: the templated ones, and
// those of the generic cloud that savePCDFile of a generic cloud and the
// library's tools use.
template <typename PointT>
std::vector<std::string> writtenByTheLibrary(const TempDir& dir, const std::string& stem,
                                             const pcl::PointCloud<PointT>& cloud)
{
    // The order of the names is relied upon: the six calls below index it, and callers pick 4 for
    // the generic binary file and 5 for the generic compressed one.
    std::vector<std::string> files;
    for (const char* writer :
         {"ascii", "binary", "compressed", "blob_ascii", "blob_binary", "blob_compressed"})
        files.push_back(dir.file(stem + "_" + writer + ".pcd"));
    pcl::PCLPointCloud2 blob;
    // The generic cloud keeps the point type's memory layout, including its padding, which is why
    // its binary files differ from those of the templated writer.
    pcl::toPCLPointCloud2(cloud, blob);
    pcl::PCDWriter writer;
    EXPECT_EQ(pcl::io::savePCDFileASCII(files[0], cloud), 0);
    EXPECT_EQ(pcl::io::savePCDFileBinary(files[1], cloud), 0);
    EXPECT_EQ(pcl::io::savePCDFileBinaryCompressed(files[2], cloud), 0);
    EXPECT_EQ(writer.writeASCII(files[3], blob), 0);
    EXPECT_EQ(writer.writeBinary(files[4], blob), 0);
    EXPECT_EQ(writer.writeBinaryCompressed(files[5], blob), 0);
    return files;
}

// Holds a store whose slot 0 has known content, one point with z = 3 and one normal with curvature
// 0.5, so that a refused read can be shown to have left it alone. Tests read good clouds into
// other slots. Both readers print to stdout, so calls to them stand between CaptureStdout and
// GetCapturedStdout, which must be paired because Google Test allows one capture at a time.
class PcdReading : public testing::Test {
protected:
    void SetUp() override
    {
        Cloud::Ptr kept(new Cloud);
        pcl::PointXYZRGB p;
        p.x = 1;
        p.y = 2;
        p.z = 3;
        kept->push_back(p);
        store.setCloud(kept, 0);
        Normals normals;
        normals.push_back(pcl::Normal(0, 0, 1));
        normals[0].curvature = 0.5f;
        // The normals go in through a file, written by the library, and the store's own reader. If
        // that reader failed on good input, each later expectSlotKept would fail as well.
        const std::string normalsFile = dir.file("kept_normals.pcd");
        pcl::io::savePCDFileBinary(normalsFile, normals);
        CaptureStdout();
        store.readCloudNormalFromFile(normalsFile, 0);
        GetCapturedStdout();
    }

    // Streaming a std::string writes its full length, so bodies with zero bytes arrive whole. A
    // second write to the same name replaces the file.
    std::string write(const std::string& name, const std::string& content)
    {
        const std::string file = dir.file(name);
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

    // Slot 0 and its normals still hold what SetUp put there.
    void expectSlotKept(const std::string& what)
    {
        // An assertion here leaves only this helper, before getPoint would be asked for a point
        // that is not there.
        ASSERT_EQ(store.getPointCount(0), 1) << what;
        EXPECT_EQ(store.getPoint(0, 0).z, 3.0f) << what;
        // The store's normals are checked by writing them out and loading them with the library.
        const std::string out = dir.file("normals_now.pcd");
        ASSERT_EQ(store.writeCloudNormalToFile(out, 0), 0) << what;
        Normals normals;
        ASSERT_EQ(pcl::io::loadPCDFile(out, normals), 0);
        ASSERT_EQ(normals.size(), 1u) << what;
        EXPECT_EQ(normals[0].curvature, 0.5f) << what;
    }

    // Both readers refuse `content` with one line each and keep slot 0.
    void expectRefused(const std::string& content, const std::string& what)
    {
        // One file name is reused for all refusals; the label in `what` tells which case failed.
        const std::string file = write("bad.pcd", content);
        CaptureStdout();
        EXPECT_EQ(store.readCloudFromFile(file, 0), -1) << what;
        EXPECT_EQ(store.readCloudNormalFromFile(file, 0), -1) << what;
        // The whole output is compared, so a second message, a missing one or a progress line from
        // either reader is a failure.
        EXPECT_EQ(GetCapturedStdout(),
                  "Error Reading File: " + file + "\nError Reading File: " + file + "\n")
            << what;
        expectSlotKept(what);
    }

    // The library's reader. Its typed form reads a cloud of no points through
    // the first element of an empty vector, so such a file is read as a blob.
    template <typename PointT>
    static int libraryRead(const std::string& file, pcl::PointCloud<PointT>& cloud)
    {
        pcl::PCLPointCloud2 blob;
        const int read = pcl::io::loadPCDFile(file, blob);
        // A file with points is read a second time in its typed form; a read error is returned as
        // it came. Just the empty case goes on below, where the grid and the density flag are
        // copied from the blob by hand.
        if (read != 0 || blob.width * blob.height != 0) return read != 0 ? read : pcl::io::loadPCDFile(file, cloud);
        cloud.clear();
        cloud.width = blob.width;
        cloud.height = blob.height;
        cloud.is_dense = blob.is_dense;
        return 0;
    }

    // Reads `file` into slot 2 with the store's reader and `reference` (the
    // same cloud) with the library's: both give the same points in the same
    // grid.  The cloud is dense when no coordinate is NaN.
    void expectCloudReadAsTheLibraryReadsIt(const std::string& file, bool dense, std::string reference = "")
    {
        // By default the library reads the same file. A separate reference is for files on which
        // the library's reader is too slow.
        if (reference.empty()) reference = file;
        Cloud expected;
        ASSERT_EQ(libraryRead(reference, expected), 0) << reference;
        CaptureStdout();
        // Slot 2 is used, so slot 0 keeps its sentinel content.
        const int read = store.readCloudFromFile(file, 2);
        const std::string said = GetCapturedStdout();
        ASSERT_EQ(read, 0) << file;
        // The number of points in the message must match the library's count, not merely the
        // read's return code.
        EXPECT_EQ(said, "cloud read. " + std::to_string(expected.size()) + " points\n") << file;
        Cloud::Ptr back(new Cloud);
        store.getCloud(back, 2);
        EXPECT_EQ(back->is_dense, dense) << file;
        expectSamePoints(*back, expected, file);
    }

    // Reads `file` into the normals of slot 0 with the store's reader and
    // `reference` with the library's: both give the same normals.  The store
    // shows its normals only by writing them, and writes no empty cloud.
    void expectNormalsReadAsTheLibraryReadsThem(const std::string& file, std::string reference = "")
    {
        if (reference.empty()) reference = file;
        Normals expected;
        ASSERT_EQ(libraryRead(reference, expected), 0) << reference;
        const std::string written = dir.file("normals_now.pcd");
        CaptureStdout();
        const int read = store.readCloudNormalFromFile(file, 0);
        const int saved = store.writeCloudNormalToFile(written, 0);
        GetCapturedStdout();
        ASSERT_EQ(read, 0) << file;
        // A write that fails here shows that reading an empty cloud replaced the old normal
        // instead of leaving it in place.
        if (expected.empty()) {
            EXPECT_EQ(saved, -1) << file << ": the slot still holds normals";
            return;
        }
        ASSERT_EQ(saved, 0) << file;
        Normals back;
        ASSERT_EQ(pcl::io::loadPCDFile(written, back), 0) << file;
        expectSamePoints(back, expected, file);
    }

    // Compares the grid and then the bytes of each registered field. Bytes are used because NaN is
    // unequal to itself as a float, and the field list is followed because padding between fields
    // has no defined content.
    template <typename PointT>
    static void expectSamePoints(const pcl::PointCloud<PointT>& got, const pcl::PointCloud<PointT>& expected,
                                 const std::string& what)
    {
        EXPECT_EQ(got.width, expected.width) << what;
        EXPECT_EQ(got.height, expected.height) << what;
        // Asserted, because the loop indexes both clouds with one counter.
        ASSERT_EQ(got.size(), expected.size()) << what;
        for (std::size_t i = 0; i < got.size(); ++i) {
            for (const pcl::PCLPointField& field : pcl::getFields<PointT>()) {
                // The count is included so that a field with several elements is compared in full.
                const std::size_t bytes = field.count * pcl::getFieldSize(field.datatype);
                EXPECT_EQ(std::memcmp(reinterpret_cast<const char*>(&got[i]) + field.offset,
                                      reinterpret_cast<const char*>(&expected[i]) + field.offset, bytes),
                          0)
                    << what << ": field " << field.name << " of point " << i;
            }
        }
    }

    TempDir dir;
    PclPointCloud store;
};

// Where a case spoils the header, the body is mostly good, so that the header alone must cause the
// refusal. Other cases keep the header good and spoil the body.
TEST_F(PcdReading, MalformedFilesAreRefusedWithOneLineAndTheSlotKept)
{
    // 16 bytes, exactly one point of the xyzrgb header.
    const std::string oneValidPoint = floats({1, 2, 3, 0});
    // 65536 * 65536 is 2^32, which becomes 0 in 32 bits and would then agree with POINTS 0. The 4
    // GB body is consistent with its header, 250000000 * 16 = 4000000000, so only the file's real
    // length betrays it. In the undecompressable body the first 0xff asks to copy from 8192 bytes
    // back, before anything has been output. The short binary body has 28 + 3 = 31 bytes of 32.
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"a second FIELDS line after POINTS",
         xyzrgb("1", "binary").insert(xyzrgb("1", "binary").find("DATA"), "FIELDS a b c d e f g\n") +
             oneValidPoint},
        {"a COUNT of 2^30 on a binary body",
         header("x y z rgb", "4 4 4 4", "F F F F", "1073741824 1 1 1", "1", "1", "1", "binary") +
             oneValidPoint},
        {"DATA alone", "DATA\n"},
        {"DATA without fields", "DATA ascii\n1 2 3\n"},
        {"POINTS of 10^20", xyzrgb("100000000000000000000", "ascii") + "1 2 3 0\n"},
        {"POINTS of 4*10^9", xyzrgb("4000000000", "binary") + oneValidPoint},
        {"WIDTH and HEIGHT whose product overflows 32 bits",
         header("x y z rgb", "4 4 4 4", "F F F F", "1 1 1 1", "65536", "65536", "0", "binary") +
             oneValidPoint},
        {"a small file claiming 10^9 points", xyzrgb("1000000000", "binary") + oneValidPoint},
        {"a compressed body claiming 4 GB",
         xyzrgb("250000000", "binary_compressed") + uint32s(4, 4000000000u) + "abcd"},
        {"a compressed body whose uncompressed size differs from the points",
         xyzrgb("1", "binary_compressed") + uint32s(17, 64) + std::string(1, '\x0f') +
             oneValidPoint},
        {"a compressed body that does not decompress",
         xyzrgb("1", "binary_compressed") + uint32s(3, 16) + "\xff\xff\xff"},
        {"a compressed size beyond the file", xyzrgb("1", "binary_compressed") + uint32s(100, 16)},
        {"HEIGHT 4294967295 and no points",
         header("x y z rgb", "4 4 4 4", "F F F F", "1 1 1 1", "0", "4294967295", "0", "binary")},
        {"FIELDS x alone", "FIELDS x\n"},
        {"COUNT 0", header("x y z rgb", "4 4 4 4", "F F F F", "0 1 1 1", "1", "1", "1", "binary") +
                        floats({2, 3, 0})},
        {"COUNT -1", header("x y z rgb", "4 4 4 4", "F F F F", "-1 1 1 1", "1", "1", "1", "ascii") +
                         "1 2 3 0\n"},
        {"SIZE and TYPE of different lengths",
         header("x y z rgb", "4 4 4", "F F F F", "1 1 1 1", "1", "1", "1", "ascii") + "1 2 3 0\n"},
        {"a float of 3 bytes",
         header("x y z rgb", "3 4 4 4", "F F F F", "1 1 1 1", "1", "1", "1", "ascii") + "1 2 3 0\n"},
        {"a field listed twice",
         header("x y z x", "4 4 4 4", "F F F F", "1 1 1 1", "1", "1", "1", "ascii") + "1 2 3 4\n"},
        {"unknown field names only",
         header("a b c", "4 4 4", "F F F", "1 1 1", "1", "1", "1", "ascii") + "1 2 3\n"},
        {"x stored as a double",
         header("x y z", "8 4 4", "F F F", "1 1 1", "1", "1", "1", "ascii") + "1 2 3\n"},
        {"non-numeric values", xyzrgb("2", "ascii") + "1 2 3 0\n1 two 3 0\n"},
        {"a value out of its field's range",
         header("x y z i", "4 4 4 1", "F F F I", "1 1 1 1", "1", "1", "1", "ascii") + "1 2 3 300\n"},
        {"a binary body labelled ascii", xyzrgb("2", "ascii") + floats({1, 2, 3, 0, 4, 5, 6, 0})},
        {"an ascii body labelled binary", xyzrgb("2", "binary") + "1 2 3 0\n4 5 6 0\n"},
        {"a binary body one byte short", xyzrgb("2", "binary") + floats({1, 2, 3, 0, 4, 5, 6}) + "abc"},
        {"fewer ascii points than POINTS", xyzrgb("3", "ascii") + "1 2 3 0\n4 5 6 0\n"},
        {"more ascii points than POINTS", xyzrgb("1", "ascii") + "1 2 3 0\n4 5 6 0\n"},
        {"a header cut before DATA", xyzrgb("10", "binary").substr(0, 120)},
        {"an unknown header line", "COLOUR red\n" + xyzrgb("1", "ascii") + "1 2 3 0\n"},
        {"an unknown encoding", xyzrgb("1", "lzma") + "1 2 3 0\n"},
        {"binary garbage", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16)},
        {"an empty file", ""},
    };
    // The store is shared by all cases, so damage done to slot 0 by one file would also show in
    // the cases after it.
    for (const auto& c : cases)
        expectRefused(c.content, c.what);
}

// Special files have no usable size: /dev/zero never ends, /dev/null is empty at once, and a pipe
// waits for a writer.
TEST_F(PcdReading, DirectoriesDevicesAndPipesAreRefusedAtOnce)
{
    // No one writes to this pipe, so a plain blocking open for reading would hang the test instead
    // of failing it.
    const std::string fifo = dir.file("pipe.pcd");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& name : {dir.str(), std::string("/dev/null"), std::string("/dev/zero"), fifo}) {
        CaptureStdout();
        EXPECT_EQ(store.readCloudFromFile(name, 0), -1) << name;
        EXPECT_EQ(store.readCloudNormalFromFile(name, 0), -1) << name;
        EXPECT_EQ(GetCapturedStdout(),
                  "Error Reading File: " + name + "\nError Reading File: " + name + "\n");
        expectSlotKept(name);
    }
}

// Both files are well formed; each lacks what the other reader needs. They are therefore offered
// crosswise: points without normals to the normals reader, normals without coordinates to the
// cloud reader.
TEST_F(PcdReading, ReadersRefuseFilesWithoutTheFieldsTheyNeed)
{
    pcl::PointCloud<pcl::PointXYZ> xyz;
    xyz.push_back(pcl::PointXYZ(4, 5, 6));
    const std::string xyzFile = dir.file("xyz.pcd");
    pcl::io::savePCDFileBinary(xyzFile, xyz);
    Normals normals;
    normals.push_back(pcl::Normal(0, 1, 0));
    const std::string normalsFile = dir.file("normals.pcd");
    pcl::io::savePCDFileBinary(normalsFile, normals);

    CaptureStdout();
    EXPECT_EQ(store.readCloudNormalFromFile(xyzFile, 0), -1);
    EXPECT_EQ(store.readCloudFromFile(normalsFile, 0), -1);
    EXPECT_EQ(GetCapturedStdout(), "Error Reading File: " + xyzFile +
                                       "\nError Reading File: " + normalsFile + "\n");
    expectSlotKept("fields missing");

    // A cloud without colours is still a cloud: its points come grey-less.
    CaptureStdout();
    EXPECT_EQ(store.readCloudFromFile(xyzFile, 1), 0);
    EXPECT_EQ(GetCapturedStdout(), "cloud read. 1 points\n");
    EXPECT_EQ(store.getPoint(1, 0).x, 4.0f);
    // Absent colour fields read as zero rather than as leftover memory.
    EXPECT_EQ(store.getPoint(1, 0).r, 0);
}

// Checks the values against the cloud in memory, unlike the tests below, which take the library's
// reading of a file as the measure.
TEST_F(PcdReading, EveryEncodingReadsBackWhatWasWritten)
{
    Cloud cloud;
    for (int i = 0; i < 7; ++i) {
        pcl::PointXYZRGB p;
        p.x = 0.5f * i;
        p.y = -1.25f * i;
        p.z = 3.0f + i;
        p.r = static_cast<std::uint8_t>(30 * i);
        p.g = 255;
        p.b = static_cast<std::uint8_t>(7 * i);
        cloud.push_back(p);
    }
    cloud.width = 7;
    cloud.height = 1;
    cloud.sensor_origin_ = Eigen::Vector4f(1, 2, 3, 0);

    // The lambdas capture nothing and so convert to one plain function pointer type, which lets
    // the three library templates sit in one table.
    const struct {
        const char* encoding;
        int (*save)(const std::string&, const Cloud&);
    } writers[] = {
        {"ascii", [](const std::string& f, const Cloud& c) { return pcl::io::savePCDFileASCII(f, c); }},
        {"binary", [](const std::string& f, const Cloud& c) { return pcl::io::savePCDFileBinary(f, c); }},
        {"compressed", [](const std::string& f, const Cloud& c) { return pcl::io::savePCDFileBinaryCompressed(f, c); }},
    };
    for (const auto& w : writers) {
        const std::string file = dir.file(std::string(w.encoding) + ".pcd");
        // Asserted, since reading a file that was not written would only repeat the failure in a
        // less clear form.
        ASSERT_EQ(w.save(file, cloud), 0);
        CaptureStdout();
        EXPECT_EQ(store.readCloudFromFile(file, 2), 0) << w.encoding;
        EXPECT_EQ(GetCapturedStdout(), "cloud read. 7 points\n") << w.encoding;
        Cloud::Ptr back(new Cloud);
        store.getCloud(back, 2);
        ASSERT_EQ(back->size(), 7u);
        EXPECT_TRUE(back->is_dense) << w.encoding;
        // The viewpoint has to survive too, not just the points.
        EXPECT_EQ(back->sensor_origin_, cloud.sensor_origin_) << w.encoding;
        for (int i = 0; i < 7; ++i) {
            // Coordinates are compared within a few units in the last place, as an ascii file
            // holds decimal text; the colour is compared as a whole integer, since a change in one
            // bit is a different colour.
            EXPECT_FLOAT_EQ((*back)[i].x, cloud[i].x) << w.encoding;
            EXPECT_FLOAT_EQ((*back)[i].y, cloud[i].y) << w.encoding;
            EXPECT_FLOAT_EQ((*back)[i].z, cloud[i].z) << w.encoding;
            EXPECT_EQ((*back)[i].rgba, cloud[i].rgba) << w.encoding;
        }
    }
}

// Runs three shapes through four point types and six writers. The library's reading of each file
// defines the right answer, so the store's reader has to accept the quirks of those writers.
TEST_F(PcdReading, EveryCloudTheLibraryWritesReadsAsTheLibraryReadsIt)
{
    const Shape shapes[] = {
        {"unorganised", 7, 1, false},
        {"organised with NaN", 4, 3, true},
        {"empty", 0, 0, false},
    };
    for (const auto& shape : shapes) {
        // The first five letters, unorg, organ and empty, are still distinct and contain no
        // spaces, so the shapes do not overwrite each other's files.
        const std::string stem = std::string(shape.name).substr(0, 5);
        const bool dense = !shape.withNan;
        const auto coloured = writtenByTheLibrary(dir, stem + "_xyzrgb", sampleCloud<pcl::PointXYZRGB>(shape));
        // The generic writers leave zeros after a binary body and pad a
        // compressed file to whole pages.
        EXPECT_GE(std::filesystem::file_size(coloured[4]), 4096u);
        // An empty cloud is held to this as well: its compressed file is also padded to a multiple
        // of 4096 bytes.
        EXPECT_EQ(std::filesystem::file_size(coloured[5]) % 4096, 0u);
        for (const std::string& file : coloured)
            expectCloudReadAsTheLibraryReadsIt(file, dense);
        // In these files the colour field is called rgba instead of rgb; the store has to take it
        // as the colour all the same.
        for (const std::string& file :
             writtenByTheLibrary(dir, stem + "_xyzrgba", sampleCloud<pcl::PointXYZRGBA>(shape)))
            expectCloudReadAsTheLibraryReadsIt(file, dense);
        for (const std::string& file : writtenByTheLibrary(dir, stem + "_normal", sampleCloud<pcl::Normal>(shape)))
            expectNormalsReadAsTheLibraryReadsThem(file);

        // Its fields are not in memory order: the generic binary writer pads
        // them with negative counts.  Over such padding the library's reader
        // walks 2^32 bytes a point, seconds each; its reading of the
        // compressed copy, the same points, stands in for it.
        const auto unordered =
            writtenByTheLibrary(dir, stem + "_xyzrgbnormal", sampleCloud<pcl::PointXYZRGBNormal>(shape));
        for (std::size_t i = 0; i < unordered.size(); ++i) {
            // Index 4 is the generic binary file and 5 its compressed counterpart, in the order
            // set by writtenByTheLibrary.
            const std::string& reference = i == 4 ? unordered[5] : unordered[i];
            // This point type has coordinates, colour and normals, so the same file is given to
            // both readers, and each has to pick its own fields and skip the rest.
            expectCloudReadAsTheLibraryReadsIt(unordered[i], dense, reference);
            expectNormalsReadAsTheLibraryReadsThem(unordered[i], reference);
        }
    }
}

// Unusual files that must still be accepted. The expected points come from the library, so the
// table needs no values of its own.
TEST_F(PcdReading, SignsLegacyLinesEmptyCloudsAndTrailingBytesReadAsTheLibraryReadsThem)
{
    // The number 16711935 is 255 * 65536 + 255, that is red 255, green 0, blue 255. In the padded
    // compressed body the control byte 0x0f announces 15 + 1 = 16 literal bytes, so the stream is
    // 17 bytes long and yields 16, one point. What follows the declared 17 bytes is to be ignored.
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"plus signs", header("x y z rgb", "4 4 4 4", "F F F U", "1 1 1 1", "2", "1", "2", "ascii") +
                           "+1.5 -2 +3e+1 +16711935\n+.25 +0 -1E-3 +0\n"},
        {"COLUMNS in place of FIELDS",
         "VERSION .5\nCOLUMNS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nWIDTH 1\nHEIGHT 1\nPOINTS 1\nDATA ascii\n"
         "1 2 3 0\n"},
        {"COLUMNS beside FIELDS",
         "VERSION .5\nFIELDS x y z rgb\nCOLUMNS x y z rgb\nSIZE 4 4 4 4\nTYPE F F F F\nWIDTH 1\nHEIGHT 1\n"
         "POINTS 1\nDATA ascii\n1 2 3 0\n"},
        {"POINTS 0 and nothing after the header", xyzrgb("0", "binary")},
        {"POINTS 0 in ascii", xyzrgb("0", "ascii")},
        {"other bytes after a binary body",
         xyzrgb("2", "binary") + floats({1, 2, 3, 0, 4, 5, 6, 0}) + "tail\n\x01"},
        {"padding after a compressed body",
         xyzrgb("1", "binary_compressed") + uint32s(17, 16) + std::string(1, '\x0f') + floats({1, 2, 3, 0}) +
             std::string(4000, '\0')},
    };
    // The label also serves as the file name, so labels must be distinct and free of slashes. All
    // these points are finite, hence dense.
    for (const auto& c : cases)
        expectCloudReadAsTheLibraryReadsIt(write(std::string(c.what) + ".pcd", c.content), true);
}

// The counterpart of the test above: each file goes one step past something that is tolerated,
// such as a sign, a doubled field line, negative padding or trailing bytes.
TEST_F(PcdReading, WhatTheLibraryToleratesStopsWhereTheFileStopsBeingACloud)
{
    const std::string oneValidPoint = floats({1, 2, 3, 0});
    // Padding with a count of -2 after x moves 4 - 8 = -4, before the point. After x and y a count
    // of -1 moves from 8 back to 4, so z would lie on top of y. With counts 1 and -1 a point has 4
    // - 4 = 0 bytes, so a billion of them would pass a check against the file size alone. Three
    // points need 48 bytes, and 32 are there, whatever is said of trailing bytes.
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"FIELDS and COLUMNS that differ",
         "FIELDS x y z rgb\nCOLUMNS x y z\nSIZE 4 4 4 4\nTYPE F F F F\nWIDTH 1\nPOINTS 1\nDATA ascii\n1 2 3 0\n"},
        {"a plus sign and a minus sign", xyzrgb("1", "ascii") + "+-1 2 3 0\n"},
        {"a plus sign alone", xyzrgb("1", "ascii") + "+ 2 3 0\n"},
        {"a negative COUNT of a named field",
         header("x y z rgb", "4 4 4 4", "F F F F", "1 1 -1 1", "1", "1", "1", "binary") + oneValidPoint},
        {"a negative padding COUNT in an ascii file",
         header("x y _ z rgb", "4 4 4 4 4", "F F F F F", "1 1 -1 1 1", "1", "1", "1", "ascii") + "1 2 3 0\n"},
        {"a negative padding COUNT in a compressed file",
         header("x y _ z rgb", "4 4 4 4 4", "F F F F F", "1 1 -1 1 1", "1", "1", "1", "binary_compressed") +
             uint32s(17, 16) + std::string(1, '\x0f') + oneValidPoint},
        {"padding that steps back before the point",
         header("x _ y z rgb", "4 4 4 4 4", "F U F F F", "1 -2 1 1 1", "1", "1", "1", "binary") + oneValidPoint},
        {"padding that steps back under a field",
         header("x y _ z rgb", "4 4 4 4 4", "F F U F F", "1 1 -1 1 1", "1", "1", "1", "binary") + oneValidPoint},
        {"padding that steps back to points of no bytes, 10^9 of them",
         header("_ _", "4 4", "U U", "1 -1", "1000000000", "1", "1000000000", "binary")},
        {"POINTS 0 with a line of values", xyzrgb("0", "ascii") + "1 2 3 0\n"},
        {"trailing bytes, but the points cut short",
         xyzrgb("3", "binary") + floats({1, 2, 3, 0, 4, 5, 6, 0})},
    };
    for (const auto& c : cases)
        expectRefused(c.content, c.what);
}

// A coordinate that is infinite or NaN is no reason to refuse the file; it only clears the density
// flag, on which users of the cloud rely to skip such checks.
TEST_F(PcdReading, NonFiniteCoordinatesMakeTheCloudNotDense)
{
    // The infinity is the z of the first point and the NaN the x of the second, so neither a test
    // of x alone nor one of the first point alone would find both.
    const struct {
        const char* what;
        std::string content;
    } cases[] = {
        {"infinity in a binary body", xyzrgb("2", "binary") +
                                          floats({1, 2, std::numeric_limits<float>::infinity(), 0,
                                                  4, 5, 6, 0})},
        {"nan in an ascii body", xyzrgb("2", "ascii") + "1 2 3 0\nnan 5 6 0\n"},
    };
    for (const auto& c : cases) {
        const std::string file = write("odd.pcd", c.content);
        CaptureStdout();
        EXPECT_EQ(store.readCloudFromFile(file, 3), 0) << c.what;
        EXPECT_EQ(GetCapturedStdout(), "cloud read. 2 points\n") << c.what;
        Cloud::Ptr back(new Cloud);
        store.getCloud(back, 3);
        EXPECT_FALSE(back->is_dense) << c.what;
    }
}

TEST_F(PcdReading, ColourMayBeStoredAsUnsignedBitsAndFieldsInAnyOrder)
{
    // The values follow the FIELDS order: colour 16711935, z = 3, three values of the unknown
    // field, then y = 2 and x = 1. A reader that skipped one value instead of the three in COUNT
    // would take 0 for y.
    const std::string file = write(
        "u.pcd", header("rgb z extra y x", "4 4 2 4 4", "U F I F F", "1 1 3 1 1", "1", "1", "1",
                        "ascii") +
                     "16711935 3 -1 0 1 2 1\n");
    CaptureStdout();
    EXPECT_EQ(store.readCloudFromFile(file, 4), 0);
    GetCapturedStdout();
    const pcl::PointXYZRGB p = store.getPoint(4, 0);
    EXPECT_EQ(p.x, 1.0f);
    EXPECT_EQ(p.y, 2.0f);
    EXPECT_EQ(p.z, 3.0f);
    // 16711935 is 0xFF00FF, so red and blue are full and green is empty.
    EXPECT_EQ(p.r, 255);
    EXPECT_EQ(p.g, 0);
    EXPECT_EQ(p.b, 255);
}

// A compressed PCD file taken apart: its header (up to its DATA line), the
// two sizes and the LZF stream.
struct CompressedParts {
    std::string header;
    // `packed` is the declared length of the stream and `raw` the declared length after
    // decompression. They are kept as read, so that tests can compare them with the real lengths.
    std::uint32_t packed = 0, raw = 0;
    std::vector<std::uint8_t> stream;

    explicit CompressedParts(const std::string& file)
    {
        const std::string data = "DATA binary_compressed\n";
        const std::size_t at = file.find(data);
        // The search result is tested first, because adding to npos would wrap round. The 8 bytes
        // are the two sizes, without which the copies below would read past the end.
        if (at == std::string::npos || file.size() < at + data.size() + 8) {
            ADD_FAILURE() << "not a compressed PCD file";
            // The failure is recorded and the parts stay empty with zero sizes, so the tests go on
            // but cannot pass.
            return;
        }
        const std::size_t body = at + data.size();
        header = file.substr(0, body);
        std::memcpy(&packed, &file[body], 4);
        std::memcpy(&raw, &file[body + 4], 4);
        // Takes everything to the end of the file, not `packed` bytes, so that any surplus shows
        // as a difference between the two.
        stream.assign(file.begin() + body + 8, file.end());
    }

    std::vector<std::uint8_t> unpacked() const
    {
        // The output buffer has exactly the declared size, which makes the decompression a check
        // on that size too.
        std::vector<std::uint8_t> bytes(raw);
        EXPECT_TRUE(lzf::decompress(stream.data(), stream.size(), bytes.data(), bytes.size()));
        return bytes;
    }
};

// The farthest distance and the longest length of the back references of
// an LZF stream.
struct References {
    std::size_t farthest = 0, longest = 0;
};

// Walks the stream control byte by control byte without producing output. It does not check bounds
// inside a reference, so it needs a well-formed stream.
References referencesOf(const std::vector<std::uint8_t>& stream)
{
    References found;
    for (std::size_t ip = 0; ip < stream.size();) {
        const std::size_t ctrl = stream[ip++];
        // A control byte below 32 starts a literal run of ctrl + 1 bytes, 1 to 32 of them, which
        // are stepped over.
        if (ctrl < 32) {
            ip += ctrl + 1;
            continue;
        }
        std::size_t length = ctrl >> 5;
        // The top three bits give the length; 7 means that another byte follows and is added. This
        // byte comes before the distance byte, so the two reads must stay in this order. The
        // longest copy is 7 + 255 + 2 = 264.
        if (length == 7) length += stream[ip++];
        found.longest = std::max(found.longest, length + 2);
        // The distance has 13 bits, the low five of the control byte above a whole byte, and is
        // stored less one. The farthest is 31 * 256 + 255 + 1 = 8192.
        found.farthest = std::max(found.farthest, ((ctrl & 0x1f) << 8) + stream[ip++] + 1);
    }
    return found;
}

enum class Content { random, repeated, periodic };

// `points` points of PointT in `rows` rows whose stored bytes are random
// (every one its own), one random point repeated, or random with a period
// of `period` bytes in the file's field-by-field layout (8192 is the
// farthest an LZF reference reaches).
template <typename PointT>
pcl::PointCloud<PointT> cloudOf(Content content, std::size_t points, std::size_t rows = 1,
                                std::size_t period = 8192)
{
    // The seed is fixed, so the clouds are the same in every run and a failure can be repeated.
    std::mt19937 random(7);
    // At least the size of a point, because the repeated content indexes the pattern by field
    // offset, which may exceed a short period.
    std::vector<std::uint8_t> pattern(std::max(period, sizeof(PointT)));
    for (std::uint8_t& byte : pattern)
        byte = static_cast<std::uint8_t>(random());
    // `points` must be a multiple of `rows`, or the division loses the remainder: 2048 points in
    // 32 rows give 64 columns.
    pcl::PointCloud<PointT> cloud(static_cast<std::uint32_t>(points / rows), static_cast<std::uint32_t>(rows));
    std::size_t at = 0;  // where the byte lies in the field-by-field layout
    // Fields outside, points inside: all x, then all y, and so on, the order in which a compressed
    // body stores them. With the loops exchanged, `at` would no longer be the position in that
    // body and the period would not appear in it.
    for (const pcd_files::StoredField& field : pcd_files::storedFields<PointT>()) {
        for (PointT& point : cloud) {
            auto* bytes = reinterpret_cast<std::uint8_t*>(&point) + field.offset;
            for (std::size_t b = 0; b < field.bytes; ++b, ++at) {
                // Repeated content depends only on the place within the point, so all points are
                // equal. Periodic content depends only on the place in the body. Random bytes can
                // form NaNs, so these clouds have to be compared as bytes.
                bytes[b] = content == Content::random     ? static_cast<std::uint8_t>(random())
                           : content == Content::repeated ? pattern[field.offset + b]
                                                          : pattern[at % period];
            }
        }
    }
    cloud.sensor_origin_ = Eigen::Vector4f(1.5f, -2, 3, 0);
    // The four parts of 0.5 make a unit quaternion and are exact in binary and in decimal text, so
    // the header comparison does not depend on rounding.
    cloud.sensor_orientation_ = Eigen::Quaternionf(0.5f, 0.5f, -0.5f, 0.5f);
    return cloud;
}

// Byte comparison of the stored fields only. It returns a flag instead of reporting each field,
// since these clouds have thousands of points.
template <typename PointT>
bool sameStoredBytes(const pcl::PointCloud<PointT>& a, const pcl::PointCloud<PointT>& b)
{
    // Has to come first: the loop uses the indices of a for b as well.
    if (a.size() != b.size() || a.width != b.width || a.height != b.height) return false;
    for (const pcd_files::StoredField& field : pcd_files::storedFields<PointT>()) {
        for (std::size_t i = 0; i < a.size(); ++i) {
            if (std::memcmp(reinterpret_cast<const char*>(&a[i]) + field.offset,
                            reinterpret_cast<const char*>(&b[i]) + field.offset, field.bytes) != 0)
                return false;
        }
    }
    return true;
}

// Our compressed file of `cloud`: the library's header and field layout,
// sizes that agree with the stream, and the same points bit for bit through
// the library's reader and ours.  Returns the stream's references.
template <typename PointT>
References expectCompressedFileReadsBack(const TempDir& dir, const pcl::PointCloud<PointT>& cloud,
                                         const std::string& what)
{
    const std::string ours = pcd_files::compressedPcd(cloud);
    const CompressedParts mine(ours), library(libraryCompressedPcd(cloud));
    EXPECT_EQ(mine.header, library.header) << what;
    EXPECT_EQ(mine.raw, library.raw) << what;
    // Our file ends with the stream, without padding, so the declared length and the rest of the
    // file must be equal.
    EXPECT_EQ(mine.packed, mine.stream.size()) << what;
    EXPECT_LE(mine.stream.size(), lzf::compressBound(mine.raw)) << what;
    // The decompressed bodies are compared, not the streams: two encoders may choose different
    // references for the same bytes. Comparing inside EXPECT_TRUE also keeps a failure from
    // printing whole bodies.
    EXPECT_TRUE(mine.unpacked() == library.unpacked()) << what << ": not the library's field layout";

    const std::string file = dir.file("ours.pcd");
    std::ofstream(file, std::ios::binary) << ours;
    pcl::PointCloud<PointT> byLibrary, byUs;
    EXPECT_EQ(pcl::io::loadPCDFile(file, byLibrary), 0) << what;
    EXPECT_TRUE(sameStoredBytes(byLibrary, cloud)) << what << ": the library's reader";
    // The same file goes through our reader, so an error shared by our writer and reader would
    // still show in the library's result above.
    EXPECT_EQ(pcd_files::readPcdInto(file, {}, byUs), 0) << what;
    EXPECT_TRUE(sameStoredBytes(byUs, cloud)) << what << ": our reader";
    EXPECT_EQ(byUs.sensor_origin_, cloud.sensor_origin_) << what;
    return referencesOf(mine.stream);
}

// Each content is tried with four point types, because the number and the memory order of the
// fields change the body. A single point gives a body of a few dozen bytes at most, and the grid
// checks that width and height are kept.
TEST(CompressedWriting, EveryCloudReadsBackBitForBitThroughBothReaders)
{
    const TempDir dir;
    const struct {
        const char* what;
        Content content;
        std::size_t points, rows;
    } cases[] = {
        {"random bytes", Content::random, 20000, 1},
        {"one point repeated", Content::repeated, 20000, 1},
        {"one point", Content::random, 1, 1},
        {"a period of 8192 bytes", Content::periodic, 6000, 1},
        {"an organised grid of 64 x 32", Content::random, 2048, 32},
    };
    for (const auto& c : cases) {
        const std::string what = c.what;
        expectCompressedFileReadsBack(dir, cloudOf<pcl::PointXYZRGB>(c.content, c.points, c.rows), what + " xyzrgb");
        expectCompressedFileReadsBack(dir, cloudOf<pcl::Normal>(c.content, c.points, c.rows), what + " normal");
        expectCompressedFileReadsBack(dir, cloudOf<pcl::PointXYZRGBNormal>(c.content, c.points, c.rows),
                                      what + " xyzrgbnormal");
        expectCompressedFileReadsBack(dir, cloudOf<pcl::PrincipalCurvatures>(c.content, c.points, c.rows),
                                      what + " curvatures");
    }
}

// The stream is no longer than LZF allows for data that does not compress,
// shrinks repeated content to a few bytes a reference, and reaches as far
// back and copies as long a stretch as the format allows.
TEST(CompressedWriting, TheStreamUsesTheWholeReachOfTheFormat)
{
    const TempDir dir;
    const auto random = cloudOf<pcl::PointXYZRGBNormal>(Content::random, 20000);
    const CompressedParts noise(pcd_files::compressedPcd(random));
    // A literal run needs one control byte for up to 32 bytes. The body is 20000 * 32 = 640000
    // bytes, so the upper limit is 640000 + 20000 + 1; the lower one holds because random bytes
    // offer next to nothing to refer to.
    EXPECT_GE(noise.stream.size(), noise.raw);
    EXPECT_LE(noise.stream.size(), noise.raw + noise.raw / 32 + 1);

    const auto repeated = cloudOf<pcl::PointXYZRGB>(Content::repeated, 20000);
    const CompressedParts same(pcd_files::compressedPcd(repeated));
    // The body has 20000 * 16 = 320000 bytes, so the limit is 6400. References of 3 bytes that
    // copy 264 each need about 1213 * 3 = 3639, which leaves room for the literals between them.
    EXPECT_LT(same.stream.size(), same.raw / 50);
    EXPECT_EQ(referencesOf(same.stream).longest, 264u);

    // Repeated 8192 bytes back, the content is reached; one byte farther, it
    // is not, and must not be referred to.
    const References reached =
        expectCompressedFileReadsBack(dir, cloudOf<pcl::Normal>(Content::periodic, 6000, 1, 8192), "8192 back");
    // The body of 6000 normals is 96000 bytes, more than eleven periods, so after the first one
    // nearly everything can be copied from exactly 8192 back.
    EXPECT_EQ(reached.farthest, 8192u);
    EXPECT_EQ(reached.longest, 264u);
    const References beyond =
        expectCompressedFileReadsBack(dir, cloudOf<pcl::Normal>(Content::periodic, 6000, 1, 8193), "8193 back");
    // The repetition now lies at 8193, which 13 bits cannot express. Any references left are
    // chance matches at shorter distances, while the helper has already shown that the points
    // still read back.
    EXPECT_LT(beyond.farthest, 8192u);
}

// A cloud of no points is the header and two zero sizes, as the library
// writes it.
TEST(CompressedWriting, AnEmptyCloudIsWrittenAsTheLibraryWritesIt)
{
    const pcl::PointCloud<pcl::PointXYZRGB> empty;
    // The complete files are compared byte for byte, header included, which is possible here
    // because there is no stream whose encoding could differ. The second type repeats this with
    // another field list.
    EXPECT_EQ(pcd_files::compressedPcd(empty), libraryCompressedPcd(empty));
    const pcl::PointCloud<pcl::PrincipalCurvatures> none;
    EXPECT_EQ(pcd_files::compressedPcd(none), libraryCompressedPcd(none));
}

}  // namespace
