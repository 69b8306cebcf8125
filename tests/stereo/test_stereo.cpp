// Stereo: calibration files, matchers, reprojection to a cloud and the pose.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <climits>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "cloud/PclPointCloud.h"
#include "util/BackgroundWriter.h"
#include "io/RangeImageFile.h"
#include "stereo/Stereo.h"
#include "view/Display.h"
#include "file_size_limit.h"
#include "stereo_test_access.h"
#include "temp_dir.h"
#include "verbose_suite.h"

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;
using testing::internal::CaptureStderr;
using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStderr;
using testing::internal::GetCapturedStdout;


// The stream is a temporary, so it is flushed and closed at the end of this statement and the file
// can be read as soon as the call returns. An existing file is replaced, which lets the tests
// rewrite one name case after case, and a string with zero bytes in it is written to its full
// length.
void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path) << text;
}

// An ideal rig: both cameras alike, the right one `baseline` metres to the right.
struct Rig {
    int width, height;
    double f, cx, cy, baseline;
};

// Builds the text of a calibration file with the entries in the order S, K, D, R, T, first for
// camera 00 and then for 01. The tests that cut, drop or replace lines count on this order and on
// a newline at the end of each entry. `rectifiedEntries` goes after the T line of both cameras and
// must end in a newline of its own.
std::string rigCalibration(const Rig& rig, const std::string& rectifiedEntries = "")
{
    char k[256];
    // The matrix is written row by row: f 0 cx, 0 f cy, 0 0 1. With %e there are six digits after
    // the point, so f = 100 becomes 1.000000e+02 and the rigs used here lose nothing.
    std::snprintf(k, sizeof k, "%e 0 %e 0 %e %e 0 0 1", rig.f, rig.cx, rig.f, rig.cy);
    char s[64];
    std::snprintf(s, sizeof s, "%e %e", double(rig.width), double(rig.height));
    std::string text = "calib_time: 01-Jan-2020 10:00:00\ncorner_dist: 9.950000e-02\n";
    for (int cam = 0; cam < 2; ++cam) {
        const std::string n = "0" + std::to_string(cam);
        text += "S_" + n + ": " + s + "\n";
        text += "K_" + n + ": " + k + "\n";
        text += "D_" + n + ": 0 0 0 0 0\n";
        text += "R_" + n + ": 1 0 0 0 1 0 0 0 1\n";
        // T takes a point from the first camera's frame to this camera's, so a right camera that
        // stands `baseline` to the right has a negative x: 0.5 m gives "-0.500000 0 0".
        // std::to_string keeps six decimals, hence a baseline under half a micrometre would be
        // written as zero.
        text += "T_" + n + ": " + (cam == 0 ? "0" : std::to_string(-rig.baseline)) + " 0 0\n";
        text += rectifiedEntries;
    }
    return text;
}

// Calibrates `stereo` with the rig's calibration file, written in `dir`.
void calibrate(Stereo& stereo, const TempDir& dir, const Rig& rig)
{
    // The ASSERT below can only stand in a function returning void, and on failure it leaves this
    // helper and not the test that called it. The matcher results and the left image still have to
    // be set before a cloud can be computed.
    writeText(dir.file("calib.txt"), rigCalibration(rig));
    CaptureStdout();
    ASSERT_EQ(stereo.initSorvelStereo(dir.file("calib.txt"), "", "", ""), 0);
    GetCapturedStdout();
}

// Allocates a new cloud on each call, so clouds from different objects can be kept side by side
// and compared. It must follow a successful compute3dSorvel to hold points; after a refused one on
// a new object it comes back empty.
pcl::PointCloud<pcl::PointXYZRGB>::Ptr reprojectedCloud(Stereo& stereo)
{
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr cloud(new pcl::PointCloud<pcl::PointXYZRGB>);
    stereo.getReprojectedCloud(cloud);
    return cloud;
}

// Reads in binary mode so that no byte is translated. A file that cannot be opened gives an empty
// string, and two of those compare equal, so a comparison by bytes means something only together
// with a check that one of the files was written or holds the expected data.
std::string bytesOf(const std::string& name)
{
    std::ifstream in(name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The order is that of a x + b y + c z + d = 0, the one PCL uses for plane models: plane(0, 0, 2,
// -2) is the plane z = 1 with a normal of length 2.
pcl::ModelCoefficients plane(float a, float b, float c, float d)
{
    pcl::ModelCoefficients coeff;
    coeff.values = {a, b, c, d};
    return coeff;
}

// Grey ramp so that every pixel's shade says where it came from.
cv::Mat rampImage(int rows, int cols)
{
    cv::Mat img(rows, cols, CV_8U);
    // A step along a row changes the shade by 3 and a step down a column by 7, modulo 256, so an
    // image shifted by one pixel or read with swapped indices shows up. Pixel (17, 63) has 119 +
    // 189 = 308, which wraps to 52.
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) img.at<uchar>(i, j) = static_cast<uchar>((i * 7 + j * 3) % 256);
    return img;
}

// ---------------------------------------------------------------- records

TEST(StereoRecords, GettersShareThePixelsOfTheMembers)
{
    Stereo stereo;
    EXPECT_TRUE(stereo.getLeft().empty());
    EXPECT_TRUE(stereo.getUndistLeft().empty());
    EXPECT_TRUE(stereo.getDisparity().empty());
    EXPECT_TRUE(stereo.getImg3D().empty());
    EXPECT_EQ(stereo.getVideoLength(), 0);

    // A non-zero fill, so that the value 1 seen at the end can only come from this image and not
    // from a cleared one.
    stereo.setUndistLeft(cv::Mat(4, 4, CV_8U, cv::Scalar(1)));
    // Copying a cv::Mat copies the header and shares the pixels, so the write through `shared`
    // must be visible in the next image the getter returns. Code that wants a private image has to
    // clone it.
    cv::Mat shared = stereo.getUndistLeft();
    shared.at<uchar>(2, 3) = 99;
    EXPECT_EQ(stereo.getUndistLeft().at<uchar>(2, 3), 99);

    // Assigning another matrix only rebinds the local header. The object must go on holding its 4
    // x 4 image, with the first pixel still 1.
    shared = cv::Mat(2, 2, CV_8U, cv::Scalar(5));
    EXPECT_EQ(stereo.getUndistLeft().rows, 4);
    EXPECT_EQ(stereo.getUndistLeft().at<uchar>(0, 0), 1);
}

// ---------------------------------------------------------------- calibration files

TEST(StereoCalibration, DatasetFileIsReadInKeyOrderWithSinglePrecision)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // A token longer than the reader's buffer is skipped whole, even when its
    // tail looks like the next key.
    const std::string longToken = std::string(499, 'x') + "K_00:";
    // The sizes are chosen to tell the entries apart: S_00 is 1392 x 512, S_rect_00 is 1242 x 375,
    // S_01 is 1242 x 376 and S_02 is 700 x 100. Only a reader that ends with S_01 reports the 1242
    // x 376 expected below. Unknown words, the rectified entry and the third camera have to be
    // passed over without upsetting the search for the next key.
    writeText(dir.file("calib_cam_to_cam.txt"),
              "calib_time: 09-Jan-2020 13:57:47\n"
              "S_00: 1.392000e+03 5.120000e+02\n" +
                  longToken + " 1 2 3 4 5 6 7 8 9\n" + std::string(2000, 'y') + "\n"
                  "K_00: 9.842439e+02 0.000000e+00 6.900000e+02 0.000000e+00 9.808141e+02 "
                  "2.331966e+02 0.000000e+00 0.000000e+00 1.000000e+00\n"
                  "D_00: -3.728755e-01 2.037299e-01 2.219027e-03 1.383707e-03 -7.233722e-02\n"
                  "R_00: 1 0 0 0 1 0 0 0 1\nT_00: 2.573699e-16 -1.059758e-16 1.614870e-16\n"
                  "S_rect_00: 1.242000e+03 3.750000e+02\n"
                  "S_01: 1.242000e+03 3.760000e+02\n"
                  "K_01: 9.895267e+02 0 7.020000e+02 0 9.878386e+02 2.455590e+02 0 0 1\n"
                  "D_01: -3.644661e-01 1.790019e-01 1.148107e-03 -6.298563e-04 -5.314062e-02\n"
                  "R_01: 9.993513e-01 1.860866e-02 -3.083487e-02 -1.887662e-02 9.997863e-01 "
                  "-8.421873e-03 3.067156e-02 8.998467e-03 9.994890e-01\n"
                  "T_01: -5.370000e-01 4.822061e-03 -1.252488e-02\n"
                  "S_02: 7.000000e+02 1.000000e+02\nK_02: 5 5 5 5 5 5 5 5 5\n");

    Stereo stereo;
    Stereo::t_CalibParams calib{};
    CaptureStdout();
    // Calls the reader by itself, with a record owned by the test. The camera values land in that
    // record, while the frame size goes to the object.
    EXPECT_EQ(StereoTestAccess::readSorvel(stereo, dir.file("calib_cam_to_cam.txt"), &calib), 0);
    EXPECT_EQ(GetCapturedStdout(), "Calibration File Loaded.\n");

    // The numbers pass through a float: 984.2439 is stored as the nearest single-precision value,
    // 984.243896484375, and then widened. Comparing with the double 984.2439 would fail, which is
    // why the expectations below are float constants cast to double.
    EXPECT_EQ(calib.camera[0].matrix[0], 984.243896484375);
    EXPECT_EQ(calib.camera[0].matrix[2], 690.0);
    EXPECT_EQ(calib.camera[0].distortion[4], double(-7.233722e-02f));
    EXPECT_EQ(calib.camera[1].matrix[4], double(9.878386e+02f));
    // Nine different values, so a transposed or shifted matrix cannot pass. The f suffixes matter,
    // since without them the exact comparison in the loop would fail for the reason given above.
    const float r01[9] = {9.993513e-01f,  1.860866e-02f, -3.083487e-02f,
                          -1.887662e-02f, 9.997863e-01f, -8.421873e-03f,
                          3.067156e-02f,  8.998467e-03f, 9.994890e-01f};
    for (int i = 0; i < 9; ++i) EXPECT_EQ(calib.rot_matrix[i], double(r01[i])) << i;
    EXPECT_EQ(calib.trans_vector[0], double(-5.370000e-01f));
    EXPECT_EQ(calib.trans_vector[2], double(-1.252488e-02f));
    EXPECT_EQ(stereo.getFrameWidth(), 1242);
    EXPECT_EQ(stereo.getFrameHeight(), 376);

    // Now the same file through the public entry, to check that what was read reaches the object's
    // own parameters. The first call wrote only into the test's record.
    CaptureStdout();
    EXPECT_EQ(stereo.initSorvelStereo(dir.file("calib_cam_to_cam.txt"), "l", "r", "p"), 0);
    GetCapturedStdout();
    EXPECT_EQ(stereo.getCalibParams().camera[0].matrix[0], 984.243896484375);
    // Element 3 opens the second row. Its counterpart across the diagonal has the opposite sign,
    // so a transposed copy is noticed.
    EXPECT_EQ(stereo.getCalibParams().rot_matrix[3], double(r01[3]));
}

TEST(StereoCalibration, EntryOutOfOrderLosesTheRestOfTheFileAndTheFileIsNotUsed)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // K_00 stands before S_00. The reader looks for the keys in a fixed order and only moves
    // forward, so after finding S_00 it searches the remainder for a K_00 that has already gone
    // by. The K_01 further down must not be taken in its place.
    writeText(dir.file("calib.txt"),
              "K_00: 1 0 2 0 3 4 0 0 1\nS_00: 640 480\nD_00: 1 1 1 1 1\nR_00: 1 0 0 0 1 0 0 0 1\n"
              "T_00: 0 0 0\nS_01: 800 600\nK_01: 1 0 2 0 3 4 0 0 1\nD_01: 1 1 1 1 1\n"
              "R_01: 1 0 0 0 1 0 0 0 1\nT_01: -0.5 0 0\n");
    Stereo stereo;
    Stereo::t_CalibParams calib;
    // memset rather than an empty initialiser, so that padding has a known value too: the
    // comparison at the end of the test covers the bytes of the whole record.
    std::memset(&calib, 0, sizeof calib);
    // Values that no entry of this file would produce. They reveal a reader that clears or partly
    // fills the record before it knows that the file is complete.
    calib.camera[0].matrix[0] = 7.0;
    calib.trans_vector[0] = 7.0;
    const Stereo::t_CalibParams before = calib;

    CaptureStdout();
    CaptureStderr();
    // Failure is told in two places: one line on stdout that names the file, and the reason on
    // stderr. Both are compared in full, so a second message would fail the test as well.
    EXPECT_EQ(StereoTestAccess::readSorvel(stereo, dir.file("calib.txt"), &calib), -1);
    const std::string err = GetCapturedStderr();
    EXPECT_EQ(GetCapturedStdout(), "Calibration File Not Loaded. " + dir.file("calib.txt") + "\n");
    EXPECT_EQ(err, "Calibration file " + dir.file("calib.txt") +
                       ": no K_00: entry after S_00:; nothing of it is used\n");
    // Not even the frame size that was read is kept.
    EXPECT_EQ(stereo.getFrameWidth(), 0);
    EXPECT_EQ(stereo.getFrameHeight(), 0);
    EXPECT_EQ(std::memcmp(&before, &calib, sizeof calib), 0);
}

