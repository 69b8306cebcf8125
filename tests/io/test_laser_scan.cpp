// Laser scans and their calibration: reading them, refusing broken ones, the
// projection of laser points into the rectified left frame, and the scans and
// laser calibration of the generated recordings.
#include "io/LaserScan.h"
#include "sample_dataset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

// The stream is a temporary, closed at the semicolon, so that a load on the next line finds the
// whole text.
void writeText(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary) << text;
}

// The size is given apart from the data so that a caller can write just the front of a buffer: 20
// of 32 bytes for a cut scan, 0 for an empty one.
void writeBytes(const std::string& path, const void* data, size_t size)
{
    std::ofstream(path, std::ios::binary).write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// R turns a laser point (x, y, z) into (-y, -z, x): the laser's forward axis becomes the camera's
// depth. With T, (10, 2, -1) goes to (-2, 1, 10) and then to (-1.9, 0.8, 9.7).
const char* const kVeloToCam =
    "calib_time: 15-Mar-2024 10:00:00\n"
    "R: 0 -1 0 0 0 -1 1 0 0\n"
    "T: 0.1 -0.2 -0.3\n";
// A rotation about x whose sine and cosine are exact decimals, and a
// projection with a translation column, so that every term shows.
const char* const kCamToCam =
    "calib_time: 15-Mar-2024 10:00:00\n"
    "R_rect_00: 1 0 0 0 0.96 -0.28 0 0.28 0.96\n"
    "P_rect_00: 700 0 600 45 0 700 180 0.2 0 0 1 0.003\n";

TEST(LaserProjection, ProjectsThroughBothCalibrationFilesAsComputedByHand)
{
    TempDir dir("laser");
    writeText(dir.file("velo.txt"), kVeloToCam);
    writeText(dir.file("cam.txt"), kCamToCam);
    LaserProjection projection;
    // load returns the problem as text, and an empty string means success.
    ASSERT_EQ("", projection.load(dir.file("velo.txt"), dir.file("cam.txt")));

    // Laser point -> camera 00 (R p + T) -> rectified (R_rect_00) -> pixel.
    // (10, 2, -1): camera 00 (-1.9, 0.8, 9.7); rectified (-1.9, -1.948, 9.536);
    // u = (700 * -1.9 + 600 * 9.536 + 45) / 9.539 = 4436.6 / 9.539,
    // v = (700 * -1.948 + 180 * 9.536 + 0.2) / 9.539 = 353.08 / 9.539.
    struct Case {
        LaserPoint point;
        // The depth is the rectified z, 9.536 for the first point, not the divisor 9.539, which
        // also contains the 0.003 of the projection's last column.
        double u, v, depth;
    };
    // The third point has a negative v, above the image. It still counts as projected: project
    // does not clip to the frame.
    const Case cases[] = {
        {{10, 2, -1, 0.5f}, 465.1011636, 37.0143621, 9.536},
        {{25, -3.5f, -1.73f, 0.5f}, 706.1656602, 22.0529006, 24.1404},
        {{6, 0.5f, 0.4f, 0.5f}, 555.3796872, -106.5536084, 5.304},
    };
    for (const Case& c : cases) {
        double u = 0, v = 0, depth = 0;
        ASSERT_TRUE(projection.project(c.point, &u, &v, &depth)) << c.point.x;
        // The points are float32: their rounding moves a pixel by < 1e-4.
        EXPECT_NEAR(c.u, u, 0.01) << c.point.x;
        EXPECT_NEAR(c.v, v, 0.01) << c.point.x;
        EXPECT_NEAR(c.depth, depth, 1e-5) << c.point.x;
    }
    // Behind the camera: no pixel.
    double u, v, depth;
    // The rectified z of this point is 0.28 * -0.2 + 0.96 * -10.3 = -9.944, so dividing by it
    // would give a mirrored pixel.
    EXPECT_FALSE(projection.project({-10, 0, 0, 0}, &u, &v, &depth));
}

TEST(LaserProjection, WithoutRectifyingRotationTheCameraIsCamera00)
{
    TempDir dir("laser");
    writeText(dir.file("velo.txt"), kVeloToCam);
    // There is no R_rect_00 line here, which load accepts; P_rect_00, by contrast, is required, as
    // the refusals below show. The last column is zero, so the divisor is the depth itself.
    writeText(dir.file("cam.txt"), "P_rect_00: 700 0 600 0 0 700 180 0 0 0 1 0\n");
    LaserProjection projection;
    ASSERT_EQ("", projection.load(dir.file("velo.txt"), dir.file("cam.txt")));
    double u = 0, v = 0, depth = 0;
    ASSERT_TRUE(projection.project({10, 2, -1, 0}, &u, &v, &depth));
    // Without the rotation the point stays at (-1.9, 0.8, 9.7), so x and y are divided by 9.7
    // directly.
    EXPECT_NEAR(600 + 700 * -1.9 / 9.7, u, 1e-3);
    EXPECT_NEAR(180 + 700 * 0.8 / 9.7, v, 1e-3);
    EXPECT_NEAR(9.7, depth, 1e-5);
}

// In each case one file is at fault and the other is good or unused, so the path in the message
// shows that the blame falls on the right file.
TEST(LaserProjection, RefusesBrokenCalibrationsNamingFileAndReason)
{
    struct Case {
        const char* name;
        const char* velo;  // null: no file
        const char* cam;
        const char* file;  // which file the line names
        const char* reason;
    };
    // The case "R no rotation" has nine finite numbers, but its first row has length 2 instead of
    // 1, so it is the shape of the matrix that is refused, not its text.
    const Case cases[] = {
        {"no laser file", nullptr, kCamToCam, "velo.txt", "No such file"},
        {"no T", "R: 0 -1 0 0 0 -1 1 0 0\n", kCamToCam, "velo.txt", "no line T:"},
        {"short R", "R: 0 -1 0 0 0 -1 1 0\nT: 0 0 0\n", kCamToCam, "velo.txt", "R: holds 8 numbers, not 9"},
        {"word in T", "R: 0 -1 0 0 0 -1 1 0 0\nT: 0 x 0\n", kCamToCam, "velo.txt", "'x', which is no finite number"},
        {"nan in R", "R: 0 -1 0 0 0 -1 nan 0 0\nT: 0 0 0\n", kCamToCam, "velo.txt", "no finite number"},
        {"R no rotation", "R: 0 -2 0 0 0 -1 1 0 0\nT: 0 0 0\n", kCamToCam, "velo.txt", "is not a rotation"},
        {"no P_rect_00", kVeloToCam, "R_rect_00: 1 0 0 0 1 0 0 0 1\n", "cam.txt", "no line P_rect_00:"},
        {"zero focal", kVeloToCam, "P_rect_00: 0 0 600 0 0 700 180 0 0 0 1 0\n", "cam.txt", "focal lengths"},
    };
    for (const Case& c : cases) {
        // A new directory for each case: a velo.txt left by an earlier case would hide the missing
        // file.
        TempDir dir("laser");
        if (c.velo != nullptr) writeText(dir.file("velo.txt"), c.velo);
        writeText(dir.file("cam.txt"), c.cam);
        LaserProjection projection;
        const std::string problem = projection.load(dir.file("velo.txt"), dir.file("cam.txt"));
        EXPECT_THAT(problem, HasSubstr(dir.file(c.file))) << c.name;
        EXPECT_THAT(problem, HasSubstr(c.reason)) << c.name;
    }
}

TEST(LaserScanFile, ReadsWhatWasWrittenAndRefusesBrokenFiles)
{
    TempDir dir("laser");
    const std::vector<LaserPoint> points = {{1.5f, -2.25f, 0.125f, 0.5f}, {-3, 4, -1.73f, 1}};
    std::string problem;
    ASSERT_TRUE(writeLaserScan(dir.file("scan.bin"), points, &problem)) << problem;
    // Two points of four 4-byte floats: 2 * 16 = 32, with no header.
    EXPECT_EQ(32u, fs::file_size(dir.file("scan.bin")));
    std::vector<LaserPoint> read;
    ASSERT_EQ("", readLaserScan(dir.file("scan.bin"), &read));
    ASSERT_EQ(2u, read.size());
    EXPECT_EQ(-2.25f, read[0].y);
    EXPECT_EQ(-1.73f, read[1].z);
    EXPECT_EQ(1.0f, read[1].reflectance);

    const float nan = std::numeric_limits<float>::quiet_NaN();
    // The NaN is at index 5, the y of the second point, which the message calls point 1 because it
    // counts from 0.
    const float withNan[8] = {1, 2, 3, 0, 4, nan, 6, 0};
    writeBytes(dir.file("nan.bin"), withNan, sizeof withNan);
    // 20 bytes are one whole point and the first 4 bytes of the next.
    writeBytes(dir.file("cut.bin"), withNan, 20);
    writeBytes(dir.file("empty.bin"), withNan, 0);
    fs::create_directory(dir.file("dir.bin"));
    struct Case {
        const char* file;
        const char* reason;
    };
    const Case cases[] = {
        {"missing.bin", "No such file"},
        {"cut.bin", "20 bytes, not a whole number of 16-byte points"},
        {"nan.bin", "point 1 has a coordinate that is not a finite number"},
        {"dir.bin", "directory"},
    };
    for (const Case& c : cases) {
        // The vector is filled again before each read, so that finding it empty afterwards proves
        // that the failed read cleared it.
        read = points;
        const std::string why = readLaserScan(dir.file(c.file), &read);
        EXPECT_THAT(why, HasSubstr(dir.file(c.file))) << c.file;
        EXPECT_THAT(why, HasSubstr(c.reason)) << c.file;
        EXPECT_TRUE(read.empty()) << c.file;
    }
    // A scan of no points is a scan (nothing was in range).
    EXPECT_EQ("", readLaserScan(dir.file("empty.bin"), &read));
    EXPECT_TRUE(read.empty());
}

// The generator's laser calibration, read back through the program's
// projection, puts every laser point on the pixel through which the
// generator's own camera sees that point.
TEST(GeneratedLaser, CalibrationProjectsOntoThePixelsTheCameraSees)
{
    struct Case {
        const char* name;
        sample::Rig rig;
    };
    const Case cases[] = {
        {"ideal rig", sample::makeRig(1242, 375, 4.7, 0.0)},
        {"ideal rig with roll", sample::makeRig(621, 188, 3.0, 1.5)},
        {"dataset rig", sample::makeDatasetRig(4.7, -1.0, false)},
    };
    const sample::Scene scene = sample::makeScene("road", 5, 10.0);
    sample::Laser laser;
    // With the noise off, ground returns lie at the laser's height below it closely enough for the
    // 1e-3 test further down to count them.
    laser.rangeNoise = 0.0;
    for (const Case& c : cases) {
        TempDir dir("laser");
        writeText(dir.file("velo.txt"), sample::laserCalibrationText(c.rig, laser));
        writeText(dir.file("cam.txt"), sample::calibrationText(c.rig));
        LaserProjection projection;
        ASSERT_EQ("", projection.load(dir.file("velo.txt"), dir.file("cam.txt"))) << c.name;

        const cv::Vec3d camera = sample::framePosition(c.rig, 2, 1.0);
        const std::vector<cv::Vec4f> scan = sample::scanLaser(scene, c.rig, camera, laser, 1);
        // A nearly empty scan would let the loop below pass without checking much.
        ASSERT_GT(scan.size(), 30000u) << c.name;
        // The generator's camera: a world point w lies in the cloud frame at
        // R^T (w - camera) with R = Rx(-roll) Ry(pitch), and is seen at
        // u = cx - f y / x, v = cy - f z / x.
        const double p = c.rig.pitchDeg * M_PI / 180, r = c.rig.rollDeg * M_PI / 180;
        const cv::Matx33d ry(std::cos(p), 0, std::sin(p), 0, 1, 0, -std::sin(p), 0, std::cos(p));
        const cv::Matx33d rx(1, 0, 0, 0, std::cos(r), std::sin(r), 0, -std::sin(r), std::cos(r));
        // A product of rotations has its transpose as its inverse, so no matrix inversion is
        // needed.
        const cv::Matx33d toCloud = (rx * ry).t();
        // The laser's place in the world: behind the camera along x and shifted by the difference
        // of the two mounting heights.
        const cv::Vec3d laserAt = camera + cv::Vec3d(-laser.behind, 0, laser.height - c.rig.cameraHeight);
        int inFrame = 0, onGround = 0;
        for (const cv::Vec4f& point : scan) {
            const cv::Vec3d cloud = toCloud * (laserAt + cv::Vec3d(point[0], point[1], point[2]) - camera);
            double u, v, depth;
            const bool seen = projection.project({point[0], point[1], point[2], point[3]}, &u, &v, &depth);
            // Points behind the camera or less than 0.5 ahead of it are left out, since the
            // division by cloud[0] would blow up. For the others a pixel is required, and u, v and
            // depth are read only after that is asserted.
            if (cloud[0] < 0.5) continue;
            ASSERT_TRUE(seen) << c.name;
            // In the cloud frame y points left and z up, while u grows to the right and v
            // downwards, hence both minus signs.
            const double expectU = c.rig.cx - c.rig.focal * cloud[1] / cloud[0];
            const double expectV = c.rig.cy - c.rig.focal * cloud[2] / cloud[0];
            // Far outside the frame the calibration's nine digits no longer
            // hold a hundredth of a pixel.
            if (std::fabs(expectU) > 4 * c.rig.width || std::fabs(expectV) > 4 * c.rig.width) continue;
            EXPECT_NEAR(expectU, u, 0.01) << c.name;
            EXPECT_NEAR(expectV, v, 0.01) << c.name;
            EXPECT_NEAR(cloud[0], depth, 1e-4) << c.name;
            if (u >= 0 && u < c.rig.width && v >= 0 && v < c.rig.height) ++inFrame;
            // Ground returns lie the laser's height below it.
            if (std::fabs(point[2] + laser.height) < 1e-3) ++onGround;
        }
        // These two counts guard the skips above: they fail if too few points reached the frame or
        // the ground was missed.
        EXPECT_GT(inFrame, 2000) << c.name;
        EXPECT_GT(onGround, 10000) << c.name;
    }
}

TEST(GeneratedLaser, RangeNoiseIsSmallAndRepeatable)
{
    const sample::Rig rig = sample::makeRig(1242, 375, 4.7, 0.0);
    const sample::Scene scene = sample::makeScene("city", 3, 5.0);
    sample::Laser exact;
    exact.rangeNoise = 0.0;
    const cv::Vec3d at = sample::framePosition(rig, 0, 1.0);
    const std::vector<cv::Vec4f> truth = sample::scanLaser(scene, rig, at, exact, 9);
    // The same scene, position and last argument 9 as for the exact scan, so only the range noise
    // differs and point i of one scan pairs with point i of the other.
    const std::vector<cv::Vec4f> noisy = sample::scanLaser(scene, rig, at, sample::Laser(), 9);
    ASSERT_EQ(truth.size(), noisy.size());
    // The comparison is exact, float for float; a generator that kept random state between calls
    // would fail here.
    EXPECT_EQ(noisy, sample::scanLaser(scene, rig, at, sample::Laser(), 9));
    double sum = 0, sumSq = 0;
    for (size_t i = 0; i < truth.size(); ++i) {
        // The error is taken between the two distances from the laser, the quantity the noise is
        // specified for, and it keeps its sign so that a bias shows in the mean.
        const double e = cv::norm(cv::Vec3d(noisy[i][0], noisy[i][1], noisy[i][2])) -
                         cv::norm(cv::Vec3d(truth[i][0], truth[i][1], truth[i][2]));
        sum += e;
        sumSq += e * e;
    }
    const double n = static_cast<double>(truth.size());
    EXPECT_NEAR(0.0, sum / n, 0.001);
    // With a mean near zero the root mean square is the spread, which must match the configured
    // rangeNoise within 0.002.
    EXPECT_NEAR(sample::Laser().rangeNoise, std::sqrt(sumSq / n), 0.002);
}

}  // namespace
