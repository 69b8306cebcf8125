// Cloud files as an attacker would hand them over: every malformed file is
// refused with one line and the target slot kept; every well-formed one, in
// any encoding, reads back what was written.
#include "PclPointCloud.h"
#include "temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <pcl/io/pcd_io.h>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

namespace {

using Cloud = pcl::PointCloud<pcl::PointXYZRGB>;
using Normals = pcl::PointCloud<pcl::Normal>;

// Every number arrives as text, so a case can claim a count no integer type could hold or give
// lists of unequal length. The newline after DATA ends the header, so whatever the caller appends
// starts the body at the very next byte.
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
    // WIDTH and POINTS both take n and HEIGHT is 1, so the counts agree with each other. A case
    // built on this header is therefore wrong only in how n relates to the body, where one binary
    // point takes 4 * 4 = 16 bytes.
    return header("x y z rgb", "4 4 4 4", "F F F F", "1 1 1 1", n, "1", n, data);
}

// Copies the values' bytes in the machine's own order, which is how a binary body stores them.
// Four values give 16 bytes, one point of the xyzrgb header.
std::string floats(std::initializer_list<float> values)
{
    std::string bytes(values.size() * sizeof(float), '\0');
    std::memcpy(&bytes[0], values.begin(), bytes.size());
    return bytes;
}

// The two sizes that open a compressed body: first the bytes that follow in the file, then the
// bytes they should unpack to.
std::string uint32s(std::uint32_t a, std::uint32_t b)
{
    std::string bytes(8, '\0');
    std::memcpy(&bytes[0], &a, 4);
    std::memcpy(&bytes[4], &b, 4);
    return bytes;
}

// Each test gets a fresh directory and store. Slot 0 holds the reference data that failed reads
// must leave alone, so reads expected to succeed go into slots 1 to 4.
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
        // 0.5 is exact in binary, so it survives the round trip through files and can be compared
        // with ==.
        normals[0].curvature = 0.5f;
        const std::string normalsFile = dir.file("kept_normals.pcd");
        pcl::io::savePCDFileBinary(normalsFile, normals);
        // The normals go in through the file reader, whose message would otherwise land in the
        // test output. The capture must end before a test starts its own, because gtest allows one
        // stdout capture at a time.
        CaptureStdout();
        store.readCloudNormalFromFile(normalsFile, 0);
        GetCapturedStdout();
    }

    std::string write(const std::string& name, const std::string& content)
    {
        const std::string file = dir.file(name);
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before a reader opens the file. Binary mode and the string's own length keep zero bytes
        // and line ends as given.
        std::ofstream(file, std::ios::binary) << content;
        return file;
    }

    // Slot 0 and its normals still hold what SetUp put there.
    void expectSlotKept(const std::string& what)
    {
        // An ASSERT in a helper leaves only the helper, so the caller's loop goes on to its next
        // case. It stands before getPoint so that point 0 is read only when there is one.
        ASSERT_EQ(store.getPointCount(0), 1) << what;
        EXPECT_EQ(store.getPoint(0, 0).z, 3.0f) << what;
        // The normals are checked by writing them out and loading them with the library, so this
        // helper also relies on the store's writer. Each call writes over the same file.
        const std::string out = dir.file("normals_now.pcd");
        ASSERT_EQ(store.writeCloudNormalToFile(out, 0), 0) << what;
        Normals normals;
        ASSERT_EQ(pcl::io::loadPCDFile(out, normals), 0);
        ASSERT_EQ(normals.size(), 1u) << what;
        EXPECT_EQ(normals[0].curvature, 0.5f) << what;
    }

    TempDir dir;
    PclPointCloud store;
};