// The 64 x 48 rig with focal length 100 px and baseline 0.5 m is the one in
// force: a disparity of 5 px reprojects to f * B / d = 10 m ahead.
void expectRigOfFocal100AndBaselineHalfInForce(Stereo& stereo)
{
    // The disparity, the unmatched marker's corner and the left image are set from outside, as if
    // a matcher had run. This replaces the object's previous frame, so call the function after any
    // check on that frame.
    StereoTestAccess::vdisp(stereo) = cv::Mat(48, 64, CV_32F, cv::Scalar(5.0f));
    StereoTestAccess::vdisp(stereo).at<float>(0, 0) = 4.0f;
    stereo.setUndistLeft(rampImage(48, 64));
    CaptureStdout();
    // An empty name for both files together with `false` saves nothing, and the final `true` takes
    // the pose from the arguments instead of searching for the ground.
    ASSERT_EQ(stereo.compute3dSorvel("", "", false, 0, 0, 0, 0, 0, 1.65, true), 0);
    GetCapturedStdout();
    // Point 100 is row 1, column 36, well away from the corner pixel. The cloud's x is the
    // distance ahead, 100 * 0.5 / 5 = 10. The rig of the rejected files, with focal length 50 and
    // baseline 0.3, would give 3.
    EXPECT_NEAR(reprojectedCloud(stereo)->points[100].x, 10.0, 1e-4);
}

TEST(StereoCalibration, MissingDatasetFileKeepsThePreviousCalibration)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const Rig rig{64, 48, 100.0, 20.0, 10.0, 0.5};
    Stereo stereo;
    calibrate(stereo, dir, rig);
    const Stereo::t_CalibParams before = stereo.getCalibParams();

    // The directory is missing as well as the file. This path has a message of its own, "Not
    // Found", where a file that opens but holds no usable rig gets "Not Loaded".
    const std::string missing = dir.file("nowhere/calib_cam_to_cam.txt");
    CaptureStdout();
    CaptureStderr();
    EXPECT_EQ(stereo.initSorvelStereo(missing, "", "", ""), -1);
    EXPECT_EQ(GetCapturedStderr(),
              "Calibration file " + missing + " cannot be opened: No such file or directory\n");
    EXPECT_EQ(GetCapturedStdout(), "Calibration File Not Found. " + missing + "\n");
    // The whole record is compared, so that a single field touched by the failed call is enough to
    // fail.
    EXPECT_EQ(std::memcmp(&before, &stereo.getCalibParams(), sizeof before), 0);
    EXPECT_EQ(stereo.getFrameWidth(), 64);

    // The record alone does not show that the reprojection still works from the old rig, so a
    // cloud is computed as well.
    expectRigOfFocal100AndBaselineHalfInForce(stereo);
}

// Rig text with one entry's line replaced (or dropped, with an empty line).
std::string withEntry(const std::string& text, const std::string& key, const std::string& line)
{
    // Cuts from the first occurrence of the key through the newline that ends its line. The key
    // must be in the text with a newline after it, and a replacement has to bring its own newline
    // or the next entry would be glued to it.
    const size_t start = text.find(key);
    const size_t end = text.find('\n', start);
    return text.substr(0, start) + line + text.substr(end + 1);
}

TEST(StereoCalibration, FileWithoutTheWholeRigChangesNothing)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    // The good rig and the one that is spoilt differ in frame size, focal length, principal point
    // and baseline, so anything taken over from a rejected file shows.
    writeText(dir.file("good.txt"), rigCalibration(Rig{64, 48, 100.0, 20.0, 10.0, 0.5}));
    const std::string rig = rigCalibration(Rig{32, 24, 50.0, 16.0, 12.0, 0.3});
    fs::create_directory(dir.file("calib_dir"));
    // A fixed seed gives the same garbage on each run. The upper bound of uniform is exclusive, so
    // the bytes range over 0 to 255.
    cv::RNG rng(17);
    std::string garbage(4096, '\0');
    for (char& c : garbage) c = static_cast<char>(rng.uniform(0, 256));

    struct Case {
        const char* what;
        std::string file;  // a path of its own, or empty to write `text` to bad.txt
        std::string text;
        std::string reason;
    };
    // Each row spoils one thing and names the exact reason expected. The count in "holds 2 of its
    // 5 numbers" stops at the word: "0 0 zero 0 0" has two numbers before it. A NaN in R_01 is
    // reported as no rotation, not as a number that is not finite. The mirror has orthonormal rows
    // but determinant -1, so checking the lengths and angles of the rows would not be enough to
    // refuse it.
    const std::vector<Case> cases = {
        {"no T_01 line", "", withEntry(rig, "T_01:", ""), "no T_01: entry after R_01:"},
        {"no second camera", "", rig.substr(0, rig.find("S_01:")), "no S_01: entry after T_00:"},
        {"empty file", "", "", "it holds no S_00: entry, where a calibration starts"},
        {"binary garbage", "", garbage, "it holds no S_00: entry, where a calibration starts"},
        {"a directory", dir.file("calib_dir"), "", "it is a directory"},
        {"the null device", "/dev/null", "", "it is not a regular file"},
        {"a number missing", "", withEntry(rig, "K_01:", "K_01: 50 0 16 0 50 12 0 0\n"),
         "K_01: holds 8 of its 9 numbers"},
        {"a word for a number", "", withEntry(rig, "D_00:", "D_00: 0 0 zero 0 0\n"),
         "D_00: holds 2 of its 5 numbers"},
        {"negative frame size", "", withEntry(rig, "S_01:", "S_01: -32 24\n"),
         "S_01: frame size -32 x 24 is not a positive size in pixels"},
        {"zero frame size", "", withEntry(rig, "S_00:", "S_00: 32 0\n"),
         "S_00: frame size 32 x 0 is not a positive size in pixels"},
        {"negative focal length", "", withEntry(rig, "K_00:", "K_00: -50 0 16 0 50 12 0 0 1\n"),
         "K_00: focal lengths -50 and 50 are not positive"},
        {"no focal length", "", rigCalibration(Rig{32, 24, 0.0, 0.0, 0.0, 0.5}),
         "K_00: focal lengths 0 and 0 are not positive"},
        {"infinite intrinsics", "", withEntry(rig, "K_01:", "K_01: 50 0 inf 0 50 12 0 0 1\n"),
         "K_01: holds a number that is not finite"},
        {"NaN distortion", "", withEntry(rig, "D_01:", "D_01: 0 nan 0 0 0\n"),
         "D_01: holds a number that is not finite"},
        {"NaN rotation", "", withEntry(rig, "R_01:", "R_01: nan 0 0 0 nan 0 0 0 nan\n"),
         "R_01: is not a rotation"},
        {"rotation of zeros", "", withEntry(rig, "R_01:", "R_01: 0 0 0 0 0 0 0 0 0\n"),
         "R_01: is not a rotation"},
        {"mirror for a rotation", "", withEntry(rig, "R_01:", "R_01: -1 0 0 0 1 0 0 0 1\n"),
         "R_01: is not a rotation"},
        {"no baseline", "", withEntry(rig, "T_01:", "T_01: 2.6e-16 0 0\n"),
         "T_01: gives no baseline: the cameras are 2.6e-16 m apart"},
        {"infinite translation", "", withEntry(rig, "T_01:", "T_01: -inf 0 0\n"),
         "T_01: holds a number that is not finite"},
    };
    // A new object per case, calibrated with the good file first, so that a case cannot pass or
    // fail because of what an earlier one left behind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stereo stereo;
        CaptureStdout();
        ASSERT_EQ(stereo.initSorvelStereo(dir.file("good.txt"), "l", "r", "p"), 0);
        GetCapturedStdout();
        const Stereo::t_CalibParams before = stereo.getCalibParams();

        // An empty path means that the case's text is to be written. For the directory and the
        // device the path itself is the case, and nothing may be written to it.
        const std::string file = c.file.empty() ? dir.file("bad.txt") : c.file;
        if (c.file.empty()) writeText(file, c.text);
        CaptureStdout();
        CaptureStderr();
        // Other directory names than in the first call. If they were stored before the file had
        // been judged, the comparison of the directories below would show "l2", "r2", "p2".
        EXPECT_EQ(stereo.initSorvelStereo(file, "l2", "r2", "p2"), -1);
        const std::string err = GetCapturedStderr();
        EXPECT_EQ(GetCapturedStdout(), "Calibration File Not Loaded. " + file + "\n");
        EXPECT_EQ(err, "Calibration file " + file + ": " + c.reason + "; nothing of it is used\n");
        EXPECT_EQ(std::memcmp(&before, &stereo.getCalibParams(), sizeof before), 0);
        EXPECT_EQ(stereo.getFrameWidth(), 64);
        EXPECT_EQ(stereo.getFrameHeight(), 48);
        EXPECT_EQ(StereoTestAccess::directories(stereo), std::vector<std::string>({"l", "r", "p"}));
        // Ends the case with a working cloud from the old rig, which also shows that a refused
        // file does not leave the object in a state where compute3dSorvel fails.
        expectRigOfFocal100AndBaselineHalfInForce(stereo);
    }
}

TEST(StereoCalibration, FileCutAnywhereBeforeItsLastNeededNumberIsNotUsed)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    writeText(dir.file("good.txt"), rigCalibration(Rig{64, 48, 100.0, 20.0, 10.0, 0.5}));
    // Entries of a third camera follow, as in the dataset's files: the rig is
    // whole once T_01's last number is.
    const std::string text = rigCalibration(Rig{32, 24, 50.0, 16.0, 12.0, 0.3}) +
                             "S_02: 3.2e+01 2.4e+01\nK_02: 5 0 1 0 5 1 0 0 1\n";
    const size_t t01 = text.find("T_01:");
    // The last number of T_01 is the single digit 0, which makes this boundary sharp: one
    // character less and only two of the three numbers are left. A longer number cut in the middle
    // would still read as a number and the file would count as complete too soon.
    const size_t whole = text.find('\n', t01);  // just after T_01's last number
    ASSERT_NE(whole, std::string::npos);

    Stereo stereo;
    CaptureStdout();
    ASSERT_EQ(stereo.initSorvelStereo(dir.file("good.txt"), "l", "r", "p"), 0);
    GetCapturedStdout();
    const Stereo::t_CalibParams good = stereo.getCalibParams();
    // Runs up to and including the full length, so the last round uses the uncut text. The ASSERTs
    // stop at the first wrong length and not after hundreds of similar failures.
    for (size_t length = 0; length <= text.size(); ++length) {
        // Shows the last twelve characters before the cut, or fewer for the shortest files, so a
        // failure names the entry in which it happened.
        SCOPED_TRACE(testing::Message() << "cut after " << length << " characters: ..."
                                        << text.substr(length >= 12 ? length - 12 : 0, 12));
        writeText(dir.file("cut.txt"), text.substr(0, length));
        CaptureStdout();
        CaptureStderr();
        const int result = stereo.initSorvelStereo(dir.file("cut.txt"), "l2", "r2", "p2");
        GetCapturedStderr();
        const std::string out = GetCapturedStdout();
        // Up to this length nothing may change: result, message, record, frame size and
        // directories are those of the good file. From this length on the rig is whole, and a cut
        // inside the third camera's entries no longer matters.
        if (length < whole) {
            ASSERT_EQ(result, -1);
            ASSERT_EQ(out, "Calibration File Not Loaded. " + dir.file("cut.txt") + "\n");
            ASSERT_EQ(std::memcmp(&good, &stereo.getCalibParams(), sizeof good), 0);
            ASSERT_EQ(stereo.getFrameWidth(), 64);
            ASSERT_EQ(StereoTestAccess::directories(stereo), std::vector<std::string>({"l", "r", "p"}));
        } else {
            ASSERT_EQ(result, 0);
            ASSERT_EQ(out, "Calibration File Loaded.\n");
            ASSERT_EQ(stereo.getFrameWidth(), 32);
            // The baseline goes through a float like the other numbers of this format, so the
            // expected value is the single-precision -0.3 widened to double.
            ASSERT_EQ(stereo.getCalibParams().trans_vector[0], double(-0.3f));
            ASSERT_EQ(StereoTestAccess::directories(stereo), std::vector<std::string>({"l2", "r2", "p2"}));
            // Goes back to the good calibration before the next cut. Without it the next round
            // would start with a width of 32 and the new directories already in place, and its
            // checks would pass even if the call did nothing.
            CaptureStdout();
            ASSERT_EQ(stereo.initSorvelStereo(dir.file("good.txt"), "l", "r", "p"), 0);
            GetCapturedStdout();
        }
    }
}

