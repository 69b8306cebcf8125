// Elevation-map files: the binary map file and the "myMat" persistence file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <sys/stat.h>

#include <opencv2/core.hpp>

#include "stereo/Stereo.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

// Reads the file unformatted, so whitespace and newline bytes are kept. A file that cannot be
// opened gives an empty vector instead of an error, so callers need to check the size before they
// read from fixed offsets.
std::vector<char> fileBytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::vector<char>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Replaces whatever the file held before. The stream is a temporary, so it is flushed and closed
// at the end of the statement and the file is complete when the caller hands its name to the
// reader.
void writeBytes(const std::string& path, const std::vector<char>& bytes)
{
    std::ofstream(path, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file of the map format with the given header and `floats` data values.
std::vector<char> mapFile(std::int32_t rows, std::int32_t cols, std::size_t floats)
{
    // The size follows `floats`, not rows times cols, which lets a test write a header that
    // disagrees with its data. A consistent 2 by 3 map needs 2 * 3 * 6 = 36 floats, so mapFile(2,
    // 3, 36) gives 8 + 144 = 152 bytes.
    std::vector<char> bytes(8 + floats * 4, 0);
    // The counts are copied in the machine's own byte order, rows first.
    std::memcpy(bytes.data(), &rows, 4);
    std::memcpy(bytes.data() + 4, &cols, 4);
    for (std::size_t i = 0; i < floats; ++i) {
        const float value = static_cast<float>(i) + 0.5f;
        std::memcpy(bytes.data() + 8 + 4 * i, &value, 4);
    }
    return bytes;
}

// A map whose every channel value differs, with bit patterns a text or
// arithmetic copy would lose: a negative zero, a NaN with payload, a
// subnormal and the largest float.
cv::Mat distinctMap(int rows, int cols)
{
    // A freshly allocated matrix is continuous, so the pointer to row 0 reaches all the elements.
    // The special values go into indices 1 to 4, which even a 1 by 1 map has, since it holds six
    // floats.
    cv::Mat map(rows, cols, CV_32FC(6));
    float* data = map.ptr<float>(0);
    // Multiples of 0.25 in this range are exact in a float, so neighbouring values stay distinct:
    // index 6 holds -1.5 and index 35 holds 5.75.
    for (int i = 0; i < rows * cols * 6; ++i) data[i] = 0.25f * static_cast<float>(i) - 3.0f;
    const std::uint32_t nanBits = 0x7fc01234u;
    // Copying the bits avoids any float conversion that could change the NaN payload.
    std::memcpy(&data[1], &nanBits, 4);
    data[2] = -0.0f;
    data[3] = std::numeric_limits<float>::denorm_min();
    data[4] = std::numeric_limits<float>::max();
    return map;
}

// Compares bytes because == would call a NaN different from itself and -0.0 equal to 0.0. The
// memcmp reads one unbroken block, so both matrices must be continuous; a view with gaps between
// its rows yields false even when its values match, and has to be cloned first.
bool bitIdentical(const cv::Mat& a, const cv::Mat& b)
{
    return a.type() == b.type() && a.size() == b.size() && a.isContinuous() && b.isContinuous() &&
           std::memcmp(a.data, b.data, a.total() * a.elemSize()) == 0;
}

TEST(DemFile, MapRoundTripIsBitIdenticalInTheDocumentedLayout)
{
    TempDir dir;
    const std::string name = dir.file("city_2012_03_14_drive_0002_0000000012.bin");
    const cv::Mat map = distinctMap(2, 3);
    ASSERT_EQ(Stereo::saveDemToBinFile(map, name), 0);

    const std::vector<char> bytes = fileBytes(name);
    // 8 header bytes plus 2 * 3 elements of 6 floats at 4 bytes each. This must stop the test on
    // failure, because the copies below read at offsets up to 151.
    ASSERT_EQ(bytes.size(), 152u);
    std::int32_t rows, cols;
    std::memcpy(&rows, bytes.data(), 4);
    std::memcpy(&cols, bytes.data() + 4, 4);
    EXPECT_EQ(rows, 2);
    EXPECT_EQ(cols, 3);
    // Element (1, 2) is the last: its channel 5 ends the file.
    float last;
    // 148 is 152 - 4, the start of the last float.
    std::memcpy(&last, bytes.data() + 148, 4);
    EXPECT_EQ(last, map.at<cv::Vec6f>(1, 2)[5]);
    float secondElementFirst;
    // An element takes 6 * 4 = 24 bytes, so the second one starts at offset 32. Finding (0, 1)
    // there shows that columns advance before rows and that the channels of an element lie
    // together.
    std::memcpy(&secondElementFirst, bytes.data() + 8 + 24, 4);
    EXPECT_EQ(secondElementFirst, map.at<cv::Vec6f>(0, 1)[0]);

    cv::Mat back;
    ASSERT_EQ(Stereo::readDemFromBinFile(name, &back), 0);
    EXPECT_TRUE(bitIdentical(map, back));
    EXPECT_EQ(fs::file_size(name), 152u);
    // Only the map itself is left in the directory.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DemFile, ViewIntoALargerMatrixWritesItsOwnElements)
{
    TempDir dir;
    const cv::Mat whole = distinctMap(4, 5);
    // The view covers rows 1 to 2 and columns 1 to 3, while its row step is still that of the
    // five-column parent. Copying it as one block would pick up columns 4 and 0 between its rows.
    const cv::Mat view = whole(cv::Rect(1, 1, 3, 2));
    ASSERT_FALSE(view.isContinuous());
    ASSERT_EQ(Stereo::saveDemToBinFile(view, dir.file("view.bin")), 0);
    cv::Mat back;
    ASSERT_EQ(Stereo::readDemFromBinFile(dir.file("view.bin"), &back), 0);
    // The clone packs the rows together, which bitIdentical needs.
    EXPECT_TRUE(bitIdentical(view.clone(), back));
}

TEST(DemFile, EmptyMapIsAnEightByteFileThatReadsBackEmpty)
{
    TempDir dir;
    // A default matrix does not have the six-channel float type, so the writer has to accept
    // emptiness whatever the type is.
    ASSERT_EQ(Stereo::saveDemToBinFile(cv::Mat(), dir.file("empty.bin")), 0);
    EXPECT_EQ(fs::file_size(dir.file("empty.bin")), 8u);
    writeBytes(dir.file("zero.bin"), mapFile(0, 0, 0));
    for (const char* name : {"empty.bin", "zero.bin"}) {
        // Starts with contents, so that an empty result proves the reader cleared the target.
        cv::Mat back = distinctMap(1, 1);
        EXPECT_EQ(Stereo::readDemFromBinFile(dir.file(name), &back), 0) << name;
        EXPECT_TRUE(back.empty()) << name;
    }
}

TEST(DemFile, MissingFileEmptiesTheTargetWithTheReadingError)
{
    TempDir dir;
    const std::string name = dir.file("absent.bin");
    cv::Mat map = distinctMap(2, 3);
    CaptureStdout();
    EXPECT_EQ(Stereo::readDemFromBinFile(name, &map), -1);
    EXPECT_EQ(GetCapturedStdout(), "Error reading file: " + name + "\n");
    EXPECT_TRUE(map.empty());
}

// A header is never trusted: each of these files is refused with one line
// naming it, leaves an empty map, and allocates nothing the file cannot fill.
TEST(DemFile, HostileHeadersAreRefused)
{
    struct Case {
        const char* what;
        std::vector<char> bytes;
    };
    const int kMax = std::numeric_limits<std::int32_t>::max();
    // Begins with exactly the 36 floats a 2 by 3 map needs, so the one added byte is the sole
    // reason for refusal.
    std::vector<char> trailing = mapFile(2, 3, 36);
    trailing.push_back('x');
    // The expected size has to be computed in wide arithmetic: 65536 * 65536 is 2^32, which is 0
    // in 32 bits, and the 8-byte file would then seem to match its header. The 2 by 3 cases
    // surround the right count of 36 floats: 30 is an element short, 35 a float short and 42 an
    // element over.
    const std::vector<Case> cases = {
        {"empty file", {}},
        {"half a header", {2, 0, 0, 0}},
        {"negative rows", mapFile(-1, 3, 0)},
        {"negative columns", mapFile(2, -3, 0)},
        {"both counts the largest int", mapFile(kMax, kMax, 6)},
        {"a 32-bit product that wraps to zero", mapFile(65536, 65536, 0)},
        {"one element short", mapFile(2, 3, 30)},
        {"one float short", mapFile(2, 3, 35)},
        {"a trailing byte", trailing},
        {"a whole trailing element", mapFile(2, 3, 42)},
        {"counts with no data", mapFile(19, 156, 0)},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string name = dir.file("hostile.bin");
        // The same name serves all the cases, since writing truncates what the previous one left.
        writeBytes(name, c.bytes);
        cv::Mat map = distinctMap(2, 3);
        CaptureStdout();
        const int result = Stereo::readDemFromBinFile(name, &map);
        // The capture ends before the checks, because googletest allows one stdout capture at a
        // time and the next round starts another.
        const std::string out = GetCapturedStdout();
        EXPECT_EQ(result, -1) << c.what;
        EXPECT_TRUE(map.empty()) << c.what;
        // Matches the start alone, which leaves the message free to add a reason after the name;
        // the newline count then holds it to one line.
        EXPECT_THAT(out, testing::StartsWith("Error reading file: " + name)) << c.what;
        EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << c.what << ": " << out;
    }

    // Neither a directory nor a pipe that no one writes to is read (nor waited on).
    ASSERT_EQ(mkfifo(dir.file("pipe.bin").c_str(), 0600), 0);
    for (const std::string& name : {dir.str(), dir.file("pipe.bin")}) {
        cv::Mat map = distinctMap(1, 1);
        CaptureStdout();
        EXPECT_EQ(Stereo::readDemFromBinFile(name, &map), -1) << name;
        EXPECT_THAT(GetCapturedStdout(), testing::StartsWith("Error reading file: " + name)) << name;
        EXPECT_TRUE(map.empty()) << name;
    }
}

TEST(DemFile, UnwritableNameIsReportedAndCreatesNothing)
{
    TempDir dir;
    // The parent directory is absent, and the writer must not create it to make the save succeed.
    const std::string name = dir.file("no_such_dir/map.bin");
    CaptureStdout();
    EXPECT_EQ(Stereo::saveDemToBinFile(distinctMap(2, 3), name), -1);
    EXPECT_EQ(GetCapturedStdout(), "Error writing file: " + name + "\n");
    EXPECT_FALSE(fs::exists(dir.file("no_such_dir")));
}

TEST(DemFile, MatrixOfWiderValuesIsRefused)
{
    TempDir dir;
    CaptureStdout();
    // Shape and channel count match a valid map; just the 8-byte depth differs. The refusal must
    // also leave no file behind.
    EXPECT_EQ(Stereo::saveDemToBinFile(cv::Mat::zeros(2, 3, CV_64FC(6)), dir.file("wide.bin")), -1);
    EXPECT_THAT(GetCapturedStdout(), HasSubstr("Error writing file: " + dir.file("wide.bin")));
    EXPECT_FALSE(fs::exists(dir.file("wide.bin")));
}

// A write that runs out of room part-way fails, and the map stored earlier
// under the same name stays whole.
TEST(DemFile, WriteCutShortKeepsTheEarlierMapAndReportsFailure)
{
    TempDir dir;
    const std::string name = dir.file("map.bin");
    const cv::Mat before = distinctMap(2, 3);
    ASSERT_EQ(Stereo::saveDemToBinFile(before, name), 0);

    // Files of this process may not grow past 4 KiB while the big map is written.
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    // By default SIGXFSZ ends the process when a write passes the limit. Ignoring it makes the
    // write return an error, which is the path under test.
    void (*oldHandler)(int) = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    // Lowers the soft limit alone, so the process may raise it again without privileges. The
    // 152-byte map fits below 4096, while the 19 by 156 map needs 8 + 2964 * 24 = 71144 bytes and
    // breaks off part-way.
    small.rlim_cur = 4096;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
    CaptureStdout();
    // The result is kept and checked later, so that the limit and the signal handler are restored
    // before any assertion can leave the test.
    const int result = Stereo::saveDemToBinFile(distinctMap(19, 156), name);
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, oldHandler);
    const std::string out = GetCapturedStdout();

    EXPECT_EQ(result, -1);
    EXPECT_EQ(out, "Error writing file: " + name + "\n");
    cv::Mat after;
    ASSERT_EQ(Stereo::readDemFromBinFile(name, &after), 0);
    EXPECT_TRUE(bitIdentical(before, after));
    // One entry means that the failed save left no partial file next to the earlier map.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()), 1);
}

TEST(DemFile, PersistenceFileKeepsAnyMatrixUnderItsNode)
{
    struct Case {
        const char* name;
        cv::Mat mat;
    };
    cv::Mat doubles(3, 2, CV_64FC1);
    cv::randu(doubles, -10.0, 10.0);
    // The file name's extension selects XML, YAML or JSON, with .gz adding compression. The
    // matrices vary in depth, channel count and shape, unlike the binary format's six-channel
    // floats.
    const std::vector<Case> cases = {
        {"map.xml", distinctMap(2, 3)(cv::Rect(0, 0, 3, 2)).clone()},
        {"map.yml", doubles},
        {"map.yml.gz", doubles},
        {"map.json", doubles},
        {"colour.xml.gz", cv::Mat(4, 5, CV_8UC3, cv::Scalar(1, 128, 255))},
        {"pairs.yml", cv::Mat(2, 3, CV_16SC2, cv::Scalar(-300, 7))},
        {"empty.json", cv::Mat()},
    };
    TempDir dir;
    for (const Case& c : cases) {
        // Cloned because matrix copies share their data, and patching in place would change the
        // case itself.
        cv::Mat finite = c.mat.clone();
        // A NaN would spoil the norm below, as its difference from itself is not zero. For the
        // distinctMap case this turns index 1 into 7.
        if (finite.depth() == CV_32F) cv::patchNaNs(finite, 7.0);
        ASSERT_EQ(Stereo::saveMatToXmlFile(finite, dir.file(c.name)), 0) << c.name;
        // No case is 2 by 2, so a target left untouched fails the size check.
        cv::Mat back = cv::Mat::eye(2, 2, CV_8U);
        ASSERT_EQ(Stereo::readMatFromXmlFile(dir.file(c.name), &back), 0) << c.name;
        ASSERT_EQ(back.size(), finite.size()) << c.name;
        // An empty matrix has no values to compare, and its type is not required to survive.
        if (finite.empty()) continue;
        ASSERT_EQ(back.type(), finite.type()) << c.name;
        // A largest difference of exactly 0 means the doubles come back from their text form
        // without rounding.
        EXPECT_EQ(cv::norm(back, finite, cv::NORM_INF), 0.0) << c.name;
    }
    EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), fs::directory_iterator()),
              static_cast<long>(cases.size()));
}