TEST_F(PcdReading, MalformedFilesAreRefusedWithOneLineAndTheSlotKept)
{
    const std::string oneValidPoint = floats({1, 2, 3, 0});
    // Several cases pick numbers that look consistent once they wrap. A COUNT of 2^30 times 4
    // bytes is 2^32, which is 0 in 32 bits, and 65536 * 65536 wraps to 0 too, matching the claimed
    // 0 points. 250000000 points of 16 bytes make exactly the 4000000000 claimed, with four bytes
    // behind them. The body of 17 bytes is one control byte and 16 literal ones, so it unpacks to
    // 16 bytes and not the 64 stated. COUNT 0 comes with three floats, the size left once x takes
    // no room.
    const struct {
        const char* what;
        // A string with a length, because bodies hold zero bytes. The binary garbage case passes
        // 16 explicitly, or the text would end at its first zero.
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
        {"no points at all", xyzrgb("0", "binary")},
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
    for (const auto& c : cases) {
        const std::string file = write("bad.pcd", c.content);
        CaptureStdout();
        EXPECT_EQ(store.readCloudFromFile(file, 0), -1) << c.what;
        EXPECT_EQ(store.readCloudNormalFromFile(file, 0), -1) << c.what;
        // Both readers run under one capture, so the exact match proves one line from each and
        // nothing else on stdout, the library's own messages included.
        EXPECT_EQ(GetCapturedStdout(),
                  "Error Reading File: " + file + "\nError Reading File: " + file + "\n")
            << c.what;
        // Checked after every case, so damage to the slot is reported with the name of the input
        // that caused it.
        expectSlotKept(c.what);
    }
}

TEST_F(PcdReading, DirectoriesDevicesAndPipesAreRefusedAtOnce)
{
    // Nobody opens the pipe for writing. A plain blocking open for reading would wait for a writer
    // and hang the test, and /dev/zero would supply bytes without end, so both have to be refused
    // before any content is read.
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

TEST_F(PcdReading, ReadersRefuseFilesWithoutTheFieldsTheyNeed)
{
    // Both files are well formed, so a refusal here can come only from the fields: one has no
    // normals, the other has no x, y and z.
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
    // Slot 1 takes the accepted cloud. A missing colour is not an error and reads as zero.
    EXPECT_EQ(store.readCloudFromFile(xyzFile, 1), 0);
    EXPECT_EQ(GetCapturedStdout(), "cloud read. 1 points\n");
    EXPECT_EQ(store.getPoint(1, 0).x, 4.0f);
    EXPECT_EQ(store.getPoint(1, 0).r, 0);
}

TEST_F(PcdReading, EveryEncodingReadsBackWhatWasWritten)
{
    Cloud cloud;
    for (int i = 0; i < 7; ++i) {
        pcl::PointXYZRGB p;
        p.x = 0.5f * i;
        p.y = -1.25f * i;
        p.z = 3.0f + i;
        // The largest values are 30 * 6 = 180 and 7 * 6 = 42, so both fit in 8 bits without
        // wrapping.
        p.r = static_cast<std::uint8_t>(30 * i);
        p.g = 255;
        p.b = static_cast<std::uint8_t>(7 * i);
        cloud.push_back(p);
    }
    cloud.width = 7;
    cloud.height = 1;
    // The VIEWPOINT line carries only x, y and z of the origin. The fourth component has to be 0
    // here for the comparison of whole vectors below to hold.
    cloud.sensor_origin_ = Eigen::Vector4f(1, 2, 3, 0);

    const struct {
        const char* encoding;
        // The lambdas capture nothing and so convert to plain function pointers, which gives the
        // three library templates one signature.
        int (*save)(const std::string&, const Cloud&);
    } writers[] = {
        {"ascii", [](const std::string& f, const Cloud& c) { return pcl::io::savePCDFileASCII(f, c); }},
        {"binary", [](const std::string& f, const Cloud& c) { return pcl::io::savePCDFileBinary(f, c); }},
        {"compressed", [](const std::string& f, const Cloud& c) { return pcl::io::savePCDFileBinaryCompressed(f, c); }},
    };
    for (const auto& w : writers) {
        const std::string file = dir.file(std::string(w.encoding) + ".pcd");
        ASSERT_EQ(w.save(file, cloud), 0);
        CaptureStdout();
        // All encodings load into slot 2, so each successful read has to replace the cloud left by
        // the one before.
        EXPECT_EQ(store.readCloudFromFile(file, 2), 0) << w.encoding;
        EXPECT_EQ(GetCapturedStdout(), "cloud read. 7 points\n") << w.encoding;
        Cloud::Ptr back(new Cloud);
        store.getCloud(back, 2);
        // Stops the test before the loop below indexes points that are not there.
        ASSERT_EQ(back->size(), 7u);
        EXPECT_TRUE(back->is_dense) << w.encoding;
        EXPECT_EQ(back->sensor_origin_, cloud.sensor_origin_) << w.encoding;
        for (int i = 0; i < 7; ++i) {
            // Coordinates may differ by a few units in the last place, since the ascii file passes
            // them through decimal text.
            EXPECT_FLOAT_EQ((*back)[i].x, cloud[i].x) << w.encoding;
            EXPECT_FLOAT_EQ((*back)[i].y, cloud[i].y) << w.encoding;
            EXPECT_FLOAT_EQ((*back)[i].z, cloud[i].z) << w.encoding;
            // Colours are compared as packed integers. The same bits seen as a float can form a
            // NaN, which does not equal even itself.
            EXPECT_EQ((*back)[i].rgba, cloud[i].rgba) << w.encoding;
        }
    }
}

TEST_F(PcdReading, NonFiniteCoordinatesMakeTheCloudNotDense)
{
    // Unlike the word "two" among the malformed files, nan and infinity are valid float values.
    // The read succeeds and keeps both points, and only the dense flag tells the caller to expect
    // them.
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
    // The row holds 1 + 1 + 3 + 1 + 1 = 7 values. 16711935 is 0xFF00FF, so red and blue are 255
    // and green is 0. Then comes z = 3, the three values of the unknown field (-1 0 1), y = 2 and
    // x = 1. A reader that skipped only one value for the unknown field would take y from its
    // second value and get 0.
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
    EXPECT_EQ(p.r, 255);
    EXPECT_EQ(p.g, 0);
    EXPECT_EQ(p.b, 255);
}

}  // namespace