// A frame's per-pixel coordinates and stored matcher images reuse the memory
// of the previous frame only when no one else holds it: an image taken with a
// getter keeps the frame it was taken from.
TEST(StereoRecords, NextFrameLeavesHeldImagesAlone)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    writeText(dir.file("calib.txt"), rigCalibration(Rig{64, 48, 100.0, 30.0, 20.0, 0.5}));
    Stereo stereo;
    CaptureStdout();
    ASSERT_EQ(stereo.initSorvelStereo(dir.file("calib.txt"), "", "", ""), 0);
    stereo.setUndistLeft(rampImage(48, 64));
    // Stands in for a matcher: a new constant disparity image, then the reprojection. Stdout stays
    // captured from the first call above until after the last frame, since the frames print too.
    auto frameAt = [&stereo](float disparity) {
        StereoTestAccess::vdisp(stereo) = cv::Mat(48, 64, CV_32F, cv::Scalar(disparity));
        return stereo.compute3dSorvel("", "", false, 0, 0, 0, 0, 0, 1.65, true);
    };
    ASSERT_EQ(frameAt(5.0f), 0);
    // Keeps only the address. Holding the cv::Mat itself would add a reference to the pixels, and
    // the next frame would then have to leave that memory alone.
    const uchar* ownMemory = stereo.getImg3D().data;
    ASSERT_EQ(frameAt(4.0f), 0);
    EXPECT_EQ(stereo.getImg3D().data, ownMemory) << "an image no one holds is reused";

    // This header does add a reference. The next frame may not write into the memory, or `held`
    // would change under its owner.
    const cv::Mat held = stereo.getImg3D();
    const float heldDepth = held.at<cv::Vec3f>(10, 10)[2];
    // Disparity 5 moves the scene from 12.5 m to 10 m. If the held memory were reused, the old
    // image would now read 10 as well.
    ASSERT_EQ(frameAt(5.0f), 0);
    GetCapturedStdout();
    EXPECT_EQ(held.at<cv::Vec3f>(10, 10)[2], heldDepth);
    EXPECT_NEAR(heldDepth, 12.5, 1e-4);  // f * B / d = 100 * 0.5 / 4
    EXPECT_NEAR(stereo.getImg3D().at<cv::Vec3f>(10, 10)[2], 10.0, 1e-4);
}

TEST(StereoCalibration, RectifiedEntriesDoNotChangeTheReprojection)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const Rig rig{64, 48, 100.0, 30.0, 20.0, 0.4};
    // The two files describe the same raw rig. The second adds rectified entries that contradict
    // it: a 10 x 10 size, a matrix that swaps two axes and a focal length of 9. Any use of them
    // would move the points visibly.
    writeText(dir.file("plain.txt"), rigCalibration(rig));
    writeText(dir.file("rect.txt"),
              rigCalibration(rig, "S_rect_00: 10 10\nR_rect_00: 0 1 0 1 0 0 0 0 1\n"
                                  "P_rect_00: 9 0 1 0 0 9 1 0 0 0 1 0\n"));
    cv::Mat disparity(48, 64, CV_32F);
    // The values lie in [2, 9), so with f * B = 40 the depths stay between about 4.4 m and 20 m
    // and no disparity is zero. The same image serves all three objects.
    cv::randu(disparity, 2.0f, 9.0f);
    std::vector<pcl::PointCloud<pcl::PointXYZRGB>::Ptr> clouds;
    for (const char* name : {"plain.txt", "rect.txt"}) {
        Stereo stereo;
        CaptureStdout();
        ASSERT_EQ(stereo.initSorvelStereo(dir.file(name), "", "", ""), 0);
        // A clone for each object, so that none of them can alter the disparities the next one
        // works on.
        StereoTestAccess::vdisp(stereo) = disparity.clone();
        stereo.setUndistLeft(rampImage(48, 64));
        ASSERT_EQ(stereo.compute3dSorvel("", "", false, 0, 0, 0, 0, 0, 1.65, true), 0);
        GetCapturedStdout();
        clouds.push_back(reprojectedCloud(stereo));
    }
    ASSERT_EQ(clouds[0]->size(), clouds[1]->size());
    // A stride of 97 over rows of 64 pixels moves the sample 33 columns further each time, so the
    // samples spread over the columns. The comparison is exact because the same operations on the
    // same raw values must give the same bits.
    for (size_t i = 0; i < clouds[0]->size(); i += 97) {
        EXPECT_EQ((*clouds[0])[i].x, (*clouds[1])[i].x) << i;
        EXPECT_EQ((*clouds[0])[i].y, (*clouds[1])[i].y) << i;
        EXPECT_EQ((*clouds[0])[i].z, (*clouds[1])[i].z) << i;
    }
    // And the raw entries do: a longer baseline moves the points.
    writeText(dir.file("wide.txt"), rigCalibration(Rig{64, 48, 100.0, 30.0, 20.0, 0.8}));
    Stereo wide;
    CaptureStdout();
    wide.initSorvelStereo(dir.file("wide.txt"), "", "", "");
    StereoTestAccess::vdisp(wide) = disparity.clone();
    wide.setUndistLeft(rampImage(48, 64));
    wide.compute3dSorvel("", "", false, 0, 0, 0, 0, 0, 1.65, true);
    GetCapturedStdout();
    // The baseline is doubled from 0.4 to 0.8 while the disparities stay, and as the depth is f *
    // B / d it doubles too. Point 500 is row 7, column 52. This is the counter-check: without it
    // the test would also pass for code that ignored the calibration altogether.
    EXPECT_NEAR((*reprojectedCloud(wide))[500].x, 2.0 * (*clouds[0])[500].x, 1e-3);
}

TEST(StereoCalibration, BinaryFileOf37Doubles)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    std::vector<double> values(37);
    // The values 1.5, 3.0, up to 55.5 are all different and exact in a double, so each field shows
    // which position of the file it came from.
    for (int i = 0; i < 37; ++i) values[i] = 1.5 * (i + 1);
    {
        // The inner block closes both streams before the files are read; until then part of the
        // data may still sit in their buffers. The second file is one double short.
        std::ofstream out(dir.file("rig.bin"), std::ios::binary);
        out.write(reinterpret_cast<const char*>(values.data()), 37 * sizeof(double));
        std::ofstream shortOut(dir.file("short.bin"), std::ios::binary);
        shortOut.write(reinterpret_cast<const char*>(values.data()), 36 * sizeof(double));
    }
    Stereo stereo;
    Stereo::t_CalibParams calib{};
    // A wrong size on purpose. The file has no frame size in it, so the 640 x 480 expected below
    // must be set by the reader.
    calib.camera[0].img_size[0] = 1;
    CaptureStdout();
    ASSERT_EQ(StereoTestAccess::readPavin(stereo, dir.file("rig.bin"), &calib), 0);
    EXPECT_EQ(GetCapturedStdout(), "Stereo Calibration File Read. OK\n");
    for (int k = 0; k < 2; ++k) {
        const Stereo::t_Camera& cam = calib.camera[k];
        // The four intrinsics of a camera are stored as elements 0, 4, 2 and 5 of its matrix, the
        // two focal lengths first. For camera 1, element 2 comes from position 6 of the file, the
        // value 10.5; the other elements are the constants 0 and 1.
        const double expected[9] = {values[4 * k], 0, values[4 * k + 2], 0, values[4 * k + 1],
                                    values[4 * k + 3], 0, 0, 1};
        for (int i = 0; i < 9; ++i) EXPECT_EQ(cam.matrix[i], expected[i]) << k << ":" << i;
        for (int i = 0; i < 4; ++i) EXPECT_EQ(cam.distortion[i], values[17 + 4 * k + i]);
        EXPECT_EQ(cam.img_size[0], 640);
        EXPECT_EQ(cam.img_size[1], 480);
    }
    // These picks fix the layout of the 37 numbers: 8 intrinsics, 9 for the fundamental matrix
    // (positions 8 to 16), 8 distortion values (17 to 24), 9 for the rotation (25 to 33) and 3 for
    // the translation (34 to 36).
    EXPECT_EQ(calib.fund_matrix[8], values[16]);
    EXPECT_EQ(calib.rot_matrix[0], values[25]);
    EXPECT_EQ(calib.trans_vector[2], values[36]);

    // A short file and a missing one leave the record as it was.
    const Stereo::t_CalibParams before = calib;
    // A short file and a missing one give the same message, and for the short one the 36 doubles
    // that could be read must not reach the record.
    for (const std::string& name : {dir.file("short.bin"), dir.file("missing.bin")}) {
        CaptureStdout();
        EXPECT_EQ(StereoTestAccess::readPavin(stereo, name, &calib), -1);
        EXPECT_EQ(GetCapturedStdout(), "Error reading stereo calibration file: " + name + "\n");
        EXPECT_EQ(std::memcmp(&before, &calib, sizeof calib), 0);
    }
}

// `text` is one run of numbers in the file, preceded by its label where a section starts, and
// `message` is what the reader prints when it fails on that run.
struct LabelledGroup {
    std::string text;
    std::string message;
};

// The labelled calibration file in groups, each with the message of its failure.
std::vector<LabelledGroup> labelledGroups()
{
    // These strings are compared with the program's output character by character, so their
    // spelling has to follow that output exactly. The three here serve both cameras.
    const std::string size = "ERROR in LoadCalibParams: size of image hasn't been readed";
    const std::string intr =
        "ERROR in LoadCoalibParams: the matrix of intrinsic parameters hasn't been readed";
    const std::string dist = "ERROR in LoadCalibParams: distortion parameters haven't been readed";
    // The order is the order of reading. Only the first, fourth and seventh groups carry a label;
    // the others continue the section before them, so a group can be moved only together with its
    // section.
    return {
        {"LeftCameraParams:\n640 480\n", size},
        {"700 0 320 0 710 240 0 0 1\n", intr},
        {"0.1 0.2 0.3 0.4\n", dist},
        {"RightCameraParams: 641 481\n", size},
        {"701 0 321 0 711 241 0 0 1\n", intr},
        {"0.5 0.6 0.7 0.8\n", dist},
        {"StereoParams:\n1 2 3 4 5 6 7 8 9\n",
         "ERROR in LoadCalibParams: the fundamental matrix hasn't been readed"},
        {"1 0 0 0 1 0 0 0 1\n", "ERROR in LoadCalibParams: the rotation matrix hasn't been readed"},
        {"-0.5 0 0\n", "ERROR in LoadCalibParams: the translation vector hasn't been readed"},
        {"0.01\n", "ERROR in LoadCalibParams: the yaw angle hasn't been readed"},
        {"0.02\n", "ERROR in LoadCalibParams: the pitch angle hasn't been readed"},
        {"0.03\n", "ERROR in LoadCalibParams: the roll angle hasn't been readed"},
        {"1.65\n",
         "ERROR in LoadCalibParams: the height where cameras are situated hasn't been readed"},
    };
}

TEST(StereoCalibration, LabelledTextFile)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<LabelledGroup> groups = labelledGroups();
    std::string whole;
    // Joining the groups gives the complete file. The failure test builds its files from the same
    // groups, so both tests describe one format.
    for (const LabelledGroup& g : groups) whole += g.text;
    writeText(dir.file("calib.txt"), whole);

    Stereo stereo;
    Stereo::t_CalibParams calib{};
    CaptureStdout();
    // Success is silent in this reader, unlike in the other two, which print a line when a file
    // has been read.
    ASSERT_EQ(StereoTestAccess::loadCalib(stereo, dir.file("calib.txt"), &calib), 0);
    EXPECT_EQ(GetCapturedStdout(), "");
    EXPECT_EQ(calib.camera[0].img_size[0], 640);
    EXPECT_EQ(calib.camera[1].img_size[1], 481);
    EXPECT_EQ(calib.camera[0].matrix[4], 710.0);
    // The values are compared as plain doubles with no cast, so this format is read in double
    // precision: a 0.8 that had gone through a float would not be equal.
    EXPECT_EQ(calib.camera[1].distortion[3], 0.8);
    EXPECT_EQ(calib.fund_matrix[8], 9.0);
    EXPECT_EQ(calib.trans_vector[0], -0.5);
    EXPECT_EQ(calib.yaw, 0.01);
    EXPECT_EQ(calib.pitch, 0.02);
    EXPECT_EQ(calib.roll, 0.03);
    EXPECT_EQ(calib.height, 1.65);
}

TEST(StereoCalibration, LabelledTextFileStopsAtTheFirstUnreadableGroup)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const std::vector<LabelledGroup> groups = labelledGroups();
    std::string head;
    for (size_t k = 0; k < groups.size(); ++k) {
        SCOPED_TRACE(groups[k].message);
        // Group k is cut short by a word where a number belongs.
        const size_t colon = groups[k].text.find(':');
        // The label is kept so that the reader gets past it and fails on the numbers. Without a
        // colon in the group there is no label to keep.
        const std::string label =
            colon == std::string::npos ? "" : groups[k].text.substr(0, colon + 1);
        // Ten numbers follow the word, more than the largest group needs. A reader that skipped
        // the word and carried on would therefore succeed here and be caught.
        writeText(dir.file("cut.txt"), head + label + " oops 1 2 3 4 5 6 7 8 9 10\n");
        Stereo stereo;
        Stereo::t_CalibParams calib{};
        CaptureStdout();
        EXPECT_EQ(StereoTestAccess::loadCalib(stereo, dir.file("cut.txt"), &calib), -1);
        EXPECT_EQ(GetCapturedStdout(), "\n" + groups[k].message + "\n");
        // The groups before the failure stay in the record, so this reader does not undo its work
        // the way the other formats do. For the first group nothing has been read yet.
        if (k > 0) {
            EXPECT_EQ(calib.camera[0].img_size[0], 640);  // read before the failure
        }
        // The good group joins the head only after its own failure was tried, so that the next
        // round fails exactly one group later.
        head += groups[k].text;
    }
    Stereo stereo;
    Stereo::t_CalibParams calib{};
    CaptureStdout();
    EXPECT_EQ(StereoTestAccess::loadCalib(stereo, dir.file("missing.txt"), &calib), -1);
    EXPECT_EQ(GetCapturedStdout(), "File hasn't been opened.\n");
}

// ---------------------------------------------------------------- disparity