TEST(DemFile, PersistenceFileMissingOrWithoutTheNodeEmptiesTheTarget)
{
    TempDir dir;
    {
        // The inner scope destroys the storage object, which finishes and closes the file before
        // it is read.
        cv::FileStorage other(dir.file("other.yml"), cv::FileStorage::WRITE);
        other << "notMyMat" << cv::Mat::eye(2, 2, CV_32F);
    }
    std::ofstream(dir.file("garbage.xml")) << "<not quite";
    // A short file that promises a huge matrix, one whose columns are no
    // number, one that makes the parser throw outside its own exceptions, and
    // a pipe that no one writes to.
    std::ofstream(dir.file("huge.yml")) << "%YAML:1.0\n---\nmyMat: !!opencv-matrix\n   rows: 100000\n"
                                           "   cols: 100000\n   dt: d\n   data: [ 1. ]\n";
    std::ofstream(dir.file("cols.yml")) << "%YAML:1.0\n---\nmyMat: !!opencv-matrix\n   rows: 1\n"
                                           "   cols:(3\n   dt: d\n   data: [ 1., 2.5, -3. ]\n";
    // The literal is split after \xa2 because a hex escape takes in all the hex digits that
    // follow, and the next letter is an a.
    std::ofstream(dir.file("throws.yml"))
        << "%YAML:1.0\n---\nmyMat: !!matrix\n   rows: 1\n   : 1\n   c:\nl3 os   dt: d\n"
           "   da\xa2" "a: [ 1., 2.5, %3. ]\n";
    ASSERT_EQ(mkfifo(dir.file("pipe.yml").c_str(), 0600), 0);
    // A file that sends the library's parser into an endless loop (found by
    // fuzzing), and others that are not in the shape the library writes a
    // matrix in.
    std::ofstream(dir.file("loops.yml")) << "%YAML:1.yMat:yMat: \n     rows: 1\n s: -3\n  []\n";
    std::ofstream(dir.file("stray.yml")) << "%YAML:1.0\n---\nmyMat: !!opencv-matrix\n   rows: 1\n s: -3\n  []\n";
    // Here cols is indented deeper than its sibling rows.
    std::ofstream(dir.file("indent.yml")) << "%YAML:1.0\n---\nmyMat: !!opencv-matrix\n   rows: 1\n     cols: 1\n"
                                             "   dt: d\n   data: [ 1. ]\n";
    std::ofstream(dir.file("twice.json")) << "{ \"myMat\": { \"type_id\": \"opencv-matrix\", \"rows\": 1, "
                                             "\"rows\": 1, \"cols\": 1, \"dt\": \"d\", \"data\": [ 1.0 ] } }";
    // Two columns are declared, but the second value is a word.
    std::ofstream(dir.file("words.xml")) << "<?xml version=\"1.0\"?>\n<opencv_storage>\n<myMat type_id=\"opencv-matrix\">"
                                            "<rows>1</rows><cols>2</cols><dt>d</dt><data>1. two</data></myMat>\n"
                                            "</opencv_storage>\n";
    // The matrix itself is well formed; the additional top-level node is what gets the file
    // refused.
    std::ofstream(dir.file("more.yml")) << "%YAML:1.0\n---\nmyMat: !!opencv-matrix\n   rows: 1\n   cols: 1\n"
                                           "   dt: d\n   data: [ 1. ]\nother: 3\n";
    std::ofstream(dir.file("nogzip.yml.gz")) << "\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03cut";
    // absent.xml is never created, so it covers the missing file. The others exist and must end
    // the same way: -1, a message with the name, and an emptied target.
    for (const char* name : {"absent.xml", "other.yml", "garbage.xml", "huge.yml", "cols.yml",
                             "throws.yml", "pipe.yml", "loops.yml", "stray.yml", "indent.yml",
                             "twice.json", "words.xml", "more.yml", "nogzip.yml.gz"}) {
        cv::Mat mat = cv::Mat::eye(2, 2, CV_32F);
        CaptureStdout();
        EXPECT_EQ(Stereo::readMatFromXmlFile(dir.file(name), &mat), -1) << name;
        EXPECT_THAT(GetCapturedStdout(), HasSubstr("Error reading file: " + dir.file(name))) << name;
        EXPECT_TRUE(mat.empty()) << name;
    }
    CaptureStdout();
    EXPECT_EQ(Stereo::saveMatToXmlFile(cv::Mat::eye(2, 2, CV_32F), dir.file("none/m.xml")), -1);
    EXPECT_EQ(GetCapturedStdout(), "Error writing file: " + dir.file("none/m.xml") + "\n");
}

}  // namespace