// A textured pair in which every scene point lies `shift` pixels further left
// in the right image.
struct TexturedPair {
    std::string left, right;
    cv::Mat leftImage;
};

// Both images are cut from one wider random image, the right one starting `shift` columns later.
// Column x of the left image is therefore column x - shift of the right one: with a shift of 8,
// left column 50 is found at right column 42, a disparity of 8 throughout.
TexturedPair writeTexturedPair(const TempDir& dir, int rows, int cols, int shift)
{
    cv::Mat wide(rows, cols + shift, CV_8U);
    cv::RNG rng(1234);
    // Random noise makes each window distinct, so the match is not ambiguous, and the fixed seed
    // keeps the share of good matches the same from run to run.
    rng.fill(wide, cv::RNG::UNIFORM, 0, 256);
    TexturedPair pair{dir.file("left.png"), dir.file("right.png"), wide.colRange(0, cols).clone()};
    // PNG is lossless, so what the matcher reads is exactly the image kept in `leftImage`. Later
    // tests compare shades with it pixel by pixel.
    cv::imwrite(pair.left, pair.leftImage);
    cv::imwrite(pair.right, wide.colRange(shift, cols + shift));
    return pair;
}

// Share of the pixels away from the unmatched borders whose value is
// `expected` within `tolerance`.
double shareNear(const cv::Mat& disparity, int firstColumn, float expected, float tolerance)
{
    const int margin = 8;
    // Rows within 8 of the top and bottom are left out, and so are the columns before
    // `firstColumn`. The image must have more than 16 rows and more than `firstColumn` columns, or
    // there is nothing to divide by. A 60 x 120 image from column 40 on gives 44 * 80 = 3520
    // pixels.
    int near = 0, total = 0;
    for (int i = margin; i < disparity.rows - margin; ++i)
        for (int j = firstColumn; j < disparity.cols; ++j, ++total)
            near += std::fabs(disparity.at<float>(i, j) - expected) <= tolerance;
    return double(near) / total;
}

TEST(StereoDisparity, BothMatchersFindAKnownShiftInPixels)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const int shift = 8;
    const TexturedPair pair = writeTexturedPair(dir, 60, 120, shift);

    struct Case {
        const char* name;
        std::function<int(Stereo&, cv::Mat*)> run;
    };
    // The lambdas give the two matchers, whose parameter lists differ, one common signature. Both
    // search 2 * 16 = 32 disparities from 0, which includes the shift of 8.
    const std::vector<Case> cases = {
        {"block matcher",
         [&](Stereo& s, cv::Mat* d) {
             return s.exampleOpencvBaseSorvel(pair.left, pair.right, d, 2, 9, 5, 31, 0, 10, 15, 0,
                                              0, -1);
         }},
        {"semi-global matcher",
         [&](Stereo& s, cv::Mat* d) {
             return s.sgbmSorvel(pair.left, pair.right, d, 0, 2, 5, 200, 800, 1, 63, 10, 0, 0);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Stereo stereo;
        cv::Mat disparity;
        CaptureStdout();
        EXPECT_EQ(c.run(stereo, &disparity), 0);
        const std::string out = GetCapturedStdout();
        ASSERT_EQ(disparity.type(), CV_32F);
        // cv::Size takes the width first, so this is the 60-row, 120-column image.
        ASSERT_EQ(disparity.size(), cv::Size(120, 60));
        double minValue, maxValue;
        cv::minMaxLoc(disparity, &minValue, &maxValue);
        // Unmatched pixels (at least the left band) hold minDisp - 1.
        EXPECT_EQ(minValue, -1.0);
        // The range printed is the matched pixels'.
        double matchedMin = 0;
        // The mask leaves out the pixels at -1. Without it the minimum would be that marker and
        // not the smallest disparity that was really matched.
        cv::minMaxLoc(disparity, &matchedMin, nullptr, nullptr, nullptr, disparity >= 0.0f);
        EXPECT_GE(matchedMin, 0.0);
        // The size line gives the columns before the rows, and the range has three decimals. The
        // expected text is built from the values measured above, so the test does not depend on
        // the precise result of the matcher.
        char expected[128];
        std::snprintf(expected, sizeof expected, "(120)(60)\nMin Value Disp = %.3lf\nMax Value Disp = %.3lf\n",
                      matchedMin, maxValue);
        EXPECT_EQ(out, expected);
        // Column 40 lies to the right of the band of about 32 columns where the search would run
        // off the right image. A tenth of the remaining pixels may miss, for matches that fail
        // near the edges.
        EXPECT_GT(shareNear(disparity, 40, shift, 0.25f), 0.9);

        // The object keeps deep copies of the disparity and the grey frames.
        EXPECT_EQ(cv::norm(stereo.getUndistLeft(), pair.leftImage, cv::NORM_INF), 0.0);
        const cv::Mat kept = StereoTestAccess::vdisp(stereo);
        EXPECT_EQ(cv::norm(kept, disparity, cv::NORM_INF), 0.0);
        // Equal values at a different address mean a copy. Zeroing the caller's image afterwards
        // confirms it, since the object's own must keep its values.
        EXPECT_NE(kept.data, disparity.data);
        disparity.setTo(0);
        EXPECT_NE(cv::norm(kept, cv::NORM_INF), 0.0);
    }
}

TEST(StereoDisparity, SemiGlobalResultIsTheFixedPointOutputOverSixteen)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const TexturedPair pair = writeTexturedPair(dir, 40, 90, 5);
    Stereo stereo;
    cv::Mat disparity;
    CaptureStdout();
    // A minimum of 2 and a count of 3 become 2 and 48 for the image library, as the count is in
    // units of 16. The shift of 5 lies within that range.
    stereo.sgbmSorvel(pair.left, pair.right, &disparity, 2, 3, 3, 0, 128, 0, 64, 0, 164, 1);
    GetCapturedStdout();

    // The reference is computed straight from the library with the same parameters in the same
    // order. If a default or the mode changes in the program, this call has to change with it.
    cv::Ptr<cv::StereoSGBM> sgbm =
        cv::StereoSGBM::create(2, 48, 3, 0, 128, 0, 64, 0, 164, 1, cv::StereoSGBM::MODE_SGBM);
    // The library delivers 16-bit integers in sixteenths of a pixel: a disparity of 5 arrives as
    // 80. Dividing by 16 is exact in a float, so the comparison can ask for equality.
    cv::Mat fixedPoint;
    sgbm->compute(cv::imread(pair.left, cv::IMREAD_GRAYSCALE),
                  cv::imread(pair.right, cv::IMREAD_GRAYSCALE), fixedPoint);
    for (int i = 0; i < fixedPoint.rows; ++i)
        for (int j = 0; j < fixedPoint.cols; ++j)
            ASSERT_EQ(disparity.at<float>(i, j), fixedPoint.at<short>(i, j) / 16.0f) << i << "," << j;
    double minValue;
    cv::minMaxLoc(disparity, &minValue);
    EXPECT_EQ(minValue, 1.0);  // minDisp 2 - 1
}

TEST(StereoDisparity, FailedMatchPrintsItsLineAndKeepsThePreviousImages)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const TexturedPair pair = writeTexturedPair(dir, 40, 80, 4);
    const std::string missing = dir.file("missing.png");

    struct Case {
        const char* line;
        std::function<int(Stereo&, const std::string&, cv::Mat*)> run;
    };
    // Each lambda runs twice: with the real right image it must succeed, and with the missing one
    // it must fail. In the cases about parameters the name serves only as a switch, and both
    // images read are the real ones, so the failure comes from the parameter alone.
    const std::vector<Case> cases = {
        {"Exception in function sgbmSorvel\n",
         [&](Stereo& s, const std::string& right, cv::Mat* d) {
             return s.sgbmSorvel(pair.left, right, d, 0, 1, 5, 200, 800, 1, 63, 10, 0, 0);
         }},
        {"Exception in function exampleOpencvBaseSorvel\n",
         [&](Stereo& s, const std::string& right, cv::Mat* d) {
             return s.exampleOpencvBaseSorvel(pair.left, right, d, 1, 9, 5, 31, 0, 10, 15, 0, 0,
                                              -1);
         }},
        // Parameters the matcher rejects fail the same way.
        {"Exception in function sgbmSorvel\n",
         [&](Stereo& s, const std::string& right, cv::Mat* d) {
             const bool valid = right == pair.right;
             return s.sgbmSorvel(pair.left, pair.right, d, 0, valid ? 1 : -1, 5, 200, 800, 1, 63,
                                 10, 0, 0);
         }},
        // 16 x nDisp beyond an int, a search wider than the image, a minimum
        // disparity that overflows with the count: refused, not crashed.
        {"Exception in function sgbmSorvel\n",
         [&](Stereo& s, const std::string& right, cv::Mat* d) {
             // 0x10000001 times 16 is 2^32 + 16. Reduced to 32 bits that would be 16, a perfectly
             // good count, so the product has to be checked before it is formed or in a wider
             // type.
             const bool valid = right == pair.right;
             return s.sgbmSorvel(pair.left, pair.right, d, 0, valid ? 1 : 0x10000001, 5, 200, 800,
                                 1, 63, 10, 0, 0);
         }},
        {"Exception in function sgbmSorvel\n",
         [&](Stereo& s, const std::string& right, cv::Mat* d) {
             // 100000 * 16 is 1600000 and fits an int, but the image is only 80 pixels wide.
             const bool valid = right == pair.right;
             return s.sgbmSorvel(pair.left, pair.right, d, 0, valid ? 1 : 100000, 5, 200, 800, 1,
                                 63, 10, 0, 0);
         }},
        {"Exception in function sgbmSorvel\n",
         [&](Stereo& s, const std::string& right, cv::Mat* d) {
             // A count of 16 added to INT_MAX leaves the range of an int, although each of the two
             // numbers is representable by itself.
             const bool valid = right == pair.right;
             return s.sgbmSorvel(pair.left, pair.right, d, valid ? 0 : INT_MAX, 1, 5, 200, 800, 1,
                                 63, 10, 0, 0);
         }},
        // A window larger than the frame: the semi-global matcher would read
        // outside the image.
        {"Exception in function sgbmSorvel\n",
         [&](Stereo& s, const std::string& right, cv::Mat* d) {
             // The frame is 80 x 40. The window is odd and positive, so only a comparison with the
             // image size can refuse it.
             const bool valid = right == pair.right;
             return s.sgbmSorvel(pair.left, pair.right, d, 0, 1, valid ? 5 : 4001, 200, 800, 1, 63, 10, 0, 0);
         }},
        {"Exception in function exampleOpencvBaseSorvel\n",
         [&](Stereo& s, const std::string& right, cv::Mat* d) {
             // The block matcher has to refuse the same wrapped count and, in the next case, the
             // same overflowing minimum, since it takes them through a call of its own.
             const bool valid = right == pair.right;
             return s.exampleOpencvBaseSorvel(pair.left, pair.right, d, valid ? 1 : 0x10000001, 9,
                                              5, 31, 0, 10, 15, 0, 0, -1);
         }},
        {"Exception in function exampleOpencvBaseSorvel\n",
         [&](Stereo& s, const std::string& right, cv::Mat* d) {
             const bool valid = right == pair.right;
             return s.exampleOpencvBaseSorvel(pair.left, pair.right, d, 1, 9, 5, 31,
                                              valid ? 0 : INT_MAX, 10, 15, 0, 0, -1);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Stereo stereo;
        cv::Mat first;
        CaptureStdout();
        ASSERT_EQ(c.run(stereo, pair.right, &first), 0);
        GetCapturedStdout();
        // `kept` shares the pixels with the object and serves to compare addresses. `keptCopy` has
        // its own memory and serves to compare values: an overwrite in place would change `kept`
        // as well and go unnoticed with it alone.
        const cv::Mat kept = StereoTestAccess::vdisp(stereo);
        const cv::Mat keptCopy = kept.clone();
        const uchar* leftData = stereo.getUndistLeft().data;

        // The output starts as the first result. If the failing call allocated or replaced it, the
        // address compared below would differ.
        cv::Mat second = first;
        CaptureStdout();
        EXPECT_EQ(c.run(stereo, missing, &second), -1);
        // Only the end of the output is fixed, as the call may print other lines before it fails.
        EXPECT_THAT(GetCapturedStdout(), testing::EndsWith(c.line));
        EXPECT_EQ(second.data, first.data);
        EXPECT_EQ(StereoTestAccess::vdisp(stereo).data, kept.data);
        EXPECT_EQ(cv::norm(StereoTestAccess::vdisp(stereo), keptCopy, cv::NORM_INF), 0.0);
        EXPECT_EQ(stereo.getUndistLeft().data, leftData);
    }
}

TEST(StereoDisparity, FailedMatchSaysWhyOnStandardError)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const TexturedPair pair = writeTexturedPair(dir, 40, 80, 4);
    const std::string missing = dir.file("missing.png");
    const std::string narrow = dir.file("narrow.png");
    // 40 rows and 60 columns against the pair's 40 x 80: the heights agree, so only a check of the
    // width can find the difference.
    cv::imwrite(narrow, cv::Mat(40, 60, CV_8U, cv::Scalar(90)));
    const std::string text = dir.file("notes.png");
    writeText(text, "not an image\n");
    // A PNG signature and header chunk that declare 100000 x 100000 pixels.
    const std::string huge = dir.file("huge.png");
    // The length 29 is given because the literal contains zero bytes, at which a plain conversion
    // from a C string would stop. It covers 8 bytes of signature, 8 of chunk length and type and
    // 13 of header data. There is no pixel data, so the size has to be judged from the header.
    writeText(huge, std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\x01\x86\xa0\0\x01\x86\xa0\x08\0\0\0\0", 29));

    const std::string refusedSgbm = "sgbmSorvel: the image library refused the match: ";
    const std::string refusedBm = "exampleOpencvBaseSorvel: the image library refused the match: ";
    struct Case {
        const char* what;
        std::function<int(Stereo&)> run;
        std::string line;      // stdout
        std::vector<std::string> why;  // stderr lines, the last one a prefix
    };
    // The output pointer is null in all these calls, so the failure path has to do without one.
    // Where a file cannot be used or the sizes differ, a line with the program's own reason comes
    // before the library's refusal; for bad parameters the refusal is the only line.
    const std::vector<Case> cases = {
        {"missing right image",
         [&](Stereo& s) { return s.sgbmSorvel(pair.left, missing, nullptr, 0, 1, 5, 200, 800, 1, 63, 10, 0, 0); },
         "Exception in function sgbmSorvel",
         {"sgbmSorvel: cannot read the right image " + missing + ": No such file or directory", refusedSgbm}},
        {"right file that is no image",
         [&](Stereo& s) {
             return s.exampleOpencvBaseSorvel(pair.left, text, nullptr, 1, 9, 5, 31, 0, 10, 15, 0, 0, -1);
         },
         "Exception in function exampleOpencvBaseSorvel",
         {"exampleOpencvBaseSorvel: cannot read the right image " + text +
              ": it is not an image the image library knows",
          refusedBm}},
        {"left image whose header declares a huge size",
         [&](Stereo& s) { return s.sgbmSorvel(huge, pair.right, nullptr, 0, 1, 5, 200, 800, 1, 63, 10, 0, 0); },
         "Exception in function sgbmSorvel",
         {"sgbmSorvel: cannot read the left image " + huge +
              ": its header declares a 100000 x 100000 image, larger than any frame (at most 16777216 pixels, "
              "16384 on a side)",
          refusedSgbm}},
        {"images of different sizes",
         [&](Stereo& s) { return s.sgbmSorvel(pair.left, narrow, nullptr, 0, 1, 5, 200, 800, 1, 63, 10, 0, 0); },
         "Exception in function sgbmSorvel",
         {"sgbmSorvel: the left image " + pair.left + " is 80 x 40, the right image " + narrow + " is 60 x 40",
          refusedSgbm}},
        {"disparity count refused",
         [&](Stereo& s) { return s.sgbmSorvel(pair.left, pair.right, nullptr, 0, 0, 5, 200, 800, 1, 63, 10, 0, 0); },
         "Exception in function sgbmSorvel",
         {refusedSgbm + "the number of disparities must be positive"}},
        {"even block size refused",
         [&](Stereo& s) {
             // The block matcher needs an odd window with a centre pixel, so 8 is refused. No
             // wording is expected beyond the prefix, because what follows it is the library's
             // text.
             return s.exampleOpencvBaseSorvel(pair.left, pair.right, nullptr, 1, 8, 5, 31, 0, 10, 15, 0, 0, -1);
         },
         "Exception in function exampleOpencvBaseSorvel", {refusedBm}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stereo stereo;
        CaptureStdout();
        CaptureStderr();
        EXPECT_EQ(c.run(stereo), -1);
        // The lambda is called on the spot, so `err` can be const and the captured text is taken
        // exactly once. Lines that begin with the library's log tag are dropped, since they depend
        // on how the library was built and configured.
        const std::vector<std::string> err = [] {
            std::vector<std::string> lines;
            std::istringstream in(GetCapturedStderr());
            for (std::string line; std::getline(in, line);)
                if (line.rfind("[ WARN", 0) != 0) lines.push_back(line);  // the library's own log
            return lines;
        }();
        EXPECT_THAT(GetCapturedStdout(), testing::EndsWith(c.line + "\n"));
        // This has to be an ASSERT: the lines below index both lists and use back(), which need
        // equal and non-zero lengths.
        ASSERT_EQ(err.size(), c.why.size()) << testing::PrintToString(err);
        // Writing i + 1 < size() leaves out the last line, which is only compared as a prefix. All
        // the lines before it must match in full.
        for (size_t i = 0; i + 1 < err.size(); ++i) EXPECT_EQ(err[i], c.why[i]);
        EXPECT_THAT(err.back(), testing::StartsWith(c.why.back()));
        const std::string refused = "the image library refused the match: ";
        ASSERT_NE(err.back().find(refused), std::string::npos);
        // Something must follow the phrase. An exception caught without passing on its message
        // would end right there.
        EXPECT_GT(err.back().size(), err.back().find(refused) + refused.size()) << "the library's reason is given";
    }
}

TEST(StereoDisparity, EightBitVariantStretchesTheRangeAndLeavesTheObjectAlone)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const TexturedPair pair = writeTexturedPair(dir, 40, 80, 4);
    Stereo stereo;
    cv::Mat disparity;
    CaptureStdout();
    EXPECT_EQ(stereo.exampleOpencvBase(pair.left, pair.right, &disparity, 1, 9), 0);
    const std::string out = GetCapturedStdout();
    // The minimum is printed in the library's raw units: an unmatched pixel is one below the
    // minimum disparity of 0, that is -1 pixel or -16 sixteenths.
    EXPECT_THAT(out, testing::StartsWith("(80)(40)\nMin disp: -16.000000 Max value: "));
    ASSERT_EQ(disparity.type(), CV_8U);
    double minValue, maxValue;
    cv::minMaxLoc(disparity, &minValue, &maxValue);
    EXPECT_GT(maxValue, 0.0);
    // This variant stores neither the frame nor the disparity, so compute3dSorvel cannot be run on
    // its result.
    EXPECT_TRUE(stereo.getUndistLeft().empty());
    EXPECT_TRUE(StereoTestAccess::vdisp(stereo).empty());

    CaptureStdout();
    // The exception reaches the caller here, where the other two matchers turn it into -1 and a
    // message. A caller of this variant needs a handler of its own.
    EXPECT_THROW(stereo.exampleOpencvBase(pair.left, dir.file("missing.png"), &disparity, 1, 9),
                 cv::Exception);
    GetCapturedStdout();
}

// ---------------------------------------------------------------- reprojection

TEST(StereoReprojection, TexturedPairGivesTheDepthOfItsDisparity)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const int rows = 60, cols = 120, shift = 8;
    // The rig takes the width first, so `cols` goes before `rows`. With f = 200, baseline 0.5 and
    // a shift of 8 the scene lies 200 * 0.5 / 8 = 12.5 m ahead.
    const Rig rig{cols, rows, 200.0, 60.0, 30.0, 0.5};
    writeText(dir.file("calib.txt"), rigCalibration(rig));
    const TexturedPair pair = writeTexturedPair(dir, rows, cols, shift);

    Stereo stereo;
    cv::Mat disparity;
    CaptureStdout();
    ASSERT_EQ(stereo.initSorvelStereo(dir.file("calib.txt"), "", "", ""), 0);
    ASSERT_EQ(stereo.sgbmSorvel(pair.left, pair.right, &disparity, 0, 2, 5, 200, 800, 1, 63, 10, 0,
                                0),
              0);
    GetCapturedStdout();

    CaptureStdout();
    // File names are given but saving is off, so no file may appear. The 1.0 is the pitch in
    // degrees, checked further down in radians.
    EXPECT_EQ(stereo.compute3dSorvel(dir.file("c.pcd"), dir.file("c.yml"), false, 1.0, 0.0, 0.0,
                                     0.0, 0.0, 1.65, true),
              0);
    EXPECT_EQ(GetCapturedStdout(), "Stereo Point Cloud Created (7200) points\n");
    EXPECT_FALSE(fs::exists(dir.file("c.pcd")));
    EXPECT_FALSE(fs::exists(dir.file("c.yml")));

    const auto cloud = reprojectedCloud(stereo);
    // One point for each pixel, matched or not: 60 * 120 = 7200. Code that looks up the point of a
    // pixel by row * cols + column relies on this.
    ASSERT_EQ(cloud->size(), size_t(rows * cols));
    EXPECT_EQ(cloud->width, uint32_t(rows * cols));
    EXPECT_EQ(cloud->height, 1u);
    // The depth is allowed to be off by one per cent, 0.125 m here, which corresponds to about
    // 0.08 pixels of disparity.
    const double depth = rig.f * rig.baseline / shift;
    int good = 0, total = 0;
    for (int i = 0; i < rows; ++i)
        for (int j = 40; j < cols; ++j, ++total)
            good += std::fabs((*cloud)[i * cols + j].x - depth) <= 0.01 * depth;
    EXPECT_GT(double(good) / total, 0.9);
    // The pixels the matcher could not match (minDisp - 1) have no point; all
    // the others keep theirs.
    int unmatched = 0;
    for (int i = 0; i < rows; ++i)
        for (int j = 0; j < cols; ++j) {
            const pcl::PointXYZRGB& p = (*cloud)[i * cols + j];
            // Comparing with -1.0f is exact, as the marker is a whole number of sixteenths. A
            // disparity of zero belongs to neither branch, because f * B / d has no finite value
            // there.
            if (disparity.at<float>(i, j) == -1.0f) {
                ++unmatched;
                ASSERT_TRUE(std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z)) << i << "," << j;
            } else if (disparity.at<float>(i, j) > 0.0f) {
                ASSERT_TRUE(std::isfinite(p.x) && std::isfinite(p.y) && std::isfinite(p.z)) << i << "," << j;
            }
        }
    // 16 columns of 60 rows, 960 pixels, are a cautious lower bound for a search over 32
    // disparities.
    EXPECT_GE(unmatched, rows * 16);  // at least the band on the left
    EXPECT_FALSE(cloud->is_dense);

    // Row-major order, shaded by the left frame.
    for (int index : {0, cols, cols * 17 + 63, rows * cols - 1}) {
        // Index 0 and index 120, the start of the second row, lie in the unmatched band, so this
        // also shows that a point without coordinates keeps its colour. Index 2103 is row 17,
        // column 63.
        const uchar shade = pair.leftImage.at<uchar>(index / cols, index % cols);
        EXPECT_EQ((*cloud)[index].r, shade) << index;
        EXPECT_EQ((*cloud)[index].g, shade) << index;
        EXPECT_EQ((*cloud)[index].b, shade) << index;
    }
    const cv::Mat img3d = stereo.getImg3D();
    // The pixel has to be a matched one: NaN is not equal to itself, so an unmatched pixel would
    // fail the three comparisons even if the mapping were right.
    const cv::Vec3f p = img3d.at<cv::Vec3f>(17, 63);
    // The image holds camera coordinates with x right, y down and z ahead. The cloud has x ahead,
    // y left and z up, which gives (z, -x, -y).
    EXPECT_EQ((*cloud)[cols * 17 + 63].x, p[2]);
    EXPECT_EQ((*cloud)[cols * 17 + 63].y, -p[0]);
    EXPECT_EQ((*cloud)[cols * 17 + 63].z, -p[1]);

    // Manual pose in radians, and the camera model built from camera 00.
    EXPECT_DOUBLE_EQ(stereo.getCalibParams().pitch, 0.017453293);
    EXPECT_EQ(stereo.getCalibParams().roll, 0.0);
    EXPECT_EQ(stereo.getCalibParams().yaw, 0.0);
    EXPECT_EQ(stereo.getCalibParams().height, 1.65);
    const t_CameraOstrel& cam = stereo.getCamOstrel();
    EXPECT_EQ(cam.fx, 200.0);
    EXPECT_EQ(cam.cx, 60.0);
    EXPECT_EQ(cam.cy, 30.0);
    EXPECT_DOUBLE_EQ(cam.ax, 0.017453293);
    // The camera model takes the height as a translation with the opposite sign, while its first
    // angle repeats the pitch. These have to follow the pose whenever it changes.
    EXPECT_EQ(cam.ty, -1.65);
}

TEST(StereoReprojection, AgreesWithTheImageLibrarysReprojection)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    const Rig rig{64, 48, 100.0, 20.0, 10.0, 0.5};
    Stereo stereo;
    calibrate(stereo, dir, rig);

    // The reference is built from the rig's own numbers and not read back from the object, so an
    // error in loading the calibration would show up too. The sign of the translation agrees with
    // the T_01 entry of the file.
    const cv::Mat k = (cv::Mat_<double>(3, 3) << rig.f, 0, rig.cx, 0, rig.f, rig.cy, 0, 0, 1);
    const cv::Mat t = (cv::Mat_<double>(3, 1) << -rig.baseline, 0, 0);
    cv::Mat r1, r2, p1, p2, q;
    // Without distortion or rotation between the cameras, the rectification leaves the images as
    // they are, and the resulting matrix describes the plain relation between disparity and depth.
    cv::stereoRectify(k, cv::Mat::zeros(1, 5, CV_64F), k, cv::Mat::zeros(1, 5, CV_64F),
                      cv::Size(rig.width, rig.height), cv::Mat::eye(3, 3, CV_64F), t, r1, r2, p1,
                      p2, q, cv::CALIB_ZERO_DISPARITY, -1);

    cv::Mat disparity(48, 64, CV_32F);
    // Disparities from 1 to 60 give depths between about 0.83 m and 50 m.
    cv::randu(disparity, 1.0f, 60.0f);
    // Columns 10 to 12 of rows 5 and 6. The value 0.5 lies below the random range, so no other
    // pixel can have it by chance.
    disparity(cv::Rect(10, 5, 3, 2)).setTo(0.5f);  // unmatched pixels
    StereoTestAccess::vdisp(stereo) = disparity;
    StereoTestAccess::unmatched(stereo) = 0.5;
    stereo.setUndistLeft(rampImage(48, 64));
    CaptureStdout();
    ASSERT_EQ(stereo.compute3dSorvel("", "", false, 0, 0, 0, 0, 0, 1.65, true), 0);
    GetCapturedStdout();

    cv::Mat expected;
    cv::reprojectImageTo3D(disparity, expected, q, false);
    const cv::Mat img3d = stereo.getImg3D();
    ASSERT_EQ(img3d.type(), CV_32FC3);
    ASSERT_EQ(img3d.size(), expected.size());
    for (int i = 0; i < 48; ++i)
        for (int j = 0; j < 64; ++j)
            for (int c = 0; c < 3; ++c) {
                const float got = img3d.at<cv::Vec3f>(i, j)[c];
                // The library gives these pixels an ordinary point, because it is called without
                // its handling of missing values. This is the one place where the two results are
                // meant to differ.
                if (disparity.at<float>(i, j) == 0.5f) {
                    ASSERT_TRUE(std::isnan(got)) << i << "," << j << "," << c;
                    continue;
                }
                const float want = expected.at<cv::Vec3f>(i, j)[c];
                // The tolerance is partly absolute and partly relative: for a point 50 m away it
                // is 51e-5, about half a millimetre, and near zero it is 1e-5.
                ASSERT_NEAR(got, want, 1e-5 * (1.0 + std::fabs(want))) << i << "," << j << "," << c;
            }
}

TEST(StereoReprojection, OnlyTheMatchersUnmatchedValueLosesItsPoint)
{
    // Disparity 5 lies 10 m ahead in this rig, 4 lies 12.5 m ahead.
    struct Case {
        const char* what;
        double unmatched;
        bool pixelHasPoint;
    };
    // The same image is judged against three marker values. It contains the disparity 4 but not 3,
    // so with the marker at 3 nothing may be dropped, not even the smallest value present. NaN
    // compares equal to nothing and therefore drops nothing either.
    const Case cases[] = {
        {"the matcher could not match the pixel", 4.0, false},
        {"no pixel unmatched: the smallest disparity is a real one", 3.0, true},
        {"no matcher value known", std::numeric_limits<double>::quiet_NaN(), true},
    };
    const cv::Mat shades = rampImage(48, 64);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        writeText(dir.file("calib.txt"), rigCalibration(Rig{64, 48, 100.0, 20.0, 10.0, 0.5}));
        Stereo stereo;
        CaptureStdout();
        ASSERT_EQ(stereo.initSorvelStereo(dir.file("calib.txt"), "", "", ""), 0);
        cv::Mat disparity(48, 64, CV_32F, cv::Scalar(5.0f));
        // cv::Rect takes x, y, width, height: columns 3 to 6 of rows 2 to 4, twelve pixels.
        disparity(cv::Rect(3, 2, 4, 3)).setTo(4.0f);
        StereoTestAccess::vdisp(stereo) = disparity;
        StereoTestAccess::unmatched(stereo) = c.unmatched;
        stereo.setUndistLeft(shades);
        ASSERT_EQ(stereo.compute3dSorvel(dir.file("f.pcd"), dir.file("img25.yml"), true, 0, 0, 0, 0, 0,
                                         1.65, true),
                  0);
        GetCapturedStdout();

        // One point per pixel, in the cloud and in its file.
        const auto cloud = reprojectedCloud(stereo);
        // The file is read back through the store, so the checks below run on the cloud in memory
        // and on the saved one alike. The file must keep the missing points and their order, and
        // not just the valid ones.
        PclPointCloud store;
        CaptureStdout();
        ASSERT_EQ(store.readCloudFromFile(dir.file("f.pcd"), 0), 0);
        GetCapturedStdout();
        pcl::PointCloud<pcl::PointXYZRGB>::Ptr stored(new pcl::PointCloud<pcl::PointXYZRGB>);
        store.getCloud(stored, 0);
        cv::FileStorage storage(dir.file("img25.yml"), cv::FileStorage::READ);
        cv::Mat range;
        storage["img25"] >> range;
        ASSERT_EQ(range.size(), cv::Size(64, 48));
        for (const auto& points : {cloud, stored}) {
            ASSERT_EQ(points->size(), 64u * 48u);
            // is_dense promises that no coordinate is NaN. PCL algorithms skip their own checks
            // when it is true, so it may be true only when no pixel lost its point.
            EXPECT_EQ(points->is_dense, c.pixelHasPoint);
            for (int i = 0; i < 48; ++i)
                for (int j = 0; j < 64; ++j) {
                    const pcl::PointXYZRGB& p = (*points)[i * 64 + j];
                    const bool unmatchedPixel = disparity.at<float>(i, j) == 4.0f && !c.pixelHasPoint;
                    if (unmatchedPixel) {
                        ASSERT_TRUE(std::isnan(p.x) && std::isnan(p.y) && std::isnan(p.z)) << i << "," << j;
                        ASSERT_TRUE(std::isnan(range.at<float>(i, j)));
                    } else {
                        ASSERT_NEAR(p.x, disparity.at<float>(i, j) == 4.0f ? 12.5 : 10.0, 1e-4) << i << "," << j;
                        // The range image holds the straight-line distance from the camera and not
                        // the depth, so it is larger than x for pixels off the principal point.
                        ASSERT_NEAR(range.at<float>(i, j), std::sqrt(p.x * p.x + p.y * p.y + p.z * p.z), 1e-3);
                    }
                    ASSERT_EQ(p.r, shades.at<uchar>(i, j));
                }
        }
    }
}

// A rig in which disparity 5 lies 10 m ahead (f 100, baseline 0.5); the
// pixel (30, 30) then sees the camera point (1, 2, 10).
class KnownPoint : public testing::Test {
protected:
    // A fatal failure in SetUp keeps the test body from running, so the tests can take the
    // calibration for granted.
    void SetUp() override
    {
        ASSERT_TRUE(dir.ok());
        // For the pixel (30, 30) with the principal point at (20, 10) and a depth of 10: x = (30 -
        // 20) * 10 / 100 = 1 and y = (30 - 10) * 10 / 100 = 2.
        calibrate(stereo, dir, Rig{64, 48, 100.0, 20.0, 10.0, 0.5});
        cv::Mat disparity(48, 64, CV_32F, cv::Scalar(5.0f));
        disparity.at<float>(0, 0) = 4.0f;  // the matcher's value for an unmatched pixel
        StereoTestAccess::vdisp(stereo) = disparity;
        StereoTestAccess::unmatched(stereo) = 4.0;
        stereo.setUndistLeft(rampImage(48, 64));
    }

    // Declared before `stereo`, so it is destroyed after it: members go in reverse order, and the
    // directory must outlast the object that writes into it.
    TempDir dir;
    Stereo stereo;
};

TEST_F(KnownPoint, CameraPointBecomesCloudPointAndBothFilesAreWritten)
{
    CaptureStdout();
    ASSERT_EQ(stereo.compute3dSorvel(dir.file("f.pcd"), dir.file("img25.png"), true, 0, 0, 0, 0,
                                     0, 1.65, true),
              0);
    // The files are written in the background.
    BackgroundWriter::waitUntilWritten(dir.file("f.pcd"));
    // Waiting before the captured output is taken matters as much as waiting before the files are
    // read, since the "saved:" line is expected in that output.
    BackgroundWriter::waitUntilWritten(dir.file("img25.png"));
    const std::string out = GetCapturedStdout();
    EXPECT_THAT(out, testing::StartsWith("Stereo Point Cloud Created (3072) points\n"));
    EXPECT_THAT(out, HasSubstr("saved: " + dir.file("f.pcd") + "\n"));

    const auto cloud = reprojectedCloud(stereo);
    // Row 30 and column 30 make index 1950. The camera point (1, 2, 10) becomes (10, -1, -2) in
    // the cloud, and the corner pixel with the marker value has no point.
    const pcl::PointXYZRGB& p = (*cloud)[30 * 64 + 30];
    EXPECT_NEAR(p.x, 10.0, 1e-4);
    EXPECT_NEAR(p.y, -1.0, 1e-4);
    EXPECT_NEAR(p.z, -2.0, 1e-4);
    EXPECT_TRUE(std::isnan((*cloud)[0].x));

    // Despite its .png name the range file is a document with a matrix called "img25", so it is
    // opened with FileStorage and not as a picture. The extension does not make it an image.
    cv::FileStorage storage(dir.file("img25.png"), cv::FileStorage::READ);
    ASSERT_TRUE(storage.isOpened());
    cv::Mat range;
    storage["img25"] >> range;
    ASSERT_EQ(range.type(), CV_32F);
    ASSERT_EQ(range.size(), cv::Size(64, 48));
    // The distance of (1, 2, 10) from the camera is the root of 1 + 4 + 100, about 10.247.
    EXPECT_NEAR(range.at<float>(30, 30), std::sqrt(105.0), 1e-4);
    // Byte for byte what the image library writes for that name.
    {
        // The inner block destroys the storage and so finishes its file before the bytes are
        // compared.
        cv::FileStorage direct(dir.file("direct.png"), cv::FileStorage::WRITE);
        direct << "img25" << range;
    }
    EXPECT_EQ(bytesOf(dir.file("img25.png")), bytesOf(dir.file("direct.png")));

    PclPointCloud store;
    CaptureStdout();
    ASSERT_EQ(store.readCloudFromFile(dir.file("f.pcd"), 0), 0);
    GetCapturedStdout();
    ASSERT_EQ(store.getPointCount(0), 64 * 48);
    // The point and its colour are compared exactly: the saved cloud may not round what the one in
    // memory holds.
    EXPECT_EQ(store.getPoint(0, 30 * 64 + 30).x, p.x);
    EXPECT_EQ(store.getPoint(0, 30 * 64 + 30).r, p.r);
}

// Two frames saved one after the other, the second built while the first's
// files may still be written: each file holds its own frame, byte for byte
// what the store's writers make of that frame's cloud and range image, for
// plain and for compressed files.
TEST_F(KnownPoint, SavedFilesHoldTheirOwnFrameByteForByte)
{
    struct Case {
        const char* what;
        bool compressed;
        const char* rangeExtension;
    };
    // Disparity 5 puts the pixel (30, 30) on (1, 2, 10), 2.5 on (2, 4, 20).
    const float disparities[] = {5.0f, 2.5f};
    for (const Case c : {Case{"plain", false, ".yml"}, Case{"compressed", true, ".yml.gz"}}) {
        SCOPED_TRACE(c.what);
        // The setting stays with the fixture's object from one case to the next, so it is set in
        // both. The store that writes the reference files needs the same one, or the bytes could
        // not agree.
        stereo.setCompressedFiles(c.compressed);
        PclPointCloud store;
        store.setCompressedFiles(c.compressed);
        CaptureStdout();
        for (int frame = 0; frame < 2; ++frame) {
            cv::Mat disparity(48, 64, CV_32F, cv::Scalar(disparities[frame]));
            // The corner keeps the marker value 4 in both frames, so each saved cloud has a
            // missing point in it as well.
            disparity.at<float>(0, 0) = 4.0f;
            StereoTestAccess::vdisp(stereo) = disparity;
            const std::string name = std::to_string(frame);
            ASSERT_EQ(stereo.compute3dSorvel(dir.file(name + ".pcd"), dir.file(name + c.rangeExtension), true, 0,
                                             0, 0, 0, 0, 1.65, true),
                      0);
            // The reference is written from the cloud as it stands right after this frame. After
            // the next call the object would hand out the next frame's cloud.
            ASSERT_EQ(store.writeCloudToFile(dir.file("want" + name + ".pcd"), reprojectedCloud(stereo)), 0);
        }
        // One wait covers the files of both frames. Until it returns, none of them may be
        // compared.
        EXPECT_EQ(stereo.waitForSaves(), 0);
        GetCapturedStdout();
        for (int frame = 0; frame < 2; ++frame) {
            SCOPED_TRACE(frame);
            const std::string name = std::to_string(frame);
            EXPECT_EQ(bytesOf(dir.file(name + ".pcd")), bytesOf(dir.file("want" + name + ".pcd")));
            cv::Mat range;
            cv::FileStorage(dir.file(name + c.rangeExtension), cv::FileStorage::READ)["img25"] >> range;
            ASSERT_EQ(range.size(), cv::Size(64, 48));
            // Half the disparity doubles the distance: about 10.247 for frame 0 and 20.494 for
            // frame 1. A file that got the other frame's data would fail here, before the bytes
            // are compared.
            EXPECT_NEAR(range.at<float>(30, 30), (frame + 1) * std::sqrt(105.0), 1e-4);
            std::string why;
            // The reference is made by writing the values just read back. If reading and writing
            // again gives the same bytes, the file has the writer's exact format and lost no
            // digits.
            ASSERT_TRUE(writeRangeImage(dir.file("want" + name + c.rangeExtension), range, &why)) << why;
            EXPECT_EQ(bytesOf(dir.file(name + c.rangeExtension)), bytesOf(dir.file("want" + name + c.rangeExtension)));
        }
    }
}

// Writes that fail on the writer's thread (here: files may not grow past a
// few kilobytes, as on a full disk) are known only once they are done:
// waitForSaves waits for them and tells. Each failed file is named with the
// system's reason, and no other reason is given.
TEST_F(KnownPoint, WaitForSavesTellsWhetherTheBackgroundWritesSucceeded)
{
    struct Case {
        const char* what;
        // 4096 bytes are too few for either file: the coordinates of 3072 points alone take 3072 *
        // 12 = 36864 bytes, and 3072 numbers written as text need more than one character each.
        // RLIM_INFINITY lifts the limit for the second case.
        rlim_t largestFile;
        int waited;
    };
    for (const Case c : {Case{"full disk", 4096, -1}, Case{"room enough", RLIM_INFINITY, 0}}) {
        SCOPED_TRACE(c.what);
        // Removes what an earlier case may have left, so that the existence checks speak of this
        // one. Removing a file that is not there is no error.
        std::filesystem::remove(dir.file("f.pcd"));
        std::filesystem::remove(dir.file("img25.yml"));
        CaptureStdout();
        CaptureStderr();
        int built = 0, waited = 0;
        {
            // The block keeps the limit in place over both calls, because the writes happen on
            // another thread and may run as late as waitForSaves. It ends before the captured
            // output is examined.
            const FileSizeLimit limit(c.largestFile);
            EXPECT_TRUE(limit.set());
            built = stereo.compute3dSorvel(dir.file("f.pcd"), dir.file("img25.yml"), true, 0, 0, 0, 0, 0, 1.65,
                                           true);
            waited = stereo.waitForSaves();
        }
        const std::string err = GetCapturedStderr();
        const std::string out = GetCapturedStdout();
        // The call returns 0 even when the disk is full, since the outcome is not known yet.
        // Callers that need to know whether the files exist have to look at the result of
        // waitForSaves.
        EXPECT_EQ(0, built) << "the files were handed to the writer";
        EXPECT_EQ(c.waited, waited) << out;
        const bool written = c.waited == 0;
        // A failed write leaves no partial file under the final name, so a file that exists can be
        // taken as complete.
        EXPECT_EQ(written, std::filesystem::exists(dir.file("f.pcd")));
        EXPECT_EQ(written, std::filesystem::exists(dir.file("img25.yml")));
        // The text comes from the system, so the expectation follows the platform's own wording of
        // the error.
        const std::string tooLarge = std::strerror(EFBIG);
        // The two texts have different shapes because the range image and the cloud are written by
        // different code. Each must be present when the write failed and absent when it succeeded.
        for (const std::string& lines :
             {"Error Writing File: " + dir.file("img25.yml") + "\nIOException: " + dir.file("img25.yml") + ": "
                  + tooLarge + "\n",
              "Error Writing File: " + dir.file("f.pcd") + "\nIOException: : [pcl::PCDWriter::writeBinary] "
                  + dir.file("f.pcd") + ": " + tooLarge + "\n"})
            EXPECT_EQ(!written, out.find(lines) != std::string::npos) << out;
        // These failures are reported on stdout only.
        EXPECT_EQ(err, "");
    }
    EXPECT_EQ(0, stereo.waitForSaves()) << "nothing left to wait for";
}

TEST_F(KnownPoint, FilesThatCannotBeWrittenAreReportedAndFailTheCall)
{
    // The check is made before the writes are handed to the background; a
    // name that can be written is still written.
    writeText(dir.file("plain"), "a file, not a directory\n");
    const std::string pcd = dir.file("f.pcd"), range = dir.file("img25.yml");
    const std::string missingPcd = dir.file("no/such/dir/f.pcd");
    const std::string missingRange = dir.file("no/such/dir/img25.yml");
    // A path that treats a plain file as a directory. The system reports this differently from a
    // missing directory, and the message has to name the part of the path that is at fault.
    const std::string underFile = dir.file("plain/f.pcd");
    struct Case {
        const char* what;
        std::string pcd, range;
        std::vector<std::string> lines;  // stdout, in this order
        std::vector<std::string> written;
    };
    // The range image is checked before the cloud, so its lines come first when both fail.
    // `written` lists what must still appear: one bad name does not stop the other file from being
    // saved.
    const std::vector<Case> cases = {
        {"range image into a missing directory", pcd, missingRange,
         {"Error Writing File: " + missingRange, "IOException: " + dir.file("no/such/dir") + ": No such file or directory",
          "saved: " + pcd},
         {pcd}},
        {"cloud into a missing directory", missingPcd, range,
         {"Error Writing File: " + missingPcd, "IOException: " + dir.file("no/such/dir") + ": No such file or directory"},
         {range}},
        {"cloud under a plain file", underFile, range,
         {"Error Writing File: " + underFile, "IOException: " + dir.file("plain") + ": Not a directory"}, {range}},
        {"cloud named as a directory", dir.str(), missingRange,
         {"Error Writing File: " + missingRange, "IOException: " + dir.file("no/such/dir") + ": No such file or directory",
          "Error Writing File: " + dir.str(), "IOException: " + dir.str() + ": Is a directory"},
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The good names are shared by the cases, so leftovers from the previous one are cleared
        // first.
        std::filesystem::remove(pcd);
        std::filesystem::remove(range);
        CaptureStdout();
        // The result is -1 as soon as one name is unusable, even though the other file is written.
        // Here the failure is known at once and not only after waitForSaves.
        EXPECT_EQ(stereo.compute3dSorvel(c.pcd, c.range, true, 0, 0, 0, 0, 0, 1.65, true), -1);
        // Both names are waited for, including the one that was refused and has no write pending.
        BackgroundWriter::waitUntilWritten(c.pcd);
        BackgroundWriter::waitUntilWritten(c.range);
        const std::string out = GetCapturedStdout();
        // Searches for each line from the end of the one before, which checks the order but allows
        // other output in between.
        std::size_t at = 0;
        for (const std::string& line : c.lines) {
            const std::size_t found = out.find(line + "\n", at);
            ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << out;
            at = found + line.size();
        }
        for (const std::string& name : {pcd, range}) {
            const bool expected = std::find(c.written.begin(), c.written.end(), name) != c.written.end();
            EXPECT_EQ(std::filesystem::exists(name), expected) << name;
        }
        // The cloud is built all the same.
        EXPECT_TRUE(stereo.cloudBuilt());
        EXPECT_EQ(reprojectedCloud(stereo)->size(), 64u * 48u);
    }
}

TEST_F(KnownPoint, AutomaticPoseWithoutGroundKeepsThePreviousPose)
{
    // Everything 25 m ahead, outside the ground search box, but for the
    // pixels listed, which lie 10 m ahead inside it.
    struct Case {
        const char* what;
        std::vector<cv::Point> near;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"empty box", {}, "No points in the ground search box: camera pose kept\n"},
        {"two points, no plane", {{30, 30}, {34, 31}}, "No ground plane found: camera pose kept\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CaptureStdout();
        StereoTestAccess::vdisp(stereo) = cv::Mat(48, 64, CV_32F, cv::Scalar(5.0f));
        StereoTestAccess::vdisp(stereo).at<float>(0, 0) = 4.0f;
        // A manual pose with four unusual values comes first. If the automatic run reset the pose
        // to zero or took the height from its own arguments, it could not be mistaken for keeping
        // this one.
        ASSERT_EQ(stereo.compute3dSorvel("", "", false, 2.0, 1.0, 0.5, 0, 0, 1.3, true), 0);
        const Stereo::t_CalibParams manual = stereo.getCalibParams();

        cv::Mat far(48, 64, CV_32F, cv::Scalar(2.0f));
        far.at<float>(0, 0) = 1.0f;
        // at() with a cv::Point takes x before y. The two points become (1, 2, 10) and (1.4, 2.1,
        // 10) in camera coordinates, inside the search box, but it takes three points to fix a
        // plane.
        for (const cv::Point& p : c.near) far.at<float>(p) = 5.0f;
        StereoTestAccess::vdisp(stereo) = far;
        // The result is still 0: finding no ground is not a failure of the call. The height
        // argument 1.65 must not replace the 1.3 that is in force.
        EXPECT_EQ(stereo.compute3dSorvel("", "", false, 0, 0, 0, 0, 0, 1.65, false), 0);
        const std::string out = GetCapturedStdout();
        EXPECT_THAT(out, HasSubstr(c.message));
        // The inclination line belongs to a plane that was found, so printing it here would
        // announce a pose that was not applied.
        EXPECT_THAT(out, testing::Not(HasSubstr("inclinationDeg")));
        EXPECT_EQ(stereo.getCalibParams().pitch, manual.pitch);
        EXPECT_EQ(stereo.getCalibParams().roll, manual.roll);
        EXPECT_EQ(stereo.getCalibParams().yaw, manual.yaw);
        EXPECT_EQ(stereo.getCalibParams().height, 1.3);
        EXPECT_DOUBLE_EQ(stereo.getCamOstrel().ax, manual.pitch);
        // The new cloud is built all the same.
        EXPECT_NEAR(reprojectedCloud(stereo)->points[100].x, 25.0, 1e-3);
    }
}

TEST(StereoReprojection, AutomaticPoseLevelsOnTheGround)
{
    // Ground falling away from a camera 1.65 m up, with slope s along the
    // viewing direction: disparity B * ((v - cy) + f * s) / h on each row.
    const double f = 100.0, cy = 10.0, B = 0.5, h = 1.65;
    struct Case {
        double slope;
    };
    for (const Case c : {Case{0.0}, Case{0.05}}) {
        SCOPED_TRACE(c.slope);
        TempDir dir;
        ASSERT_TRUE(dir.ok());
        writeText(dir.file("calib.txt"), rigCalibration(Rig{64, 48, f, 32.0, cy, B}));
        Stereo stereo;
        CaptureStdout();
        ASSERT_EQ(stereo.initSorvelStereo(dir.file("calib.txt"), "", "", ""), 0);
        // Rows without ground get a disparity of 0.01, which puts them 5000 m away, far outside
        // the region where ground is searched.
        cv::Mat disparity(48, 64, CV_32F, cv::Scalar(0.01f));
        for (int v = 0; v < 48; ++v) {
            const double d = B * ((v - cy) + f * c.slope) / h;
            // Takes only ground nearer than 100 m, as 50 / 0.5 = 100. Rows near the horizon would
            // have tiny, zero or negative disparities. For the level case the first row used is
            // 12, where 0.5 * 2 / 1.65 is 0.61.
            if (d > 0.5) disparity.row(v).setTo(d);
        }
        StereoTestAccess::vdisp(stereo) = disparity;
        stereo.setUndistLeft(rampImage(48, 64));
        // The nines for the angles and the height must have no effect: with the last argument
        // false the pose comes from the fitted plane, and the checks below expect none of them
        // back.
        ASSERT_EQ(stereo.compute3dSorvel("", "", false, 9, 9, 9, 0, 0, 9, false), 0);
        const std::string out = GetCapturedStdout();

        // The fitted normal has length 1, so its forward part is s / sqrt(1 + s * s), and the
        // pitch is the arc tangent of that: about 0.0499 for a slope of 0.05. The absolute value
        // is taken because a plane fit may return the normal pointing either way.
        const Stereo::t_CalibParams& pose = stereo.getCalibParams();
        // The plane is -s x + z + h = 0 up to scale and sign.
        EXPECT_NEAR(std::fabs(pose.pitch), std::atan(c.slope / std::sqrt(1 + c.slope * c.slope)),
                    2e-3);
        // The ground has no sideways slope, hence no roll. A plane says nothing about the heading,
        // so the yaw is exactly zero and not merely close to it.
        EXPECT_NEAR(pose.roll, 0.0, 2e-3);
        EXPECT_EQ(pose.yaw, 0.0);
        EXPECT_EQ(pose.height, 1.65);
        char line[96];
        // The expected text is made from the pitch that was found, with the sign turned and the
        // conversion to degrees done in single precision, so that the rounding to two decimals
        // agrees with the printed line.
        std::snprintf(line, sizeof line, "inclinationDeg Init X(%.2f)",
                      float(-pose.pitch) * 57.29578f);
        EXPECT_THAT(out, HasSubstr(line));
        // The third angle is the arc tangent of the normal's upward part. For level ground that
        // part is 1 and gives 45 degrees; for the slope it is about 0.9988 and gives 44.96. The
        // sign depends on the direction of the normal.
        EXPECT_THAT(out, testing::ContainsRegex("Z\\(-?4[45]\\.[0-9][0-9]\\)\n"));
        EXPECT_DOUBLE_EQ(stereo.getCamOstrel().ax, pose.pitch);
    }
}

TEST(StereoReprojection, NothingToReprojectIsReportedAndNothingWritten)
{
    TempDir dir;
    ASSERT_TRUE(dir.ok());
    writeText(dir.file("calib.txt"), rigCalibration(Rig{64, 48, 100.0, 20.0, 10.0, 0.5}));

    struct Case {
        const char* what;
        bool calibrate;
        cv::Mat disparity;
        cv::Mat left;
        const char* message;
    };
    // Each row lacks exactly one thing that the reprojection needs and has the others in order, so
    // the message must name that one. In the last row only the number of rows differs, 40 against
    // 48.
    const std::vector<Case> cases = {
        {"no disparity", true, cv::Mat(), rampImage(48, 64),
         "compute3dSorvel: no disparity has been computed; no point cloud created\n"},
        {"no calibration", false, cv::Mat(48, 64, CV_32F, cv::Scalar(3.0f)), rampImage(48, 64),
         "compute3dSorvel: no calibration has been loaded; no point cloud created\n"},
        {"left image of another size", true, cv::Mat(48, 64, CV_32F, cv::Scalar(3.0f)),
         rampImage(40, 64),
         "compute3dSorvel: the left image does not match the disparity image; no point cloud "
         "created\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Stereo stereo;
        CaptureStdout();
        // The calibration is optional here because one of the cases is about its absence. Its
        // output is captured and thrown away, so the message can be compared in full afterwards.
        if (c.calibrate) stereo.initSorvelStereo(dir.file("calib.txt"), "", "", "");
        GetCapturedStdout();
        StereoTestAccess::vdisp(stereo) = c.disparity;
        stereo.setUndistLeft(c.left);
        CaptureStdout();
        // Saving is switched on and names are given, so the missing files show that the call gives
        // up before it starts any write.
        EXPECT_EQ(stereo.compute3dSorvel(dir.file("x.pcd"), dir.file("x.yml"), true, 0, 0, 0, 0,
                                         0, 1.65, false),
                  -1);
        EXPECT_EQ(GetCapturedStdout(), c.message);
        EXPECT_FALSE(fs::exists(dir.file("x.pcd")));
        EXPECT_FALSE(fs::exists(dir.file("x.yml")));
        // On a new object the refused call leaves an empty cloud, which is how a caller can tell
        // that there are no points.
        EXPECT_TRUE(reprojectedCloud(stereo)->empty());
    }
}

// ---------------------------------------------------------------- geometry

TEST(StereoGeometry, FrameConversionsAreExactInverses)
{
    Stereo stereo;
    float a, b, c, x, y, z;
    // The conversion only swaps axes and changes signs, so no rounding takes place and the way
    // back can be checked for equality.
    StereoTestAccess::toCloud(stereo, 1.0f, 2.0f, 10.0f, &a, &b, &c);
    EXPECT_EQ(a, 10.0f);
    EXPECT_EQ(b, -1.0f);
    EXPECT_EQ(c, -2.0f);
    StereoTestAccess::toCam(stereo, a, b, c, &x, &y, &z);
    EXPECT_EQ(x, 1.0f);
    EXPECT_EQ(y, 2.0f);
    EXPECT_EQ(z, 10.0f);
}

TEST(StereoGeometry, SignedDistanceAndInclinations)
{
    Stereo stereo;
    struct DistanceCase {
        float x, y, z;
        double expected;
    };
    // The plane is 2 z - 2 = 0, so z = 1. The normal's length 2 has to be divided out: for z = 3
    // the value is (6 - 2) / 2 = 2, for z = 0 it is -1 on the other side, and a point at z = 1
    // gives 0 whatever its x and y.
    for (const DistanceCase& c : {DistanceCase{0, 0, 3, 2.0}, DistanceCase{0, 0, 0, -1.0},
                                  DistanceCase{5, -7, 1, 0.0}}) {
        pcl::PointXYZRGB p;
        p.x = c.x;
        p.y = c.y;
        p.z = c.z;
        EXPECT_DOUBLE_EQ(StereoTestAccess::dist(stereo, p, plane(0, 0, 2, -2)), c.expected);
    }
    // A model without coefficients, as left by a fit that found no plane, throws and does not
    // return a distance.
    EXPECT_THROW(StereoTestAccess::dist(stereo, pcl::PointXYZRGB(), pcl::ModelCoefficients()),
                 std::out_of_range);

    double x, y, z;
    // Each angle is the arc tangent of one coefficient of the normal. The result is computed in
    // single precision and then widened, so the expected value is as well.
    StereoTestAccess::radians(stereo, plane(0, 0, 1, 1.65f), &x, &y, &z);
    EXPECT_EQ(x, 0.0);
    EXPECT_EQ(y, 0.0);
    EXPECT_EQ(z, double(std::atan(1.0f)));
    StereoTestAccess::degrees(stereo, plane(0, 0, 1, 1.65f), &x, &y, &z);
    EXPECT_EQ(x, 0.0);
    EXPECT_NEAR(z, 45.0, 1e-5);
    // The coefficients are used as they are, without scaling the normal to length 1: atan(0.5) is
    // 26.565 degrees, while a scaled 0.447 would give about 24.1.
    StereoTestAccess::degrees(stereo, plane(-1, 0.5f, 0, 0), &x, &y, &z);
    EXPECT_NEAR(x, -45.0, 1e-5);
    EXPECT_NEAR(y, 26.565051, 1e-4);
}

TEST(StereoGeometry, PointLookupsOfTheVideoPipeline)
{
    Stereo stereo;
    // These lookups read an 8-bit disparity, unlike the float image of the matchers above. Only
    // row 2, column 3 has a value; zero means that there is no point.
    cv::Mat disparity(4, 6, CV_8U, cv::Scalar(0));
    disparity.at<uchar>(2, 3) = 20;
    StereoTestAccess::vdisp(stereo) = disparity;
    cv::Mat colour(4, 6, CV_8UC3, cv::Scalar(10, 20, 30));  // blue, green, red
    stereo.setUndistLeft(colour);
    cv::Mat img3d(4, 6, CV_32FC3, cv::Scalar(0, 0, 0));
    img3d.at<cv::Vec3f>(2, 3) = cv::Vec3f(100.0f, 200.0f, 3000.0f);
    stereo.setImg3D(img3d);

    // 42 marks the record, so the check after the failed lookup shows that a refused pixel leaves
    // the caller's point alone.
    Stereo::t_Point pt{};
    pt.x = 42.0;
    EXPECT_EQ(stereo.getPoint_3dImage(1, 1, &pt), -1);  // no disparity there
    EXPECT_EQ(pt.x, 42.0);
    // One column past the right edge, one row past the bottom and a negative column. The first
    // argument is the column and the second the row, so in an image of 4 rows and 6 columns x may
    // go up to 5 and y up to 3.
    for (const cv::Point outside : {cv::Point(6, 0), cv::Point(0, 4), cv::Point(-1, 2)})
        EXPECT_EQ(stereo.getPoint_3dImage(outside.x, outside.y, &pt), -1);

    // Column 3, row 2 is the pixel set with at(2, 3) above. The stored (100, 200, 3000) is divided
    // by 1000 and reordered to (-3, 0.1, 0.2). This is a different frame from the one the cloud
    // uses, so the two must not be mixed.
    ASSERT_EQ(stereo.getPoint_3dImage(3, 2, &pt), 0);
    EXPECT_DOUBLE_EQ(pt.x, -3.0);
    EXPECT_DOUBLE_EQ(pt.y, 0.1);
    EXPECT_DOUBLE_EQ(pt.z, 0.2);
    // The image stores blue first, so the red value is the third channel, 30.
    EXPECT_EQ(pt.r, 30);
    EXPECT_EQ(pt.g, 20);
    EXPECT_EQ(pt.b, 10);
    EXPECT_EQ(pt.u, 3);
    EXPECT_EQ(pt.v, 2);

    EXPECT_EQ(stereo.get3dPoint(3, 2, &pt), -1);  // no video-pipeline Q yet
    // With disparity 20 the divisor is 0.1 * 20 = 2. The expected point follows as x = -(400 / 2)
    // / 1000 = -0.2, y = ((3 - 1) / 2) / 1000 = 0.001 and z = ((2 - 2) / 2) / 1000 = 0.
    cv::Mat q = cv::Mat::eye(4, 4, CV_64F);
    q.at<double>(0, 3) = -1.0;
    q.at<double>(1, 3) = -2.0;
    q.at<double>(2, 3) = 400.0;
    q.at<double>(3, 2) = 0.1;
    q.at<double>(3, 3) = 0.0;
    StereoTestAccess::videoQ(stereo) = q;
    ASSERT_EQ(stereo.get3dPoint(3, 2, &pt), 0);  // W = 2
    EXPECT_DOUBLE_EQ(pt.x, -0.2);
    EXPECT_DOUBLE_EQ(pt.y, 0.001);
    EXPECT_DOUBLE_EQ(pt.z, 0.0);
    // With the matrix in place a pixel of zero disparity is still refused, as the divisor would be
    // zero.
    EXPECT_EQ(stereo.get3dPoint(0, 0, &pt), -1);
}

TEST(StereoGeometry, CurvatureImagePaintsThePointsAboveTheThreshold)
{
    // The windows need a screen, so without one the test is reported as skipped and not as failed.
    // The painting without a window is covered by the next test.
    if (!std::getenv("DISPLAY")) GTEST_SKIP() << "needs a display (run under xvfb-run)";
    installDisplay();
    Stereo stereo;
    stereo.initOstrelCam(0, 0, 0, 0);
    // Curvature i belongs to point i, so both clouds are filled in the same loop and must keep the
    // same length and order.
    pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr curv(new pcl::PointCloud<pcl::PrincipalCurvatures>);
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr xyz(new pcl::PointCloud<pcl::PointXYZRGB>);
    for (float z : {0.1f, 0.5f, 0.9f}) {
        pcl::PrincipalCurvatures c;
        // The values are negative while the thresholds are positive, so the comparison has to be
        // on the magnitude.
        c.principal_curvature_z = -z;
        curv->push_back(c);
        pcl::PointXYZRGB p;
        p.r = p.g = p.b = 7;
        p.x = 10.0f;
        xyz->push_back(p);
    }
    const cv::Mat grey(20, 20, CV_8U, cv::Scalar(50));

    CaptureStdout();
    // With a threshold of 1.0 no magnitude is large enough, and all three points must keep their
    // grey 7.
    stereo.showCurvImg(curv, xyz, grey, 1.0f, 300, 0, 255);
    EXPECT_EQ(GetCapturedStdout(), "----CurvatureImg----\nCurvatures = 3\nXYZ = 3\n");
    for (const auto& p : xyz->points) EXPECT_EQ(p.r, 7);

    CaptureStdout();
    // The middle point has exactly the threshold value, and 0.5 is exact in a float, so this also
    // fixes that the threshold itself counts as painted.
    stereo.showCurvImg(curv, xyz, grey, 0.5f, 300, 0, 255);
    GetCapturedStdout();
    EXPECT_EQ((*xyz)[0].r, 7);
    for (int i : {1, 2}) {
        // The colour 300 does not fit an 8-bit channel and wraps to 300 - 256 = 44. Values outside
        // 0 to 255 are neither clamped nor refused.
        EXPECT_EQ((*xyz)[i].r, 44);
        EXPECT_EQ((*xyz)[i].g, 0);
        EXPECT_EQ((*xyz)[i].b, 255);
    }
}

TEST(StereoGeometry, CurvaturesOverNoFramePaintTheCloudAndNoPicture)
{
    Stereo stereo;
    stereo.initOstrelCam(0, 0, 0, 0);
    // Both clouds are 1 x 1, one curvature for one point. It is 0.9, above the threshold of 0.5,
    // and the point lies 10 m ahead, so the point would be painted if there were a frame.
    pcl::PointCloud<pcl::PrincipalCurvatures>::Ptr curv(new pcl::PointCloud<pcl::PrincipalCurvatures>(1, 1));
    pcl::PointCloud<pcl::PointXYZRGB>::Ptr xyz(new pcl::PointCloud<pcl::PointXYZRGB>(1, 1));
    (*curv)[0].principal_curvature_z = 0.9f;
    (*xyz)[0].x = 10.0f;
    // An empty image has the grey type: the dataset root gone, no frame shown.
    for (const cv::Mat& image : {cv::Mat(), cv::Mat(0, 5, CV_8UC3)}) {
        (*xyz)[0].r = 7;
        CaptureStdout();
        cv::Mat picture;
        // The assignment is inside the macro so that an exception from the painting is reported as
        // a failure here. The returned picture must be empty, since there is nothing to draw on.
        EXPECT_NO_THROW(picture = stereo.paintCurvImg(curv, xyz, image, 0.5f, 255, 0, 0));
        EXPECT_THAT(GetCapturedStdout(), HasSubstr("no frame to paint the curvatures on"));
        EXPECT_TRUE(picture.empty());
        // The cloud is painted independently of the picture. The red value is reset to 7 in each
        // round, so the second image cannot pass on the work of the first.
        EXPECT_EQ((*xyz)[0].r, 255);
    }
}

}  // namespace

TEST(StereoWindows, WithoutADisplayNoWindowIsOpened)
{
    const char* names[] = {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"};
    std::vector<std::pair<const char*, std::string>> saved;
    for (const char* name : names) {
        // The value is copied into a string before the variable is removed, because the pointer
        // from getenv need not stay valid after that. Variables that were not set are not
        // recorded, so they stay unset afterwards.
        if (const char* value = std::getenv(name)) saved.emplace_back(name, value);
        unsetenv(name);
    }
    Stereo stereo;
    // There is an image to show, so the refusal below can only be due to the missing display.
    stereo.setLeft(cv::Mat(4, 4, CV_8U, cv::Scalar(9)));
    CaptureStdout();
    const int shown = stereo.showLeft();
    const std::string out = GetCapturedStdout();
    // The environment is shared by the whole process, so it is restored before the results are
    // checked, and later tests find their display again.
    for (const auto& entry : saved)
        setenv(entry.first, entry.second.c_str(), 1);
    EXPECT_EQ(shown, -1);
    EXPECT_EQ(out, "No display: window \"left\" not shown\n");
}
